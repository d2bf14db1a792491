/*
 * Checks how journal rows in fb_upd turn into commands for a controller and how far its position
 * moves with them. The first tests need no database; the others share one installation and empty
 * its tables before each test. Worker tests follow one path: journal() writes rows, cache_all()
 * fills the device cache, run() drives TUpdateThread workers against fake controllers, and a
 * Result holds what was sent beside the cached and the stored position. These two can differ,
 * since the cache moves on even when the database cannot be written. Other tests call the reading
 * and storing functions directly, with lost connections, missing rights and concurrent writes.
 */
#include "sync/journal_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/db_update.h"
#include "core/sql_script.h"
#include "fake_controller.h"
#include "fb_test_db.h"
#include "fb_throwaway_user.h"
#include "held_row_write.h"
#include "installation_db.h"
#include "unreachable_database.h"
#include "sync/key_tables.h"
#include "sync/update_pool.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using sync_test::ack_packet;
using sync_test::FakeController;
using sync_test::SyncBench;
using testing::fb_client;
using testing::fb_password;
using testing::fb_user;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A Gen1 controller, a Gen2 one and a Gen2 one on channel 2 that no worker
// serves here; all three share a zone group.
constexpr const char* kGen1 = "000B3C000001";
constexpr const char* kGen2 = "000B3A000002";
constexpr const char* kThird = "000B3A000003";

// ---------------------------------------------------------------- pure rules

TEST(JournalRunDue, OnlyFromAPositionBelowTheNewestRow) {
  // In no case do both rules hold, so a controller is never due for a journal run and a full
  // upload together. With the newest row at 7, position 3 is due for a run, 0 lacks a position,
  // and -1 gets neither.
  struct Case {
    int64_t position, max_update_id;
    bool due;
    bool position_missing;  // a full upload is due instead
  } cases[] = {
      {0, 0, false, false},   // empty journal: nothing to catch up with
      {0, 7, false, true},    // new controller, or uploaded while the journal was empty
      {1, 7, true, false},
      {3, 7, true, false},
      {7, 7, false, false},   // up to date
      {-1, 7, false, false},  // no journal work
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journal_run_due(c.position, c.max_update_id), c.due) << c.position << " " << c.max_update_id;
    EXPECT_EQ(journal_position_missing(c.position, c.max_update_id), c.position_missing)
        << c.position << " " << c.max_update_id;
  }
}

TEST(HostUserBlocks, CutAfterTheFiftiethHundredthAndHundredFiftiethUser) {
  // Only the first block carries the prefix C3000101; those after it carry C3000100. There is no
  // cut after the 150th user, so the last block takes all that remain: 230 users give 50, 50, 50
  // and 80.
  struct Case {
    size_t users;
    std::vector<std::pair<std::string, size_t>> blocks;  // prefix, entries
  } cases[] = {
      {0, {}},
      {1, {{"C3000101", 1}}},
      {49, {{"C3000101", 49}}},
      {50, {{"C3000101", 50}}},
      {51, {{"C3000101", 50}, {"C3000100", 1}}},
      {150, {{"C3000101", 50}, {"C3000100", 50}, {"C3000100", 50}}},
      {230, {{"C3000101", 50}, {"C3000100", 50}, {"C3000100", 50}, {"C3000100", 80}}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> codes;
    for (size_t i = 0; i < c.users; ++i) codes.push_back(static_cast<int64_t>(1000 + i));
    const std::vector<std::string> blocks = host_user_blocks(codes);
    ASSERT_EQ(blocks.size(), c.blocks.size()) << c.users;
    size_t next = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_THAT(blocks[i], StartsWith(c.blocks[i].first)) << c.users << " block " << i;
      // The prefix is 8 characters and an entry 18. For 51 users the blocks are 8 + 18 * 50 = 908
      // and 8 + 18 = 26 characters long.
      EXPECT_EQ(blocks[i].size(), 8 + 18 * c.blocks[i].second) << c.users << " block " << i;
      // The users keep their order across the cuts.
      EXPECT_EQ(blocks[i].substr(8, 18), host_user_entry(codes[next])) << c.users << " block " << i;
      // The index of the user that must open the next block. For 230 users the blocks start at
      // indexes 0, 50, 100 and 150, so a user dropped or doubled at a cut shows in the following
      // block.
      next += c.blocks[i].second;
    }
  }
}

// ---------------------------------------------------------------- the database

using testing::Installation;

// Cuts the last four characters, which differ from the texts the tests expect. A payload shorter
// than that comes back whole, because the subtraction wraps to a huge length and substr stops at
// the end.
std::string without_stamp(const std::string& payload) { return payload.substr(0, payload.size() - 4); }

// What the controllers are told for key 1001 (no control code) and 2002.
const std::string kDelete1001Gen1 = "C600000000" + std::string("0003E9");
// The write constants end with the key number. What a real write command carries after it depends
// on the access rights, so the tests compare these with StartsWith and the deletions with full
// equality.
const std::string kWrite1001Gen1 = "C1A1" + key6_hex(0, 1001);
const std::string kWrite1001Gen2 = "C20003" + std::string("01") + key16_hex(0, 1001);
const std::string kDelete2002Gen1 = "C600000000" + std::string("0007D2");
// Gen2 takes the key number as eight bytes, low byte first: 2002 is 07D2 in hex and becomes D207
// followed by six zero bytes. The Gen1 form above has the high byte first, 0007D2.
const std::string kDelete2002Gen2 = "C70002" + std::string("D207000000000000");

