#pragma once
// The sync supervisor TAsyncThread: one thread that walks the device cache
// pass after pass, decides per controller whether its access data or its
// events have to move, and starts an upload worker in a slot of
// UpdateThreadPool for each controller that needs one. It fills empty slots,
// reuses those of finished workers and replaces a worker that has run for
// more than 360 s. It also keeps the two inputs of the decision fresh: the
// highest change-journal id and the full-upload requests stored in FB_DVS.
//
// Locks: the device cache's, the pool's and the figures' are each taken
// alone, for one short read or change, and never across a pause, a worker's
// end or the database.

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

#include "controllers/device_cache.h"
#include "core/db_connections.h"
#include "core/fb.h"
#include "core/logs.h"
#include "core/service_thread.h"
#include "sync/full_upload.h"
#include "sync/journal_run.h"
#include "sync/update_pool.h"
#include "sync/worker_connections.h"

namespace orvalis {

class ControllerLink;
class ZUDOZirove;

// Check-points of the supervisor in UpdTPSection.
inline constexpr uint8_t SECTION_COUNT_BUSY = 70;
inline constexpr uint8_t SECTION_REMOVED_WORKER = 71;
inline constexpr uint8_t SECTION_SERVING_WORKER = 72;
inline constexpr uint8_t SECTION_CREATE_WORKER = 75;
inline constexpr uint8_t SECTION_SLOT_CHECK = 80;
inline constexpr uint8_t SECTION_SLOT_IN_USE = 81;
inline constexpr uint8_t SECTION_SLOT_IDLE = 82;
inline constexpr uint8_t SECTION_AGE_CHECK = 83;
inline constexpr uint8_t SECTION_SLOT_HUNG = 84;
inline constexpr uint8_t SECTION_SLOT_BUSY = 85;
inline constexpr uint8_t SECTION_SLOT_CLEARED = 86;
inline constexpr uint8_t SECTION_SLOT_TAKEN = 87;

// A worker older than this is replaced.
inline constexpr std::chrono::seconds kHungWorkerAge{360};

// The supervisor's figures that the monitoring pages show, under their own
// lock (SharedStateLock of the service).
class SyncFigures {
 public:
  // Busy slots counted at the start of a pass.
  void pool_load(uint16_t busy);
  void set_MaxUpdateId(int64_t id);

  int64_t MaxUpdateId() const;       // 0 while the journal is empty or unread
  uint16_t SyncPoolSizeNow() const;  // busy slots at the start of the latest pass
  uint16_t SyncPoolSizeMax() const;  // the most since the service started

 private:
  mutable std::mutex SharedStateLock;
  int64_t MaxUpdateId_ = 0;
  uint16_t SyncPoolSizeNow_ = 0;
  uint16_t SyncPoolSizeMax_ = 0;
};

// What one pass wants for one controller.
struct SyncDecision {
  bool removed = false;  // flag 4: its worker stops, then it leaves the cache
  bool events = false;
  bool full_upload = false;
  bool journal_run = false;  // never together with a full upload

  bool any() const { return events || full_upload || journal_run; }
  bool operator==(const SyncDecision&) const = default;
};

// The decision for controller `id` from its cached state, the highest journal
// id known and the wall time now (against lasterrortime): virtual
// controllers, controllers not reported yet or offline and those under a
// firmware update, a set-status run or with synchronisation stopped get
// nothing; errors of earlier runs hold back a new run of the same kind for a
// while. A full upload is wanted when one was requested (rel), and for a
// controller with no journal position once the journal holds rows.
SyncDecision decide_sync(std::string_view id, const TDvs& dvs, int64_t MaxUpdateId,
                         std::chrono::system_clock::time_point now);

// The fields of the worker for a decision.
UpdateWorkerFields worker_fields(std::string_view id, const TDvs& dvs, const SyncDecision& decision,
                                 int64_t MaxUpdateId, std::chrono::steady_clock::time_point now);

// The pool as the supervisor drives it; UpdateThreadPool in the service.
class SyncWorkers {
 public:
  virtual ~SyncWorkers() = default;
  virtual size_t busy_count(uint8_t checkpoint) = 0;
  virtual std::optional<size_t> busy_slot_of(std::string_view dvs, uint8_t checkpoint) = 0;
  virtual UpdateThreadPool::SlotState state(size_t index) = 0;
  virtual void section(uint8_t checkpoint) = 0;
  // Makes and starts the worker of `fields` in an empty slot.
  virtual void start(size_t index, UpdateWorkerFields fields) = 0;
  // Tells the slot's worker to stop, waits for its end and empties the slot.
  virtual void clear(size_t index) = 0;
  // Tells the slot's worker to stop; does not wait.
  virtual void stop(size_t index) = 0;
  virtual void stop_all() = 0;
  // Every worker has ended: the connections they handed on go now, while
  // the service that made them still stands.
  virtual void let_go_connections() noexcept {}
  // Nothing to do: the connections handed on that waited past their keep
  // time go, rather than waiting on the server for the next run.
  virtual void let_go_idle_connections() noexcept {}
};

class PoolWorkers final : public SyncWorkers {
 public:
  explicit PoolWorkers(UpdateThreadPool& pool, WorkerConnections* connections = nullptr)
      : pool_(pool), connections_(connections) {}
  size_t busy_count(uint8_t checkpoint) override { return pool_.busy_count(checkpoint); }
  std::optional<size_t> busy_slot_of(std::string_view dvs, uint8_t checkpoint) override {
    return pool_.busy_slot_of(dvs, checkpoint);
  }
  UpdateThreadPool::SlotState state(size_t index) override { return pool_.state(index); }
  void section(uint8_t checkpoint) override { pool_.slots().section(checkpoint); }
  void start(size_t index, UpdateWorkerFields fields) override { pool_.start(index, std::move(fields)); }
  void clear(size_t index) override { pool_.clear(index); }
  void stop(size_t index) override { pool_.stop(index); }
  void stop_all() override { pool_.stop_all(); }
  void let_go_connections() noexcept override {
    if (connections_) connections_->clear();
  }
  void let_go_idle_connections() noexcept override {
    if (connections_) connections_->let_go_expired();
  }

