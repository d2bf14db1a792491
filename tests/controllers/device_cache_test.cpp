/*
 * Checks how FB_DVS rows turn into device cache entries and into the gateway list, run against
 * Firebird test databases. The two in-memory registries are exercised first on their own. The
 * fixture tests then write rows, run load_dvs_cache and read the outcome from the cache, the
 * gateway list or the table. Three paths have rules of their own: a full load that makes an entry,
 * a full load that refreshes a cached one, and a load of a single id. What is cached before a load
 * therefore decides which rule a test sees. The last test swaps the reduced table for the schema
 * built by the SQL scripts and the upgrade.
 */
#include "controllers/device_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db_update.h"
#include "core/sql_script.h"
#include "fb_test_db.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::fb_client;
using testing::fb_password;
using testing::fb_user;
using testing::TestDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed instant, 18250 days after the epoch, handed to the loader as its clock so that the
// timestamps it stores can be compared exactly.
const auto kNow = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);

// Ids of each family: bytes 4-6 of the ordinary one are 33 44 55.
constexpr const char* kPlain = "000B3C334455";
constexpr const char* kVirtual = "000BFC000001";
// After the 00CA prefix come the eight hex digits of the serial, here 0x12345678, which is the
// number the bus_serial_known callback is asked about.
constexpr const char* kBus = "00CA12345678";

// One FB_DVS row; what a test does not set is what a registered controller has.
struct Row {
  // Tests fill this struct with designated initializers, which C++20 accepts only in declaration
  // order, so moving a field breaks calls such as {.id, .stat, .nmode}.
  std::string id;
  std::string name = "dev";
  // A DbValue rather than a string so that a test can store NULL as well as an empty string; port
  // below is one for the same reason.
  DbValue ip = nullptr;
  int32_t remote = 0;
  int32_t stat = 0;
  int32_t nmode = 1;
  DbValue port = 7715;
  int64_t last_evn_id = 0;
  int64_t last_upd_id = 0;
  int32_t tpn = 0;
  int32_t tdf = 0;
  int32_t kcap = 0;
  // stat is the block's first byte; these follow it.
  int32_t vtype = 0, vor = 1, vbt = 0, vgk = 0, vbk = 0, wint = 0, flag2 = 0, vti = 0, vto = 0, vtc = 0;
  // vsd and vor default to 1 while the other block items default to 0, which is why the default
  // block reads 01 in the vor place and in both vsd places.
  int32_t vsd = 1, flag1 = 0, cfr_b = 0, flag3 = 0, flag5 = 0, cfr_a1 = 0, cfr_t1 = 0, cfr_a2 = 0,
          cfr_t2 = 0;
};

// Only the columns the cache reads, as the delivered database and the upgrade
// type them.
constexpr const char* kSmallTable =
    "CREATE TABLE FB_DVS (ID VARCHAR(12) NOT NULL PRIMARY KEY, NAME VARCHAR(100), IP VARCHAR(15),"
    " REMOTE SMALLINT, STAT SMALLINT, VTYPE INTEGER, VOR INTEGER, VBT INTEGER, VGK INTEGER,"
    " VBK INTEGER, WINT INTEGER, FLAG2 INTEGER, VTI INTEGER, VTO INTEGER, VTC INTEGER, VSD INTEGER,"
    " FLAG1 INTEGER, FLAG3 INTEGER, FLAG5 INTEGER, CFR_B INTEGER, CFR_A1 INTEGER, CFR_A2 INTEGER,"
    " CFR_T1 INTEGER, CFR_T2 INTEGER, LAST_EVN_ID BIGINT, LAST_UPD_ID BIGINT, REL SMALLINT,"
    " TPN SMALLINT, NMODE SMALLINT, PORT INTEGER, TDF SMALLINT, KCAP INTEGER)";

// Matching on id makes a second call with the same id overwrite the row, which the status test
// relies on to restore rows that a load has corrected. The rel column is always written as 2, so
// an entry whose rel is 0 shows that the loader does not copy that column.
void insert_row(Attachment& db, const Row& r) {
  db.autocommit(
      "UPDATE OR INSERT INTO fb_dvs (id,name,ip,remote,stat,vtype,vor,vbt,vgk,vbk,wint,flag2,vti,vto,"
      "vtc,vsd,flag1,cfr_b,flag3,flag5,cfr_a1,cfr_a2,cfr_t1,cfr_t2,tpn,nmode,port,last_evn_id,"
      "last_upd_id,rel,tdf,kcap) VALUES (:id,:name,:ip,:remote,:stat,:vtype,:vor,:vbt,:vgk,:vbk,"
      ":wint,:flag2,:vti,:vto,:vtc,:vsd,:flag1,:cfr_b,:flag3,:flag5,:cfr_a1,:cfr_a2,:cfr_t1,"
      ":cfr_t2,:tpn,:nmode,:port,:last_evn_id,:last_upd_id,2,:tdf,:kcap) MATCHING (id)",
      {{"id", r.id},         {"name", r.name},     {"ip", r.ip},         {"remote", r.remote},
       {"stat", r.stat},     {"vtype", r.vtype},   {"vor", r.vor},       {"vbt", r.vbt},
       {"vgk", r.vgk},       {"vbk", r.vbk},       {"wint", r.wint},     {"flag2", r.flag2},
       {"vti", r.vti},       {"vto", r.vto},       {"vtc", r.vtc},       {"vsd", r.vsd},
       {"flag1", r.flag1},   {"cfr_b", r.cfr_b},   {"flag3", r.flag3},   {"flag5", r.flag5},
       {"cfr_a1", r.cfr_a1}, {"cfr_a2", r.cfr_a2}, {"cfr_t1", r.cfr_t1}, {"cfr_t2", r.cfr_t2},
       {"tpn", r.tpn},       {"nmode", r.nmode},   {"port", r.port},     {"last_evn_id", r.last_evn_id},
       {"last_upd_id", r.last_upd_id},             {"tdf", r.tdf},       {"kcap", r.kcap}});
}

