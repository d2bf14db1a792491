/*
 * Checks UTF-8 and CP1251 conversion in both directions from one table, then the functions that
 * pick a decoding from the bytes: by signature for files, UTF-8 first for request bodies.
 */
#include "core/ansi.h"

#include <gtest/gtest.h>

namespace orvalis {
namespace {

TEST(Ansi, RoundTripsCyrillicAndMarksTheUnrepresentable) {
  struct Case {
    std::string utf8;
    std::string cp1251;
    std::string back;  // what the CP1251 bytes read back as
  };
  // The literal is split after \xAD because the hex escape would take the b as another digit.
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"\xD0\xAF", "\xDF", "\xD0\xAF"},                                   // Я
      {"\xD0\x9E\xD1\x82\xD0\xB4\xD0\xB5\xD0\xBB", "\xCE\xF2\xE4\xE5\xEB", "\xD0\x9E\xD1\x82\xD0\xB4\xD0\xB5\xD0\xBB"},  // Отдел
      {"a\xE4\xB8\xAD" "b", "a?b", "a?b"},                                  // 中 is not in CP1251
      {"x\xF0\x9F\x98\x80y", "x?y", "x?y"},                               // an emoji neither
      {"bad\xFFz", "bad?z", "bad?z"},                                     // broken UTF-8
      {"\xE2\x84\x96", "\xB9", "\xE2\x84\x96"},                             // №
  };
  for (const auto& c : cases) {
    // A character outside CP1251 gives one ? whether it has three bytes or four.
    EXPECT_EQ(utf8_to_cp1251(c.utf8), c.cp1251) << c.utf8;
    EXPECT_EQ(cp1251_to_utf8(c.cp1251), c.back) << c.utf8;
  }
}

TEST(Ansi, TextFilesAreDecodedByTheirSignature) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The s suffix keeps the zero bytes, where a plain literal would end.
  const Case cases[] = {
      {"\xEF\xBB\xBF\xD0\xAF=1", "\xD0\xAF=1"},   // UTF-8 signature
      {"\xFF\xFE\x2F\x04=\x00" "1\x00"s, "\xD0\xAF=1"},  // UTF-16 LE
      {"\xFE\xFF\x04\x2F\x00=\x00" "1"s, "\xD0\xAF=1"},  // UTF-16 BE
      {"\xDF=1", "\xD0\xAF=1"},                   // no signature: CP1251
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text_file(c.bytes), c.text);
}

TEST(Ansi, RequestBodiesPreferUtf8) {
  // D0 AF is also two CP1251 characters, so UTF-8 has to win.
  EXPECT_EQ(utf8_or_cp1251("\xD0\xAF"), "\xD0\xAF");
  // DF opens a two-byte sequence that never continues.
  EXPECT_EQ(utf8_or_cp1251("\xDF"), "\xD0\xAF");
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace orvalis
