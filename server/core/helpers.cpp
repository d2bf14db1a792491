/*
 * Free functions convert between text, hex digits, numbers, bytes and local calendar times, and
 * keep no state between calls. The hex readers share one digit lookup whose -1 for a bad character
 * is either rejected by the caller or carried into the arithmetic as a digit. JSON escaping
 * decodes the text one code point at a time and writes each back as UTF-8 or as an escape, so
 * malformed input cannot reach the output. Moments pass through the system's local time conversion
 * before they are formatted or counted. The splitting functions return views into the caller's
 * text, which must outlive them.
 */
#include "core/helpers.h"

#include <algorithm>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

namespace orvalis {

namespace {
// Independent of the locale; bytes of multi-byte UTF-8 characters pass unchanged, so they match
// only when identical.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // The form with both end iterators also compares the lengths, so a prefix does not equal the
  // longer text.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

size_t ifind(std::string_view text, std::string_view what, size_t from) {
  // Adding on the left avoids an unsigned subtraction that would wrap when `what` is longer than
  // `text`. An empty `what` matches at `from` itself as long as that is not past the end.
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, what.size()), what)) return i;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    // After a trailing separator the rest is empty, and the next round still adds it: "a;" split
    // at ";" gives "a" and "".
    text.remove_prefix(at + 1);
  }
}

std::string short_date_long_time(std::chrono::system_clock::time_point t) {
  return short_date_long_time(to_local_time(t));
}

std::string short_date_long_time(std::chrono::local_seconds t) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps the time of day non-negative before 1970: one
  // second before the epoch is 23:59:59 of the previous day.
  const local_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> time(t - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d %d:%02d:%02d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buf;
}

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Value of one hex digit (either case), or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_hex4(std::string& out, uint32_t unit) {
  out += "\\u";
  // Takes the four hex digits from the top down and ignores bits above the 16th, so larger code
  // points must be split into surrogates first.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexUpper[(unit >> shift) & 0xF];
}

// Decodes one code point at `s[i]` and advances `i`. A byte that does not start
// a well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) is
// consumed alone and read as U+FFFD.
uint32_t next_code_point(std::string_view s, size_t& i) {
  constexpr uint32_t kReplacement = 0xFFFD;
  // Plain char may be signed; without the cast, bytes from 128 up would turn negative and fail the
  // range tests below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len;
  uint32_t cp;
  // Smallest code point that needs this length. Anything below it is overlong: C0 80 decodes to 0,
  // under the 0x80 of two-byte sequences.
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Checked before the loop, so that reading the continuation bytes never runs past the end.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) {
      // Steps over the lead byte alone, so the byte that broke the sequence is decoded afresh: E2
      // 41 gives U+FFFD and then "A".
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}
      .time_since_epoch()
      .count();
}

}  // namespace

std::string crlf_to_blanks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

int64_t hex_to_int64(std::string_view text) {
  uint64_t result = 0;
  for (char c : text.substr(0, 16)) {
    // The digit -1 becomes the largest unsigned value, and adding that wraps to subtracting one:
    // "1G" gives 16 - 1 = 15. Unsigned arithmetic keeps the wrap defined.
    result = result * 16 + static_cast<uint64_t>(static_cast<int64_t>(hex_digit(c)));
  }
  return static_cast<int64_t>(result);
}

uint64_t str_to_int64_def(std::string_view text, uint64_t def) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string_view rest = text.substr(i);
  unsigned base = 10;
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16, rest.remove_prefix(2);
  } else if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
    base = 16, rest.remove_prefix(1);
  }
  // A sign or a hex prefix with no digits after it is not a number.
  if (rest.empty()) return def;
  uint64_t value = 0;
  for (char c : rest) {
    const int d = hex_digit(c);
    // The digit lookup also accepts letters, so the base check is what rejects "1A" in decimal.
    if (d < 0 || static_cast<unsigned>(d) >= base) return def;
    // Tests before multiplying, since a wrapped result could not be recognised afterwards. In
    // decimal, 1844674407370955161 may still take a final 5, which gives the 64-bit maximum, but
    // not a 6.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<unsigned>(d)) / base) return def;
    value = value * base + static_cast<unsigned>(d);
  }
  if (negative && value != 0) return def;
  return value;
}

bool is_mac(std::string_view text) {
  if (text.size() != 12) return false;
  for (char c : text) {
    if (hex_digit(c) < 0) return false;
  }
  return true;
}

int hexpair_to_byte(std::string_view pair) {
  if (pair.size() < 2) return -1;
  // The second character is tested first and decides failure; the first goes in unchecked, so "G5"
  // gives 5 - 16 = -11. Callers must treat every negative result as bad, not just -1.
  const int l = hex_digit(pair[1]);
  if (l < 0) return -1;
  return l + 16 * hex_digit(pair[0]);
}

std::string int_to_ip(uint32_t value) {
  std::string out;
  for (int k = 0; k < 4; ++k) {
    if (k) out += '.';
    out += std::to_string((value >> (8 * k)) & 0xFF);
  }
  return out;
}

uint32_t bswap32(uint32_t value) { return __builtin_bswap32(value); }

