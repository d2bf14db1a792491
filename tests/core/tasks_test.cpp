/*
 * Takes a task registry through creation, update, completion, lookup, erasure and expiry, with two
 * clocks moved by hand so that an hour passes without waiting. The fixture owns the clocks and
 * gives the registry callbacks that read them, so a step forward shows up at the registry's next
 * reading. Tests hold only the id from new_task and look at a task through find. Old tasks leave
 * either by a direct expire() or by the sweep inside new_task, so the time of the last sweep
 * matters wherever a test creates tasks.
 */
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class TaskRegistryTest : public ::testing::Test {
 protected:
  // Clocks the test moves by hand; read by the registry from any thread.
  std::atomic<SteadyTime> steady_now_{SteadyTime{} + 1000h};
  // 14600 days after the epoch is late December 2009, well away from the year 2000 value that an
  // unfinished task carries as its stop time.
  std::atomic<WallTime> wall_now_{WallTime{} + std::chrono::hours(24 * 365 * 40)};
  // Must stay below both clocks: members are initialised in order of declaration, and these
  // callbacks read the clocks.
  TaskRegistry tasks_{[this] { return steady_now_.load(); }, [this] { return wall_now_.load(); }};

  // Each clock is loaded and then stored in two steps, so only one thread may call this at a time.
  void advance(std::chrono::steady_clock::duration d) {
    steady_now_ = steady_now_.load() + d;
    wall_now_ = wall_now_.load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  static WallTime local_2000() {
    std::tm tm{};
    // tm_year counts from 1900, so 100 is the year 2000. The month stays 0 for January, but the
    // day counts from 1, and -1 leaves daylight saving for mktime to work out.
    tm.tm_year = 100;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
};

TEST_F(TaskRegistryTest, NewTaskIsRegisteredIncomplete) {
  const std::string id = tasks_.new_task(1);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto task = tasks_.find(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->result, "");
  EXPECT_EQ(task->params, "");
  EXPECT_EQ(task->starttime, wall_now_.load());
  // Until a task completes, its stop time is local midnight of 1 January 2000.
  EXPECT_EQ(task->stoptime, local_2000());
  EXPECT_FALSE(task->complete);
  EXPECT_EQ(task->tip, 1);
  EXPECT_EQ(tasks_.size(), 1u);
}

TEST_F(TaskRegistryTest, CompleteUpdateAndEraseWorkOnRegisteredTasksOnly) {
  const std::string id = tasks_.new_task(0);
  advance(5s);
  const WallTime stopped = wall_now_.load();

  ASSERT_TRUE(tasks_.update(id, [](TTask& t) { t.result = "CBASE.FDB in progress"; }));
  EXPECT_EQ(tasks_.find(id)->result, "CBASE.FDB in progress");
  EXPECT_FALSE(tasks_.find(id)->complete);

  ASSERT_TRUE(tasks_.complete(id, "ok", "0102|0304"));
  auto task = tasks_.find(id);
  EXPECT_EQ(task->result, "ok");
  EXPECT_EQ(task->params, "0102|0304");
  EXPECT_EQ(task->stoptime, stopped);
  EXPECT_TRUE(task->complete);

  // find hands out a copy, so a change to it must not reach the registered task.
  task->result = "changed in the copy";
  EXPECT_EQ(tasks_.find(id)->result, "ok");

  const std::string unknown = "0123456789abcdef0123456789abcdef";
  EXPECT_FALSE(tasks_.complete(unknown, "ok", ""));
  EXPECT_FALSE(tasks_.update(unknown, [](TTask&) { ADD_FAILURE() << "ran for an unknown id"; }));
  EXPECT_FALSE(tasks_.find(unknown));
  EXPECT_FALSE(tasks_.erase(unknown));

  EXPECT_TRUE(tasks_.erase(id));
  EXPECT_FALSE(tasks_.find(id));
  EXPECT_EQ(tasks_.size(), 0u);
}

TEST_F(TaskRegistryTest, CompletedTasksExpireAnHourAfterCompletion) {
  const std::string done = tasks_.new_task(0);
  const std::string done_by_update = tasks_.new_task(1);
  const std::string running = tasks_.new_task(0);
  advance(30min);  // the age counts from completion, not from creation
  tasks_.complete(done, "done", "");
  // Setting the flag through update must start the hour just as complete() does. Both tasks are 89
  // minutes old but 59 minutes complete at the first expire(), and 61 minutes complete at the
  // second.
  tasks_.update(done_by_update, [](TTask& t) { t.complete = true; });

  advance(59min);
  tasks_.expire();
  EXPECT_TRUE(tasks_.find(done));
  EXPECT_TRUE(tasks_.find(done_by_update));

  advance(2min);
  tasks_.expire();
  EXPECT_FALSE(tasks_.find(done));
  EXPECT_FALSE(tasks_.find(done_by_update));
  EXPECT_TRUE(tasks_.find(running));

  advance(24h * 30);
  tasks_.expire();
  EXPECT_TRUE(tasks_.find(running)) << "a task that never completes stays";
}

TEST_F(TaskRegistryTest, NewTaskSweepsAtMostOnceAMinute) {
  const std::string done = tasks_.new_task(0);
  tasks_.complete(done, "done", "");
  advance(61min);
  tasks_.expire();  // gone; the last sweep is now

  const std::string second = tasks_.new_task(0);
  tasks_.complete(second, "done", "");
  advance(61min);
  tasks_.new_task(0);  // a minute or more since the last sweep: sweeps
  EXPECT_FALSE(tasks_.find(second));

  const std::string third = tasks_.new_task(0);
  tasks_.complete(third, "done", "");
  // Counted from third's completion: the sweep at 59:30 keeps it, the call at 60:10 comes 40
  // seconds after that sweep and skips, and the call at 60:30 is exactly a minute after it and
  // sweeps.
  advance(59min + 30s);
  tasks_.new_task(0);  // sweeps, third is not an hour old yet
  EXPECT_TRUE(tasks_.find(third));
  advance(40s);
  tasks_.new_task(0);  // over an hour old, but under a minute since that sweep
  EXPECT_TRUE(tasks_.find(third));
  advance(20s);
  tasks_.new_task(0);
  EXPECT_FALSE(tasks_.find(third));
}

TEST_F(TaskRegistryTest, ConcurrentNewTasksAreDistinctAndAllKept) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // The jthreads join when this block ends, so the lists are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread appends only to its own list, and the outer vector already has its full
        // size, so no lock is needed here.
        for (int k = 0; k < kPerThread; ++k) ids[t].push_back(tasks_.new_task(0));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // The set folds equal ids together, so one repeat among the 2000 would make it smaller.
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(tasks_.size(), size_t{kThreads * kPerThread});
  for (const auto& id : all) ASSERT_TRUE(tasks_.find(id)) << id;
}

}  // namespace
}  // namespace orvalis