// Reads the stored stat and not the cached status, so tests can tell a correction made in memory
// from one written back. A missing row gives -1, which no test stores as a stat.
int32_t stat_of(Attachment& db, const std::string& id) {
  Transaction tr(db);
  Statement q(tr, "SELECT stat FROM fb_dvs WHERE id=:id");
  q.set("id", id);
  q.execute();
  return q.fetch() ? q.get_int32(0) : -1;
}

// Compares in local time, so the check holds in whatever time zone the test runs. tm_year counts
// from 1900 and tm_mon from 0, so 119 and 0 mean January 2019.
bool is_local_2019(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_year == 119 && tm.tm_mon == 0 && tm.tm_mday == 1 && tm.tm_hour == 0 && tm.tm_min == 0 &&
         tm.tm_sec == 0;
}

// A controller that has been talking for a while: live state a refresh keeps.
TDvs live_entry() {
  // Values such as flag 9, rewrite 1 and gsmmode 2 differ from the 0, 0 and -1 of a new entry, so
  // a test can tell a kept field from a reset one. The times are offsets from kNow, so two calls
  // return equal entries.
  TDvs d;
  d.lpack_lb3 = kNow - 5s;
  d.update_lb4 = "REPORTED";
  d.version_lb6 = "0123";
  d.dname = "old name";
  d.ip_lb7 = "10.0.0.1";
  d.status = 1;
  d.last_evn_id = 7;
  d.last_upd_id = 8;
  d.last_evn_id_dvs = 9;
  d.rel = 2;
  d.gate = true;
  d.flag = 9;
  d.port = 4000;
  d.lasterror = "[PUP] busy";
  d.lasterrortime = kNow - 1s;
  d.rewrite = 1;
  d.key8 = true;
  d.secure = 1;
  d.gsmmode = 2;
  d.modif = 3;
  d.fwv = "fw 1.2";
  d.lasttimesync = kNow - 2s;
  return d;
}

// Gives each test a database holding the reduced table, one connection, and an empty cache and
// gateway list.
class DeviceCacheDb : public ::testing::Test {
 protected:
  DeviceCacheDb() { main_.autocommit(kSmallTable); }

  // The serial lookup reads known_serials_ when it is called, so a test may fill the set at any
  // point before the load. Both the clock and the lookup are fixed here, leaving the table and the
  // cache as the inputs that vary.
  DvsCacheContext context(Attachment& db) {
    DvsCacheContext ctx{.db = db, .cache = cache_, .gateways = gateways_};
    ctx.bus_serial_known = [this](uint32_t serial) { return known_serials_.count(serial) > 0; };
    ctx.now = [] { return kNow; };
    return ctx;
  }
  // The drop is applied first, then the load. An empty load_id asks for a full load; a
  // 12-character one loads that id alone.
  void load(std::string_view drop_id, bool fresh, std::string_view load_id) {
    load_dvs_cache(context(main_), drop_id, fresh, load_id);
  }
  void load_all(bool fresh = false) { load("", fresh, ""); }
  void insert(const Row& r) { insert_row(main_, r); }
  // Throws on a missing id so that the test fails with the id in the message instead of
  // dereferencing an empty optional. The result is a copy, so later loads do not change it.
  TDvs entry(const std::string& id) {
    auto d = cache_.find(id);
    if (!d) throw std::runtime_error(id + " not cached");
    return *d;
  }

  // Must stay declared before main_, which is initialised from it; members are destroyed in
  // reverse, so the connection closes before the database object goes.
  TestDb db_;
  Attachment main_ = db_.connect();
  DeviceCache cache_;
  GatewayDvsList gateways_;
  // Serials that count as present on a port. A bus controller whose serial is not in here is
  // treated as absent by the full load that first caches it.
  std::set<uint32_t> known_serials_;
};

// ---- the registries ----

