/*
 * Runs the upload workers in a fixed set of slots and carries out their handshake with the
 * controllers. The pool gives a slot a parked thread on first use and hands it one TUpdateThread
 * after another. A worker does its full upload or journal run, then its event download, writes the
 * outcome to the device cache and marks itself idle, but keeps the slot until the pool clears it.
 * Workers are looked up under workers_mutex_, while starting and clearing belong to a single
 * caller. Sends and answers meet in the shared slot table, where send_and_await waits for the
 * answer flag.
 */
#include "sync/update_pool.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "controllers/link.h"
#include "sync/event_download.h"

namespace orvalis {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kExtraWaitStep = 100ms;
// Together with the step above, the extra wait comes to 2100 ms.
constexpr std::chrono::milliseconds kExtraWait = 2000ms;

void check_index(size_t index) {
  if (index >= UPDATE_POOL_SIZE) throw std::out_of_range("no update slot " + std::to_string(index));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------- time and sending

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
  // Nobody else knows this mutex and condition, and the predicate is always false, so only the
  // time running out or a stop ends the wait; a spurious wake-up does not.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// True means no stop, not that an answer came: the deadline gives true as well. The caller learns
// about the answer from what its look recorded.
bool wait_for_answer(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline,
                     const SlotLook& look) {
  (void)look(deadline);
  return !stop.stop_requested();
}

std::string worker_stamp(const LocalClock& clock) {
  using namespace std::chrono;
  const auto now = clock.now();
  // Counts the milliseconds into the current minute and adds 1, so the stamp runs from 0001 to
  // EA60 and is never 0000. At 12.345 s the value is 12346, which gives 303A. The buffer holds the
  // four digits and the end mark.
  const auto into_minute = duration_cast<milliseconds>(now - floor<minutes>(now));
  const auto value = static_cast<unsigned>(into_minute.count()) + 1;
  char out[5];
  std::snprintf(out, sizeof out, "%04X", value & 0xFFFFu);
  return out;
}

WorkerLine::WaitEnd WorkerLine::wait_answer(uint32_t seen, std::chrono::steady_clock::time_point deadline,
                                            const std::stop_token& stop) const {
  // Stays false if the clock returns without looking, which then reads as the deadline.
  bool changed = false;
  const SlotLook look = [&](std::chrono::steady_clock::time_point until) {
    changed = slots.wait_change(slot, seen, until, stop);
    return changed;
  };
  if (!clock.wait_until(stop, deadline, look)) return WaitEnd::stopped;
  return changed ? WaitEnd::answered : WaitEnd::deadline;
}

// ---------------------------------------------------------------- the handshake

Ack send_and_await(const WorkerLine& line, std::string_view code, const AwaitStep& step,
                   std::string_view payload, const std::stop_token& stop) {
  using WaitEnd = WorkerLine::WaitEnd;
  // The check-points count up from the step's own. For a step at 10, polling is 11; with an extra
  // wait, 12 follows that wait and 13 is the end, without one the end is 12.
  const uint8_t polling = step.checkpoint + 1;
  const uint8_t after_extra = step.checkpoint + 2;
  const uint8_t over = step.checkpoint + (step.extra_wait ? 3 : 2);
  const WorkerClock& clock = line.clock;

  // Set before the first send, so an answer that arrives at once finds the slot already waiting.
  line.slots.await(line.slot, code, step.checkpoint);
  uint32_t flag = WAITFLAG_NONE;
  // The first flag other than WAITFLAG_NONE ends the loop whether or not it means acceptance, so a
  // refusal is not sent again. Only silence uses up the sends.
  for (int sent = 0; sent < step.sends && flag == WAITFLAG_NONE; ++sent) {
    // waitcom stays set across the sends: a late answer to an earlier send
    // counts for this one.
    line.send_payload(step.stamp ? std::string(payload) + line.stamp() : std::string(payload));

    const auto deadline = clock.now() + step.first_wait;
    // The body runs at least once, so the flag is read even with a first wait of zero. A wake-up
    // that brought no flag goes round again until the deadline.
    do {
      if (line.wait_answer(WAITFLAG_NONE, deadline, stop) == WaitEnd::stopped) return Ack{.stopped = true};
      flag = line.slots.waitflag(line.slot, polling);
    } while (flag == WAITFLAG_NONE && clock.now() < deadline);

    // Applies to each unanswered send: with a first wait of 1 s and two sends, silence takes about
    // 2 × (1 + 2.1) = 6.2 s.
    if (flag == WAITFLAG_NONE && step.extra_wait) {
      // As long as the controllers have known it when nothing comes: the
      // first 100 ms step past 2 s.
      if (line.wait_answer(WAITFLAG_NONE, clock.now() + kExtraWait + kExtraWaitStep, stop) == WaitEnd::stopped) {
        return Ack{.stopped = true};
      }
      flag = line.slots.waitflag(line.slot, after_extra);
    }
  }
  line.slots.end_wait(line.slot, over);
  return Ack{.stopped = false, .waitflag = flag};
}

// ---------------------------------------------------------------- error texts

std::string upload_error(std::string_view prefix, std::string_view step_code, std::string_view outcome) {
  // The prefix has to bring the opening bracket of the step code: "[FUP][", "X" and "TOUT" give
  // "[FUP][X][TOUT]". The 3 extra characters reserved are the brackets added here.
  std::string out;
  out.reserve(prefix.size() + step_code.size() + outcome.size() + 3);
  out.append(prefix).append(step_code).append("][").append(outcome).append("]");
  return out;
}

std::string ack_outcome(uint32_t waitflag) {
  // Silence gives the TOUT that decide_sync looks for when it picks the shorter wait; a flag value
  // is written as its number and gets the longer one.
  return waitflag == WAITFLAG_NONE ? std::string("TOUT") : std::to_string(waitflag);
}

// A full upload settles [FUP] and [PUP] errors, a journal run only [PUP], an event download only
// [SEV]. So a [PUP] error remains after a run that only fetched events, and a text with none of
// these tags always remains.
std::string error_left_after_run(std::string_view waserror, const RunDone& done) {
  const bool fup = contains(waserror, "[FUP]");
  const bool pup = contains(waserror, "[PUP]");
  const bool sev = contains(waserror, "[SEV]");
  if (((fup || pup) && done.full_upload) || (pup && done.journal_run) || (sev && done.event_download)) {
    return {};
  }
  return std::string(waserror);
}

// ---------------------------------------------------------------- the worker

TUpdateThread::TUpdateThread(const UpdateWorkerContext& ctx, size_t slot, UpdateWorkerFields fields)
    : ctx_(ctx), slot_(slot), fields_(std::move(fields)) {
  check_index(slot);
}

WorkerLine TUpdateThread::line() const {
  return WorkerLine{ctx_.slots, slot_, fields_.dvs, ctx_.send, ctx_.clock, ctx_.wall};
}

bool TUpdateThread::acknowledged(std::string_view prefix, std::string_view step_code, std::string_view code,
                                 const AwaitStep& step, std::string_view payload,
                                 const std::stop_token& stop) {
  const Ack ack = send_and_await(line(), code, step, payload, stop);
  // A stop and a failed step both give false, but only the failure leaves an error text, so a
  // stopped step does not start a hold.
  if (ack.stopped) return false;
  if (ack.accepted()) return true;
  set_error(upload_error(prefix, step_code, ack_outcome(ack.waitflag)));
  return false;
}

void TUpdateThread::set_error(std::string text) {
  error_ = std::move(text);
  // The time of the failure, not of the run's end, since the hold on later runs is counted from
  // it. A later error in the same run replaces both text and time.
  error_time_ = ctx_.wall.wall();
}

void TUpdateThread::execute() {
  // Finishing runs however the run ends: done, stopped, or by a failure that
  // the caller then reports.
  struct Finish {
    TUpdateThread& worker;
    ~Finish() { worker.finish(); }
  } finish{*this};

  ctx_.logs.ThreadLog("[" + std::string(kWorkerName) + "][" + std::to_string(::gettid()) + "]");
  run(stop_.get_token());
}

void TUpdateThread::run(const std::stop_token& stop) {
  if (!ctx_.clock.sleep(stop, fields_.delay)) return;

  if (fields_.fullup) {
    // A full upload that returns false also skips the events. The journal run's result is not
    // looked at, so events still follow it.
    if (!ctx_.runs.full_upload || !ctx_.runs.full_upload(*this, stop)) return;
  } else if (fields_.lastupdid >= 0 && ctx_.runs.journal_run) {
    ctx_.runs.journal_run(*this, stop);
  }
  // Keeps a stopped run from opening an event download.
  if (stop.stop_requested()) return;

  if (fields_.lastevnid >= 0) {
    const EventDownload download = download_events(line(), fields_.lastevnid, fields_.lastevniddvs, stop);
    if (download.result == EventDownloadResult::Done) {
      done_.event_download = true;
    } else if (download.result != EventDownloadResult::Stopped) {
      // A stopped download records neither success nor error, so the cached error stays as it was.
      set_error(event_download_error(download));
    }
  }
}

void TUpdateThread::finish() noexcept {
  try {
    // An error of this run replaces the cached one. Without one, the cached error is cleared only
    // if this run settled it or there was none at the start; otherwise it keeps its text and time.
    if (!error_.empty()) {
      ctx_.cache.update(fields_.dvs, [this](TDvs& d) {
        d.lasterror = error_;
        d.lasterrortime = error_time_;
      });
    } else if (error_left_after_run(fields_.waserror, done_).empty()) {
      ctx_.cache.update(fields_.dvs, [](TDvs& d) {
        d.lasterror.clear();
        d.lasterrortime = {};
      });
    }
  } catch (...) {
    // The slot must become free whatever happened to the cache.
  }
  try {
    ctx_.slots.section(SECTION_RUN_OVER);
  } catch (...) {
  }
  // Comes last: once this is true the supervisor may reuse the slot or start another worker for
  // the same controller, and its decision has to see the outcome written above.
  idle_.store(true);
}

// ---------------------------------------------------------------- the slots' threads

// One slot's thread: parked until it is handed a run, does it, hands it back
// and parks again. Its stop (the pool's end) stops the run in hand.
class UpdateThreadPool::SlotThread final : public ServiceThread {
 public:
  explicit SlotThread(ServiceThread::TerminateHandler on_terminate)
      : ServiceThread(std::string(kWorkerName)), on_terminate_(std::move(on_terminate)) {
    // Started in the body, when the mutex, the condition and worker_ are already initialised;
    // Execute uses them straight away.
    Start(on_terminate_);
  }
  ~SlotThread() override {
    // The thread has to end before the members it waits on are destroyed, which happens right
    // after this body.
    Terminate();
    WaitFor();
  }

  // The thread must hold no run.
  void hand(TUpdateThread& worker) {
    {
      std::lock_guard lock(mutex_);
      worker_ = &worker;
    }
    changed_.notify_all();
  }
  // Waits until the thread holds no run.
  void wait_handed_back() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return worker_ == nullptr; });
  }

 protected:
  void Execute(std::stop_token stop) override {
    for (;;) {
      TUpdateThread* worker = nullptr;
      {
        std::unique_lock lock(mutex_);
        // A run handed before the stop is still done (it stops at once), so
        // that it is finished and its slot's waiter gets it back.
        if (!changed_.wait(lock, stop, [this] { return worker_ != nullptr; })) return;
        worker = worker_;
      }
      {
        // If the stop has already come, the callback runs right here, so the worker is told before
        // it starts. The scope closes before the run is handed back; the callback's destructor
        // waits for a call in progress, so stop() cannot reach a worker that clear() is already
        // destroying.
        const std::stop_callback pass_on(stop, [worker] { worker->stop(); });
        try {
          worker->execute();
        } catch (...) {
          report(std::current_exception());
        }
      }
      {
        std::lock_guard lock(mutex_);
        // From here on the worker is not touched by this thread; whoever waits in wait_handed_back
        // may destroy it.
        worker_ = nullptr;
      }
      changed_.notify_all();
    }
  }

 private:
  void report(std::exception_ptr failure) noexcept {
    if (!on_terminate_) return;
    try {
      on_terminate_(*this, failure);
    } catch (...) {
      // The handler only logs; nothing may end the slot's thread.
    }
  }

  const ServiceThread::TerminateHandler on_terminate_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  TUpdateThread* worker_ = nullptr;  // the run in hand
};

