#pragma once
// The terminal families' log files in the program folder: Hikvision.log,
// HikvisionISAPI.log, dahua.log and Tank.log. A line is "[date time] text";
// Tank.log also names the task and the terminal. Texts are trimmed and their
// line breaks become blanks; a text that cleans to nothing writes no line.
// Writers never throw; Hikvision.log and HikvisionISAPI.log share one lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace orvalis {

class TerminalLogs {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit TerminalLogs(const std::filesystem::path& program_folder,
                        WallClock wall_clock = [] { return std::chrono::system_clock::now(); });
  TerminalLogs(const TerminalLogs&) = delete;
  TerminalLogs& operator=(const TerminalLogs&) = delete;

  void tohikvisionlog(std::string_view text) noexcept;
  void tohikvisionisapilog(std::string_view text) noexcept;
  void todahualog(std::string_view text) noexcept;
  // "[date time][guid][ip:port] text", or "[date time][guid] text" when `ip`
  // is empty or `port` is 0.
  void totanklog(std::string_view text, std::string_view guid, std::string_view ip, uint16_t port) noexcept;

 private:
  void write(std::mutex& lock, const std::filesystem::path& file, std::string_view prefix_tail,
             std::string_view text) noexcept;

  const std::filesystem::path hikvision_log_;
  const std::filesystem::path hikvision_isapi_log_;
  const std::filesystem::path dahua_log_;
  const std::filesystem::path tank_log_;
  const WallClock wall_clock_;

  std::mutex HikLogLock_;  // both Hikvision logs
  std::mutex DahuaLogLock_;
  std::mutex TankLogLock_;
};

}  // namespace orvalis
