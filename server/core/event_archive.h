#pragma once
// The event archive: moves the events of FB_EVN stamped before a stop time
// into a table of their own (ARCH_FB_EVN_ + the run's start as
// YYYYMMDDhhnnss), one day at a time, while events keep arriving.
//
// A run is a row of FB_EVN_ARCH. Its COMPLEATE is 0 until the first day has
// moved, then the packed date of the day boundary last moved ((year - 2000) *
// 65536 + month * 256 + day), then 1 once the run is complete with EVNCOUNT
// rows in its table. A run that stops early is resumed by the next start of
// the service, which moves the day last recorded again.
//
// A day moves in one snapshot transaction: its progress mark, the copy of the
// events before the boundary and their delete. The delete removes exactly the
// rows the copy saw; an event committed meanwhile stays in FB_EVN for a later
// run, and a failure anywhere leaves the day as it was. So no event is lost
// or archived twice, however a run ends.
//
// Only a table name of the form ARCH_FB_EVN_ + 14 digits is ever taken from
// FB_EVN_ARCH (other programs write that table too); rows with other names
// are passed over.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/fb.h"
#include "core/service_thread.h"
#include "core/upkeep.h"

namespace orvalis {

class ZUDOZirove;

// ARCH_FB_EVN_ + 14 digits.
bool is_archive_table_name(std::string_view name);
// The table of a run started at `t` (local time).
std::string archive_table_name(DbTimestamp t);
// COMPLEATE's packed day and back; nullopt for a value that is no valid date.
int32_t pack_archive_day(DbTimestamp t);
std::optional<DbDate> unpack_archive_day(int32_t packed);

// Test seams, called on the archive thread: inside a day's transaction
// between the copy and the delete, and after the day has committed.
struct ArchiveSeams {
  std::function<void()> between_copy_and_delete{};
  std::function<void()> after_day{};
};

class TArchEvnThread : public ServiceThread {
 public:

  // `restart`: resume the first incomplete run (`stoptime` unused); else a
  // new run of the events before `stoptime`.
  TArchEvnThread(UpkeepDeps deps, bool restart, DbTimestamp stoptime, ArchiveSeams seams = {});
  ~TArchEvnThread() override;

  // The whole job on the calling thread; a stop ends it after the day it is
  // on. Data-changing statements that fail end it quietly (the run stays
  // incomplete); a failure to set the run up throws.
  void run(const std::stop_token& stop);

 protected:
  void Execute(std::stop_token stop) override { run(stop); }

 private:
  UpkeepDeps deps_;
  const bool restart_;
  const DbTimestamp stoptime_;
  ArchiveSeams seams_;
};

// Start-up's: resumes an unfinished run.
std::unique_ptr<ServiceThread> make_arch_evn_thread(ZUDOZirove& service);
// The JSON API's: ends the running archive thread, waits for it and starts a
// new run of the events before `stoptime`. False once the service stops.
bool startevnarch(ZUDOZirove& service, DbTimestamp stoptime);

}  // namespace orvalis
