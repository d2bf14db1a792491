/*
 * Backs up two databases into one folder as a set of files that share a time stamp, and deletes
 * the oldest files beyond a limit. Scheduled and manual backups both end in run_backup:
 * TBackupThread looks at the schedule about once a minute, while backup_now claims the single
 * manual run in Backups and starts a TManualBackupThread. A run opens its log, saves CBASE, then
 * GBASE, and deletes old files only when both succeeded. The age of a backup is read from its file
 * name, so the code that builds names and the code that parses them must change together.
 */
#include "core/backups.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "core/helpers.h"
#include "core/service.h"
#include "core/settings.h"

namespace orvalis {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The six characters of "CBASE_", the fifteen of the stamp and the four of ".FBK".
constexpr size_t kBackupNameLength = 25;

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The first `what` replaced by `with`, in any case.
std::string ireplace_first(std::string_view text, std::string_view what, std::string_view with) {
  const size_t at = ifind(text, what);
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, at)) + std::string(with) + std::string(text.substr(at + what.size()));
}

// A field of a backup file name by its 1-based position; 0 when it is not a number.
int name_field(std::string_view name, size_t pos, size_t len) {
  int value = 0;
  for (char c : name.substr(pos - 1, len)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Orders backups by time, which the names as text would not, since the day comes first:
// CBASE_07032024_181502.FBK gives (2024, 3, 7, 18, 15, 2). The positions fit only names of the
// full length, which backups_to_delete checks beforehand.
auto name_age(std::string_view n) {
  return std::make_tuple(name_field(n, 11, 4), name_field(n, 9, 2), name_field(n, 7, 2), name_field(n, 16, 2),
                         name_field(n, 18, 2), name_field(n, 20, 2));
}

std::string hhnnss(std::chrono::system_clock::time_point t) {
  const auto local = to_local_time(t);
  const std::chrono::hh_mm_ss hms(local - std::chrono::floor<std::chrono::days>(local));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// The log of one run, written line by line so that it shows how far a run
// got even when the process ends in the middle of it.
class RunLog {
 public:
  RunLog(const fs::path& file, WallClock clock) : out_(file, std::ios::binary | std::ios::trunc), clock_(std::move(clock)) {
    if (!out_) throw std::runtime_error("cannot create the backup log " + file.string());
  }
  // One line, whatever the text holds.
  void stamped(std::string_view text) { raw("[" + hhnnss(clock_()) + "] " + crlf_to_blanks(text)); }
  void raw(std::string_view text) {
    out_ << text << "\r\n";
    out_.flush();
  }

 private:
  std::ofstream out_;
  WallClock clock_;
};

struct Database {
  const char* file;  // the name the log and the results give
  const char* prefix;
  std::string path;
};

// Deletes the old sets; false with the failure's message and the database
// it belongs to when a file could not be deleted. Every deletion is tried.
bool delete_old_sets(const fs::path& folder, uint16_t limit, const std::string& stamp, RunLog& log,
                     std::string& failed_file, std::string& error) {
  std::vector<std::string> names;
  // All names are gathered first, so the folder does not change while it is being walked.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> old;
  for (const std::string& n : names) {
    // The set of this run is not an old one.
    if (n.find(stamp) == std::string::npos) old.push_back(n);
  }
  bool ok = true;
  auto remove = [&](const std::string& name, const char* file) {
    std::error_code ec;
    fs::remove(folder / name, ec);
    // The caller gets the first failure only; the log gets each one.
    if (ec && ok) {
      ok = false;
      failed_file = file;
      error = "cannot delete " + name + ": " + ec.message();
    }
    if (ec) log.stamped("ERROR: cannot delete " + name + ": " + ec.message());
  };
  for (const std::string& victim : backups_to_delete(old, limit)) {
    log.stamped("Удаляем файл " + victim);
    const bool cbase = istarts_with(victim, "CBASE");
    remove(victim, cbase ? "CBASE.FDB" : "GBASE.FDB");
    // The log belongs to the whole set but goes with its CBASE file.
    if (!cbase) continue;
    const std::string log_name = set_log_name(victim);
    for (const std::string& n : names) {
      if (iequals(n, log_name)) remove(n, "CBASE.FDB");
    }
  }
  return ok;
}

}  // namespace

// Local time, for example 07032024_181502. The widths are fixed because name_age reads the fields
// back by position.
std::string backup_stamp(std::chrono::system_clock::time_point t) {
  const auto local = to_local_time(t);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u%02u%04d_%02d%02d%02d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// /data/cbase.fdb becomes /data/GBASE.FDB; each match is replaced, and a path without one comes
// back unchanged. The step of 9 is the length of the name matched.
std::string second_database_file(std::string_view db_name) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = ifind(db_name, "CBASE.FDB", from)) != std::string_view::npos; from = at + 9) {
    out.append(db_name.substr(from, at - from)).append("GBASE.FDB");
  }
  out.append(db_name.substr(from));
  return out;
}

