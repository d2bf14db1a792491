/*
 * Exercises a service thread through its whole run: the body returns or throws, a termination
 * handler hears about a throw, a stop request cuts a pause, and a timed wait gives up. Bodies run
 * beside the test, so it calls WaitFor before it reads what they or the handler wrote.
 */
#include "core/service_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "body_thread.h"

namespace orvalis {
namespace {

using testing::BodyThread;

struct NotAnException {};

TEST(ServiceThread, TerminationHandlerSeesOnlyFailures) {
  struct Case {
    std::function<void(std::stop_token)> body;
    std::string expected;  // empty: the handler must not be called
  };
  const Case cases[] = {
      {[](std::stop_token) {}, ""},
      {[](std::stop_token) { throw std::runtime_error("disk full"); }, "disk full"},
      {[](std::stop_token) { throw NotAnException{}; }, "orvalis::(anonymous namespace)::NotAnException"},
      {[](std::stop_token) { throw 42; }, "int"},
  };
  for (const auto& c : cases) {
    std::promise<std::string> line;
    // A plain bool is enough, because the handler writes it before the thread is done and the test
    // reads it only after WaitFor has returned true.
    bool called = false;
    BodyThread t(c.body);
    t.Start([&](const ServiceThread& th, std::exception_ptr failure) {
      called = true;
      line.set_value(trm_error_line(th, failure));
    });
    ASSERT_TRUE(t.WaitFor());
    if (c.expected.empty()) {
      EXPECT_FALSE(called);
    } else {
      ASSERT_TRUE(called);
      const std::string prefix = "TRM ERROR: [TBodyThread][" + std::to_string(t.ThreadId()) + "] ";
      EXPECT_EQ(line.get_future().get(), prefix + c.expected);
      EXPECT_GT(t.ThreadId(), 0);
    }
  }
}

// Pauses an hour at a time until told to stop.
class SleepyThread : public ServiceThread {
 public:
  SleepyThread() : ServiceThread("TSleepyThread") {}
  // Terminate has to come first, or WaitFor would sit out the hour-long pause. Both belong in this
  // class, since Execute still uses pauses, which is gone once this destructor has finished.
  ~SleepyThread() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> pauses{0};

 protected:
  void Execute(std::stop_token stop) override {
    while (Pause(stop, std::chrono::hours(1))) ++pauses;
  }
};

TEST(ServiceThread, TerminateCutsAPauseShort) {
  SleepyThread t;
  t.Start();
  t.Terminate();
  ASSERT_TRUE(t.WaitFor());
  // Zero means Pause returned false at once; a pause that ran out would have been counted.
  EXPECT_EQ(t.pauses, 0);
  EXPECT_TRUE(t.Finished());
}

TEST(ServiceThread, WaitForGivesUpAfterItsLimit) {
  std::promise<void> release;
  auto released = release.get_future().share();
  BodyThread t([released](std::stop_token) { released.wait(); });  // deaf to stop requests
  t.Start();
  t.Terminate();
  EXPECT_FALSE(t.WaitFor(std::chrono::milliseconds(20)));
  // The body can return only from here on, so the wait below depends on it.
  release.set_value();
  EXPECT_TRUE(t.WaitFor());
}

}  // namespace
}  // namespace orvalis
