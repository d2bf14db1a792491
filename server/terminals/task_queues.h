#pragma once
// The four terminal task queues (HikTaskQueue, DahuaTaskQueue, TankTaskQueue,
// UfaceTaskQueue), each under its own lock. The JSON API appends records at
// the end; the family's thread takes them from the front, first in, first out.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/seams.h"

namespace orvalis {

class TerminalTaskQueue {
 public:
  void push_back(TerminalTask task);
  std::optional<TerminalTask> pop_front();
  // Waits until a record is there and takes it; nothing once `stop` is
  // requested. Stands for polling the queue while it is empty.
  std::optional<TerminalTask> wait_pop_front(const std::stop_token& stop);
  // The same, waiting no longer than `limit`.
  std::optional<TerminalTask> wait_pop_front(const std::stop_token& stop, std::chrono::milliseconds limit);
  size_t size() const;

 private:
  std::optional<TerminalTask> pop_front_locked();

  mutable std::mutex lock_;  // HikTaskLock, DahuaTaskLock, ...
  std::condition_variable_any added_;
  std::deque<TerminalTask> records_;
};

class TerminalQueues : public TerminalTaskService {
 public:
  void enqueue(TerminalFamily family, TerminalTask task) override;
  TerminalTaskQueue& queue(TerminalFamily family);

 private:
  std::array<TerminalTaskQueue, 4> queues_;  // by TerminalFamily
};

}  // namespace orvalis
