// The remote-control API on its HTTP server, against a real FB_UZP: the order
// of the checks, the body's rules, what each action hands on, the lines of
// commander.log, the request bound and the move to a new port.
#include "api/web_commander.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "api/digest.h"
#include "controllers/protocol/bus_frame.h"
#include "base64_encode.h"
#include "core/files.h"
#include "fb_test_db.h"
#include "link_fakes.h"
#include "local_clock.h"
#include "operator_client.h"
#include "raw_http.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kStamp[] = "[07.03.2026 9:05:01]";

struct Credentials {
  std::string user;
  std::string password;
};
const Credentials kRemote{"remote", "rc-Pass"};

// A request as a calling program sends it.
struct Call {
  std::string method = "POST";
  std::optional<Credentials> auth = kRemote;
  std::string body{};
  std::string target = "/";
};

std::string request_text(const Call& c) {
  std::string r = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (c.auth) r += "Authorization: Basic " + testing::b64(c.auth->user + ":" + c.auth->password) + "\r\n";
  if (c.method == "POST") r += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  return r + "\r\n" + c.body;
}

class WebCommanderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = db_.connect();
    // Stored digests come in either case.
    testing::create_uzp(db, {{"remote", "rc-Pass", 3}, {"panel", "кнопка", 3, true}, {"admin", "secret", 1}});
    server_ = make_web_commander_server(
        {.tocommanderlog = [this](std::string_view peer, std::string_view text) { logs_.tocommanderlog(peer, text); },
         .db = {.open = [this]() -> std::unique_ptr<Attachment> {
                  if (db_down_) return nullptr;
                  ++opened_;
                  return std::make_unique<Attachment>(db_.connect());
                },
                .release =
                    [this](std::unique_ptr<Attachment> db) {
                      ++released_;
                      db.reset();
                    }},
         .send =
             [this](std::string_view id, std::string_view payload) {
               std::lock_guard lock(mutex_);
               sent_.push_back(std::string(id) + " " + std::string(payload));
             },
         .set_status =
             [this](std::string_view id, std::string_view status) {
               std::lock_guard lock(mutex_);
               statuses_.push_back(std::string(id) + " " + std::string(status));
             },
         .bus_serves = [](uint32_t serial) { return serial == 0x00001234; },
         .can_tasks = can_tasks_,
         .now = [] { return testing::local_time(2026, 3, 7, 9, 5, 1); }},
        [this] { return port_.load(); }, [](std::string_view line) { ADD_FAILURE() << line; }, "127.0.0.1");
    server_->activate();
    ASSERT_TRUE(server_->active());
  }

  // The answer's body after checking its head; empty when the server closed
  // without an answer.
  std::string call(const Call& c, const std::string& from = "127.0.0.1") {
    const std::string reply = testing::exchange(server_->port(), request_text(c), from);
    if (reply.empty()) return "";
    const size_t end = reply.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << reply;
    const std::string head = reply.substr(0, end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nServer: Apache\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
    return reply.substr(end + 4);
  }

  std::string log() const { return read_file_bytes(dir_.path() / "commander.log").value_or(""); }

  std::vector<std::string> handed_on() {
    std::vector<std::string> all;
    std::lock_guard lock(mutex_);
    for (const auto& s : sent_) all.push_back("send " + s);
    for (const auto& s : statuses_) all.push_back("status " + s);
    while (auto task = can_tasks_.pop_front()) {
      all.push_back("bus " + bus_serial_hex(task->serial) + " " + std::to_string(task->command) + " " + task->body);
      EXPECT_TRUE(std::regex_match(task->guid, std::regex("[0-9a-f]{32}"))) << task->guid;
      EXPECT_EQ(task->time, testing::local_time(2026, 3, 7, 9, 5, 1));
      EXPECT_EQ(task->status, 0);
    }
    sent_.clear();
    statuses_.clear();
    return all;
  }

  TempDir dir_;
  Logs logs_{dir_.path(), false, false, [] { return testing::local_time(2026, 3, 7, 9, 5, 1); }};
  testing::TestDb db_;
  std::atomic<bool> db_down_{false};
  std::atomic<int> opened_{0};
  std::atomic<int> released_{0};
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::string> statuses_;
  CanTaskQueue can_tasks_;
  std::atomic<uint16_t> port_{0};
  std::unique_ptr<HttpServiceServer> server_;
};

