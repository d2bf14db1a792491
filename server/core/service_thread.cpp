/*
 * Runs a derived class's Execute on a std::jthread and turns its end into a state that others can
 * wait for. Start launches Run, which stores the kernel's thread id, calls Execute, hands an
 * escaped failure to the handler and sets finished_ last. state_mutex_ guards tid_ and finished_,
 * since other threads read them.
 */
#include "core/service_thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace orvalis {

ServiceThread::ServiceThread(std::string class_name) : class_name_(std::move(class_name)) {}

ServiceThread::~ServiceThread() {
  // A derived class must stop its thread in its own destructor, while its
  // members still exist; this is the last line of defence.
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void ServiceThread::Start(TerminateHandler on_terminate) {
  thread_ = std::jthread([this, handler = std::move(on_terminate)](std::stop_token stop) {
    Run(std::move(stop), handler);
  });
}

void ServiceThread::Run(std::stop_token stop, TerminateHandler on_terminate) {
  {
    std::lock_guard lock(state_mutex_);
    tid_ = ::gettid();
  }
  // Linux keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), class_name_.substr(0, 15).c_str());
  std::exception_ptr failure;
  try {
    Execute(stop);
  } catch (...) {
    failure = std::current_exception();
  }
  // The mutex is free here, so the handler can call ThreadId, as trm_error_line does, without a
  // deadlock. finished_ is still false, so a WaitFor that sees it set knows the handler has
  // returned too.
  if (failure && on_terminate) {
    try {
      on_terminate(*this, failure);
    } catch (...) {
      // The handler only logs; nothing may escape a thread.
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

void ServiceThread::Terminate() { thread_.request_stop(); }

bool ServiceThread::WaitFor(std::chrono::milliseconds limit) {
  // Never started or already joined: there is nothing to wait for.
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(state_mutex_);
    // A timed wait adds the limit to the current time, which would overflow for the largest
    // duration.
    if (limit == std::chrono::milliseconds::max()) {
      finished_cv_.wait(lock, [this] { return finished_; });
    } else if (!finished_cv_.wait_for(lock, limit, [this] { return finished_; })) {
      return false;
    }
  }
  thread_.join();
  return true;
}

bool ServiceThread::Finished() const {
  std::lock_guard lock(state_mutex_);
  return finished_;
}

pid_t ServiceThread::ThreadId() const {
  std::lock_guard lock(state_mutex_);
  return tid_;
}

bool ServiceThread::Pause(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so wait_for returns false after a timeout and after a stop
  // alike; stop_requested tells the two apart.
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::string failure_message(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown";
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
  }
}

std::string trm_error_line(const ServiceThread& thread, std::exception_ptr failure) {
  return "TRM ERROR: [" + thread.ClassName() + "][" + std::to_string(thread.ThreadId()) + "] " +
         failure_message(failure);
}

}  // namespace orvalis
