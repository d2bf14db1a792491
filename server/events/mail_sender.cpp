/*
 * Delivers queued notifications by e-mail on a thread of its own. Execute calls turn over and
 * over; turn takes one entry from the queue, parses it, drops it when expired, and otherwise runs
 * attempt for one recipient after another until each is delivered or given up. An attempt reads
 * the account from the database, builds the message and holds an SMTP session. Waits go through
 * pause, where false means a stop; inside an entry this reaches turn, which puts the unserved rest
 * back into the queue.
 */
#include "events/mail_sender.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "events/mail_message.h"
#include "events/sms_delivery.h"
#include "events/smtp_client.h"

namespace orvalis {

namespace {

// Kind "2" is logged as M_MAIL, "3" as T_MAIL and anything else, an empty kind included, as MAIL.
// The results are literals, so the view does not depend on the entry.
std::string_view mail_label(std::string_view kind) {
  if (kind == "2") return "M_MAIL";
  if (kind == "3") return "T_MAIL";
  return "MAIL";
}

std::string switch_digit(bool on) { return on ? "1" : "0"; }

// The entry again with only the recipients from `from` on: the rest of the
// line after the recipients is kept as it came.
std::string remaining_entry(std::string_view line, const std::vector<std::string>& recipients, size_t from) {
  // With recipients a, b, c and from = 1, the line "a,b,c|2|text" becomes "b,c|2|text", so those
  // already served get no second message when the entry is taken again.
  std::string out;
  for (size_t i = from; i < recipients.size(); ++i) {
    if (i > from) out += ',';
    out += recipients[i];
  }
  // The recipients end where parse_notice_entry cuts its first field, at "|", CR or LF, so both
  // must use the same separators.
  const size_t end = line.find_first_of("|\r\n");
  if (end != std::string_view::npos) out += line.substr(end);
  return out;
}

}  // namespace

TSendMailThread::TSendMailThread(SendMailDeps deps) : ServiceThread("TSendMailThread"), deps_(std::move(deps)) {}

// The thread has to be joined here: it works on deps_, which is destroyed right after this body.
TSendMailThread::~TSendMailThread() {
  Terminate();
  WaitFor();
}

void TSendMailThread::Execute(std::stop_token stop) {
  deps_.logs.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  while (!stop.stop_requested()) {
    const Turn t = turn(stop);
    if (t == Turn::stop) return;
    // Only an idle turn waits. After a finished entry the next one is taken at once.
    if (t == Turn::idle && !pause(stop, kIdlePause)) return;
  }
}

TSendMailThread::Turn TSendMailThread::turn(const std::stop_token& stop) {
  const std::optional<std::string> line = deps_.MailQueue.pop_front();
  if (!line || line->empty()) return Turn::idle;
  // This entry is consumed, not put back, and ends Execute even without a stop request.
  if (*line == "terminate") return Turn::stop;

  const NoticeEntry entry = parse_notice_entry(*line);
  // An expired entry is dropped whole, before any recipient is tried. The age is not checked again
  // between attempts, so an entry once begun can run on past exptime.
  if (notice_expired(deps_.exptime, entry.time, floor<std::chrono::seconds>(deps_.clock.now()))) return Turn::done;

  const std::string_view label = mail_label(entry.kind);
  const std::string text = notice_text_lines(entry.text);
  const std::vector<std::string> recipients = notice_recipients(entry.recipients);
  for (size_t i = 0; i < recipients.size(); ++i) {
    // n counts the attempts for this recipient alone; it starts at 1 again for the next one, and
    // also when an entry put back is taken later.
    for (int n = 1;;) {
      const Attempt a = attempt(entry, label, text, recipients[i], n, stop);
      if (a == Attempt::delivered) break;
      // A stop during the pause puts this recipient back too, since i has not moved on yet.
      if (a == Attempt::stopped || !pause(stop, kAttemptPause)) {
        // Not finished: back to the front, so the stop saves it.
        deps_.MailQueue.push_front(remaining_entry(*line, recipients, i));
        return Turn::stop;
      }
      if (++n >= deps_.attempts) break;
    }
  }
  return Turn::done;
}

TSendMailThread::Attempt TSendMailThread::attempt(const NoticeEntry& entry, std::string_view label,
                                                  std::string_view text, const std::string& recipient, int n,
                                                  const std::stop_token& stop) {
  const std::optional<SmtpAccount> account = read_account(stop);
  if (!account) return Attempt::stopped;
  // read_account gives port 0 when the table has no row. Such an attempt fails before its first
  // log line, yet it counts and is followed by the usual pause.
  if (account->SmtpPort == 0 || account->SmtpServer.empty()) return Attempt::failed;

  const std::string head = "[" + std::string(label) + "][";
  const auto log = [&](std::string_view what) { deps_.logs.tomaillog(head + now_text() + "] " + std::string(what)); };
  deps_.logs.tomaillog(std::string(63, '_'));
  log("START [" + entry.person + ";" + recipient + ";" + notice_time_text(entry.time) + "](" + std::to_string(n) +
      ")");
  // The length is taken in UTF-16 units, not bytes: 150 Cyrillic letters are 300 bytes of UTF-8
  // and are still logged.
  if (utf16_length(text) < 200) deps_.logs.tomaillog(text);

  SmtpClient smtp({.host = account->SmtpServer,
                   .port = std::to_string(account->SmtpPort),
                   .user = account->SmtpUser,
                   .password = account->SmtpPass,
                   .auto_tls = account->SmtpAutoTLS,
                   .full_ssl = account->SmtpFullSSL,
                   .allow_self_signed = deps_.allow_self_signed,
                   .trust_file = deps_.trust_file,
                   .step_limit = deps_.smtp_step_limit},
                  stop);
  // A relay that takes mail without authentication is served when the
  // account names no user.
  const auto logged_in = [&] { return smtp.login() && (smtp.auth_done() || account->SmtpUser.empty()); };
  // An exception, such as MailAddressError for an unusable address, becomes a failed attempt and
  // is repeated like a network failure instead of ending the thread.
  try {
    const std::string message = build_mail_message({.from = account->SmtpFrom,
                                                     .to = recipient,
                                                     .subject = std::string(kSubject),
                                                     .text = std::string(text),
                                                     .date = deps_.clock.wall(),
                                                     .utc_offset = deps_.clock.utc_offset(deps_.clock.wall())});
    if (logged_in()) {
      bool delivered = false;
      // The recipient's refusal shows in the refused DATA.
      if (smtp.mail_from(account->SmtpFrom, message.size())) {
        (void)smtp.rcpt_to(recipient);
        delivered = smtp.data(message);
      }
      if (delivered) {
        log("SUCCESS!");
        if (deps_.count_sent) deps_.count_sent();
      } else {
        log("Emails error occurred");
      }
      smtp.quit();
      return delivered ? Attempt::delivered : Attempt::failed;
    }
    smtp.quit();
    // A second log-in tells a server out of reach from a refused log-in.
    const std::string where = account->SmtpServer + ":" + std::to_string(account->SmtpPort) +
                              " [AutoTLS=" + switch_digit(account->SmtpAutoTLS) +
                              "][FullSSL=" + switch_digit(account->SmtpFullSSL) + "]";
    // Even when this log-in succeeds the attempt stays failed: neither branch logs, and the
    // message waits for the next attempt.
    if (!smtp.login()) {
      log("Unable to connect to server " + where + smtp.last_reply());
    } else if (!smtp.auth_done() && !account->SmtpUser.empty()) {
      log("Unable to login to server " + where + smtp.last_reply());
    }
    smtp.quit();
  } catch (...) {
    log("SMTP send message error: " + failure_message(std::current_exception()));
    smtp.quit();
  }
  return Attempt::failed;
}

// Loops until it has an answer or a stop. A missing connection is retried after kConnectRetry and
// a failed read after kAccountRetry, so a database outage uses up no attempts.
std::optional<SmtpAccount> TSendMailThread::read_account(const std::stop_token& stop) {
  for (;;) {
    DbLease db = deps_.connect("SendMailThread");
    if (!db) {
      if (!pause(stop, kConnectRetry)) return std::nullopt;
      continue;
    }
    try {
      std::optional<SmtpAccount> account = read_fb_eml(*db);
      db.reset();
      if (account) return account;
      // Port 0 stands for "no account" and must stay distinct from nullopt, which attempt takes as
      // a stop.
      SmtpAccount none;
      none.SmtpPort = 0;
      return none;
    } catch (...) {
      // The connection is given back before the pause, not held through it.
      db.reset();
      if (!pause(stop, kAccountRetry)) return std::nullopt;
    }
  }
}

std::string TSendMailThread::now_text() const {
  return notice_time_text(floor<std::chrono::seconds>(deps_.clock.now()));
}

bool TSendMailThread::pause(const std::stop_token& stop, std::chrono::milliseconds duration) {
  if (deps_.pause) return deps_.pause(stop, duration);
  return Pause(stop, duration);
}

std::unique_ptr<TSendMailThread> make_send_mail_thread(ZUDOZirove& service) {
  // The thread keeps references to the service's queue and logs, and its callbacks capture the
  // service, so the service must outlive it.
  return std::make_unique<TSendMailThread>(SendMailDeps{
      .MailQueue = service.MailQueue,
      .logs = service.logs(),
      .connect = service_connect(service),
      .count_sent =
          [&service] {
            std::lock_guard lock(service.SharedStateLock);
            ++service.EmailSentCount;
          },
      .exptime = service.settings().NoticeExpTime,
      .attempts = read_mail_attempts(service.settings_ini()),
      .allow_self_signed = read_mail_allow_self_signed(service.settings_ini()),
  });
}

}  // namespace orvalis
