/*
 * Turns one queued job into finished SMS and e-mail texts. fill_templates drives the other
 * functions: it reads the event's fields from fixed character positions of the frame, looks up the
 * key's holder when the job calls for it, then fills owner placeholders, event placeholders and
 * finally the who-is-inside report. The order of these passes matters, because text put in by one
 * pass is searched again by the next. No state is kept between calls, and database connections
 * come only from the leases the caller supplies.
 */
#include "events/notify_templates.h"

#include <cstdio>
#include <stdexcept>

#include "core/helpers.h"

namespace orvalis {

namespace {

// The four characters that stand for a line break in queued messages.
constexpr std::string_view kLineBreak = "\\r\\n";
// Left without its end because ":" and ids may follow. Its 20 characters are also what
// report_tag_ids skips.
constexpr std::string_view kReportTag = "<%report_whoisinside";

// Folds A to Z only, so the bytes of Cyrillic UTF-8 text have to match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string two_digits(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

}  // namespace

std::chrono::local_seconds notify_event_time(std::string_view eventframe) {
  using namespace std::chrono;
  // Day, month, year, hour, minute, second: i = 0 reads the pair at position 23, i = 5 the one at
  // 33.
  int v[6];
  for (size_t i = 0; i < 6; ++i) {
    v[i] = hexpair_to_byte(frame_chars(eventframe, 23 + 2 * i, 2));
    if (v[i] < 0) throw std::runtime_error("the event has no time");
  }
  // The pairs are plain hexadecimal numbers: "1F", "0C", "18" make 31.12.2024.
  const year_month_day date{year(2000 + v[2]), month(static_cast<unsigned>(v[1])), day(static_cast<unsigned>(v[0]))};
  // Checked before local_days, which would quietly turn 31 April into 1 May.
  if (!date.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) throw std::runtime_error("the event's time does not exist");
  return local_days(date) + hours(v[3]) + minutes(v[4]) + seconds(v[5]);
}

std::string_view direction_text(int kind, int orientation, std::string_view event_byte) {
  if (kind < 0 || kind > 7) return {};
  std::string_view inwards;
  if (orientation == 1) {
    // Kind 1 has its own inward byte; the other passage kinds share one.
    inwards = kind == 1 ? "03" : "02";
  } else if (orientation == 2) {
    inwards = kind == 1 ? "05" : "04";
  } else {
    return {};
  }
  // Whatever is not the inward byte counts as an exit, including the empty field of a short frame.
  return event_byte == inwards ? "вход" : "выход";
}

void replace_all_ci(std::string& text, std::string_view pattern, std::string_view value) {
  if (pattern.empty()) return;
  std::string out;
  size_t i = 0;
  // End of the part of `text` already carried over to `out`. For "a<%TH>b" and "<%th>" it becomes
  // 6 after the match, and the tail "b" is appended last.
  size_t copied = 0;
  while (i + pattern.size() <= text.size()) {
    size_t k = 0;
    while (k < pattern.size() && ascii_lower(text[i + k]) == ascii_lower(pattern[k])) ++k;
    if (k == pattern.size()) {
      out.append(text, copied, i - copied);
      out.append(value);
      i += pattern.size();
      copied = i;
    } else {
      ++i;
    }
  }
  // A match moves `copied` by at least one, so 0 means nothing was found and the text stays
  // untouched.
  if (copied == 0) return;
  out.append(text, copied);
  text = std::move(out);
}

std::vector<std::string> report_tag_ids(std::string_view tag) {
  std::vector<std::string> ids;
  std::string id;
  const auto take = [&] {
    // Shorter pieces are dropped, among them the empty one before the ":" that opens the list.
    if (id.size() == 12) ids.push_back(id);
    id.clear();
  };
  // The min keeps substr from throwing when the tag is shorter than the prefix.
  for (char c : tag.substr(std::min(tag.size(), kReportTag.size()))) {
    if (c == '>') break;
    if (c == ',' || c == ':') {
      take();
    } else if (id.size() == 12) {
      take();
    } else {
      id += c;
    }
  }
  // The last id has no separator after it, so it is taken here.
  take();
  return ids;
}

std::optional<OwnerRow> lookup_owner(Attachment& db, int64_t key_id) {
  Transaction tr(db);
  Statement q(tr,
              "SELECT u.fname,u.lname,u.sname,u.dop1,u.dop2,u.dop3,u.dop4,u.dist_act,u.dist_des,u.dist_dat,"
              "u.tabnum,u.balance FROM fb_key k LEFT JOIN fb_usr u ON (u.id=k.guid) WHERE k.id=:id");
  q.set("id", key_id);
  q.execute();
  if (!q.fetch()) return std::nullopt;
  OwnerRow r;
  r.fname = q.get_text(0);
  r.lname = q.get_text(1);
  r.sname = q.get_text(2);
  r.dop1 = q.get_text(3);
  r.dop2 = q.get_text(4);
  r.dop3 = q.get_text(5);
  r.dop4 = q.get_text(6);
  r.dist_act = q.get_int32(7);
  r.dist_des = q.get_text(8);
  // Read only when present, so that NULL stays distinct from a date and means that no end is set.
  if (!q.is_null(9)) r.dist_dat = q.get_timestamp(9);
  r.tabnum = q.get_text(10);
  r.balance = q.get_text(11);
  return r;
}

std::string owner_recipients(const OwnerRow& owner, int from, std::chrono::year_month_day event_date) {
  using namespace std::chrono;
  if (owner.dist_act == 1) return {};
  // A date "above 0": after the zero of the database clients' day count.
  const local_days day_zero{year(1899) / December / 30};
  // Whole days are compared, so the end day itself still counts: with an end on 10 May 15:00, an
  // event on 10 May 18:00 is notified and one on 11 May is not.
  if (owner.dist_dat && *owner.dist_dat > day_zero && local_days(event_date) > floor<days>(*owner.dist_dat)) {
    return {};
  }
  switch (from) {
    case 1: return owner.dop1;
    case 2: return owner.dop2;
    case 3: return owner.dop3;
    case 4: return owner.dop4;
    case 5: return owner.dist_des;
    default: return {};
  }
}

std::string whoisinside_report(Attachment& db, const std::vector<std::string>& dvs_ids, int orientation) {
  // One parameter per controller.
  std::string in;
  // Three ids give ":d0,:d1,:d2". The list must not be empty, as "IN ()" is not valid SQL;
  // fill_templates puts the event's own controller first.
  for (size_t i = 0; i < dvs_ids.size(); ++i) in += (i ? ",:d" : ":d") + std::to_string(i);
  // The inner query finds each person's latest passage time on these controllers; joining back on
  // person and time recovers which event it was.
  const std::string sql =
      "SELECT e.evn,u.fio FROM (SELECT usr,MAX(dt) AS dt FROM fb_evn WHERE usr>0 AND evnh=0 AND evn IN (3,5) "
      "AND dvs IN (" + in + ") GROUP BY usr) l "
      "JOIN fb_evn e ON (e.usr=l.usr AND e.dt=l.dt) LEFT JOIN fb_usr u ON (u.id=l.usr) ORDER BY u.fio";
  Transaction tr(db);
  Statement q(tr, sql);
  for (size_t i = 0; i < dvs_ids.size(); ++i) q.set("d" + std::to_string(i), dvs_ids[i]);
  int count = 0;
  std::string names;
  for (q.execute(); q.fetch();) {
    const int evn = q.get_int32(0);
    const std::string fio = q.get_text(1);
    // With orientation 1 event 3 is inwards, with 2 it is event 5; any other orientation counts
    // nobody. People without a name are neither counted nor listed.
    if (!((orientation == 1 && evn == 3) || (orientation == 2 && evn == 5)) || fio.empty()) continue;
    ++count;
    names += fio;
    names += kLineBreak;
  }
  tr.commit();
  return std::string(kLineBreak) + "Внутри " + std::to_string(count) + " чел." + std::string(kLineBreak) + names;
}

std::optional<FilledTemplates> fill_templates(const NotifyJob& job, const TemplateConnections& db) {
  using namespace std::chrono;
  FilledTemplates out{.sms = job.smstext, .mail = job.mailtext, .person = {}, .owner_recipients = {}};
  const std::string_view frame = job.eventframe;
  // The longer key shifts what follows: 16 characters from 35 end at 50 and the event byte is at
  // 53, while 12 characters end at 46 and it is at 49.
  const bool key8 = frame_chars(frame, 9, 2) == "08";
  const int kind = job.evnid;
  const int from = job.from <= 5 ? job.from : 0;
  const std::string_view key_hex = frame_chars(frame, 35, key8 ? 16 : 12);
  const std::string_view event_byte = key8 ? frame_chars(frame, 53, 2) : frame_chars(frame, 49, 2);
  // Done before any connection is made, so an impossible time throws without waiting for the
  // database.
  const local_seconds time = notify_event_time(frame);
  const local_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};

