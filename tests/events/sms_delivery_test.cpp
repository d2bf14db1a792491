/*
 * Checks the helpers that prepare a phone number and a text for sending, by comparing their
 * results with fixed tables and strings. The calls are independent of each other and share no
 * state.
 */
#include "events/sms_delivery.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalis {
namespace {

TEST(PhoneHelpers, NumbersAsTheModemAndGatewaysTakeThem) {
  struct Case {
    std::string number;
    bool valid;
    std::string digits, lenhex, semioctets;
  };
  // An odd count is padded with F before each pair is swapped: 12345 becomes 12 34 5F, then 21 43
  // F5. The length is a character count in hex and includes blanks, even outer ones: " 123 "
  // counts 5, though its digits come back trimmed.
  const Case cases[] = {
      {"+7(916)123-45-67", true, "79161234567", "0B", "9761214365F7"},
      {"+7 916 123 45 67", false, "7 916 123 45 67", "0F", "719 621 3546 F7"},
      {"79161234567", true, "79161234567", "0B", "9761214365F7"},
      {"12345", true, "12345", "05", "2143F5"},
      {"0", false, "0", "01", "F0"},
      {"-5", true, "5", "01", "F5"},  // the sign is one of the marks taken out,
      {"", false, "", "00", ""},
      {" 123 ", false, "123", "05", "1 32F"},
      {"99999999999999999999", false, "99999999999999999999", "14", "99999999999999999999"},
      {"12a", false, "12a", "03", "21Fa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(phonevalid(c.number), c.valid);
    EXPECT_EQ(phonedigits(c.number), c.digits);
    EXPECT_EQ(phonelenhex(c.number), c.lenhex);
    EXPECT_EQ(phonesemioctets(c.number), c.semioctets);
  }
}

TEST(SmsText, Ucs2HexAndTheSeventyUnitCut) {
  EXPECT_EQ(ucs2hex("A"), "0041");
  EXPECT_EQ(ucs2hex("\xD1\x8F"), "044F");  // я
  EXPECT_EQ(ucs2hex("  Hi "), "00480069");
  EXPECT_EQ(ucs2hex("\xF0\x9F\x98\x80"), "D83DDE00");  // outside the basic plane: a surrogate pair
  EXPECT_EQ(ucs2hex(""), "");

  const std::string hundred(100, 'x');
  EXPECT_EQ(smstextcut(hundred), std::string(70, 'x'));
  EXPECT_EQ(smstextcut("short"), "short");
  std::string cyrillic;
  for (int i = 0; i < 80; ++i) cyrillic += "\xD1\x8F";
  EXPECT_EQ(utf16_length(smstextcut(cyrillic)), 70u);
  // Seventy Cyrillic letters at two UTF-8 bytes each: the cut counts UTF-16 units, not bytes.
  EXPECT_EQ(smstextcut(cyrillic).size(), 140u);
  // A pair that would straddle the 70th unit is left out whole.
  const std::string straddling = std::string(69, 'x') + "\xF0\x9F\x98\x80" + "y";
  EXPECT_EQ(smstextcut(straddling), std::string(69, 'x'));
  // The uncut text has 69 + 2 + 1 = 72 units, with the pair on units 70 and 71.
  EXPECT_EQ(utf16_length(straddling), 72u);
}

}  // namespace
}  // namespace orvalis