// The installation is made once for the suite; each test starts from the
// same small fixture of controllers, keys, schedules, zones and links.
class JournalRunDb : public ::testing::Test {
 protected:
  // Runs before the first SetUp, which needs the installation for its connection. The pointer is
  // static because gtest makes a new fixture object for each test.
  static void SetUpTestSuite() { installation_ = new Installation(); }
  static void TearDownTestSuite() {
    delete installation_;
    installation_ = nullptr;
  }

  // The database outlives a single test, so rows left by an earlier one are removed first. With
  // fb_upd empty, a test can number its journal rows from 1 without meeting a duplicate id.
  void SetUp() override {
    admin_ = std::make_unique<Attachment>(installation_->main());
    for (const char* table : {"fb_upd", "fb_dvs", "fb_key", "fb_tdg", "fb_odo2", "fb_gra", "fb_trg", "fb_gzn2",
                              "fb_fal", "fb_hst", "fb_gkey_odo"}) {
      sql(std::string("DELETE FROM ") + table);
    }
    // The database holds an address as eight hex digits, two for each byte, so 7F stands for 127;
    // cache() takes the same addresses in dotted form. The last number is the channel, which
    // follows the address in the Gen2 zone and alarm commands.
    dvs(kGen1, "7F000002", 0);
    dvs(kGen2, "7F000003", 1);
    dvs(kThird, "0A000005", 2);
    for (const char* id : {kGen1, kGen2, kThird}) sql("INSERT INTO fb_gzn2 (ob,kont) VALUES (1,:id)", {{"id", id}});
    // Only the Gen2 controller has alarm links, to the other two. The Gen1 controller has none,
    // which RowRules relies on for the text that ends in FFFFFFFFFFFF.
    sql("INSERT INTO fb_fal (mdvs,cdvs) VALUES (:m,:c)", {{"m", kGen2}, {"c", kGen1}});
    sql("INSERT INTO fb_fal (mdvs,cdvs) VALUES (:m,:c)", {{"m", kGen2}, {"c", kThird}});
    sql("INSERT INTO fb_trg (id2,fork) VALUES (3,'AABB')");
    // A journal row names a schedule by id2, here 5, while the fb_tdg rows below refer to it by
    // id, here 100.
    sql("INSERT INTO fb_gra (id,id2,prost,vyear) VALUES (100,5,'0102',2024)");
    // Scheme 10 grants access at the Gen1 controller, 20 at the Gen2 one.
    sql("INSERT INTO fb_odo2 (ob,kont) VALUES (10,:id)", {{"id", kGen1}});
    sql("INSERT INTO fb_odo2 (ob,kont) VALUES (20,:id)", {{"id", kGen2}});
    // Key 1001 of user 1, valid at both through schedule 5 of 2099.
    sql("INSERT INTO fb_key (id,cid,guid,dn,fblock,expd,expt,flag1,flag2,flag3,flag4,extcode) "
        "VALUES (1001,0,1,1,0,'1900-01-01',NULL,NULL,0,0,0,0)");
    for (int scheme : {10, 20}) {
      sql("INSERT INTO fb_tdg (userid,td,gyear1,graph1,gyear2,graph2,flag1) VALUES (1,:td,2099,100,0,0,1)",
          {{"td", scheme}});
    }
    // Host users are stored by user number but sent by key number: user 1 owns key 1001, so the
    // expected command holds host_user_entry(1001).
    sql("INSERT INTO fb_hst (dvs,usr) VALUES (:dvs,1)", {{"dvs", kGen1}});
  }

  // Closes the connection after each test, so none is open when the suite deletes the
  // installation.
  void TearDown() override { admin_.reset(); }

  // Each statement is committed on its own, so the workers, which use connections of their own,
  // see the row when they start.
  void sql(const std::string& text, const DbParams& params = {}) { admin_->autocommit(text, params); }

  // The controller starts with stored position 0, below any journal row a test writes.
  void dvs(const std::string& id, const std::string& ip, int tpn) {
    sql("INSERT INTO fb_dvs (id,ip,tpn,nmode,last_upd_id,rel) VALUES (:id,:ip,:tpn,1,0,0)",
        {{"id", id}, {"ip", ip}, {"tpn", tpn}});
  }

  // The id is passed in rather than generated, because it is the number that positions are
  // compared with. The type selects the kind of change, and id_upd names the changed thing, or is
  // empty where the type needs no name.
  void journal(int64_t id, int type, const std::string& id_upd, int flag) {
    sql("INSERT INTO fb_upd (id,type_upd,id_upd,flag_upd) VALUES (:id,:t,:u,:f)",
        {{"id", id}, {"t", type}, {"u", id_upd}, {"f", flag}});
  }

  // Reads in a new transaction, so it sees what the workers have committed by now. A controller
  // without a row gives -1, which cannot be mistaken for the position 0 of one that has stored
  // nothing.
  int64_t stored_position(const std::string& id) {
    Transaction tr(*admin_);
    Statement q(tr, "SELECT last_upd_id FROM fb_dvs WHERE id=:id");
    q.set("id", id);
    q.execute();
    const int64_t v = q.fetch() ? q.get_int64(0) : -1;
    tr.commit();
    return v;
  }

  // ---- workers against fake controllers

  // How a controller answers one command: a status byte, or silence when empty.
  using Answer = std::function<std::string(const FakeController::Received&)>;
  // F0 is the status with which a command counts as done and the run goes on. The failure test
  // answers 00 instead, which counts as a refusal.
  static std::string accept(const FakeController::Received&) { return "F0"; }

