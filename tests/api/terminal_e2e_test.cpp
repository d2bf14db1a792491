// Terminal tasks through the running program: a JSON client queues a Tank
// and a Uface task, the family threads carry them out against fake terminals
// on loopback, and the client polls the tasks to the terminals' answers.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "api/base64.h"
#include "base64_encode.h"
#include "core/ansi.h"
#include "fake_http_terminal.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "operator_client.h"
#include "orvalis_process.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

class TerminalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::add_operator(db);
    json_port_ = testing::free_port(SOCK_STREAM);
    home_.write_settings("jsonport=" + std::to_string(json_port_) + "\r\n");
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

}  // namespace
}  // namespace orvalis
