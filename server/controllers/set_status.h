#pragma once
// Setting a controller's door state: control (normal access control), open
// or closed. The request does not wait for the controller: it starts one
// short-lived TSetStatusThread, which sends CMD_SET_STATUS, waits for the
// controller's confirmation (the packet dispatcher takes the thread's entry
// off PendingSetStatus when it comes) and only then records the new state in
// the device cache and in the database. A change that is not confirmed
// changes nothing.
//
// TDvs.flag 3 marks a change under way: the JSON request sets it and refuses
// a second change while it is there, and the thread takes it off at its end.
// Only a 3 is taken off: a mark that another part set meanwhile (the
// controller dropped, its synchronisation stopped, a firmware upload) stays.
//
// Only the three state texts "00", "01" and "02" are taken; anything else
// would go into the packet, the cache and FB_DVS as it came.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/link.h"
#include "controllers/pending.h"
#include "controllers/protocol/packet.h"
#include "core/db_connections.h"
#include "core/service_thread.h"

namespace orvalis {

class ZUDOZirove;

// The state a text names: 0 control, 1 open, 2 closed; nothing for any other
// text.
std::optional<uint8_t> set_status_value(std::string_view status);

struct SetStatusDeps {
  PendingSetStatus& pending;
  DeviceCache& cache;
  // send_to_dvs on port 7715 under SendLock.
  ControllerSend send;
  // The thread's own connection to the main database (dialect 3, SYSDBA, the
  // password of that moment), and how it is let go.
  ThreadConnection::Connect connect;
  ThreadConnection::Release release = {};
  // threads.log and system.log. Empty: nothing is logged.
  std::function<void(std::string_view)> ThreadLog = {};
  std::function<void(std::string_view)> MainLog = {};
  // The time of the event row.
  LocalClock wall = {};
  ThreadClock clock = {};
  // Each of the two waits for the confirmation, and the look between.
  std::chrono::milliseconds wait{2000};
  std::chrono::milliseconds poll{10};
};

// One door state change of one controller. The command is sent once; the
// confirmation is awaited twice `wait`. Confirmed: TDvs.status = the state,
// then, each statement committing on its own, the event row (200, 201 or 202
// for the state), FB_DVS.stat and the controller's waiting set-status
// commands in FB_WTT (comm 27) marked done. A database failure is logged as
// "[TSetStatusThread][id] DB ERROR: [code][message]"; the statements run by
// then stay committed. A stop ends the wait as a change not confirmed.
class TSetStatusThread final : public ServiceThread {
 public:
  TSetStatusThread(const SetStatusDeps& deps, std::string mac, uint8_t status);
  ~TSetStatusThread() override;

  const std::string mac;
  const uint8_t status;

 protected:
  void Execute(std::stop_token stop) override;

 private:
  // Looks every `poll` for the entry to be gone, for up to `wait`; true when
  // it went.
  bool confirmed_within(const std::stop_token& stop);
  void store();

  const SetStatusDeps& deps_;
};

// How a request to change a door state ended.
enum class SetStatusStart {
  started,
  refused,  // the controller has no link, a change of it is under way, or the service stops
  invalid,  // the id is not 12 hex digits, or the state text not one of the three
};

// The running set-status threads: each runs on its own and ends by itself;
// the set keeps them so that the service's stop waits for them.
class SetStatusThreads {
 public:
  explicit SetStatusThreads(SetStatusDeps deps, ServiceThread::TerminateHandler on_terminate = {});
  // Closes.
  ~SetStatusThreads();
  SetStatusThreads(const SetStatusThreads&) = delete;
  SetStatusThreads& operator=(const SetStatusThreads&) = delete;

  // The remote control's control, open and close: a thread for `mac`
  // without a look at the cache.
  SetStatusStart start(std::string_view mac, std::string_view status);
  // The JSON API's setstat: a cached controller without link (status 3) or
  // with a change under way (flag 3) is refused; otherwise its flag becomes
  // 3, in the same hold of the cache, and the thread starts. An uncached id
  // gets its thread without a mark.
  SetStatusStart request(std::string_view mac, std::string_view status);

  // Waits until every thread started so far has ended; false when one still
  // runs after `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // The service's stop: every thread is stopped and waited for, before the
  // connections they use go; later requests are refused.
  void close();

 private:
  // False once closed.
  bool launch(const std::string& mac, uint8_t status);

  SetStatusDeps deps_;
  const ServiceThread::TerminateHandler on_terminate_;
  mutable std::mutex threads_mutex_;
  std::vector<std::shared_ptr<TSetStatusThread>> threads_;
  bool closed_ = false;
};

// The set-status threads of the running service: its own connections to the
// main database, its logs and termination handler, sending through the link.
std::unique_ptr<SetStatusThreads> make_set_status_threads(ZUDOZirove& service, ControllerLink& link,
                                                         PendingSetStatus& pending);

}  // namespace orvalis
