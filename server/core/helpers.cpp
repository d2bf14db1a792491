#include "core/helpers.h"

namespace orvalis {
namespace {

// Value of one hex digit (either case), or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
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
    result = result * 16 + static_cast<uint64_t>(static_cast<int64_t>(hex_digit(c)));
  }
  return static_cast<int64_t>(result);
}

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace orvalis
