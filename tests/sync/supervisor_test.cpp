/*
 * Checks what sync work a controller is due, what its worker is handed, and how the supervisor's
 * passes spread that work over the slots. The first tests call decide_sync and worker_fields
 * directly with fixed times. The pass tests drive a SyncSupervisor by hand: it reads the journal's
 * end from a small database, takes controllers from the cache and starts workers in a fake pool,
 * while a fake clock advances only when the supervisor pauses, so pauses compare exactly. The last
 * test uses a real thread, pool and clock to check that a stop ends both pause and workers.
 */
#include "sync/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/fb_test_db.h"
#include "../common/temp_dir.h"

namespace orvalis {

// GoogleTest finds this through argument-dependent lookup, so it stays outside the unnamed
// namespace below. With it a failed comparison names the four flags.
void PrintTo(const SyncDecision& d, std::ostream* os) {
  *os << "{removed " << d.removed << ", events " << d.events << ", full " << d.full_upload << ", journal "
      << d.journal_run << "}";
}

namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TestDb;

// The tests expect three treatments: the first id gives a Gen2 worker with key8, the second a Gen1
// worker without it and a 20 s wait after a timed-out full upload, the third no sync at all.
constexpr const char* kDvs = "000B3A123456";
constexpr const char* kDvs3C = "00123C000001";
constexpr const char* kVirtual = "000BFC000001";

// A controller that is online and wants nothing.
TDvs online() {
  // The other fields keep their defaults, among them journal position 0. That is up to date only
  // while the journal is empty; with rows in it, a test that wants an idle controller must set
  // last_upd_id.
  TDvs d;
  d.status = 1;
  return d;
}

// ---------------------------------------------------------------- the decision

TEST(DecideSync, DecisionTable) {
  // The time is passed in, not read from a clock, so the result depends on the arguments alone.
  const auto now = sys_days(year{2024} / 3 / 1) + hours(12);
  constexpr int64_t kMax = 100;
  struct Case {
    const char* name;
    const char* id;
    std::function<void(TDvs&)> set;
    SyncDecision want;
  };
  const SyncDecision none{};
  const SyncDecision events{.events = true};
  const SyncDecision full{.full_upload = true};
  const SyncDecision journal{.journal_run = true};
  // The rows fix an order of precedence. A virtual controller gets nothing, then flag 4 means
  // removal even when offline, then a status other than 1 or one of the flags 2, 3 and 9 blocks
  // everything. After that a full upload replaces a journal run, while events can go along with
  // either. With CAN set, only a requested full upload is left.
  const Case cases[] = {
      {"idle controller", kDvs, [](TDvs&) {}, none},
      {"virtual controller, even with work", kVirtual, [](TDvs& d) { d.rel = 1; d.flag = 4; }, none},
      {"removed", kDvs, [](TDvs& d) { d.flag = 4; d.rel = 1; }, {.removed = true}},
      {"removed while offline", kDvs, [](TDvs& d) { d.flag = 4; d.status = 3; }, {.removed = true}},
      {"offline gets nothing, not even a requested full upload", kDvs,
       [](TDvs& d) { d.status = 3; d.rel = 1; d.last_upd_id = 5; d.last_evn_id_dvs = 9; }, none},
      {"not reported yet", kDvs, [](TDvs& d) { d.status = 255; d.rel = 1; }, none},
      {"firmware update", kDvs, [](TDvs& d) { d.flag = 2; d.rel = 1; }, none},
      {"set-status running", kDvs, [](TDvs& d) { d.flag = 3; d.rel = 1; }, none},
      {"sync stopped", kDvs, [](TDvs& d) { d.flag = 9; d.rel = 1; }, none},
      {"full upload requested", kDvs, [](TDvs& d) { d.rel = 1; }, full},
      {"full upload running", kDvs, [](TDvs& d) { d.rel = 2; }, full},
      {"full upload wins over a journal run", kDvs, [](TDvs& d) { d.rel = 1; d.last_upd_id = 5; }, full},
      {"full upload with events", kDvs, [](TDvs& d) { d.rel = 1; d.last_evn_id = 3; d.last_evn_id_dvs = 4; },
       {.events = true, .full_upload = true}},
      {"events behind", kDvs, [](TDvs& d) { d.last_evn_id = 3; d.last_evn_id_dvs = 4; }, events},
      {"events level", kDvs, [](TDvs& d) { d.last_evn_id = 4; d.last_evn_id_dvs = 4; }, none},
      {"journal behind", kDvs, [](TDvs& d) { d.last_upd_id = 99; }, journal},
      {"journal level", kDvs, [](TDvs& d) { d.last_upd_id = 100; }, none},
      // No position: a new controller, or one fully uploaded while the
      // journal was empty. A full upload sets one, never a replay of the
      // whole journal.
      {"journal position 0", kDvs, [](TDvs& d) { d.last_upd_id = 0; }, full},
      {"journal position 0, events behind", kDvs, [](TDvs& d) { d.last_upd_id = 0; d.last_evn_id_dvs = 1; },
       {.events = true, .full_upload = true}},
      {"journal position 0, bus controller", kDvs, [](TDvs& d) { d.CAN = 1; d.last_upd_id = 0; }, none},
      {"journal and events", kDvs, [](TDvs& d) { d.last_upd_id = 5; d.last_evn_id_dvs = 1; },
       {.events = true, .journal_run = true}},
      {"bus controller: full upload only", kDvs,
       [](TDvs& d) { d.CAN = 1; d.rel = 1; d.last_upd_id = 5; d.last_evn_id_dvs = 9; }, full},
      {"bus controller: no events, no journal", kDvs,
       [](TDvs& d) { d.CAN = 1; d.last_upd_id = 5; d.last_evn_id_dvs = 9; }, none},
  };
  for (const auto& c : cases) {
    TDvs d = online();
    // Set before the row's own changes, so that each row starts level with the journal. At
    // position 0 against 100, even the idle row would ask for a full upload.
    d.last_upd_id = kMax;
    c.set(d);
    EXPECT_EQ(decide_sync(c.id, d, kMax, now), c.want) << c.name;
  }
  // While the journal is empty, position 0 is up to date.
  TDvs fresh = online();
  EXPECT_EQ(decide_sync(kDvs, fresh, 0, now), none);
}

// The first tag of lasterror names the kind of run that failed: SEV holds back events, PUP the
// journal run and FUP the full upload. A wait ends exactly at its limit, which is why each pair of
// rows tests the last millisecond before it and the limit itself.
TEST(DecideSync, ErrorsOfEarlierRunsHoldBackTheSameKind) {
  const auto now = sys_days(year{2024} / 3 / 1) + hours(12);
  struct Case {
    const char* id;
    const char* lasterror;
    milliseconds ago;
    SyncDecision want;
  };
  // Every kind is wanted; the error holds some back.
  const SyncDecision all{.events = true, .journal_run = true};
  const SyncDecision full_events{.events = true, .full_upload = true};
  // For events and journal runs a TOUT error waits 5 s and another error 60 s: at 4999 ms the kind
  // is still held back, at 5000 ms it is due again.
  const Case journal_cases[] = {
      {kDvs, "[SEV][004][TOUT]", 4999ms, {.journal_run = true}},
      {kDvs, "[SEV][004][TOUT]", 5000ms, all},
      {kDvs, "[SEV][004][3]", 59999ms, {.journal_run = true}},
      {kDvs, "[SEV][004][3]", 60000ms, all},
      {kDvs, "[PUP][0C6][TOUT]", 4999ms, {.events = true}},
      {kDvs, "[PUP][0C6][TOUT]", 5000ms, all},
      {kDvs, "[PUP][DBC][lost]", 59999ms, {.events = true}},
      {kDvs, "[PUP][DBC][lost]", 60000ms, all},
      // A full-upload error does not hold back the other kinds.
      {kDvs, "[FUP][00A][TOUT]", 0ms, all},
  };
  for (const auto& c : journal_cases) {
    TDvs d = online();
    // Position 5 of 100 makes a journal run due, and event 1 on the controller against 0 stored
    // makes events due, so a kind absent from the result was held back by the error.
    d.last_upd_id = 5;
    d.last_evn_id_dvs = 1;
    d.lasterror = c.lasterror;
    d.lasterrortime = now - c.ago;
    EXPECT_EQ(decide_sync(c.id, d, 100, now), c.want) << c.lasterror << " " << c.ago.count();
  }
  const Case full_cases[] = {
      // Only a DVS_3C controller that timed out waits 20 s.
      {kDvs3C, "[FUP][00A][TOUT]", 19999ms, {.events = true, .journal_run = true}},
      {kDvs3C, "[FUP][00A][TOUT]", 20000ms, full_events},
      {kDvs3C, "[FUP][00A][2]", 0ms, full_events},
      {kDvs, "[FUP][00A][TOUT]", 0ms, full_events},
      {kDvs3C, "[SEV][004][TOUT]", 0ms, {.full_upload = true}},
  };
  for (const auto& c : full_cases) {
    TDvs d = online();
    d.rel = 1;
    // The journal is behind as well, so holding back the full upload lets the journal run through:
    // at 19999 ms the result is events and journal, at 20000 ms the full upload takes the journal
    // run's place.
    d.last_upd_id = 5;
    d.last_evn_id_dvs = 1;
    d.lasterror = c.lasterror;
    d.lasterrortime = now - c.ago;
    EXPECT_EQ(decide_sync(c.id, d, 100, now), c.want) << c.id << " " << c.lasterror << " " << c.ago.count();
  }
}

TEST(WorkerFields, FromTheDecisionAndTheCachedState) {
  const auto start = steady_clock::time_point(hours(5));
  TDvs d = online();
  d.last_upd_id = 7;
  d.last_evn_id = 30;
  d.last_evn_id_dvs = 42;
  d.lasterror = "[SEV][004][TOUT]";
  const int64_t kMax = 5'000'000'000;  // beyond 32 bits

  // A kind that was not decided is passed as -1. Here lastupdid is the cached 7 and lastevnid is
  // -1, although the cache holds 30; lastevniddvs is still filled in.
  const UpdateWorkerFields j = worker_fields(kDvs, d, {.journal_run = true}, kMax, start);
  EXPECT_EQ(j.dvs, kDvs);
  EXPECT_FALSE(j.fullup);
  EXPECT_EQ(j.lastupdid, 7);
  EXPECT_EQ(j.lastevnid, -1);
  EXPECT_EQ(j.lastevniddvs, 42);
  EXPECT_EQ(j.waserror, "[SEV][004][TOUT]");
  EXPECT_EQ(j.delay, 1ms);
  EXPECT_EQ(j.starttime, start);
  EXPECT_EQ(j.gen, Generation::Gen2);
  EXPECT_TRUE(j.key8);

  const UpdateWorkerFields e = worker_fields(kDvs, d, {.events = true}, kMax, start);
  EXPECT_EQ(e.lastupdid, -1);
  EXPECT_EQ(e.lastevnid, 30);

  // A full upload takes the journal's end as its position, not the cached one: lastupdid becomes
  // 5,000,000,000 instead of 7. The cut to 32 bits would show here.
  const UpdateWorkerFields f = worker_fields(kDvs3C, d, {.events = true, .full_upload = true}, kMax, start);
  EXPECT_TRUE(f.fullup);
  EXPECT_EQ(f.lastupdid, kMax);
  EXPECT_EQ(f.lastevnid, 30);
  EXPECT_EQ(f.gen, Generation::Gen1);
  EXPECT_FALSE(f.key8);
}

// ---------------------------------------------------------------- passes

// Steady and wall time move only by the supervisor's own pauses.
struct FakeTime {
  // Steady time starts at 100 hours, so start times set some minutes back, such as t - 361s, stay
  // well above zero.
  steady_clock::time_point steady0 = steady_clock::time_point(hours(100));
  system_clock::time_point wall0 = sys_days(year{2024} / 3 / 1) + hours(12);
  milliseconds elapsed{0};
  std::vector<milliseconds> sleeps;
  std::function<void()> on_sleep;  // runs after each pause step

