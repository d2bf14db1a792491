// Terminal tasks through the running program: a JSON client queues Tank,
// Uface and Hikvision (HTTP interface) tasks, the family threads carry them
// out against fake terminals on loopback, and the client polls the tasks to
// the terminals' answers.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "api/base64.h"
#include "base64_encode.h"
#include "core/ansi.h"
#include "fake_http_terminal.h"
#include "fake_isapi_terminal.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "operator_client.h"
#include "orvalis_process.h"
#include "sync_holders.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

class TerminalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::add_operator(db);
    json_port_ = testing::free_port(SOCK_STREAM);
    // No fixed ports: the tests of this fixture run side by side.
    home_.write_settings("udpport=0\r\nwsport=0\r\njsonport=" + std::to_string(json_port_) + "\r\n");
  }

  nlohmann::json send(nlohmann::ordered_json request) { return testing::send_as_operator(json_port_, std::move(request)); }

  // The task's result and params as the client decodes them, once it has a
  // final result.
  std::pair<std::string, std::string> final_result(const std::string& task) {
    std::pair<std::string, std::string> got;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          const nlohmann::json answer = send({{"command", "gettask"}, {"param1", task}});
          got.first = cp1251_to_utf8(base64decode(answer.value("answer", "")));
          got.second = answer.contains("params") ? cp1251_to_utf8(base64decode(answer["params"][0].get<std::string>()))
                                                 : "";
          return !got.first.empty() && got.first != "process";
        },
        60s))
        << task << " " << orvalis_.log();
    return got;
  }

  testing::FakeHttpTerminal tank_;
  testing::FakeHttpTerminal uface_;
  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  uint16_t json_port_ = 0;
};

