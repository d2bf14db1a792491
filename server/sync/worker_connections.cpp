/*
 * Holds the idle database connections as a stack: connections are given back and taken at the
 * back, and expired ones are cut from the front. The mutex covers only the list, while connecting,
 * round trips and releasing run after it is dropped, so a slow server does not hold up the other
 * workers.
 */
#include "sync/worker_connections.h"

#include <utility>

namespace orvalis {

WorkerConnections::WorkerConnections(ThreadConnection::Connect connect, ThreadConnection::Release release,
                                     size_t keep, std::chrono::milliseconds keep_for, Clock clock)
    : connect_(std::move(connect)),
      release_(std::move(release)),
      keep_(keep),
      keep_for_(keep_for),
      clock_(std::move(clock)) {}

WorkerConnections::~WorkerConnections() { clear(); }

void WorkerConnections::clear() noexcept {
  std::vector<Waiting> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(waiting_);
  }
  for (Waiting& w : all) let_go(release_, std::move(w.db));
}

std::vector<std::unique_ptr<Attachment>> WorkerConnections::expired(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<Attachment>> out;
  std::lock_guard lock(mutex_);
  // The oldest wait at the front.
  size_t n = 0;
  while (n < waiting_.size() && now - waiting_[n].since > keep_for_) ++n;
  // With a keep time of 60 s and waits of 90, 61 and 60 s, the first two go and the third stays,
  // as the comparison is strict.
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(waiting_[i].db));
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void WorkerConnections::let_go_expired() noexcept {
  for (auto& old : expired(clock_())) let_go(release_, std::move(old));
}

std::unique_ptr<Attachment> WorkerConnections::take() {
  let_go_expired();
  for (;;) {
    std::unique_ptr<Attachment> db;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) break;
      // The most recent: the least likely to have been dropped.
      db = std::move(waiting_.back().db);
      waiting_.pop_back();
    }
    // Already off the list, so no other worker can get it during the round trip. A dead one makes
    // room for the next newest.
    if (db->alive()) return db;
    let_go(release_, std::move(db));
  }
  if (!connect_) throw DbError(0, "no connection to the database");
  return connect_();
}

void WorkerConnections::give_back(std::unique_ptr<Attachment> db) {
  if (!db) return;
  let_go_expired();
  const auto now = clock_();
  if (db->connected()) {
    std::lock_guard lock(mutex_);
    // When the list is full, db has not been moved yet and falls through to let_go.
    if (waiting_.size() < keep_) {
      waiting_.push_back({std::move(db), now});
      return;
    }
  }
  let_go(release_, std::move(db));
}

ThreadConnection::Connect WorkerConnections::connect() {
  // Captures this, so the pool must outlive every ThreadConnection that holds the function.
  return [this] { return take(); };
}

ThreadConnection::Release WorkerConnections::release() {
  return [this](std::unique_ptr<Attachment> db) { give_back(std::move(db)); };
}

size_t WorkerConnections::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace orvalis
