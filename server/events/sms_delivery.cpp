/*
 * Prepares phone numbers and message texts for sending: numbers are checked, stripped of marks and
 * written as a hex length and swapped digits, while texts are measured, cut and encoded in UTF-16
 * units. The three text functions walk their input through for_each_code_point, so they agree on
 * what a character is and how many units it takes. Nothing is kept between calls.
 */
#include "events/sms_delivery.h"

#include <charconv>
#include <cstdio>

namespace orvalis {
namespace {

std::string without_phone_marks(std::string_view number) {
  std::string out;
  for (char c : number)
    if (c != '+' && c != '-' && c != '(' && c != ')') out += c;
  return out;
}

std::string trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// Code points of UTF-8 text; a byte that does not start a valid sequence
// stands for itself, so no input is lost.
template <typename Sink>
void for_each_code_point(std::string_view text, Sink sink) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 110 two, 1110 three, 11110 four. 0 marks a byte
    // that cannot start a sequence.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c >> 6) != 2) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok || cp > 0x10FFFF) {
      // Only one byte is consumed, so reading resumes at the very next one; a lone 0xFF becomes
      // U+00FF.
      len = 1;
      cp = b;
    }
    sink(cp, text.substr(i, len));
    i += len;
  }
}

}  // namespace

// Blanks or letters make the number invalid, as does a value of zero or one too large for int64_t.
bool phonevalid(std::string_view number) {
  const std::string digits = without_phone_marks(number);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() && value > 0;
}

std::string phonedigits(std::string_view number) { return trim_blanks(without_phone_marks(number)); }

std::string phonelenhex(std::string_view number) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(without_phone_marks(number).size() & 0xFF));
  return buf;
}

std::string phonesemioctets(std::string_view number) {
  std::string digits = without_phone_marks(number);
  // Padding makes the digits pair up: "12345" becomes "12345F" and, swapped, "2143F5".
  if (digits.size() % 2 != 0) digits += 'F';
  for (size_t i = 0; i + 1 < digits.size(); i += 2) std::swap(digits[i], digits[i + 1]);
  return trim_blanks(digits);
}

size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for_each_code_point(text, [&](char32_t cp, std::string_view) { units += cp > 0xFFFF ? 2 : 1; });
  return units;
}

std::string ucs2hex(std::string_view text) {
  std::string out;
  char buf[16];
  for_each_code_point(trim_blanks(text), [&](char32_t cp, std::string_view) {
    if (cp > 0xFFFF) {
      // A surrogate pair: U+1F600 leaves 0xF600, which gives D83D and DE00.
      const char32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "%04X%04X", static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(cp));
    }
    out += buf;
  });
  return out;
}

std::string smstextcut(std::string_view text) {
  constexpr size_t kUnits = 70;
  std::string out;
  size_t units = 0;
  bool full = false;
  for_each_code_point(text, [&](char32_t cp, std::string_view bytes) {
    const size_t need = cp > 0xFFFF ? 2 : 1;
    // Once full, it stays full: after 69 units a two-unit character ends the text, and a later
    // shorter one is not pulled forward.
    if (full || units + need > kUnits) {
      full = true;
      return;
    }
    units += need;
    out += bytes;
  });
  return out;
}

}  // namespace orvalis
