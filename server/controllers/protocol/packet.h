#pragma once
// The controller packet: its frame, checksum, cipher rule and the small
// conversions used around the link.
//
// Inside the service a packet is upper-case hex text, two characters per
// byte, first byte first:
//   marker (23 plain, 24 enciphered) | length (2 bytes, big-endian, counts the
//   whole plain packet) | command | sub | data | checksum
// Positions in a received packet are 1-based character positions in that text;
// read them through PacketView, never by indexing the text directly: a packet
// may be as short as 7 bytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cipher.h"

namespace orvalis {

inline constexpr uint8_t MARK_PLAIN = 0x23;   // '#'
inline constexpr uint8_t MARK_CIPHER = 0x24;  // '$'

// ---------------------------------------------------------------- hex text

// Upper-case hex text of the bytes.
std::string bytes_to_hex(std::span<const uint8_t> bytes);
// The bytes spelled by the text, two characters each; a pair that is not hex
// gives the byte hex_to_int64 makes of it, and a lone last digit is dropped.
std::vector<uint8_t> hex_to_bytes(std::string_view hex);
// Non-empty, an even number of characters, all hex digits (either case). For
// checking hex that a client hands in before it goes into a payload.
bool is_hex_bytes(std::string_view text);

// ---------------------------------------------------------------- frame

// Two hex digits: the byte that brings the sum of the bytes spelled by `hex`
// to 0 modulo 256 ("00" when the sum already is).
std::string packet_checksum(std::string_view hex);

// "23" + length (payload bytes + 4, four hex digits) + payload + checksum.
// The payload (command, sub, data) is even-length hex text.
std::string frame_payload(std::string_view payload_hex);

// The receive-side check: the checksum computed over all characters but the
// last two equals the last two characters, compared as text. Only deciphered
// packets are checked; plain ones pass unchecked by design.
bool packet_checksum_ok(std::string_view packet_hex);

// A datagram or TCP read that the receivers take at all: 7 bytes or more,
// beginning with MARK_PLAIN or MARK_CIPHER.
bool received_packet_accepted(std::span<const uint8_t> bytes);

// Deciphers a received "24..." packet (cut to its length field) and checks its
// checksum; nullopt when the checksum does not match.
std::optional<std::string> decipher_packet(std::string_view packet_hex, const PacketKey& key);

// ---------------------------------------------------------------- cipher rule

// A packet goes enciphered exactly when the encryption setting differs from
// the sender's flip (the flip sends cipher-key replies in the opposite form).
bool packet_enciphered(bool encryption_on, bool flip);
// The same for a packet to a known controller: a DVS_3C controller never gets
// an enciphered packet, whatever the setting and the flip.
bool packet_enciphered_for(std::string_view device_id, bool encryption_on, bool flip);

// The wire text of a payload: framed, then enciphered with `key` when
// `encipher` is set (marker "24" in clear, the rest in RC6 blocks).
std::string packet_text(std::string_view payload_hex, bool encipher, const PacketKey& key);

// ---------------------------------------------------------------- device ids
// A device id is the controller's MAC as 12 upper-case hex digits; some of its
// characters name the family. An id too short for the test is of no family.

bool is_dvs_3c(std::string_view device_id);       // characters 5-6 "3C": the older family
bool is_dvs_gsm(std::string_view device_id);      // characters 5-6 "3D": may use TCP 7724
bool is_dvs_can(std::string_view device_id);      // characters 3-4 "CA": on a USB adapter bus
bool is_dvs_virtual(std::string_view device_id);  // characters 3-6 "0BFC"

// ---------------------------------------------------------------- received packets

// Bounds-checked reading of positional fields of a received packet's hex text.
// Every accessor answers nullopt when the text is too short for the field, so
// a short packet is a failure the caller handles, never a read past its end.
// The view does not own the text.
class PacketView {
 public:
  explicit PacketView(std::string_view hex) : hex_(hex) {}

  std::string_view text() const { return hex_; }
  size_t size() const { return hex_.size(); }

  // `count` characters from 1-based position `first`.
  std::optional<std::string_view> chars(size_t first, size_t count) const;
  // Everything from 1-based position `first` to the end (empty when `first`
  // is just past the end).
  std::optional<std::string_view> from(size_t first) const;
  // The byte spelled by characters `pos` and `pos` + 1; nullopt also when they
  // are not hex digits.
  std::optional<uint8_t> byte_at(size_t pos) const;
  // The number spelled by `count` (1..16) hex digits from `first`, most
  // significant first; nullopt also when one of them is not a hex digit.
  std::optional<uint64_t> number(size_t first, size_t count) const;

 private:
  std::string_view hex_;
};

// ---------------------------------------------------------------- clock

// Local civil time: the wall clock seen through a zone offset. The defaults
// are the system clock and the machine's zone (localtime_r); tests replace
// either.
struct LocalClock {
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::chrono::seconds(std::chrono::system_clock::time_point)> utc_offset =
      [](std::chrono::system_clock::time_point t) { return zone_utc_offset(t); };

  std::chrono::local_time<std::chrono::milliseconds> now() const;

  // The machine zone's offset from UTC at that moment (TZ applies).
  static std::chrono::seconds zone_utc_offset(std::chrono::system_clock::time_point t);
};

// Four hex digits: seconds of the local minute x 1000 + milliseconds, with 0
// written as 1 (0001..EA5F).
std::string packet_stamp(const LocalClock& clock = {});

// Twelve hex digits DD MM YY hh mm ss (plain byte values, YY = year - 2000) of
// the local time moved by `offset_hours`; the date moves with it.
std::string time_hex(int8_t offset_hours, const LocalClock& clock = {});

// ---------------------------------------------------------------- addresses and text

// 8 hex digits -> dotted IPv4, first byte first. A missing or non-hex pair
// counts as 0.
std::string hex_to_ip(std::string_view hex);
// Dotted IPv4 -> each part as at least 2 hex digits, in order (8 digits for a
// valid address). A part that is not a decimal number counts as 0.
std::string ip_to_hex(std::string_view ip);
// A dotted IPv4 address a controller can have: 4 parts of 1 to 3 decimal
// digits, the first and the last 1..255, the middle ones 0..255. A part that
// is not digits fails, so the address stored is the address checked.
bool ip_valid(std::string_view ip);
// A network mask: 4 parts of 1 to 3 decimal digits, each 0..255. The bits
// are not checked for being contiguous.
bool mask_valid(std::string_view mask);
// Dotted IPv4 -> each part left-padded with zeros to 3 characters ("000" for
// an empty part), written together (12 digits for a valid address).
std::string ip_to_digits(std::string_view ip);
// 12 decimal digits -> dotted IPv4 of the four 3-digit groups; a group that is
// missing or not a number counts as 0.
std::string digits_to_ip(std::string_view digits);
// "001122AABBCC" -> "00:11:22:AA:BB:CC".
std::string mac_with_colons(std::string_view mac);
// Decimal text (optional sign) -> its value; 0 for the empty text. Throws
// std::invalid_argument for any other text that is not a 64-bit number.
int64_t str_to_int64(std::string_view text);

}  // namespace orvalis
