/*
 * Builds controller packets as hex text, feeds them to the event journal and checks three things
 * after each step: the returned code, the rows in FB_EVN, and the last event index kept in both
 * FB_DVS and the device cache. The journal writes through its own connection, while the checks
 * read through a second one, so they see only what has been committed. Cases start from a known
 * last index, mostly 100, and the packets carry the indexes just around it. Failures are provoked
 * with database triggers, refused connections and a stalling proxy, to show that a packet or batch
 * is stored whole or not at all. Later packets then show that the journal can go on from there.
 */
#include "controllers/event_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "controllers/protocol/packet.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "tcp_proxy.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using testing::fb_client;
using testing::fb_password;
using testing::fb_user;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The fixture registers kDvs in FB_DVS and caches it before each test. kOther starts out in
// neither place, so a test that needs it must add it.
constexpr const char* kDvs = "000B3A123456";
constexpr const char* kOther = "000B3A654321";

// ---- packets as the controllers send them ----

std::string hex(uint64_t value, int digits) {
  // The width is a minimum: shorter values get leading zeros, longer ones are not cut and would
  // shift every field after them. So each value must fit its digits; a negative int would widen to
  // 16 digits. The buffer has room for the 16 digits of a full 64-bit value.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

// One evnrec. The key's length decides the record size, so it must match the
// packet's sub byte: 12 digits for 00, F0, 0F; 16 for 08, F8, 8F, DD.
struct Rec {
  // The index has no default and comes first, so {101} in a table is a complete record with that
  // index. The journal treats index 0 as an empty record and 0xFFFFFFFF as the end marker. Longer
  // initialisers depend on the order of the fields here.
  uint32_t index;
  std::string key = "000000000000";
  int day = 1, month = 3, year = 24, hour = 10, minute = 20, second = 30;
  int evnh = 1, evn = 2;
};

// Numbers go in as binary values written in hex, not as decimal digits: Rec{101} gives 010318 for
// 1 March 24, 0A141E for 10:20:30, then twelve zeros of key, 01, 02 and 00000065. That is 36
// digits, or 40 with a 16-digit key. evnh comes before evn here, the other way round than in
// EvnRow.
std::string text(const Rec& r) {
  return hex(r.day, 2) + hex(r.month, 2) + hex(r.year, 2) + hex(r.hour, 2) + hex(r.minute, 2) +
         hex(r.second, 2) + r.key + hex(r.evnh, 2) + hex(r.evn, 2) + hex(r.index, 8);
}

std::string records(const std::vector<Rec>& recs) {
  std::string out;
  for (const auto& r : recs) out += text(r);
  return out;
}

// A pushed event (00) of `id`.
std::string pushed(const std::string& sub, const std::vector<Rec>& recs, const std::string& id = kDvs) {
  // The payload has no chunk number, so the records follow the id directly. The id must be 12
  // digits long for them to start at the right place.
  return frame_payload("00" + sub + id + records(recs));
}

// A chunk of a download (04 unless told).
std::string chunk(uint16_t number, const std::string& sub, const std::vector<Rec>& recs,
                  const std::string& code = "04") {
  // The chunk number takes four digits between the id and the first record. It matters to the
  // index rules: chunk 0 may jump to a new first index, later chunks may not.
  return frame_payload(code + sub + kDvs + hex(number, 4) + records(recs));
}

// A record of 40 digits, for the subs that carry 8-byte keys. Under a 6-byte sub such as F0 it
// would be cut at the wrong places.
Rec key8(uint32_t index, std::string key = "0000000000000000") { return Rec{index, std::move(key)}; }

// 31 February: each field is in range by itself, so only a check of the whole date can refuse it.
Rec bad_date(uint32_t index) {
  Rec r{index};
  r.day = 31;
  r.month = 2;
  return r;
}

DbTimestamp at(int y, unsigned m, unsigned d, int hh = 0, int mi = 0, int ss = 0) {
  // Calendar date and time are joined without any time zone, just as the packet carries them, so
  // expected values do not depend on the machine's zone.
  return DbTimestamp(local_days(year{y} / month{m} / day{d})) + hours(hh) + minutes(mi) + seconds(ss);
}

// One FB_EVN row as text, in column order after id.
struct EvnRow {
  // The order of the members must follow the SELECT in rows(), which fills them by position. evn
  // and evnh have the same type, so swapping them would still compile.
  DbTimestamp dt;
  std::string dvs;
  int32_t evn, evnh;
  std::string uid;
  int64_t idh, usr, ekey;
  std::string ekeyh;
  bool operator==(const EvnRow&) const = default;
};

// GoogleTest finds this by argument lookup and uses it when a row comparison fails; without it the
// message would show raw bytes.
void PrintTo(const EvnRow& r, std::ostream* os) {
  *os << "{" << r.dt.time_since_epoch().count() << "us " << r.dvs << " evn " << r.evn << "/" << r.evnh << " uid "
      << r.uid << " idh " << r.idh << " usr " << r.usr << " ekey " << r.ekey << " ekeyh " << r.ekeyh << "}";
}

// The installation is made once per test; the cases of a table share it and
// start afresh from reset().
class EventJournalDb : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    // Opens both connections before the test body runs. Calling db_.get() here makes the journal's
    // first connection part of the setup, and connects_ is zeroed afterwards, so tests count only
    // the attempts they cause themselves.
    admin_ = std::make_unique<Attachment>(installation_->main());
    ASSERT_NO_THROW(db_.get());
    connects_ = 0;
    reset(100);
  }

  void TearDown() override {
    // Both connections are closed here, before the base class that holds the installation is
    // destroyed.
    db_.drop();
    admin_.reset();
  }

  // No events, no key history; kDvs registered by the shared insert with
  // last_evn_id `fb_last` and cached with `cached_last`.
  void reset(int64_t fb_last, std::optional<int64_t> cached_last = std::nullopt) {
    // Empties the tables for every controller, not just kDvs, so controllers added by an earlier
    // case are gone too. The connection and connects_ are left alone. The UPDATE inside
    // set_fb_last() means this cannot run while a test's failing trigger on fb_dvs is active.
    admin_->autocommit("DELETE FROM fb_evn");
    admin_->autocommit("DELETE FROM fb_key_h");
    admin_->autocommit("DELETE FROM fb_dvs");
    register_dvs(kDvs);
    set_fb_last(fb_last);
    cache_.clear();
    cache_dvs(kDvs, cached_last.value_or(fb_last));
  }

  void register_dvs(const std::string& id) { testing::register_dvs(*admin_, id); }

  // Replaces an existing entry, so a test can set the index back. This touches the cache only;
  // FB_DVS keeps its value, which lets the two differ on purpose.
  void cache_dvs(const std::string& id, int64_t last) {
    TDvs d;
    d.last_evn_id = last;
    cache_.insert_or_assign(id, d);
  }

  void set_fb_last(DbValue last) {
    // Takes a DbValue so that nullptr can write NULL. If kDvs has no row, the UPDATE changes
    // nothing.
    admin_->autocommit("UPDATE fb_dvs SET last_evn_id=:v WHERE id=:id", {{"v", std::move(last)}, {"id", kDvs}});
  }

  StoreResult store(std::string_view packet, std::string_view id = kDvs) {
    // One packet, stored and committed by itself. The id is passed apart from the packet, so a
    // test that builds a packet for another controller has to name that controller here as well.
    return StoreEvents(conn_, cache_, packet, id);
  }

  std::vector<int64_t> stored() {
    std::vector<int64_t> out;
    // Read through admin_ in a new transaction, so rows the journal has inserted but not yet
    // committed do not show up. Sorting by id rather than idh reveals the order of insertion.
    Transaction tr(*admin_);
    Statement q(tr, "SELECT idh FROM fb_evn ORDER BY id");
    for (q.execute(); q.fetch();) out.push_back(q.get_int64(0));
    tr.commit();
    return out;
  }

  std::vector<EvnRow> rows() {
    std::vector<EvnRow> out;
    Transaction tr(*admin_);
    Statement q(tr, "SELECT dt,dvs,evn,evnh,uid,idh,usr,ekey,ekeyh FROM fb_evn ORDER BY id");
    for (q.execute(); q.fetch();) {
      out.push_back({q.get_timestamp(0), q.get_text(1), q.get_int32(2), q.get_int32(3), q.get_text(4),
                     q.get_int64(5), q.get_int64(6), q.get_int64(7), q.get_text(8)});
    }
    tr.commit();
    return out;
  }

  // FB_DVS.last_evn_id, nullopt for NULL or no row.
  std::optional<int64_t> fb_last() {
    Transaction tr(*admin_);
    Statement q(tr, "SELECT last_evn_id FROM fb_dvs WHERE id=:id");
    q.set("id", kDvs);
    q.execute();
    std::optional<int64_t> out;
    if (q.fetch() && !q.is_null(0)) out = q.get_int64(0);
    tr.commit();
    return out;
  }

  int64_t cached_last(const std::string& id = kDvs) { return cache_.find(id).value().last_evn_id; }

  void holder(int64_t key, int64_t usr, DbTimestamp att) {
    // Makes usr the owner of the key from att on. The key is given as the signed 64-bit number, so
    // keys from 2^63 up are negative here.
    admin_->autocommit("INSERT INTO fb_key_h (id,usr,att) VALUES (:id,:usr,:att)",
                       {{"id", key}, {"usr", usr}, {"att", att}});
  }

  std::unique_ptr<Attachment> admin_;
  // Counts attempts to connect since SetUp(), including those that fail, because the increment
  // comes before the check of connect_fails_.
  int connects_ = 0;
  bool connect_fails_ = false;
  // The dispatcher's own connection.
  ThreadConnection db_{[this]() -> std::unique_ptr<Attachment> {
    ++connects_;
    if (connect_fails_) return testing::connect_nowhere();
    return std::make_unique<Attachment>(installation_->main());
  }};
  // Declared after db_, which it is built on, so it is also destroyed before it.
  JournalDb conn_{db_};
  DeviceCache cache_;
};

