// The SMS sender thread on the real database's account: the retry rule and
// expiry over a scripted gateway path, the SMPP path to a fake centre, and
// the GSM modem path to a fake modem on a pseudo-terminal, with virtual time.
#include "events/sms_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "fake_gsm_modem.h"
#include "fake_smpp_centre.h"
#include "notify_test_fixtures.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using notify_test::local;
using notify_test::TestClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeGsmModem;
using testing::FakeSmppCentre;

// 15.05.2024 10:00:00, the fixture's wall clock, as a queue line's time.
constexpr const char* kNowHex = "0F05180A0000";
// The same moment as kNowHex (0F 05 18 0A 00 00 is 15, 5, 24, 10:00:00), in the form the log uses.
// Entries stamped with it have an age of zero.
constexpr const char* kNow = "15.05.2024 10:00:00";

// One gateway attempt as the scripted path saw it. The strings are copies, since tests read them
// after the sender thread has finished.
struct Call {
  std::string recipient, text, label;
};

// Runs a real TSendSMSThread against the members below: deps() wires them in, run() feeds the
// queue and waits for the thread, and the checks then read what was recorded. calls_ has no lock
// because the sender thread fills it and tests look at it only after run() returns.
class SmsSender : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    Attachment db = installation_->main();
    // The account decides which path the sender takes, so a row left by another test would change
    // the result. Tests that add no row get the modem path.
    db.autocommit("DELETE FROM z_sms_assistent");
  }

  void account(int act, const std::string& usr, const std::string& pas, const std::string& smpp = "") {
    Attachment db = installation_->main();
    db.autocommit("INSERT INTO z_sms_assistent (act,usr,pas,sdr,smpp) VALUES (:act,:usr,:pas,'Orv',:smpp)",
                  {{"act", int64_t{act}}, {"usr", usr}, {"pas", pas}, {"smpp", smpp}});
  }

  // Each call builds a fresh set that still points at this fixture's state through the captured
  // this. The queue has to be shared as well: run() fills queue_ after the deps were made.
  // gsm_port is left at its default here; modem_deps() sets it.
  SendSmsDeps deps() {
    return SendSmsDeps{
        .SmsQueue = queue_,
        .logs = logs_,
        .connect = [](std::string_view) { return DbLease(new Attachment(installation_->main()), DbRelease{}); },
        .count_sent = [this] { ++sent_; },
        .com_dir = dir_.path(),
        .wall = wall_.clock(),
        .clock = ThreadClock{.now = [this] { return std::chrono::steady_clock::time_point(offset_.load() * 1ms); },
                             .sleep =
                                 [this](const std::stop_token& stop, std::chrono::milliseconds d) {
                                   // The pause is recorded and returns at once without moving
                                   // offset_, so retries cost no real time, and a reply limit runs
                                   // out only when a test calls let_time_pass(). The result is
                                   // false once a stop has been requested.
                                   std::lock_guard lock(waits_mutex_);
                                   waits_.push_back(d.count());
                                   return !stop.stop_requested();
                                 }},
        .http_attempt =
            [this](const SmsAccount&, const SmsAttempt& a, const SmsPathContext& ctx) {
              // An attempt is recorded before its outcome is chosen, so refused ones appear in
              // calls_ too. Only a delivered one raises sent_.
              calls_.push_back({std::string(a.recipient), std::string(a.text), std::string(a.label)});
              if (a.recipient == refused_) return SmsAttemptEnd::failed;
              ctx.count_sent();
              return SmsAttemptEnd::delivered;
            },
    };
  }

  // Runs the sender over the queue, which ends in "terminate".
  void run(SendSmsDeps d, std::vector<std::string> entries) {
    // The queue is filled before the thread starts, so this needs no lock. The closing "terminate"
    // lets the thread finish by itself after the real entries; without it WaitFor could run to its
    // 120 s of real time.
    for (auto& e : entries) queue_.push_back(std::move(e));
    queue_.push_back("terminate");
    TSendSMSThread t(std::move(d));
    t.Start();
    ASSERT_TRUE(t.WaitFor(120s));
  }

  // Splits the log at CR LF. A log that was never written reads as empty and gives no lines, which
  // is how tests check that nothing was logged.
  std::vector<std::string> smslog() const {
    const std::string text = read_file_bytes(dir_.path() / "sms_notifications.log").value_or("");
    std::vector<std::string> lines;
    for (size_t from = 0; from < text.size();) {
      const size_t end = text.find("\r\n", from);
      // For a last line without CR LF, end is npos; the count is then far too large and substr
      // stops at the end of the text.
      lines.push_back(text.substr(from, end - from));
      from = end == std::string::npos ? text.size() : end + 2;
    }
    return lines;
  }
  // The sender's own lines, without what the modem sent.
  std::vector<std::string> sender_lines() const {
    std::vector<std::string> out;
    for (const std::string& l : smslog()) {
      // The sender's lines start with a label in brackets or are rulers of '=' or '_'. Modem
      // replies such as "+CMGS: 1" or "OK" start otherwise and are left out, as are empty lines.
      if (!l.empty() && (l[0] == '[' || l[0] == '=' || l[0] == '_')) out.push_back(l);
    }
    return out;
  }
  // Counts pauses of exactly this length, which tells the 10000 ms retry pause from the 500 ms
  // pause between entries.
  size_t waits_of(int64_t ms) const {
    std::lock_guard lock(waits_mutex_);
    return static_cast<size_t>(std::count(waits_.begin(), waits_.end(), ms));
  }
  // Moves virtual time on by more than any reply limit.
  void let_time_pass() { offset_ += 20000; }

  // dir_ must stay ahead of logs_: members are initialised in this order, and logs_ takes its path
  // from dir_.
  TempDir dir_;
  Logs logs_{dir_.path(), false, false};
  StringList queue_;
  TestClock wall_{local(2024, 5, 15, 10, 0, 0)};
  // Virtual milliseconds behind the steady clock. Atomic because a modem script moves it on while
  // the sender thread reads the time.
  std::atomic<int64_t> offset_{0};
  // Mutable so that the const waits_of() can lock it.
  mutable std::mutex waits_mutex_;
  std::vector<int64_t> waits_;
  std::vector<Call> calls_;
  std::string refused_;
  std::atomic<uint32_t> sent_{0};
};