  SupervisorClock clock() {
    // The three functions keep a pointer to this object, so it has to outlive the supervisor and
    // must not move.
    return SupervisorClock{
        .now = [this] { return steady0 + elapsed; },
        .wall = [this] { return wall0 + elapsed; },
        .sleep =
            [this](const std::stop_token& stop, milliseconds d) {
              // The order matters: the pause is recorded and time advanced before the hook runs,
              // and the stop is checked last. A hook that requests a stop therefore makes this
              // same pause return false.
              sleeps.push_back(d);
              elapsed += d;
              if (on_sleep) on_sleep();
              return !stop.stop_requested();
            },
    };
  }
};

// The pool as a table the test sets up and reads.
struct FakeWorkers final : SyncWorkers {
  // Tests change this table directly between passes or from on_sleep. A slot is busy when it is
  // used and not idle; an idle one still has to be cleared before it can be started again.
  std::array<UpdateThreadPool::SlotState, UPDATE_POOL_SIZE> slots{};
  struct Started {
    size_t slot;
    UpdateWorkerFields fields;
  };
  std::vector<Started> started;
  std::vector<size_t> cleared, stopped;
  int stop_all_calls = 0;
  // The section codes in the order the supervisor passed them, whether through section() or along
  // with a query.
  std::vector<int> sections;

