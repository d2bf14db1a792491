#pragma once
// Setting the controllers' clocks and settings: the settings push once after
// start-up, the clock timer every 20 minutes, and the status requests of
// TTimeSyncThread to online controllers whose clock was last set a day ago.
//
// Lists are built from the device cache under its lock and sent after it is
// released, each send under SendLock (ControllerSend), so sending never holds
// the cache.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/link.h"
#include "controllers/protocol/packet.h"
#include "controllers/watchdog.h"
#include "core/main_loop.h"
#include "core/service_thread.h"

namespace orvalis {

class ZUDOZirove;

inline constexpr std::chrono::milliseconds CLOCK_TIMER_INTERVAL{1200000};

// The settings push: when the cache holds any controller, every row of
// FB_DVS, cached or not, gets "0B00" + its clock (tdf; NULL counts 0) + vtype
// vor vbt vgk vbk wint flag2 vti vto vtc (each its low byte) + a stamp. The
// rows are read first and sent afterwards; when they cannot be read nothing
// is sent.
void send_settings_all(const DeviceCache& cache, const WithDb& with_db, const ControllerSend& send,
                       const LocalClock& clock = {});

// The clock timer's list, in cache order. Bus and virtual controllers are
// left out. A 0B3C controller gets "0B01" + clock + characters 3-22 of its
// status block + its address, and is left out while the block has fewer than
// 41 characters (the watchdog empties it) or while its address is not a
// dotted IPv4 address (the packet would give it a broken one). Any other
// gets "C00001" + clock, unless its firmware is being updated.
std::vector<std::pair<std::string, std::string>> clock_payloads(const DeviceCache& cache,
                                                                const LocalClock& clock = {});

// The clock timer event: held off while it runs, so the 20 minutes count from
// its end, and enabled again whatever the sends met.
void TimesynchroTimer(MainTimer& Timesynchro, const DeviceCache& cache, const ControllerSend& send,
                      const LocalClock& clock = {});

struct TimeSyncDeps {
  DeviceCache& cache;
  ControllerSend send;
  // threads.log.
  std::function<void(std::string_view)> ThreadLog = {};
  // The wall clock of lasttimesync and of the clock sent.
  LocalClock clock = {};
  // The schedule of the passes.
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  // Sleeps unless the stop comes first; false when it did. Empty: a real
  // sleep that the stop cuts short.
  std::function<bool(const std::stop_token&, std::chrono::milliseconds)> pause = {};
};

// Every 301 s, the first time 61 s after its start, asks each online
// controller (status below 3) whose clock was set 1441 whole minutes ago or
// earlier for its status, with the clock ("0E00" + clock). DVS_3C
// controllers are passed at once; 10 ms after each other one not asked,
// 100 ms after each one asked.
class TTimeSyncThread : public ServiceThread {
 public:
  static constexpr std::chrono::seconds kPassInterval{301};
  static constexpr std::chrono::seconds kFirstPassAfter{61};
  static constexpr std::chrono::minutes kClockAge{1441};

  explicit TTimeSyncThread(TimeSyncDeps deps);

  // One pass over the cached controllers; ends early on a stop.
  void pass(const std::stop_token& stop);

 protected:
  void Execute(std::stop_token stop) override;

 private:
  bool pause(const std::stop_token& stop, std::chrono::milliseconds d);

  TimeSyncDeps deps_;
};

// The thread of the running service, sending through the link.
std::unique_ptr<TTimeSyncThread> make_time_sync_thread(ZUDOZirove& service, ControllerLink& link);

}  // namespace orvalis
