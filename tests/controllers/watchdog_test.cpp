// The status watchdog and the daily full-upload minute on an injected clock,
// against a real installation database.
#include "controllers/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "controllers/status_reports.h"
#include "core/db_connections.h"
#include "core/logs.h"
#include "installation_db.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2026-03-05 10:20:30 UTC; the local clock of these tests runs on UTC.
const system_clock::time_point kT0 = sys_days(year{2026} / March / 5) + hours(10) + minutes(20) + seconds(30);
// DD MM YY hh mm ss of kT0.
constexpr const char* kT0Hex = "05031A0A141E";

// Commits that would store a journal row of a controller listed in
// wd_refuse fail, as a commit the server refuses does.
void install_commit_refusal(Attachment& db) {
  // The table and the exception come first because the trigger below names both. An empty
  // wd_refuse refuses nothing, so tests that list no controller commit normally.
  db.autocommit("CREATE TABLE wd_refuse (dvs VARCHAR(12))");
  db.autocommit("CREATE EXCEPTION wd_refused 'commit refused'");
  // The trigger runs at the commit of each transaction on this database and looks at all of
  // fb_evn, not just the rows that transaction added. A controller must therefore be listed before
  // it has a journal row, or the INSERT into wd_refuse would itself be refused.
  db.autocommit(
      "CREATE TRIGGER wd_refuse_commit ON TRANSACTION COMMIT AS BEGIN "
      "IF (EXISTS (SELECT 1 FROM fb_evn e JOIN wd_refuse r ON e.dvs = r.dvs)) THEN EXCEPTION wd_refused; END");
}

class FakeGprs : public GprsRegistry {
 public:
  // Records the arguments of each call for the test to compare, and reports that no registration
  // was expired.
  size_t expire_silent(steady_clock::time_point now, seconds limit) override {
    calls.emplace_back(now, limit);
    return 0;
  }
  std::vector<std::pair<steady_clock::time_point, seconds>> calls;
};

// The members stand in the column order of the SELECT in journal(), which fills them by position.
// The defaulted comparison lets a whole row be checked at once.
struct JournalRow {
  int64_t evn, evnh, idh, usr, ekey;
  std::string uid, ekeyh;
  DbTimestamp dt;
  bool operator==(const JournalRow&) const = default;
};

// The installation is shared by the suite, while the cache, queue and clocks are new for each
// test. Journal rows can thus outlive a test, so each test uses its own range of ids.
class WatchdogTest : public testing::WithInstallation<> {
 protected:
  static void SetUpTestSuite() {
    // The base class has to run first: installation_ is used on the next line.
    WithInstallation::SetUpTestSuite();
    Attachment db = installation_->main();
    install_commit_refusal(db);
  }

  WatchdogTest() : db_(installation_->main()) {}

  // Built at the first call and then kept, so that what one tick leaves over, such as refused
  // rows, is still known to the next tick.
  StatusWatchdog& watchdog() {
    if (!watchdog_) {
      watchdog_ = std::make_unique<StatusWatchdog>(WatchdogDeps{
          .cache = cache_,
          .EventQueue = EventQueue_,
          .with_db =
              [this](const std::function<void(Attachment&)>& use) {
                // Runs the work at once on the test's own connection. A DbError thrown inside
                // passes through to the caller, which the tests of refused commits rely on.
                use(db_);
                return true;
              },
          .expire_sessions = [this] { ++sessions_expired_; },
          .gprs = &gprs_,
          .clock = LocalClock{.wall = [this] { return wall_.load(); }, .utc_offset = [](auto) { return 0s; }},
          .steady = [this] { return steady_.load(); },
      });
    }
    return *watchdog_;
  }

  // A cached controller registered in FB_DVS, its last packet `silent` ago.
  void add(const std::string& id, milliseconds silent, uint8_t status = 0, uint8_t can = 0, uint8_t flag = 0) {
    // The controller needs both its FB_DVS row and its cache entry: the tests compare stat in the
    // table with status in the cache.
    testing::register_dvs(db_, id);
    TDvs d;
    // The silence is counted back from the injected wall clock, so a test that moves wall_
    // afterwards lengthens it.
    d.lpack_lb3 = wall_.load() - silent;
    d.status = status;
    d.CAN = can;
    d.flag = flag;
    // A non-empty status block, so that a test can see whether going offline emptied it.
    d.update_lb4 = std::string(42, '1');
    cache_.insert_or_assign(id, d);
  }

