#include "sync/key_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "installation_db.h"
#include "sync/key_queries.h"

namespace orvalis {

void PrintTo(const KeyRow& r, std::ostream* os) {
  *os << "{id " << r.id << ", cid " << r.cid << ", fblock " << r.fblock << ", expd ";
  if (r.expd) {
    *os << static_cast<int>(r.expd->year()) << "-" << static_cast<unsigned>(r.expd->month()) << "-"
        << static_cast<unsigned>(r.expd->day());
  } else {
    *os << "null";
  }
  *os << ", expt " << (r.expt ? std::to_string(*r.expt) : "null") << ", flag1 "
      << (r.flag1 ? std::to_string(*r.flag1) : "null") << ", flag2 " << r.flag2 << ", flag3 "
      << r.flag3 << ", flag4 " << r.flag4 << ", extcode " << r.extcode << ", gyear " << r.gyear1
      << "/" << r.gyear2 << ", graph " << r.graph1 << "/" << r.graph2 << ", gra " << r.gra1 << "/"
      << r.gra2 << ", dn " << r.dn << "/" << r.dnd << "}";
}

void PrintTo(const VisitorKey& k, std::ostream* os) {
  *os << "{" << k.id << ", " << k.extcode << "}";
}

namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using G = Generation;
using Records = std::vector<std::string>;

DbDate date(int y, unsigned m, unsigned d) { return DbDate{year{y}, month{m}, day{d}}; }

// Hex text written in byte groups; the blanks are only for the reader.
std::string hex(std::string_view grouped) {
  std::string out;
  for (char c : grouped) {
    if (c != ' ') out += c;
  }
  return out;
}

// The key that most cases write: control code 7F123456 (low 24 bits 12 34 56)
// and key code 01ABCDEF (low 24 bits AB CD EF).
constexpr int64_t kCid = 0x7F123456;
constexpr int64_t kId = 0x01ABCDEF;
const std::string kKey6 = hex("123456 ABCDEF");
// cid, then id, least significant byte first
const std::string kKey16 = hex("5634127F00000000 EFCDAB0100000000");

// A Gen1 record of that key: the key, then the groups given.
std::string g1(std::string_view rest) { return kKey6 + hex(rest); }
// A Gen2 record of that key: the write mode, the key, then the groups given.
std::string g2(std::string_view mode, std::string_view rest) {
  return std::string(mode) + kKey16 + hex(rest);
}

// ---------------------------------------------------------------- key forms

TEST(KeyForms, KeysDeletionsAndHostEntries) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"6-byte key", key6_hex(kCid, kId), "123456ABCDEF"},
      // A code with its top bit set keeps only its low 24 bits.
      {"6-byte key, negative code", key6_hex(0, -2), "000000FFFFFE"},
      {"16-byte key", key16_hex(kCid, kId), kKey16},
      {"16-byte key, negative code", key16_hex(0, -2), hex("0000000000000000 FEFFFFFFFFFFFFFF")},
      {"delete gen1", delete_key_command(G::Gen1, kId), hex("C600 000000 ABCDEF")},
      {"delete gen1, negative code", delete_key_command(G::Gen1, -2), hex("C600 000000 FFFFFE")},
      {"delete key8", delete_key_command(G::Gen2, kId), hex("C70002 EFCDAB0100000000")},
      // code most significant byte first, then 00
      {"host user", host_user_entry(kId), hex("0000000001ABCDEF 00")},
      {"host user without key", host_user_entry(0), hex("0000000000000000 00")},
      {"host user, negative code", host_user_entry(-2), hex("FFFFFFFFFFFFFFFE 00")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(KeyForms, JournalKeyText) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"123-00045", 0x7B002D},  // 7B, 002D
      {"123-45", 0},            // facility form of another length
      {"123-000450", 0},
      {"999-00001", 0x3E70001},  // 3E7, 0001: 999 * 65536 + 1
      {"123-99999", 0x7B1869F},  // 7B, 1869F: a number past four hex digits shifts the facility
      {"12a-00045", 0x2D},       // a facility that is not a number counts as 0
      {"123-0004x", 0x7B0000},   // a number that is not a number counts as 0
      {"-12-00045", 0x2D},       // a sign is no digit
      {"12345", 12345},
      {"-5", -5},
      {"81985529216486895", 81985529216486895},
      {"12 345", 0},
      {"abc", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(journal_key_code(c.text), c.want) << c.text;
}

// ---------------------------------------------------------------- full upload

// Expires 2031-06-15 at 08:30 (expt 510); access byte 21; flag4 0 (byte FF);
// extcode 1234; first schedule number 5 (FB_GRA id 100) for 2031.
KeyRow base_row() {
  KeyRow r;
  r.id = kId;
  r.cid = kCid;
  r.expd = date(2031, 6, 15);
  r.expt = 510;
  r.flag1 = 0x21;
  r.extcode = 0x1234;
  r.gyear1 = 2031;
  r.graph1 = 100;
  r.gra1 = 5;
  r.graph2 = 101;
  r.dn = r.dnd = 1;
  return r;
}

struct RecordCase {
  const char* what;
  std::function<void(KeyRow&)> change;
  Records gen1;
  Records gen2;
};

// Groups after the key:
//   Gen1: kind or slot (2) | validity: month day hour access minute | flag4 | extcode MSB first
//   Gen2: kind (2) | expiry: year month day hour minute | slots (3) | access | flag4 | extcode
//   LSB first

TEST(FullUploadKeys, RecordsOfBothGenerations) {
  const DbDate never = date(1900, 1, 1);
  const RecordCase cases[] = {
      {"one schedule, expiring in its year",
       [](KeyRow&) {},
       {g1("1F05 060F08211E FF 1234")},
       {g2("00", "00FF 1F060F081E 1F05FF 21 FF 3412")}},
      {"both schedules, never expires: two gen1 records, one gen2",
       [&](KeyRow& r) {
         r.expd = never;
         r.expt.reset();
         r.flag1.reset();  // access byte FF
         r.flag4 = 1;      // byte 00
         r.gyear1 = 2024;
         r.gyear2 = 2025;
         r.gra2 = 6;
       },
       {g1("1805 0C1F17FF3B 00 1234"), g1("1906 0C1F17FF3B 00 1234")},
       {g2("00", "00FF FF0C1F173B 180506 FF 00 3412")}},
      {"expt 1439",
       [](KeyRow& r) { r.expt = 1439; },
       {g1("1F05 060F17213B FF 1234")},
       {g2("00", "00FF 1F060F173B 1F05FF 21 FF 3412")}},
      {"expt -1",
       [](KeyRow& r) { r.expt = -1; },
       {g1("1F05 060F17213B FF 1234")},
       {g2("00", "00FF 1F060F173B 1F05FF 21 FF 3412")}},
      {"expt empty",
       [](KeyRow& r) { r.expt.reset(); },
       {g1("1F05 060F17213B FF 1234")},
       {g2("00", "00FF 1F060F173B 1F05FF 21 FF 3412")}},
      {"first schedule of an earlier year: year-end validity, expiry from the date",
       [](KeyRow& r) { r.gyear1 = 2030; },
       {g1("1E05 0C1F17213B FF 1234")},
       {g2("00", "00FF 1F060F081E 1E05FF 21 FF 3412")}},
      {"expiring before its first schedule's year", [](KeyRow& r) { r.gyear1 = 2032; }, {}, {}},
      {"both schedules, expiring in the second's year",
       [](KeyRow& r) {
         r.gyear1 = 2030;
         r.gyear2 = 2031;
         r.gra2 = 6;
       },
       {g1("1E05 0C1F17213B FF 1234"), g1("1F06 060F08211E FF 1234")},
       {g2("00", "00FF 1F060F081E 1E0506 21 FF 3412")}},
      {"second schedule of a later year is left out",
       [](KeyRow& r) {
         r.gyear1 = 2030;
         r.gyear2 = 2032;
         r.gra2 = 6;
       },
       {g1("1E05 0C1F17213B FF 1234")},
       {g2("00", "00FF 1F060F081E 1E05FF 21 FF 3412")}},
      {"second schedule alone (first schedule row missing)",
       [](KeyRow& r) {
         r.gra1 = 0;
         r.gyear2 = 2030;
         r.gra2 = 7;
       },
       {g1("1E07 0C1F17213B FF 1234")},
       {g2("00", "00FF 1F060F081E 1E07FF 21 FF 3412")}},
      {"second schedule alone, of a later year",
       [](KeyRow& r) {
         r.gra1 = 0;
         r.gyear2 = 2032;
         r.gra2 = 7;
       },
       {},
       {}},
      {"any time, never expires",
       [&](KeyRow& r) {
         r.graph1 = ANY_TIME_SCHEDULE;
         r.gra1 = 0;
         r.expd = never;
       },
       {g1("AA00 0C1F17213B FF 1234")},
       {g2("00", "AAFF FF0C1F173B FFFFFF 21 FF 3412")}},
      {"any time, expiring",
       [](KeyRow& r) {
         r.graph1 = ANY_TIME_SCHEDULE;
         r.gra1 = 0;
       },
       {g1("AA1F 060F08211E FF 1234")},
       {g2("00", "AAFF 1F060F081E FFFFFF 21 FF 3412")}},
      {"special key at any time",
       [](KeyRow& r) {
         r.flag2 = 3;
         r.graph1 = ANY_TIME_SCHEDULE;
         r.gra1 = 0;
       },
       {g1("BB03 060F08211E FF 1234")},
       {g2("00", "BB03 1F060F081E FFFFFF 21 FF 3412")}},
      {"special key with a second schedule alone: valid to its expiry",
       [](KeyRow& r) {
         r.flag2 = 3;
         r.gra1 = 0;
         r.gyear2 = 2030;
         r.gra2 = 6;
       },
       {g1("BB03 060F08211E FF 1234")},
       {g2("00", "BB03 1F060F081E FFFFFF 21 FF 3412")}},
      {"special key with a first schedule, never expires",
       [&](KeyRow& r) {
         r.flag2 = 5;
         r.expd = never;
         r.gyear1 = 2024;
       },
       {g1("BB05 0C1F17213B FF 1234")},
       {g2("00", "BB05 FF0C1F173B FFFFFF 21 FF 3412")}},
      {"special key expiring before its first schedule's year",
       [](KeyRow& r) {
         r.flag2 = 3;
         r.gyear1 = 2032;
       },
       {},
       {}},
      {"no schedule and not any time", [](KeyRow& r) { r.gra1 = 0; }, {}, {}},
      {"blocked", [](KeyRow& r) { r.fblock = 1; }, {}, {}},
      {"assignment for another key number of the owner", [](KeyRow& r) { r.dnd = 2; }, {}, {}},
      {"key code 0", [](KeyRow& r) { r.id = 0; }, {}, {}},
  };
  for (const RecordCase& c : cases) {
    KeyRow r = base_row();
    c.change(r);
    EXPECT_EQ(full_upload_key_records(G::Gen1, r), c.gen1) << c.what;
    EXPECT_EQ(full_upload_key_records(G::Gen2, r), c.gen2) << c.what;
  }
}

