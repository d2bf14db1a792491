// The terminal commands end to end: a client of the JSON API queues terminal
// tasks, the family threads carry them out, and the client polls "gettask"
// for the results.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../api/raw_http.h"
#include "api/commands.h"
#include "api/json_server.h"
#include "gate_worker.h"
#include "installation_db.h"
#include "temp_dir.h"
#include "terminals/terminal_subsystem.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::GateWorker;
using testing::wait_until;

// Builds the whole chain in one process: a JSON server on loopback, the command handlers, the
// subsystem's queues and the family threads, all sharing one TaskRegistry. Each test calls start
// first, because server, terminals and key are empty until then.
class TerminalApiTest : public ::testing::Test {
 protected:
  // Starts only the listed thread kinds. A test passes its own workers to control how jobs run;
  // with the default set, the tasks here end as "do not support".
  void start(const std::vector<TerminalThreadKind>& kinds, TerminalWorkers workers = {}) {
    terminals = std::make_unique<TerminalSubsystem>(home.path(), std::move(workers));
    for (const TerminalThreadKind kind : kinds) {
      threads.push_back(terminals->make_thread(kind, tasks, logs, {}));
      threads.back()->Start();
    }
    // Each open makes a new attachment to the test database, and release destroys it.
    MainDb db{.open = [this] { return std::make_unique<Attachment>(installation.main()); },
              .release = [](std::unique_ptr<Attachment> db) { db.reset(); }};
    // Port 0 lets the system pick a free port, which send then reads from server->port().
    server = std::make_unique<JsonApiServer>(JsonApiContext{.logs = logs, .Tasks = tasks, .sessions = sessions, .db = db},
                                             JsonApiEndpoint{.address = "127.0.0.1", .port = 0});
    // The commands are registered before activate, so the first request already finds them.
    commands::add_terminal_commands(server->api(),
                                    {.tables = tables, .terminals = terminals->queues(), .can_tasks = can_tasks});
    server->activate();
    key = sessions.login({.login = "admin", .ip = "127.0.0.1", .accesstype = 1, .client = "c", .uniqueid = "u"}, {})
              .key;
  }

  // Merges the caller's keys into the request after command and accesskey. A reply that is not
  // JSON makes parse throw, which fails the test.
  nlohmann::json send(const std::string& command, const ordered_json& keys) {
    ordered_json request{{"command", command}, {"accesskey", key}};
    request.update(keys);
    return nlohmann::json::parse(testing::body_of(testing::exchange(server->port(), testing::post(request.dump()))));
  }

  // The id of the queued task; empty (after a failure) when the command was refused.
  std::string queue(const std::string& command, const ordered_json& keys) {
    const nlohmann::json answer = send(command, keys);
    EXPECT_EQ(answer.value("answer", ""), "task") << answer.dump();
    return answer.contains("params") ? answer["params"][0].get<std::string>() : "";
  }

  // "gettask" as the client reads it: result and params decoded from Base64
  // of CP1251; the result stays empty while the task runs.
  struct Result {
    std::string result{};
    std::string params{};
  };
  Result gettask(const std::string& id) {
    const nlohmann::json answer = send("gettask", {{"param1", id}});
    EXPECT_EQ(answer.value("success", -1), 1) << answer.dump();
    Result r{.result = cp1251_to_utf8(base64decode(answer.value("answer", "")))};
    if (answer.contains("params")) r.params = cp1251_to_utf8(base64decode(answer["params"][0].get<std::string>()));
    return r;
  }
  // Polls until the task has a result.
  Result completed(const std::string& id) {
    Result r;
    // Each poll overwrites r, so the caller gets the answer that ended the wait. After a timeout
    // the expectation fails and r.result is still empty.
    EXPECT_TRUE(wait_until([&] { return !(r = gettask(id)).result.empty(); })) << id;
    return r;
  }

