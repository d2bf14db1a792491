/*
 * Carries out door state changes, one thread per change. The state text and the id are checked,
 * the id is brought to upper case and, in request(), marked in the device cache; launch() then
 * starts a thread that registers the id as pending, sends the command and polls until the entry
 * has gone. The list of threads and the closed mark are guarded by threads_mutex_. Threads refer
 * to the set's deps_, so close() has to end them before the set goes.
 */
#include "controllers/set_status.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "controllers/protocol/commands.h"
#include "core/helpers.h"
#include "core/service.h"

namespace orvalis {

using std::chrono::milliseconds;

namespace {

// The event of the state now set: 200 control, 201 open, 202 closed.
constexpr int32_t kEventBase = 200;

// The one :ev value goes into both evn and evnh: opening a door, state 1, stores 201 in each.
constexpr std::string_view kInsertEvent =
    "INSERT INTO fb_evn (dt,dvs,evn,evnh,uid,ekey,ekeyh) "
    "VALUES (:dt,:dvs,:ev,:ev,'000000000000',0,'0000000000000000')";
constexpr std::string_view kUpdateDvs = "UPDATE fb_dvs SET stat=:st WHERE id=:dvs";
// Command 1B, 27 in decimal.
constexpr std::string_view kUpdateWtt = "UPDATE fb_wtt SET st=1 WHERE comm=27 and dev=:dev";

// toupper is undefined for negative values, hence the unsigned char. Ids pass through here so that
// one controller is not handled under two spellings.
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

// Whole texts are compared, so "1" or "001" gives nothing, just as an empty text does.
std::optional<uint8_t> set_status_value(std::string_view status) {
  if (status == "00") return 0;
  if (status == "01") return 1;
  if (status == "02") return 2;
  return std::nullopt;
}

// ---------------------------------------------------------------- the thread

TSetStatusThread::TSetStatusThread(const SetStatusDeps& deps, std::string mac_, uint8_t status_)
    : ServiceThread("TSetStatusThread"), mac(std::move(mac_)), status(status_), deps_(deps) {}

// The wait belongs here and not in a base class: Execute() uses mac and status, which are gone
// once this destructor is done.
TSetStatusThread::~TSetStatusThread() {
  Terminate();
  WaitFor();
}

void TSetStatusThread::Execute(std::stop_token stop) {
  if (deps_.ThreadLog) deps_.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  // Registered before the send, because a confirmation shows as the entry's absence: one that came
  // before the entry existed would leave it standing, and the change would count as not confirmed.
  deps_.pending.add(mac);
  deps_.send(mac, set_status_payload(status));
  // Sent once; a late confirmation still counts during the second wait.
  const bool confirmed = confirmed_within(stop) || confirmed_within(stop);
  if (!confirmed) deps_.pending.remove(mac);
  // State and mark change in one update, so the mark is not seen gone while the old status is
  // still there.
  deps_.cache.update(mac, [&](TDvs& d) {
    if (confirmed) d.status = status;
    if (d.flag == DVS_FLAG_SET_STATUS) d.flag = 0;
  });
  if (confirmed) store();
}

bool TSetStatusThread::confirmed_within(const std::stop_token& stop) {
  const auto deadline = deps_.clock.now() + deps_.wait;
  for (;;) {
    // Looked at before the stop and the deadline, so a confirmation that came during the last
    // pause still counts. By default one call looks about 200 times in 2 seconds, and both calls
    // together last about 4.
    if (!deps_.pending.contains(mac)) return true;
    if (stop.stop_requested() || deps_.clock.now() >= deadline) return false;
    if (!(deps_.clock.sleep ? deps_.clock.sleep(stop, deps_.poll) : Pause(stop, deps_.poll))) return false;
  }
}

void TSetStatusThread::store() {
  std::unique_ptr<Attachment> db;
  try {
    // Thrown so that an empty connect function reaches the log the same way as a failing
    // statement, with code 0.
    if (!deps_.connect) throw DbError(0, "no connection to the database");
    db = deps_.connect();
    const DbTimestamp dt = std::chrono::time_point_cast<std::chrono::microseconds>(deps_.wall.now());
    db->autocommit(kInsertEvent, {{"dt", dt}, {"dvs", mac}, {"ev", kEventBase + status}});
    db->autocommit(kUpdateDvs, {{"st", int32_t{status}}, {"dvs", mac}});
    db->autocommit(kUpdateWtt, {{"dev", mac}});
  } catch (const std::exception& e) {
    // The cache holds the new state now; the line says which controller's
    // rows may lag behind it.
    const int64_t code = [&e] {
      const auto* db_error = dynamic_cast<const DbError*>(&e);
      return db_error ? db_error->code() : int64_t{0};
    }();
    if (deps_.MainLog) {
      deps_.MainLog("[" + ClassName() + "][" + mac + "] DB ERROR: [" + std::to_string(code) + "][" +
                    trim(crlf_to_blanks(e.what())) + "]");
    }
  }
  // Reached after success and failure alike; db is declared outside the try for this, and is null
  // when connecting failed.
  let_go(deps_.release, std::move(db));
}

// ---------------------------------------------------------------- the set

SetStatusThreads::SetStatusThreads(SetStatusDeps deps, ServiceThread::TerminateHandler on_terminate)
    : deps_(std::move(deps)), on_terminate_(std::move(on_terminate)) {}

SetStatusThreads::~SetStatusThreads() { close(); }

void SetStatusThreads::close() {
  std::vector<std::shared_ptr<TSetStatusThread>> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // Set under the lock that launch() takes, so no thread can enter the list after the swap. A
    // second call finds the list empty and has nothing to do.
    closed_ = true;
    threads.swap(threads_);
  }
  // All are told to stop before the first is waited for, so the waits overlap instead of adding
  // up.
  for (const auto& t : threads) t->Terminate();
  for (const auto& t : threads) t->WaitFor();
}

SetStatusStart SetStatusThreads::start(std::string_view mac, std::string_view status) {
  const auto value = set_status_value(status);
  if (!value || !is_mac(mac)) return SetStatusStart::invalid;
  return launch(upper(mac), *value) ? SetStatusStart::started : SetStatusStart::refused;
}

SetStatusStart SetStatusThreads::request(std::string_view mac, std::string_view status) {
  const auto value = set_status_value(status);
  if (!value || !is_mac(mac)) return SetStatusStart::invalid;
  const std::string id = upper(mac);
  bool refused = false;
  // The check and the mark share one update; otherwise two requests at the same moment could both
  // find the flag free.
  deps_.cache.update(id, [&](TDvs& d) {
    refused = d.status == DVS_STATUS_OFFLINE || d.flag == DVS_FLAG_SET_STATUS;
    if (!refused) d.flag = DVS_FLAG_SET_STATUS;
  });
  if (refused) return SetStatusStart::refused;
  if (launch(id, *value)) return SetStatusStart::started;
  // No thread runs that would take the mark off, and a mark left behind would have later requests
  // for this controller refused.
  deps_.cache.update(id, [](TDvs& d) {
    if (d.flag == DVS_FLAG_SET_STATUS) d.flag = 0;
  });
  return SetStatusStart::refused;
}

bool SetStatusThreads::launch(const std::string& mac, uint8_t status) {
  std::lock_guard lock(threads_mutex_);
  if (closed_) return false;
  // The ones that have ended go now; each is joined, which no longer waits.
  std::erase_if(threads_, [](const std::shared_ptr<TSetStatusThread>& t) { return t->Finished() && t->WaitFor(); });
  auto thread = std::make_shared<TSetStatusThread>(deps_, mac, status);
  thread->Start(on_terminate_);
  threads_.push_back(std::move(thread));
  return true;
}

bool SetStatusThreads::wait(milliseconds limit) {
  std::vector<std::shared_ptr<TSetStatusThread>> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // A copy, so launch() and close() are not held up by the wait. Threads started after this
    // point are not waited for.
    threads = threads_;
  }
  // Adding the largest duration to the present time would overflow, so "no limit" is carried as a
  // value of its own.
  const auto deadline = limit == milliseconds::max() ? std::chrono::steady_clock::time_point::max()
                                                     : std::chrono::steady_clock::now() + limit;
  // One deadline serves the whole list: with a limit of 1000 ms and 700 spent on the first thread,
  // the second gets 300, and after the deadline the rest get 0.
  for (const auto& t : threads) {
    const auto left = deadline == std::chrono::steady_clock::time_point::max()
                          ? milliseconds::max()
                          : std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    if (!t->WaitFor(left)) return false;
  }
  return true;
}

// The functions hold service by reference, and the dependencies refer to pending and the link's
// cache, so these must outlive the returned set.
std::unique_ptr<SetStatusThreads> make_set_status_threads(ZUDOZirove& service, ControllerLink& link,
                                                         PendingSetStatus& pending) {
  return std::make_unique<SetStatusThreads>(
      SetStatusDeps{
          .pending = pending,
          .cache = link.cache(),
          .send = send_through_link(link),
          // The service's connections exist once it has started.
          .connect = [&service] { return own_connect(service.db())(); },
          .release = [&service](std::unique_ptr<Attachment> db) { own_release(service.db())(std::move(db)); },
          .ThreadLog = [&service](std::string_view line) { service.ThreadLog(line); },
          .MainLog = [&service](std::string_view line) { service.MainLog(line); },
      },
      [&service](const ServiceThread& t, std::exception_ptr f) { service.threadterminate(t, f); });
}

}  // namespace orvalis
