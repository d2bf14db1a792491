#include "terminals/terminal_logs.h"

#include <utility>

#include "core/helpers.h"
#include "core/logs.h"

namespace orvalis {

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
    std::string line = "[" + short_date_long_time(wall_clock_());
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