  std::string key_number = "0";
  OwnerRow owner;
  // Kinds above 6 without an owner field need no holder: no connection is made, <%ky> becomes "0"
  // and the owner placeholders become empty.
  if (from != 0 || kind <= 6) {
    DbLease lease = db.connect_retry();
    if (!lease) return std::nullopt;
    const int64_t key_id = hex_to_int64(key_hex);
    // A code with its top bit set is negative as int64_t; it is printed unsigned but looked up
    // signed.
    key_number = std::to_string(static_cast<uint64_t>(key_id));
    if (std::optional<OwnerRow> row = lookup_owner(*lease, key_id)) {
      if (from != 0) out.owner_recipients = owner_recipients(*row, from, date);
      out.person = row->lname + " " + row->fname;
      owner = std::move(*row);
    }
  }
  // Holds references into `owner`, so it is built only after the row has been moved there.
  const std::pair<std::string_view, const std::string&> owner_fields[] = {
      {"<%ln>", owner.lname}, {"<%fn>", owner.fname}, {"<%sn>", owner.sname},  {"<%s1>", owner.dop1},
      {"<%s2>", owner.dop2},  {"<%s3>", owner.dop3},  {"<%s4>", owner.dop4},   {"<%tn>", owner.tabnum},
      {"<%bl>", owner.balance}, {"<%sa>", owner.dist_des},
  };
  for (std::string* text : {&out.mail, &out.sms}) {
    for (const auto& [placeholder, value] : owner_fields) replace_all_ci(*text, placeholder, value);
  }

