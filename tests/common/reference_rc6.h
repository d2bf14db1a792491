#pragma once
// RC6-32/20/16 written out from the published algorithm, for tests that must
// check an encipherment without trusting the program's own cipher. Words are
// loaded least significant byte first, as the algorithm defines.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "controllers/protocol/packet.h"

namespace orvalis::testing {

inline std::array<uint8_t, 16> reference_rc6(const std::array<uint8_t, 16>& key,
                                             const std::array<uint8_t, 16>& block) {
  constexpr int kRounds = 20;
  constexpr int kWords = 2 * kRounds + 4;
  const auto rotl = [](uint32_t x, uint32_t n) {
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
  };
  const auto word = [](const std::array<uint8_t, 16>& b, int i) {
    return uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
           uint32_t(b[4 * i + 3]) << 24;
  };

  uint32_t L[4];
  for (int i = 0; i < 4; ++i) L[i] = word(key, i);
  uint32_t S[kWords];
  S[0] = 0xB7E15163;
  for (int i = 1; i < kWords; ++i) S[i] = S[i - 1] + 0x9E3779B9;
  uint32_t A = 0, B = 0;
  for (int s = 0, i = 0, j = 0; s < 3 * kWords; ++s) {
    A = S[i] = rotl(S[i] + A + B, 3);
    B = L[j] = rotl(L[j] + A + B, A + B);
    i = (i + 1) % kWords;
    j = (j + 1) % 4;
  }

  uint32_t a = word(block, 0), b = word(block, 1), c = word(block, 2), d = word(block, 3);
  b += S[0];
  d += S[1];
  for (int i = 1; i <= kRounds; ++i) {
    const uint32_t t = rotl(b * (2 * b + 1), 5);
    const uint32_t u = rotl(d * (2 * d + 1), 5);
    a = rotl(a ^ t, u) + S[2 * i];
    c = rotl(c ^ u, t) + S[2 * i + 1];
    const uint32_t first = a;
    a = b;
    b = c;
    c = d;
    d = first;
  }
  a += S[2 * kRounds + 2];
  c += S[2 * kRounds + 3];

  std::array<uint8_t, 16> out{};
  const uint32_t words[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  }
  return out;
}

inline std::array<uint8_t, 16> bytes16(std::string_view hex) {
  std::array<uint8_t, 16> out{};
  const std::vector<uint8_t> b = hex_to_bytes(hex);
  for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = b[i];
  return out;
}

// The encipherment of 32 hex digits under a key of 32 hex digits, as 32
// upper-case hex digits.
inline std::string reference_rc6_hex(std::string_view key_hex, std::string_view block_hex) {
  const auto out = reference_rc6(bytes16(key_hex), bytes16(block_hex));
  return bytes_to_hex(out);
}

}  // namespace orvalis::testing
