/*
 * Sends controllers their clock along three paths, two of them with no regard to when it was last
 * set. send_settings_all reads its rows from the database; TimesynchroTimer and TTimeSyncThread
 * start from a snapshot of the device cache. The thread goes by lasttimesync, which nothing here
 * writes, so a controller stays due until that value changes.
 */
#include "controllers/clock_setting.h"

#include <boost/asio/ip/address_v4.hpp>

#include <array>

#include "controllers/protocol/commands.h"
#include "core/service.h"

namespace orvalis {

using namespace std::chrono;

namespace {

constexpr milliseconds kPassedPause{10};
constexpr milliseconds kSentPause{100};
constexpr milliseconds kIdlePause{100};

// Characters 3-6 "0B3C": the family that takes its clock with its settings.
bool takes_clock_with_settings(std::string_view id) { return id.size() >= 6 && id.substr(2, 4) == "0B3C"; }

bool dotted_ipv4(const std::string& ip) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(ip, ec);
  return !ec;
}

}  // namespace

void send_settings_all(const DeviceCache& cache, const WithDb& with_db, const ControllerSend& send,
                       const LocalClock& clock) {
  if (cache.size() == 0) return;
  struct Row {
    std::string id;
    int8_t tdf = 0;
    std::array<uint8_t, 10> settings{};
  };
  std::vector<Row> rows;
  try {
    const bool read = with_db([&rows](Attachment& db) {
      Transaction tr(db);
      Statement q(tr, "SELECT id,tdf,vtype,vor,vbt,vgk,vbk,wint,flag2,vti,vto,vtc FROM fb_dvs");
      for (q.execute(); q.fetch();) {
        Row r{.id = q.get_text("id"), .tdf = static_cast<int8_t>(q.get_int32("tdf"))};
        // Columns count from 0 and the first two are id and tdf, so settings[0] is column 2
        // (vtype) and settings[9] is column 11 (vtc). Changing the order of the SELECT would shift
        // these bytes without an error.
        for (size_t i = 0; i < r.settings.size(); ++i) {
          r.settings[i] = static_cast<uint8_t>(q.get_int32(static_cast<int>(i) + 2) & 0xFF);
        }
        rows.push_back(std::move(r));
      }
      tr.commit();
    });
    if (!read) return;
  } catch (const DbError&) {
    // Rows read before the failure are dropped too, so a push is never sent from half a table.
    return;
  }
  for (const Row& r : rows) send(r.id, settings_payload(time_hex(r.tdf, clock), r.settings, packet_stamp(clock)));
}

std::vector<std::pair<std::string, std::string>> clock_payloads(const DeviceCache& cache, const LocalClock& clock) {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& [id, d] : cache.snapshot()) {
    if (d.CAN != 0 || is_dvs_virtual(id)) continue;
    if (!takes_clock_with_settings(id)) {
      if (d.flag != DVS_FLAG_FIRMWARE) list.emplace_back(id, set_clock_payload(time_hex(d.tdf, clock)));
      continue;
    }
    if (d.update_lb4.size() < 41 || !dotted_ipv4(d.ip_lb7)) continue;
    // The length test above also guards this substr, which would throw on a block shorter than 2
    // characters.
    list.emplace_back(id, settings_clock_payload(time_hex(d.tdf, clock), d.update_lb4.substr(2, 20),
                                                 ip_to_hex(d.ip_lb7)));
  }
  return list;
}

void TimesynchroTimer(MainTimer& Timesynchro, const DeviceCache& cache, const ControllerSend& send,
                      const LocalClock& clock) {
  Timesynchro.set_enabled(false);
  try {
    // The whole list is built before the first send, so the last controller gets the time at which
    // the list was made.
    for (const auto& [id, payload] : clock_payloads(cache, clock)) send(id, payload);
  } catch (...) {
    // Sends absorb their failures; the timer runs on whatever happened.
  }
  Timesynchro.set_enabled(true);
}

TTimeSyncThread::TTimeSyncThread(TimeSyncDeps deps) : ServiceThread("TTimeSyncThread"), deps_(std::move(deps)) {}

bool TTimeSyncThread::pause(const std::stop_token& stop, milliseconds d) {
  return deps_.pause ? deps_.pause(stop, d) : Pause(stop, d);
}

void TTimeSyncThread::Execute(std::stop_token stop) {
  if (deps_.ThreadLog) deps_.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  // Dated 301 - 61 = 240 s into the past, so the interval first runs out 61 s from now.
  auto last_pass = deps_.steady() - (kPassInterval - kFirstPassAfter);
  while (!stop.stop_requested()) {
    if (deps_.steady() - last_pass < kPassInterval) {
      pause(stop, kIdlePause);
      continue;
    }
    pass(stop);
    // Taken after the pass, so the 301 s count from its end and a long pass is not followed at
    // once by another.
    last_pass = deps_.steady();
  }
}

void TTimeSyncThread::pass(const std::stop_token& stop) {
  std::vector<std::string> online;
  for (const auto& [id, d] : deps_.cache.snapshot()) {
    if (d.status < DVS_STATUS_OFFLINE) online.push_back(id);
  }
  for (const std::string& id : online) {
    if (stop.stop_requested()) return;
    if (is_dvs_3c(id)) continue;
    // Looked up again because the pauses make the snapshot old: by now the controller may have
    // left the cache, gone offline or had its clock set.
    const std::optional<TDvs> d = deps_.cache.find(id);
    // Whole minutes count: an age of 1440 min 59 s floors to 1440 and is not yet due.
    const bool due = d && d->status < DVS_STATUS_OFFLINE &&
                     floor<minutes>(deps_.clock.wall() - d->lasttimesync) >= kClockAge;
    if (!due) {
      pause(stop, kPassedPause);
      continue;
    }
    deps_.send(id, status_payload(time_hex(d->tdf, deps_.clock), ""));
    pause(stop, kSentPause);
  }
}

std::unique_ptr<TTimeSyncThread> make_time_sync_thread(ZUDOZirove& service, ControllerLink& link) {
  // The thread keeps references to the service and to the link's cache, so both must outlive it.
  return std::make_unique<TTimeSyncThread>(TimeSyncDeps{
      .cache = link.cache(),
      .send = send_through_link(link),
      .ThreadLog = [&service](std::string_view line) { service.ThreadLog(line); },
  });
}

}  // namespace orvalis
