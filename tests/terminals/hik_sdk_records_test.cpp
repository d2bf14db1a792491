// The records the Hikvision SDK worker builds, byte for byte against their
// layouts, and what it reads from the library's buffers.
#include "terminals/hik_sdk_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hik_bytes.h"
#include "local_clock.h"

namespace orvalis {
namespace {

using testing::Bytes;
using testing::expect_layout;
using testing::le16;
using testing::le32;
using testing::text;

// Goes through time_t and back, so that localtime_r also fills the weekday, the day of the year
// and the daylight-saving flag, which a tm set by hand would leave at zero.
std::tm at(int y, int mo, int d, int h, int mi, int s) {
  const std::time_t t = std::chrono::system_clock::to_time_t(testing::local_time(y, mo, d, h, mi, s));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Eight bytes: the year as a little-endian word, five single bytes and a closing zero. 2024 is
// 0x07E8, so 29 February 2024 13:45:07 becomes E8 07 02 1D 0D 2D 07 00.
Bytes card_time(int y, int mo, int d, int h, int mi, int s) {
  Bytes b = le16(uint16_t(y));
  for (int v : {mo, d, h, mi, s, 0}) b.push_back(uint8_t(v));
  return b;
}

// Apart from the CP1251 name, the records are compared whole with expect_layout, in which a byte
// that no field names has to be zero. A value written at a wrong offset therefore shows up twice,
// once where it is missing and once where it does not belong.
TEST(HikSdkRecords, BuildersPlaceEveryFieldAtItsOffset) {
  const std::tm leap_day = at(2024, 2, 29, 13, 45, 7);
  const Bytes plan_word = le16(1);
  // What a card record holds whether it is written or deleted; the two cases below add the size,
  // the word at 4, the number and the bytes from 40 on.
  const std::vector<testing::Field> card_common = {
      {44, {1}}, {300, {1}}, {304, card_time(2024, 2, 29, 13, 45, 7)},
      // Ten years on there is no 29th of February.
      {312, card_time(2034, 2, 28, 13, 45, 7)}, {352, {1}}, {488, plan_word}, {496, plan_word}, {504, plan_word},
      {512, plan_word}, {2584, {1, 0, 1, 0, 2}}};

  // The same record is filled twice. The first number ends at byte 18 and the first name, four
  // CP1251 bytes, at 2555. After "0000000123" and "42" the bytes 18, 2554 and 2555 must be zero
  // again, or a record reused for the next card would carry the tail of the previous one.
  HikRecord writing = hik_card(false, leap_day);
  hik_set_card(writing, "12345678901", "Иван");
  // A shorter number replaces the longer one whole.
  hik_set_card(writing, *hik_card_number("123"), "42");
  std::vector<testing::Field> w = card_common;
  w.insert(w.end(), {{0, le32(2708)}, {4, le32(0x47FFF)}, {8, text("0000000123")}, {40, {1, 1, 1}},
                     {2552, text("42")}});
  expect_layout(writing, 2708, w, "hikcard writing");

  HikRecord deleting = hik_card(true, leap_day);
  hik_set_card(deleting, "0000000123", "");
  std::vector<testing::Field> d = card_common;
  d.insert(d.end(), {{0, le32(2708)}, {4, le32(1)}, {8, text("0000000123")}, {40, {0, 1, 1}}});
  expect_layout(deleting, 2708, d, "hikcard deleting");

  HikRecord named = hik_card(false, leap_day);
  hik_set_card(named, "0000000001", "Иван");
  EXPECT_EQ(Bytes(named.begin() + 2552, named.begin() + 2557), (Bytes{0xC8, 0xE2, 0xE0, 0xED, 0}))
      << "names go as CP1251, one byte a character";

  const std::string picture = "\xFF\xD8jpeg";
  HikRecord face = hik_face();
  hik_set_face(face, "0000000042", picture);
  Bytes address(8);
  // The face record carries the address of the picture, not its bytes, so the expected field is
  // the pointer itself, lowest byte first. `picture` has to outlive the record for that address to
  // mean anything.
  const uint64_t p = reinterpret_cast<uintptr_t>(picture.data());
  for (size_t i = 0; i < 8; ++i) address[i] = uint8_t(p >> (8 * i));

  HikRecord finger = hik_finger();
  hik_set_finger(finger, "0000000042", {.finger = 3, .length = 5, .bytes = "\x01\x02\x03"});

  const struct {
    const char* what;
    HikRecord record;
    size_t size;
    std::vector<testing::Field> fields;
  } cases[] = {
      {"hiklogin", hik_login_record("127.0.0.5", 8000, "admin", "pw"), 416,
       {{0, text("127.0.0.5")}, {130, le16(8000)}, {132, text("admin")}, {196, text("pw")}}},
      {"hikcapturecond finger", hik_capture_cond(7), 132, {{0, le32(132)}, {5, {7}}}},
      {"hikcapturecond face", hik_capture_cond(0), 132, {{0, le32(132)}}},
      {"hikcardcond writing", hik_card_cond(5, false), 40, {{0, le32(40)}, {4, le32(5)}}},
      {"hikcardcond deleting", hik_card_cond(1, true), 40, {{0, le32(40)}, {4, le32(1)}, {8, {1}}}},
      {"hikcardclear", hik_card_clear(), 40, {{0, le32(40)}, {4, le32(4096)}}},
      {"hikfacecond", hik_face_cond(3), 680, {{0, le32(680)}, {548, le32(3)}}},
      {"hikface", face, 688,
       {{0, le32(688)}, {4, text("0000000042")}, {36, le32(6)}, {40, address}, {48, {1}}, {560, {1, 1}}}},
      {"hikfingercond", hik_finger_cond(4), 580, {{0, le32(580)}, {548, le32(4)}, {553, {1}}}},
      {"hikfinger", finger, 1416,
       {{0, le32(1416)}, {4, text("0000000042")}, {36, le32(5)}, {40, {1}}, {552, {3}}, {584, {1, 2, 3}}}},
      {"hikfacedel one", hik_face_delete("0000000042"), 660,
       {{0, le32(660)}, {8, text("0000000042")}, {40, {1}}, {552, {1}}}},
      {"hikfacedel all", hik_face_delete(std::nullopt), 660, {{0, le32(660)}, {4, {1}}, {8, le32(1)}, {12, {1}}}},
      {"hikfingerdel one", hik_finger_delete("0000000042"), 660,
       {{0, le32(660)}, {8, text("0000000042")}, {40, {1}}, {552, Bytes(10, 1)}}},
      {"hikfingerdel all", hik_finger_delete(std::nullopt), 660,
       {{0, le32(660)}, {4, {1}}, {8, le32(1)}, {12, {1}}}},
      {"hiktime", hik_time(at(2024, 3, 5, 7, 8, 9)), 24,
       {{0, le32(2024)}, {4, le32(3)}, {8, le32(5)}, {12, le32(7)}, {16, le32(8)}, {20, le32(9)}}},
  };
  for (const auto& c : cases) expect_layout(c.record, c.size, c.fields, c.what);
}

TEST(HikSdkRecords, TextsAreBoundedByTheirFields) {
  // A login text keeps a zero at the end of its field.
  const HikRecord login = hik_login_record(std::string(200, 'a'), 1, std::string(80, 'u'), std::string(80, 'p'));
  // The address keeps 128 characters and has its zero at 128. The user runs from 132 and the
  // password from 196, each keeping 63 characters and then a zero.
  EXPECT_EQ(login[127], 'a');
  EXPECT_EQ(login[128], 0);
  EXPECT_EQ(login[194], 'u');
  EXPECT_EQ(login[195], 0);
  EXPECT_EQ(login[258], 'p');
  EXPECT_EQ(login[259], 0);

  struct Case {
    std::string number;
    std::optional<std::string> text;
  };
  // Short numbers are padded on the left with zeros to ten digits, and longer ones stay as they
  // are up to 32 characters, the width of the field at 8 to 39. One more gives no number instead
  // of a cut one, which could belong to another card.
  const Case numbers[] = {
      {"123", "0000000123"},  {"00", "0000000000"}, {"0", "0000000000"}, {"12345678901", "12345678901"},
      {std::string(32, '9'), std::string(32, '9')}, {std::string(33, '9'), std::nullopt},
  };
  for (const Case& c : numbers) EXPECT_EQ(hik_card_number(c.number), c.text) << c.number;

  // Unlike the login texts, a name may fill its field without a closing zero: 32 of the 40
  // characters go to 2552 to 2583, and byte 2584 keeps the 1 that hik_card put there.
  HikRecord card = hik_card(false, std::tm{});
  hik_set_card(card, "1", std::string(40, 'n'));
  EXPECT_EQ(card[2583], 'n');
  EXPECT_EQ(card[2584], 1) << "a long name stops at its field";
}

TEST(HikSdkRecords, TemplatesAreClampedToTheRecord) {
  struct Case {
    std::string blob;
    std::optional<uint32_t> length;
    size_t bytes;
  };
  // A stored template begins with its length, highest byte first: 0x03E8 is 1000. The explicit
  // count of 4 is needed because a string built from the literal alone would end at the first
  // zero.
  const std::string be_1000 = std::string("\x00\x00\x03\xE8", 4);
  const std::string be_5 = std::string("\x00\x00\x00\x05", 4);
  const Case cases[] = {
      {"", std::nullopt, 0},
      {"\x01\x02\x03", std::nullopt, 0},          // too short to hold its length
      {be_5 + "abc", 5, 3},                       // shorter than stated: the rest stays zero
      {be_1000 + std::string(1000, 'x'), 768, 768},  // longer than the record carries
  };
  for (const Case& c : cases) {
    const std::optional<HikTemplate> t = hik_template(c.blob, 0x0103);
    ASSERT_EQ(t.has_value(), c.length.has_value()) << c.blob.size();
    if (!t) continue;
    EXPECT_EQ(t->length, *c.length);
    EXPECT_EQ(t->bytes.size(), c.bytes);
    EXPECT_EQ(t->finger, 3) << "the low byte of FINGERNUM";
    HikRecord r = hik_finger();
    hik_set_finger(r, "1", *t);
    EXPECT_EQ(hik_i32(r, 36), int32_t(*c.length));
    // The last byte copied, found 4 further on in the blob because of the length in front. For
    // be_5 with "abc" that is record byte 586 against blob[6], the 'c'. `c.bytes` is at least 3
    // here, as the cases with 0 have left the loop, so the subtraction cannot wrap.
    EXPECT_EQ(r[584 + c.bytes - 1], uint8_t(c.blob[4 + c.bytes - 1]));
    if (c.bytes < 768) {
      EXPECT_EQ(r[584 + c.bytes], 0);
    }
  }
}

TEST(HikSdkRecords, StatusTexts) {
  const std::pair<std::string, std::string> faces[] = {
      {"0", "lib_error: face send error CB (failed)"},
      {"1", "ok"},
      {"2", "lib_error: face send error CB (try again or poor face picture quality)"},
      {"3", "lib_error: face send error CB (memory is full)"},
      {"4", "lib_error: face send error CB (the face picture already exist)"},
      {"5", "lib_error: face send error CB (invalid face ID)"},
      {"6", "lib_error: face send error CB (modeling failed)"},
      {"7", "lib_error: face send error CB (access control permission not applied)"},
      {"8", "lib_error: face send error CB (unknown error: 8)"},
      {"9", "lib_error: face send error CB (the proportion of the pupillary distance is small)"},
      {"10", "lib_error: face send error CB (the picture size is less than 1KB)"},
      {"11", "lib_error: face send error CB (invalid picture format)"},
      {"12", "lib_error: face send error CB (the picture size is too large)"},
      {"13", "lib_error: face send error CB (the picture size is too small)"},
      {"14", "lib_error: face send error CB (picture information verification failed)"},
      {"15", "lib_error: face send error CB (picture decoding failed)"},
      {"16", "lib_error: face send error CB (face picture verification failed)"},
      {"17", "lib_error: face send error CB (face scoring failed)"},
      {"18", "lib_error: face send error CB (unknown error: 18)"},
      {"x", "lib_error: face send error CB (failed)"},  // not a number counts as 0
  };
  for (const auto& [text, result] : faces) EXPECT_EQ(hik_face_status_text(text), result) << text;

  const std::pair<std::string, std::string> fingers[] = {
      {"0", " send error CB (failed)"},
      {"1", " send error CB (unknown error: 1)"},
      {"2", " send error CB (offline)"},
      {"3", " send error CB (try again or poor fingerprint quality)"},
      {"4", " send error CB (memory full)"},
      {"5", " send error CB (the fingerprint already exists)"},
      {"6", " send error CB (the fingerprint ID already exist)"},
      {"7", " send error CB (invalid fingerprint ID)"},
      {"8", " send error CB (no need to configure)"},
      {"9", " send error CB (this fingerprint type is not supported)"},
      {"10", " send error CB (unknown error: 10)"},
      {"", " send error CB (failed)"},
  };
  for (const auto& [text, suffix] : fingers) EXPECT_EQ(hik_finger_status_suffix(text), suffix) << text;
}

TEST(HikSdkRecords, DeviceParameterLines) {
  // A model that fills the record to its end, with no zero.
  const HikRecord p =
      testing::device_params("DS123", 1u << 24 | 2u << 16 | 3, 20u << 16 | 5u << 8 | 1, 2u << 16 | 7, std::string(44, 'M'));
  // 1<<24 | 2<<16 | 3 is read as version 1.2.3, 20<<16 | 5<<8 | 1 as build 200501 with its parts
  // padded to two digits, and 2<<16 | 7 as V2.7. The model starts at 140 and its 44 characters end
  // at 184, the record's size, so the reader must stop there without finding a zero.
  EXPECT_EQ(hik_device_lines(p, "2"), "DS123\r\n" + std::string(44, 'M') + "\r\nV1.2.3 build 200501\r\nV2.7\r\n2");

  const std::pair<std::string, std::string> flags[] = {
      {"<x isSupportFingerData=\"true\"/>", "1"},
      {"<FaceParam></FaceParam>", "2"},
      {"isSupportFingerData <FaceParam>", "0"},
      {"<AcsAbility version=\"2.0\"></AcsAbility>", "0"},
  };
  // The third document names both things but has neither the attribute nor a complete element, so
  // a plain search for the two names would get it wrong.
  for (const auto& [doc, flag] : flags) EXPECT_EQ(hik_biometrics_flag(doc), flag) << doc;

  HikRecord t = hik_time(at(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(hik_time_text(t), "05.03.2024 07:08:09");
}

TEST(HikSdkRecords, MailboxReadsTheCallbackBuffers) {
  HikMailbox box;
  // Plays the library's part: it calls the callback with the mailbox as the user pointer. Type 0
  // brings a status word, 1 progress and 2 a data record. The cast is needed because the callback
  // takes a non-const buffer.
  const auto deliver = [&box](uint32_t type, const Bytes& b) {
    hik_config_callback(type, const_cast<uint8_t*>(b.data()), uint32_t(b.size()), &box);
  };
  const auto sized = [](size_t n, std::vector<testing::Field> fields) {
    Bytes b(n, 0);
    for (const auto& f : fields) std::copy(f.bytes.begin(), f.bytes.end(), b.begin() + f.at);
    return b;
  };

  // A stored 1002 stands until the next reset.
  box.reset("addcard");
  deliver(0, le32(1002));
  deliver(0, le32(1000));
  EXPECT_EQ(box.copy(false).status, 1002);
  box.reset("addcard");
  deliver(0, le32(1000));
  deliver(1, le32(1002));  // progress: ignored
  EXPECT_EQ(box.copy(false).status, 1000);

  // The card exchanges keep the text; the others clear it.
  box.reset("addface");
  deliver(2, sized(716, {{36, {4}}}));
  deliver(2, sized(715, {{36, {9}}}));  // not a status record
  box.reset("addcard", /*keep_text=*/true);
  EXPECT_EQ(box.copy(false).text, "4");
  box.reset("addfinger");
  EXPECT_EQ(box.copy(false).text, "");

  const struct {
    Bytes buffer;
    std::string text;
  } fingers[] = {
      {sized(612, {{36, {5}}}), "5"},
      {sized(612, {{36, {1}}, {550, {1}}}), "1"},
      {sized(612, {{36, {1}}, {550, {0}}}), ""},
      {sized(611, {{36, {5}}}), ""},
  };
  // A 5 at byte 36 is reported at once, but a 1 becomes text only when byte 550 is 1 too; until
  // then the text stays empty, as it does for a buffer of 611 bytes.
  for (const auto& c : fingers) {
    box.reset("addfinger");
    deliver(2, c.buffer);
    EXPECT_EQ(box.copy(false).text, c.text);
  }

  box.reset("getfinger");
  // 600 is 0x258, hence "00000258" in front. The hex then covers the whole area of 768 bytes from
  // 8 to 775, not just the 600 stated: 1536 characters, ending with the CD put at 775.
  Bytes capture = sized(856, {{4, le32(600)}, {8, {0xAB}}, {775, {0xCD}}});
  deliver(2, capture);
  const std::string text = box.copy(true).text;
  EXPECT_EQ(text.size(), 8u + 1536u);
  EXPECT_EQ(text.substr(0, 10), "00000258AB");
  EXPECT_EQ(text.substr(text.size() - 2), "CD");
  EXPECT_EQ(box.copy(true).text, "") << "a capture's text is taken out as it is read";

  box.reset("getface");
  const Bytes picture = {0xFF, 0xD8, 0x01};
  // A face arrives as a length at 32 and a pointer at 40, so `picture` must stay alive until the
  // callback has run. Its three bytes come out as an eight-digit length and six hex digits.
  Bytes face = sized(176, {{32, le32(3)}});
  const uint64_t p = reinterpret_cast<uintptr_t>(picture.data());
  for (size_t i = 0; i < 8; ++i) face[40 + i] = uint8_t(p >> (8 * i));
  deliver(2, face);
  EXPECT_EQ(box.copy(true).text, "00000003FFD801");
  deliver(2, sized(176, {{32, le32(0)}}));
  EXPECT_EQ(box.copy(true).text, "") << "an empty picture posts nothing";
}

}  // namespace
}  // namespace orvalis