// srv/3050:/data/CBASE.FDB gives srv/3050, and a bracketed host keeps its brackets. An absolute
// path or a text without a colon gives an empty name.
std::string server_of_connection(std::string_view connection) {
  if (connection.empty() || connection.front() == '/') return {};
  // An IPv6 address is written in brackets and holds colons of its own.
  const size_t from = connection.front() == '[' ? connection.find(']') : 0;
  const size_t colon = connection.find(':', from == std::string_view::npos ? 0 : from);
  return colon == std::string_view::npos ? std::string() : std::string(connection.substr(0, colon));
}

// Cuts each database's list to limit - 1, because the caller leaves out the set just made. With a
// limit of 3 and CBASE files of four earlier runs, the two oldest go and two stay, three with the
// new one. A limit of 0 deletes nothing, and files whose length or ending does not fit are passed
// over.
std::vector<std::string> backups_to_delete(const std::vector<std::string>& names, uint16_t limit) {
  std::vector<std::string> out;
  if (limit == 0) return out;
  std::array<std::vector<std::string>, 2> lists;
  for (const std::string& n : names) {
    if (n.size() != kBackupNameLength || !iequals(std::string_view(n).substr(n.size() - 4), ".fbk")) continue;
    if (istarts_with(n, "CBASE")) lists[0].push_back(n);
    if (istarts_with(n, "GBASE")) lists[1].push_back(n);
  }
  // Ends because limit is at least 1 here and each pass shortens every list that is still too
  // long; for the same reason min_element never sees an empty list.
  while (lists[0].size() >= limit || lists[1].size() >= limit) {
    for (auto& list : lists) {
      if (list.size() < limit) continue;
      const auto oldest = std::min_element(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        return name_age(a) < name_age(b);
      });
      out.push_back(*oldest);
      list.erase(oldest);
    }
  }
  return out;
}

std::string set_log_name(std::string_view cbase_file) {
  return ireplace_first(ireplace_first(cbase_file, "CBASE_", "LOG_"), "FBK", "TXT");
}

// ---- schedule ----

std::vector<BackupScheduleRow> read_backup_schedule(Attachment& db) {
  std::vector<BackupScheduleRow> rows;
  Transaction tr(db);
  Statement q(tr, "SELECT act,time_h,time_m,period,days,dmonth FROM fb_bkp WHERE act=1");
  for (q.execute(); q.fetch();) {
    rows.push_back({.act = q.get_int32(0),
                    .time_h = q.get_int32(1),
                    .time_m = q.get_int32(2),
                    .period = q.get_int32(3),
                    .days = q.get_text(4),
                    .dmonth = q.get_int32(5)});
  }
  tr.commit();
  return rows;
}

// The first active row with this hour and minute decides alone, by its period: 0 is daily, 1 goes
// by weekday, 2 by day of the month.
bool backup_due(const std::vector<BackupScheduleRow>& rows, LocalMinute minute) {
  using namespace std::chrono;
  const local_days day = floor<days>(minute);
  const hh_mm_ss hm(minute - day);
  const int h = static_cast<int>(hm.hours().count());
  const int m = static_cast<int>(hm.minutes().count());
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const BackupScheduleRow& r) {
    return r.act == 1 && r.time_h == h && r.time_m == m;
  });
  if (row == rows.end()) return false;
  const year_month_day ymd(day);
  switch (row->period) {
    case 0:
      return true;
    case 1: {
      const unsigned pos = weekday(day).iso_encoding();  // 1 Monday .. 7 Sunday
      // One character per weekday, so "1010000" is due on Monday and Wednesday. Days that a
      // shorter text does not reach are not due.
      return row->days.size() >= pos && row->days[pos - 1] == '1';
    }
    case 2: {
      const unsigned last_day = static_cast<unsigned>(year_month_day_last(ymd.year() / ymd.month() / last).day());
      // A day past the month's end means its last day, so 31 becomes 30 in April. Zero and
      // negative values become 0, which matches no date.
      const unsigned wanted =
          row->dmonth > static_cast<int>(last_day) ? last_day : static_cast<unsigned>(std::max(row->dmonth, 0));
      return static_cast<unsigned>(ymd.day()) == wanted;
    }
    default:
      return false;
  }
}

