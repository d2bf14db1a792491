#pragma once
// Base of the service's long-running threads. A thread is created first and
// started later (its owner hands it its fields in between), runs Execute until
// it returns or is asked to stop, and reports an end through an escaped
// failure to its termination handler. The owner asks it to stop with
// Terminate and waits for it with WaitFor; destruction does both.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orvalis {

class ServiceThread {
 public:
  // Called on the ending thread when Execute let a failure escape; `failure`
  // is that failure. A normal end calls nothing.
  using TerminateHandler = std::function<void(const ServiceThread&, std::exception_ptr failure)>;

  explicit ServiceThread(std::string class_name);
  virtual ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  void Start(TerminateHandler on_terminate = {});
  // Asks the thread to stop; does not wait.
  void Terminate();
  // Waits for the end of the thread; true when it has ended within `limit`.
  bool WaitFor(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  bool Finished() const;

  const std::string& ClassName() const { return class_name_; }
  // The kernel's id of the thread, 0 before it runs.
  pid_t ThreadId() const;

 protected:
  virtual void Execute(std::stop_token stop) = 0;
  // Sleeps `duration` unless a stop is requested meanwhile; false when it was.
  static bool Pause(const std::stop_token& stop, std::chrono::milliseconds duration);

 private:
  void Run(std::stop_token stop, TerminateHandler on_terminate);

  const std::string class_name_;
  mutable std::mutex state_mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  pid_t tid_ = 0;
  std::jthread thread_;
};

// The time of a thread that waits for something by looking again and again:
// a steady clock, and a sleep that a stop cuts short. Tests put virtual time
// in their place.
struct ThreadClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Sleeps unless the stop comes first; false when it did. Empty: a real
  // sleep that the stop cuts short.
  std::function<bool(const std::stop_token&, std::chrono::milliseconds)> sleep = {};
};

// The message of a failure: what() of an exception, else the name of the
// thrown object's type.
std::string failure_message(std::exception_ptr failure);

// "TRM ERROR: [Class][tid] message"
std::string trm_error_line(const ServiceThread& thread, std::exception_ptr failure);

}  // namespace orvalis
