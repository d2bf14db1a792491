// The GPRS and gateway servers of the Orvalis program itself, on its own
// installation: a modem that keeps a TCP connection gets a registered
// controller's whole upload over that connection and acknowledges it there,
// and a gateway is answered line by line, its packets reach the dispatcher,
// and it hears "bye" when the service stops.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "controllers/protocol/packet.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"

namespace orvalis {
namespace {

using namespace std::chrono;

constexpr const char* kGsmDvs = "000B3D000030";
constexpr const char* kClearAll = "C70002FFFFFFFFFFFFFFFF";

// A port of the gateway range (2000..2999) that is free now.
uint16_t free_gateway_port() {
  for (uint16_t port = 2000; port <= 2999; ++port) {
    FileDescriptor s(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in any = testing::loopback("0.0.0.0", port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) return port;
  }
  throw std::runtime_error("no free port in 2000..2999");
}

// A GPRS modem: it connects again whenever the service closes its connection
// (the service refuses modems while it starts), reports the controller's
// status on it every second until the service first sends it something, and
// acknowledges every command it reads as the controllers do (its code, sub
// 00, its id, status F0), on the same connection.
class AnsweringModem {
 public:
  AnsweringModem(std::string id, uint16_t server_port) : id_(std::move(id)), server_port_(server_port) {}
  ~AnsweringModem() { stop(); }

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // Without the settings push that every controller gets once the service
  // has started, reported or not.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> uploads;
    for (const std::string& p : received_) {
      if (!p.starts_with("0B00")) uploads.push_back(p);
    }
    return uploads;
  }

 private:
  std::string status_report() const {
    return frame_payload("0E01" + id_ + "00" + std::string(42, '0') + "AA44" + "000000" + "00" + "00000000");
  }

  void loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::unique_ptr<testing::TcpClient> modem;
      try {
        modem = std::make_unique<testing::TcpClient>(server_port_);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      serve(*modem, stop);
    }
  }

  // Until the connection ends: reads plain packets (encryption is off) and
  // answers each.
  void serve(const testing::TcpClient& modem, const std::stop_token& stop) {
    auto last_report = steady_clock::time_point{};
    while (!stop.stop_requested()) {
      if (received().empty() && steady_clock::now() - last_report >= 1s) {
        if (!modem.send_hex(status_report())) return;
        last_report = steady_clock::now();
      }
      const std::string head = modem.read_hex(3, 200ms);
      if (head.empty()) {
        if (modem.sees_end(0ms)) return;
        continue;
      }
      if (head.size() < 6 || !head.starts_with("23")) return;
      const size_t length = std::stoul(head.substr(2, 4), nullptr, 16);
      const std::string rest = modem.read_hex(length - 3, 5s);
      if (rest.size() != 2 * (length - 3)) return;
      const std::string payload = rest.substr(0, rest.size() - 2);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(payload);
      }
      if (!modem.send_hex(frame_payload(payload.substr(0, 2) + "00" + id_ + "F0"))) return;
    }
  }

  const std::string id_;
  const uint16_t server_port_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::jthread thread_;  // last: it uses everything above
};

class TcpLinksEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::register_dvs(db, kGsmDvs);
    db.autocommit("UPDATE fb_dvs SET rel=2 WHERE id=:id", {{"id", kGsmDvs}});
    db.autocommit("INSERT INTO fb_upd (id,type_upd,id_upd,flag_upd) VALUES (1,4,'',0)");
    testing::grant_keys(db, kGsmDvs, 2);
    home_.write_settings("udpport=" + std::to_string(testing::free_port(SOCK_DGRAM)) +
                         "\r\njsonport=0\r\nwsport=0\r\ngprsport=" + std::to_string(gprs_port_) +
                         "\r\ngateway=" + std::to_string(gateway_port_) + "\r\n[logs]\r\nnetworklog=1\r\n");
  }

  std::pair<int64_t, int64_t> stored() {
    Attachment db = installation_.main();
    return {testing::dvs_number(db, kGsmDvs, "last_upd_id"), testing::dvs_number(db, kGsmDvs, "rel")};
  }
  std::string network_log() const {
    return read_file_bytes(home_.path() / "network.log").value_or("");
  }

  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  const uint16_t gprs_port_ = testing::free_port(SOCK_STREAM);
  const uint16_t gateway_port_ = free_gateway_port();
};

TEST_F(TcpLinksEndToEnd, AModemGetsItsUploadOverItsConnectionAndAGatewayIsServedUntilBye) {
  AnsweringModem modem(kGsmDvs, gprs_port_);
  orvalis_.start();
  modem.start();
  ASSERT_TRUE(orvalis_.wait_for_log("GatewayServer (порт: " + std::to_string(gateway_port_) + ") запущен."))
      << orvalis_.log();

  // The full upload travels the modem's connection both ways.
  ASSERT_TRUE(testing::wait_until([&] { return stored() == std::pair<int64_t, int64_t>{1, 0}; }, 60s)) << network_log() << orvalis_.log();
  const std::vector<std::string> upload = modem.received();
  ASSERT_FALSE(upload.empty());
  EXPECT_TRUE(upload.front().starts_with(kClearAll)) << upload.front();

  testing::TcpClient gateway(gateway_port_);
  ASSERT_TRUE(gateway.send("-\r\n"));
  EXPECT_EQ(gateway.read_line(), "=\r\n");
  const std::string status =
      frame_payload("0E01000B3C0000AA00" + std::string(42, '0') + "AA44" + "000000" + "00" + "00000000");
  ASSERT_TRUE(gateway.send(status + "\r\n"));
  EXPECT_EQ(gateway.read_line(), "@R\r\n");
  // The dispatcher shows every packet it takes in network.log.
  EXPECT_TRUE(testing::wait_until(
      [&] { return network_log().find("< [127.0.0.1][000B3C0000AA][0E] " + status) != std::string::npos; }, 60s))
      << network_log();

  modem.stop();
  ::kill(orvalis_.pid(), SIGTERM);
  EXPECT_EQ(gateway.read_line(20s), "bye\r\n");
  EXPECT_TRUE(gateway.sees_end(20s));
  const int status_code = orvalis_.wait_exit();
  ASSERT_TRUE(WIFEXITED(status_code));
  EXPECT_EQ(WEXITSTATUS(status_code), 0);
  EXPECT_EQ(orvalis_.errors(), "");
}

}  // namespace
}  // namespace orvalis
