#include <gtest/gtest.h>

#include <string>

#include "api/base64.h"
#include "api/digest.h"
#include "api/json_api.h"

namespace orvalis {
namespace {

TEST(JsonAnswerBody, WritesEachFormByteForByte) {
  struct Case {
    jsonanswer record;
    std::string body;
  };
  const Case cases[] = {
      {{.error = "POST required"}, R"({"success":0, "error":"POST required"})"},
      {{.answer = "ok"}, R"({"success":1, "answer":"ok"})"},
      {{.answer = ""}, R"({"success":1, "answer":""})"},
      {{.answer = "ok", .params = "a|b"}, R"({"success":1, "answer":"ok", "params":["a","b"]})"},
      {{.answer = "ok", .params = "a||b"}, R"({"success":1, "answer":"ok", "params":["a","","b"]})"},
      {{.answer = "ok", .params = "a|"}, R"({"success":1, "answer":"ok", "params":["a"]})"},
      {{.answer = "ok", .params = "|"}, R"({"success":1, "answer":"ok", "params":[""]})"},
      {{.answer = "ok", .params = "AA|BB|"}, R"({"success":1, "answer":"ok", "params":["AA","BB"]})"},
      // Line breaks separate items as "|" does; CR LF is one separator.
      {{.answer = "ok", .params = "a\r\nb\nc\rd"}, R"({"success":1, "answer":"ok", "params":["a","b","c","d"]})"},
      {{.answer = "ok", .params = "a\r|b"}, R"({"success":1, "answer":"ok", "params":["a","","b"]})"},
      // An error hides the answer, not the params.
      {{.answer = "ok", .error = "timeout", .params = "x"}, R"({"success":0, "error":"timeout", "params":["x"]})"},
      // Texts are escaped here, once; Cyrillic stays UTF-8.
      {{.answer = "say \"hi\" \\ now"}, R"({"success":1, "answer":"say \"hi\" \\ now"})"},
      {{.answer = "a/b\tc\r\nd"}, R"({"success":1, "answer":"a\/b\tc\r\nd"})"},
      {{.error = "unknown command #1005 - \"x\""}, R"({"success":0, "error":"unknown command #1005 - \"x\""})"},
      {{.answer = "Тест", .params = "\"q\"|\\"}, R"({"success":1, "answer":"Тест", "params":["\"q\"","\\"]})"},
      {{.answer = std::string("nul\0x", 5)}, R"({"success":1, "answer":"nul\u0000x"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_answer_body(c.record), c.body) << c.record.answer << " / " << c.record.params;
  }
}

TEST(Base64Decode, IsLenientAsTheClientsNeed) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWFuTWE=", "ManMa"},
      // Blanks, line breaks and other strangers are skipped anywhere.
      {" TW\r\nFu\tTW E=\n", "ManMa"},
      {"T*W!F-u", "Man"},
      // A last group of three signs without padding is lost.
      {"TWFuTWE", "Man"},
      {"TW", ""},
      // Decoding stops at the first padded group.
      {"TQ==TWFu", "M"},
      {"TWE=TWFu", "Ma"},
      // CP1251 bytes come out as they are.
      {"0uXx8g==", "\xD2\xE5\xF1\xF2"},
      {"////", "\xFF\xFF\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64decode(c.text), c.bytes) << c.text;
}

TEST(Digest, Md5HexFormAndPasswordDigest) {
  struct Case {
    std::string text;
    bool digest;
  };
  const Case cases[] = {
      {"5F4DCC3B5AA765D61D8327DEB882CF99", true},
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"5f4dcc3b5aa765d61d8327deb882cf99", false},  // lower case
      {"5F4DCC3B5AA765D61D8327DEB882CF9", false},   // 31 digits
      {"5F4DCC3B5AA765D61D8327DEB882CF990", false},  // 33
      {"5F4DCC3B5AA765D61D8327DEB882CF9G", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ismd5hex(c.text), c.digest) << c.text;

  EXPECT_EQ(password_digest("password"), "5F4DCC3B5AA765D61D8327DEB882CF99");
  // Of the CP1251 bytes, not of the UTF-8 ones.
  EXPECT_EQ(password_digest("пароль"), "749789E4982B0C563F6729AAC100A614");
}

}  // namespace
}  // namespace orvalis
