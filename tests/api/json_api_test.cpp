/*
 * Sends raw HTTP requests to a JsonApiServer on the loopback interface and compares each body with
 * the expected text byte for byte, spacing included. The fixture fills a test database with
 * accounts and owns the tasks, the sessions and a connection counter, so a test can look behind
 * the answers or change that state while the server runs. start() has to come first, since send()
 * and login() take the port from the server it creates. An access key from login() goes into later
 * requests through with_key(). The last test does without the fixture and builds its server from a
 * ZUDOZirove.
 */
#include "api/json_api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/digest.h"
#include "api/json_server.h"
#include "core/ansi.h"
#include "core/helpers.h"
#include "fb_test_db.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::exchange;
using testing::post;

// Compared without regard to case: the refusals below show that the upper-case form passes the
// client check, while the same digits in braces do not.
constexpr const char* kClient = "5040d69a4d7c4bf18e44146c444768e1";

// Requests from these two addresses meet the per-address rules.
constexpr const char* kHere = "127.0.0.1";
constexpr const char* kThere = "127.0.0.2";

// The password is kept in plain text here; SetUp() stores its digest, and login_body() sends the
// digest.
struct Account {
  const char* login;
  const char* password;
  int type;
};
// The types decide what the tests expect. Type 1 meets the monopoly rules, type 50 may log in
// beside it, and type 0 is refused even with the right password. The Cyrillic row is there for
// comparing names without regard to case.
const Account kAccounts[] = {
    {"admin", "secret", 1},  {"oper", "oper-pass", 2}, {"rep", "rep-pass", 50},
    {"guest", "guest", 0},   {"Иван", "пароль", 2},
};

// Escaping keeps quotes and backslashes in a value from ending the JSON string early.
std::string json_text(const std::string& text) { return "\"" + json_escape(text, false) + "\""; }

// The blank after the comma is part of the expected text: error("monopoly") gives {"success":0,
// "error":"monopoly"}, and a body that differs only in spacing fails the comparison.
std::string error(const std::string& text) { return R"({"success":0, "error":)" + json_text(text) + "}"; }
std::string answer(const std::string& text) { return R"({"success":1, "answer":)" + json_text(text) + "}"; }

// Each test gets a fresh fixture, so sessions, tasks and the connection count start empty. No
// server runs until the test calls start().
class JsonApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = db_.connect();
    db.autocommit("CREATE TABLE FB_UZP (U_LOGIN VARCHAR(50), U_PASS VARCHAR(50), U_TYPE SMALLINT)");
    for (const Account& a : kAccounts) {
      // Stored digests may be in either case.
      std::string digest = password_digest(a.password);
      // The row of "rep" alone is stored in lower case, so its successful logins show that the
      // stored digest is compared without regard to case.
      if (a.type == 50) digest = lower(digest);
      db.autocommit("INSERT INTO FB_UZP (U_LOGIN, U_PASS, U_TYPE) VALUES (:l, :p, :t)",
                    {{"l", a.login}, {"p", digest}, {"t", a.type}});
    }
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  // Port 0 lets the system choose a free port, which send() reads back from the server. A test may
  // call this again after server_.reset(): the new server then works on the sessions and tasks
  // left by the old one. The ASSERT leaves this function only, not the calling test.
  void start(JsonApiSettings settings = {}, const std::function<void(JsonApi&)>& add = {}) {
    // A lookup that finds db_down_ set gets a null connection and is not counted, so connections_
    // holds just the connections really handed out.
    MainDb db{.open = [this]() -> std::unique_ptr<Attachment> {
                if (db_down_) return nullptr;
                ++connections_;
                return std::make_unique<Attachment>(db_.connect());
              },
              .release = [](std::unique_ptr<Attachment> db) { db.reset(); }};
    server_ = std::make_unique<JsonApiServer>(
        JsonApiContext{.logs = logs_, .Tasks = tasks_, .sessions = sessions_, .db = db, .settings = settings},
        JsonApiEndpoint{.address = "127.0.0.1", .port = 0});
    // Extra commands are registered before activate(), so no request can arrive while the command
    // table is being changed.
    if (add) add(server_->api());
    EXPECT_FALSE(server_->active());
    server_->activate();
    ASSERT_TRUE(server_->active());
  }

  // Opens a connection for each request. The result is empty when the server closes without an
  // answer, as it does for "bye".
  std::string send(const std::string& body, const char* from = kHere) {
    return body_of(exchange(server_->port(), post(body), from));
  }

  // Takes the plain password and sends its digest, so a wrong password still arrives well formed
  // and is refused by the account lookup, not by a format check.
  std::string login_body(const std::string& user, const std::string& password, const std::string& unique = "u1",
                         const std::string& client = kClient) {
    return R"({"command":"login","client":)" + json_text(client) + R"(,"user":)" + json_text(user) +
           R"(,"password":)" + json_text(password_digest(password)) + R"(,"clientversion":"1.2","uniqueid":)" +
           json_text(unique) + "}";
  }

  // Logs in and gives the access key.
  std::string login(const std::string& user, const std::string& password, const char* from = kHere,
                    const std::string& unique = "u1") {
    // The key differs from login to login, so it is first parsed out of the body; the whole body
    // is then compared with answer(key), because parsing alone would accept other spacing or extra
    // fields.
    const std::string body = send(login_body(user, password, unique), from);
    const auto parsed = nlohmann::json::parse(body);
    EXPECT_EQ(parsed["success"], 1) << body;
    const std::string key = parsed.value("answer", "");
    EXPECT_EQ(key.size(), 32u) << body;
    EXPECT_EQ(body, answer(key));
    return key;
  }

  // The text in more is raw JSON put before the closing brace, so it has to begin with a comma, as
  // in ,"param1":5. Being raw, it can also carry values of the wrong type.
  std::string with_key(const std::string& command, const std::string& key, const std::string& more = "") {
    return R"({"command":)" + json_text(command) + R"(,"accesskey":)" + json_text(key) + more + "}";
  }

  testing::TestDb db_;
  // Uses the folder of db_, so db_ has to be declared before it.
  Logs logs_{db_.folder(), false, false};
  TaskRegistry tasks_;
  ApiSessions sessions_;
  // Atomic, like the counter below, because the test thread and the server's threads both use it.
  std::atomic<bool> db_down_{false};
  std::atomic<int> connections_{0};
  // Declared last and so destroyed first: the open callback holds this and uses db_, db_down_ and
  // connections_, which have to outlive the server.
  std::unique_ptr<JsonApiServer> server_;
};

