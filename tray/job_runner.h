#pragma once
// One worker thread that runs the agent's slow jobs (a start or stop with its
// waits, the information request, a watchdog check) one after another, so the
// menu never waits for the service. Jobs hand their results back to the
// user-interface thread themselves. Ending the runner cuts the waits short
// (WaitCancelled in the job), drops the jobs not begun and joins the thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "service_control.h"

namespace orvadock {

// The real clock; its sleeps end early, with WaitCancelled, once `stop` is
// requested.
class StoppableWaiter : public Waiter {
 public:
  explicit StoppableWaiter(std::stop_token stop) : stop_(std::move(stop)) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds span) override;

 private:
  std::stop_token stop_;
};

class JobRunner {
 public:
  // A job gets the runner's waiter, whose sleeps end when the runner ends.
  using Job = std::function<void(Waiter&)>;

  JobRunner();
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  void post(Job job);

 private:
  void run(std::stop_token stop);

  std::mutex jobs_mutex_;
  std::condition_variable_any jobs_changed_;
  std::deque<Job> jobs_;
  std::jthread thread_;  // last: it starts after the members it uses exist
};

}  // namespace orvadock