  // Takes the frames out of the queue, oldest first. A second call therefore returns just what was
  // queued since the first.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    while (auto f = EventQueue_.pop_front()) out.push_back(*f);
    return out;
  }

  std::vector<JournalRow> journal(const std::string& id) {
    std::vector<JournalRow> rows;
    // A new transaction for each call, so that rows committed by the latest tick are seen.
    Transaction tr(db_);
    Statement q(tr, "SELECT evn,evnh,idh,usr,ekey,uid,ekeyh,dt FROM fb_evn WHERE dvs=:dvs ORDER BY dt");
    q.set("dvs", id);
    for (q.execute(); q.fetch();) {
      rows.push_back({q.get_int64(0), q.get_int64(1), q.get_int64(2), q.get_int64(3), q.get_int64(4), q.get_text(5),
                      q.get_text(6), q.get_timestamp(7)});
    }
    tr.commit();
    return rows;
  }

  int64_t stat(const std::string& id) { return testing::dvs_number(db_, id, "stat"); }
  // The id must be in the cache, as the result of find is used unchecked.
  uint8_t status(const std::string& id) { return cache_.find(id)->status; }

  // The row of a controller gone offline: event 101 in both halves, which the frame carries as
  // 6565, and zeros elsewhere. The time is that of the tick that noticed the silence, not of the
  // last packet.
  static JournalRow lost_row(system_clock::time_point t) {
    return {101, 101, 0, 0, 0, "000000000000", "0000000000000000", DbTimestamp(duration_cast<microseconds>(t.time_since_epoch()))};
  }
  static JournalRow back_row(system_clock::time_point t) {
    // A returning controller differs in the event pair alone: 255 and 128, which are FF80 in the
    // frame.
    JournalRow r = lost_row(t);
    r.evn = 255;
    r.evnh = 128;
    return r;
  }

  Attachment db_;
  DeviceCache cache_;
  StringList EventQueue_;
  FakeGprs gprs_;
  int sessions_expired_ = 0;
  std::atomic<system_clock::time_point> wall_{kT0};
  std::atomic<steady_clock::time_point> steady_{steady_clock::time_point(hours(1))};
  // Declared last and so destroyed first, while the cache, queue and clocks its callbacks use
  // still exist.
  std::unique_ptr<StatusWatchdog> watchdog_;
};

TEST(WatchdogInterval, TicksStartEvery8SecondsAndAnOverrunIsFollowedAfter100Ms) {
  const auto check = [](milliseconds elapsed, milliseconds next) {
    EXPECT_EQ(watchdog_interval(elapsed), next) << elapsed.count();
  };
  // The wait is what is left of 8000 ms, but at least 100 ms: 2000 ms of work leaves 6000, 7901
  // would leave 99 and is raised to 100, and 9000 is already past the period.
  check(0ms, 8000ms);
  check(2000ms, 6000ms);
  check(7900ms, 100ms);
  check(7901ms, 100ms);
  check(9000ms, 100ms);
}

TEST(WatchdogFrame, SixtyFourCharactersInTheEightByteKeyLayout) {
  // The adjacent literals join into one string. 0020 is 32, the length of the whole frame in
  // bytes, and the id and the time follow as twelve characters each.
  EXPECT_EQ(watchdog_eventframe("000B3A000001", kT0Hex, WatchdogChange::Lost),
            "23" "0020" "0008" "000B3A000001" "05031A0A141E" "0000000000000000" "6565" "00000000" "AA");
  EXPECT_EQ(watchdog_eventframe("00CA00000001", kT0Hex, WatchdogChange::Back),
            "23" "0020" "0008" "00CA00000001" "05031A0A141E" "0000000000000000" "FF80" "00000000" "AA");
  EXPECT_EQ(watchdog_eventframe("000B3A000001", kT0Hex, WatchdogChange::Lost).size(), 64u);
}

