/*
 * Turns commands into adapter frames, cuts received bytes back into payloads and picks records out
 * of them, mostly as hex text. Outgoing, bus_hub_payload can slip a serial into a payload before
 * bus_frame closes it with marker, length and end byte. Incoming, BusFrameReader yields payloads
 * whose records tlv_values walks; can_event_code and bus_event_frame serve to restate a
 * notification as a controller's event packet. Only the reader keeps state, the bytes of an
 * unfinished frame, so each port needs its own.
 */
#include "controllers/protocol/bus_frame.h"

#include <cstdio>

#include "controllers/protocol/packet.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

std::string byte_hex(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

// Most significant byte first; callers check that four bytes exist from `at`. Widening comes
// before the shift because a byte promoted to int could overflow at << 24.
uint32_t serial_at(const std::vector<uint8_t>& v, size_t at) {
  return (uint32_t{v[at]} << 24) | (uint32_t{v[at + 1]} << 16) | (uint32_t{v[at + 2]} << 8) | v[at + 3];
}

}  // namespace

// Payload 0A01070102 is 5 bytes, so the length is 5 + 3 = 08 and the frame 23080A0107010224. The
// length byte has room for at most 252 payload bytes.
std::string bus_frame(std::string_view payload_hex) {
  return "23" + byte_hex(static_cast<unsigned>(payload_hex.size() / 2 + 3)) + std::string(payload_hex) + "24";
}

std::string bus_hub_payload(std::string_view payload_hex, uint32_t serial) {
  // 0A01070102 with serial 0x12 becomes 0A01 FD0400000012 070102. The min keeps substr in range
  // for a payload shorter than cmd and sub.
  const size_t head = std::min<size_t>(4, payload_hex.size());
  return std::string(payload_hex.substr(0, head)) + "FD04" + bus_serial_hex(serial) +
         std::string(payload_hex.substr(head));
}

std::string bus_serial_hex(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

std::string bus_door_mode_payload(uint8_t mode) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", mode);
  return "0A010701" + std::string(text);
}

std::string bus_device_id(uint32_t serial) { return "00CA" + bus_serial_hex(serial); }

uint32_t bus_serial_of(std::string_view device_id) {
  return device_id.size() < 4 ? 0 : static_cast<uint32_t>(hex_to_int64(device_id.substr(4, 8)));
}

std::vector<std::string> tlv_values(uint8_t tag, std::string_view hex, bool fromheader) {
  const std::vector<uint8_t> b = hex_to_bytes(hex);
  std::vector<std::string> out;
  size_t pos = fromheader ? 4 : 0;
  while (pos < b.size()) {
    const uint8_t t = b[pos++];
    if (t == 0) continue;
    while (pos < b.size() && b[pos] == 0) ++pos;
    if (pos >= b.size()) break;
    // Non-zero after the skip above, so a value has at least one byte and an empty tlv_value
    // result means no record.
    const size_t len = b[pos++];
    // Has to come before subspan, which does not check its range. In 07000102 the tag is 07, the
    // 00 is skipped, the length is 1 and the value 02.
    if (pos + len > b.size()) break;
    if (t == tag) out.push_back(bytes_to_hex(std::span(b).subspan(pos, len)));
    pos += len;
  }
  return out;
}

std::string tlv_value(uint8_t tag, std::string_view hex, bool fromheader) {
  auto values = tlv_values(tag, hex, fromheader);
  return values.empty() ? std::string() : std::move(values.front());
}

