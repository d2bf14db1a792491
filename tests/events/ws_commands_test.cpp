/*
 * Sends JSON requests through WsCommandApi and checks the texts sent back, the client records and
 * the log lines. A fake connection is registered in WsClients under an index, handle() queues a
 * text for that index, workers run the command and answer through the connection, and drain() has
 * to return before results are read. Commands other than login need a record with a login name,
 * which comes from a real login or is written straight into the record. One fixture has a database
 * with accounts; the other works without one and checks how waiting requests are bounded and
 * shared among workers.
 */
#include "events/ws_commands.h"

#include <gtest/gtest.h>

#include <time.h>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/digest.h"
#include "core/helpers.h"
#include "installation_db.h"
#include "ws_test_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// An upper bound for every wait. The waits end as soon as their condition holds, so its length
// costs time only when something is stuck.
constexpr auto kWait = 30s;

// Plays one connection: keeps what is sent and how it was closed.
class FakeConnection : public WsConnection {
 public:
  FakeConnection(int32_t index, std::string peer) : index_(index), peer_(std::move(peer)) {}

  int32_t index() const override { return index_; }
  std::string peer_address() const override { return peer_; }
  using WsConnection::send_text;
  // The check and the append share one lock, so no text is kept after close() has run; the caller
  // learns of the refusal from the false.
  bool send_text(WsText text) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    texts_.push_back(*text);
    return true;
  }
  // Binary messages are refused and not recorded, so a command that answered with one would look
  // like a command without an answer.
  bool send_binary(std::string) override { return false; }
  // A second close overwrites the code and reason of the first, so close_reason() gives those of
  // the latest call.
  void close(uint16_t code, std::string_view reason) noexcept override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    close_code_ = code;
    close_reason_ = reason;
  }
  // Recorded exactly like close(), so the tests cannot tell the two apart.
  void abort(uint16_t code, std::string_view reason) noexcept override { close(code, reason); }
  bool open() const override { return !closed(); }

  // Returns a copy, since workers may still append while the caller looks at the texts.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::pair<uint16_t, std::string> close_reason() const {
    std::lock_guard lock(mutex_);
    return {close_code_, close_reason_};
  }

 private:
  const int32_t index_;
  const std::string peer_;
  // Guards the four members below, which workers write and the test thread reads. It is not
  // recursive, so a method holding it must not call closed() or open().
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  bool closed_ = false;
  uint16_t close_code_ = 0;
  std::string close_reason_;
};

struct Account {
  std::string login;
  std::string password;
  int type;
  bool lower_digest = false;  // stored digests may be in either case
};
// Each account serves a case: a Cyrillic name for comparing without case, a quote in the name for
// JSON escaping, access type 0, and a digest stored in lower case.
const Account kAccounts[] = {
    {"admin", "secret", 1}, {"Иван", "пароль", 2}, {"o\"brien", "pw", 1}, {"zero", "zero", 0},
    {"rep", "rep-pass", 4, true},
};

std::string digest(const std::string& password) { return password_digest(password); }
// Lowers one byte at a time, which suits the digests it is used on but not UTF-8 names. The cast
// is needed because tolower is undefined for negative values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
std::string quoted(const std::string& text) { return "\"" + json_escape(text, false) + "\""; }

// The text in more is placed unchanged before the closing brace, so it must begin with a comma, as
// in ,"escapeunicode":true.
std::string login_text(const std::string& user, const std::string& password, const std::string& more = "") {
  return R"({"command":"login","user":)" + quoted(user) + R"(,"password":)" + quoted(digest(password)) + more + "}";
}

// 2024-05-14 09:30:00 on this machine's clock.
std::chrono::system_clock::time_point local_moment() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from 0, so 4 is May.
  tm.tm_mon = 4;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  // A negative value lets mktime find out whether summer time applies; a fixed 0 could shift the
  // moment by an hour where it does.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// The digits after `prefix` at the start of `line`, replaced by "N"; the
// line unchanged when there are none.
std::string mask_number(const std::string& line, const std::string& prefix) {
  // Searching backwards from position 0 can only match at the start. With the prefix {"leadtime":
  // the line {"leadtime":12,"type"... becomes {"leadtime":N,"type"...
  if (line.rfind(prefix, 0) != 0) return line;
  size_t end = prefix.size();
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  // Without a digit there is nothing to mask, and the unchanged line then fails the comparison
  // instead of passing as a number.
  if (end == prefix.size()) return line;
  return prefix + "N" + line.substr(end);
}

// Answers are compared as whole texts, so the order of the members and the spacing count, not just
// the values.
const std::string kOk = R"({"type":"answer","success":1,"atype":0,"answer":"ok"})";
const std::string kWelcome = R"({"type":"answer","success":1,"atype":0,"answer":"welcome"})";
std::string error(int code) { return R"({"type":"answer","success":0,"error":)" + std::to_string(code) + "}"; }

class WsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    for (const Account& a : kAccounts) {
      // The digest is stored in place of the password, so a login compares digest with digest.
      db.autocommit("INSERT INTO fb_uzp (u_login, u_pass, u_type) VALUES (:l, :p, :t)",
                    {{"l", a.login}, {"p", a.lower_digest ? lower(digest(a.password)) : digest(a.password)},
                     {"t", a.type}});
    }
  }

  // The connection is registered but not logged in. The returned pointer keeps the object alive
  // even after its record has been removed from clients_.
  std::shared_ptr<FakeConnection> connect(int32_t index) {
    auto c = std::make_shared<FakeConnection>(index, "10.0.0.5");
    clients_.add(c);
    return c;
  }

  // Runs one request to its end and gives the texts it sent.
  std::vector<std::string> request(const FakeConnection& c, const std::string& text) {
    // Texts already present are counted first and left out of the result. Draining waits for every
    // request of the API, so nothing is read while a worker may still send.
    const size_t before = c.texts().size();
    api_.handle(c.index(), text);
    EXPECT_TRUE(api_.drain(kWait));
    const std::vector<std::string> all = c.texts();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // The one answer of a request, or "" when there was none.
  std::string answer(const FakeConnection& c, const std::string& text) {
    const std::vector<std::string> sent = request(c, text);
    // More than one text is reported as a failure, and the first is still returned for the
    // caller's comparison.
    EXPECT_LE(sent.size(), 1u) << text;
    return sent.empty() ? std::string() : sent.front();
  }

  std::shared_ptr<FakeConnection> logged_in(int32_t index, const std::string& user = "admin",
                                            const std::string& password = "secret", const std::string& more = "") {
    auto c = connect(index);
    // EXPECT is used because ASSERT needs a function returning void; after a failed login the test
    // goes on with the connection.
    EXPECT_EQ(answer(*c, login_text(user, password, more)), kWelcome);
    return c;
  }

  // The record is copied inside the callback, so the checks afterwards work on a snapshot. For an
  // unknown index the expectation fails and a default record comes back.
  wsclient record(int32_t index) {
    wsclient copy;
    EXPECT_TRUE(clients_.with_client(index, [&](const wsclient& c) { copy = c; }));
    return copy;
  }

  std::vector<std::string> main_log() {
    std::lock_guard lock(log_mutex_);
    return main_log_;
  }

  testing::Installation installation_;
  // The wall clock stands still at local_moment(), which makes the connection time shown by
  // "getmyinfo" predictable.
  WsClients clients_{WsClock{.wall = [] { return local_moment(); }}};
  // Read by a worker without a lock, so it may be changed only while no request is running;
  // request() drains before it returns, which makes the time between two calls suitable.
  std::function<void()> on_open_;  // runs as a request opens the database
  std::atomic<bool> db_down_{false};
  std::mutex log_mutex_;
  std::vector<std::string> thread_log_;
  std::vector<std::string> main_log_;
  // Declared last and so destroyed first: the callbacks below use the hook, the flag, the mutex
  // and the logs, which must outlive it.
  WsCommandApi api_{clients_,
                    MainDb{.open = [this]() -> std::unique_ptr<Attachment> {
                             // The hook comes before the check of db_down_, so it can throw or
                             // remove a client at the very moment a login asks for the database.
                             if (on_open_) on_open_();
                             // Null means that no database can be had, which a login treats as a
                             // refusal and not as a logged failure.
                             if (db_down_) return nullptr;
                             return std::make_unique<Attachment>(installation_.main());
                           },
                           .release = [](std::unique_ptr<Attachment> db) { db.reset(); }},
                    WsCommandLogs{.ThreadLog =
                                      [this](std::string_view line) {
                                        std::lock_guard lock(log_mutex_);
                                        thread_log_.emplace_back(line);
                                      },
                                  .MainLog =
                                      [this](std::string_view line) {
                                        std::lock_guard lock(log_mutex_);
                                        main_log_.emplace_back(line);
                                      }},
                    {.workers = 4}};
};

TEST_F(WsCommandsTest, LoginComparesCommandAndCredentialsWithoutCase) {
  struct Case {
    std::string text;
    uint8_t accesstype;
  };
  const Case cases[] = {
      // Stored digest upper case, sent lower case; name and command in another case.
      {R"({"command":"LOGIN","user":"ADMIN","password":)" + quoted(lower(digest("secret"))) + "}", 1},
      // Cyrillic names compare in upper case too.
      {R"({"command":"login","user":"иВАН","password":)" + quoted(digest("пароль")) + "}", 2},
      // Stored lower case, sent upper case.
      {login_text("REP", "rep-pass"), 4},
      // Every matching account may log in, access type 0 too.
      {login_text("zero", "zero"), 0},
  };
  // Each case gets a connection and index of its own, because a connection that has logged in once
  // is refused a second login.
  int32_t index = 1;
  for (const Case& c : cases) {
    auto conn = connect(index);
    EXPECT_EQ(answer(*conn, c.text), kWelcome) << c.text;
    const wsclient r = record(index);
    // The name as the client typed it.
    EXPECT_EQ(r.login, nlohmann::json::parse(c.text)["user"].get<std::string>());
    EXPECT_EQ(r.accesstype, c.accesstype) << c.text;
    EXPECT_FALSE(conn->closed());
    ++index;
  }
  // Logged in before the welcome went out: the next command is served.
  auto again = logged_in(10);
  EXPECT_EQ(answer(*again, R"({"command":"heartbeaton"})"), kOk);
  EXPECT_TRUE(main_log().empty());
}

// Whatever the cause, a refused login sends no text, closes with code 1000 and leaves the record's
// login empty. Only attempts that end in an exception add a line to the main log; a database that
// is down does not.
TEST_F(WsCommandsTest, RefusedLoginClosesTheConnectionWithoutAnswer) {
  const std::string long_user(51, 'a');
  enum class Db { up, down, throws };
  struct Case {
    std::string text;
    Db db;
    bool logged;  // a failure of the request, logged as a thread's
  };
  const Case cases[] = {
      {R"({"command":"login","user":"","password":)" + quoted(digest("secret")) + "}", Db::up, false},
      {R"({"command":"login","password":)" + quoted(digest("secret")) + "}", Db::up, false},
      {R"({"command":"login","user":"admin","password":""})", Db::up, false},
      {login_text("admin", "wrong"), Db::up, false},
      {login_text("nobody", "secret"), Db::up, false},
      // The plain password is no digest.
      {R"({"command":"login","user":"admin","password":"secret"})", Db::up, false},
      {login_text(long_user, "secret"), Db::up, false},
      {login_text("admin", "secret"), Db::down, false},
      // Failures other than the database's end the attempt too.
      {R"({"command":"login","user":5,"password":"x"})", Db::up, true},
      {R"({"command":"login","user":"admin","password":[1]})", Db::up, true},
      {login_text("admin", "secret"), Db::throws, true},
  };
  int32_t index = 1;
  // The log is not emptied between cases, so the expected number of lines adds up: 0 through the
  // first eight cases, then 1, 2 and 3.
  size_t logged = 0;
  for (const Case& c : cases) {
    db_down_ = c.db == Db::down;
    // The hook refers to the current case, which is enough because request() has drained before
    // the loop moves on.
    on_open_ = [&c] {
      if (c.db == Db::throws) throw std::runtime_error("no memory for the connection");
    };
    auto conn = connect(index);
    EXPECT_EQ(request(*conn, c.text), std::vector<std::string>()) << c.text;
    EXPECT_TRUE(conn->closed()) << c.text;
    EXPECT_EQ(conn->close_reason(), std::make_pair(uint16_t{1000}, std::string("closing connection")));
    EXPECT_EQ(record(index).login, "") << c.text;
    if (c.logged) ++logged;
    EXPECT_EQ(main_log().size(), logged) << c.text;
    ++index;
  }
  // The last hook still refers to the local table, so it is taken out before the table goes away.
  on_open_ = {};
}

// The credentials are valid and the option is well formed, so each would show if applied: the
// access type would turn from 1 to 0 and the heartbeat from 60 to 0.
TEST_F(WsCommandsTest, SecondLoginIsRefusedAndChangesNothing) {
  auto conn = logged_in(1);
  EXPECT_EQ(answer(*conn, login_text("zero", "zero", R"(,"heartbeatset":"0","reflect":"r")")),
            R"({"reflect":"r","type":"answer","success":0,"error":1050})");
  const wsclient r = record(1);
  EXPECT_EQ(r.login, "admin");
  EXPECT_EQ(r.hb, 60);
  EXPECT_EQ(r.accesstype, 1);
  EXPECT_FALSE(conn->closed());
}

TEST_F(WsCommandsTest, LoginOptionsAreLenient) {
  struct Case {
    std::string more;
    uint8_t hb;
    uint16_t sendeventsdelay;
    bool unicodeescape;
  };
  const Case cases[] = {
      {"", 60, 0, false},
      {R"(,"heartbeatset":"300")", 60, 0, false},
      {R"(,"heartbeatset":"0")", 0, 0, false},
      {R"(,"heartbeatset":"240")", 240, 0, false},
      {R"(,"heartbeatset":"abc")", 60, 0, false},
      {R"(,"heartbeatset":120)", 60, 0, false},
      // Only a name written out in the text counts.
      {R"(,"heartbeat\u0073et":"0")", 60, 0, false},
      {R"(,"sendeventsdelay":"15")", 60, 15, false},
      {R"(,"sendeventsdelay":15)", 60, 0, false},
      {R"(,"sendeventsdelay":"x")", 60, 0, false},
      {R"(,"escapeunicode":"true")", 60, 0, false},
      {R"(,"escapeunicode":1)", 60, 0, false},
      {R"(,"escapeunicode":true)", 60, 0, true},
  };
  int32_t index = 1;
  for (const Case& c : cases) {
    // logged_in() expects the welcome by itself, so this also checks that no option, however odd,
    // spoils the login.
    logged_in(index, "admin", "secret", c.more);
    const wsclient r = record(index);
    EXPECT_EQ(r.hb, c.hb) << c.more;
    EXPECT_EQ(r.sendeventsdelay, c.sendeventsdelay) << c.more;
    EXPECT_EQ(r.unicodeescape, c.unicodeescape) << c.more;
    ++index;
  }
}

// The leadtime comes first, then the reflected text, then the usual members. An empty or non-text
// "reflect" is left out, and the leadtime appears whatever value its member has, 1 and null alike.
TEST_F(WsCommandsTest, ReflectAndLeadtimeLeadTheAnswer) {
  auto conn = logged_in(1);
  struct Case {
    std::string text;
    std::string answer;  // "N" stands for the leadtime's digits
  };
  const Case cases[] = {
      {R"({"command":"heartbeaton","reflect":"r7","leadtime":1})",
       R"({"leadtime":N,"reflect":"r7","type":"answer","success":1,"atype":0,"answer":"ok"})"},
      {R"({"command":"heartbeaton","reflect":""})", kOk},
      {R"({"command":"heartbeaton","reflect":5})", kOk},
      // "leadtime" in quotes anywhere, even as a value.
      {R"({"command":"heartbeaton","param2":"leadtime"})",
       R"({"leadtime":N,"type":"answer","success":1,"atype":0,"answer":"ok"})"},
      {R"({"command":"heartbeaton","param2":"leadtime x"})", kOk},
      // Failures carry the same prefix.
      {R"({"leadtime":null,"command":"heartbeatset","reflect":"r8"})",
       R"({"leadtime":N,"reflect":"r8","type":"answer","success":0,"error":1004})"},
      // Echoed text is escaped.
      {R"({"command":"heartbeaton","reflect":"q\"x\\y/z"})",
       R"({"reflect":"q\"x\\y\/z","type":"answer","success":1,"atype":0,"answer":"ok"})"},
      {R"({"command":"heartbeaton","reflect":"Привет"})",
       R"({"reflect":"Привет","type":"answer","success":1,"atype":0,"answer":"ok"})"},
  };
  for (const Case& c : cases) {
    const std::string got = answer(*conn, c.text);
    // The leadtime differs from run to run, so its digits are masked; the rest must match exactly.
    EXPECT_EQ(mask_number(got, R"({"leadtime":)"), c.answer) << c.text;
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

TEST_F(WsCommandsTest, GetMyInfoGivesTheRecordInOrderWithClientTextEscaped) {
  auto conn = logged_in(3, "o\"brien", "pw");
  // Filters are kept in upper case, so the text a\b is stored as A\B and appears in the JSON below
  // with its backslash doubled. These commands also set up the values that "getmyinfo" must show.
  ASSERT_EQ(answer(*conn, R"({"command":"setfilter","param1":{"outdvs":"a\\b","inevn":"0001"}})"), kOk);
  ASSERT_EQ(answer(*conn, R"({"command":"waitconfirm"})"), kOk);
  EXPECT_EQ(answer(*conn, R"({"command":"GetMyInfo"})"),
            R"({"type":"answer","success":1,"atype":301,"answer":{"index":3,"ip":"10.0.0.5","login":"o\"brien",)"
            R"("accesstype":1,"indvs":"","outdvs":"A\\B","inevn":"0001","outevn":"","confirm":true,"hb":60,)"
            R"("contime":"2024-05-14T09:30:00"}})");

  // With "escapeunicode" the answer is ASCII only.
  auto ascii = logged_in(4, "иван", "пароль", R"(,"escapeunicode":true)");
  const std::string info = answer(*ascii, R"({"command":"getmyinfo","reflect":"ё"})");
  EXPECT_NE(info.find(R"("reflect":"\u0451")"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("login":"\u0438\u0432\u0430\u043D")"), std::string::npos) << info;
  // The cast matters: where char is signed, the bytes of UTF-8 text are negative and would pass as
  // less than 128.
  for (char ch : info) EXPECT_LT(static_cast<unsigned char>(ch), 128) << info;
  EXPECT_EQ(nlohmann::json::parse(info)["answer"]["login"], "иван");
}

// The failure cannot reach a client that has gone, so it is seen here only.
TEST(WsCommands, GetMyInfoOfAGoneRecordIsError1011) {
  WsClients clients;
  const MainDb none;
  const std::string text = R"({"command":"getmyinfo"})";
  // The request is built by hand for index 77, which was never added, and the command is called
  // directly, so neither the queue nor the login check takes part. The empty MainDb serves because
  // this command needs no database.
  WsRequest request(clients, none, 77, text, nlohmann::json::parse(text));
  ws_commands::getmyinfo(request);
  EXPECT_EQ(request.error(), 1011);
  EXPECT_FALSE(request.answered());
}

// On success the filters that were not given are emptied; on error 1010, when nothing usable was
// given, all four keep their old values. Values are trimmed and raised to upper case, and a number
// such as 12 is taken as text.
TEST_F(WsCommandsTest, SetFilterReplacesAllFourTogether) {
  auto conn = logged_in(1);
  struct Case {
    std::string text;
    std::string answer;
    std::array<std::string, 4> filters;  // indvs, outdvs, inevn, outevn afterwards
  };
  const std::array<std::string, 4> before = {"OLDIN", "OLDOUT", "OLDINE", "OLDOUTE"};
  // Names are looked for in the whole text, in the order indvs, outdvs, inevn, outevn. With
  // "outdvs" only in "reflect", indvs "1" is read, outdvs is found in the text but not in the
  // object, and reading stops, so inevn "2" is ignored. Without indvs the same stop comes before
  // anything was read, hence error 1010.
  const Case cases[] = {
      {R"({"command":"setfilter","param1":{"indvs":"  0a1b2c3d4e5f ","outdvs":"AAAAAAAAAAAA"}})", kOk,
       {"0A1B2C3D4E5F", "", "", ""}},
      {R"({"command":"setfilter","filter":{"inevn":"0002,0004"}})", kOk, {"", "", "0002,0004", ""}},
      {R"({"command":"SetFilter","param1":{"outdvs":"x1","inevn":"0001","outevn":"0003"}})", kOk,
       {"", "X1", "0001", ""}},
      {R"({"command":"setfilter","param1":{"outevn":12}})", kOk, {"", "", "", "12"}},
      // "param1" is taken before "filter".
      {R"({"command":"setfilter","param1":{"indvs":"1"},"filter":{"inevn":"2"}})", kOk, {"1", "", "", ""}},
      // A name in the text that the object lacks ends the reading there.
      {R"({"command":"setfilter","param1":{"indvs":"1","inevn":"2"},"reflect":"outdvs"})",
       R"({"reflect":"outdvs","type":"answer","success":1,"atype":0,"answer":"ok"})", {"1", "", "", ""}},
      {R"({"command":"setfilter","param1":{"inevn":"2","outevn":"3"},"reflect":"outdvs"})",
       R"({"reflect":"outdvs","type":"answer","success":0,"error":1010})", before},
      {R"({"command":"setfilter","param1":{}})", error(1010), before},
      {R"({"command":"setfilter","param1":"indvs"})", error(1010), before},
      {R"({"command":"setfilter","param1":{"indvs":"   "}})", error(1010), before},
      {R"({"command":"setfilter"})", error(1010), before},
  };
  for (const Case& c : cases) {
    // All four are filled again before each case, so that both emptying them and leaving them
    // alone can be seen.
    clients_.with_client(1, [&](wsclient& r) {
      r.indvs = before[0];
      r.outdvs = before[1];
      r.inevn = before[2];
      r.outevn = before[3];
    });
    EXPECT_EQ(answer(*conn, c.text), c.answer) << c.text;
    const wsclient r = record(1);
    // The outer parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ((std::array<std::string, 4>{r.indvs, r.outdvs, r.inevn, r.outevn}), c.filters) << c.text;
  }
}

TEST_F(WsCommandsTest, HeartbeatAndConfirmationCommands) {
  auto conn = logged_in(1);
  struct Case {
    std::string text;
    std::string answer;
    uint8_t hb;
    bool confirm;
  };
  // The cases build on each other: after "240" the refused values must leave 240 in place. Numbers
  // from 0 to 240 are accepted, anything else gives 1012, and a missing or empty "param1" gives
  // 1004.
  const Case cases[] = {
      {R"({"command":"heartbeatoff"})", kOk, 0, false},
      {R"({"command":"heartbeaton"})", kOk, 60, false},
      {R"({"command":"heartbeatset","param1":"240"})", kOk, 240, false},
      {R"({"command":"heartbeatset","param1":"abc"})", error(1012), 240, false},
      {R"({"command":"heartbeatset","param1":"241"})", error(1012), 240, false},
      {R"({"command":"heartbeatset","param1":"-1"})", error(1012), 240, false},
      {R"({"command":"heartbeatset"})", error(1004), 240, false},
      {R"({"command":"heartbeatset","param1":""})", error(1004), 240, false},
      {R"({"command":"heartbeatset","param1":"0"})", kOk, 0, false},
      {R"({"command":"waitconfirm"})", kOk, 0, true},
      {R"({"command":"cancelconfirm"})", kOk, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(*conn, c.text), c.answer) << c.text;
    const wsclient r = record(1);
    EXPECT_EQ(r.hb, c.hb) << c.text;
    EXPECT_EQ(r.confirm, c.confirm) << c.text;
  }
}

// These requests get no answer, yet the connection stays open and nothing reaches the main log,
// unlike a refused login, which closes.
TEST_F(WsCommandsTest, SilentCases) {
  // Not logged in: only "login" is served.
  auto stranger = connect(1);
  EXPECT_EQ(request(*stranger, R"({"command":"heartbeatoff"})"), std::vector<std::string>());
  EXPECT_EQ(request(*stranger, R"({"command":"getmyinfo"})"), std::vector<std::string>());
  // A served "heartbeatoff" would have made this 0.
  EXPECT_EQ(record(1).hb, 60);
  EXPECT_FALSE(stranger->closed());

  auto conn = logged_in(2);
  // Broken JSON, text after the object, an unknown command, an empty one and a missing one are
  // treated alike.
  for (const std::string text : {"{not json", R"({"command":"heartbeatoff"} x)", R"({"command":"nosuch"})",
                                 R"({"command":""})", R"({"nocommand":1})"}) {
    EXPECT_EQ(request(*conn, text), std::vector<std::string>()) << text;
  }
  EXPECT_EQ(record(2).hb, 60);
  EXPECT_FALSE(conn->closed());

  // A connection that went before its request ran.
  api_.handle(99, R"({"command":"heartbeaton"})");
  EXPECT_TRUE(api_.drain(kWait));

  EXPECT_TRUE(main_log().empty());
  // Taken only after main_log() has returned, since that method locks the same mutex.
  std::lock_guard lock(log_mutex_);
  ASSERT_FALSE(thread_log_.empty());
  for (const std::string& line : thread_log_) {
    // Comparing the whole line shows that nothing follows the number; a failure would carry a
    // message there.
    EXPECT_EQ(mask_number(line, "[TWebSocketThread]["), "[TWebSocketThread][N]");
  }
}

// Such a request is dropped without an answer and leaves one line in the main log, while the
// connection and its record stay as they were. In a filter a boolean fails this way, although a
// number is accepted.
TEST_F(WsCommandsTest, TextMemberOfAnotherTypeFailsTheRequest) {
  auto conn = logged_in(1);
  const std::string cases[] = {
      R"({"command":"heartbeatset","param1":5})",
      R"({"command":5})",
      R"({"command":"setfilter","param1":{"indvs":true}})",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(request(*conn, text), std::vector<std::string>()) << text;
  }
  // A logged-in client's second login that fails so keeps its connection.
  EXPECT_EQ(request(*conn, R"({"command":"login","user":5,"password":"x"})"), std::vector<std::string>());
  EXPECT_FALSE(conn->closed());
  EXPECT_EQ(record(1).login, "admin");

  const std::vector<std::string> lines = main_log();
  // Three cases and the second login make four lines.
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    const std::string masked = mask_number(line, "TRM ERROR: [TWebSocketThread][");
    EXPECT_EQ(masked.rfind("TRM ERROR: [TWebSocketThread][N] ", 0), 0u) << line;
    // The line must be longer than its prefix, so a failure logged without a message would be
    // noticed.
    EXPECT_GT(masked.size(), std::string("TRM ERROR: [TWebSocketThread][N] ").size()) << line;
  }
  EXPECT_EQ(record(1).hb, 60);
  EXPECT_EQ(record(1).indvs, "");
}

TEST_F(WsCommandsTest, ConnectionGoneDuringLoginGetsNothing) {
  auto conn = connect(1);
  // Removes the record while the login is asking for the database, so the account check ends with
  // no client left to welcome or to close.
  on_open_ = [this] { clients_.remove(1); };
  EXPECT_EQ(request(*conn, login_text("admin", "secret")), std::vector<std::string>());
  EXPECT_FALSE(conn->closed());
  EXPECT_EQ(clients_.size(), 0u);
  EXPECT_TRUE(main_log().empty());
}

TEST_F(WsCommandsTest, RequestsRunSideBySide) {
  // A command that waits does not hold up the others.
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // This API has a database of its own kind, an empty one, so the login names are written straight
  // into the records below. The mutex and the flag are declared earlier because the commands refer
  // to them and must not outlive them.
  WsCommandApi api(clients_, MainDb{}, WsCommandLogs{}, {.workers = 4});
  api.add_command("hold", [&](WsRequest& r) {
    std::unique_lock lock(m);
    // The condition is checked before waiting, so a release that came earlier is not missed, and
    // the time limit keeps a failure from hanging the run.
    cv.wait_for(lock, kWait, [&] { return released; });
    r.answer_ok();
  });
  api.add_command("release", [&](WsRequest& r) {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
    r.answer_ok();
  });
  std::vector<std::shared_ptr<FakeConnection>> conns;
  for (int32_t i = 1; i <= 3; ++i) {
    conns.push_back(connect(i));
    clients_.with_client(i, [](wsclient& c) { c.login = "admin"; });
  }
  api.handle(1, R"({"command":"hold","reflect":"h"})");
  for (int n = 0; n < 20; ++n) {
    api.handle(2, R"({"command":"heartbeatoff","reflect":"a"})");
    api.handle(3, R"({"command":"waitconfirm","reflect":"b"})");
  }
  // Queued behind twenty other requests of its connection. If the held command blocked those, this
  // one could not run until the hold had timed out.
  api.handle(2, R"({"command":"release","reflect":"r"})");
  ASSERT_TRUE(api.drain(kWait));
  EXPECT_EQ(conns[0]->texts(), std::vector<std::string>{R"({"reflect":"h","type":"answer","success":1,"atype":0,"answer":"ok"})"});
  // Twenty "heartbeatoff" answers and the one for "release".
  EXPECT_EQ(conns[1]->texts().size(), 21u);
  EXPECT_EQ(conns[2]->texts().size(), 20u);
  EXPECT_TRUE(released);
}

// A command that holds its worker until released, for the tests of the
// bounds; and the order in which the "note" commands ran.
class Gate {
 public:
  void hold(WsRequest& r) {
    std::unique_lock lock(mutex_);
    // Counted and announced before waiting, so that wait_holding() can tell that a worker is
    // really occupied and not merely that a request is queued.
    ++holding_;
    cv_.notify_all();
    // The wait gives up the mutex, which lets the other methods in. The gate is never shut again,
    // so a hold that comes after release() passes at once.
    cv_.wait_for(lock, kWait, [&] { return open_; });
    --holding_;
    r.answer_ok();
  }
  void note(WsRequest& r) {
    {
      std::lock_guard lock(mutex_);
      // The request's "reflect" text serves as its name. It is noted before the answer is sent, so
      // after a drain the list is complete.
      order_.push_back(r.text("reflect"));
    }
    r.answer_ok();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Holding commands and wait_holding() share one condition variable, so all are woken and each
    // checks its own condition.
    cv_.notify_all();
  }
  bool wait_holding(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return holding_ == n; });
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int holding_ = 0;
  std::vector<std::string> order_;
};

class WsRequestBounds : public ::testing::Test {
 protected:
  // Each test chooses its own limits, so the API is built here and not with the fixture; handle()
  // may be called only afterwards.
  void make_api(WsRequestLimits limits) {
    api_ = std::make_unique<WsCommandApi>(clients_, MainDb{}, WsCommandLogs{}, limits);
    api_->add_command("hold", [this](WsRequest& r) { gate_.hold(r); });
    api_->add_command("note", [this](WsRequest& r) { gate_.note(r); });
  }
  std::shared_ptr<FakeConnection> logged_in(int32_t index) {
    auto c = std::make_shared<FakeConnection>(index, "10.0.0.5");
    clients_.add(c);
    // There is no database to log in with, so the name is set in the record, which is what makes
    // the API serve other commands.
    clients_.with_client(index, [](wsclient& r) { r.login = "admin"; });
    return c;
  }
  void note(int32_t index, const std::string& name) {
    // The name goes into the JSON unescaped, so it must hold no quote or backslash.
    api_->handle(index, R"({"command":"note","reflect":")" + name + R"("})");
  }

  WsClients clients_;
  Gate gate_;
  // Declared after the clients and the gate, and so destroyed before them, because its commands
  // use the gate.
  std::unique_ptr<WsCommandApi> api_;
};

