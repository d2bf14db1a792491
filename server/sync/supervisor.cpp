/*
 * Turns the cached state of the controllers into upload work, pass after pass. A pass renews the
 * highest journal id and the stored upload requests when they are due, asks decide_sync about one
 * cached controller after another, packs a positive answer with worker_fields and starts a worker
 * in a slot that find_slot has freed. The decision gets its state and its time as arguments, so it
 * can be followed without the pool or the database. TAsyncThread repeats the passes until a stop
 * and then ends the workers before the connections they hand on are let go. The last part ties
 * pool, connections and supervisor to the service.
 */
#include "sync/supervisor.h"

#include "sync/full_upload.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "controllers/link.h"
#include "controllers/protocol/commands.h"
#include "core/db_connections.h"
#include "core/service.h"

namespace orvalis {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- figures

void SyncFigures::pool_load(uint16_t busy) {
  std::lock_guard lock(SharedStateLock);
  SyncPoolSizeNow_ = busy;
  // The maximum only rises: loads of 3, 7 and 2 leave the current figure at 2 and the maximum at
  // 7.
  SyncPoolSizeMax_ = std::max(SyncPoolSizeMax_, busy);
}

void SyncFigures::set_MaxUpdateId(int64_t id) {
  std::lock_guard lock(SharedStateLock);
  MaxUpdateId_ = id;
}

int64_t SyncFigures::MaxUpdateId() const {
  std::lock_guard lock(SharedStateLock);
  return MaxUpdateId_;
}

uint16_t SyncFigures::SyncPoolSizeNow() const {
  std::lock_guard lock(SharedStateLock);
  return SyncPoolSizeNow_;
}

uint16_t SyncFigures::SyncPoolSizeMax() const {
  std::lock_guard lock(SharedStateLock);
  return SyncPoolSizeMax_;
}

// ---------------------------------------------------------------- the decision

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Hex characters 3-6 of a virtual controller's id.
bool is_virtual(std::string_view id) { return id.size() >= 6 && id.substr(2, 4) == "0BFC"; }

// Hex characters 5-6 of a DVS_3C controller's id.
bool is_3c(std::string_view id) { return id.size() >= 6 && id.substr(4, 2) == "3C"; }

// An error of an earlier run of the kind `tag` still holds a new one back:
// `after_timeout` after a time-out, `otherwise` after any other failure.
bool held_back(const TDvs& dvs, std::string_view tag, std::chrono::seconds after_timeout,
               std::chrono::seconds otherwise, std::chrono::system_clock::time_point now) {
  // An error of another kind does not count here, so a failed event download does not delay a
  // journal run.
  if (!has(dvs.lasterror, tag)) return false;
  const auto wait = has(dvs.lasterror, "[TOUT]") ? after_timeout : otherwise;
  // With a 5 s wait, an error 4 s old still holds the run back and one exactly 5 s old does not.
  // This is wall time: if the clock is set back, the difference turns negative and the hold lasts
  // longer.
  return now - dvs.lasterrortime < wait;
}

}  // namespace

SyncDecision decide_sync(std::string_view id, const TDvs& dvs, int64_t MaxUpdateId,
                         std::chrono::system_clock::time_point now) {
  SyncDecision d;
  // Tested before the flag, so a virtual controller gets an empty decision even when it is flagged
  // as dropped, and a pass does not remove it.
  if (is_virtual(id)) return d;
  // Removal comes before the status test; otherwise a dropped controller that is offline would
  // stay in the cache.
  if (dvs.flag == DVS_FLAG_DROPPED) {
    d.removed = true;
    return d;
  }
  if (dvs.status == DVS_STATUS_UNKNOWN || dvs.status == DVS_STATUS_OFFLINE) return d;
  if (dvs.flag == 2 || dvs.flag == 3 || dvs.flag == 9) return d;

  const bool bus = dvs.CAN == 1;
  // Events are fetched while the last id stored here is behind the one the controller reports: 120
  // against 125 asks for a download, 125 against 125 does not. Controllers on the bus get no event
  // download from this decision.
  d.events = !bus && dvs.last_evn_id < dvs.last_evn_id_dvs && !held_back(dvs, "[SEV]", 5s, 60s, now);
  // A request in rel counts for bus controllers too; a missing journal position counts only for
  // the others.
  const bool upload_wanted = dvs.rel != 0 || (!bus && journal_position_missing(dvs.last_upd_id, MaxUpdateId));
  // Only a 3C controller whose last error is a timed-out full upload waits: 12 s after the error
  // it has 8 s to go. Other controllers, and other failures, are tried again on the next pass.
  d.full_upload = upload_wanted && !(is_3c(id) && has(dvs.lasterror, "[FUP]") && has(dvs.lasterror, "[TOUT]") &&
                                     now - dvs.lasterrortime < 20s);
  // This tests the final full_upload, not upload_wanted, so a journal run that is due can still
  // start while the 20 s hold above applies.
  d.journal_run = !d.full_upload && !bus && journal_run_due(dvs.last_upd_id, MaxUpdateId) &&
                  !held_back(dvs, "[PUP]", 5s, 60s, now);
  return d;
}

UpdateWorkerFields worker_fields(std::string_view id, const TDvs& dvs, const SyncDecision& decision,
                                 int64_t MaxUpdateId, std::chrono::steady_clock::time_point now) {
  UpdateWorkerFields f;
  f.dvs = std::string(id);
  f.gen = generation_of(id);
  f.key8 = f.gen == Generation::Gen2;
  f.fullup = decision.full_upload;
  f.delay = 1ms;
  if (decision.full_upload) {
    // The worker tests fullup first, so this id does not trigger a journal run; it is the journal
    // position known when the upload was decided.
    f.lastupdid = MaxUpdateId;
  } else {
    // The worker takes ids from 0 upwards as a position to start from, so -1 stands for no journal
    // run. The event id below follows the same rule.
    f.lastupdid = decision.journal_run ? dvs.last_upd_id : -1;
  }
  f.lastevnid = decision.events ? dvs.last_evn_id : -1;
  f.lastevniddvs = dvs.last_evn_id_dvs;
  // The error as it stood at the start. When the run ends, the worker compares it with what
  // succeeded to decide whether the cached error may be cleared.
  f.waserror = dvs.lasterror;
  f.starttime = now;
  return f;
}

// ---------------------------------------------------------------- the passes

SyncSupervisor::SyncSupervisor(SupervisorContext ctx) : ctx_(std::move(ctx)) {}

bool SyncSupervisor::pause(const std::stop_token& stop, std::chrono::milliseconds duration) {
  const auto start = ctx_.clock.now();
  // The comparison includes equality, so one more step follows when the time is met exactly: 1500
  // ms in exact 100 ms steps takes 16 sleeps, 1600 ms.
  while (ctx_.clock.now() - start <= duration) {
    if (!ctx_.clock.sleep(stop, kPauseStep)) return false;
  }
  return !stop.stop_requested();
}

bool SyncSupervisor::refresh(const std::stop_token& stop) {
  ThreadConnection conn(ctx_.connect, ctx_.release);
  // Declared after conn, so it is destroyed first; its destructor waits for a callback that is
  // running, and interrupt() therefore cannot reach a destroyed connection.
  const std::stop_callback cut(stop, [&conn] { conn.interrupt(); });
  Attachment* db = nullptr;
  try {
    db = &conn.get();
  } catch (const std::exception&) {
    return false;
  }
  // Query failures are left to the error hook, which reports them and
  // restores lost connections; the decision goes on with what it had.
  try {
    Transaction tr(*db);
    Statement q(tr, "SELECT max(id) FROM fb_upd");
    q.execute();
    // Journal ids are 64-bit; a narrower read would wrap and stop the
    // journal runs.
    if (q.fetch()) MaxUpdateId_ = q.get_int64(0);
    tr.commit();
  } catch (const std::exception&) {
  }
  try {
    // The ids are collected and the transaction is finished before the cache is changed, so no
    // cursor stays open while the cache lock is taken.
    std::vector<std::string> requested;
    {
      Transaction tr(*db);
      Statement q(tr, "SELECT id FROM fb_dvs WHERE rel=2");
      for (q.execute(); q.fetch();) requested.push_back(q.get_text(0));
      tr.commit();
    }
    for (const std::string& id : requested) {
      ctx_.cache.update(id, [](TDvs& dvs) {
        // Only 0 is raised to 1; a request already noted in the cache keeps its value.
        if (dvs.rel == 0) dvs.rel = 1;
      });
    }
  } catch (const std::exception&) {
  }
  conn.drop();
  // Also reached when the query failed; the figure then repeats the last id read.
  ctx_.figures.set_MaxUpdateId(MaxUpdateId_);
  return true;
}

void SyncSupervisor::clear_slot(size_t index) noexcept {
  try {
    ctx_.workers.clear(index);
  } catch (const std::exception& e) {
    ctx_.logs.MainLog(std::string("ERROR ") + e.what());
  } catch (...) {
    ctx_.logs.MainLog("ERROR " + failure_message(std::current_exception()));
  }
}

// Takes the lowest slot that is empty, idle or overdue. If all are busy it looks again after 5 ms,
// so the pass stands still here until a slot comes free or a stop arrives.
std::optional<size_t> SyncSupervisor::find_slot(const std::stop_token& stop) {
  for (;;) {
    for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) {
      if (stop.stop_requested()) return std::nullopt;
      try {
        ctx_.workers.section(SECTION_SLOT_CHECK);
        const UpdateThreadPool::SlotState s = ctx_.workers.state(i);
        if (!s.used) {
          ctx_.workers.section(SECTION_SLOT_TAKEN);
          return i;
        }
        ctx_.workers.section(SECTION_SLOT_IN_USE);
        if (s.idle) {
          ctx_.workers.section(SECTION_SLOT_IDLE);
        } else {
          ctx_.workers.section(SECTION_AGE_CHECK);
          // The cast cuts off fractions: at 360.9 s the age is still 360 and the worker stays; it
          // is replaced from 361 s on.
          const auto age = std::chrono::duration_cast<std::chrono::seconds>(ctx_.clock.now() - s.starttime);
          if (age <= kHungWorkerAge) {
            ctx_.workers.section(SECTION_SLOT_BUSY);
            continue;
          }
          ctx_.workers.section(SECTION_SLOT_HUNG);
        }
        ctx_.workers.section(SECTION_SLOT_CLEARED);
      } catch (const std::exception& e) {
        ctx_.logs.MainLog(std::string("ERROR ") + e.what());
      }
      // Blocks until the old worker has ended: a hung one has been told to
      // stop and answers that within its next poll.
      clear_slot(i);
      ctx_.workers.section(SECTION_SLOT_TAKEN);
      return i;
    }
    if (!ctx_.clock.sleep(stop, kBetweenStarts)) return std::nullopt;
  }
}

bool SyncSupervisor::pass(const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  if (ctx_.cache.size() == 0) return pause(stop, kEmptyCachePause);

  const size_t busy = ctx_.workers.busy_count(SECTION_COUNT_BUSY);
  // Clamped before the cast, since a plain narrowing would wrap large counts to small ones.
  ctx_.figures.pool_load(static_cast<uint16_t>(std::min<size_t>(busy, std::numeric_limits<uint16_t>::max())));

  const auto interval =
      ctx_.any_api_session && ctx_.any_api_session() ? kRefreshWithSession : kRefreshWithoutSession;
  // An id of 0 forces a refresh on each pass, so the first row of an empty journal is noticed
  // without waiting for the interval.
  if (MaxUpdateId_ == 0 || !refreshed_ || ctx_.clock.now() - *refreshed_ > interval) {
    // refreshed_ stays as it was, so the next pass tries to connect again. Nothing is decided on
    // this pass.
    if (!refresh(stop)) return ctx_.clock.sleep(stop, kConnectFailurePause);
    refreshed_ = ctx_.clock.now();
  }

  bool started = false;
  for (const std::string& id : ctx_.cache.ids()) {
    if (is_virtual(id)) continue;
    const std::optional<TDvs> dvs = ctx_.cache.find(id);
    if (!dvs) break;  // the cache changed under the pass; the next one starts afresh
    const SyncDecision d = decide_sync(id, *dvs, MaxUpdateId_, ctx_.clock.wall());
    if (d.removed) {
      // The worker's finish() still writes to this controller's cache entry, so the entry goes on
      // a later pass, once no busy worker serves it.
      if (auto slot = ctx_.workers.busy_slot_of(id, SECTION_REMOVED_WORKER)) {
        ctx_.workers.stop(*slot);
        continue;
      }
      ctx_.cache.erase(id);
      if (ctx_.forget_confirmations) ctx_.forget_confirmations(id);
      break;
    }
    if (!d.any()) continue;
    // One worker per controller.
    if (ctx_.workers.busy_slot_of(id, SECTION_SERVING_WORKER)) continue;

    const std::optional<size_t> slot = find_slot(stop);
    if (!slot) return false;
    ctx_.workers.section(SECTION_CREATE_WORKER);
    // The start time is read after the wait for a slot, so that wait does not count towards the
    // worker's age.
    ctx_.workers.start(*slot, worker_fields(id, *dvs, d, MaxUpdateId_, ctx_.clock.now()));
    started = true;
    if (!ctx_.clock.sleep(stop, kBetweenStarts)) return false;
  }

  if (!started) {
    ctx_.workers.let_go_idle_connections();
    return pause(stop, kIdlePassPause);
  }
  // After a start there is no long pause; the next pass follows at once and looks for more work.
  return !stop.stop_requested();
}

void SyncSupervisor::stop_workers() noexcept {
  // All are told first, so they wind down side by side.
  try {
    ctx_.workers.stop_all();
  } catch (...) {
  }
  // Each clear waits for its worker's end. The connections go afterwards, because runs may use
  // them until then.
  for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) clear_slot(i);
  ctx_.workers.let_go_connections();
}

// ---------------------------------------------------------------- the thread

TAsyncThread::TAsyncThread(SupervisorContext ctx, std::unique_ptr<SyncWorkers> own_workers)
    : ServiceThread("TAsyncThread"),
      own_workers_(std::move(own_workers)),
      logs_(ctx.logs),
      supervisor_(std::move(ctx)) {}

TAsyncThread::~TAsyncThread() {
  // Stopped and joined here, not left to the base class: the members that Execute uses are
  // destroyed as soon as this body ends.
  Terminate();
  WaitFor();
}

void TAsyncThread::Execute(std::stop_token stop) {
  logs_.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  // A destructor does the clean-up so that the workers end even when a pass throws; stop_workers
  // is noexcept and so cannot throw during unwinding.
  struct StopWorkers {
    SyncSupervisor& supervisor;
    ~StopWorkers() { supervisor.stop_workers(); }
  } stop_workers{supervisor_};
  while (supervisor_.pass(stop)) {
  }
}

// ---------------------------------------------------------------- the service's wiring

namespace {

// A burst of runs hands its connections on; the next burst after a quiet
// minute logs in afresh.
constexpr std::chrono::milliseconds kWorkerConnectionKeep = std::chrono::minutes(1);

UpdateWorkerContext worker_context(ZUDOZirove& service, ControllerLink& link, UpdateSlots& slots,
                                   const JournalRunContext& journal, BusLine bus) {
  return UpdateWorkerContext{
      .slots = slots,
      .cache = link.cache(),
      .logs = service.logs(),
      .send = send_through_link(link),
      .runs = {.full_upload =
                   full_upload_run({.cache = link.cache(),
                                    .connect = journal.connect,
                                    .release = journal.release,
                                    .bus = std::move(bus)}),
               .journal_run = journal_run_of(journal)},
      .on_terminate = [&service](const ServiceThread& t, std::exception_ptr f) { service.threadterminate(t, f); },
  };
}

}  // namespace

// The order of the members matters: journal_ takes its connect and release from connections_, and
// the pool gets both. Destruction runs the other way, so the pool ends its workers while the
// connections still exist. The lambdas ask the service for its database at each call, not once
// here.
SyncSubsystem::SyncSubsystem(ZUDOZirove& service, ControllerLink& link, UpdateSlots& slots, BusLine bus)
    : connections_([&service] { return own_connect(service.db())(); },
                   [&service](std::unique_ptr<Attachment> a) { own_release(service.db())(std::move(a)); },
                   UPDATE_POOL_SIZE, kWorkerConnectionKeep),
      journal_{.connect = connections_.connect(), .release = connections_.release(), .cache = link.cache()},
      pool_(worker_context(service, link, slots, journal_, std::move(bus))) {}

std::unique_ptr<TAsyncThread> make_async_thread(ZUDOZirove& service, ControllerLink& link, SyncSubsystem& sync,
                                                std::function<bool()> any_api_session,
                                                std::function<void(std::string_view device_id)> forget_confirmations) {
  DbConnections* db = service.db();
  // The context refers to the object on the heap, so moving the pointer into the thread below
  // leaves that reference valid.
  auto workers = std::make_unique<PoolWorkers>(sync.pool(), &sync.connections());
  SupervisorContext ctx{
      .cache = link.cache(),
      .workers = *workers,
      .figures = sync.figures(),
      .logs = service.logs(),
      .connect = own_connect(db),
      .release = own_release(db),
      .any_api_session = std::move(any_api_session),
      .forget_confirmations = std::move(forget_confirmations),
  };
  return std::make_unique<TAsyncThread>(std::move(ctx), std::move(workers));
}

}  // namespace orvalis
