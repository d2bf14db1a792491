#pragma once
// Small conversions used across the service. Controller packets and most byte
// values travel through the program as upper-case hex text, so most of these
// work on hex text. None of them throws on malformed input.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// Equal but for the case of ASCII letters (names of files, SQL words, keys).
bool iequals(std::string_view a, std::string_view b);
// Where `what` first stands in `text` from `from` on, ignoring the case of
// ASCII letters; npos when nowhere.
size_t ifind(std::string_view text, std::string_view what, size_t from = 0);

// Every CR and LF replaced by a blank.
std::string crlf_to_blanks(std::string_view text);

// "dd.mm.yyyy h:nn:ss" of the local time: the short date and long time of the
// installation's Russian regional formats. Empty when the time cannot be
// converted.
std::string short_date_long_time(std::chrono::system_clock::time_point t);
// The same of a local calendar time (a timestamp of the database).
std::string short_date_long_time(std::chrono::local_seconds t);

// Value of hex text, most significant digit first, over at most the first 16
// characters; a non-hex character counts as digit -1. Wraps at 64 bits.
int64_t hex_to_int64(std::string_view text);

// Decimal, or hex after "$", "x" or "0x" (either case), after optional leading
// blanks and a plus sign; a minus sign only in front of a zero value. The whole
// text must be a number that fits 64 unsigned bits, else `def`.
uint64_t str_to_int64_def(std::string_view text, uint64_t def);

// Exactly 12 hex digits, either case.
bool is_mac(std::string_view text);

// 0..255 for two hex digits. A non-hex second character gives -1; a non-hex
// first character counts as digit -1, giving -16..-1. Fewer than two
// characters give -1.
int hexpair_to_byte(std::string_view pair);

// Dotted quad, lowest byte first.
std::string int_to_ip(uint32_t value);

uint32_t bswap32(uint32_t value);

// The byte pairs in reverse order; an odd length gets a "0" in front first.
std::string reverse_hex_bytes(std::string_view hex);

// UTF-8 text escaped for the inside of a JSON string (no quotes added). With
// `ascii_only` every code point above 126 becomes \uXXXX (a surrogate pair
// above U+FFFF). A malformed UTF-8 byte stands for U+FFFD.
std::string json_escape(std::string_view text, bool ascii_only);

// Text for the inside of an HTML element or a quoted attribute: "&", "<",
// ">", the double and the single quote written as character references.
std::string html_escape(std::string_view text);
// The parts of `text` between the separators, empty ones included: one part
// for a text without a separator (the empty text gives one empty part).
std::vector<std::string_view> split_fields(std::string_view text, char separator);
// Eight "1"/"0" characters, most significant bit first.
std::string byte_to_bin(uint8_t b);
// Left-padded with "0" to 8 characters, the first 8 taken; a character with an
// odd code counts as a one bit.
uint8_t bin_to_byte(std::string_view bits);
// The 32 bits without their leading all-zero bytes; 0 keeps all 32 zeros.
std::string int_to_bin(uint32_t value);

// Milliseconds between the local time now and 2000-01-01 00:00 local time.
// Only for values that are shown or stored: waits use the steady clock.
int64_t ms_since_2000();
// The same for a given moment.
int64_t ms_since_2000(std::chrono::system_clock::time_point now);

// "yyyy-mm-ddThh:nn:ss" of a local time (24-hour).
std::string iso_local_text(std::chrono::local_seconds t);

// The local calendar time of a moment, to the second, as the clock on the
// wall reads it.
std::chrono::local_time<std::chrono::seconds> to_local_time(std::chrono::system_clock::time_point t);

// Percent-encodes LF, CR, blank, "#", "%", "&", "+", ".", "=", "@" and every
// byte from 128 up; every other byte stays as it is.
std::string url_encode(std::string_view text);

// A new random GUID as 32 lower-case hex digits.
std::string new_guid_hex();

// The pieces of `text` between the separators, empty ones included: one
// piece more than there are separators.
std::vector<std::string_view> split_at(std::string_view text, char separator);

// Trims blanks and control characters (codes up to 32) from both ends.
std::string trim(std::string_view text);

}  // namespace orvalis
