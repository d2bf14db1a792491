#pragma once
// A list of texts guarded by its own lock: the shape of the service's packet,
// event, notification-job and outgoing-message queues. Producers append at the
// end, the one consumer takes from the front; a consumer may wait for an entry.
//
// A list fed from the network is bounded: a push that takes it past its bound
// drops the oldest entries, which a stalled consumer would handle last and
// least usefully. The drops are counted, and a line through the list's log
// says how many were dropped, at most once a second.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_throttle.h"

namespace orvalis {

struct StringListBound {
  std::string name;  // as the drop line names the list
  // Most the entries may hold together, each charged its text and
  // kEntryOverhead.
  size_t max_bytes = 0;
  // Where the drop line goes; it never throws.
  std::function<void(std::string_view line)> log;
  LogThrottle::Clock clock = [] { return std::chrono::steady_clock::now(); };

  // The bookkeeping of one entry beside its text.
  static constexpr size_t kEntryOverhead = sizeof(std::string);
};

class StringList {
 public:
  // Unbounded.
  StringList() = default;
  explicit StringList(StringListBound bound)
      : bound_(std::move(bound)), throttle_(std::chrono::seconds(1), bound_->clock) {}

  void push_back(std::string entry) {
    std::optional<std::string> line;
    {
      std::lock_guard lock(mutex_);
      bytes_ += charge(entry);
      entries_.push_back(std::move(entry));
      line = enforce_bound_locked();
    }
    cv_.notify_one();
    write(line);
  }

  // Puts an entry taken with pop_front back in front, for the consumer that
  // could not finish it. The list held it before, so no bound is applied.
  void push_front(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      bytes_ += charge(entry);
      entries_.push_front(std::move(entry));
    }
    cv_.notify_one();
  }

  std::optional<std::string> pop_front() {
    std::optional<std::string> line;
    std::optional<std::string> e;
    {
      std::lock_guard lock(mutex_);
      e = pop_front_locked(line);
    }
    write(line);
    return e;
  }

  // Waits up to `limit` for an entry; nothing on time-out or stop.
  std::optional<std::string> wait_pop_front(std::stop_token stop, std::chrono::milliseconds limit) {
    std::optional<std::string> line;
    std::optional<std::string> e;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, stop, limit, [this] { return !entries_.empty(); });
      e = pop_front_locked(line);
    }
    write(line);
    return e;
  }

  // Replaces everything (loading a queue file) or takes a copy (saving one).
  void assign(std::vector<std::string> entries) {
    std::optional<std::string> line;
    {
      std::lock_guard lock(mutex_);
      entries_.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      bytes_ = 0;
      for (const std::string& e : entries_) bytes_ += charge(e);
      line = enforce_bound_locked();
    }
    cv_.notify_all();
    write(line);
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
    bytes_ = 0;
    use(std::move(taken));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    bytes_ = 0;
  }
  // Clears the list and leaves `entry` as its only entry, in one step (the
  // stop word of a consumer).
  void reset_to(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.clear();
      bytes_ = charge(entry);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  bool empty() const { return size() == 0; }

  // What the entries hold, as the bound counts it.
  size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // Entries dropped by the bound since the list was made.
  uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  static size_t charge(const std::string& e) { return e.size() + StringListBound::kEntryOverhead; }

  // Drops the oldest entries past the bound (never the newest one) and gives
  // the drop line when one is due.
  std::optional<std::string> enforce_bound_locked() {
    if (!bound_) return std::nullopt;
    uint64_t dropped = 0;
    while (bytes_ > bound_->max_bytes && entries_.size() > 1) {
      bytes_ -= charge(entries_.front());
      entries_.pop_front();
      ++dropped;
    }
    dropped_ += dropped;
    return drop_line_locked(dropped > 0 ? throttle_.occurred(dropped) : throttle_.due());
  }

  std::optional<std::string> drop_line_locked(std::optional<uint64_t> count) const {
    if (!count) return std::nullopt;
    return bound_->name + " full: " + std::to_string(*count) + " oldest entries dropped";
  }

  // Also gives the line for drops held back, so the count of a flood that has
  // ended is written while the consumer works through what is left.
  std::optional<std::string> pop_front_locked(std::optional<std::string>& line) {
    if (bound_) line = drop_line_locked(throttle_.due());
    if (entries_.empty()) return std::nullopt;
    std::string e = std::move(entries_.front());
    entries_.pop_front();
    bytes_ -= charge(e);
    return e;
  }

  void write(const std::optional<std::string>& line) const {
    if (line && bound_->log) bound_->log(*line);
  }

  const std::optional<StringListBound> bound_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::string> entries_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
  LogThrottle throttle_;
};

}  // namespace orvalis