  // position and waserror go straight into the worker's fields. run() does not write them to the
  // cache, so the caller has to cache the controller with the same values first.
  struct Job {
    FakeController* controller;
    std::string dvs;
    int64_t position;  // the controller's last_upd_id when the run starts
    std::string waserror = {};
    Answer answer = accept;
  };

  // sent holds only commands addressed to the job's controller, in the order received. end is the
  // time passed on the fake controller's virtual clock, not real time.
  struct Result {
    std::vector<std::string> sent;  // without the stamps
    std::string lasterror;
    int64_t cached_position;
    int64_t stored_position;
    milliseconds end;
  };

  // The world of the workers: two fake controllers on their own addresses
  // and virtual clocks, one dispatcher between them and the workers.
  struct World {
    // Has to stay the first member: the second controller is built from its dispatcher and slots,
    // and is destroyed before them.
    SyncBench bench;
    FakeController second{bench.dispatcher, bench.slots, "127.0.0.3"};
    // Written on a worker's thread while connecting and read from a controller's script, hence
    // atomic. With two workers it keeps the id of whichever connected last, so a test that needs
    // it runs one.
    std::atomic<int64_t> attachment_id{0};  // of the latest worker connection
    // The workers' connections.
    std::function<Attachment()> open = [] { return installation_->main(); };
  };

  // nmode 1 marks the entry as being in IP mode; an entry with another mode is left out of the
  // alarm links.
  void cache(World& w, const std::string& id, const std::string& ip, uint8_t tpn, int64_t position,
             std::string lasterror = {}) {
    TDvs d;
    d.ip_lb7 = ip;
    d.nmode = 1;
    d.tpn = tpn;
    d.status = 0;
    d.last_upd_id = position;
    d.lasterror = std::move(lasterror);
    w.bench.cache.insert_or_assign(id, d);
  }

  void cache_all(World& w, int64_t position, std::string lasterror = {}) {
    cache(w, kGen1, "127.0.0.2", 0, position, lasterror);
    cache(w, kGen2, "127.0.0.3", 1, position, lasterror);
    cache(w, kThird, "10.0.0.5", 2, position, lasterror);
  }

  // Runs one worker per job at the same time, each in its own slot.
  std::vector<Result> run(World& w, const std::vector<Job>& jobs) {
    // The connect function refers to the caller's World, and the workers use it while they run.
    // The threads are joined and the workers destroyed before this function returns, so nothing
    // outlives what it points to.
    JournalRunContext jctx{
        .connect =
            [&w] {
              auto db = std::make_unique<Attachment>(w.open());
              Transaction tr(*db);
              // In Firebird this is the id under which the connection appears in mon$attachments,
              // so a test can end exactly this worker's connection from another one.
              Statement q(tr, "SELECT CURRENT_CONNECTION FROM rdb$database");
              q.execute();
              q.fetch();
              w.attachment_id = q.get_int64(0);
              return db;
            },
        .cache = w.bench.cache,
    };
    // Contexts and workers are held by pointer, so that a context keeps its address for its worker
    // while these vectors grow.
    std::vector<std::unique_ptr<UpdateWorkerContext>> contexts;
    std::vector<std::unique_ptr<TUpdateThread>> workers;
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Job& job = jobs[i];
      job.controller->set_script([answer = job.answer](FakeController& ctl, const FakeController::Received& r) {
        const std::string status = answer(r);
        // An empty status sends nothing at all, so the worker has to wait out its time limit for
        // the acknowledgement.
        if (!status.empty()) ctl.reply(ack_packet(r.payload.substr(0, 2), r.id, status));
      });
      // The full upload stays empty, since these workers are started for journal work only.
      auto ctx = std::make_unique<UpdateWorkerContext>(w.bench.context(UploadRuns{.full_upload = {}, .journal_run = journal_run_of(jctx)}));
      // Sending and both clocks are taken from the job's own controller. Two workers can then run
      // side by side without one's waiting moving the other's time.
      ctx->send = job.controller->send();
      ctx->clock = job.controller->clock();
      ctx->wall = job.controller->wall(SyncBench::wall_start());
      UpdateWorkerFields f;
      f.dvs = job.dvs;
      f.gen = generation_of(job.dvs);
      // Gen2 controllers take the eight-byte key form, Gen1 the shorter one. The generation itself
      // is derived from the controller's id.
      f.key8 = f.gen == Generation::Gen2;
      f.delay = 0ms;
      f.lastupdid = job.position;
      f.waserror = job.waserror;
      // The slot has to be taken under the controller's id before its worker starts. It is given
      // back at the end, once the worker that used it is gone.
      w.bench.slots.occupy(i, job.dvs);
      workers.push_back(std::make_unique<TUpdateThread>(*ctx, i, f));
      contexts.push_back(std::move(ctx));
    }
    std::vector<std::thread> threads;
    for (auto& worker : workers) threads.emplace_back([&worker] { worker->execute(); });
    std::vector<Result> results;
    for (size_t i = 0; i < jobs.size(); ++i) {
      // Nothing is read before this job's worker has ended, so its cache entry and its fb_dvs row
      // are final. Another job's worker may still be running, but it moves only its own
      // controller.
      threads[i].join();
      jobs[i].controller->settle();
      Result r;
      for (const auto& rec : jobs[i].controller->received()) {
        if (rec.id == jobs[i].dvs) r.sent.push_back(without_stamp(rec.payload));
      }
      const TDvs d = w.bench.cache.find(jobs[i].dvs).value();
      r.lasterror = d.lasterror;
      r.cached_position = d.last_upd_id;
      r.stored_position = stored_position(jobs[i].dvs);
      r.end = jobs[i].controller->elapsed();
      results.push_back(std::move(r));
    }
    workers.clear();
    for (size_t i = 0; i < jobs.size(); ++i) w.bench.slots.vacate(i);
    return results;
  }

  static Installation* installation_;
  std::unique_ptr<Attachment> admin_;
};

