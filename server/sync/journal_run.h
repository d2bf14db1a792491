#pragma once
// Journal runs: one worker brings its controller up to date with at most ten
// rows of the change journal FB_UPD that other programs of the installation
// append for every change of a trigger, schedule, key, zone group, alarm link
// or host user. Rows are applied in id order; each gives the commands it
// calls for, sent one by one with the handshake, and the controller's
// journal position (the worker's, the cache's and FB_DVS.last_upd_id) moves
// to the row once every command of it was accepted.
//
// A row whose commands cannot be built because the database failed stops the
// run there and keeps the position: reading a failed key lookup as "no such
// key" would delete a valid key from the controller for good.
//
// Position 0 means the controller has no journal position yet: a new
// controller stands there (its row is written with 0), and so does one whose
// full upload ran while the journal was empty. Neither takes journal runs,
// which would replay the whole journal into it ten rows a run; once the
// journal holds rows, the supervisor gives such a controller a full upload
// instead, which brings it up to date at once and sets its position.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/protocol/commands.h"
#include "core/db_connections.h"
#include "core/fb.h"
#include "sync/grouped.h"
#include "sync/key_queries.h"

namespace orvalis {

class TUpdateThread;

// type_upd of FB_UPD.
enum class JournalType : uint8_t {
  Trigger = 1,
  Schedule = 2,
  Key = 3,
  ZoneGroup = 4,
  AlarmLinks = 5,
  HostUsers = 6,
};
// flag_upd of a row that adds or changes; any other value removes.
inline constexpr uint8_t JOURNAL_CHANGED = 1;

// One FB_UPD row.
struct JournalRow {
  int64_t id = 0;
  uint8_t type_upd = 0;
  uint8_t flag_upd = 0;
  std::string id_upd;

  bool operator==(const JournalRow&) const = default;
};

// The supervisor's test for a journal run of a controller that wants no full
// upload and is not on a USB CAN adapter: it has a position, below the
// highest journal id.
constexpr bool journal_run_due(int64_t last_upd_id, int64_t max_update_id) {
  return last_upd_id >= 1 && last_upd_id < max_update_id;
}

// The supervisor's test for a full upload of a controller that has no
// journal position (see the top of the file) while the journal holds rows.
constexpr bool journal_position_missing(int64_t last_upd_id, int64_t max_update_id) {
  return last_upd_id == 0 && max_update_id > 0;
}

// At most JOURNAL_RUN_ROWS rows with an id above `minupd`, in id order. When
// the database fails part way, the rows read before the failure.
std::vector<JournalRow> select_journal_rows(ReadIn db, int64_t minupd);

// The controller a row is built for.
struct JournalTarget {
  std::string_view dvs;
  Generation gen = Generation::Gen2;
  uint8_t tpn = 0;  // its channel, from the device cache
};

// The command text of one row for the controller: commands without stamps,
// separated by ";"; empty when the row gives none. `cache` gives the
// addresses of linked controllers; `today` is the local date that key expiry
// is compared with. A database failure is thrown (DbError) and never read as
// an empty selection.
std::string journal_row_command(ReadIn db, const JournalRow& row, const JournalTarget& target,
                                const DeviceCache& cache, DbDate today);

// Host user commands of a controller, cut into blocks as a full upload does:
// "C3000101" + the first 50 entries, "C3000100" + the next 50, again + the
// next 50, and "C3000100" + all the rest; fewer than 50 users give one
// "C3000101" block, none give no command.
std::vector<std::string> host_user_blocks(const std::vector<int64_t>& codes);

// What a run applies: the rows above its position and, read before anything
// is sent, the command text of each. A failed selection ends the reading at
// the row it was for: `texts` covers the rows before it and `failure` holds
// the server's message; none of the rows from there on may be applied.
struct JournalPlan {
  std::vector<JournalRow> rows;
  std::vector<std::string> texts;
  std::string failure;

  bool operator==(const JournalPlan&) const = default;
};

// The plan of `target` from `position`, in the caller's transaction.
JournalPlan read_journal_plan(ReadIn db, int64_t position, const JournalTarget& target, const DeviceCache& cache,
                              DbDate today);

// One run's request for its plan.
struct JournalPlanRequest {
  std::string dvs;
  Generation gen = Generation::Gen2;
  uint8_t tpn = 0;
  int64_t position = 0;
  DbDate today;
};

// The plans of `requests` in one read-only transaction on `db`, each
// selection prepared once; the journal rows of one position are read once.
// Throws when the transaction cannot be had.
std::vector<JournalPlan> read_journal_plans(Attachment& db, const std::vector<JournalPlanRequest>& requests,
                                            const DeviceCache& cache);

// The runs' plans, read in groups (see Grouped): each group is one
// transaction, and one statement of each kind prepared for all of its runs,
// where every run on its own connection would start a transaction and prepare
// its statements, fifty of them at once when one journal row reaches fifty
// controllers.
class JournalReads {
 public:
  // The plan of `request`, read on `db` when this caller leads a group.
  // nullopt when the group failed (its connection lost, a selection of any
  // of its runs failed), so the caller reads alone, or when `stop` came
  // while it waited.
  std::optional<JournalPlan> read(Attachment& db, JournalPlanRequest request, const DeviceCache& cache,
                                  const std::stop_token& stop);

 private:
  // The runs of one journal row start within a few milliseconds of each
  // other, as the pool's threads wake; a leader reads for at most sixteen,
  // as each reading costs a round trip or two, while other leaders read for
  // the rest on their own connections.
  Grouped<JournalPlanRequest, std::optional<JournalPlan>> group_{GroupGathering{
      .quiet = std::chrono::microseconds(500), .at_most = std::chrono::milliseconds(5), .max_size = 16}};
};

// A journal position of a controller: FB_DVS.last_upd_id of `dvs`.
struct JournalPosition {
  std::string dvs;
  int64_t id = 0;
};

// Writes `group`, positions of different controllers, in one transaction on
// `db`: all in one statement, and when that fails (a row meets a write of the
// dispatcher, which also writes these rows), one by one, each tried again
// while it meets such writes. Which of them are stored; none when the
// transaction failed.
std::vector<bool> write_positions(Attachment& db, const std::vector<JournalPosition>& group) noexcept;

// The journal positions that runs write to FB_DVS.last_upd_id, committed in
// groups. A row's position must be on disk before its run goes on, and with
// forced writes each commit is a wait for the disk; fifty runs of one journal
// row would otherwise queue fifty such waits one behind the other. A group
// (see Grouped) is committed on the connection of the writer that leads it,
// in one transaction.
class JournalPositions {
 public:
  // Writes `id` as the position of `dvs` and returns once it is stored or
  // its writing failed. `db` commits a group when this caller leads one, and
  // writes this position alone when its group could not be committed. A
  // failure is left as it is: the controller holds the row, and a stale
  // column only makes a later start apply it once more.
  void write(Attachment& db, std::string_view dvs, int64_t id);

 private:
  // Their acknowledgements come within a few milliseconds of each other.
  Grouped<JournalPosition, bool> group_{
      GroupGathering{.quiet = std::chrono::microseconds(500), .at_most = std::chrono::milliseconds(5)}};
};

// What journal runs need beyond the worker.
struct JournalRunContext {
  // A private connection to the main database, one per run. Throws when it
  // fails (the message goes into the controller's error text).
  ThreadConnection::Connect connect;
  // Lets the connection go (under DBConnectLock for the service's); empty:
  // it is simply closed.
  ThreadConnection::Release release = {};
  DeviceCache& cache;
  // Shared by every run of the context, which the runs otherwise only read.
  mutable JournalReads reads = {};
  mutable JournalPositions positions = {};
};

// The run itself, on the worker's thread, from the worker's lastupdid.
// Errors it leaves on the worker:
//   "[PUP][DBC][" + message + "]"  no connection, or a row's selections failed
//   "[PUP][0" + code + "][" + refusal value or "TOUT" + "]"  a command failed
// After either, or a stop, the row and those after it stay unapplied.
void journal_run(TUpdateThread& worker, const std::stop_token& stop, const JournalRunContext& ctx);

// journal_run bound to `ctx` (which must outlive the workers), for UploadRuns.
std::function<void(TUpdateThread&, const std::stop_token&)> journal_run_of(const JournalRunContext& ctx);

}  // namespace orvalis
