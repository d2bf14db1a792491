#pragma once
// Which keys a controller holds and the byte form in which they travel: the
// 16-byte records of DVS_3C controllers (Gen1, 6-byte keys), the 31-byte
// records of every other family (Gen2, 8-byte keys), deletions, host user
// entries, the key text of the change journal, and the hashed key table of
// controllers on a USB CAN adapter.
//
// Everything here is pure: the inputs are the columns of the key selections
// (key_queries.h reads them), the output is upper-case hex text. Records come
// without command header and stamp; commands.h puts them together.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/protocol/commands.h"
#include "core/fb.h"

namespace orvalis {

// `graph1` / `graph2` of an assignment that grants access at any time.
inline constexpr int64_t ANY_TIME_SCHEDULE = 8888;

// One row of a key selection: a key of FB_KEY together with one assignment
// (FB_TDG) of its owner and the schedule numbers (`id2` of FB_GRA) of the
// assignment's two slots. A NULL column reads as the default given here.
struct KeyRow {
  int64_t id = 0;                // key code; 0 is never sent
  int64_t cid = 0;               // control code (facility and number)
  int32_t fblock = 0;            // non-zero: blocked
  std::optional<DbDate> expd;    // NULL: never expires, like a date in 1900
  std::optional<int32_t> expt;   // minutes after midnight; NULL or -1: 23:59
  std::optional<int32_t> flag1;  // access byte; NULL: 255
  int32_t flag2 = 0;             // 1 or more: special key of that type
  int32_t flag3 = 0;             // 1: visitor key
  int32_t flag4 = 0;             // 1: key byte 00, else FF
  int32_t extcode = 0;           // 16-bit extra code
  int32_t gyear1 = 0;
  int32_t gyear2 = 0;
  int64_t graph1 = 0;  // FB_GRA id of slot 1, or ANY_TIME_SCHEDULE
  int64_t graph2 = 0;  // FB_GRA id of slot 2 (journal selection only)
  int32_t gra1 = 0;    // schedule number of slot 1; 0 when the schedule is missing
  int32_t gra2 = 0;    // schedule number of slot 2; 0 when missing
  int32_t dn = 0;      // the key's number among its owner's keys
  int32_t dnd = 0;     // the key number the assignment applies to

  bool operator==(const KeyRow&) const = default;
};

// A visitor key of a full upload.
struct VisitorKey {
  int64_t id = 0;
  int32_t extcode = 0;

  bool operator==(const VisitorKey&) const = default;
};

// ---------------------------------------------------------------- key forms

// 12 hex digits: the low 24 bits of `cid`, then of `id`, most significant first.
std::string key6_hex(int64_t cid, int64_t id);
// 32 hex digits: `cid`, then `id`, eight bytes each, least significant first.
std::string key16_hex(int64_t cid, int64_t id);
// The whole command that deletes one key: "C600000000" + six hex digits of
// `id` (Gen1), or "C70002" + `id` as eight bytes least significant first.
std::string delete_key_command(Generation gen, int64_t id);
// 18 hex digits: the code as eight bytes, most significant first, then 00.
std::string host_user_entry(int64_t code);

// Key code of the key text of a journal row. "FFF-NNNNN" (facility and number
// in decimal, exactly nine characters) gives the facility's hex digits (at
// least two) followed by the number's (at least four), read as one hex number:
// facility * 65536 + number while the number fits four digits. Any other text
// with "-" as its fourth character gives 0; the rest is a decimal key code.
// A part that is not a number counts as 0.
int64_t journal_key_code(std::string_view text);

// ---------------------------------------------------------------- full upload

// Records of one row of the full-upload key selection: up to two Gen1 records
// (a key with both schedules), at most one Gen2 record (write mode 00). None
// for a blocked key, a key code 0, an assignment for another key number of
// the owner, or a key that the rules leave out.
std::vector<std::string> full_upload_key_records(Generation gen, const KeyRow& row);

// Visitor keys of a full upload: `by_scheme` (FB_GKEY_ODO) with the keys of
// `own_scheme` (FB_KEY.odo) appended that it does not hold yet.
std::vector<VisitorKey> merge_visitor_keys(std::vector<VisitorKey> by_scheme,
                                           const std::vector<VisitorKey>& own_scheme);
// The record of a visitor key in a full upload; empty for key code 0.
std::string full_upload_visitor_record(Generation gen, const VisitorKey& key);

// ---------------------------------------------------------------- journal run

// Records of the key row that the journal selection found (write mode 01 for
// Gen2). `today` is the local date the run compares expiry dates with.
std::vector<std::string> journal_key_records(Generation gen, const KeyRow& row, DbDate today);

// Command text of a journal key row, commands separated by ";", without
// stamps. `changed`: the row says added or changed (flag_upd 1); `row`: what
// the journal selection found for the controller. A removal, a key not found
// or a key without records deletes it; Gen1 deletes and writes again, Gen2
// writes.
std::string journal_key_command(Generation gen, int64_t code, bool changed,
                                const std::optional<KeyRow>& row, DbDate today);

// ---------------------------------------------------------------- bus key table

inline constexpr size_t BUS_KEYS_MAX = 15624;    // keys in all
inline constexpr size_t BUS_BUCKET_KEYS = 868;   // keys per bucket
inline constexpr size_t BUS_SHARED_KEYS = 1736;  // places for keys beyond their bucket's
inline constexpr size_t BUS_BLOCK_KEYS = 6;      // keys per key block
inline constexpr std::string_view BUS_KEYS_OVERFLOW = "][KEYS OVERFLOW]";
inline constexpr std::string_view BUS_CRC_OVERFLOW = "][CRC OVERFLOW]";
inline constexpr std::string_view BUS_KEY_TABLE_STATE = "0701";
inline constexpr std::string_view BUS_KEY_TABLE_END = "0B01";

// CRC-4/G-704 (polynomial x^4 + x + 1, reflected, initial value 0, no final
// XOR) over the bytes.
uint8_t crc4_g704(std::span<const uint8_t> bytes);
// The bucket (0-15) of a key: the CRC over its code, least significant byte first.
uint8_t key_bucket(int64_t code);
// Key type that the bus controller knows for `flag2` of a special key.
uint8_t bus_special_key_type(int32_t flag2);

struct BusSpecialKey {
  int64_t id = 0;
  int32_t flag2 = 0;

  bool operator==(const BusSpecialKey&) const = default;
};

// The key selections of a bus controller.
struct BusKeySources {
  std::vector<BusSpecialKey> special;
  std::vector<int64_t> ordinary;
  std::vector<int64_t> visitor;
};

// What a bus controller is sent: either `error` (BUS_KEYS_OVERFLOW or
// BUS_CRC_OVERFLOW, checked before anything is written) or the payloads in
// order: each special key, the key blocks bucket by bucket, and the closing
// BUS_KEY_TABLE_END when there was a key for a block.
struct BusKeyUpload {
  std::string error;
  std::vector<std::string> payloads;
};
BusKeyUpload bus_key_upload(const BusKeySources& keys);

}  // namespace orvalis