Installation* JournalRunDb::installation_ = nullptr;

TEST_F(JournalRunDb, RowRules) {
  // A schedule number above 255 is sent as its low byte: 300 is 012C in hex, so the expected
  // command carries 2C.
  sql("INSERT INTO fb_gra (id,id2,prost,vyear) VALUES (101,300,'0304',2024)");
  DeviceCache cache;
  TDvs linked;
  linked.nmode = 1;
  linked.ip_lb7 = "127.0.0.2";
  cache.insert_or_assign(kGen1, linked);
  linked.ip_lb7 = "10.0.0.5";
  linked.tpn = 2;
  cache.insert_or_assign(kThird, linked);
  linked.nmode = 0;  // not in IP mode: left out of the alarm links
  cache.insert_or_assign("000B3A000009", linked);
  // The link exists in the database, so only the cached mode can keep this controller out of the
  // alarm command. Zone groups, by contrast, take address and channel from the database.
  sql("INSERT INTO fb_fal (mdvs,cdvs) VALUES (:m,'000B3A000009')", {{"m", kGen2}});

  const JournalTarget gen1{kGen1, Generation::Gen1, 0};
  const JournalTarget gen2{kGen2, Generation::Gen2, 1};
  const JournalTarget channel2{kThird, Generation::Gen2, 2};
  struct Case {
    const char* name;
    // The fields are id, type, flag and id_upd; the flag comes before the name here, unlike in the
    // journal() helper.
    JournalRow row;
    JournalTarget target;
    // Empty when the row asks nothing of this controller. A run still moves its position past such
    // a row.
    std::string text;
  } cases[] = {
      {"trigger", {1, 1, 1, "3"}, gen1, "0A0003AABB"},
      {"trigger removed", {1, 1, 0, "3"}, gen1, ""},
      {"trigger that is gone", {1, 1, 1, "4"}, gen1, ""},
      {"trigger number not decimal", {1, 1, 1, "x3"}, gen1, ""},
      {"trigger number in hex form", {1, 1, 1, "$3"}, gen1, ""},
      {"schedule", {1, 2, 1, "5"}, gen2, "0900050102"},
      {"schedule number as one byte", {1, 2, 1, "300"}, gen2, "09002C0304"},
      {"schedule removed", {1, 2, 0, "5"}, gen2, ""},
      {"key removal, key8", {1, 3, 0, "1001"}, gen2, "C70002E903000000000000"},
      {"key removal, facility form", {1, 3, 0, "000-01001"}, gen1, kDelete1001Gen1},
      {"key removal, any flag but 1", {1, 3, 7, "2002"}, gen1, kDelete2002Gen1},
      {"key not found for the controller", {1, 3, 1, "9999"}, gen1, "C60000000000270F"},
      {"zone group, Gen1: the other ids", {1, 4, 1, "whatever"}, gen1, std::string("2200") + kGen2 + kThird},
      {"zone group, Gen2: stored address and channel", {1, 4, 1, ""}, gen2, "2400017F000002000A00000502"},
      {"zone group removed", {1, 4, 0, ""}, gen1, ""},
      {"alarm links, Gen1 without links", {1, 5, 1, kGen1}, gen1, "2F00FFFFFFFFFFFF"},
      {"alarm links, Gen2: cached IP-mode links", {1, 5, 0, kGen2}, gen2, "3F00017F000002000A00000502"},
      {"alarm links of another controller", {1, 5, 1, kGen2}, gen1, ""},
      {"alarm links, Gen2 on channel 2", {1, 5, 1, kThird}, channel2, ""},
      {"host users", {1, 6, 1, kGen1}, gen1, "C3000101" + host_user_entry(1001)},
      {"host users of another controller", {1, 6, 1, kGen1}, gen2, ""},
      {"host users, none", {1, 6, 1, kGen2}, gen2, ""},
      {"type outside 1-6", {1, 7, 1, kGen1}, gen1, ""},
  };
  // A fixed day keeps the key cases independent of when the test runs; key 1001 is valid through
  // 2099.
  const DbDate today = year{2024} / March / 1;
  for (const auto& c : cases) {
    EXPECT_EQ(journal_row_command(*admin_, c.row, c.target, cache, today), c.text) << c.name;
  }

  // Key changes: Gen1 deletes and writes again, Gen2 writes; the facility
  // form names the same key.
  EXPECT_THAT(journal_row_command(*admin_, {1, 3, 1, "1001"}, gen1, cache, today),
              StartsWith(kDelete1001Gen1 + ";" + kWrite1001Gen1));
  EXPECT_THAT(journal_row_command(*admin_, {1, 3, 1, "000-01001"}, gen2, cache, today), StartsWith(kWrite1001Gen2));
}

TEST_F(JournalRunDb, ReadsTenRowsInIdOrderAboveThePosition) {
  // Inserted out of order, so the ascending ids can only come from the selection. The position
  // itself is excluded: above 1 the ten rows 2 to 11 fit and row 12 is left, above 11 only row 12,
  // above 12 none.
  for (int64_t id : {12, 3, 1, 7, 2, 4, 5, 6, 8, 9, 10, 11}) journal(id, 4, "", 0);
  std::vector<int64_t> ids;
  for (const JournalRow& r : select_journal_rows(*admin_, 1)) ids.push_back(r.id);
  EXPECT_THAT(ids, ElementsAre(2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
  EXPECT_THAT(select_journal_rows(*admin_, 12), IsEmpty());
  EXPECT_THAT(select_journal_rows(*admin_, 11), ElementsAre(JournalRow{12, 4, 0, ""}));
}

TEST_F(JournalRunDb, ChangesReachEveryAffectedController) {
  journal(1, 1, "3", 1);      // trigger 3 changed
  journal(2, 3, "1001", 1);   // key 1001 added
  journal(3, 4, "", 1);       // zone group changed
  journal(4, 5, kGen2, 1);    // alarm links of the Gen2 controller
  journal(5, 3, "2002", 0);   // key 2002 removed
  journal(6, 6, kGen1, 1);    // host users of the Gen1 controller
  World w;
  // Both start below every row.
  cache_all(w, 0, "[PUP][0C1][2]");
  const std::vector<Result> r =
      run(w, {{&w.bench.controller, kGen1, 0, "[PUP][0C1][2]"}, {&w.second, kGen2, 0, "[PUP][0C1][2]"}});

  // Six rows give six commands, but not one each. The key change sends a deletion and a write, and
  // the alarm links of the other controller send nothing: 1 + 2 + 1 + 0 + 1 + 1.
  ASSERT_EQ(r[0].sent.size(), 6u);
  EXPECT_EQ(r[0].sent[0], "0A0003AABB");
  EXPECT_EQ(r[0].sent[1], kDelete1001Gen1);
  EXPECT_THAT(r[0].sent[2], StartsWith(kWrite1001Gen1));
  EXPECT_EQ(r[0].sent[3], std::string("2200") + kGen2 + kThird);
  EXPECT_EQ(r[0].sent[4], kDelete2002Gen1);
  EXPECT_EQ(r[0].sent[5], "C3000101" + host_user_entry(1001));

  // One command fewer than for Gen1: a key change is a single write here, the alarm links are its
  // own, and the host users of the Gen1 controller give nothing.
  ASSERT_EQ(r[1].sent.size(), 5u);
  EXPECT_EQ(r[1].sent[0], "0A0003AABB");
  EXPECT_THAT(r[1].sent[1], StartsWith(kWrite1001Gen2));
  EXPECT_EQ(r[1].sent[2], "2400017F000002000A00000502");
  EXPECT_EQ(r[1].sent[3], "3F00017F000002000A00000502");
  EXPECT_EQ(r[1].sent[4], kDelete2002Gen2);

  for (const Result& x : r) {
    // Row 6 sends nothing to the Gen2 controller, yet its position is 6 too. Otherwise the same
    // row would be read again in each later run.
    EXPECT_EQ(x.cached_position, 6);
    EXPECT_EQ(x.stored_position, 6);
    EXPECT_EQ(x.lasterror, "") << "a completed journal run clears the earlier journal error";
  }
}

TEST_F(JournalRunDb, TwelveRowsTakeTwoRuns) {
  // Removals of a zone group need no command, so the positions alone show how far a run got. The
  // first run stops at 10 because a selection holds at most ten rows; the second starts there and
  // takes 11 and 12.
  for (int64_t id = 1; id <= 12; ++id) journal(id, 4, "", 0);  // no commands
  World w;
  cache_all(w, 0);
  Result first = run(w, {{&w.bench.controller, kGen1, 0}})[0];
  EXPECT_THAT(first.sent, IsEmpty());
  EXPECT_EQ(first.cached_position, 10);
  EXPECT_EQ(first.stored_position, 10);
  Result second = run(w, {{&w.bench.controller, kGen1, first.cached_position}})[0];
  EXPECT_EQ(second.cached_position, 12);
  EXPECT_EQ(second.stored_position, 12);
}

// Row 2 needs two commands, and the position moves to 2 only when both are acknowledged. Whichever
// of them fails, it stays at 1, and the next run starts again with the deletion, even if the
// controller had already accepted it.
TEST_F(JournalRunDb, AFailedCommandStopsTheRunAndALaterRunResumes) {
  journal(1, 4, "", 0);      // advances
  journal(2, 3, "1001", 1);  // delete ; write
  journal(3, 1, "3", 1);
  struct Case {
    const char* name;
    Answer answer;
    std::vector<std::string> sent;
    const char* error;
    milliseconds at_least;
  } cases[] = {
      {"silence to the deletion",
       [](const FakeController::Received& r) { return r.payload.starts_with("C6") ? "" : "F0"; },
       {kDelete1001Gen1},
       "[PUP][0C6][TOUT]",
       5000ms},
      {"the write refused",
       [](const FakeController::Received& r) { return r.payload.starts_with("C1") ? "00" : "F0"; },
       {kDelete1001Gen1, "C1A1"},
       "[PUP][0C1][2]",
       0ms},
  };
  for (const auto& c : cases) {
    // The case before left position 3 in the database. The journal rows are the same for both
    // cases, so only the position is put back.
    sql("UPDATE fb_dvs SET last_upd_id=0");
    World w;
    cache_all(w, 0);
    Result failed = run(w, {{&w.bench.controller, kGen1, 0, "", c.answer}})[0];
    ASSERT_EQ(failed.sent.size(), c.sent.size()) << c.name;
    for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_THAT(failed.sent[i], StartsWith(c.sent[i])) << c.name;
    EXPECT_EQ(failed.lasterror, c.error) << c.name;
    // The lower bound is on the virtual clock: silence must be waited out for 5000 ms before the
    // run gives up. A refusal is an answer, so that case sets no bound.
    EXPECT_GE(failed.end, c.at_least) << c.name;
    EXPECT_EQ(failed.cached_position, 1) << c.name;
    EXPECT_EQ(failed.stored_position, 1) << c.name;

    World later;
    cache_all(later, failed.cached_position, failed.lasterror);
    // The earlier error goes in as waserror, as a restarted worker would find it, and a completed
    // run has to clear it. Three commands follow from position 1: deletion, write and trigger.
    Result resumed = run(later, {{&later.bench.controller, kGen1, failed.cached_position, failed.lasterror}})[0];
    ASSERT_EQ(resumed.sent.size(), 3u) << c.name;
    EXPECT_EQ(resumed.sent[0], kDelete1001Gen1) << c.name;
    EXPECT_THAT(resumed.sent[1], StartsWith(kWrite1001Gen1)) << c.name;
    EXPECT_EQ(resumed.sent[2], "0A0003AABB") << c.name;
    EXPECT_EQ(resumed.lasterror, "") << c.name;
    EXPECT_EQ(resumed.cached_position, 3) << c.name;
    EXPECT_EQ(resumed.stored_position, 3) << c.name;
  }
}

// A lookup that fails must not pass for a key that was not found. The latter is answered with a
// deletion, so confusing them would take a valid key off the controller.
TEST_F(JournalRunDb, AFailedSelectionDeletesNothingAndKeepsThePosition) {
  journal(1, 1, "3", 1);     // applied
  journal(2, 3, "1001", 1);  // the key lookup fails: no deletion may follow
  journal(3, 3, "2002", 0);  // waits behind it
  // The workers log in as a user that may read the journal, the triggers and
  // the controllers, but not the keys.
  testing::FbThrowawayUser reader(installation_->main_name(), "rd");
  // Row 2 fails because the key tables are missing from this list. UPDATE on fb_dvs has to be
  // granted, or position 1, reached with the trigger, could not be stored.
  for (const char* grant :
       {"GRANT SELECT ON fb_upd TO ", "GRANT SELECT ON fb_trg TO ", "GRANT SELECT, UPDATE ON fb_dvs TO "}) {
    sql(grant + reader.name());
  }
  World w;
  w.open = [&reader] { return Attachment(fb_client(), installation_->main_name(), reader.name(), "rd"); };
  cache_all(w, 0);
  Result failed = run(w, {{&w.bench.controller, kGen1, 0}})[0];
  // The removal in row 3 needs no lookup, but it is held back all the same. Sending it would
  // either skip row 2 or leave the position behind what the controller has.
  EXPECT_THAT(failed.sent, ElementsAre("0A0003AABB"));
  EXPECT_THAT(failed.lasterror, StartsWith("[PUP][DBC]["));
  EXPECT_THAT(failed.lasterror, HasSubstr("no permission"));
  EXPECT_EQ(failed.cached_position, 1);
  EXPECT_EQ(failed.stored_position, 1);

  // A new World connects with full rights again, so the same rows now go through from position 1.
  World later;
  cache_all(later, failed.cached_position, failed.lasterror);
  Result redone = run(later, {{&later.bench.controller, kGen1, failed.cached_position, failed.lasterror}})[0];
  ASSERT_EQ(redone.sent.size(), 3u);
  EXPECT_EQ(redone.sent[0], kDelete1001Gen1);
  EXPECT_THAT(redone.sent[1], StartsWith(kWrite1001Gen1));
  EXPECT_EQ(redone.sent[2], kDelete2002Gen1);
  EXPECT_EQ(redone.lasterror, "");
  EXPECT_EQ(redone.cached_position, 3);
  EXPECT_EQ(redone.stored_position, 3);
}

TEST_F(JournalRunDb, ADatabaseLostAfterTheReadingLeavesTheStoredPositionBehind) {
  // Everything a run applies is read before its first command; the
  // connection lost after that cannot store the positions, and the start of
  // the next run from FB_DVS applies the rows again.
  journal(1, 1, "3", 1);
  journal(2, 3, "2002", 0);
  World w;
  cache_all(w, 0);
  // The connection is ended when the trigger arrives, before its acknowledgement goes out. The
  // plan has been read by then, but neither position 1 nor 2 can be stored any more.
  Answer kill_then_accept = [&](const FakeController::Received& r) {
    if (r.payload.starts_with("0A")) {
      Attachment killer = installation_->main();
      killer.autocommit("DELETE FROM mon$attachments WHERE mon$attachment_id=:id", {{"id", w.attachment_id.load()}});
    }
    return std::string("F0");
  };
  Result lost = run(w, {{&w.bench.controller, kGen1, 0, "", kill_then_accept}})[0];
  EXPECT_THAT(lost.sent, ElementsAre("0A0003AABB", kDelete2002Gen1));
  // The cache reaches 2 since both commands were acknowledged, while the database stays at 0.
  // Sending the trigger and the deletion a second time is the accepted price; a stored position
  // ahead of the controller would lose changes.
  EXPECT_EQ(lost.cached_position, 2);
  EXPECT_EQ(lost.stored_position, 0);
}

TEST_F(JournalRunDb, PlansReadTogetherAreThoseReadAlone) {
  journal(1, 1, "3", 1);
  journal(2, 3, "1001", 1);
  journal(3, 4, "", 1);
  journal(4, 5, kGen2, 1);
  journal(5, 3, "2002", 0);
  journal(6, 6, kGen1, 1);
  journal(7, 2, "5", 1);
  DeviceCache cache;
  TDvs linked;
  linked.nmode = 1;
  linked.ip_lb7 = "127.0.0.2";
  cache.insert_or_assign(kGen1, linked);
  const DbDate today{std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)};
  // The Gen2 controller appears twice with positions 0 and 3, and the Gen1 one three times. A plan
  // therefore has to be matched to its request by place in the list, not by controller id.
  const std::vector<JournalPlanRequest> requests = {
      {kGen1, Generation::Gen1, 0, 0, today}, {kGen2, Generation::Gen2, 1, 0, today},
      {kGen2, Generation::Gen2, 1, 3, today}, {kThird, Generation::Gen2, 2, 1, today},
      {kGen1, Generation::Gen1, 0, 6, today}, {kGen1, Generation::Gen1, 0, 7, today},
  };
  Attachment db = installation_->main();
  const std::vector<JournalPlan> together = read_journal_plans(db, requests, cache);
  ASSERT_EQ(together.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const JournalPlanRequest& r = requests[i];
    const JournalPlan alone = read_journal_plan(db, r.position, JournalTarget{r.dvs, r.gen, r.tpn}, cache, r.today);
    EXPECT_EQ(together[i], alone) << i;
    // Texts and rows run in parallel, with an empty text for a row that sends nothing, so texts[1]
    // belongs to row 2.
    EXPECT_EQ(together[i].texts.size(), together[i].rows.size()) << i;
  }
  EXPECT_EQ(together[0].rows.size(), 7u);
  EXPECT_THAT(together[0].texts[1], StartsWith(kDelete1001Gen1 + ";" + kWrite1001Gen1));
  // Above position 6 only row 7 is left, the schedule. Above position 7 nothing is, and the plan
  // is empty rather than an error.
  EXPECT_THAT(together[4].texts, ElementsAre("090005" + std::string("0102")));
  EXPECT_THAT(together[5].rows, IsEmpty());
}

TEST_F(JournalRunDb, AGroupThatFailsLeavesEachRunToReadAlone) {
  journal(1, 3, "1001", 1);
  DeviceCache cache;
  const JournalPlanRequest request{kGen1, Generation::Gen1, 0, 0, DbDate{std::chrono::sys_days(
                                                                          std::chrono::year(2025) / 3 / 1)}};
  JournalReads reads;
  Attachment good = installation_->main();
  // A group of one request has to give the same plan as a reading alone. An empty result is kept
  // for failure, which the two cases below provoke.
  const std::optional<JournalPlan> read = reads.read(good, request, cache, {});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, read_journal_plan(good, 0, JournalTarget{kGen1, Generation::Gen1, 0}, cache, request.today));

  Attachment lost = installation_->main();
  {
    // The block ends this transaction before the read below, which then meets the dead connection
    // with a transaction of its own.
    Transaction tr(lost);
    Statement q(tr, "SELECT CURRENT_CONNECTION FROM rdb$database");
    q.execute();
    q.fetch();
    sql("DELETE FROM mon$attachments WHERE mon$attachment_id=:id", {{"id", q.get_int64(0)}});
  }
  EXPECT_EQ(reads.read(lost, request, cache, {}), std::nullopt) << "a connection lost";

  testing::FbThrowawayUser reader(installation_->main_name(), "rd");
  sql("GRANT SELECT ON fb_upd TO " + reader.name());
  // This user can read the journal rows but not the key behind row 1. The failure has to come back
  // as an empty result, not as a plan with a missing or wrong command.
  Attachment limited(fb_client(), installation_->main_name(), reader.name(), "rd");
  EXPECT_EQ(reads.read(limited, request, cache, {}), std::nullopt) << "a selection failed";
}

