#include "controllers/watchdog.h"

#include <exception>
#include <vector>

#include "core/service_thread.h"

namespace orvalis {

using namespace std::chrono;

namespace {

// Journal rows of the changes. The back row carries FF 80 of its frame as
// 255 and 128.
constexpr std::string_view kSetOffline = "UPDATE fb_dvs SET stat=3 WHERE id=:id";
constexpr std::string_view kSetBack = "UPDATE fb_dvs SET stat=5 WHERE id=:id";
constexpr std::string_view kInsertLost =
    "INSERT INTO fb_evn (dt,dvs,evn,evnh,uid,idh,usr,ekey,ekeyh) "
    "VALUES (:dt,:dvs,101,101,'000000000000',0,0,0,'0000000000000000')";
constexpr std::string_view kInsertBack =
    "INSERT INTO fb_evn (dt,dvs,evn,evnh,uid,idh,usr,ekey,ekeyh) "
    "VALUES (:dt,:dvs,255,128,'000000000000',0,0,0,'0000000000000000')";
// Commands whose acknowledgement did not come within 15 minutes.
constexpr std::string_view kDeleteStaleWaits = "DELETE FROM FB_WTT WHERE DATEDIFF(minute,tm,current_timestamp)>15";

// A transaction is committed after the rows of these indexes (0-based).
constexpr size_t kRowsPerCommit = 30;

constexpr milliseconds kOverrunInterval{100};
constexpr milliseconds kLongestTick = WATCHDOG_INTERVAL - kOverrunInterval;

}  // namespace

milliseconds watchdog_interval(milliseconds elapsed) {
  if (elapsed < 0ms) elapsed = 0ms;
  return elapsed <= kLongestTick ? WATCHDOG_INTERVAL - elapsed : kOverrunInterval;
}

std::string watchdog_eventframe(std::string_view device_id, std::string_view clock, WatchdogChange change) {
  std::string frame = "2300200008";
  frame += device_id;
  frame += clock;
  frame += "0000000000000000";
  frame += change == WatchdogChange::Lost ? "6565" : "FF80";
  frame += "00000000";
  frame += "AA";
  return frame;
}

struct StatusWatchdog::Row {
  std::string id;
  WatchdogChange change;
  DbTimestamp dt;
  // The tick changed the cached status from `before` to `after` and the row
  // writes `after` to FB_DVS.
  bool set_stat = true;
  bool frame = true;
  uint8_t before = 0;
  uint8_t after = 0;
  std::optional<std::string> block = {};  // the status block the tick emptied
};

void StatusWatchdog::Timer1Timer(MainTimer& Timer1) {
  const auto start = deps_.steady();
  Timer1.set_enabled(false);
  if (Timer1.interval() > WATCHDOG_INTERVAL) Timer1.set_interval(WATCHDOG_INTERVAL);
  try {
    tick();
  } catch (const DbError&) {
    // The error hook has reported it; the rows are kept for the next tick.
  } catch (...) {
    if (deps_.log) deps_.log("ОШИБКА: Timer1Timer: " + failure_message(std::current_exception()));
  }
  Timer1.set_interval(watchdog_interval(duration_cast<milliseconds>(deps_.steady() - start)));
  Timer1.set_enabled(true);
}

void StatusWatchdog::tick() {
  if (deps_.expire_sessions) deps_.expire_sessions();
  if (deps_.gprs) deps_.gprs->expire_silent(deps_.steady(), WATCHDOG_SILENCE);

  // One time for the whole tick: the silence, the frames and the rows.
  const auto wall = deps_.clock.wall();
  const LocalClock at{.wall = [wall] { return wall; }, .utc_offset = deps_.clock.utc_offset};
  const DbTimestamp now = time_point_cast<microseconds>(at.now());
  const std::string clock = time_hex(0, at);

  std::vector<Row> found_back;
  std::vector<Row> found_lost;
  deps_.cache.update_all([&](const std::string& id, TDvs& d) {
    if (d.flag == DVS_FLAG_FIRMWARE || is_dvs_virtual(id)) return;
    if (d.CAN != 0) {
      if (d.status == DVS_STATUS_BUS_LOST) {
        found_lost.push_back({.id = id, .change = WatchdogChange::Lost, .dt = now, .before = d.status,
                              .after = DVS_STATUS_OFFLINE});
        d.status = DVS_STATUS_OFFLINE;
      } else if (d.status == DVS_STATUS_BUS_FOUND) {
        found_back.push_back({.id = id, .change = WatchdogChange::Back, .dt = now, .before = d.status,
                              .after = DVS_STATUS_BUS_PRESENT});
        d.status = DVS_STATUS_BUS_PRESENT;
      }
      return;
    }
    if (d.status != DVS_STATUS_OFFLINE && floor<seconds>(wall - d.lpack_lb3) >= WATCHDOG_SILENCE) {
      found_lost.push_back({.id = id, .change = WatchdogChange::Lost, .dt = now, .before = d.status,
                            .after = DVS_STATUS_OFFLINE, .block = d.update_lb4});
      d.status = DVS_STATUS_OFFLINE;
      d.update_lb4.clear();
    }
  });

  // Rows a failed transaction left: a controller found again writes its row
  // with the first time and no second frame; one that changed meanwhile
  // writes only its journal row, ahead of the new ones.
  std::map<Key, DbTimestamp> retry = std::move(unwritten_);
  unwritten_.clear();
  std::vector<Row> back;
  std::vector<Row> lost;
  const auto merge = [&retry](std::vector<Row>& found) {
    for (Row& r : found) {
      if (auto it = retry.find({r.id, r.change}); it != retry.end()) {
        r.dt = it->second;
        r.frame = false;
        retry.erase(it);
      }
    }
  };
  merge(found_back);
  merge(found_lost);
  for (const auto& [key, dt] : retry) {
    (key.second == WatchdogChange::Back ? back : lost)
        .push_back({.id = key.first, .change = key.second, .dt = dt, .set_stat = false, .frame = false});
  }
  back.insert(back.end(), found_back.begin(), found_back.end());
  lost.insert(lost.end(), found_lost.begin(), found_lost.end());

  // Subscribers learn of the changes whatever becomes of the rows.
  for (const auto* list : {&back, &lost}) {
    for (const Row& r : *list) {
      if (r.frame) deps_.EventQueue.push_back(watchdog_eventframe(r.id, clock, r.change));
    }
  }

  size_t back_written = 0;
  size_t lost_written = 0;
  bool all_written = back.empty() && lost.empty();
  std::exception_ptr failure;
  try {
    (void)deps_.with_db([&](Attachment& db) {
      write_rows(db, back, back_written);
      write_rows(db, lost, lost_written);
      all_written = true;
      try {
        db.autocommit(kDeleteStaleWaits);
      } catch (const DbError&) {
        // Tried again at the next tick.
      }
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!all_written) {
    keep_unwritten(back, back_written);
    keep_unwritten(lost, lost_written);
  }
  if (failure) std::rethrow_exception(failure);
}

void StatusWatchdog::write_rows(Attachment& db, const std::vector<Row>& rows, size_t& written) {
  std::optional<Transaction> tr;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (!tr) tr.emplace(db);
    const bool back = r.change == WatchdogChange::Back;
    if (r.set_stat) {
      Statement stat(*tr, back ? kSetBack : kSetOffline);
      stat.set("id", r.id);
      stat.execute();
    }
    {
      Statement row(*tr, back ? kInsertBack : kInsertLost);
      row.set("dt", r.dt);
      row.set("dvs", r.id);
      row.execute();
    }
    if ((i > 0 && i % kRowsPerCommit == 0) || i + 1 == rows.size()) {
      tr->commit();
      tr.reset();
      written = i + 1;
    }
  }
}

// The rows from `from` on did not commit: their controllers get the cached
// status back (unless something else has changed it since), so that the next
// tick finds them again.
void StatusWatchdog::keep_unwritten(const std::vector<Row>& rows, size_t from) {
  for (size_t i = from; i < rows.size(); ++i) {
    const Row& r = rows[i];
    unwritten_[{r.id, r.change}] = r.dt;
    if (!r.set_stat) continue;
    deps_.cache.update(r.id, [&r](TDvs& d) {
      if (d.status != r.after) return;
      d.status = r.before;
      if (r.block && d.update_lb4.empty()) d.update_lb4 = *r.block;
    });
  }
}

bool DailyFullUpload::onemintimerTimer(int32_t FullUploadMinute) {
  if (FullUploadMinute < 0 || FullUploadMinute >= 24 * 60) return false;
  const LocalMs now = clock_.now();
  const local_days today = floor<days>(now);
  const LocalMs start = today + minutes(FullUploadMinute);
  const bool in_minute = now >= start && now < start + minutes(1);
  const bool jumped_over = last_tick_ && *last_tick_ < start && start <= now;
  last_tick_ = now;
  if (!(in_minute || jumped_over) || last_day_ == today) return false;
  last_day_ = today;
  cache_.update_all([](const std::string&, TDvs& d) { d.rel = 1; });
  return true;
}

}  // namespace orvalis
