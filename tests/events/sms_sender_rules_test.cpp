// The SMS sender's rules without I/O: queue lines, labels, expiry, the retry
// limit, the modem's speed and PDU, and the SMPP PDUs octet by octet.
#include <gtest/gtest.h>

#include <string>

#include "events/gsm_modem.h"
#include "events/notice_entry.h"
#include "events/sms_sender.h"
#include "events/smpp_client.h"
#include "notify_test_fixtures.h"

namespace orvalis {
namespace {

using notify_test::local;
using namespace std::chrono;

// Narrows each int to one char, so values from 0 to 0xFF fit. Appending char by char keeps zero
// octets, where a plain C string literal would stop at the first one.
std::string octets(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(SmsEntries, FieldsAreCutAtBarsAndLineBreaks) {
  // Midnight of 1 January 1900 is what the parser yields when a line's time is absent or
  // unreadable. It differs from the default of Case::time, which is the 1970 epoch and is never
  // compared, since unusable rows skip the field checks.
  const local_seconds unset = local_days(year(1900) / January / 1);
  struct Case {
    std::string line;
    bool usable;
    std::string recipients = {}, kind = {}, text = {}, person = {};
    local_seconds time = {};
  };
  // The time is six hex octets: 0F 05 18 08 03 09 reads as day 15, month 5, year 2000 + 24,
  // 8:03:09. In the CR LF row the break ends the text field at "a", so "b" becomes the person, "P"
  // lands in the time field and cannot be read, and the hex behind it is a sixth field that goes
  // unused.
  const Case cases[] = {
      {"+7900,+7901|2|Вход|Иванов|0F0518080309", true, "+7900,+7901", "2", "Вход", "Иванов",
       local(2024, 5, 15, 8, 3, 9)},
      {"+7900|3|text|TEST|0F05180A0000|extra", true, "+7900", "3", "text", "TEST", local(2024, 5, 15, 10, 0, 0)},
      {"+7900|1|text|", true, "+7900", "1", "text", "", unset},              // four fields: 1900
      {"+7900|1|a\r\nb|P|0F0518080309", true, "+7900", "1", "a", "b", unset},  // CR LF is one cut
      {"+7900|1|a\rb|P", true, "+7900", "1", "a", "b", unset},
      {"+7900|1|text|P|1F0218080309", true, "+7900", "1", "text", "P", unset},  // 31 February
      {"+7900|1|text|P|0F051818", true, "+7900", "1", "text", "P", unset},      // hour 24, too short
      {"+7900|1|text|P|0F05180X0309", true, "+7900", "1", "text", "P", unset},  // not hex
      {"+7900|1|text", false},
      {"+7900", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<SmsEntry> e = parse_sms_entry(c.line);
    // A mismatch must stop the test here, because the lines below dereference the optional. For a
    // row that is rightly unusable there are no fields to compare.
    ASSERT_EQ(e.has_value(), c.usable);
    if (!e) continue;
    EXPECT_EQ(e->recipients, c.recipients);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->text, c.text);
    EXPECT_EQ(e->person, c.person);
    EXPECT_EQ(e->event_time, c.time);
  }
  EXPECT_EQ(sms_label("1"), "SMS");
  EXPECT_EQ(sms_label("2"), "M_SMS");
  EXPECT_EQ(sms_label("3"), "T_SMS");
  // A kind outside 1 to 3 takes the label of kind 1.
  EXPECT_EQ(sms_label("x"), "SMS");
}

TEST(SmsEntries, ExpiryCountsWholeMinutesEitherWayAndSparesTests) {
  // The distance between event and clock is cut to whole minutes, its sign dropped, and must
  // exceed exptime. So 10 min 59 s counts as 10 and passes a limit of 10, while 11 minutes is too
  // old. With exptime 0 the same rule lets 59 s through and drops 1 minute.
  const local_seconds event = local(2024, 5, 15, 8, 0, 0);
  struct Case {
    std::string kind;
    local_seconds now;
    int32_t exptime;
    bool expired;
  };
  const Case cases[] = {
      {"2", event + minutes(11), 10, true},
      {"2", event + minutes(10) + seconds(59), 10, false},
      {"2", event - minutes(11), 10, true},  // an event clock ahead of ours
      {"3", event + days(30), 10, false},     // tests never expire
      {"1", event + days(30), -1, false},     // -1: never
      {"1", event + seconds(59), 0, false},
      {"1", event + minutes(1), 0, true},
  };
  for (const Case& c : cases) {
    const SmsEntry e{.kind = c.kind, .event_time = event};
    EXPECT_EQ(sms_expired(e, c.now, c.exptime), c.expired) << c.kind << " " << (c.now - event).count();
  }
  // Four fields: the event is in 1900, gone whenever exptime counts.
  const SmsEntry four = *parse_sms_entry("+7900|2|text|P");
  EXPECT_TRUE(sms_expired(four, event, 0));
  // Kind 3 is spared even with the 1900 time that a line without a time gets.
  EXPECT_FALSE(sms_expired(*parse_sms_entry("+7900|3|text|P"), event, 0));
}

TEST(SmsRetries, TheLimitIsClampedTo16Bits) {
  // Plain narrowing to 16 bits would turn 70000 into 4464 and -3 into 65533; clamping gives the
  // nearest end of the range instead.
  EXPECT_EQ(sms_retry_limit(70000), 65535);
  EXPECT_EQ(sms_retry_limit(65500), 65500);
  EXPECT_EQ(sms_retry_limit(0), 0);
  EXPECT_EQ(sms_retry_limit(-3), 0);
}

TEST(SmsTimes, DateAndTimeOrTheDateAloneAtMidnight) {
  // The hour has no leading zero, while day, month, minutes and seconds are padded to two digits.
  EXPECT_EQ(notice_time_text(local(2024, 5, 15, 8, 3, 9)), "15.05.2024 8:03:09");
  EXPECT_EQ(notice_time_text(local(2024, 12, 1, 23, 59, 59)), "01.12.2024 23:59:59");
  EXPECT_EQ(notice_time_text(local(1900, 1, 1, 0, 0, 0)), "01.01.1900");
}

TEST(GsmModemRules, SpeedsAndThePdu) {
  // A listed speed is used as it stands. Others fall back to 115200, whether too low (4800), too
  // high (230400), zero or negative.
  const std::pair<int32_t, unsigned> speeds[] = {{9600, 9600},   {14400, 14400}, {19200, 19200},  {38400, 38400},
                                                 {56000, 56000}, {57600, 57600}, {4800, 115200},  {115200, 115200},
                                                 {0, 115200},    {-1, 115200},   {230400, 115200}};
  for (const auto& [gsmbr, speed] : speeds) EXPECT_EQ(gsm_speed(gsmbr), speed) << gsmbr;

  // 0B is the count of digits, 11. The digits follow swapped in pairs, with F filling the odd
  // place: 79 16 12 34 56 7 becomes 97 61 21 43 65 F7. Further on, 08 selects UCS-2, 04 counts the
  // text's octets, and 0048 0069 is "Hi". The next check shows that punctuation in the number does
  // not change the PDU.
  EXPECT_EQ(sms_pdu("79161234567", "Hi"), "01000B919761214365F700080400480069");
  EXPECT_EQ(sms_pdu("+7(916)123-45-67", "Hi"), "01000B919761214365F700080400480069");
  // A long text goes as its first 70 characters: 140 octets.
  const std::string cut = smstextcut(std::string(100, 'x'));
  const std::string pdu = sms_pdu("79161234567", cut);
  // With an 11-digit number, 24 hex digits come before the text length, so the length octet is at
  // 24 and the text starts at 26. 70 characters make 140 octets, 0x8C, written as four hex digits
  // per character.
  EXPECT_EQ(pdu.substr(24, 2), "8C");
  EXPECT_EQ(pdu.size(), 26u + 70 * 4);

  using S = ModemStage;
  struct Case {
    S stage;
    std::string gathered;
    bool seen;
  };
  // Each stage waits for something different. pdu_mode needs an upper-case OK, length is content
  // with any text at all, even the echo of the command, and pdu is not finished by the +CMGS line
  // until OK follows. Nothing satisfies none.
  const Case replies[] = {
      {S::pdu_mode, "\r\nOK\r\n", true}, {S::pdu_mode, "\r\nO", false},    {S::pdu_mode, "\r\nERROR\r\n", false},
      {S::pdu_mode, "ok", false},        {S::length, "> ", true},          {S::length, "AT+CMGS=17", true},
      {S::length, "", false},            {S::pdu, "+CMGS: 4\r\n", false}, {S::pdu, "+CMGS: 4\r\n\r\nOK", true},
      {S::none, "OK", false},
  };
  for (const Case& c : replies) {
    EXPECT_EQ(modem_reply_seen(c.stage, c.gathered), c.seen) << int(c.stage) << " " << c.gathered;
  }
}

TEST(SmppPdus, BindSubmitAndUnbindOctetByOctet) {
  // The first four octets hold the whole length, themselves included: a 16-octet header, "ab",
  // "cd" and "tcp" with their zeros (3 + 3 + 4), the version octet 0x34 and three zeros make 30,
  // or 0x1E.
  EXPECT_EQ(smpp_bind_transceiver("ab", "cd"),
            octets({0, 0, 0, 0x1E, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0x61, 0x62, 0, 0x63, 0x64, 0, 0x74, 0x63, 0x70,
                    0, 0x34, 0, 0, 0}));
  // The settings line gives NPI before TON, 1|2 for the source and 3|4 for the destination, but
  // the PDU carries TON first. That is why the octets below read 2, 1 and 4, 3; four different
  // values make a swap show.
  const SmppSettings s = *parse_smpp_settings("127.0.0.1|2775|1|2|3|4|1");
  EXPECT_EQ(smpp_submit_sm(s, "Orv", "+7(916)123-45-67", "Hi"),
            octets({0, 0, 0, 0x33, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2,  // header
                    0,                                                   // service_type
                    2, 1, 'O', 'r', 'v', 0,                              // source TON, NPI, address
                    4, 3, '7', '9', '1', '6', '1', '2', '3', '4', '5', '6', '7', 0,
                    0, 0, 0, 0, 0,  // esm_class, protocol_id, priority, schedule, validity
                    1, 0, 8, 0,     // registered_delivery, replace, UCS2, default message
                    4, 0, 0x48, 0, 0x69}));
  // Unbind has no body, so its length is that of the header, 16.
  EXPECT_EQ(smpp_unbind(), octets({0, 0, 0, 0x10, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Texts go in the ANSI code page.
  EXPECT_EQ(smpp_bind_transceiver("я", "").substr(16, 3), octets({0xFF, 0, 0}));
}

TEST(SmppPdus, SettingsAndTheCutOfLongTexts) {
  struct Case {
    std::string text;
    bool usable;
    std::string host = {};
    uint16_t port = 0;
    uint8_t snpi = 0, ston = 0, dnpi = 0, dton = 0, rd = 0;
  };
  // Expected values follow the order of the settings line: source NPI and TON, destination NPI and
  // TON, registered delivery. Six fields are enough and the seventh defaults to 0, but five are
  // refused. An octet of 256 becomes 0 because its low byte is kept, whereas port 70000 is
  // replaced by the default 3700.
  const Case cases[] = {
      {"smpp.example|2775|1|2|3|4|1", true, "smpp.example", 2775, 1, 2, 3, 4, 1},
      {"h|port|x|y|z|w", true, "h", 3700, 0, 5, 1, 1, 0},  // not numbers: the defaults; no seventh field
      {"h||||||", true, "h", 3700, 0, 5, 1, 1, 0},
      {"h|70000|256|0|0|0|2", true, "h", 3700, 0, 0, 0, 0, 2},  // a port out of range; octets keep the low byte
      {"h|1|2|3|4", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SmppSettings> s = parse_smpp_settings(c.text);
    ASSERT_EQ(s.has_value(), c.usable);
    if (!s) continue;
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->source_npi, c.snpi);
    EXPECT_EQ(s->source_ton, c.ston);
    EXPECT_EQ(s->dest_npi, c.dnpi);
    EXPECT_EQ(s->dest_ton, c.dton);
    EXPECT_EQ(s->registered_delivery, c.rd);
  }
  // Two octets per character, the high one first.
  EXPECT_EQ(smpp_short_message("Hi"), octets({0, 0x48, 0, 0x69}));
  // sm_length is one octet: 127 characters at most, the rest cut, never
  // wrapped round.
  EXPECT_EQ(smpp_short_message(std::string(200, 'x')).size(), 254u);
  const SmppSettings s = *parse_smpp_settings("h|1|0|0|0|0");
  const std::string submit = smpp_submit_sm(s, "", "1", std::string(200, 'x'));
  // The length octet sits just before the 254 octets of text that end the PDU, hence size - 255.
  // The cast matters where char is signed: 254 would otherwise read as -2.
  EXPECT_EQ(static_cast<unsigned char>(submit[submit.size() - 255]), 254u);
  // A pair of surrogates across the cut goes whole.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The emoji takes two UTF-16 units. After 126 characters only one unit is left, so the whole
  // pair is dropped and 126 * 2 = 252 octets remain; after 125 it just fits, giving 127 units and
  // 254 octets.
  EXPECT_EQ(smpp_short_message(std::string(126, 'x') + emoji).size(), 252u);
  EXPECT_EQ(smpp_short_message(std::string(125, 'x') + emoji).size(), 254u);
}

}  // namespace
}  // namespace orvalis
