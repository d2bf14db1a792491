#pragma once
// The download of the events a controller holds but the journal lacks. The
// worker sends one CMD_READ_EVENTS request and follows the reply chunks,
// which the packet dispatcher stores in the event journal as they arrive:
// for each stored chunk it raises the worker's waitflag to the number of the
// next chunk awaited, and it ends the count with WAITFLAG_CHUNKS_DONE after
// the last chunk or WAITFLAG_CHUNK_FAILED + the store result when a chunk
// could not be stored.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/update_pool.h"

namespace orvalis {

inline constexpr std::string_view READ_EVENTS_CODE = "04";
inline constexpr std::string_view READ_EVENTS_STEP = "004";
// Longest pause before the first chunk and between two chunks.
inline constexpr std::chrono::milliseconds kChunkWait{5000};

inline constexpr uint8_t SECTION_EVENTS_SET_UP = 66;
inline constexpr uint8_t SECTION_EVENTS_POLLING = 67;
inline constexpr uint8_t SECTION_EVENTS_OVER = 68;

// The number of events asked for: the missing ones and 10 more, within the
// three bytes of the request (0 when the controller's index is far behind).
uint32_t events_requested(int64_t lastevnid, int64_t lastevniddvs);

// "0400" + count byte + three-byte count + stamp.
std::string events_request(int64_t lastevnid, int64_t lastevniddvs, std::string_view stamp);

enum class EventDownloadResult {
  Done,         // the last chunk was stored
  StoreFailed,  // a chunk could not be stored
  TimedOut,     // no first chunk, or a pause of more than 5 s between two
  Stopped,      // the worker was told to stop
};

struct EventDownload {
  EventDownloadResult result = EventDownloadResult::TimedOut;
  uint8_t store_result = 0;  // with StoreFailed
};

// Requests the events after `lastevnid` up to `lastevniddvs` and follows the
// chunks until the last one, a failure, 5 s without a new chunk, or a stop.
EventDownload download_events(const WorkerLine& line, int64_t lastevnid, int64_t lastevniddvs,
                              const std::stop_token& stop);

// The run's error text for a download that did not end well: "[SEV][004][" +
// the store result + "]" or "[SEV][004][TOUT]"; empty for Done and Stopped.
std::string event_download_error(const EventDownload& download);

}  // namespace orvalis
