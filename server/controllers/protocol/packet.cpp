/*
 * Turns payload hex text into wire packets and received text back into checked fields, along with
 * the clock, address and number conversions used around them. On the way out, packet_text has the
 * payload framed, length first and checksum last, and enciphers only the finished frame; on the
 * way in, decipher_packet undoes the cipher before it tests the checksum. PacketView then reads
 * fields by position and hands short text back as an empty optional. Nothing is kept between
 * calls, and the time comes from the LocalClock passed in.
 */
#include "controllers/protocol/packet.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "core/helpers.h"

namespace orvalis {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Two digits even for small values, 7 as "07", so that later fields keep their positions. The
// upper case matters too, since checksums are compared as text.
void append_hex_byte(std::string& out, uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0x0F]);
}

// The narrowing is the "modulo 256" that the cipher applies to malformed pairs
// too, so a bad pair makes the same byte everywhere in the link.
uint8_t pair_byte(std::string_view pair) { return static_cast<uint8_t>(hex_to_int64(pair)); }

// Spelled-out ranges do not depend on the locale, and a char that is negative on this platform
// simply fails them.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The whole text as an unsigned decimal number.
template <typename T>
std::optional<T> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so the end test is what rejects "12a".
  // A number too large for T, or a minus sign when T is unsigned, shows up in ec.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string bytes_to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (uint8_t b : bytes) append_hex_byte(out, b);
  return out;
}

std::vector<uint8_t> hex_to_bytes(std::string_view hex) {
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = pair_byte(hex.substr(2 * i, 2));
  return bytes;
}

bool is_hex_bytes(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::string packet_checksum(std::string_view hex) {
  unsigned sum = 0;
  // Testing i + 1 avoids the unsigned wrap of size() - 1 on empty text, and leaves a lone last
  // digit out of the sum.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) sum += pair_byte(hex.substr(i, 2));
  // 256 minus the low byte, where a low byte of 0 gives 0 rather than 0x100.
  std::string out;
  append_hex_byte(out, static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  return out;
}

std::string frame_payload(std::string_view payload_hex) {
  // The 4 counts the marker, the two length bytes and the checksum. Payload "DF0001" has 3 bytes,
  // so the length is 7 and the text so far is "230007DF0001"; its bytes sum to 0x10A, the checksum
  // is 0x100 - 0x0A = F6, and the frame is "230007DF0001F6".
  const auto length = static_cast<uint16_t>(payload_hex.size() / 2 + 4);
  std::string framed = "23";
  append_hex_byte(framed, static_cast<uint8_t>(length >> 8));
  append_hex_byte(framed, static_cast<uint8_t>(length & 0xFF));
  framed += payload_hex;
  framed += packet_checksum(framed);
  return framed;
}

bool packet_checksum_ok(std::string_view packet_hex) {
  if (packet_hex.size() < 2) return false;
  const size_t body = packet_hex.size() - 2;
  // The computed digits are upper case, so a packet whose checksum is written in lower-case
  // letters does not match.
  return packet_checksum(packet_hex.substr(0, body)) == packet_hex.substr(body);
}

bool received_packet_accepted(std::span<const uint8_t> bytes) {
  // The size test comes first, so bytes[0] is read only when it exists. Seven bytes is a frame
  // around a three-byte payload.
  return bytes.size() >= 7 && (bytes[0] == MARK_PLAIN || bytes[0] == MARK_CIPHER);
}

std::optional<std::string> decipher_packet(std::string_view packet_hex, const PacketKey& key) {
  std::string plain = rc6_decrypt_frame(packet_hex, key);
  // The checksum was made over the plain frame, so it means something only after deciphering; a
  // wrong key will usually show up here as a mismatch.
  if (!packet_checksum_ok(plain)) return std::nullopt;
  return plain;
}

bool packet_enciphered(bool encryption_on, bool flip) { return encryption_on != flip; }

bool packet_enciphered_for(std::string_view device_id, bool encryption_on, bool flip) {
  return !is_dvs_3c(device_id) && packet_enciphered(encryption_on, flip);
}

std::string packet_text(std::string_view payload_hex, bool encipher, const PacketKey& key) {
  std::string framed = frame_payload(payload_hex);
  if (!encipher) return framed;
  return rc6_encrypt_hex(framed, key, true);
}

// A short id makes chars return an empty optional, which compares unequal to any text, so these
// tests need no length check of their own. Lower-case letters do not match.
bool is_dvs_3c(std::string_view device_id) { return PacketView(device_id).chars(5, 2) == "3C"; }
bool is_dvs_gsm(std::string_view device_id) { return PacketView(device_id).chars(5, 2) == "3D"; }
bool is_dvs_can(std::string_view device_id) { return PacketView(device_id).chars(3, 2) == "CA"; }
bool is_dvs_virtual(std::string_view device_id) {
  return PacketView(device_id).chars(3, 4) == "0BFC";
}

std::optional<std::string_view> PacketView::chars(size_t first, size_t count) const {
  // The order keeps the unsigned arithmetic from wrapping: first is known to be at least 1 and
  // within the text before anything is subtracted. With 14 characters, chars(13, 2) gives the last
  // pair, while chars(14, 2) fails because 2 > 14 - 13.
  if (first == 0 || first - 1 > hex_.size() || count > hex_.size() - (first - 1))
    return std::nullopt;
  return hex_.substr(first - 1, count);
}

std::optional<std::string_view> PacketView::from(size_t first) const {
  if (first == 0 || first - 1 > hex_.size()) return std::nullopt;
  return hex_.substr(first - 1);
}

std::optional<uint8_t> PacketView::byte_at(size_t pos) const {
  auto value = number(pos, 2);
  if (!value) return std::nullopt;
  return static_cast<uint8_t>(*value);
}

std::optional<uint64_t> PacketView::number(size_t first, size_t count) const {
  // Sixteen hex digits fill the 64 bits of value exactly; one more would push the leading digit
  // out.
  if (count == 0 || count > 16) return std::nullopt;
  auto digits = chars(first, count);
  if (!digits) return std::nullopt;
  uint64_t value = 0;
  for (char c : *digits) {
    if (!is_hex_digit(c)) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(hex_to_int64(std::string_view(&c, 1)));
  }
  return value;
}

std::chrono::local_time<std::chrono::milliseconds> LocalClock::now() const {
  using namespace std::chrono;
  // The wall clock is read once and the offset is asked for that same moment, so the two agree
  // even when the zone's offset is just changing.
  const system_clock::time_point t = wall();
  return local_time<milliseconds>(floor<milliseconds>(t.time_since_epoch()) + utc_offset(t));
}

std::chrono::seconds LocalClock::zone_utc_offset(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // A time that cannot be converted falls back to UTC. tm_gmtoff is in seconds east of UTC and
  // includes daylight saving time.
  if (localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{tm.tm_gmtoff};
}

std::string packet_stamp(const LocalClock& clock) {
  using namespace std::chrono;
  const auto now = clock.now();
  const auto into_minute = now - floor<minutes>(now);
  // At most 59999, so the value fits the two bytes written below. At 12.345 seconds into the
  // minute it is 12345, written "3039".
  auto value = static_cast<unsigned>(duration_cast<milliseconds>(into_minute).count());
  if (value == 0) value = 1;
  std::string out;
  append_hex_byte(out, static_cast<uint8_t>(value >> 8));
  append_hex_byte(out, static_cast<uint8_t>(value & 0xFF));
  return out;
}

std::string time_hex(int8_t offset_hours, const LocalClock& clock) {
  using namespace std::chrono;
  // Civil arithmetic on the local time, so that a move across midnight (or a
  // month, or a year) carries into the date.
  const auto moved = floor<seconds>(clock.now()) + hours{offset_hours};
  // Splitting at the floored day leaves a time of day from 0 up to 24 hours. With an offset of 1,
  // 31 December 2024 23:30:00 becomes 1 January 2025 00:30:00, written "010119001E00".
  const auto day = floor<days>(moved);
  const year_month_day date{day};
  const hh_mm_ss time{moved - day};
  std::string out;
  append_hex_byte(out, static_cast<uint8_t>(static_cast<unsigned>(date.day())));
  append_hex_byte(out, static_cast<uint8_t>(static_cast<unsigned>(date.month())));
  append_hex_byte(out, static_cast<uint8_t>(static_cast<int>(date.year()) - 2000));
  append_hex_byte(out, static_cast<uint8_t>(time.hours().count()));
  append_hex_byte(out, static_cast<uint8_t>(time.minutes().count()));
  append_hex_byte(out, static_cast<uint8_t>(time.seconds().count()));
  return out;
}

std::string hex_to_ip(std::string_view hex) {
  std::string ip;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) ip += '.';
    // substr throws when it starts past the end, so the start is held to the text's size and a
    // missing pair becomes an empty one.
    const int b = hexpair_to_byte(hex.substr(std::min(2 * i, hex.size()), 2));
    ip += std::to_string(b < 0 ? 0 : b);
  }
  return ip;
}

std::string ip_to_hex(std::string_view ip) {
  std::string hex;
  for (std::string_view part : split_at(ip, '.')) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X", decimal<unsigned>(part).value_or(0));
    hex += buf;
  }
  return hex;
}

namespace {

// The 4 parts of a dotted quad, each 1 to 3 decimal digits and within
// [low, 255] (`low_ends` for the first and the last).
bool dotted_quad_within(std::string_view text, unsigned low_ends, unsigned low_middle) {
  const std::vector<std::string_view> parts = split_at(text, '.');
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The length limit also refuses "0001", whose value is in range but which would take four
    // characters in ip_to_digits and shift the groups after it.
    if (parts[i].size() > 3) return false;
    const auto value = decimal<unsigned>(parts[i]);
    const unsigned low = i == 0 || i == 3 ? low_ends : low_middle;
    if (!value || *value < low || *value > 255) return false;
  }
  return true;
}

}  // namespace

bool ip_valid(std::string_view ip) { return dotted_quad_within(ip, 1, 0); }

bool mask_valid(std::string_view mask) { return dotted_quad_within(mask, 0, 0); }

std::string ip_to_digits(std::string_view ip) {
  std::string digits;
  for (std::string_view part : split_at(ip, '.')) {
    if (part.size() < 3) digits.append(3 - part.size(), '0');
    digits += part;
  }
  return digits;
}

std::string digits_to_ip(std::string_view digits) {
  std::string ip;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) ip += '.';
    // Same clamp as in hex_to_ip. Going through a number drops the padding, so "005" comes back as
    // "5".
    std::string_view group = digits.substr(std::min(3 * i, digits.size()), 3);
    ip += std::to_string(decimal<unsigned>(group).value_or(0));
  }
  return ip;
}

std::string mac_with_colons(std::string_view mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); i += 2) {
    if (i > 0) out += ':';
    out += mac.substr(i, 2);
  }
  return out;
}

int64_t str_to_int64(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::optional<int64_t> value;
  // from_chars takes a minus sign but no plus, hence the plus is removed by hand. The pointers
  // differ once that has happened, so "+-5" is refused while "-5" passes; a lone "+" leaves no
  // digits and throws below.
  if (!digits.empty() && (digits[0] != '-' || digits.data() == text.data())) {
    value = decimal<int64_t>(digits);
  }
  if (!value)
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
  return *value;
}

}  // namespace orvalis
