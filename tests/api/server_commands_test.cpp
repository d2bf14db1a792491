// The server and database commands over the JSON API: each command's answer
// as the exact bytes the client reads, on a fixed clock, against a real
// database for the accounts, with the jobs they start recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/commands.h"
#include "api/digest.h"
#include "api/json_server.h"
#include "core/ansi.h"
#include "core/helpers.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "base64_encode.h"
#include "raw_http.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

// 2024-05-14 13:07:09.042 UTC; the local zone is UTC here.
const system_clock::time_point kNow =
    sys_days{year{2024} / 5 / 14} + hours(13) + minutes(7) + seconds(9) + milliseconds(42);
// Two days, five hours and seven minutes before.
const system_clock::time_point kStart = kNow - days(2) - hours(5) - minutes(7);
// Commands report this text in different shapes: tping gives it unchanged, getserverinfo turns it
// into "3.3.79 build 155 x64" and getserverversion into "3.3.79.155.64". A change here has to be
// followed in those expected answers.
constexpr const char* kVersion = "3.3.79 сборка 155";

using testing::b64;

// Runs a real JsonApiServer on loopback over an installation's database, while the program parts
// behind the commands are replaced by callbacks that return fixed values or note that they were
// called. A test sets members such as version_ or the cache, sends a command through body() and
// compares the bytes, then looks at the counters and lists for what the command set off.
class ServerCommands : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    Attachment admin = installation_->main();
    // Clearing the table first leaves Operator as the one account, so a login by account in a test
    // can only match this row.
    admin.autocommit("DELETE FROM fb_uzp");
    admin.autocommit("INSERT INTO fb_uzp (u_login,u_pass,u_type) VALUES ('Operator',:p,1)",
                     {{"p", password_digest("secret")}});
    start();
  }

  // Builds the server again from the members as they are now; SetUp calls it once and a test may
  // call it again. The old server is destroyed before the new one is made, so two never share the
  // logs, tasks and sessions.
  void start() {
    server_.reset();
    // Port 0 lets the system pick a free port, so callers must ask server_->port() for it after
    // activate(), and ask again after another start().
    server_ = std::make_unique<JsonApiServer>(
        JsonApiContext{.logs = logs_,
                       .Tasks = tasks_,
                       .sessions = sessions_,
                       .db = {.open = [] { return std::make_unique<Attachment>(installation_->main()); }}},
        JsonApiEndpoint{.address = "127.0.0.1", .port = 0});
    // The lambdas that read members see a change at the next request: version_ and last_packet_
    // are changed in a test without another start(). DBPath and web_port are plain values fixed
    // here.
    commands::add_server_commands(
        server_->api(),
        {.ProgramVersion = [this] { return version_; },
         .StartTime = [] { return kStart; },
         .FirebirdVersion = [] { return std::string("LI-V3.0.11 \"Firebird\""); },
         .packet_queue_size = [] { return size_t{7}; },
         .UdpLastTime = [this] { return last_packet_.load(); },
         .DBPath = "C:\\Base\\\"main\"\\CBASE.FDB",
         .DBCryptPass = [this] { return crypt_pass_; },
         .DBPassword = [] { return std::string("plain\"pass"); },
         .web_port = 8075,
         .ntf_update = [this] { ++rule_reloads_; },
         .filldevice = [this] { ++cache_reloads_; },
         .FirmwareRunning = [this] { return firmware_.running(); },
         .backup_now =
             [this] {
               // Records the task and folder instead of copying a database. As the claim made by
               // backup_now is not given back, later requests find a backup in progress.
               return backup_now(backups_, tasks_, [this](const std::string& task, const std::string& path) {
                 // The run holds its claim until it ends; this one never does.
                 std::lock_guard lock(mutex_);
                 backups_started_.push_back(task + " " + path);
               });
             },
         .startevnarch =
             [this](DbTimestamp stoptime) {
               std::lock_guard lock(mutex_);
               archive_runs_.push_back(stoptime);
               return true;
             },
         .NotifyJobs = jobs_,
         .cache = cache_,
         .MaxUpdateId = [] { return int64_t{100}; },
         .clock = {.wall = [] { return kNow; }, .utc_offset = [](auto) { return seconds(0); }}});
    server_->activate();
    // The login goes straight to the session table, not over HTTP. The table outlives the server,
    // so after a second start() the same key still admits and no second login is needed.
    if (key_.empty()) {
      key_ = sessions_.login({.login = "admin", .ip = "127.0.0.1", .accesstype = 1, .client = "c", .uniqueid = "u"}, {})
                 .key;
    }
  }

  // The answer's bytes to `command` with `keys`, admitted by the session.
  std::string body(const std::string& command, const ordered_json& keys = ordered_json::object()) {
    // The extra keys are merged over the command and the access key, so a test could also replace
    // either of them.
    ordered_json request{{"command", command}, {"accesskey", key_}};
    // A Case written with {} for its keys holds a JSON null, not an empty object, and update()
    // throws for anything but an object; the check lets such a case send just the command and key.
    if (keys.is_object()) request.update(keys);
    return testing::body_of(testing::exchange(server_->port(), testing::post(request.dump())));
  }

  TempDir dir_;
  std::string version_ = kVersion;
  std::string crypt_pass_;
  // The zero time point stands for no packet received yet.
  std::atomic<system_clock::time_point> last_packet_{};
  Logs logs_{dir_.path(), false, false};
  TaskRegistry tasks_;
  ApiSessions sessions_;
  std::atomic<int> rule_reloads_{0};
  std::atomic<int> cache_reloads_{0};
  FirmwareState firmware_;
  Backups backups_;
  NotifyJobQueue jobs_;
  DeviceCache cache_;
  // Guards backups_started_ and archive_runs_, which the server's callbacks fill while the test's
  // thread reads them.
  std::mutex mutex_;
  std::vector<std::string> backups_started_;
  std::vector<DbTimestamp> archive_runs_;
  // Declared after the members its callbacks use, so it is destroyed before them and no request
  // can reach a dead queue, cache or list.
  std::unique_ptr<JsonApiServer> server_;
  std::string key_;
};

