/*
 * Checks the full upload to a controller at three levels. The first tests pass in-memory rows to
 * the command builder and compare payloads, batch sizes and checkpoints, with no worker or
 * database. The bus test runs a worker whose connect throws, so the last error shows how far the
 * run got. The fixture tests run the worker against a filled database and a scripted fake
 * controller, then compare what arrived with the end state in both the cache and the FB_DVS row.
 * They rely on SetUp putting the row and the cache back to "upload due" before each test.
 */
#include "sync/full_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/db_update.h"
#include "core/sql_script.h"
#include "fake_controller.h"
#include "fb_test_db.h"
#include "held_row_write.h"
#include "installation_db.h"
#include "unreachable_database.h"
#include "upload_state.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using sync_test::ack_packet;
using sync_test::FakeController;
using sync_test::SyncBench;
using testing::fb_client;
using testing::fb_password;
using testing::fb_user;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------- the commands

// A key that never expires with one schedule, or two.
KeyRow scheduled_key(int64_t id, bool two_schedules = false) {
  // The second schedule's fields stay untouched unless asked for, and that decides whether the key
  // makes one or two records in the 4-character C1A1 form.
  KeyRow r;
  r.id = id;
  r.expd = DbDate{year{1900}, January, day{1}};
  r.gyear1 = 2024;
  r.graph1 = 100;
  r.gra1 = 5;
  if (two_schedules) {
    r.gyear2 = 2025;
    r.graph2 = 101;
    r.gra2 = 6;
  }
  r.dn = r.dnd = 1;
  return r;
}

// A command reduced to what the batching rules decide. The checkpoint tells a batch cut at its
// full size from the remainder sent last: 31 against 35 for keys, 39 against 43 for visitors, 51
// against 55 for host users.
struct Sent {
  std::string head;
  size_t entries;  // records or host user entries after the head
  uint8_t checkpoint;
  // ElementsAreArray compares the elements with this operator.
  bool operator==(const Sent&) const = default;
};

// Lets GoogleTest print a mismatch in readable form, for example "C1A1 x20 @31". The cast keeps
// the uint8_t checkpoint from being printed as a character.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.head << " x" << s.entries << " @" << int(s.checkpoint);
}

// The key batches and host blocks of a command list, by their heads and sizes.
std::vector<Sent> batches(const std::vector<UploadCommand>& commands) {
  std::vector<Sent> out;
  for (const auto& c : commands) {
    const std::string_view p = c.payload;
    // Payloads are hex text, so sizes count characters, two to a byte. A C1A1 record takes 32
    // characters after a head of 4: 21 records make 4 + 21 * 32 = 676, and (676 - 4) / 32 gives 21
    // back. The division rounds down, so a partial record at the end would go unnoticed here.
    if (p.starts_with("C1A1")) out.push_back({"C1A1", (p.size() - 4) / 32, c.step.checkpoint});
    if (p.starts_with("C20003")) out.push_back({"C20003", (p.size() - 6) / 62, c.step.checkpoint});
    // The head is kept at 8 characters because its last two differ between the first block (01)
    // and the later ones (00). Each entry is 18 characters, a 16-digit key code and two more
    // digits.
    if (p.starts_with("C3")) out.push_back({std::string(p.substr(0, 8)), (p.size() - 8) / 18, c.step.checkpoint});
  }
  return out;
}

