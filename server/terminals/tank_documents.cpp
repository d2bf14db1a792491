/*
 * Builds the XML documents that clear or add persons, takes an element's text out of an answer,
 * and measures photos. For an upload, tank_photo has jpeg_size read the picture's header through
 * libjpeg, encodes the bytes as base64 and gives both to tank_add_document as a TankPhoto. Names,
 * numbers and picture text go through cdata, so they need no XML escaping. The functions keep no
 * state between calls and send nothing themselves.
 */
#include "terminals/tank_documents.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "api/base64.h"

namespace orvalis {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// tank_add_document writes these two attributes in the opposite order and so does not use this
// helper.
std::string config_version_first() {
  return std::string(kDeclaration) + "<config version=\"1.0\" xmlns=\"" + std::string(kTankNamespace) + "\">";
}

constexpr std::string_view kDeleteTypes =
    "<types><deleteType><enum>byPersonID</enum><enum>byListType</enum><enum>byName</enum>"
    "<enum>byIdentifyNumber</enum></deleteType><listType><enum>strangerList</enum><enum>whiteList</enum>"
    "<enum>blackList</enum></listType></types>";

constexpr std::string_view kAddTypes =
    "<types><listType><enum>strangerList</enum><enum>whiteList</enum><enum>blackList</enum></listType>"
    "<sexType><enum>male</enum><enum>female</enum></sexType><formatType><enum>jpg</enum></formatType>"
    "<accessType><enum>FaceMatch</enum><enum>Password</enum><enum>SwipingCard</enum><enum>MatchAndPass</enum>"
    "<enum>MatchAndCard</enum><enum>MatchorCard</enum><enum>AllType</enum><enum>DenideType</enum></accessType>"
    "</types>";

// The result is a view into the caller's text, not a copy; a text of blanks alone becomes empty.
std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// libjpeg's own error exit ends the process; this one returns to the
// decoding call, whose frame holds only C objects, so the jump skips no
// destructor.
struct JpegErrors {
  // Must stay the first member: jpeg_error_exit gets a pointer to it and casts that to the whole
  // struct.
  jpeg_error_mgr mgr;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr info) {
  // The message is formatted before the jump, because the code jumped to destroys `info`. libjpeg
  // requires that this function does not return.
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->back, 1);
}

// Takes the place of libjpeg's printing of warnings and trace messages; they do not stop the
// reading.
void jpeg_quiet(j_common_ptr, int) {}

// 0 with the size, or -1 with the message in `errors`.
int read_jpeg_header(const unsigned char* data, unsigned long size, JpegErrors* errors, JpegSize* out) {
  jpeg_decompress_struct info;
  // The error manager and the jump target must be ready before jpeg_create_decompress, which can
  // already report an error.
  info.err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = jpeg_error_exit;
  errors->mgr.emit_message = jpeg_quiet;
  errors->message[0] = '\0';
  // Gives 0 when set, and 1 when jpeg_error_exit jumps back here.
  if (setjmp(errors->back) != 0) {
    jpeg_destroy_decompress(&info);
    return -1;
  }
  jpeg_create_decompress(&info);
  // libjpeg reads straight from `data`, which must stay valid until the object is destroyed.
  jpeg_mem_src(&info, data, size);
  // Reads up to the image's size without decoding pixels. TRUE makes a stream with tables but no
  // image an error.
  jpeg_read_header(&info, TRUE);
  out->width = info.image_width;
  out->height = info.image_height;
  jpeg_destroy_decompress(&info);
  return 0;
}

}  // namespace

// The end mark cannot stand inside a section, so it is split over two. In a]]>b it is found at 1:
// the three characters a]] are copied, the section is closed, the next one opens with the >, and
// the search goes on at 4 with b.
std::string cdata(std::string_view text) {
  std::string out = "<![CDATA[";
  for (size_t at = 0;;) {
    const size_t end = text.find("]]>", at);
    if (end == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, end + 2 - at));
    out += "]]><![CDATA[>";
    at = end + 3;
  }
  return out + "]]>";
}

