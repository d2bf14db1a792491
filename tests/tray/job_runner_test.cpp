// The worker of the tray agent: jobs run one after another in the order
// posted, a job that fails does not end the worker, and ending the worker
// cuts a job's wait short instead of waiting it out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "job_runner.h"

namespace orvadock {
namespace {

TEST(TrayJobRunner, RunsJobsInOrderAndSurvivesAFailingOne) {
  std::mutex order_mutex;
  std::vector<int> order;
  std::promise<void> last_done;
  JobRunner runner;
  for (int i = 1; i <= 3; ++i)
    runner.post([&, i](Waiter&) {
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
  runner.post([](Waiter&) { throw std::runtime_error("a job that fails"); });
  runner.post([&](Waiter&) { last_done.set_value(); });
  last_done.get_future().wait();
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TrayJobRunner, EndingCutsAWaitShort) {
  std::promise<void> sleeping;
  std::atomic<bool> cancelled{false}, later_job_ran{false};
  {
    JobRunner runner;
    runner.post([&](Waiter& waiter) {
      sleeping.set_value();
      try {
        waiter.sleep(std::chrono::hours(1));
      } catch (const WaitCancelled&) {
        cancelled = true;
        throw;
      }
    });
    runner.post([&](Waiter&) { later_job_ran = true; });
    sleeping.get_future().wait();
  }  // must not take an hour
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(later_job_ran) << "a job not begun is dropped when the worker ends";
}

}  // namespace
}  // namespace orvadock
