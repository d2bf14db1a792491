// The e-mail sender against a scripted SMTP server on loopback and the real
// database for its account: what reaches the server, each log line of the
// decision tree, attempts and waits on virtual time, and the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/files.h"
#include "events/mail_sender.h"
#include "link_fakes.h"
#include "notify_test_fixtures.h"
#include "smtp_server.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace notify_test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Turn = TSendMailThread::Turn;
using testing::SmtpServer;
using testing::SmtpServerOptions;

// Kind 2 is logged under the label M_MAIL. The written-out \r\n in the text must appear as a real
// line break in both the log and the delivered body.
const std::string kRule = "boss@example.com|2|Пётр\\r\\nПроходная|Иванов Пётр|0F0518080309";
const std::string kRule_ = std::string(63, '_');

// One row of fb_eml. Port 25 doubles as a marker in the failure test, where it is replaced by the
// port of the scripted server.
struct Account {
  std::string server = "localhost";
  int port = 25;
  std::string user = {};
  std::string pass = {};
  std::string frm = "orvalis@example.com";
  int autotls = 0;
  int fullssl = 0;
};

// Most tests build a sender from `deps()`, queue an entry and call `turn()` on their own thread,
// so one call handles one entry and its effects can be checked straight after. Time stands still
// unless a test moves it, and waits are only recorded.
class MailSender : public NotifyDbTest {
 protected:
  static void SetUpTestSuite() {
    // A static function hides the base's one of the same name, so the base has to be called
    // explicitly, first here and last in the teardown.
    NotifyDbTest::SetUpTestSuite();
    certs_ = new TempDir;
    testing::make_certificate(certs_->path(), "localhost");
    // The second certificate carries the same host name but is a different one. Trusting it
    // instead makes the handshake fail over trust alone, not over the name.
    other_ = new TempDir;
    testing::make_certificate(other_->path(), "localhost");
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete other_;
    NotifyDbTest::TearDownTestSuite();
  }
  void SetUp() override {
    NotifyDbTest::SetUp();
    // Tests start without an account row, so one that needs an account must set it.
    db().autocommit("DELETE FROM fb_eml");
  }

  void set_account(const Account& a) {
    // The old row goes first, so that one account is left however often a test changes it.
    db().autocommit("DELETE FROM fb_eml");
    db().autocommit(
        "INSERT INTO fb_eml (server,username,pass,port,frm,act,AutoTLS,FullSSL) "
        "VALUES (:server,:user,:pass,:port,:frm,1,:autotls,:fullssl)",
        {{"server", a.server},
         {"user", a.user},
         {"pass", a.pass},
         {"port", a.port},
         {"frm", a.frm},
         {"autotls", a.autotls},
         {"fullssl", a.fullssl}});
  }

  // The sender works on the fixture's own queue and its callbacks capture `this`, so it must not
  // outlive the test. An `attempts` of 2 means one try per recipient, and -1 keeps the old event
  // time in the entries from expiring.
  SendMailDeps deps() {
    return SendMailDeps{.MailQueue = queue_,
                        .logs = logs_,
                        .connect = connect_main(),
                        .count_sent = [this] { ++sent_; },
                        .exptime = -1,
                        .attempts = 2,
                        .trust_file = (certs_->path() / "cert.pem").string(),
                        .clock = clock_.clock(),
                        .pause = [this](const std::stop_token&, std::chrono::milliseconds d) {
                          pauses_.push_back(d);
                          return on_pause_ ? on_pause_() : true;
                        }};
  }

  SmtpServerOptions server_options(std::string mode = "plain") {
    return {.mode = std::move(mode), .cert_dir = certs_->path()};
  }

  std::string log() const {
    return read_file_bytes(dir_.path() / "mail_notifications.log").value_or("");
  }

  // The log's lines after the START line and its text.
  static std::string start_line(const std::string& label, const std::string& recipient, int n) {
    // 10:00:00 is the fixed clock, 8:03:09 the event time from the entry, and `n` the number of
    // the attempt.
    return kRule_ + "\r\n[" + label + "][15.05.2024 10:00:00] START [Иванов Пётр;" + recipient +
           ";15.05.2024 8:03:09](" + std::to_string(n) + ")\r\n";
  }