// ---------------------------------------------------------------- the pool

UpdateThreadPool::UpdateThreadPool(UpdateWorkerContext ctx) : ctx_(std::move(ctx)) {}

UpdateThreadPool::~UpdateThreadPool() {
  // All are told before the first wait, so the waits in clear() overlap instead of adding up.
  stop_all();
  for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) clear(i);
  // The threads end with the array, each parked.
}

TUpdateThread* UpdateThreadPool::worker(size_t index) const {
  check_index(index);
  std::lock_guard lock(workers_mutex_);
  return workers_[index].get();
}

UpdateThreadPool::SlotThread& UpdateThreadPool::thread_of(size_t index) {
  check_index(index);
  // Made on the slot's first use and kept for later runs. No lock guards threads_, so this belongs
  // to the one caller that changes the slots.
  if (!threads_[index]) threads_[index] = std::make_unique<SlotThread>(ctx_.on_terminate);
  return *threads_[index];
}

void UpdateThreadPool::start(size_t index, UpdateWorkerFields fields) {
  // Ends any earlier run first, which also meets the rule that the thread holds no run when hand()
  // is called.
  clear(index);
  SlotThread& thread = thread_of(index);
  auto fresh = std::make_unique<TUpdateThread>(ctx_, index, std::move(fields));
  // The table knows the controller before the worker can send. The worker is built earlier, so a
  // failure there leaves the slot unoccupied.
  ctx_.slots.occupy(index, fresh->fields().dvs);
  std::lock_guard lock(workers_mutex_);
  workers_[index] = std::move(fresh);
  // Locks are taken in the order workers_mutex_, then the thread's mutex; the slot's thread does
  // not take workers_mutex_ inside its own lock, so the two cannot block each other.
  thread.hand(*workers_[index]);
}

