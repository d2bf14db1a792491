#pragma once
// Backups of the two databases: on the schedule kept in FB_BKP (one
// long-lived thread) and on request (one thread per request, one at a time).
//
// The database server writes the backups through its services manager, so the
// backup folder and the database file are paths on the server's computer, and
// the folder must be writable by the server's own user. A run writes, stamped
// with its start (DDMMYYYY_hhnnss, local time):
//
//   CBASE_<stamp>.FBK   backup of CBASE.FDB
//   GBASE_<stamp>.FBK   backup of GBASE.FDB
//   LOG_<stamp>.txt     the run's log: start and end line of each database,
//                       the server's verbose output between them, one line per
//                       deleted old file, and an "ERROR: " line per failure
//
// Old sets beyond the limit are deleted only once both databases were backed
// up: a failing run keeps every set there was, and a good one leaves `limit`
// sets (the new one and limit - 1 old ones). The old sets are told by their
// names, which are compared without regard to case.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_connections.h"
#include "core/fb.h"
#include "core/service_thread.h"
#include "core/tasks.h"
#include "core/upkeep.h"

namespace orvalis {

class ZUDOZirove;

// ---- names ----

// "DDMMYYYY_hhnnss" of `t` in local time.
std::string backup_stamp(std::chrono::system_clock::time_point t);
// `db_name` with every "CBASE.FDB" replaced by "GBASE.FDB", in any case.
std::string second_database_file(std::string_view db_name);
// The services manager's server of a connection string ("host[/port]:path"):
// "host[/port]", or empty for a bare path (the local server).
std::string server_of_connection(std::string_view connection);

// The backup files of old sets that a run deletes, in the order it deletes
// them, out of the names in the backup folder (in listing order). Only
// "*.fbk" names of exactly 25 characters starting with "CBASE" or "GBASE"
// count; while either kind holds `limit` or more, its oldest (by the date and
// time in the name; a field that is not a number counts 0; the first listed
// of equal ones) goes. A limit of 0 keeps everything.
std::vector<std::string> backups_to_delete(const std::vector<std::string>& names, uint16_t limit);
// The log file of the set of backup file `cbase_file`: its first "CBASE_"
// replaced by "LOG_" and its first "FBK" by "TXT", in any case.
std::string set_log_name(std::string_view cbase_file);

// ---- schedule ----

// A row of FB_BKP.
struct BackupScheduleRow {
  int act = 0;
  int time_h = 0;
  int time_m = 0;
  int period = 0;  // 0 every day, 1 on the weekdays of `days`, 2 on day `dmonth` of the month
  std::string days{};  // "1"/"0" per weekday, Monday first
  int dmonth = 0;    // beyond the month's last day: its last day
};

using LocalMinute = std::chrono::local_time<std::chrono::minutes>;

// The active rows of FB_BKP, in the order the database returns them.
std::vector<BackupScheduleRow> read_backup_schedule(Attachment& db);

// Whether a backup is due at `minute`: the first active row of that hour and
// minute decides, by its period; no such row, not due.
bool backup_due(const std::vector<BackupScheduleRow>& rows, LocalMinute minute);

// The minutes the scheduled thread has looked at. A pass takes its time, so
// each one checks every minute after the last one checked up to the current
// one, and a due minute is never skipped; the minutes a long backup took are
// caught up by one run. After a jump of the clock by more than a day forward,
// or backward beyond the minutes already checked, only the current minute is
// looked at.
class BackupSchedule {
 public:
  // Whether a backup is due at a minute after the last checked one, up to
  // and including `now`; those minutes count as checked afterwards.
  bool due(const std::vector<BackupScheduleRow>& rows, LocalMinute now);

