#pragma once
// A list of texts guarded by its own lock: the shape of the service's packet,
// event, notification-job and outgoing-message queues. Producers append at the
// end, the one consumer takes from the front; a consumer may wait for an entry.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace orvalis {

class StringList {
 public:
  void push_back(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_one();
  }

  std::optional<std::string> pop_front() {
    std::lock_guard lock(mutex_);
    return pop_front_locked();
  }

  // Waits up to `limit` for an entry; nothing on time-out or stop.
  std::optional<std::string> wait_pop_front(std::stop_token stop, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, stop, limit, [this] { return !entries_.empty(); });
    return pop_front_locked();
  }

  // Replaces everything (loading a queue file) or takes a copy (saving one).
  void assign(std::vector<std::string> entries) {
    {
      std::lock_guard lock(mutex_);
      entries_.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    cv_.notify_all();
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }

  // Hands every entry to `use` and empties the list in one hold of the lock,
  // so nothing appended meanwhile falls between the two (saving a queue file
  // at the stop). `use` runs under the lock and must not touch the list.
  template <typename F>
  void take_all(F&& use) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> taken(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
    entries_.clear();
    use(std::move(taken));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  // Clears the list and leaves `entry` as its only entry, in one step (the
  // stop word of a consumer).
  void reset_to(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.clear();
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  std::optional<std::string> pop_front_locked() {
    if (entries_.empty()) return std::nullopt;
    std::string e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::string> entries_;
};

}  // namespace orvalis
