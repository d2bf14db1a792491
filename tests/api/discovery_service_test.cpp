// A search through the running program: the JSON request, the probes to a
// fake controller on its own loopback address, its answers through the UDP
// server and the packet dispatcher, the registration on the main loop.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "controllers/protocol/packet.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "operator_client.h"
#include "orvalis_process.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "000B3A000001";

class DiscoveryService : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::add_operator(db);
    udp_port_ = testing::free_port(SOCK_DGRAM);
    json_port_ = testing::free_port(SOCK_STREAM);
    home_.write_settings("udpport=" + std::to_string(udp_port_) + "\r\njsonport=" + std::to_string(json_port_) +
                         "\r\n");
  }

  nlohmann::json send(nlohmann::ordered_json request) { return testing::send_as_operator(json_port_, std::move(request)); }

  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  uint16_t udp_port_ = 0;
  uint16_t json_port_ = 0;
};

TEST_F(DiscoveryService, SearchByAddressRegistersTheControllerThatAnswers) {
  const testing::FakeController fake("127.0.0.5");
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  const nlohmann::ordered_json search = {
      {"command", "search_ip"}, {"param1", fake.ip()}, {"param2", std::to_string(fake.port())}};
  nlohmann::json started;
  ASSERT_TRUE(testing::wait_until([&] { return !(started = send(search)).is_null(); }, 30s)) << orvalis_.log();
  ASSERT_EQ(started.value("answer", ""), "task") << started.dump();
  const std::string task = started["params"][0];

  // The controller answers each probe as a controller does: the clock with
  // the clock answer, the identification request with its reply. The
  // cipher command comes enciphered and needs no answer.
  const std::string clock_answer = frame_payload("0E00" + std::string(kId) + "000102030405060708090A0B" +
                                                 std::string(16, '0'));
  const std::string identify_reply = frame_payload("DF00" + std::string(kId) + "F0");
  std::string result;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (result != "done" && std::chrono::steady_clock::now() < deadline) {
    if (const auto frame = fake.receive(200ms)) {
      if (frame->starts_with("230") && frame->substr(6, 4) == "0E00") fake.send_hex(udp_port_, clock_answer);
      if (frame->starts_with("230") && frame->substr(6, 6) == "DF0001") fake.send_hex(udp_port_, identify_reply);
    }
    result = send({{"command", "gettask"}, {"param1", task}}).value("answer", "");
  }
  EXPECT_EQ(result, "done") << orvalis_.log();

  Attachment db = installation_.main();
  EXPECT_EQ(testing::text_rows(db, "SELECT ip,nmode,port,vtype FROM fb_dvs WHERE id=:id", {{"id", kId}}),
            (testing::TextRows{{"7F000005", "1", std::to_string(fake.port()), "2"}}));
  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvalis
