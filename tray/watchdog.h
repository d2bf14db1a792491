#pragma once
// The watchdog: every check asks the service's JSON API for its information
// and restarts the service when the API gives no usable answer, or when the
// last controller packet the service reports is older (or newer) than the
// configured number of seconds. Every step goes to watchdog.log.
//
// orvadock.ini, section [watchdog], is read anew each time: forcestop and
// autostart when the program starts, max_packet_interval at every check that
// got an answer, so an administrator's change needs no restart of the agent.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/ini.h"
#include "server_info.h"
#include "service_control.h"

namespace orvadock {

inline constexpr std::string_view kSettingsFileName = "orvadock.ini";
inline constexpr std::string_view kWatchdogLogName = "watchdog.log";
inline constexpr std::chrono::milliseconds kWatchdogPeriod{30000};
inline constexpr std::chrono::milliseconds kStoppedPoll{100};
inline constexpr std::chrono::milliseconds kStoppedBound{15000};

inline constexpr std::string_view kNotRespondedText = "Service not responded. Restart service";
inline constexpr std::string_view kPacketTooOldText = "Service last_packet_time exceeded. Restart service";

// The two switches read when the program starts; each is on only for "1".
struct StartSwitches {
  bool forcestop = false;  // restarts kill the service instead of stopping it
  bool autostart = false;  // the watchdog is on from the start
};
StartSwitches read_start_switches(const orvalis::IniFile& settings);

// The local time a packet time text "yyyy-mm-ddThh:nn:ss" names, read by
// fixed positions; a part that is not a decimal number takes its default
// (1900, 1, 1, 0, 0, 0). A text that names no valid moment gives `now`.
std::chrono::local_seconds isotodatetime(std::string_view text, std::chrono::local_seconds now);

// watchdog.log: stamped lines, each written by opening, appending, closing.
class WatchdogLog {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  WatchdogLog(std::filesystem::path file, WallClock wall_clock);
  // The trimmed text as one line; a blank text writes nothing. Never throws.
  void write(std::string_view text) noexcept;

 private:
  std::filesystem::path file_;
  WallClock wall_clock_;
};

class Watchdog {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  Watchdog(ServiceControl& service, InfoSource& info, Waiter& waiter, orvalis::IniFile settings, WatchdogLog& log,
           WallClock wall_clock, bool forcestop);

  // kRestarted also when the restart failed on its way; kFailed: the check
  // itself failed before it could decide.
  enum class Outcome { kIdle, kHealthy, kRestarted, kFailed };

  // One check. Nothing happens unless the menu item is checked and enabled
  // and the service runs. A failure on the way (the service manager cannot
  // be reached, the start is refused) is written to the log. Never throws but
  // WaitCancelled.
  Outcome check(bool item_checked, bool item_enabled);

  // Stops the service (or kills it: with forcestop, or when the stop fails),
  // waits for it to read stopped and starts it again. A failed kill ends the
  // restart without a start. Throws ServiceError and WaitCancelled.
  void restart(std::string_view reason);

 private:
  ServiceControl& service_;
  InfoSource& info_;
  Waiter& waiter_;
  orvalis::IniFile settings_;
  WatchdogLog& log_;
  WallClock wall_clock_;
  bool forcestop_;
};

}  // namespace orvadock
