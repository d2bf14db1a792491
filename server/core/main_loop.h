#pragma once
// The service's "main thread": one event loop on a thread of its own that runs
// the timers, the UDP reader and whatever else must run one at a time. Other
// threads hand it work with post(), or with call() when they need the result.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace orvalis {

class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Told of every failure that escapes a handler; the loop goes on after it.
  // Runs on the loop and must not throw.
  using FailureHandler = std::function<void(std::exception_ptr failure)>;

  explicit MainLoop(FailureHandler on_failure = {});
  ~MainLoop();  // stops the loop and waits for it, however long that takes
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void start();
  // Ends the loop: work still queued is dropped, a handler that runs is
  // finished first. Waits up to `limit` for that; false when the loop thread
  // is still busy then (it ends, and is joined, later). Safe to call more
  // than once.
  bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  bool running_in_loop() const { return std::this_thread::get_id() == loop_id_.load(); }
  // Started and not yet out of its last handler.
  bool running() const { return running_.load(); }

  boost::asio::io_context& context() { return io_; }

  template <typename F>
  void post(F&& f) {
    boost::asio::post(io_, std::forward<F>(f));
  }

  // Runs `f` on the loop and waits for it; a failure of `f` is rethrown here.
  // False, without waiting longer, when `stop` is requested, `deadline` has
  // passed, or the loop thread is not running (never started, or ended)
  // before `f` has run; in the last case nothing runs on the loop any more,
  // so the caller may do the work itself. Called on the loop itself it runs
  // `f` at once.
  bool run_and_wait(std::function<void()> f, std::stop_token stop = {},
                    Clock::time_point deadline = Clock::time_point::max());

  // The same for a function with a result.
  template <typename F>
  auto call(F f, std::stop_token stop = {}) -> std::optional<decltype(f())> {
    std::optional<decltype(f())> result;
    run_and_wait([&] { result.emplace(f()); }, std::move(stop));
    return result;
  }

 private:
  void run() noexcept;

  const FailureHandler on_failure_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<std::thread::id> loop_id_{};
  // True from start() until the loop thread has left its last handler.
  std::atomic<bool> running_{false};
  std::mutex ended_mutex_;
  std::condition_variable ended_cv_;
  std::thread thread_;
};

// A timer of the main loop with the manners of a form timer: while enabled it
// fires every interval; enabling restarts the count. Enable, disable and the
// interval may be set from any thread; the handler runs on the loop. Once the
// destructor has returned the handler does not run any more: destroyed on
// another thread, it waits for a tick that runs at that moment.
class MainTimer {
 public:
  MainTimer(MainLoop& loop, std::chrono::milliseconds interval, std::function<void()> on_timer);
  ~MainTimer();
  MainTimer(const MainTimer&) = delete;
  MainTimer& operator=(const MainTimer&) = delete;

  void set_enabled(bool enabled);
  bool enabled() const;
  void set_interval(std::chrono::milliseconds interval);
  std::chrono::milliseconds interval() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);

  MainLoop& loop_;
  std::shared_ptr<State> state_;
};

}  // namespace orvalis
