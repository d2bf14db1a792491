#pragma once
// Small conversions used across the service. Controller packets and most byte
// values travel through the program as upper-case hex text, so most of these
// work on hex text. None of them throws on malformed input.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvalis {

// Every CR and LF replaced by a blank.
std::string crlf_to_blanks(std::string_view text);

// Value of hex text, most significant digit first, over at most the first 16
// characters; a non-hex character counts as digit -1. Wraps at 64 bits.
int64_t hex_to_int64(std::string_view text);

// Decimal, or hex after "$", "x" or "0x"; the whole text must be a number that
// fits 64 unsigned bits, else `def`.
uint64_t str_to_int64_def(std::string_view text, uint64_t def);

bool is_mac(std::string_view text);

// 0..255 for two hex digits; negative when they are not (see the .cpp).
int hexpair_to_byte(std::string_view pair);

// Dotted quad, lowest byte first.
std::string int_to_ip(uint32_t value);

uint32_t bswap32(uint32_t value);

std::string reverse_hex_bytes(std::string_view hex);

std::string json_escape(std::string_view text, bool ascii_only);

std::string byte_to_bin(uint8_t b);
uint8_t bin_to_byte(std::string_view bits);
std::string int_to_bin(uint32_t value);

// Milliseconds between the local time now and 2000-01-01 00:00 local time.
// Only for values that are shown or stored: waits use the steady clock.
int64_t ms_since_2000();

std::string url_encode(std::string_view text);

// A new random GUID as 32 lower-case hex digits.
std::string new_guid_hex();

// Trims blanks and control characters (codes up to 32) from both ends.
std::string trim(std::string_view text);

}  // namespace orvalis