  static inline TempDir* certs_ = nullptr;
  static inline TempDir* other_ = nullptr;
  // Must stay above `logs_`, which is built from its path; members are initialized in the order of
  // declaration.
  TempDir dir_;
  Logs logs_{dir_.path(), false, false};
  StringList queue_;
  TestClock clock_{local(2024, 5, 15, 10, 0, 0)};
  std::vector<std::chrono::milliseconds> pauses_;
  // Left empty, a wait simply succeeds. A test sets it to change something between two attempts or
  // to signal a stop.
  std::function<bool()> on_pause_;
  int sent_ = 0;
};

// A relay without authentication for an account without user name, AUTH on
// a plain connection, after STARTTLS and on TLS from the first byte: the
// message reads back to its subject, body and recipient.
TEST_F(MailSender, EachWayOfConnectingDeliversTheMessageAsItsPartsSay) {
  struct Case {
    std::string mode;
    std::string user;
    int autotls, fullssl;
    bool tls;
  };
  // `tls` is what the server must have seen. STARTTLS needs both the offer and `autotls`, and with
  // `fullssl` the session is encrypted from the start even if `autotls` is set too.
  const Case cases[] = {
      {"plain", "", 0, 0, false},
      {"plain", "sender", 0, 0, false},
      {"plain", "sender", 1, 0, false},  // STARTTLS not offered: the session stays plain
      {"starttls", "sender", 1, 0, true},
      {"starttls", "sender", 0, 0, false},
      {"tls", "sender", 0, 1, true},
      {"tls", "sender", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " user=" + c.user + " autotls=" + std::to_string(c.autotls));
    SmtpServerOptions o = server_options(c.mode);
    // With no user name the server asks for no login. The account still has a password then, and
    // the sender must not try to log in because of it.
    if (!c.user.empty()) {
      o.user = c.user;
      o.password = "пароль";
    }
    // The server comes before the account, as its port is known only once it exists.
    SmtpServer server(dir_.path(), o);
    set_account({.port = server.port(), .user = c.user, .pass = "пароль", .autotls = c.autotls, .fullssl = c.fullssl});
    // The cases share one directory, so the traces of the previous one are removed; the log and
    // the list of messages are compared whole below.
    std::filesystem::remove(dir_.path() / "mail_notifications.log");
    std::filesystem::remove(dir_.path() / "received.jsonl");
    sent_ = 0;

    TSendMailThread t(deps());
    queue_.push_back(kRule);
    // The thread is not started. The empty stop token can never report a stop.
    EXPECT_EQ(t.turn({}), Turn::done);
    EXPECT_EQ(log(), start_line("M_MAIL", "boss@example.com", 1) +
                         "Пётр\r\nПроходная\r\n[M_MAIL][15.05.2024 10:00:00] SUCCESS!\r\n");
    EXPECT_EQ(sent_, 1);
    const auto got = server.messages();
    ASSERT_EQ(got.size(), 1u);
    const auto& m = got[0];
    EXPECT_EQ(m["mail_from"], "orvalis@example.com");
    EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"boss@example.com"}));
    // A null login shows that the session did not authenticate.
    EXPECT_EQ(m["login"], c.user.empty() ? nlohmann::json() : nlohmann::json(c.user));
    EXPECT_EQ(m["tls"], c.tls);
    EXPECT_EQ(m["from"], "orvalis@example.com");
    EXPECT_EQ(m["to"], "boss@example.com");
    EXPECT_EQ(m["subject"], "СКУД уведомление");
    EXPECT_EQ(m["content_type"], "multipart/alternative");
    EXPECT_EQ(m["part_type"], "text/plain");
    EXPECT_EQ(m["part_encoding"], "quoted-printable");
    EXPECT_EQ(m["body"], "Пётр\r\nПроходная");
    // The SIZE announced with the sender address has to equal the size the server received, so it
    // must be computed from the message in its final form.
    EXPECT_EQ(m["mail_options"], nlohmann::json::array({"SIZE=" + std::to_string(m["size"].get<int>())}));
    EXPECT_TRUE(pauses_.empty());
  }
}

