/*
 * Turns the database password into its stored text and back. Both directions share one cipher
 * template that derives key and initial vector from the phrase on each call, so calls share no
 * state and need no order. Encrypting converts to CP1251, enciphers and encodes; decrypting undoes
 * these steps in reverse.
 */
#include "core/passcrypt.h"

#include <cryptopp/base64.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include "core/ansi.h"

namespace orvalis {
namespace {

using CryptoPP::SecByteBlock;

struct Keying {
  SecByteBlock key{CryptoPP::SHA256::DIGESTSIZE};
  SecByteBlock iv{CryptoPP::Blowfish::BLOCKSIZE};
};

Keying keying(std::string_view phrase) {
  Keying k;
  std::string bytes = utf8_to_cp1251(phrase);
  CryptoPP::SHA256().CalculateDigest(k.key, reinterpret_cast<const CryptoPP::byte*>(bytes.data()),
                                     bytes.size());
  const CryptoPP::byte zeros[CryptoPP::Blowfish::BLOCKSIZE] = {};
  // Needs the finished digest in k.key. The vector follows from the phrase alone, so it is not
  // stored beside the text.
  CryptoPP::Blowfish::Encryption(k.key, k.key.size()).ProcessBlock(zeros, k.iv);
  return k;
}

// CFB with 8-bit feedback; a fresh cipher state for every text.
template <typename Direction>
std::string blowfish_cfb8(std::string_view phrase, std::string_view in) {
  Keying k = keying(phrase);
  // The final 1 is the feedback size in bytes; the default, a whole block, would not decipher
  // passwords already stored.
  Direction cipher(k.key, k.key.size(), k.iv, 1);
  // No padding: 5 bytes in give 5 bytes out, and empty stays empty.
  std::string out(in.size(), '\0');
  cipher.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                     reinterpret_cast<const CryptoPP::byte*>(in.data()), in.size());
  return out;
}

}  // namespace

std::string encrypt_db_password(std::string_view password, std::string_view phrase) {
  std::string sealed =
      blowfish_cfb8<CryptoPP::CFB_Mode<CryptoPP::Blowfish>::Encryption>(phrase,
                                                                        utf8_to_cp1251(password));
  std::string text;
  // The source owns the attached filters and pumps everything in its constructor, so text is
  // complete here; false keeps the Base64 on one line.
  CryptoPP::StringSource source(sealed, true,
                                new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
  return text;
}

std::string decrypt_db_password(std::string_view stored, std::string_view phrase) {
  // The decoder skips characters outside the Base64 alphabet, so malformed text
  // still gives some bytes (a wrong password) rather than a failure.
  std::string sealed;
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(stored.data()),
                                stored.size(), true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(sealed)));
  return cp1251_to_utf8(
      blowfish_cfb8<CryptoPP::CFB_Mode<CryptoPP::Blowfish>::Decryption>(phrase, sealed));
}

}  // namespace orvalis
