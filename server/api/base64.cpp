/*
 * Decoding looks characters up in a 256-entry table built at compile time and packs four values
 * into 24 bits, while encoding runs through a Crypto++ filter chain.
 */
#include "api/base64.h"

#include <array>
#include <cstdint>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

namespace orvalis {
namespace {

constexpr int kPad = 64;
constexpr int kSkip = -1;

constexpr std::array<int, 256> make_values() {
  std::array<int, 256> values{};
  // Zero is the value of "A", so characters outside the alphabet need their own marker.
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
    // Without the cast, bytes above 127 would index negatively where char is signed.
    const int v = kValues[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    group[filled++] = v;
    if (filled < 4) continue;
    filled = 0;
    // A padding sign counts as zero bits where it stands.
    uint32_t bits = 0;
    for (const int sign : group) bits = (bits << 6) | static_cast<uint32_t>(sign == kPad ? 0 : sign);
    out += static_cast<char>((bits >> 16) & 0xFF);
    // "TQ==" gives 19, 16 and two pads: bits is 0x4D0000 and only "M" comes out.
    if (group[2] == kPad) break;
    out += static_cast<char>((bits >> 8) & 0xFF);
    if (group[3] == kPad) break;
    out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::string base64encode(std::string_view bytes) {
  std::string out;
  // Passing true pumps the whole input in the constructor, so out is complete before the return;
  // the source owns the attached filters.
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(), true,
                                new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), /*insertLineBreaks=*/false));
  return out;
}

}  // namespace orvalis
