// The settings page of the running program moves the employee page and the
// remote control to the ports an administrator saves: clients reach them
// there at once, and the old ports are closed.
#include <sys/socket.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/digest.h"
#include "base64_encode.h"
#include "core/ini.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testing::reachable;

// Gives what follows the first blank line of a raw HTTP reply; the 4 skips its two line breaks. A
// reply without that blank line gives an empty string, so the check at the caller fails on a plain
// mismatch instead of an exception.
std::string body_of(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

TEST(SettingsPageEndToEnd, ASaveMovesTheEmployeePageAndTheRemoteControlAtOnce) {
  // The home is declared before the installation and the process that use its folders, so it is
  // destroyed after both of them.
  testing::OrvalisHome home;
  testing::Installation installation{home.db_dir()};
  {
    // The block closes this attachment before the program is started on the same databases.
    Attachment db = installation.main();
    testing::add_operator(db, "admin", password_digest("secret"), 1);
    // The settings form is posted as admin and the remote control is called as panel, so both
    // accounts are needed. The tables hold password digests, while the requests carry the plain
    // words.
    db.autocommit("INSERT INTO fb_uzp (u_login,u_pass,u_type) VALUES ('panel',:p,3)", {{"p", password_digest("knopka")}});
  }
  const uint16_t admin = testing::free_port(SOCK_STREAM);
  const uint16_t employee = testing::free_port(SOCK_STREAM);
  const uint16_t commander = testing::free_port(SOCK_STREAM);
  home.write_settings("udpport=0\r\njsonport=" + std::to_string(testing::free_port(SOCK_STREAM)) + "\r\nwsport=0\r\nwebgui=" + std::to_string(admin) +
                      "\r\nweb=" + std::to_string(employee) + "\r\nwebcommander=" + std::to_string(commander) + "\r\n");
  std::filesystem::create_directory(home.path() / "webinc");
  std::ofstream(home.path() / "webinc" / "top.html") << "<html><head>";
  testing::OrvalisProcess orvalis{home.path()};
  orvalis.start();
  ASSERT_TRUE(orvalis.wait_for_log("WebGUI (порт: " + std::to_string(admin) + ") запущен.")) << orvalis.log();
  // Both old ports must have been open before the save. Otherwise the later checks that they are
  // closed would also pass for listeners that had not come up.
  ASSERT_TRUE(testing::wait_until([&] { return reachable(employee) && reachable(commander); }, 30s)) << orvalis.log();

  const uint16_t employee2 = testing::free_port(SOCK_STREAM);
  const uint16_t commander2 = testing::free_port(SOCK_STREAM);
  const std::string form = "postform=1&port_webs=" + std::to_string(employee2) +
                           "&port_webc=" + std::to_string(commander2);
  const std::string page = body_of(testing::exchange(
      admin, "POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: authfd=1234567890123\r\nAuthorization: Basic " +
                 testing::b64("admin:secret") +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(form.size()) + "\r\n\r\n" + form));
  EXPECT_THAT(page, HasSubstr("name=\"port_webs\""));

  // There is no waiting here on purpose: once the reply to the save has arrived, the old ports
  // must already be closed and the new ones must answer.
  EXPECT_FALSE(reachable(employee));
  EXPECT_FALSE(reachable(commander));
  EXPECT_THAT(body_of(testing::exchange(employee2, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
              HasSubstr("name=\"seldate\""));
  // An error text is enough for this check: it is the remote control's own answer, so the new port
  // leads to it.
  const std::string call = "DVS=000B3C000006&ACTION=launch";
  EXPECT_EQ(body_of(testing::exchange(commander2, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                                      testing::b64("panel:knopka") + "\r\nContent-Length: " +
                                                      std::to_string(call.size()) + "\r\n\r\n" + call)),
            "error 105");
  // The new ports must also be in the settings file, not just in the running listeners.
  const IniFile ini(home.path() / "settings.ini");
  EXPECT_EQ(ini.read("main", "web", ""), std::to_string(employee2));
  EXPECT_EQ(ini.read("main", "webcommander", ""), std::to_string(commander2));

  const int status = orvalis.stop();
  // The exit code has a meaning only after a normal exit, so an end by a signal stops the test
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvalis
