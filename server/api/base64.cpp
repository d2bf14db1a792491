#include "api/base64.h"

#include <array>
#include <cstdint>

namespace orvalis {
namespace {

constexpr int kPad = 64;
constexpr int kSkip = -1;

constexpr std::array<int, 256> make_values() {
  std::array<int, 256> values{};
  for (int& v : values) v = kSkip;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  values['='] = kPad;
  return values;
}

constexpr std::array<int, 256> kValues = make_values();

}  // namespace

// Written by hand: library decoders refuse what this one has to accept.
std::string base64decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int group[4];
  int filled = 0;
  for (const char c : text) {
    const int v = kValues[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    group[filled++] = v;
    if (filled < 4) continue;
    filled = 0;
    // A padding sign counts as zero bits where it stands.
    uint32_t bits = 0;
    for (const int sign : group) bits = (bits << 6) | static_cast<uint32_t>(sign == kPad ? 0 : sign);
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (group[2] == kPad) break;
    out += static_cast<char>((bits >> 8) & 0xFF);
    if (group[3] == kPad) break;
    out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::string base64encode(std::string_view bytes, size_t line_length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const size_t signs = (bytes.size() + 2) / 3 * 4;
  out.reserve(signs + (line_length > 0 ? signs / line_length * 2 : 0));
  size_t on_line = 0;
  const auto put = [&](char sign) {
    out += sign;
    if (line_length > 0 && ++on_line == line_length) {
      out += "\r\n";
      on_line = 0;
    }
  };
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) bits |= static_cast<unsigned char>(bytes[i + 2]);
    put(kAlphabet[(bits >> 18) & 63]);
    put(kAlphabet[(bits >> 12) & 63]);
    put(left > 1 ? kAlphabet[(bits >> 6) & 63] : '=');
    put(left > 2 ? kAlphabet[bits & 63] : '=');
  }
  return out;
}

}  // namespace orvalis