// Deletes by list, naming the whiteList, which is the one tank_add_document puts people on.
std::string tank_clear_all_document() {
  return config_version_first() + std::string(kDeleteTypes) +
         "<deleteAction><deleteType type=\"deleteType\">byListType</deleteType>"
         "<listType type=\"listType\">whiteList</listType></deleteAction></config>";
}

// Deletes by name, so `name` must be the one the person was added with, not the identify number.
std::string tank_clear_user_document(std::string_view name) {
  return config_version_first() + std::string(kDeleteTypes) +
         "<deleteAction><deleteType type=\"queryType\">byName</deleteType><name type=\"string\">" + cdata(name) +
         "</name></deleteAction></config>";
}

// `photo.size` is the length of the JPEG bytes, not of the base64 text: 3 bytes give 4 characters
// but a size of 3.
std::string tank_add_document(std::string_view name, std::string_view identify_number, const TankPhoto& photo) {
  return std::string(kDeclaration) + "<config xmlns=\"" + std::string(kTankNamespace) + "\" version=\"1.0\">" +
         std::string(kAddTypes) +
         "<personInfo><listType type=\"listType\">whiteList</listType><name type=\"string\" maxLen=\"127\">" +
         cdata(name) +
         "</name><sex type=\"sexType\">male</sex><age type=\"uint32\">0</age>"
         "<identifyNumber type=\"string\" maxLen=\"127\">" +
         cdata(identify_number) +
         "</identifyNumber><telephone type=\"string\" maxLen=\"63\"><![CDATA[]]></telephone>"
         "<comment type=\"string\" maxLen=\"63\"><![CDATA[]]></comment>"
         "<password type=\"string\" maxLen=\"31\"><![CDATA[]]></password>"
         "<accessType type=\"accessType\">AllType</accessType></personInfo>"
         "<faceImgs type=\"list\" maxCount=\"5\" count=\"1\"><item>"
         "<pictureData type=\"string\" maxLen=\"95576\"> " +
         cdata(photo.base64) +
         "</pictureData><pictureNum type=\"uint32\">1</pictureNum><width type=\"uint32\">" +
         std::to_string(photo.width) + "</width><height type=\"uint32\">" + std::to_string(photo.height) +
         "</height><format type=\"formatType\">jpg</format><size type=\"uint32\">" + std::to_string(photo.size) +
         "</size></item></faceImgs></config>";
}

std::string tank_element_text(std::string_view answer, std::string_view start, std::string_view end) {
  const size_t s = answer.find(start);
  if (s == std::string_view::npos) return {};
  const size_t from = s + start.size();
  // Searched from the start of the answer, so an end mark that stands before the start mark gives
  // an empty result.
  const size_t e = answer.find(end);
  if (e == std::string_view::npos || e < from) return {};
  std::string_view text = answer.substr(from, e - from);
  if (const size_t open = text.find("<![CDATA["); open != std::string_view::npos) {
    // 9 is the length of the section's opening mark. Only the first section's content is taken; if
    // it is not closed, the text stays as it is.
    const size_t inner = open + 9;
    if (const size_t close = text.find("]]>", inner); close != std::string_view::npos) {
      text = text.substr(inner, close - inner);
    }
  }
  return std::string(trim_blanks(text));
}

// `error` may be null and is written only on failure. `errors` lives here, not in
// read_jpeg_header, so the message can still be read after that call.
std::optional<JpegSize> jpeg_size(std::string_view bytes, std::string* error) {
  JpegErrors errors{};
  JpegSize size;
  if (bytes.empty()) {
    if (error) *error = "Empty input file";
    return std::nullopt;
  }
  if (read_jpeg_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &errors, &size) != 0) {
    if (error) *error = errors.message;
    return std::nullopt;
  }
  return size;
}

std::optional<TankPhoto> tank_photo(std::string_view jpeg, std::string* error) {
  // Measured first, so bytes without a readable JPEG header are not encoded and `error` already
  // holds the reason.
  const std::optional<JpegSize> size = jpeg_size(jpeg, error);
  if (!size) return std::nullopt;
  return TankPhoto{.base64 = base64encode(jpeg), .width = size->width, .height = size->height, .size = jpeg.size()};
}

}  // namespace orvalis
