#pragma once
// Status packets of the controllers (code 0E): the answer to a clock setting,
// and the status report, which keeps the controller's cache entry current and
// writes FB_DVS only when one of the values stored there changed (the
// settings block, the secure mode, the key capacity).
//
// The dispatcher tells the two kinds apart by the sub byte and lets the
// device search look at each packet first; what remains comes here.

#include <cstdint>
#include <functional>
#include <string_view>

#include "controllers/device_cache.h"
#include "controllers/event_journal.h"
#include "controllers/protocol/packet.h"
#include "core/logs.h"

namespace orvalis {

inline constexpr uint8_t STATUS_SUB_CLOCK_ANSWER = 0x00;
inline constexpr uint8_t STATUS_SUB_REPORT = 0x01;

struct StatusReportContext {
  // The dispatcher's own connection, the one StoreEvents uses; connected only
  // when a report has something to write.
  JournalDb& conn;
  DeviceCache& cache;
  // system.log gets the database failures.
  Logs& logs;
  // Sends a payload to the controller by UDP even when it keeps a GPRS
  // connection: the dispatcher's send_to_dvs under SendLock (to-all-gateways
  // false, port 7715, no flip, force UDP). Empty: nothing is sent.
  std::function<void(std::string_view device_id, std::string_view payload)> send_forced_udp = {};
  // The time of the clock answers and of the clock setting sent back.
  LocalClock clock = {};
};

// Answer to a "0E00" clock setting: the controller's lasttimesync becomes the
// clock's now. False when the controller is not cached.
bool StatusClockAnswer(DeviceCache& cache, std::string_view device_id, const LocalClock& clock);

enum class StatusReportResult : uint8_t {
  Applied,          // the cache entry is current, FB_DVS too when it needed a write
  NotStatusReport,  // not code 0E with sub 01
  Dropped,          // shorter than its fields, or a field that is no hex: nothing touched
  NotCached,        // the controller is not in the device cache: nothing touched
  DatabaseFailure,  // the cache took the live values, FB_DVS and the settings block did not
};

// Applies the status report `packet` (deciphered upper-case hex text) of the
// cached controller `device_id`:
//   - the version field (AA + a version byte of 44 hex or more; "FFFF" for a
//     controller that sends none), last_evn_id_dvs, rewrite, status, the
//     secure mode (0, unnoticed, in a report shorter than 106 characters), the
//     modification (113 characters or more) and the key capacity (from a
//     63-byte report only, else 0) go into the cache entry;
//   - when the settings block (characters 25-66) differs from update_lb4, the
//     secure mode or the key capacity changed, one UPDATE of FB_DVS writes the
//     changed parts; only after it succeeded do update_lb4, vtype and vor take
//     the new block, so a failed write is repeated by the next report;
//   - with 111 characters or more, the GSM byte: bits 0-6 are the gsmmode of
//     a DVS_GSM controller, and bit 7 asks for a clock setting, which is sent
//     back at once.
// A report too short for the fields it must carry (86 characters, 120 when
// its length byte says 63 bytes) is dropped before anything changes. A
// database failure is logged as "[TUDPMainThread][0x0E]" + its message and
// closes the connection; the GSM byte is then left for the next report.
StatusReportResult ApplyStatusReport(StatusReportContext& ctx, std::string_view packet,
                                     std::string_view device_id);

}  // namespace orvalis
