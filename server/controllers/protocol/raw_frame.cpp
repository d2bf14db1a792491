/*
 * Builds a complete Ethernet frame holding an IPv4 header, a UDP header and a controller packet,
 * and derives the address used for a controller in raw mode from its id. build_raw_udp_frame
 * checks every text argument first and throws RawFrameRefused before it allocates anything. It
 * then fills the fields at fixed offsets and computes the checksums last, because they cover bytes
 * that must already be in place.
 */
#include "controllers/protocol/raw_frame.h"

#include <array>
#include <charconv>
#include <optional>

#include "controllers/protocol/packet.h"

namespace orvalis {
namespace {

constexpr uint16_t kIdentification = 0xEE19;
constexpr uint8_t kTimeToLive = 0x80;
constexpr uint8_t kProtocolUdp = 0x11;

std::optional<std::array<uint8_t, 6>> mac_bytes(std::string_view hex) {
  // The length test guarantees exactly six bytes for the copy. The digit test is needed because
  // hex_to_bytes makes some byte out of any pair.
  if (hex.size() != 12 || !is_hex_bytes(hex)) return std::nullopt;
  std::array<uint8_t, 6> mac{};
  const auto bytes = hex_to_bytes(hex);
  std::copy(bytes.begin(), bytes.end(), mac.begin());
  return mac;
}

std::optional<std::array<uint8_t, 4>> address_bytes(std::string_view digits) {
  if (digits.size() != 12) return std::nullopt;
  std::array<uint8_t, 4> address{};
  for (size_t i = 0; i < 4; ++i) {
    const char* first = digits.data() + 3 * i;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(first, first + 3, value);
    // All three characters must be consumed, so a group like "1.2" fails, as does 256. Leading
    // zeros are plain decimal: "005" is 5.
    if (ec != std::errc() || end != first + 3 || value > 255) return std::nullopt;
    address[i] = static_cast<uint8_t>(value);
  }
  return address;
}

// Network byte order, high byte first, whatever the host's own order.
void put16(std::vector<uint8_t>& frame, size_t at, uint16_t value) {
  frame[at] = static_cast<uint8_t>(value >> 8);
  frame[at + 1] = static_cast<uint8_t>(value);
}

// The one's-complement sum of big-endian 16-bit words, a lone last byte padded
// with a zero byte; every carry out of 16 bits wraps into the low bit.
class OnesComplementSum {
 public:
  void add(uint16_t word) {
    sum_ += word;
    // One fold is enough: sum_ and word are each at most 0xFFFF, so the carry is at most 1 and
    // sum_ fits 16 bits again. For example 0xFFFF + 0x0002 = 0x10001 folds to 0x0002.
    sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
  }
  void add(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i + 1 < size; i += 2) add(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    // The padding ends a word, so a block of odd size has to be the last one added; a block after
    // it would be paired differently from the bytes in the frame.
    if (size % 2 != 0) add(static_cast<uint16_t>(bytes[size - 1] << 8));
  }
  uint16_t checksum() const { return static_cast<uint16_t>(0xFFFF - sum_); }

 private:
  uint32_t sum_ = 0;
};

}  // namespace

std::vector<uint8_t> build_raw_udp_frame(std::string_view dst_mac_hex, std::string_view src_mac_hex,
                                         std::string_view dst_ip_digits, std::string_view src_ip_digits,
                                         std::string_view packet_hex, uint16_t dst_port) {
  if (!is_hex_bytes(packet_hex)) throw RawFrameRefused("packet is not even-length hex");
  const size_t n = packet_hex.size() / 2;
  if (RAW_FRAME_HEADER + n > RAW_FRAME_MAX) {
    throw RawFrameRefused("frame of " + std::to_string(RAW_FRAME_HEADER + n) + " bytes is longer than " +
                          std::to_string(RAW_FRAME_MAX));
  }
  const auto dst_mac = mac_bytes(dst_mac_hex);
  const auto src_mac = mac_bytes(src_mac_hex);
  if (!dst_mac || !src_mac) throw RawFrameRefused("malformed MAC address");
  const auto dst_ip = address_bytes(dst_ip_digits);
  const auto src_ip = address_bytes(src_ip_digits);
  if (!dst_ip || !src_ip) throw RawFrameRefused("malformed IPv4 address");

  // Zero-filled, so header fields not set below stay 0, and both checksum fields count as 0 while
  // the sums are taken.
  std::vector<uint8_t> frame(RAW_FRAME_HEADER + n, 0);
  std::copy(dst_mac->begin(), dst_mac->end(), frame.begin());
  std::copy(src_mac->begin(), src_mac->end(), frame.begin() + 6);
  put16(frame, 12, 0x0800);
  // The IPv4 length counts its own 20-byte header, the 8-byte UDP header and the data; the UDP
  // length leaves out the first 20. A 7-byte packet gives 35 and 15.
  const auto ip_length = static_cast<uint16_t>(28 + n);
  const auto udp_length = static_cast<uint16_t>(8 + n);
  // IP version 4 with a header of five 32-bit words, the 20 bytes summed for the header checksum.
  frame[14] = 0x45;
  put16(frame, 16, ip_length);
  put16(frame, 18, kIdentification);
  frame[22] = kTimeToLive;
  frame[23] = kProtocolUdp;
  std::copy(src_ip->begin(), src_ip->end(), frame.begin() + 26);
  std::copy(dst_ip->begin(), dst_ip->end(), frame.begin() + 30);
  put16(frame, 34, RAW_FRAME_SOURCE_PORT);
  put16(frame, 36, dst_port);
  put16(frame, 38, udp_length);
  const auto packet = hex_to_bytes(packet_hex);
  std::copy(packet.begin(), packet.end(), frame.begin() + RAW_FRAME_HEADER);

  OnesComplementSum udp;
  udp.add(frame.data() + 26, 8);  // source and destination addresses
  udp.add(kProtocolUdp);
  // The length goes in twice, here for the pseudo-header and again with the UDP header's own
  // field.
  udp.add(udp_length);
  udp.add(frame.data() + 34, 8 + n);  // ports, length, zero checksum, data
  put16(frame, 40, udp.checksum());

  OnesComplementSum ip;
  ip.add(frame.data() + 14, 20);  // the header with its checksum still zero
  put16(frame, 24, ip.checksum());
  return frame;
}

std::string raw_mode_address(std::string_view device_id) {
  std::string address = "192";
  for (size_t pos = 7; pos <= 11; pos += 2) {
    address += "." + std::to_string(PacketView(device_id).byte_at(pos).value_or(0));
  }
  return address;
}

}  // namespace orvalis