  const unsigned h = static_cast<unsigned>(clock.hours().count());
  const unsigned m = static_cast<unsigned>(clock.minutes().count());
  const unsigned s = static_cast<unsigned>(clock.seconds().count());
  const std::pair<std::string_view, std::string> event_fields[] = {
      {"<%te>", two_digits(h) + ":" + two_digits(m) + ":" + two_digits(s)},
      {"<%ut>", std::to_string(time.time_since_epoch().count())},
      {"<%th>", std::to_string(h)},
      {"<%tm>", std::to_string(m)},
      {"<%ts>", std::to_string(s)},
      {"<%de>", two_digits(static_cast<unsigned>(date.day())) + "." +
                    two_digits(static_cast<unsigned>(date.month())) + "." +
                    two_digits(static_cast<unsigned>(static_cast<int>(date.year()) % 100))},
      {"<%ev>", std::string(ntf_event_text(kind))},
      {"<%dr>", std::string(direction_text(kind, job.vor, event_byte))},
      {"<%dv>", job.dvsname},
      {"<%ky>", key_number},
  };
  for (std::string* text : {&out.mail, &out.sms}) {
    for (const auto& [placeholder, value] : event_fields) replace_all_ci(*text, placeholder, value);
  }

  // The report: e-mail only; the tag is found as written, replaced in any case.
  const std::string dvs(frame_chars(frame, 11, 12));
  if (const size_t at = out.mail.find(kReportTag); at != std::string::npos && !dvs.empty()) {
    const size_t close = out.mail.find('>', at);
    // Without a closing ">" the tag runs to the end of the mail, and the replacement takes all of
    // that.
    const std::string tag = out.mail.substr(at, close == std::string::npos ? std::string::npos : close - at + 1);
    std::vector<std::string> covered{dvs};
    for (std::string& id : report_tag_ids(tag)) covered.push_back(std::move(id));
    std::string report;
    // Without a connection the report stays empty: the tag is removed and the mail still goes out.
    if (DbLease lease = db.connect_once()) report = whoisinside_report(*lease, covered, job.vor);
    replace_all_ci(out.mail, tag, report);
  }
  return out;
}

}  // namespace orvalis
