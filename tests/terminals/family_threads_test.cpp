#include "terminals/family_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "gate_worker.h"
#include "temp_dir.h"
#include "terminals/terminal_subsystem.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::decoded_result;
using testing::GateWorker;
using testing::wait_until;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FamilyThreadTest : public ::testing::Test {
 protected:
  TempDir dir;
  Logs service_logs{dir.path(), /*thread_log_on=*/true, false};
  TerminalLogs terminal_logs{dir.path()};
  TaskRegistry tasks;
  TerminalTaskQueue queue;
  std::shared_ptr<GateWorker> gate = std::make_shared<GateWorker>();
  TerminalServices services{.Tasks = tasks, .logs = terminal_logs, .service_logs = service_logs};

  std::unique_ptr<PoolFamilyThread> pool(TerminalThreadKind kind, TerminalFields fields = {},
                                         std::shared_ptr<TerminalWorker> worker = nullptr) {
    if (!worker) worker = gate;
    std::unique_ptr<PoolFamilyThread> thread;
    switch (kind) {
      case TerminalThreadKind::hikvision_isapi:
        thread = std::make_unique<THikvisionISAPIThread>(queue, services, std::move(fields), worker);
        break;
      case TerminalThreadKind::dahua:
        thread = std::make_unique<TDahuaThread>(queue, services, std::move(fields), worker);
        break;
      default:
        thread = std::make_unique<TTankThread>(queue, services, std::move(fields), worker);
        break;
    }
    thread->Start();
    return thread;
  }

  std::string push(const std::string& ip, uint16_t port, const std::string& command = "gettime",
                   const std::string& body = "admin\r\npass", const std::string& sn = "") {
    const std::string id = tasks.new_task(0);
    queue.push_back({.guid = id, .ip = ip, .port = port, .command = command, .body = body, .sn = sn});
    return id;
  }

  bool complete(const std::string& id) { return tasks.find(id)->complete; }

  // The decoded result once the task is complete.
  std::string result_of(const std::string& id) {
    EXPECT_TRUE(wait_until([&] { return complete(id); })) << "task " << id << " did not complete";
    return decoded_result(*tasks.find(id));
  }
};

const TerminalThreadKind kPoolKinds[] = {TerminalThreadKind::hikvision_isapi, TerminalThreadKind::dahua,
                                         TerminalThreadKind::tank};

TEST_F(FamilyThreadTest, SecondTaskForABusyTerminalIsRefusedWhileAnotherPortRuns) {
  for (const TerminalThreadKind kind : kPoolKinds) {
    const std::string prefix(result_prefix(kind));
    SCOPED_TRACE(prefix);
    gate = std::make_shared<GateWorker>();
    auto thread = pool(kind);
    const std::string first = push("10.0.0.1", 8000);
    ASSERT_TRUE(gate->wait_started(1));
    const std::string again = push("10.0.0.1", 8000);
    EXPECT_EQ(result_of(again), prefix + "Device is already busy");
    EXPECT_EQ(tasks.find(again)->params, "");
    EXPECT_FALSE(complete(first));
    // Another port of the same address is another terminal.
    const std::string other_port = push("10.0.0.1", 8001);
    ASSERT_TRUE(gate->wait_started(2));
    EXPECT_EQ(gate->running(), 2);
    gate->release_all();
    EXPECT_EQ(result_of(first), "ok");
    EXPECT_EQ(result_of(other_port), "ok");
    EXPECT_EQ(gate->started().size(), 2u);
  }
}

TEST_F(FamilyThreadTest, TwentyFirstTaskFindsNoFreeThreadAndAFinishedSlotIsReused) {
  auto thread = pool(TerminalThreadKind::tank);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(push("10.0.1." + std::to_string(i), 8090));
  ASSERT_TRUE(gate->wait_started(20));
  EXPECT_EQ(thread->running_workers(), 20u);
  EXPECT_EQ(result_of(push("10.0.2.1", 8090)), "tank_error: No free threads");

  gate->release(ids[5]);
  EXPECT_EQ(result_of(ids[5]), "ok");
  ASSERT_TRUE(wait_until([&] { return thread->running_workers() == 19; }));
  ids.push_back(push("10.0.2.1", 8090));
  ASSERT_TRUE(gate->wait_started(21));
  // Slots in task order, and the freed slot 5 for the last one.
  std::map<std::string, size_t> slot_of;
  for (const TerminalJob& job : gate->started()) slot_of[job.guid] = job.threadID;
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(slot_of[ids[i]], i);
  EXPECT_EQ(slot_of[ids[20]], 5u);
  gate->release_all();
}