// The checks run in a fixed order: method, empty body, content type and format, then the command
// name. A DELETE with a valid "{}" body is therefore still answered "POST required".
TEST_F(JsonApiTest, GeneralErrorsComeBeforeAnyCommand) {
  start();
  struct Case {
    std::string request;
    std::string body;
  };
  // The brackets are balanced, so depth is the one thing wrong with it. It gets "JSON parse
  // error", whereas malformed text such as "{ broken" is treated as having no command and gets
  // #1006.
  const std::string deep = R"({"command":"online","x":)" + std::string(40, '[') + std::string(40, ']') + "}";
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", error("POST required")},
      {"DELETE / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", error("POST required")},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", error("empty POST content")},
      {post(" \r\n\t "), error("empty POST content")},
      {post("[1]"), error("unknown POST content format")},
      {post("command=login"), error("unknown POST content format")},
      {post(R"({"command":"login"})", "application/x-www-form-urlencoded"), error("unknown POST content")},
      {post(R"({"command":"login"})", "Application/X-WWW-Form-Urlencoded; charset=utf-8"),
       error("unknown POST content")},
      {post("{ broken"), error("unknown command #1006")},
      {post(R"({"command":"online"} trailing)"), error("unknown command #1006")},
      {post(R"({"command":5})"), error("unknown command #1006")},
      {post(R"({"command":null})"), error("unknown command #1006")},
      {post(R"({"command":["login"]})"), error("unknown command #1006")},
      {post(R"({"command":"  "})"), error("unknown command #1006")},
      {post(R"({"Command":"login"})"), error("unknown command #1006")},
      {post("{}"), error("unknown command #1006")},
      {post(deep), error("JSON parse error")},
      // Unknown commands meet the access check first.
      {post(R"({"command":"nosuch"})"), error("unknown accesskey #2001")},
      {post(R"({"command":"getserverinfo"})"), error("unknown accesskey #2001")},
  };
  // Uses exchange() directly, as some of these requests are not POSTs. The count after the loop
  // shows that none of them reached the database.
  for (const Case& c : cases) EXPECT_EQ(body_of(exchange(server_->port(), c.request)), c.body) << c.request;
  EXPECT_EQ(connections_.load(), 0);
}

// Each request passes the checks before the one that refuses it: client, then the form of user and
// password, then the account. The upper-case client shows this: it gets past the client check and
// fails with #1003 for want of a user.
TEST_F(JsonApiTest, LoginRefusalsInTheirOrder) {
  start();
  // One character more than the 50 that U_LOGIN can hold.
  const std::string long_user(51, 'u');
  struct Case {
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {R"({"command":"login","user":"admin"})", error("client is not allowed to use")},
      {R"({"command":"login","client":5,"user":"admin"})", error("JSON parse client error")},
      {R"({"command":"login","client":"{5040d69a4d7c4bf18e44146c444768e1}"})", error("client is not allowed to use")},
      {login_body("admin", "secret", "u1", "0000000000000000000000000000000"), error("client is not allowed to use")},
      {R"({"command":"login","client":"5040D69A4D7C4BF18E44146C444768E1"})", error("unknown command #1003")},
      {login_body(long_user, "secret"), error("unknown command #1003")},
      {R"({"command":"login","client":")" + std::string(kClient) + R"(","user":"admin","password":" "})",
       error("unknown command #1003")},
      {R"({"command":"login","client":")" + std::string(kClient) + R"(","user":"admin","password":7})",
       error("unknown command #1005 - password is not a string")},
      {login_body("admin", "wrong"), error("unknown command #1002")},
      {login_body("nobody", "secret"), error("unknown command #1002")},
      {login_body("guest", "guest"), error("unknown command #1002")},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.request), c.body) << c.request;
  EXPECT_TRUE(sessions_.empty());

  // The same login would succeed with a database, so the lost connection is the sole cause of this
  // refusal.
  db_down_ = true;
  EXPECT_EQ(send(login_body("admin", "secret")), error("unknown command #1005 - no connection to the database"));
}

TEST_F(JsonApiTest, SessionAdmitsItsOwnAddressOnly) {
  start();
  const std::string key = login("admin", "secret");
  // Taken after the login, which needs the database itself. Of the ten requests below, the eight
  // that are not logins add nothing to the count; the two logins add one each although both are
  // refused, hence the + 2 further down.
  const int connections_after_login = connections_.load();

  struct Case {
    std::string request;
    const char* from;
    std::string body;
  };
  std::string upper_key = key;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The code tells how far a key got: #2001 for a key that is not a string, #2002 for one with no
  // session, #2003 for a real one used from another address. For the second login the address
  // counts first: from the administrator's own address it is "ip error", and from elsewhere
  // "monopoly".
  const Case cases[] = {
      {with_key("online", key), kHere, answer("ok")},
      {with_key(" OnLine ", " " + upper_key + " "), kHere, answer("ok")},
      {with_key("nosuch", key), kHere, error("unknown command #1004")},
      // Not built: answered as any command the API does not have.
      {with_key("getserverinfo", key), kHere, error("unknown command #1004")},
      {with_key("online", key), kThere, error("unknown accesskey #2003")},
      {with_key("online", std::string(32, '0')), kHere, error("unknown accesskey #2002")},
      {R"({"command":"online","accesskey":5})", kHere, error("unknown accesskey #2001")},
      {with_key("gettask", key, R"(,"param1":5)"), kHere, error("unknown command #1005 - param1 is not a string")},
      // Other logins meet the session rules.
      {login_body("oper", "oper-pass"), kHere, error("ip error")},
      {login_body("oper", "oper-pass"), kThere, error("monopoly")},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.request, c.from), c.body) << c.request << " from " << c.from;
  // Sessions need no database once they exist.
  EXPECT_EQ(connections_.load(), connections_after_login + 2);

  // A repeater may share the server with an administrator.
  login("rep", "rep-pass", kThere);
  EXPECT_EQ(sessions_.size(), 2u);
}

TEST_F(JsonApiTest, AdministratorWaitsForOtherUsersUnlessMonopolyIsOff) {
  start();
  login("oper", "oper-pass", kThere);
  EXPECT_EQ(send(login_body("admin", "secret")), error("monopoly2"));

  // Only the server goes; the session of "oper" stays in sessions_. The administrator therefore
  // still meets another user after the restart, and the final count of two proves that both
  // remain.
  server_.reset();
  start({.AdminMonopolyOff = true});
  login("admin", "secret");
  EXPECT_EQ(sessions_.size(), 2u);
}

// With ShareIp a second login from a used address is no longer an "ip error". The same login,
// address and uniqueid replace the key of the existing session, so the count stays at one and the
// first key becomes as unknown as one never issued. Another user with another uniqueid adds a
// session.
TEST_F(JsonApiTest, SharedAddressRekeysTheSameClientInstance) {
  start({.ShareIp = true});
  const std::string first = login("oper", "oper-pass", kHere, "instance-1");
  const std::string second = login("oper", "oper-pass", kHere, "instance-1");
  EXPECT_NE(first, second);
  EXPECT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(send(with_key("online", first)), error("unknown accesskey #2002"));
  EXPECT_EQ(send(with_key("online", second)), answer("ok"));
  EXPECT_EQ(send(with_key("online", second), kThere), error("unknown accesskey #2003"));
  login("rep", "rep-pass", kHere, "instance-2");
  EXPECT_EQ(sessions_.size(), 2u);
}

TEST_F(JsonApiTest, AccountAdmissionNeedsTheUpperCaseDigest) {
  start();
  const std::string digest = password_digest("oper-pass");
  // Sends the password field as given, unlike login_body(), so a case can pass a lower-case digest
  // or the plain password.
  const auto by_account = [](const std::string& user, const std::string& password) {
    return R"({"command":"online","user":)" + json_text(user) + R"(,"password":)" + json_text(password) + "}";
  };
  struct Case {
    std::string request;
    std::string body;
  };
  // A password that is not an upper-case digest is refused with #2021, even where its lower-case
  // form belongs to the right account. One in the proper form that matches no permitted account
  // gets #2008.
  const Case cases[] = {
      {by_account("oper", digest), answer("ok")},
      {by_account("OPER", digest), answer("ok")},
      {by_account("rep", password_digest("rep-pass")), answer("ok")},  // stored in lower case
      {by_account("oper", lower(digest)), error("unknown accesskey #2021")},
      {by_account("oper", "oper-pass"), error("unknown accesskey #2021")},
      {by_account("oper", password_digest("wrong")), error("unknown command #2008")},
      {by_account("guest", password_digest("guest")), error("unknown command #2008")},
      {by_account(std::string(51, 'o'), digest), error("unknown command #2008")},
      {by_account("oper", ""), error("unknown accesskey #2001")},
      {R"({"command":"online","user":"oper"})", error("unknown accesskey #2001")},
      {R"({"command":"online","user":1,"password":"x"})", error("unknown command #1005 - user is not a string")},
      {R"({"command":"nosuch","user":"oper","password":")" + digest + "\"}", error("unknown command #1004")},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.request), c.body) << c.request;
  // Nothing of it leaves a session behind, and every lookup had a connection of its own.
  EXPECT_TRUE(sessions_.empty());
  // Seven of the twelve requests get as far as a lookup: the three admitted, the three answered
  // #2008, and "nosuch", whose account is checked before its command.
  EXPECT_EQ(connections_.load(), 7);
}

TEST_F(JsonApiTest, Cp1251BodyAndCyrillicNames) {
  start();
  const std::string utf8 = R"({"command":"login","client":")" + std::string(kClient) +
                           R"(","user":"иван","password":")" + password_digest("пароль") + R"(","uniqueid":"ю"})";
  // In CP1251 each Cyrillic letter is a single byte, so this body is not valid UTF-8 and the login
  // works only if the server converts it.
  const std::string body = send(utf8_to_cp1251(utf8));
  const auto list = sessions_.list();
  // The key cannot be known beforehand, so it is read from the session. ASSERT, because the lines
  // below index the list.
  ASSERT_EQ(list.size(), 1u) << body;
  EXPECT_EQ(body, answer(list[0].key));
  // The stored name is "Иван": names compare in upper case, Cyrillic too.
  EXPECT_EQ(list[0].login, "иван");
  // The session holds UTF-8 again, so the conversion reached the stored fields and not just the
  // name comparison.
  EXPECT_EQ(list[0].clientunique, "ю");
}

TEST_F(JsonApiTest, ByeEndsOnlyTheCallersSession) {
  start();
  const std::string oper = login("oper", "oper-pass", kHere, "A");
  const std::string rep = login("rep", "rep-pass", kThere, "B");

  // Naming another client's instance ends the caller's own session, not theirs.
  EXPECT_EQ(exchange(server_->port(), post(with_key("bye", oper, R"(,"uniqueid":"B")"))), "");
  // A "bye" is answered by closing the connection with nothing sent, so its empty reply cannot
  // tell whose session ended. The two "online" requests do: the caller's key is gone and the other
  // still works.
  EXPECT_EQ(send(with_key("online", oper)), error("unknown accesskey #2002"));
  EXPECT_EQ(send(with_key("online", rep), kThere), answer("ok"));

  // Admitted by account, only the same login from the same address.
  const std::string as_rep =
      R"({"command":"bye","user":"rep","password":")" + password_digest("rep-pass") + R"(","uniqueid":"B"})";
  // From the wrong address the reply is just as empty, yet the session stays, as the next line
  // shows.
  EXPECT_EQ(send(as_rep, kHere), "");
  EXPECT_EQ(send(with_key("online", rep), kThere), answer("ok"));
  EXPECT_EQ(send(as_rep, kThere), "");
  EXPECT_EQ(send(with_key("online", rep), kThere), error("unknown accesskey #2002"));
  EXPECT_TRUE(sessions_.empty());
}

// new_task(0) makes a task whose result can be read again and again; new_task(1) makes one that
// collects items, and reading takes them out.
TEST_F(JsonApiTest, GettaskAnswersPlainAndCollectingTasks) {
  start();
  const std::string key = login("oper", "oper-pass");
  const auto gettask = [&](const std::string& id) {
    return send(with_key("gettask", key, R"(,"param1":)" + json_text(id)));
  };
  EXPECT_EQ(send(with_key("gettask", key)), error("invalid parameters"));
  EXPECT_EQ(gettask("   "), error("invalid parameters"));
  // A well-formed id with no task is a successful answer, not an error.
  EXPECT_EQ(gettask("0123456789abcdef0123456789abcdef"), answer("unknown task"));

  const std::string plain = tasks_.new_task(0);
  EXPECT_EQ(gettask(plain), answer(""));
  // The params text is split at each bar: "0A|0B" becomes two items. A closing bar adds no empty
  // one, so "a\"b|" below gives a single item.
  ASSERT_TRUE(tasks_.update(plain, [](TTask& t) { t.result = "progress"; t.params = "0A|0B"; }));
  EXPECT_EQ(gettask(plain), R"({"success":1, "answer":"progress", "params":["0A","0B"]})");
  EXPECT_EQ(gettask(" " + plain + " "), R"({"success":1, "answer":"progress", "params":["0A","0B"]})");
  // Texts of the task are escaped once, by the writer.
  ASSERT_TRUE(tasks_.complete(plain, "say \"Тест\" \\", "a\"b|"));
  // The expected text is written out by hand instead of through answer(), so the escaping is
  // checked without json_text(). The repeated read shows that completing and reading leave the
  // task in place.
  EXPECT_EQ(gettask(plain), R"({"success":1, "answer":"say \"Тест\" \\", "params":["a\"b"]})");
  EXPECT_EQ(gettask(plain), R"({"success":1, "answer":"say \"Тест\" \\", "params":["a\"b"]})");

  const std::string collecting = tasks_.new_task(1);
  EXPECT_EQ(gettask(collecting), answer("ok"));
  // A collecting task answers "ok" and delivers its result as params. The first read returns AA01
  // and BB02 and empties the result, the second has no params at all, and after CC03 is added a
  // read returns that item alone.
  ASSERT_TRUE(tasks_.update(collecting, [](TTask& t) { t.result += "AA01|"; t.result += "BB02|"; }));
  EXPECT_EQ(gettask(collecting), R"({"success":1, "answer":"ok", "params":["AA01","BB02"]})");
  EXPECT_EQ(gettask(collecting), answer("ok"));
  ASSERT_TRUE(tasks_.update(collecting, [](TTask& t) { t.result += "CC03|"; }));
  EXPECT_EQ(gettask(collecting), R"({"success":1, "answer":"ok", "params":["CC03"]})");
}

// Replies are appended while the main thread keeps reading. Taking the result and clearing it have
// to be one step: a reply added between the two would be lost.
TEST_F(JsonApiTest, CollectingTaskLosesNoReplyBetweenReads) {
  start();
  const std::string key = login("oper", "oper-pass");
  const std::string id = tasks_.new_task(1);
  constexpr int kReplies = 200;
  std::vector<std::string> seen;
  {
    // Joined at the end of this block, before the order of the replies is checked.
    std::jthread completer([&] {
      for (int i = 0; i < kReplies; ++i) {
        tasks_.update(id, [i](TTask& t) { t.result += std::to_string(i) + "|"; });
      }
    });
    // Ends once 200 items have been seen, however they are split between reads: one may bring 0
    // and 1, the next 2 alone. A lost reply would keep the loop from ending; a repeated or
    // misplaced one fails the comparison after it.
    while (seen.size() < kReplies) {
      const auto parsed = nlohmann::json::parse(send(with_key("gettask", key, R"(,"param1":")" + id + "\"")));
      for (const auto& item : parsed.value("params", nlohmann::json::array())) seen.push_back(item);
      if (seen.size() < kReplies && parsed.value("params", nlohmann::json::array()).empty()) {
        std::this_thread::yield();
      }
    }
  }
  for (int i = 0; i < kReplies; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], std::to_string(i));
}

