// The raw-frame path of the sender, on a capture library that plays the
// adapters: which frame goes out where, and what is logged when it cannot.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "capture_fakes.h"
#include "controllers/protocol/raw_frame.h"
#include "controllers/sender.h"
#include "core/files.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::FakeCaptureLibrary;
using testing::ipv4;

const system_clock::time_point kNow = sys_days{2024y / 5 / 14} + 13h + 7min + 9s + 42ms;
const PacketKey kKey = packet_key_from_hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
constexpr const char* kOpenFailed = "ОШИБКА: Ошибка открытия сетевого интерфейса.";
constexpr const char* kSendFailed = "ОШИБКА: Ошибка отправки сетевого пакета.";

// Joins a real Sender and real NetAdapters to a fake capture library that records opens and sent
// frames. Member order matters: adapters is built from library, SendLock and logs, and sender from
// adapters, so the things used must be declared before their users and are destroyed after them.
class SenderRawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library->devices = {
        {.name = "eth0", .description = "", .addresses = {ipv4(10, 0, 0, 5)}},
        {.name = "tun0", .description = "", .addresses = {ipv4(0, 0, 0, 0)}},
        {.name = "eth1", .description = "", .addresses = {ipv4(10, 1, 0, 5)}},
    };
    library->macs["eth0"] = {.bytes = {0x02, 0xE0, 0, 0, 0, 0x05}, .error = {}};
    library->macs["eth1"] = {.bytes = {0x02, 0xE1, 0, 0, 0, 0x05}, .error = {}};
    settings.write("main", "interface", "eth1");
    ASSERT_TRUE(adapters.start(settings, false));
  }
  // Holds SendLock for the whole send, as the tests that call the sender directly also do. The
  // mutex is not recursive, so this helper must not be called with the lock already held.
  void send(std::string_view id, std::string_view payload, bool to_all_gateways = false, bool flip = false) {
    std::lock_guard lock(SendLock);
    sender.send_to_dvs(id, payload, to_all_gateways, DVS_DEFAULT_PORT, flip, false);
  }
  // Mode 0 is raw mode. An empty ip_lb7 is allowed and makes the sender derive the address from
  // the id.
  void put_raw(const std::string& id, const std::string& ip_lb7) {
    TDvs dvs;
    dvs.nmode = 0;
    dvs.ip_lb7 = ip_lb7;
    cache.insert_or_assign(id, dvs);
  }
  // A missing file reads as an empty string, so comparing with "" accepts both no log and an empty
  // one.
  std::string log_file(const char* name) { return read_file_bytes(dir.path() / name).value_or(""); }
  // The frame expected from the chosen adapter eth1.
  static std::string frame_from_eth1(std::string_view dst_mac, std::string_view dst_ip, std::string_view packet) {
    return bytes_to_hex(
        build_raw_udp_frame(dst_mac, "02E100000005", ip_to_digits(dst_ip), "010001000005", packet, DVS_DEFAULT_PORT));
  }
  std::string sent_hex(size_t i) const { return bytes_to_hex(library->sent.at(i).bytes); }

  TempDir dir;
  IniFile settings{dir.path() / "settings.ini"};
  std::atomic<bool> encryption{false};
  PacketKey key = kKey;
  // The last switch turns the network log on, which the trace test needs. The fixed clock makes
  // its lines comparable as whole strings.
  Logs logs{dir.path(), false, true, [] { return kNow; }};
  std::mutex SendLock;
  std::shared_ptr<FakeCaptureLibrary> library = std::make_shared<FakeCaptureLibrary>();
  NetAdapters adapters{library, SendLock, logs};
  DeviceCache cache;
  GatewayDvsList gateway_dvs;
  GsmClients gsm;
  GatewayClients gateways;
  // With a UTC offset of zero the traced time is kNow itself, 240514-130709.042, whatever the time
  // zone of the machine.
  Sender sender{SendPaths{cache, gateway_dvs, gsm, gateways, &adapters}, CipherSetting{encryption, key}, logs, 100ms,
                LocalClock{.wall = [] { return kNow; }, .utc_offset = [](auto) { return 0s; }}};
};

