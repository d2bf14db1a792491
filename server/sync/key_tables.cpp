/*
 * Turns key rows into the hex records and commands a controller is sent, and key codes into the
 * hashed table of a bus controller. The full upload and the journal run follow the same path:
 * values_of derives the expiry values, the schedule slots are chosen, and gen1_record or
 * gen2_record lays out the bytes. journal_key_command then decides between deleting and writing,
 * based on whether any record came out. bus_key_upload stands apart: it hashes codes into buckets,
 * checks the limits, sorts and cuts blocks. Nothing is kept between calls, so each result depends
 * on the arguments alone.
 */
#include "sync/key_tables.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "controllers/protocol/packet.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low `size` bytes and drops the higher ones: 0x123456789 with size 3 gives 45 67 89.
void put_be(Bytes& out, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The same low bytes in the opposite order: 0x123456789 with size 8 gives 89 67 45 23 01 00 00 00.
void put_le(Bytes& out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put(Bytes& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }

Bytes key6(int64_t cid, int64_t id) {
  Bytes b;
  put_be(b, static_cast<uint64_t>(cid), 3);
  put_be(b, static_cast<uint64_t>(id), 3);
  return b;
}

Bytes key16(int64_t cid, int64_t id) {
  Bytes b;
  put_le(b, static_cast<uint64_t>(cid), 8);
  put_le(b, static_cast<uint64_t>(id), 8);
  return b;
}

// Month, day, hour, access byte, minute: the validity bytes of a Gen1 record.
using Validity = std::array<uint8_t, 5>;
// Year - 2000, month, day, hour, minute: the expiry bytes of a Gen2 record.
using Expiry = std::array<uint8_t, 5>;
// Year byte FF, then 31 December 23:59.
constexpr Expiry kNeverExpires = {0xFF, 0x0C, 0x1F, 0x17, 0x3B};

// 31 December 23:59, with the access byte between hour and minute. The array has no year; in a
// scheduled record the slot's year byte supplies it.
Validity year_end(uint8_t access) { return {0x0C, 0x1F, 0x17, access, 0x3B}; }

// What every record of one key row derives from its expiry columns.
struct KeyValues {
  bool never = true;  // the key never expires
  int year = 1899;    // Y
  uint8_t access = 0xFF;
  uint8_t hour = 23;
  uint8_t minute = 59;
  uint8_t flag4_byte = 0xFF;
  uint16_t extcode = 0;
  Validity expiry_validity{};
  Expiry expiry = kNeverExpires;
};

// expiry_validity stays all zero for a key that never expires, so callers must look at `never`
// before they use it.
KeyValues values_of(const KeyRow& r) {
  KeyValues v;
  v.access = static_cast<uint8_t>(r.flag1.value_or(0xFF));
  // An hour past 23 means nothing to a controller, so a value outside the day
  // is taken like an empty one.
  if (r.expt && *r.expt >= 0 && *r.expt < 24 * 60) {
    // 485 minutes become 8:05 and 1439 become 23:59; -1 or 1440 leave the default 23:59.
    v.hour = static_cast<uint8_t>(*r.expt / 60);
    v.minute = static_cast<uint8_t>(*r.expt % 60);
  }
  v.flag4_byte = r.flag4 == 1 ? 0x00 : 0xFF;
  v.extcode = static_cast<uint16_t>(r.extcode);
  // A NULL date reads as the zero date (1899), which never expires.
  if (r.expd) v.year = static_cast<int>(r.expd->year());
  // Dates up to the end of 2000 count as no expiry, which covers the 1900 dates. The year byte of
  // a key that does expire is therefore at least 1.
  v.never = v.year < 2001;
  if (!v.never) {
    const auto month = static_cast<uint8_t>(static_cast<unsigned>(r.expd->month()));
    const auto day = static_cast<uint8_t>(static_cast<unsigned>(r.expd->day()));
    v.expiry_validity = {month, day, v.hour, v.access, v.minute};
    v.expiry = {static_cast<uint8_t>(v.year - 2000), month, day, v.hour, v.minute};
  }
  return v;
}

uint8_t year_byte(int year) { return static_cast<uint8_t>(year - 2000); }

// Gen1: key, two bytes of kind or slot, validity, flag4 byte, extcode most
// significant first.
std::string gen1_record(const Bytes& key, uint8_t b6, uint8_t b7, const Validity& validity,
                        const KeyValues& v) {
  // 6 key bytes, 2, 5, 1 and 2 make the 16 bytes of a record.
  Bytes b = key;
  put(b, {b6, b7});
  b.insert(b.end(), validity.begin(), validity.end());
  b.push_back(v.flag4_byte);
  put_be(b, v.extcode, 2);
  return bytes_to_hex(b);
}

// Gen2: write mode, key, kind bytes, expiry, the three slot bytes, access
// byte, flag4 byte, extcode least significant first.
std::string gen2_record(uint8_t mode, const Bytes& key, uint8_t kind, uint8_t b18,
                        const Expiry& expiry, const std::array<uint8_t, 3>& slots, uint8_t access,
                        uint8_t flag4_byte, uint16_t extcode) {
  // 1 mode byte, 16 key bytes, 2, 5, 3, 2 and 2 make the 31 bytes of a record.
  Bytes b{mode};
  b.insert(b.end(), key.begin(), key.end());
  put(b, {kind, b18});
  b.insert(b.end(), expiry.begin(), expiry.end());
  b.insert(b.end(), slots.begin(), slots.end());
  put(b, {access, flag4_byte});
  put_le(b, extcode, 2);
  return bytes_to_hex(b);
}

// Gen1 writes the special, visitor and any-time kinds in the first byte after the key. A scheduled
// Gen1 key has its year byte there instead, so KIND_SCHEDULED appears in Gen2 records only.
constexpr uint8_t KIND_SCHEDULED = 0x00;
constexpr uint8_t KIND_ANY_TIME = 0xAA;
constexpr uint8_t KIND_SPECIAL = 0xBB;
constexpr uint8_t KIND_VISITOR = 0xCC;
constexpr uint8_t MODE_FULL = 0x00;
constexpr uint8_t MODE_JOURNAL = 0x01;

// Decimal digits, with a minus sign in front only when `allow_sign`;
// anything else is no number.
std::optional<int64_t> decimal(std::string_view text, bool allow_sign) {
  if (text.empty() || (!allow_sign && text.front() == '-')) return std::nullopt;
  int64_t value = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12a" is no number, and neither is a value beyond int64_t.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---------------------------------------------------------------- key forms

std::string key6_hex(int64_t cid, int64_t id) { return bytes_to_hex(key6(cid, id)); }

std::string key16_hex(int64_t cid, int64_t id) { return bytes_to_hex(key16(cid, id)); }

std::string delete_key_command(Generation gen, int64_t id) {
  Bytes b;
  if (gen == Generation::Gen1) {
    put_be(b, static_cast<uint64_t>(id), 3);  // "C600000000" holds the leading 00 00 00
  } else {
    put_le(b, static_cast<uint64_t>(id), 8);
  }
  return delete_key_payload(gen, bytes_to_hex(b));
}

std::string host_user_entry(int64_t code) {
  Bytes b;
  put_be(b, static_cast<uint64_t>(code), 8);
  b.push_back(0x00);
  return bytes_to_hex(b);
}

int64_t journal_key_code(std::string_view text) {
  // The length test comes first so that text[3] exists. A negative code such as "-12" does not
  // match and is read as a decimal below.
  if (text.size() >= 4 && text[3] == '-') {
    if (text.size() != 9) return 0;
    const int64_t facility = decimal(text.substr(0, 3), false).value_or(0);
    const int64_t number = decimal(text.substr(4), false).value_or(0);
    // The facility's hex digits followed by at least four of the number's:
    // facility * 65536 + number while the number fits four digits.
    char hex[32];
    // "012-34567" gives 0C and 8707, read as 0x0C8707 = 820999. A number of 70000 needs five
    // digits, 11170, and pushes the facility one hex digit further left. The largest parts, 999
    // and 99999, give eight digits.
    std::snprintf(hex, sizeof hex, "%02llX%04llX", static_cast<unsigned long long>(facility),
                  static_cast<unsigned long long>(number));
    return hex_to_int64(hex);
  }
  return decimal(text, true).value_or(0);
}

// ---------------------------------------------------------------- full upload

std::vector<std::string> full_upload_key_records(Generation gen, const KeyRow& r) {
  // The selection returns a row for every assignment of the owner, so those meant for another of
  // the owner's keys are dropped here.
  if (r.id == 0 || r.dn != r.dnd) return {};
  const bool any_time = r.graph1 == ANY_TIME_SCHEDULE;
  const int32_t s1 = r.gra1;
  const int32_t s2 = r.gra2;
  if (r.fblock != 0 || (s1 < 1 && s2 < 1 && !any_time)) return {};

  const KeyValues v = values_of(r);
  // An empty value means that the slot has no validity of its own. For an expiry in 2026 with
  // gyear1 2025 and gyear2 2026, slot 1 runs to the year's end and slot 2 to the expiry date. For
  // an expiry in 2025 with the same years, slot 2 stays empty and only the first schedule is
  // written.
  std::optional<Validity> v1;
  std::optional<Validity> v2;
  if (v.never) {
    v1 = v2 = year_end(v.access);
  } else {
    if (s2 > 0) {
      if (v.year == r.gyear2) {
        v2 = v.expiry_validity;
      } else if (v.year > r.gyear2) {
        v2 = year_end(v.access);
      }
    }
    if (s1 > 0) {
      // This ends the whole row, so a second schedule or a special type does not bring the key
      // back.
      if (v.year < r.gyear1) return {};  // expires before its first schedule's year
      v1 = v.year == r.gyear1 ? v.expiry_validity : year_end(v.access);
    }
    // Must follow the schedule steps, because it replaces the slot 1 validity they may have set.
    if (any_time) v1 = v.expiry_validity;
  }

  const bool gen1 = gen == Generation::Gen1;
  const Bytes key = gen1 ? key6(r.cid, r.id) : key16(r.cid, r.id);
  const auto gen2 = [&](uint8_t kind, uint8_t b18, std::array<uint8_t, 3> slots) {
    return gen2_record(MODE_FULL, key, kind, b18, v.expiry, slots, v.access, v.flag4_byte,
                       v.extcode);
  };
  const auto s1b = static_cast<uint8_t>(s1);
  const auto s2b = static_cast<uint8_t>(s2);

  // Tested before the schedules: a special key carries its type in place of any slot.
  if (r.flag2 >= 1) {
    // A special key that expires, with only a second schedule, has no V1 of
    // its own; it is valid to its expiry like any other key.
    const auto type = static_cast<uint8_t>(r.flag2);
    if (gen1) return {gen1_record(key, KIND_SPECIAL, type, v1.value_or(v.expiry_validity), v)};
    return {gen2(KIND_SPECIAL, type, {0xFF, 0xFF, 0xFF})};
  }
  // v1 is set whenever s1 is positive, since the one case without it has already returned. A Gen1
  // record holds one slot, so two are needed; a Gen2 record holds both schedule numbers but just
  // the year of the first.
  if (s1 > 0 && s2 > 0 && v2) {
    if (gen1) {
      return {gen1_record(key, year_byte(r.gyear1), s1b, *v1, v),
              gen1_record(key, year_byte(r.gyear2), s2b, *v2, v)};
    }
    return {gen2(KIND_SCHEDULED, 0xFF, {year_byte(r.gyear1), s1b, s2b})};
  }
  if (s1 > 0) {
    if (gen1) return {gen1_record(key, year_byte(r.gyear1), s1b, *v1, v)};
    return {gen2(KIND_SCHEDULED, 0xFF, {year_byte(r.gyear1), s1b, 0xFF})};
  }
  // Reached only without a first schedule, so the second moves into the first slot position.
  if (s2 > 0 && v2) {
    if (gen1) return {gen1_record(key, year_byte(r.gyear2), s2b, *v2, v)};
    return {gen2(KIND_SCHEDULED, 0xFF, {year_byte(r.gyear2), s2b, 0xFF})};
  }
  // Comes last, so a usable schedule takes precedence over any-time access. An expiry in 2027
  // gives the year byte 1B.
  if (any_time) {
    const uint8_t year = v.never ? 0x00 : year_byte(v.year);
    if (gen1) return {gen1_record(key, KIND_ANY_TIME, year, *v1, v)};
    return {gen2(KIND_ANY_TIME, 0xFF, {0xFF, 0xFF, 0xFF})};
  }
  // What remains is a key whose only schedule belongs to a year after its expiry.
  return {};
}

std::vector<VisitorKey> merge_visitor_keys(std::vector<VisitorKey> by_scheme,
                                           const std::vector<VisitorKey>& own_scheme) {
  // With no linked keys the other list is returned as it stands, repeats included. Otherwise the
  // search covers the keys already appended, so a repeated id is added once, and an id in both
  // lists keeps the extcode of by_scheme.
  if (by_scheme.empty()) return own_scheme;
  for (const VisitorKey& k : own_scheme) {
    const bool held = std::any_of(by_scheme.begin(), by_scheme.end(),
                                  [&](const VisitorKey& a) { return a.id == k.id; });
    if (!held) by_scheme.push_back(k);
  }
  return by_scheme;
}

std::string full_upload_visitor_record(Generation gen, const VisitorKey& k) {
  if (k.id == 0) return {};
  const auto ext = static_cast<uint16_t>(k.extcode);
  if (gen == Generation::Gen1) {
    Bytes b = key6(0, k.id);
    // The layout of gen1_record with fixed values: kind, 00, 31 December 23:59 with access FF,
    // then flag4 byte FF. Only the id and extcode vary, and the control code is written as 0.
    put(b, {KIND_VISITOR, 0x00, 0x0C, 0x1F, 0x17, 0xFF, 0x3B, 0xFF});
    put_be(b, ext, 2);
    return bytes_to_hex(b);
  }
  return gen2_record(MODE_FULL, key16(0, k.id), KIND_VISITOR, 0xFF, kNeverExpires,
                     {0xFF, 0xFF, 0xFF}, 0xFF, 0xFF, ext);
}

// ---------------------------------------------------------------- journal run

std::vector<std::string> journal_key_records(Generation gen, const KeyRow& r, DbDate today) {
  // dn and dnd are not compared here; select_journal_key has already chosen the row by them.
  if (r.id == 0) return {};
  const bool gen1 = gen == Generation::Gen1;
  const Bytes key = gen1 ? key6(r.cid, r.id) : key16(r.cid, r.id);
  const KeyValues v = values_of(r);

  // Decided before the blocked test and without the expiry date, so neither fblock nor expd
  // affects a visitor key.
  if (r.flag3 == 1) {
    if (gen1) return {gen1_record(key, KIND_VISITOR, 0x00, year_end(0xFF), v)};
    return {gen2_record(MODE_JOURNAL, key, KIND_VISITOR, 0xFF, kNeverExpires, {0xFF, 0xFF, 0xFF},
                        0xFF, v.flag4_byte, v.extcode)};
  }
  // A blocked key is taken off the controller, as the full upload leaves it out.
  if (r.fblock != 0) return {};
  // The record is written with access FF and no expiry, whatever flag1 and expd hold; the type,
  // flag4 byte and extcode come from the row.
  if (r.flag2 >= 1) {
    const auto type = static_cast<uint8_t>(r.flag2);
    if (gen1) return {gen1_record(key, KIND_SPECIAL, type, year_end(0xFF), v)};
    return {gen2_record(MODE_JOURNAL, key, KIND_SPECIAL, type, kNeverExpires, {0xFF, 0xFF, 0xFF},
                        0xFF, v.flag4_byte, v.extcode)};
  }

  // A slot is its two bytes: (year - 2000, schedule number), or for an
  // any-time key AA and the expiry year in Gen1, FF FF in Gen2.
  using Slot = std::array<uint8_t, 2>;
  std::optional<Slot> slot1;
  std::optional<Slot> slot2;
  const bool any_time = r.graph1 == ANY_TIME_SCHEDULE;
  if (any_time) {
    // An any-time key fills slot 1 alone, so everything below that concerns slot 2 has no effect
    // on it.
    slot1 = gen1 ? Slot{KIND_ANY_TIME, v.never ? uint8_t{0} : year_byte(v.year)} : Slot{0xFF, 0xFF};
  } else {
    // Schedules of past years are dropped: with today in 2025, a gyear1 of 2024 leaves slot 1
    // empty.
    const int this_year = static_cast<int>(today.year());
    if (r.gyear1 >= this_year && r.gra1 > 0)
      slot1 = Slot{year_byte(r.gyear1), static_cast<uint8_t>(r.gra1)};
    if (r.gyear2 >= this_year && r.gra2 > 0)
      slot2 = Slot{year_byte(r.gyear2), static_cast<uint8_t>(r.gra2)};
  }

  Validity v1 = year_end(v.access);
  Validity v2 = v1;
  Expiry expiry = kNeverExpires;
  // Each slot is compared with the expiry year: an earlier expiry removes the slot, the same year
  // keeps the expiry date, a later one lets the slot run to its year's end.
  if (!v.never) {
    v1 = v2 = v.expiry_validity;
    expiry = v.expiry;
    const bool graph2_scheduled = r.graph2 != ANY_TIME_SCHEDULE;
    if (!any_time) {
      if (v.year < r.gyear1) {
        slot1.reset();
      } else if (v.year > r.gyear1) {
        v1 = year_end(v.access);
        // A Gen2 record has one expiry for both slots. With an expiry in 2026 and gyear1 2025, it
        // keeps the date if gyear2 is 2026, and is written as never expiring if gyear2 is 2025.
        if (!(graph2_scheduled && v.year == r.gyear2)) expiry = kNeverExpires;
      }
    }
    if (graph2_scheduled) {
      if (v.year < r.gyear2) {
        slot2.reset();
      } else if (v.year > r.gyear2) {
        v2 = year_end(v.access);
      }
    }
    // The comparison is strict, so the key still gets its records on the expiry date itself. expd
    // holds a value here, because a NULL date leaves `never` true.
    if (*r.expd < today) {
      slot1.reset();
      slot2.reset();
    }
  }

  // An empty result matters to journal_key_command, which then sends the deletion alone.
  if (gen1) {
    std::vector<std::string> out;
    if (slot1) out.push_back(gen1_record(key, (*slot1)[0], (*slot1)[1], v1, v));
    if (slot2) out.push_back(gen1_record(key, (*slot2)[0], (*slot2)[1], v2, v));
    return out;
  }
  std::array<uint8_t, 3> slots{};
  if (slot1 && slot2) {
    // The single year byte is that of slot 1; the second slot contributes its schedule number
    // only.
    slots = {(*slot1)[0], (*slot1)[1], (*slot2)[1]};
  } else if (slot1 || slot2) {
    const Slot& s = slot1 ? *slot1 : *slot2;
    slots = {s[0], s[1], 0xFF};
  } else {
    return {};
  }
  return {gen2_record(MODE_JOURNAL, key, any_time ? KIND_ANY_TIME : KIND_SCHEDULED, 0xFF, expiry,
                      slots, v.access, v.flag4_byte, v.extcode)};
}

std::string journal_key_command(Generation gen, int64_t code, bool changed,
                                const std::optional<KeyRow>& row, DbDate today) {
  // Built first because it is the whole answer in three cases and the first half of the Gen1
  // answer.
  std::string remove = delete_key_command(gen, code);
  if (!changed || !row) return remove;
  const std::vector<std::string> records = journal_key_records(gen, *row, today);
  if (records.empty()) return remove;
  std::string joined;
  for (const std::string& r : records) joined += r;
  // A Gen1 controller takes a key it already holds only after a deletion.
  if (gen == Generation::Gen1) return remove + ";" + key_records_payload(gen, joined, "");
  return key_records_payload(gen, joined, "");
}

// ---------------------------------------------------------------- bus key table

namespace {

// The standard 256-entry table of the reflected CRC-4 (0x3 reflected is 0xC).
constexpr std::array<uint8_t, 256> make_crc4_table() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    // Entry 1 passes through C, 6, 3, D, A, 5, E and ends as 7. Eight shifts push out all the
    // original bits and the XOR touches the low four, so every entry is below 16.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x0C : c >> 1;
    t[i] = static_cast<uint8_t>(c);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCrc4Table = make_crc4_table();

// The same bytes are hashed for the bucket and sent in the block, so the two cannot disagree on
// byte order.
std::array<uint8_t, 8> code_bytes(int64_t code) {
  std::array<uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(code) >> (8 * i));
  return b;
}

// A key of the hashed table: its bucket and its code as sent.
struct Akey {
  // crc must stay the first member: the default comparison goes in declaration order, and
  // bus_key_upload relies on it to bring each bucket together. Within a bucket the low byte counts
  // first, so code 256 sorts before code 1.
  uint8_t crc = 0;
  std::array<uint8_t, 8> id{};

  auto operator<=>(const Akey&) const = default;  // bucket, then the code bytes as sent
};

}  // namespace

uint8_t crc4_g704(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  // crc stays below 16, so the XOR with a byte always lands inside the table.
  for (uint8_t b : bytes) crc = kCrc4Table[crc ^ b];
  return crc;
}

uint8_t key_bucket(int64_t code) { return crc4_g704(code_bytes(code)); }

uint8_t bus_special_key_type(int32_t flag2) {
  switch (flag2) {
    case 1:
      return 5;
    case 2:
      return 6;
    case 3:
      return 3;
    case 4:
      return 4;
    case 5:
      return 2;
    // Any other value, 0 and negative numbers included, gives type 1.
    default:
      return 1;
  }
}

BusKeyUpload bus_key_upload(const BusKeySources& keys) {
  // Ordinary and visitor keys share one table and one set of limits. Special keys stay out of both
  // and get a payload each.
  std::vector<Akey> list;
  for (const auto* codes : {&keys.ordinary, &keys.visitor}) {
    for (int64_t code : *codes) {
      if (code != 0) list.push_back({key_bucket(code), code_bytes(code)});
    }
  }

  BusKeyUpload out;
  // The total equals all the places there are: 16 * 868 + 1736 = 15624. It can hold while the keys
  // are spread unevenly, hence the second check. Both return before any payload is added.
  if (list.size() > BUS_KEYS_MAX) {
    out.error = BUS_KEYS_OVERFLOW;
    return out;
  }
  std::array<size_t, 16> per_bucket{};
  for (const Akey& k : list) ++per_bucket[k.crc];
  size_t overflow = 0;
  // The comparison guards the subtraction, which would wrap around for a bucket that is not full.
  // A single bucket can reach 868 + 1736 = 2604 keys if no other overflows.
  for (size_t n : per_bucket) overflow += n > BUS_BUCKET_KEYS ? n - BUS_BUCKET_KEYS : 0;
  if (overflow > BUS_SHARED_KEYS) {
    out.error = BUS_CRC_OVERFLOW;
    return out;
  }
  // The block loop compares neighbours only, so the keys of a bucket must lie next to each other.
  std::sort(list.begin(), list.end());

  for (const BusSpecialKey& s : keys.special) {
    if (s.id == 0) continue;
    Bytes b{0x06, 0x01, 0x06, 0x09, bus_special_key_type(s.flag2)};
    put_le(b, static_cast<uint64_t>(s.id), 8);
    out.payloads.push_back(bytes_to_hex(b));
  }
  // Special keys may already be in the payloads; without a block there is no table to close.
  if (list.empty()) return out;

  // A block ends after six keys or where the bucket changes. Eight keys of one bucket give blocks
  // of six and two, with length bytes 30 and 10 (48 and 16 bytes).
  for (size_t first = 0; first < list.size();) {
    size_t end = first + 1;
    while (end < list.size() && end - first < BUS_BLOCK_KEYS && list[end].crc == list[first].crc)
      ++end;
    Bytes b{0x0B, 0x01, 0x08, static_cast<uint8_t>(8 * (end - first))};
    for (size_t i = first; i < end; ++i) b.insert(b.end(), list[i].id.begin(), list[i].id.end());
    out.payloads.push_back(bytes_to_hex(b));
    first = end;
  }
  out.payloads.emplace_back(BUS_KEY_TABLE_END);
  return out;
}

}  // namespace orvalis
