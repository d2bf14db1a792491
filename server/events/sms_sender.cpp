/*
 * Takes SMS entries from a queue on a thread of its own and sends each to its recipients by GSM
 * modem, SMPP or HTTP. start reads the account once and settles the path; turn then takes one
 * queue line at a time, and deliver repeats attempts at one recipient until it is finished or past
 * the retry limit. Pauses go through wait, whose false result means the thread should end and is
 * passed up to Execute. The account is shared under a mutex and handed out as a copy.
 */
#include "events/sms_sender.h"

#include "events/notice_entry.h"
#include "events/sms_gateways.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "controllers/serial_port.h"
#include "core/fb.h"
#include "core/helpers.h"
#include "core/service.h"
#include "core/settings.h"

namespace orvalis {
namespace {

using namespace std::chrono;

const std::string kUnderline(63, '_');
const std::string kDoubleLine(63, '=');

}  // namespace

// Fields are recipients, kind, text, person and an optional time; "|" and line breaks both
// separate them. Further fields are ignored.
std::optional<SmsEntry> parse_sms_entry(std::string_view line) {
  std::vector<std::string_view> f;
  size_t from = 0;
  // Runs one step past the end so that the end closes the last field, even an empty one: "a|b|c|"
  // gives four fields.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != '|' && line[i] != '\r' && line[i] != '\n') continue;
    f.push_back(line.substr(from, i - from));
    // CR and LF together are one separator, not two with an empty field between them.
    if (i + 1 < line.size() && line[i] == '\r' && line[i + 1] == '\n') ++i;
    from = i + 1;
  }
  if (f.size() < 4) return std::nullopt;
  // The year 1900 stays as the event time when the fifth field is missing or holds no valid time.
  SmsEntry e{.recipients = std::string(f[0]),
             .kind = std::string(f[1]),
             .text = std::string(f[2]),
             .person = std::string(f[3]),
             .event_time = local_days(year(1900) / January / 1)};
  if (f.size() > 4) {
    const std::string_view t = f[4];
    int64_t v[6];
    // Each part is two hex digits, in the order day, month, year since 2000, hour, minute, second:
    // 0F0C18091E05 is 15 December 2024, 09:30:05. The min keeps the start inside a short text,
    // where substr would otherwise throw.
    for (size_t k = 0; k < 6; ++k) v[k] = hex_to_int64(t.substr(std::min(t.size(), k * 2), 2));
    const year_month_day date{year(static_cast<int>(2000 + v[2])), month(static_cast<unsigned>(v[1])),
                              day(static_cast<unsigned>(v[0]))};
    // The range tests guard against values that the casts above could have wrapped; date.ok() adds
    // what they miss, such as 31 February.
    const bool ok = v[0] >= 1 && v[1] >= 1 && v[1] <= 12 && v[2] >= 0 && date.ok() && v[3] >= 0 && v[3] < 24 &&
                    v[4] >= 0 && v[4] < 60 && v[5] >= 0 && v[5] < 60;
    if (ok) e.event_time = local_days(date) + hours(v[3]) + minutes(v[4]) + seconds(v[5]);
  }
  return e;
}

std::string_view sms_label(std::string_view kind) {
  if (kind == "2") return "M_SMS";
  if (kind == "3") return "T_SMS";
  return "SMS";
}

// Entries of kind "3" never expire, however old they are.
bool sms_expired(const SmsEntry& entry, local_seconds now, int32_t exptime) {
  return entry.kind != "3" && notice_expired(exptime, entry.event_time, now);
}

// Clamped before it is narrowed: 70000 becomes 65535, where a bare cast would give 4464, and -1
// becomes 0.
uint16_t sms_retry_limit(int32_t smserrortry) {
  return static_cast<uint16_t>(std::clamp<int32_t>(smserrortry, 0, 65535));
}

TSendSMSThread::TSendSMSThread(SendSmsDeps deps) : ServiceThread("TSendSMSThread"), deps_(std::move(deps)) {}

// The thread must be finished here, while the members Execute uses still exist; the base class
// destructor would run after they are gone.
TSendSMSThread::~TSendSMSThread() {
  Terminate();
  WaitFor();
}

// Returns a copy, so the caller can read it without holding the lock.
SmsAccount TSendSMSThread::account() const {
  std::lock_guard lock(account_mutex_);
  return account_;
}

void TSendSMSThread::Execute(std::stop_token stop) {
  deps_.logs.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  if (!start(stop)) return;
  while (!stop.stop_requested()) {
    const Turn t = turn(stop);
    if (t == Turn::stop) break;
    // After a dropped line the next one is taken at once; an idle or a sent turn is followed by
    // the pause.
    if (t != Turn::dropped && !wait(stop, kIdlePause)) break;
  }
  if (modem_) modem_->close();
}

