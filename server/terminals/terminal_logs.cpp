#include "terminals/terminal_logs.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "core/helpers.h"
#include "core/logs.h"

namespace orvalis {
namespace {

// "dd.mm.yyyy h:nn:ss", the short date and long time of the installation's
// Russian regional formats.
std::string date_time(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace

TerminalLogs::TerminalLogs(const std::filesystem::path& program_folder, WallClock wall_clock)
    : hikvision_log_(program_folder / "Hikvision.log"),
      hikvision_isapi_log_(program_folder / "HikvisionISAPI.log"),
      dahua_log_(program_folder / "dahua.log"),
      tank_log_(program_folder / "Tank.log"),
      wall_clock_(std::move(wall_clock)) {}

void TerminalLogs::write(std::mutex& lock, const std::filesystem::path& file, std::string_view prefix_tail,
                         std::string_view text) noexcept {
  try {
    const std::string cleaned = crlf_to_blanks(trim(text));
    if (cleaned.empty()) return;
    std::string line = "[" + date_time(wall_clock_());
    line += prefix_tail;
    line += cleaned;
    line += "\r\n";
    std::lock_guard guard(lock);
    append_to_log(file, line);
  } catch (...) {
    // Losing a log line must not cost the caller its work.
  }
}

void TerminalLogs::tohikvisionlog(std::string_view text) noexcept { write(HikLogLock_, hikvision_log_, "] ", text); }

void TerminalLogs::tohikvisionisapilog(std::string_view text) noexcept {
  write(HikLogLock_, hikvision_isapi_log_, "] ", text);
}

void TerminalLogs::todahualog(std::string_view text) noexcept { write(DahuaLogLock_, dahua_log_, "] ", text); }

void TerminalLogs::totanklog(std::string_view text, std::string_view guid, std::string_view ip,
                             uint16_t port) noexcept {
  try {
    // The address can come from a client's request: a line break in it
    // must not start a line of its own.
    std::string tail = "][" + crlf_to_blanks(guid);
    if (!ip.empty() && port > 0) tail += "][" + crlf_to_blanks(ip) + ":" + std::to_string(port);
    tail += "] ";
    write(TankLogLock_, tank_log_, tail, text);
  } catch (...) {
  }
}

}  // namespace orvalis