TEST_F(JournalRunDb, APositionUpdateThatMeetsAConcurrentWriteOfTheRowIsTriedAgain) {
  // The dispatcher's write to the controller's FB_DVS row is open when the
  // trigger is acknowledged, and commits while the position update waits for
  // it: the update conflicts, once.
  journal(1, 1, "3", 1);
  World w;
  cache_all(w, 0);
  // The text is the beginning of the statement expected to run into the held row, and finish()
  // tells whether it did. Without that check the test could pass with no conflict at all.
  testing::HeldRowWrite dispatcher(*installation_, "UPDATE fb_dvs SET last_upd_id");
  Answer write_then_accept = [&](const FakeController::Received& r) {
    // The write begins before the acknowledgement is sent, so the row is already locked when the
    // worker comes to store position 1.
    if (r.payload.starts_with("0A")) {
      dispatcher.begin("UPDATE fb_dvs SET last_evn_id=7 WHERE id=:id", {{"id", kGen1}});
    }
    return std::string("F0");
  };
  Result r = run(w, {{&w.bench.controller, kGen1, 0, "", write_then_accept}})[0];
  EXPECT_TRUE(dispatcher.finish()) << "the position update waited for the dispatcher's write";
  EXPECT_THAT(r.sent, ElementsAre("0A0003AABB"));
  EXPECT_EQ(r.lasterror, "");
  EXPECT_EQ(r.cached_position, 1);
  EXPECT_EQ(r.stored_position, 1) << "a stale position would send the trigger again at the next start";
  // The two writes set different columns of one row, and both have to survive: the repeated update
  // must not put back an old last_evn_id.
  EXPECT_EQ(testing::dvs_number(*admin_, kGen1, "last_evn_id"), 7) << "the dispatcher's write stands";
}

