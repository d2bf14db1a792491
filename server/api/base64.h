#pragma once
// Base64 as the installation's client programs send it: values may be broken
// into lines or padded with blanks, and some senders cut the text short, so
// the decoder is lenient where a strict one would refuse.

#include <string>
#include <string_view>

namespace orvalis {

// Decodes the standard alphabet with "=" padding. Characters outside the
// alphabet (line breaks, blanks, ...) are skipped. The signs are taken in
// groups of four: three bytes each, one when the third sign is "=", two when
// only the fourth is. A padded group ends the text; signs left over that do
// not fill a group are dropped. The result is bytes (text
// of the clients is in the ANSI code page).
std::string base64decode(std::string_view text);
// Encodes `bytes` with the standard alphabet and "=" padding. With a
// `line_length` above 0, CR LF follows every `line_length` output characters,
// after a full last line too (the MIME form); a short last line ends bare.
std::string base64encode(std::string_view bytes, size_t line_length = 0);

}  // namespace orvalis
