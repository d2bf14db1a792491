#pragma once
// Results of asynchronous operations of the APIs. A request creates a task and
// answers its id at once; whoever carries the operation out completes the task,
// and the client polls for the result by id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvalis {

struct TTask {
  std::string result;
  std::string params;  // extra output, "|"-separated values
  std::chrono::system_clock::time_point starttime;
  std::chrono::system_clock::time_point stoptime;  // 2000-01-01 00:00 local time until completed
  bool complete = false;
  uint8_t tip = 0;  // 0 ordinary, 1 a list collected from broadcast replies
};

// The registry of tasks by id. All access goes through its own lock.
//
// Completed tasks are dropped an hour after completion, so a service that runs
// for months does not keep every result it ever produced; a client polls within
// seconds or minutes. Tasks that never complete are kept: their completer may
// still be waiting on a controller.
class TaskRegistry {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::minutes kKeepCompleted{60};
  static constexpr std::chrono::minutes kSweepInterval{1};

  // `steady` measures the age of completed tasks; `wall` stamps starttime and stoptime.
  explicit TaskRegistry(SteadyClock steady = std::chrono::steady_clock::now,
                        WallClock wall = std::chrono::system_clock::now);

  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // Registers a new task and returns its id (32 lower-case hex digits). Drops
  // expired tasks first when the last sweep is a minute old or more.
  std::string new_task(uint8_t tip);

  // Stores the outcome, stamps stoptime and marks the task complete. False when
  // the id is not registered (never issued, or already dropped).
  bool complete(const std::string& id, std::string result, std::string params);

  // Runs `change` on the task under the registry's lock; false when the id is
  // not registered. `change` must not call back into the registry. A task that
  // `change` marks complete starts to age from then.
  bool update(const std::string& id, const std::function<void(TTask&)>& change);

  std::optional<TTask> find(const std::string& id) const;
  bool erase(const std::string& id);
  size_t size() const;

  // Drops the tasks completed kKeepCompleted ago or earlier.
  void expire();

 private:
  struct Entry {
    TTask task;
    std::chrono::steady_clock::time_point completed_at;  // meaningful once task.complete
  };

  void expire_locked(std::chrono::steady_clock::time_point now);

  SteadyClock steady_;
  WallClock wall_;
  std::chrono::system_clock::time_point never_stopped_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> tasks_;
  std::chrono::steady_clock::time_point last_sweep_;
};

}  // namespace orvalis
