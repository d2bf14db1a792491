#pragma once
// The upload workers. UpdateThreadPool has 50 slots, each empty or holding one
// TUpdateThread that does one run for one controller and then becomes idle:
// a full upload or a journal run, then the download of the events the
// journal lacks when one is due.
//
// A worker is one run, not a thread of its own: each slot keeps one thread,
// started when the slot is first used, that is handed the slot's runs one
// after another and parks between them. One journal row starts fifty runs at
// once, and starting fifty threads for them on a busy machine took longer
// than the runs themselves.
//
// A worker learns of each acknowledgement through the command-and-acknowledge
// handshake with the packet dispatcher: it names the reply code it waits for
// in its slot of UpdateSlots (waitcom), sends, and waits for the answer the
// dispatcher leaves there (waitflag), woken as it lands. The locks of the slots are held only for
// those short reads and writes; the worker sends, sleeps and waits for
// nothing while it holds one.
//
// Waits run on a steady clock with pauses that a stop cuts short, both
// injectable, so the seconds of the handshake pass without real waiting in
// tests.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "controllers/device_cache.h"
#include "controllers/link.h"
#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"
#include "controllers/update_slots.h"
#include "core/logs.h"
#include "core/service_thread.h"

namespace orvalis {

class TUpdateThread;

// ---------------------------------------------------------------- time and sending

// Sleeps `duration` unless `stop` is requested meanwhile; false when it was.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration);

// Looks at a worker's slot for a change of its answer, waiting for one until
// the steady time given at most; true when it changed.
using SlotLook = std::function<bool(std::chrono::steady_clock::time_point until)>;

// Waits until `deadline` unless `look` sees the answer change first; false
// when `stop` came. On the steady clock `look` does the waiting, woken by the
// dispatcher's write.
bool wait_for_answer(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline,
                     const SlotLook& look);

// The steady time of the workers, their pauses and their waits for an answer.
struct WorkerClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<bool(const std::stop_token&, std::chrono::milliseconds)> sleep = sleep_unless_stopped;
  // A clock of its own (a test's) lets time pass its own way and calls the
  // look with a time already past, so that it only looks.
  std::function<bool(const std::stop_token&, std::chrono::steady_clock::time_point, const SlotLook&)> wait_until =
      wait_for_answer;
};

// The worker's packet stamp: four hex digits of the second of the local
// minute x 1000 + its milliseconds + 1 (0001..EA60), so it is never 0000.
std::string worker_stamp(const LocalClock& clock);

// ---------------------------------------------------------------- the handshake

// How one acknowledged command is awaited.
struct AwaitStep {
  std::chrono::milliseconds first_wait;
  // When nothing came within the first wait: 2 s more, then one more look.
  bool extra_wait;
  int sends;  // at most
  bool stamp;  // the worker's stamp is appended at each send
  // UpdTPSection: this one when the wait is set up, + 1 at each look at the answer; with
  // the extra wait + 2 after it and + 3 when the wait is over, without it + 2
  // when the wait is over.
  uint8_t checkpoint;
};

inline constexpr std::chrono::milliseconds kAckWait{5000};
inline constexpr AwaitStep STEP_CLEAR_ALL_KEYS{std::chrono::milliseconds{35000}, false, 1, true, 20};
inline constexpr AwaitStep STEP_TRIGGER{kAckWait, true, 3, true, 23};
inline constexpr AwaitStep STEP_SCHEDULE{kAckWait, true, 3, true, 27};
inline constexpr AwaitStep STEP_KEY_BATCH{kAckWait, true, 1, true, 31};
inline constexpr AwaitStep STEP_LAST_KEY_BATCH{kAckWait, true, 1, true, 35};
inline constexpr AwaitStep STEP_VISITOR_KEY_BATCH{kAckWait, true, 1, true, 39};
inline constexpr AwaitStep STEP_LAST_VISITOR_KEY_BATCH{kAckWait, true, 1, true, 43};
inline constexpr AwaitStep STEP_ZONE_LIST{kAckWait, true, 3, true, 47};
inline constexpr AwaitStep STEP_HOST_USER_BLOCK{kAckWait, true, 1, false, 51};
inline constexpr AwaitStep STEP_LAST_HOST_USER_BLOCK{kAckWait, true, 1, false, 55};
inline constexpr AwaitStep STEP_ALARM_LINKS{kAckWait, true, 3, false, 59};
inline constexpr AwaitStep STEP_JOURNAL_COMMAND{kAckWait, false, 1, true, 63};

