// The real Orvadock on a virtual X display, with the fake systemd on a private
// bus standing in for the system bus: the program starts, reads the service's
// state, opens its menu, and a screenshot of the menu is kept under the build
// folder (artifacts/orvadock-menu.png) for a person to look at.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "private_bus.h"
#include "temp_dir.h"

namespace orvadock {
namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

TEST(OrvadockUnderXvfb, ShowsItsMenu) {
  for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/import", "/usr/bin/identify"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  testing::PrivateBus bus;
  testing::FakeSystemdOnBus systemd(bus);
  systemd->set_states({"active"});

  orvalis::TempDir home;
  const std::filesystem::path artifacts = ORV_ARTIFACTS_DIR;
  std::filesystem::create_directories(artifacts);
  const auto shot = artifacts / "orvadock-menu.png";
  std::filesystem::remove(shot);
  const auto script = home.path() / "show.sh";
  // The program reports "menu shown" once the menu is painted; the
  // screenshot is taken then, on the same display.
  std::ofstream(script) << "\"$1\" --home \"$2\" --show-menu > \"$2/out.txt\" 2>&1 &\n"
                           "pid=$!\n"
                           "i=0\n"
                           "until grep -q 'menu shown' \"$2/out.txt\"; do\n"
                           "  i=$((i+1)); if [ $i -gt 1200 ] || ! kill -0 $pid 2>/dev/null; then kill $pid; exit 3; fi\n"
                           "  sleep 0.1\n"
                           "done\n"
                           "import -window root \"$3\"; rc=$?\n"
                           "kill $pid; wait $pid\n"
                           "exit $rc\n";
  const std::string command = "DBUS_SYSTEM_BUS_ADDRESS='" + bus.address() +
                              "' xvfb-run -a -s '-screen 0 800x600x24' sh " + script.string() + " " +
                              ORV_ORVADOCK_BIN + " " + home.path().string() + " " + shot.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream program_out(home.path() / "out.txt");
  const std::string out((std::istreambuf_iterator<char>(program_out)), std::istreambuf_iterator<char>());
  ASSERT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_GT(systemd->state_reads(), 0) << "the program never asked for the service's state";
  ASSERT_TRUE(std::filesystem::exists(shot));
  // A menu with pictures and text on the empty screen: many colours.
  const std::string colours = run("identify -format %k " + shot.string());
  EXPECT_GT(std::atoi(colours.c_str()), 16) << colours;
}

}  // namespace
}  // namespace orvadock
