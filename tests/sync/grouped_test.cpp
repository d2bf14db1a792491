#include "sync/grouped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvalis {
namespace {

using namespace std::chrono;
using ::testing::Each;

// Far longer than callers released together take to arrive, even on a loaded
// machine under a sanitizer.
constexpr milliseconds kQuiet{1000};

// Ten times each input, and what each serving saw.
struct Server {
  std::mutex mutex;
  std::vector<std::vector<int>> groups;

  std::vector<int> operator()(const std::vector<int>& inputs) {
    {
      std::lock_guard lock(mutex);
      groups.push_back(inputs);
    }
    std::vector<int> out;
    for (const int in : inputs) out.push_back(in * 10);
    return out;
  }
};

// `count` callers that call at once; the outputs by caller.
template <class Call>
std::vector<std::optional<int>> burst(int count, Call call) {
  std::vector<std::optional<int>> outputs(static_cast<size_t>(count));
  std::latch start(count);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < count; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        outputs[static_cast<size_t>(i)] = call(i);
      });
    }
  }
  return outputs;
}

TEST(Grouped, ABurstIsServedInGroupsOfAtMostTheirSizeEachCallGettingItsOwnOutput) {
  struct Case {
    const char* name;
    size_t max_size;
    size_t groups_at_most;
  } cases[] = {
      {"unbounded: one group", std::numeric_limits<size_t>::max(), 1},
      {"at most 3", 3, 8},
  };
  for (const auto& c : cases) {
    Grouped<int, int> grouped(GroupGathering{.quiet = kQuiet, .at_most = seconds(5), .max_size = c.max_size});
    Server server;
    const auto outputs = burst(8, [&](int i) { return grouped.call(i, std::ref(server)); });
    for (int i = 0; i < 8; ++i) EXPECT_EQ(outputs[static_cast<size_t>(i)], i * 10) << c.name;
    EXPECT_LE(server.groups.size(), c.groups_at_most) << c.name;
    size_t served = 0;
    for (const auto& g : server.groups) {
      EXPECT_LE(g.size(), c.max_size) << c.name;
      served += g.size();
    }
    EXPECT_EQ(served, 8u) << c.name << ": each call served once";
  }
}

TEST(Grouped, GroupsOfOneBurstAreServedAtTheSameTime) {
  // Two groups of two: each leader's serving waits until the other one's has
  // begun, which only ends when they run side by side.
  Grouped<int, int> grouped(GroupGathering{.quiet = kQuiet, .at_most = seconds(5), .max_size = 2});
  std::atomic<int> serving{0};
  std::atomic<bool> side_by_side{false};
  const auto outputs = burst(4, [&](int i) {
    return grouped.call(i, [&](const std::vector<int>& inputs) {
      ++serving;
      const auto end = steady_clock::now() + seconds(10);
      while (serving.load() < 2 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
      if (serving.load() >= 2) side_by_side = true;
      return inputs;
    });
  });
  EXPECT_TRUE(side_by_side);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outputs[static_cast<size_t>(i)], i);
}

TEST(Grouped, AFailedServingLeavesTheDefaultAndTheNextGroupIsServed) {
  Grouped<int, int> grouped(GroupGathering{.quiet = kQuiet, .at_most = seconds(5)});
  std::atomic<bool> fail{true};
  const auto serve = [&](const std::vector<int>& inputs) {
    if (fail.exchange(false)) throw std::runtime_error("database gone");
    std::vector<int> out;
    for (const int in : inputs) out.push_back(in + 100);
    return out;
  };
  EXPECT_THAT(burst(4, [&](int i) { return grouped.call(i, serve); }), Each(std::optional<int>(0)));
  EXPECT_EQ(grouped.call(5, serve), 105);

  // Too few outputs: the rest get the default.
  Grouped<int, int> short_of_outputs(GroupGathering{.quiet = kQuiet, .at_most = seconds(5)});
  const auto outputs = burst(3, [&](int i) {
    return short_of_outputs.call(i, [](const std::vector<int>& inputs) { return std::vector<int>{inputs[0] + 1}; });
  });
  int defaults = 0;
  for (const auto& o : outputs) defaults += o == 0 ? 1 : 0;
  EXPECT_EQ(defaults, 2);
}

TEST(Grouped, AStoppedCallGoesWhileItsGroupIsServedForTheOthers) {
  // Two calls of one group, both with a stop that comes while the group is
  // served: the one that waits goes at once, the leader serves on.
  Grouped<int, int> grouped(GroupGathering{.quiet = kQuiet, .at_most = seconds(5)});
  std::latch serving(1);
  std::atomic<bool> began{false};
  std::latch release(1);
  // On the heap: GCC 12 takes a stop_source on the stack here for uninitialised.
  const auto stop = std::make_unique<std::stop_source>();
  std::optional<int> out[2] = {7, 7};
  std::atomic<int> returned{0};
  std::atomic<int> first_back{-1};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] {
        out[i] = grouped.call(
            i + 1,
            [&](const std::vector<int>& inputs) {
              if (!began.exchange(true)) serving.count_down();
              release.wait();
              return inputs;
            },
            stop->get_token());
        int none = -1;
        first_back.compare_exchange_strong(none, i);
        ++returned;
      });
    }
    serving.wait();
    stop->request_stop();
    const auto end = steady_clock::now() + seconds(10);
    while (returned.load() == 0 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(returned.load(), 1) << "the waiting call went, the leader still serves";
    release.count_down();
  }
  ASSERT_GE(first_back.load(), 0);
  const int waiter = first_back.load();
  EXPECT_EQ(out[waiter], std::nullopt);
  EXPECT_EQ(out[1 - waiter], 2 - waiter) << "the leader's own output";
}

}  // namespace
}  // namespace orvalis
