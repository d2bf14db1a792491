#include "core/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, RunsHandedWorkOneAtATimeInOrder) {
  MainLoop loop;
  loop.start();
  std::vector<int> order;  // touched only on the loop
  for (int i = 0; i < 100; ++i) loop.post([&order, i] { order.push_back(i); });
  auto seen = loop.call([&] { return order; });
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*seen)[i], i);
  EXPECT_FALSE(loop.running_in_loop());
  EXPECT_EQ(loop.call([&] { return loop.running_in_loop(); }), std::optional<bool>(true));
}

TEST(MainLoop, CallPassesFailuresAndGivesUpOnStop) {
  MainLoop loop;
  loop.start();
  EXPECT_THROW(loop.run_and_wait([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The loop survives a failing handler.
  EXPECT_EQ(loop.call([] { return 7; }), std::optional<int>(7));

  // A call that waits behind a long handler gives up when its caller is told to stop.
  std::promise<void> release;
  auto released = release.get_future().share();
  loop.post([released] { released.wait(); });
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return loop.call([] { return 1; }, stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(waiter.get(), std::nullopt);
  release.set_value();

  // A stopped loop answers nothing.
  loop.stop();
  EXPECT_FALSE(loop.run_and_wait([] {}));
}

TEST(MainLoop, AFailingHandlerIsReportedAndTheLoopGoesOn) {
  std::promise<std::string> reported;
  MainLoop loop([&](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      reported.set_value(e.what());
    }
  });
  loop.start();
  loop.post([] { throw std::runtime_error("handler failed"); });
  auto failure = reported.get_future();
  ASSERT_EQ(failure.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(failure.get(), "handler failed");
  // A failure of a call goes to its caller, not to the report.
  EXPECT_THROW(loop.run_and_wait([] { throw std::logic_error("the caller's"); }), std::logic_error);
  EXPECT_EQ(loop.call([] { return 7; }), std::optional<int>(7));
}

TEST(MainLoop, WaitsEndAtTheirBoundWhileAHandlerHoldsTheLoop) {
  MainLoop loop;
  // A loop that never ran answers nothing and keeps no one waiting.
  EXPECT_FALSE(loop.run_and_wait([] {}));
  loop.start();
  std::promise<void> entered, release;
  loop.post([&entered, released = release.get_future().share()] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  bool ran = false;
  EXPECT_FALSE(loop.run_and_wait([&] { ran = true; }, {}, MainLoop::Clock::now() + 20ms));
  EXPECT_FALSE(loop.stop(20ms)) << "the handler still holds the loop";
  EXPECT_TRUE(loop.running());
  release.set_value();
  EXPECT_TRUE(loop.stop(std::chrono::milliseconds::max()));
  EXPECT_FALSE(loop.running());
  EXPECT_FALSE(ran) << "work queued behind the stop is dropped";
}

TEST(MainTimer, FiresWhileEnabledAndStopsWhenDisabled) {
  MainLoop loop;
  loop.start();
  std::promise<void> three;
  int ticks = 0;  // on the loop only
  MainTimer timer(loop, 1ms, [&] {
    if (++ticks == 3) three.set_value();
  });
  EXPECT_FALSE(timer.enabled());
  timer.set_enabled(true);
  ASSERT_EQ(three.get_future().wait_for(10s), std::future_status::ready);
  timer.set_enabled(false);
  // After the disable has passed the loop, the count stays put.
  auto at_disable = loop.call([&] { return ticks; });
  auto later = loop.call([&] { return ticks; });
  EXPECT_EQ(at_disable, later);
  EXPECT_FALSE(timer.enabled());
}

TEST(MainTimer, AHandlerMayDisableItsOwnTimer) {
  MainLoop loop;
  loop.start();
  std::promise<void> fired;
  int ticks = 0;
  std::unique_ptr<MainTimer> timer;
  timer = std::make_unique<MainTimer>(loop, 1ms, [&] {
    ++ticks;
    timer->set_enabled(false);  // a one-shot, as the post-start step uses it
    fired.set_value();
  });
  timer->set_enabled(true);
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.call([&] { return ticks; }), std::optional<int>(1));
  timer.reset();
  loop.stop();
}

// The owner frees what the handler uses once the timer is gone; a tick that
// runs while the timer is destroyed on another thread must be over by then.
TEST(MainTimer, DestroyedOnAnotherThreadItWaitsForARunningTick) {
  MainLoop loop;
  loop.start();
  std::promise<void> entered, destructor_returned;
  auto returned = destructor_returned.get_future().share();
  std::string owners_state = "live";  // the handler's, until the timer is gone
  std::atomic<bool> tick_over{false};
  int ticks = 0;  // on the loop only
  auto timer = std::make_unique<MainTimer>(loop, 1ms, [&] {
    if (++ticks > 1) return;
    entered.set_value();
    // Holds on until the destructor has returned; one that waits for this
    // tick never does, and the tick then ends after a while of its own.
    returned.wait_for(500ms);
    owners_state = "seen by the tick";
    tick_over = true;
  });
  timer->set_enabled(true);
  entered.get_future().wait();
  std::thread destroyer([&] {
    timer.reset();
    EXPECT_TRUE(tick_over) << "the destructor returned while the tick still ran";
    destructor_returned.set_value();
  });
  destroyer.join();
  owners_state = "freed";
}

}  // namespace
}  // namespace orvalis
