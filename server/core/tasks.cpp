/*
 * Keeps tasks in a map under random ids, guarded by one mutex, from their creation until they are
 * erased or expire. Wall time fills the start and stop times a task shows, while steady time
 * measures ages, so setting the system clock does not affect expiry. Only completed tasks expire;
 * an unfinished one stays until it is erased.
 */
#include "core/tasks.h"

#include <ctime>
#include <utility>

#include "core/helpers.h"

namespace orvalis {
namespace {

// Local midnight on 1 January 2000: tm_year counts from 1900, and the negative tm_isdst lets
// mktime work out daylight saving time.
std::chrono::system_clock::time_point local_2000() {
  std::tm tm{};
  tm.tm_year = 100;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

// Members are initialised in the order the class declares them, so steady_ has to stand before
// last_sweep_, which calls it.
TaskRegistry::TaskRegistry(SteadyClock steady, WallClock wall)
    : steady_(std::move(steady)), wall_(std::move(wall)), never_stopped_(local_2000()), last_sweep_(steady_()) {}

std::string TaskRegistry::new_task(uint8_t tip) {
  TTask task;
  task.starttime = wall_();
  task.stoptime = never_stopped_;
  task.tip = tip;
  std::string id = new_guid_hex();
  const auto now = steady_();
  std::lock_guard lock(mutex_);
  if (now - last_sweep_ >= kSweepInterval) expire_locked(now);
  // A repeated random id is next to impossible, but it must not replace a live task.
  while (!tasks_.try_emplace(id, Entry{task, {}}).second) id = new_guid_hex();
  return id;
}

bool TaskRegistry::complete(const std::string& id, std::string result, std::string params) {
  const auto stopped = wall_();
  return update(id, [&](TTask& task) {
    task.result = std::move(result);
    task.params = std::move(params);
    task.stoptime = stopped;
    task.complete = true;
  });
}

// The change runs with mutex_ held, so other callers wait until it returns.
bool TaskRegistry::update(const std::string& id, const std::function<void(TTask&)>& change) {
  const auto now = steady_();
  std::lock_guard lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  const bool was_complete = it->second.task.complete;
  change(it->second.task);
  // Only the step to complete sets the time, so later changes to a finished task do not prolong
  // its stay.
  if (it->second.task.complete && !was_complete) it->second.completed_at = now;
  return true;
}

// Gives a copy, which stays valid after the entry is changed or erased.
std::optional<TTask> TaskRegistry::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.task;
}

bool TaskRegistry::erase(const std::string& id) {
  std::lock_guard lock(mutex_);
  return tasks_.erase(id) > 0;
}

size_t TaskRegistry::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void TaskRegistry::expire() {
  const auto now = steady_();
  std::lock_guard lock(mutex_);
  expire_locked(now);
}

// The caller must hold mutex_. Every sweep, also one asked for through expire(), restarts the
// interval that new_task checks.
void TaskRegistry::expire_locked(std::chrono::steady_clock::time_point now) {
  last_sweep_ = now;
  std::erase_if(tasks_, [&](const auto& item) {
    return item.second.task.complete && now - item.second.completed_at >= kKeepCompleted;
  });
}

}  // namespace orvalis
