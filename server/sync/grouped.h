#pragma once
// Calls that many workers make at about the same moment, served in groups:
// a call that finds no group open opens one and leads it. It lets the calls
// of the same burst join, then serves all of them in one go (one
// transaction, one commit, one prepared statement for all of them) on its own
// thread, while the calls that come after it closed form the next group. With
// fifty upload workers started by one journal row, the database sees a
// handful of transactions instead of fifty.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace orvalis {

// How a leader gathers its group: it closes the group once no call joined
// for `quiet`, `at_most` after it opened it, or when it holds `max_size`
// calls. A group of at most `max_size` keeps the work of one leader bounded
// while other leaders serve the rest of the burst at the same time.
struct GroupGathering {
  std::chrono::microseconds quiet{};
  std::chrono::microseconds at_most{};
  size_t max_size = std::numeric_limits<size_t>::max();
};

template <class In, class Out>
class Grouped {
 public:
  explicit Grouped(GroupGathering gathering) : gathering_(gathering) {}

  // Serves `in` within its group and gives its output: `serve` gets the
  // group's inputs and gives one output each, in order, on the thread of the
  // call that leads the group. A `serve` that throws, or gives too few
  // outputs, leaves Out{} for the rest. nullopt when `stop` came while this
  // call waited for its group's leader.
  template <class Serve>
  std::optional<Out> call(In in, Serve&& serve, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (open_ && open_->inputs.size() < gathering_.max_size) {
      const std::shared_ptr<Group> group = open_;
      const size_t index = group->inputs.size();
      group->inputs.push_back(std::move(in));
      group->joined.notify_one();
      // Left behind, the output is still filled in; nobody reads it.
      if (!group->served.wait(lock, stop, [&] { return group->done; })) return std::nullopt;
      return std::move(group->outputs[index]);
    }

    const auto group = std::make_shared<Group>();
    group->inputs.push_back(std::move(in));
    open_ = group;
    gather(lock, *group);
    if (open_ == group) open_.reset();
    const std::vector<In> inputs = std::move(group->inputs);
    lock.unlock();

    std::vector<Out> outputs;
    try {
      outputs = serve(inputs);
    } catch (...) {
      outputs.clear();
    }
    outputs.resize(inputs.size());

    lock.lock();
    group->outputs = std::move(outputs);
    group->done = true;
    group->served.notify_all();
    return std::move(group->outputs[0]);
  }

 private:
  struct Group {
    std::vector<In> inputs;
    std::vector<Out> outputs;
    bool done = false;
    std::condition_variable_any joined;  // the leader waits for more
    std::condition_variable_any served;  // the others wait for the outputs
  };

  // With the lock held: waits while the calls of the burst join the group.
  void gather(std::unique_lock<std::mutex>& lock, Group& group) {
    const auto end = std::chrono::steady_clock::now() + gathering_.at_most;
    for (;;) {
      const size_t seen = group.inputs.size();
      if (seen >= gathering_.max_size) return;
      const auto until = std::min(end, std::chrono::steady_clock::now() + gathering_.quiet);
      group.joined.wait_until(lock, until, [&] { return group.inputs.size() != seen; });
      if (group.inputs.size() == seen || std::chrono::steady_clock::now() >= end) return;
    }
  }

  const GroupGathering gathering_;
  std::mutex mutex_;
  std::shared_ptr<Group> open_;  // the group that calls join, if any
};

}  // namespace orvalis
