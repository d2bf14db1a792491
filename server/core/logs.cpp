/*
 * Turns texts from several threads into appended text of separate log files. The public methods of
 * Logs choose a file, its lock and a way of cleaning. Stamped logs go through write_stamped and
 * append_stamped_line, trimmed ones through write_trimmed, and every path ends in append_to_log.
 * The locks belong to one Logs object, so the free functions take none. The noexcept methods catch
 * whatever building a line may throw, since an escaping exception would end the process.
 */
#include "core/logs.h"

#include <fcntl.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "core/files.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The date and time of a line use fixed Russian formats, short date
// "dd.MM.yyyy" and long time "H:mm:ss", since the installation's machine
// formats have no equivalent here. At exactly midnight the time part is left
// out.
std::string stamp_time(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto whole_seconds = floor<seconds>(now);
  // True only within the first millisecond of a second, so the date-only form needs more than
  // 0:00:00 on the clock: on 5 March 2024, 00:00:00.000 gives "05.03.2024" and 00:00:00.001 gives
  // "05.03.2024 0:00:00".
  const bool whole_second = floor<milliseconds>(now) == whole_seconds;
  const std::time_t t = system_clock::to_time_t(whole_seconds);
  std::tm local{};
  // localtime_r fills the caller's own struct, so threads that stamp at the same time share no
  // buffer. When the conversion fails the stamp becomes "[] " and the line is still written.
  if (localtime_r(&t, &local) == nullptr) return "";
  char buf[48];
  if (whole_second && local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0) {
    // tm_mon counts from 0 and tm_year from 1900, hence the additions.
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  } else {
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  }
  return buf;
}

std::string format_stamp(std::chrono::system_clock::time_point now) { return "[" + stamp_time(now) + "] "; }

}  // namespace

bool append_to_log(const std::filesystem::path& file, std::string_view bytes) noexcept {
  // O_APPEND puts every write at the current end, also when another program
  // appended in between.
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  // A failed open ends the expression here, so write_all never gets a negative descriptor.
  return fd.get() >= 0 && write_all(fd.get(), bytes);
}

Logs::Logs(const std::filesystem::path& program_folder, bool thread_log_on, bool network_log_on,
           WallClock wall_clock)
    : system_log_(program_folder / "system.log"),
      websocket_log_(program_folder / "websocket.log"),
      threads_log_(program_folder / "threads.log"),
      network_log_(program_folder / "network.log"),
      mdebug_log_(program_folder / "mdebug.log"),
      sql_log_(program_folder / "sql.log"),
      sms_log_(program_folder / "sms_notifications.log"),
      mail_log_(program_folder / "mail_notifications.log"),
      commander_log_(program_folder / "commander.log"),
      thread_log_on_(thread_log_on),
      network_log_on_(network_log_on),
      wall_clock_(std::move(wall_clock)) {}

bool append_stamped_line(const std::filesystem::path& file, std::string_view text,
                         std::chrono::system_clock::time_point now) noexcept {
  try {
    // Trimming comes first so that a line end closing the text is dropped instead of becoming
    // trailing blanks; only breaks inside the text are left to replace.
    const std::string cleaned = crlf_to_blanks(trim(text));
    if (cleaned.empty()) return false;
    return append_to_log(file, format_stamp(now) + cleaned + std::string(kLineEnd));
  } catch (...) {
    // Losing a log line must not cost the caller its work.
    return false;
  }
}

std::string Logs::stamp() const { return format_stamp(wall_clock_()); }

void Logs::write_stamped(std::mutex& lock, const std::filesystem::path& file,
                         std::string_view text) noexcept {
  try {
    // The time is taken before the wait for the lock, so a stamp tells when the call was made, not
    // when the line reached the file.
    const auto now = wall_clock_();
    std::lock_guard guard(lock);
    append_stamped_line(file, text, now);
  } catch (...) {
  }
}

void Logs::MainLog(std::string_view text) noexcept { write_stamped(system_lock_, system_log_, text); }

void Logs::WebSocketLog(std::string_view text) noexcept {
  write_stamped(system_lock_, websocket_log_, text);
}

void Logs::ThreadLog(std::string_view text) noexcept {
  // The switch is tested on each call, so a change through set_switches applies from the next line
  // on.
  if (thread_log_on_) write_stamped(threads_lock_, threads_log_, text);
}

void Logs::tonetworklog(std::string_view text) noexcept {
  try {
    // Text and line end are joined before locking: the lock then covers only the file access, and
    // both parts go out in one append.
    const std::string line = std::string(text) + std::string(kLineEnd);
    std::lock_guard guard(network_lock_);
    append_to_log(network_log_, line);
  } catch (...) {
  }
}

void Logs::write_trimmed(std::mutex& lock, const std::filesystem::path& file, std::string_view text,
                         bool with_stamp) noexcept {
  try {
    const std::string trimmed = trim(text);
    if (trimmed.empty()) return;
    // The stamp stands once, before the whole text: further lines of a multi-line text carry none.
    const std::string line = (with_stamp ? stamp() : std::string()) + trimmed + std::string(kLineEnd);
    std::lock_guard guard(lock);
    append_to_log(file, line);
  } catch (...) {
  }
}

void Logs::tomdebuglog(std::string_view text, bool with_stamp) noexcept {
  write_trimmed(mdebug_lock_, mdebug_log_, text, with_stamp);
}

void Logs::tosmslog(std::string_view text) noexcept { write_trimmed(sms_lock_, sms_log_, text, false); }

void Logs::tomaillog(std::string_view text) noexcept { write_trimmed(mail_lock_, mail_log_, text, false); }

void Logs::tocommanderlog(std::string_view peer, std::string_view text) noexcept {
  try {
    const std::string cleaned = crlf_to_blanks(trim(text));
    if (cleaned.empty()) return;
    const std::string line =
        "[" + stamp_time(wall_clock_()) + "][" + std::string(peer) + "] " + cleaned + std::string(kLineEnd);
    std::lock_guard guard(commander_lock_);
    append_to_log(commander_log_, line);
  } catch (...) {
  }
}

void Logs::FIBSQLMonitor1SQL(std::string_view text) noexcept {
  // Without this test an empty text would still create the file, because append_to_log opens with
  // O_CREAT.
  if (text.empty()) return;
  try {
    std::lock_guard guard(sql_lock_);
    append_to_log(sql_log_, text);
  } catch (...) {
  }
}

}  // namespace orvalis
