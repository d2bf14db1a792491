/*
 * Turns an event frame, text made mostly of hex digits, into an EventFrame, and writes events and
 * heartbeats as JSON. The two characters at kSubAt choose the layout, which fixes the key's length
 * and the place of what follows it. A frame of an unknown kind gives nullopt, while one that is
 * too short or has an impossible date throws EventFrameError.
 */
#include "events/event_message.h"

#include <cstdio>

#include "core/helpers.h"

namespace orvalis {

namespace {

// Offsets (0-based) of the fields that both layouts share.
constexpr size_t kSubAt = 8;
constexpr size_t kDvsAt = 10;
constexpr size_t kDvsLength = 12;
constexpr size_t kDateAt = 22;  // day, month, year, hour, minute, second
constexpr size_t kKeyAt = 34;

// Only the key's length differs, and it shifts the rest: 34 + 16 digits puts evnh at 50, 34 + 12
// puts it at 46. evnh and evn take four characters, then the index takes eight, so needed is 54 +
// 8 = 62 or 50 + 8 = 58.
struct LayoutFields {
  size_t key_digits;
  size_t evnh_at;
  size_t index_at;
  size_t needed;  // characters up to the end of the index
};

constexpr LayoutFields fields_of(EventLayout layout) {
  return layout == EventLayout::Key8 ? LayoutFields{16, 50, 54, 62} : LayoutFields{12, 46, 50, 58};
}

// The caller checks the frame's length first: substr throws std::out_of_range past the end and
// shortens a field that is cut off.
int64_t hex_field(std::string_view frame, size_t at, size_t digits) {
  return hex_to_int64(frame.substr(at, digits));
}

// Each part is two hex digits, day first: "1F0C18173B3B" reads as 31, 12, 24, 23, 59, 59, that is
// 2024-12-31 23:59:59.
std::chrono::local_seconds frame_time(std::string_view frame) {
  using namespace std::chrono;
  const int64_t day = hex_field(frame, kDateAt, 2);
  const int64_t month = hex_field(frame, kDateAt + 2, 2);
  const int64_t year = hex_field(frame, kDateAt + 4, 2);
  const int64_t hour = hex_field(frame, kDateAt + 6, 2);
  const int64_t minute = hex_field(frame, kDateAt + 8, 2);
  const int64_t second = hex_field(frame, kDateAt + 10, 2);
  // Non-hex digits read as -1 and may make a field negative.
  const bool in_range = day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 0 && hour >= 0 &&
                        hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
  if (!in_range) throw EventFrameError("no such date and time");
  const year_month_day date{std::chrono::year(static_cast<int>(2000 + year)),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // The ranges above let through days such as 31 April; the calendar check refuses them.
  if (!date.ok()) throw EventFrameError("no such date and time");
  return local_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace

std::optional<EventLayout> event_layout(std::string_view sub) {
  if (sub == "08" || sub == "DD") return EventLayout::Key8;
  if (sub == "00") return EventLayout::Key6;
  return std::nullopt;
}

std::optional<EventFrame> parse_event_frame(std::string_view frame) {
  if (frame.size() < kSubAt + 2) throw EventFrameError("frame too short");
  const std::string_view sub = frame.substr(kSubAt, 2);
  const std::optional<EventLayout> layout = event_layout(sub);
  if (!layout) return std::nullopt;
  const LayoutFields f = fields_of(*layout);
  // Can be checked only once the layout is known; characters beyond the index are ignored.
  if (frame.size() < f.needed) throw EventFrameError("frame too short");

  EventFrame e;
  e.sub = sub;
  e.layout = *layout;
  e.dvs = frame.substr(kDvsAt, kDvsLength);
  e.time = frame_time(frame);
  e.key = static_cast<uint64_t>(hex_field(frame, kKeyAt, f.key_digits));
  e.evnh = static_cast<uint8_t>(hex_field(frame, f.evnh_at, 2));
  e.evn = static_cast<uint8_t>(hex_field(frame, f.evnh_at + 2, 2));
  e.index = static_cast<uint32_t>(hex_field(frame, f.index_at, 8));
  // The same four digits that evnh and evn were read from, kept as text.
  e.eventcode = frame.substr(f.evnh_at, 4);
  return e;
}

std::string event_time_text(std::chrono::local_seconds time) { return iso_local_text(time); }

// Values other than version are written as JSON strings. std::to_string prints the uint8_t fields
// as numbers, so an evnh of 1 becomes "ev1":"1" and not a control character.
std::string event_message(const EventFrame& event, uint8_t vor) {
  // The device id may come from a client's virtual pass.
  return R"({"type":"event","version":1,"time":")" + event_time_text(event.time) + R"(","dvs":")" +
         json_escape(event.dvs, false) + R"(","ror":")" + std::to_string(vor) + R"(","ev1":")" +
         std::to_string(event.evnh) + R"(","ev2":")" + std::to_string(event.evn) + R"(","key":")" +
         std::to_string(event.key) + R"(","id":")" + std::to_string(event.index) + R"("})";
}

std::string heartbeat_message(std::chrono::local_seconds now) {
  return R"({"type":"heartbeat","version":1,"time":")" + event_time_text(now) + R"("})";
}

}  // namespace orvalis
