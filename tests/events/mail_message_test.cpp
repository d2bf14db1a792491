// The e-mail's encodings and the queue entry as the e-mail sender reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/mail_message.h"
#include "events/notice_entry.h"

namespace orvalis {
namespace {

using namespace std::chrono;

// The time of day defaults to midnight, so `at(1900, 1, 1)` is exactly the value the tests expect
// for a missing or invalid event time.
local_seconds at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// Every line of `text` (CR LF separated) is at most 76 characters.
bool lines_fit(const std::string& text) {
  // `end - start` leaves out the CR LF, and the search resumes two characters further on. A lone
  // LF does not end a line here; it counts as one of its characters.
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    if (end - start > 76) return false;
  }
  // The piece after the last CR LF is measured too. It is empty when the text ends in a line
  // break.
  return text.size() - start <= 76;
}

TEST(MailMessage, QuotedPrintableKeepsLinesShortAndBreaksAsCrLf) {
  // With "yz" this makes 77 characters, one too many for a line. The break then falls after 75,
  // because the "=" of the soft break takes column 76.
  const std::string x75(75, 'x');
  struct Case {
    std::string text, qp;
  };
  // A space or tab is escaped only at the end of a line or of the text, and a lone CR or LF
  // becomes CR LF. In the last case "Я" needs two escapes of three characters; after 74 characters
  // only one column is left beside the "=", so both move to the next line.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"Пр", "=D0=9F=D1=80"},
      {"end \r\nnext\t", "end=20\r\nnext=09"},
      {"a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
      {std::string(76, 'x'), std::string(76, 'x')},
      {x75 + "yz", x75 + "=\r\nyz"},
      // An escape is never cut by a soft break.
      {std::string(74, 'x') + "Я", std::string(74, 'x') + "=\r\n=D0=AF"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_printable(c.text), c.qp) << c.text;

  // The text has no line break of its own, so the breaks in the result must all be soft ones. One
  // repetition already takes 87 characters: 14 Cyrillic letters at six each and three plain ones.
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "Доступ разрешён. ";
  EXPECT_TRUE(lines_fit(quoted_printable(long_text)));
}

TEST(MailMessage, HeaderTextIsEncodedWordsOfWholeCharacters) {
  EXPECT_EQ(encoded_header_text("Notice"), "Notice");
  EXPECT_EQ(encoded_header_text("СКУД уведомление"), "=?UTF-8?B?0KHQmtCj0JQg0YPQstC10LTQvtC80LvQtdC90LjQtQ==?=");
  // Plain ASCII that looks like an encoded word is encoded as well, or a mail reader would try to
  // decode it.
  EXPECT_EQ(encoded_header_text("=?x?="), "=?UTF-8?B?PT94Pz0=?=");
  // 105 bytes: three words of at most 39 bytes, folded onto lines of their own.
  const std::string folded = encoded_header_text(std::string(45, 'a') + "ЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯЯ");
  EXPECT_THAT(folded, ::testing::HasSubstr("?=\r\n =?UTF-8?B?"));
  // The header name shares the first line, so it is measured along: 39 bytes give 52 Base64
  // characters, the wrapping adds 12 and "Subject: " nine, 73 in all.
  EXPECT_TRUE(lines_fit("Subject: " + folded));
}

TEST(MailMessage, DateCarriesTheLocalOffset) {
  // This is UTC. The offset has to be added before the weekday and day are taken: 02:13:05 less
  // 5:30 is 20:43:05 on Thursday the 17th.
  const auto t = sys_days(year(2026) / December / 18) + hours(2) + minutes(13) + seconds(5);
  EXPECT_EQ(mail_date(t, hours(3)), "Fri, 18 Dec 2026 05:13:05 +0300");
  EXPECT_EQ(mail_date(t, -(hours(5) + minutes(30))), "Thu, 17 Dec 2026 20:43:05 -0530");
  EXPECT_EQ(mail_date(t, seconds(0)), "Fri, 18 Dec 2026 02:13:05 +0000");
}

TEST(MailMessage, MessageIsCrLfLinesWithTheHeadersAndOneQuotedPrintablePart) {
  // The second body line starts with a dot and is expected back with just that one. Doubling
  // leading dots belongs to the SMTP transfer, not to the message built here.
  const std::string m = build_mail_message({.from = "orvalis@example.com",
                                            .to = "boss@example.com",
                                            .subject = "СКУД уведомление",
                                            .text = "Вход\r\n.точка",
                                            .date = sys_days(year(2026) / 12 / 18),
                                            .utc_offset = seconds(0)});
  // Only the start of the boundary is compared, as the test does not fix the rest. The folded
  // Content-Type line continues with a space, which keeps it one header.
  EXPECT_THAT(m, ::testing::StartsWith("From: orvalis@example.com\r\nTo: boss@example.com\r\n"
                                       "Subject: =?UTF-8?B?0KHQmtCj0JQg0YPQstC10LTQvtC80LvQtdC90LjQtQ==?=\r\n"
                                       "Date: Fri, 18 Dec 2026 00:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                                       "Content-Type: multipart/alternative;\r\n boundary=\"=_orvalis_"));
  EXPECT_THAT(m, ::testing::HasSubstr("\r\n\r\n=D0=92=D1=85=D0=BE=D0=B4\r\n.=D1=82=D0=BE=D1=87=D0=BA=D0=B0\r\n--=_orvalis_"));
  EXPECT_THAT(m, ::testing::HasSubstr("Content-Type: text/plain; charset=UTF-8\r\n"
                                      "Content-Transfer-Encoding: quoted-printable\r\n"));
  EXPECT_THAT(m, ::testing::EndsWith("--\r\n"));
  // `i > 0` is tested first, so an LF at the very start fails the check instead of reading before
  // the string.
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\n') {
      EXPECT_TRUE(i > 0 && m[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  EXPECT_TRUE(lines_fit(m));
}

TEST(MailMessage, AnAddressThatCouldEndAHeaderOrCommandIsRefused) {
  // The length 7 keeps the NUL and what follows it; without it the string would end after "a".
  for (const std::string& bad : std::vector<std::string>{"", "a b@example.com", "a@example.com\r\nRCPT TO:<x@example.com>",
                                "<a@example.com>", "a@example.com>", std::string("a\0@x.ru", 7), "a\t@x.ru"}) {
    // Each bad address is tried on both sides with a good one opposite, so the exception can only
    // come from the address under test.
    EXPECT_THROW(build_mail_message({.from = bad, .to = "b@example.com"}), MailAddressError) << bad;
    EXPECT_THROW(build_mail_message({.from = "b@example.com", .to = bad}), MailAddressError) << bad;
  }
  EXPECT_NO_THROW(build_mail_message({.from = "орвалис@пример.рф", .to = "first.last+tag@example.com"}));
}

TEST(NoticeEntry, FieldsAreCutAtBarsAndLineBreaks) {
  struct Case {
    std::string line, recipients, kind, text, person;
    local_seconds time;
  };
  const local_seconds none = at(1900, 1, 1);
  // The order is recipients, kind, text, person, time. The backslash sequences stay as they are at
  // this stage, fields after the fifth are dropped, and a real line break ends the entry: in the
  // third case person and time lie behind it and are lost.
  const Case cases[] = {
      {"a@x.ru,b@x.ru|2|Вход\\r\\nвыход|Иванов Пётр|0F0518080309", "a@x.ru,b@x.ru", "2", "Вход\\r\\nвыход",
       "Иванов Пётр", at(2024, 5, 15, 8, 3, 9)},
      {"a@x.ru|3|t|TEST|0F0518080309|extra|more", "a@x.ru", "3", "t", "TEST", at(2024, 5, 15, 8, 3, 9)},
      {"a@x.ru|1|one\r\ntwo|p|0F0518080309", "a@x.ru", "1", "one", "", none},
      {"a@x.ru|1|t|p", "a@x.ru", "1", "t", "p", none},
      {"a@x.ru", "a@x.ru", "", "", "", none},
  };
  for (const Case& c : cases) {
    const NoticeEntry e = parse_notice_entry(c.line);
    EXPECT_EQ(e.recipients, c.recipients) << c.line;
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.text, c.text) << c.line;
    EXPECT_EQ(e.person, c.person) << c.line;
    EXPECT_EQ(e.time, c.time) << c.line;
  }
}

TEST(NoticeEntry, EventTimeIsAValidDateAndTimeOr1900) {
  const local_seconds none = at(1900, 1, 1);
  struct Case {
    std::string hex;
    local_seconds time;
  };
  // Six hex bytes: day, month, year since 2000, hour, minute, second. 0F 05 18 08 03 09 is 15, 5,
  // 24, 8, 3, 9. The refused values sit just outside a range: 31 April, month 13, day 0, hour 24,
  // minute 60, second 60, then a non-hex digit and a string one digit short.
  const Case cases[] = {
      {"0F0518080309", at(2024, 5, 15, 8, 3, 9)},  {"1D0218173B3B", at(2024, 2, 29, 23, 59, 59)},
      {"1D0217000000", none},  // 29 February 2023
      {"1F0418000000", none},  {"010D18000000", none},  {"000118000000", none},
      {"011018180000", none},  {"0101183C0000", none},  {"01011800003C", none},
      {"0F05180803G9", none},  {"0F051808030", none},   {"", none},
  };
  for (const Case& c : cases) EXPECT_EQ(notice_time(c.hex), c.time) << c.hex;
}

TEST(NoticeEntry, TimeTextLeavesOutMidnight) {
  // The hour has no leading zero, while minutes and seconds do. The time is left out only at
  // exactly 0:00:00; one second later it is printed.
  EXPECT_EQ(notice_time_text(at(2024, 5, 15, 8, 3, 9)), "15.05.2024 8:03:09");
  EXPECT_EQ(notice_time_text(at(2024, 5, 15, 0, 0, 1)), "15.05.2024 0:00:01");
  EXPECT_EQ(notice_time_text(at(2024, 5, 15)), "15.05.2024");
  EXPECT_EQ(notice_time_text(at(1900, 1, 1)), "01.01.1900");
}

TEST(NoticeEntry, ExpiryCountsWholeMinutesEitherWay) {
  const local_seconds event = at(2024, 5, 15, 8, 0, 0);
  struct Case {
    int32_t exptime;
    local_seconds now;
    bool expired;
  };
  // The distance is cut to whole minutes and must exceed `exptime`: with 5, a gap of 5:59 counts
  // as 5 and is kept, 6:00 is expired. An event in the future is measured the same way, and -1
  // switches expiry off.
  const Case cases[] = {
      {-1, at(2030, 1, 1), false},
      {0, event + seconds(59), false},
      {0, event + seconds(60), true},
      {0, event - seconds(60), true},
      {5, event + minutes(5) + seconds(59), false},
      {5, event + minutes(6), true},
      {5, event - minutes(6), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notice_expired(c.exptime, event, c.now), c.expired) << c.exptime << " " << notice_time_text(c.now);
  }
}

TEST(NoticeEntry, TextLinesAndRecipients) {
  // Only the four characters backslash, r, backslash, n in that order become a line break; the
  // reversed pair at the end stays text.
  EXPECT_EQ(notice_text_lines("a\\r\\nb\\r\\n\\r\\nc\\n\\r"), "a\r\nb\r\n\r\nc\\n\\r");
  EXPECT_THAT(notice_recipients("a@x.ru,b@x.ru,c@x.ru"), ::testing::ElementsAre("a@x.ru", "b@x.ru", "c@x.ru"));
  EXPECT_THAT(notice_recipients("a@x.ru"), ::testing::ElementsAre("a@x.ru"));
}

}  // namespace
}  // namespace orvalis