TEST_F(SmsSender, ARefusedRecipientIsGivenUpAfterTheLimitAndLaterMessagesGoOut) {
  account(1, "login", "");
  refused_ = "+7900";
  SendSmsDeps d = deps();
  // A limit of 2 allows two retries after the first failure, so +7900 is tried three times. The
  // malformed number between the two good ones is logged without an attempt and does not hold up
  // +7901.
  d.smserrortry = 2;
  run(std::move(d), {std::string("+7900,bad number,+7901|2|one|P|") + kNowHex, std::string("+7902|1|two|P|") + kNowHex});
  std::vector<std::string> got;
  for (const Call& c : calls_) got.push_back(c.recipient + " " + c.text + " " + c.label);
  EXPECT_THAT(got, ElementsAre("+7900 one M_SMS", "+7900 one M_SMS", "+7900 one M_SMS", "+7901 one M_SMS",
                               "+7902 two SMS"));
  // One pause before each of the two retries, and none after the third failure, when the recipient
  // is given up.
  EXPECT_EQ(waits_of(10000), 2u);
  EXPECT_EQ(sent_, 2u);
  EXPECT_THAT(smslog(), ElementsAre(std::string("[M_SMS][") + kNow + "]  Invalid phone number: bad number"));
}

TEST_F(SmsSender, ALimitAbove16BitsIsClampedAndTheCounterDoesNotWrap) {
  // 70000 acts as 65535: the 65536th failure gives the recipient up.
  account(1, "login", "");
  refused_ = "+7900";
  SendSmsDeps d = deps();
  d.smserrortry = 70000;
  run(std::move(d), {std::string("+7900,+7901|1|t|P|") + kNowHex});
  // 65536 failed attempts for +7900 plus one delivery to +7901. A 16-bit counter would be back at
  // 0 on the 65536th failure and would never pass the limit.
  ASSERT_EQ(calls_.size(), 65537u);
  EXPECT_EQ(calls_.back().recipient, "+7901");
}

TEST_F(SmsSender, OldEntriesAreDroppedSilentlyAndTestsNeverExpire) {
  account(1, "login", "");
  SendSmsDeps d = deps();
  d.exptime = 10;
  // The wall clock says 10:00:00. 09:49:00 is 11 whole minutes back and is dropped; 09:49:01 is 10
  // min 59 s, counts as 10 and goes out. The entry without a time is dated 1900 and is dropped,
  // and the day-old one survives through its kind 3.
  run(std::move(d), {
                        "+7900|2|eleven minutes|P|0F0518093100",  // 09:49:00
                        "+7901|1|ten fifty-nine|P|0F0518093101",   // 09:49:01
                        "+7902|3|a day old|TEST|0E05180A0000",
                        "+7903|1|no time|P",
                        "+7904|1",  // no text: nothing to send
                    });
  std::vector<std::string> got;
  for (const Call& c : calls_) got.push_back(c.recipient + " " + c.text);
  EXPECT_THAT(got, ElementsAre("+7901 ten fifty-nine", "+7902 a day old"));
  EXPECT_EQ(smslog(), std::vector<std::string>{});
  // A pause after each sent entry, none after a dropped one.
  EXPECT_EQ(waits_of(500), 2u);
}

TEST_F(SmsSender, ServiceFiveGetsItsUrlEscapedAndOnlyTheFirstRecipient) {
  account(5, "", "");
  // For this account the text itself is the URL, so its space must become %20. The second entry
  // names no recipient and leads to no attempt.
  run(deps(), {"+7900,+7901|1|http://gw.example/send?t=a b|P|" + std::string(kNowHex), "|1|http://gw.example/x|P|"});
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].recipient, "+7900");
  EXPECT_EQ(calls_[0].text, "http://gw.example/send?t=a%20b");
}

TEST_F(SmsSender, SmppAccountSendsBindSubmitAndUnbindToTheCentre) {
  // The command id is at offset 4: a bind (9) and a submit (4) are accepted with status 0, and the
  // unbind gets no answer. The explicit length 5 keeps the closing zero that SMPP strings need.
  FakeSmppCentre centre([](const std::string& pdu, size_t) -> FakeSmppCentre::Reply {
    const uint32_t id = FakeSmppCentre::get32(pdu, 4);
    if (id == 9) return {{FakeSmppCentre::response(pdu, 0, std::string("SMSC\0", 5))}};
    if (id == 4) return {{FakeSmppCentre::response(pdu, 0, std::string("id42\0", 5))}};
    return {{}, true};
  });
  account(13, "ab", "cd", "127.0.0.1|" + std::to_string(centre.port()) + "|0|5|1|1");
  run(deps(), {std::string("+7(916)123-45-67|3|Hi|TEST|") + kNowHex});
  // The sender may finish before the centre has recorded the unbind, so this polls in real time,
  // up to 500 times 10 ms, for the third PDU.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && centre.pdus().size() < 3; ++i) std::this_thread::sleep_for(10ms);
    return centre.pdus().size() == 3;
  }());
  const std::vector<std::string> pdus = centre.pdus();
  EXPECT_EQ(pdus[0], smpp_bind_transceiver("ab", "cd"));
  // Host and port do not enter the PDU, so any will do here; the four TON and NPI values must
  // match the account's. The number is given as bare digits because submit strips the punctuation.
  EXPECT_EQ(pdus[1], smpp_submit_sm(*parse_smpp_settings("x|1|0|5|1|1"), "Orv", "79161234567", "Hi"));
  EXPECT_EQ(pdus[2], smpp_unbind());
  // START repeats the number as the entry wrote it, and SUCCESS! carries the message id from the
  // centre's answer without its closing zero.
  EXPECT_THAT(sender_lines(), ElementsAre(std::string(63, '_'),
                                          std::string("[T_SMS][") + kNow + "] START [TEST;+7(916)123-45-67;" + kNow + "]",
                                          std::string("[T_SMS][") + kNow + "] SUCCESS! id42"));
  EXPECT_EQ(sent_, 1u);
}

TEST_F(SmsSender, WithoutAModemPortTheSenderEndsAtOnceAndTheQueueStays) {
  // Act 13 without login and password is out of gateway mode: the modem.
  account(13, "", "", "127.0.0.1|1|0|5|1|1");
  // No "terminate" is queued, so the thread can end in time only by giving up on its own, and the
  // entry must still be there afterwards.
  queue_.push_back("+7900|1|t|P|" + std::string(kNowHex));
  TSendSMSThread t(deps());
  t.Start();
  ASSERT_TRUE(t.WaitFor(60s));
  EXPECT_EQ(queue_.size(), 1u);
  EXPECT_EQ(smslog(), std::vector<std::string>{});
}

// Takes the modem path by adding no account row and setting a port. Each test links its fake modem
// as port 7 in dir_, which is also com_dir, so the sender opens the fake.
class SmsSenderModem : public SmsSender {
 protected:
  SendSmsDeps modem_deps() {
    SendSmsDeps d = deps();
    d.gsm_port = 7;
    // Not a supported speed, so the modem is opened at 115200, as the READY line shows.
    d.gsmbr = 4800;
    return d;
  }
  // The PDU for entry_ as sent: a leading 00, the octets from sms_pdu and the closing 0x1A.
  // AT+CMGS counts neither end: 34 hex digits make the 17 octets announced.
  const std::string pdu_ = "0001000B919761214365F700080400480069\x1A";
  const std::string entry_ = std::string("79161234567|3|Hi|TEST|") + kNowHex;
  std::string line(const std::string& text) const { return std::string("[T_SMS][") + kNow + "] " + text; }
};

