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
constexpr uint32_t kB = 0x0A0B0C0E;
// Neither registered nor listed by the hub, for the "unknown device" cases while an adapter is
// present.
constexpr uint32_t kC = 0x0A0B0C0F;
// Stored as the user's u_pass and sent unchanged as the request's password, so the two must stay
// equal.
constexpr const char* kDigest = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kVersion = "0301020A";
// 22 bytes: the first 01, the twelfth 05.
constexpr const char* kDescription = "01000000000000000000000500000000000000000000";

// Holds the program, its database and a fake hub for one test. SetUp only prepares them: a test
// starts the program itself, after any further database changes, and decides when the hub is
// plugged in.
class BusCommandEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::register_dvs(db, "00CA0A0B0C0D");
    db.autocommit("INSERT INTO fb_uzp (u_login, u_pass, u_type) VALUES ('bus', :pass, 1)", {{"pass", kDigest}});
    home_.write_settings("udpport=0\r\nwsport=0\r\njsonport=" + std::to_string(json_port_) +
                         "\r\nbussysfs=" + sysfs_.sysfs().string() + "\r\nbusdev=" + sysfs_.dev().string() + "\r\n");
    // kB is on the bus but not registered.
    hub_.set_device_list({"0D01" + tlv(0x0B, "0101" + bus_hex32(kA)) + tlv(0x0B, "0102" + bus_hex32(kB))});
    // The controllers behind the hub answer a version request with their
    // version, a description request with their description, every other
    // command with status 0.
    hub_.on_frame([](const std::string& frame) -> std::vector<std::string> {
      // In 230B0701FD040A0B0C0D24 the second byte, 0B, is the frame's length of 11 bytes, the
      // command 07 is at offset 4, the serial's tag and length FD04 at 8 and the serial at 12. The
      // size check comes first so that all of these can be cut out.
      if (frame.size() < 20 || frame.substr(8, 4) != "FD04") return {};
      const std::string serial = frame.substr(12, 8);
      // A frame for any other serial stays unanswered.
      if (serial != bus_hex32(kA) && serial != bus_hex32(kB)) return {};
      const std::string cmd = frame.substr(4, 2);
      // A record is tag, length and data, so the version comes out as 03040301020A: tag 03, 4
      // bytes. The serial's record follows it in the reply.
      const std::string records = cmd == "FF"   ? tlv(0x03, kVersion)
                                  : cmd == "01" ? tlv(0x03, kDescription)
                                                : tlv(0x04, "0000");
      return {bus_wire(cmd + "01" + records + tlv(0xFD, serial))};
    });
  }

  nlohmann::json send(const std::string& command, const std::string& param1, const std::string& param2 = "") {
    // Every request logs in as the user SetUp inserted. Empty parameters are left out of the
    // request and not sent as empty texts.
    nlohmann::json request{{"command", command}, {"user", "bus"}, {"password", kDigest}};
    if (!param1.empty()) request["param1"] = param1;
    if (!param2.empty()) request["param2"] = param2;
    const std::string body = testing::body_of(testing::exchange(json_port_, testing::post(request.dump())));
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body);
  }

  // Plugs the hub in; true once a command for its controller is taken.
  bool hub_listed() {
    sysfs_.add("ttyACM0", hub_.slave_path());
    // Command 0D is the one the prepared device list answers, so this frame shows that the program
    // has asked the hub for its controllers.
    if (!hub_.wait_for("23050D0124", 1, seconds(30))) return false;
    // Each try is a real request, and the one that succeeds leaves a 0701 command queued for kA.
    // Tests that use this helper should therefore wait for a different frame of their own.
    return eventually([&] { return send("cancommand", bus_hex32(kA), "0701").value("answer", "") == "task"; },
                      seconds(30));
  }

  // Waits for the task to complete "ok"; its params.
  nlohmann::json completed(const std::string& id) {
    nlohmann::json done;
    // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. After a
    // time-out the last answer is printed and the test goes on with its params.
    EXPECT_TRUE(eventually([&] {
      done = send("gettask", id);
      return done.value("answer", "") == "ok";
    }, seconds(30))) << done.dump();
    return done["params"];
  }

  void stop_cleanly() {
    const int status = orvalis_.stop();
    // The exit status means something only after a normal exit, so a death by signal ends the
    // helper here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(orvalis_.errors(), "");
  }

  // The order of the members matters: home_ must exist before the installation and the process
  // that are built from its paths.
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
    // Until the program has taken in the hub's list the answer is an error, so the command is
    // repeated until a task is given.
    queued = send("cancommand", bus_hex32(kA), "0701");
    return queued.value("answer", "") == "task";
  }, seconds(30))) << queued.dump();
  const std::string id = queued["params"][0].get<std::string>();
  // The command 0701 arrives with the serial's record appended, between the frame's 23 and 24.
  ASSERT_TRUE(hub_.wait_for("230B0701FD04" + bus_hex32(kA) + "24", 1, seconds(30)));

  nlohmann::json done;
  ASSERT_TRUE(eventually([&] {
    done = send("gettask", id);
    return done.value("answer", "") == "ok";
  }, seconds(30))) << done.dump();
  // The params leave out the reply's leading command bytes 0701 and start at its first record: tag
  // 04, length 02, status 0000.
  EXPECT_EQ(done["params"][0].get<std::string>(), "04020000FD04" + bus_hex32(kA)) << done.dump();

  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(orvalis_.errors(), "");
}

