#pragma once
// The read-only pages of the administration interface: the server
// information ("/" and "/json/info"), the cached controllers
// ("/json/devices"), the JSON API sessions and WebSocket clients ("/usrs",
// "/json/users"), the upload pool ("/debug"), the threads ("/threads") and
// the log files ("/logs").
//
// Each page is a pure function of the values it shows, so its bytes can be
// checked against fixtures; MonitorSources reads those values from the
// running service, each registry under its own lock, one at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/sessions.h"
#include "api/web_admin.h"
#include "controllers/device_cache.h"
#include "controllers/dispatcher.h"
#include "core/seams.h"

namespace orvalis {

class ControllerLink;
class SyncSubsystem;
struct DispatcherShared;

using WallTime = std::chrono::system_clock::time_point;

// The auto-refresh check box of the monitoring and device pages.
inline constexpr std::string_view kAutoRefresh =
    "<input type=\"checkbox\" onclick=\"toggleAutoRefresh(this);\" id=\"reloadCB\">Обновлять каждые 20 секунд";

// A moment as the pages show it: the short date and long time, or the time
// of day alone; HTML-escaped.
std::string html_time(WallTime t);
std::string html_time_of_day(WallTime t);

// "1024 Bytes", "1,5 KB", "1 MB": at most two decimals, the Russian decimal
// comma.
std::string formatsize(uint64_t bytes);
// Whole days, hours and minutes from `start` to `now` as "d:h:mm".
std::string uptime_text(WallTime start, WallTime now);

struct InfoValues {
  std::string programVersion{};
  std::string firebirdVersion{};
  WallTime currentTime{};
  WallTime startTime{};
  bool encryption = false;
  int64_t smsQueueSize = 0;
  int64_t smsSentSuccess = 0;
  int64_t emailQueueSize = 0;
  int64_t emailSentSuccess = 0;
  int64_t gatewayConn = 0;
  std::optional<int64_t> firebirdConn{};  // none: the database server could not be asked
  int64_t poolSyncSizeNow = 0;
  int64_t poolSyncSizeMax = 0;
  WallTime udpLastTime{};
  int64_t udpQueueSizeNow = 0;
  UdpStats udp{};
  int64_t maxUpdateId = 0;
};

std::string info_json(const InfoValues& v);
std::string info_page(const InfoValues& v, const std::string& header);

std::string devices_json(const std::vector<std::pair<std::string, TDvs>>& devices);
std::string users_json(const std::vector<user>& sessions);

struct WsServerState {
  bool running = false;
  uint16_t port = 0;
  std::vector<WsClientInfo> clients{};
};
std::string usrs_page(const std::vector<user>& sessions, const WsServerState& ws, const std::string& header);

struct UploadSlotRow {
  size_t slot = 0;
  std::string dvs{};
  WallTime starttime{};
  bool idle = false;
  bool fullup = false;
  bool active = false;
  std::string waitcom{};
  std::string waserror{};
};
std::string debug_page(int UpdTPSection, const std::vector<UploadSlotRow>& rows, const std::string& header);

// The numeric entries of `task_folder` (/proc/self/task), in ascending order.
std::string threads_page(const std::filesystem::path& task_folder, const std::string& header);

// "/logs": one of the three log files of `program_folder` as an attachment
// when `logfile` names it exactly and it exists, else the list page.
WebAnswer logs_answer(const std::filesystem::path& program_folder, const std::string& logfile,
                      const std::string& header);

// Where the pages take their values from.
struct MonitorSources {
  std::function<InfoValues()> info{};
  std::function<std::vector<std::pair<std::string, TDvs>>()> devices{};
  std::function<std::vector<user>()> sessions{};
  std::function<WsServerState()> ws{};
  std::function<int()> UpdTPSection{};
  std::function<std::vector<UploadSlotRow>()> upload_slots{};
  std::filesystem::path program_folder{};
  std::filesystem::path task_folder = "/proc/self/task";
};

// Adds "/json/info", "/json/devices", "/json/users", "/usrs", "/debug",
// "/threads", "/logs" and "/" to the table, in its order.
void add_monitoring_pages(WebAdmin& admin, MonitorSources sources);

// The sources of the running service. The attachment count is read through
// the database server's services interface, one request at a time; a
// failure is logged and shows as none.
MonitorSources monitor_sources(ZUDOZirove& service, ControllerLink& link, DispatcherShared& dispatch,
                               SyncSubsystem& sync, ApiSessions& sessions,
                               std::shared_ptr<WsClientRegistry> ws_clients);

}  // namespace orvalis