TEST(DeviceCacheRegistry, HandsOutCopiesAndChangesOnlyThroughUpdate) {
  DeviceCache cache;
  TDvs d;
  d.dname = "a";
  // Inserted in descending order on purpose: ids() and snapshot() below must still come out sorted
  // by id.
  cache.insert_or_assign("000000000002", d);
  cache.insert_or_assign("000000000001", d);

  auto copy = cache.find("000000000001");
  ASSERT_TRUE(copy);
  copy->dname = "changed";
  EXPECT_EQ(cache.find("000000000001")->dname, "a");

  EXPECT_TRUE(cache.update("000000000001", [](TDvs& e) { e.dname = "b"; }));
  EXPECT_EQ(cache.find("000000000001")->dname, "b");
  // For an unknown id, update must return false, leave the callback uncalled and create no entry;
  // the three checks cover one each.
  bool called = false;
  EXPECT_FALSE(cache.update("00000000000F", [&](TDvs&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(cache.contains("00000000000F"));

  cache.insert_or_assign("000000000001", d);
  EXPECT_EQ(cache.find("000000000001")->dname, "a");
  EXPECT_THAT(cache.ids(), ElementsAre("000000000001", "000000000002"));
  cache.update_all([](const std::string& id, TDvs& e) { e.dname = id; });
  EXPECT_EQ(cache.snapshot()[1].second.dname, "000000000002");

  EXPECT_TRUE(cache.erase("000000000001"));
  EXPECT_FALSE(cache.erase("000000000001"));
  EXPECT_EQ(cache.size(), 1u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

// The list keeps insertion order and ignores a repeated add, so adding 1, 2, 1 leaves 1, 2. assign
// discards the earlier contents instead of merging with them.
TEST(GatewayDvsListRegistry, SearchAppendsOnceAndLoadReplaces) {
  GatewayDvsList list;
  list.add("000000000001");
  list.add("000000000002");
  list.add("000000000001");
  EXPECT_THAT(list.snapshot(), ElementsAre("000000000001", "000000000002"));
  list.assign({"000000000003"});
  EXPECT_TRUE(list.contains("000000000003"));
  EXPECT_FALSE(list.contains("000000000001"));
  list.clear();
  EXPECT_THAT(list.snapshot(), IsEmpty());
}

// ---- what a load makes of a row ----

TEST_F(DeviceCacheDb, NewEntryTakesTheRowAndStartsTheLiveStateAfresh) {
  Row r{.id = kPlain, .name = "Gate 1", .ip = "C0A80164", .remote = 1, .stat = 1, .nmode = 1,
        .port = 7716, .last_evn_id = 41, .last_upd_id = 17, .tpn = 2, .tdf = -3, .kcap = 5000};
  r.vtype = 4;
  r.vor = 2;
  insert(r);
  cache_.insert_or_assign(kPlain, live_entry());  // a fresh load replaces whatever is there
  load_all(true);

  const TDvs d = entry(kPlain);
  EXPECT_EQ(d.lpack_lb3, kNow);
  EXPECT_EQ(d.version_lb6, "0000");
  EXPECT_EQ(d.dname, "Gate 1");
  EXPECT_EQ(d.ip_lb7, "192.168.1.100");
  // The stored stat of 1 is not taken over: a new ordinary entry starts at 255 until something
  // else sets its status.
  EXPECT_EQ(d.status, 255);
  EXPECT_EQ(d.last_evn_id, 41);
  EXPECT_EQ(d.last_upd_id, 17);
  // Both event counters start from the same column, LAST_EVN_ID, hence 41 twice.
  EXPECT_EQ(d.last_evn_id_dvs, 41);
  EXPECT_EQ(d.rel, 0);
  // Follows from remote = 1 in the row.
  EXPECT_TRUE(d.gate);
  EXPECT_EQ(d.vtype, 4);
  EXPECT_EQ(d.vor, 2);
  EXPECT_EQ(d.tpn, 2);
  EXPECT_EQ(d.nmode, 1);
  EXPECT_EQ(d.flag, 0);
  EXPECT_EQ(d.port, 7716);
  EXPECT_EQ(d.lasterror, "");
  EXPECT_EQ(d.lasterrortime, TDvs::Time{});
  EXPECT_EQ(d.rewrite, 0);
  EXPECT_EQ(d.tdf, -3);
  EXPECT_FALSE(d.key8);
  EXPECT_EQ(d.secure, 0);
  EXPECT_EQ(d.gsmmode, -1);
  EXPECT_EQ(d.modif, 0);
  EXPECT_EQ(d.fwv, "");
  EXPECT_EQ(d.kcap, 5000);
  EXPECT_TRUE(is_local_2019(d.lasttimesync));
  EXPECT_EQ(d.CAN, 0);
}

// Checks the hex text built from the row's settings. Items are zero-padded to a minimum width, not
// cut to it, so the length is not constant: the wide row gives 44 characters and the negative one
// 48, against the usual 42. Code that reads the block by fixed offsets has to allow for that.
TEST_F(DeviceCacheDb, SettingsBlockHasTheLayoutOfAStatusReport) {
  struct Case {
    const char* what;
    Row row;
    std::string block;
  };
  Row all{.id = "000000000001", .stat = 2};
  // Nearly every item gets a value of its own, so two swapped items would show up in the expected
  // text.
  all.vtype = 0x11, all.vor = 2, all.vbt = 0x13, all.vgk = 0x14, all.vbk = 0x15, all.wint = 0xA6;
  all.flag2 = 0x17, all.vti = 0x18, all.vto = 0x19, all.vtc = 0x1A, all.vsd = 1, all.flag1 = 0x2B3C;
  all.cfr_b = 0x1D, all.flag3 = 0x1E, all.flag5 = 0x1F, all.cfr_a1 = 7, all.cfr_t1 = 0xC;
  all.cfr_a2 = 9, all.cfr_t2 = 0x3;
  Row wide = all;
  wide.id = "000000000002";
  // cfr_a1 is printed in decimal and cfr_t1 in hex, so 12 and 0x1F join to 121F, where 7 and 0xC
  // gave 7C.
  wide.cfr_a1 = 12, wide.cfr_t1 = 0x1F;
  Row negative = all;
  negative.id = "000000000003";
  negative.flag2 = -1;
  // In spite of the name, the settings here are not NULL; they are the defaults of Row.
  Row nulls{.id = "000000000004"};
  // Items in order: stat vtype vor vbt vgk vbk wint flag2 vti vto vtc vsd vsd 00 flag1(4) cfr_b
  // flag3 flag5, then cfr_A1 decimal, cfr_T1 hex, cfr_A2 decimal, cfr_T2 hex.
  const Case table[] = {
      {"every item in place", all, "02" "11" "02" "13" "14" "15" "A6" "17" "18" "19" "1A" "01" "01" "00"
                                   "2B3C" "1D" "1E" "1F" "7C" "93"},
      {"two-digit cfr_A1 makes it longer", wide, "02" "11" "02" "13" "14" "15" "A6" "17" "18" "19" "1A"
                                                 "01" "01" "00" "2B3C" "1D" "1E" "1F" "121F" "93"},
      {"a negative item takes eight digits", negative, "02" "11" "02" "13" "14" "15" "A6" "FFFFFFFF" "18"
                                                       "19" "1A" "01" "01" "00" "2B3C" "1D" "1E" "1F"
                                                       "7C" "93"},
      {"the new-controller defaults", nulls, "00" "00" "01" "00" "00" "00" "00" "00" "00" "00" "00" "01"
                                             "01" "00" "0000" "00" "00" "00" "00" "00"},
  };
  for (const Case& c : table) insert(c.row);
  load_all(true);
  for (const Case& c : table) {
    EXPECT_EQ(entry(c.row.id).update_lb4, c.block) << c.what;
  }
  // 14 two-digit items make 28 characters, flag1 adds 4, the next three items 6, and the two cfr
  // pairs 4.
  EXPECT_EQ(entry(all.id).update_lb4.size(), 42u);
}

// With nmode 1 and a stored address, the eight hex digits are read as four bytes: C0A80164 is
// 192.168.1.100. With nmode 0, or when the column is empty or NULL, the address is 192 followed by
// the last three bytes of the id, so 000B3C334455 gives 51, 68 and 85 from 33, 44 and 55.
TEST_F(DeviceCacheDb, AddressRule) {
  struct Case {
    const char* id;
    int32_t nmode;
    DbValue ip;
    const char* address;
  };
  const Case cases[] = {
      {"000B3C000001", 1, "C0A80164", "192.168.1.100"},
      {"000B3C334455", 0, "C0A80164", "192.51.68.85"},  // raw mode ignores the stored address
      {"000B3CFF0A01", 1, "", "192.255.10.1"},
      {"000B3CFF0A02", 1, nullptr, "192.255.10.2"},
      {"000B3C0A0B0C", 1, "0A000001", "10.0.0.1"},
  };
  for (const Case& c : cases) insert({.id = c.id, .ip = c.ip, .nmode = c.nmode});
  load_all(true);
  for (const Case& c : cases) EXPECT_EQ(entry(c.id).ip_lb7, c.address) << "new " << c.id;

  // A refresh applies the same rule.
  cache_.update_all([](const std::string&, TDvs& d) { d.ip_lb7 = "x"; });
  load_all();
  for (const Case& c : cases) EXPECT_EQ(entry(c.id).ip_lb7, c.address) << "refreshed " << c.id;
}

// A new entry falls back to 7715 when the stored port is below 3000, as 2999 and 100 show. A
// refresh takes such low ports as they are, and falls back for 0, negative, NULL and too large
// values. 70000 must give 7715 on both paths; cut to 16 bits it would have become 4464.
TEST_F(DeviceCacheDb, PortRuleDiffersBetweenNewAndRefreshedEntries) {
  struct Case {
    const char* id;
    DbValue port;
    uint16_t new_port;
    uint16_t refreshed_port;
  };
  const Case cases[] = {
      {"000000000001", 2999, 7715, 2999}, {"000000000002", 3000, 3000, 3000},
      {"000000000003", 100, 7715, 100},   {"000000000004", 0, 7715, 7715},
      {"000000000005", nullptr, 7715, 7715}, {"000000000006", 7716, 7716, 7716},
      {"000000000007", -5, 7715, 7715},   {"000000000008", 70000, 7715, 7715},
  };
  for (const Case& c : cases) insert({.id = c.id, .port = c.port});
  load_all(true);
  for (const Case& c : cases) EXPECT_EQ(entry(c.id).port, c.new_port) << "new " << c.id;
  for (const Case& c : cases) load("", false, c.id);  // a single load makes new entries too
  for (const Case& c : cases) EXPECT_EQ(entry(c.id).port, c.new_port) << "single " << c.id;
  // Without fresh, the entries made above are refreshed in place, so 2999 now replaces the 7715
  // they were created with.
  load_all();
  for (const Case& c : cases) EXPECT_EQ(entry(c.id).port, c.refreshed_port) << "refreshed " << c.id;
}

// An ordinary new entry keeps a stored 3 and turns 0 or 1 into 255. A bus controller gets 5 or 3
// from a full load, depending on whether its serial is known, but 50 from a single load. A refresh
// takes the stored stat in each case here, even where that disagrees with the known serials.
TEST_F(DeviceCacheDb, StatusRuleOfEachPath) {
  known_serials_ = {0x12345678};
  struct Case {
    const char* id;
    int32_t stat;
    uint8_t full_new;  // a full load that makes the entry
    uint8_t single;    // a single load
    uint8_t refresh;   // a full load that finds it cached
  };
  const Case cases[] = {
      {"000B3C000001", 3, 3, 3, 3},
      {"000B3C000002", 1, 255, 255, 1},
      {"000B3C000003", 0, 255, 255, 0},
      {"00CA12345678", 3, 5, 50, 3},  // its serial is known on a port
      {"00CA00000001", 5, 3, 50, 5},  // no port knows it
  };
  for (const Case& c : cases) insert({.id = c.id, .stat = c.stat, .nmode = 0});
  for (const Case& c : cases) {
    // Clearing each time leaves the single load with no cached entry to start from.
    cache_.clear();
    load("", false, c.id);
    EXPECT_EQ(entry(c.id).status, c.single) << "single " << c.id;
  }
  // The full load writes its bus corrections back; put the rows back so the
  // refresh sees the stat the case gives.
  cache_.clear();
  // fresh is false, yet the cache is empty, so these rows go through the rule for new entries and
  // not the one for refreshes.
  load_all();
  for (const Case& c : cases) EXPECT_EQ(entry(c.id).status, c.full_new) << "new " << c.id;
  for (const Case& c : cases) insert({.id = c.id, .stat = c.stat, .nmode = 0});
  load_all();
  for (const Case& c : cases) EXPECT_EQ(entry(c.id).status, c.refresh) << "refreshed " << c.id;
  EXPECT_EQ(entry("00CA12345678").CAN, 1);
  EXPECT_EQ(entry("000B3C000001").CAN, 0);
}

// The values lie at the edges of 32 bits: 0x100000005 keeps only 5 in its low half, and 0x7FFFFFFF
// + 1 would turn negative. -1 itself has to survive as it is.
TEST_F(DeviceCacheDb, CountersAreReadAsSixtyFourBits) {
  struct Case {
    const char* id;
    int64_t value;
  };
  const Case cases[] = {
      {"000000000001", 0xFFFFFFFFll},    // a 32-bit read made this the re-read mark -1
      {"000000000002", 0x100000005ll},   // a 32-bit read made this 5
      {"000000000003", 0x7FFFFFFFll + 1},
      {"000000000004", -1},
  };
  // The update counter is stored one higher than the event counter, so reading one column in place
  // of the other would fail.
  for (const Case& c : cases) insert({.id = c.id, .last_evn_id = c.value, .last_upd_id = c.value + 1});
  // The order matters: the first pass creates the entries, the second refreshes them, so both read
  // paths are covered.
  for (const bool fresh : {true, false}) {
    load_all(fresh);
    for (const Case& c : cases) {
      const TDvs d = entry(c.id);
      EXPECT_EQ(d.last_evn_id, c.value) << c.id << " fresh " << fresh;
      EXPECT_EQ(d.last_evn_id_dvs, c.value) << c.id << " fresh " << fresh;
      EXPECT_EQ(d.last_upd_id, c.value + 1) << c.id << " fresh " << fresh;
    }
  }
  cache_.clear();
  load("", false, "000000000002");
  EXPECT_EQ(entry("000000000002").last_evn_id, 0x100000005ll);
}

// ---- the modes ----

TEST_F(DeviceCacheDb, RefreshKeepsTheLiveStateAndNeverRemoves) {
  insert({.id = kPlain, .name = "new name", .remote = 1, .stat = 2, .nmode = 0, .port = 100,
          .last_evn_id = 50, .last_upd_id = 60, .tpn = 1, .tdf = 2, .kcap = 900});
  cache_.insert_or_assign(kPlain, live_entry());
  cache_.insert_or_assign("0000000000EE", live_entry());  // its row has gone
  load_all();

  // Starts from the live state and changes what a refresh is meant to change. The whole structs
  // are compared below, so a field newly touched by the refresh fails this test until it is listed
  // here.
  TDvs want = live_entry();
  want.dname = "new name";
  want.tpn = 1;
  want.nmode = 0;
  want.port = 100;
  want.vor = 1;
  want.vtype = 0;
  want.last_evn_id = 50;
  want.last_upd_id = 60;
  want.last_evn_id_dvs = 50;
  want.ip_lb7 = "192.51.68.85";
  want.rel = 0;
  want.status = 2;
  // rewrite, secure and key8 have no column in the table, yet a refresh puts them back to 0, 0 and
  // false.
  want.rewrite = 0;
  want.secure = 0;
  want.CAN = 0;
  want.tdf = 2;
  want.kcap = 900;
  want.key8 = false;
  EXPECT_EQ(entry(kPlain), want);  // flag, gate, block, versions, errors and times kept
  EXPECT_EQ(entry("0000000000EE"), live_entry());
}

// A single load builds its entry afresh even when one is cached and fresh is false, so live state
// such as the flag and the last error is lost.
TEST_F(DeviceCacheDb, SingleLoadReplacesOneEntryAndLeavesTheRest) {
  insert({.id = kPlain, .name = "one", .remote = 1});
  insert({.id = "000000000002", .name = "two"});
  gateways_.add("0000000000AA");
  cache_.insert_or_assign(kPlain, live_entry());

  load("", false, kPlain);
  const TDvs d = entry(kPlain);
  EXPECT_EQ(d.dname, "one");
  EXPECT_EQ(d.flag, 0);
  EXPECT_EQ(d.lasterror, "");
  EXPECT_EQ(d.version_lb6, "0000");
  EXPECT_EQ(d.lpack_lb3, kNow);
  EXPECT_TRUE(d.gate);
  EXPECT_FALSE(cache_.contains("000000000002"));
  // The row has remote = 1, but a single load leaves the gateway list as it was; only the full
  // load rebuilds it.
  EXPECT_THAT(gateways_.snapshot(), ElementsAre("0000000000AA"));

  load("", false, "0000000000FF");  // no such row
  EXPECT_EQ(cache_.size(), 1u);
  // Eleven characters. The row that the single load passed over now arrives too, which brings the
  // cache to two entries.
  load("", false, "00000000001");  // not 12 characters: a full load
  EXPECT_EQ(cache_.size(), 2u);
}

// Virtual (000BFC) and bus (00CA) ids leave the cache at once, while an ordinary one stays and
// carries DVS_FLAG_DROPPED. Loading an id that has no row keeps the second half of the call from
// hiding what the drop did.
TEST_F(DeviceCacheDb, DropRemovesVirtualAndBusAtOnceAndMarksTheRest) {
  for (const char* id : {kPlain, kVirtual, kBus}) insert({.id = id});
  load_all(true);

  load(kVirtual, false, "0000000000FF");  // a single load of no row: the drop alone
  EXPECT_FALSE(cache_.contains(kVirtual));
  load(kBus, false, "0000000000FF");
  EXPECT_FALSE(cache_.contains(kBus));
  load(kPlain, false, "0000000000FF");
  EXPECT_EQ(entry(kPlain).flag, DVS_FLAG_DROPPED);

  // The full load after a drop refreshes it in place, so it stays dropped.
  load(kPlain, false, "");
  EXPECT_EQ(entry(kPlain).flag, DVS_FLAG_DROPPED);
  EXPECT_TRUE(cache_.contains(kVirtual)) << "its row is still in FB_DVS";

  load("0000000000EE", false, "0000000000FF");  // not cached: nothing
  // Three, because the full load above brought the virtual and the bus entry back from their rows.
  EXPECT_EQ(cache_.size(), 3u);
}

// The order follows the name and not the id: id 2 is named a and id 1 is named b, so 2 comes
// first. Id 3 goes because its row has remote 0, even though it was on the list before.
TEST_F(DeviceCacheDb, FullLoadRebuildsTheGatewayListInNameOrder) {
  insert({.id = "000000000001", .name = "b", .remote = 1});
  insert({.id = "000000000002", .name = "a", .remote = 1});
  insert({.id = "000000000003", .name = "c", .remote = 0});
  gateways_.add("000000000003");  // once a gateway controller, its remote is now 0
  load_all();
  EXPECT_THAT(gateways_.snapshot(), ElementsAre("000000000002", "000000000001"));

  // The search registers a gateway controller and appends it; the next full
  // load finds its row and keeps it.
  insert({.id = "000000000004", .name = "d", .remote = 1});
  gateways_.add("000000000004");
  load("", false, "000000000004");
  // The single load neither removes nor repeats the appended id; it stays last, where the add put
  // it.
  EXPECT_THAT(gateways_.snapshot(), ElementsAre("000000000002", "000000000001", "000000000004"));
  load_all();
  EXPECT_THAT(gateways_.snapshot(), ElementsAre("000000000002", "000000000001", "000000000004"));
}

// Serials 0x100 to 0x11D are unknown, so thirty stored 5s must become 3 in both cache and table,
// while the one known serial goes from 3 to 5.
TEST_F(DeviceCacheDb, BusStatusCorrectionsAreWrittenBackTogether) {
  known_serials_ = {0x00000001};
  std::vector<std::string> absent;
  for (int i = 0; i < 30; ++i) {
    char id[13];
    std::snprintf(id, sizeof id, "00CA%08X", 0x100 + i);
    absent.push_back(id);
    insert({.id = id, .stat = 5, .nmode = 0});
  }
  insert({.id = "00CA00000001", .stat = 3, .nmode = 0});  // known: back on line
  insert({.id = "00CA00000002", .stat = 3, .nmode = 0});  // already right: nothing to write
  insert({.id = kPlain, .stat = 1});                      // not a bus controller: never written
  load_all();

  for (const auto& id : absent) {
    EXPECT_EQ(entry(id).status, 3) << id;
    EXPECT_EQ(stat_of(main_, id), 3) << id;
  }
  EXPECT_EQ(entry("00CA00000001").status, 5);
  EXPECT_EQ(stat_of(main_, "00CA00000001"), 5);
  EXPECT_EQ(stat_of(main_, "00CA00000002"), 3);
  // Its cached status differs from the stored 1, but that difference stays in memory; the
  // write-back concerns bus controllers.
  EXPECT_EQ(stat_of(main_, kPlain), 1);
}

TEST_F(DeviceCacheDb, FailedWriteBackRollsBackAndKeepsTheStatusesFound) {
  insert({.id = "00CA00000001", .stat = 5});
  insert({.id = "00CA00000002", .stat = 5});
  // The second correction fails inside the database.
  main_.autocommit(
      "CREATE TRIGGER fb_dvs_bu FOR fb_dvs BEFORE UPDATE AS BEGIN "
      "IF (NEW.id = '00CA00000002') THEN NEW.stat = 1 / 0; END");
  EXPECT_NO_THROW(load_all());
  // The update of this row succeeded on its own, so finding 5 again shows that both corrections
  // share one transaction and are undone together. The cache still says 3, since it holds what the
  // load found and not what was saved.
  EXPECT_EQ(stat_of(main_, "00CA00000001"), 5);
  EXPECT_EQ(stat_of(main_, "00CA00000002"), 5);
  EXPECT_EQ(entry("00CA00000001").status, 3);
  EXPECT_EQ(entry("00CA00000002").status, 3);
}

// The first load caches the entry and lists it as a gateway, so there is something to lose when
// the table disappears.
TEST_F(DeviceCacheDb, ReadFailureEndsTheLoadQuietly) {
  insert({.id = kPlain, .remote = 1});
  load_all();
  gateways_.add("0000000000AA");
  main_.autocommit("DROP TABLE fb_dvs");

  EXPECT_NO_THROW(load_all());
  EXPECT_NO_THROW(load("", false, kPlain));
  EXPECT_NO_THROW(load(kPlain, false, ""));  // the drop needs no database
  EXPECT_EQ(entry(kPlain).flag, DVS_FLAG_DROPPED);
  // The list is intact after the failed full loads, so it may be replaced only once the rows have
  // been read; emptying it up front would break this.
  EXPECT_THAT(gateways_.snapshot(), ElementsAre("000B3C334455", "0000000000AA"));
}

// One id has the wrong length, the other has 12 characters but ends in G, which is no hex digit.
// The single load of the latter shows that the right length and an existing row are not enough.
TEST_F(DeviceCacheDb, RowsWhoseIdIsNoDeviceIdAreSkipped) {
  insert({.id = "short", .name = "a"});
  insert({.id = "00000000000G", .name = "b"});
  insert({.id = kPlain, .name = "c"});
  load_all(true);
  EXPECT_THAT(cache_.ids(), ElementsAre(kPlain));
  load("", false, "00000000000G");
  EXPECT_THAT(cache_.ids(), ElementsAre(kPlain));
}

// Readers must find their entry and see all 20 at every moment, including during fresh loads. A
// loader that cleared the cache before filling it again would fail here.
TEST_F(DeviceCacheDb, ReadersAndWritersRunWhileLoadersLoad) {
  constexpr int kRows = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kRows; ++i) {
    char id[13];
    std::snprintf(id, sizeof id, "000B3C0000%02X", i);
    ids.push_back(id);
    insert({.id = id, .remote = i % 2, .last_evn_id = i});
  }
  load_all(true);

  std::atomic<bool> stop{false};
  // The threads count what goes wrong, and the test checks the total once they have ended.
  std::atomic<int> missing{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop variable changes and ends while the thread is still
    // running.
    threads.emplace_back([&, t] {
      while (!stop) {
        const std::string& id = ids[static_cast<size_t>(t) % ids.size()];
        if (!cache_.find(id)) ++missing;
        cache_.update(id, [](TDvs& d) { d.lpack_lb3 += 1s; });
        if (cache_.snapshot().size() != kRows) ++missing;
        (void)gateways_.snapshot();
      }
    });
  }
  // A second loader on the same shared connection, as an API request thread
  // and the main thread would: loads take turns on it.
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) load("", false, ids[static_cast<size_t>(i)]);
  });
  // Even rounds replace the entries and odd ones refresh them, so both paths run against the
  // readers and the other loader.
  for (int i = 0; i < 10; ++i) load_all(i % 2 == 0);
  // The last thread is the loader, which ends by itself. The readers loop until stop is set, so
  // stop must come before clear(), whose jthread destructors wait for them.
  threads.back().join();
  stop = true;
  threads.clear();

  EXPECT_EQ(missing, 0);
  EXPECT_EQ(cache_.size(), static_cast<size_t>(kRows));
  // Odd-numbered rows have remote 1, which makes 10 of the 20 gateways.
  EXPECT_EQ(gateways_.snapshot().size(), static_cast<size_t>(kRows / 2));
}

// ---- against the installation's own schema ----

std::string read_text(const std::filesystem::path& file) {
  // Binary mode passes the script's bytes through unchanged. A file that cannot be opened gives an
  // empty string, not an error.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The installation's own creation scripts and upgrade, so FB_DVS has the
// columns and types the service meets.
TEST(DeviceCacheInstallation, LoadsARegisteredControllerFromTheUpgradedSchema) {
  const auto sql = std::filesystem::path(ORV_SCRIPTS_DIR) / ".." / "server" / "resources" / "sql";
  TestDb cbase;
  TestDb gbase;
  {
    // The inner scope closes both connections before the upgrade opens its own through the
    // factories below.
    Attachment db = cbase.connect();
    run_sql_script(db, read_text(sql / "cbase_create.sql"));
    Attachment db2 = gbase.connect();
    run_sql_script(db2, read_text(sql / "gbase_create.sql"));
  }
  DbUpdateContext up;
  up.make_db1 = [&] { return std::make_unique<Attachment>(cbase.connect()); };
  up.make_db2 = [&] { return std::make_unique<Attachment>(gbase.connect()); };
  up.log = [](const std::string&) {};
  db_update(up);

  // Opened after the upgrade, so the insert and the load work on the upgraded table.
  Attachment db = cbase.connect();
  // The statement that registers a controller.
  db.autocommit(
      "INSERT INTO fb_dvs (id,name,stat,vtype,vor,vgk,vbk,vti,vto,vtc,vbt,last_upd_id,wint,last_evn_id,"
      "vsd,flag1,flag2,ip,remote,cfr_b,cfr_b2,cfr_td,cfr_td2,cfr_t,cfr_t1,cfr_t2,cfr_a1,cfr_a2,vot,"
      "falarm,flag9,tpn,nmode,port,tdf) VALUES (:id,:name,:stat,:vtype,:vor,:vgk,:vbk,:vti,:vto,:vtc,"
      ":vbt,0,:wint,0,1,0,0,:ip,:rem,0,0,0,0,0,0,0,0,0,0,0,0,0,:nmode,:port,0)",
      {{"id", kPlain}, {"name", std::string("dev_") + kPlain}, {"stat", 0}, {"vtype", 1}, {"vor", 2},
       {"vgk", 0}, {"vbk", 0}, {"vti", 5}, {"vto", 0}, {"vtc", 0}, {"vbt", 0}, {"wint", 0},
       {"ip", "C0A80105"}, {"rem", 1}, {"nmode", 1}, {"port", 7715}});

  DeviceCache cache;
  GatewayDvsList gateways;
  // Neither the clock nor the serial lookup is set here, so the load runs on the context's
  // defaults.
  load_dvs_cache({.db = db, .cache = cache, .gateways = gateways}, "", true, "");
  const auto d = cache.find(kPlain);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dname, std::string("dev_") + kPlain);
  EXPECT_EQ(d->ip_lb7, "192.168.1.5");
  EXPECT_EQ(d->port, 7715);
  // Same item order as in the layout test: vtype 01, vor 02, vti 05, then vsd twice as 01 01. The
  // insert names neither flag3 nor flag5, and both must still come out as 00.
  EXPECT_EQ(d->update_lb4, "000102000000000005000001010000000000000000");
  EXPECT_EQ(d->update_lb4.size(), 42u);
  EXPECT_THAT(gateways.snapshot(), ElementsAre(kPlain));
}

}  // namespace
}  // namespace orvalis
