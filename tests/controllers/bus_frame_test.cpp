// The adapters' frames as pure text: building, TLV reading, event codes, the
// reassembly of frames split across reads, and the event that stands for a
// notification.
#include "controllers/protocol/bus_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "controllers/protocol/packet.h"
#include "fake_bus_adapter.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::tlv;

TEST(BusFrame, CommandsGoPlainOrWithTheSerialBehindAHub) {
  struct Case {
    std::string built, wire;
  };
  const Case cases[] = {
      {bus_frame("0701"), "2305070124"},
      {bus_frame("FF01"), "2305FF0124"},
      {bus_frame(bus_hub_payload("0701", 0x0A0B0C0D)), "230B0701FD040A0B0C0D24"},
      {bus_frame(bus_hub_payload(bus_door_mode_payload(2), 0x11223344)), "230E0A01FD041122334407010224"},
      {bus_door_mode_payload(1), "0A01070101"},
      {bus_door_mode_payload(3), "0A01070103"},
      {bus_frame("06010609" + std::string("01") + "1122334455667788"), "231006010609011122334455667788" "24"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.wire);
  EXPECT_EQ(bus_device_id(0x0A0B0C0D), "00CA0A0B0C0D");
}

TEST(BusFrame, TlvRecordsAreReadByTheScanRules) {
  struct Case {
    uint8_t tag;
    std::string text;
    bool fromheader;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      // A whole frame: the scan starts after marker, length, cmd and sub.
      {TLV_SERIAL, "230DFF01FF020301FD041122334424", true, {"11223344"}},
      {TLV_KIND, "230DFF01FF020301FD041122334424", true, {"0301"}},
      // Records alone, several of one tag in order.
      {TLV_BUS_DEVICE, "0B06010200000001" "0B06010300000002", false, {"010200000001", "010300000002"}},
      // A tag 00 outside a record is skipped; 00 bytes after a tag up to a length too.
      {TLV_STATUS, "0000040000020000", false, {"0000"}},
      // A record cut short yields nothing, and ends the scan.
      {TLV_STATUS, "0404000000", false, {}},
      {TLV_STATUS, "050101" "040400", false, {}},
      // No such tag; an empty text.
      {TLV_KEY, "04020000", false, {}},
      {TLV_KEY, "", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(tlv_values(c.tag, c.text, c.fromheader), ElementsAreArray(c.values)) << c.text;
    EXPECT_EQ(tlv_value(c.tag, c.text, c.fromheader), c.values.empty() ? "" : c.values.front()) << c.text;
  }
}

// The first byte of the event type is the event, the second its group.
TEST(BusFrame, EventCodesReadTheFirstByteAsTheEventAndTheSecondAsItsGroup) {
  struct Case {
    std::string type;
    std::string code;  // empty: none
  };
  const Case cases[] = {
      {"0100", "0008"}, {"0200", "0001"}, {"0300", "FAFA"}, {"0400", ""},
      {"0101", "0202"}, {"0102", "0204"}, {"0201", "0002"}, {"0202", "0004"},
      {"0301", "5A00"}, {"0401", "5A01"}, {"0501", "5A02"}, {"0302", "5A00"},
      {"0901", "0003"}, {"0A01", "0003"}, {"0902", "0005"}, {"0A02", "0005"}, {"0601", ""},
      {"0110", "FF80"}, {"0210", "C8C8"}, {"0310", "C9C9"}, {"0410", "CACA"}, {"0510", ""},
      // The group is the second byte: 10 03 is event 10 of group 03, which has no code.
      {"1003", ""},
      {"0113", ""}, {"0103", ""}, {"", ""}, {"01", ""}, {"010000", ""}, {"0G01", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(can_event_code(c.type).value_or(""), c.code) << c.type;
}

TEST(BusFrame, DeviceListEntriesPlainThenTyped) {
  const std::string records = tlv(0x0C, "0203" "3412" "00" "A1B2C3D4") + tlv(0x0B, "0105" "11223344") +
                              tlv(0x0B, "0106" "112233") /* too short: skipped */ + tlv(0x0B, "0107" "55667788");
  const auto entries = bus_device_entries(records);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].serial, 0x11223344u);
  EXPECT_EQ(entries[0].segment, 1);
  EXPECT_EQ(entries[0].busaddr, 5);
  EXPECT_EQ(entries[0].tip, 0x0101);
  EXPECT_EQ(entries[1].serial, 0x55667788u);
  EXPECT_EQ(entries[2].serial, 0xA1B2C3D4u);
  EXPECT_EQ(entries[2].segment, 2);
  EXPECT_EQ(entries[2].busaddr, 3);
  EXPECT_EQ(entries[2].tip, 0x1234);
}

TEST(BusFrame, TheSyntheticEventHasTheLayoutOfAPushedEvent) {
  const local_seconds at = local_days(year{2024} / March / 1) + hours(10) + minutes(20) + seconds(30);
  const std::string frame = bus_event_frame("00CA0A0B0C0D", at, "11223344", "0202", 101);
  EXPECT_EQ(frame,
            "23" "001E" "00" "08" "00CA0A0B0C0D"
            "0103180A141E"       // 1.3.24 10:20:30, plain bytes
            "0000000044332211"   // key 11 22 33 44, padded, most significant first
            "0202" "00000065" "CC");
  // A full 8-byte key, least significant byte first on the bus.
  EXPECT_EQ(bus_event_frame("00CA0A0B0C0D", at, "0102030405060708", "0008", 1).substr(34, 16), "0807060504030201");
}

TEST(BusFrameReader, FramesAreCutAcrossReadsAndBadLengthsStopTheParse) {
  using T = steady_clock::time_point;
  const T t0{};
  struct Step {
    std::string bytes;
    milliseconds after;                // since the previous step
    std::vector<std::string> payloads;  // completed by this step
    size_t pending;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two frames in one read", {{"2305070124" "230B0701FD040A0B0C0D24", 0ms, {"0701", "0701FD040A0B0C0D"}, 0}}},
      {"a frame split over three reads",
       {{"230B07", 0ms, {}, 3}, {"01FD040A", 5ms, {}, 7}, {"0B0C0D24" "2305", 5ms, {"0701FD040A0B0C0D"}, 2},
        {"0D0124", 5ms, {"0D01"}, 0}}},
      {"four bytes wait for the fifth", {{"23050D01", 0ms, {}, 4}, {"24", 1ms, {"0D01"}, 0}}},
      {"a read not starting with the marker is dropped", {{"2405070124", 0ms, {}, 0}, {"2305070124", 1ms, {"0701"}, 0}}},
      {"a zero length byte stops the parse of what is held",
       {{"2305070124" "2300070124" "2305070124", 0ms, {"0701"}, 0}, {"2305080124", 1ms, {"0801"}, 0}}},
      {"a length below five likewise", {{"2304070124", 0ms, {}, 0}}},
      {"a stale partial frame is dropped before new bytes",
       {{"230B0701", 0ms, {}, 4}, {"2305070124", 100ms, {"0701"}, 0}}},
      {"a partial frame just short of stale is kept",
       {{"230B0701FD04", 0ms, {}, 6}, {"0A0B0C0D24", 99ms, {"0701FD040A0B0C0D"}, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusFrameReader reader;
    T now = t0;
    for (const Step& s : c.steps) {
      now += s.after;
      const auto bytes = testing::bus_bytes(s.bytes);
      EXPECT_THAT(reader.feed(bytes, now), ElementsAreArray(s.payloads)) << s.bytes;
      EXPECT_EQ(reader.pending(), s.pending) << s.bytes;
    }
  }
}

}  // namespace
}  // namespace orvalis