// Sends the commands one after another to the same server, so their side effects add up and are
// counted once at the end.
TEST_F(ServerCommands, AnswersOfEveryCommand) {
  struct Case {
    const char* command;
    ordered_json keys;
    std::string body;
  };
  // Keys and escapes are compared as text, so even the space after the comma counts. In gettime a
  // year since 2000 counts as 525600 minutes and a month as 31 days, 44640 minutes: 12614400 +
  // 223200 + 20160 + 780 + 7 = 12858547. The startevnarch value has 11 digits, one short of six
  // pairs, which is an invalid parameter and not the "error" answer that a full-length but
  // unusable time gets.
  const std::vector<Case> cases = {
      {"getbd", {}, R"({"success":1, "answer":"C:\\Base\\\"main\"\\CBASE.FDB"})"},
      {"getdb", {}, R"({"success":1, "answer":"C:\\Base\\\"main\"\\CBASE.FDB"})"},
      // Without an enciphered password kept from the settings, the plain one.
      {"getbdpass", {}, R"({"success":1, "answer":"plain\"pass"})"},
      {"getdbpass", {}, R"({"success":1, "answer":"plain\"pass"})"},
      {"updatesms", {}, R"({"success":1, "answer":"ok"})"},
      {"filldevice", {}, R"({"success":1, "answer":"ok"})"},
      {"firmware", {}, R"({"success":1, "answer":"no"})"},
      {"backupupdate", {}, R"({"success":1, "answer":"ok"})"},
      {"checkload", {}, R"({"success":1, "answer":"error"})"},
      {"loaddata", {}, R"({"success":1, "answer":"error"})"},
      // 7 + 24 * 525600 + 5 * 44640 + 14 * 1440 + 13 * 60
      {"gettime", {}, R"({"success":1, "answer":"12858547"})"},
      {"getserverversion", {}, R"({"success":1, "answer":"3.3.79.155.64"})"},
      {"tping", {}, R"({"success":1, "answer":"3.3.79 сборка 155|2:5:07|8075"})"},
      {"syncrostat", {}, R"({"success":1, "answer":"ok"})"},
      {"testsms", {{"param1", b64("79001112233")}}, R"({"success":0, "error":"invalid parameters"})"},
      {"testsms", {{"param2", b64("text")}}, R"({"success":0, "error":"invalid parameters"})"},
      {"startevnarch", {{"param1", "18050E0A1E0"}}, R"({"success":0, "error":"invalid parameters"})"},
      {"startevnarch", {}, R"({"success":0, "error":"invalid parameters"})"},
      {"backup_now", {}, R"({"success":0, "error":"backup path not found"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body(c.command, c.keys), c.body) << c.command << " " << c.keys.dump();
  }
  // The reloads follow their answers.
  EXPECT_TRUE(testing::wait_until([this] { return rule_reloads_ == 1 && cache_reloads_ == 1; }));
  // The refused testsms, startevnarch and backup_now requests must leave no job, archive run or
  // backup behind.
  EXPECT_TRUE(jobs_.snapshot().empty());
  EXPECT_TRUE(archive_runs_.empty());
  EXPECT_TRUE(backups_started_.empty());

  // Held while a controller's firmware is written.
  ASSERT_TRUE(firmware_.begin("000B3A000001"));
  EXPECT_EQ(body("firmware"), R"({"success":1, "answer":"yes"})");
  firmware_.finish("");
  EXPECT_EQ(body("firmware"), R"({"success":1, "answer":"no"})");
}

