// The controller commands through the running program: a JSON client on
// loopback, a fake controller of the older family on its own loopback
// address that answers through the program's UDP server, and the event
// archive restarted on request.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "controllers/protocol/packet.h"
#include "core/files.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "operator_client.h"
#include "orvalis_process.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "000B3C000001";

class ControllerApiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::add_operator(db);
    testing::register_dvs(db, kId, 0, "7F000005");
    db.autocommit("UPDATE fb_dvs SET port=:p WHERE id=:id", {{"p", fake_.port()}, {"id", kId}});
    udp_port_ = testing::free_port(SOCK_DGRAM);
    json_port_ = testing::free_port(SOCK_STREAM);
    home_.write_settings("udpport=" + std::to_string(udp_port_) + "\r\njsonport=" + std::to_string(json_port_) +
                         "\r\n");
  }

  nlohmann::json send(nlohmann::ordered_json request) { return testing::send_as_operator(json_port_, std::move(request)); }

  // The payload (command, sub, data) of the next plain frame the controller
  // gets that begins with `prefix`, or "" when none came within `limit`. The
  // service's own clock and settings sends in between are passed over.
  std::string next_payload(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
    return fake_.next_payload(prefix, limit);
  }

  std::string task_result(const std::string& task) {
    return send({{"command", "gettask"}, {"param1", task}}).value("answer", "");
  }

  testing::FakeController fake_{"127.0.0.5"};
  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  uint16_t udp_port_ = 0;
  uint16_t json_port_ = 0;
};

TEST_F(ControllerApiEndToEnd, ClientDrivesAControllerThroughTheService) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  nlohmann::json answer;
  ASSERT_TRUE(testing::wait_until([&] { return !(answer = send({{"command", "getserverinfo"}})).is_null(); }, 30s))
      << orvalis_.log() << read_file_bytes(home_.path() / "stderr.txt").value_or("");
  EXPECT_EQ(answer.value("success", 0), 1) << answer.dump();
  EXPECT_TRUE(answer.contains("queue_size")) << answer.dump();

  // The controller is known once the service has loaded its cache, and
  // then a signal reaches it, stamped.
  std::string payload;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        EXPECT_EQ(send({{"command", "beep"}, {"param1", kId}}).value("answer", ""), "ok");
        payload = next_payload("CC00", 1s);
        return !payload.empty();
      },
      60s))
      << orvalis_.log();
  EXPECT_TRUE(payload.starts_with("CC00") && payload.size() == 8) << payload;

  // A settings write of two steps, each sent once the one before is confirmed.
  const nlohmann::json started =
      send({{"command", "setdvs"}, {"param1", kId}, {"param2", "0D0102"}, {"param3", "00112233"}});
  ASSERT_EQ(started.value("answer", ""), "task") << started.dump();
  const std::string task = started["params"][0];
  // The settings step: the clock, then the block. The service's own clock
  // setting, which may go out meanwhile, begins the same way.
  do {
    payload = next_payload("0B00");
  } while (!payload.empty() && !payload.ends_with("0D0102"));
  EXPECT_TRUE(payload.size() == 4 + 12 + 6 && payload.ends_with("0D0102")) << payload;
  EXPECT_EQ(task_result(task), "progress");
  fake_.send_hex(udp_port_, frame_payload("0B00" + std::string(kId) + "F0"));
  payload = next_payload("2B00");
  EXPECT_TRUE(payload.starts_with("2B0000112233") && payload.size() == 16) << payload;
  fake_.send_hex(udp_port_, frame_payload("2B00" + std::string(kId) + "F0"));
  EXPECT_TRUE(testing::wait_until([&] { return task_result(task) == "done"; }, 30s)) << orvalis_.log();

  // A raw command whose reply the client waits for.
  auto waiting = std::async(std::launch::async, [this] {
    return send({{"command", "getcomanswer"}, {"param1", kId}, {"param2", "A10005"}, {"param3", "20000"}});
  });
  EXPECT_EQ(next_payload("A1"), "A10005");
  const std::string reply = frame_payload("A100" + std::string(kId) + "F0AABB");
  fake_.send_hex(udp_port_, reply);
  EXPECT_EQ(waiting.get().value("answer", ""), reply);

  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControllerApiEndToEnd, ArchiveRestartedOnRequest) {
  Attachment db = installation_.main();
  for (int d = 10; d <= 13; ++d) {
    db.autocommit("INSERT INTO fb_evn (id,dt,dvs,evn) VALUES (:id,:dt,'000000000001',1)",
                  {{"id", d},
                   {"dt", DbTimestamp(std::chrono::local_days{std::chrono::year{2024} / 5 / d} + std::chrono::hours(8))}});
  }
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  nlohmann::json answer;
  // Up to 2024-05-14 00:00:00.
  ASSERT_TRUE(testing::wait_until(
      [&] { return !(answer = send({{"command", "startevnarch"}, {"param1", "18050E000000"}})).is_null(); }, 30s))
      << orvalis_.log();
  EXPECT_EQ(answer.value("answer", ""), "ok") << answer.dump();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return testing::text_rows(db, "SELECT compleate, evncount FROM fb_evn_arch") ==
               testing::TextRows{{"1", "4"}};
      },
      120s))
      << orvalis_.log();
  EXPECT_EQ(testing::text_rows(db, "SELECT count(*) FROM fb_evn"), testing::TextRows{{"0"}});
  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvalis
