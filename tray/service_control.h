#pragma once
// What the tray agent asks of the service manager about the service QELServer,
// and the clock its waits run on. The agent's decisions (menu, start and stop
// waits, watchdog) are written against these two interfaces, so they run the
// same over systemd and over the fakes of the tests.

#include <chrono>
#include <stdexcept>
#include <string>

namespace orvadock {

// The service's state as the agent shows it: the state codes of the service
// control manager the agent's settings and logs were made for.
enum ServiceState : int {
  kStateUnknown = 0,  // nothing read yet, or a state the agent has no name for
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// A request to the service manager failed. `code` is an errno value that says
// why (ENOENT: the service is not installed; EACCES: not allowed; ESRCH: no
// process to kill; ...); the message is the manager's own text.
class ServiceError : public std::runtime_error {
 public:
  ServiceError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The current state; a service that is not active reads as kStopped.
  // Throws ServiceError, also when the service is not installed.
  virtual int state() = 0;
  // Ask the manager to start, stop or kill the service; none of them waits for
  // the service. Throw ServiceError when the manager refuses.
  virtual void start() = 0;
  virtual void stop() = 0;
  // Ends every process of the service at once (a signal nothing can catch).
  virtual void kill() = 0;
};

// The waits were cancelled: the program is ending.
class WaitCancelled : public std::runtime_error {
 public:
  WaitCancelled() : std::runtime_error("cancelled") {}
};

class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Throws WaitCancelled when the wait is cut short.
  virtual void sleep(std::chrono::milliseconds span) = 0;
};

}  // namespace orvadock