// One handler blocks while 19 other clients are served with the same access key, so a running
// command may hold up neither the server nor its own session.
TEST_F(JsonApiTest, TwentyClientsAtOnceOneStuckInASlowCommand) {
  std::promise<void> slow_started;
  std::promise<void> let_go;
  std::shared_future<void> slow_may_end = let_go.get_future().share();
  start({}, [&](JsonApi& api) {
    api.add_command("slow", JsonApi::Access::checked, [&](ApiCall& call) {
      // A promise can be set once, so this command may be sent only one time per test.
      slow_started.set_value();
      slow_may_end.wait();
      call.answer({.answer = "late"});
    });
  });
  const std::string key = login("oper", "oper-pass");

  testing::RawClient stuck(server_->port());
  stuck.send(post(with_key("slow", key)));
  // Waits until the handler is really running; otherwise the others might be served before
  // anything blocks.
  slow_started.get_future().wait();

  constexpr int kOthers = 19;
  // Sized beforehand, so each thread writes its own element and no lock is needed.
  std::vector<std::string> answers(kOthers);
  {
    // Holds the threads until all 19 have arrived, so their requests go out together. The clients
    // are declared after the latch and join at the end of the block, before the latch is destroyed
    // and the answers are read.
    std::latch go(kOthers);
    std::vector<std::jthread> clients;
    for (int i = 0; i < kOthers; ++i) {
      clients.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[static_cast<size_t>(i)] = send(with_key("online", key));
      });
    }
  }
  for (const std::string& a : answers) EXPECT_EQ(a, answer("ok"));

  // Released only after the other answers are in, which a server handling one request at a time
  // could not have given.
  let_go.set_value();
  EXPECT_EQ(body_of(stuck.read_all()), answer("late"));
}

TEST_F(JsonApiTest, DeactivateEndsACommandThatWaits) {
  std::promise<void> started;
  start({}, [&](JsonApi& api) {
    // Open access lets the request through without a key, so no login is needed.
    api.add_command("wait", JsonApi::Access::open, [&](ApiCall& call) {
      started.set_value();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate stays false, so nothing but the stop token can end this wait; deactivate()
      // has to request the stop for the handler to return.
      cv.wait(lock, call.stop_token(), [] { return false; });
      call.answer({.answer = "too late"});
    });
  });
  testing::RawClient waiting(server_->port());
  waiting.send(post(R"({"command":"wait"})"));
  started.get_future().wait();
  server_->deactivate();
  EXPECT_FALSE(server_->active());
  // The handler does call answer() after the stop, but the client sees its connection close with
  // nothing sent.
  EXPECT_EQ(waiting.read_all(), "");
}

// Tasks are created through the service and read over HTTP, which shows that
// make_json_api_server() gives the server the service's own registry and not a copy.
TEST(JsonApiServerOfTheService, UsesTheServicesTasksAndConnectionFactory) {
  const std::filesystem::path folder = testing::make_server_writable_dir();
  {
    // The block destroys the server, the sessions and the service, in that order, before their
    // folder is removed.
    ServiceOptions options;
    options.program_folder = folder;
    ZUDOZirove service(std::move(options));
    ApiSessions sessions;
    const auto server = make_json_api_server(service, sessions, {.address = "127.0.0.1", .port = 0});
    server->activate();
    const auto send = [&](const std::string& body) { return body_of(exchange(server->port(), post(body))); };

    // Before start-up has made the connection factory, a lookup has no database.
    EXPECT_EQ(send(R"({"command":"online","user":"admin","password":")" + password_digest("x") + "\"}"),
              error("unknown command #1005 - no connection to the database"));

    // The session is entered directly, since a login over HTTP would need the missing database.
    // Its ip has to be the address the requests come from, or the key would be refused with #2003.
    const std::string key = sessions.login({.login = "oper", .ip = kHere, .accesstype = 2}, {}).key;
    const std::string id = service.Tasks.new_task(0);
    ASSERT_TRUE(service.Tasks.complete(id, "done", ""));
    EXPECT_EQ(send(R"({"command":"gettask","accesskey":")" + key + R"(","param1":")" + id + "\"}"), answer("done"));
    server->deactivate();
    EXPECT_FALSE(server->active());
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orvalis