// One attempt each (attempts = 2): its START line, then the line of how it
// failed, then the wait before the recipient is given up.
TEST_F(MailSender, EachFailureOfTheSessionGivesItsLine) {
  // A port nobody listens on, so that connecting is refused straight away rather than timing out.
  const int refused_port = testing::free_port(SOCK_STREAM);
  struct Case {
    std::string name;
    SmtpServerOptions server;
    Account account;
    std::string line;  // after "[M_MAIL][15.05.2024 10:00:00] "; <port> is the server's port
    bool allow_self_signed = false;
    bool other_trust = false;
  };
  const std::string plain = "[AutoTLS=0][FullSSL=0]";
  const std::vector<Case> cases = {
      {"sender refused", {.refuse = {"mail"}}, {}, "Emails error occurred"},
      {"recipient refused", {.refuse = {"rcpt"}}, {}, "Emails error occurred"},
      {"data refused", {.refuse = {"data"}}, {}, "Emails error occurred"},
      {"wrong password",
       {.user = "sender", .password = "right"},
       {.user = "sender", .pass = "wrong"},
       "Unable to login to server localhost:<port> " + plain + "535 5.7.8 Authentication credentials invalid"},
      {"no AUTH offered", {}, {.user = "sender", .pass = "p"},
       "Unable to login to server localhost:<port> " + plain + "250 HELP"},
      {"EHLO and HELO refused", {.refuse = {"ehlo", "helo"}}, {},
       "Unable to connect to server localhost:<port> " + plain + "502 5.5.1 HELO refused"},
      {"nobody listens", {}, {.server = "127.0.0.1", .port = refused_port, .autotls = 1},
       "Unable to connect to server 127.0.0.1:" + std::to_string(refused_port) + " [AutoTLS=1][FullSSL=0]"},
      {"untrusted certificate", {.mode = "tls"}, {.fullssl = 1},
       "SMTP send message error: TLS handshake: certificate verify failed", false, true},
      {"certificate of another name", {.mode = "tls"}, {.server = "127.0.0.1", .fullssl = 1},
       "SMTP send message error: TLS handshake: certificate verify failed"},
      {"STARTTLS to an untrusted certificate", {.mode = "starttls"}, {.autotls = 1},
       "SMTP send message error: TLS handshake: certificate verify failed", false, true},
      {"sender address with a line break", {}, {.frm = "a@example.com\r\nRCPT TO:<evil@example.com>"},
       "SMTP send message error: unusable sender address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServerOptions o = c.server;
    o.cert_dir = certs_->path();
    if (o.mode.empty()) o.mode = "plain";
    SmtpServer server(dir_.path(), o);
    Account a = c.account;
    // Only the default port is replaced, so the case with nobody listening keeps its refused port.
    if (a.port == 25) a.port = server.port();
    set_account(a);
    std::filesystem::remove(dir_.path() / "mail_notifications.log");
    pauses_.clear();

    SendMailDeps d = deps();
    if (c.other_trust) d.trust_file = (other_->path() / "cert.pem").string();
    TSendMailThread t(std::move(d));
    queue_.push_back(kRule);
    EXPECT_EQ(t.turn({}), Turn::done);
    std::string line = c.line;
    // The case table is built before the servers, so the port is filled in here.
    if (const size_t at = line.find("<port>"); at != std::string::npos) line.replace(at, 6, std::to_string(server.port()));
    EXPECT_EQ(log(), start_line("M_MAIL", "boss@example.com", 1) + "Пётр\r\nПроходная\r\n[M_MAIL][15.05.2024 10:00:00] " +
                         line + "\r\n");
    // The wait follows even the only attempt, before the recipient is given up.
    EXPECT_THAT(pauses_, ElementsAre(TSendMailThread::kAttemptPause));
    EXPECT_TRUE(server.messages().empty());
    EXPECT_EQ(sent_, 0);
  }
}

TEST_F(MailSender, AnyCertificateIsTakenWhenTheSettingAllowsSelfSignedServers) {
  SmtpServer server(dir_.path(), server_options("tls"));
  // Both reasons for a refusal are present at once: the address does not match the name in the
  // certificate, and the trust file holds another one. The setting has to override both.
  set_account({.server = "127.0.0.1", .port = server.port(), .fullssl = 1});
  SendMailDeps d = deps();
  d.trust_file = (other_->path() / "cert.pem").string();
  d.allow_self_signed = true;
  TSendMailThread t(std::move(d));
  queue_.push_back(kRule);
  EXPECT_EQ(t.turn({}), Turn::done);
  EXPECT_THAT(log(), HasSubstr("SUCCESS!"));
  EXPECT_EQ(server.messages().size(), 1u);
}

// A refused server is tried `attempts` - 1 times, 10 s apart, each attempt
// numbered; the account is read again for every attempt, so an account put
// right in the meantime delivers the next message.
TEST_F(MailSender, ARefusedServerIsGivenUpAfterItsAttemptsAndLaterMessagesGoOut) {
  const int refused_port = testing::free_port(SOCK_STREAM);
  set_account({.server = "127.0.0.1", .port = refused_port});
  SendMailDeps d = deps();
  d.attempts = 4;
  TSendMailThread t(std::move(d));
  queue_.push_back(kRule);
  EXPECT_EQ(t.turn({}), Turn::done);
  std::string expected;
  for (int n = 1; n <= 3; ++n) {
    expected += start_line("M_MAIL", "boss@example.com", n) + "Пётр\r\nПроходная\r\n[M_MAIL][15.05.2024 10:00:00] " +
                "Unable to connect to server 127.0.0.1:" + std::to_string(refused_port) + " [AutoTLS=0][FullSSL=0]\r\n";
  }
  EXPECT_EQ(log(), expected);
  // Three waits for three tries: the last failure is followed by one as well.
  EXPECT_THAT(pauses_, ElementsAre(10000ms, 10000ms, 10000ms));

  SmtpServer server(dir_.path(), server_options());
  queue_.push_back("later@example.com|1|Позже|Иванов Пётр|0F0518080309");
  pauses_.clear();
  // The account still points at the refused port, so the first attempt fails. The wait after it
  // puts the account right, and the second attempt, logged as (2), succeeds only if the account is
  // read anew.
  on_pause_ = [&] {
    set_account({.port = server.port()});
    return true;
  };
  EXPECT_EQ(t.turn({}), Turn::done);
  EXPECT_THAT(pauses_, ElementsAre(10000ms));
  // Kind 1 has the plain label MAIL. Just the end is compared, since the log still holds the
  // failures of the first entry.
  EXPECT_THAT(log(), ::testing::EndsWith(start_line("MAIL", "later@example.com", 2) +
                                         "Позже\r\n[MAIL][15.05.2024 10:00:00] SUCCESS!\r\n"));
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(server.messages()[0]["body"], "Позже");
  EXPECT_EQ(sent_, 1);
}

// Waiting for the database and an unusable account: the first is no attempt
// and the second a failed one without a line.
TEST_F(MailSender, DatabaseWaitsAreNoAttemptsAndAnUnusableAccountFailsSilently) {
  struct Case {
    std::string name;
    std::optional<Account> account;
    int attempts;
    std::vector<std::chrono::milliseconds> pauses;
  };
  // The two waits of 5 s belong to the refused database connections and use up no attempt. After
  // them comes one wait of 10 s per failed try: two for `attempts` = 3, and still one for 1 or -5,
  // so at least one try is made.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, 3, {5000ms, 5000ms, 10000ms, 10000ms}},
      {"port 0", Account{.port = 0}, 3, {5000ms, 5000ms, 10000ms, 10000ms}},
      {"no server", Account{.server = ""}, 1, {5000ms, 5000ms, 10000ms}},
      {"attempts below 1", Account{.port = 0}, -5, {5000ms, 5000ms, 10000ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the case without an account, which would otherwise find the row of an earlier
    // case.
    db().autocommit("DELETE FROM fb_eml");
    if (c.account) set_account(*c.account);
    pauses_.clear();
    SendMailDeps d = deps();
    d.attempts = c.attempts;
    // The database refuses the first two connections of the first attempt.
    int refusals = 2;
    d.connect = [&, inner = connect_main()](std::string_view tag) {
      EXPECT_EQ(tag, "SendMailThread");
      if (refusals > 0) {
        --refusals;
        // An empty lease is how the sender learns that the database is not available.
        return DbLease(nullptr, DbRelease{});
      }
      return inner(tag);
    };
    TSendMailThread t(std::move(d));
    queue_.push_back(kRule);
    EXPECT_EQ(t.turn({}), Turn::done);
    EXPECT_EQ(pauses_, c.pauses);
    // Not even a START line may appear, so the account has to be checked before that line is
    // written.
    EXPECT_EQ(log(), "");
  }
}

TEST_F(MailSender, EntriesAreServedRecipientByRecipientWithTheirLabelsAndTexts) {
  SmtpServer server(dir_.path(), server_options());
  set_account({.port = server.port()});
  TSendMailThread t(deps());

  // Three recipients, one after the other, each from attempt 1.
  queue_.push_back("a@example.com,b@example.com,c@example.com|3|Проверка|Иванов Пётр|0F0518080309");
  EXPECT_EQ(t.turn({}), Turn::done);
  const auto got = server.messages();
  ASSERT_EQ(got.size(), 3u);
  // The order in which the server got them is that of the list in the entry.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i]["rcpt_tos"][0], std::string(1, static_cast<char>('a' + i)) + "@example.com");
  std::string expected;
  for (const char* r : {"a@example.com", "b@example.com", "c@example.com"}) {
    expected += start_line("T_MAIL", r, 1) + "Проверка\r\n[T_MAIL][15.05.2024 10:00:00] SUCCESS!\r\n";
  }
  EXPECT_EQ(log(), expected);

  // A text of 199 UTF-16 units goes into the log, one of 250 does not; both
  // are sent.
  for (const auto& [length, logged] : {std::pair{199, true}, std::pair{250, false}}) {
    std::filesystem::remove(dir_.path() / "mail_notifications.log");
    std::string text;
    for (int i = 0; i < length; ++i) text += "Я";
    queue_.push_back("a@example.com|7|" + text + "|Иванов Пётр|0F0518080309");
    EXPECT_EQ(t.turn({}), Turn::done);
    EXPECT_EQ(log(), start_line("MAIL", "a@example.com", 1) + (logged ? text + "\r\n" : "") +
                         "[MAIL][15.05.2024 10:00:00] SUCCESS!\r\n");
    EXPECT_EQ(server.messages().back()["body"], text);
  }
  // Three recipients of the first entry and one for each of the two long texts.
  EXPECT_EQ(sent_, 5);
}

TEST_F(MailSender, ExpiredEntriesGoWithoutALineAndTheQueueWordsAreObeyed) {
  SmtpServer server(dir_.path(), server_options());
  set_account({.port = server.port()});
  SendMailDeps d = deps();
  d.exptime = 0;
  TSendMailThread t(std::move(d));

  // The event a minute before now, a test entry included, and an entry
  // without a valid time.
  clock_.set(local(2024, 5, 15, 8, 4, 9));
  queue_.push_back("a@example.com|3|t|TEST|0F0518080309");
  EXPECT_EQ(t.turn({}), Turn::done);
  // The empty time field becomes the year 1900, so the entry counts as long expired. A dropped
  // entry still reports `done`, because it was taken from the queue.
  queue_.push_back("a@example.com|1|t|p|");
  EXPECT_EQ(t.turn({}), Turn::done);
  EXPECT_EQ(log(), "");
  // 59 seconds: still whole minute 0.
  clock_.set(local(2024, 5, 15, 8, 4, 8));
  queue_.push_back("a@example.com|3|t|TEST|0F0518080309");
  EXPECT_EQ(t.turn({}), Turn::done);
  EXPECT_EQ(server.messages().size(), 1u);

  EXPECT_EQ(t.turn({}), Turn::idle);
  // An empty entry is reported like an empty queue, yet it is removed: the turn after it already
  // reads "terminate".
  queue_.push_back("");
  EXPECT_EQ(t.turn({}), Turn::idle);
  queue_.push_back("terminate");
  queue_.push_back(kRule);
  EXPECT_EQ(t.turn({}), Turn::stop);
  // The entry behind "terminate" is left in the queue.
  EXPECT_EQ(queue_.size(), 1u);
}

// A stop in the middle of an entry: the recipients not yet finished go back
// to the front of the queue, where the service's stop saves them.
TEST_F(MailSender, AStopPutsTheUnfinishedRecipientsBackInFront) {
  SmtpServer server(dir_.path(), server_options());
  set_account({.port = server.port()});
  TSendMailThread t(deps());
  // The first wait reports a stop. The address without a failure causes no wait, so the stop
  // arrives only after "bad address" has failed.
  on_pause_ = [] { return false; };
  queue_.push_back("a@example.com,bad address,c@example.com|2|Текст|Иванов Пётр|0F0518080309");
  queue_.push_back("next@example.com|2|x|y|0F0518080309");
  EXPECT_EQ(t.turn({}), Turn::stop);
  // The delivered recipient is gone, so it will not get the message twice. The one that failed is
  // kept, as the stop came before its wait was over, and the rest of the entry is unchanged.
  EXPECT_THAT(queue_.snapshot(), ElementsAre("bad address,c@example.com|2|Текст|Иванов Пётр|0F0518080309",
                                             "next@example.com|2|x|y|0F0518080309"));
  EXPECT_EQ(server.messages().size(), 1u);
  EXPECT_THAT(log(), HasSubstr("SMTP send message error: unusable recipient address\r\n"));

  // Stopped while waiting for the database: the entry goes back whole.
  queue_.clear();
  SendMailDeps d = deps();
  // The database never becomes available, so the stop falls into the first wait for it, before any
  // recipient was tried.
  d.connect = [](std::string_view) { return DbLease(nullptr, DbRelease{}); };
  TSendMailThread waiting(std::move(d));
  queue_.push_back(kRule);
  EXPECT_EQ(waiting.turn({}), Turn::stop);
  EXPECT_THAT(queue_.snapshot(), ElementsAre(kRule));
}

// The running thread: sends what is queued, ends on "terminate", and a stop
// ends a session the server holds up.
TEST_F(MailSender, TheThreadSendsWhatIsQueuedAndEndsOnTheQueueWordOrTheStop) {
  SmtpServer server(dir_.path(), server_options());
  set_account({.port = server.port()});
  SendMailDeps d = deps();
  // Without a replacement the sender waits in real time, as it does when running on its own
  // thread.
  d.pause = {};
  // `sent_` is a plain int, so it must not be counted up from the sender's thread.
  d.count_sent = [] {};
  TSendMailThread t(std::move(d));
  t.Start();
  queue_.push_back(kRule);
  // The message has to arrive before the word to end is queued, which shows that the thread picks
  // up work while running.
  EXPECT_EQ(server.wait_messages(1, 30s).size(), 1u);
  queue_.push_back("terminate");
  EXPECT_TRUE(t.WaitFor(30s));

  // A server that takes the connection and never greets.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = testing::loopback("127.0.0.1", 0);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  set_account({.server = "127.0.0.1", .port = testing::bound_port(silent)});
  SendMailDeps d2 = deps();
  d2.pause = {};
  TSendMailThread held(std::move(d2));
  held.Start();
  queue_.push_back(kRule);
  // Terminating while the entry is still queued would leave the same queue without a session ever
  // being held up, so the loop waits until the thread has taken it, for 30 s at most.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((log().find("START") == std::string::npos || queue_.size() != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  held.Terminate();
  EXPECT_TRUE(held.WaitFor(30s));
  // Closed only after the thread has ended, so it is the stop that ends the session and not a
  // connection lost with the socket.
  close(silent);
  // The interrupted recipient is unfinished, so the entry is back in the queue as it was.
  EXPECT_THAT(queue_.snapshot(), ElementsAre(kRule));
  EXPECT_THAT(log(), ::testing::EndsWith("SMTP send message error: the service stops\r\n"));
}

}  // namespace
}  // namespace orvalis
