#pragma once
// The terminal family threads. Each serves its family's task queue, first in,
// first out, and completes every task it takes: through the family's worker,
// or at once with the family's result prefix and the reason it was refused.
//
//  - Pool families (THikvisionISAPIThread, TDahuaThread, TTankThread) hand
//    each task to a worker thread of a pool of 20, at most one per terminal
//    address and port, and take the next task at once.
//  - Sequential families (THikvisionThread, TUfaceThread) run each task in
//    the family thread itself and pause 100 ms after it.
//
// A worker that fails (throws) has its task completed with the family's
// prefix and the failure's message. A pool worker's thread ends and the
// failure goes to its termination handler; a sequential family logs it to
// system.log and serves its next task.
//
// What a task does on the terminal is the business of the family's
// TerminalWorker; without one, every task completes with the family's prefix
// and "do not support", so no client waits for ever.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/fb.h"
#include "core/logs.h"
#include "core/service_thread.h"
#include "core/tasks.h"
#include "terminals/task_queues.h"
#include "terminals/terminal_logs.h"

namespace orvalis {

// Only one of the two Hikvision kinds runs in a service run; both serve the
// Hikvision queue.
enum class TerminalThreadKind { hikvision_sdk, hikvision_isapi, dahua, tank, uface };

// "lib_error: ", "lib_error_ISAPI: ", "lib_error: ", "tank_error: ", "uface_error: ".
std::string_view result_prefix(TerminalThreadKind kind);

// The private connections of a worker's database steps. `cbase` and `gbase`
// give a new connection to CBASE.FDB and GBASE.FDB (under DBConnectLock,
// with the service's current password) or nullptr or a throw when that
// failed; `release` lets one go. Empty functions: no database.
struct TerminalDatabases {
  std::function<std::unique_ptr<Attachment>()> cbase{};
  std::function<std::unique_ptr<Attachment>()> gbase{};
  std::function<void(std::unique_ptr<Attachment>)> release{};
};

// What the start-up gives a family thread, copied into each of its jobs.
struct TerminalFields {
  std::string db_name{};   // connection string of CBASE.FDB
  std::string dbg_name{};  // connection string of GBASE.FDB
  std::string db_lib{};    // path of the Firebird client library
  std::string db_pass{};   // the database password at start-up
  bool debuglog = false;   // the family's detailed log is on (pool families)
  TerminalDatabases databases{};
};

// One task as a worker receives it.
struct TerminalJob {
  std::string guid{};
  std::string command{};
  std::string ip{};
  uint16_t port = 0;
  std::string user_login{};     // body line 1
  std::string user_password{};  // body line 2
  std::string param3{};         // body line 3
  std::string param4{};         // body line 4
  std::string terminal_sn{};    // Dahua: the terminal's serial number
  size_t body_lines = 0;        // how many lines the body had
  size_t threadID = 0;          // the pool slot, 0 to 19; 0 in the sequential families
  TerminalFields fields{};
};

// The job of a queued record. The body's lines give line 4 when there are
// more than 3, line 3 when more than 2, and login and password only when
// there are more than 1: with a single line both stay empty.
TerminalJob terminal_job(const TerminalTask& task, const TerminalFields& fields);

// What workers reach of the service.
struct TerminalServices {
  TaskRegistry& Tasks;
  TerminalLogs& logs;
  Logs& service_logs;  // ThreadLog, MainLog
};

class TerminalWorker {
 public:
  virtual ~TerminalWorker() = default;
  // Carries out one task and completes it through settaskresult (progress
  // reports, then the final result). Returns soon after `stop` is requested.
  // Pool families call it on several threads at once, one task each.
  virtual void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) = 0;

