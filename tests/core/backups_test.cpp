// Backups through the real Firebird server's services manager: the files a
// run leaves, its log, what the old sets become, the schedule of FB_BKP and
// the one manual run at a time. Every backup made is restored with gbak.

#include "core/backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/helpers.h"
#include "core/sql_script.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "local_clock.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing::fb_client;
using testing::fb_password;

using testing::local_time;

LocalMinute minute_of(int y, int mo, int d, int h, int mi) {
  return local_days{year{y} / mo / d} + hours{h} + minutes{mi};
}

TEST(BackupNames, StampsNamesAndServers) {
  EXPECT_EQ(backup_stamp(local_time(2024, 5, 4, 7, 8, 9)), "04052024_070809");
  EXPECT_EQ(backup_stamp(local_time(2023, 12, 31, 23, 59, 59)), "31122023_235959");

  const std::vector<std::pair<std::string, std::string>> second = {
      {"/db/CBASE.FDB", "/db/GBASE.FDB"},
      {"/db/cbase.fdb", "/db/GBASE.FDB"},
      {"/CBASE.FDB/x/Cbase.Fdb", "/GBASE.FDB/x/GBASE.FDB"},
      {"/db/MAIN.FDB", "/db/MAIN.FDB"},
  };
  for (const auto& [in, out] : second) EXPECT_EQ(second_database_file(in), out) << in;

  const std::vector<std::pair<std::string, std::string>> servers = {
      {"/var/db/CBASE.FDB", ""},
      {"localhost:/var/db/CBASE.FDB", "localhost"},
      {"10.0.0.5/3051:/var/db/CBASE.FDB", "10.0.0.5/3051"},
      {"[::1]/3050:/var/db/CBASE.FDB", "[::1]/3050"},
  };
  for (const auto& [in, out] : servers) EXPECT_EQ(server_of_connection(in), out) << in;

  EXPECT_EQ(set_log_name("CBASE_01022024_101010.FBK"), "LOG_01022024_101010.TXT");
  EXPECT_EQ(set_log_name("cbase_01022024_101010.fbk"), "LOG_01022024_101010.TXT");
}

// A request that comes once the stop has taken the run's thread would start a
// backup the stop never waits for: it is refused, until the next start.
TEST(BackupClaim, NoRunIsClaimedOnceTheStopHasTakenTheThread) {
  Backups backups;
  backups.reset("/tmp", 2);
  EXPECT_EQ(backups.take(), nullptr);
  EXPECT_FALSE(backups.claim());
  backups.reset("/tmp", 2);
  EXPECT_TRUE(backups.claim());
}

TEST(BackupNames, OldSetsToDelete) {
  struct Case {
    std::vector<std::string> names;
    uint16_t limit;
    std::vector<std::string> deleted;
  };
  const std::vector<Case> cases = {
      // Limit 3, four old sets: the two oldest go, so three remain with the new one.
      {{"CBASE_04012024_100000.FBK", "CBASE_01012024_100000.FBK", "CBASE_03012024_100000.FBK",
        "CBASE_02012024_100000.FBK", "GBASE_01012024_100000.FBK", "GBASE_02012024_100000.FBK",
        "GBASE_03012024_100000.FBK", "GBASE_04012024_100000.FBK"},
       3,
       {"CBASE_01012024_100000.FBK", "GBASE_01012024_100000.FBK", "CBASE_02012024_100000.FBK",
        "GBASE_02012024_100000.FBK"}},
      // The year counts before the day.
      {{"CBASE_01012024_000000.FBK", "CBASE_31122023_235959.FBK"}, 2, {"CBASE_31122023_235959.FBK"}},
      // Other names, other lengths and other kinds never count.
      {{"CBASE_test.FBK", "CBASE_01012024_000000.FBK.bak", "LOG_01012024_000000.txt", "XBASE_01012024_000000.FBK",
        "CBASE_01012024_000000.txt"},
       1,
       {}},
      // Any case; a field that is no number counts as 0.
      {{"cbase_02012024_000000.fbk", "CBASE_xx012024_000000.FBK"}, 2, {"CBASE_xx012024_000000.FBK"}},
      // Equal stamps: the first listed.
      {{"CBASE_01012024_000000.FBK", "cbase_01012024_000000.FBK"}, 2, {"CBASE_01012024_000000.FBK"}},
      // Limit 1 deletes every old set; 0 none.
      {{"CBASE_01012024_000000.FBK", "GBASE_01012024_000000.FBK"}, 1,
       {"CBASE_01012024_000000.FBK", "GBASE_01012024_000000.FBK"}},
      {{"CBASE_01012024_000000.FBK", "GBASE_01012024_000000.FBK"}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backups_to_delete(c.names, c.limit), c.deleted) << c.names.front() << " limit " << c.limit;
  }
}