TEST(FullUploadKeys, VisitorRecordsAndLists) {
  // no control code; CC 00; year end with access byte FF; flag4 byte FF
  EXPECT_EQ(full_upload_visitor_record(G::Gen1, {kId, 0x1234}),
            hex("000000 ABCDEF CC00 0C1F17FF3B FF 1234"));
  // mode 00; no control code; CC FF; never expires; no slots; access FF; flag4 FF
  EXPECT_EQ(full_upload_visitor_record(G::Gen2, {kId, 0x1234}),
            hex("00 0000000000000000 EFCDAB0100000000 CCFF FF0C1F173B FFFFFF FF FF 3412"));
  EXPECT_EQ(full_upload_visitor_record(G::Gen1, {0, 1}), "");
  EXPECT_EQ(full_upload_visitor_record(G::Gen2, {0, 1}), "");

  using V = std::vector<VisitorKey>;
  EXPECT_EQ(merge_visitor_keys({}, V{{3, 30}, {3, 30}}), (V{{3, 30}, {3, 30}}));
  EXPECT_EQ(merge_visitor_keys(V{{1, 10}}, {}), (V{{1, 10}}));
  // Keys linked by scheme come first; the scheme's own follow when new, each once.
  EXPECT_EQ(merge_visitor_keys(V{{1, 10}, {2, 20}, {1, 10}}, V{{3, 30}, {2, 21}, {4, 40}, {3, 31}}),
            (V{{1, 10}, {2, 20}, {1, 10}, {3, 30}, {4, 40}}));
}

// ---------------------------------------------------------------- journal run

const DbDate kToday = date(2030, 3, 10);

// The base row with the first schedule for 2030 and a second, number 6
// (FB_GRA id 101), for 2031: both of this year or later.
KeyRow journal_row() {
  KeyRow r = base_row();
  r.gyear1 = 2030;
  r.gyear2 = 2031;
  r.gra2 = 6;
  return r;
}

TEST(JournalKeys, RecordsOfBothGenerations) {
  const RecordCase cases[] = {
      {"visitor key keeps its control code and flag4",
       [](KeyRow& r) {
         r.flag3 = 1;
         r.flag4 = 1;
       },
       {g1("CC00 0C1F17FF3B 00 1234")},
       {g2("01", "CCFF FF0C1F173B FFFFFFFF 00 3412")}},
      {"special key",
       [](KeyRow& r) { r.flag2 = 2; },
       {g1("BB02 0C1F17FF3B FF 1234")},
       {g2("01", "BB02 FF0C1F173B FFFFFFFF FF 3412")}},
      {"both slots, expiring in the second's year",
       [](KeyRow&) {},
       {g1("1E05 0C1F17213B FF 1234"), g1("1F06 060F08211E FF 1234")},
       {g2("01", "00FF 1F060F081E 1E0506 21 FF 3412")}},
      {"second slot of a past year, expiring after the first's",
       [](KeyRow& r) { r.gyear2 = 2029; },
       {g1("1E05 0C1F17213B FF 1234")},
       {g2("01", "00FF FF0C1F173B 1E05FF 21 FF 3412")}},
      {"first slot of a past year",
       [](KeyRow& r) { r.gyear1 = 2029; },
       {g1("1F06 060F08211E FF 1234")},
       {g2("01", "00FF 1F060F081E 1F06FF 21 FF 3412")}},
      {"expiring before both slots' years",
       [](KeyRow& r) {
         r.gyear1 = 2032;
         r.gyear2 = 2033;
       },
       {},
       {}},
      {"expiring today",
       [](KeyRow& r) {
         r.expd = kToday;
         r.gyear2 = 2030;
       },
       {g1("1E05 030A08211E FF 1234"), g1("1E06 030A08211E FF 1234")},
       {g2("01", "00FF 1E030A081E 1E0506 21 FF 3412")}},
      {"expired yesterday",
       [](KeyRow& r) {
         r.expd = date(2030, 3, 9);
         r.gyear2 = 2030;
       },
       {},
       {}},
      {"never expires",
       [](KeyRow& r) {
         r.expd = date(1900, 1, 1);
         r.expt.reset();
         r.flag1.reset();
       },
       {g1("1E05 0C1F17FF3B FF 1234"), g1("1F06 0C1F17FF3B FF 1234")},
       {g2("01", "00FF FF0C1F173B 1E0506 FF FF 3412")}},
      {"a date before 2001 never expires",
       [](KeyRow& r) { r.expd = date(2000, 5, 5); },
       {g1("1E05 0C1F17213B FF 1234"), g1("1F06 0C1F17213B FF 1234")},
       {g2("01", "00FF FF0C1F173B 1E0506 21 FF 3412")}},
      {"schedule rows missing",
       [](KeyRow& r) {
         r.gra1 = 0;
         r.gra2 = 0;
       },
       {},
       {}},
      {"any time, never expires",
       [](KeyRow& r) {
         r.graph1 = ANY_TIME_SCHEDULE;
         r.expd = date(1900, 1, 1);
       },
       {g1("AA00 0C1F17213B FF 1234")},
       {g2("01", "AAFF FF0C1F173B FFFFFF 21 FF 3412")}},
      {"any time, expiring",
       [](KeyRow& r) { r.graph1 = ANY_TIME_SCHEDULE; },
       {g1("AA1F 060F08211E FF 1234")},
       {g2("01", "AAFF 1F060F081E FFFFFF 21 FF 3412")}},
      {"any time, expired",
       [](KeyRow& r) {
         r.graph1 = ANY_TIME_SCHEDULE;
         r.expd = date(2030, 3, 9);
       },
       {},
       {}},
      {"blocked", [](KeyRow& r) { r.fblock = 1; }, {}, {}},
      {"blocked special key",
       [](KeyRow& r) {
         r.fblock = 1;
         r.flag2 = 2;
       },
       {},
       {}},
  };
  for (const RecordCase& c : cases) {
    KeyRow r = journal_row();
    c.change(r);
    EXPECT_EQ(journal_key_records(G::Gen1, r, kToday), c.gen1) << c.what;
    EXPECT_EQ(journal_key_records(G::Gen2, r, kToday), c.gen2) << c.what;
  }
}