TEST_F(FamilyThreadTest, FinishedWorkerForTheSameTerminalDoesNotMakeItBusy) {
  auto thread = pool(TerminalThreadKind::dahua);
  const std::string first = push("10.0.0.1", 37777);
  ASSERT_TRUE(gate->wait_started(1));
  gate->release(first);
  EXPECT_EQ(result_of(first), "ok");
  ASSERT_TRUE(wait_until([&] { return thread->running_workers() == 0; }));
  const std::string second = push("10.0.0.1", 37777);
  ASSERT_TRUE(gate->wait_started(2));
  gate->release(second);
  EXPECT_EQ(result_of(second), "ok");
}

TEST_F(FamilyThreadTest, CredentialCheckOfTheFamilyThread) {
  struct Case {
    TerminalThreadKind kind;
    std::string command;
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {TerminalThreadKind::tank, "gettime", "admin\r\npass", "ok"},
      {TerminalThreadKind::tank, "gettime", "admin", "tank_error: incorrect login or password"},
      {TerminalThreadKind::tank, "gettime", "\r\npass", "tank_error: incorrect login or password"},
      {TerminalThreadKind::tank, "getdvsstatus", "admin\r\n", "tank_error: incorrect login or password"},
      {TerminalThreadKind::tank, "initlib", "", "tank_error: incorrect login or password"},
      {TerminalThreadKind::hikvision_isapi, "gettime", "admin\r\n\r\np3", "lib_error_ISAPI: incorrect login or password"},
      {TerminalThreadKind::hikvision_isapi, "initlib", "", "ok"},
      {TerminalThreadKind::hikvision_isapi, "gettime", "admin\r\npass", "ok"},
      {TerminalThreadKind::dahua, "gettime", "", "ok"},  // the Dahua worker judges for itself
  };
  gate->release_all();
  for (const Case& c : cases) {
    auto thread = pool(c.kind);
    const std::string id = push("10.0.0.1", 80, c.command, c.body);
    EXPECT_EQ(result_of(id), c.result) << result_prefix(c.kind) << c.command << " " << c.body;
  }
}

TEST_F(FamilyThreadTest, WorkerGetsTheRecordAndTheThreadFields) {
  const TerminalFields fields{.db_name = "cbase", .dbg_name = "gbase", .db_lib = "lib", .db_pass = "pw", .debuglog = true};
  auto thread = pool(TerminalThreadKind::dahua, fields);
  gate->release_all();
  const std::string id = push("10.0.0.7", 37777, "adduser", "admin\r\npass\r\n42\r\n0011", "SN7");
  EXPECT_EQ(result_of(id), "ok");
  EXPECT_EQ(testing::decoded_params(*tasks.find(id)), "10.0.0.7");
  const TerminalJob job = gate->started().at(0);
  EXPECT_EQ(job.guid, id);
  EXPECT_EQ(job.command, "adduser");
  EXPECT_EQ(job.ip, "10.0.0.7");
  EXPECT_EQ(job.port, 37777);
  EXPECT_EQ(job.user_login, "admin");
  EXPECT_EQ(job.user_password, "pass");
  EXPECT_EQ(job.param3, "42");
  EXPECT_EQ(job.param4, "0011");
  EXPECT_EQ(job.terminal_sn, "SN7");
  EXPECT_EQ(job.threadID, 0u);
  EXPECT_EQ(job.fields.db_name, "cbase");
  EXPECT_EQ(job.fields.dbg_name, "gbase");
  EXPECT_EQ(job.fields.db_lib, "lib");
  EXPECT_EQ(job.fields.db_pass, "pw");
  EXPECT_TRUE(job.fields.debuglog);
}