bool TSendSMSThread::start(const std::stop_token& stop) {
  DbLease db;
  // Keeps trying until the database answers; only a wait that is cut short ends the start.
  while (!(db = deps_.connect("SendSMSThread"))) {
    if (!wait(stop, kConnectRetry)) return false;
  }
  SmsAccount account;
  {
    Transaction tr(*db);
    Statement q(tr, "SELECT act,usr,pas,sdr,smpp FROM Z_SMS_ASSISTENT WHERE act>0");
    q.execute();
    if (q.fetch()) {
      // Only the low byte is kept, as act is an 8-bit value.
      account.act = static_cast<uint8_t>(q.get_int64(0) & 0xFF);
      account.usr = q.get_text(1);
      account.pas = q.get_text(2);
      account.sdr = q.get_text(3);
      account.smpp = q.get_text(4);
    }
    tr.commit();
  }
  // The block above has already ended the statement and the transaction, which need the
  // connection, so the lease can go now. It is not held while the thread sends.
  db.reset();
  {
    std::lock_guard lock(account_mutex_);
    account_ = account;
  }
  retry_limit_ = sms_retry_limit(deps_.smserrortry);
  // Service 5 counts without a login or password, because its message text is the whole request.
  // Without an account row everything is empty and the modem is used.
  gateway_mode_ = !account.usr.empty() || !account.pas.empty() || account.act == 5;
  if (gateway_mode_) return true;

  // Neither a gateway nor a modem port: the false result ends the thread.
  if (deps_.gsm_port == 0) return false;
  const std::string name = "COM" + std::to_string(deps_.gsm_port);
  modem_ = std::make_unique<GsmModem>(GsmModem::Deps{.device = com_port_device(deps_.gsm_port, deps_.com_dir),
                                                      .port_name = name,
                                                      .speed = gsm_speed(deps_.gsmbr),
                                                      .log = [this](std::string_view l) { smslog(l); },
                                                      .now = deps_.clock.now});
  if (!open_modem(stop)) return false;
  smslog(kDoubleLine);
  smslog("[SMS][" + now_text() + "] MODEM READY on " + std::to_string(modem_->speed()));
  return true;
}

// A failed opening is followed by both pauses and another try, without a limit; a successful one
// by kOpenWait alone before the port is used.
bool TSendSMSThread::open_modem(const std::stop_token& stop) {
  for (;;) {
    const bool opened = modem_->open();
    if (!opened && !wait(stop, kOpenFailWait)) return false;
    if (!wait(stop, kOpenWait)) return false;
    if (opened) return true;
  }
}

