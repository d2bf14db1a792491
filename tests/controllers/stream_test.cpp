// Cutting the TCP streams of modems and gateways into packets and lines.
#include "controllers/protocol/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/protocol/packet.h"

namespace orvalis {
namespace {

// These tests feed byte chunks to PacketStream and LineStream and compare what is cut out with
// what stays buffered. Packets are written as hex strings, turned into bytes on the way in and
// compared as hex again. A stream keeps its unfinished tail between calls of feed, so the order of
// the reads matters and every case starts with a fresh stream. The last tests cover the limits:
// the packet buffer stays bounded under endless garbage, and a line over its bound makes feed
// return false.
const PacketKey kKey = packet_key_from_hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
const PacketKey kOtherKey = packet_key_from_hex("00112233445566778899AABBCCDDEEFF");

const std::string kStatus = frame_payload("0E00000B3D000001F0");  // 13 bytes
// 28 payload bytes, so 32 once framed with the marker, two length bytes and the checksum.
const std::string kEvent = frame_payload("0008000B3D000001" "0E05180D0709" "0102030405060708" "0001" "00000005");
// 17 bytes: enciphered it fills one block exactly, so its cipher text has no
// random fill.
const std::string kBlockPacket = frame_payload("0E00000B3D000001F0F1F2F3F4");
std::string enciphered(const std::string& plain, const PacketKey& key = kKey) {
  return rc6_encrypt_hex(plain, key, true);
}

// The packets the stream gives for `reads`, fed one after the other.
std::vector<std::string> cut(const std::vector<std::string>& reads, PacketStream& stream) {
  std::vector<std::string> packets;
  // Two hex digits make one byte, so the cases must split their strings at even offsets. feed
  // appends, so packets from all reads gather in one list.
  for (const std::string& hex : reads) stream.feed(hex_to_bytes(hex), packets);
  return packets;
}

TEST(PacketStream, CutsPacketsByMarkerAndLength) {
  // Enciphered once and reused: the random fill can differ from call to call, so a second call
  // could give other text than the one expected.
  const std::string cipher_event = enciphered(kEvent);
  // 2008 payload bytes, 2012 framed; the case below splits it after 3000 digits, which is byte
  // 1500.
  const std::string big = frame_payload("04" "00" "000B3D000001" + std::string(2 * 2000, 'A'));
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> packets;
  } cases[] = {
      {"one packet", {kStatus}, {kStatus}},
      {"two in one read", {kStatus + kEvent}, {kStatus, kEvent}},
      {"split over two reads", {kEvent.substr(0, 10), kEvent.substr(10)}, {kEvent}},
      {"split inside the length field", {kEvent.substr(0, 4), kEvent.substr(4)}, {kEvent}},
      {"byte by byte", [&] {
         std::vector<std::string> r;
         for (size_t i = 0; i < kStatus.size(); i += 2) r.push_back(kStatus.substr(i, 2));
         return r;
       }(), {kStatus}},
      {"enciphered, whole blocks", {cipher_event}, {cipher_event}},
      {"enciphered, split in its first block", {cipher_event.substr(0, 20), cipher_event.substr(20)}, {cipher_event}},
      {"enciphered between plain ones", {kStatus + cipher_event + kEvent}, {kStatus, cipher_event, kEvent}},
      {"a 2 KB reply", {big.substr(0, 3000), big.substr(3000)}, {big}},
      {"garbage before, between, after", {"0000FF" + kStatus + "4142" + kEvent + "0D0A"}, {kStatus, kEvent}},
      {"a marker with a length too short is skipped", {"230003" + kStatus}, {kStatus}},
      {"a marker with a length too long is skipped", {"23FFFF" + kStatus}, {kStatus}},
      {"enciphered with another key is skipped", {enciphered(kBlockPacket, kOtherKey) + kStatus}, {kStatus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketStream stream(kKey);
    EXPECT_EQ(cut(c.reads, stream), c.packets);
    // Zero also shows that skipped garbage is dropped, even when it comes after the last packet.
    EXPECT_EQ(stream.buffered(), 0u);
  }
}

TEST(PacketStream, KeepsAPacketNotYetWholeAndNothingElse) {
  PacketStream stream(kKey);
  EXPECT_TRUE(cut({kEvent.substr(0, 20)}, stream).empty());
  // 20 hex digits are 10 of the event's 32 bytes; the other 22 complete it.
  EXPECT_EQ(stream.buffered(), 10u);
  EXPECT_EQ(cut({kEvent.substr(20)}, stream), std::vector<std::string>{kEvent});
  EXPECT_EQ(stream.buffered(), 0u);
}

TEST(PacketStream, StaysBoundedWhateverThePeerSends) {
  struct Case {
    const char* name;
    std::string chunk;  // sent again and again
  } cases[] = {
      {"no marker at all", std::string(8192, 'A')},
      {"markers with lengths of no packet", [] {
         std::string r;
         for (int i = 0; i < 1000; ++i) r += "230001";
         return r;
       }()},
      {"a plain packet that never ends", "231FFF" + std::string(8000, '0')},
      {"cipher-looking bytes", "24" + std::string(8000, '7')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketStream stream(kKey);
    std::vector<std::string> packets;
    for (int i = 0; i < 200; ++i) {
      stream.feed(hex_to_bytes(c.chunk), packets);
      // Checked after each feed, so a slow build-up over the 200 chunks would show as well.
      EXPECT_LE(stream.buffered(), PacketStream::kMaxPacket + 16);
    }
    // Some chunks may themselves pass for packets; without this, an old one could satisfy the
    // check for a non-empty list.
    packets.clear();
    // Whatever came before, the stream falls back in step at a packet that
    // follows a gap in the garbage.
    stream.feed(hex_to_bytes(std::string(2 * PacketStream::kMaxPacket, 'F') + kStatus), packets);
    ASSERT_FALSE(packets.empty());
    // Only the last packet is compared, because one begun in the garbage may be completed by the
    // FF filler and come out first.
    EXPECT_EQ(packets.back(), kStatus);
  }
}

TEST(LineStream, CutsLinesAtLfAndDropsACrBeforeIt) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    // Bytes still buffered after the last LF, such as 3 for "abc".
    size_t left;
  } cases[] = {
      {"LF", {"-\n"}, {"-"}, 0},
      {"CR LF", {"bye\r\n"}, {"bye"}, 0},
      {"only the CR just before the LF", {"a\rb\r\r\n"}, {"a\rb\r"}, 0},
      {"empty lines", {"\n\r\n"}, {"", ""}, 0},
      {"two in one read", {"-\r\n2300\r\n"}, {"-", "2300"}, 0},
      {"split over reads", {"23000", "60E00\r", "\n"}, {"2300060E00"}, 0},
      {"an unfinished line waits", {"-\nabc"}, {"-"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineStream stream(64);
    std::vector<std::string> lines;
    // In the split case the CR ends one read and the LF is the next, so the CR can be dropped only
    // once the LF has come.
    for (const std::string& r : c.reads) {
      EXPECT_TRUE(stream.feed(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()), lines));
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(stream.buffered(), c.left);
  }
}

TEST(LineStream, ALineLongerThanTheBoundOverflows) {
  auto feed = [](LineStream& s, const std::string& text, std::vector<std::string>& lines) {
    return s.feed(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), lines);
  };
  LineStream stream(8);
  std::vector<std::string> lines;
  // Eight characters fit a bound of 8, so the LF does not count towards it.
  EXPECT_TRUE(feed(stream, "12345678\n", lines)) << "exactly the bound";
  EXPECT_TRUE(feed(stream, "1234", lines));
  // The LF first completes the waiting "1234", then "-" is cut; the nine characters left exceed 8
  // and fail even without an LF.
  EXPECT_FALSE(feed(stream, "\n-\n123456789", lines)) << "the lines before still come";
  EXPECT_EQ(lines, (std::vector<std::string>{"12345678", "1234", "-"}));
  // The overlong rest is discarded, not kept for the next feed.
  EXPECT_EQ(stream.buffered(), 0u);
}

}  // namespace
}  // namespace orvalis