 private:
  std::optional<LocalMinute> last_checked_;
};

LocalMinute local_minute(std::chrono::system_clock::time_point t);

// ---- one run ----

// Where and how a run backs up.
struct BackupTarget {
  std::shared_ptr<const FbClient> client;
  std::string server;   // the services manager's server: "host[/port]", empty for the local one
  std::string db_name;  // CBASE.FDB as a path on the server
  std::string password;  // SYSDBA's
};

struct BackupRunOptions {
  std::filesystem::path folder{};
  uint16_t limit = 0;
  // A request stops at the first failure; the schedule goes on with the
  // second database after a failure of the first.
  bool stop_at_first_failure = false;
  // Told each step of the run: the text and whether the run has ended.
  std::function<void(const std::string& result, bool complete)> progress{};
  WallClock clock = std::chrono::system_clock::now;
};

// One run: both backups, then the old sets. True when both databases were
// backed up. Throws when the log file cannot be created; every other failure
// goes into the log (and to `progress`). A stop ends the run between two
// lines of the server's output, as a failure.
bool run_backup(const BackupTarget& target, const BackupRunOptions& options, const std::stop_token& stop = {});

// ---- threads ----

// What the backup threads need from the service.
struct BackupDeps {
  UpkeepDeps upkeep;
  std::shared_ptr<const FbClient> client;
  std::string server;
  std::string db_name;
  // The current SYSDBA password.
  std::function<std::string()> password;
};

// Backs up when the schedule in FB_BKP says so: first after 10 seconds, then
// a pass a minute (10 seconds after a failed connect). The folder and the limit
// are read from settings.ini at every due pass.
class TBackupThread : public ServiceThread {
 public:
  TBackupThread(BackupDeps deps, std::function<std::string()> backup_path,
                std::function<uint16_t()> backup_limit);
  ~TBackupThread() override;

  // One pass at the deps' clock's now; the pause before the next one.
  std::chrono::milliseconds cycle(const std::stop_token& stop = {});

 protected:
  void Execute(std::stop_token stop) override;

 private:
  BackupDeps deps_;
  std::function<std::string()> backup_path_;
  std::function<uint16_t()> backup_limit_;
  BackupSchedule schedule_;
};

// The held backup settings and the one manual run at a time.
class Backups {
 public:
  // Start-up: the values of settings.ini, no run.
  void reset(std::string path, uint16_t limit);
  // The settings page's change.
  void set(std::string path, uint16_t limit);
  std::string BackupPath() const;
  uint16_t BackupLimit() const;

  // Claims the manual run: false while one runs (ManualBackupRunning).
  bool claim();
  // The run's end.
  void release();
  bool ManualBackupRunning() const;
  // Keeps the run's thread; the one before, which has ended or is ending, is
  // joined first.
  void keep(std::unique_ptr<ServiceThread> thread);
  // For the stop: the run's thread, and no run is claimed or kept after it;
  // a thread that comes to keep() later is ended there.
  std::unique_ptr<ServiceThread> take();

 private:
  mutable std::mutex ManualBackupLock;
  bool ManualBackupRunning_ = false;
  std::atomic<bool> closed_{false};
  std::string BackupPath_;
  uint16_t BackupLimit_ = 0;
  std::mutex thread_mutex_;
  std::unique_ptr<ServiceThread> thread_;
};

// One backup on request, reporting into the task `guid` while the task is
// registered. It holds `backups`' claim from its start to its end.
class TManualBackupThread : public ServiceThread {
 public:
  TManualBackupThread(BackupDeps deps, Backups& backups, TaskRegistry& tasks, std::string guid,
                      std::filesystem::path backup_path);
  ~TManualBackupThread() override;

 protected:
  void Execute(std::stop_token stop) override;

 private:
  BackupDeps deps_;
  Backups& backups_;
  TaskRegistry& tasks_;
  const std::string guid_;
  const std::filesystem::path backup_path_;
};

// The JSON API's backup request: a refusal text ("backup in progress",
// "backup path not found"), or the id of the task the run reports into.
struct BackupNowAnswer {
  std::string error{};
  std::string task{};
};
// A folder that is not there is refused first; then the run is claimed in
// one step, so of two requests at once only one starts a backup. `start`
// runs the claimed backup into the task (it releases the claim when done).
BackupNowAnswer backup_now(Backups& backups, TaskRegistry& tasks,
                           const std::function<void(const std::string& task, const std::string& path)>& start);
BackupNowAnswer backup_now(ZUDOZirove& service);

// The deps of the service's backup threads.
BackupDeps backup_deps(ZUDOZirove& service);
std::unique_ptr<ServiceThread> make_backup_thread(ZUDOZirove& service);

}  // namespace orvalis