void UpdateThreadPool::clear(size_t index) {
  // Only the one caller that changes the slots removes workers, so the
  // pointer stays valid while this waits without the lock.
  TUpdateThread* w = worker(index);
  if (!w) return;
  w->stop();
  // The thread exists whenever a worker does, because start() makes it before storing the worker.
  threads_[index]->wait_handed_back();
  // Declared outside the locked block, so the worker is destroyed after the lock is released and
  // the slot is vacated.
  std::unique_ptr<TUpdateThread> old;
  {
    std::lock_guard lock(workers_mutex_);
    old = std::move(workers_[index]);
  }
  ctx_.slots.vacate(index);
}

void UpdateThreadPool::stop(size_t index) {
  check_index(index);
  std::lock_guard lock(workers_mutex_);
  // An empty slot is passed over; the lock keeps clear() from taking the worker away during the
  // call.
  if (workers_[index]) workers_[index]->stop();
}

void UpdateThreadPool::stop_all() {
  std::lock_guard lock(workers_mutex_);
  for (auto& w : workers_) {
    if (w) w->stop();
  }
}

UpdateThreadPool::SlotState UpdateThreadPool::state(size_t index) const {
  check_index(index);
  std::lock_guard lock(workers_mutex_);
  const TUpdateThread* w = workers_[index].get();
  // The default state has to read as unused, since find_slot takes such a slot without clearing
  // it.
  if (!w) return {};
  return SlotState{.used = true,
                   .idle = w->idle(),
                   .dvs = w->fields().dvs,
                   .starttime = w->fields().starttime,
                   .fullup = w->fields().fullup,
                   .waserror = w->fields().waserror};
}

size_t UpdateThreadPool::busy_count(uint8_t checkpoint) {
  ctx_.slots.section(checkpoint);
  std::lock_guard lock(workers_mutex_);
  size_t busy = 0;
  for (const auto& w : workers_) {
    // A finished worker still occupies its slot until it is cleared, but does not count as load.
    if (w && !w->idle()) ++busy;
  }
  return busy;
}

std::optional<size_t> UpdateThreadPool::busy_slot_of(std::string_view dvs, uint8_t checkpoint) {
  ctx_.slots.section(checkpoint);
  std::lock_guard lock(workers_mutex_);
  for (size_t i = 0; i < workers_.size(); ++i) {
    const TUpdateThread* w = workers_[i].get();
    // A finished worker is ignored, so its controller can get a new one in another slot before the
    // old slot is cleared.
    if (w && !w->idle() && w->fields().dvs == dvs) return i;
  }
  return std::nullopt;
}

}  // namespace orvalis