// ---- schedule ----

class BackupScheduleTest : public testing::WithInstallation<> {};

// A week from Thursday 25 April 2024 (April has 30 days) to Wednesday 1 May,
// with the schedule in FB_BKP, passes a minute and some seconds apart as the
// thread makes them. Every due minute fires once, in that minute or the next.
TEST_F(BackupScheduleTest, FiresOncePerDueMinuteOverAWeek) {
  Attachment db = installation_->main();
  db.autocommit("DELETE FROM fb_bkp");
  const char* rows[] = {
      // act, h, m, period, days, dmonth
      "1,10,0,0,NULL,0",         // every day at 10:00
      "1,12,30,1,'0000011',0",  // Saturdays and Sundays
      "1,3,15,2,NULL,31",       // day 31: 30 April, not 1 May
      "1,18,45,1,'1000000',0",  // Mondays only; the row after it never decides
      "1,18,45,0,NULL,0",
      "0,20,0,0,NULL,0",        // not active
      "1,7,7,1,'11',0",         // a short text: Monday and Tuesday only
      "1,8,8,3,'1111111',1",    // no such period
  };
  for (const char* r : rows) {
    db.autocommit(std::string("INSERT INTO fb_bkp (act,time_h,time_m,period,days,dmonth) VALUES (") + r + ")");
  }
  const std::vector<BackupScheduleRow> schedule = read_backup_schedule(db);
  ASSERT_EQ(schedule.size(), 7u);

  const std::vector<LocalMinute> expected = {
      minute_of(2024, 4, 25, 10, 0), minute_of(2024, 4, 26, 10, 0), minute_of(2024, 4, 27, 10, 0),
      minute_of(2024, 4, 27, 12, 30), minute_of(2024, 4, 28, 10, 0), minute_of(2024, 4, 28, 12, 30),
      minute_of(2024, 4, 29, 7, 7),   minute_of(2024, 4, 29, 10, 0), minute_of(2024, 4, 29, 18, 45),
      minute_of(2024, 4, 30, 3, 15),  minute_of(2024, 4, 30, 7, 7),  minute_of(2024, 4, 30, 10, 0),
      minute_of(2024, 5, 1, 10, 0),
  };
  // Passes take 60 s plus their work, 1 to 29 s.
  BackupSchedule checker;
  std::vector<LocalMinute> fired;
  system_clock::time_point t = local_time(2024, 4, 25, 0, 0, 5);
  const system_clock::time_point end = local_time(2024, 5, 2, 0, 0);
  for (int pass = 0; t < end; ++pass) {
    if (checker.due(schedule, local_minute(t))) fired.push_back(local_minute(t));
    t += 60s + seconds(1 + pass * 7 % 29);
  }
  ASSERT_EQ(fired.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_GE(fired[i], expected[i]) << i;
    EXPECT_LE(fired[i], expected[i] + 1min) << i;
  }
}

TEST(BackupScheduleCatchUp, LongPassesAndClockJumps) {
  const std::vector<BackupScheduleRow> every_day_10 = {{.act = 1, .time_h = 10, .time_m = 0, .period = 0}};
  struct Step {
    LocalMinute now;
    bool due;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      // A backup from 09:30 to 10:40 held the thread: 10:00 is caught up once.
      {"long pass", {{minute_of(2024, 5, 6, 9, 30), false}, {minute_of(2024, 5, 6, 10, 40), true},
                     {minute_of(2024, 5, 6, 10, 41), false}}},
      // The clock went back an hour after 10:00 had fired: not twice.
      {"clock back", {{minute_of(2024, 5, 6, 10, 0), true}, {minute_of(2024, 5, 6, 9, 59), false},
                      {minute_of(2024, 5, 6, 10, 0), false}, {minute_of(2024, 5, 6, 10, 1), false}}},
      // A clock two days ahead looks at its own minute only.
      {"jump ahead", {{minute_of(2024, 5, 6, 9, 0), false}, {minute_of(2024, 5, 8, 9, 0), false},
                      {minute_of(2024, 5, 8, 10, 0), true}}},
      // The same minute twice: once.
      {"same minute", {{minute_of(2024, 5, 6, 10, 0), true}, {minute_of(2024, 5, 6, 10, 0), false}}},
  };
  for (const auto& [name, steps] : cases) {
    BackupSchedule checker;
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(checker.due(every_day_10, steps[i].now), steps[i].due) << name << " " << i;
  }
}

