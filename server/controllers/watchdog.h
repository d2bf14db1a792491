#pragma once
// The status watchdog and the daily full-upload minute, two timer events of
// the service's main loop.
//
// Every 8 s the watchdog drops idle JSON API sessions and silent GPRS
// registrations, marks controllers that have been silent for 61 s offline
// (status 3) and moves bus controllers that the adapter lost or found again
// (30 -> 3, 50 -> 5). Each change becomes a 64-character event frame in
// EventQueue and a journal row in FB_EVN beside the new FB_DVS.stat.
//
// A change is raised once: the cache keeps the new status, so later ticks
// pass the controller by. Its rows therefore must not be lost. The rows go in
// transactions of 31, then 30 rows each; when a transaction fails, the
// controllers whose rows it held (and those of the rows after it) get their
// cached status back, so the next tick finds them again and writes the rows,
// with the time of the first tick and without a second frame. A controller
// that changed meanwhile (a packet came, the adapter reported it again) gets
// its journal row all the same, but no FB_DVS.stat that would no longer be
// true.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/protocol/packet.h"
#include "core/fb.h"
#include "core/main_loop.h"
#include "core/seams.h"
#include "core/string_list.h"

namespace orvalis {

// Runs `use` on a database connection; false, without calling it, when there
// is none now. What `use` throws reaches the caller.
using WithDb = std::function<bool(const std::function<void(Attachment&)>& use)>;

// Values of TDvs.status that the bus adapter sets for the watchdog.
inline constexpr uint8_t DVS_STATUS_BUS_LOST = 30;
inline constexpr uint8_t DVS_FLAG_FIRMWARE = 2;

inline constexpr std::chrono::milliseconds WATCHDOG_INTERVAL{8000};
// A controller silent this long, in whole seconds, is offline; a GPRS
// registration silent this long goes.
inline constexpr std::chrono::seconds WATCHDOG_SILENCE{61};

// The interval until the next tick when this one took `elapsed`: ticks start
// every 8 s, and one that overran is followed 100 ms after its end.
std::chrono::milliseconds watchdog_interval(std::chrono::milliseconds elapsed);

enum class WatchdogChange : uint8_t { Lost, Back };

// The synthetic event frame of a change: "23" "0020" "0008", the device id,
// `clock` (DD MM YY hh mm ss), 16 zero digits of key, "6565" (lost) or "FF80"
// (back), 8 zero digits of index, and "AA" where a checksum would be.
std::string watchdog_eventframe(std::string_view device_id, std::string_view clock, WatchdogChange change);

struct WatchdogDeps {
  DeviceCache& cache;
  StringList& EventQueue;
  // The service's own connection.
  WithDb with_db;
  // Drops the JSON API sessions idle longer than the user lifetime.
  std::function<void()> expire_sessions = {};
  // The GPRS registrations; none while there is no GPRS server.
  GprsRegistry* gprs = nullptr;
  // The tick's time (the journal rows, the frames, the silence of a
  // controller).
  LocalClock clock = {};
  // Measures the tick and the GPRS silence.
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  // Told of a failure of the tick that is not the database's (whose errors
  // the error hook reports).
  std::function<void(std::string_view)> log = {};
};

// The status watchdog. Runs on the main loop only.
class StatusWatchdog {
 public:
  explicit StatusWatchdog(WatchdogDeps deps) : deps_(std::move(deps)) {}
  StatusWatchdog(const StatusWatchdog&) = delete;
  StatusWatchdog& operator=(const StatusWatchdog&) = delete;

  // The timer event: runs one tick with `Timer1` held off, then sets it to
  // fire 8 s after the start of this tick (watchdog_interval), whatever the
  // tick met.
  void Timer1Timer(MainTimer& Timer1);

  // One tick: sessions, GPRS registrations, the cache, the frames, the rows
  // (back list, then lost list), then the FB_WTT rows older than 15 minutes.
  // A database failure ends it early and is thrown.
  void tick();

 private:
  struct Row;
  using Key = std::pair<std::string, WatchdogChange>;
  void write_rows(Attachment& db, const std::vector<Row>& rows, size_t& written);
  void keep_unwritten(const std::vector<Row>& rows, size_t from);

  WatchdogDeps deps_;
  // Rows whose transaction failed, by controller and change, with the time
  // of the tick that found them; their frames are queued already.
  std::map<Key, DbTimestamp> unwritten_;
};

// The daily full upload: at the minute of the day `FullUploadMinute` every
// cached controller gets rel 1, once per day. The 60 s timer drifts against
// the wall clock, so a tick may fall twice into that minute or jump over it:
// the day of the last request is kept, and a tick also counts when the
// minute began since the tick before.
class DailyFullUpload {
 public:
  explicit DailyFullUpload(DeviceCache& cache, LocalClock clock = {}) : cache_(cache), clock_(std::move(clock)) {}

  // The timer event for the minute of the day `FullUploadMinute` (-1: never);
  // true when it requested the uploads.
  bool onemintimerTimer(int32_t FullUploadMinute);

 private:
  using LocalMs = std::chrono::local_time<std::chrono::milliseconds>;
  DeviceCache& cache_;
  const LocalClock clock_;
  std::optional<LocalMs> last_tick_;
  std::optional<std::chrono::local_days> last_day_;
};

}  // namespace orvalis
