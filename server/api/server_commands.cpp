/*
 * Answers questions about the server's state and starts its jobs. Registration moves the context
 * into one shared constant object, and each table entry keeps a pointer to it, so handlers find it
 * for as long as the table lives. A handler reads its values from the call, asks the context's
 * callbacks and writes its answer, or throws ApiError to refuse. Several callbacks may be unset;
 * the handlers test those first and fall back to a default. Conversions of versions and times are
 * separate functions that need no context.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "api/commands.h"
#include "core/helpers.h"

namespace orvalis::commands {
namespace {

using Context = ServerCommandContext;
using Clock = std::chrono::system_clock;

constexpr std::string_view kBuildWord = "сборка";
// Six hex pairs: year, month, day, hour, minute, second.
constexpr size_t kStopTimeChars = 12;

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string without(std::string text, char c) {
  std::erase(text, c);
  return text;
}

// Adds the UTC offset that applies at `t` itself, not the current one, and drops the fraction of a
// second.
std::chrono::local_time<std::chrono::seconds> local_seconds(const LocalClock& clock, Clock::time_point t) {
  return std::chrono::local_time<std::chrono::seconds>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch() + clock.utc_offset(t)));
}

std::string iso_local(const LocalClock& clock, Clock::time_point t) {
  return iso_local_text(local_seconds(clock, t));
}

template <typename Unit>
int64_t whole(Clock::duration d) {
  // Floor rounds downwards for negative spans too: 30 seconds before the start is -1 minute, not
  // 0.
  return std::chrono::floor<Unit>(d).count();
}

void answer(ApiCall& call, std::string text) { call.answer({.answer = std::move(text)}); }

// ---------------------------------------------------------------- state of the server

void getserverinfo(ApiCall& call, const Context& ctx) {
  const auto now = ctx.clock.wall();
  const auto started = ctx.StartTime();
  const size_t queue = ctx.packet_queue_size ? ctx.packet_queue_size() : 0;
  auto last = ctx.UdpLastTime ? ctx.UdpLastTime() : Clock::time_point{};
  // No packet since the start: the start is when the reader began to wait.
  if (last == Clock::time_point{}) last = started;
  const auto text = [](std::string_view value) { return '"' + json_escape(value, false) + '"'; };
  // These fields do not fit a jsonanswer, so the body is put together here. The writer's escaping
  // is bypassed, which is why each text must go through the `text` lambda; numbers are written
  // without quotes.
  call.write_body("{\"success\":1,\"server_version\":" + text(info_version(ctx.ProgramVersion())) +
                  ",\"server_time\":" + text(iso_local(ctx.clock, now)) +
                  ",\"server_uptime_min\":" + std::to_string(whole<std::chrono::minutes>(now - started)) +
                  ",\"fb_version\":" + text(ctx.FirebirdVersion ? ctx.FirebirdVersion() : "") +
                  ",\"queue_size\":" + std::to_string(queue) +
                  ",\"last_packet_time\":" + text(iso_local(ctx.clock, last)) + "}");
}

void getdbpass(ApiCall& call, const Context& ctx) {
  // A client program that opened a session may read it; an account's
  // name and password in the request are not enough.
  if (call.admission() != Admission::session) throw ApiError("client is not allowed to use");
  // DBCryptPass has precedence; DBPassword is asked only when the former is unset or empty.
  const std::string stored = ctx.DBCryptPass ? ctx.DBCryptPass() : "";
  answer(call, !stored.empty() ? stored : ctx.DBPassword ? ctx.DBPassword() : "");
}

void gettime(ApiCall& call, const Context& ctx) {
  const auto now = ctx.clock.wall();
  answer(call, std::to_string(minute_count(local_seconds(ctx.clock, now))));
}

void tping(ApiCall& call, const Context& ctx) {
  // The larger units are taken out step by step. An uptime of 1565 minutes is 1 day and 26 - 24 =
  // 2 hours, leaving 1565 - 120 - 1440 = 5 minutes, written as "1:2:05".
  const auto up = ctx.clock.wall() - ctx.StartTime();
  const int64_t days = whole<std::chrono::days>(up);
  const int64_t hours = whole<std::chrono::hours>(up) - days * 24;
  const int64_t minutes = whole<std::chrono::minutes>(up) - hours * 60 - days * 1440;
  char uptime[64];
  std::snprintf(uptime, sizeof uptime, "%lld:%lld:%02lld", static_cast<long long>(days),
                static_cast<long long>(hours), static_cast<long long>(minutes));
  answer(call, ctx.ProgramVersion() + "|" + uptime + "|" + std::to_string(ctx.web_port));
}

// Controllers with link whose events or journal wait, or whose full upload
// is asked for: id, events behind, journal entries behind, rel, time and
// text of the last error, each controller ended by ",;".
void syncrostat(ApiCall& call, const Context& ctx) {
  // Without the callback the maximum is 0, and no controller counts as behind in the journal.
  const int64_t max_update_id = ctx.MaxUpdateId ? ctx.MaxUpdateId() : 0;
  std::string lines;
  for (const auto& [id, dvs] : ctx.cache.snapshot()) {
    if (dvs.status == 3 || is_dvs_virtual(id)) continue;
    // A last_upd_id below 1 means there is no journal position to compare, so it neither lists the
    // controller nor shows a backlog.
    const bool journal = dvs.last_upd_id >= 1 && dvs.last_upd_id < max_update_id;
    // With rel equal to 1 a controller is listed even when nothing waits.
    if (!journal && dvs.last_evn_id >= dvs.last_evn_id_dvs && dvs.rel != 1) continue;
    // A controller that never failed has no error time to show.
    const std::string when =
        dvs.lasterrortime == TDvs::Time{} ? std::string() : short_date_long_time(dvs.lasterrortime);
    // With last_evn_id 90, last_evn_id_dvs 100, last_upd_id 0 and rel 0, the line starts with the
    // id and goes on "10,0,0,".
    lines += id + "," + std::to_string(dvs.last_evn_id_dvs - dvs.last_evn_id) + "," +
             std::to_string(dvs.last_upd_id < 1 ? 0 : max_update_id - dvs.last_upd_id) + "," +
             std::to_string(dvs.rel) + "," + when + "," + dvs.lasterror + ",;";
  }
  answer(call, lines.empty() ? "ok" : lines);
}

// ---------------------------------------------------------------- jobs

void backup_now(ApiCall& call, const Context& ctx) {
  // An error text reaches the client unchanged as the refusal; otherwise the client gets the id of
  // the started task.
  const BackupNowAnswer started = ctx.backup_now();
  if (!started.error.empty()) throw ApiError(started.error);
  call.answer(task_answer(started.task));
}

void startevnarch(ApiCall& call, const Context& ctx) {
  const std::string pairs = call.text("param1");
  // A wrong length is refused as invalid parameters, whereas twelve characters that make no valid
  // time are answered with "error" below.
  if (pairs.size() != kStopTimeChars) invalid_parameters();
  const std::optional<DbTimestamp> stoptime = archive_stoptime(pairs);
  // The count of ctx.clock.now() is used as local time as it stands, with no offset added, unlike
  // the wall() readings elsewhere.
  const auto now = std::chrono::local_time<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::microseconds>(ctx.clock.now().time_since_epoch()));
  // Only events of the past are archived.
  if (!stoptime || *stoptime >= now) return answer(call, "error");
  answer(call, ctx.startevnarch(*stoptime) ? "ok" : "error");
}

void testsms(ApiCall& call, const Context& ctx) {
  const std::string recipients = call.text("param1");
  const std::string text = call.text("param2");
  if (recipients.empty() || text.empty()) invalid_parameters();
  // The client gets "ok" before the job is queued, so the answer says only that both values were
  // present.
  answer(call, "ok");
  // Dropped without notice while the notification jobs are backed up.
  (void)ctx.NotifyJobs.add_test_job(base64_text(recipients), base64_text(text));
}

// Answers "ok" first, then does `work`.
void ok_then(ApiCall& call, const std::function<void()>& work) {
  // The client does not wait for the work and learns nothing of its outcome; an unset callback is
  // still answered with "ok".
  answer(call, "ok");
  if (work) work();
}

}  // namespace

// Only the first build word is translated: "7.1 сборка 42" becomes "7.1 build 42 x64".
std::string info_version(std::string_view ProgramVersion) {
  std::string text(ProgramVersion);
  if (const size_t at = text.find(kBuildWord); at != std::string::npos) text.replace(at, kBuildWord.size(), "build");
  return text + " x64";
}

std::string compact_version(std::string_view ProgramVersion) {
  return without(without(replace_all(std::string(ProgramVersion), kBuildWord, ".") + ".x64", 'x'), ' ');
}

// A year counts as 365 days and a month as 31, with month and day counted from 1, so this is not
// the time elapsed since 2000. 2024-03-05 06:07 gives 24 * 525600 + 3 * 44640 + 5 * 1440 + 6 * 60
// + 7 = 12755887. Seconds are dropped, and a difference is sure to be real minutes only within one
// month.
int64_t minute_count(std::chrono::local_time<std::chrono::seconds> t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(t - day);
  return time.minutes().count() + (static_cast<int>(date.year()) % 100) * 525600LL +
         static_cast<unsigned>(date.month()) * 44640LL + static_cast<unsigned>(date.day()) * 1440LL +
         time.hours().count() * 60LL;
}

// "18030506070F" is 24, 3, 5, 6, 7, 15 and so gives 2024-03-05 06:07:15.
std::optional<DbTimestamp> archive_stoptime(std::string_view pairs) {
  if (pairs.size() != kStopTimeChars) return std::nullopt;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = hexpair_to_byte(pairs.substr(static_cast<size_t>(i) * 2, 2));
    // Negative values must be turned away before the casts to unsigned below.
    if (v[i] < 0) return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(2000 + v[0]), std::chrono::month(static_cast<unsigned>(v[1])),
                                         std::chrono::day(static_cast<unsigned>(v[2]))};
  // ok() refuses dates that do not exist, such as month 0 or 30 February.
  if (!date.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  return DbTimestamp(std::chrono::local_days(date) + std::chrono::hours(v[3]) + std::chrono::minutes(v[4]) +
                     std::chrono::seconds(v[5]));
}

void add_server_commands(JsonApi& api, ServerCommandContext context) {
  const auto ctx = std::make_shared<const ServerCommandContext>(std::move(context));
  using A = JsonApi::Access;
  // `run` is a plain function pointer, so a lambda passed here must capture nothing; it gets the
  // context as its second parameter.
  const auto add = [&api, ctx](const char* name, A access, void (*run)(ApiCall&, const Context&)) {
    api.add_command(name, access, [ctx, run](ApiCall& call) { run(call, *ctx); });
  };
  // The one command here that runs without the access check.
  add("getserverinfo", A::open, getserverinfo);
  // Both spellings lead to the same answer.
  for (const char* name : {"getbd", "getdb"}) {
    add(name, A::checked, [](ApiCall& call, const Context& c) { answer(call, c.DBPath); });
  }
  for (const char* name : {"getbdpass", "getdbpass"}) add(name, A::checked, getdbpass);
  add("updatesms", A::checked, [](ApiCall& call, const Context& c) { ok_then(call, c.ntf_update); });
  add("filldevice", A::checked, [](ApiCall& call, const Context& c) { ok_then(call, c.filldevice); });
  add("firmware", A::checked, [](ApiCall& call, const Context& c) {
    answer(call, c.FirmwareRunning && c.FirmwareRunning() ? "yes" : "no");
  });
  // This command and the two after it give a fixed answer and start nothing.
  add("backupupdate", A::checked, [](ApiCall& call, const Context&) { answer(call, "ok"); });
  for (const char* name : {"checkload", "loaddata"}) {
    add(name, A::checked, [](ApiCall& call, const Context&) { answer(call, "error"); });
  }
  add("gettime", A::checked, gettime);
  add("getserverversion", A::checked,
      [](ApiCall& call, const Context& c) { answer(call, compact_version(c.ProgramVersion())); });
  add("tping", A::checked, tping);
  add("backup_now", A::checked, backup_now);
  add("startevnarch", A::checked, startevnarch);
  add("testsms", A::checked, testsms);
  add("syncrostat", A::checked, syncrostat);
}

}  // namespace orvalis::commands
