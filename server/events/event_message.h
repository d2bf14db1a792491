#pragma once
// Event frames as the event feed reads them, and the two texts the feed sends:
// the event message (to WebSocket clients and to the broker) and the
// heartbeat.
//
// An event frame is the upper-case hex text of one new-event packet; its
// fields sit at fixed 1-based character positions:
//   9-10 sub (key format), 11-22 device id, 23-34 day month year-2000 hour
//   minute second, then
//   8-byte keys (sub "08", "DD"): key 35-50, evnh 51-52, evn 53-54, index 55-62
//   6-byte keys (sub "00"):       key 35-46, evnh 47-48, evn 49-50, index 51-58
// and a checksum, which is not read (synthetic frames carry any value there).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/seams.h"

namespace orvalis {

// A frame the feed cannot read: too short for its layout, or a date and time
// that do not exist. The frame is dropped.
class EventFrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EventFrame {
  std::string sub;
  EventLayout layout = EventLayout::Key8;
  std::string dvs;                  // device id as the frame spells it
  std::chrono::local_seconds time;  // the controller's local time
  uint64_t key = 0;
  uint8_t evnh = 0;
  uint8_t evn = 0;
  uint32_t index = 0;
  std::string eventcode;  // evnh and evn, 4 hex digits as the frame spells them

  // "DD" events are distributed but never matched against the notification
  // rules.
  bool matched() const { return sub != "DD"; }
};

// The layout a key-format byte selects; nothing for a format the feed drops.
std::optional<EventLayout> event_layout(std::string_view sub);

// Reads a frame. Nothing when its key format is one the feed drops. Throws
// EventFrameError when the frame is too short to hold its sub or the fields
// of its layout, or when its date and time do not exist.
std::optional<EventFrame> parse_event_frame(std::string_view frame);

// "yyyy-mm-ddThh:mm:ss"
std::string event_time_text(std::chrono::local_seconds time);

// {"type":"event","version":1,"time":"...","dvs":"...","ror":"...","ev1":"...",
//  "ev2":"...","key":"...","id":"..."} without blanks; `vor` is the door
// orientation of the device, 0 when it is not cached.
std::string event_message(const EventFrame& event, uint8_t vor);

// {"type":"heartbeat","version":1,"time":"..."}
std::string heartbeat_message(std::chrono::local_seconds now);

}  // namespace orvalis