// ---- every result code and the index rules ----

TEST_F(EventJournalDb, ResultCodesAndIndexRules) {
  // Each case is one packet against a controller whose last index is 100, so 101 is the expected
  // next one.
  struct Case {
    const char* name;
    std::string packet;
    StoreResult result;
    std::vector<int64_t> stored;
    int64_t last_after;  // in the cache and in FB_DVS; the controller starts at 100
  };
  const std::string sum = "00";  // a checksum the journal does not check
  // The index rules behind the table: an index up to the last one is skipped, last plus one is
  // stored, and anything higher is a gap that stops the packet but keeps what came before. With
  // {101}, {103} in chunk 0, 101 is stored and 103 gives Gap because 102 was due. Only the first
  // record of chunk 0 or of a pushed event may jump ahead, and it never moves the index back:
  // {99}, {100}, {101} stores just 101.
  const std::vector<Case> cases = {
      {"not an event packet", frame_payload(std::string("0E01") + kDvs + text({101})), StoreResult::NotEventPacket,
       {}, 100},
      {"code 05 is an event packet", chunk(0, "0F", {{101}}, "05"), StoreResult::Stored, {101}, 101},
      {"06 chunk", chunk(0, "0F", {{101}}, "06"), StoreResult::Stored, {101}, 101},
      {"too short for a command", "2300", StoreResult::NotEventPacket, {}, 100},
      {"no whole record", pushed("00", {{101}}).substr(0, 22 + 34) + sum, StoreResult::NoRecords, {}, 100},
      {"chunk too short for a record", frame_payload(std::string("04F0") + kDvs + "0001"), StoreResult::NoRecords,
       {}, 100},
      {"record that is no hex", frame_payload(std::string("0000") + kDvs + std::string(36, 'G')),
       StoreResult::NoRecords, {}, 100},
      {"remainder after the records is ignored",
       frame_payload(std::string("0000") + kDvs + text({101}) + "ABCDEF"), StoreResult::Stored, {101}, 101},

      {"pushed event with 6-byte key", pushed("00", {{101, "A1B2C3D4E5F6"}}), StoreResult::Stored, {101}, 101},
      {"pushed event with 8-byte key", pushed("08", {key8(101)}), StoreResult::Stored, {101}, 101},
      {"records in order", chunk(1, "F0", {{101}, {102}, {103}}), StoreResult::Stored, {101, 102, 103}, 103},
      {"8-byte chunk", chunk(1, "F8", {key8(101), key8(102)}), StoreResult::Stored, {101, 102}, 102},
      {"already stored are skipped", chunk(0, "0F", {{99}, {100}, {101}}), StoreResult::Stored, {101}, 101},

      {"end marker", chunk(1, "F0", {{0xFFFFFFFF}}), StoreResult::EndReached, {}, 100},
      {"end marker after stored records keeps them",
       chunk(1, "F0", {{101}, {102}, {0xFFFFFFFF}, {103}}), StoreResult::EndReached, {101, 102}, 102},
      {"leading empty record of chunk 0 is skipped", chunk(0, "0F", {{0}, {101}}), StoreResult::Stored, {101},
       101},
      {"leading empty record of a pushed event is skipped", pushed("00", {{0}, {101}}), StoreResult::Stored,
       {101}, 101},
      {"empty record in a later chunk ends it", chunk(1, "F0", {{0}, {101}}), StoreResult::EndReached, {}, 100},
      {"empty record after the first ends it", chunk(0, "0F", {{101}, {0}, {102}}), StoreResult::EndReached,
       {101}, 101},

      {"impossible date as last record", chunk(1, "F0", {bad_date(101)}), StoreResult::ImpossibleDate, {}, 100},
      {"impossible date ends after stored records", chunk(1, "F0", {{101}, bad_date(102)}),
       StoreResult::ImpossibleDate, {101}, 101},
      {"impossible date inside is skipped and passed", chunk(1, "F0", {{101}, bad_date(102), {103}}),
       StoreResult::Stored, {101, 103}, 103},
      {"hour 24 is impossible", chunk(1, "F0", {{101}, [] { Rec r{102}; r.hour = 24; return r; }(), {103}}),
       StoreResult::Stored, {101, 103}, 103},
      {"29 February of a leap year is a date", chunk(1, "F0", {[] { Rec r{101}; r.day = 29; r.month = 2;
                                                                     return r; }()}),
       StoreResult::Stored, {101}, 101},

      {"chunk 0 re-bases on its first record", chunk(0, "F0", {{500}, {501}}), StoreResult::Stored, {500, 501},
       501},
      {"a pushed event re-bases as chunk 0", pushed("00", {{500}}), StoreResult::Stored, {500}, 500},
      {"a later chunk does not re-base", chunk(1, "F0", {{500}, {501}}), StoreResult::Gap, {}, 100},
      {"only the first record re-bases", chunk(0, "F0", {{101}, {103}}), StoreResult::Gap, {101}, 101},
      {"empty first record takes the re-basing away", chunk(0, "F0", {{0}, {500}}), StoreResult::Gap, {}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to 100 with no rows, so the cases do not depend on their order.
    reset(100);
    EXPECT_EQ(store(c.packet), c.result);
    EXPECT_THAT(stored(), ElementsAreArray(c.stored));
    // The cache and the table must agree in each case, also when the packet was refused or stopped
    // early.
    EXPECT_EQ(cached_last(), c.last_after);
    EXPECT_EQ(fb_last(), c.last_after);
  }
}

TEST_F(EventJournalDb, UnknownDeviceAfterTheConnectionIsChecked) {
  // The controller has its FB_DVS row but no cache entry, so this shows that the cache decides
  // whether a device is known.
  register_dvs(kOther);
  EXPECT_EQ(store(pushed("00", {{1}}, kOther), kOther), StoreResult::UnknownDevice);
  EXPECT_THAT(stored(), IsEmpty());

  // The connection comes first: with no way to connect, the same packet is a
  // database failure; a packet that is no event packet never needs one.
  db_.drop();
  connect_fails_ = true;
  EXPECT_EQ(store(pushed("00", {{1}}, kOther), kOther), StoreResult::DatabaseFailure);
  EXPECT_EQ(store(frame_payload(std::string("0E01") + kOther + text({1}))), StoreResult::NotEventPacket);
  EXPECT_EQ(store(frame_payload(std::string("0000") + kOther)), StoreResult::NoRecords);
  // Just the one attempt made for the valid packet after the drop. The first store used the
  // connection from SetUp(), and the last two packets were turned away before a connection was
  // asked for.
  EXPECT_EQ(connects_, 1);
}

// ---- stored once ----

TEST_F(EventJournalDb, SamePacketTwiceStoresItOnceAndWritesNothingTheSecondTime) {
  const std::string packet = chunk(0, "0F", {{101}, {102}});
  ASSERT_EQ(store(packet), StoreResult::Stored);
  EXPECT_EQ(cached_last(), 102);
  EXPECT_EQ(fb_last(), 102);

  // A marker the second store would overwrite if it wrote FB_DVS again.
  set_fb_last(int64_t{999});
  // The cache says 102, so both records are skipped and there is nothing to write. The 999 in
  // FB_DVS is neither read nor replaced, since the table's index counts only when the cache holds
  // -1 or a commit is in doubt.
  EXPECT_EQ(store(packet), StoreResult::Stored);
  EXPECT_THAT(stored(), ElementsAre(101, 102));
  EXPECT_EQ(fb_last(), 999);
  EXPECT_EQ(cached_last(), 102);

  // The download after an early stop goes on where the stop left off.
  reset(100);
  // 101 and 102 are stored, then 104 arrives where 103 was due. The next download repeats the
  // first two, which are skipped, and adds 103 and 104.
  ASSERT_EQ(store(chunk(1, "F0", {{101}, {102}, {104}})), StoreResult::Gap);
  EXPECT_EQ(store(chunk(0, "0F", {{101}, {102}, {103}, {104}})), StoreResult::Stored);
  EXPECT_THAT(stored(), ElementsAre(101, 102, 103, 104));
  EXPECT_EQ(fb_last(), 104);
}

TEST_F(EventJournalDb, CachedMinusOneStartsFromFbDvs) {
  struct Case {
    const char* name;
    DbValue fb_last;  // FB_DVS.last_evn_id; the cache holds -1
    bool has_row;
    std::string packet;
    StoreResult result;
    std::vector<int64_t> stored;
    int64_t cached_after;
  };
  // A cached -1 means the index has to come from FB_DVS. NULL there gives 0, so 1 is the next
  // index and is stored. With no row the index stays at -1, so even 1 lies too high and gives Gap,
  // unless chunk 0 re-bases, as with 7.
  const std::vector<Case> cases = {
      {"next after the stored index", int64_t{100}, true, chunk(1, "F0", {{100}, {101}}), StoreResult::Stored,
       {101}, 101},
      {"nothing new copies the stored index", int64_t{100}, true, chunk(1, "F0", {{99}, {100}}),
       StoreResult::Stored, {}, 100},
      {"NULL counts as 0", nullptr, true, chunk(1, "F0", {{1}}), StoreResult::Stored, {1}, 1},
      {"no row: any index is above the expected one", nullptr, false, chunk(1, "F0", {{1}}), StoreResult::Gap, {},
       -1},
      {"no row: chunk 0 re-bases", nullptr, false, chunk(0, "F0", {{7}}), StoreResult::Stored, {7}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(0, -1);
    set_fb_last(c.fb_last);
    if (!c.has_row) admin_->autocommit("DELETE FROM fb_dvs");
    EXPECT_EQ(store(c.packet), c.result);
    EXPECT_THAT(stored(), ElementsAreArray(c.stored));
    EXPECT_EQ(cached_last(), c.cached_after);
    // Without a row there is no index in FB_DVS to compare. The re-basing case still returns
    // Stored, so a missing row does not fail the write.
    if (c.has_row) {
      EXPECT_EQ(fb_last(), c.cached_after);
    }
  }
}

// ---- column values ----

TEST_F(EventJournalDb, ColumnValues) {
  holder(0x0123456789ABCDEF, 7, at(2020, 1, 1));
  // Each field has a different value, so two swapped columns would be noticed. The members follow
  // the order of Rec: day, month, year, hour, minute, second, evnh, evn.
  Rec full{101, "0123456789ABCDEF", 15, 6, 24, 23, 59, 58, 3, 17};
  Rec high{102, "FEDCBA9876543210"};  // above 2^63: stored as its two's complement
  Rec none{103, "0000000000000000"};
  ASSERT_EQ(store(chunk(1, "F8", {full, high, none})), StoreResult::Stored);
  // Year 0 means 2000, which is a leap year, so 29 February holds. The values 128 and 255 show
  // that the two code bytes are read as unsigned.
  ASSERT_EQ(store(pushed("00", {{104, "A1B2C3D4E5F6", 29, 2, 0, 0, 0, 0, 128, 255}})), StoreResult::Stored);

  // uid is the last 12 digits of the key, and ekeyh is the whole key padded to 16. For the high
  // key, 2^64 minus FEDCBA9876543210 is 0123456789ABCDF0, hence the negative ekey. Only the first
  // key has an owner; the other rows get usr 0.
  EXPECT_THAT(rows(), ElementsAre(EvnRow{at(2024, 6, 15, 23, 59, 58), kDvs, 17, 3, "456789ABCDEF", 101, 7,
                                         0x0123456789ABCDEF, "0123456789ABCDEF"},
                                  EvnRow{at(2024, 3, 1, 10, 20, 30), kDvs, 2, 1, "BA9876543210", 102, 0,
                                         -0x0123456789ABCDF0, "FEDCBA9876543210"},
                                  EvnRow{at(2024, 3, 1, 10, 20, 30), kDvs, 2, 1, "000000000000", 103, 0, 0,
                                         "0000000000000000"},
                                  EvnRow{at(2000, 2, 29), kDvs, 255, 128, "A1B2C3D4E5F6", 104, 0, 0xA1B2C3D4E5F6,
                                         "0000A1B2C3D4E5F6"}));
}

TEST_F(EventJournalDb, HolderIsTheLatestOwnerBeforeTheEvent) {
  constexpr int64_t kKey = 0x00000000CAFE0001;
  // The cast turns the key into the negative number under which both the key history and the
  // journal must keep it. Comparing it as unsigned would miss the owner.
  constexpr int64_t kHigh = static_cast<int64_t>(0xF000000000000001);
  holder(kKey, 11, at(2024, 1, 1));
  holder(kKey, 22, at(2024, 6, 1));
  holder(kKey + 1, 33, at(2024, 3, 1));  // another key
  holder(kHigh, 44, at(2024, 1, 1));
  holder(0, 55, at(2020, 1, 1));  // a key 0 is never looked up

  struct Case {
    const char* name;
    Rec rec;
    int64_t usr;
  };
  const auto on = [](uint32_t index, const char* key, int y, int m, int d, int hh = 0) {
    Rec r{index, key};
    // Rec holds a two-digit year, so 2024 becomes 24. Minute and second are zeroed to let an event
    // fall exactly on the start of an ownership.
    r.year = y - 2000, r.month = m, r.day = d, r.hour = hh, r.minute = 0, r.second = 0;
    return r;
  };
  // An owner counts only if the ownership began strictly before the event. At 00:00 on 1 June user
  // 22 starts at that same moment, so 11 is still the holder; an hour later it is 22.
  const std::vector<Case> cases = {
      {"before any owner", on(101, "00000000CAFE0001", 2023, 12, 31), 0},
      {"first owner", on(102, "00000000CAFE0001", 2024, 3, 1), 11},
      {"at the second owner's start the first still holds it", on(103, "00000000CAFE0001", 2024, 6, 1), 11},
      {"second owner", on(104, "00000000CAFE0001", 2024, 6, 1, 1), 22},
      {"key above 2^63 found by its signed number", on(105, "F000000000000001", 2024, 2, 1), 44},
      {"key 0", on(106, "0000000000000000", 2024, 2, 1), 0},
      {"no history", on(107, "0000000000000ABC", 2024, 2, 1), 0},
  };
  // There is no reset between these cases: the indexes 101 to 107 continue from one to the next,
  // so their order matters. The newest row is the one the case has just stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store(chunk(1, "F8", {c.rec})), StoreResult::Stored);
    const auto all = rows();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().idh, c.rec.index);
    EXPECT_EQ(all.back().usr, c.usr);
  }
}

