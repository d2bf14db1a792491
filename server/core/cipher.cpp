#include "core/cipher.h"

#include <cryptopp/rc6.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "core/helpers.h"

namespace orvalis {
namespace {

constexpr size_t kBlockDigits = 32;  // one 16-byte RC6 block

std::mt19937& fill_engine() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

void append_hex_byte(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0x0F]);
}

// Even number of digits, then random bytes of 0..max_fill up to whole blocks.
std::string fill_to_blocks(std::string_view hex, int max_fill) {
  std::string out(hex);
  if (out.size() % 2 != 0) out.push_back('0');
  std::uniform_int_distribution<int> fill(0, max_fill);
  while (out.size() % kBlockDigits != 0) {
    append_hex_byte(out, static_cast<uint8_t>(fill(fill_engine())));
  }
  return out;
}

// `hex` has an even number of digits. The narrowing to uint8_t is the
// "modulo 256" that gives non-hex pairs their arbitrary byte.
std::vector<uint8_t> hex_to_bytes(std::string_view hex) {
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(hex_to_int64(hex.substr(2 * i, 2)));
  }
  return bytes;
}

std::string bytes_to_hex(const std::vector<uint8_t>& bytes, std::string_view prefix) {
  std::string out(prefix);
  out.reserve(prefix.size() + 2 * bytes.size());
  for (uint8_t b : bytes) append_hex_byte(out, b);
  return out;
}

// The cipher objects are local so that each call has its own key schedule;
// Crypto++ keeps it in a SecBlock, which wipes it on destruction.
template <typename Cipher>
void rc6_blocks(std::vector<uint8_t>& bytes, const PacketKey& key) {
  Cipher cipher(key.data(), key.size());
  for (size_t i = 0; i < bytes.size(); i += CryptoPP::RC6::BLOCKSIZE) {
    cipher.ProcessBlock(&bytes[i]);
  }
}

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PacketKey packet_key_from_hex(std::string_view hex) {
  PacketKey key{};
  for (size_t i = 0; i < key.size() && 2 * i < hex.size(); ++i) {
    key[i] = static_cast<uint8_t>(hex_to_int64(hex.substr(2 * i, 2)));
  }
  return key;
}

std::string rc6_decrypt_frame(std::string_view packet_hex, const PacketKey& key) {
  std::string_view body = packet_hex.substr(std::min<size_t>(2, packet_hex.size()));
  std::vector<uint8_t> bytes = hex_to_bytes(fill_to_blocks(body, 254));
  rc6_blocks<CryptoPP::RC6::Decryption>(bytes, key);
  std::string plain = bytes_to_hex(bytes, "23");

  // Digits 3-6: the packet's own total length in bytes.
  auto length = static_cast<size_t>(hex_to_int64(std::string_view(plain).substr(2, 4)));
  if (2 * length <= plain.size()) plain.resize(2 * length);
  return plain;
}

std::string rc6_encrypt_hex(std::string_view hex, const PacketKey& key, bool marker) {
  if (marker) hex = hex.substr(std::min<size_t>(2, hex.size()));
  std::vector<uint8_t> bytes = hex_to_bytes(fill_to_blocks(hex, 255));
  rc6_blocks<CryptoPP::RC6::Encryption>(bytes, key);
  return bytes_to_hex(bytes, marker ? "24" : "");
}

PacketKey machine_key_init(const LogLine& log, const std::string& machine_id_path,
                           std::string_view builtin_key_a, std::string_view fallback_digits) {
  std::string id = trim(read_file_text(machine_id_path));
  if (id.empty()) {
    id = fallback_digits;
    if (log) log("Security key error!");
  }

  // A GUID is enciphered, so the key is not the readable id itself. The
  // machine id file writes a GUID as its 32 digits without the dashes, so
  // those count as a GUID too (the same key as the dashed form).
  bool guid = id.find('-') != std::string::npos || (id.size() == 32 && is_hex_text(id));
  if (guid) {
    std::erase(id, '-');
    id = rc6_encrypt_hex(id, packet_key_from_hex(builtin_key_a), false);
  }
  return packet_key_from_hex(id);
}

}  // namespace orvalis