  // The prefix is joined into the SQL because a table name cannot be a bound parameter; the values
  // are bound. Without sn the column gets NULL.
  void add_terminal(const std::string& prefix, const char* ip, int port, const char* sn = nullptr) {
    Attachment db = installation.main();
    db.autocommit("INSERT INTO " + prefix +
                      "_BIO_DVS (IP, NAME, PORT, LOGIN, PASS, SN, DVS) VALUES (:ip, 'gate', :port, 'admin', 'pw', "
                      ":sn, '001122334455')",
                  {{"ip", ip}, {"port", port}, {"sn", sn ? DbValue(sn) : DbValue(nullptr)}});
  }

  // Members are destroyed in reverse order. The installation, logs, registry and queues therefore
  // outlive the server and threads that use them, and home must precede logs, which takes its
  // path.
  testing::Installation installation;
  TempDir home;
  Logs logs{home.path(), false, false};
  TaskRegistry tasks;
  ApiSessions sessions;
  TerminalTables tables;
  CanTaskQueue can_tasks;
  std::unique_ptr<TerminalSubsystem> terminals;
  std::vector<std::unique_ptr<ServiceThread>> threads;
  std::unique_ptr<JsonApiServer> server;  // goes first, then the threads
  std::string key;
};

TEST_F(TerminalApiTest, EachFamilyCompletesItsTasks) {
  start({TerminalThreadKind::hikvision_isapi, TerminalThreadKind::dahua, TerminalThreadKind::tank,
         TerminalThreadKind::uface});
  struct Case {
    const char* command;
    const char* prefix;  // of the tables
    const char* ip;
    int port;
    const char* sn;
    const char* result;
  };
  const Case cases[] = {
      {"hikvision", "HIKVISION", "10.0.0.5", 8000, nullptr, "lib_error_ISAPI: do not support"},
      {"dahua", "DAHUA", "10.0.0.7", 37777, "DSN7", "lib_error: do not support"},
      {"tank", "TANK", "10.0.0.6", 8090, nullptr, "tank_error: do not support"},
      {"uface", "UFACE", "10.0.0.9", 8090, nullptr, "uface_error: do not support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ordered_json keys = {{"param1", "gettime"}, {"ip", c.ip}, {"port", std::to_string(c.port)}};
    // The installation has no vendor tables: the first command makes them.
    const nlohmann::json refused = send(c.command, keys);
    EXPECT_EQ(refused.value("success", -1), 0) << refused.dump();
    // The insert has to follow the refused command, since the table does not exist before it. With
    // the row in place, the same keys are accepted and give a task id.
    add_terminal(c.prefix, c.ip, c.port, c.sn);
    const std::string id = queue(c.command, keys);
    const Result r = completed(id);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.params, "");
  }
}

TEST_F(TerminalApiTest, HikvisionThroughTheSdkRunsInTheFamilyThread) {
  // Only the SDK thread runs here, hence the prefix "lib_error" and not the "lib_error_ISAPI" of
  // the ISAPI thread. No terminal row or address is needed for this command.
  start({TerminalThreadKind::hikvision_sdk});
  const std::string id = queue("hikvision", {{"param1", "initlib"}});
  EXPECT_EQ(completed(id).result, "lib_error: do not support");
}

