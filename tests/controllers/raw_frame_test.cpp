/*
 * Feeds hex and digit strings to build_raw_udp_frame and compares the Ethernet, IPv4 and UDP bytes
 * that come back with frames written out in full. The expected hex is split where the header
 * fields end, so a mismatch can be traced to one field. Further tests cover the size limit,
 * refusal by exception, and the address that raw mode derives from a controller's id. The tests
 * share no state.
 */
#include "controllers/protocol/raw_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "controllers/protocol/packet.h"

namespace orvalis {
namespace {

// Frames worked out apart from the code under test (a separate checksum over
// the header and over the pseudo-header, UDP header and data).
TEST(RawUdpFrame, BytesAndChecksums) {
  // Addresses are twelve digits, three per octet: 192010011012 becomes C00A0B0C. Lengths follow
  // from the packet: seven bytes give 20 + 8 + 7 = 35 (0023) in the IP header and 8 + 7 = 15
  // (000F) in the UDP header.
  struct Case {
    const char *dst_mac, *src_mac, *dst_ip, *src_ip, *packet;
    uint16_t port;
    const char* frame;
  } cases[] = {
      // Odd packet length: the UDP checksum counts one zero byte that the frame does not carry.
      {"000B3C0A0B0C", "0200C0A80101", "192010011012", "010000000001", "230008CC000102", 7715,
       "000B3C0A0B0C0200C0A80101" "0800" "45000023EE1900008011" "7799" "0A000001" "C00A0B0C"
       "1E20" "1E23" "000F" "C0A8" "230008CC000102"},
      {"000B3D000001", "AABBCCDDEEFF", "192168001050", "192168001010", "2300089B00010101AB", 7715,
       "000B3D000001AABBCCDDEEFF" "0800" "45000025EE1900008011" "C921" "C0A8010A" "C0A80132"
       "1E20" "1E23" "0011" "685E" "2300089B00010101AB"},
      // One byte of data: the shortest frame, 43 bytes, no padding.
      {"FFFFFFFFFFFF", "001122334455", "255255255255", "172016005004", "23", 7715,
       "FFFFFFFFFFFF001122334455" "0800" "4500001DEE1900008011" "9BA2" "AC100504" "FFFFFFFF"
       "1E20" "1E23" "0009" "EF84" "23"},
      // Any destination port; lower-case hex reads the same.
      {"000b3c000005", "0a0000000001", "010001002003", "010001002254", "2400", 1,
       "000B3C0000050A0000000001" "0800" "4500001EEE190000801133B3" "0A0102FE" "0A010203"
       "1E20" "0001" "000A" "A4B6" "2400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet);
    const auto frame = build_raw_udp_frame(c.dst_mac, c.src_mac, c.dst_ip, c.src_ip, c.packet, c.port);
    EXPECT_EQ(bytes_to_hex(frame), c.frame);
    // The packet is hex text, two characters per byte, so seven bytes of packet give 42 + 7 = 49
    // bytes of frame.
    EXPECT_EQ(frame.size(), RAW_FRAME_HEADER + std::string_view(c.packet).size() / 2);
  }
}

TEST(RawUdpFrame, SizedForItsPacketUpToOneEthernetFrame) {
  // Hex text again, hence the doubling: 1514 - 42 leaves 1472 bytes of packet, the exact upper
  // bound. One byte more is refused in the next test.
  const std::string largest(2 * (RAW_FRAME_MAX - RAW_FRAME_HEADER), 'A');
  EXPECT_EQ(build_raw_udp_frame("000B3C000001", "020000000001", "192000000001", "010000000001", largest, 7715).size(),
            RAW_FRAME_MAX);
  // Longer than the old fixed buffer of 1,000 bytes, well inside a frame.
  const std::string beyond_old_buffer(2 * 1200, '1');
  EXPECT_EQ(build_raw_udp_frame("000B3C000001", "020000000001", "192000000001", "010000000001",
                                beyond_old_buffer, 7715)
                .size(),
            RAW_FRAME_HEADER + 1200);
}

// Each row spoils one argument and keeps the other four valid, so a throw can only come from the
// fault it names.
TEST(RawUdpFrame, RefusesWhatNoFrameCanCarry) {
  struct Case {
    const char* what;
    std::string dst_mac, src_mac, dst_ip, src_ip, packet;
  } cases[] = {
      {"one byte too long", "000B3C000001", "020000000001", "192000000001", "010000000001",
       std::string(2 * (RAW_FRAME_MAX - RAW_FRAME_HEADER + 1), 'A')},
      {"odd-length hex", "000B3C000001", "020000000001", "192000000001", "010000000001", "23000"},
      {"not hex", "000B3C000001", "020000000001", "192000000001", "010000000001", "23ZZ"},
      {"empty packet", "000B3C000001", "020000000001", "192000000001", "010000000001", ""},
      {"short MAC", "000B3C0001", "020000000001", "192000000001", "010000000001", "2300"},
      {"MAC not hex", "000B3C00000G", "020000000001", "192000000001", "010000000001", "2300"},
      {"octet above 255", "000B3C000001", "020000000001", "192000000256", "010000000001", "2300"},
      {"address too short", "000B3C000001", "020000000001", "192000000001", "10000000001", "2300"},
      {"address not digits", "000B3C000001", "020000000001", "192000000001", "0100000000x1", "2300"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(build_raw_udp_frame(c.dst_mac, c.src_mac, c.dst_ip, c.src_ip, c.packet, 7715), RawFrameRefused)
        << c.what;
  }
}

TEST(RawModeAddress, Is192AndTheLastThreeBytesOfTheId) {
  // The id's first three bytes play no part; 0A, 0B and 0C are read as 10, 11 and 12.
  EXPECT_EQ(raw_mode_address("000B3C0A0B0C"), "192.10.11.12");
  EXPECT_EQ(raw_mode_address("000B3CFF0001"), "192.255.0.1");
  // ip_to_digits pads each octet to three digits, the form the frame builder takes.
  EXPECT_EQ(ip_to_digits(raw_mode_address("000B3C0A0B0C")), "192010011012");
}

}  // namespace
}  // namespace orvalis
