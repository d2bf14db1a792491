#pragma once
// The full upload: all access data of one controller written afresh. The
// controller's keys are cleared, then the triggers, schedules, keys, visitor
// keys, zone list, host users and alarm links go out, each command
// acknowledged before the next; finally the controller is recorded as up to
// date (rel 0, its journal position the highest journal id known when the
// upload was decided).
//
// Everything the commands carry is read from the database before the clear
// goes out. A controller is therefore never wiped by a pass that cannot read
// the database, and a database failure anywhere ends the run with an error
// instead of recording a partial upload as done: rel stays 2 and the
// supervisor starts the upload again on a later pass.
//
// Controllers on a USB CAN adapter take the bus path: the adapter must serve
// the controller's bus serial, the controller must report its key table's
// state as 0 (the answer to "0701"), and then the hashed key table (special
// keys, key blocks, the closing "0B01") goes out, each exchange answered with
// status 0. A database failure ends that path too before the controller is
// recorded as up to date. The bus path never goes on to the event download.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/protocol/commands.h"
#include "core/db_connections.h"
#include "core/fb.h"
#include "sync/key_tables.h"
#include "sync/update_pool.h"

namespace orvalis {

// Step code of a database failure, at the connect or at any later statement:
// "[FUP][DBC][" + the failure's message + "]".
inline constexpr std::string_view FULL_UPLOAD_DB_FAILURE = "DBC";

inline constexpr size_t GEN1_KEY_BATCH = 20;  // records; a key with two schedules may make it 21
inline constexpr size_t KEY8_KEY_BATCH = 14;
inline constexpr size_t HOST_USER_BLOCK = 50;  // entries; blocks are cut after rows 50, 100 and 150
inline constexpr size_t HOST_USER_BLOCKS_CUT = 3;

// What a controller is sent, as read from the database (and, for the alarm
// links of a Gen2 controller, the device cache).
struct FullUploadSource {
  // The controller has an access scheme; without one it only gets cleared.
  bool has_scheme = false;
  struct Numbered {
    int32_t id2 = 0;   // the number the controllers know
    std::string data;  // hex text, sent unchanged
    bool operator==(const Numbered&) const = default;
  };
  std::vector<Numbered> triggers;
  std::vector<Numbered> schedules;
  std::vector<KeyRow> keys;
  std::vector<VisitorKey> visitors;
  std::string zone_entries;   // hex: device ids (Gen1) or address + channel (Gen2)
  std::vector<int64_t> host_users;  // key codes
  std::string alarm_entries;  // hex: device ids (Gen1) or address + channel (Gen2)
};

// One acknowledged command of the upload.
struct UploadCommand {
  std::string code;       // the acknowledgement awaited, two hex digits
  std::string step_code;  // of the error text
  AwaitStep step;
  std::string payload;    // without stamp: the handshake appends it when the step has one

  bool operator==(const UploadCommand& o) const {
    return code == o.code && step_code == o.step_code && payload == o.payload &&
           step.checkpoint == o.step.checkpoint;
  }
};

// The controller's form: `gen` for the zone list and alarm links, `key8` for
// the keys and their clearing.
struct UploadForm {
  Generation gen = Generation::Gen2;
  bool key8 = true;
  uint8_t tpn = 0;  // the controller's channel; Gen2 on channel 2 takes no alarm links
};

// The commands of a full upload over IP, in order, the clear of all keys
// first.
std::vector<UploadCommand> full_upload_commands(const UploadForm& form, const FullUploadSource& src);

// Reads what the controller `dvs` is sent. Throws DbError.
FullUploadSource read_full_upload_source(Attachment& db, std::string_view dvs, Generation gen,
                                         const DeviceCache& cache);

// What the bus path of the upload needs of the USB adapters.
struct BusLine {
  // Whether an adapter port serves this bus serial now. Empty: none serves any.
  std::function<bool(uint32_t serial)> serves = {};
  // One exchange: the hex of the reply's records, empty when no reply came.
  std::function<std::string(std::string_view text, std::chrono::milliseconds timeout, uint32_t serial)> send = {};
};

inline constexpr std::chrono::milliseconds BUS_STATE_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds BUS_EXCHANGE_TIMEOUT{2000};

// The outcome of a bus exchange whose reply must carry TLV_STATUS 0: empty
// when it does; else "TOUT" (no reply), "INCORRECT ANSWER" (no two-byte
// status) or the non-zero status as four hex digits.
std::string bus_status_outcome(std::string_view records);

struct FullUploadContext {
  DeviceCache& cache;
  // The worker's own connection to the main database, one per run: made by
  // `connect` (which throws when it fails), let go by `release`.
  ThreadConnection::Connect connect;
  ThreadConnection::Release release = {};
  // The USB adapters, for the controllers on a bus.
  BusLine bus = {};
};

// UploadRuns::full_upload. True when the upload over IP completed and the
// run goes on to the event download.
std::function<bool(TUpdateThread&, const std::stop_token&)> full_upload_run(FullUploadContext ctx);

// The final update: rel 0 and the journal position `lastupdid` in FB_DVS,
// tried again when it conflicts with a concurrent write of the same row.
// Throws DbError.
void record_full_upload(Attachment& db, std::string_view dvs, int64_t lastupdid);

}  // namespace orvalis
