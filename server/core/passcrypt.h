#pragma once
// The database password as settings.ini stores it (key DB_cryptpass): Base64
// of the password's CP1251 bytes enciphered with Blowfish, CFB mode with 8-bit
// feedback. The key is the SHA-256 digest of a pass phrase; the initial vector
// is the Blowfish-ECB encipherment of eight zero bytes under that key.

#include <string>
#include <string_view>

namespace orvalis {

// `password` is UTF-8; `phrase` is the pass phrase as the build sets it.
std::string encrypt_db_password(std::string_view password, std::string_view phrase);

// Never fails: text that is not Base64, or was made under another phrase,
// deciphers to some wrong password. Returns UTF-8.
std::string decrypt_db_password(std::string_view stored, std::string_view phrase);

}  // namespace orvalis