TEST_F(SmsSenderModem, AWillingModemGetsTheCommandsAndThePduOnce) {
  FakeGsmModem modem([](const std::string& command, size_t) { return FakeGsmModem::willing(command); });
  modem.link_as(dir_.path(), 7);
  run(modem_deps(), {entry_});
  EXPECT_THAT(modem.commands(), ElementsAre("AT+CMGF=0\r\n", "AT+CMGS=17\r\n", pdu_));
  // The READY line bears the plain SMS label because it is written before an entry is taken. The
  // PDU itself is not logged; "=>SMS" stands for it.
  EXPECT_THAT(sender_lines(),
              ElementsAre(std::string(63, '='), std::string("[SMS][") + kNow + "] MODEM READY on 115200",
                          std::string(63, '_'), line("START (TEST on 79161234567)"), line("=>AT+CMGF=0"),
                          line("=>AT+CMGS=17"), line("=>SMS"), line("SUCCESS!")));
  // What the modem said is in the log too.
  EXPECT_THAT(smslog(), ::testing::Contains("+CMGS: 1"));
  EXPECT_EQ(sent_, 1u);
}

TEST_F(SmsSenderModem, RepliesSplitOverReadsAreSeenAndThePduGoesOnce) {
  // index counts the commands received, so 0 is the PDU mode command and 2 the PDU. OK arrives in
  // two pieces and is found only if reads are gathered. Missing it after the PDU would make the
  // sender start over and send the message twice.
  FakeGsmModem modem([](const std::string& command, size_t index) -> std::vector<std::string> {
    if (index == 0) return {"\r\nO", "K\r\n"};
    if (index == 2) return {"\r\n+CMGS: 1\r\n\r\nO", "K\r\n"};
    return FakeGsmModem::willing(command);
  });
  modem.link_as(dir_.path(), 7);
  run(modem_deps(), {entry_});
  EXPECT_THAT(modem.commands(), ElementsAre("AT+CMGF=0\r\n", "AT+CMGS=17\r\n", pdu_));
  EXPECT_EQ(sent_, 1u);
}

TEST_F(SmsSenderModem, AStepWithoutItsReplyRestartsTheModemAndTriesAgain) {
  FakeGsmModem modem([this](const std::string& command, size_t index) -> std::vector<std::string> {
    if (index == 0) {
      // Time is moved past the reply limit before the answer is given. ERROR does not satisfy the
      // stage, so the sender sees the limit passed instead of waiting in real time.
      let_time_pass();
      return {"\r\nERROR\r\n"};
    }
    if (index == 2) {  // step 5 silent
      let_time_pass();
      return {};
    }
    return FakeGsmModem::willing(command);
  });
  modem.link_as(dir_.path(), 7);
  run(modem_deps(), {entry_});
  // Each failure starts again from PDU mode: command 0 gets ERROR, 1 succeeds, 2 is silent, then
  // 3, 4 and 5 run through. The PDU appears once because neither failed round got that far.
  EXPECT_THAT(modem.commands(), ElementsAre("AT+CMGF=0\r\n", "AT+CMGF=0\r\n", "AT+CMGS=17\r\n", "AT+CMGF=0\r\n",
                                            "AT+CMGS=17\r\n", pdu_));
  const std::vector<std::string> lines = sender_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line("ERROR!")), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line("RESTART")), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line("SUCCESS!")), 1);
  EXPECT_EQ(sent_, 1u);
}

TEST_F(SmsSenderModem, ASilentModemIsGivenUpAfterTheLimitAndTheNextMessageGoesOut) {
  FakeGsmModem modem([this](const std::string& command, size_t index) -> std::vector<std::string> {
    if (index < 2) {
      let_time_pass();
      return {};
    }
    return FakeGsmModem::willing(command);
  });
  modem.link_as(dir_.path(), 7);
  SendSmsDeps d = modem_deps();
  // One retry is allowed, so the two silent answers, indexes 0 and 1, use up the first message.
  // Index 2 already belongs to entry_, which the modem serves normally.
  d.smserrortry = 1;
  run(std::move(d), {std::string("79001112233|1|lost|P|") + kNowHex, entry_});
  // With the limit passed no step after the first is sent: no PDU to a
  // modem that did not take PDU mode.
  EXPECT_THAT(modem.commands(), ElementsAre("AT+CMGF=0\r\n", "AT+CMGF=0\r\n", "AT+CMGF=0\r\n", "AT+CMGS=17\r\n", pdu_));
  // Only entry_ counts as sent; the message given up does not.
  EXPECT_EQ(sent_, 1u);
}

}  // namespace
}  // namespace orvalis
