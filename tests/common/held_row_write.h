#pragma once
// Another connection's write of a row, held open until a statement of the
// code under test waits for it (seen in MON$STATEMENTS), then committed: the
// waiting statement meets an update conflict, once.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/fb.h"
#include "installation_db.h"

namespace orvalis::testing {

class HeldRowWrite {
 public:
  // `waiter` is how the awaited statement's text starts.
  HeldRowWrite(const Installation& installation, std::string waiter)
      : installation_(installation), writer_(installation.main()), waiter_(std::move(waiter)) {
    committer_ = std::thread([this] { commit_when_waited_for(); });
  }

  ~HeldRowWrite() { finish(); }

  HeldRowWrite(const HeldRowWrite&) = delete;
  HeldRowWrite& operator=(const HeldRowWrite&) = delete;

  // Runs `sql` in a transaction left open until the waiter is seen.
  void begin(const std::string& sql, const DbParams& params = {}) {
    write_.emplace(writer_);
    {
      Statement u(*write_, sql);
      for (const auto& p : params) u.set(p.name, p.value);
      u.execute();
    }
    started_ = true;
  }

  // Waits for the commit (at once when nothing was begun); whether the
  // awaited statement was seen waiting before it.
  bool finish() {
    give_up_ = true;
    if (committer_.joinable()) committer_.join();
    return waited_;
  }

 private:
  void commit_when_waited_for() {
    using namespace std::chrono;
    Attachment monitor = installation_.main();
    const auto deadline = steady_clock::now() + 60s;
    while (!started_ && !give_up_ && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!started_) return;
    while (!waited_ && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      Transaction tr(monitor);  // a fresh view of the monitoring tables
      Statement q(tr, "SELECT COUNT(*) FROM mon$statements WHERE mon$state=1 AND mon$sql_text STARTING WITH :w");
      q.set("w", waiter_);
      q.execute();
      waited_ = q.fetch() && q.get_int64(0) > 0;
      tr.commit();
    }
    write_->commit();
  }

  const Installation& installation_;
  Attachment writer_;
  const std::string waiter_;
  std::optional<Transaction> write_;
  std::atomic<bool> started_{false}, give_up_{false};
  bool waited_ = false;
  std::thread committer_;
};

}  // namespace orvalis::testing
