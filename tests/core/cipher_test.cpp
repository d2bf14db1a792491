/*
 * Checks the RC6 packet routines and the making of the machine key. Packets are hex text: what
 * rc6_encrypt_hex seals goes back through rc6_decrypt_frame, which puts "23" in front of the
 * deciphered blocks and cuts the result by the length field found in them. The key tests run
 * machine_key_init on fixture files and compare the key and the log lines gathered by a
 * LogCapture. The keys and packets at the top are constants, so the tests share no changing state
 * and can run in any order.
 */
#include "core/cipher.h"

#include <cryptopp/rc6.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvalis {
namespace {

const PacketKey kKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                        0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
const PacketKey kOtherKey = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                             0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// A plain packet of 20 bytes: marker, length 0x0014, then 17 bytes.
const std::string kPacket20 = "2300140102030405060708090A0B0C0D0E0F1011";
// A plain packet of 17 bytes: exactly one block after the marker.
const std::string kPacket17 = "2300110102030405060708090A0B0C0D0E";

TEST(CipherRc6, MatchesPublishedVectors) {
  struct Case {
    PacketKey key;
    std::string plain;
    std::string cipher;
    std::string frame;  // rc6_decrypt_frame of "24" + cipher: cut by the plain's length field
  };
  // Zero text has the length field 0000, so its frame is cut to nothing. The second text starts
  // with 0213, which is 531 bytes and more than the 17 there are, so its frame stays whole.
  const Case cases[] = {
      {PacketKey{}, std::string(32, '0'), "8FC3A53656B1F778C129DF4E9848A41E", ""},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67,
        0x78},
       "02132435465768798A9BACBDCEDFE0F1",
       "524E192F4715C6231F51F6367EA43F18",
       "2302132435465768798A9BACBDCEDFE0F1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rc6_encrypt_hex(c.plain, c.key, false), c.cipher) << c.plain;
    EXPECT_EQ(rc6_decrypt_frame("24" + c.cipher, c.key), c.frame) << c.plain;
  }
}

TEST(CipherRc6, ReadsHexPairsLikeHexToInt64) {
  // Texts that fill exactly one block are enciphered without random fill, so
  // each must give the same blocks as its canonical form.
  struct Case {
    const char* what;
    std::string text;
    std::string same_as;
  };
  // Each text stands for 16 bytes. The 31 digits ending in D are completed to ...D0, and the pair
  // G0 has to count as the byte F0 instead of being refused.
  const Case cases[] = {
      {"lower case", "00ab11cd22ef33ff44aa55bb66cc77dd", "00AB11CD22EF33FF44AA55BB66CC77DD"},
      {"odd count gets a 0", "00AB11CD22EF33FF44AA55BB66CC77D", "00AB11CD22EF33FF44AA55BB66CC77D0"},
      {"non-hex pair is its value mod 256", "G0AB11CD22EF33FF44AA55BB66CC77DD",
       "F0AB11CD22EF33FF44AA55BB66CC77DD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rc6_encrypt_hex(c.text, kKey, false), rc6_encrypt_hex(c.same_as, kKey, false))
        << c.what;
  }
}

// Taking the marker off 17 bytes leaves 16, one full block, so the sealed text has no random part
// and can be compared digit for digit. With true as the last argument the first two digits are
// replaced by "24" and not enciphered.
TEST(CipherRc6, SeventeenBytePacketNeedsNoFill) {
  std::string sealed = rc6_encrypt_hex(kPacket17, kKey, true);
  EXPECT_EQ(sealed, "24" + rc6_encrypt_hex(kPacket17.substr(2), kKey, false));
  EXPECT_EQ(sealed.size(), 2u + 32u);
  EXPECT_EQ(rc6_encrypt_hex(kPacket17, kKey, true), sealed);
  EXPECT_EQ(rc6_decrypt_frame(sealed, kKey), kPacket17);
}

// After the marker 19 bytes remain, so two blocks carry 13 bytes of fill. The length field 0014 is
// 20 bytes, or 40 digits, and cuts that fill off again.
TEST(CipherRc6, TwentyBytePacketRoundTripsWhateverTheFill) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string sealed = rc6_encrypt_hex(kPacket20, kKey, true);
    ASSERT_EQ(sealed.size(), 2u + 64u);
    EXPECT_EQ(sealed.substr(0, 2), "24");
    EXPECT_EQ(rc6_decrypt_frame(sealed, kKey), kPacket20);
    // Sealing the same packet 20 times must give more than one text; a set of size 1 would mean a
    // constant fill.
    seen.insert(sealed);
  }
  EXPECT_GT(seen.size(), 1u) << "the fill of the last block should be random";

  // Deciphered text comes back in upper case, so the lower-case packet must return as kPacket20
  // itself.
  std::string lower = kPacket20;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(rc6_decrypt_frame(rc6_encrypt_hex(lower, kKey, true), kKey), kPacket20);
}