  void busy(size_t i, std::string dvs, steady_clock::time_point since) {
    slots[i] = {.used = true, .idle = false, .dvs = std::move(dvs), .starttime = since};
  }

  size_t busy_count(uint8_t cp) override {
    sections.push_back(cp);
    size_t n = 0;
    for (const auto& s : slots) n += s.used && !s.idle;
    return n;
  }
  std::optional<size_t> busy_slot_of(std::string_view dvs, uint8_t cp) override {
    sections.push_back(cp);
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].used && !slots[i].idle && slots[i].dvs == dvs) return i;
    }
    return std::nullopt;
  }
  UpdateThreadPool::SlotState state(size_t i) override { return slots[i]; }
  void section(uint8_t cp) override { sections.push_back(cp); }
  void start(size_t i, UpdateWorkerFields f) override {
    // Catches a supervisor that reuses an idle or overdue slot without calling clear() first.
    EXPECT_FALSE(slots[i].used) << "slot " << i << " not cleared";
    // The slot copies the id and start time first, because the next line moves the fields away.
    slots[i] = {.used = true, .idle = false, .dvs = f.dvs, .starttime = f.starttime};
    started.push_back({i, std::move(f)});
  }
  void clear(size_t i) override {
    cleared.push_back(i);
    slots[i] = {};
  }
  // Only records the request. The slot stays busy until the test marks it idle, like a worker that
  // needs time to end.
  void stop(size_t i) override { stopped.push_back(i); }
  void stop_all() override { ++stop_all_calls; }

  std::vector<std::string> started_ids() const {
    std::vector<std::string> out;
    for (const auto& s : started) out.push_back(s.fields.dvs);
    return out;
  }
};

