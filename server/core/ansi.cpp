/*
 * Converts text between UTF-8, Windows-1251 and UTF-16 with iconv, and checks whether bytes are
 * well-formed UTF-8. The conversions go through convert, which does not give up on bad input but
 * writes a "?" and carries on behind it. Its callers choose the two encodings and a rule that
 * tells how many bytes to skip at such a spot. No state outlives a call, as each conversion opens
 * and closes its own iconv descriptor.
 */
#include "core/ansi.h"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace orvalis {
namespace {

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle open_iconv(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  // iconv_open reports failure as -1, not null, so it is caught before the handle takes it and
  // would pass -1 to iconv_close.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
  }
  return IconvHandle(cd);
}

// Converts with iconv; an input sequence that cannot be converted (EILSEQ) is
// replaced by "?" and skipped by the width that `skip` tells for it.
template <typename Skip>
std::string convert(const char* to, const char* from, std::string_view in, Skip skip) {
  IconvHandle cd = open_iconv(to, from);
  std::string out;
  out.reserve(in.size() * 2 + 4);
  char* inp = const_cast<char*>(in.data());
  size_t inleft = in.size();
  char buf[4096];
  while (inleft > 0) {
    char* outp = buf;
    size_t outleft = sizeof buf;
    size_t rc = iconv(static_cast<iconv_t>(cd.get()), &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<size_t>(outp - buf));
    if (rc == static_cast<size_t>(-1)) {
      // The buffer is full, its bytes are already in the output and inp stands at the next unread
      // byte, so iconv is simply called again.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (truncated sequence at the end): replace and move on.
      size_t n = skip(std::string_view(inp, inleft));
      // A skip of 0 would loop for ever and one past the end would wrap inleft: an odd last byte
      // of UTF-16 asks for 2 with 1 left.
      if (n == 0 || n > inleft) n = 1;
      inp += n;
      inleft -= n;
      out.push_back('?');
      iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

// Length of the UTF-8 sequence that starts `s`, for skipping a character that
// the target code page lacks (or 1 for a broken sequence).
size_t utf8_sequence_length(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  // E4 B8 AD, a character CP1251 lacks, has length 3 by its first byte and so becomes one "?"
  // instead of three.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (len > s.size()) return 1;
  for (size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((b >> 5) == 0x6) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b >> 4) == 0xE) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b >> 3) == 0x1E) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: D0 96 gives 0x10, then 0x10 << 6 | 0x16 = 0x416.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string utf8_to_cp1251(std::string_view utf8) {
  return convert("CP1251", "UTF-8", utf8, utf8_sequence_length);
}

std::string cp1251_to_utf8(std::string_view cp1251) {
  return convert("UTF-8", "CP1251", cp1251, [](std::string_view) { return size_t{1}; });
}

std::string utf8_or_cp1251(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : cp1251_to_utf8(bytes);
}

std::string decode_text_file(std::string_view bytes) {
  auto starts = [&](std::string_view sig) { return bytes.substr(0, sig.size()) == sig; };
  if (starts("\xEF\xBB\xBF")) {
    std::string_view rest = bytes.substr(3);
    // Damaged text stays UTF-8 after this signature: converting it to itself replaces the bad
    // bytes and keeps the rest.
    return is_valid_utf8(rest) ? std::string(rest)
                               : convert("UTF-8", "UTF-8", rest, [](std::string_view) { return size_t{1}; });
  }
  auto two = [](std::string_view) { return size_t{2}; };
  if (starts("\xFF\xFE")) return convert("UTF-8", "UTF-16LE", bytes.substr(2), two);
  if (starts("\xFE\xFF")) return convert("UTF-8", "UTF-16BE", bytes.substr(2), two);
  return cp1251_to_utf8(bytes);
}

}  // namespace orvalis
