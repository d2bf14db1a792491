#pragma once
// The SMS sender TSendSMSThread: takes the entries of SmsQueue one at a time
// and sends each text to each of its recipients over the path the SMS
// account names (the first row of Z_SMS_ASSISTENT with act > 0, read once at
// start): a GSM modem on a serial port, an SMPP centre (act 13) or an HTTP
// gateway service (a login or password set, or act 5). Failed attempts are
// repeated under one retry rule for all paths; an entry older than exptime
// minutes is dropped. It ends at the stop request or on the entry
// "terminate". An entry taken from the queue is not put back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "controllers/protocol/packet.h"
#include "core/logs.h"
#include "core/service_thread.h"
#include "core/string_list.h"
#include "events/gsm_modem.h"
#include "events/notify_rules.h"
#include "events/sms_delivery.h"
#include "events/smpp_client.h"

namespace orvalis {

class ZUDOZirove;

// One queue line read as its fields: recipients|kind|text|person|time, cut
// at every "|" and every line break. The time is twelve hex digits, day
// month year-2000 hour minute second; without it, or when it names no valid
// moment, 1900-01-01 00:00:00. Nothing for a line of fewer than four fields.
struct SmsEntry {
  std::string recipients = {};
  std::string kind = {};
  std::string text = {};
  std::string person = {};
  std::chrono::local_seconds event_time = {};
};
std::optional<SmsEntry> parse_sms_entry(std::string_view line);

// "M_SMS" for kind "2", "T_SMS" for "3", "SMS" for any other.
std::string_view sms_label(std::string_view kind);

// True when the entry is to be dropped unsent: not a test (kind "3"),
// exptime 0 or more, and more whole minutes than exptime between now and
// the event, either way round.
bool sms_expired(const SmsEntry& entry, std::chrono::local_seconds now, int32_t exptime);

// [main] smserrortry as a retry limit: clamped to 0..65535.
uint16_t sms_retry_limit(int32_t smserrortry);


using SmsHttpAttempt = std::function<SmsAttemptEnd(const SmsAccount&, const SmsAttempt&, const SmsPathContext&)>;

// What the sender is given; the service's are made by make_send_sms_thread.
struct SendSmsDeps {
  StringList& SmsQueue;
  Logs& logs;
  NotifyConnect connect;                 // a private connection for the account
  std::function<void()> count_sent;      // SmsSentCount + 1
  int32_t exptime = -1;                  // [notice] exptime
  int32_t smserrortry = 65500;           // [main] smserrortry
  int32_t gsmbr = 115200;                // [main] GSMBR
  uint16_t gsm_port = 0;                 // [main] GSMPort; 0 none
  std::filesystem::path com_dir = "/dev";
  LocalClock wall = {};                  // expiry and the log's times
  ThreadClock clock = {};                // waits and the modem's time limits
  // The HTTP gateway services' attempt; none: such a recipient is given up.
  SmsHttpAttempt http_attempt = {};
  SmppOptions smpp = {};
};

class TSendSMSThread final : public ServiceThread {
 public:
  static constexpr std::chrono::milliseconds kIdlePause{500};
  static constexpr std::chrono::milliseconds kConnectRetry{5000};
  static constexpr std::chrono::milliseconds kRetryWait{10000};
  static constexpr std::chrono::milliseconds kModemRestartWait{5000};
  static constexpr std::chrono::milliseconds kOpenFailWait{7000};
  static constexpr std::chrono::milliseconds kOpenWait{3000};

  explicit TSendSMSThread(SendSmsDeps deps);
  ~TSendSMSThread() override;

  // The account as read at start (for tests and the status pages).
  SmsAccount account() const;

 protected:
  void Execute(std::stop_token stop) override;

 private:
  enum class Turn { stop, idle, dropped, sent };
  // Start: the account, then the modem out of gateway mode. False when the
  // thread is to end.
  bool start(const std::stop_token& stop);
  Turn turn(const std::stop_token& stop);
  // Attempts at one recipient until it is finished; false at the stop.
  bool deliver(const SmsEntry& entry, std::string_view recipient, std::string_view text, const std::stop_token& stop);
  SmsAttemptEnd modem_attempt(const SmsAttempt& attempt, bool& restart, const std::stop_token& stop);
  // Opens the modem, waiting kOpenFailWait after a failure and kOpenWait
  // after every try, until it is open; false at the stop.
  bool open_modem(const std::stop_token& stop);
  bool wait(const std::stop_token& stop, std::chrono::milliseconds duration);
  std::string now_text() const;
  void smslog(std::string_view line) { deps_.logs.tosmslog(line); }

  SendSmsDeps deps_;
  mutable std::mutex account_mutex_;
  SmsAccount account_;
  bool gateway_mode_ = false;
  uint16_t retry_limit_ = 65500;
  std::unique_ptr<GsmModem> modem_;
};

// The service's sender: its queue, logs, connections and settings, and the
// HTTP gateway services' attempt.
std::unique_ptr<TSendSMSThread> make_send_sms_thread(ZUDOZirove& service, SmsHttpAttempt http_attempt = {});

}  // namespace orvalis