TEST_F(TerminalEndToEnd, ClientQueuesTankAndUfaceTasksAndPollsTheirAnswers) {
  orvalis_.start();
  ASSERT_TRUE(testing::wait_until([&] { return !send({{"command", "getserverinfo"}}).is_null(); }, 120s))
      << orvalis_.log() << orvalis_.errors();

  const std::string tank_port = std::to_string(tank_.port());
  // The first lookups make the families' tables; then the terminals are entered.
  send({{"command", "tank"}, {"param1", "restart"}, {"ip", "127.0.0.1"}, {"port", tank_port}});
  send({{"command", "uface"}, {"param1", "restart"}, {"ip", "127.0.0.1"}});
  {
    Attachment db = installation_.main();
    db.autocommit("INSERT INTO TANK_BIO_DVS (IP, PORT, LOGIN, PASS) VALUES ('127.0.0.1', :p, 'tadm', 'tpw')",
                  {{"p", static_cast<int32_t>(tank_.port())}});
    db.autocommit("INSERT INTO UFACE_BIO_DVS (IP, PORT, LOGIN, PASS) VALUES ('127.0.0.1', :p, 'uadm', 'upw')",
                  {{"p", static_cast<int32_t>(uface_.port())}});
  }
  tank_.script({{.body = R"(<DeviceTime><currentTime type="string">2026-12-18T03:00:00</currentTime></DeviceTime>)"}});
  uface_.script({{.body = R"({"code":"LAN_SUS-0","msg":"deleted"})"}});

  const nlohmann::json tank_task =
      send({{"command", "tank"}, {"param1", "gettime"}, {"ip", "127.0.0.1"}, {"port", tank_port}});
  ASSERT_EQ(tank_task.value("answer", ""), "task") << tank_task.dump();
  const nlohmann::json uface_task =
      send({{"command", "uface"}, {"param1", "clearuser"}, {"ip", "127.0.0.1"}, {"param2", "42"}});
  ASSERT_EQ(uface_task.value("answer", ""), "task") << uface_task.dump();

  EXPECT_EQ(final_result(tank_task["params"][0]), std::make_pair(std::string("ok"), std::string("2026-12-18T03:00:00")));
  EXPECT_EQ(final_result(uface_task["params"][0]), std::make_pair(std::string("ok"), std::string()));

  const auto t = tank_.requests();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].method + " " + t[0].target, "GET /GetDateAndTime");
  EXPECT_EQ(t[0].header("authorization"), "Basic " + testing::b64("tadm:tpw"));
  const auto u = uface_.requests();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].method + " " + u[0].target, "POST /person/delete");
  EXPECT_EQ(u[0].body, "pass=upw&id=42");

  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TerminalEndToEnd, VendorLibrariesAreLoadedFromTheProgramFolderWhenAClientAsksAndCarryItsTasks) {
  // [hikvision] hcnetsdk=1 puts the Hikvision family on its vendor library;
  // the Dahua family always uses one.
  home_.write_settings("udpport=0\r\nwsport=0\r\njsonport=" + std::to_string(json_port_) +
                       "\r\n[hikvision]\r\nhcnetsdk=1\r\n");
  orvalis_.start();
  ASSERT_TRUE(testing::wait_until([&] { return !send({{"command", "getserverinfo"}}).is_null(); }, 120s))
      << orvalis_.log() << orvalis_.errors();

  struct Family {
    std::string command;
    std::string port;
    std::string row;  // the terminal's row
    std::filesystem::path library;  // in the program folder
    std::filesystem::path looked_for;  // the file the failure names while there is none
    const char* fake;
    std::pair<std::string, std::string> time;  // what gettime gives with the fake's defaults
  } families[] = {
      {"hikvision", "8000",
       "INSERT INTO HIKVISION_BIO_DVS (IP, PORT, LOGIN, PASS) VALUES ('127.0.0.1', 8000, 'hadm', 'hpw')",
       home_.path() / "hikvisionlibx64" / "libhcnetsdk.so", home_.path() / "hikvisionlibx64" / "libhcnetsdk.so",
       ORV_FAKE_HIK_SDK,
       {"ok", "00.00.0000 00:00:00"}},
      {"dahua", "37777",
       "INSERT INTO DAHUA_BIO_DVS (IP, PORT, LOGIN, PASS, SN) VALUES ('127.0.0.1', 37777, 'dadm', 'dpw', 'SN1')",
       // Without its own folder the library is looked for in the second one.
       home_.path() / "dahualibx64" / "libdhnetsdk.so", home_.path() / "vekrumlibx64" / "libdhnetsdk.so",
       ORV_FAKE_DAHUA_LIB, {"ok", "05.03.2024 07:08:09"}},
  };
  for (const Family& f : families) {
    const auto task = [&](const std::string& command) {
      const nlohmann::json answer =
          send({{"command", f.command}, {"param1", command}, {"ip", "127.0.0.1"}, {"port", f.port}});
      EXPECT_EQ(answer.value("answer", ""), "task") << f.command << " " << command << " " << answer.dump();
      return final_result(answer.contains("params") ? answer["params"][0].get<std::string>() : "");
    };
    // The first lookup makes the family's tables; then the terminal is entered.
    send({{"command", f.command}, {"param1", "settime"}, {"ip", "127.0.0.1"}, {"port", f.port}});
    {
      Attachment db = installation_.main();
      db.autocommit(f.row);
    }
    const std::string missing = "lib_error: Failed to load " + f.looked_for.string();
    EXPECT_EQ(task("initlib").first, missing) << f.command;
    EXPECT_EQ(task("settime").first, missing) << f.command;

    std::filesystem::create_directories(f.library.parent_path());
    std::filesystem::copy_file(f.fake, f.library);
    EXPECT_EQ(task("initlib").first, "ok") << f.command;
    // The fakes accept the login and the clock they are given, and give their own.
    EXPECT_EQ(task("settime").first, "ok") << f.command;
    EXPECT_EQ(task("gettime"), f.time) << f.command;
  }

  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Holds the requests of the terminals it is given until it opens (at the
// latest when it goes, so no fake is left blocked); tells how many of the
// terminals have had a request meanwhile.
class RequestGate {
 public:
  ~RequestGate() { open(); }
  void hold(testing::FakeHttpTerminal& terminal) {
    const uint16_t port = terminal.port();
    terminal.observe([this, port](const testing::RecordedRequest&) {
      std::unique_lock lock(mutex_);
      asked_.insert(port);
      changed_.wait(lock, [this] { return open_; });
    });
  }
  size_t asked() {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint16_t> asked_;
  bool open_ = false;
};

TEST_F(TerminalEndToEnd, ClientQueuesIsapiTasksAndTheTwentyFirstAtOnceIsRefused) {
  orvalis_.start();
  ASSERT_TRUE(testing::wait_until([&] { return !send({{"command", "getserverinfo"}}).is_null(); }, 120s))
      << orvalis_.log() << orvalis_.errors();

  testing::FakeIsapiTerminal hik("hadm", "hpw");
  const std::string hik_port = std::to_string(hik.port());
  // The first lookup makes the family's tables; then the terminal is entered.
  send({{"command", "hikvision"}, {"param1", "gettime"}, {"ip", "127.0.0.1"}, {"port", hik_port}});
  {
    Attachment db = installation_.main();
    db.autocommit("INSERT INTO HIKVISION_BIO_DVS (IP, PORT, LOGIN, PASS) VALUES ('127.0.0.1', :p, 'hadm', 'hpw')",
                  {{"p", static_cast<int32_t>(hik.port())}});
  }
  hik.http.script({{.body = "<Time><localTime>2026-12-18T03:00:00+03:00</localTime></Time>"}});
  const nlohmann::json task =
      send({{"command", "hikvision"}, {"param1", "gettime"}, {"ip", "127.0.0.1"}, {"port", hik_port}});
  ASSERT_EQ(task.value("answer", ""), "task") << task.dump();
  EXPECT_EQ(final_result(task["params"][0]), std::make_pair(std::string("ok"), std::string("18.12.2026 03:00:00")));
  EXPECT_TRUE(hik.problems().empty()) << ::testing::PrintToString(hik.problems());
  ASSERT_EQ(hik.accepted().size(), 1u);
  EXPECT_EQ(hik.accepted()[0].target, "/ISAPI/System/time");

  // Twenty terminals hold the requests of a full synchronisation each; a
  // task for a twenty-first finds no free worker. Each run has many persons
  // to load, so a worker whose held request times out goes on with the next
  // one and stays busy. Once the terminals answer, all twenty runs end.
  constexpr int kPersons = 30;
  std::vector<std::unique_ptr<testing::FakeHttpTerminal>> terminals;
  for (int i = 0; i < 21; ++i) terminals.push_back(std::make_unique<testing::FakeHttpTerminal>());
  {
    Attachment db = installation_.main();
    testing::link_scheme(db, 7, "AABBCCDDEEFF");
    for (int user = 1; user <= kPersons; ++user) testing::add_key(db, 1000 + user, user, 7);
    for (const auto& t : terminals) {
      db.autocommit("INSERT INTO HIKVISION_BIO_DVS (IP, PORT, LOGIN, PASS) VALUES ('127.0.0.1', :p, 'adm', 'pw')",
                    {{"p", static_cast<int32_t>(t->port())}});
    }
  }
  const auto fullsync = [&](const testing::FakeHttpTerminal& t) {
    const nlohmann::json answer = send({{"command", "hikvision"},
                                        {"param1", "fullsync"},
                                        {"ip", "127.0.0.1"},
                                        {"port", std::to_string(t.port())},
                                        {"param2", "AABBCCDDEEFF"}});
    EXPECT_EQ(answer.value("answer", ""), "task") << answer.dump();
    return answer["params"][0].get<std::string>();
  };
  RequestGate gate;
  std::vector<std::string> held;
  for (int i = 0; i < 20; ++i) {
    gate.hold(*terminals[i]);
    held.push_back(fullsync(*terminals[i]));
  }
  ASSERT_TRUE(testing::wait_until([&] { return gate.asked() == 20; }, 60s)) << gate.asked();
  EXPECT_EQ(final_result(fullsync(*terminals[20])),
            std::make_pair(std::string("lib_error_ISAPI: No free threads"), std::string()));
  EXPECT_TRUE(terminals[20]->requests().empty());
  gate.open();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(final_result(held[i]).first, "ok") << i;

  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvalis
