/*
 * Exercises two dialogues with a controller: its request to have a passage confirmed, and the use
 * of a virtual key on it. The functions that parse a CF packet and write its announcements are
 * tested on their own. The Passages fixture then runs the whole path: confirm_request opens a
 * record with a fresh id, sends a notice and tells the WebSocket clients, and decide spends that
 * id and sends the answer. The stores, clients and lists belong to the fixture, so a test can
 * inspect or change them between calls.
 */
#include "controllers/confirmations.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "controllers/protocol/commands.h"
#include "reference_rc6.h"

namespace orvalis {
namespace {

using namespace std::chrono;

constexpr const char* kDvs = "000B3A000020";    // every family but the oldest
constexpr const char* kOldDvs = "000B3C000021";  // DVS_3C
constexpr const char* kKeyB = "3F1E2D0C4B5A69788796A5B4C3D2E1F0";

// A CF request: old wait 03, reader byte 05, 2023-01-31 08:03:07, the key,
// direction 01, wait 0010.
std::string cf_packet(const std::string& sub, const std::string& key_hex, const std::string& time = "17011F080307",
                      const std::string& id = kDvs) {
  // The id lands at characters 11-22, the old wait at 23-24, the reader at 25-26, the time at
  // 27-38 with the year first, and the key from 39. A well-formed packet needs 16 key digits with
  // sub 08 and 12 with another sub.
  return frame_payload("CF" + sub + id + "03" + "05" + time + key_hex + "01" + "0010");
}

// What the WebSocket clients were sent.
class RecordingClients : public WsClientRegistry {
 public:
  bool WsServerRunning() const override { return running; }
  std::vector<WsClientInfo> clients() const override { return {}; }
  void send_to_confirming(std::string_view message) override { sent.emplace_back(message); }

  bool running = true;
  std::vector<std::string> sent;
};

struct Sent {
  std::string id, payload;
  bool operator==(const Sent&) const = default;
};

class Passages : public ::testing::Test {
 protected:
  // The callbacks capture this and read host_ and notice_fails_ when they are called, not when
  // they are built. That is why a test can change both after passages_ exists.
  PassageDeps deps() {
    return PassageDeps{
        .hashes = hashes_,
        .virtual_keys = keys_,
        .send = [this](std::string_view id, std::string_view payload) { sent_.push_back({std::string(id), std::string(payload)}); },
        .ws = &ws_,
        .confirm_host = [this] { return host_; },
        .send_notice =
            [this](const std::string& host, uint16_t port, std::string_view text) {
              if (notice_fails_) throw std::runtime_error("unreachable");
              notices_.push_back(host + ":" + std::to_string(port) + " " + std::string(text));
            },
        .builtin_key_b = packet_key_from_hex(kKeyB),
        .clock = LocalClock{.wall = [] { return sys_days{year{2024} / 5 / 14} + 13h + 7min + 9s + 42ms; },
                            .utc_offset = [](auto) { return 0s; }},
        .notice_number = [] { return uint16_t{0xBEEF}; },
    };
  }