TEST_F(SenderRawTest, ControllerInRawModeGetsOneFrameOnTheChosenAdapter) {
  struct Case {
    const char* what;
    const char* id;
    const char* ip_lb7;  // nullptr: not cached
    bool encryption;
    const char* dst_ip;
    bool enciphered;
  } cases[] = {
      {"not cached: 192. and the id's last bytes", "000B3C0A0B0C", nullptr, false, "192.10.11.12", false},
      {"cached without an address", "000B3D0A0B0D", "", false, "192.10.11.13", false},
      {"cached with its address", "000B3D000001", "10.1.0.77", false, "10.1.0.77", false},
      {"enciphered while encryption is on", "000B3D000002", "10.1.0.78", true, "10.1.0.78", true},
      {"the older family always plain", "000B3C000003", "10.1.0.79", true, "10.1.0.79", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake library keeps adding to its records, so they are emptied for each row. The cache is
    // not emptied: the ids all differ, and an entry from an earlier row cannot affect a later one.
    library->sent.clear();
    library->opens.clear();
    if (c.ip_lb7) put_raw(c.id, c.ip_lb7);
    encryption = c.encryption;
    send(c.id, "CC000102");
    ASSERT_EQ(library->sent.size(), 1u);
    EXPECT_EQ(library->sent[0].adapter, "eth1");
    // One open per frame, and none left over afterwards: the sender does not keep the adapter open
    // between packets.
    EXPECT_EQ(library->opens, std::vector<std::string>{"eth1"});
    EXPECT_EQ(library->open_now, 0) << "closed after the frame";
    const std::string packet = packet_text("CC000102", c.enciphered, kKey);
    if (c.enciphered) {
      // Enciphered packets differ each time: the header and the data length.
      EXPECT_EQ(sent_hex(0).substr(0, 12), c.id);
      // Hex offset 84 is the first byte after the 42 header bytes, where 24 marks an enciphered
      // packet and 23 a plain one.
      EXPECT_EQ(sent_hex(0).substr(2 * RAW_FRAME_HEADER, 2), "24");
      // The enciphered length depends only on the plain length. CC000102 is framed to 8 bytes and
      // enciphered to 1 + 16 = 17, so the frame has 59 bytes, or 118 hex digits.
      EXPECT_EQ(sent_hex(0).size(), 2 * RAW_FRAME_HEADER + packet.size());
    } else {
      EXPECT_EQ(sent_hex(0), frame_from_eth1(c.id, c.dst_ip, packet));
    }
  }
  EXPECT_EQ(log_file("system.log"), "");
}

TEST_F(SenderRawTest, RawFramesAreTracedWithTheKeyMasked) {
  send("000B3C0A0B0C", "CC000102");
  send("000B3C0A0B0C", "9B00010101" + std::string(32, 'A'));
  // Raw traces show the framed packet, so the bracket holds its first byte, 23. The key packet has
  // 21 bytes of payload and 25 framed, hence the length 0019. The mask is 34 characters long and
  // not 32 because it also covers the two digits of the checksum after the key.
  EXPECT_EQ(log_file("network.log"),
            "[240514-130709.042] > [SRW][000B3C0A0B0C][23] 230008CC000102" + packet_checksum("230008CC000102") +
                "\r\n"
                "[240514-130709.042] > [SRW][000B3C0A0B0C][23] 2300199B00010101" +
                std::string(34, '*') + "\r\n");
}

TEST_F(SenderRawTest, FailuresAreLoggedAndNothingIsSent) {
  struct Case {
    const char* what;
    bool unopenable, no_mac;
    const char* log;
  } cases[] = {
      {"adapter does not open", true, false, kOpenFailed},
      {"no MAC", false, true, kSendFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    library->unopenable.clear();
    library->no_mac.clear();
    if (c.unopenable) library->unopenable.insert("eth1");
    if (c.no_mac) library->no_mac.insert("eth1");
    // The log grows from row to row. Remembering its length lets the check read only what this row
    // added, so a message from the first row cannot satisfy the second.
    const std::string before = log_file("system.log");
    send("000B3C0A0B0C", "CC000102");
    EXPECT_TRUE(library->sent.empty());
    // Whatever step fails, no adapter may stay open.
    EXPECT_EQ(library->open_now, 0);
    const std::string added = log_file("system.log").substr(before.size());
    EXPECT_NE(added.find(c.log), std::string::npos) << added;
  }
}

TEST_F(SenderRawTest, PacketThatNoFrameCarriesIsRefusedAndLogged) {
  // 1471 bytes of payload, 1475 framed: a frame of 1517 bytes, past 1514.
  send("000B3C0A0B0C", "CC00" + std::string(2 * 1469, '0'));
  // An address of the cache that no frame can carry.
  put_raw("000B3D000001", "10.1.300.1");
  send("000B3D000001", "CC000102");
  EXPECT_TRUE(library->sent.empty());
  EXPECT_TRUE(library->opens.empty()) << "refused before the adapter is opened";
  const std::string log = log_file("system.log");
  EXPECT_NE(log.find("ОШИБКА: Сетевой кадр для 000B3C0A0B0C не отправлен: frame of 1517 bytes"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ОШИБКА: Сетевой кадр для 000B3D000001 не отправлен: malformed IPv4 address"),
            std::string::npos)
      << log;
}

TEST_F(SenderRawTest, NoFrameWithoutAUsableAdapterOrOnTheGatewayPaths) {
  // Gateways take the controller's packets: no frame.
  put_raw("000B3C000005", "");
  // The controller is in raw mode and listed behind a gateway, and no gateway is connected. The
  // packet is then dropped and does not fall back to a raw frame.
  gateway_dvs.add("000B3C000005");
  send("000B3C000005", "CC000102");
  send("000B3C0A0B0C", "CC000102", /*to_all_gateways=*/true);
  EXPECT_TRUE(library->opens.empty());

  // The chosen adapter without an address.
  settings.write("main", "interface", "tun0");
  // start has already settled on eth1, so a changed setting or device list takes effect only after
  // network_update.
  adapters.network_update(settings, false);
  send("000B3C0A0B0C", "CC000102");
  // No IPv4 adapter at all: the address is empty, the same as none.
  library->devices = {};
  adapters.network_update(settings, false);
  ASSERT_EQ(adapters.chosen().NetInterfaceIp, "");
  send("000B3C0A0B0C", "CC000102");
  EXPECT_TRUE(library->opens.empty());
  // Having no usable adapter is treated as a normal state and not as a failure, so neither log
  // gets a line.
  EXPECT_EQ(log_file("system.log"), "");
  EXPECT_EQ(log_file("network.log"), "");
}

TEST_F(SenderRawTest, NoFrameWhileTheLibraryIsNotUsable) {
  TempDir other;
  Logs other_logs{other.path(), false, true};
  auto unusable = std::make_shared<FakeCaptureLibrary>();
  // The devices are the same as in the fixture, which leaves the failing listing as the only
  // reason for start to return false.
  unusable->devices = library->devices;
  unusable->listing_fails = true;
  NetAdapters none{unusable, SendLock, other_logs};
  ASSERT_FALSE(none.start(settings, false));
  Sender unusable_sender{SendPaths{cache, gateway_dvs, gsm, gateways, &none}, CipherSetting{encryption, key},
                         other_logs, 100ms};
  // Both calls below go straight to the sender, so the lock is taken here once for the two of
  // them.
  std::lock_guard lock(SendLock);
  unusable_sender.send_to_dvs("000B3C0A0B0C", "CC000102", false, DVS_DEFAULT_PORT, false, false);
  unusable_sender.send_raw_to_all_adapters("FFFFFFFFFFFF", "255255255255", "230008CC000102", DVS_DEFAULT_PORT);
  EXPECT_TRUE(unusable->opens.empty());
}

TEST_F(SenderRawTest, AllAdaptersGetTheFrameFromTheirOwnAddress) {
  library->devices.push_back({.name = "eth2", .description = "", .addresses = {ipv4(10, 2, 0, 5)}});
  library->devices.push_back({.name = "eth3", .description = "", .addresses = {ipv4(10, 3, 0, 5)}});
  library->macs["eth3"] = {.bytes = {0x02, 0xE3, 0, 0, 0, 0x05}, .error = {}};
  // One adapter fails at opening and another at its MAC, placed so that a working adapter follows
  // each: eth1 after eth0, and eth3 after eth2. A loop that stopped at the first failure would
  // miss a frame.
  library->unopenable = {"eth2"};
  library->no_mac = {"eth0"};
  adapters.network_update(settings, false);
  const std::string packet = "230008CC000102";
  {
    std::lock_guard lock(SendLock);
    sender.send_raw_to_all_adapters("FFFFFFFFFFFF", "255255255255", packet, DVS_DEFAULT_PORT);
  }
  // tun0 (0.0.0.0) is never opened; eth0 has no MAC, eth2 does not open.
  EXPECT_EQ(library->opens, (std::vector<std::string>{"eth0", "eth1", "eth2", "eth3"}));
  EXPECT_EQ(library->open_now, 0);
  ASSERT_EQ(library->sent.size(), 2u);
  EXPECT_EQ(library->sent[0].adapter, "eth1");
  EXPECT_EQ(sent_hex(0), frame_from_eth1("FFFFFFFFFFFF", "255.255.255.255", packet));
  EXPECT_EQ(library->sent[1].adapter, "eth3");
  EXPECT_EQ(sent_hex(1), bytes_to_hex(build_raw_udp_frame("FFFFFFFFFFFF", "02E300000005", "255255255255",
                                                          "010003000005", packet, DVS_DEFAULT_PORT)));
  EXPECT_EQ(log_file("system.log"), "") << "a skipped adapter is not logged";

  // A packet no frame carries is logged once and goes nowhere.
  library->sent.clear();
  library->opens.clear();
  {
    std::lock_guard lock(SendLock);
    // Five hex digits cannot be whole bytes. The refusal depends on the packet and not on the
    // adapter, so it comes before the first opening.
    sender.send_raw_to_all_adapters("FFFFFFFFFFFF", "255255255255", "2300C", DVS_DEFAULT_PORT);
  }
  EXPECT_TRUE(library->opens.empty());
  const std::string log = log_file("system.log");
  EXPECT_NE(log.find("ОШИБКА: Сетевой кадр для FFFFFFFFFFFF не отправлен: packet is not even-length hex"),
            std::string::npos)
      << log;
  // The second search starts one character past the first hit. It proves "once" only together with
  // the check above: without a first hit, npos + 1 wraps to 0 and this line would pass as well.
  EXPECT_EQ(log.find("не отправлен", log.find("не отправлен") + 1), std::string::npos) << "logged once";
}

}  // namespace
}  // namespace orvalis
