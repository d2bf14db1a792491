#pragma once
// The notification text builder TSMSThread: takes the jobs of NotifyJobs,
// waits out each rule's delay, applies the rule's schedule mode, has the
// templates filled and appends ntfmessage lines to SmsQueue and MailQueue,
// which the SMS and e-mail senders deliver. It ends on the stop job.
//
// ntfmessage: recipients|kind|text|person|time, kind "1" the key holder's own
// recipients, "2" the rule's fixed ones, "3" a test; a line break in the text
// is written as the four characters backslash r backslash n; time is twelve
// hex digits day month year-2000 hour minute second.
//
// Locks: NotifyJobsLock, SmsQueueLock and MailQueueLock are each taken alone
// for one read, removal or append, never two at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "controllers/protocol/packet.h"
#include "core/logs.h"
#include "core/notify_jobs.h"
#include "core/service_thread.h"
#include "core/string_list.h"
#include "events/notify_rules.h"
#include "events/notify_templates.h"

namespace orvalis {

class ZUDOZirove;

// True when the address cannot be used: empty after trimming; a blank, "?",
// "[", "]", "(", ")" or ":" anywhere; no "@", or the first "@" first or last;
// a second "@"; a domain of one character or less, without ".", or whose
// first "." is its first or last character.
bool emailinvalid(std::string_view address);

// A recipient list split into phone numbers and e-mail addresses: blanks and
// tabs removed, split at "," and at line breaks; an entry holding "|" or
// another control character is dropped, one with "@" is an address (dropped
// when emailinvalid), any other a phone number, taken as it is. Each list
// joined by ",", in the order given.
struct SplitRecipients {
  std::string sms;
  std::string mail;
};
SplitRecipients split_recipients(std::string_view recipients);

// One queue line; line breaks of `text` become the four characters \r\n, and
// a "|" in any field, or a line break outside the text, becomes a blank, so
// the line keeps its five fields across a restart.
std::string ntfmessage(std::string_view recipients, char kind, std::string_view text, std::string_view person,
                       std::string_view time_hex);

// Schedule mode `rgm` of a rule against the event's minute in the minute map
// of day pattern `fork` (384 hex digits; empty or any other length: none):
// modes 0 and 1 always send, 2 only inside the schedule, 3 only outside it,
// others send; without a minute map only mode 2 drops.
bool schedule_sends(int rgm, std::string_view fork, unsigned hour, unsigned minute);

struct SmsThreadDeps {
  NotifyJobQueue& jobs;
  StringList& SmsQueue;
  StringList& MailQueue;
  Logs& logs;
  NotifyConnect connect = {};
  LocalClock clock = {};
  // A pause that a stop cuts short; false when it was. Empty: a real pause.
  std::function<bool(const std::stop_token&, std::chrono::milliseconds)> pause = {};
};

class TSMSThread final : public ServiceThread {
 public:
  static constexpr std::chrono::milliseconds kTurnPause{100};
  static constexpr std::chrono::milliseconds kConnectRetry{5000};

  enum class Turn {
    stop,            // the stop job, or told to stop while waiting for the database
    idle,            // no job at the index, or a pass found only jobs not yet due
    not_due,         // a job waits for its delay; the next one is looked at at once
    processed_rule,  // a rule job was sent, or failed (logged)
    dropped,         // a rule job its schedule keeps back; the next turn follows at once
    processed_test,
  };

  explicit TSMSThread(SmsThreadDeps deps);
  ~TSMSThread() override;

  // One turn: looks at the job at the index and handles it. The thread pauses
  // kTurnPause after `idle` and `processed_rule`.
  Turn turn(const std::stop_token& stop);

 protected:
  void Execute(std::stop_token stop) override;

 private:
  Turn process_rule(const NotifyJob& job, const std::stop_token& stop);
  void process_test(const NotifyJob& job);
  // A connection, waiting kConnectRetry between tries; empty when told to stop.
  DbLease connect_retry(const std::stop_token& stop);
  // Whether the rule's schedule lets the job through; nothing when told to
  // stop while waiting for the database.
  std::optional<bool> schedule_allows(const NotifyJob& job, const std::stop_token& stop);
  bool pause(const std::stop_token& stop, std::chrono::milliseconds duration);

  SmsThreadDeps deps_;
  size_t index_ = 0;
};

// The service's TSMSThread: its NotifyJobs, queues, logs and connections.
std::unique_ptr<TSMSThread> make_sms_thread(ZUDOZirove& service);

}  // namespace orvalis
