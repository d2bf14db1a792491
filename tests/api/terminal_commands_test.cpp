/*
 * Sends JSON commands over loopback HTTP to a JsonApiServer living in the test process, and checks
 * both the answer and what the command left behind. The fixture wires the server to a test
 * database, a fixed clock, a recording terminal service and real task and bus queues. An accepted
 * command answers with a task id, and the same id must turn up in the queued work or in the
 * pending query. A refused one must give its exact error text and queue nothing. Family tables are
 * created by the first lookup, so tests that insert terminals run such a lookup first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/commands.h"
#include "api/json_server.h"
#include "core/ansi.h"
#include "fb_test_db.h"
#include "base64_encode.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using nlohmann::ordered_json;
using testing::body_of;
using testing::exchange;
using testing::post;

// What the commands queued, in order.
class RecordingTerminals : public TerminalTaskService {
 public:
  struct Queued {
    TerminalFamily family;
    TerminalTask task;
  };
  // Runs on the server's side while the test's own thread calls take(), hence the lock.
  void enqueue(TerminalFamily family, TerminalTask task) override {
    std::lock_guard lock(mutex_);
    queued_.push_back({family, std::move(task)});
  }
  std::vector<Queued> take() {
    std::lock_guard lock(mutex_);
    // Hands over the queue and leaves an empty one under the same lock, so a second take() shows
    // just what was queued since the first.
    return std::exchange(queued_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Queued> queued_;
};

using testing::b64;

// A fixed time lets the tests compare queue times and packet stamps exactly instead of within a
// tolerance.
const std::chrono::system_clock::time_point kNow = std::chrono::system_clock::from_time_t(1'700'000'000);

// Each test gets a new server, database and set of queues, so counts such as "one task queued"
// start from zero.
class TerminalCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainDb db{.open = [this]() -> std::unique_ptr<Attachment> {
                // Without a database the opener gives a null pointer, which is how the commands
                // learn that it is down. The flag is read at each opening, so a test can switch it
                // after the server has started.
                if (db_down_) return nullptr;
                return std::make_unique<Attachment>(db_.connect());
              },
              .release = [](std::unique_ptr<Attachment> db) { db.reset(); }};
    // Port 0 lets the system choose a free port; the tests ask the server which one it got.
    server_ = std::make_unique<JsonApiServer>(
        JsonApiContext{.logs = logs_, .Tasks = tasks_, .sessions = sessions_, .db = db},
        JsonApiEndpoint{.address = "127.0.0.1", .port = 0});
    // Just one bus serial, 0x0000ABCD, is known to both command sets. 0000ABCE, one higher,
    // therefore serves as a well-formed but unknown device.
    commands::add_terminal_commands(server_->api(),
                                    {.tables = tables_,
                                     .terminals = terminals_,
                                     .can_tasks = can_tasks_,
                                     .bus_serial_known = [](uint32_t serial) { return serial == 0x0000ABCD; },
                                     .now = [] { return kNow; }});
    commands::add_controller_commands(
        server_->api(), {.pending = pending_,
                         .com_answers = com_answers_,
                         .cache = cache_,
                         .can_tasks = can_tasks_,
                         .bus_serial_known = [](uint32_t serial) { return serial == 0x0000ABCD; },
                         .send =
                             [this](std::string_view id, std::string_view payload) {
                               // The pending record is read inside the callback, at the moment of
                               // sending. If the command stored its record after sending, the id
                               // kept here would not match the task's.
                               std::lock_guard lock(sent_mutex_);
                               // The reply must find its record whenever it comes.
                               sent_.push_back({std::string(id), std::string(payload), pending_.get_dvs_fw.record().guid});
                             },
                         .clock = {.wall = [] { return kNow; },
                                   .utc_offset = [](std::chrono::system_clock::time_point) {
                                     return std::chrono::seconds(0);
                                   }}});
    // Both command sets are registered before the server is activated, so no request can arrive
    // before its handler.
    server_->activate();
    key_ = sessions_.login({.login = "admin", .ip = "127.0.0.1", .accesstype = 1, .client = "c", .uniqueid = "u"}, {})
               .key;
    // Fatal, because without a session key the later requests would fail on admission and hide
    // what their tests are about.
    ASSERT_EQ(key_.size(), 32u);
  }

  // The answer to `command` with `keys`, sent with the session's key.
  nlohmann::json send(const std::string& command, const ordered_json& keys = ordered_json::object()) {
    ordered_json request{{"command", command}, {"accesskey", key_}};
    // A table entry written as {} is a JSON null, not an empty object, and update() throws on
    // null. Such a request goes out with just the command and the key.
    if (keys.is_object()) request.update(keys);
    const std::string body = body_of(exchange(server_->port(), post(request.dump())));
    return nlohmann::json::parse(body);
  }

  // Gives the error text of a refusal. Any other answer comes back whole behind a "(no error)"
  // mark, so a comparison fails with the full answer in its message. A missing "success" counts as
  // -1 and is thus not taken for a refusal.
  static std::string error_of(const nlohmann::json& answer) {
    return answer.value("success", -1) == 0 ? answer.value("error", "") : "(no error) " + answer.dump();
  }

  // The id of the task an accepted command answered with.
  static std::string task_of(const nlohmann::json& answer) {
    // These checks are not fatal, since gtest's fatal ones need a function that returns void. With
    // anything but exactly one parameter the result is an empty id, which the caller's checks then
    // meet.
    EXPECT_EQ(answer.value("success", -1), 1) << answer.dump();
    EXPECT_EQ(answer.value("answer", ""), "task") << answer.dump();
    if (!answer.contains("params") || answer["params"].size() != 1) return "";
    return answer["params"][0].get<std::string>();
  }

  // The one task the command queued: its family and fields as `want`, its
  // id the answer's. The queue is empty afterwards.
  void expect_queued(const std::string& id, TerminalFamily family, const TerminalTask& want) {
    // Taking the queue empties it, so the next case in a loop starts clean. The size check is
    // fatal because the first element is read right after it.
    const auto queued = terminals_.take();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].family, family);
    const TerminalTask& got = queued[0].task;
    EXPECT_EQ(got.guid, id);
    EXPECT_EQ(got.ip, want.ip);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.sn, want.sn);
    EXPECT_EQ(got.time, want.time);
    EXPECT_EQ(got.status, 0);
  }

  // The one bus task queued, for the known serial, under the task `id`,
  // which is not complete yet. The queue is empty afterwards.
  void expect_can_task(const std::string& id, uint8_t command, const std::string& body) {
    // Removes the task it checks, and a second pop at the end shows that no other was queued. The
    // id must belong to a registered task, because its registry entry is read as well.
    const std::optional<cantask> queued = can_tasks_.pop_front();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->guid, id);
    EXPECT_EQ(queued->serial, 0x0000ABCDu);
    EXPECT_EQ(queued->command, command);
    EXPECT_EQ(queued->body, body);
    EXPECT_EQ(queued->time, kNow);
    EXPECT_EQ(queued->status, 0);
    EXPECT_FALSE(tasks_.find(id)->complete);
    EXPECT_FALSE(can_tasks_.pop_front());
  }

  // Inserts a terminal straight into its family's table, which an earlier lookup must have
  // created. Port and serial are database values rather than plain numbers or texts so that a test
  // can store NULL in them.
  void add_terminal(const std::string& prefix, const char* ip, DbValue port, const char* login, const char* pass,
                    DbValue sn = nullptr) {
    Attachment db = db_.connect();
    db.autocommit("INSERT INTO " + prefix +
                      "_BIO_DVS (IP, PORT, LOGIN, PASS, SN, DVS) VALUES (:ip, :port, :login, :pass, :sn, '0011')",
                  {{"ip", ip}, {"port", port}, {"login", login}, {"pass", pass}, {"sn", sn}});
  }

  testing::TestDb db_;
  Logs logs_{db_.folder(), false, false};
  TaskRegistry tasks_;
  ApiSessions sessions_;
  TerminalTables tables_;
  RecordingTerminals terminals_;
  CanTaskQueue can_tasks_;
  PendingOperations pending_;
  ComAnswerSlots com_answers_;
  DeviceCache cache_;
  // One packet sent over IP, with the id of the query that was pending when it left.
  struct Sent {
    std::string id, payload, pending_task;
  };
  std::mutex sent_mutex_;
  std::vector<Sent> sent_;
  // Atomic because the test thread sets it while the server's side reads it.
  std::atomic<bool> db_down_{false};
  // Declared after the queues, tables and sessions it refers to, so it is destroyed before them
  // and its handlers do not outlive what they use.
  std::unique_ptr<JsonApiServer> server_;
  std::string key_;
};

TEST_F(TerminalCommandsTest, RefusedRequests) {
  struct Case {
    const char* command;
    ordered_json keys;
    std::string error;
  };
  const ordered_json hik = {{"ip", "10.0.0.1"}, {"port", "8000"}};
  // The order of the checks shows in the texts: "nosuch" without an address is an unknown command,
  // not a missing IP. Names are case-sensitive and belong to a family, so clearall is unknown to
  // hikvision though dahua takes it. A bus serial has exactly eight hex digits: 0000ABC has seven,
  // 0000ABCDE nine, and 0000ABCG a letter outside hex. Bus data needs whole bytes, so 1A0 is
  // refused.
  const Case cases[] = {
      {"hikvision", {}, "invalid parameters"},
      {"hikvision", {{"param1", "  "}}, "invalid parameters"},
      {"hikvision", {{"param1", "nosuch"}}, "unknown command"},
      {"hikvision", {{"param1", "GETTIME"}}, "unknown command"},
      {"hikvision", {{"param1", "clearall"}}, "unknown command"},
      {"hikvision", {{"param1", "getface"}, {"ip", "10.0.0.1"}}, "invalid parameters PORT"},
      {"hikvision", {{"param1", "gettime"}, {"port", "8000"}}, "invalid parameters IP"},
      {"hikvision", {{"param1", "getdvsstatus"}, {"ip", "10.0.0.1"}, {"login", b64("a")}}, "invalid parameters"},
      {"hikvision", {{"param1", "getdvsstatus"}, {"ip", "10.0.0.1"}, {"password", b64("p")}}, "invalid parameters"},
      {"dahua", {{"param1", "gettime"}}, "invalid parameters"},
      {"dahua", {{"param1", "gettime"}, {"ip", "10.0.0.1"}}, "invalid parameters PORT"},
      {"dahua", {{"param1", "getface"}}, "unknown command"},
      {"dahua", {{"param1", "getdvsstatus"}, {"login", b64("a")}, {"password", b64("p")}}, "invalid parameters"},
      {"tank", {{"param1", "gettime"}}, "invalid parameters IP"},
      {"tank", {{"param1", "gettime"}, {"ip", "10.0.0.1"}}, "invalid parameters PORT"},
      {"tank", {{"param1", "initlib"}}, "unknown command"},
      {"tank", {{"param1", "getfinger"}}, "unknown command"},
      // Tank names its login "user".
      {"tank", {{"param1", "getdvsstatus"}, {"ip", "10.0.0.1"}, {"login", b64("a")}, {"password", b64("p")}},
       "invalid parameters"},
      {"uface", {{"param1", "gettime"}}, "invalid parameters"},
      {"uface", {{"param1", "initlib"}}, "unknown command"},
      {"uface", {{"param1", "getacscfg"}}, "unknown command"},
      {"uface", {{"param1", "getdvsstatus"}, {"ip", "10.0.0.1"}, {"login", b64("a")}}, "invalid parameters"},
      {"cancommand", {}, "invalid parameters"},
      {"cancommand", {{"param1", "0000ABC"}, {"param2", "1A00"}}, "invalid parameters"},
      {"cancommand", {{"param1", "0000ABCDE"}, {"param2", "1A00"}}, "invalid parameters"},
      {"cancommand", {{"param1", "0000ABCG"}, {"param2", "1A00"}}, "invalid parameters"},
      {"cancommand", {{"param1", "0000ABCD"}}, "invalid parameters"},
      {"cancommand", {{"param1", "0000ABCD"}, {"param2", "1A0"}}, "invalid parameters"},
      {"cancommand", {{"param1", "0000ABCD"}, {"param2", "1A0Z"}}, "invalid parameters"},
      {"cancommand", {{"param1", "0000ABCE"}, {"param2", "1A00"}}, "unknown device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(send(c.command, c.keys)), c.error) << c.command << " " << c.keys.dump();
  }
  // A refusal must leave no trace, neither in a queue nor as a registered task that a client could
  // poll without end.
  EXPECT_TRUE(terminals_.take().empty());
  EXPECT_EQ(can_tasks_.size(), 0u);
  EXPECT_EQ(tasks_.size(), 0u);
}

TEST_F(TerminalCommandsTest, NeedAdmission) {
  for (const char* command : {"hikvision", "dahua", "tank", "uface", "cancommand"}) {
    // The request is built by hand because send() would add the session's key. For tank and
    // cancommand initlib is not a valid request either, yet the answer is about the key: admission
    // is checked before the parameters.
    const std::string body =
        body_of(exchange(server_->port(), post(R"({"command":")" + std::string(command) + R"(","param1":"initlib"})")));
    EXPECT_EQ(body, R"({"success":0, "error":"unknown accesskey #2001"})") << command;
  }
}

TEST_F(TerminalCommandsTest, FirstLookupCreatesTheTablesThenTerminalsAreLookedUp) {
  // The same request is sent twice to hikvision. The bracketed note names the table creation the
  // first time and is empty the second, which shows that the tables are made once. Dahua and Uface
  // answer without such a note.
  const ordered_json at = {{"param1", "gettime"}, {"ip", "10.0.0.5"}, {"port", "8000"}};
  EXPECT_EQ(error_of(send("hikvision", at)),
            "unknown hikvision device (ip:10.0.0.5) or controller is unsupported [create hikvision tables]");
  EXPECT_EQ(error_of(send("tank", at)),
            "unknown tank device (ip:10.0.0.5) or controller is unsupported [create tank tables]");
  EXPECT_EQ(error_of(send("dahua", at)), "unknown Dahua device or controller is unsupported");
  EXPECT_EQ(error_of(send("uface", at)), "unknown Uface device or controller is unsupported");
  // Now the tables are there, and empty.
  EXPECT_EQ(error_of(send("hikvision", at)),
            "unknown hikvision device (ip:10.0.0.5) or controller is unsupported []");
  // The address comes back in the error unchanged. Its quote must be escaped in the reply, or
  // parsing the JSON would throw.
  const ordered_json odd_ip = {{"param1", "gettime"}, {"ip", "10.0.0.5\"<x>"}, {"port", "1"}};
  EXPECT_EQ(error_of(send("tank", odd_ip)),
            "unknown tank device (ip:10.0.0.5\"<x>) or controller is unsupported []");

  add_terminal("HIKVISION", "10.0.0.5", 8000, "admin", "h1");
  add_terminal("TANK", "10.0.0.6", 80, "tadmin", "t1");
  add_terminal("DAHUA", "10.0.0.7", 37777, "dadmin", "d1", "DSN7");
  add_terminal("DAHUA", "10.0.0.8", 37777, "dadmin", "d2");  // no serial: one line short
  add_terminal("UFACE", "10.0.0.9", 8091, "uadmin", "u1");
  add_terminal("UFACE", "10.0.0.10", nullptr, "uadmin", "u2");  // no port: one line short
  // Neither the failed lookups above nor the new rows may have queued anything, since the loop
  // below expects exactly one task per request.
  EXPECT_TRUE(terminals_.take().empty());

  struct Case {
    const char* command;
    ordered_json keys;
    TerminalFamily family;
    TerminalTask want;  // guid and time aside
  };
  // The body is the stored login and password, then the parameters, one to a line: admin, h1, 42
  // and "x y" make "admin\r\nh1\r\n42\r\nx y". Dahua's serial travels in its own field, not in the
  // body. The uface request names no port, so 8091 must come from the stored row.
  const Case cases[] = {
      {"hikvision",
       {{"param1", "getface"}, {"ip", "10.0.0.5"}, {"port", "8000"}, {"param2", "42"}, {"param3", "x y"}},
       TerminalFamily::hikvision,
       {.ip = "10.0.0.5", .port = 8000, .command = "getface", .body = "admin\r\nh1\r\n42\r\nx y"}},
      // A third parameter without the second adds nothing.
      {"hikvision",
       {{"param1", "restart"}, {"ip", "10.0.0.5"}, {"port", "8000"}, {"param3", "x"}},
       TerminalFamily::hikvision,
       {.ip = "10.0.0.5", .port = 8000, .command = "restart", .body = "admin\r\nh1"}},
      {"tank",
       {{"param1", "adduser"}, {"ip", "10.0.0.6"}, {"port", "80"}, {"param2", "7"}},
       TerminalFamily::tank,
       {.ip = "10.0.0.6", .port = 80, .command = "adduser", .body = "tadmin\r\nt1\r\n7"}},
      {"dahua",
       {{"param1", "clearall"}, {"ip", "10.0.0.7"}, {"port", "37777"}},
       TerminalFamily::dahua,
       {.ip = "10.0.0.7", .port = 37777, .command = "clearall", .body = "dadmin\r\nd1", .sn = "DSN7"}},
      // Uface terminals are known by address alone.
      {"uface",
       {{"param1", "addface"}, {"ip", "10.0.0.9"}, {"param2", "12"}},
       TerminalFamily::uface,
       {.ip = "10.0.0.9", .port = 8091, .command = "addface", .body = "uadmin\r\nu1\r\n12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    const std::string id = task_of(send(c.command, c.keys));
    // The table is constant, so the time is filled in on a copy.
    TerminalTask want = c.want;
    want.time = kNow;
    expect_queued(id, c.family, want);
    // The client polls the task by this id, so it must be registered as unfinished as soon as the
    // command has answered.
    const std::optional<TTask> task = tasks_.find(id);
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->complete);
    EXPECT_EQ(task->tip, 0);
  }

  // The port is part of the key; a stored row with a missing column counts
  // as unknown.
  EXPECT_EQ(error_of(send("hikvision", {{"param1", "gettime"}, {"ip", "10.0.0.5"}, {"port", "8001"}})),
            "unknown hikvision device (ip:10.0.0.5) or controller is unsupported []");
  EXPECT_EQ(error_of(send("dahua", {{"param1", "gettime"}, {"ip", "10.0.0.8"}, {"port", "37777"}})),
            "unknown Dahua device or controller is unsupported");
  EXPECT_EQ(error_of(send("uface", {{"param1", "gettime"}, {"ip", "10.0.0.10"}})),
            "unknown Uface device or controller is unsupported");
  EXPECT_TRUE(terminals_.take().empty());
}

TEST_F(TerminalCommandsTest, StoredCredentialsNeverReachAnError) {
  // The first lookups make the tables.
  const ordered_json any = {{"param1", "gettime"}, {"ip", "10.0.0.1"}, {"port", "1"}};
  // These two families put a bracketed note into their lookup errors, which is where stored text
  // could show up.
  for (const char* command : {"hikvision", "tank"}) send(command, any);
  // Stored texts with line breaks: the credentials split into too many lines.
  add_terminal("HIKVISION", "10.0.0.11", 8000, "hadmin", "h\r\nsecret");
  // A lone line feed inside the login splits the text just as a full line break in the password
  // does: login and password then give three lines instead of two, and the row counts as unknown.
  add_terminal("HIKVISION", "10.0.0.12", 8000, "hadmin\n", "h-secret");
  add_terminal("TANK", "10.0.0.13", 8090, "tadmin", "t\nsecret");
  struct Case {
    const char* command;
    const char* ip;
    const char* port;
    std::string error;
  };
  const Case cases[] = {
      {"hikvision", "10.0.0.11", "8000", "unknown hikvision device (ip:10.0.0.11) or controller is unsupported []"},
      {"hikvision", "10.0.0.12", "8000", "unknown hikvision device (ip:10.0.0.12) or controller is unsupported []"},
      {"tank", "10.0.0.13", "8090", "unknown tank device (ip:10.0.0.13) or controller is unsupported []"},
  };
  for (const Case& c : cases) {
    // The whole text is compared, so any piece of the stored login or password between the
    // brackets would fail the case.
    EXPECT_EQ(error_of(send(c.command, {{"param1", "gettime"}, {"ip", c.ip}, {"port", c.port}})), c.error)
        << c.command << " " << c.ip;
  }
  EXPECT_TRUE(terminals_.take().empty());
}

TEST_F(TerminalCommandsTest, StatusRequestsCarryTheirCredentialsAndInitlibNone) {
  struct Case {
    const char* command;
    ordered_json keys;
    TerminalFamily family;
    TerminalTask want;
  };
  const std::string login = b64("admin");
  // Clients send texts as base64 of CP1251 bytes, while the queued body is UTF-8. A Cyrillic
  // password shows that the conversion takes place; an ASCII one would look the same in both.
  const std::string password = b64(utf8_to_cp1251("пароль"));
  // A missing or unusable port falls back to the family's own: 8000 for hikvision, 37777 for
  // dahua, where 70000 does not fit 16 bits. Tank has two fallbacks, 80 without a port and 8090
  // for one that is no number. Uface does not need a login, and its body then starts with an empty
  // line. An initlib task carries neither the address nor credentials, even when the request names
  // an address.
  const Case cases[] = {
      {"hikvision", {{"param1", "getdvsstatus"}, {"ip", "10.0.0.1"}, {"login", login}, {"password", password}},
       TerminalFamily::hikvision, {.ip = "10.0.0.1", .port = 8000, .body = "admin\r\nпароль"}},
      {"hikvision",
       {{"param1", "getdvsstatus"}, {"ip", "10.0.0.1"}, {"login", login}, {"password", password}, {"port", "8001"}},
       TerminalFamily::hikvision, {.ip = "10.0.0.1", .port = 8001, .body = "admin\r\nпароль"}},
      {"hikvision",
       {{"param1", "getdvsstatus"}, {"ip", "10.0.0.1"}, {"login", login}, {"password", password}, {"port", "web"}},
       TerminalFamily::hikvision, {.ip = "10.0.0.1", .port = 8000, .body = "admin\r\nпароль"}},
      {"dahua", {{"param1", "getdvsstatus"}, {"ip", "10.0.0.2"}, {"login", login}, {"password", password}},
       TerminalFamily::dahua, {.ip = "10.0.0.2", .port = 37777, .body = "admin\r\nпароль"}},
      {"dahua",
       {{"param1", "getdvsstatus"}, {"ip", "10.0.0.2"}, {"login", login}, {"password", password}, {"port", "70000"}},
       TerminalFamily::dahua, {.ip = "10.0.0.2", .port = 37777, .body = "admin\r\nпароль"}},
      {"tank", {{"param1", "getdvsstatus"}, {"ip", "10.0.0.3"}, {"user", login}, {"password", password}},
       TerminalFamily::tank, {.ip = "10.0.0.3", .port = 80, .body = "admin\r\nпароль"}},
      {"tank",
       {{"param1", "getdvsstatus"}, {"ip", "10.0.0.3"}, {"user", login}, {"password", password}, {"port", "http"}},
       TerminalFamily::tank, {.ip = "10.0.0.3", .port = 8090, .body = "admin\r\nпароль"}},
      {"uface", {{"param1", "getdvsstatus"}, {"ip", "10.0.0.4"}, {"password", password}},
       TerminalFamily::uface, {.ip = "10.0.0.4", .port = 8090, .body = "\r\nпароль"}},
      {"uface", {{"param1", "getdvsstatus"}, {"ip", "10.0.0.4"}, {"password", password}, {"port", "8080"}},
       TerminalFamily::uface, {.ip = "10.0.0.4", .port = 8080, .body = "\r\nпароль"}},
      {"hikvision", {{"param1", "initlib"}, {"ip", "10.0.0.1"}, {"port", "8000"}}, TerminalFamily::hikvision,
       {.command = "initlib"}},
      {"dahua", {{"param1", "initlib"}}, TerminalFamily::dahua, {.command = "initlib"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    const std::string id = task_of(send(c.command, c.keys));
    TerminalTask want = c.want;
    // Entries that leave the command empty stand for getdvsstatus; the initlib ones name theirs.
    if (want.command.empty()) want.command = "getdvsstatus";
    want.time = kNow;
    expect_queued(id, c.family, want);
  }
  // No lookup ran: the tables are still missing.
  Attachment db = db_.connect();
  Transaction tr(db);
  Statement q(tr, "SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME LIKE '%BIO_DVS'");
  q.execute();
  EXPECT_FALSE(q.fetch());
}

TEST_F(TerminalCommandsTest, LookupWithoutADatabase) {
  // Set after the server has started, so the failure meets the lookup itself. Hikvision and Tank
  // report it in their brackets, while the other two answer as for an unknown terminal.
  db_down_ = true;
  const ordered_json at = {{"param1", "gettime"}, {"ip", "10.0.0.5"}, {"port", "8000"}};
  EXPECT_EQ(error_of(send("hikvision", at)),
            "unknown hikvision device (ip:10.0.0.5) or controller is unsupported [database error]");
  EXPECT_EQ(error_of(send("tank", at)),
            "unknown tank device (ip:10.0.0.5) or controller is unsupported [database error]");
  EXPECT_EQ(error_of(send("dahua", at)), "unknown Dahua device or controller is unsupported");
  EXPECT_EQ(error_of(send("uface", at)), "unknown Uface device or controller is unsupported");
  // Requests that need no lookup still go through.
  task_of(send("dahua", {{"param1", "initlib"}}));
  // Exactly one task: the initlib request got through and the four failed lookups queued nothing.
  EXPECT_EQ(terminals_.take().size(), 1u);
}

TEST_F(TerminalCommandsTest, FailedTableCreationIsTheCommandsFailure) {
  // An index of that name elsewhere makes the second creation statement fail.
  {
    Attachment db = db_.connect();
    db.autocommit("CREATE TABLE OTHER (A INTEGER)");
    // Firebird index names are unique within a database, so taking this one on another table lets
    // the terminal table be created and makes its index fail.
    db.autocommit("CREATE INDEX HIKVISION_BIO_DVS_IDX1 ON OTHER (A)");
  }
  const ordered_json at = {{"param1", "gettime"}, {"ip", "10.0.0.5"}, {"port", "8000"}};
  const std::string error = error_of(send("hikvision", at));
  // Searching backwards from position 0 can match just at the start, so this checks the prefix and
  // leaves the database's own wording after it open.
  EXPECT_EQ(error.rfind("unknown command #1005 - ", 0), 0u) << error;
  EXPECT_NE(error.find("HIKVISION_BIO_DVS_IDX1"), std::string::npos) << error;
  // The terminal table was made before the failure: the next call finds it.
  EXPECT_EQ(error_of(send("hikvision", at)),
            "unknown hikvision device (ip:10.0.0.5) or controller is unsupported []");
  EXPECT_TRUE(terminals_.take().empty());
}

TEST_F(TerminalCommandsTest, BusCommandIsQueuedForAKnownSerial) {
  // The serial is read as a number, so lower-case 0000abcd finds 0x0000ABCD. The command is the
  // first byte of the data, 1a giving 0x1A, while the body keeps all the data with its letters as
  // the client wrote them.
  const std::string id = task_of(send("cancommand", {{"param1", "0000abcd"}, {"param2", "1a02FF"}}));
  expect_can_task(id, 0x1A, "1a02FF");
}

TEST_F(TerminalCommandsTest, AVersionIsAskedOverIpOrQueuedForAControllerOnABus) {
  EXPECT_EQ(error_of(send("getdvsversion")), "invalid parameters");
  // The 00CA prefix marks a controller on a bus, and the last eight digits are its serial, here
  // the unknown 0000ABCE.
  EXPECT_EQ(error_of(send("getdvsversion", {{"param1", "00CA0000ABCE"}})), "unknown device");
  EXPECT_FALSE(can_tasks_.pop_front());

  const std::string ip = task_of(send("getdvsversion", {{"param1", "000B3A000001"}}));
  {
    // The lock ends with this block, before the next request. The send callback takes the same
    // mutex, so a request that sent something while the test held it would wait for the test, and
    // the test for its answer.
    std::lock_guard lock(sent_mutex_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].id, "000B3A000001");
    // The stamp is computed with the same fixed time and zero offset as in the fixture, so it can
    // be compared as text.
    EXPECT_EQ(sent_[0].payload, "BB00" + packet_stamp({.wall = [] { return kNow; },
                                                        .utc_offset = [](std::chrono::system_clock::time_point) {
                                                          return std::chrono::seconds(0);
                                                        }}));
    EXPECT_EQ(sent_[0].pending_task, ip);
  }
  EXPECT_FALSE(can_tasks_.pop_front());

  // The version query for a bus controller becomes a bus task: 00CA0000ABCD gives serial
  // 0x0000ABCD, and the first byte of FF01 is the command 0xFF.
  expect_can_task(task_of(send("getdvsversion", {{"param1", "00CA0000ABCD"}})), 0xFF, "FF01");
  std::lock_guard lock(sent_mutex_);
  EXPECT_EQ(sent_.size(), 1u) << "nothing over IP for a controller on a bus";
  EXPECT_EQ(pending_.get_dvs_fw.record().guid, ip) << "the bus task is not the pending IP query";
}

}  // namespace
}  // namespace orvalis
