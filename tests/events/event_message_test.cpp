/*
 * Builds event frames as hex text, parses them and compares the resulting JSON messages byte for
 * byte. frame8 and frame6 join a frame from its fields; parse_event_frame then returns an event,
 * returns nothing for a format that is dropped, or throws EventFrameError for text that is too
 * short or holds an impossible date. The tests keep these three outcomes apart. event_message adds
 * the one value the frame does not carry, the vor, shown as "ror".
 */
#include "events/event_message.h"

#include <gtest/gtest.h>

#include "controllers/protocol/bus_frame.h"

#include <nlohmann/json.hpp>
#include <string>

namespace orvalis {
namespace {

using namespace std::chrono;

// A new-event frame with an 8-byte key: start, length, command 00, sub,
// device id, day month year hour minute second, key, evnh, evn, index,
// checksum.
std::string frame8(std::string_view sub, std::string_view dvs, std::string_view clock, std::string_view key,
                   std::string_view code, std::string_view index) {
  // The length 0020 counts the whole frame in bytes: 32 bytes are 64 hex digits, start and
  // checksum included. This holds only if callers pass fields of full width, as nothing here pads
  // or checks them.
  return "23" "0020" "00" + std::string(sub) + std::string(dvs) + std::string(clock) + std::string(key) +
         std::string(code) + std::string(index) + "5A";
}

// The same with a 6-byte key.
std::string frame6(std::string_view dvs, std::string_view clock, std::string_view key, std::string_view code,
                   std::string_view index) {
  // Sub 00 selects the 6-byte key. Its four digits fewer leave 60 in all, hence the length 001E,
  // 30 bytes.
  return "23" "001E" "00" "00" + std::string(dvs) + std::string(clock) + std::string(key) + std::string(code) +
         std::string(index) + "C3";
}

constexpr std::string_view kDvs = "A1B2C3D4E5F6";
// Each pair is a byte in hex, not decimal digits: 0E is day 14 and 18 is year 24, counted from
// 2000.
constexpr std::string_view kClock = "0E0518080309";  // 14.05.24 08:03:09

TEST(EventMessage, FramesBecomeTheirMessagesByteForByte) {
  struct Case {
    std::string frame;
    uint8_t vor;
    std::string message;
  };
  // The bus notification's key 11223344 comes out as 1144201745, which is 44332211 in hex: its
  // bytes are taken in reverse order. The keys given to frame8 and frame6 read left to right, so
  // ABCD is 43981.
  const Case cases[] = {
      {frame8("08", kDvs, kClock, "0000000000ABCDEF", "0204", "00000010"), 2,
       R"({"type":"event","version":1,"time":"2024-05-14T08:03:09","dvs":"A1B2C3D4E5F6","ror":"2",)"
       R"("ev1":"2","ev2":"4","key":"11259375","id":"16"})"},
      // Every bit set: unsigned, never negative; an uncached device.
      {frame8("08", kDvs, kClock, "FFFFFFFFFFFFFFFF", "FF80", "FFFFFFFF"), 0,
       R"({"type":"event","version":1,"time":"2024-05-14T08:03:09","dvs":"A1B2C3D4E5F6","ror":"0",)"
       R"("ev1":"255","ev2":"128","key":"18446744073709551615","id":"4294967295"})"},
      {frame8("DD", kDvs, "1F0C63173B3B", "0000000000000001", "0002", "00000000"), 1,
       R"({"type":"event","version":1,"time":"2099-12-31T23:59:59","dvs":"A1B2C3D4E5F6","ror":"1",)"
       R"("ev1":"0","ev2":"2","key":"1","id":"0"})"},
      // Hex digits of either case.
      {frame8("08", "a1b2c3d4e5f6", "0e0518080309", "00000000000000ff", "0a0b", "0000000a"), 1,
       R"({"type":"event","version":1,"time":"2024-05-14T08:03:09","dvs":"a1b2c3d4e5f6","ror":"1",)"
       R"("ev1":"10","ev2":"11","key":"255","id":"10"})"},
      {frame6(kDvs, kClock, "00000000ABCD", "0205", "00000001"), 2,
       R"({"type":"event","version":1,"time":"2024-05-14T08:03:09","dvs":"A1B2C3D4E5F6","ror":"2",)"
       R"("ev1":"2","ev2":"5","key":"43981","id":"1"})"},
      {frame6(kDvs, "010100000000", "FFFFFFFFFFFF", "FFFF", "FFFFFFFF"), 0,
       R"({"type":"event","version":1,"time":"2000-01-01T00:00:00","dvs":"A1B2C3D4E5F6","ror":"0",)"
       R"("ev1":"255","ev2":"255","key":"281474976710655","id":"4294967295"})"},
      // The event that stands for a bus controller's notification: its length
      // field and last byte are fixed, and do not add up.
      {bus_event_frame("00CA0A0B0C0D", local_days(year{2024} / May / 14) + hours(8) + minutes(3) + seconds(9),
                       "11223344", "0202", 101),
       1,
       R"({"type":"event","version":1,"time":"2024-05-14T08:03:09","dvs":"00CA0A0B0C0D","ror":"1",)"
       R"("ev1":"2","ev2":"2","key":"1144201745","id":"101"})"},
  };
  for (const auto& c : cases) {
    const auto event = parse_event_frame(c.frame);
    ASSERT_TRUE(event) << c.frame;
    EXPECT_EQ(event_message(*event, c.vor), c.message) << c.frame;
  }
}

// The sub picks the layout: 08 and DD carry an 8-byte key, 00 a 6-byte one, and F8, 8F and 01 give
// an empty result. DD parses just like 08 and differs only in matched().
TEST(EventMessage, LayoutAndFieldsFollowTheKeyFormat) {
  struct Case {
    std::string frame;
    std::optional<EventLayout> layout;  // nothing: the frame is dropped
    std::string eventcode;
    bool matched;
  };
  const Case cases[] = {
      {frame8("08", kDvs, kClock, "0000000000000001", "0204", "00000001"), EventLayout::Key8, "0204", true},
      {frame8("DD", kDvs, kClock, "0000000000000001", "0204", "00000001"), EventLayout::Key8, "0204", false},
      {frame6(kDvs, kClock, "000000000001", "0305", "00000001"), EventLayout::Key6, "0305", true},
      {frame8("F8", kDvs, kClock, "0000000000000001", "0204", "00000001"), std::nullopt, "", false},
      {frame8("8F", kDvs, kClock, "0000000000000001", "0204", "00000001"), std::nullopt, "", false},
      {frame8("01", kDvs, kClock, "0000000000000001", "0204", "00000001"), std::nullopt, "", false},
      // A dropped format needs no more than its sub.
      {"2300100", std::nullopt, "", false},
      {"230010008F", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    std::optional<EventFrame> event;
    // The sub ends at digit 10. "2300100" has 7 digits, so its format cannot be told and parsing
    // throws; "230010008F" has exactly 10, enough to be dropped without an error.
    if (c.frame.size() < 10) {
      EXPECT_THROW(parse_event_frame(c.frame), EventFrameError) << c.frame;
      continue;
    }
    ASSERT_NO_THROW(event = parse_event_frame(c.frame)) << c.frame;
    ASSERT_EQ(event.has_value(), c.layout.has_value()) << c.frame;
    if (!event) continue;
    EXPECT_EQ(event->layout, *c.layout) << c.frame;
    EXPECT_EQ(event->dvs, kDvs) << c.frame;
    EXPECT_EQ(event->eventcode, c.eventcode) << c.frame;
    EXPECT_EQ(event->matched(), c.matched) << c.frame;
  }
}

TEST(EventMessage, FramesShorterThanTheirLayoutAreRejected) {
  const std::string full8 = frame8("08", kDvs, kClock, "0000000000000001", "0204", "00000001");
  const std::string full6 = frame6(kDvs, kClock, "000000000001", "0305", "00000001");
  // The cuts below rely on these sizes: the index ends at digit 62 with the long key and at 58
  // with the short one, and one digit less must throw. A cut at 10 throws as well, because 08 is
  // an accepted format and needs its whole layout.
  ASSERT_EQ(full8.size(), 64u);
  ASSERT_EQ(full6.size(), 60u);
  struct Case {
    std::string frame;
    bool accepted;
  };
  const Case cases[] = {
      {full8, true},
      {full8.substr(0, 62), true},  // the checksum is never read
      {full8.substr(0, 61), false},
      {full8.substr(0, 34), false},
      {full8.substr(0, 10), false},
      {full8.substr(0, 9), false},
      {"", false},
      {full6, true},
      {full6.substr(0, 58), true},
      {full6.substr(0, 57), false},
      {full6.substr(0, 22), false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(parse_event_frame(c.frame)) << c.frame;
    } else {
      EXPECT_THROW(parse_event_frame(c.frame), EventFrameError) << c.frame;
    }
  }
}

TEST(EventMessage, ImpossibleDatesAndTimesAreRejected) {
  struct Case {
    std::string_view clock;  // DD MM YY hh mm ss
    bool accepted;
  };
  const Case cases[] = {
      {"0E0518080309", true},
      {"1D0218000000", true},   // 29.02.2024
      {"1D0217000000", false},  // 29.02.2023
      {"1E0218000000", false},  // 30.02
      {"1F0418000000", false},  // 31.04
      {"1F0C18000000", true},   // 31.12
      {"000518000000", false},  // day 0
      {"200518000000", false},  // day 32
      {"0E0018000000", false},  // month 0
      {"0E0D18000000", false},  // month 13
      {"0E05FF173B3B", true},   // 2255, 23:59:59
      {"0E0518180000", false},  // hour 24
      {"0E0518003C00", false},  // minute 60
      {"0E051800003C", false},  // second 60
      {"GG0518000000", false},  // not hex
  };
  for (const auto& c : cases) {
    // Only the clock varies, so a throw can come from nothing else. 1D0218 passes as 29 February
    // of a leap year, while 1D0217, the same day of 2023, throws.
    const std::string frame = frame8("08", kDvs, c.clock, "0000000000000001", "0204", "00000001");
    if (c.accepted) {
      EXPECT_NO_THROW(parse_event_frame(frame)) << c.clock;
    } else {
      EXPECT_THROW(parse_event_frame(frame), EventFrameError) << c.clock;
    }
  }
}

TEST(EventMessage, ADeviceIdFromAClientStaysInsideItsString) {
  // Virtual passes carry a device id that a client typed.
  const auto event =
      parse_event_frame(frame8("08", R"(AB"C\EF12345)", kClock, "0000000000000001", "0204", "00000001"));
  ASSERT_TRUE(event);
  // The id has the 12 characters the layout needs, among them a quote and a backslash. Left
  // unescaped, the quote would end the JSON string early and this parse would fail.
  const auto json = nlohmann::json::parse(event_message(*event, 0));
  EXPECT_EQ(json.at("dvs"), R"(AB"C\EF12345)");
  EXPECT_EQ(json.at("type"), "event");
}

TEST(EventMessage, Heartbeat) {
  // Month, day, hour, minute and second all have one digit, so the expected text also proves that
  // each is padded to two.
  const local_seconds t = local_days(year(2024) / 5 / 4) + 8h + 3min + 9s;
  EXPECT_EQ(heartbeat_message(t), R"({"type":"heartbeat","version":1,"time":"2024-05-04T08:03:09"})");
}

}  // namespace
}  // namespace orvalis