TEST_F(WebCommanderTest, ARequestWithSeveralFaultsGetsTheFirstError) {
  const Credentials wrong{"remote", "wrong"};
  struct Case {
    Call call;
    bool db_down;
    const char* answer;
  };
  const Case cases[] = {
      // Not a POST, though all else is right.
      {{.method = "GET", .body = ""}, false, "error 106"},
      // No credentials, or half of them, and a short id.
      {{.auth = std::nullopt, .body = "DVS=00AA&ACTION=x"}, true, "error 102"},
      {{.auth = Credentials{"remote", ""}, .body = "DVS=00AA&ACTION=x"}, true, "error 102"},
      {{.auth = Credentials{"", "rc-Pass"}, .body = "DVS=00AA&ACTION=x"}, true, "error 102"},
      // An empty body (and no query) before everything else.
      {{.auth = wrong, .body = ""}, true, "error 109"},
      // An id of 11 characters before the database.
      {{.auth = wrong, .body = "DVS=00AA3D00010&ACTION=Open"}, true, "error 101"},
      {{.auth = wrong, .body = "ACTION=open"}, true, "error 101"},
      // The database before the login.
      {{.auth = wrong, .body = "DVS=00AA3D000102,XYZ&ACTION=Open"}, true, "error 103"},
      // The login before the list.
      {{.auth = wrong, .body = "DVS=00AA3D000102,XYZ&ACTION=Open"}, false, "error 104"},
      {{.auth = Credentials{"Remote", "rc-Pass"}, .body = "DVS=00AA3D000102&ACTION=open"}, false, "error 104"},
      {{.auth = Credentials{"remote", "RC-PASS"}, .body = "DVS=00AA3D000102&ACTION=open"}, false, "error 104"},
      {{.auth = Credentials{"admin", "secret"}, .body = "DVS=00AA3D000102&ACTION=open"}, false, "error 104"},
      {{.auth = Credentials{"remote%", "rc-Pass"}, .body = "DVS=00AA3D000102&ACTION=open"}, false, "error 104"},
      // The list before the action; one bad element spoils the list.
      {{.body = "DVS=00AA3D000102,XYZ&ACTION=Open"}, false, "error 107"},
      {{.body = "DVS=00AA3D000102,&ACTION=open"}, false, "error 107"},
      {{.body = "DVS=00AA3D00010G&ACTION=open"}, false, "error 107"},
      {{.body = "DVS=00AA3D0001020&ACTION=open"}, false, "error 107"},
      // Nothing is percent-decoded.
      {{.body = "DVS=00AA3D000102%2C00AA3D000103&ACTION=open"}, false, "error 107"},
      // Action words are exact.
      {{.body = "DVS=00AA3D000102&ACTION=Open"}, false, "error 105"},
      {{.body = "DVS=00AA3D000102&ACTION="}, false, "error 105"},
      {{.body = "DVS=00AA3D000102"}, false, "error 105"},
      // A piece with two "=" counts for nothing.
      {{.body = "DVS=00AA3D000102&ACTION=open=1"}, false, "error 105"},
  };
  for (const Case& c : cases) {
    db_down_ = c.db_down;
    EXPECT_EQ(call(c.call), c.answer) << c.call.method << " " << c.call.body;
    EXPECT_THAT(handed_on(), IsEmpty()) << c.call.body;
  }
  // Every connection that was opened went back.
  EXPECT_EQ(opened_.load(), released_.load());
  EXPECT_GT(opened_.load(), 0);
}