TEST_F(JournalRunDb, APositionGroupThatMeetsAConcurrentWriteStillStoresEveryPosition) {
  // The controllers of one position go in one statement; the dispatcher's
  // write to one of its rows, open meanwhile, fails that statement, and its
  // rows then go one by one, that one tried again once the write is over.
  // Positions of their own go one by one anyway.
  std::vector<JournalPosition> group;
  // Four controllers share position 200 and go in one statement, while 201 goes alone. The third
  // controller of the group is the one whose row is held.
  for (const int64_t position : {200, 200, 200, 201, 200}) {
    // Room for twelve characters and the closing zero. The group's size numbers the ids, from
    // 000B3A000200 to 000B3A000204.
    char id[13];
    std::snprintf(id, sizeof id, "000B3A0002%02zX", group.size());
    dvs(id, "7F000009", 0);
    group.push_back({id, position});
  }
  // The IN clause tells the group's statement apart from the update of a single row, so it is the
  // group that has to be seen waiting.
  testing::HeldRowWrite dispatcher(*installation_, "UPDATE fb_dvs SET last_upd_id=? WHERE id IN");
  dispatcher.begin("UPDATE fb_dvs SET last_evn_id=7 WHERE id=:id", {{"id", group[2].dvs}});
  Attachment db = installation_->main();
  // One flag per controller, in the order of the group. The held row reports true as well, since
  // its own update is repeated until it is stored.
  EXPECT_THAT(write_positions(db, group), ElementsAre(true, true, true, true, true));
  EXPECT_TRUE(dispatcher.finish()) << "the group's statement waited for the dispatcher's write";
  for (const JournalPosition& p : group) EXPECT_EQ(stored_position(p.dvs), p.id) << p.dvs;
  EXPECT_EQ(testing::dvs_number(*admin_, group[2].dvs, "last_evn_id"), 7) << "the dispatcher's write stands";
}

