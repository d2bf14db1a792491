// The running program with a hub played on a pseudo-terminal: "cancommand"
// knows a controller once the hub has listed it, the command reaches the hub
// with the controller's serial inserted, and the task completes with the
// reply's records.
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "fake_bus_adapter.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using testing::bus_hex32;
using testing::bus_wire;
using testing::eventually;
using testing::tlv;

constexpr uint32_t kHub = 0x11223344;
constexpr uint32_t kA = 0x0A0B0C0D;
constexpr const char* kDigest = "0123456789ABCDEF0123456789ABCDEF";

class BusCommandEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::register_dvs(db, "00CA0A0B0C0D");
    db.autocommit("INSERT INTO fb_uzp (u_login, u_pass, u_type) VALUES ('bus', :pass, 1)", {{"pass", kDigest}});
    home_.write_settings("udpport=0\r\nwsport=0\r\njsonport=" + std::to_string(json_port_) +
                         "\r\nbussysfs=" + sysfs_.sysfs().string() + "\r\nbusdev=" + sysfs_.dev().string() + "\r\n");
    hub_.set_device_list({"0D01" + tlv(0x0B, "0101" + bus_hex32(kA))});
    hub_.on_frame([](const std::string& frame) -> std::vector<std::string> {
      if (frame == "230B0701FD04" + bus_hex32(kA) + "24") {
        return {bus_wire("0701" + tlv(0x04, "0000") + tlv(0xFD, bus_hex32(kA)))};
      }
      return {};
    });
  }

  nlohmann::json send(const std::string& command, const std::string& param1, const std::string& param2 = "") {
    nlohmann::json request{{"command", command}, {"user", "bus"}, {"password", kDigest}, {"param1", param1}};
    if (!param2.empty()) request["param2"] = param2;
    const std::string body = testing::body_of(testing::exchange(json_port_, testing::post(request.dump())));
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body);
  }

  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  testing::FakeSysfs sysfs_;
  testing::FakeBusAdapter hub_{"0301", kHub};
  uint16_t json_port_ = testing::free_port(SOCK_STREAM);
};

TEST_F(BusCommandEndToEnd, ACommandForAListedControllerCompletesWithTheHubsReply) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  // No adapter yet.
  EXPECT_EQ(send("cancommand", bus_hex32(kA), "0701").value("error", ""), "unknown device");

  sysfs_.add("ttyACM0", hub_.slave_path());
  ASSERT_TRUE(hub_.wait_for("23050D0124", 1, seconds(30))) << orvalis_.log();
  nlohmann::json queued;
  ASSERT_TRUE(eventually([&] {
    queued = send("cancommand", bus_hex32(kA), "0701");
    return queued.value("answer", "") == "task";
  }, seconds(30))) << queued.dump();
  const std::string id = queued["params"][0].get<std::string>();
  ASSERT_TRUE(hub_.wait_for("230B0701FD04" + bus_hex32(kA) + "24", 1, seconds(30)));

  nlohmann::json done;
  ASSERT_TRUE(eventually([&] {
    done = send("gettask", id);
    return done.value("answer", "") == "ok";
  }, seconds(30))) << done.dump();
  EXPECT_EQ(done["params"][0].get<std::string>(), "04020000FD04" + bus_hex32(kA)) << done.dump();

  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(orvalis_.errors(), "");
}

}  // namespace
}  // namespace orvalis