TEST(JournalKeys, CommandText) {
  const std::string gen1_delete = hex("C600 000000 ABCDEF");
  const std::string key8_delete = hex("C70002 EFCDAB0100000000");
  const std::string gen1_write =
      "C1A1" + g1("1E05 0C1F17213B FF 1234") + g1("1F06 060F08211E FF 1234");
  const std::string key8_write = "C20003" + g2("01", "00FF 1F060F081E 1E0506 21 FF 3412");
  KeyRow expired = journal_row();
  expired.expd = date(2030, 3, 9);
  struct Case {
    const char* what;
    G gen;
    bool changed;
    std::optional<KeyRow> row;
    std::string want;
  };
  const Case cases[] = {
      {"gen1 write: delete, then write", G::Gen1, true, journal_row(),
       gen1_delete + ";" + gen1_write},
      {"key8 write", G::Gen2, true, journal_row(), key8_write},
      {"gen1 removal", G::Gen1, false, journal_row(), gen1_delete},
      {"key8 removal", G::Gen2, false, journal_row(), key8_delete},
      {"gen1 key not found", G::Gen1, true, std::nullopt, gen1_delete},
      {"key8 key not found", G::Gen2, true, std::nullopt, key8_delete},
      {"gen1 expired", G::Gen1, true, expired, gen1_delete},
      {"key8 expired", G::Gen2, true, expired, key8_delete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(journal_key_command(c.gen, kId, c.changed, c.row, kToday), c.want) << c.what;
  }
}

// ---------------------------------------------------------------- bus key table

std::vector<uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BusKeyTable, BucketsAndSpecialKeyTypes) {
  EXPECT_EQ(crc4_g704(ascii("123456789")), 0x7);  // the catalogue check value of CRC-4/G-704
  EXPECT_EQ(crc4_g704({}), 0x0);
  // 01 00 .. 00: table[1] = 7, then table[7] = C, C -> F, F -> 6, 6 -> B,
  // B -> 3, 3 -> 9, 9 -> D.
  EXPECT_EQ(key_bucket(1), 0xD);
  EXPECT_EQ(key_bucket(0), 0x0);

  const std::map<int32_t, uint8_t> types = {{1, 5}, {2, 6}, {3, 3}, {4, 4},
                                            {5, 2}, {0, 1}, {6, 1}, {-1, 1}};
  for (const auto& [flag2, type] : types) EXPECT_EQ(bus_special_key_type(flag2), type) << flag2;
}

TEST(BusKeyTable, SpecialKeysThenBlocksByBucketThenClose) {
  // Buckets (CRC-4 worked bit by bit over the eight code bytes): 25 -> 0,
  // 2 -> 3; 1, 24, 42, 51, 78, 87 and 0x700 -> 13.
  BusKeySources keys;
  keys.special = {{kId, 1}, {2, 9}, {0, 2}};
  keys.ordinary = {2, 24, 0x700, 42};
  keys.visitor = {25, 51, 78, 87, 1, 0};
  const BusKeyUpload up = bus_key_upload(keys);
  EXPECT_EQ(up.error, "");
  EXPECT_THAT(up.payloads,
              ElementsAre(hex("06010609 05 EFCDAB0100000000"),  // flag2 1 is type 5
                          hex("06010609 01 0200000000000000"),  // any other flag2 is type 1
                          hex("0B01 08 08 1900000000000000"),   // bucket 0
                          hex("0B01 08 08 0200000000000000"),   // bucket 3
                          // bucket 13: seven keys, ordered by their bytes as sent (0x700 first)
                          hex("0B01 08 30 0007000000000000 0100000000000000 1800000000000000"
                              "           2A00000000000000 3300000000000000 4E00000000000000"),
                          hex("0B01 08 08 5700000000000000"), "0B01"));

  BusKeySources special_only;
  special_only.special = {{kId, 4}};
  EXPECT_THAT(bus_key_upload(special_only).payloads,
              ElementsAre(hex("06010609 04 EFCDAB0100000000")));
  EXPECT_THAT(bus_key_upload({}).payloads, IsEmpty());
}

// Key codes with the wanted number of keys in each bucket.
std::vector<int64_t> keys_per_bucket(const std::array<size_t, 16>& wanted) {
  std::array<size_t, 16> have{};
  std::vector<int64_t> out;
  for (int64_t code = 1; out.size() < std::accumulate(wanted.begin(), wanted.end(), size_t{0});
       ++code) {
    const uint8_t b = key_bucket(code);
    if (have[b] < wanted[b]) {
      ++have[b];
      out.push_back(code);
    }
  }
  return out;
}

TEST(BusKeyTable, Capacity) {
  std::array<size_t, 16> full;
  full.fill(BUS_BUCKET_KEYS);
  full[15] += BUS_SHARED_KEYS;  // 15,624 keys, every bucket at least 868: overflow exactly 1,736
  BusKeySources accepted;
  accepted.ordinary = keys_per_bucket(full);
  ASSERT_EQ(accepted.ordinary.size(), BUS_KEYS_MAX);
  accepted.special = {{kId, 1}};
  const BusKeyUpload up = bus_key_upload(accepted);
  EXPECT_EQ(up.error, "");
  // 1 special key; 145 blocks (144 of six, one of four) for each 868-key
  // bucket, 434 of six for bucket 15; the closing block.
  ASSERT_EQ(up.payloads.size(), 1 + 15 * 145 + 434 + 1);
  uint8_t last_bucket = 0;
  for (size_t i = 1; i + 1 < up.payloads.size(); ++i) {
    const std::string& p = up.payloads[i];
    std::optional<uint8_t> bucket;
    for (size_t at = 8; at < p.size(); at += 16) {
      const uint8_t b = key_bucket(
          static_cast<int64_t>(std::stoull(reverse_hex_bytes(p.substr(at, 16)), nullptr, 16)));
      if (bucket) {
        EXPECT_EQ(b, *bucket) << "block " << i << " mixes buckets";
      }
      bucket = b;
    }
    EXPECT_GE(*bucket, last_bucket) << "block " << i;
    last_bucket = *bucket;
  }

  std::array<size_t, 16> one_short = full;
  one_short[14] -= 1;
  one_short[15] += 1;  // still 15,624 keys, overflow 1,737
  BusKeySources crc;
  crc.ordinary = keys_per_bucket(one_short);
  crc.special = {{kId, 1}};
  const BusKeyUpload crc_up = bus_key_upload(crc);
  EXPECT_EQ(crc_up.error, "][CRC OVERFLOW]");
  EXPECT_THAT(crc_up.payloads, IsEmpty());

  BusKeySources too_many = accepted;
  too_many.visitor = {accepted.ordinary.back() + 1000000};
  const BusKeyUpload many_up = bus_key_upload(too_many);
  EXPECT_EQ(many_up.error, "][KEYS OVERFLOW]");
  EXPECT_THAT(many_up.payloads, IsEmpty());
}