inline constexpr uint8_t SECTION_RUN_OVER = 69;

// What one worker needs to talk to its controller.
struct WorkerLine {
  UpdateSlots& slots;
  size_t slot;
  std::string_view dvs;
  const ControllerSend& send;
  const WorkerClock& clock;
  const LocalClock& wall;

  void send_payload(std::string_view payload) const { send(dvs, payload); }
  std::string stamp() const { return worker_stamp(wall); }
  enum class WaitEnd { answered, deadline, stopped };
  // Waits until the slot's answer is no longer `seen`, `deadline` comes or
  // `stop`, whichever is first.
  WaitEnd wait_answer(uint32_t seen, std::chrono::steady_clock::time_point deadline,
                      const std::stop_token& stop) const;
};

// The end of a handshake: the answer the dispatcher left, or a stop.
struct Ack {
  bool stopped = false;
  uint32_t waitflag = WAITFLAG_NONE;

  bool accepted() const { return !stopped && waitflag == WAITFLAG_ACCEPTED; }
};

// Waits for `code` (two upper-case hex digits) from the controller: sends
// `payload` (the stamp appended when the step says so, a new one at each
// send), waits for an answer until the first wait is over, then the extra
// wait when the step has one, and sends again while sends remain and nothing
// came. An answer ends any wait as it lands. A stop returns at once and leaves the slot as it is; otherwise the
// slot waits for nothing afterwards.
Ack send_and_await(const WorkerLine& line, std::string_view code, const AwaitStep& step,
                   std::string_view payload, const std::stop_token& stop);

// ---------------------------------------------------------------- error texts

// Prefixes of the error texts a run leaves in the controller's lasterror.
inline constexpr std::string_view FUP = "[FUP][";  // full upload
inline constexpr std::string_view PUP = "[PUP][";  // journal run
inline constexpr std::string_view SEV = "[SEV][";  // event download

// prefix + step code + "][" + outcome + "]"
std::string upload_error(std::string_view prefix, std::string_view step_code, std::string_view outcome);
// The outcome of an unaccepted handshake: "TOUT" when nothing came, else the
// refusal value in decimal.
std::string ack_outcome(uint32_t waitflag);

// What a run completed.
struct RunDone {
  bool full_upload = false;
  bool journal_run = false;
  bool event_download = false;
};

// The earlier error `waserror` after a run that set none of its own: an
// upload error is cleared by a completed full upload, a journal-run error
// also by a completed journal run, an event-download error by a completed
// download; any other text stays.
std::string error_left_after_run(std::string_view waserror, const RunDone& done);

// ---------------------------------------------------------------- the worker

// What the supervisor hands a worker.
struct UpdateWorkerFields {
  std::string dvs;  // 12 upper-case hex digits
  Generation gen = Generation::Gen2;
  bool key8 = true;  // the controller takes 8-byte keys
  bool fullup = false;  // full upload; otherwise a journal run
  std::chrono::milliseconds delay{1};  // before the run
  // Journal run: the controller's last_upd_id, -1 for no journal work. Full
  // upload: the highest journal id known at the start, the controller's
  // position once the upload succeeds.
  int64_t lastupdid = -1;
  int64_t lastevnid = -1;  // last stored event index; -1: no event download
  int64_t lastevniddvs = 0;  // the controller's newest event index
  std::string waserror;  // the controller's lasterror when the run was decided
  std::chrono::steady_clock::time_point starttime;
};

// The two kinds of upload. Both run on the worker's thread, end early when
// the stop comes, and record through the worker (acknowledged, set_error and
// the done marks).
struct UploadRuns {
  // True when the run goes on to the event download (a completed upload over
  // IP). Empty: the run ends.
  std::function<bool(TUpdateThread&, const std::stop_token&)> full_upload;
  // Empty: no journal rows are applied.
  std::function<void(TUpdateThread&, const std::stop_token&)> journal_run;
};

// What the workers share with the service; it outlives the pool.
struct UpdateWorkerContext {
  UpdateSlots& slots;
  DeviceCache& cache;
  Logs& logs;
  ControllerSend send;
  UploadRuns runs = {};
  WorkerClock clock = {};
  // Local time for the stamps, wall time for the error times.
  LocalClock wall = {};
  // Told, on the slot's thread, of a failure that escaped a run; the thread
  // then goes on with the slot's next run.
  ServiceThread::TerminateHandler on_terminate = {};
};