// The group picks the table, the event the row: 0102 is event 1 of group 2 and gives 02 + 04 =
// 0204. BUS_EVENT_TABLE_CHANGED (0113) has group 13, which has no table, so it yields nothing.
std::optional<std::string> can_event_code(std::string_view eventtype) {
  if (eventtype.size() != 4 || !is_hex_bytes(eventtype)) return std::nullopt;
  const int e = hexpair_to_byte(eventtype.substr(0, 2));
  const int g = hexpair_to_byte(eventtype.substr(2, 2));
  if (g == 0x00) {
    switch (e) {
      case 0x01: return "0008";
      case 0x02: return "0001";
      case 0x03: return "FAFA";
      default: return std::nullopt;
    }
  }
  if (g == 0x01 || g == 0x02) {
    switch (e) {
      case 0x01: return "02" + byte_hex(static_cast<unsigned>(2 * g));
      case 0x02: return "00" + byte_hex(static_cast<unsigned>(2 * g));
      case 0x03: return "5A00";
      case 0x04: return "5A01";
      case 0x05: return "5A02";
      case 0x09:
      case 0x0A: return g == 0x01 ? "0003" : "0005";
      default: return std::nullopt;
    }
  }
  if (g == 0x10) {
    switch (e) {
      case 0x01: return "FF80";
      case 0x02: return "C8C8";
      case 0x03: return "C9C9";
      case 0x04: return "CACA";
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<BusDeviceEntry> bus_device_entries(std::string_view records_hex) {
  std::vector<BusDeviceEntry> out;
  for (const std::string& value : tlv_values(TLV_BUS_DEVICE, records_hex, false)) {
    const std::vector<uint8_t> v = hex_to_bytes(value);
    if (v.size() < 6) continue;
    out.push_back({.segment = v[0], .busaddr = v[1], .tip = BUS_DEVICE_TYPE_DEFAULT, .serial = serial_at(v, 2)});
  }
  for (const std::string& value : tlv_values(TLV_BUS_DEVICE_TYPED, records_hex, false)) {
    const std::vector<uint8_t> v = hex_to_bytes(value);
    // Nine bytes: segment, address, type with its low byte first (01 02 is 0x0201), one byte that
    // is not read, then the serial at offset 5.
    if (v.size() < 9) continue;
    out.push_back({.segment = v[0],
                   .busaddr = v[1],
                   .tip = static_cast<uint16_t>(v[2] | (v[3] << 8)),
                   .serial = serial_at(v, 5)});
  }
  return out;
}

std::string bus_event_frame(std::string_view device_id, std::chrono::local_seconds time,
                            std::string_view key_value, std::string_view code, uint32_t index) {
  // Padding comes before the reversal, so the zeros end up in front: 12345678 becomes
  // 1234567800000000, then 0000000078563412.
  std::string key(key_value.substr(0, 16));
  key.resize(16, '0');
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{time - day};
  std::string frame = "23001E0008" + std::string(device_id);
  frame += byte_hex(static_cast<unsigned>(ymd.day()));
  frame += byte_hex(static_cast<unsigned>(ymd.month()));
  frame += byte_hex(static_cast<unsigned>(static_cast<int>(ymd.year()) - 2000));
  frame += byte_hex(static_cast<unsigned>(hms.hours().count()));
  frame += byte_hex(static_cast<unsigned>(hms.minutes().count()));
  frame += byte_hex(static_cast<unsigned>(hms.seconds().count()));
  frame += reverse_hex_bytes(key);
  frame += code;
  frame += bus_serial_hex(index);
  frame += "CC";
  return frame;
}

std::vector<std::string> BusFrameReader::feed(std::span<const uint8_t> bytes, Clock::time_point now) {
  if (!buffer_.empty() && now - last_ >= stale_after_) buffer_.clear();
  last_ = now;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<std::string> payloads;
  size_t p = 0;
  while (p < buffer_.size()) {
    if (buffer_[p] != MARK_PLAIN) {
      p = buffer_.size();
      break;
    }
    if (p + 1 >= buffer_.size()) break;
    const size_t length = buffer_[p + 1];
    // Also guards the length - 3 below, which would wrap around for 0 to 2.
    if (length < BUS_FRAME_MIN) {
      p = buffer_.size();
      break;
    }
    if (p + length > buffer_.size()) break;
    payloads.push_back(bytes_to_hex(std::span(buffer_).subspan(p + 2, length - 3)));
    p += length;
  }
  // p stands at the first byte not used up, so a partial frame moves to the front and the next
  // call starts at its marker.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(p));
  return payloads;
}

}  // namespace orvalis