// A database with the two tables the refresh reads.
class RefreshDb {
 public:
  RefreshDb() {
    Attachment a = db_.connect();
    a.autocommit("CREATE TABLE fb_upd (id BIGINT)");
    a.autocommit("CREATE TABLE fb_dvs (id VARCHAR(12), rel SMALLINT)");
  }
  // Autocommit on a connection of its own, so the row is there for the next connection the
  // supervisor opens.
  void journal(int64_t id) { db_.connect().autocommit("INSERT INTO fb_upd (id) VALUES (:id)", {{"id", id}}); }
  void requested(const std::string& id) {
    // rel 2 in the table counts as a stored request: a refresh turns a cached rel of 0 into 1 for
    // it.
    db_.connect().autocommit("INSERT INTO fb_dvs (id, rel) VALUES (:id, 2)", {{"id", id}});
  }
  std::unique_ptr<Attachment> connect() { return std::make_unique<Attachment>(db_.connect()); }

 private:
  TestDb db_;
};

// Holds one supervisor and everything it works on. Tests fill the cache, the journal and the
// slots, call pass() and then read what the fakes recorded; state such as the time of the last
// refresh carries over from one pass to the next.
class SupervisorPass : public ::testing::Test {
 protected:
  SupervisorPass() : logs_(dir_.path(), true, false) {}

