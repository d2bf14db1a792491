#pragma once
// The "ANSI code page" of the installation is Windows-1251. Files shared with
// other programs of the installation, password digests and task results use
// its bytes; everything inside the program is UTF-8.

#include <string>
#include <string_view>

namespace orvalis {

// UTF-8 to Windows-1251. Characters that CP1251 cannot hold become "?";
// malformed UTF-8 sequences become "?" too.
std::string utf8_to_cp1251(std::string_view utf8);

// Windows-1251 to UTF-8. Every byte has a meaning except 0x98, which becomes "?".
std::string cp1251_to_utf8(std::string_view cp1251);

bool is_valid_utf8(std::string_view bytes);

// Text that may be UTF-8 or CP1251: taken as UTF-8 when it is valid UTF-8,
// else decoded from CP1251.
std::string utf8_or_cp1251(std::string_view bytes);

// Contents of a text file written by another program: decoded by its Unicode
// signature (UTF-8, UTF-16 LE or BE) when it has one, else as CP1251.
std::string decode_text_file(std::string_view bytes);

}  // namespace orvalis
