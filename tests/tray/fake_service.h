#pragma once
// A scripted service manager and a virtual clock for the tray agent's
// decisions. The service answers each state read from a queue of states (the
// last one stays); start, stop and kill are recorded and may refuse, or put
// a new queue of states in place, as the real manager's unit would move on.

#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "service_control.h"

namespace orvadock::testing {

// A state read that fails, in a queue of states.
inline constexpr int kReadFails = -1;

class FakeService : public ServiceControl {
 public:
  explicit FakeService(std::deque<int> reads) : reads_(std::move(reads)) {}

  // What the manager does on each request: refuse with this errno, or carry
  // the unit on through these states.
  std::optional<int> start_refused, stop_refused, kill_refused;
  std::deque<int> after_start, after_stop, after_kill;

  std::vector<std::string> calls;  // "start", "stop", "kill" in order
  int state_reads = 0;

  int state() override {
    ++state_reads;
    const int s = reads_.front();
    if (reads_.size() > 1) reads_.pop_front();
    if (s == kReadFails) throw ServiceError(EIO, "state read failed");
    return s;
  }
  void start() override { request("start", start_refused, after_start); }
  void stop() override { request("stop", stop_refused, after_stop); }
  void kill() override { request("kill", kill_refused, after_kill); }

 private:
  void request(const char* what, const std::optional<int>& refused, const std::deque<int>& then) {
    calls.emplace_back(what);
    if (refused) throw ServiceError(*refused, std::string(what) + " refused");
    if (!then.empty()) reads_ = then;
  }

  std::deque<int> reads_;
};

class FakeWaiter : public Waiter {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep(std::chrono::milliseconds span) override {
    now_ += span;
    slept += span;
    sleeps.push_back(span);
  }
  std::chrono::milliseconds slept{0};
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace orvadock::testing