TEST(FullUploadCommands, KeyBatchesAreCutWhenTheCountReachesTheBatchSize) {
  // A batch closes once its count is at or past the limit, 20 records for C1A1 and 14 for C20003,
  // and a key's two records are never split. With 19 records waiting, a key with two schedules
  // takes the count from 19 to 21, so that batch goes out with 21. When the count ends exactly on
  // a cut, no empty last batch follows.
  struct Case {
    const char* name;
    bool key8;
    std::vector<bool> two_schedules;  // one key each
    std::vector<Sent> sent;
  };
  auto keys = [](size_t n, bool two = false) { return std::vector<bool>(n, two); };
  // Takes the first list by value, so appending to it leaves the caller's list alone.
  auto plus = [](std::vector<bool> a, const std::vector<bool>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"no keys, no batch", false, {}, {}},
      {"20 Gen1 keys: one batch", false, keys(20), {{"C1A1", 20, 31}}},
      {"19 keys and one with two schedules: one batch of 21", false, plus(keys(19), keys(1, true)),
       {{"C1A1", 21, 31}}},
      {"21 Gen1 keys: 20 and a last 1", false, keys(21), {{"C1A1", 20, 31}, {"C1A1", 1, 35}}},
      {"ten keys with two schedules make 20 records", false, keys(10, true), {{"C1A1", 20, 31}}},
      {"5 Gen1 keys: a last batch only", false, keys(5), {{"C1A1", 5, 35}}},
      {"14 key8 keys: one batch", true, keys(14), {{"C20003", 14, 31}}},
      {"two schedules are one key8 record", true, keys(14, true), {{"C20003", 14, 31}}},
      {"15 key8 keys: 14 and a last 1", true, keys(15), {{"C20003", 14, 31}, {"C20003", 1, 35}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullUploadSource src;
    src.has_scheme = true;
    for (size_t i = 0; i < c.two_schedules.size(); ++i) {
      src.keys.push_back(scheduled_key(1000 + static_cast<int64_t>(i), c.two_schedules[i]));
      // A blocked key between them makes no record and counts nothing.
      KeyRow blocked = scheduled_key(9000 + static_cast<int64_t>(i));
      // Were blocked keys counted, the case of 20 keys would be cut after about ten real ones, so
      // every case also tests the skipping.
      blocked.fblock = 1;
      src.keys.push_back(blocked);
    }
    const UploadForm form{.gen = c.key8 ? Generation::Gen2 : Generation::Gen1, .key8 = c.key8};
    EXPECT_THAT(batches(full_upload_commands(form, src)), ElementsAreArray(c.sent));
  }
}

// The 19 keys leave a batch one short of full. It is sent as the keys' last batch at checkpoint 35
// instead of being topped up with the first visitor, and the 22 visitors then split into 20 and 2.
TEST(FullUploadCommands, VisitorKeysCountAfresh) {
  FullUploadSource src;
  src.has_scheme = true;
  for (int i = 0; i < 19; ++i) src.keys.push_back(scheduled_key(1000 + i));
  for (int i = 0; i < 22; ++i) src.visitors.push_back({2000 + i, 7});
  src.visitors.push_back({0, 1});  // no code, no record
  const auto commands = full_upload_commands({.gen = Generation::Gen1, .key8 = false}, src);
  EXPECT_THAT(batches(commands), ElementsAreArray<Sent>({{"C1A1", 19, 35}, {"C1A1", 20, 39}, {"C1A1", 2, 43}}));
  std::vector<std::string> step_codes;
  for (const auto& c : commands) step_codes.push_back(c.step_code);
  // Key and visitor batches share the payload head C1A1, so only the step code tells them apart:
  // 0C1 for keys, 1C1 for visitors. The order is clear, keys, visitors, zones, alarm links.
  EXPECT_THAT(step_codes, ElementsAreArray({"0C6", "0C1", "1C1", "1C1", "022", "0F3"}));
}

// There is no cut after row 150, so the last block takes whatever remains: 230 rows give three
// blocks of 50 and one of 80. A count of exactly 50 or 100 ends on a cut and leaves no remainder
// block.
TEST(FullUploadCommands, HostUserBlocksAreCutAfterRows50_100And150) {
  struct Case {
    size_t rows;
    std::vector<Sent> sent;
  } cases[] = {
      {0, {}},
      {10, {{"C3000101", 10, 55}}},
      {49, {{"C3000101", 49, 55}}},
      {50, {{"C3000101", 50, 51}}},
      {51, {{"C3000101", 50, 51}, {"C3000100", 1, 55}}},
      {100, {{"C3000101", 50, 51}, {"C3000100", 50, 51}}},
      {151, {{"C3000101", 50, 51}, {"C3000100", 50, 51}, {"C3000100", 50, 51}, {"C3000100", 1, 55}}},
      {230, {{"C3000101", 50, 51}, {"C3000100", 50, 51}, {"C3000100", 50, 51}, {"C3000100", 80, 55}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    FullUploadSource src;
    src.has_scheme = true;
    src.host_users.assign(c.rows, 0x0102030405060708);
    const auto commands = full_upload_commands({}, src);
    EXPECT_THAT(batches(commands), ElementsAreArray(c.sent));
    for (const auto& cmd : commands) {
      if (cmd.code == "C3") {
        // The code is written most significant byte first and followed by 00. The row value has
        // eight different bytes so that a reversed order would show.
        EXPECT_THAT(cmd.payload, HasSubstr("010203040506070800"));
      }
    }
  }
}

// The payloads are compared whole and carry no stamp, since the worker adds that when it sends.
// Channel 2 drops the alarm links for Gen2 only, and without an access scheme nothing follows the
// clear, not even the empty zone command.
TEST(FullUploadCommands, ClearZonesAndAlarmLinksByGenerationAndChannel) {
  struct Case {
    const char* name;
    UploadForm form;
    bool has_scheme;
    std::vector<std::string> payloads;
  } cases[] = {
      {"Gen1 without links", {Generation::Gen1, false, 0}, true, {"C600FFFFFFFFFFFF", "2200", "2F00FFFFFFFFFFFF"}},
      {"Gen2 without links", {Generation::Gen2, true, 0}, true, {"C70002FFFFFFFFFFFFFFFF", "240001", "3F0001"}},
      {"Gen2 on channel 2 gets no alarm links", {Generation::Gen2, true, 2}, true,
       {"C70002FFFFFFFFFFFFFFFF", "240001"}},
      {"Gen1 on channel 2 still does", {Generation::Gen1, false, 2}, true,
       {"C600FFFFFFFFFFFF", "2200", "2F00FFFFFFFFFFFF"}},
      {"no access scheme: cleared only", {Generation::Gen2, true, 0}, false, {"C70002FFFFFFFFFFFFFFFF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullUploadSource src;
    src.has_scheme = c.has_scheme;
    std::vector<std::string> payloads;
    for (const auto& cmd : full_upload_commands(c.form, src)) payloads.push_back(cmd.payload);
    EXPECT_THAT(payloads, ElementsAreArray(c.payloads));
  }
}

// ---------------------------------------------------------------- the bus path

TEST(FullUploadBus, ABusControllerTakesTheBusPathAndNoEventDownload) {
  constexpr const char* kBus = "00CA3A0000B1";
  // The two cases stop at successive points. Without an adapter the run ends before it needs the
  // database, and with one it goes on to connect, where the thrown message becomes the last part
  // of the error.
  struct Case {
    const char* name;
    bool served;
    const char* lasterror;
  } cases[] = {
      {"no adapter serves it", false, "[FUP][000][DNF]"},
      {"an adapter serves it; the database is away", true, "[FUP][DBC][no database]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncBench b;
    TDvs d;
    d.CAN = 1;
    d.rel = 1;
    // The entry has to exist before the worker runs, because the serves callback below looks it up
    // and dereferences the result.
    b.cache.insert_or_assign(kBus, d);
    std::vector<uint32_t> asked;
    FullUploadContext fctx{.cache = b.cache,
                           .connect = []() -> std::unique_ptr<Attachment> { throw DbError(0, "no database"); },
                           .bus = {.serves =
                                       [&](uint32_t serial) {
                                         // The serial is the last eight hex digits of the
                                         // controller id, so 00CA3A0000B1 is asked for as
                                         // 0x3A0000B1.
                                         asked.push_back(serial);
                                         // The cache already says 2 when the adapter is looked
                                         // for, so a run that fails from here on still leaves the
                                         // upload marked as unfinished.
                                         EXPECT_EQ(b.cache.find(kBus)->rel, 2);
                                         return c.served;
                                       },
                                   .send = [](std::string_view, milliseconds, uint32_t) {
                                     ADD_FAILURE() << "sent without a database";
                                     return std::string();
                                   }}};
    UploadRuns runs;
    runs.full_upload = full_upload_run(fctx);
    UpdateWorkerContext ctx = b.context(runs);
    UpdateWorkerFields f;
    f.dvs = kBus;
    f.fullup = true;
    f.delay = 0ms;
    // The two event positions differ, so the empty list of received packets below also shows that
    // no event download was started.
    f.lastevnid = 0;
    f.lastevniddvs = 5;
    b.slots.occupy(0, kBus);
    TUpdateThread worker(ctx, 0, f);
    sync_test::run_to_end(worker);
    b.controller.settle();
    EXPECT_TRUE(b.controller.received().empty());
    EXPECT_THAT(asked, ElementsAreArray({0x3A0000B1u}));
    EXPECT_EQ(b.cache.find(kBus)->lasterror, c.lasterror);
    EXPECT_EQ(b.cache.find(kBus)->rel, 2) << "only the bus path's final update resets it";
  }
}

// ---------------------------------------------------------------- against a database

constexpr const char* kDvs = "000B3A000001";    // Gen2, the controller uploaded
constexpr const char* kZone1 = "000B3A000002";  // its zone group, with an address
constexpr const char* kZone2 = "000B3A000003";  // its zone group, without one
constexpr const char* kFar = "000B3A000004";    // another group; linked, but not in IP mode
constexpr const char* kGen1 = "000B3C000005";   // a DVS_3C in the zone group

constexpr int64_t kOldPosition = 7;
// Cut to 32 bits this would become 705,032,704, so the equality checks on both stored positions
// catch a narrow type anywhere on the way.
constexpr int64_t kMaxUpdateId = 5'000'000'000;  // beyond 32 bits

using testing::Installation;

// The stamp a worker gives a command sent at virtual time `at`.
std::string stamp_at(milliseconds at) {
  // Freezes the clock at the virtual arrival time with no UTC offset, so the expected stamp
  // depends only on when the fake controller got the packet.
  LocalClock clock;
  clock.wall = [at] { return SyncBench::wall_start() + at; };
  clock.utc_offset = [](system_clock::time_point) { return 0s; };
  return worker_stamp(clock);
}

// Commands C3, 2F and 3F travel without a stamp. Taking four characters off those would cut into
// their data, so run() asks here first.
bool stamped(std::string_view payload) {
  return !(payload.starts_with("C3") || payload.starts_with("2F") || payload.starts_with("3F"));
}

// The reply repeats the command's first two characters and the packet id of the request it
// answers.
void acknowledge_all(FakeController& ctl, const FakeController::Received& r) {
  ctl.reply(ack_packet(r.payload.substr(0, 2), r.id));
}

// The installation is created and filled once for the whole suite, while SetUp restores only rel
// and last_upd_id in FB_DVS and the cache. A test that changes any other table must put it back
// itself, or the later tests compare against different data.
class FullUploadDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installation_ = new Installation();
    Attachment db = installation_->main();
    fill(db);
  }
  static void TearDownTestSuite() {
    delete installation_;
    installation_ = nullptr;
  }

  static void fill(Attachment& db) {
    struct Dvs {
      const char* id;
      DbValue ip;
      int32_t tpn;
    };
    for (const Dvs& d : {Dvs{kDvs, "7F000002", 0}, Dvs{kZone1, "C0A80102", 1}, Dvs{kZone2, nullptr, 0},
                         Dvs{kFar, "0A000009", 0}, Dvs{kGen1, nullptr, 0}}) {
      db.autocommit("INSERT INTO fb_dvs (id,name,ip,tpn,nmode,rel,last_upd_id) VALUES (:id,'dev',:ip,:tpn,1,2,:lui)",
                    {{"id", d.id}, {"ip", d.ip}, {"tpn", d.tpn}, {"lui", kOldPosition}});
    }
    // The first four controllers share group 1 and are zone mates of one another. kFar sits alone
    // in group 2, so it can reach an upload only through an alarm link.
    for (const auto& [ob, kont] : {std::pair{1, kDvs}, {1, kZone1}, {1, kZone2}, {1, kGen1}, {2, kFar}}) {
      db.autocommit("INSERT INTO fb_gzn2 (ob,kont) VALUES (:ob,:kont)", {{"ob", ob}, {"kont", kont}});
    }
    for (const auto& [mdvs, cdvs] : {std::pair{kDvs, kZone1}, {kDvs, kFar}, {kGen1, kDvs}}) {
      db.autocommit("INSERT INTO fb_fal (mdvs,cdvs) VALUES (:m,:c)", {{"m", mdvs}, {"c", cdvs}});
    }
    // The keys below belong to scheme 10 only. kGen1 has scheme 30, so its upload still carries
    // triggers, schedules and zones but no key batches.
    db.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (10,:k)", {{"k", kDvs}});
    db.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (30,:k)", {{"k", kGen1}});
    // Triggers and schedules are inserted with the higher id2 first, so the ascending order
    // expected later cannot come from insertion order.
    db.autocommit("INSERT INTO fb_trg (id2,fork) VALUES (2,'AABB')");
    db.autocommit("INSERT INTO fb_trg (id2,fork) VALUES (1,'0102')");
    db.autocommit("INSERT INTO fb_gra (id,id2,prost,vyear) VALUES (101,6,'00FF',2025)");
    db.autocommit("INSERT INTO fb_gra (id,id2,prost,vyear) VALUES (100,5,'FF00',2024)");
    // Users 1-15 hold one key each in scheme 10.
    for (int u = 1; u <= 15; ++u) {
      db.autocommit(
          "INSERT INTO fb_key (id,cid,guid,dn,fblock,expd,flag2,flag3,flag4,extcode) "
          "VALUES (:id,0,:u,1,0,'1900-01-01',0,0,0,0)",
          {{"id", 5000 + u}, {"u", u}});
      db.autocommit(
          "INSERT INTO fb_tdg (userid,td,gyear1,graph1,flag1) VALUES (:u,10,2024,100,1)", {{"u", u}});
    }
    // This key has no user and names its scheme in its own row. It is sent as a visitor record
    // with the code 6001 and the extcode 9.
    db.autocommit(
        "INSERT INTO fb_key (id,cid,guid,dn,fblock,expd,flag2,flag3,flag4,extcode,odo) "
        "VALUES (6001,0,0,0,0,'2099-12-31',0,1,0,9,10)");
    // 151 host users; the first 15 hold keys.
    for (int u = 1; u <= 151; ++u) {
      db.autocommit("INSERT INTO fb_hst (dvs,usr) VALUES (:d,:u)", {{"d", kDvs}, {"u", u}});
    }
  }

  void SetUp() override {
    admin_ = std::make_unique<Attachment>(installation_->main());
    // Sets every row, not just one, because a test may upload more than one controller.
    admin_->autocommit("UPDATE fb_dvs SET rel=2, last_upd_id=:lui", {{"lui", kOldPosition}});
    TDvs d;
    d.status = 0;
    d.rel = 1;
    d.last_upd_id = kOldPosition;
    d.nmode = 1;
    d.ip_lb7 = "127.0.0.2";
    b_.cache.insert_or_assign(kDvs, d);
    b_.cache.insert_or_assign(kGen1, d);
    // The same struct is changed step by step, so each entry inherits what was set before it: kFar
    // keeps rel 0 and tpn 1 from kZone1. Its nmode of 0 exists only in the cache, as its database
    // row says 1.
    d.rel = 0;
    d.ip_lb7 = "192.168.1.2";
    d.tpn = 1;
    b_.cache.insert_or_assign(kZone1, d);
    d.nmode = 0;
    d.ip_lb7 = "10.0.0.9";
    b_.cache.insert_or_assign(kFar, d);
    // Opens a new attachment on each call. Tests replace this function to make the upload's own
    // connection fail while admin_ keeps working.
    connect_ = [] { return std::make_unique<Attachment>(installation_->main()); };
  }
  void TearDown() override { admin_.reset(); }

  struct Outcome : sync_test::UploadState {
    std::vector<std::string> sent;  // stamps taken off, each checked
    std::vector<int> sections;      // UpdTPSection at each arrival
    int rel_while_running = -1;
  };

  // One full-upload run for `dvs`, the controller answering by `script`.
  Outcome run(const std::string& dvs, FakeController::Script script, int64_t lastevnid = -1) {
    // The controller keeps its packets across the runs of a test, so only those after this mark
    // belong to the present run.
    const size_t before = b_.controller.received().size();
    int rel_while_running = -1;
    b_.controller.set_script([&, script](FakeController& ctl, const FakeController::Received& r) {
      // Taken at the first packet only, with -1 meaning that nothing has arrived yet.
      if (rel_while_running < 0) rel_while_running = b_.cache.find(dvs)->rel;
      script(ctl, r);
    });
    UploadRuns runs;
    runs.full_upload = full_upload_run(FullUploadContext{.cache = b_.cache, .connect = connect_});
    UpdateWorkerContext ctx = b_.context(runs);
    UpdateWorkerFields f;
    f.dvs = dvs;
    f.gen = generation_of(dvs);
    f.key8 = f.gen == Generation::Gen2;
    f.fullup = true;
    f.delay = 0ms;
    f.lastupdid = kMaxUpdateId;
    // With the default of -1 a run ends after the upload. With 3 the controller's position becomes
    // 5, and an event command follows a completed upload.
    f.lastevnid = lastevnid;
    f.lastevniddvs = lastevnid + 2;
    b_.slots.occupy(0, dvs);
    TUpdateThread worker(ctx, 0, f);
    sync_test::run_to_end(worker);
    b_.controller.settle();

    Outcome out;
    out.rel_while_running = rel_while_running;
    const auto got = b_.controller.received();
    for (size_t i = before; i < got.size(); ++i) {
      std::string p = got[i].payload;
      if (stamped(p)) {
        // The stamp is checked against each packet's own arrival time and then removed, so the
        // expected lists need no times.
        EXPECT_EQ(p.substr(p.size() - 4), stamp_at(got[i].at)) << p;
        p.resize(p.size() - 4);
      }
      out.sent.push_back(p);
      out.sections.push_back(got[i].section);
    }
    // Assigns only the base part of the outcome, leaving the packets and sections collected above
    // in place.
    static_cast<sync_test::UploadState&>(out) = sync_test::upload_state(b_.cache, installation_->main(), dvs);
    return out;
  }

  // What the Gen2 controller of the fixture is sent, stamps taken off.
  static std::vector<std::string> expected_gen2() {
    std::vector<std::string> out = {"C70002FFFFFFFFFFFFFFFF", "0A00010102", "0A0002AABB", "090005FF00", "09000600FF"};
    std::string batch;
    for (int k = 1; k <= 15; ++k) {
      // These keys have one schedule each, so the first record is the only one.
      batch += full_upload_key_records(Generation::Gen2, scheduled_key(5000 + k)).at(0);
      // Follows the 14-record limit: keys 5001 to 5014 fill one batch and 5015 goes alone in the
      // last.
      if (k == 14 || k == 15) {
        out.push_back("C20003" + batch);
        batch.clear();
      }
    }
    out.push_back("C20003" + full_upload_visitor_record(Generation::Gen2, {6001, 9}));
    // The mate's address is followed by its tpn: C0A80102 and 01.
    out.push_back("240001C0A8010201");  // the mates without an address are left out
    std::string block;
    for (int u = 1; u <= 151; ++u) {
      // Host users without a key still take up an entry, with code 0, so users 16 to 151 count
      // towards the block cuts.
      block += host_user_entry(u <= 15 ? 5000 + u : 0);
      if (u == 50 || u == 100 || u == 150 || u == 151) {
        out.push_back((u == 50 ? "C3000101" : "C3000100") + block);
        block.clear();
      }
    }
    out.push_back("3F0001C0A8010201");  // kFar is not in IP mode
    return out;
  }

  static Installation* installation_;
  std::unique_ptr<Attachment> admin_;
  SyncBench b_;
  std::function<std::unique_ptr<Attachment>()> connect_;
};

Installation* FullUploadDb::installation_ = nullptr;

TEST_F(FullUploadDb, AControllerWithRel1GetsTheWholeSequenceAndEndsUpToDate) {
  const Outcome gen2 = run(kDvs, acknowledge_all);
  EXPECT_THAT(gen2.sent, ElementsAreArray(expected_gen2()));
  // Clear, triggers, schedules, key batch and last batch, last visitor batch,
  // zones, three host blocks and the last, alarm links.
  EXPECT_THAT(gen2.sections, ElementsAreArray({20, 23, 23, 27, 27, 31, 35, 43, 47, 51, 51, 51, 55, 59}));
  // The cache starts at 1, is 2 from the first command on, and reaches 0 only once the upload is
  // complete.
  EXPECT_EQ(gen2.rel_while_running, 2);
  EXPECT_EQ(gen2.lasterror, "");
  EXPECT_EQ(gen2.rel, 0);
  EXPECT_EQ(gen2.last_upd_id, kMaxUpdateId);
  EXPECT_EQ(gen2.fb_rel, 0);
  EXPECT_EQ(gen2.fb_last_upd_id, kMaxUpdateId);

  // A DVS_3C: 6-byte forms, its zone mates by id, its alarm links by id.
  const Outcome gen1 = run(kGen1, acknowledge_all);
  // The 6-byte form lists mates by id, so kZone2 appears here although it has no address. The
  // controller itself is left out of its own list.
  EXPECT_THAT(gen1.sent, ElementsAreArray({std::string("C600FFFFFFFFFFFF"), std::string("0A00010102"),
                                           std::string("0A0002AABB"), std::string("090005FF00"),
                                           std::string("09000600FF"),
                                           std::string("2200") + kDvs + kZone1 + kZone2,
                                           std::string("2F00") + kDvs}));
  EXPECT_EQ(gen1.rel, 0);
  EXPECT_EQ(gen1.fb_last_upd_id, kMaxUpdateId);
}

TEST_F(FullUploadDb, ARefusalEndsTheRunAndALaterPassRedoesIt) {
  int schedules = 0;
  const Outcome refused = run(kDvs, [&](FakeController& ctl, const FakeController::Received& r) {
    const std::string code = r.payload.substr(0, 2);
    // The counter moves only on command 09, because the comparison before it short-circuits. The
    // second schedule therefore gets 01, and everything else gets F0, which lets the run go on.
    ctl.reply(ack_packet(code, r.id, code == "09" && ++schedules == 2 ? "01" : "F0"));
  });
  const std::vector<std::string> all = expected_gen2();
  // Up to the refused second schedule; no key batch follows.
  EXPECT_THAT(refused.sent, ElementsAreArray(all.begin(), all.begin() + 5));
  EXPECT_EQ(refused.lasterror, "[FUP][009][2]");
  // The old position and rel 2 stay in both places, and that is what makes the next pass start
  // again from the clear command.
  EXPECT_EQ(refused.rel, 2);
  EXPECT_EQ(refused.last_upd_id, kOldPosition);
  EXPECT_EQ(refused.fb_rel, 2);
  EXPECT_EQ(refused.fb_last_upd_id, kOldPosition);

  // The next pass, with an event download due: it follows the completed upload.
  const Outcome redone = run(kDvs, acknowledge_all, 3);
  std::vector<std::string> expected = expected_gen2();
  expected.push_back("04000C00000C");
  EXPECT_THAT(redone.sent, ElementsAreArray(expected));
  EXPECT_EQ(redone.rel, 0);
  EXPECT_EQ(redone.last_upd_id, kMaxUpdateId);
  EXPECT_EQ(redone.lasterror, "[SEV][004][TOUT]") << "the controller sends no events";
}

// The second case drops the table behind the host user blocks, which are sent near the end. That
// not even the clear goes out shows that all rows are read before the first command.
TEST_F(FullUploadDb, ADatabaseThatCannotBeReadClearsNothing) {
  testing::UnreachableDatabase unreachable;
  struct Case {
    const char* name;
    std::function<void()> breakage;
    std::function<void()> mend;
  } cases[] = {
      {"the service's connect finds no database", [&] { connect_ = own_connect(&unreachable.connections()); },
       [&] { connect_ = [] { return std::make_unique<Attachment>(installation_->main()); }; }},
      {"a table the upload reads is gone", [&] { admin_->autocommit("DROP TABLE fb_hst"); },
       [&] {
         admin_->autocommit("CREATE TABLE FB_HST (DVS VARCHAR(12), USR BIGINT)");
         for (int u = 1; u <= 151; ++u) {
           admin_->autocommit("INSERT INTO fb_hst (dvs,usr) VALUES (:d,:u)", {{"d", kDvs}, {"u", u}});
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakage();
    const Outcome failed = run(kDvs, acknowledge_all, 3);
    // Repairs the database before the checks and the second run, so a failed expectation cannot
    // leave the shared installation without its table.
    c.mend();
    EXPECT_TRUE(failed.sent.empty()) << "neither cleared nor asked for events";
    EXPECT_THAT(failed.lasterror, StartsWith("[FUP][DBC]["));
    EXPECT_EQ(failed.rel, 2);
    EXPECT_EQ(failed.last_upd_id, kOldPosition);
    EXPECT_EQ(failed.fb_rel, 2);
    EXPECT_EQ(failed.fb_last_upd_id, kOldPosition);

    const Outcome redone = run(kDvs, acknowledge_all);
    EXPECT_THAT(redone.sent, ElementsAreArray(expected_gen2()));
    EXPECT_EQ(redone.rel, 0);
    EXPECT_EQ(redone.lasterror, "");
    // The successful second run has set rel to 0 and moved the position, so both the rows and the
    // cache are put back for the next case.
    admin_->autocommit("UPDATE fb_dvs SET rel=2, last_upd_id=:lui", {{"lui", kOldPosition}});
    b_.cache.update(kDvs, [](TDvs& d) {
      d.rel = 1;
      d.last_upd_id = kOldPosition;
    });
  }
}

TEST_F(FullUploadDb, ADatabaseLostMidRunLeavesTheUploadToBeDoneAgain) {
  // The controller takes the last command while the database drops every
  // other connection.
  const Outcome cut = run(kDvs, [&](FakeController& ctl, const FakeController::Received& r) {
    // 3F is the last command of this sequence, so the controller has the complete upload and only
    // the final update is left to fail.
    if (r.payload.starts_with("3F")) {
      Attachment killer = installation_->main();
      // Deleting a row of mon$attachments makes Firebird close that connection. CURRENT_CONNECTION
      // spares the one running the statement.
      killer.autocommit("DELETE FROM mon$attachments WHERE mon$attachment_id<>CURRENT_CONNECTION");
    }
    acknowledge_all(ctl, r);
  });
  admin_ = std::make_unique<Attachment>(installation_->main());  // dropped as well
  EXPECT_THAT(cut.sent, ElementsAreArray(expected_gen2()));
  EXPECT_THAT(cut.lasterror, StartsWith("[FUP][DBC]["));
  EXPECT_THAT(cut.lasterror, HasSubstr("shutdown"));
  // Although the controller took everything, the upload counts as done only when the database has
  // recorded it.
  EXPECT_EQ(cut.rel, 2);
  EXPECT_EQ(cut.last_upd_id, kOldPosition);

  const Outcome redone = run(kDvs, acknowledge_all);
  EXPECT_THAT(redone.sent, ElementsAreArray(expected_gen2()));
  EXPECT_EQ(redone.rel, 0);
  EXPECT_EQ(redone.fb_rel, 0);
  EXPECT_EQ(redone.fb_last_upd_id, kMaxUpdateId);
}

TEST_F(FullUploadDb, AFinalUpdateThatMeetsAConcurrentWriteOfTheRowIsTriedAgain) {
  // The dispatcher's write to the controller's FB_DVS row is open when the
  // upload's last command is acknowledged, and commits while the final
  // update waits for it: the update conflicts, once.
  testing::HeldRowWrite dispatcher(*installation_, "UPDATE fb_dvs SET rel=0");
  const Outcome o = run(kDvs, [&](FakeController& ctl, const FakeController::Received& r) {
    // The write is opened before the acknowledgement goes out. In the reverse order the final
    // update could finish first and no conflict would arise.
    if (r.payload.starts_with("3F")) dispatcher.begin("UPDATE fb_dvs SET last_evn_id=7 WHERE id=:id", {{"id", kDvs}});
    acknowledge_all(ctl, r);
  });
  EXPECT_TRUE(dispatcher.finish()) << "the final update waited for the dispatcher's write";

  EXPECT_THAT(o.sent, ElementsAreArray(expected_gen2())) << "one upload, not a second";
  EXPECT_EQ(o.lasterror, "");
  EXPECT_EQ(o.rel, 0);
  EXPECT_EQ(o.last_upd_id, kMaxUpdateId);
  EXPECT_EQ(o.fb_rel, 0);
  EXPECT_EQ(o.fb_last_upd_id, kMaxUpdateId);
  // The retried update must leave columns it does not own alone, so the event position written in
  // between survives.
  EXPECT_EQ(testing::dvs_number(*admin_, kDvs, "last_evn_id"), 7) << "the dispatcher's write stands";
}

}  // namespace
}  // namespace orvalis