TEST_F(FamilyThreadTest, StartLinesInTheFamilyLogWhileDebugLogIsOn) {
  struct Case {
    TerminalThreadKind kind;
    bool debuglog;
    const char* file;  // nullptr: no family log is written
  };
  const Case cases[] = {
      {TerminalThreadKind::hikvision_isapi, true, "HikvisionISAPI.log"},
      {TerminalThreadKind::dahua, true, "dahua.log"},
      {TerminalThreadKind::tank, true, nullptr},
      {TerminalThreadKind::hikvision_isapi, false, nullptr},
      {TerminalThreadKind::dahua, false, nullptr},
  };
  gate->release_all();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(result_prefix(c.kind)) + (c.debuglog ? " debuglog" : ""));
    for (const char* name : {"HikvisionISAPI.log", "dahua.log", "Tank.log"}) std::filesystem::remove(dir.path() / name);
    {
      auto thread = pool(c.kind, {.debuglog = c.debuglog});
      EXPECT_EQ(result_of(push("10.0.0.3", 80, "restart")), "ok");
      // The thread's start line is in the thread log.
      const std::string start_line =
          "[" + thread->ClassName() + "][" + std::to_string(thread->ThreadId()) + "]\r\n";
      EXPECT_NE(read_file(dir.path() / "threads.log").find(start_line), std::string::npos) << start_line;
    }
    for (const char* name : {"HikvisionISAPI.log", "dahua.log", "Tank.log"}) {
      const std::string text = read_file(dir.path() / name);
      if (c.file != nullptr && std::string(name) == c.file) {
        EXPECT_NE(text.find("] start thread [0][restart][10.0.0.3]\r\n"), std::string::npos) << text;
      } else {
        EXPECT_EQ(text, "") << name;
      }
    }
  }
}

TEST_F(FamilyThreadTest, RecordWithoutTaskIdIsSkipped) {
  gate->release_all();
  auto thread = pool(TerminalThreadKind::tank);
  queue.push_back({.guid = "", .ip = "10.0.0.1", .port = 80, .command = "gettime", .body = "a\r\nb"});
  const std::string id = push("10.0.0.1", 80);
  EXPECT_EQ(result_of(id), "ok");
  EXPECT_EQ(gate->started().size(), 1u);
}

// Fails the tasks whose command is "fail" (with a std::exception) or "fail42"
// (with something else), and completes the others with "ok".
struct FailingWorker : TerminalWorker {
  void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token&) override {
    if (job.command == "fail") {
      settaskresult(services.Tasks, job.guid, "process", "0001");
      throw std::runtime_error("terminal went away");
    }
    if (job.command == "fail42") throw 42;
    settaskresult(services.Tasks, job.guid, "ok", "");
  }
};