// A long chunk goes in by several statements of many rows each; its rows
// keep their order, each its own values and holder, and all of them stand or
// fall together.
TEST_F(EventJournalDb, LongChunkKeepsOrderValuesAndHoldersAcrossItsStatements) {
  constexpr int64_t kKey = 0x0000ABCD00000001;
  holder(kKey, 9, at(2020, 1, 1));
  std::vector<Rec> recs;
  std::vector<EvnRow> expected;
  // Forty records, enough to need more than one INSERT. Held and unheld keys alternate, so a
  // holder or value assigned to the neighbouring row would show up.
  for (uint32_t index = 101; index <= 140; ++index) {
    // Every other record has the held key; the evn code tells them apart.
    const bool held = index % 2 == 0;
    Rec r = key8(index, held ? "0000ABCD00000001" : "0000000000000000");
    r.evn = static_cast<int>(index % 200);
    recs.push_back(r);
    expected.push_back(EvnRow{at(2024, 3, 1, 10, 20, 30), kDvs, r.evn, 1, held ? "ABCD00000001" : "000000000000",
                              index, held ? 9 : 0, held ? kKey : 0, r.key});
  }

  // The division by zero raises an error on the server for index 137 alone. It lies near the end
  // of the chunk, so rows from earlier statements are already inserted when it strikes and have to
  // be undone.
  admin_->autocommit(
      "CREATE TRIGGER fb_evn_test_fail FOR fb_evn ACTIVE BEFORE INSERT POSITION 10 AS "
      "BEGIN IF (NEW.idh = 137) THEN NEW.evn = 1 / 0; END");
  EXPECT_EQ(store(chunk(1, "F8", recs)), StoreResult::DatabaseFailure) << "a row of the last statement fails";
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_EQ(fb_last(), 100);
  admin_->autocommit("DROP TRIGGER fb_evn_test_fail");

  // The failed attempt left the index at 100, so the same chunk is new again and is stored in
  // full.
  ASSERT_EQ(store(chunk(1, "F8", recs)), StoreResult::Stored);
  EXPECT_THAT(rows(), ElementsAreArray(expected));
  EXPECT_EQ(fb_last(), 140);
  EXPECT_EQ(cached_last(), 140);
}

// ---- one transaction per packet ----

TEST_F(EventJournalDb, FailedIndexWriteLeavesNoRowsAndReconnects) {
  // Each UPDATE of fb_dvs now fails, while inserts into fb_evn still work. The rows can therefore
  // vanish only if they share a transaction with the index.
  admin_->autocommit(
      "CREATE TRIGGER fb_dvs_test_fail FOR fb_dvs ACTIVE BEFORE UPDATE POSITION 0 AS "
      "BEGIN NEW.last_evn_id = 1 / 0; END");
  const std::string packet = chunk(1, "F0", {{101}, {102}});

  EXPECT_EQ(store(packet), StoreResult::DatabaseFailure);
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_EQ(fb_last(), 100);
  EXPECT_EQ(cached_last(), 100);
  EXPECT_FALSE(db_.connected()) << "the connection is closed after a failure";

  // The mended early stop writes through the same path.
  EXPECT_EQ(store(chunk(1, "F0", {{101}, {0xFFFFFFFF}})), StoreResult::DatabaseFailure);
  EXPECT_THAT(stored(), IsEmpty());
  // The first failure closed the connection from SetUp(), so this store had to open a new one,
  // which its own failure closed again. The successful store below makes it two.
  EXPECT_EQ(connects_, 1);

  admin_->autocommit("DROP TRIGGER fb_dvs_test_fail");
  EXPECT_EQ(store(packet), StoreResult::Stored);
  EXPECT_EQ(connects_, 2);
  EXPECT_THAT(stored(), ElementsAre(101, 102));
  EXPECT_EQ(fb_last(), 102);
  EXPECT_EQ(cached_last(), 102);
}