  SyncSupervisor& supervisor() {
    // Built on first use and then kept, so a test that resets it gets a supervisor without any
    // memory of earlier passes.
    if (!supervisor_) {
      supervisor_.emplace(SupervisorContext{
          .cache = cache_,
          .workers = workers_,
          .figures = figures_,
          .logs = logs_,
          .connect =
              [this]() -> std::unique_ptr<Attachment> {
                // Noted before the attempt is made, so failed connections count too and their
                // times can be compared.
                connects_.push_back(time_.elapsed);
                if (!db_reachable_) return testing::connect_nowhere();
                // A test that never called db() gets the tables here, empty, which means an empty
                // journal.
                if (!db_) db_.emplace();
                return db_->connect();
              },
          .release = {},
          .any_api_session = [this] { return api_session_; },
          .forget_confirmations = [this](std::string_view id) { forgotten_.emplace_back(id); },
          .clock = time_.clock(),
      });
    }
    return *supervisor_;
  }
  RefreshDb& db() {
    if (!db_) db_.emplace();
    return *db_;
  }
  bool pass() { return supervisor().pass(stop_.get_token()); }
  void add(const std::string& id, std::function<void(TDvs&)> set = {}) {
    // Starts from online() each time, so adding an id again replaces its cached state completely.
    TDvs d = online();
    if (set) set(d);
    cache_.insert_or_assign(id, d);
  }
  std::string main_log() {
    std::ifstream in(dir_.path() / "system.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir_;
  Logs logs_;
  DeviceCache cache_;
  FakeWorkers workers_;
  SyncFigures figures_;
  FakeTime time_;
  std::stop_source stop_;
  bool db_reachable_ = true;
  bool api_session_ = false;
  std::vector<milliseconds> connects_;
  std::vector<std::string> forgotten_;
  std::optional<RefreshDb> db_;
  // Declared last and so destroyed first, as its context refers to the cache, workers, figures,
  // logs and clock above.
  std::optional<SyncSupervisor> supervisor_;
};

TEST_F(SupervisorPass, EmptyCacheWaitsFourSecondsInSteps) {
  EXPECT_TRUE(pass());
  // Forty steps make exactly 4000 ms, which is not yet more than 4000, so a 41st follows. With
  // nothing in the cache the pass does not connect at all.
  EXPECT_EQ(time_.sleeps, std::vector<milliseconds>(41, 100ms));  // until more than 4000 ms passed
  EXPECT_TRUE(connects_.empty());
}

TEST_F(SupervisorPass, StartsWorkersBackToBackAndPausesAfterAnIdlePass) {
  // Of the four controllers only two may start: one is behind the journal at 4 of 10 and one wants
  // a full upload. The offline and the virtual one both have rel 1 and must still be left out.
  db().journal(10);
  add("000B3A000001", [](TDvs& d) { d.last_upd_id = 4; });
  add("000B3A000002", [](TDvs& d) { d.rel = 1; });
  add("000B3A000003", [](TDvs& d) { d.status = 3; d.rel = 1; });
  add(kVirtual, [](TDvs& d) { d.rel = 1; });

  EXPECT_TRUE(pass());
  ASSERT_EQ(workers_.started.size(), 2u);
  EXPECT_EQ(workers_.started[0].slot, 0u);
  EXPECT_EQ(workers_.started[0].fields.dvs, "000B3A000001");
  EXPECT_EQ(workers_.started[0].fields.lastupdid, 4);
  EXPECT_EQ(workers_.started[1].slot, 1u);
  EXPECT_TRUE(workers_.started[1].fields.fullup);
  EXPECT_EQ(workers_.started[1].fields.lastupdid, 10);
  // 5 ms between two starts, no pause after a pass that started workers.
  EXPECT_EQ(time_.sleeps, (std::vector<milliseconds>{5ms, 5ms}));

  // The two workers run on: nothing new to start, so the pass pauses.
  time_.sleeps.clear();
  EXPECT_TRUE(pass());
  EXPECT_EQ(workers_.started.size(), 2u);
  // Fifteen steps would reach only 1500 ms; the pause goes on for one more, to 1600 ms.
  EXPECT_EQ(time_.sleeps, std::vector<milliseconds>(16, 100ms));
  EXPECT_EQ(figures_.SyncPoolSizeNow(), 2);
  EXPECT_EQ(figures_.SyncPoolSizeMax(), 2);

  workers_.slots[0].idle = true;
  workers_.slots[1].idle = true;
  EXPECT_TRUE(pass());
  // Both controllers still want work, so this pass starts them again. The figure stays 0 because
  // it counts the workers found busy before those starts, while the maximum keeps the earlier 2.
  EXPECT_EQ(figures_.SyncPoolSizeNow(), 0);
  EXPECT_EQ(figures_.SyncPoolSizeMax(), 2);
}

TEST_F(SupervisorPass, AControllerWithABusyWorkerWaitsForIt) {
  db().journal(10);
  add(kDvs, [](TDvs& d) { d.last_upd_id = 4; });
  // Slot 3 leaves slots 0 to 2 empty, so a missing start can only come from the controller's own
  // busy worker and not from a lack of room.
  workers_.busy(3, kDvs, time_.steady0);

  EXPECT_TRUE(pass());
  db().journal(11);  // new rows change nothing while the worker runs
  EXPECT_TRUE(pass());
  EXPECT_TRUE(workers_.started.empty());
  EXPECT_THAT(workers_.sections, ::testing::Contains(int{SECTION_SERVING_WORKER}));

  workers_.slots[3].idle = true;
  EXPECT_TRUE(pass());
  ASSERT_EQ(workers_.started.size(), 1u);
  EXPECT_EQ(workers_.started[0].slot, 0u);  // the first free slot in order
}

TEST_F(SupervisorPass, ARemovedControllerLeavesOnceItsWorkerHasStopped) {
  db().journal(10);
  add("000B3A000001", [](TDvs& d) { d.flag = 4; });
  add("000B3A000002", [](TDvs& d) { d.rel = 1; });
  workers_.busy(6, "000B3A000001", time_.steady0);

  EXPECT_TRUE(pass());
  // The worker is asked to stop, but the controller stays cached while that worker runs. Other
  // controllers are still served in the same pass.
  EXPECT_THAT(workers_.stopped, ElementsAre(6u));
  EXPECT_TRUE(cache_.contains("000B3A000001"));
  EXPECT_THAT(workers_.started_ids(), ElementsAre("000B3A000002"));  // the pass goes on

  workers_.slots[6].idle = true;
  // Slot 0 is freed too, so the second controller has no busy worker in its way and only the
  // removal can keep it from starting in this pass.
  workers_.slots[0].idle = true;
  cache_.update("000B3A000002", [](TDvs& d) { d.rel = 1; });
  EXPECT_TRUE(pass());
  EXPECT_FALSE(cache_.contains("000B3A000001"));
  EXPECT_THAT(forgotten_, ElementsAre("000B3A000001"));
  // The removal ends the pass: the next controller waits for the next one.
  EXPECT_EQ(workers_.started.size(), 1u);
  EXPECT_TRUE(pass());
  EXPECT_EQ(workers_.started.size(), 2u);
}

struct SlotCase {
  const char* name;
  std::function<void(FakeWorkers&, steady_clock::time_point now)> set;
  // The slot the new worker must get; the list below it holds the slots that must be cleared for
  // that, and is empty if the slot was never used.
  size_t taken;
  std::vector<size_t> cleared;
};

TEST_F(SupervisorPass, SlotSearch) {
  const auto now = time_.steady0;
  auto all_busy = [](FakeWorkers& w, steady_clock::time_point since) {
    // The ids differ from kDvs, so these workers fill the pool without counting as the
    // controller's own.
    for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) w.busy(i, "000B3A9999" + std::to_string(10 + i), since);
  };
  const SlotCase cases[] = {
      {"empty pool", [](FakeWorkers&, auto) {}, 0, {}},
      {"busy slots are passed by", [](FakeWorkers& w, auto t) { w.busy(0, "000B3A999901", t); }, 1, {}},
      {"an idle worker's slot before a later empty one",
       [](FakeWorkers& w, auto t) {
         w.busy(0, "000B3A999901", t);
         w.busy(1, "000B3A999902", t);
         w.slots[1].idle = true;
       },
       1, {1}},
      {"a worker of 361 s is replaced",
       [&](FakeWorkers& w, auto t) {
         // No slot is empty or idle here, so age alone decides: 361 s is over the limit of 360,
         // and slot 7 is cleared and reused though its worker never went idle.
         all_busy(w, t);
         w.slots[7].starttime = t - 361s;
       },
       7, {7}},
      {"360.9 s is not more than 360 whole seconds",
       [&](FakeWorkers& w, auto t) {
         all_busy(w, t);
         // Age is cut to whole seconds: 360.9 s becomes 360, which is not over the limit. Slot 7
         // is passed by although it comes first, and slot 9 with 361 s is taken.
         w.slots[7].starttime = t - 360900ms;
         w.slots[9].starttime = t - 361s;
       },
       9, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The supervisor lives through all the cases and refers to this object, so the fake is
    // overwritten in place.
    workers_ = FakeWorkers{};
    c.set(workers_, now - milliseconds(0));
    // The decision itself runs at the current fake time.
    time_.steady0 = now - time_.elapsed;
    cache_.clear();
    add(kDvs, [](TDvs& d) { d.rel = 1; });
    ASSERT_TRUE(pass());
    ASSERT_EQ(workers_.started.size(), 1u);
    EXPECT_EQ(workers_.started[0].slot, c.taken);
    EXPECT_EQ(workers_.cleared, c.cleared);
  }
}

TEST_F(SupervisorPass, AllSlotsBusyRescansEveryFiveMilliseconds) {
  db().journal(10);
  add(kDvs, [](TDvs& d) { d.rel = 1; });
  for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) workers_.busy(i, "000B3A9999" + std::to_string(10 + i), time_.steady0);
  int waits = 0;
  time_.on_sleep = [&] {
    // The hook runs inside the third wait, so the next scan is the first to find slot 10 idle. The
    // other workers are far too young to be replaced.
    if (++waits == 3) workers_.slots[10].idle = true;
  };

  EXPECT_TRUE(pass());
  ASSERT_EQ(workers_.started.size(), 1u);
  EXPECT_EQ(workers_.started[0].slot, 10u);
  // Three rescans, then the 5 ms after the start.
  EXPECT_EQ(time_.sleeps, std::vector<milliseconds>(4, 5ms));
  EXPECT_THAT(workers_.cleared, ElementsAre(10u));
}

TEST_F(SupervisorPass, AStopDuringTheSlotSearchEndsThePass) {
  db().journal(10);
  add(kDvs, [](TDvs& d) { d.rel = 1; });
  for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) workers_.busy(i, "000B3A9999" + std::to_string(10 + i), time_.steady0);
  time_.on_sleep = [&] { stop_.request_stop(); };

