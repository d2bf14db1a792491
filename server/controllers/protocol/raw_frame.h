#pragma once
// The raw Ethernet frame that carries a controller packet to a controller that
// is reached by its MAC alone: Ethernet, IPv4 and UDP headers in front of the
// packet bytes, both checksums computed, no padding to the Ethernet minimum.
//
//   0  6  destination MAC          26  4  source IPv4
//   6  6  source MAC               30  4  destination IPv4
//  12  2  08 00 (IPv4)             34  2  UDP source port 7712
//  14 12  45 00 | 28+n | EE 19 |   36  2  UDP destination port
//         00 00 | 80 11 | checksum 38  2  8+n
//                                  40  2  UDP checksum
//                                  42  n  the packet
//
// A frame is sized for its packet and never longer than one Ethernet frame
// without its FCS (1514 bytes), so a packet has at most 1472 bytes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

inline constexpr size_t RAW_FRAME_HEADER = 42;
inline constexpr size_t RAW_FRAME_MAX = 1514;
inline constexpr uint16_t RAW_FRAME_SOURCE_PORT = 7712;

// A frame that cannot be built from its parts; what() says why.
class RawFrameRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The frame of `packet_hex` (the packet as sent: framed, enciphered where due)
// from src to dst. MACs are 12 hex digits, addresses 12 decimal digits (three
// per octet, as ip_to_digits writes them). Throws RawFrameRefused when the
// packet is not non-empty even-length hex, when its frame would be longer than
// RAW_FRAME_MAX, or when a MAC or an address is malformed.
std::vector<uint8_t> build_raw_udp_frame(std::string_view dst_mac_hex, std::string_view src_mac_hex,
                                         std::string_view dst_ip_digits, std::string_view src_ip_digits,
                                         std::string_view packet_hex, uint16_t dst_port);

// The address of a controller in raw mode that has none of its own: "192."
// and the decimal values of the id's fourth, fifth and sixth bytes.
std::string raw_mode_address(std::string_view device_id);

}  // namespace orvalis