TEST_F(BusCommandEndToEnd, TheVersionOfAControllerOnABusComesAsABusTask) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  // The empty parameter is not sent at all, so this is the case of a missing device id.
  EXPECT_EQ(send("getdvsversion", "").value("error", ""), "invalid parameters");
  EXPECT_EQ(send("getdvsversion", "00CA" + bus_hex32(kA)).value("error", ""), "unknown device") << "no adapter yet";

  ASSERT_TRUE(hub_listed()) << orvalis_.log();
  EXPECT_EQ(send("getdvsversion", "00CA" + bus_hex32(kC)).value("error", ""), "unknown device") << "not on the hub";
  const nlohmann::json queued = send("getdvsversion", "00CA" + bus_hex32(kA));
  ASSERT_EQ(queued.value("answer", ""), "task") << queued.dump();
  // Command FF sets this frame apart from the 0701 that hub_listed() left in the queue.
  ASSERT_TRUE(hub_.wait_for("230BFF01FD04" + bus_hex32(kA) + "24", 1, seconds(30)));
  EXPECT_EQ(completed(queued["params"][0].get<std::string>())[0].get<std::string>(),
            std::string("03040301020A") + "FD04" + bus_hex32(kA));
  stop_cleanly();
}

TEST_F(BusCommandEndToEnd, AControllerOnTheBusIsListedUntilItIsAdded) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  EXPECT_EQ(send("getcan", "").value("answer", ""), "0") << "no adapter yet";
  EXPECT_EQ(send("addcan", "00CA" + bus_hex32(kB)).value("error", ""), "unknown device");

  ASSERT_TRUE(hub_listed()) << orvalis_.log();
  // kA is registered; kB is on segment 1 of the hub's port ttyACM0.
  EXPECT_EQ(send("getcan", "").value("answer", ""), "00CA" + bus_hex32(kB) + "|COM0|2");
  EXPECT_EQ(send("addcan", "00CA" + bus_hex32(kC)).value("error", ""), "unknown device") << "not on the hub";
  const nlohmann::json added = send("addcan", "00CA" + bus_hex32(kB));
  EXPECT_EQ(added.value("answer", ""), "added") << added.dump();
  // The wait of zero seconds requires the frame to have reached the hub by the time addcan was
  // answered.
  EXPECT_TRUE(hub_.wait_for(bus_wire("0101FD04" + bus_hex32(kB)), 1, seconds(0)));
  EXPECT_TRUE(eventually([&] { return send("getcan", "").value("answer", "") == "0"; }, seconds(30)))
      << "an added controller is no longer offered";
  // Read over a connection of its own, so the row must have been committed by the program; the
  // count of 1 also rules out a double insert.
  Attachment db = installation_.main();
  Transaction tr(db);
  Statement q(tr, "SELECT count(*) FROM fb_dvs WHERE id=:id");
  q.set("id", "00CA" + bus_hex32(kB));
  q.execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_int64(0), 1);
  tr.commit();
  stop_cleanly();
}

TEST_F(BusCommandEndToEnd, AControllerOnABusMarkedForAFullUploadGetsItsKeyTable) {
  {
    // The block closes this connection before the program starts, with all rows already in place.
    Attachment db = installation_.main();
    db.autocommit("UPDATE fb_dvs SET rel=2 WHERE id=:id", {{"id", "00CA" + bus_hex32(kA)}});
    // The rows fit together by their values: ob 20 is the td of the fb_tdg row, whose userid 1 and
    // flag1 1 match the key's guid and dn.
    db.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (20,:k)", {{"k", "00CA" + bus_hex32(kA)}});
    db.autocommit(
        "INSERT INTO fb_key (id,cid,guid,dn,fblock,expd,flag2,flag3,flag4,extcode) "
        "VALUES (4242,0,1,1,0,'1900-01-01',0,0,0,0)");
    db.autocommit("INSERT INTO fb_tdg (userid,td,gyear1,graph1,flag1) VALUES (1,20,2024,8888,1)");
  }
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  sysfs_.add("ttyACM0", hub_.slave_path());

  // The state query, the one key's block (key 4242 = 0x1092), the close.
  const std::string to = "FD04" + bus_hex32(kA);
  ASSERT_TRUE(hub_.wait_for(bus_wire("0701" + to), 1, seconds(60))) << orvalis_.log();
  // The key's record is tag 08, length 08 and the number with its lowest byte first: 0x1092
  // becomes 92 10 and six zero bytes.
  ASSERT_TRUE(hub_.wait_for(bus_wire("0B01" + to + "0808" + "9210000000000000"), 1, seconds(30)));
  ASSERT_TRUE(hub_.wait_for(bus_wire("0B01" + to), 1, seconds(30)));
  // rel going from 2 back to 0 shows that the upload was recorded as done. Each look opens a new
  // connection and transaction, so it sees what has been committed by then.
  EXPECT_TRUE(eventually([&] {
    Attachment db = installation_.main();
    Transaction tr(db);
    Statement q(tr, "SELECT rel FROM fb_dvs WHERE id=:id");
    q.set("id", "00CA" + bus_hex32(kA));
    q.execute();
    const bool done = q.fetch() && q.get_int64(0) == 0;
    tr.commit();
    return done;
  }, seconds(30)));
  stop_cleanly();
}

}  // namespace
}  // namespace orvalis
