#include "sync/event_download.h"

#include <algorithm>

#include "controllers/protocol/commands.h"

namespace orvalis {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kExtraEvents = 10;
constexpr int64_t kMaxRequested = 0xFFFFFF;  // what three bytes hold

// The chunk counter is still running: no final outcome yet.
bool counting(uint32_t waitflag) { return waitflag < WAITFLAG_CHUNK_FAILED; }

}  // namespace

uint32_t events_requested(int64_t lastevnid, int64_t lastevniddvs) {
  // In 64 bits the difference of two 32-bit indexes cannot overflow; the
  // clamp keeps a wild index from wrapping into a small count.
  const int64_t n = lastevniddvs - lastevnid + kExtraEvents;
  return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, kMaxRequested));
}

std::string events_request(int64_t lastevnid, int64_t lastevniddvs, std::string_view stamp) {
  return read_events_payload(events_requested(lastevnid, lastevniddvs), stamp);
}

EventDownload download_events(const WorkerLine& line, int64_t lastevnid, int64_t lastevniddvs,
                              const std::stop_token& stop) {
  const WorkerClock& clock = line.clock;
  line.slots.await(line.slot, READ_EVENTS_CODE, SECTION_EVENTS_SET_UP);
  line.send_payload(events_request(lastevnid, lastevniddvs, line.stamp()));

  // Each chunk the dispatcher stores moves the counter on and opens a new
  // window for the next one.
  uint32_t seen = WAITFLAG_NONE;
  uint32_t flag = WAITFLAG_NONE;
  auto window_from = clock.now();
  for (;;) {
    if (line.wait_answer(seen, window_from + kChunkWait, stop) == WorkerLine::WaitEnd::stopped) {
      return EventDownload{.result = EventDownloadResult::Stopped};
    }
    flag = line.slots.waitflag(line.slot, SECTION_EVENTS_POLLING);
    if (flag > seen) {
      if (!counting(flag)) break;
      seen = flag;
      window_from = clock.now();
    } else if (clock.now() - window_from >= kChunkWait) {
      break;
    }
  }
  line.slots.end_wait(line.slot, SECTION_EVENTS_OVER);

  if (flag == WAITFLAG_CHUNKS_DONE) return EventDownload{.result = EventDownloadResult::Done};
  if (const auto failure = chunk_store_failure(flag)) {
    return EventDownload{.result = EventDownloadResult::StoreFailed, .store_result = *failure};
  }
  return EventDownload{.result = EventDownloadResult::TimedOut};
}

std::string event_download_error(const EventDownload& download) {
  switch (download.result) {
    case EventDownloadResult::StoreFailed:
      return upload_error(SEV, READ_EVENTS_STEP, std::to_string(download.store_result));
    case EventDownloadResult::TimedOut: return upload_error(SEV, READ_EVENTS_STEP, "TOUT");
    case EventDownloadResult::Done:
    case EventDownloadResult::Stopped: break;
  }
  return {};
}

}  // namespace orvalis