// The name of the workers' threads and of their start lines in the log.
inline constexpr std::string_view kWorkerName = "TUpdateThread";

class TUpdateThread {
 public:
  TUpdateThread(const UpdateWorkerContext& ctx, size_t slot, UpdateWorkerFields fields);
  TUpdateThread(const TUpdateThread&) = delete;
  TUpdateThread& operator=(const TUpdateThread&) = delete;

  const UpdateWorkerFields& fields() const { return fields_; }
  size_t slot() const { return slot_; }
  WorkerLine line() const;
  // The run is over; the slot may be reused.
  bool idle() const { return idle_.load(); }

  // Does the run on the calling thread: the start line naming that thread,
  // the run, and its finishing, which also comes after a stop and after a
  // failure; the failure then goes on to the caller. Once only.
  void execute();
  // Tells the run to stop, from any thread; does not wait.
  void stop() { stop_.request_stop(); }

  // ---- for the kinds of run, on the thread doing the run

  // One acknowledged command: the handshake, and when the controller refused
  // or did not answer, the run's error text prefix + step code + outcome.
  // True when it accepted; false also after a stop, which sets no text.
  bool acknowledged(std::string_view prefix, std::string_view step_code, std::string_view code,
                    const AwaitStep& step, std::string_view payload, const std::stop_token& stop);
  // The error text of this run; the last one set counts.
  void set_error(std::string text);
  void full_upload_done() { done_.full_upload = true; }
  void journal_run_done() { done_.journal_run = true; }

 private:
  void run(const std::stop_token& stop);
  // The controller's error as this run leaves it, then the run is over.
  void finish() noexcept;

  const UpdateWorkerContext& ctx_;
  const size_t slot_;
  const UpdateWorkerFields fields_;
  std::stop_source stop_;
  std::atomic<bool> idle_{false};

  // Run state, touched only by the thread doing the run.
  std::string error_;
  std::chrono::system_clock::time_point error_time_;
  RunDone done_;
};

// ---------------------------------------------------------------- the pool

class UpdateThreadPool {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit UpdateThreadPool(UpdateWorkerContext ctx);
  // Tells every worker to stop, waits for them and ends the slots' threads.
  ~UpdateThreadPool();
  UpdateThreadPool(const UpdateThreadPool&) = delete;
  UpdateThreadPool& operator=(const UpdateThreadPool&) = delete;

  // One caller at a time changes the slots (the supervisor); anybody may
  // read them.

  // Makes the worker for `fields` in slot `index` and hands it to the
  // slot's thread, which starts it at once. A worker still in the slot is
  // cleared first.
  void start(size_t index, UpdateWorkerFields fields);
  // Tells the slot's worker to stop, waits until its thread is done with it
  // and empties the slot. The thread stays, parked, for the slot's next run.
  void clear(size_t index);
  // Tells the slot's worker to stop; does not wait.
  void stop(size_t index);
  void stop_all();

  struct SlotState {
    bool used = false;  // holds a worker
    bool idle = false;  // its run is over
    std::string dvs;
    SteadyTime starttime;
    bool fullup = false;   // a full upload; otherwise a journal run
    std::string waserror{};  // the controller's error when the run was decided
  };
  SlotState state(size_t index) const;
  // Slots whose worker has not finished its run, writing `checkpoint` to
  // UpdTPSection.
  size_t busy_count(uint8_t checkpoint);
  // The first slot whose unfinished worker serves `dvs`.
  std::optional<size_t> busy_slot_of(std::string_view dvs, uint8_t checkpoint);

  UpdateSlots& slots() { return ctx_.slots; }

 private:
  class SlotThread;

  TUpdateThread* worker(size_t index) const;
  // The slot's thread, started when the slot is first used.
  SlotThread& thread_of(size_t index);

  const UpdateWorkerContext ctx_;
  mutable std::mutex workers_mutex_;
  std::array<std::unique_ptr<TUpdateThread>, UPDATE_POOL_SIZE> workers_;
  // Touched only by the one caller that changes the slots.
  std::array<std::unique_ptr<SlotThread>, UPDATE_POOL_SIZE> threads_;
};

}  // namespace orvalis
