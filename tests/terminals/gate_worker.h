#pragma once
// Test helpers of the terminal family threads: a worker that holds each task
// until the test releases it, and waits on conditions with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/base64.h"
#include "core/ansi.h"
#include "terminals/family_threads.h"
#include "terminals/task_results.h"

namespace orvalis::testing {

// Polls `done` until it holds; false after `limit`.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A task's result and params as the client reads them: Base64 of CP1251.
inline std::string decoded_result(const TTask& task) { return cp1251_to_utf8(base64decode(task.result)); }
inline std::string decoded_params(const TTask& task) { return cp1251_to_utf8(base64decode(task.params)); }

// Holds every task until released (or stopped), then completes it with "ok"
// ("stopped" when the thread was told to stop) and the job's address as
// params.
class GateWorker : public TerminalWorker {
 public:
  void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) override {
    std::unique_lock lock(mutex_);
    started_.push_back(job);
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return released_.count(job.guid) > 0 || release_all_; });
    --running_;
    const bool stopped = stop.stop_requested();
    lock.unlock();
    settaskresult(services.Tasks, job.guid, stopped ? "stopped" : "ok", job.ip);
  }

  void release(const std::string& guid) {
    std::lock_guard lock(mutex_);
    released_.insert(guid);
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    release_all_ = true;
    changed_.notify_all();
  }

  // Waits until `n` tasks have started in all.
  bool wait_started(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_.size() >= n; });
  }
  std::vector<TerminalJob> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<TerminalJob> started_;
  std::set<std::string> released_;
  bool release_all_ = false;
  int running_ = 0;
};

}  // namespace orvalis::testing