// Makes up for minutes that passed between two calls, as they do during a long backup: after
// 12:00, a call at 12:03 checks 12:01, 12:02 and 12:03. Several due minutes in such a gap give one
// run, since all of them count as looked at. On the first call, after a gap of more than a day or
// when the clock went back by more than two hours, only the current minute is checked.
bool BackupSchedule::due(const std::vector<BackupScheduleRow>& rows, LocalMinute now) {
  LocalMinute from = now;
  if (last_checked_ && now > *last_checked_ && now - *last_checked_ <= std::chrono::days(1)) {
    from = *last_checked_ + std::chrono::minutes(1);
  } else if (last_checked_ && now <= *last_checked_ && *last_checked_ - now <= std::chrono::hours(2)) {
    // Looked at already, or the clock went back a little (the end of
    // daylight-saving time): those minutes are not looked at twice.
    return false;
  }
  last_checked_ = now;
  for (LocalMinute m = from; m <= now; m += std::chrono::minutes(1)) {
    if (backup_due(rows, m)) return true;
  }
  return false;
}

LocalMinute local_minute(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(to_local_time(t));
}

// ---- one run ----

bool run_backup(const BackupTarget& target, const BackupRunOptions& options, const std::stop_token& stop) {
  // Taken once, so that the log and both backups carry the same stamp: delete_old_sets spares this
  // run's files by it and finds the log of an older set.
  const std::string stamp = backup_stamp(options.clock());
  RunLog log(options.folder / ("LOG_" + stamp + ".txt"), options.clock);
  auto progress = [&](const std::string& text, bool complete) {
    if (options.progress) options.progress(text, complete);
  };
  std::array<Database, 2> databases{Database{"CBASE.FDB", "CBASE_", target.db_name},
                                    Database{"GBASE.FDB", "GBASE_", second_database_file(target.db_name)}};
  bool ok = true;
  for (size_t i = 0; i < databases.size(); ++i) {
    const Database& d = databases[i];
    const fs::path file = options.folder / (d.prefix + stamp + ".FBK");
    log.stamped(std::string("Начинаем резервное копирование базы ") + d.file + ".");
    progress(std::string(d.file) + " in progress", false);
    try {
      ServiceManager svc(target.client, target.server, "SYSDBA", target.password);
      svc.backup(d.path, file.string(), [&](const std::string& line) { log.raw(line); },
                 [&] { return stop.stop_requested(); });
      log.stamped(std::string("Резервное копирование базы ") + d.file + " закончено.");
      if (i == 0) progress(std::string(d.file) + " complete", false);
    } catch (const std::exception& e) {
      log.stamped(std::string("ERROR: ") + e.what());
      progress(std::string(d.file) + " error: " + crlf_to_blanks(e.what()), true);
      ok = false;
      // What the failed backup left of its file is no backup: it must not
      // count as a set when old ones are deleted.
      std::error_code ignored;
      fs::remove(file, ignored);
      if (options.stop_at_first_failure) return false;
    }
    if (i == 0) log.raw("");
  }
  // After a failed backup nothing old is deleted, so a series of failing runs cannot use up the
  // good sets.
  if (!ok) return false;
  std::string failed_file, error;
  bool pruned = false;
  try {
    pruned = delete_old_sets(options.folder, options.limit, stamp, log, failed_file, error);
  } catch (const std::exception& e) {
    log.stamped(std::string("ERROR: ") + e.what());
    failed_file = "CBASE.FDB";
    error = e.what();
  }
  if (pruned) {
    progress("complete", true);
  } else {
    progress(failed_file + " error: " + crlf_to_blanks(error), true);
  }
  return true;
}

// ---- the threads ----

namespace {

// Stamps the schedule's rows after a good run; a failure leaves them as they
// were and is not the run's.
void stamp_schedule(const UpkeepDeps& deps, std::string_view sql, const DbParams& params) {
  try {
    with_own_connection(deps, [&](Attachment& db) { return db.autocommit(sql, params); });
  } catch (const std::exception&) {
  }
}

}  // namespace

