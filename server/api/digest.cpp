/*
 * Makes and checks the digest text that stands for a password; ismd5hex refuses lower-case hex,
 * matching what password_digest produces.
 */
#include "api/digest.h"

// Must precede md5.h, which only then offers CryptoPP::Weak::MD5.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include <algorithm>

#include "core/ansi.h"

namespace orvalis {

bool ismd5hex(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::string password_digest(std::string_view password) {
  const std::string bytes = utf8_to_cp1251(password);
  CryptoPP::Weak::MD5 md5;
  CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  md5.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
  std::string hex;
  // The encoder owns and deletes the sink; `true` selects upper case.
  CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), true);
  encoder.Put(digest, sizeof digest);
  encoder.MessageEnd();
  return hex;
}

}  // namespace orvalis