TEST_F(WebCommanderTest, TheBodyIsReadByItsRules) {
  struct Case {
    std::string body;
    std::string target;
    std::vector<std::string> handed_on;
  };
  const Case cases[] = {
      // Lower-case keys and id; the id goes on upper-cased.
      {"dvs=00aa3d000102&action=open", "/", {"status 00AA3D000102 01"}},
      {"Dvs=00AA3D000102&Action=button", "/any/path?x=1", {"send 00AA3D000102 0300"}},
      // A later piece replaces an earlier one; unknown keys and pieces
      // without a name count for nothing.
      {"ACTION=open&DVS=000000000001&x=1&=restart&DVS=00AA3D000102&ACTION=restart", "/",
       {"send 00AA3D000102 DC000100"}},
      // An empty body: the raw query is read instead, undecoded.
      {"", "/cmd?DVS=00AA3D000102,00AA3D000103&ACTION=close", {"status 00AA3D000102 02", "status 00AA3D000103 02"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call({.body = c.body, .target = c.target}), "ok") << c.body << c.target;
    EXPECT_EQ(handed_on(), c.handed_on) << c.body << c.target;
  }
  // Another operator of the same type, its digest stored in lower case and
  // its password's digest taken of the CP1251 bytes.
  EXPECT_EQ(call({.auth = Credentials{"panel", "кнопка"}, .body = "DVS=00AA3D000102&ACTION=open"}), "ok");
  EXPECT_EQ(handed_on(), std::vector<std::string>{"status 00AA3D000102 01"});
}

TEST_F(WebCommanderTest, EachActionGoesItsWayForOrdinaryAndBusControllers) {
  // An ordinary controller, a bus controller that an adapter serves and one
  // that none serves (skipped without a word).
  const std::string ids = "DVS=00AA3D000102,00CA00001234,00CA0000ABCD&ACTION=";
  struct Case {
    const char* action;
    std::vector<std::string> handed_on;
  };
  const Case cases[] = {
      {"restart", {"send 00AA3D000102 DC000100"}},
      {"button", {"send 00AA3D000102 0300"}},
      {"control", {"status 00AA3D000102 00", "bus 00001234 10 0A01070101"}},
      {"open", {"status 00AA3D000102 01", "bus 00001234 10 0A01070102"}},
      {"close", {"status 00AA3D000102 02", "bus 00001234 10 0A01070103"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call({.body = ids + c.action}), "ok") << c.action;
    EXPECT_EQ(handed_on(), c.handed_on) << c.action;
  }
  // Each bus task is a new one.
  call({.body = "DVS=00CA00001234,00CA00001234&ACTION=open"});
  std::vector<std::string> guids;
  while (auto task = can_tasks_.pop_front()) guids.push_back(task->guid);
  ASSERT_EQ(guids.size(), 2u);
  EXPECT_NE(guids[0], guids[1]);
}

TEST_F(WebCommanderTest, CommanderLogHoldsTheBodyAndTheAnswerWithTheClientsAddress) {
  call({.method = "GET"}, "127.0.0.7");
  EXPECT_EQ(log(), "") << "a GET leaves no line";

  call({.auth = std::nullopt, .body = "DVS=00AA3D000102&ACTION=open"}, "127.0.0.7");
  // A line break after the last piece: a piece of its own, without "=".
  call({.body = "DVS=00AA3D000102&ACTION=open&\r\n"}, "127.0.0.8");
  call({.body = "DVS=00AA3D000102&ACTION=shut"}, "127.0.0.9");
  const std::string s = kStamp;
  EXPECT_EQ(log(), s + "[127.0.0.7] error 102\r\n" +                           // no body line
                       s + "[127.0.0.8] DVS=00AA3D000102&ACTION=open&\r\n" +  // trimmed
                       s + "[127.0.0.8] ok\r\n" +                            //
                       s + "[127.0.0.9] DVS=00AA3D000102&ACTION=shut\r\n" +  //
                       s + "[127.0.0.9] error 105\r\n");
}

TEST_F(WebCommanderTest, AnOversizedRequestIsDroppedUnanswered) {
  const std::string ids = "DVS=" + std::string(20000, 'A') + "&ACTION=open";
  EXPECT_EQ(call({.body = ids}), "");
  std::string head = request_text({.body = "DVS=00AA3D000102&ACTION=open"});
  head.insert(head.find("\r\n") + 2, "X-Padding: " + std::string(10000, 'p') + "\r\n");
  testing::RawClient client(server_->port());
  client.send(head);
  EXPECT_EQ(client.read_all(), "");
  EXPECT_EQ(log(), "");
  EXPECT_THAT(handed_on(), IsEmpty());
}

TEST_F(WebCommanderTest, ADeactivationAndActivationMoveTheServerToTheSettingsPort) {
  const uint16_t moved = testing::free_port(SOCK_STREAM);
  server_->deactivate();
  EXPECT_FALSE(server_->active());
  EXPECT_EQ(server_->port(), 0);
  port_ = moved;
  server_->activate();
  ASSERT_TRUE(server_->active());
  EXPECT_EQ(server_->port(), moved);
  EXPECT_EQ(call({.body = "DVS=00AA3D000102&ACTION=button"}), "ok");
  EXPECT_THAT(handed_on(), ElementsAre("send 00AA3D000102 0300"));
}

}  // namespace
}  // namespace orvalis
