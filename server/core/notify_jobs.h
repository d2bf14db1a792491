#pragma once
// Notification jobs: what rule matching and the JSON API's "testsms" hand to
// the notification text builder. A job lives only in memory, so it is held as
// a record: no character of a template, name or recipient list can shift its
// fields.
//
// Rule matching appends jobs and withdraws pending ones, the text builder
// takes them by index and removes the one it took, "testsms" appends a test
// job and the service stop clears the list and leaves the stop job. Every
// verb holds NotifyJobsLock; nobody else sees the list or the lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvalis {

struct NotifyJob {
  enum class Kind : uint8_t {
    rule,  // an event matched a notification rule
    test,  // "testsms": a text to fixed recipients
    stop,  // the service stops: the text builder ends
  };
  Kind kind = Kind::rule;
  // Given by the queue: tells a job from an equal one queued later.
  uint64_t id = 0;

  // Rule job: the event and the rule that matched it.
  std::string eventframe;     // the whole frame, 64 or 60 characters
  int32_t queued_second = 0;  // second of the day at which it was queued
  std::string dvsname;
  uint8_t vor = 0;
  uint8_t from = 0;  // owner field: 0 none, 1..4 dop1..dop4, 5 dist_des
  std::string master;
  std::string smstext;
  std::string mailtext;
  uint8_t rgm = 0;
  std::string graph;
  std::string fork;
  int32_t delay = 0;  // seconds
  uint8_t evnid = 0;

  // Test job.
  std::string recipients;  // "," separated; blanks are ignored
  std::string text;
};

class NotifyJobQueue {
 public:
  // "testsms" queues nothing while this many jobs or more wait.
  static constexpr size_t kTestJobBound = 2000;

  void push_back(NotifyJob job) {
    std::lock_guard lock(NotifyJobsLock);
    push_back_locked(std::move(job));
  }

  // "testsms": false, queueing nothing, while kTestJobBound or more jobs wait.
  bool add_test_job(std::string recipients, std::string text) {
    NotifyJob job;
    job.kind = NotifyJob::Kind::test;
    job.recipients = std::move(recipients);
    job.text = std::move(text);
    std::lock_guard lock(NotifyJobsLock);
    if (NotifyJobs_.size() >= kTestJobBound) return false;
    push_back_locked(std::move(job));
    return true;
  }

  // A copy of the job at `index` (none past the end) and the number of jobs,
  // read in one hold of the lock.
  struct At {
    std::optional<NotifyJob> job;
    size_t count = 0;
  };
  At at(size_t index) const {
    std::lock_guard lock(NotifyJobsLock);
    At r;
    r.count = NotifyJobs_.size();
    if (index < NotifyJobs_.size()) r.job = NotifyJobs_[index];
    return r;
  }

  // Removes the job of that id; false when it is no longer there.
  bool remove(uint64_t id) {
    std::lock_guard lock(NotifyJobsLock);
    for (auto it = NotifyJobs_.begin(); it != NotifyJobs_.end(); ++it) {
      if (it->id == id) {
        NotifyJobs_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Walks the jobs from the last to the first in one hold of the lock and
  // removes those `withdraw` picks; the number removed. `withdraw` runs under
  // the lock: it must not take other locks or touch the queue.
  size_t remove_if(const std::function<bool(const NotifyJob&)>& withdraw) {
    std::lock_guard lock(NotifyJobsLock);
    size_t removed = 0;
    for (size_t i = NotifyJobs_.size(); i-- > 0;) {
      if (withdraw(NotifyJobs_[i])) {
        NotifyJobs_.erase(NotifyJobs_.begin() + static_cast<std::ptrdiff_t>(i));
        ++removed;
      }
    }
    return removed;
  }

  void clear() {
    std::lock_guard lock(NotifyJobsLock);
    NotifyJobs_.clear();
  }

  // The service stop: drops every job (those still waiting for their delay
  // are lost) and leaves the stop job alone in the list.
  void reset_to_stop() {
    NotifyJob stop;
    stop.kind = NotifyJob::Kind::stop;
    std::lock_guard lock(NotifyJobsLock);
    NotifyJobs_.clear();
    push_back_locked(std::move(stop));
  }

  size_t size() const {
    std::lock_guard lock(NotifyJobsLock);
    return NotifyJobs_.size();
  }
  std::vector<NotifyJob> snapshot() const {
    std::lock_guard lock(NotifyJobsLock);
    return {NotifyJobs_.begin(), NotifyJobs_.end()};
  }

 private:
  void push_back_locked(NotifyJob job) {
    job.id = next_id_++;
    NotifyJobs_.push_back(std::move(job));
  }

  mutable std::mutex NotifyJobsLock;
  uint64_t next_id_ = 1;
  std::deque<NotifyJob> NotifyJobs_;
};

}  // namespace orvalis
