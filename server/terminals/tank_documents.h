#pragma once
// The documents of the Tank terminals' HTTP interface, written and read
// without I/O: the request documents (one line, declared UTF-8, in the
// terminal's configuration schema "1.0"), the element texts of its answers,
// and the size of a JPEG photo.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// The terminal vendor's namespace of the configuration schema.
inline constexpr std::string_view kTankNamespace = "http://www.tank-terminal.invalid/ver10";

// A CDATA section holding `text`. A "]]>" in the text closes the section
// before its ">" and opens a new one, so the text never ends it early.
std::string cdata(std::string_view text);

// The delete document of clearall: the whole white list.
std::string tank_clear_all_document();
// The delete document of clearuser: the person named `name`.
std::string tank_clear_user_document(std::string_view name);

// A photo as the add document carries it.
struct TankPhoto {
  std::string base64;  // the JPEG file, Base64 without line breaks
  unsigned width = 0;
  unsigned height = 0;
  size_t size = 0;  // bytes of the JPEG file
};
// The add document of a white-list person with one photo.
std::string tank_add_document(std::string_view name, std::string_view identify_number, const TankPhoto& photo);

// The text between the first `start` tag and the first `end` tag of the
// answer, when the end tag follows the start tag; without a CDATA wrapper
// when it has one; trimmed of blanks. Empty otherwise.
std::string tank_element_text(std::string_view answer, std::string_view start, std::string_view end);

// The width and height of a JPEG file from its header; nothing when the
// bytes are not a readable JPEG, with the decoder's message in `error`.
struct JpegSize {
  unsigned width = 0;
  unsigned height = 0;
};
std::optional<JpegSize> jpeg_size(std::string_view bytes, std::string* error = nullptr);

// The photo of the add document for the JPEG file `jpeg`; nothing when it
// cannot be decoded (`error` says why).
std::optional<TankPhoto> tank_photo(std::string_view jpeg, std::string* error = nullptr);

}  // namespace orvalis
