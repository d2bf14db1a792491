#pragma once
// The e-mail sender TSendMailThread: takes the messages of MailQueue one at a
// time and sends each to its recipients in order, one SMTP session per
// recipient and attempt, with the account of FB_EML read afresh for every
// attempt (the settings page changes it while the service runs). Failed
// attempts are repeated kAttemptPause apart until `attempts` is reached.
// Every attempt and its end are lines of mail_notifications.log.
//
// A stop ends the thread within one step of a session; the recipients of the
// message in hand that are neither delivered nor given up go back to the
// front of MailQueue, so the stop saves them with the rest of the queue.
//
// Locks: MailQueueLock (inside MailQueue) is held only to take or put back
// one entry; the sent counter's lock only to raise it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "controllers/protocol/packet.h"
#include "core/logs.h"
#include "core/service.h"
#include "core/service_thread.h"
#include "core/string_list.h"
#include "events/notice_entry.h"
#include "events/notify_rules.h"

namespace orvalis {

struct SendMailDeps {
  StringList& MailQueue;
  Logs& logs;
  NotifyConnect connect = {};
  std::function<void()> count_sent = {};  // EmailSentCount + 1
  int32_t exptime = -1;                   // [notice] exptime, minutes; -1 never
  int32_t attempts = 60;                  // [mail] attempts
  // [mail] allowselfsigned: any server certificate is taken.
  bool allow_self_signed = false;
  std::string trust_file = {};  // trusted authorities; empty: the system's store
  std::chrono::milliseconds smtp_step_limit{std::chrono::minutes(5)};
  LocalClock clock = {};
  // A pause that a stop cuts short; false when it did. Empty: a real pause.
  std::function<bool(const std::stop_token&, std::chrono::milliseconds)> pause = {};
};

class TSendMailThread final : public ServiceThread {
 public:
  static constexpr std::chrono::milliseconds kIdlePause{500};
  static constexpr std::chrono::milliseconds kConnectRetry{5000};
  static constexpr std::chrono::milliseconds kAccountRetry{3000};
  static constexpr std::chrono::milliseconds kAttemptPause{10000};
  static constexpr std::string_view kSubject = "СКУД уведомление";

  enum class Turn {
    idle,  // the queue was empty (or held an empty entry): the thread pauses kIdlePause
    done,  // an entry was sent, given up or dropped as expired
    stop,  // the "terminate" entry, or the stop request in the middle of an entry
  };

  explicit TSendMailThread(SendMailDeps deps);
  ~TSendMailThread() override;

  // Takes one entry of MailQueue and serves all its recipients.
  Turn turn(const std::stop_token& stop);

 protected:
  void Execute(std::stop_token stop) override;

 private:
  enum class Attempt { delivered, failed, stopped };

  Attempt attempt(const NoticeEntry& entry, std::string_view label, std::string_view text,
                  const std::string& recipient, int n, const std::stop_token& stop);
  // The account of FB_EML (port 0 when it has no row); none when told to
  // stop while waiting for the database.
  std::optional<SmtpAccount> read_account(const std::stop_token& stop);
  std::string now_text() const;
  bool pause(const std::stop_token& stop, std::chrono::milliseconds duration);

  SendMailDeps deps_;
};

// The service's TSendMailThread: its MailQueue, logs, connections, counter
// and settings.
std::unique_ptr<TSendMailThread> make_send_mail_thread(ZUDOZirove& service);

}  // namespace orvalis