// ---- runs against the server ----

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

std::set<std::string> folder_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

int64_t count(Attachment& db, const std::string& sql) {
  Transaction tr(db);
  Statement q(tr, sql);
  q.execute();
  const int64_t n = q.fetch() ? q.get_int64(0) : -1;
  tr.commit();
  return n;
}

void touch(const fs::path& file) { std::ofstream(file) << "old"; }

// An installation whose backups go to a folder of their own that the server
// can write. CBASE holds a few events, to count after the restore.
class BackupRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_dir_ = new fs::path(testing::make_server_writable_dir());
    installation_ = new testing::Installation(*db_dir_);
    Attachment db = installation_->main();
    for (int i = 1; i <= kEvents; ++i) {
      db.autocommit("INSERT INTO fb_evn (id,dt,dvs,evn) VALUES (:id,'2024-05-10 08:00',:dvs,1)",
                    {{"id", i}, {"dvs", "00000000000" + std::to_string(i % 10)}});
    }
  }
  static void TearDownTestSuite() {
    delete installation_;
    std::error_code ec;
    fs::remove_all(*db_dir_, ec);
    delete db_dir_;
  }

  void SetUp() override { folder_ = testing::make_server_writable_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    for (const fs::path& p : restored_) {
      try {
        Attachment(fb_client(), "localhost:" + p.string(), "SYSDBA", fb_password()).drop_database();
      } catch (...) {
      }
    }
  }

  BackupTarget target() const {
    return {.client = fb_client(), .server = "localhost", .db_name = (*db_dir_ / "CBASE.FDB").string(), .password = fb_password()};
  }

  // Restores `fbk` with gbak into the server's folder and opens it.
  Attachment restore(const fs::path& fbk) {
    const fs::path out = *db_dir_ / ("restored" + std::to_string(restored_.size()) + ".fdb");
    restored_.push_back(out);
    const std::string cmd = "gbak -c -user SYSDBA -password '" + fb_password() + "' '" + fbk.string() + "' 'localhost:" +
                            out.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return Attachment(fb_client(), "localhost:" + out.string(), "SYSDBA", fb_password());
  }

  static constexpr int kEvents = 25;
  static inline fs::path* db_dir_ = nullptr;
  static inline testing::Installation* installation_ = nullptr;
  fs::path folder_;
  std::vector<fs::path> restored_;
};

TEST_F(BackupRun, WritesBothBackupsAndTheLogThatRestore) {
  std::vector<std::pair<std::string, bool>> progress;
  const auto start = local_time(2024, 5, 14, 10, 15, 0);
  ASSERT_TRUE(run_backup(target(), {.folder = folder_,
                                    .limit = 3,
                                    .stop_at_first_failure = true,
                                    .progress = [&](const std::string& r, bool c) { progress.emplace_back(r, c); },
                                    .clock = [start] { return start; }}));
  EXPECT_EQ(folder_names(folder_),
            (std::set<std::string>{"CBASE_14052024_101500.FBK", "GBASE_14052024_101500.FBK", "LOG_14052024_101500.txt"}));
  EXPECT_EQ(progress, (std::vector<std::pair<std::string, bool>>{{"CBASE.FDB in progress", false},
                                                                 {"CBASE.FDB complete", false},
                                                                 {"GBASE.FDB in progress", false},
                                                                 {"complete", true}}));

  // The log: start line, the server's output, end line and an empty line for
  // CBASE; the same without the empty line for GBASE.
  const std::vector<std::string> log = read_lines(folder_ / "LOG_14052024_101500.txt");
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log[0], "[10:15:00] Начинаем резервное копирование базы CBASE.FDB.");
  const auto c_end = std::find(log.begin(), log.end(), "[10:15:00] Резервное копирование базы CBASE.FDB закончено.");
  ASSERT_NE(c_end, log.end());
  EXPECT_GT(c_end - log.begin(), 1) << "no output of the server";
  ASSERT_LT(c_end + 2, log.end());
  EXPECT_EQ(*(c_end + 1), "");
  EXPECT_EQ(*(c_end + 2), "[10:15:00] Начинаем резервное копирование базы GBASE.FDB.");
  EXPECT_GT(log.end() - (c_end + 2), 2) << "no output of the server";
  EXPECT_EQ(log.back(), "[10:15:00] Резервное копирование базы GBASE.FDB закончено.");
  for (auto it = log.begin() + 1; it != c_end; ++it) EXPECT_FALSE(it->empty());

  Attachment c = restore(folder_ / "CBASE_14052024_101500.FBK");
  EXPECT_EQ(count(c, "SELECT count(*) FROM fb_evn"), kEvents);
  Attachment g = restore(folder_ / "GBASE_14052024_101500.FBK");
  Attachment g0 = installation_->second();
  const std::string tables = "SELECT count(*) FROM rdb$relations WHERE rdb$system_flag=0";
  EXPECT_EQ(count(g, tables), count(g0, tables));
  EXPECT_GT(count(g, tables), 0);
}

