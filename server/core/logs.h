#pragma once
// The service's own log files in the program folder. Every write opens the
// file, appends and closes it again, so readers see whole lines between writes
// and the files can be moved away or deleted at any time: the next write
// creates them anew.
//
// A log write never fails the caller: when a file cannot be opened or written
// the line is dropped silently. Each file has a lock of its own, except that
// system.log and websocket.log share one.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace orvalis {

// Appends `bytes` to `file`, creating it when absent. False when the file could
// not be opened or not be written in full. Callers serialise their own writes.
bool append_to_log(const std::filesystem::path& file, std::string_view bytes) noexcept;

// Appends one stamped line to `file`: "[" + the local date and time of `now` +
// "] " + `text` with blanks and control characters trimmed from both ends and
// inner CR and LF turned into blanks, ended by CR LF. A text that cleans to
// nothing writes nothing. False when nothing was written. Callers serialise
// their own writes.
bool append_stamped_line(const std::filesystem::path& file, std::string_view text,
                         std::chrono::system_clock::time_point now) noexcept;

class Logs {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `thread_log_on` and `network_log_on` are [logs] threads and [logs]
  // networklog; they are read once at start.
  Logs(const std::filesystem::path& program_folder, bool thread_log_on, bool network_log_on,
       WallClock wall_clock = [] { return std::chrono::system_clock::now(); });

  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  // Stamped, cleaned lines: blanks and control characters trimmed from both
  // ends, inner CR and LF turned into blanks; a text that cleans to nothing is
  // not written.
  void MainLog(std::string_view text) noexcept;       // system.log
  void WebSocketLog(std::string_view text) noexcept;  // websocket.log
  void ThreadLog(std::string_view text) noexcept;     // threads.log, only while ThreadLogOn

  // network.log: the text as it comes, as one line (an empty text gives an
  // empty line). The packet paths test NetworkLogOn themselves so that they
  // do not build the line while the trace is off.
  void tonetworklog(std::string_view text) noexcept;

  // mdebug.log: the trimmed text, inner line breaks kept, stamped on request.
  void tomdebuglog(std::string_view text, bool stamp) noexcept;

  // sms_notifications.log and mail_notifications.log: the trimmed text, inner
  // line breaks kept, no stamp (the senders put the time into their lines).
  // The SMS file has two writers (the sender and the modem's receive
  // handler), hence a lock per file.
  void tosmslog(std::string_view text) noexcept;
  void tomaillog(std::string_view text) noexcept;

  // commander.log, the remote control's requests and answers: "[" + date
  // and time + "][" + the client's address + "] " + the text, cleaned as the
  // stamped lines are; a text that cleans to nothing is not written. Requests
  // run side by side, so the lines are written one at a time.
  void tocommanderlog(std::string_view peer, std::string_view text) noexcept;

  // sql.log: the SQL monitor's event text exactly as it comes, no line end added.
  void FIBSQLMonitor1SQL(std::string_view text) noexcept;

  bool ThreadLogOn() const noexcept { return thread_log_on_; }
  bool NetworkLogOn() const noexcept { return network_log_on_; }
  // Start-up writes its first line before it has read the switches.
  void set_switches(bool thread_log_on, bool network_log_on) noexcept {
    thread_log_on_ = thread_log_on;
    network_log_on_ = network_log_on;
  }

 private:
  std::string stamp() const;
  void write_stamped(std::mutex& lock, const std::filesystem::path& file,
                     std::string_view text) noexcept;
  void write_trimmed(std::mutex& lock, const std::filesystem::path& file, std::string_view text,
                     bool with_stamp) noexcept;

  const std::filesystem::path system_log_;
  const std::filesystem::path websocket_log_;
  const std::filesystem::path threads_log_;
  const std::filesystem::path network_log_;
  const std::filesystem::path mdebug_log_;
  const std::filesystem::path sql_log_;
  const std::filesystem::path sms_log_;
  const std::filesystem::path mail_log_;
  const std::filesystem::path commander_log_;
  std::atomic<bool> thread_log_on_;
  std::atomic<bool> network_log_on_;
  const WallClock wall_clock_;

  std::mutex system_lock_;  // system.log and websocket.log
  std::mutex threads_lock_;
  std::mutex network_lock_;
  std::mutex mdebug_lock_;
  std::mutex sql_lock_;
  std::mutex sms_lock_;
  std::mutex mail_lock_;
  std::mutex commander_lock_;
};

}  // namespace orvalis
