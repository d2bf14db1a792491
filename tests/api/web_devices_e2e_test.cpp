// The device pages of the running program: the table lists the registered
// controller, an action reaches it over UDP, and an upload starts the
// firmware update whose end the progress query reports.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/digest.h"
#include "base64_encode.h"
#include "core/files.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"
#include "raw_http.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kId = "000B3A000006";

class DevicePagesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::add_operator(db, "admin", password_digest("secret"), 1);
    testing::register_dvs(db, kId, 0, "7F000006");
    db.autocommit("UPDATE fb_dvs SET port=:p WHERE id=:id", {{"p", fake_.port()}, {"id", kId}});
    udp_port_ = testing::free_port(SOCK_DGRAM);
    web_port_ = testing::free_port(SOCK_STREAM);
    home_.write_settings("udpport=" + std::to_string(udp_port_) + "\r\nwebgui=" + std::to_string(web_port_) + "\r\n");
    fs::create_directory(home_.path() / "webinc");
    std::ofstream(home_.path() / "webinc" / "top.html") << "<html><head>";
  }

  // The body of an administrator's request; `head` gets the status line and
  // header.
  std::string call(const std::string& line, const std::string& extra = "", const std::string& body = "",
                   std::string* head = nullptr) {
    testing::RawClient client(web_port_);
    client.send(line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: authfd=1234567890123\r\nAuthorization: Basic " +
                testing::b64("admin:secret") + "\r\n" + extra + "\r\n" + body);
    const std::string reply = client.read_all(60s);
    const size_t end = reply.find("\r\n\r\n");
    if (head) *head = reply.substr(0, end);
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  // The payload of the next plain frame the controller gets that begins with
  // `prefix`; the service's own sends in between are passed over.
  std::string next_payload(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      const std::optional<std::string> frame = fake_.receive(left);
      if (!frame) return "";
      if (!frame->starts_with("23") || frame->size() < 8) continue;
      const std::string payload = frame->substr(6, frame->size() - 8);
      if (payload.starts_with(prefix)) return payload;
    }
  }

  testing::FakeController fake_{"127.0.0.6"};
  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  uint16_t udp_port_ = 0;
  uint16_t web_port_ = 0;
};

TEST_F(DevicePagesEndToEnd, TheAdministratorSeesActsOnAndUpdatesAController) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("WebGUI (порт: " + std::to_string(web_port_) + ") запущен.")) << orvalis_.log();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  ASSERT_TRUE(testing::wait_until([&] { return call("GET /dvs").find("<td>dev_" + std::string(kId)) != std::string::npos; },
                                  60s))
      << call("GET /dvs");

  EXPECT_EQ(call(std::string("GET /dvsaction?dvs=") + kId + "&act=2"), "@");
  const std::string beep = next_payload("CC00", 20s);
  EXPECT_TRUE(beep.size() == 8) << beep;

  // A container this build cannot read: the update starts and ends with the
  // reason, which the progress query tells.
  const std::string b = "----b";
  const std::string body = "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"new.fwm\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n\x01\r\n\x02\r\n--" +
                           b + "--\r\n";
  std::string head;
  const std::string progress = call(std::string("POST /updatedvs?dvs=") + kId,
                                    "Content-Type: multipart/form-data; boundary=" + b +
                                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                                    body, &head);
  EXPECT_NE(progress.find("<progress id=\"progressbar\""), std::string::npos) << head << progress;
  std::string info;
  EXPECT_TRUE(testing::wait_until(
      [&] { return (info = call(std::string("GET /updateinfo?dvs=") + kId)).starts_with("ERROR: "); }, 30s))
      << info;

  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvalis
