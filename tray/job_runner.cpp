#include "job_runner.h"

#include <utility>

namespace orvadock {

void StoppableWaiter::sleep(std::chrono::milliseconds span) {
  std::mutex m;
  std::condition_variable_any never;
  std::unique_lock lock(m);
  never.wait_for(lock, stop_, span, [] { return false; });
  if (stop_.stop_requested()) throw WaitCancelled();
}

JobRunner::JobRunner() : thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

JobRunner::~JobRunner() {
  thread_.request_stop();
  thread_.join();
}

void JobRunner::post(Job job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_changed_.notify_one();
}

void JobRunner::run(std::stop_token stop) {
  StoppableWaiter waiter(stop);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_changed_.wait(lock, stop, [this] { return !jobs_.empty(); });
      if (stop.stop_requested()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job(waiter);
    } catch (...) {
      // A job reports its own failures; one that escapes must not end the
      // program, and a cancelled wait means the runner is ending anyway.
    }
  }
}

}  // namespace orvadock