TBackupThread::TBackupThread(BackupDeps deps, std::function<std::string()> backup_path,
                             std::function<uint16_t()> backup_limit)
    : ServiceThread("TBackupThread"),
      deps_(std::move(deps)),
      backup_path_(std::move(backup_path)),
      backup_limit_(std::move(backup_limit)) {}

// Execute uses members of this class, so the thread must have ended before they are destroyed; the
// base class's destructor runs too late for that.
TBackupThread::~TBackupThread() {
  Terminate();
  WaitFor();
}

void TBackupThread::Execute(std::stop_token stop) {
  log_thread_start(deps_.upkeep, *this);
  if (!Pause(stop, 10s)) return;
  while (!stop.stop_requested()) {
    const auto pause = cycle(stop);
    if (!Pause(stop, pause)) return;
  }
}

// Looks at the schedule once and returns the pause before the next look. The rows are read before
// schedule_.due is asked, so a database failure marks no minute as seen. Once due has answered,
// the minute is used up: after an empty path or a failed run, the next attempt waits for another
// due minute.
std::chrono::milliseconds TBackupThread::cycle(const std::stop_token& stop) {
  std::vector<BackupScheduleRow> rows;
  try {
    rows = with_own_connection(deps_.upkeep, read_backup_schedule);
  } catch (const std::exception&) {
    // The error hook has logged it; the minutes are looked at next time.
    return 10s;
  }
  if (!schedule_.due(rows, local_minute(deps_.upkeep.clock()))) return 60s;
  const std::string path = backup_path_();
  if (path.empty()) return 60s;
  const BackupTarget target{
      .client = deps_.client, .server = deps_.server, .db_name = deps_.db_name, .password = deps_.password()};
  bool ok = false;
  try {
    ok = run_backup(target,
                    {.folder = path, .limit = backup_limit_(), .stop_at_first_failure = false, .progress = {},
                     .clock = deps_.upkeep.clock},
                    stop);
  } catch (const std::exception& e) {
    // The next due minute tries again: one folder that cannot take the log
    // must not end the backups for good.
    if (deps_.upkeep.MainLog) deps_.upkeep.MainLog("ОШИБКА: " + ClassName() + ": " + e.what());
  }
  if (!ok) return 60s;
  // Without a WHERE the time goes into every row, not just the one that was due.
  stamp_schedule(deps_.upkeep, "UPDATE fb_bkp SET lastr=:v1",
                 {{"v1", DbTimestamp(std::chrono::floor<std::chrono::microseconds>(to_local_time(deps_.upkeep.clock())))}});
  return 60s;
}

// ---- the held settings and the manual run ----

void Backups::reset(std::string path, uint16_t limit) {
  std::lock_guard lock(ManualBackupLock);
  ManualBackupRunning_ = false;
  closed_ = false;
  BackupPath_ = std::move(path);
  BackupLimit_ = limit;
}

void Backups::set(std::string path, uint16_t limit) {
  std::lock_guard lock(ManualBackupLock);
  BackupPath_ = std::move(path);
  BackupLimit_ = limit;
}

std::string Backups::BackupPath() const {
  std::lock_guard lock(ManualBackupLock);
  return BackupPath_;
}

uint16_t Backups::BackupLimit() const {
  std::lock_guard lock(ManualBackupLock);
  return BackupLimit_;
}

// Test and mark happen under one lock, so of two simultaneous requests one is refused. Whoever
// gets true must see to the release, or later requests are refused until reset.
bool Backups::claim() {
  std::lock_guard lock(ManualBackupLock);
  if (ManualBackupRunning_ || closed_) return false;
  ManualBackupRunning_ = true;
  return true;
}

void Backups::release() {
  std::lock_guard lock(ManualBackupLock);
  ManualBackupRunning_ = false;
}

bool Backups::ManualBackupRunning() const {
  std::lock_guard lock(ManualBackupLock);
  return ManualBackupRunning_;
}

// Takes over a manual run that has been started and waits for the thread of the one before. That
// one has already given up its claim, or the new run could not have got it, so only its last steps
// are waited for.
void Backups::keep(std::unique_ptr<ServiceThread> thread) {
  std::unique_ptr<ServiceThread> before;
  {
    std::lock_guard lock(thread_mutex_);
    if (closed_) {
      // The stop has taken what it waits for: this one ends here.
      before = std::move(thread);
      before->Terminate();
    } else {
      before = std::exchange(thread_, std::move(thread));
    }
  }
  // Done outside the lock, so that take is not held up by a thread that is still ending.
  if (before) before->WaitFor();
}