  ConfirmHashes hashes_;
  VirtualKeys keys_;
  RecordingClients ws_;
  std::string host_ = "127.0.0.1";
  bool notice_fails_ = false;
  std::vector<std::string> notices_;
  std::vector<Sent> sent_;
  // Has to stay the last member: deps() hands out the members above, which must be constructed
  // before passages_ and destroyed after it.
  PassageConfirmations passages_{deps()};
};

// The sub chooses the layout. The key digits are one number, high byte first, so 0000075BCD15 is
// 123456789, and the row of FF bytes shows that a 6-byte key does not fit in 32 bits.
TEST(ConfirmRequest, FieldsComeFromTheLayoutOfTheSub) {
  struct Case {
    std::string packet;
    uint64_t key;
  };
  const Case cases[] = {
      // sub 08: an 8-byte key at 39-54, direction 55-56, wait 57-60.
      {cf_packet("08", "FEDCBA9876543210"), 0xFEDCBA9876543210ULL},
      // Any other sub: a 6-byte key at 39-50, direction 51-52, wait 53-56.
      {cf_packet("00", "0000075BCD15"), 123456789},
      {cf_packet("01", "FFFFFFFFFFFF"), 0xFFFFFFFFFFFFULL},
  };
  for (const Case& c : cases) {
    const auto r = parse_confirm_request(c.packet);
    ASSERT_TRUE(r) << c.packet;
    EXPECT_EQ(r->time, local_days{year{2023} / 1 / 31} + 8h + 3min + 7s) << c.packet;
    EXPECT_EQ(r->oldwait, 3) << c.packet;
    EXPECT_EQ(r->reader, 2) << c.packet;  // reader byte 05
    EXPECT_EQ(r->key, c.key) << c.packet;
    EXPECT_EQ(r->direction, 1) << c.packet;
    EXPECT_EQ(r->wait, 16) << c.packet;
  }
}

// Dates are checked against the calendar and not just field by field, so 30 February and 29
// February 2025 fail. The short 08 frame has 54 characters while the wait of the 8-byte layout
// ends at 60, so the length has to be checked before the fields are read.
TEST(ConfirmRequest, ImpossibleTimesAndShortPacketsAreNotRead) {
  const std::string packets[] = {
      cf_packet("08", "0000000000000001", "170D01000000"),  // month 13
      cf_packet("08", "0000000000000001", "17021E000000"),  // 30 February
      cf_packet("08", "0000000000000001", "19021D000000"),  // 29 February 2025
      cf_packet("08", "0000000000000001", "170100000000"),  // day 0
      "",
      cf_packet("08", "0000000000000001", "170101180000"),  // hour 24
      cf_packet("08", "0000000000000001", "170101003C00"),  // minute 60
      cf_packet("08", "0000000000000001", "17010100003C"),  // second 60
      // The 6-byte layout's length is too short for the 8-byte one.
      frame_payload(std::string("CF08") + kDvs + "0305" + "17011F080307" + "0000075BCD15" + "01").substr(0, 58),
      std::string("23001ECF08") + kDvs,
  };
  for (const std::string& p : packets) EXPECT_FALSE(parse_confirm_request(p)) << p;
  EXPECT_TRUE(parse_confirm_request(cf_packet("08", "0000000000000001", "18021D000000")));  // 2024-02-29
}

// The notice carries the whole framed packet between the controller id and the request's id. The
// WebSocket text holds parsed values instead, with the key in decimal. Both are compared byte for
// byte, including the spaces after the first two commas of the JSON.
TEST(ConfirmRequest, NoticeAndWebSocketMessageAreWrittenExactly) {
  const std::string packet = cf_packet("08", "00000000075BCD15");
  const std::string cid = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(confirm_notice(0x00AB, kDvs, packet, cid), "confirm00AB" + std::string(kDvs) + packet + "|" + cid);
  EXPECT_EQ(confirm_ws_message(*parse_confirm_request(packet), kDvs, cid),
            R"({"type":"confirm", "version":1, "time":"2023-01-31T08:03:07","dvs":"000B3A000020",)"
            R"("reader":"2","oldwait":"3","wait":"16","key":"123456789","direction":"1",)"
            R"("cid":"0123456789abcdef0123456789abcdef"})");
}

// Text that is not a number from 0 to 255 gives the value 2. It must not be cut to its low byte:
// 65537 would become 1 and 256 would become 0, which are different decisions. A leading blank and
// $ for hexadecimal are accepted.
TEST(ConfirmRequest, DecisionIsOneByteOrTwo) {
  const std::pair<std::string, uint8_t> cases[] = {
      {"0", 0},   {"1", 1},    {"255", 255}, {"$FF", 255}, {" 7", 7}, {"256", 2}, {"-1", 2},
      {"65537", 2}, {"abc", 2}, {"", 2},      {"1.5", 2},  {"18446744073709551615", 2},
  };
  for (const auto& [text, byte] : cases) EXPECT_EQ(decision_byte(text), byte) << text;
}

// The last row is 32 characters long but has a dash among them, so checking the length alone is
// not enough.
TEST(ConfirmRequest, OnlyThirtyTwoLowerCaseHexDigitsAreAnId) {
  EXPECT_TRUE(is_confirmation_id("0123456789abcdef0123456789abcdef"));
  const std::string not_ids[] = {
      "none", "", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
      "0123456789abcdef0123456789abcdef0", "{0123456789abcdef0123456789abcde}", "0123456789abcdef-123456789abcdef",
  };
  for (const std::string& t : not_ids) EXPECT_FALSE(is_confirmation_id(t)) << t;
}

// A controller has at most one open request, and spending it needs both the controller and the
// matching id. The failed attempts before the first success show that a wrong id leaves the
// request open. Spent and forgotten records are removed from the store, not just marked.
TEST(ConfirmHashesTest, ARequestIsSpentOnceAndSpentOnesMatchNothing) {
  ConfirmHashes hashes;
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  hashes.open(kDvs, {.hash = a, .time = {}, .wait = 1});
  hashes.open(kOldDvs, {.hash = b, .time = {}, .wait = 2});
  EXPECT_FALSE(hashes.spend(kDvs, b));  // another controller's id
  EXPECT_FALSE(hashes.spend(kDvs, "none"));
  EXPECT_FALSE(hashes.spend(kDvs, ""));
  EXPECT_TRUE(hashes.spend(kDvs, a));
  EXPECT_FALSE(hashes.spend(kDvs, a));  // spent
  // Nothing of a spent request is left that a text could match.
  EXPECT_FALSE(hashes.spend(kDvs, "none"));
  EXPECT_FALSE(hashes.find(kDvs));
  // A new request replaces the open one; the old id is then worthless.
  hashes.open(kOldDvs, {.hash = a, .time = {}, .wait = 3});
  EXPECT_FALSE(hashes.spend(kOldDvs, b));
  hashes.forget(kOldDvs);
  EXPECT_FALSE(hashes.spend(kOldDvs, a));
  EXPECT_EQ(hashes.size(), 0u);
}

// Follows one request from packet to answer. The id is made by confirm_request, so the test reads
// it from the store; the notice and the WebSocket message must carry that same id, or nobody could
// answer the request.
TEST_F(Passages, ARequestIsAnnouncedAndItsDecisionSentOnce) {
  const std::string packet = cf_packet("00", "0000075BCD15");
  ASSERT_TRUE(passages_.confirm_request(packet, kDvs));
  const auto open = hashes_.find(kDvs);
  ASSERT_TRUE(open);
  const std::string cid = open->hash;
  EXPECT_TRUE(is_confirmation_id(cid));
  EXPECT_EQ(open->time, local_days{year{2023} / 1 / 31} + 8h + 3min + 7s);
  EXPECT_EQ(open->wait, 16);
  EXPECT_EQ(notices_, std::vector<std::string>{"127.0.0.1:7769 confirmBEEF" + std::string(kDvs) + packet + "|" + cid});
  ASSERT_EQ(ws_.sent.size(), 1u);
  EXPECT_EQ(ws_.sent[0], confirm_ws_message(*parse_confirm_request(packet), kDvs, cid));

  EXPECT_FALSE(passages_.decide(kDvs, "1", "none", false));
  EXPECT_TRUE(passages_.decide(kDvs, "1", cid, false));
  EXPECT_FALSE(passages_.decide(kDvs, "1", cid, false));
  EXPECT_FALSE(passages_.decide(kDvs, "1", "none", true));
  EXPECT_EQ(sent_, (std::vector<Sent>{{kDvs, "CF000101"}}));
}

// The stamp is made of seconds and milliseconds without the minutes: 9 * 1000 + 42 = 9042, sent
// high byte first. The decision goes out as a hex byte, so 16 becomes 10. An unusable decision is
// still sent, as 2, and uses the request up, so each row opens a new one.
TEST_F(Passages, TheDecisionFrameFollowsTheFamilyAndTheApi) {
  struct Case {
    const char* id;
    const char* decision;
    bool stamped;
    std::string payload;
  };
  // 13:07:09.042 on the clock: the stamp is 9042 = 2352.
  const Case cases[] = {
      {kDvs, "0", false, "CF000100"},
      {kDvs, "255", true, "CF0001FF2352"},
      {kOldDvs, "1", false, "CF01"},
      {kOldDvs, "16", true, "CF102352"},
      // Out of range or not a number: 2, one byte.
      {kDvs, "256", false, "CF000102"},
      {kOldDvs, "-1", false, "CF02"},
      {kDvs, "open", true, "CF0001022352"},
  };
  for (const Case& c : cases) {
    sent_.clear();
    ASSERT_TRUE(passages_.confirm_request(cf_packet("08", "0000000000000001", "17011F080307", c.id), c.id));
    EXPECT_TRUE(passages_.decide(c.id, c.decision, hashes_.find(c.id)->hash, c.stamped));
    EXPECT_EQ(sent_, (std::vector<Sent>{{c.id, c.payload}})) << c.decision;
  }
}

// Opening the second request drops the first record, so a late answer to the first id sends
// nothing and leaves the second request open.
TEST_F(Passages, ASecondRequestReplacesTheFirstId) {
  ASSERT_TRUE(passages_.confirm_request(cf_packet("08", "0000000000000001"), kDvs));
  const std::string first = hashes_.find(kDvs)->hash;
  ASSERT_TRUE(passages_.confirm_request(cf_packet("08", "0000000000000002"), kDvs));
  const std::string second = hashes_.find(kDvs)->hash;
  EXPECT_NE(first, second);
  EXPECT_FALSE(passages_.decide(kDvs, "1", first, false));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(passages_.decide(kDvs, "1", second, false));
  EXPECT_EQ(sent_.size(), 1u);
}

// The notice goes out before the WebSocket message. When it throws, the exception leaves
// confirm_request and the clients hear nothing, which is why their count stays at 1. An empty host
// merely skips the notice, and a stopped WebSocket server merely skips the message.
TEST_F(Passages, NoticeOnlyWithAHostAndAFailedNoticeEndsTheHandling) {
  host_.clear();
  ASSERT_TRUE(passages_.confirm_request(cf_packet("08", "0000000000000001"), kDvs));
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(ws_.sent.size(), 1u);  // the clients are still told

  host_ = "127.0.0.1";
  notice_fails_ = true;
  EXPECT_THROW(passages_.confirm_request(cf_packet("08", "0000000000000002"), kDvs), std::runtime_error);
  EXPECT_EQ(ws_.sent.size(), 1u);

  notice_fails_ = false;
  ws_.running = false;
  ASSERT_TRUE(passages_.confirm_request(cf_packet("08", "0000000000000003"), kDvs));
  EXPECT_EQ(ws_.sent.size(), 1u);
  EXPECT_EQ(notices_.size(), 1u);

  // An impossible date: no record, no notice, no message.
  hashes_.clear();
  // The store was emptied just before, because earlier requests in this test are still open; size
  // 0 below then proves that this packet recorded nothing.
  EXPECT_FALSE(passages_.confirm_request(cf_packet("08", "0000000000000004", "170D01000000"), kDvs));
  EXPECT_EQ(hashes_.size(), 0u);
  EXPECT_EQ(notices_.size(), 1u);
}

// The host has to be a dotted IPv4 address: a name is refused, and so is ::1 although it is valid
// IPv6.
TEST(ConfirmNotice, AHostThatIsNoAddressFailsTheSend) {
  ConfirmNoticeClient client;
  for (const char* host : {"", "confirm.example", "127.0.0.256", "::1"}) {
    EXPECT_THROW(client.send(host, CONFIRM_NOTICE_PORT, "confirm"), boost::system::system_error) << host;
  }
}

// The 16-byte block is the 8-byte challenge followed by the key as a 64-bit number, low byte
// first: 123456789 is 075BCD15 and is written 15CD5B0700000000. Text that is not a number counts
// as key 0 instead of failing.
TEST(VirtualPassBlock, IsTheRc6OfChallengeAndReversedKeyUnderKeyB) {
  // The reference itself against the algorithm's published vectors.
  EXPECT_EQ(testing::reference_rc6_hex("00000000000000000000000000000000", "00000000000000000000000000000000"),
            "8FC3A53656B1F778C129DF4E9848A41E");
  EXPECT_EQ(testing::reference_rc6_hex("0123456789ABCDEF0112233445566778", "02132435465768798A9BACBDCEDFE0F1"),
            "524E192F4715C6231F51F6367EA43F18");

  const std::string challenge = "A1B2C3D4E5F60718";
  struct Case {
    const char* key;
    const char* reversed;  // least significant byte first
  };
  const Case cases[] = {
      {"1", "0100000000000000"},
      {"123456789", "15CD5B0700000000"},
      {"$0102030405060708", "0807060504030201"},
      {"not a number", "0000000000000000"},
      {"", "0000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(virtual_pass_block(challenge, c.key, packet_key_from_hex(kKeyB)),
              testing::reference_rc6_hex(kKeyB, challenge + c.reversed))
        << c.key;
  }
}

// Phase 01 brings a challenge and gets an answer; phase 02 sets the result to ok, the other phases
// tried set it to error, and none of these sends anything. A second add is refused while a use is
// pending, so the answer is built from key 1, whose orient 2 goes out as the byte 01.
TEST_F(Passages, VirtualPassPhases) {
  const auto answer = [](const char* phase, const std::string& challenge = "") {
    return frame_payload("0800" + std::string(phase) + kDvs + challenge);
  };
  // No pending use at that controller: nothing at all.
  EXPECT_TRUE(passages_.virtual_pass(answer("01", "A1B2C3D4E5F60718"), kDvs));
  EXPECT_TRUE(sent_.empty());

  ASSERT_TRUE(keys_.add(kDvs, {.key = "1", .orient = 2, .result = {}}));
  EXPECT_FALSE(keys_.add(kDvs, {.key = "2", .orient = 1, .result = {}}));
  EXPECT_TRUE(passages_.virtual_pass(answer("01", "A1B2C3D4E5F60718"), kDvs));
  EXPECT_EQ(sent_, (std::vector<Sent>{{kDvs, "080002" + testing::reference_rc6_hex(kKeyB, "A1B2C3D4E5F607180100000000000000") +
                                                  "01" + "00000000221E"}}));
  EXPECT_EQ(keys_.find(kDvs)->result, "");
  // A challenge cut short is dropped.
  EXPECT_FALSE(passages_.virtual_pass(answer("01", "A1B2C3"), kDvs));

  const std::pair<const char*, const char*> verdicts[] = {{"02", "ok"}, {"03", "error"}, {"00", "error"}, {"FF", "error"}};
  for (const auto& [phase, result] : verdicts) {
    EXPECT_TRUE(passages_.virtual_pass(answer(phase), kDvs));
    EXPECT_EQ(keys_.find(kDvs)->result, result) << phase;
  }
  EXPECT_EQ(sent_.size(), 1u);
}

// A controller with a use already pending is turned away before anything is sent. Otherwise
// use_key sends the start payload and gives up when no verdict comes within the limit, here 0ms.
// Its record must then go, or later uses at that controller would be answered with Pending.
TEST_F(Passages, AKeyUseWithoutVerdictEndsAtItsLimitAndLeavesNothing) {
  ASSERT_TRUE(keys_.add(kOldDvs, {.key = "5", .orient = 1, .result = {}}));
  EXPECT_EQ(passages_.use_key(kOldDvs, "6", 1, 0ms), PassageConfirmations::KeyUse::Pending);
  EXPECT_TRUE(sent_.empty());

  EXPECT_EQ(passages_.use_key(kDvs, "6", 1, 0ms), PassageConfirmations::KeyUse::NoVerdict);
  EXPECT_EQ(sent_, (std::vector<Sent>{{kDvs, std::string(VIRTUAL_PASS_START)}}));
  EXPECT_FALSE(keys_.find(kDvs));
}

}  // namespace
}  // namespace orvalis
