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
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

namespace orvalis {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();  // stops the loop
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void start();
  // Ends the loop: work still queued is dropped, a handler that runs is
  // finished first. Safe to call more than once.
  void stop();
  bool running_in_loop() const { return std::this_thread::get_id() == loop_id_.load(); }

  boost::asio::io_context& context() { return io_; }

  template <typename F>
  void post(F&& f) {
    boost::asio::post(io_, std::forward<F>(f));
  }

  // Runs `f` on the loop and waits for it; a failure of `f` is rethrown here.
  // False, without waiting longer, when `stop` is requested or the loop ends
  // before `f` has run. Called on the loop itself it runs `f` at once.
  bool run_and_wait(std::function<void()> f, std::stop_token stop = {});

  // The same for a function with a result.
  template <typename F>
  auto call(F f, std::stop_token stop = {}) -> std::optional<decltype(f())> {
    std::optional<decltype(f())> result;
    run_and_wait([&] { result.emplace(f()); }, std::move(stop));
    return result;
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<std::thread::id> loop_id_{};
  std::thread thread_;
};

// A timer of the main loop with the manners of a form timer: while enabled it
// fires every interval; enabling restarts the count. Enable, disable and the
// interval may be set from any thread; the handler runs on the loop.
class MainTimer {
 public:
  MainTimer(MainLoop& loop, std::chrono::milliseconds interval, std::function<void()> on_timer);
  ~MainTimer();
  MainTimer(const MainTimer&) = delete;
  MainTimer& operator=(const MainTimer&) = delete;

  void set_enabled(bool enabled);
  bool enabled() const;
  void set_interval(std::chrono::milliseconds interval);

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);

  MainLoop& loop_;
  std::shared_ptr<State> state_;
};

}  // namespace orvalis
