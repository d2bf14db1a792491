#pragma once
// Password digests. Accounts store the MD5 of the password's bytes in the
// ANSI code page as 32 hex digits; clients send that digest instead of the
// password.

#include <string>
#include <string_view>

namespace orvalis {

// Exactly 32 characters, each 0-9 or A-F.
bool ismd5hex(std::string_view text);

// MD5 of the CP1251 bytes of `password` (UTF-8), as 32 upper-case hex digits.
std::string password_digest(std::string_view password);

}  // namespace orvalis
