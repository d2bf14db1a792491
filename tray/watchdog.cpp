/*
 * Decides whether the service still works and restarts it if not. A check goes from the service
 * state to the API answer and then to the age of the last packet, and the first failing step calls
 * the restart, which stops or kills, waits and starts. Errors thrown on the way end up in the log
 * and in the outcome, except a cancelled wait, which passes through to the caller.
 */
#include "watchdog.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/helpers.h"
#include "core/logs.h"
#include "service_ops.h"

namespace orvadock {
namespace {

constexpr std::string_view kSection = "watchdog";

// A decimal part of the packet time at 1-based `from`, `count` characters.
int part(std::string_view text, size_t from, size_t count, int def) {
  // Positions are 1-based: seconds at 18 with two characters need a text of at least 19.
  if (text.size() < from - 1 + count) return def;
  const std::string_view digits = text.substr(from - 1, count);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing must use up the whole part, so "1x" gives the default and not 1. A minus sign does
  // parse, hence the lower bounds checked by the caller.
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  return value;
}

// The local wall time of `t` to the millisecond.
std::chrono::local_time<std::chrono::milliseconds> local_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  return orvalis::to_local_time(t) + duration_cast<milliseconds>(t - whole);
}

}  // namespace

StartSwitches read_start_switches(const orvalis::IniFile& settings) {
  return {.forcestop = settings.read(kSection, "forcestop", "0") == "1",
          .autostart = settings.read(kSection, "autostart", "0") == "1"};
}

std::chrono::local_seconds isotodatetime(std::string_view text, std::chrono::local_seconds now) {
  using namespace std::chrono;
  const int y = part(text, 1, 4, 1900), mo = part(text, 6, 2, 1), d = part(text, 9, 2, 1);
  const int h = part(text, 12, 2, 0), mi = part(text, 15, 2, 0), s = part(text, 18, 2, 0);
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The calendar test also refuses days such as 30 February. Separators are not looked at.
  if (y < 1 || y > 9999 || mo < 1 || d < 1 || !date.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59)
    return now;
  return local_days(date) + hours(h) + minutes(mi) + seconds(s);
}

WatchdogLog::WatchdogLog(std::filesystem::path file, WallClock wall_clock)
    : file_(std::move(file)), wall_clock_(std::move(wall_clock)) {}

void WatchdogLog::write(std::string_view text) noexcept {
  try {
    orvalis::append_stamped_line(file_, text, wall_clock_());
  } catch (...) {
  }
}

Watchdog::Watchdog(ServiceControl& service, InfoSource& info, Waiter& waiter, orvalis::IniFile settings,
                   WatchdogLog& log, WallClock wall_clock, bool forcestop)
    : service_(service),
      info_(info),
      waiter_(waiter),
      settings_(std::move(settings)),
      log_(log),
      wall_clock_(std::move(wall_clock)),
      forcestop_(forcestop) {}

Watchdog::Outcome Watchdog::check(bool item_checked, bool item_enabled) {
  if (!item_checked || !item_enabled) return Outcome::kIdle;
  bool restarting = false;
  try {
    if (service_.state() != kRunning) return Outcome::kIdle;
    std::optional<std::string> body = info_.request();
    // An empty body counts as no answer.
    if (body && body->empty()) body.reset();
    const ServerInfo info = read_server_info(body);
    if (info.success == 0) {
      // Set before the call, so that an exception thrown inside the restart is still reported as
      // kRestarted.
      restarting = true;
      restart(kNotRespondedText);
      return Outcome::kRestarted;
    }
    const uint64_t max_interval =
        orvalis::str_to_int64_def(settings_.read(kSection, "max_packet_interval", "0"), 0);
    // Zero, the default, turns the age test off.
    if (max_interval > 0 && max_interval <= uint64_t(std::numeric_limits<int64_t>::max()) &&
        !info.last_packet_time.empty()) {
      using namespace std::chrono;
      const auto now = local_ms(wall_clock_());
      // The fallback is the current second, so an unreadable time gives age 0 and causes no
      // restart.
      const auto packet = isotodatetime(info.last_packet_time, floor<seconds>(now));
      // The distance counts in both directions and is cut to whole seconds: with a limit of 60,
      // 60.9 passes and 61 restarts.
      const auto age = floor<seconds>(now > packet ? now - packet : packet - now).count();
      if (static_cast<uint64_t>(age) > max_interval) {
        restarting = true;
        restart(kPacketTooOldText);
        return Outcome::kRestarted;
      }
    }
    return Outcome::kHealthy;
  } catch (const WaitCancelled&) {
    throw;
  } catch (const std::exception& e) {
    log_.write(e.what());
    return restarting ? Outcome::kRestarted : Outcome::kFailed;
  }
}

void Watchdog::restart(std::string_view reason) {
  log_.write(reason);
  bool kill = forcestop_;
  if (!kill) {
    if (stop_service(service_, waiter_)) {
      log_.write("Stop service succsess");
    } else {
      log_.write("Stop service failed. Kill service");
      kill = true;
    }
  }
  if (kill) {
    try {
      service_.kill();
    } catch (const ServiceError& e) {
      log_.write("Kill service failed. Error:" + std::to_string(e.code()));
      return;
    }
    log_.write("Kill service succsess");
  }
  const auto began = waiter_.now();
  for (;;) {
    // The state is read before the sleep, so even a service already stopped gets one 100 ms pause.
    // After 15 seconds the loop gives up and the start is tried anyway.
    const int state = service_.state();
    waiter_.sleep(kStoppedPoll);
    if (state == kStopped || waiter_.now() - began > kStoppedBound) break;
  }
  log_.write("Start service");
  start_service(service_, waiter_);
}

}  // namespace orvadock