TEST_F(EventJournalDb, FailedInsertRollsBackTheRowsBeforeIt) {
  // The second record's insert fails: the first must not stay behind.
  admin_->autocommit(
      "CREATE TRIGGER fb_evn_test_fail FOR fb_evn ACTIVE BEFORE INSERT POSITION 10 AS "
      "BEGIN IF (NEW.idh = 102) THEN NEW.evn = 1 / 0; END");
  // Index 101 is a valid record, yet it must not remain, and the last index must not move past it.
  EXPECT_EQ(store(chunk(1, "F0", {{101}, {102}})), StoreResult::DatabaseFailure);
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_EQ(fb_last(), 100);
  EXPECT_EQ(cached_last(), 100);
  EXPECT_FALSE(db_.connected());
  admin_->autocommit("DROP TRIGGER fb_evn_test_fail");
}

// ---- several packets in one transaction ----

TEST_F(EventJournalDb, BatchCommitsItsPacketsTogetherAndTheCacheOnlyAfterwards) {
  // A batch keeps its own last index per controller. Packets in it are checked against that index,
  // not against the cache, which changes only after a successful commit.
  EventBatch batch(conn_, cache_);
  EXPECT_EQ(batch.store(chunk(1, "F0", {{101}, {102}}), kDvs), StoreResult::Stored);
  EXPECT_EQ(batch.last_evn_id(kDvs), 102);
  EXPECT_EQ(cached_last(), 100);
  EXPECT_EQ(batch.store(chunk(2, "F0", {{103}}), kDvs), StoreResult::Stored) << "follows the batch's own index";
  EXPECT_EQ(batch.store(chunk(2, "F0", {{102}}), kDvs), StoreResult::Stored) << "already in the batch: skipped";
  // The third packet counts although its only record was skipped.
  EXPECT_EQ(batch.packets(), 3u);
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_EQ(fb_last(), 100);

  ASSERT_TRUE(batch.commit());
  EXPECT_THAT(stored(), ElementsAre(101, 102, 103));
  EXPECT_EQ(fb_last(), 103);
  EXPECT_EQ(cached_last(), 103);
  EXPECT_EQ(batch.packets(), 0u);
  EXPECT_TRUE(batch.commit()) << "nothing open";

  {
    // Leaving the scope without commit() rolls the open transaction back, and the cache stays at
    // 103, so 104 can be fetched again.
    EventBatch dropped(conn_, cache_);
    EXPECT_EQ(dropped.store(chunk(3, "F0", {{104}}), kDvs), StoreResult::Stored);
  }
  EXPECT_THAT(stored(), ElementsAre(101, 102, 103)) << "a batch never committed leaves nothing";
  EXPECT_EQ(cached_last(), 103);
}

