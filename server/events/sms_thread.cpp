/*
 * Turns notification jobs into message lines on the SMS and mail queues. Execute calls turn in a
 * loop; turn looks at one job, passes over it while its delay runs, and otherwise removes it and
 * hands it to process_test or process_rule. A rule job goes through schedule_allows first, then
 * has its templates filled, and its recipients are split into phone numbers and addresses before
 * ntfmessage writes the lines. The position in the job list, index_, lasts from turn to turn and
 * returns to the front after a removal or a full pass. Waits for the database end early at a stop
 * request, which ends the thread.
 */
#include "events/sms_thread.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/helpers.h"
#include "core/service.h"

namespace orvalis {

namespace {

constexpr std::string_view kLineBreak = "\\r\\n";

// A character that would end a queue line or part its fields.
bool breaks_queue_line(char c) { return c == '|' || c == '\r' || c == '\n'; }

// Compared as unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not count as negative and
// fall under the 0x20 limit.
bool unusable_in_recipient(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '|' || u < 0x20 || u == 0x7F;
}

}  // namespace

// The trim serves the emptiness test alone: a leading or trailing blank still makes the address
// invalid through the character list below it.
bool emailinvalid(std::string_view address) {
  if (trim(address).empty()) return true;
  if (address.find_first_of(" ?[]():") != std::string_view::npos) return true;
  const size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at == address.size() - 1) return true;
  const std::string_view domain = address.substr(at + 1);
  if (domain.find('@') != std::string_view::npos || domain.size() <= 1) return true;
  const size_t dot = domain.find('.');
  return dot == std::string_view::npos || dot == 0 || dot == domain.size() - 1;
}

// Takes "12 34,\r\nu@d" apart as "1234,,,u@d": "1234" goes to sms, the empty entries are skipped,
// and "u@d" is dropped because its domain is a single character.
SplitRecipients split_recipients(std::string_view recipients) {
  SplitRecipients out;
  const auto add = [](std::string& list, std::string_view entry) {
    if (!list.empty()) list += ',';
    list += entry;
  };
  // Blanks and tabs go; a line break parts entries as a comma does (a list
  // typed one per line). An entry holding a "|" or another control character
  // could break its queue line and is no usable recipient: it is dropped.
  std::string compact;
  for (char c : recipients) {
    if (c == '\r' || c == '\n') {
      compact += ',';
    } else if (c != ' ' && c != '\t') {
      compact += c;
    }
  }
  // `rest` and each entry are views into `compact`, which must stay unchanged until the loop ends.
  std::string_view rest = compact;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    // Without a further comma the entry was the whole remainder, so an empty rest ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty() || std::any_of(entry.begin(), entry.end(), unusable_in_recipient)) continue;
    if (entry.find('@') == std::string_view::npos) {
      add(out.sms, entry);
    } else if (!emailinvalid(entry)) {
      add(out.mail, entry);
    }
  }
  return out;
}

// Fields are cleaned one by one and joined with bare "|" signs, so a reader can cut the line at
// every "|". The kind is written unchecked: callers must pass a plain character, as they do with
// '1', '2' and '3'.
std::string ntfmessage(std::string_view recipients, char kind, std::string_view text, std::string_view person,
                       std::string_view time_hex) {
  // One line per message and "|" between the fields: no field may hold a
  // line end or a "|". The text's line breaks are written as the four
  // characters \r\n; any other line end or "|" becomes a blank.
  const auto field = [](std::string& out, std::string_view value, bool text) {
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (text && (c == '\r' || c == '\n')) {
        // A CR LF pair is one break; without this skip it would be written as two.
        if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
        out += kLineBreak;
      } else {
        out += breaks_queue_line(c) ? ' ' : c;
      }
    }
  };
  std::string out;
  field(out, recipients, false);
  out += '|';
  out += kind;
  out += '|';
  field(out, text, true);
  out += '|';
  field(out, person, false);
  out += '|';
  field(out, time_hex, false);
  return out;
}