std::string reverse_hex_bytes(std::string_view hex) {
  // Declared outside the branch because `hex` may point into it until the loop below is done.
  std::string padded;
  if (hex.size() % 2) {
    padded.reserve(hex.size() + 1);
    padded += '0';
    padded += hex;
    hex = padded;
  }
  std::string out;
  out.reserve(hex.size());
  // The length is even by now, so the steps end exactly at 0: "ABC" becomes "0ABC" and then
  // "BC0A".
  for (size_t pos = hex.size(); pos >= 2; pos -= 2) out += hex.substr(pos - 2, 2);
  return out;
}

std::string json_escape(std::string_view text, bool ascii_only) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t i = 0;
  while (i < text.size()) {
    const uint32_t cp = next_code_point(text, i);
    switch (cp) {
      // Here `continue` moves on to the next code point of the outer loop and skips the general
      // handling below the switch.
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '/': out += "\\/"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (cp < 32 || (ascii_only && cp > 126)) {
      if (cp > 0xFFFF) {
        // The 20 bits left after the subtraction are split in halves: U+1F600 leaves 0xF600, which
        // gives D83D and DE00. The decoder's limit of U+10FFFF keeps both halves within the
        // surrogate ranges.
        const uint32_t v = cp - 0x10000;
        append_hex4(out, 0xD800 + (v >> 10));
        append_hex4(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_hex4(out, cp);
      }
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string byte_to_bin(uint8_t b) {
  std::string out(8, '0');
  for (int k = 0; k < 8; ++k) {
    if (b & (0x80 >> k)) out[k] = '1';
  }
  return out;
}

uint8_t bin_to_byte(std::string_view bits) {
  // Missing characters count as leading zeros, so "101" fills only the last three bits and gives
  // 5.
  const size_t pad = bits.size() < 8 ? 8 - bits.size() : 0;
  uint8_t value = 0;
  for (size_t k = pad; k < 8; ++k) {
    value = static_cast<uint8_t>(value << 1 | (static_cast<unsigned char>(bits[k - pad]) & 1));
  }
  return value;
}

std::string int_to_bin(uint32_t value) {
  // The zero test in the loop stops the count from falling to 0, where the shift would be
  // negative. 0x1FF keeps two bytes and gives 16 characters.
  int bytes = 4;
  while (value != 0 && (value >> (8 * (bytes - 1))) == 0) --bytes;
  std::string out;
  out.reserve(8 * bytes);
  for (int bit = 8 * bytes - 1; bit >= 0; --bit) out += (value >> bit) & 1 ? '1' : '0';
  return out;
}

int64_t ms_since_2000(std::chrono::system_clock::time_point now) {
  // Both ends are local calendar times taken as they read, so a daylight-saving
  // shift moves the value by an hour: that is what earlier stored values hold.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // Rounding down keeps the millisecond part within 0 to 999 for moments before 1970 too.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const int64_t ms = (since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  const int64_t days = days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                       static_cast<unsigned>(local.tm_mday)) -
                       days_from_civil(2000, 1, 1);
  // The day count is 64 bits wide and carries the products with it. 2000-01-02 01:02:03.004 gives
  // 1502 minutes, so 90120000 + 3000 + 4 = 90123004.
  const int64_t diff =
      ((days * 24 + local.tm_hour) * 60 + local.tm_min) * 60000 + int64_t{local.tm_sec} * 1000 + ms;
  // A distance without direction: moments before 2000 come out positive as well.
  return diff < 0 ? -diff : diff;
}

int64_t ms_since_2000() { return ms_since_2000(std::chrono::system_clock::now()); }

std::chrono::local_time<std::chrono::seconds> to_local_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const std::time_t secs = system_clock::to_time_t(floor<seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  // tm counts years from 1900 and months from 0, hence the two corrections.
  const local_days day{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
  return day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
}

std::string url_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      // Leaving the switch leads to the percent-encoding below it, while the default branch skips
      // that for plain ASCII.
      case 10: case 13: case ' ': case '#': case '%': case '&': case '+': case '.': case '=': case '@':
        break;
      default:
        if (b < 128) {
          out += ch;
          continue;
        }
    }
    out += '%';
    out += kHexUpper[b >> 4];
    out += kHexUpper[b & 0xF];
  }
  return out;
}

std::string new_guid_hex() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so it repeats
    // until the buffer is full.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Thrown rather than returning a GUID built from bytes that were never filled.
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += kHexLower[b >> 4];
    out += kHexLower[b & 0xF];
  }
  return out;
}

std::string trim(std::string_view text) {
  // The loops below compare unsigned values; as signed chars, UTF-8 bytes from 128 up would be
  // negative and get trimmed. For blank text both ends meet and the result is empty.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return std::string(text.substr(b, e - b));
}

std::string iso_local_text(std::chrono::local_seconds t) {
  using namespace std::chrono;
  const local_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{t - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::vector<std::string_view> split_fields(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t at = text.find(separator, from);
    // After a trailing separator `from` equals the text's size, which substr accepts and answers
    // with an empty part.
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Working byte by byte is enough, as the escaped characters are ASCII and never occur inside a
  // multi-byte UTF-8 sequence. Text that is already escaped is escaped again: "&lt;" becomes
  // "&amp;lt;".
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace orvalis