// More controllers than one statement updates: each gets its own
// last_evn_id, and a controller outside the batch keeps its own.
TEST_F(EventJournalDb, BatchOfManyControllersWritesEachItsOwnLastIndex) {
  std::map<std::string, int64_t> expected{{kDvs, 100}};
  EventBatch batch(conn_, cache_);
  for (int c = 1; c <= 20; ++c) {
    // Two hex digits complete the 12-digit id: controller 20 is 000B3A000014.
    const std::string id = "000B3A0000" + hex(static_cast<uint64_t>(c), 2);
    register_dvs(id);
    cache_dvs(id, 10 * c);
    const auto first = static_cast<uint32_t>(10 * c + 1);
    std::vector<Rec> recs;
    // One to three records each, so the last indexes do not follow a single pattern. Controller 5
    // starts from 50 and sends 51, 52 and 53, so 53 is expected.
    for (uint32_t i = 0; i < static_cast<uint32_t>(c % 3 + 1); ++i) recs.push_back(Rec{first + i});
    ASSERT_EQ(batch.store(pushed("00", recs, id), id), StoreResult::Stored);
    expected[id] = first + recs.size() - 1;
  }
  ASSERT_TRUE(batch.commit());

  std::map<std::string, int64_t> in_fb_dvs;
  {
    Transaction tr(*admin_);
    Statement q(tr, "SELECT id, last_evn_id FROM fb_dvs");
    for (q.execute(); q.fetch();) in_fb_dvs[q.get_text(0)] = q.get_int64(1);
  }
  // Comparing the whole table also checks kDvs, which sent nothing and must still have 100.
  EXPECT_EQ(in_fb_dvs, expected);
  for (const auto& [id, last] : expected) EXPECT_EQ(cached_last(id), last) << id;
}

