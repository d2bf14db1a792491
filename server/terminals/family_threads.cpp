/*
 * Turns queued terminal tasks into jobs, has each family's worker carry them out, and records a
 * result for the tasks refused along the way. A pool family takes a task, lets the worker answer
 * it on the family thread, checks credentials, and then starts one short-lived thread in a free
 * slot. A sequential family runs the job in its own thread and catches what it throws, so the loop
 * goes on. Both share one worker object across all jobs, and call family_start before the first
 * task and family_end after the last. The concrete families at the end differ only in their
 * settings.
 */
#include "terminals/family_threads.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/terminal_tables.h"
#include "terminals/task_results.h"

namespace orvalis {
namespace {

// Keeps worker_ non-null: both family loops call it without a check, so a new family's constructor
// should pass its worker through here too.
std::shared_ptr<TerminalWorker> or_unsupported(std::shared_ptr<TerminalWorker> worker, TerminalThreadKind kind) {
  return worker ? std::move(worker) : std::make_shared<UnsupportedWorker>(result_prefix(kind));
}

void log_start(const ServiceThread& thread, Logs& logs) {
  logs.ThreadLog("[" + thread.ClassName() + "][" + std::to_string(thread.ThreadId()) + "]");
}

// Runs one task on the family's worker. A failure that escapes the worker
// still completes the task, with the family's prefix and the failure's
// message, so that its client does not poll a task that never ends; then it
// goes on to the caller.
void run_task(TerminalWorker& worker, const TerminalJob& job, const TerminalServices& services,
              const std::stop_token& stop, std::string_view prefix) {
  try {
    worker.run(job, services, stop);
  } catch (...) {
    settaskresult(services.Tasks, job.guid, std::string(prefix) + failure_message(std::current_exception()), "");
    throw;
  }
}

}  // namespace

// Returns views of string literals, which is why threads and workers can store the view without
// copying. The trailing space matters, because the reason is appended directly: "tank_error: " and
// "No free threads" give "tank_error: No free threads".
std::string_view result_prefix(TerminalThreadKind kind) {
  switch (kind) {
    case TerminalThreadKind::hikvision_sdk: return "lib_error: ";
    case TerminalThreadKind::hikvision_isapi: return "lib_error_ISAPI: ";
    case TerminalThreadKind::dahua: return "lib_error: ";
    case TerminalThreadKind::tank: return "tank_error: ";
    case TerminalThreadKind::uface: break;
  }
  // Serves uface, and also any value outside the enumeration.
  return "uface_error: ";
}

TerminalJob terminal_job(const TerminalTask& task, const TerminalFields& fields) {
  TerminalJob job{.guid = task.guid,
                  .command = task.command,
                  .ip = task.ip,
                  .port = task.port,
                  .terminal_sn = task.sn,
                  .fields = fields};
  std::vector<std::string> lines = text_lines(task.body);
  // The count lets a worker tell a missing line from an empty one. With three lines, body_lines is
  // 3, param3 holds the third line and param4 stays empty.
  job.body_lines = lines.size();
  if (lines.size() > 3) job.param4 = std::move(lines[3]);
  if (lines.size() > 2) job.param3 = std::move(lines[2]);
  if (lines.size() > 1) {
    job.user_login = std::move(lines[0]);
    job.user_password = std::move(lines[1]);
  }
  return job;
}

void UnsupportedWorker::run(const TerminalJob& job, const TerminalServices& services, const std::stop_token&) {
  settaskresult(services.Tasks, job.guid, prefix_ + "do not support", "");
}

// One worker of the pool: runs one task and ends. Finished() is its `idle`.
class PoolFamilyThread::Exec final : public ServiceThread {
 public:
  Exec(std::string_view class_name, std::string_view prefix, TerminalJob job, std::shared_ptr<TerminalWorker> worker,
       TerminalServices services)
      : ServiceThread(std::string(class_name)),
        prefix_(prefix),
        job_(std::move(job)),
        worker_(std::move(worker)),
        services_(services) {}
  // The wait has to happen here and not in the base class, since Execute reads job_ and worker_,
  // which are destroyed as soon as this body ends.
  ~Exec() override {
    Terminate();
    WaitFor();
  }

  const std::string& ip() const { return job_.ip; }
  uint16_t port() const { return job_.port; }

 protected:
  // A failure ends the worker's thread: its termination handler logs it.
  void Execute(std::stop_token stop) override { run_task(*worker_, job_, services_, stop, prefix_); }

 private:
  const std::string_view prefix_;
  // The worker thread's own copy of the job, so it does not depend on the queued task, which the
  // family thread drops once handle returns.
  const TerminalJob job_;
  const std::shared_ptr<TerminalWorker> worker_;
  const TerminalServices services_;
};

PoolFamilyThread::PoolFamilyThread(std::string class_name, Family family, TerminalTaskQueue& queue,
                                   TerminalServices services, TerminalFields fields,
                                   std::shared_ptr<TerminalWorker> worker)
    : ServiceThread(std::move(class_name)),
      family_(family),
      queue_(queue),
      services_(services),
      fields_(std::move(fields)),
      worker_(std::move(worker)) {}

// Stops and joins while slots_ and worker_ still exist. The queue and the services are held by
// reference, so they must outlive this object.
PoolFamilyThread::~PoolFamilyThread() {
  Terminate();
  WaitFor();
}

size_t PoolFamilyThread::running_workers() const {
  std::lock_guard lock(slots_mutex_);
  size_t n = 0;
  for (const auto& slot : slots_) {
    // A finished worker stays in its slot until handle next scans it, so an occupied slot alone
    // does not mean a running one.
    if (slot && !slot->Finished()) ++n;
  }
  return n;
}

void PoolFamilyThread::Execute(std::stop_token stop) {
  log_start(*this, services_.service_logs);
  worker_->family_start(services_, fields_);
  const std::chrono::milliseconds idle = worker_->idle_period();
  while (!stop.stop_requested()) {
    const std::optional<TerminalTask> task =
        idle > std::chrono::milliseconds::zero() ? queue_.wait_pop_front(stop, idle) : queue_.wait_pop_front(stop);
    if (!task) {
      // An empty result means either a timed-out wait or a stop; the second check keeps a stop
      // from starting idle work.
      if (!stop.stop_requested()) worker_->family_idle(services_, fields_);
      continue;
    }
    // Without a guid there is nothing to file a result under, so the task is dropped.
    if (task->guid.empty()) continue;
    handle(*task);
  }
  stop_workers();
  worker_->family_end(services_);
}

void PoolFamilyThread::reject(const std::string& guid, std::string_view reason) {
  settaskresult(services_.Tasks, guid, std::string(family_.prefix) + std::string(reason), "");
}

void PoolFamilyThread::handle(const TerminalTask& task) {
  TerminalJob job = terminal_job(task, fields_);
  // Comes before the credential check, so a command answered here needs no login and takes no
  // slot. It runs on the family thread, and the next task waits until it returns.
  if (worker_->family_answer(job, services_)) return;
  // With except_initlib, an "initlib" task with an empty body passes; with always, it is refused.
  const bool check = family_.check == CredentialCheck::always ||
                     (family_.check == CredentialCheck::except_initlib && job.command != "initlib");
  if (check && (job.user_login.empty() || job.user_password.empty())) {
    return reject(job.guid, "incorrect login or password");
  }

  // Held from the scan until the new worker is stored, so running_workers never sees a
  // half-changed table. The refusals below release it first, so the result is written without it.
  std::unique_lock lock(slots_mutex_);
  std::optional<size_t> chosen;
  for (size_t i = 0; i < kSlots; ++i) {
    std::unique_ptr<Exec>& slot = slots_[i];
    // A finished worker has ended its thread, so letting it go is quick.
    if (slot && slot->Finished()) slot.reset();
    if (!slot) {
      // Remembers the first free slot but keeps scanning, because a later slot may hold the same
      // terminal. If slot 0 is free and slot 3 is busy with this address and port, the task is
      // refused rather than started in slot 0.
      if (!chosen) chosen = i;
      continue;
    }
    if (slot->ip() == job.ip && slot->port() == job.port) {
      lock.unlock();
      return reject(job.guid, "Device is already busy");
    }
  }
  if (!chosen) {
    lock.unlock();
    return reject(job.guid, "No free threads");
  }

  if (fields_.debuglog && family_.start_log != nullptr) {
    (services_.logs.*family_.start_log)("start thread [" + std::to_string(*chosen) + "][" + job.command + "][" +
                                        job.ip + "]");
  }
  // Must be set before the job is moved into the worker on the next line.
  job.threadID = *chosen;
  auto exec = std::make_unique<Exec>(family_.exec_class, family_.prefix, std::move(job), worker_, services_);
  Logs& logs = services_.service_logs;
  // The handler captures the Logs object by reference and not this thread, so that object must
  // outlive the worker.
  exec->Start([&logs](const ServiceThread& t, std::exception_ptr failure) {
    logs.MainLog(trm_error_line(t, failure));
  });
  slots_[*chosen] = std::move(exec);
}

void PoolFamilyThread::stop_workers() {
  std::array<std::unique_ptr<Exec>, kSlots> workers;
  {
    std::lock_guard lock(slots_mutex_);
    // Emptying the table under the lock lets the waiting happen outside it. From here
    // running_workers returns 0, even while workers are still winding down.
    workers.swap(slots_);
  }
  // Told all at once, so they wind down side by side; then each is waited for.
  for (auto& w : workers) {
    if (w) w->Terminate();
  }
  // Each reset runs the worker's destructor, which blocks until its thread has ended.
  for (auto& w : workers) w.reset();
}

SequentialFamilyThread::SequentialFamilyThread(std::string class_name, std::string_view prefix,
                                               TerminalTaskQueue& queue, TerminalServices services,
                                               TerminalFields fields, std::shared_ptr<TerminalWorker> worker)
    : ServiceThread(std::move(class_name)),
      prefix_(prefix),
      queue_(queue),
      services_(services),
      fields_(std::move(fields)),
      worker_(std::move(worker)) {}

SequentialFamilyThread::~SequentialFamilyThread() {
  Terminate();
  WaitFor();
}

void SequentialFamilyThread::Execute(std::stop_token stop) {
  log_start(*this, services_.service_logs);
  // The task (if any) is answered; the family goes on with the next turn.
  const auto guarded = [this](const auto& step) {
    try {
      step();
    } catch (...) {
      services_.service_logs.MainLog("ERROR [" + ClassName() + "][" + std::to_string(ThreadId()) + "] " +
                                     failure_message(std::current_exception()));
    }
  };
  guarded([this] { worker_->family_start(services_, fields_); });
  const std::chrono::milliseconds idle = worker_->idle_period();
  while (!stop.stop_requested()) {
    const std::optional<TerminalTask> task =
        idle > std::chrono::milliseconds::zero() ? queue_.wait_pop_front(stop, idle) : queue_.wait_pop_front(stop);
    // A task with an empty guid counts as an idle turn: it is not run and no pause follows.
    const bool taken = task && !task->guid.empty();
    if (taken) guarded([&] { run_task(*worker_, terminal_job(*task, fields_), services_, stop, prefix_); });
    if (stop.stop_requested()) break;
    // With an idle period of zero this runs only after something was taken from the queue, since
    // the wait has no timeout.
    guarded([this] { worker_->family_idle(services_, fields_); });
    if (taken) Pause(stop, kTurnPause);
  }
  // Reached by the break as well as by the loop condition, so a stop during a task still lets the
  // family clean up.
  guarded([this] { worker_->family_end(services_); });
}

THikvisionThread::THikvisionThread(TerminalTaskQueue& queue, TerminalServices services, TerminalFields fields,
                                   std::shared_ptr<TerminalWorker> worker)
    : SequentialFamilyThread("THikvisionThread", result_prefix(TerminalThreadKind::hikvision_sdk), queue, services,
                             std::move(fields),
                             or_unsupported(std::move(worker), TerminalThreadKind::hikvision_sdk)) {}

THikvisionISAPIThread::THikvisionISAPIThread(TerminalTaskQueue& queue, TerminalServices services,
                                             TerminalFields fields, std::shared_ptr<TerminalWorker> worker)
    : PoolFamilyThread("THikvisionISAPIThread",
                       {.exec_class = "THikvisionISAPIExecThread",
                        .prefix = result_prefix(TerminalThreadKind::hikvision_isapi),
                        .check = CredentialCheck::except_initlib,
                        .start_log = &TerminalLogs::tohikvisionisapilog},
                       queue, services, std::move(fields),
                       or_unsupported(std::move(worker), TerminalThreadKind::hikvision_isapi)) {}

// Credentials are not checked here, so a job with an empty login still reaches the worker.
TDahuaThread::TDahuaThread(TerminalTaskQueue& queue, TerminalServices services, TerminalFields fields,
                           std::shared_ptr<TerminalWorker> worker)
    : PoolFamilyThread("TDahuaThread",
                       {.exec_class = "TDahuaExecThread",
                        .prefix = result_prefix(TerminalThreadKind::dahua),
                        .check = CredentialCheck::none,
                        .start_log = &TerminalLogs::todahualog},
                       queue, services, std::move(fields),
                       or_unsupported(std::move(worker), TerminalThreadKind::dahua)) {}

// Every command needs a login and password, "initlib" included, and the null start_log means no
// start line is written even with debuglog on.
TTankThread::TTankThread(TerminalTaskQueue& queue, TerminalServices services, TerminalFields fields,
                         std::shared_ptr<TerminalWorker> worker)
    : PoolFamilyThread("TTankThread",
                       {.exec_class = "TTankExecThread",
                        .prefix = result_prefix(TerminalThreadKind::tank),
                        .check = CredentialCheck::always,
                        .start_log = nullptr},
                       queue, services, std::move(fields),
                       or_unsupported(std::move(worker), TerminalThreadKind::tank)) {}

// One slow terminal holds up every task queued behind it, and jobs reach the worker without a
// credential check.
TUfaceThread::TUfaceThread(TerminalTaskQueue& queue, TerminalServices services, TerminalFields fields,
                           std::shared_ptr<TerminalWorker> worker)
    : SequentialFamilyThread("TUfaceThread", result_prefix(TerminalThreadKind::uface), queue, services,
                             std::move(fields),
                             or_unsupported(std::move(worker), TerminalThreadKind::uface)) {}

}  // namespace orvalis
