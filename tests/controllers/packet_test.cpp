/*
 * Checks how packets are built, enciphered, accepted and read, together with the time, address and
 * number conversions around them. A packet is handled as hex text, two characters a byte: marker,
 * two-byte length, payload, checksum. frame_payload builds that text, packet_text enciphers it if
 * asked, and decipher_packet turns it back or gives nothing when the checksum is wrong. Fields are
 * then read through PacketView, which must refuse to go past the end. The clock tests supply their
 * own wall time, so results do not depend on when they run.
 */
#include "controllers/protocol/packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scoped_tz.h"

namespace orvalis {
namespace {

using namespace std::chrono;

// Used for both directions of the cipher. No test expects particular enciphered text, only that it
// turns back into the framed packet.
const PacketKey kKey = {0x3A, 0x91, 0x07, 0xC4, 0x5E, 0x22, 0xF0, 0x18,
                        0x6B, 0xD3, 0x44, 0x8A, 0x0F, 0x71, 0xE6, 0x29};

// The sum of all bytes of a whole packet is 0 modulo 256.
unsigned byte_sum(const std::string& hex) {
  // Worked out from the bytes, apart from packet_checksum, so that a mistake there cannot hide
  // itself. For 230006CC000B the sum is 0x23 + 0x06 + 0xCC + 0x0B = 0x100, and the mask leaves 0.
  unsigned sum = 0;
  for (uint8_t b : hex_to_bytes(hex)) sum += b;
  return sum & 0xFF;
}

TEST(PacketFrame, FramesPayloads) {
  struct Case {
    std::string payload;
    std::string packet;
  };
  // The frame adds four bytes to the payload, so CC00 has length 0006 and the empty payload 0004.
  // The checksum is what brings the sum up to a multiple of 256: 0x23 + 0x04 = 0x27 leaves D9.
  const Case cases[] = {
      {"CC00", "230006CC000B"},
      {"D700", "230006D70000"},  // bytes sum to 0x100: checksum 00, never 100
      {"DF0001", "230007DF0001F6"},
      {"", "230004D9"},
      {"0E000E05180D07091C52", "23000E0E000E05180D07091C520B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_payload(c.payload), c.packet) << c.payload;
    EXPECT_EQ(byte_sum(c.packet), 0u) << c.payload;
    EXPECT_TRUE(packet_checksum_ok(c.packet)) << c.payload;
  }
}

TEST(PacketFrame, LengthCountsTheWholePacket) {
  // 300 payload bytes: the length field needs both of its bytes.
  const std::string payload = "A5" + std::string(598, 'F');
  // 300 payload bytes and 4 of framing make 304, or 0x0130. The field counts bytes, while the text
  // is twice as long.
  const std::string packet = frame_payload(payload);
  EXPECT_EQ(packet.substr(0, 6), "230130");
  EXPECT_EQ(packet.size(), 2u * 304);
  EXPECT_EQ(byte_sum(packet), 0u);
}

TEST(PacketFrame, ChecksumReadsEitherCase) {
  // The argument is the packet without its checksum. The result is upper case even for lower-case
  // input.
  EXPECT_EQ(packet_checksum("230006cc00"), "0B");
  EXPECT_EQ(packet_checksum(""), "00");
}

TEST(PacketFrame, ChecksumCheckComparesTheLastTwoCharacters) {
  struct Case {
    std::string packet;
    bool ok;
  };
  // The last two characters are compared with the checksum of everything before them. Text shorter
  // than two characters has no checksum to compare and fails.
  const Case cases[] = {
      {"230006CC000B", true},
      {"230006CC000C", false},
      {"230006CC000b", false},  // compared as text: deciphered packets are upper case
      {"230006D70000", true},
      {"0B", false},  // checksum of nothing is 00
      {"00", true},
      {"2", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(packet_checksum_ok(c.packet), c.ok) << c.packet;
}

TEST(PacketReceive, TakesSevenBytesOrMoreWithAMarker) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  // Only size and marker decide here. The 6-byte row is a well-formed packet and is still refused,
  // while the 0x24 row is taken although its bytes sum to 0x201 and would fail the checksum.
  const Case cases[] = {
      {{0x23, 0x00, 0x06, 0xCC, 0x00, 0x0B}, false},  // 6 bytes
      {{0x23, 0x00, 0x07, 0xDF, 0x00, 0x01, 0xF6}, true},
      {{0x24, 0x00, 0x07, 0xDF, 0x00, 0x01, 0xF6}, true},
      {{0x22, 0x00, 0x07, 0xDF, 0x00, 0x01, 0xF6}, false},
      {{0x25, 0x00, 0x07, 0xDF, 0x00, 0x01, 0xF6}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(received_packet_accepted(c.bytes), c.accepted) << bytes_to_hex(c.bytes);
  }
}

TEST(PacketReceive, PlainDatagramKeepsBytesBeyondItsLength) {
  // Declares 6 bytes, carries 9: all of them reach the hex text.
  const std::vector<uint8_t> datagram = {0x23, 0x00, 0x06, 0xCC, 0x00, 0x0B, 0x01, 0x02, 0x03};
  // bytes_to_hex does not look at the length field, so a reader of the text cannot take its end
  // for the declared end of the packet.
  EXPECT_EQ(bytes_to_hex(datagram), "230006CC000B010203");
}

TEST(PacketHex, ConvertsBothWays) {
  const std::vector<uint8_t> bytes = {0x00, 0x0A, 0xA0, 0xFF, 0x5C};
  EXPECT_EQ(bytes_to_hex(bytes), "000AA0FF5C");
  EXPECT_EQ(hex_to_bytes("000aA0ff5C"), bytes);
  EXPECT_EQ(hex_to_bytes("000AA0FF5C7"), bytes);  // a lone last digit is dropped
  EXPECT_TRUE(hex_to_bytes("").empty());
}

TEST(PacketHex, ChecksClientHex) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Stricter than hex_to_bytes, which drops a lone last digit: here the text must be non-empty, of
  // even length and made of hex digits throughout. A sign or a space counts as an error even
  // though number parsers often let them through.
  const Case cases[] = {{"00AAff", true}, {"0", false},  {"", false},
                        {"0G", false},    {"0 ", false}, {"-1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_hex_bytes(c.text), c.ok) << c.text;
}

TEST(PacketCipher, EnciphersWhenTheSettingDiffersFromTheFlip) {
  struct Case {
    bool on;
    bool flip;
    bool enciphered;
  };
  const Case cases[] = {
      {false, false, false}, {true, false, true}, {false, true, true}, {true, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(packet_enciphered(c.on, c.flip), c.enciphered) << c.on << c.flip;
    EXPECT_EQ(packet_enciphered_for("000B3D000011", c.on, c.flip), c.enciphered) << c.on << c.flip;
    // Ids starting with 000B3C stay plain under all four combinations of setting and flip.
    EXPECT_FALSE(packet_enciphered_for("000B3C0A0B0C", c.on, c.flip)) << c.on << c.flip;
  }
}

TEST(PacketCipher, EncipheredPacketDeciphersToTheFramedPayload) {
  const std::string payload = "0E000E05180D07091C52";
  const std::string framed = frame_payload(payload);
  const std::string sent = packet_text(payload, true, kKey);

  // The marker stays outside the cipher and changes from 23 to 24, which tells the receiver that
  // the rest is enciphered.
  EXPECT_EQ(sent.substr(0, 2), "24");
  EXPECT_EQ((sent.size() - 2) % 32, 0u);  // whole 16-byte blocks behind the marker
  EXPECT_NE(sent.substr(2, framed.size() - 2), framed.substr(2));
  // The 14-byte frame has 13 bytes behind its marker, which do not fill a 16-byte block. Getting
  // exactly the framed text back shows that the padding is cut off again.
  EXPECT_EQ(rc6_decrypt_frame(sent, kKey), framed);
  EXPECT_EQ(decipher_packet(sent, kKey), framed);

  EXPECT_EQ(packet_text(payload, false, kKey), framed);
}

TEST(PacketCipher, DecipheredPacketWithABadChecksumIsDropped) {
  const std::string bad = "230006CC000C";
  // The checksum of 230006CC00 is 0B, so this packet deciphers correctly and is then refused for
  // its 0C.
  EXPECT_EQ(decipher_packet(rc6_encrypt_hex(bad, kKey, true), kKey), std::nullopt);
}

TEST(PacketDevice, TellsTheFamilyFromTheId) {
  struct Case {
    std::string id;
    bool c3;
    bool gsm;
    bool can;
    bool virt;
  };
  // The leading characters decide the family. 000B3B belongs to none of the four, and an id too
  // short to hold a full prefix must answer false to each question.
  const Case cases[] = {
      {"000B3C0A0B0C", true, false, false, false},
      {"000B3D000011", false, true, false, false},
      {"00CA12345678", false, false, true, false},
      {"000BFC000001", false, false, false, true},
      {"000B3B000001", false, false, false, false},
      {"000B3", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dvs_3c(c.id), c.c3) << c.id;
    EXPECT_EQ(is_dvs_gsm(c.id), c.gsm) << c.id;
    EXPECT_EQ(is_dvs_can(c.id), c.can) << c.id;
    EXPECT_EQ(is_dvs_virtual(c.id), c.virt) << c.id;
  }
}

// The text sits in a heap block of its exact size, so that AddressSanitizer
// reports any read past its end.
class ExactText {
 public:
  explicit ExactText(std::string_view text) : size_(text.size()), data_(new char[text.size()]) {
    // No terminating zero is added, so code that treats the view as a C string also runs past the
    // block.
    std::copy(text.begin(), text.end(), data_.get());
  }
  // The view borrows the block, so the ExactText has to outlive it.
  PacketView view() const { return PacketView(std::string_view(data_.get(), size_)); }

 private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

TEST(PacketView, ShortPacketGivesNoFieldBeyondItsEnd) {
  const ExactText text("230006CC000B");  // 12 characters: no device id
  const PacketView p = text.view();

  // Positions count from 1. Position 13, just past the 12 characters, still gives an empty field,
  // but 14 gives none, and a field that fits only in part is refused rather than shortened.
  EXPECT_EQ(p.chars(1, 2), "23");
  EXPECT_EQ(p.chars(11, 2), "0B");
  EXPECT_EQ(p.chars(12, 1), "B");
  EXPECT_EQ(p.chars(13, 0), "");
  EXPECT_EQ(p.chars(11, 12), std::nullopt);
  EXPECT_EQ(p.chars(12, 2), std::nullopt);
  EXPECT_EQ(p.chars(14, 0), std::nullopt);
  EXPECT_EQ(p.chars(0, 1), std::nullopt);
  // Position plus count wraps round to 1 in both of these calls, so a bounds check that simply
  // adds them would let the read through.
  EXPECT_EQ(p.chars(SIZE_MAX, 2), std::nullopt);
  EXPECT_EQ(p.chars(2, SIZE_MAX), std::nullopt);

  EXPECT_EQ(p.from(11), "0B");
  EXPECT_EQ(p.from(13), "");
  EXPECT_EQ(p.from(14), std::nullopt);

  EXPECT_EQ(p.byte_at(7), 0xCC);
  EXPECT_EQ(p.byte_at(11), 0x0B);
  EXPECT_EQ(p.byte_at(12), std::nullopt);
  EXPECT_EQ(p.number(3, 4), 6u);
  EXPECT_EQ(p.number(10, 4), std::nullopt);
}

TEST(PacketView, NumbersNeedHexDigits) {
  const ExactText text("23-1 x0FFFFFFFFFFFFFFFF");
  const PacketView p = text.view();
  EXPECT_EQ(p.byte_at(3), std::nullopt);  // "-1"
  EXPECT_EQ(p.byte_at(5), std::nullopt);  // " x"
  EXPECT_EQ(p.number(8, 16), UINT64_MAX);
  // The 17 digits are a 0 and sixteen F, whose value would fit in 64 bits; the digit count alone
  // rules them out. A field of no digits is refused too, not read as 0.
  EXPECT_EQ(p.number(7, 17), std::nullopt);  // more digits than 64 bits hold
  EXPECT_EQ(p.number(8, 0), std::nullopt);
}

// A clock whose local time is the given civil time, in a zone `zone` ahead of
// UTC, so that both the wall clock and the zone take part.
LocalClock clock_at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms,
                    seconds zone = hours{3}) {
  const auto local_ms = sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} +
                        minutes{mi} + seconds{s} + milliseconds{ms};
  // The civil time is first counted as if it were UTC, then moved back by the zone: 13:07 at three
  // hours ahead becomes 10:07 UTC. Adding utc_offset to wall gives the civil time again.
  const system_clock::time_point utc{duration_cast<system_clock::duration>(local_ms - zone)};
  LocalClock clock;
  // Captured by value, because the clock is used after this function's locals are gone.
  clock.wall = [utc] { return utc; };
  clock.utc_offset = [zone](system_clock::time_point) { return zone; };
  return clock;
}

TEST(PacketClock, StampIsMillisecondsIntoTheMinute) {
  struct Case {
    int s;
    int ms;
    std::string stamp;
  };
  // Seconds times 1000 plus milliseconds, as four hex digits: 7.250 s is 7250, or 1C52. The
  // largest value, 59999, still fits.
  const Case cases[] = {
      {0, 0, "0001"},  // 0 is written as 1
      {0, 1, "0001"}, {0, 2, "0002"}, {7, 250, "1C52"}, {59, 999, "EA5F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packet_stamp(clock_at(2024, 5, 14, 13, 7, c.s, c.ms)), c.stamp) << c.s << "." << c.ms;
  }
}

TEST(PacketClock, TimeHexMovesDateWithTheOffset) {
  struct Case {
    LocalClock clock;
    int8_t offset;
    std::string hex;
  };
  // One byte each for day, month, two-digit year, hour, minute and second, so 14 May 2024 13:07:09
  // is 0E 05 18 0D 07 09. The offset is in hours and carries into the date: 127 hours are 5 days
  // and 7 hours, giving 19 May 20:07.
  const Case cases[] = {
      {clock_at(2024, 5, 14, 13, 7, 9, 500), 0, "0E05180D0709"},
      {clock_at(2024, 5, 14, 13, 7, 9, 500), -3, "0E05180A0709"},
      {clock_at(2024, 5, 14, 1, 7, 9, 0), -3, "0D0518160709"},    // back over midnight
      {clock_at(2024, 3, 1, 2, 0, 0, 0), -3, "1D0218170000"},     // into 29 February
      {clock_at(2023, 12, 31, 23, 30, 0, 0), 1, "010118001E00"},  // into the next year
      {clock_at(2024, 5, 14, 13, 7, 9, 0), 127, "130518140709"},
      {clock_at(2024, 5, 14, 13, 7, 9, 0), -128, "090518050709"},
      // A zone behind UTC where UTC has already reached the next day.
      {clock_at(2024, 5, 14, 22, 0, 0, 0, hours{-5}), 0, "0E0518160000"},
  };
  // The cast makes a failure print the offset as a number; an int8_t would print as a character.
  for (const auto& c : cases) EXPECT_EQ(time_hex(c.offset, c.clock), c.hex) << int{c.offset};
}

using ScopedTz = testing::ScopedTz;

TEST(PacketClock, DefaultZoneIsTheMachineZone) {
  const ScopedTz tz("XYZ-3");  // POSIX: three hours east of UTC
  LocalClock clock;
  const system_clock::time_point utc = sys_days{2024y / May / 14} + 10h + 7min + 9s;
  // Only the wall clock is replaced. The offset comes from the clock's default, which has to turn
  // 10:07:09 UTC into 13:07:09.
  clock.wall = [utc] { return utc; };
  EXPECT_EQ(time_hex(0, clock), "0E05180D0709");
}

TEST(PacketAddress, ConvertsAddresses) {
  struct HexCase {
    std::string hex;
    std::string ip;
  };
  // Missing pairs and pairs that are not hex read as 0, so the result has four parts for any of
  // these inputs.
  const HexCase to_ip[] = {
      {"C0A80105", "192.168.1.5"}, {"c0a80105", "192.168.1.5"}, {"FFFFFFFF", "255.255.255.255"},
      {"C0A8", "192.168.0.0"},     {"ZZ000001", "0.0.0.1"},     {"", "0.0.0.0"},
  };
  for (const auto& c : to_ip) EXPECT_EQ(hex_to_ip(c.hex), c.ip) << c.hex;

  // Each part takes at least two digits but is not cut to a byte: 300 becomes 12C and the result
  // grows to nine characters. A part that is not a number becomes 00.
  const HexCase from_ip[] = {
      {"C0A80105", "192.168.1.5"},
      {"0A000001", "10.0.0.1"},
      {"01020004", "1.2.x.4"},
      {"12C010101", "300.1.1.1"},
      {"00", ""},
  };
  for (const auto& c : from_ip) EXPECT_EQ(ip_to_hex(c.ip), c.hex) << c.ip;

  struct DigitCase {
    std::string ip;
    std::string digits;
  };
  const DigitCase to_digits[] = {
      {"192.168.1.5", "192168001005"},
      {"255.255.255.255", "255255255255"},
      {"10..0.1", "010000000001"},
  };
  for (const auto& c : to_digits) {
    EXPECT_EQ(ip_to_digits(c.ip), c.digits) << c.ip;
    // An empty part was padded to 000 and comes back as 0, so that one address does not return in
    // its original form.
    EXPECT_EQ(digits_to_ip(c.digits), c.ip == "10..0.1" ? "10.0.0.1" : c.ip) << c.digits;
  }

  // Groups of three digits are read from the left; a missing or unreadable group gives 0.
  const DigitCase from_digits[] = {
      {"192.168.1.0", "19216800100x"},
      {"0.0.0.0", ""},
      {"192.168.0.0", "192168"},
  };
  for (const auto& c : from_digits) EXPECT_EQ(digits_to_ip(c.digits), c.ip) << c.digits;
}

TEST(PacketAddress, JoinsMacPairsWithColons) {
  EXPECT_EQ(mac_with_colons("000B3D0000AA"), "00:0B:3D:00:00:AA");
  EXPECT_EQ(mac_with_colons(""), "");
}

TEST(PacketText, ReadsDecimal64) {
  struct Case {
    std::string text;
    int64_t value;
  };
  // Empty text is 0, not an error. INT64_MIN has no positive counterpart, so reading the digits
  // first and negating afterwards would overflow.
  const Case cases[] = {
      {"", 0},
      {"42", 42},
      {"+7", 7},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(str_to_int64(c.text), c.value) << c.text;

  // The whole text must be one number with at most one sign. A value one above INT64_MAX raises
  // the same exception as malformed text, so callers need to catch only one type.
  for (const char* bad : {"abc", "42a", " 1", "+-1", "+", "-", "9223372036854775808", "$1F"}) {
    EXPECT_THROW(str_to_int64(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace orvalis