TEST_F(EventJournalDb, AFailureInABatchTakesBackEveryPacketOfIt) {
  admin_->autocommit(
      "CREATE TRIGGER fb_evn_test_fail FOR fb_evn ACTIVE BEFORE INSERT POSITION 10 AS "
      "BEGIN IF (NEW.idh = 103) THEN NEW.evn = 1 / 0; END");
  EventBatch batch(conn_, cache_);
  EXPECT_EQ(batch.store(chunk(1, "F0", {{101}, {102}}), kDvs), StoreResult::Stored);
  // The failure ends the shared transaction, so 101 and 102 are lost too, although their store had
  // returned Stored. That result inside a batch is final only once commit() returns true.
  EXPECT_EQ(batch.store(chunk(2, "F0", {{103}}), kDvs), StoreResult::DatabaseFailure);
  EXPECT_FALSE(db_.connected());
  EXPECT_EQ(batch.packets(), 0u);
  EXPECT_EQ(batch.last_evn_id(kDvs), 100) << "the download fetches them again";
  EXPECT_TRUE(batch.commit());
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_EQ(fb_last(), 100);
  EXPECT_EQ(cached_last(), 100);

  admin_->autocommit("DROP TRIGGER fb_evn_test_fail");
  // The same batch object can be used after a failure: it starts a new transaction on a new
  // connection and counts from 100 again.
  EXPECT_EQ(batch.store(chunk(1, "F0", {{101}, {102}, {103}}), kDvs), StoreResult::Stored);
  ASSERT_TRUE(batch.commit());
  EXPECT_THAT(stored(), ElementsAre(101, 102, 103));
  EXPECT_EQ(cached_last(), 103);
}

