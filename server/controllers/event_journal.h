#pragma once
// The event journal: the records of a controller's event packets (a pushed 00
// event, or a 04/05/06 chunk of a download) go into FB_EVN, each once and in
// the controller's index order, and the highest stored index is kept in
// last_evn_id of the device cache and of FB_DVS.
//
// A packet is stored in one transaction: its rows and the new last_evn_id
// commit together or not at all, so a crash or a failure in between can
// neither lose rows nor make the next download insert them again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "controllers/device_cache.h"
#include "core/db_connections.h"
#include "core/fb.h"

namespace orvalis {

// What StoreEvents made of a packet. The values are those the upload worker
// sees: a chunk that was not stored raises its waitflag to 240 + the value.
enum class StoreResult : uint8_t {
  NoRecords = 0,       // the packet holds no whole record
  Stored = 1,          // every record handled
  ImpossibleDate = 3,  // the last record's date and time cannot be
  EndReached = 4,      // index FFFFFFFF, or 00000000 where it is not the leading empty record
  Gap = 5,             // an index above the expected one where no re-basing is allowed
  NotEventPacket = 6,  // command other than 00, 04, 05, 06
  UnknownDevice = 7,   // the controller is not in the device cache
  DatabaseFailure = 9,
};

// The dispatcher's own connection to the main database, which the journal
// and the dispatcher's other writes use, and what the journal keeps from one
// store to the next.
struct JournalDb {
  // Let go after any database failure, so that the next store connects
  // again.
  ThreadConnection& db;
  // Controllers whose batch broke off during its commit: the server may have
  // committed it or not, so the cached last_evn_id may lag behind FB_DVS.
  // Their next store reads last_evn_id from FB_DVS, as for a cached -1, so no
  // row is stored twice.
  std::set<std::string, std::less<>> unsure = {};
};

// Stores the records of `packet` (the deciphered upper-case hex text) from the
// controller `device_id`. Checks, in this order: the command (6), whole
// records (0), the connection (9), the cache entry (7); then each record in
// turn:
//   FFFFFFFF ends the packet (4);
//   00000000 is skipped as the first record of a packet with chunk number 0
//     (a 00 packet counts as chunk 0), anywhere else it ends the packet (4);
//   a record whose date cannot be is skipped, and when its index was the one
//     expected the expected index moves past it; as the last record it ends
//     the packet (3);
//   an index above the expected one moves the expected index up to it in the
//     first record of chunk 0, anywhere else it ends the packet (5);
//   an index below the expected one is already stored and skipped;
//   the record is stored and the expected index moves on.
// The expected index is the cached last_evn_id + 1; a cached -1, or a
// controller in `unsure`, means that FB_DVS.last_evn_id is read first (NULL
// counts as 0; no row keeps -1).
// Result 1 sets last_evn_id to the expected index - 1 when that is above the
// cached value; results 3, 4 and 5 set it to the last index this packet stored
// when it stored any. FB_DVS first, in the packet's transaction; the cache
// after the commit. Any database failure rolls the packet back, closes the
// connection and gives 9.
StoreResult StoreEvents(JournalDb& conn, DeviceCache& cache, std::string_view packet,
                        std::string_view device_id);

// Several packets stored as StoreEvents stores one, in one transaction: the
// dispatcher keeps a batch open while pushed events keep arriving and commits
// it when the packet list runs dry, so a burst pays for one commit instead of
// one per packet. The rows of every packet and the controllers' last_evn_id
// still commit together or not at all; a packet sees the last_evn_id that the
// packets before it in the batch left. The device cache learns the new values
// only after the commit, so everyone else reads what the database holds.
class EventBatch {
 public:
  EventBatch(JournalDb& conn, DeviceCache& cache);
  // Rolls back what was not committed.
  ~EventBatch();
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

  // StoreEvents without the commit. A database failure rolls back the whole
  // batch (the packets before this one too), closes the connection and
  // gives 9; the downloads fetch what was lost, as last_evn_id stays.
  StoreResult store(std::string_view packet, std::string_view device_id);
  // last_evn_id of the controller as the next packet of this batch sees it;
  // nullopt when it is not cached.
  std::optional<int64_t> last_evn_id(std::string_view device_id) const;
  // Writes last_evn_id of every controller the batch advanced and commits;
  // then the device cache. False when that failed: everything is rolled back
  // and the connection closed; when the commit itself broke off, the
  // controllers go into `unsure`. Nothing open: true.
  bool commit();
  // Packets stored since the last commit.
  size_t packets() const { return packets_; }

 private:
  struct Open;
  void abandon() noexcept;

  JournalDb& conn_;
  DeviceCache& cache_;
  std::unique_ptr<Open> open_;
  // last_evn_id written by this batch, per controller.
  std::map<std::string, int64_t, std::less<>> pending_;
  size_t packets_ = 0;
};

}  // namespace orvalis
