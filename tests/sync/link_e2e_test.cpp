// Synchronisation end to end: the Orvalis program on its own installation and
// a controller registered in FB_DVS, played on its own loopback address. The
// upload commands travel the real sender and the acknowledgements the real
// UDP reader, dispatcher and worker slots; the supervisor decides, as in a
// running installation.
#include <sys/socket.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "controllers/protocol/packet.h"
#include "held_keys.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using testing::eventually;
using sync_test::HeldKeys;
using ::testing::Contains;
using ::testing::Not;

constexpr const char* kDvs = "000B3A000020";
constexpr const char* kClearAll = "C70002FFFFFFFFFFFFFFFF";

// A controller on 127.0.0.2 that reports its status until the service first
// sends it something, and from then on acknowledges every command as the
// real ones do (its code, sub 00, its id, status F0) and keeps the keys the
// commands leave it.
class AnsweringController {
 public:
  AnsweringController(std::string id, uint16_t server_port) : id_(std::move(id)), server_port_(server_port) {}
  ~AnsweringController() { stop(); }

  uint16_t port() const { return udp_.port(); }
  void start() {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // Payloads received (stamps kept), in order, without the settings push
  // that every controller gets once the service has started.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> uploads;
    for (const std::string& p : received_) {
      if (!p.starts_with("0B00")) uploads.push_back(p);
    }
    return uploads;
  }
  std::set<int64_t> keys() const { return keys_.keys(); }

 private:
  // A status report with the settings block all zero, status 0 and no
  // events stored.
  std::string status_report() const {
    return frame_payload("0E01" + id_ + "00" + std::string(42, '0') + "AA44" + "000000" + "00" + "00000000");
  }

  void loop(const std::stop_token& stop) {
    bool spoken_to = false;
    while (!stop.stop_requested()) {
      const auto packet = udp_.receive(200ms);
      if (!packet) {
        // The service loads its controllers just after it has started.
        if (!spoken_to) udp_.send_hex(server_port_, status_report());
        continue;
      }
      // Plain, as encryption is off: "23", the length, the payload, the checksum.
      if (packet->size() < 10 || !packet->starts_with("23")) continue;
      const std::string payload = packet->substr(6, packet->size() - 8);
      // The settings push comes to every controller, reported or not.
      spoken_to = spoken_to || !payload.starts_with("0B00");
      {
        std::lock_guard lock(mutex_);
        received_.push_back(payload);
      }
      keys_.apply(payload);
      udp_.send_hex(server_port_, frame_payload(payload.substr(0, 2) + "00" + id_ + "F0"));
    }
  }

  const std::string id_;
  const uint16_t server_port_;
  testing::FakeController udp_{"127.0.0.2"};
  HeldKeys keys_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::jthread thread_;  // last: it uses everything above
};

class LinkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::register_dvs(db, kDvs);
    // A full upload is requested, and the journal already holds a change, so
    // the upload gives the controller a position.
    db.autocommit("UPDATE fb_dvs SET rel=2, port=:port WHERE id=:id", {{"port", dvs_.port()}, {"id", kDvs}});
    db.autocommit("INSERT INTO fb_upd (id,type_upd,id_upd,flag_upd) VALUES (1,4,'',0)");
    testing::grant_keys(db, kDvs, 3);
    home_.write_settings("udpport=" + std::to_string(udp_port_) + "\r\njsonport=0\r\nwsport=0\r\n");
  }

  // last_upd_id and rel of the controller in FB_DVS.
  std::pair<int64_t, int64_t> stored() {
    Attachment db = installation_.main();
    return {testing::dvs_number(db, kDvs, "last_upd_id"), testing::dvs_number(db, kDvs, "rel")};
  }

  // Dropped once the program is gone, and before its folder.
  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  const uint16_t udp_port_ = testing::free_port(SOCK_DGRAM);
  AnsweringController dvs_{kDvs, udp_port_};
};

TEST_F(LinkEndToEnd, AFullUploadThenARevokedKeyReachTheControllerOverUdp) {
  orvalis_.start();
  dvs_.start();

  ASSERT_TRUE(eventually([&] { return stored() == std::pair<int64_t, int64_t>{1, 0}; })) << orvalis_.log();
  EXPECT_EQ(dvs_.keys(), (std::set<int64_t>{5001, 5002, 5003}));
  const std::vector<std::string> upload = dvs_.received();
  ASSERT_FALSE(upload.empty());
  EXPECT_TRUE(upload.front().starts_with(kClearAll)) << upload.front();

  {
    Attachment db = installation_.main();
    testing::revoke_key(db, 5002, 2);
  }
  ASSERT_TRUE(eventually([&] { return stored().first == 2; })) << orvalis_.log();
  EXPECT_EQ(dvs_.keys(), (std::set<int64_t>{5001, 5003}));
  std::vector<std::string> later = dvs_.received();
  later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(upload.size()));
  ASSERT_EQ(later.size(), 1u) << "one journal command, no second upload";
  EXPECT_TRUE(later[0].starts_with("C700028A13000000000000")) << later[0];

  dvs_.stop();
  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(orvalis_.errors(), "");
}

}  // namespace
}  // namespace orvalis