// Whole seconds count: 60.999 s of silence is 60.
TEST_F(WatchdogTest, ASilentControllerGoesOfflineOnceAndItsNextReportClearsIt) {
  struct Case {
    std::string id;
    milliseconds silent;
    bool offline;
  };
  // The cases sit on both sides of the limit: 60 whole seconds is still online and 61 is the first
  // value that counts as lost.
  const std::vector<Case> cases = {
      {"000B3A100001", 60s, false},
      {"000B3A100002", 60999ms, false},
      {"000B3A100003", 61s, true},
      {"000B3A100004", 3600s, true},
  };
  for (const Case& c : cases) add(c.id, c.silent);
  watchdog().tick();

  std::vector<std::string> expected_frames;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(status(c.id), c.offline ? 3 : 0);
    EXPECT_EQ(cache_.find(c.id)->update_lb4, c.offline ? "" : std::string(42, '1'));
    EXPECT_EQ(stat(c.id), c.offline ? 3 : 0);
    EXPECT_EQ(journal(c.id), c.offline ? std::vector{lost_row(kT0)} : std::vector<JournalRow>{});
    // Frames are expected in the order of the cases, whose ids ascend.
    if (c.offline) expected_frames.push_back(watchdog_eventframe(c.id, kT0Hex, WatchdogChange::Lost));
  }
  EXPECT_EQ(frames(), expected_frames);

  // Later ticks add nothing while it stays offline; the others keep talking.
  const auto talk = [&] {
    // Call this after moving wall_ and before the tick. Without it the controller that began at 60
    // s would be at 68 s by the second tick and go offline too.
    for (const Case& c : cases) {
      if (!c.offline) cache_.update(c.id, [&](TDvs& d) { d.lpack_lb3 = wall_.load(); });
    }
  };
  wall_ = kT0 + 8s;
  talk();
  watchdog().tick();
  EXPECT_THAT(frames(), IsEmpty());
  EXPECT_EQ(journal("000B3A100003").size(), 1u);

  // Its next status report brings the live status, and FB_DVS.stat with it:
  // the emptied status block makes the report write its row.
  TempDir folder;
  Logs logs(folder.path(), false, false);
  ThreadConnection conn([] { return std::make_unique<Attachment>(installation_->main()); });
  JournalDb journal_db{.db = conn};
  StatusReportContext ctx{.conn = journal_db, .cache = cache_, .logs = logs};
  // The 63-byte report: status 0 in an all-zero settings block, version
  // AA44, newest index 500, key capacity 1000.
  std::string report = "23003F0E01" "000B3A100003" "00" + std::string(42, '0') + "AA44" "000000" "00" "000001F4" +
                       std::string(18, '0') + "00000000" "E8030000" "0000";
  // The checksum is computed over the 124 characters before it and completes the 63 bytes that
  // 003F announces. The two numbers differ in byte order: 000001F4 is 500 with the high byte
  // first, E8030000 is 1000 with the low byte first.
  report += packet_checksum(report);
  ASSERT_EQ(ApplyStatusReport(ctx, report, "000B3A100003"), StatusReportResult::Applied);
  // The report alone does not end the silence. With the old time, kT0 - 61 s, the tick at kT0 + 16
  // s would find 77 s and mark the controller lost again.
  cache_.update("000B3A100003", [&](TDvs& d) { d.lpack_lb3 = wall_.load(); });  // as the dispatcher does
  EXPECT_EQ(status("000B3A100003"), 0);
  EXPECT_EQ(stat("000B3A100003"), 0);

  wall_ = kT0 + 16s;
  talk();
  watchdog().tick();
  EXPECT_THAT(frames(), IsEmpty());
  EXPECT_EQ(journal("000B3A100003").size(), 1u);

  // Silent again: a new transition, a new row.
  wall_ = kT0 + 8s + 61s;
  // The controller last spoke at kT0 + 8 s, so it has now been silent for exactly 61 s. The one
  // that was offline from the start stays so and adds no frame.
  talk();
  watchdog().tick();
  EXPECT_EQ(journal("000B3A100003").size(), 2u);
  EXPECT_EQ(frames().size(), 1u);
}