TEST_F(FamilyThreadTest, FailedWorkerCompletesItsTaskInTheFamilysWordsAndTheFamilyGoesOn) {
  struct Case {
    TerminalThreadKind kind;
    const char* logged;  // the start of the line in system.log
  };
  const Case cases[] = {
      {TerminalThreadKind::hikvision_sdk, "ERROR [THikvisionThread]["},
      {TerminalThreadKind::hikvision_isapi, "TRM ERROR: [THikvisionISAPIExecThread]["},
      {TerminalThreadKind::dahua, "TRM ERROR: [TDahuaExecThread]["},
      {TerminalThreadKind::tank, "TRM ERROR: [TTankExecThread]["},
      {TerminalThreadKind::uface, "ERROR [TUfaceThread]["},
  };
  const auto worker = std::make_shared<FailingWorker>();
  for (const Case& c : cases) {
    const std::string prefix(result_prefix(c.kind));
    SCOPED_TRACE(prefix + c.logged);
    std::filesystem::remove(dir.path() / "system.log");
    std::unique_ptr<ServiceThread> thread;
    PoolFamilyThread* pool_thread = nullptr;
    switch (c.kind) {
      case TerminalThreadKind::hikvision_sdk:
        thread = std::make_unique<THikvisionThread>(queue, services, TerminalFields{}, worker);
        thread->Start();
        break;
      case TerminalThreadKind::uface:
        thread = std::make_unique<TUfaceThread>(queue, services, TerminalFields{}, worker);
        thread->Start();
        break;
      default:
        pool_thread = pool(c.kind, {}, worker).release();
        thread.reset(pool_thread);
        break;
    }
    const std::string failed = push("10.0.0.1", 80, "fail");
    // Its progress report counts as complete too; the failure text replaces it.
    EXPECT_TRUE(wait_until([&] { return decoded_result(*tasks.find(failed)) == prefix + "terminal went away"; }))
        << decoded_result(*tasks.find(failed));
    EXPECT_EQ(tasks.find(failed)->params, "");
    EXPECT_EQ(result_of(push("10.0.0.2", 80, "fail42")), prefix + "int");
    ASSERT_TRUE(wait_until([&] {
      const std::string log = read_file(dir.path() / "system.log");
      // Two pool workers may log in either order.
      return log.find(std::string(c.logged)) != std::string::npos && log.find("] int\r\n") != std::string::npos &&
             log.find("] terminal went away\r\n") != std::string::npos;
    })) << read_file(dir.path() / "system.log");
    // The failed workers have freed their slots; the family serves on.
    if (pool_thread != nullptr) {
      EXPECT_TRUE(wait_until([&] { return pool_thread->running_workers() == 0; }));
    }
    EXPECT_EQ(result_of(push("10.0.0.1", 80, "gettime")), "ok");
    EXPECT_FALSE(thread->Finished());
  }
}

TEST_F(FamilyThreadTest, StopEndsThePoolAndItsRunningWorkersPromptly) {
  for (const TerminalThreadKind kind : kPoolKinds) {
    gate = std::make_shared<GateWorker>();
    auto thread = pool(kind);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(push("10.0.0." + std::to_string(i), 80));
    ASSERT_TRUE(gate->wait_started(3));
    thread->Terminate();
    EXPECT_TRUE(thread->WaitFor(10s));
    // Each worker saw the stop before the family thread ended.
    EXPECT_EQ(gate->running(), 0);
    for (const std::string& id : ids) EXPECT_EQ(decoded_result(*tasks.find(id)), "stopped");
  }
}

TEST_F(FamilyThreadTest, SequentialFamilyRunsOneTaskAtATimeInOrder) {
  TUfaceThread thread(queue, services, {}, gate);
  thread.Start();
  // The same terminal twice and another one: no busy check, no pool.
  const std::string a = push("10.0.0.1", 8090);
  const std::string b = push("10.0.0.1", 8090);
  const std::string c = push("10.0.0.2", 8090);
  ASSERT_TRUE(gate->wait_started(1));
  EXPECT_EQ(queue.size(), 2u);  // the others wait in the queue meanwhile
  gate->release(a);
  ASSERT_TRUE(gate->wait_started(2));
  EXPECT_EQ(result_of(a), "ok");
  EXPECT_EQ(gate->running(), 1);
  gate->release(b);
  ASSERT_TRUE(gate->wait_started(3));
  gate->release(c);
  EXPECT_EQ(result_of(c), "ok");
  const auto started = gate->started();
  EXPECT_EQ(started[0].guid, a);
  EXPECT_EQ(started[1].guid, b);
  EXPECT_EQ(started[2].guid, c);
}

TEST_F(FamilyThreadTest, StopEndsASequentialFamilyDuringItsTask) {
  THikvisionThread thread(queue, services, {}, gate);
  thread.Start();
  const std::string id = push("10.0.0.1", 8000);
  ASSERT_TRUE(gate->wait_started(1));
  thread.Terminate();
  EXPECT_TRUE(thread.WaitFor(10s));
  EXPECT_EQ(decoded_result(*tasks.find(id)), "stopped");
}