TSendSMSThread::Turn TSendSMSThread::turn(const std::stop_token& stop) {
  // The line leaves the queue here, so an entry whose sending is interrupted is not taken up
  // again.
  const std::optional<std::string> line = deps_.SmsQueue.pop_front();
  if (!line || line->empty()) return Turn::idle;
  if (*line == "terminate") return Turn::stop;
  // A line without its text and person cannot be sent; the next one can.
  const std::optional<SmsEntry> entry = parse_sms_entry(*line);
  if (!entry) return Turn::dropped;
  if (sms_expired(*entry, floor<seconds>(deps_.wall.now()), deps_.exptime)) return Turn::dropped;

  const SmsAccount account = this->account();
  // Encoded once for all attempts; sms_gateway_request takes this text as the URL unchanged.
  const std::string text = account.act == 5 ? sms_url_encode_whole(entry->text) : entry->text;
  std::vector<std::string_view> recipients;
  const std::string_view all = entry->recipients;
  // Empty parts are kept: "100,,200" gives three recipients, and the empty one is then refused and
  // logged as an invalid number. The views point into `entry`, which outlives them.
  for (size_t from = 0;;) {
    const size_t comma = all.find(',', from);
    recipients.push_back(all.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  // The URL is the same for every recipient, so it is asked for just once, with the first
  // recipient in the log lines.
  if (account.act == 5) {
    if (all.empty()) recipients.clear();
    recipients.resize(std::min<size_t>(recipients.size(), 1));
  }
  const std::string_view label = sms_label(entry->kind);
  for (std::string_view recipient : recipients) {
    if (!phonevalid(recipient)) {
      smslog("[" + std::string(label) + "][" + now_text() + "]  Invalid phone number: " + std::string(recipient));
      continue;
    }
    if (!deliver(*entry, recipient, text, stop)) return Turn::stop;
  }
  return Turn::sent;
}

// Returns true once the recipient is finished, delivered or not, and false only when the thread
// should stop.
bool TSendSMSThread::deliver(const SmsEntry& entry, std::string_view recipient, std::string_view text,
                             const std::stop_token& stop) {
  const SmsAccount account = this->account();
  const std::string event_time = notice_time_text(entry.event_time);
  // Only a modem text is cut to 70 code units; the other paths get it whole. `cut` and
  // `event_time` are locals because the attempt holds mere views of them.
  const std::string cut = modem_ && account.act != 13 ? smstextcut(text) : std::string(text);
  const SmsAttempt attempt{.label = sms_label(entry.kind),
                           .person = entry.person,
                           .recipient = recipient,
                           .text = cut,
                           .event_time = event_time};
  // A missing counter is replaced by an empty function, since calling an empty std::function
  // throws.
  const SmsPathContext ctx{.log = [this](std::string_view l) { smslog(l); },
                           .now_text = [this] { return now_text(); },
                           .count_sent = deps_.count_sent ? deps_.count_sent : [] {},
                           .stop = stop};
  // 32 bits: the counter can never wrap below a 16-bit limit.
  uint32_t attempts = 0;
  // Lives across the attempts: a failed modem send sets it, and the next attempt restarts the
  // modem first.
  bool restart = false;
  while (!stop.stop_requested()) {
    // Counted before the limit is tested, so a limit of 3 allows four attempts and a limit of 0
    // still allows one.
    ++attempts;
    SmsAttemptEnd end;
    if (account.act == 13) {
      end = smpp_attempt(account, attempt, ctx, deps_.smpp);
    } else if (gateway_mode_) {
      end = deps_.http_attempt ? deps_.http_attempt(account, attempt, ctx) : SmsAttemptEnd::given_up;
    } else {
      end = modem_attempt(attempt, restart, stop);
    }
    if (end != SmsAttemptEnd::failed) return true;
    // A recipient that keeps failing is given up once past the limit, on
    // every path, so that later messages go out.
    if (attempts > retry_limit_) return true;
    if (!wait(stop, restart ? kModemRestartWait : kRetryWait)) return false;
  }
  return false;
}

SmsAttemptEnd TSendSMSThread::modem_attempt(const SmsAttempt& attempt, bool& restart, const std::stop_token& stop) {
  const std::string label(attempt.label);
  // A function rather than a string, so each line gets the time at which it is written.
  const auto prefix = [&] { return "[" + label + "][" + now_text() + "] "; };
  if (restart) {
    modem_->close();
    // Fails only when a wait is cut short; `restart` then stays set.
    if (!wait(stop, kModemRestartWait) || !open_modem(stop)) return SmsAttemptEnd::failed;
    smslog(prefix() + "RESTART");
    restart = false;
  }
  smslog(kUnderline);
  smslog(prefix() + "START (" + std::string(attempt.person) + " on " + std::string(attempt.recipient) + ")");
  // A port that does not open ends this recipient without a retry; the next recipient tries to
  // open it again.
  if (!modem_->is_open() && !modem_->open()) {
    smslog(prefix() + "Cannot open port " + modem_->port_name());
    return SmsAttemptEnd::given_up;
  }
  if (!modem_->send(attempt.recipient, attempt.text, prefix, stop)) {
    restart = true;
    return SmsAttemptEnd::failed;
  }
  smslog(prefix() + "SUCCESS!");
  if (deps_.count_sent) deps_.count_sent();
  (void)wait(stop, kIdlePause);
  return SmsAttemptEnd::delivered;
}

// A sleep function in the deps replaces the real pause, so time can be controlled from outside.
bool TSendSMSThread::wait(const std::stop_token& stop, milliseconds duration) {
  if (deps_.clock.sleep) return deps_.clock.sleep(stop, duration);
  return Pause(stop, duration);
}

std::string TSendSMSThread::now_text() const { return notice_time_text(floor<seconds>(deps_.wall.now())); }

std::unique_ptr<TSendSMSThread> make_send_sms_thread(ZUDOZirove& service, SmsHttpAttempt http_attempt) {
  const IniFile& ini = service.settings_ini();
  return std::make_unique<TSendSMSThread>(SendSmsDeps{
      .SmsQueue = service.SmsQueue,
      .logs = service.logs(),
      .connect = service_connect(service),
      .count_sent =
          [&service] {
            // The count is shared with other users of the service, so it changes only under their
            // common lock. The lambda holds a reference: the service must outlive the thread.
            std::lock_guard lock(service.SharedStateLock);
            ++service.SmsSentCount;
          },
      .exptime = read_notice_exptime(ini),
      .smserrortry = read_sms_error_try(ini),
      .gsmbr = read_gsm_baud_rate(ini),
      .gsm_port = service.GsmComPort,
      .com_dir = service.settings().ComDir,
      .http_attempt = std::move(http_attempt),
  });
}

}  // namespace orvalis