std::unique_ptr<ServiceThread> Backups::take() {
  // Set before the lock is taken: a keep that had the lock earlier has stored its thread, which is
  // handed over here, and a later one sees closed_ and ends its thread itself. The result is null
  // when there is no thread.
  closed_ = true;
  std::lock_guard lock(thread_mutex_);
  return std::move(thread_);
}

TManualBackupThread::TManualBackupThread(BackupDeps deps, Backups& backups, TaskRegistry& tasks, std::string guid,
                                         std::filesystem::path backup_path)
    : ServiceThread("TManualBackupThread"),
      deps_(std::move(deps)),
      backups_(backups),
      tasks_(tasks),
      guid_(std::move(guid)),
      backup_path_(std::move(backup_path)) {}

TManualBackupThread::~TManualBackupThread() {
  Terminate();
  WaitFor();
}

void TManualBackupThread::Execute(std::stop_token stop) {
  // The claim was taken for this run by its request; it goes with the run,
  // however the run ends.
  struct Claim {
    Backups& b;
    bool held = true;
    void release() {
      // Gives the claim back only once. After the early release below another run may hold it, and
      // a second release from the destructor would take it from that run.
      if (std::exchange(held, false)) b.release();
    }
    ~Claim() { release(); }
  } claim{backups_};
  log_thread_start(deps_.upkeep, *this);
  const BackupTarget target{
      .client = deps_.client, .server = deps_.server, .db_name = deps_.db_name, .password = deps_.password()};
  auto progress = [this](const std::string& result, bool complete) {
    tasks_.update(guid_, [&](TTask& task) {
      task.result = result;
      if (complete) {
        task.complete = true;
        task.stoptime = deps_.upkeep.clock();
      }
    });
  };
  const bool ok = run_backup(target,
                             {.folder = backup_path_,
                              .limit = backups_.BackupLimit(),
                              .stop_at_first_failure = true,
                              .progress = progress,
                              .clock = deps_.upkeep.clock},
                             stop);
  // Comes before the schedule is stamped, so that a new request is not refused while this run only
  // waits for the database.
  claim.release();
  if (ok) stamp_schedule(deps_.upkeep, "UPDATE fb_bkp SET lastr='now'", {});
}

// ---- the service's ----

BackupDeps backup_deps(ZUDOZirove& service) {
  // The password function keeps this pointer and is called for each run, so the connections must
  // outlive the thread. The other values are read once, here.
  DbConnections* db = service.db();
  return {.upkeep = upkeep_deps(service),
          .client = db->client(),
          .server = server_of_connection(db->CBaseDBName()),
          .db_name = db->CBaseFileName(),
          .password = [db] { return db->DBPassword(); }};
}

// Returns the thread without starting it. Its functions refer to the service and read path and
// limit from the settings at each due run, whereas a manual run takes them from Backups.
std::unique_ptr<ServiceThread> make_backup_thread(ZUDOZirove& service) {
  return std::make_unique<TBackupThread>(
      backup_deps(service), [&service] { return read_backup_path(service.settings_ini()); },
      [&service] { return read_backup_limit(service.settings_ini()); });
}

BackupNowAnswer backup_now(Backups& backups, TaskRegistry& tasks,
                           const std::function<void(const std::string& task, const std::string& path)>& start) {
  const std::string path = backups.BackupPath();
  std::error_code ec;
  // Checked before the claim, so that this refusal leaves no claim behind.
  if (path.empty() || !fs::is_directory(path, ec)) return {.error = "backup path not found", .task = {}};
  if (!backups.claim()) return {.error = "backup in progress", .task = {}};
  const std::string task = tasks.new_task(0);
  start(task, path);
  return {.error = {}, .task = task};
}

BackupNowAnswer backup_now(ZUDOZirove& service) {
  return backup_now(service.backups, service.Tasks, [&service](const std::string& task, const std::string& path) {
    auto thread =
        std::make_unique<TManualBackupThread>(backup_deps(service), service.backups, service.Tasks, task, path);
    thread->Start([&service](const ServiceThread& t, std::exception_ptr f) { service.threadterminate(t, f); });
    service.backups.keep(std::move(thread));
  });
}

}  // namespace orvalis