// The map holds 24 hours of 8 bytes, two hex digits each, which makes 384. For 08:13 the offset is
// 8 * 16 + 1 * 2 = 130, the byte for minutes 8 to 15; 13 % 8 is 5, so bit 2 is tested. A negative
// byte value counts as outside the schedule.
bool schedule_sends(int rgm, std::string_view fork, unsigned hour, unsigned minute) {
  if (rgm < 2) return true;
  if (fork.size() != 384 || hour > 23 || minute > 59) return rgm != 2;
  // One byte per eight minutes, the first minute in the top bit.
  const int b = hexpair_to_byte(fork.substr(hour * 16 + (minute / 8) * 2, 2));
  const bool inside = b >= 0 && ((b >> (7 - minute % 8)) & 1) != 0;
  if (rgm == 2) return inside;
  if (rgm == 3) return !inside;
  return true;
}

TSMSThread::TSMSThread(SmsThreadDeps deps) : ServiceThread("TSMSThread"), deps_(std::move(deps)) {}

// Stops and joins here, while deps_ and index_ still exist; the running Execute uses both, and
// they are gone by the time the base destructor runs.
TSMSThread::~TSMSThread() {
  Terminate();
  WaitFor();
}

// Turns that ended in not_due, dropped or processed_test are followed by the next without a pause,
// so turn itself must report idle once a pass has found nothing due.
void TSMSThread::Execute(std::stop_token stop) {
  deps_.logs.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  index_ = 0;
  while (!stop.stop_requested()) {
    const Turn t = turn(stop);
    if (t == Turn::stop) return;
    if ((t == Turn::idle || t == Turn::processed_rule) && !pause(stop, kTurnPause)) return;
  }
}

// Handles at most one job. With three waiting jobs, two turns give not_due and move index_ to 1
// and 2, and the third gives idle and sets it back to 0.
TSMSThread::Turn TSMSThread::turn(const std::stop_token& stop) {
  const NotifyJobQueue::At at = deps_.jobs.at(index_);
  if (!at.job) {
    index_ = 0;
    return Turn::idle;
  }
  const NotifyJob& job = *at.job;
  if (job.kind == NotifyJob::Kind::stop) return Turn::stop;

  if (job.kind == NotifyJob::Kind::test) {
    // Removed before it is handled, so a test that throws is logged once and not met again on the
    // next turn.
    deps_.jobs.remove(job.id);
    index_ = 0;
    try {
      process_test(job);
    } catch (...) {
      deps_.logs.MainLog("[TSMSThread] test notification dropped: " + failure_message(std::current_exception()));
    }
    return Turn::processed_test;
  }

  if (job.delay > 0) {
    // Seconds of the day: a job queued before midnight is due just after it.
    const int32_t diff = second_of_day(deps_.clock.now()) - job.queued_second;
    // The delay must be exceeded, not just reached: with a delay of 10 queued at second 100, the
    // job still waits at 110 and goes at 111. A negative difference means the day has changed.
    if (diff >= 0 && diff <= job.delay) {
      if (index_ + 1 >= at.count) {
        // A whole pass found nothing due: the caller pauses instead of
        // walking the list again at once.
        index_ = 0;
        return Turn::idle;
      }
      ++index_;
      return Turn::not_due;
    }
  }
  // Going back to the front lets earlier jobs, passed over while they waited, be looked at again
  // before later ones.
  deps_.jobs.remove(job.id);
  index_ = 0;
  // One job that cannot be handled must not end the notifications of all
  // later ones.
  try {
    return process_rule(job, stop);
  } catch (...) {
    deps_.logs.MainLog("[TSMSThread] notification dropped: " + failure_message(std::current_exception()) + " [" +
                       job.eventframe + "]");
    return Turn::processed_rule;
  }
}

// The schedule is asked first, so a job it holds back costs no template work. An empty result from
// either step means a stop, and no line is queued then.
TSMSThread::Turn TSMSThread::process_rule(const NotifyJob& job, const std::stop_token& stop) {
  const std::optional<bool> allowed = schedule_allows(job, stop);
  if (!allowed) return Turn::stop;
  if (!*allowed) return Turn::dropped;

  const std::optional<FilledTemplates> filled =
      fill_templates(job, {.connect_retry = [&] { return connect_retry(stop); },
                           .connect_once = [this] { return deps_.connect("TSMSThread"); }});
  if (!filled) return Turn::stop;

  // The two lists are split separately and not compared: a recipient in both gets one line of kind
  // '1' and one of kind '2'.
  const SplitRecipients fixed = split_recipients(job.master);
  const SplitRecipients own = split_recipients(filled->owner_recipients);
  // Cut from the event frame, so the lines carry the time of the event and not that of the
  // queueing.
  const std::string_view time = frame_chars(job.eventframe, 23, 12);
  if (!own.sms.empty()) deps_.SmsQueue.push_back(ntfmessage(own.sms, '1', filled->sms, filled->person, time));
  if (!fixed.sms.empty()) deps_.SmsQueue.push_back(ntfmessage(fixed.sms, '2', filled->sms, filled->person, time));
  if (!own.mail.empty()) deps_.MailQueue.push_back(ntfmessage(own.mail, '1', filled->mail, filled->person, time));
  if (!fixed.mail.empty()) {
    deps_.MailQueue.push_back(ntfmessage(fixed.mail, '2', filled->mail, filled->person, time));
  }
  return Turn::processed_rule;
}