TEST_F(EventJournalDb, ACommitWhoseAnswerIsLostStoresNothingTwice) {
  // A commit of journal rows takes three seconds on the server, and says so
  // as it begins; the network goes silent meanwhile, so the commit is done
  // and its answer never comes.
  admin_->autocommit("CREATE TABLE test_marks (what VARCHAR(20))");
  // Marks the transaction that inserted journal rows, so the commit trigger below delays only such
  // transactions and not those of admin_ that leave fb_evn alone.
  admin_->autocommit(
      "CREATE TRIGGER test_journal_rows FOR fb_evn ACTIVE AFTER INSERT POSITION 20 AS "
      "DECLARE r INTEGER; BEGIN r = RDB$SET_CONTEXT('USER_TRANSACTION', 'TEST_SLOW', '1'); END");
  // The mark is written in an autonomous transaction, which makes it visible to others while the
  // outer commit is still running. The loop then keeps that commit busy for three seconds, reading
  // the clock anew on each pass.
  admin_->autocommit(
      "CREATE TRIGGER test_slow_commit ACTIVE ON TRANSACTION COMMIT POSITION 0 AS "
      "DECLARE t0 TIMESTAMP; DECLARE now_text VARCHAR(3) = 'NOW'; BEGIN "
      "IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'TEST_SLOW') = '1') THEN BEGIN "
      "IN AUTONOMOUS TRANSACTION DO INSERT INTO test_marks (what) VALUES ('committing'); "
      "t0 = CAST(now_text AS TIMESTAMP); "
      "WHILE (DATEDIFF(MILLISECOND FROM t0 TO CAST(now_text AS TIMESTAMP)) < 3000) DO t0 = t0; "
      "END END");
  // Each call opens a new transaction, so a mark committed since the last call is seen.
  const auto committing = [&] {
    Transaction tr(*admin_);
    Statement q(tr, "SELECT COUNT(*) FROM test_marks");
    q.execute();
    return q.fetch() && q.get_int64(0) > 0;
  };

  // Only the journal's connection in this test goes through the proxy. admin_ keeps its direct one
  // and can watch the server while the other side is silent.
  testing::TcpProxy proxy(3050);
  std::string file;
  {
    Transaction tr(*admin_);
    // The path is asked of the server, so the connection through the proxy opens the same database
    // as admin_.
    Statement q(tr, "SELECT MON$DATABASE_NAME FROM MON$DATABASE");
    q.execute();
    ASSERT_TRUE(q.fetch());
    file = q.get_text(0);
  }
  ThreadConnection over([&] {
    return std::make_unique<Attachment>(fb_client(), "127.0.0.1/" + std::to_string(proxy.port()) + ":" + file,
                                        fb_user(), fb_password(), CallLimits{.deadline = 2s, .grace = 1s});
  });
  JournalDb conn{over};
  const std::string packet = chunk(1, "F0", {{101}, {102}});
  {
    EventBatch batch(conn, cache_);
    ASSERT_EQ(batch.store(packet, kDvs), StoreResult::Stored);
    // commit() blocks until its answer or its time limit, so it runs on another thread while this
    // one waits for the mark and then cuts the network.
    auto commit = std::async(std::launch::async, [&] { return batch.commit(); });
    const auto deadline = steady_clock::now() + 60s;
    while (!committing() && steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // This has to come after the mark: a stall before it could keep the commit request from
    // reaching the server, and then nothing would be committed.
    proxy.stall();
    EXPECT_FALSE(commit.get());
  }
  // The commit goes on at the server after the client has given up, so the rows may take a while
  // to appear. The deadline keeps a failed run from waiting forever.
  const auto deadline = steady_clock::now() + 60s;
  while (stored().empty() && steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(stored(), ElementsAre(101, 102)) << "the server committed";
  EXPECT_EQ(fb_last(), 102);
  EXPECT_EQ(cached_last(), 100) << "the answer never came";

  // The network back (and the server's end of the old connection gone with
  // it, which the triggers wait for), the download brings the same records
  // again, and then the next.
  proxy.resume();
  admin_->autocommit("DROP TRIGGER test_slow_commit");
  admin_->autocommit("DROP TRIGGER test_journal_rows");
  admin_->autocommit("DROP TABLE test_marks");
  // The cache still says 100, and by that alone 101 and 102 would be inserted a second time. The
  // same conn must be used, since the doubt left by the lost answer is kept in it; after this
  // store unsure is empty and the cache has caught up at 102.
  EXPECT_EQ(StoreEvents(conn, cache_, packet, kDvs), StoreResult::Stored);
  EXPECT_THAT(stored(), ElementsAre(101, 102));
  EXPECT_EQ(cached_last(), 102);
  EXPECT_THAT(conn.unsure, IsEmpty());
  EXPECT_EQ(StoreEvents(conn, cache_, chunk(2, "F0", {{103}}), kDvs), StoreResult::Stored);
  EXPECT_THAT(stored(), ElementsAre(101, 102, 103));
  EXPECT_EQ(fb_last(), 103);
}

TEST_F(EventJournalDb, LostConnectionIsADatabaseFailure) {
  // A connection closed under the journal (the server dropped it, say) without
  // a way to open another.
  connect_fails_ = true;
  // Closes the attachment behind the journal's back, while db_ still holds it. connect_fails_ is
  // set first, so no new connection can hide the loss.
  db_.get().disconnect();
  EXPECT_EQ(store(chunk(1, "F0", {{101}})), StoreResult::DatabaseFailure);
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_EQ(cached_last(), 100);
}

}  // namespace
}  // namespace orvalis
