// The remote control and the employee page of the running program: a
// calling program restarts, opens and closes controllers through the
// remote-control port (a fake controller on its own loopback address, and a
// controller behind a hub played on a pseudo-terminal), commander.log holds
// its lines, and an employee reads the day's passages on the employee port;
// the stop ends a failed login's wait.
#include <sys/socket.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/digest.h"
#include "base64_encode.h"
#include "core/files.h"
#include "fake_bus_adapter.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"
#include "raw_http.h"

namespace orvalis {
namespace {

constexpr char kForm[] = "application/x-www-form-urlencoded";

using namespace std::chrono;
using ::testing::HasSubstr;
using testing::bus_hex32;
using testing::bus_wire;
using testing::eventually;
using testing::tlv;

constexpr const char* kId = "000B3C000006";
constexpr uint32_t kHub = 0x11223344;
constexpr uint32_t kOnBus = 0x0A0B0C0D;

class RemoteControlEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    db.autocommit("INSERT INTO fb_uzp (u_login,u_pass,u_type) VALUES ('panel',:p,3)", {{"p", password_digest("knopka")}});
    testing::register_dvs(db, kId, 0, "7F000006");
    db.autocommit("UPDATE fb_dvs SET port=:p, name='Проходная' WHERE id=:id", {{"p", fake_.port()}, {"id", kId}});
    db.autocommit("INSERT INTO fb_usr (id, fname, web_login, web_pass) VALUES (7, 'x', 'sidorov', :p)",
                  {{"p", password_digest("s1")}});
    db.autocommit("INSERT INTO fb_evn (dt, dvs, evn, evnh, usr, idh) VALUES ('2024-02-29 08:15:00', :d, 3, 0, 7, 1)",
                  {{"d", std::string(kId)}});
    hub_.set_device_list({"0D01" + tlv(0x0B, "0101" + bus_hex32(kOnBus))});
    home_.write_settings("udpport=" + std::to_string(udp_port_) + "\r\njsonport=" +
                         std::to_string(testing::free_port(SOCK_STREAM)) + "\r\nwsport=0\r\nwebcommander=" +
                         std::to_string(commander_port_) + "\r\nweb=" + std::to_string(employee_port_) +
                         "\r\nbussysfs=" + sysfs_.sysfs().string() + "\r\nbusdev=" + sysfs_.dev().string() + "\r\n");
    sysfs_.add("ttyACM0", hub_.slave_path());
  }

  std::string command(const std::string& body) {
    const std::string reply = testing::exchange(
        commander_port_, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + testing::b64("panel:knopka") +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  std::string employee(const std::string& request) {
    const std::string reply = testing::exchange(employee_port_, request);
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  testing::FakeController fake_{"127.0.0.6"};
  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  testing::FakeSysfs sysfs_;
  testing::FakeBusAdapter hub_{"0301", kHub};
  uint16_t udp_port_ = testing::free_port(SOCK_DGRAM);
  uint16_t commander_port_ = testing::free_port(SOCK_STREAM);
  uint16_t employee_port_ = testing::free_port(SOCK_STREAM);
};

TEST_F(RemoteControlEndToEnd, CommandsReachTheControllersAndTheEmployeeReadsTheDay) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  EXPECT_THAT(orvalis_.log(), HasSubstr("WebCommander (порт: " + std::to_string(commander_port_) + ") запущен."));

  // Once the cache holds the controller, a restart reaches it.
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_EQ(command("DVS=" + std::string(kId) + "&ACTION=restart"), "ok");
        return fake_.next_payload("DC00", seconds(1)) == "DC000100";
      },
      seconds(60)))
      << orvalis_.log();
  EXPECT_EQ(command("DVS=" + std::string(kId) + "&ACTION=button"), "ok");
  EXPECT_EQ(fake_.next_payload("03", seconds(20)), "0300");
  // Opening goes through a set-status thread, which sends the state.
  EXPECT_EQ(command("dvs=" + std::string(kId) + "&action=open"), "ok");
  EXPECT_EQ(fake_.next_payload("1B", seconds(20)), "1B0001");

  // Closing a controller behind the hub, once the hub has listed it: the
  // door mode with the controller's serial inserted.
  const std::string door_mode = "230E0A01FD04" + bus_hex32(kOnBus) + "07010324";
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_EQ(command("DVS=00CA" + bus_hex32(kOnBus) + "&ACTION=close"), "ok");
        return hub_.wait_for(door_mode, 1, seconds(1));
      },
      seconds(60)))
      << orvalis_.log();

  const std::string log = read_file_bytes(home_.path() / "commander.log").value_or("");
  EXPECT_THAT(log, HasSubstr("][127.0.0.1] DVS=" + std::string(kId) + "&ACTION=restart\r\n"));
  EXPECT_THAT(log, HasSubstr("][127.0.0.1] ok\r\n"));

  // The employee page: the login page, then the day.
  EXPECT_THAT(employee("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), HasSubstr("name=\"seldate\""));
  const std::string page = employee(testing::post("seldate=29-02-2024&usr=SIDOROV&pss=s1", kForm));
  EXPECT_THAT(page, HasSubstr("<tr><td>29.02.2024 8:15:00</td><td>Проходная</td><td>проход</td><td>вход</td></tr>"))
      << page;

  // A failed login waits; the stop ends it without a page, and the service
  // still stops cleanly.
  testing::RawClient waiting(employee_port_);
  waiting.send(testing::post("seldate=29-02-2024&usr=sidorov&pss=wrong", kForm));
  EXPECT_THAT(employee("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), HasSubstr("name=\"seldate\""));
  const std::optional<int> status = orvalis_.stop_within(seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(waiting.read_all(), "");
  EXPECT_EQ(orvalis_.errors(), "");
}

}  // namespace
}  // namespace orvalis