// ---------------------------------------------------------------- selections

constexpr std::string_view kDvs = "000B3C000001";
constexpr std::string_view kOther = "000B3C000002";

// A new installation's main database after the schema upgrade, with the keys,
// access schemes and assignments of two controllers.
class KeySelections : public ::testing::Test {
 protected:
  KeySelections() {
    db_ = std::make_unique<Attachment>(installation_.main());
    fill();
  }

  struct Key {
    int64_t id;
    int64_t cid;
    DbValue guid;
    DbValue dn;
    int32_t fblock;
    DbDate expd;
    DbValue expt;
    DbValue flag1;
    int32_t flag2;
    DbValue flag3;
    int32_t flag4;
    int32_t extcode;
    DbValue odo;
  };
  void key(const Key& k) {
    db_->autocommit(
        "INSERT INTO fb_key (id,cid,guid,dn,fblock,expd,expt,flag1,flag2,flag3,flag4,extcode,odo) "
        "VALUES (:id,:cid,:guid,:dn,:fblock,:expd,:expt,:flag1,:flag2,:flag3,:flag4,:extcode,:odo)",
        {{"id", k.id},
         {"cid", k.cid},
         {"guid", k.guid},
         {"dn", k.dn},
         {"fblock", k.fblock},
         {"expd", k.expd},
         {"expt", k.expt},
         {"flag1", k.flag1},
         {"flag2", k.flag2},
         {"flag3", k.flag3},
         {"flag4", k.flag4},
         {"extcode", k.extcode},
         {"odo", k.odo}});
  }
  void assign(int64_t user, int64_t scheme, int32_t gyear1, int64_t graph1, DbValue gyear2,
              DbValue graph2, int32_t key_number) {
    db_->autocommit(
        "INSERT INTO fb_tdg (userid,td,gyear1,graph1,gyear2,graph2,flag1) "
        "VALUES (:u,:td,:gy1,:g1,:gy2,:g2,:f1)",
        {{"u", user},
         {"td", scheme},
         {"gy1", gyear1},
         {"g1", graph1},
         {"gy2", gyear2},
         {"g2", graph2},
         {"f1", key_number}});
  }
  void insert(std::string_view sql, const DbParams& params) { db_->autocommit(sql, params); }

  void fill() {
    // Scheme 10 grants access at the controller, 20 at the other one.
    insert("INSERT INTO fb_odo2 (ob,kont) VALUES (:ob,:kont)", {{"ob", 10}, {"kont", kDvs}});
    insert("INSERT INTO fb_odo2 (ob,kont) VALUES (:ob,:kont)", {{"ob", 20}, {"kont", kOther}});
    insert("INSERT INTO fb_gra (id,id2) VALUES (:id,:id2)", {{"id", 100}, {"id2", 5}});
    insert("INSERT INTO fb_gra (id,id2) VALUES (:id,:id2)", {{"id", 101}, {"id2", 6}});

    const DbDate valid = date(2099, 12, 31);
    const DbNull null = nullptr;
    // 1001: never expires, both schedules; also assigned at the other controller.
    key({1001, kCid, 1, 1, 0, date(1900, 1, 1), null, null, 0, 0, 0, 0x1234, null});
    assign(1, 10, 2024, 100, 2025, 101, 1);
    assign(1, 20, 2024, 100, 2025, 101, 1);
    // 1002: expired.
    key({1002, 0, 2, 1, 0, date(2000, 1, 1), 600, 7, 0, 0, 0, 0, null});
    assign(2, 10, 2024, 100, null, null, 1);
    // 1003: blocked.
    key({1003, 0, 3, 1, 1, valid, 600, 7, 0, 0, 0, 0, null});
    assign(3, 10, 2024, 100, null, null, 1);
    // 1004: special key number 2 of its owner, at any time; the owner's other
    // assignment is for key number 1.
    key({1004, 44, 4, 2, 0, valid, 600, 7, 3, 0, 1, 4, null});
    assign(4, 10, 0, 8888, null, null, 2);
    assign(4, 10, 2099, 100, null, null, 1);
    // 1010: flag3 empty.
    key({1010, 0, 10, 1, 0, valid, 600, 7, 0, null, 0, 0, null});
    assign(10, 10, 2099, 101, null, null, 1);
    // 1008: only at the other controller.
    key({1008, 0, 8, 1, 0, valid, 600, 7, 0, 0, 0, 0, null});
    assign(8, 20, 2099, 100, null, null, 1);
    // Visitor keys: 1005 by its own scheme, 1006 linked, 1007 both, 1009 linked
    // at the other controller.
    key({1005, 5, 0, null, 0, valid, null, null, 0, 1, 0, 55, 10});
    key({1006, 0x0A0B0C, 0, null, 0, valid, null, null, 0, 1, 1, 77, null});
    key({1007, 0, 0, null, 0, valid, null, null, 0, 1, 0, 71, 10});
    key({1009, 0, 0, null, 0, valid, null, null, 0, 1, 0, 0, null});
    for (const auto& [odo, keyid] :
         std::initializer_list<std::pair<int32_t, int32_t>>{{10, 1006}, {10, 1007}, {20, 1009}}) {
      insert("INSERT INTO fb_gkey_odo (odo,keyid) VALUES (:odo,:keyid)",
             {{"odo", odo}, {"keyid", keyid}});
    }
    // Host users: user 1, a user without keys, and one of the other controller.
    for (const auto& [dvs, usr] : std::initializer_list<std::pair<std::string_view, int32_t>>{
             {kDvs, 1}, {kDvs, 77}, {kOther, 2}}) {
      insert("INSERT INTO fb_hst (dvs,usr) VALUES (:dvs,:usr)", {{"dvs", dvs}, {"usr", usr}});
    }
  }
  using DbNull = std::nullptr_t;