TEST_F(WsRequestBounds, ConnectionsTakeTurns) {
  make_api({.workers = 1});
  auto holder = logged_in(1);
  auto busy = logged_in(2);
  auto quiet = logged_in(3);
  api_->handle(1, R"({"command":"hold"})");
  // From here the only worker is occupied, so all four notes are waiting before any of them can
  // run.
  ASSERT_TRUE(gate_.wait_holding(1));
  for (const char* name : {"x1", "x2", "x3"}) note(2, name);
  note(3, "y1");
  gate_.release();
  ASSERT_TRUE(api_->drain(kWait));
  // One request is taken from each connection in turn: x1, then y1, and only then the rest of the
  // busy one. Plain order of arrival would have put y1 last.
  EXPECT_EQ(gate_.order(), (std::vector<std::string>{"x1", "y1", "x2", "x3"}));
}

TEST_F(WsRequestBounds, RequestsWaitWithinTheBoundOfTheirConnectionAndOfAll) {
  make_api({.workers = 1, .per_connection = 3, .total = 5});
  std::vector<std::shared_ptr<FakeConnection>> c;
  // Indexes start at 0 here, so c[i] is the connection with index i.
  for (int32_t i = 0; i <= 6; ++i) c.push_back(logged_in(i));
  api_->handle(0, R"({"command":"hold"})");
  ASSERT_TRUE(gate_.wait_holding(1));

  // One more than its bound closes the connection, and what it had waiting goes.
  for (const char* name : {"a1", "a2", "a3", "a4"}) note(1, name);
  EXPECT_TRUE(c[1]->closed());
  EXPECT_EQ(c[1]->close_reason(), std::make_pair(uint16_t{1000}, std::string("closing connection")));

  // All five places taken: the connection with the most waiting gives way.
  for (const char* name : {"b1", "b2", "b3"}) note(2, name);
  note(3, "c1");
  note(4, "d1");
  // b1 to b3, c1 and d1 fill the five places. This sixth request makes connection 2, with three
  // waiting, lose its place and its requests, leaving c1, d1 and e1.
  note(5, "e1");
  EXPECT_TRUE(c[2]->closed());
  EXPECT_FALSE(c[5]->closed());
  // Full again; a newcomer with as many waiting as any other is the one refused.
  note(3, "c2");
  note(4, "d2");
  // With c2 and d2 the five places are full again, and connections 3 and 4 have two waiting each.
  // On this tie the sender itself, 3, is closed, although a third request would be within its own
  // bound.
  note(3, "c3");
  EXPECT_TRUE(c[3]->closed());
  EXPECT_FALSE(c[4]->closed());

  gate_.release();
  ASSERT_TRUE(api_->drain(kWait));
  // The requests of closed connections never run; of the others, 4 and 5 take turns.
  EXPECT_EQ(gate_.order(), (std::vector<std::string>{"d1", "e1", "d2"}));
  EXPECT_EQ(c[4]->texts().size(), 2u);
  EXPECT_EQ(c[6]->texts().size(), 0u);
}