TEST_F(WatchdogTest, BusControllersMoveOnceAndFirmwareAndVirtualControllersAreNeverMarked) {
  // Here status is what the cache holds before the tick and after is what it must hold then: 50
  // settles to 5 and 30 to 3, each with one row and one frame.
  struct Case {
    std::string id;
    uint8_t status, can, flag;
    uint8_t after;
    std::vector<JournalRow> rows;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"00CA00200001", 50, 1, 0, 5, {back_row(kT0)}, {watchdog_eventframe("00CA00200001", kT0Hex, WatchdogChange::Back)}},
      {"00CA00200002", 30, 1, 0, 3, {lost_row(kT0)}, {watchdog_eventframe("00CA00200002", kT0Hex, WatchdogChange::Lost)}},
      // A silent bus controller is the adapter's to judge.
      {"00CA00200003", 0, 1, 0, 0, {}, {}},
      {"000B3A200004", 0, 0, 2, 0, {}, {}},   // firmware update
      {"000BFC200005", 0, 0, 0, 0, {}, {}},   // DVS_VIRTUAL
      {"00CA00200006", 50, 1, 2, 50, {}, {}}, // firmware update on the bus
  };
  // All are silent for an hour, far over the limit, so what spares a controller is its bus, its
  // flag or its id and not its last packet.
  for (const Case& c : cases) add(c.id, 3600s, c.status, c.can, c.flag);
  watchdog().tick();
  // The back list goes first.
  EXPECT_THAT(frames(), ElementsAre(cases[0].frames[0], cases[1].frames[0]));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(status(c.id), c.after);
    EXPECT_EQ(journal(c.id), c.rows);
    // add() puts the status in the cache and not in the table. The controller left at 50 therefore
    // still has stat 0, and just the two that moved were written.
    EXPECT_EQ(stat(c.id), c.after == 5 || c.after == 3 ? c.after : 0);
  }
  wall_ = kT0 + 8s;
  watchdog().tick();
  EXPECT_THAT(frames(), IsEmpty());
  EXPECT_EQ(journal("00CA00200001").size(), 1u);
}

TEST_F(WatchdogTest, EachTickExpiresSessionsAndSilentGprsRegistrationsAndOldWaits) {
  const std::string fresh = "000B3A300001";
  const std::string stale = "000B3A300002";
  // These ages are measured by the database's real clock, not by wall_. The limit lies between 14
  // and 17 minutes, with room on both sides for a slow run.
  db_.autocommit("INSERT INTO fb_wtt (comm,dev,st,tm) VALUES (59,:dev,0,DATEADD(-14 MINUTE TO current_timestamp))",
                 {{"dev", fresh}});
  db_.autocommit("INSERT INTO fb_wtt (comm,dev,st,tm) VALUES (59,:dev,0,DATEADD(-17 MINUTE TO current_timestamp))",
                 {{"dev", stale}});
  watchdog().tick();
  EXPECT_EQ(sessions_expired_, 1);
  ASSERT_EQ(gprs_.calls.size(), 1u);
  // GPRS silence is judged on the steady clock, unlike that of the controllers, which uses the
  // wall clock.
  EXPECT_EQ(gprs_.calls[0].first, steady_.load());
  EXPECT_EQ(gprs_.calls[0].second, 61s);
  Transaction tr(db_);
  Statement q(tr, "SELECT dev FROM fb_wtt WHERE dev IN (:a,:b)");
  q.set("a", fresh);
  q.set("b", stale);
  std::set<std::string> left;
  for (q.execute(); q.fetch();) left.insert(q.get_text(0));
  tr.commit();
  EXPECT_EQ(left, std::set<std::string>{fresh});
}