// Old sets as earlier runs left them: the log files with their own lower-case
// ".txt", a file of another name, and a set of each age.
void old_sets(const fs::path& folder, const std::vector<std::string>& stamps) {
  for (const std::string& s : stamps) {
    touch(folder / ("CBASE_" + s + ".FBK"));
    touch(folder / ("GBASE_" + s + ".FBK"));
    touch(folder / ("LOG_" + s + ".txt"));
  }
  touch(folder / "CBASE_test.FBK");
}

TEST_F(BackupRun, AGoodRunKeepsLimitSetsWithTheirLogs) {
  old_sets(folder_, {"01052024_100000", "02052024_100000", "03052024_100000"});
  const auto start = local_time(2024, 5, 14, 10, 15, 0);
  ASSERT_TRUE(run_backup(target(), {.folder = folder_, .limit = 2, .clock = [start] { return start; }}));
  EXPECT_EQ(folder_names(folder_),
            (std::set<std::string>{"CBASE_03052024_100000.FBK", "GBASE_03052024_100000.FBK", "LOG_03052024_100000.txt",
                                   "CBASE_14052024_101500.FBK", "GBASE_14052024_101500.FBK", "LOG_14052024_101500.txt",
                                   "CBASE_test.FBK"}));
  const std::vector<std::string> log = read_lines(folder_ / "LOG_14052024_101500.txt");
  const std::vector<std::string> deleted(log.end() - 4, log.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"[10:15:00] Удаляем файл CBASE_01052024_100000.FBK",
                                               "[10:15:00] Удаляем файл GBASE_01052024_100000.FBK",
                                               "[10:15:00] Удаляем файл CBASE_02052024_100000.FBK",
                                               "[10:15:00] Удаляем файл GBASE_02052024_100000.FBK"}));
}

// The server's user cannot write the folder: the backup fails, and every old
// set is still there.
TEST_F(BackupRun, AFailedRunKeepsEveryOldSet) {
  ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  old_sets(folder_, {"01052024_100000", "02052024_100000"});
  const std::set<std::string> before = folder_names(folder_);
  std::vector<std::pair<std::string, bool>> progress;
  const auto start = local_time(2024, 5, 14, 10, 15, 0);
  for (bool manual : {true, false}) {
    progress.clear();
    EXPECT_FALSE(run_backup(target(), {.folder = folder_,
                                       .limit = 1,
                                       .stop_at_first_failure = manual,
                                       .progress = [&](const std::string& r, bool c) { progress.emplace_back(r, c); },
                                       .clock = [start] { return start; }}));
    std::set<std::string> after = folder_names(folder_);
    EXPECT_EQ(after.erase("LOG_14052024_101500.txt"), 1u);
    EXPECT_EQ(after, before);
    // The start line, what the server said, and the failure as the last
    // line; the schedule goes on with the second database the same way.
    const std::vector<std::string> log = read_lines(folder_ / "LOG_14052024_101500.txt");
    std::string whole;
    for (const std::string& l : log) whole += l + "\n";
    SCOPED_TRACE(whole);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "[10:15:00] Начинаем резервное копирование базы CBASE.FDB.");
    const auto error = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("[10:15:00] ERROR: "); });
    ASSERT_NE(error, log.end());
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[1], std::make_pair("CBASE.FDB error: " + error->substr(18), true));
    if (manual) {
      EXPECT_EQ(error + 1, log.end());
    } else {
      ASSERT_GE(log.end() - error, 4);
      EXPECT_EQ(*(error + 1), "");
      EXPECT_EQ(*(error + 2), "[10:15:00] Начинаем резервное копирование базы GBASE.FDB.");
      EXPECT_TRUE(log.back().starts_with("[10:15:00] ERROR: ")) << log.back();
    }
  }
}

