#pragma once
// The database connections of the upload workers, handed on from run to run.
// A run still owns its connection from its first database step to its end;
// between runs an unbroken one waits here for the next run instead of being
// closed. So the fifty workers that one journal row starts at once do not
// each log in to the database server, one after another under DBConnectLock,
// to read a few rows.
//
// A waiting connection is let go when it has waited longer than the keep
// time, and it is tried with a round trip before a run gets it: one the
// server has dropped meanwhile is let go and a new one made.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/db_connections.h"
#include "core/fb.h"

namespace orvalis {

class WorkerConnections {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `connect` and `release` make and let go of connections as the workers
  // did themselves; at most `keep` wait, none longer than `keep_for`.
  WorkerConnections(ThreadConnection::Connect connect, ThreadConnection::Release release, size_t keep,
                    std::chrono::milliseconds keep_for,
                    Clock clock = [] { return std::chrono::steady_clock::now(); });
  // Lets every waiting connection go.
  ~WorkerConnections();
  WorkerConnections(const WorkerConnections&) = delete;
  WorkerConnections& operator=(const WorkerConnections&) = delete;

  // A waiting connection that still answers, else a new one (or what
  // `connect` throws).
  std::unique_ptr<Attachment> take();
  // Keeps an unbroken connection for the next run while there is room; lets
  // it go otherwise.
  void give_back(std::unique_ptr<Attachment> db);
  // For a worker's ThreadConnection.
  ThreadConnection::Connect connect();
  ThreadConnection::Release release();
  // Lets every waiting connection go.
  void clear() noexcept;
  // Lets go of the connections that waited longer than the keep time.
  void let_go_expired() noexcept;

  size_t waiting() const;

 private:
  struct Waiting {
    std::unique_ptr<Attachment> db;
    std::chrono::steady_clock::time_point since;
  };
  // Takes out the connections that waited too long, for letting go without the lock.
  std::vector<std::unique_ptr<Attachment>> expired(std::chrono::steady_clock::time_point now);

  const ThreadConnection::Connect connect_;
  const ThreadConnection::Release release_;
  const size_t keep_;
  const std::chrono::milliseconds keep_for_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Waiting> waiting_;  // the last given back at the end
};

}  // namespace orvalis
