#pragma once
// The service console of one controller (the device action of the
// administration web interface): a text command run against one device id,
// answered with a short text. It sends raw or prepared commands to the
// controller, corrects the controller's address or port in FB_DVS and the
// cache, steers its synchronisation, shows its cached state and, for
// diagnosis, stops timers and worker threads of the service.
//
// Commands are matched in a fixed order, first match wins. The four commands
// with an argument ("sendhex=", "setnetparam=", "updateip=", "updateport=")
// match at the start of the text, every other one only the whole text, case
// and all. A command on a controller that is not cached skips the cache step
// and answers the same. An empty answer: an unrecognised command, "showinfo"
// of an uncached controller, a restart of a 3C controller, or a "sendhex="
// whose payload is not whole bytes of hex.
//
// Locks: SendLock only around a send (ControllerSend), the cache's only
// around its access, the task registry's only while counting. Stopping a
// thread blocks the request until that thread has ended.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "controllers/device_cache.h"
#include "controllers/link.h"
#include "controllers/protocol/packet.h"
#include "core/fb.h"
#include "core/service.h"

namespace orvalis {

class Discovery;

// Answers of the console.
inline constexpr std::string_view ACTION_SENT = "send";
inline constexpr std::string_view ACTION_OK = "ok";
inline constexpr std::string_view ACTION_DONE = "Выполнено";
inline constexpr std::string_view ACTION_DB_ERROR = "DB error";
inline constexpr std::string_view ACTION_BAD_NETPARAMS = "incorrect network params [IP;MASK;GATEWAY]";
inline constexpr std::string_view ACTION_BAD_IP = "incorrect IP";
inline constexpr std::string_view ACTION_BAD_MASK = "incorrect mask";
inline constexpr std::string_view ACTION_BAD_GATEWAY = "incorrect gateway";
inline constexpr std::string_view ACTION_BAD_PORT = "incorrect port";
inline constexpr std::string_view ACTION_IP_UPDATED = "update IP (DB only)";
inline constexpr std::string_view ACTION_PORT_UPDATED = "update port (DB only)";

struct DeviceActionDeps {
  DeviceCache& cache;
  // send_to_dvs on port 7715 under SendLock.
  ControllerSend send;
  // A connection of the factory for a caller `tag`, or nullptr after the
  // factory has logged why; and how it is let go (under DBConnectLock).
  std::function<std::unique_ptr<Attachment>(std::string_view tag)> make_db1;
  std::function<void(std::unique_ptr<Attachment>)> release = {};
  // The number of entries of Tasks.
  std::function<size_t()> tasks_count = {};
  // Disables the service's timers.
  std::function<void()> stop_all_timers = {};
  // Stops one of the service's threads for good; nothing when it does not
  // run. Each of these waits for the thread's end.
  std::function<void(ZUDOZirove::DebugThread)> stop_thread = {};
  // The Unitronik device's thread, stopped the same way; whoever owns that
  // thread sets it.
  std::function<void()> stop_unitronik = {};
  // The local time of "settime".
  LocalClock clock = {};
};

class DeviceActions {
 public:
  explicit DeviceActions(DeviceActionDeps deps);

  // Runs the command `com` against the controller `dvs` (12 hex digits; the
  // caller has checked them) and answers its text.
  std::string makeaction(std::string_view dvs, std::string_view com);

  // The cached state of a controller as "showinfo" shows it: key=value lines
  // joined by CR LF, none after the last.
  static std::string showinfo(std::string_view dvs, const TDvs& d);

 private:
  std::string sendhex(std::string_view dvs, std::string_view payload);
  std::string setnetparam(std::string_view dvs, std::string_view params);
  std::string updateip(std::string_view dvs, std::string_view ip);
  std::string updateport(std::string_view dvs, std::string_view port);
  std::string resetlastevnid(std::string_view dvs);
  // One statement on a connection of the factory, committed: false when
  // there was no connection or it failed (the error hook has logged it).
  bool write_db(std::string_view tag, std::string_view sql, const DbParams& params);

  DeviceActionDeps deps_;
};

// The console of the running service: its connection factory, tasks, timers
// and threads, the discovery's timers, sending through the link. The
// Unitronik thread is reached in the service's slot until its owner sets
// another way.
std::unique_ptr<DeviceActions> make_device_actions(ZUDOZirove& service, ControllerLink& link, Discovery& discovery);

}  // namespace orvalis