BackupDeps test_deps(const fs::path& db_dir, system_clock::time_point now) {
  return {.upkeep = {.connect =
                         [db_dir] {
                           return std::make_unique<Attachment>(
                               fb_client(), main_database_name("localhost:" + db_dir.string()), "SYSDBA", fb_password());
                         },
                     .release = [](std::unique_ptr<Attachment> a) { a->disconnect(); },
                     .clock = [now] { return now; }},
          .client = fb_client(),
          .server = "localhost",
          .db_name = (db_dir / "CBASE.FDB").string(),
          .password = [] { return fb_password(); }};
}

std::vector<std::string> lastr_values(Attachment& db) {
  Transaction tr(db);
  Statement q(tr, "SELECT lastr FROM fb_bkp");
  std::vector<std::string> v;
  for (q.execute(); q.fetch();) v.push_back(q.is_null(0) ? "null" : q.get_text(0));
  tr.commit();
  return v;
}

// A pass of the scheduled thread: a due minute backs up and stamps every
// row; a minute that is not due, or a run that fails, leaves all as it was.
TEST_F(BackupRun, ScheduledPassBacksUpWhenDue) {
  Attachment db = installation_->main();
  db.autocommit("DELETE FROM fb_bkp");
  db.autocommit("INSERT INTO fb_bkp (act,time_h,time_m,period,days,dmonth) VALUES (1,10,15,0,NULL,0)");
  db.autocommit("INSERT INTO fb_bkp (act,time_h,time_m,period,days,dmonth) VALUES (1,22,0,0,NULL,0)");
  std::string path = folder_.string();

  struct Case {
    system_clock::time_point now;
    bool writable;
    std::chrono::milliseconds pause;
    size_t files;
    const char* lastr;
  };
  const Case cases[] = {
      {local_time(2024, 5, 14, 10, 14, 30), true, 60s, 0, "null"},
      {local_time(2024, 5, 14, 10, 15, 30), false, 60s, 1, "null"},  // the log file only
      {local_time(2024, 5, 14, 22, 0, 30), true, 60s, 4, "2024-05-14 22:00:30"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chown(folder_.c_str(), c.writable ? getpwnam("firebird")->pw_uid : 0, 0), 0);
    TBackupThread thread(test_deps(*db_dir_, c.now), [&] { return path; }, [] { return uint16_t{0}; });
    EXPECT_EQ(thread.cycle(), c.pause);
    EXPECT_EQ(folder_names(folder_).size(), c.files);
    EXPECT_EQ(lastr_values(db), (std::vector<std::string>{c.lastr, c.lastr}));
  }
  // Without a folder nothing is tried.
  path.clear();
  TBackupThread thread(test_deps(*db_dir_, local_time(2024, 5, 15, 10, 15, 30)), [&] { return path; },
                       [] { return uint16_t{0}; });
  EXPECT_EQ(thread.cycle(), 60s);
  EXPECT_EQ(folder_names(folder_).size(), 4u);
}

// One manual run at a time: the claim is refused while one runs and given
// again after it ended, well or not; its task ends with the run's result.
TEST_F(BackupRun, ManualRunHoldsTheClaimAndCompletesTheTask) {
  Backups backups;
  backups.reset(folder_.string(), 0);
  TaskRegistry tasks;
  for (bool writable : {true, false}) {
    ASSERT_EQ(chown(folder_.c_str(), writable ? getpwnam("firebird")->pw_uid : 0, 0), 0);
    ASSERT_TRUE(backups.claim());
    EXPECT_FALSE(backups.claim());
    EXPECT_TRUE(backups.ManualBackupRunning());
    const std::string id = tasks.new_task(0);
    auto thread = std::make_unique<TManualBackupThread>(test_deps(*db_dir_, system_clock::now()), backups, tasks, id,
                                                        folder_);
    thread->Start();
    EXPECT_FALSE(backups.claim());
    ASSERT_TRUE(thread->WaitFor(120s));
    EXPECT_FALSE(backups.ManualBackupRunning());
    const std::optional<TTask> task = tasks.find(id);
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->complete);
    if (writable) {
      EXPECT_EQ(task->result, "complete");
    } else {
      EXPECT_TRUE(task->result.starts_with("CBASE.FDB error: ")) << task->result;
    }
  }
}

}  // namespace
}  // namespace orvalis
