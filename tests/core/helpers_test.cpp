/*
 * Checks the conversion, escaping, identifier and time helpers, largely through tables of inputs
 * and expected results. Many rows fix what malformed input gives, such as a negative number, a
 * default or a replacement character, so a change there is a change of behaviour even if
 * well-formed input still works. Identifiers and current-time readings have no fixed result and
 * are checked by form, uniqueness or bounds instead.
 */
#include "core/helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "local_clock.h"
#include "scoped_tz.h"

namespace orvalis {
namespace {

using namespace std::string_literals;

TEST(Helpers, HexToInt64) {
  struct Case {
    std::string text;
    int64_t value;
  };
  // Each digit is added after multiplying by 16, which is why "1G" gives 1 * 16 - 1 = 15 rather
  // than an error. Empty text gives 0, so the result alone cannot tell it from a real zero.
  const Case cases[] = {
      {"", 0},
      {"ff", 255},
      {"FF", 255},
      {"1G", 15},                                                   // a non-hex digit counts as -1
      {"123456789ABCDEF0AB", 0x123456789ABCDEF0},                   // only the first 16 characters
      {"FFFFFFFFFFFFFFFF", -1},                                     // wraps at 64 bits
      {"8000000000000000", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_to_int64(c.text), c.value) << c.text;
}

TEST(Helpers, StrToInt64Def) {
  // Differs from each parsed value in the table, so a fallback cannot pass for a successful
  // conversion.
  constexpr uint64_t kDef = 777;
  struct Case {
    std::string text;
    uint64_t value;
  };
  // Blanks are accepted in front but not behind, and a minus sign only before zeros. The largest
  // value is 2^64 - 1, sixteen F digits in hex; one more, in either notation, gives the default
  // instead of wrapping as hex_to_int64 does.
  const Case cases[] = {
      {" 42", 42},
      {"+42", 42},
      {"$1F", 31},
      {"0x1f", 31},
      {"0X1F", 31},
      {"x1f", 31},
      {"X1F", 31},
      {"-0", 0},
      {"-000", 0},
      {"18446744073709551615", 18446744073709551615u},  // the largest unsigned 64-bit value
      {"$FFFFFFFFFFFFFFFF", 18446744073709551615u},
      {"42a", kDef},
      {"-5", kDef},
      {"", kDef},
      {" ", kDef},
      {"+", kDef},
      {"0x", kDef},
      {"$", kDef},
      {"42 ", kDef},                   // the whole rest must be consumed
      {"1F", kDef},                    // hex digits need a prefix
      {"18446744073709551616", kDef},  // one more than fits
      {"$10000000000000000", kDef},
  };
  // The quotes in the message make cases such as "42 " and " " readable when they fail.
  for (const auto& c : cases) EXPECT_EQ(str_to_int64_def(c.text, kDef), c.value) << '"' << c.text << '"';
}

TEST(Helpers, SplitFields) {
  using V = std::vector<std::string_view>;
  // The number of fields is one more than the number of separators: three in the last row give
  // four fields, with the empty ones kept in place. Empty text therefore gives one empty field,
  // not an empty list.
  const std::pair<std::string_view, V> cases[] = {
      {"", V{""}},
      {"a", V{"a"}},
      {"a|b", V{"a", "b"}},
      {"|", V{"", ""}},
      {"10.0.0.5||2775|", V{"10.0.0.5", "", "2775", ""}},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(split_fields(text, '|'), parts) << text;
}

TEST(Helpers, IsMac) {
  struct Case {
    std::string text;
    bool mac;
  };
  // Lengths 11 and 13 enclose the accepted 12, and the row with a G has the right length, so
  // length and digits are checked apart.
  const Case cases[] = {
      {"00a0b1c2d3e4", true},
      {"00A0B1C2D3E4", true},
      {"00A0B1C2D3E", false},   // eleven digits
      {"00A0B1C2D3EG", false},  // eleven and a G
      {"00A0B1C2D3E4F", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mac(c.text), c.mac) << c.text;
}

TEST(Helpers, HexpairToByte) {
  struct Case {
    std::string pair;
    int value;
  };
  // A bad first character still enters the sum, -1 * 16 + 5 = -11, while a bad second one gives -1
  // outright, where the sum for "5G" would be 79. Failure is thus any negative result, not just
  // -1.
  const Case cases[] = {
      {"A5", 165}, {"a5", 165}, {"00", 0}, {"ff", 255},
      {"G5", -11},  // a non-hex first character counts as -1: 5 - 16
      {"Gf", -1},
      {"5G", -1},
      {"GG", -1},
      {"5", -1},   // too short
  };
  for (const auto& c : cases) EXPECT_EQ(hexpair_to_byte(c.pair), c.value) << c.pair;
}

TEST(Helpers, ByteOrderAndAddresses) {
  struct IpCase {
    uint32_t value;
    std::string ip;
  };
  // The lowest byte 0xC0 is printed first as 192, then 0xA8 as 168, 0x01 as 1 and 0x0A as 10.
  const IpCase ips[] = {
      {0x0A01A8C0, "192.168.1.10"},  // lowest byte first
      {0, "0.0.0.0"},
      {0xFFFFFFFF, "255.255.255.255"},
  };
  for (const auto& c : ips) EXPECT_EQ(int_to_ip(c.value), c.ip);

  EXPECT_EQ(bswap32(0x12345678), 0x78563412u);
  // The same address with its highest byte first: swapping gives 0x0A01A8C0, the value in the
  // first row.
  EXPECT_EQ(int_to_ip(bswap32(0xC0A8010A)), "192.168.1.10");

  struct ReverseCase {
    std::string hex;
    std::string reversed;
  };
  // Pairs change places but the digits inside a pair do not, so "1234" gives "3412" and not
  // "4321".
  const ReverseCase reverses[] = {
      {"", ""},
      {"123", "2301"},  // odd length: "0" in front first
      {"AABBCC", "CCBBAA"},
      {"A", "0A"},
      {"1234", "3412"},
  };
  for (const auto& c : reverses) EXPECT_EQ(reverse_hex_bytes(c.hex), c.reversed) << c.hex;
}

TEST(Helpers, JsonEscape) {
  struct Case {
    std::string text;
    bool ascii_only;
    std::string escaped;
  };
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00. Malformed bytes are replaced even when ascii_only is false. The literals are split
  // after \xFF because a following b would be read as part of the hex escape, and the NUL is
  // appended separately because a string built from a literal ends at the first NUL.
  const Case cases[] = {
      {"\t\xC3\xA9", true, "\\t\\u00E9"},  // tab, é
      {"\t\xC3\xA9", false, "\\t\xC3\xA9"},
      {"\b\f\n\r", false, "\\b\\f\\n\\r"},
      {"a\"b/c\\d", false, "a\\\"b\\/c\\\\d"},
      {"\x01\x1F"s + '\0', false, "\\u0001\\u001F\\u0000"},
      {"\x7F", false, "\x7F"},
      {"\x7F", true, "\\u007F"},  // above 126
      {"~", true, "~"},
      {"\xD0\xAF", true, "\\u042F"},                  // Я
      {"\xE2\x82\xAC", true, "\\u20AC"},              // €
      {"\xF0\x9F\x98\x80", true, "\\uD83D\\uDE00"},   // beyond U+FFFF: a surrogate pair
      {"\xF0\x9F\x98\x80", false, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", true, "a\\uFFFD" "b"},            // a malformed byte
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC3", true, "\\uFFFD"},                      // cut short
      {"\xC0\xAF", true, "\\uFFFD\\uFFFD"},           // overlong: each byte on its own
      {"\xED\xA0\x80", true, "\\uFFFD\\uFFFD\\uFFFD"},  // an encoded surrogate
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.text, c.ascii_only), c.escaped) << c.text;
}

TEST(Helpers, BitStrings) {
  struct ByteCase {
    uint8_t b;
    std::string bits;
  };
  const ByteCase bytes[] = {{0, "00000000"}, {5, "00000101"}, {0x80, "10000000"}, {255, "11111111"}};
  // Checks both directions with the same row, so the two functions must undo each other.
  for (const auto& c : bytes) {
    EXPECT_EQ(byte_to_bin(c.b), c.bits);
    EXPECT_EQ(bin_to_byte(c.bits), c.b);
  }

  struct BinCase {
    std::string bits;
    uint8_t b;
  };
  // Only the lowest bit of each character code counts: '3' is 0x33, odd, and 'b' is 0x62, even, so
  // "3b" reads as binary 10. With all nine digits of the third row, the low byte would be 254
  // instead of 255.
  const BinCase bins[] = {
      {"1", 1},
      {"101", 5},
      {"111111110", 255},  // the first 8 of nine
      {"", 0},
      {"3b", 2},           // odd character codes count as one bits
  };
  for (const auto& c : bins) EXPECT_EQ(bin_to_byte(c.bits), c.b) << c.bits;

  struct IntCase {
    uint32_t value;
    std::string bits;
  };
  // Leading zero bytes are dropped but the remaining ones keep all eight digits, so 5 takes 8
  // characters and 256 takes 16. Zero is the exception and gives the full 32.
  const IntCase ints[] = {
      {0, std::string(32, '0')},
      {5, "00000101"},
      {255, "11111111"},
      {256, "00000001" "00000000"},
      {0x00010000, "00000001" "00000000" "00000000"},
      {0x80000000, "1" + std::string(31, '0')},
  };
  for (const auto& c : ints) EXPECT_EQ(int_to_bin(c.value), c.bits) << c.value;
}

TEST(Helpers, UrlEncode) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // "/" and "?" pass through, but "&", "=" and "+" do not, so a query string encoded as a whole
  // loses its separators. "%" is encoded too, so encoding a text twice changes it again.
  const Case cases[] = {
      {"a b.c", "a%20b%2Ec"},
      {"\xD0\xAF", "%D0%AF"},  // Я
      {"/?", "/?"},
      {"a#b", "a%23b"},  // "#" would cut the URL short
      {"\n\r%&+=@", "%0A%0D%25%26%2B%3D%40"},
      {"Az09-_~:,;!*'()", "Az09-_~:,;!*'()"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.text), c.encoded) << c.text;
}

TEST(Helpers, CrlfToBlanksAndTrim) {
  // CR and LF each become a blank of their own, so the length stays the same.
  EXPECT_EQ(crlf_to_blanks("x\r\ny"), "x  y");
  EXPECT_EQ(crlf_to_blanks(""), "");
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim(" \t "), "");
}

TEST(Helpers, NewGuidHex) {
  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    const std::string id = new_guid_hex();
    // Must stop the test on a wrong length, because fixed positions are read below.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;                              // version 4
    // The variant sets the top two bits of this digit to 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

using ScopedTimeZone = testing::ScopedTz;

using testing::local_time;

TEST(Helpers, MsSince2000CountsLocalCalendarTime) {
  // A zone with daylight saving: the value counts the local clock's reading,
  // not the elapsed time, so summer values include the shifted hour.
  ScopedTimeZone zone("Europe/Berlin");
  struct Case {
    std::chrono::system_clock::time_point now;
    int64_t ms;
  };
  constexpr int64_t kDay = 86'400'000;
  // 1 March is 31 + 29 days after 1 January 2000. For July 2024, 24 years with 6 leap days make
  // 8766 days, and January to June 2024 add 182, hence 8948; the time elapsed would be one hour
  // less because of daylight saving.
  const Case cases[] = {
      {local_time(2000, 1, 1, 0, 0, 0, 0), 0},
      {local_time(2000, 1, 1, 0, 0, 1, 500), 1500},
      {local_time(1999, 12, 31, 23, 59, 59, 0), 1000},  // before 2000: absolute difference
      {local_time(2000, 3, 1, 0, 0, 0, 0), 60 * kDay},  // 2000 is a leap year
      {local_time(2024, 7, 1, 12, 0, 0, 250), 8948 * kDay + 12 * 3'600'000 + 250},
  };
  for (const auto& c : cases) EXPECT_EQ(ms_since_2000(c.now), c.ms) << c.ms;

  // The two calls read the clock separately, so the test asks only for their order and a gap under
  // a minute.
  const int64_t before = ms_since_2000();
  const int64_t now = ms_since_2000(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LT(now - before, 60'000);
}

TEST(Helpers, ShortDateLongTimeOfACalendarTime) {
  using namespace std::chrono;
  struct Case {
    local_seconds t;
    const char* text;
  };
  // Day and month are padded to two digits but the hour is not, so midnight shows as 0:00:00.
  const Case cases[] = {
      {local_days{year{2024} / 3 / 5}, "05.03.2024 0:00:00"},
      {local_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(59), "29.02.2024 23:59:59"},
      {local_days{year{1999} / 12 / 31} + hours(9) + minutes(5) + seconds(1), "31.12.1999 9:05:01"},
  };
  for (const Case& c : cases) EXPECT_EQ(short_date_long_time(c.t), c.text);
  // A moment shows as the wall clock reads it.
  EXPECT_EQ(short_date_long_time(local_time(2026, 3, 7, 9, 5, 1)), "07.03.2026 9:05:01");
}

}  // namespace
}  // namespace orvalis