// Tests skip delay, schedule and templates: the job's own text goes out with the present time, and
// "TEST" stands in the person field.
void TSMSThread::process_test(const NotifyJob& job) {
  const SplitRecipients to = split_recipients(job.recipients);
  const std::string now = time_hex(0, deps_.clock);
  if (!to.sms.empty()) deps_.SmsQueue.push_back(ntfmessage(to.sms, '3', job.text, "TEST", now));
  if (!to.mail.empty()) deps_.MailQueue.push_back(ntfmessage(to.mail, '3', job.text, "TEST", now));
}

// Modes below 2 and rules without a graph are decided without the database. Otherwise the graph's
// row for the event's year gives a pattern number for the day, and that pattern's minute map goes
// to schedule_sends.
std::optional<bool> TSMSThread::schedule_allows(const NotifyJob& job, const std::stop_token& stop) {
  using namespace std::chrono;
  if (job.rgm < 2) return true;
  if (job.graph.empty()) return job.rgm != 2;
  // The day and minute come from the event, so a rule's delay cannot move it into or out of the
  // schedule.
  const local_seconds time = notify_event_time(job.eventframe);
  const local_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};

  DbLease db = connect_retry(stop);
  if (!db) return std::nullopt;
  std::string fork;
  {
    Transaction tr(*db);
    Statement prost_q(tr, "SELECT prost FROM fb_gra_r WHERE id=:id AND vyear=:vyear");
    prost_q.set("id", job.graph);
    prost_q.set("vyear", static_cast<int32_t>(date.year()));
    prost_q.execute();
    // A missing row, like a text of the wrong length, leaves `fork` empty, which schedule_sends
    // treats as no map.
    const std::string prost = prost_q.fetch() ? prost_q.get_text(0) : std::string();
    // 12 * 31 * 2 digits make 744. For 5 March the offset is 2 * 62 + 4 * 2 = 132.
    if (prost.size() == 744) {
      // Twelve months of 31 days, one byte a day: the day's pattern number.
      const size_t at = (static_cast<unsigned>(date.month()) - 1) * 62 + (static_cast<unsigned>(date.day()) - 1) * 2;
      Statement fork_q(tr, "SELECT fork FROM fb_trg_r WHERE id2=:id2");
      fork_q.set("id2", hexpair_to_byte(std::string_view(prost).substr(at, 2)));
      fork_q.execute();
      if (fork_q.fetch()) fork = fork_q.get_text(0);
    }
    tr.commit();
  }
  // The block above has already ended the transaction and its statements, which work on this
  // connection and so must go before it.
  db.reset();
  return schedule_sends(job.rgm, fork, static_cast<unsigned>(clock.hours().count()),
                        static_cast<unsigned>(clock.minutes().count()));
}

// Tries without limit; an empty lease therefore means a stop, not a failed connection.
DbLease TSMSThread::connect_retry(const std::stop_token& stop) {
  for (;;) {
    if (DbLease db = deps_.connect("TSMSThread")) return db;
    if (!pause(stop, kConnectRetry)) return {};
  }
}

bool TSMSThread::pause(const std::stop_token& stop, std::chrono::milliseconds duration) {
  if (deps_.pause) return deps_.pause(stop, duration);
  return Pause(stop, duration);
}

// The clock and pause keep their defaults. Queues and logs are held by reference, so the service
// must outlive the thread.
std::unique_ptr<TSMSThread> make_sms_thread(ZUDOZirove& service) {
  return std::make_unique<TSMSThread>(SmsThreadDeps{
      .jobs = service.NotifyJobs,
      .SmsQueue = service.SmsQueue,
      .MailQueue = service.MailQueue,
      .logs = service.logs(),
      .connect = service_connect(service),
  });
}

}  // namespace orvalis