TEST_F(TerminalApiTest, BusyTerminalAndFullPool) {
  auto gate = std::make_shared<GateWorker>();
  start({TerminalThreadKind::tank}, {.tank = gate});
  // The request carries its own credentials, so no terminal row is inserted. User and password
  // travel as Base64 and reach the worker decoded; the missing port becomes 80, as the last checks
  // show.
  const auto status = [](const std::string& ip) {
    return ordered_json{{"param1", "getdvsstatus"}, {"ip", ip}, {"user", "YWRtaW4="}, {"password", "cHc="}};
  };
  const std::string first = queue("tank", status("10.0.0.1"));
  // The first job must be inside the worker before the second is queued, or the address might not
  // be busy yet.
  ASSERT_TRUE(gate->wait_started(1));
  EXPECT_EQ(completed(queue("tank", status("10.0.0.1"))).result, "tank_error: Device is already busy");
  EXPECT_EQ(gettask(first).result, "");  // still running

  std::vector<std::string> ids{first};
  // Addresses 2 to 20 join the first job, which makes 20 running at once. The refused duplicate
  // never reached the gate, so it is not among the 20 starts. The next address, 21, then finds no
  // free thread.
  for (int i = 2; i <= 20; ++i) ids.push_back(queue("tank", status("10.0.0." + std::to_string(i))));
  ASSERT_TRUE(gate->wait_started(20));
  EXPECT_EQ(completed(queue("tank", status("10.0.0.21"))).result, "tank_error: No free threads");

  gate->release_all();
  for (size_t i = 0; i < ids.size(); ++i) {
    const Result r = completed(ids[i]);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.params, "10.0.0." + std::to_string(i + 1));  // the gate reports the address
  }
  EXPECT_EQ(gate->started()[0].user_login, "admin");
  EXPECT_EQ(gate->started()[0].user_password, "pw");
  EXPECT_EQ(gate->started()[0].port, 80);
}

TEST_F(TerminalApiTest, ATaskWhoseWorkerFailsEndsWithTheFamilysFailureText) {
  // The exception leaves run on purpose: its text must come back behind the family's prefix, and
  // the client must not be left polling.
  struct Failing : TerminalWorker {
    void run(const TerminalJob&, const TerminalServices&, const std::stop_token&) override {
      throw std::runtime_error("library crashed");
    }
  };
  const auto failing = std::make_shared<Failing>();
  start({TerminalThreadKind::hikvision_sdk, TerminalThreadKind::tank, TerminalThreadKind::uface},
        {.hikvision_sdk = failing, .tank = failing, .uface = failing});
  const ordered_json status = {{"param1", "getdvsstatus"}, {"ip", "10.0.0.1"}, {"login", "YQ=="},
                               {"user", "YQ=="}, {"password", "cA=="}};
  // Twice each: the family still serves its queue after a failure.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(completed(queue("hikvision", status)).result, "lib_error: library crashed");
    EXPECT_EQ(completed(queue("tank", status)).result, "tank_error: library crashed");
    EXPECT_EQ(completed(queue("uface", status)).result, "uface_error: library crashed");
  }
}

TEST_F(TerminalApiTest, StopEndsFamilyThreadsAndWorkersPromptly) {
  auto gate = std::make_shared<GateWorker>();
  start({TerminalThreadKind::hikvision_isapi, TerminalThreadKind::dahua, TerminalThreadKind::tank,
         TerminalThreadKind::uface},
        {.hikvision_isapi = gate, .dahua = gate, .tank = gate, .uface = gate});
  const ordered_json status = {{"param1", "getdvsstatus"}, {"ip", "10.0.0.1"}, {"login", "YQ=="},
                               {"user", "YQ=="}, {"password", "cA=="}};
  std::vector<std::string> ids;
  for (const char* command : {"hikvision", "dahua", "tank", "uface"}) ids.push_back(queue(command, status));
  ASSERT_TRUE(gate->wait_started(4));
  // The server stops first, so no new request arrives during the shutdown. All threads are told to
  // end before the first wait, which lets them stop side by side. The gate is never released, so
  // only the stop can end the jobs.
  server->deactivate();
  for (auto& t : threads) t->Terminate();
  for (auto& t : threads) EXPECT_TRUE(t->WaitFor(10s)) << t->ClassName();
  EXPECT_EQ(gate->running(), 0);
  // Read straight from the registry, since the server no longer answers "gettask".
  for (const std::string& id : ids) EXPECT_EQ(testing::decoded_result(*tasks.find(id)), "stopped");
}

}  // namespace
}  // namespace orvalis