 private:
  UpdateThreadPool& pool_;
  WorkerConnections* connections_;
};

// Steady time for the refresh interval, the pauses and the workers' ages;
// wall time for the errors' times; pauses that a stop cuts short.
struct SupervisorClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
  std::function<bool(const std::stop_token&, std::chrono::milliseconds)> sleep = sleep_unless_stopped;
};

struct SupervisorContext {
  DeviceCache& cache;
  SyncWorkers& workers;
  SyncFigures& figures;
  Logs& logs;
  // A connection of its own to the main database for each pass, made under
  // DBConnectLock; throws when that fails (the failure is logged there).
  ThreadConnection::Connect connect;
  // Lets the connection go under DBConnectLock. Empty: it is just closed.
  ThreadConnection::Release release = {};
  // True while a JSON API client is logged in. Empty: never.
  std::function<bool()> any_api_session = {};
  // Drops the passage-confirmation records of a removed controller. Empty:
  // there are none.
  std::function<void(std::string_view device_id)> forget_confirmations = {};
  SupervisorClock clock = {};
};

class SyncSupervisor {
 public:
  static constexpr std::chrono::milliseconds kEmptyCachePause{4000};
  static constexpr std::chrono::milliseconds kIdlePassPause{1500};
  static constexpr std::chrono::milliseconds kConnectFailurePause{1000};
  static constexpr std::chrono::milliseconds kPauseStep{100};
  static constexpr std::chrono::milliseconds kBetweenStarts{5};
  static constexpr std::chrono::milliseconds kRefreshWithSession{3000};
  static constexpr std::chrono::milliseconds kRefreshWithoutSession{15000};

  explicit SyncSupervisor(SupervisorContext ctx);

  // One pass with the pause that follows it. False when told to stop; the
  // caller then ends with stop_workers().
  bool pass(const std::stop_token& stop);
  // Tells every worker to stop, then waits for them, so nothing they use
  // goes away under them.
  void stop_workers() noexcept;

  int64_t MaxUpdateId() const { return MaxUpdateId_; }

 private:
  // Reads the highest journal id and the stored full-upload requests. False
  // when the connect failed. A stop cuts the database call in flight.
  bool refresh(const std::stop_token& stop);
  // Waits until more than `duration` has passed, in steps; false on a stop.
  bool pause(const std::stop_token& stop, std::chrono::milliseconds duration);
  // A slot for a new worker, its old worker cleared; nothing on a stop.
  std::optional<size_t> find_slot(const std::stop_token& stop);
  void clear_slot(size_t index) noexcept;

  SupervisorContext ctx_;
  int64_t MaxUpdateId_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refreshed_;
};

class TAsyncThread final : public ServiceThread {
 public:
  // `own_workers`, when given, is what ctx.workers refers to; the thread
  // keeps it alive.
  explicit TAsyncThread(SupervisorContext ctx, std::unique_ptr<SyncWorkers> own_workers = nullptr);
  ~TAsyncThread() override;

 protected:
  void Execute(std::stop_token stop) override;

 private:
  std::unique_ptr<SyncWorkers> own_workers_;
  Logs& logs_;
  SyncSupervisor supervisor_;
};

// The synchronisation state of the running service: the upload workers with
// the kinds of run they do, and the supervisor's figures. Made once the
// controller link exists; it outlives the service's threads, and the
// supervisor has ended every worker before the service lets go of what they
// use.
class SyncSubsystem {
 public:
  // `bus`: the USB adapters, for the full uploads of the controllers on a bus.
  SyncSubsystem(ZUDOZirove& service, ControllerLink& link, UpdateSlots& slots, BusLine bus = {});
  SyncSubsystem(const SyncSubsystem&) = delete;
  SyncSubsystem& operator=(const SyncSubsystem&) = delete;

  UpdateThreadPool& pool() { return pool_; }
  WorkerConnections& connections() { return connections_; }
  SyncFigures& figures() { return figures_; }

 private:
  WorkerConnections connections_;  // first: the workers' runs use it to their end
  JournalRunContext journal_;
  SyncFigures figures_;
  UpdateThreadPool pool_;
};

// The supervisor of the running service: its connection through the
// service's connection factory, the device cache of `link`, and
// `any_api_session` for the refresh cadence; `forget_confirmations` drops a
// removed controller's passage-confirmation records.
std::unique_ptr<TAsyncThread> make_async_thread(ZUDOZirove& service, ControllerLink& link, SyncSubsystem& sync,
                                                std::function<bool()> any_api_session,
                                                std::function<void(std::string_view device_id)> forget_confirmations = {});

}  // namespace orvalis
