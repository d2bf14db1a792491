// The running program with one registered controller that pushes its events
// from 127.0.0.2, and an operator account ("Operator", "secret", type 1) for
// the WebSocket feed: what the end-to-end tests of the event paths share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "api/digest.h"
#include "core/fb.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"

namespace orvalis::testing {

// `value` as `digits` upper-case hex digits.
inline std::string hex_digits(uint64_t value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

// The controller the program knows.
inline const std::string kServiceDvs = "0A1B2C3D4E5F";

class EventService : public ::testing::Test {
 protected:

  void SetUp() override {
    Attachment db = installation_.main();
    register_dvs(db, kServiceDvs, 0);
    db.autocommit("INSERT INTO fb_uzp (u_login,u_pass,u_type) VALUES ('Operator',:p,1)",
                  {{"p", password_digest("secret")}});
    udp_port_ = free_port(SOCK_DGRAM);
    ws_port_ = free_port(SOCK_STREAM);
  }

  // The [main] lines that put the program on the test's ports.
  std::string port_settings() const {
    return "udpport=" + std::to_string(udp_port_) + "\r\njsonport=0\r\nwsport=" + std::to_string(ws_port_) + "\r\n";
  }

  // Sends `packet` until the controller's event `index` is in the journal:
  // the device cache is loaded just after start-up.
  bool send_until_stored(const std::string& packet, uint32_t index) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      controller_.send_hex(udp_port_, packet);
      for (int i = 0; i < 5; ++i) {
        Attachment db = installation_.main();
        Transaction tr(db);
        Statement q(tr, "SELECT COUNT(*) FROM fb_evn WHERE dvs=:d AND idh=:i");
        q.set("d", kServiceDvs).set("i", int64_t{index});
        q.execute();
        if (q.fetch() && q.get_int64(0) > 0) return true;
        std::this_thread::sleep_for(20ms);
      }
    }
    return false;
  }

  OrvalisHome home_;
  Installation installation_{home_.db_dir()};
  OrvalisProcess orvalis_{home_.path()};
  FakeController controller_{"127.0.0.2"};
  uint16_t udp_port_ = 0;
  uint16_t ws_port_ = 0;
};

}  // namespace orvalis::testing
