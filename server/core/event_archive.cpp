/*
 * Moves the events older than a stop time out of fb_evn into an archive table made for the run,
 * one day per transaction. Each run has a row in FB_EVN_ARCH whose compleate column carries its
 * progress: 0 before the first day is committed, then the packed boundary of the last day moved,
 * and 1 at the end. A thread started with restart looks for a row that is not at 1 and goes on
 * from its boundary; otherwise it creates the table and the row first. Both ways then share the
 * same day loop and the final count.
 */
#include "core/event_archive.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "core/helpers.h"
#include "core/service.h"

namespace orvalis {

using namespace std::chrono;

namespace {

constexpr std::string_view kTablePrefix = "ARCH_FB_EVN_";

// The zero date-time that an empty journal gives as its first and last event.
const DbTimestamp kZeroTime{local_days{year{1899} / 12 / 30}};

// Strictly after: a time that is itself midnight gives the next one, so the day loop always
// advances.
DbTimestamp midnight_after(DbTimestamp t) { return floor<days>(t) + days(1); }

struct Span {
  DbTimestamp first = kZeroTime;
  DbTimestamp last = kZeroTime;
};

// The first and the last event before `stop`.
Span journal_span(Attachment& db, DbTimestamp stop) {
  Span span;
  Transaction tr(db);
  for (auto [sql, out] : {std::pair{"select min(dt) from fb_evn where dt<:dat", &span.first},
                          std::pair{"select max(dt) from fb_evn where dt<:dat", &span.last}}) {
    Statement q(tr, sql);
    q.set("dat", stop);
    q.execute();
    // min and max over no rows still return one row, holding null; the span then keeps kZeroTime.
    if (q.fetch() && !q.is_null(0)) *out = q.get_timestamp(0);
  }
  tr.commit();
  return span;
}

struct ArchiveRun {
  std::string table;
  DbTimestamp stop;
  Span span;
  // 0, 1 or a value of pack_archive_day, see there.
  int32_t compleate = 0;
};

// The first incomplete run with a table name of ours.
std::optional<ArchiveRun> unfinished_run(Attachment& db) {
  Transaction tr(db);
  Statement q(tr, "SELECT tablename,compleate,stoptime,starttime,finishtime FROM FB_EVN_ARCH WHERE compleate<>1");
  std::optional<ArchiveRun> run;
  for (q.execute(); !run && q.fetch();) {
    const std::string name = q.get_text(0);
    if (!is_archive_table_name(name)) continue;
    run = ArchiveRun{.table = name,
              .stop = q.get_timestamp(2),
              .span = {.first = q.get_timestamp(3), .last = q.get_timestamp(4)},
              .compleate = q.get_int32(1)};
  }
  tr.commit();
  return run;
}

}  // namespace

// Table names are joined into the SQL text, so a name read back from FB_EVN_ARCH must have exactly
// the form archive_table_name makes: the prefix and 14 digits.
bool is_archive_table_name(std::string_view name) {
  return name.size() == kTablePrefix.size() + 14 && name.starts_with(kTablePrefix) &&
         std::all_of(name.begin() + kTablePrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 2024-03-05 07:08:09 gives ARCH_FB_EVN_20240305070809.
std::string archive_table_name(DbTimestamp t) {
  const local_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(t - day));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return std::string(kTablePrefix) + buf;
}

// Year from 2000, month and day in separate bytes: 2024-03-15 gives 24*65536 + 3*256 + 15 =
// 1573647. As the month is at least 1, the low 16 bits are at least 257, so no day collides with
// the marks 0 and 1 of compleate.
int32_t pack_archive_day(DbTimestamp t) {
  const year_month_day ymd(floor<days>(t));
  return (static_cast<int32_t>(ymd.year()) - 2000) * 65536 + static_cast<int32_t>(static_cast<unsigned>(ymd.month())) * 256 +
         static_cast<int32_t>(static_cast<unsigned>(ymd.day()));
}

std::optional<DbDate> unpack_archive_day(int32_t packed) {
  // The shift keeps the low bytes of the days before 2000 as they were packed.
  const DbDate date{year{2000 + (packed >> 16)}, month{static_cast<unsigned>((packed >> 8) & 0xFF)},
                    day{static_cast<unsigned>(packed & 0xFF)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

TArchEvnThread::TArchEvnThread(UpkeepDeps deps, bool restart, DbTimestamp stoptime, ArchiveSeams seams)
    : ServiceThread("TArchEvnThread"),
      deps_(std::move(deps)),
      restart_(restart),
      stoptime_(stoptime),
      seams_(std::move(seams)) {}

// The thread is joined here, while the members that run() uses still exist.
TArchEvnThread::~TArchEvnThread() {
  Terminate();
  WaitFor();
}

void TArchEvnThread::run(const std::stop_token& stop) {
  log_thread_start(deps_, *this);
  const DbTimestamp t0 = floor<microseconds>(to_local_time(deps_.clock()));
  std::optional<OwnConnection> connected;
  try {
    connected.emplace(deps_);
  } catch (const DbError&) {
    return;  // the error hook has logged it; the next start tries again
  }
  Attachment& db = **connected;

  // A statement that changes data and fails ends the run quietly.
  auto change = [&db](std::string_view sql, const DbParams& params) {
    try {
      db.autocommit(sql, params);
      return true;
    } catch (const DbError&) {
      return false;
    }
  };
  auto store_span = [&](ArchiveRun& job) {
    job.span = journal_span(db, job.stop);
    return change("UPDATE FB_EVN_ARCH SET starttime=:st,finishtime=:ft WHERE tablename=:tn",
                  {{"st", job.span.first}, {"ft", job.span.last}, {"tn", job.table}});
  };

  ArchiveRun job;
  DbTimestamp boundary;
  if (restart_) {
    std::optional<ArchiveRun> found = unfinished_run(db);
    if (!found) return;
    job = std::move(*found);
    if (job.compleate != 0) {
      const std::optional<DbDate> day = unpack_archive_day(job.compleate);
      if (!day) throw std::runtime_error("FB_EVN_ARCH: " + std::to_string(job.compleate) + " is no day");
      // One day back, because the loop first steps to the next midnight. The recorded day is thus
      // repeated, which moves nothing twice: its rows left fb_evn in the transaction that recorded
      // it.
      boundary = DbTimestamp(local_days(*day) - days(1));
    } else {
      // No day was committed yet, and the row may still hold the 1900 placeholders, so the span is
      // measured again.
      if (!store_span(job)) return;
      boundary = job.span.first;
    }
  } else {
    job.table = archive_table_name(t0);
    job.stop = stoptime_;
    // The table is committed before its row, so a row found by a restart has a table to fill.
    db.autocommit("CREATE TABLE " + job.table +
                  " (ID BIGINT, DT TIMESTAMP, DVS VARCHAR(12), EVN SMALLINT, EVNH SMALLINT, UID VARCHAR(255), "
                  "IDH BIGINT, USR BIGINT, EKEY BIGINT, EKEYH VARCHAR(16))");
    const DbTimestamp unset{local_days{year{1900} / 1 / 1}};
    if (!change("INSERT INTO FB_EVN_ARCH (tablename,stoptime,starttime,finishtime,evncount,compleate) "
                "VALUES (:tn,:stoptime,:st,:ft,0,0)",
                {{"tn", job.table}, {"stoptime", job.stop}, {"st", unset}, {"ft", unset}})) {
      return;
    }
    if (!store_span(job)) return;
    boundary = job.span.first;
  }

  // Days after the last event need no pass. With an empty journal this is the first boundary too,
  // so the loop runs once, moves nothing and the run is completed.
  const DbTimestamp last_day_end = midnight_after(job.span.last);
  for (;;) {
    // With a first event on 13 March at 22:00 and a stop on 15 March at 10:00, the boundaries are
    // 14 March 00:00, 15 March 00:00 and 15 March 10:00.
    boundary = std::min(midnight_after(boundary), job.stop);
    try {
      // Copy and delete must see the same rows. Under snapshot, an event that another connection
      // commits between them is invisible to the delete and stays in fb_evn instead of being lost.
      Transaction tr(db, Transaction::Isolation::snapshot);
      auto exec = [&tr](const std::string& sql, const DbParams& params) {
        Statement q(tr, sql);
        for (const DbParam& p : params) q.set(p.name, p.value);
        q.execute();
      };
      // Progress commits or rolls back together with the move, so compleate never names a day that
      // was not moved.
      exec("UPDATE FB_EVN_ARCH SET compleate=:ec WHERE tablename=:tn",
           {{"ec", pack_archive_day(boundary)}, {"tn", job.table}});
      // select * matches columns by position: the CREATE TABLE above must keep the column order of
      // fb_evn. There is no lower limit on dt, so late rows of earlier days go along.
      exec("INSERT INTO " + job.table + " select * from fb_evn where dt<:dt", {{"dt", boundary}});
      if (seams_.between_copy_and_delete) seams_.between_copy_and_delete();
      exec("delete from fb_evn where dt<:dt", {{"dt", boundary}});
      tr.commit();
    } catch (const DbError&) {
      return;
    }
    if (seams_.after_day) seams_.after_day();
    if (boundary >= job.stop || boundary >= last_day_end) break;
    // Tested only between days and after the end test; a stopped run keeps its packed day for the
    // restart.
    if (stop.stop_requested()) return;
  }
  // Counted from the table, not summed in the loop, so that days moved before a restart are
  // included.
  int64_t archived = 0;
  try {
    Transaction tr(db);
    Statement q(tr, "select count(id) from " + job.table);
    q.execute();
    if (q.fetch()) archived = q.get_int64(0);
    tr.commit();
  } catch (const DbError&) {
    return;
  }
  // Written last: if the count or this update fails, the row stays unfinished and a restart comes
  // back to it.
  change("UPDATE FB_EVN_ARCH SET compleate=1, evncount=:ec WHERE tablename=:tn",
         {{"ec", static_cast<int32_t>(archived)}, {"tn", job.table}});
}

// With restart set, the stop time comes from the stored row and the date passed here is not used.
std::unique_ptr<ServiceThread> make_arch_evn_thread(ZUDOZirove& service) {
  return std::make_unique<TArchEvnThread>(upkeep_deps(service), true, DbTimestamp(local_days{year{1900} / 1 / 1}));
}

// Begins a new run; stoptime is exclusive, an event at exactly that time stays in fb_evn.
bool startevnarch(ZUDOZirove& service, DbTimestamp stoptime) {
  return service.replace_ArchEvnThread(std::make_unique<TArchEvnThread>(upkeep_deps(service), false, stoptime));
}

}  // namespace orvalis