// This answer has its own layout: no space after the commas, numbers without quotes and no
// "answer" key.
TEST_F(ServerCommands, ServerInfoIsOneLineOfItsOwn) {
  // Without a request's access key too; no packet yet reads as the start.
  const auto info = [this] {
    return testing::body_of(testing::exchange(server_->port(), testing::post(R"({"command":"getserverinfo"})")));
  };
  // Two days, five hours and seven minutes are 2880 + 300 + 7 = 3187 minutes of uptime. The 42
  // milliseconds of the clock are dropped from the times.
  EXPECT_EQ(info(),
            R"({"success":1,"server_version":"3.3.79 build 155 x64","server_time":"2024-05-14T13:07:09",)"
            R"("server_uptime_min":3187,"fb_version":"LI-V3.0.11 \"Firebird\"","queue_size":7,)"
            R"("last_packet_time":"2024-05-12T08:00:09"})");
  // Seventy seconds before 13:07:09 is 13:05:59. Both members are changed under the running
  // server, which must read them afresh for the second request.
  last_packet_ = kNow - seconds(70);
  version_ = "3.3.79";
  EXPECT_EQ(info(),
            R"({"success":1,"server_version":"3.3.79 x64","server_time":"2024-05-14T13:07:09",)"
            R"("server_uptime_min":3187,"fb_version":"LI-V3.0.11 \"Firebird\"","queue_size":7,)"
            R"("last_packet_time":"2024-05-14T13:05:59"})");
  // A version without the build word only gets ".64".
  EXPECT_EQ(body("getserverversion"), R"({"success":1, "answer":"3.3.79.64"})");
}

// An enciphered password, once present, is answered in place of the plain one, and just to a
// request with a session key. The operator's login and password, though correct, are refused.
TEST_F(ServerCommands, DatabasePasswordOnlyForASession) {
  crypt_pass_ = "ENC\\1";
  start();
  EXPECT_EQ(body("getdbpass"), R"({"success":1, "answer":"ENC\\1"})");
  const ordered_json by_account{
      {"command", "getbdpass"}, {"user", "Operator"}, {"password", password_digest("secret")}};
  EXPECT_EQ(testing::body_of(testing::exchange(server_->port(), testing::post(by_account.dump()))),
            R"({"success":0, "error":"client is not allowed to use"})");
}

// Two threads wait at one gate and then ask together; checking for a running backup and claiming
// it must be one step, or both would get a task.
TEST_F(ServerCommands, TwoBackupRequestsAtOnceStartOneBackup) {
  TempDir folder;
  backups_.set(folder.path().string(), 3);
  // The shared future is the gate: set_value() releases both requests at once, which brings them
  // closer together than starting two threads would.
  std::promise<void> go;
  std::shared_future<void> both(go.get_future());
  const auto request = [&] {
    both.wait();
    return nlohmann::json::parse(body("backup_now"));
  };
  auto first = std::async(std::launch::async, request);
  auto second = std::async(std::launch::async, request);
  go.set_value();
  const nlohmann::json answers[] = {first.get(), second.get()};

  int tasks = 0;
  int refused = 0;
  for (const nlohmann::json& a : answers) {
    // The first of the answer's params is the task's id, and the recorded line must carry that
    // same id followed by the folder.
    if (a.value("answer", "") == "task") {
      ++tasks;
      std::lock_guard lock(mutex_);
      ASSERT_EQ(backups_started_.size(), 1u);
      EXPECT_EQ(backups_started_[0], a["params"][0].get<std::string>() + " " + folder.path().string());
    }
    // The comparison adds 1 or 0, so refused counts the answers with exactly this error.
    refused += a.value("error", "") == "backup in progress";
  }
  EXPECT_EQ(tasks, 1);
  EXPECT_EQ(refused, 1);
  // The claim is still held, so a third request, long after the race, is refused too.
  EXPECT_EQ(body("backup_now"), R"({"success":0, "error":"backup in progress"})");

  // The folder is looked at first: gone while a backup runs, it is the answer.
  backups_.set((folder.path() / "gone").string(), 3);
  EXPECT_EQ(body("backup_now"), R"({"success":0, "error":"backup path not found"})");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(backups_started_.size(), 1u);
}

