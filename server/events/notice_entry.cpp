/*
 * Turns a queued notification line into its fields and prepares them for sending.
 * parse_notice_entry cuts the line and decodes the time; the other functions then work on single
 * fields, for expiry, log text, line breaks and the recipient list. They share no state, and bad
 * input gives a fallback value rather than an error.
 */
#include "events/notice_entry.h"

#include <cstdio>

#include "core/helpers.h"

namespace orvalis {

using namespace std::chrono;

namespace {

// Lies so far back that notice_expired drops such an entry under any ordinary limit; with a
// negative exptime it is still sent.
const local_seconds kNoTime = local_days(year(1900) / January / 1);

}  // namespace

NoticeEntry parse_notice_entry(std::string_view line) {
  std::string fields[5];
  size_t f = 0;
  for (char c : line) {
    if (c == '|' || c == '\r' || c == '\n') {
      // Stopping at the fifth separator also keeps f inside the array. CR LF counts as two
      // separators, with an empty field between them.
      if (++f == 5) break;
    } else {
      fields[f] += c;
    }
  }
  return NoticeEntry{.recipients = std::move(fields[0]),
                     .kind = std::move(fields[1]),
                     .text = std::move(fields[2]),
                     .person = std::move(fields[3]),
                     .time = notice_time(fields[4])};
}

// "120C1A020D05" gives 18, 12, 26, 2, 13, 5, that is 18.12.2026 2:13:05.
local_seconds notice_time(std::string_view hex12) {
  if (hex12.size() != 12) return kNoTime;
  int v[6];
  for (size_t i = 0; i < 6; ++i) {
    v[i] = hexpair_to_byte(hex12.substr(i * 2, 2));
    if (v[i] < 0) return kNoTime;
  }
  const year_month_day date{year(2000 + v[2]), month(static_cast<unsigned>(v[1])), day(static_cast<unsigned>(v[0]))};
  // date.ok() refuses days the month does not have, such as 31 February.
  if (!date.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return kNoTime;
  return local_days(date) + hours(v[3]) + minutes(v[4]) + seconds(v[5]);
}

std::string notice_time_text(local_seconds t) {
  const local_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{t - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%02u.%02u.%04d", static_cast<unsigned>(date.day()),
                        static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
  if (t != day) {
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " %d:%02d:%02d",
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
  }
  return buf;
}

bool notice_expired(int32_t exptime, local_seconds event, local_seconds now) {
  if (exptime < 0) return false;
  // Part minutes are cut off: with exptime 5, a distance of 5:59 is kept and 6:00 is expired.
  const auto apart = floor<minutes>(now > event ? now - event : event - now);
  return apart.count() > exptime;
}

std::string notice_text_lines(std::string_view text) {
  constexpr std::string_view kBreak = "\\r\\n";
  std::string out;
  size_t start = 0;
  for (size_t at; (at = text.find(kBreak, start)) != std::string_view::npos; start = at + kBreak.size()) {
    out += text.substr(start, at - start);
    out += "\r\n";
  }
  out += text.substr(start);
  return out;
}

// Nothing is trimmed or skipped: "a,,b" gives three recipients, the middle one empty, and an empty
// string gives one empty recipient.
std::vector<std::string> notice_recipients(std::string_view recipients) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = recipients.find(',', start);
    out.emplace_back(recipients.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace orvalis