TEST_F(FamilyThreadTest, WithoutAWorkerEveryFamilySaysItDoesNotSupport) {
  struct Case {
    TerminalThreadKind kind;
    TerminalFamily family;
    std::string result;
  };
  const Case cases[] = {
      {TerminalThreadKind::hikvision_sdk, TerminalFamily::hikvision, "lib_error: do not support"},
      {TerminalThreadKind::hikvision_isapi, TerminalFamily::hikvision, "lib_error_ISAPI: do not support"},
      {TerminalThreadKind::dahua, TerminalFamily::dahua, "lib_error: do not support"},
      {TerminalThreadKind::tank, TerminalFamily::tank, "tank_error: do not support"},
      {TerminalThreadKind::uface, TerminalFamily::uface, "uface_error: do not support"},
  };
  TerminalSubsystem terminals(dir.path());
  for (const Case& c : cases) {
    auto thread = terminals.make_thread(c.kind, tasks, service_logs, {});
    thread->Start();
    const std::string id = tasks.new_task(0);
    terminals.queues().enqueue(c.family, {.guid = id, .ip = "10.0.0.1", .port = 80, .command = "gettime",
                                          .body = "admin\r\npass"});
    EXPECT_EQ(result_of(id), c.result);
    EXPECT_EQ(tasks.find(id)->params, "");
  }
}

TEST_F(FamilyThreadTest, ServicePartsMakeTheFamilyThreads) {
  TerminalSubsystem terminals(dir.path());
  ServiceParts parts;
  terminals.add_parts(parts);
  ServiceOptions options;
  options.program_folder = dir.path();
  ZUDOZirove service(std::move(options), parts);
  const std::pair<ServiceParts::Thread ServiceParts::*, const char*> factories[] = {
      {&ServiceParts::THikvisionThread, "THikvisionThread"},
      {&ServiceParts::THikvisionISAPIThread, "THikvisionISAPIThread"},
      {&ServiceParts::TTankThread, "TTankThread"},
      {&ServiceParts::TDahuaThread, "TDahuaThread"},
      {&ServiceParts::TUfaceThread, "TUfaceThread"},
  };
  for (const auto& [factory, name] : factories) {
    auto thread = (parts.*factory)(service);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->ClassName(), name);
  }
  // The service's task service is the subsystem's queues.
  auto tank = parts.TTankThread(service);
  tank->Start();
  const std::string id = service.Tasks.new_task(0);
  parts.terminal_tasks->enqueue(TerminalFamily::tank, {.guid = id, .ip = "10.0.0.1", .port = 80,
                                                       .command = "gettime", .body = "a\r\nb"});
  EXPECT_TRUE(wait_until([&] { return service.Tasks.find(id)->complete; }));
  EXPECT_EQ(decoded_result(*service.Tasks.find(id)), "tank_error: do not support");
}

// A worker whose steps around the turns fail; it counts its turns.
class FailingHooksWorker : public TerminalWorker {
 public:
  void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token&) override {
    settaskresult(services.Tasks, job.guid, "ok", "");
  }
  void family_start(const TerminalServices&, const TerminalFields&) override { throw std::runtime_error("no switch"); }
  void family_idle(const TerminalServices&, const TerminalFields&) override {
    if (++turns == 1) throw std::runtime_error("load went wrong");
  }
  void family_end(const TerminalServices&) override { ended = true; }
  std::chrono::milliseconds idle_period() const override { return std::chrono::milliseconds(1); }

  std::atomic<int> turns{0};
  std::atomic<bool> ended{false};
};

TEST_F(FamilyThreadTest, FailuresAroundTheTurnsOfASequentialFamilyAreLoggedAndItGoesOn) {
  const auto worker = std::make_shared<FailingHooksWorker>();
  {
    THikvisionThread thread(queue, services, TerminalFields{}, worker);
    thread.Start();
    EXPECT_TRUE(testing::wait_until([&] { return worker->turns >= 3; })) << "turns come without tasks too";
    EXPECT_EQ(result_of(push("10.0.0.1", 80)), "ok");
    const std::string log = read_file(dir.path() / "system.log");
    EXPECT_NE(log.find("] no switch\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] load went wrong\r\n"), std::string::npos) << log;
  }
  EXPECT_TRUE(worker->ended) << "the end of the run is the worker's to know";
}

}  // namespace
}  // namespace orvalis