// Rows 0 to 30 of a list commit together, row 31 in the next transaction;
// a transaction the server refuses leaves its controllers as they were, and
// the next tick writes their rows with the first tick's time and no second
// frame.
TEST_F(WatchdogTest, ThirtyTwoLostControllersCommitInTwoTransactionsAndARefusedOneIsWrittenLater) {
  struct Case {
    int refused;  // index of the controller whose row the server refuses
    size_t committed_first;
  };
  // Row 30 is the last of the first transaction, so refusing it loses rows 0 to 30, and the error
  // ends the tick before row 31 is tried: none committed. Refusing row 31 leaves the first 31 in
  // place.
  for (const Case c : {Case{30, 0}, Case{31, 31}}) {
    SCOPED_TRACE(c.refused);
    const std::string prefix = "000B3A4" + std::to_string(c.refused);  // 9 characters
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) {
      // The suffixes run from 100 to 131, so every id has twelve characters and the ids sort in
      // index order. That makes i the row's place in the list.
      ids.push_back(prefix + std::to_string(100 + i).substr(0, 3));
      add(ids.back(), 100s);
    }
    // Listed before the tick, while the controller has no journal row yet, so this statement can
    // commit.
    db_.autocommit("INSERT INTO wd_refuse (dvs) VALUES (:dvs)", {{"dvs", ids[static_cast<size_t>(c.refused)]}});

    wall_ = kT0;
    EXPECT_THROW(watchdog().tick(), DbError);
    // All 32 frames are queued even though rows were refused: a frame does not wait for its row to
    // be committed.
    EXPECT_EQ(frames().size(), 32u);
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      const bool committed = i < c.committed_first;
      EXPECT_EQ(journal(ids[i]).size(), committed ? 1u : 0u);
      EXPECT_EQ(stat(ids[i]), committed ? 3 : 0);
      EXPECT_EQ(status(ids[i]), committed ? 3 : 0);
      EXPECT_EQ(cache_.find(ids[i])->update_lb4, committed ? "" : std::string(42, '1'));
    }

    db_.autocommit("DELETE FROM wd_refuse");
    wall_ = kT0 + 8s;
    watchdog().tick();
    EXPECT_THAT(frames(), IsEmpty());
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      // The time is kT0 and not kT0 + 8 s, so the row still tells when the loss was noticed.
      EXPECT_EQ(journal(id), std::vector{lost_row(kT0)});
      EXPECT_EQ(stat(id), 3);
      EXPECT_EQ(status(id), 3);
    }
    wall_ = kT0 + 16s;
    watchdog().tick();
    EXPECT_THAT(frames(), IsEmpty());
    EXPECT_EQ(journal(ids[31]).size(), 1u);
    // Leaves the next case with just its own 32 controllers in the cache.
    for (const std::string& id : ids) cache_.erase(id);
  }
}

// A controller that spoke again before its refused row could be written
// still gets its journal row, but FB_DVS.stat keeps what is true now.
TEST_F(WatchdogTest, ARefusedRowOfAControllerThatCameBackIsStillJournalled) {
  const std::string id = "000B3A500001";
  add(id, 100s);
  db_.autocommit("INSERT INTO wd_refuse (dvs) VALUES (:dvs)", {{"dvs", id}});
  EXPECT_THROW(watchdog().tick(), DbError);
  EXPECT_EQ(frames().size(), 1u);
  db_.autocommit("DELETE FROM wd_refuse");
  // At the next tick the silence is 3 s, so the controller counts as online, while its row from
  // the first tick is still waiting.
  cache_.update(id, [&](TDvs& d) { d.lpack_lb3 = kT0 + 5s; });  // a packet came

  wall_ = kT0 + 8s;
  watchdog().tick();
  EXPECT_EQ(journal(id), std::vector{lost_row(kT0)});
  // Writing the late row must not set stat to 3, or the table would show a talking controller as
  // offline.
  EXPECT_EQ(stat(id), 0);
  EXPECT_EQ(status(id), 0);
  EXPECT_THAT(frames(), IsEmpty());
}