TEST_F(WsRequestBounds, LoginsRunAFewAtOnceAndHoldUpNoLoggedInClient) {
  std::mutex m;
  std::condition_variable cv;
  int opening = 0;
  int most = 0;
  bool released = false;
  api_ = std::make_unique<WsCommandApi>(
      clients_,
      MainDb{.open =
                 [&]() -> std::unique_ptr<Attachment> {
                   std::unique_lock lock(m);
                   // Keeps the highest number of logins inside the hook at one time, which is
                   // compared with the limit of 2 at the end.
                   most = std::max(most, ++opening);
                   cv.notify_all();
                   // Waiting frees the mutex, so further logins could enter and be counted if the
                   // API let them.
                   cv.wait_for(lock, kWait, [&] { return released; });
                   --opening;
                   return nullptr;  // no database: each login closes its connection
                 },
             .release = {}},
      WsCommandLogs{}, WsRequestLimits{.workers = 4, .before_login = 2});
  std::vector<std::shared_ptr<FakeConnection>> strangers;
  for (int32_t i = 1; i <= 6; ++i) {
    strangers.push_back(std::make_shared<FakeConnection>(i, "10.0.0.9"));
    clients_.add(strangers.back());
    api_->handle(i, login_text("admin", "secret"));
  }
  {
    std::unique_lock lock(m);
    // Both permitted logins must be inside before the logged-in client sends its command,
    // otherwise a free worker would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return opening == 2; }));
  }
  // Two logins hold their workers; the other two workers serve the rest.
  auto op = std::make_shared<FakeConnection>(10, "10.0.0.5");
  clients_.add(op);
  clients_.with_client(10, [](wsclient& r) { r.login = "admin"; });
  api_->handle(10, R"({"command":"heartbeatoff"})");
  // Polled instead of drained, because a drain would also wait for the logins that are still held.
  EXPECT_TRUE(eventually([&] { return op->texts().size() == 1; }));
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  // Also needed for lifetime: the database hook refers to locals of this function, while the API
  // belongs to the fixture and lives longer.
  ASSERT_TRUE(api_->drain(kWait));
  // All six logins have passed through by now, so this covers the four that had to wait as well.
  EXPECT_EQ(most, 2);
  for (const auto& s : strangers) EXPECT_TRUE(s->closed());
}

TEST_F(WsCommandsTest, JsonNestedDeeperThanARequestClosesTheConnection) {
  // The depth counts the arrays inside the request's own object, so nested(32) has 33 levels in
  // all; that is accepted, and one array more closes the connection.
  const auto nested = [](size_t depth) {
    return R"({"command":"heartbeaton","a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto conn = logged_in(1);
  EXPECT_EQ(answer(*conn, nested(32)), kOk);
  EXPECT_FALSE(conn->closed());
  EXPECT_EQ(request(*conn, nested(33)), std::vector<std::string>());
  EXPECT_TRUE(conn->closed());
  auto stranger = connect(2);
  // The limit holds before login too, where other requests would merely be ignored.
  EXPECT_EQ(request(*stranger, nested(60000)), std::vector<std::string>());
  EXPECT_TRUE(stranger->closed());
  // Nesting that is too deep closes the connection without counting as a logged failure.
  EXPECT_TRUE(main_log().empty());
}

}  // namespace
}  // namespace orvalis