// The parameter is six pairs of hex digits, for year since 2000, month, day, hour, minute and
// second: 18 05 0E 0A 1E 00 is 24, 5, 14, 10, 30, 0. A time that is invalid or not in the past
// still gets success 1, with "error" as the answer.
TEST_F(ServerCommands, ArchiveRestartsOnlyForAPastStopTime) {
  struct Case {
    const char* pairs;
    const char* answer;
  };
  // Now is 2024-05-14 13:07:09.
  for (const Case& c : std::vector<Case>{
           {"18050E0A1E00", "ok"},     // 2024-05-14 10:30:00
           {"18050e0d0709", "ok"},     // 13:07:09, lower-case digits
           {"18050E0D070A", "error"},  // 13:07:10: not earlier than now
           {"240514103000", "error"},  // read as hex: 2036-05-20
           {"18130E0A1E00", "error"},  // month 19
           {"18021E000000", "error"},  // 30 February
           {"18050E180000", "error"},  // hour 24
           {"18050EXX1E00", "error"},  // no hex
       }) {
    EXPECT_EQ(body("startevnarch", {{"param1", c.pairs}}), std::string(R"({"success":1, "answer":")") + c.answer + "\"}")
        << c.pairs;
  }
  std::lock_guard lock(mutex_);
  // Just the two accepted times reached the archive, in the order they were sent.
  EXPECT_EQ(archive_runs_, (std::vector<DbTimestamp>{
                               DbTimestamp(local_days{year{2024} / 5 / 14} + hours(10) + minutes(30)),
                               DbTimestamp(local_days{year{2024} / 5 / 14} + hours(13) + minutes(7) + seconds(9)),
                           }));
}

// Both parameters travel as base64, the text in code page 1251; the queued job holds it as UTF-8.
TEST_F(ServerCommands, TestNotificationQueuedUntilTheJobsBackUp) {
  EXPECT_EQ(body("testsms", {{"param1", b64("79001112233, a@b.ru")}, {"param2", b64(utf8_to_cp1251("Проба"))}}),
            R"({"success":1, "answer":"ok"})");
  // Queued after the answer.
  ASSERT_TRUE(testing::wait_until([this] { return jobs_.size() == 1; }));
  const auto jobs = jobs_.snapshot();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, NotifyJob::Kind::test);
  EXPECT_EQ(jobs[0].recipients, "79001112233, a@b.ru");
  EXPECT_EQ(jobs[0].text, "Проба");

  while (jobs_.size() < NotifyJobQueue::kTestJobBound) jobs_.push_back({});
  // With the queue filled to its bound the client still reads "ok", but the job is dropped and the
  // size stays the same.
  EXPECT_EQ(body("testsms", {{"param1", b64("1")}, {"param2", b64("2")}}), R"({"success":1, "answer":"ok"})");
  EXPECT_EQ(jobs_.size(), NotifyJobQueue::kTestJobBound);
}

// A controller is listed when it has a link, is not virtual and has events, journal updates or a
// full upload outstanding.
TEST_F(ServerCommands, SyncBacklogOfControllersWithLink) {
  const auto put = [this](const std::string& id, uint8_t status, int64_t evn, int64_t evn_dvs, int64_t upd,
                          uint8_t rel, std::string error = "", system_clock::time_point when = {}) {
    TDvs d;
    d.status = status;
    d.last_evn_id = evn;
    d.last_evn_id_dvs = evn_dvs;
    d.last_upd_id = upd;
    d.rel = rel;
    d.lasterror = std::move(error);
    d.lasterrortime = when;
    cache_.insert_or_assign(id, d);
  };
  const system_clock::time_point failed = kNow - hours(1);
  put("000B3A000001", 0, 10, 15, 0, 0);                                  // events wait
  put("000B3A000002", 1, 5, 5, 90, 0, "[SEV][TOUT] \"x\"", failed);     // journal behind
  put("000B3A000003", 0, 5, 5, 0, 1);                                    // full upload asked for
  put("000B3A000004", 0, 5, 5, 100, 0);                                  // up to date
  put("000B3A000005", 0, 5, 5, 0, 2);                                    // full upload running
  put("000B3A000006", 3, 0, 50, 10, 1);                                  // no link
  put("000BFC000007", 0, 0, 50, 10, 1);                                  // virtual
  // The columns are id, events behind, updates behind, full upload asked for, error time and error
  // text. The first controller is 15 - 10 = 5 events behind; the second is 100 - 90 = 10 updates
  // behind the MaxUpdateId of 100. A last_upd_id of 0 shows 0 updates behind, not 100, as the
  // first and third controllers show. Without an error both last columns stay empty.
  const std::string expected = "000B3A000001,5,0,0,,,;"
                               "000B3A000002,0,10,0," + json_escape(short_date_long_time(failed), false) +
                               ",[SEV][TOUT] \\\"x\\\",;"
                               "000B3A000003,0,0,1,,,;";
  EXPECT_EQ(body("syncrostat"), R"({"success":1, "answer":")" + expected + "\"}");
}

}  // namespace
}  // namespace orvalis