TEST_F(JournalRunDb, PositionsWrittenAtOnceAreEachStoredBeforeTheirWriterGoesOn) {
  // Sixteen runs reach their position at the same moment, each on its own
  // connection; whoever commits the group, every writer finds its own
  // position stored when it goes on, and a writer whose connection broke
  // neither hangs the others nor loses their positions.
  constexpr int kWriters = 16;
  std::vector<std::string> ids;
  for (int i = 0; i < kWriters; ++i) {
    char id[13];
    std::snprintf(id, sizeof id, "000B3A0001%02X", i);
    ids.emplace_back(id);
    dvs(ids.back(), "7F000009", 0);
  }
  JournalPositions positions;
  std::vector<std::unique_ptr<Attachment>> connections;
  for (int i = 0; i < kWriters; ++i) connections.push_back(std::make_unique<Attachment>(installation_->main()));
  connections[5]->cut();  // a stop cut this run's connection

  // Opening a connection takes far longer than a write, so the threads wait here until all sixteen
  // have a reader. Their writes then start close together and can fall into one group.
  std::atomic<int> ready{0};
  // Each thread writes only its own element, so no lock is needed. A value still at -1 means that
  // its writer never read a position.
  std::vector<int64_t> seen(kWriters, -1);
  {
    // The threads are joined at the end of this block, before seen is read. A writer left waiting
    // for its group would hang the test here.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        Attachment reader = installation_->main();
        ready.fetch_add(1);
        while (ready.load() < kWriters) std::this_thread::yield();
        // Positions run from 100 to 115, no two alike, so one stored for the wrong controller
        // would show. An exception leaving this call would end the whole program, so the writer
        // with the cut connection has to return normally too.
        positions.write(*connections[i], ids[i], 100 + i);
        // Begun only after write() has returned. A transaction opened earlier could keep showing
        // the row as it was before the position was committed.
        Transaction tr(reader);
        Statement q(tr, "SELECT last_upd_id FROM fb_dvs WHERE id=:id");
        q.set("id", ids[i]);
        q.execute();
        if (q.fetch()) seen[i] = q.get_int64(0);
      });
    }
  }
  for (int i = 0; i < kWriters; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(seen[i], 100 + i) << ids[i] << ": its writer went on before its position was stored";
  }
  // The broken connection may have led a group and lost it; the next write
  // of that controller's run stores it.
  positions.write(*connections[0], ids[5], 105);
  EXPECT_EQ(stored_position(ids[5]), 105);
}

TEST_F(JournalRunDb, NoConnectionNoRows) {
  journal(1, 3, "2002", 0);
  World w;
  cache_all(w, 0);
  SyncBench& b = w.bench;
  testing::UnreachableDatabase unreachable;
  // The connections belong to the unreachable database object, which is declared first and so
  // outlives the context and the worker.
  JournalRunContext jctx{.connect = own_connect(&unreachable.connections()), .cache = b.cache};
  UpdateWorkerContext ctx = b.context(UploadRuns{.full_upload = {}, .journal_run = journal_run_of(jctx)});
  UpdateWorkerFields f;
  f.dvs = kGen1;
  f.gen = Generation::Gen1;
  f.delay = 0ms;
  f.lastupdid = 0;
  b.slots.occupy(0, kGen1);
  {
    TUpdateThread worker(ctx, 0, f);
    sync_test::run_to_end(worker);
  }
  b.controller.settle();
  // The removal in row 1 needs no lookup, but the journal itself cannot be read, so nothing may be
  // sent. The position stays at 0 and the row is still due for a later run.
  EXPECT_THAT(b.controller.received(), IsEmpty());
  // The server's own message: the file it could not open.
  EXPECT_THAT(b.cache.find(kGen1)->lasterror, StartsWith("[PUP][DBC][I/O error"));
  EXPECT_THAT(b.cache.find(kGen1)->lasterror, HasSubstr("/nonexistent/CBASE.FDB"));
  EXPECT_EQ(b.cache.find(kGen1)->last_upd_id, 0);
}

}  // namespace
}  // namespace orvalis