TEST(CipherRc6, DecryptCutsToTheLengthFieldWhenTheTextIsLongEnough) {
  const std::string tail = "0102030405060708090A0B0C0D0E";  // 14 bytes after the length
  struct Case {
    std::string length;
    std::string expected;
  };
  // The length counts the marker and the field itself: 0005 keeps 5 bytes, that is 23, 00 05, 01
  // 02. Two length bytes and the 14 of the tail fill one block, so no fill disturbs the results.
  const Case cases[] = {
      {"0000", ""},
      {"0001", "23"},
      {"0005", "2300050102"},
      {"0011", "230011" + tail},  // 17 bytes: the whole text, exactly
      {"0012", "230012" + tail},  // longer than the text: left whole
      {"FFFF", "23FFFF" + tail},
  };
  for (const auto& c : cases) {
    std::string blocks = rc6_encrypt_hex(c.length + tail, kKey, false);
    EXPECT_EQ(rc6_decrypt_frame("24" + blocks, kKey), c.expected) << c.length;
  }
}

TEST(CipherRc6, DecryptNeverFailsOnMalformedText) {
  for (const char* text : {"", "2", "24", "$"}) EXPECT_EQ(rc6_decrypt_frame(text, kKey), "") << text;

  // The marker is not examined, and an odd count gets a trailing "0".
  const std::string blocks = "5A17C3E9004B8D21F6A0C97E3B12D850";
  EXPECT_EQ(rc6_decrypt_frame("AA" + blocks, kKey), rc6_decrypt_frame("24" + blocks, kKey));
  // The blocks end in 0, so dropping that digit and having a "0" added gives the same 32 digits.
  EXPECT_EQ(rc6_decrypt_frame("24" + blocks.substr(0, 31), kKey),
            rc6_decrypt_frame("24" + blocks, kKey));

  // Key and text are fixed, so the deciphered length is the same on every run; "23" is there as
  // long as that length is not 0.
  std::string garbage = rc6_decrypt_frame("24zz!?-- not hex at all, some 40 chars..", kKey);
  EXPECT_EQ(garbage.substr(0, 2), "23");
}

// A wrong key raises no error. It yields a random-looking length field, and the result must still
// have the size that this field asks for.
TEST(CipherRc6, WrongKeyGivesACutOrWholeText) {
  const PacketKey wrong_keys[] = {kOtherKey, PacketKey{}, {0xFF, 0xFF, 0xFF, 0xFF}};
  std::string sealed = rc6_encrypt_hex(kPacket20, kKey, true);
  for (const auto& wrong : wrong_keys) {
    std::string plain = rc6_decrypt_frame(sealed, wrong);
    EXPECT_NE(plain, kPacket20);
    // Six digits are the marker and the full length field; with fewer, the length cannot be read
    // back from the text.
    if (plain.size() < 6) {
      // Only a length field of 0, 1 or 2 cuts that short.
      EXPECT_EQ(plain, std::string("2300").substr(0, plain.size()));
      continue;
    }
    EXPECT_EQ(plain.substr(0, 2), "23");
    // 66 digits: the marker and both deciphered blocks.
    size_t length = std::stoul(plain.substr(2, 4), nullptr, 16);
    // Two digits a byte: a length of 0010 leaves 32 digits, while anything from 0021 up leaves all
    // 66.
    EXPECT_EQ(plain.size(), std::min<size_t>(2 * length, 66));
  }
}

TEST(CipherRc6, RoutinesRunOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes its own element only, and the counts are read after the joins, so no lock
  // is needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      PacketKey key = kKey;
      key[0] = static_cast<uint8_t>(t);
      for (int i = 0; i < 200; ++i) {
        if (rc6_decrypt_frame(rc6_encrypt_hex(kPacket20, key, true), key) != kPacket20) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Made-up build values: the tests never depend on the real ones.
constexpr const char* kKeyAHex = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
constexpr const char* kFallback = "55012093874461";

std::string fixture(const char* name) { return std::string(ORV_FIXTURES_DIR) + "/cipher/" + name; }

// The sink keeps a pointer to this object, so the object must stay in place while the sink is in
// use. Lines are copied because a string_view does not own its text.
struct LogCapture {
  std::vector<std::string> lines;
  LogLine sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

PacketKey machine_key(const char* file, LogCapture& log) {
  return machine_key_init(log.sink(), fixture(file), kKeyAHex, kFallback);
}

TEST(CipherMachineKey, IsTheMachineIdEncipheredUnderKeyA) {
  // machine-id-a holds 3f8a1c0e9b7d4e2fa61c5d08e47b92c3.
  CryptoPP::byte block[16] = {0x3f, 0x8a, 0x1c, 0x0e, 0x9b, 0x7d, 0x4e, 0x2f,
                              0xa6, 0x1c, 0x5d, 0x08, 0xe4, 0x7b, 0x92, 0xc3};
  // The same bytes as kKeyAHex; change both together. The expected key is computed with Crypto++
  // directly, so it does not lean on the routines under test.
  const CryptoPP::byte key_a[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                    0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
  CryptoPP::RC6::Encryption(key_a, sizeof key_a).ProcessBlock(block);
  PacketKey expected;
  std::copy(std::begin(block), std::end(block), expected.begin());

  LogCapture log;
  PacketKey first = machine_key("machine-id-a", log);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(machine_key("machine-id-a", log), first) << "same key at every start";
  EXPECT_EQ(machine_key("machine-id-a-dashed", log), first) << "a dashed GUID is the same id";
  EXPECT_NE(machine_key("machine-id-b", log), first) << "another computer, another key";
  EXPECT_TRUE(log.lines.empty());
}

TEST(CipherMachineKey, TextThatIsNotAGuidIsUsedAsItStands) {
  LogCapture log;
  // Seven bytes read from digit pairs, then nine zeros from the initializer; no enciphering takes
  // place.
  PacketKey expected{0x93, 0x05, 0x18, 0x62, 0x74, 0x03, 0x19};
  EXPECT_EQ(machine_key("machine-id-digits", log), expected);
  EXPECT_TRUE(log.lines.empty());
}

TEST(CipherMachineKey, MissingOrEmptyIdFallsBackAndLogs) {
  // The pairs of kFallback as bytes, 55 01 20 and so on, with the other nine bytes zero.
  const PacketKey expected{0x55, 0x01, 0x20, 0x93, 0x87, 0x44, 0x61};
  for (const char* file : {"no-such-file", "machine-id-empty"}) {
    // A new capture for each file, so that exactly one line is expected each time.
    LogCapture log;
    EXPECT_EQ(machine_key(file, log), expected) << file;
    EXPECT_EQ(log.lines, std::vector<std::string>{"Security key error!"}) << file;
  }
}

}  // namespace
}  // namespace orvalis