  // The family thread's own share, for a family whose thread owns something
  // its workers use (a vendor library). All are called on the family thread;
  // family_end comes after every worker has ended. A sequential family logs a
  // failure of one and goes on.
  //
  // When the family thread starts.
  virtual void family_start(const TerminalServices& /*services*/, const TerminalFields& /*fields*/) {}
  // Before a task goes to the pool: true when the family thread has
  // completed it itself.
  virtual bool family_answer(const TerminalJob& /*job*/, const TerminalServices& /*services*/) { return false; }
  // How long the family thread waits for a task before it calls family_idle;
  // zero: until a task comes.
  virtual std::chrono::milliseconds idle_period() const { return std::chrono::milliseconds::zero(); }
  // A pool family calls it when a wait ended without a task, a sequential one
  // after every turn, the turns with a task included.
  virtual void family_idle(const TerminalServices& /*services*/, const TerminalFields& /*fields*/) {}
  // After every worker of the family has ended.
  virtual void family_end(const TerminalServices& /*services*/) {}
};

// Completes every task with `prefix` and "do not support".
class UnsupportedWorker : public TerminalWorker {
 public:
  explicit UnsupportedWorker(std::string_view prefix) : prefix_(prefix) {}
  void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) override;

 private:
  const std::string prefix_;
};

class PoolFamilyThread : public ServiceThread {
 public:
  static constexpr size_t kSlots = 20;

  ~PoolFamilyThread() override;

  // Workers that have not finished yet.
  size_t running_workers() const;

 protected:
  enum class CredentialCheck { none, always, except_initlib };
  struct Family {
    std::string_view exec_class;  // class name of the workers
    std::string_view prefix;
    CredentialCheck check;
    // Where "start thread [slot][command][ip]" goes while debuglog is on;
    // nullptr: nowhere.
    void (TerminalLogs::*start_log)(std::string_view) noexcept;
  };

  PoolFamilyThread(std::string class_name, Family family, TerminalTaskQueue& queue, TerminalServices services,
                   TerminalFields fields, std::shared_ptr<TerminalWorker> worker);

  void Execute(std::stop_token stop) override;

 private:
  class Exec;

  void handle(const TerminalTask& task);
  void reject(const std::string& guid, std::string_view reason);
  void stop_workers();

  const Family family_;
  TerminalTaskQueue& queue_;
  const TerminalServices services_;
  const TerminalFields fields_;
  const std::shared_ptr<TerminalWorker> worker_;

  // Changed by the family thread only; the lock lets others count.
  mutable std::mutex slots_mutex_;
  std::array<std::unique_ptr<Exec>, kSlots> slots_;
};

class SequentialFamilyThread : public ServiceThread {
 public:
  static constexpr std::chrono::milliseconds kTurnPause{100};

  ~SequentialFamilyThread() override;

 protected:
  SequentialFamilyThread(std::string class_name, std::string_view prefix, TerminalTaskQueue& queue,
                         TerminalServices services, TerminalFields fields, std::shared_ptr<TerminalWorker> worker);

  void Execute(std::stop_token stop) override;

 private:
  const std::string_view prefix_;
  TerminalTaskQueue& queue_;
  const TerminalServices services_;
  const TerminalFields fields_;
  const std::shared_ptr<TerminalWorker> worker_;
};

// A worker of nullptr gives the family's UnsupportedWorker.

class THikvisionThread final : public SequentialFamilyThread {
 public:
  THikvisionThread(TerminalTaskQueue& queue, TerminalServices services, TerminalFields fields,
                   std::shared_ptr<TerminalWorker> worker = nullptr);
};

class THikvisionISAPIThread final : public PoolFamilyThread {
 public:
  THikvisionISAPIThread(TerminalTaskQueue& queue, TerminalServices services, TerminalFields fields,
                        std::shared_ptr<TerminalWorker> worker = nullptr);
};

class TDahuaThread final : public PoolFamilyThread {
 public:
  TDahuaThread(TerminalTaskQueue& queue, TerminalServices services, TerminalFields fields,
               std::shared_ptr<TerminalWorker> worker = nullptr);
};

class TTankThread final : public PoolFamilyThread {
 public:
  TTankThread(TerminalTaskQueue& queue, TerminalServices services, TerminalFields fields,
              std::shared_ptr<TerminalWorker> worker = nullptr);
};

class TUfaceThread final : public SequentialFamilyThread {
 public:
  TUfaceThread(TerminalTaskQueue& queue, TerminalServices services, TerminalFields fields,
               std::shared_ptr<TerminalWorker> worker = nullptr);
};

}  // namespace orvalis
