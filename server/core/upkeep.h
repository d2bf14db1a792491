#pragma once
// What the database upkeep threads (backups, the event archive, the data
// fix-up) take from the service: connections of their own to the main
// database, the logs and the wall clock, which tests replace.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/db_connections.h"
#include "core/service_thread.h"

namespace orvalis {

class ZUDOZirove;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct UpkeepDeps {
  // A connection of the thread's own to the main database (throws when it
  // fails), and its release.
  ThreadConnection::Connect connect;
  ThreadConnection::Release release;
  std::function<void(std::string_view)> ThreadLog{};
  std::function<void(std::string_view)> MainLog{};
  WallClock clock = std::chrono::system_clock::now;
};

UpkeepDeps upkeep_deps(ZUDOZirove& service);

// threads.log: "[Class][tid]" as the thread starts.
void log_thread_start(const UpkeepDeps& deps, const ServiceThread& thread);

// A connection of the thread's own, let go (under DBConnectLock for the
// service's) when it goes. The constructor throws what the connect threw.
class OwnConnection {
 public:
  explicit OwnConnection(const UpkeepDeps& deps) : deps_(deps), db_(deps.connect()) {}
  ~OwnConnection() { deps_.release(std::move(db_)); }
  OwnConnection(const OwnConnection&) = delete;
  OwnConnection& operator=(const OwnConnection&) = delete;
  Attachment& operator*() { return *db_; }

 private:
  const UpkeepDeps& deps_;
  std::unique_ptr<Attachment> db_;
};

// Runs `use` on a connection of the thread's own. Throws what the connect or
// `use` threw.
template <class F>
auto with_own_connection(const UpkeepDeps& deps, F&& use) {
  OwnConnection db(deps);
  return use(*db);
}

}  // namespace orvalis
