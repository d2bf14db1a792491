/*
 * Passes tasks from the threads that enqueue them to the threads that take them, one locked queue
 * per family. A push wakes one waiting taker, and all removals go through pop_front_locked.
 */
#include "terminals/task_queues.h"

#include <utility>

namespace orvalis {

void TerminalTaskQueue::push_back(TerminalTask task) {
  {
    std::lock_guard lock(lock_);
    records_.push_back(std::move(task));
  }
  // Notified after the lock is released, so the woken thread need not wait for it.
  added_.notify_one();
}

std::optional<TerminalTask> TerminalTaskQueue::pop_front() {
  std::lock_guard lock(lock_);
  return pop_front_locked();
}

std::optional<TerminalTask> TerminalTaskQueue::wait_pop_front(const std::stop_token& stop) {
  std::unique_lock lock(lock_);
  added_.wait(lock, stop, [this] { return !records_.empty(); });
  // A stop request wins over waiting records, which stay in the queue.
  if (stop.stop_requested()) return std::nullopt;
  return pop_front_locked();
}

std::optional<TerminalTask> TerminalTaskQueue::wait_pop_front(const std::stop_token& stop,
                                                              std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  // When the limit passes with no record, the pop below finds the queue empty and returns nothing.
  added_.wait_for(lock, stop, limit, [this] { return !records_.empty(); });
  if (stop.stop_requested()) return std::nullopt;
  return pop_front_locked();
}

size_t TerminalTaskQueue::size() const {
  std::lock_guard lock(lock_);
  return records_.size();
}

// The caller must hold lock_.
std::optional<TerminalTask> TerminalTaskQueue::pop_front_locked() {
  if (records_.empty()) return std::nullopt;
  TerminalTask task = std::move(records_.front());
  records_.pop_front();
  return task;
}

void TerminalQueues::enqueue(TerminalFamily family, TerminalTask task) { queue(family).push_back(std::move(task)); }

TerminalTaskQueue& TerminalQueues::queue(TerminalFamily family) { return queues_[static_cast<size_t>(family)]; }

}  // namespace orvalis