  // The stop arrives in the first 5 ms wait. The search must heed that pause's result, since with
  // every slot busy it would otherwise go on scanning.
  EXPECT_FALSE(pass());
  EXPECT_TRUE(workers_.started.empty());
  EXPECT_EQ(time_.sleeps, std::vector<milliseconds>{5ms});
}

TEST_F(SupervisorPass, AStopDuringAPauseEndsIt) {
  // Position 0 with an empty journal is up to date, so this pass starts nothing and goes into the
  // idle pause, where the stop comes at the third of its steps.
  add(kDvs);
  int steps = 0;
  time_.on_sleep = [&] {
    if (++steps == 3) stop_.request_stop();
  };
  EXPECT_FALSE(pass());
  EXPECT_EQ(time_.sleeps.size(), 3u);
}

TEST_F(SupervisorPass, RefreshCadence) {
  struct Case {
    const char* name;
    bool session;
    bool journal_empty;
    std::vector<milliseconds> connects;  // over 12 idle passes of 1600 ms
  };
  // Passes begin at 0, 1600, 3200 ms and so on up to 17600. The first one at least 15 s after the
  // start is at 16000; with a session 1600 is too early for 3 s, so every second pass refreshes.
  const Case cases[] = {
      {"no API session: every 15 s", false, false, {0ms, 16000ms}},
      {"with an API session: every 3 s", true, false, {0ms, 3200ms, 6400ms, 9600ms, 12800ms, 16000ms}},
      {"empty journal: every pass", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new supervisor has no earlier refresh to count from, so each case makes its first
    // connection at 0 ms.
    supervisor_.reset();
    db_.reset();
    connects_.clear();
    time_.elapsed = 0ms;
    if (!c.journal_empty) db().journal(3);
    // Position 3 is level with a journal ending at 3 and not behind an empty one, so no case
    // starts a worker and each pass ends in the idle pause.
    add(kDvs, [](TDvs& d) { d.last_upd_id = 3; });
    api_session_ = c.session;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(pass());
    if (c.journal_empty) {
      EXPECT_EQ(connects_.size(), 12u);
    } else {
      EXPECT_EQ(connects_, c.connects);
    }
  }
}

TEST_F(SupervisorPass, ConnectFailurePausesASecondAndTriesAgainNextPass) {
  add(kDvs, [](TDvs& d) { d.rel = 1; });
  db_reachable_ = false;
  EXPECT_TRUE(pass());
  EXPECT_TRUE(workers_.started.empty());
  // One pause of a whole second, not 100 ms steps. The requested full upload has to wait, as its
  // position comes from the refresh.
  EXPECT_EQ(time_.sleeps, std::vector<milliseconds>{1000ms});

  db_reachable_ = true;
  db().journal(8);
  EXPECT_TRUE(pass());
  // The second attempt comes after 1 s, so a failed refresh does not start the 15 s interval.
  EXPECT_EQ(connects_.size(), 2u);
  ASSERT_EQ(workers_.started.size(), 1u);
  EXPECT_EQ(workers_.started[0].fields.lastupdid, 8);
}

TEST_F(SupervisorPass, RefreshReadsA64BitJournalIdAndStoredRequests) {
  db().journal(3);
  db().journal(5'000'000'000);
  // The last id is stored but not cached; the refresh must not add it. The cached ones are
  // offline, so no worker starts and only the refresh can change their rel.
  for (const char* id : {"000B3A000001", "000B3A000002", "000B3A000003", "000B3A000009"}) db().requested(id);
  add("000B3A000001", [](TDvs& d) { d.status = 3; });  // rel 0: becomes requested
  add("000B3A000002", [](TDvs& d) { d.status = 3; d.rel = 1; });
  add("000B3A000003", [](TDvs& d) { d.status = 3; d.rel = 2; });

  EXPECT_TRUE(pass());
  EXPECT_EQ(supervisor().MaxUpdateId(), 5'000'000'000);
  EXPECT_EQ(figures_.MaxUpdateId(), 5'000'000'000);
  EXPECT_EQ(cache_.find("000B3A000001")->rel, 1);
  EXPECT_EQ(cache_.find("000B3A000002")->rel, 1);
  EXPECT_EQ(cache_.find("000B3A000003")->rel, 2);
  EXPECT_FALSE(cache_.contains("000B3A000009"));

  // A journal run is due against the 64-bit id.
  cache_.update("000B3A000001", [](TDvs& d) { d.status = 1; d.rel = 0; d.last_upd_id = 2'147'483'648; });
  // Cut to 32 bits, 5,000,000,000 would be 705,032,704, which lies below position 2,147,483,648,
  // and no run would be due. Only 1600 ms have passed, so there is no new refresh to turn the
  // stored request into rel 1 again.
  EXPECT_TRUE(pass());
  ASSERT_EQ(workers_.started.size(), 1u);
  EXPECT_EQ(workers_.started[0].fields.lastupdid, 2'147'483'648);
}

TEST_F(SupervisorPass, AFailingSlotCheckIsLoggedAndTheSlotTaken) {
  // Passes everything on to the fake except state() and clear(), which throw. An exception there
  // must neither end the pass nor keep the controller from being served.
  struct Throwing final : SyncWorkers {
    FakeWorkers& inner;
    explicit Throwing(FakeWorkers& w) : inner(w) {}
    size_t busy_count(uint8_t cp) override { return inner.busy_count(cp); }
    std::optional<size_t> busy_slot_of(std::string_view d, uint8_t cp) override { return inner.busy_slot_of(d, cp); }
    UpdateThreadPool::SlotState state(size_t) override { throw std::runtime_error("slot check failed"); }
    void section(uint8_t cp) override { inner.section(cp); }
    void start(size_t i, UpdateWorkerFields f) override { inner.start(i, std::move(f)); }
    void clear(size_t) override { throw std::runtime_error("clear failed"); }
    void stop(size_t i) override { inner.stop(i); }
    void stop_all() override { inner.stop_all(); }
  } throwing(workers_);
  RefreshDb rdb;
  rdb.journal(1);
  add(kDvs, [](TDvs& d) { d.rel = 1; });
  // This context leaves out release, any_api_session and forget_confirmations, so the pass also
  // has to manage with those functions empty.
  SyncSupervisor s(SupervisorContext{
      .cache = cache_,
      .workers = throwing,
      .figures = figures_,
      .logs = logs_,
      .connect = [&rdb] { return rdb.connect(); },
      .clock = time_.clock(),
  });
  EXPECT_TRUE(s.pass(stop_.get_token()));
  ASSERT_EQ(workers_.started.size(), 1u);
  EXPECT_EQ(workers_.started[0].slot, 0u);
  const std::string log = main_log();
  EXPECT_THAT(log, ::testing::HasSubstr("ERROR slot check failed"));
  EXPECT_THAT(log, ::testing::HasSubstr("ERROR clear failed"));
}

// ---------------------------------------------------------------- the thread

template <class Pred>
bool eventually(Pred pred) {
  // Real time, unlike in the pass tests. The limit turns a condition that never comes true into a
  // failed assertion instead of a hang.
  const auto until = steady_clock::now() + 10s;
  while (!pred()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TAsyncThread, StopEndsThePassPromptlyAndEndsEveryWorker) {
  TempDir dir;
  Logs logs(dir.path(), true, false);
  DeviceCache cache;
  TDvs d = online();
  d.rel = 1;
  cache.insert_or_assign(kDvs, d);
  RefreshDb rdb;
  rdb.journal(4);

  // Real workers whose full upload runs until it is told to stop.
  UpdateSlots slots;
  // Atomic because a worker thread counts it up while the test thread polls it.
  std::atomic<int> uploads{0};
  UpdateWorkerContext wctx{
      .slots = slots,
      .cache = cache,
      .logs = logs,
      .send = [](std::string_view, std::string_view) {},
      .runs = {.full_upload =
                   [&uploads](TUpdateThread&, const std::stop_token& stop) {
                     ++uploads;
                     while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                     return false;
                   },
               .journal_run = {}},
  };
  UpdateThreadPool pool(wctx);
  SyncFigures figures;
  // A connection some run handed on.
  WorkerConnections connections([&rdb] { return rdb.connect(); }, {}, UPDATE_POOL_SIZE, 60s);
  // Taking a connection and giving it back leaves one waiting, so the check after the stop has
  // something to see go.
  connections.give_back(connections.take());
  ASSERT_EQ(connections.waiting(), 1u);
  auto workers = std::make_unique<PoolWorkers>(pool, &connections);
  // Taken before the pointer is moved into the thread. The move does not relocate the object, so
  // the context's reference stays valid while the thread owns it.
  SyncWorkers& w = *workers;
  TAsyncThread thread(
      SupervisorContext{
          .cache = cache,
          .workers = w,
          .figures = figures,
          .logs = logs,
          .connect = [&rdb] { return rdb.connect(); },
      },
      std::move(workers));
  thread.Start();
  // Once the count is 1 the upload is running, and it returns only on a stop. A clean end
  // therefore proves that the stop reached the worker.
  ASSERT_TRUE(eventually([&] { return uploads.load() == 1; }));
  EXPECT_EQ(pool.state(0).dvs, kDvs);
  // The pass is now in its 1.5 s pause with the worker running.
  const auto asked = steady_clock::now();
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(5s));
  // Less than the 1.5 s pause, so the pause was cut short and not waited out.
  EXPECT_LT(steady_clock::now() - asked, 1s);
  EXPECT_FALSE(pool.state(0).used);  // the worker has ended and its slot is empty
  EXPECT_EQ(connections.waiting(), 0u) << "the connections the workers handed on went with them";
  EXPECT_EQ(figures.MaxUpdateId(), 4);

  std::ifstream in(dir.path() / "threads.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_THAT(log.str(), ::testing::HasSubstr("[TAsyncThread][" ));
}

}  // namespace
}  // namespace orvalis
