#pragma once
// Reading a queued notification (an ntfmessage line of SmsQueue or
// MailQueue) on the sending side: its fields, the event time it carries, the
// time form of the senders' log lines and the expiry rule.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

struct NoticeEntry {
  std::string recipients;  // "," separated
  std::string kind;        // "1" owner's, "2" rule's, "3" test
  std::string text;        // line breaks still written as the four characters \r\n
  std::string person;
  // 1900-01-01 00:00:00 when the field is absent or no valid date and time.
  std::chrono::local_seconds time;
};

// The line cut at every "|" and every line break; fields after the fifth are
// ignored, missing ones are empty.
NoticeEntry parse_notice_entry(std::string_view line);

// Twelve hex digits day, month, year - 2000, hour, minute, second; anything
// else, or no valid date and time, gives 1900-01-01 00:00:00.
std::chrono::local_seconds notice_time(std::string_view hex12);

// "dd.mm.yyyy h:nn:ss"; the date alone at midnight exactly.
std::string notice_time_text(std::chrono::local_seconds t);

// True when `exptime` is 0 or more and the whole minutes between the event
// and now, either way round, exceed it.
bool notice_expired(int32_t exptime, std::chrono::local_seconds event, std::chrono::local_seconds now);

// `text` with every four-character \r\n turned into CR LF.
std::string notice_text_lines(std::string_view text);

// The recipients split at ",", in order.
std::vector<std::string> notice_recipients(std::string_view recipients);

}  // namespace orvalis
