#include "core/main_loop.h"

#include <utility>

namespace orvalis {

MainLoop::MainLoop(FailureHandler on_failure) : on_failure_(std::move(on_failure)) {}

MainLoop::~MainLoop() { stop(); }

void MainLoop::start() {
  if (thread_.joinable()) return;
  io_.restart();
  work_.emplace(io_.get_executor());
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void MainLoop::run() noexcept {
  loop_id_ = std::this_thread::get_id();
  pthread_setname_np(pthread_self(), "MainLoop");
  for (;;) {
    try {
      io_.run();
      break;
    } catch (...) {
      // One handler's failure must not end the loop, nor go unnoticed.
      if (on_failure_) {
        try {
          on_failure_(std::current_exception());
        } catch (...) {
        }
      }
    }
  }
  loop_id_ = std::thread::id{};
  {
    std::lock_guard lock(ended_mutex_);
    running_ = false;
  }
  ended_cv_.notify_all();
}

bool MainLoop::stop(std::chrono::milliseconds limit) {
  work_.reset();
  io_.stop();
  if (!thread_.joinable()) return true;
  if (std::this_thread::get_id() == thread_.get_id()) return false;  // a handler cannot wait for itself
  {
    std::unique_lock lock(ended_mutex_);
    const auto ended = [this] { return !running_.load(); };
    if (limit == std::chrono::milliseconds::max()) {
      ended_cv_.wait(lock, ended);
    } else if (!ended_cv_.wait_for(lock, limit, ended)) {
      return false;
    }
  }
  thread_.join();
  return true;
}

namespace {

struct CallState {
  std::mutex m;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;  // the handler was dropped without running
  std::exception_ptr failure;
};

// Owned by the posted handler: when the loop drops the handler unrun, this
// tells the waiting caller.
struct CallGuard {
  std::shared_ptr<CallState> state;
  explicit CallGuard(std::shared_ptr<CallState> s) : state(std::move(s)) {}
  CallGuard(CallGuard&& o) noexcept : state(std::move(o.state)) {}
  ~CallGuard() {
    if (!state) return;
    std::lock_guard lock(state->m);
    if (!state->done) {
      state->abandoned = true;
      state->cv.notify_all();
    }
  }
};

}  // namespace

bool MainLoop::run_and_wait(std::function<void()> f, std::stop_token stop, Clock::time_point deadline) {
  if (running_in_loop()) {
    f();
    return true;
  }
  auto state = std::make_shared<CallState>();
  post([guard = std::make_shared<CallGuard>(state), f = std::move(f)] {
    std::exception_ptr failure;
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(guard->state->m);
    // Moved, not copied: the loop keeps no hold on the exception, so the
    // caller, which reads it, is the one that frees it.
    guard->state->failure = std::move(failure);
    guard->state->done = true;
    guard->state->cv.notify_all();
  });
  std::unique_lock lock(state->m);
  // An ended loop keeps its queued handlers until it is started again or
  // destroyed, so the end of the loop thread ends the wait too. A loop that
  // is only told to stop may still be in a handler that touches what the
  // caller would touch next: the wait lasts until it has left it.
  const auto step = std::chrono::milliseconds(100);
  while (!state->cv.wait_until(lock, stop, std::min(deadline, Clock::now() + step),
                               [&] { return state->done || state->abandoned; })) {
    if (stop.stop_requested() || !running_ || Clock::now() >= deadline) return false;
  }
  if (!state->done) return false;
  if (state->failure) std::rethrow_exception(std::exchange(state->failure, nullptr));
  return true;
}

struct MainTimer::State {
  explicit State(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  std::atomic<bool> enabled{false};
  std::atomic<int64_t> interval_ms{0};
  uint64_t generation = 0;  // touched on the loop only
  std::function<void()> on_timer;
};

MainTimer::MainTimer(MainLoop& loop, std::chrono::milliseconds interval, std::function<void()> on_timer)
    : loop_(loop), state_(std::make_shared<State>(loop.context())) {
  state_->interval_ms = interval.count();
  state_->on_timer = std::move(on_timer);
}

MainTimer::~MainTimer() {
  // Disabled and cancelled on the loop, where the timer lives: a tick that
  // runs now finishes first, and none runs after it, so the owner may free
  // what the handler uses as soon as this returns. A pending wait ends with
  // "aborted" and drops its reference to the shared state. A loop that no
  // longer runs cannot race with this thread.
  auto disarm = [state = state_] {
    state->enabled = false;
    state->timer.cancel();
  };
  try {
    if (loop_.run_and_wait(disarm)) return;
  } catch (...) {
  }
  disarm();
}

void MainTimer::arm(const std::shared_ptr<State>& state) {
  const uint64_t generation = ++state->generation;
  state->timer.expires_after(std::chrono::milliseconds(state->interval_ms.load()));
  state->timer.async_wait([state, generation](const boost::system::error_code& ec) {
    if (ec || !state->enabled || generation != state->generation) return;
    arm(state);  // the next interval counts from this tick, as a form timer does
    state->on_timer();
  });
}

void MainTimer::set_enabled(bool enabled) {
  state_->enabled = enabled;
  loop_.post([state = state_, enabled] {
    if (state->enabled != enabled) return;  // a later call decided otherwise
    state->timer.cancel();
    ++state->generation;
    if (enabled) arm(state);
  });
}

bool MainTimer::enabled() const { return state_->enabled.load(); }

std::chrono::milliseconds MainTimer::interval() const {
  return std::chrono::milliseconds(state_->interval_ms.load());
}

void MainTimer::set_interval(std::chrono::milliseconds interval) {
  state_->interval_ms = interval.count();
  if (state_->enabled) set_enabled(true);
}

}  // namespace orvalis
