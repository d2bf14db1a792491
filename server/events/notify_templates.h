#pragma once
// The template filler of the notification text builder: fills the SMS and
// e-mail templates of one rule job. Placeholders are "<%" two letters ">",
// matched without regard to letter case:
//   owner (FB_USR of the key's holder): <%ln> <%fn> <%sn> <%s1>..<%s4> <%tn>
//     <%bl> <%sa>
//   event: <%te> hh:nn:ss, <%ut> seconds since 1970 (both ends local),
//     <%th> <%tm> <%ts> without leading zeros, <%de> dd.mm.yy, <%ev> kind
//     text, <%dr> direction, <%dv> controller name, <%ky> key number
// and, in the e-mail template only, <%report_whoisinside[:id,id...]>, the
// people whose latest passage on the covered controllers was inwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fb.h"
#include "core/notify_jobs.h"
#include "events/notify_rules.h"

namespace orvalis {

// The event's date and time from characters 23-34 of the frame (day, month,
// year - 2000, hour, minute, second). Throws std::runtime_error when the frame
// is too short or that time does not exist.
std::chrono::local_seconds notify_event_time(std::string_view eventframe);

// "вход", "выход" or empty: kinds 0..7 only, by the orientation (1 or 2) and
// the event byte as the frame spells it.
std::string_view direction_text(int kind, int orientation, std::string_view event_byte);

// Every occurrence of `pattern`, its ASCII letters matched without regard to
// case, replaced by `value`, left to right; what was put in is not searched again.
void replace_all_ci(std::string& text, std::string_view pattern, std::string_view value);

// The controllers a who-is-inside tag names after its first 20 characters, up
// to its ">": ids of 12 characters, ended by ",", ":", the ">" or any 13th
// character (which is not used).
std::vector<std::string> report_tag_ids(std::string_view tag);

// The key holder's FB_USR columns as text (NULL as empty).
struct OwnerRow {
  std::string fname, lname, sname, dop1, dop2, dop3, dop4;
  int32_t dist_act = 0;
  std::string dist_des;
  std::optional<DbTimestamp> dist_dat;  // none when NULL
  std::string tabnum, balance;
};
// The FB_KEY row of key code `key_id` joined with its holder: nothing without
// a key row, empty columns for a key without holder. Throws DbError.
std::optional<OwnerRow> lookup_owner(Attachment& db, int64_t key_id);

// The owner field `from` (1..4 dop1..dop4, 5 dist_des) of the holder, unless
// the holder's notifications are off (dist_act 1) or ended before the event's
// day (dist_dat).
std::string owner_recipients(const OwnerRow& owner, int from, std::chrono::year_month_day event_date);

// "\r\nВнутри N чел.\r\n" and one full name followed by "\r\n" per person
// whose latest passage on `dvs_ids` was inwards for `orientation` (the
// line breaks as the four characters backslash r backslash n). Throws DbError.
std::string whoisinside_report(Attachment& db, const std::vector<std::string>& dvs_ids, int orientation);

struct FilledTemplates {
  std::string sms;
  std::string mail;
  std::string person;            // "lname fname" of the key holder; empty when none was found
  std::string owner_recipients;  // the chosen owner field; empty when none
};

// The connections of the filler: the owner lookup waits for the database
// (an empty lease: told to stop meanwhile), the report tries once.
struct TemplateConnections {
  std::function<DbLease()> connect_retry;
  std::function<DbLease()> connect_once;
};

// Fills both templates of a rule job. Nothing when told to stop while waiting
// for the database. Throws on an event time that does not exist and on
// database failures.
std::optional<FilledTemplates> fill_templates(const NotifyJob& job, const TemplateConnections& db);

}  // namespace orvalis
