/*
 * Checks how capture devices become a list of adapters, and how one of them is chosen, remembered
 * in the settings and opened in promiscuous mode. The two free functions are called directly; the
 * rest runs on a fixture built around a `FakeCaptureLibrary`. A test edits the fake's devices or
 * failure flags, calls `network_update` or `start`, and reads the outcome from the `NetAdapters`
 * object, settings.ini and system.log. The fake also records which adapters were opened and how
 * many handles are open now.
 */
#include "core/net_adapters.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "capture_fakes.h"
#include "core/files.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using testing::FakeCaptureLibrary;
using testing::ipv4;
using testing::ipv6;

TEST(ListAdapters, FirstIpv4AddressOfEachDeviceAndItsDescription) {
  const std::vector<CaptureDevice> devices = {
      {.name = "eth0", .description = "", .addresses = {ipv6(), ipv4(10, 0, 0, 5), ipv4(10, 0, 0, 6)}},
      {.name = "any", .description = "Pseudo-device that captures on all interfaces", .addresses = {}},
      {.name = "wlan0", .description = "", .addresses = {ipv6()}},
      {.name = " br0 ", .description = "  Bridge of the office  ", .addresses = {ipv4(192, 168, 1, 1)}},
      {.name = "lo", .description = "", .addresses = {ipv4(127, 0, 0, 1)}},
  };
  const std::vector<netid> adapters = list_adapters(devices);
  // Has to end the test on a wrong size, since the loop below indexes `adapters` by the length of
  // `expected`.
  ASSERT_EQ(adapters.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"[10.0.0.5] eth0", "eth0", "10.0.0.5"},
      {"[192.168.1.1] Bridge of the office", "br0", "192.168.1.1"},
      {"[127.0.0.1] lo", "lo", "127.0.0.1"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{adapters[i].name, adapters[i].id, adapters[i].ip}), expected[i]) << i;
  }
}

TEST(RawFramesAddress, NeitherTheZeroAddressNorNone) {
  EXPECT_TRUE(raw_frames_address("10.0.0.5"));
  EXPECT_FALSE(raw_frames_address("0.0.0.0"));
  EXPECT_FALSE(raw_frames_address(""));
}

class NetAdaptersTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so `adapters` exists before these devices are set; a
  // test calls `network_update` to pick them up. Their positions 0, 1 and 2 are the indexes the
  // tests expect.
  void SetUp() override {
    library->devices = {
        {.name = "eth0", .description = "", .addresses = {ipv4(10, 0, 0, 5)}},
        {.name = "eth1", .description = "", .addresses = {ipv4(10, 1, 0, 5)}},
        {.name = "lo", .description = "", .addresses = {ipv4(127, 0, 0, 1)}},
    };
  }
  void set_interface(const std::string& value) { settings.write("main", "interface", value); }
  // The fallback text marks a key that is not in the file.
  std::string interface_setting() const { return settings.read("main", "interface", "<absent>"); }
  // A log that was never written reads as "", so comparing with "" means that no line was logged.
  std::string system_log() const { return read_file_bytes(dir.path() / "system.log").value_or(""); }
  std::string chosen_text() const {
    const ChosenAdapter c = adapters.chosen();
    return std::to_string(c.NetInterfaceIndex) + " " + c.NetInterfaceId + " " + c.NetInterfaceIp;
  }

  TempDir dir;
  IniFile settings{dir.path() / "settings.ini"};
  Logs logs{dir.path(), false, false};
  std::mutex SendLock;
  std::shared_ptr<FakeCaptureLibrary> library = std::make_shared<FakeCaptureLibrary>();
  // Stays last: it is built from the fake, the lock and the log above, and is destroyed before
  // them.
  NetAdapters adapters{library, SendLock, logs};
};

// The setting is written only where it was empty or absent. An unknown name falls back to index 0
// but stays in the file, so a later update that finds that adapter can choose it again.
TEST_F(NetAdaptersTest, ChoiceFromTheSetting) {
  struct Case {
    const char* what;
    const char* setting;  // nullptr: key absent
    const char* chosen;
    const char* setting_after;
  } cases[] = {
      {"named adapter", "eth1", "1 eth1 10.1.0.5", "eth1"},
      {"unknown name: the first, setting kept", "\\Device\\NPF_{0001}", "0 eth0 10.0.0.5", "\\Device\\NPF_{0001}"},
      {"empty: the first, written", "", "0 eth0 10.0.0.5", "eth0"},
      {"absent: the first, written", nullptr, "0 eth0 10.0.0.5", "eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case may have written the key, so it is removed first; without this the "absent"
    // case would find an old value.
    settings.remove("main", "interface");
    if (c.setting) set_interface(c.setting);
    adapters.network_update(settings, false);
    EXPECT_EQ(chosen_text(), c.chosen);
    EXPECT_EQ(interface_setting(), c.setting_after);
  }
  // Of two adapters with one name, the last.
  library->devices.push_back({.name = "eth1", .description = "", .addresses = {ipv4(10, 2, 0, 5)}});
  // The second eth1 was added behind the three devices from `SetUp`, hence index 3 and its address
  // 10.2.0.5.
  set_interface("eth1");
  adapters.network_update(settings, false);
  EXPECT_EQ(chosen_text(), "3 eth1 10.2.0.5");
  // None of these choices is logged, not even the fallback for an unknown name.
  EXPECT_EQ(system_log(), "");
}

TEST_F(NetAdaptersTest, NoIpv4AdapterChoosesNothingAndLeavesTheSettingAlone) {
  library->devices = {{.name = "wlan0", .description = "", .addresses = {ipv6()}}};
  adapters.network_update(settings, true);
  EXPECT_TRUE(adapters.NetInterfaces().empty());
  // Index 0, then an empty id and an empty address, each behind its blank. Index 0 alone therefore
  // does not mean that an adapter is chosen.
  EXPECT_EQ(chosen_text(), "0  ");
  EXPECT_EQ(interface_setting(), "<absent>");
  EXPECT_TRUE(library->opens.empty()) << "no promiscuous open without an address";
}

// The choice outlives the list. Index 1 then points past the end of the empty `NetInterfaces()`,
// so code must not use it there without checking the size.
TEST_F(NetAdaptersTest, AFailedListingEmptiesTheListAndKeepsTheChoice) {
  set_interface("eth1");
  adapters.network_update(settings, false);
  // One way to fail per round: first the listing reports failure, then it throws.
  for (bool throws : {false, true}) {
    library->listing_fails = !throws;
    library->listing_throws = throws;
    adapters.network_update(settings, false);
    EXPECT_TRUE(adapters.NetInterfaces().empty());
    EXPECT_EQ(chosen_text(), "1 eth1 10.1.0.5");
  }
}

// `start` returns the same answer that `PcapUsable` gives afterwards. A listing that throws is
// logged with the same text as a library that is not available, while one that reports failure has
// a message of its own.
TEST_F(NetAdaptersTest, StartDecidesWhetherTheLibraryIsUsable) {
  struct Case {
    const char* what;
    bool available, listing_fails, listing_throws;
    bool usable;
    const char* log;
  } cases[] = {
      {"usable", true, false, false, true, ""},
      {"not available", false, false, false, false, "Библиотека WinPcap не инициализирована."},
      {"listing reports failure", true, true, false, false, "ОШИБКА: Сетевые интерфейсы не найдены."},
      {"listing throws", true, false, true, false, "Библиотека WinPcap не инициализирована."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own folder, settings and log, because a line left by an earlier case could
    // satisfy or spoil the log check.
    TempDir fresh;
    IniFile ini{fresh.path() / "settings.ini"};
    Logs fresh_logs{fresh.path(), false, false};
    auto lib = std::make_shared<FakeCaptureLibrary>();
    // The devices are there in each case, so an empty adapter list can only come from the failure
    // being tested.
    lib->devices = library->devices;
    lib->is_available = c.available;
    lib->listing_fails = c.listing_fails;
    lib->listing_throws = c.listing_throws;
    NetAdapters fresh_adapters{lib, SendLock, fresh_logs};
    EXPECT_EQ(fresh_adapters.start(ini, false), c.usable);
    EXPECT_EQ(fresh_adapters.PcapUsable(), c.usable);
    EXPECT_EQ(fresh_adapters.NetInterfaces().size(), c.usable ? 3u : 0u);
    const std::string log = read_file_bytes(fresh.path() / "system.log").value_or("");
    if (*c.log == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

TEST_F(NetAdaptersTest, PromiscuousHandleIsHeldUntilTheStop) {
  set_interface("eth1");
  adapters.network_update(settings, true);
  EXPECT_TRUE(adapters.promiscuous_open());
  EXPECT_EQ(library->opens, std::vector<std::string>{"eth1"});
  // An update opens the adapter anew in its place.
  adapters.network_update(settings, true);
  // Two updates leave one open handle, so the second update also closed the first one.
  EXPECT_EQ(library->open_now, 1);
  adapters.close_promiscuous();
  EXPECT_FALSE(adapters.promiscuous_open());
  EXPECT_EQ(library->open_now, 0);

  // From here eth1 refuses to open, and the update must end without a handle instead of keeping an
  // old state.
  library->unopenable = {"eth1"};
  adapters.network_update(settings, true);
  EXPECT_FALSE(adapters.promiscuous_open());
  const std::string log = system_log();
  // Neither phrase contains the other, as "is not" stands between "mode" and "enabled"; each
  // search therefore proves its own line.
  EXPECT_NE(log.find("promiscuous mode enabled for 10.1.0.5"), std::string::npos) << log;
  EXPECT_NE(log.find("promiscuous mode is not enabled for 10.1.0.5"), std::string::npos) << log;
}

// Covers the two conditions apart: tun0 is updated with the flag on but has the zero address, eth0
// has a usable address but the flag is off.
TEST_F(NetAdaptersTest, NoPromiscuousHandleOnTheZeroAddressOrWhenOff) {
  library->devices = {{.name = "tun0", .description = "", .addresses = {ipv4(0, 0, 0, 0)}}};
  adapters.network_update(settings, true);
  library->devices = {{.name = "eth0", .description = "", .addresses = {ipv4(10, 0, 0, 5)}}};
  adapters.network_update(settings, false);
  EXPECT_TRUE(library->opens.empty());
  EXPECT_EQ(system_log(), "");
}

}  // namespace
}  // namespace orvalis