  testing::Installation installation_;
  std::unique_ptr<Attachment> db_;
};

TEST_F(KeySelections, FullUploadTakesUsableKeysOfTheControllersSchemes) {
  std::vector<KeyRow> rows = select_full_upload_keys(*db_, kDvs);
  std::sort(rows.begin(), rows.end(), [](const KeyRow& a, const KeyRow& b) {
    return std::pair{a.id, a.dnd} < std::pair{b.id, b.dnd};
  });
  KeyRow k1;
  k1.id = 1001;
  k1.cid = kCid;
  k1.expd = date(1900, 1, 1);
  k1.extcode = 0x1234;
  k1.gyear1 = 2024;
  k1.gyear2 = 2025;
  k1.graph1 = 100;
  k1.gra1 = 5;
  k1.gra2 = 6;
  k1.dn = k1.dnd = 1;
  KeyRow k4;  // both assignments come; the one for key number 1 gives no record
  k4.id = 1004;
  k4.cid = 44;
  k4.expd = date(2099, 12, 31);
  k4.expt = 600;
  k4.flag1 = 7;
  k4.flag2 = 3;
  k4.flag4 = 1;
  k4.extcode = 4;
  k4.dn = 2;
  KeyRow k4_other = k4;
  k4_other.gyear1 = 2099;
  k4_other.graph1 = 100;
  k4_other.gra1 = 5;
  k4_other.dnd = 1;
  k4.graph1 = ANY_TIME_SCHEDULE;
  k4.dnd = 2;
  KeyRow k10;  // flag3 empty counts as an employee key
  k10.id = 1010;
  k10.expd = date(2099, 12, 31);
  k10.expt = 600;
  k10.flag1 = 7;
  k10.gyear1 = 2099;
  k10.graph1 = 101;
  k10.gra1 = 6;
  k10.dn = k10.dnd = 1;
  EXPECT_THAT(rows, ElementsAre(k1, k4_other, k4, k10));
  EXPECT_THAT(full_upload_key_records(G::Gen1, k4_other), IsEmpty());

  EXPECT_THAT(
      select_visitor_keys(*db_, kDvs),
      UnorderedElementsAre(VisitorKey{1005, 55}, VisitorKey{1006, 77}, VisitorKey{1007, 71}));
  EXPECT_THAT(select_visitor_keys(*db_, "000B3C000009"), IsEmpty());
}

TEST_F(KeySelections, JournalFindsTheKeyAsItStandsForTheController) {
  KeyRow linked;  // from the visitor link: its control code, flag4, extcode
  linked.id = 1006;
  linked.cid = 0x0A0B0C;
  linked.expd = date(2099, 12, 31);
  linked.flag3 = 1;
  linked.flag4 = 1;
  linked.extcode = 77;
  EXPECT_EQ(select_journal_key(*db_, 1006, kDvs), linked);

  KeyRow own;  // a visitor key by its own scheme, through the second selection
  own.id = 1005;
  own.cid = 5;
  own.expd = date(2099, 12, 31);
  own.flag3 = 1;
  own.extcode = 55;
  EXPECT_EQ(select_journal_key(*db_, 1005, kDvs), own);

  KeyRow k1;
  k1.id = 1001;
  k1.cid = kCid;
  k1.expd = date(1900, 1, 1);
  k1.extcode = 0x1234;
  k1.gyear1 = 2024;
  k1.gyear2 = 2025;
  k1.graph1 = 100;
  k1.graph2 = 101;
  k1.gra1 = 5;
  k1.gra2 = 6;
  k1.dn = k1.dnd = 1;
  EXPECT_EQ(select_journal_key(*db_, 1001, kDvs), k1);

  // The assignment for the key's own number decides.
  const std::optional<KeyRow> special = select_journal_key(*db_, 1004, kDvs);
  ASSERT_TRUE(special.has_value());
  EXPECT_EQ(special->graph1, ANY_TIME_SCHEDULE);
  EXPECT_EQ(special->flag2, 3);
  EXPECT_EQ(special->dnd, 2);

  // Expired and blocked keys are found; their records decide.
  const std::optional<KeyRow> expired = select_journal_key(*db_, 1002, kDvs);
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->expd, date(2000, 1, 1));
  const std::optional<KeyRow> blocked = select_journal_key(*db_, 1003, kDvs);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->fblock, 1);

  EXPECT_EQ(select_journal_key(*db_, 1008, kDvs), std::nullopt);  // the other controller's
  EXPECT_EQ(select_journal_key(*db_, 1009, kDvs), std::nullopt);
  EXPECT_EQ(select_journal_key(*db_, 9999, kDvs), std::nullopt);
}

// The selections as a new installation's schema had them, each testing every
// assignment or key against the controller's schemes.
constexpr std::string_view kPlainFullUploadKeys =
    "SELECT b.fblock, b.id,b.expd,a.gyear1,a.gyear2,c.id2 as gra1,d.id2 as gra2,a.graph1,"
    "b.flag1,b.expt, b.flag2, b.flag3, b.flag4, b.cid, b.extcode, b.dn, a.flag1 as dnd  "
    "FROM fb_tdg a left join fb_key b on (b.guid=a.userid) left join fb_gra c on "
    "(c.id=a.graph1) left join fb_gra d on (d.id=a.graph2) WHERE a.td in (SELECT ob FROM "
    "fb_odo2 where kont=:kont) AND b.fblock=0 AND ((b.flag3=0) or (b.flag3 is null)) AND "
    "((EXTRACT (YEAR FROM b.expd)=1900) OR (b.expd>CURRENT_DATE))";
constexpr std::string_view kPlainLinkedVisitors =
    "SELECT b.id, b.extcode FROM fb_gkey_odo a LEFT JOIN fb_key b ON (b.id=a.keyid) WHERE "
    "a.odo in (SELECT ob FROM fb_odo2 where kont=:kont) AND b.flag3=1 AND b.id is not null";
constexpr std::string_view kPlainOwnSchemeVisitors =
    "SELECT id,extcode FROM fb_key WHERE odo in (SELECT ob FROM fb_odo2 where kont=:kont) and "
    "flag3=1 and id is not null";
constexpr std::string_view kPlainBusSpecialKeys =
    "select a.id,a.flag2 from fb_key a left join fb_tdg b ON (a.guid=b.userid) where "
    "b.td in (SELECT c.ob FROM fb_odo2 c WHERE c.kont=:dvs) AND a.flag2>0 AND b.flag1=a.dn";
constexpr std::string_view kPlainBusOrdinaryKeys =
    "SELECT a.id FROM fb_key a left join fb_tdg b ON (a.guid=b.userid) where b.td in (SELECT "
    "c.ob FROM fb_odo2 c WHERE c.kont=:dvs) AND a.flag3=0 AND a.flag2=0 AND b.flag1=a.dn AND "
    "a.fblock=0 AND ((EXTRACT (YEAR FROM a.expd)=1900) OR (a.expd>CURRENT_DATE))";
constexpr std::string_view kPlainBusVisitorKeys =
    "SELECT keyid FROM fb_gkey_odo where odo in (SELECT c.ob FROM fb_odo2 c WHERE c.kont=:dvs)";

// The two statements that looked up a journal's key before one did both: a
// visitor key linked to one of the controller's schemes, and only when there
// was none, the key with its schemes and assignments.
constexpr std::string_view kTwoStepJournalVisitor =
    "SELECT b.fblock, b.expd, b.extcode, b.cid, b.flag4  FROM fb_gkey_odo a LEFT JOIN fb_key b "
    "ON (b.id=a.keyid) WHERE a.keyid=:key AND a.odo in (SELECT ob FROM fb_odo2 where "
    "kont=:dvs) AND b.flag3=1";
constexpr std::string_view kTwoStepJournalKey =
    "select a.fblock, a.expd, a.flag1, a.flag2, a.flag3, a.flag4, a.extcode, a.odo, a.cid, "
    "a.expt, b.gyear1, b.gyear2, b.graph1, b.graph2, d.id2 as gr1id, e.id2 as gr2id, a.dn, "
    "b.flag1 as dnd from fb_key a left join fb_tdg b ON (b.userid=a.guid) left join fb_odo2 c "
    "ON (c.ob=b.td or c.ob=a.odo) left join fb_gra d ON (d.id=b.graph1) left join fb_gra e ON "
    "(e.id=b.graph2) WHERE a.flag3+a.guid>0 AND c.kont=:dvs AND a.id=:key";

constexpr const char* kUploadIndexes[] = {"FB_ODO2_KONT_IDX", "FB_ODO2_OB_IDX",    "FB_TDG_TD_IDX",
                                          "FB_TDG_USERID_IDX", "FB_KEY_GUID_IDX",  "FB_KEY_ODO_IDX",
                                          "FB_GKEY_ODO_ODO_IDX", "FB_GRA_ID_IDX"};

// Controllers of both generations whose schemes give rows of every shape.
class KeySelectionShapes : public KeySelections {
 protected:
  KeySelectionShapes() { fill_shapes(); }

  void set_upload_indexes(bool active) {
    for (const char* index : kUploadIndexes) {
      db_->autocommit("ALTER INDEX " + std::string(index) + (active ? " ACTIVE" : " INACTIVE"));
    }
  }

  void fill_shapes() {
    const DbDate valid = date(2099, 12, 31);
    const DbNull null = nullptr;
    // Rows made in an order of their own, so that the order they lie in is
    // neither that of their ids nor that of their users.
    assign(17, 30, 0, 8888, null, null, 1);
    key({1017, 0, 17, 1, 0, valid, null, 3, 2, 0, 0, 0, null});  // special key at any time
    insert("INSERT INTO fb_odo2 (ob,kont) VALUES (:ob,:kont)", {{"ob", 10}, {"kont", kDvs}});  // linked twice
    insert("INSERT INTO fb_odo2 (ob,kont) VALUES (:ob,:kont)", {{"ob", 30}, {"kont", kDvs}});
    insert("INSERT INTO fb_odo2 (ob,kont) VALUES (:ob,:kont)", {{"ob", null}, {"kont", kDvs}});
    insert("INSERT INTO fb_odo2 (ob,kont) VALUES (:ob,:kont)", {{"ob", 30}, {"kont", third}});
    insert("INSERT INTO fb_odo2 (ob,kont) VALUES (:ob,:kont)", {{"ob", 20}, {"kont", third}});
    // 1011: on two schemes of the controller, both schedules, one of them a
    // schedule id that two rows share.
    assign(11, 30, 2099, 101, 2099, 100, 1);
    insert("INSERT INTO fb_gra (id,id2) VALUES (:id,:id2)", {{"id", 101}, {"id2", 9}});
    key({1011, 11, 11, 1, 0, date(1900, 1, 1), 720, null, 0, 0, 0, 0, null});
    assign(11, 10, 2099, 100, null, null, 1);
    db_->autocommit("INSERT INTO fb_tdg (userid,gyear1,graph1,flag1) VALUES (12,2099,100,1)");  // no scheme
    assign(13, 30, 2099, 100, null, null, 1);    // no key
    key({1016, 0, 16, 1, 0, valid, null, null, 0, 0, 0, 0, null});
    db_->autocommit("UPDATE fb_key SET fblock=NULL WHERE id=1016");
    assign(16, 30, 2099, 100, null, null, 1);
    key({0, 0, 15, 1, 0, valid, null, null, 0, 0, 0, 0, null});  // code 0
    assign(15, 30, 2099, 100, null, null, 1);
    key({1014, 0, 14, 2, 0, valid, null, null, 0, 0, 0, 0, null});  // the owner's second key
    key({1015, 0, 14, 1, 0, date(2001, 1, 1), null, null, 0, 0, 0, 0, null});
    assign(14, 30, 2099, 101, null, null, 2);
    db_->autocommit("INSERT INTO fb_key (guid,flag3,odo,fblock) VALUES (0,1,30,0)");  // a visitor without code
    key({1012, 0, 0, null, 0, valid, null, null, 0, 1, 0, 12, 30});
    for (const auto& [odo, keyid] : std::initializer_list<std::pair<int32_t, int32_t>>{
             {30, 1005}, {10, 1001}, {30, 424242}, {30, 1012}, {30, 1007}}) {
      insert("INSERT INTO fb_gkey_odo (odo,keyid) VALUES (:odo,:keyid)", {{"odo", odo}, {"keyid", keyid}});
    }
  }

  const std::string third = "000B3A000003";  // a controller of the other generation
  const std::vector<std::string> controllers = {std::string(kDvs), std::string(kOther), third, "000B3C000009"};
  // Every kind of key of the fixture, one missing and code 0.
  const std::vector<int64_t> codes = {0, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1011, 1012, 1014, 1017, 424242};
};

// The selections by joins give what the plain ones gave on a schema without
// the upload indexes, row for row and in the same order: the order in which
// the records go out, and for a key of a journal row, which row decides.
TEST_F(KeySelectionShapes, JoinedSelectionsGiveThePlainSelectionsRowsInTheirOrder) {
  struct Case {
    std::string name;
    std::string_view plain;
    std::string_view joined;
    DbParams params;
  };
  std::vector<Case> cases;
  for (const std::string& dvs : controllers) {
    const DbParams kont{{"kont", dvs}};
    const DbParams of{{"dvs", dvs}};
    cases.push_back({"keys of " + dvs, kPlainFullUploadKeys, key_sql::full_upload_keys, kont});
    cases.push_back({"linked visitors of " + dvs, kPlainLinkedVisitors, key_sql::linked_visitors, kont});
    cases.push_back({"own-scheme visitors of " + dvs, kPlainOwnSchemeVisitors, key_sql::own_scheme_visitors, kont});
    cases.push_back({"bus special keys of " + dvs, kPlainBusSpecialKeys, key_sql::bus_special_keys, of});
    cases.push_back({"bus keys of " + dvs, kPlainBusOrdinaryKeys, key_sql::bus_ordinary_keys, of});
    cases.push_back({"bus visitors of " + dvs, kPlainBusVisitorKeys, key_sql::bus_visitor_keys, of});
    cases.push_back({"host users of " + dvs, key_sql::host_users, key_sql::host_users, of});
    for (const int64_t code : codes) {
      const DbParams key{{"key", code}, {"dvs", dvs}};
      cases.push_back({"journal key " + std::to_string(code) + " at " + dvs, key_sql::journal_key,
                       key_sql::journal_key, key});
    }
  }

  std::vector<testing::TextRows> joined;
  for (const Case& c : cases) joined.push_back(testing::text_rows(*db_, c.joined, c.params));
  set_upload_indexes(false);
  size_t rows = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(joined[i], testing::text_rows(*db_, cases[i].plain, cases[i].params)) << cases[i].name;
    rows += joined[i].size();
  }
  // The fixture holds what it should: among the controller's 13 key rows
  // 1011 comes once per scheme, and twice more where a schedule id is shared.
  EXPECT_EQ(joined[0].size(), 13u);
  EXPECT_GT(rows, 60u);
}

// The one statement of a journal's key gives the rows of the two it replaces,
// each kind in its order: the linked visitor rows in the columns the first
// one had, then the key's rows as the second one gave them; with and without
// the upload indexes.
TEST_F(KeySelectionShapes, TheJournalKeyStatementGivesTheRowsOfTheTwoItReplaces) {
  // The old rows in the new statement's columns.
  const auto two_step = [&](const DbParams& params) {
    testing::TextRows out;
    for (const auto& v : testing::text_rows(*db_, kTwoStepJournalVisitor, params)) {
      // fblock, expd, extcode, cid, flag4
      std::vector<std::string> row(19, "<null>");
      row[0] = "1";
      row[1] = v[0];
      row[2] = v[1];
      row[7] = v[2];
      row[9] = v[3];
      row[6] = v[4];
      out.push_back(row);
    }
    for (const auto& k : testing::text_rows(*db_, kTwoStepJournalKey, params)) {
      std::vector<std::string> row{"2"};
      row.insert(row.end(), k.begin(), k.end());
      out.push_back(row);
    }
    return out;
  };
  std::map<std::string, size_t> kinds;  // rows of each kind over all cases
  for (const bool indexes : {true, false}) {
    set_upload_indexes(indexes);
    for (const std::string& dvs : controllers) {
      for (const int64_t code : codes) {
        const DbParams params{{"key", code}, {"dvs", dvs}};
        const testing::TextRows one = testing::text_rows(*db_, key_sql::journal_key, params);
        EXPECT_EQ(one, two_step(params)) << code << " at " << dvs << (indexes ? "" : ", no indexes");
        for (const auto& row : one) ++kinds[row[0]];
      }
    }
  }
  // The fixture holds both kinds, and keys that have both.
  EXPECT_GT(kinds["1"], 4u);
  EXPECT_GT(kinds["2"], 20u);
}

TEST_F(KeySelections, HostUsersAndBusKeys) {
  EXPECT_THAT(select_host_user_codes(*db_, kDvs), UnorderedElementsAre(1001, 0));

  const BusKeySources bus = select_bus_keys(*db_, kDvs);
  EXPECT_THAT(bus.special, ElementsAre(BusSpecialKey{1004, 3}));
  EXPECT_THAT(bus.ordinary, ElementsAre(1001));  // flag3 must be 0 here
  EXPECT_THAT(bus.visitor, UnorderedElementsAre(1006, 1007));
}

}  // namespace
}  // namespace orvalis