TEST_F(WatchdogTest, TheTimerEventReschedulesFromTheStartOfTheTickEvenAfterAFailure) {
  MainLoop loop;  // not run: the timer's arming waits in its queue
  MainTimer Timer1(loop, 8000ms, [] {});
  struct Case {
    milliseconds takes;
    bool fails;
    milliseconds next;
  };
  // The failing case expects 7000 ms: the second it used still counts, and the error neither
  // leaves the timer event nor keeps the timer from being armed again.
  for (const Case c : {Case{2000ms, false, 6000ms}, Case{9000ms, false, 100ms}, Case{1000ms, true, 7000ms}}) {
    SCOPED_TRACE(c.takes.count());
    watchdog_.reset();
    Timer1.set_enabled(true);
    // The tick is given a duration by expire_sessions, which moves the steady clock on by c.takes
    // while the tick is running. No real time passes.
    StatusWatchdog wd(WatchdogDeps{
        .cache = cache_,
        .EventQueue = EventQueue_,
        .with_db =
            [&](const std::function<void(Attachment&)>& use) {
              if (c.fails) throw DbError(335544721, "network error");
              use(db_);
              return true;
            },
        .expire_sessions = [&] { steady_ = steady_.load() + c.takes; },
        .clock = LocalClock{.wall = [this] { return wall_.load(); }, .utc_offset = [](auto) { return 0s; }},
        .steady = [this] { return steady_.load(); },
    });
    wd.Timer1Timer(Timer1);
    EXPECT_EQ(Timer1.interval(), c.next);
    EXPECT_TRUE(Timer1.enabled());
  }
}

// ---------------------------------------------------------------- daily full upload

TEST(DailyFullUploadTest, FiresOncePerDayAtItsMinuteWhateverTheTimerDrift) {
  const sys_days day = sys_days(year{2026} / March / 5);
  // Builds the moment d days after 5 March at h:m plus s, where s may carry a fraction of a
  // second.
  const auto at = [day](int d, int h, int m, milliseconds s) { return day + days(d) + hours(h) + minutes(m) + s; };
  struct Case {
    const char* name;
    // Minutes since midnight, so 150 is 02:30 and 0 is midnight itself; -1 turns the upload off.
    int32_t minute;
    std::vector<std::pair<system_clock::time_point, bool>> ticks;  // tick, fires
  };
  // A minute that falls between two ticks still fires at the later one, as with 02:29:59.9 and
  // 02:31:00.1. The first tick has none before it and fires just inside the minute, so a start at
  // 10:00 waits for the next day.
  const std::vector<Case> cases = {
      {"in the minute", 150, {{at(0, 2, 29, 30s), false}, {at(0, 2, 30, 29900ms), true}, {at(0, 2, 31, 29s), false}}},
      {"twice in the minute", 150, {{at(0, 2, 30, 500ms), true}, {at(0, 2, 30, 59900ms), false}}},
      {"the minute jumped over", 150, {{at(0, 2, 29, 59900ms), false}, {at(0, 2, 31, 100ms), true}}},
      {"every day", 150, {{at(0, 2, 30, 1s), true}, {at(1, 2, 30, 2s), true}, {at(1, 2, 31, 2s), false}}},
      {"started after the minute", 150, {{at(0, 10, 0, 0s), false}, {at(0, 10, 1, 0s), false}, {at(1, 2, 30, 0s), true}}},
      {"midnight jumped over", 0, {{at(0, 23, 59, 59500ms), false}, {at(1, 0, 1, 0s), true}}},
      {"never", -1, {{at(0, 0, 0, 0s), false}, {at(0, 2, 30, 0s), false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceCache cache;
    cache.insert_or_assign("000B3A000001", TDvs{});
    cache.insert_or_assign("000B3A000002", TDvs{});
    system_clock::time_point now;
    // The clock reads now by reference, so each assignment in the loop below moves it.
    DailyFullUpload daily(cache, LocalClock{.wall = [&now] { return now; }, .utc_offset = [](auto) { return 0s; }});
    for (const auto& [tick, fires] : c.ticks) {
      now = tick;
      EXPECT_EQ(daily.onemintimerTimer(c.minute), fires) << tick.time_since_epoch().count();
      // Firing marks every cached controller through rel, and a tick that does not fire must leave
      // them all alone.
      for (const auto& [id, d] : cache.snapshot()) EXPECT_EQ(d.rel, fires ? 1 : 0) << id;
      // Cleared after each tick, so that a mark seen at the next one was set by that tick.
      cache.update_all([](const std::string&, TDvs& d) { d.rel = 0; });
    }
  }
}

}  // namespace
}  // namespace orvalis
