// Raw frames on a real adapter: the sender puts its frames on the near end of
// a veth pair, and a UDP socket in the namespace at the far end (a controller
// with its MAC and address) receives them. The kernel there drops a frame
// whose IP header or UDP checksum is wrong, so a datagram that arrives proves
// both. The adapters are the real libpcap's, limited to the near end.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "controllers/discovery.h"
#include "controllers/pending.h"
#include "controllers/protocol/packet.h"
#include "controllers/sender.h"
#include "core/files.h"
#include "core/main_loop.h"
#include "core/tasks.h"
#include "netns.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::OnlyDevices;
using testing::VethNamespace;

constexpr const char* kControllerId = "000B3C0A0B0C";
constexpr const char* kControllerMac = "00:0b:3c:0a:0b:0c";
constexpr const char* kControllerIp = "192.10.11.12";  // the address its id gives in raw mode
constexpr const char* kNearIp = "198.18.0.1";
const PacketKey kKey = packet_key_from_hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");

class RawFramesOnVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    veth = VethNamespace::make({.far_mac = kControllerMac, .far_ip = kControllerIp, .near_ip = kNearIp}, why_not);
    if (!veth) GTEST_SKIP() << "raw frames on a veth pair: " << why_not;
    controller = veth->udp_socket_inside(DVS_DEFAULT_PORT);
    ASSERT_GE(controller, 0);
    settings.write("main", "interface", veth->near_end());
    adapters = std::make_unique<NetAdapters>(
        std::make_shared<OnlyDevices>(make_pcap_library(), std::vector<std::string>{veth->near_end()}), SendLock,
        logs);
    ASSERT_TRUE(adapters->start(settings, false));
    sender = std::make_unique<Sender>(SendPaths{cache, gateway_dvs, gsm, gateways, adapters.get()},
                                      CipherSetting{encryption, key}, logs, 100ms);
  }
  void TearDown() override {
    if (controller >= 0) ::close(controller);
  }
  std::string system_log() { return read_file_bytes(dir.path() / "system.log").value_or(""); }

  std::unique_ptr<VethNamespace> veth;
  int controller = -1;
  TempDir dir;
  IniFile settings{dir.path() / "settings.ini"};
  Logs logs{dir.path(), false, false};
  std::mutex SendLock;
  std::atomic<bool> encryption{false};
  PacketKey key = kKey;
  std::unique_ptr<NetAdapters> adapters;
  DeviceCache cache;
  GatewayDvsList gateway_dvs;
  GsmClients gsm;
  GatewayClients gateways;
  std::unique_ptr<Sender> sender;
};

TEST_F(RawFramesOnVeth, TheAdapterIsListedFromTheSystem) {
  const std::vector<netid> listed = adapters->NetInterfaces();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, veth->near_end());
  EXPECT_EQ(listed[0].ip, kNearIp);
  EXPECT_EQ(listed[0].name, std::string("[") + kNearIp + "] " + veth->near_end());
  const ChosenAdapter chosen = adapters->chosen();
  EXPECT_EQ(chosen.NetInterfaceId, veth->near_end());
  EXPECT_EQ(chosen.NetInterfaceIp, kNearIp);

  const AdapterMac far_side_unknown = interface_mac("orvalis-no-such-if");
  EXPECT_EQ(far_side_unknown.error, kAdapterMacError);
  const AdapterMac near = interface_mac(veth->near_end());
  EXPECT_EQ(near.error, "");
  EXPECT_NE(bytes_to_hex(near.bytes), "000000000000");
}

TEST_F(RawFramesOnVeth, ControllerInRawModeReceivesItsPacketsAsDatagrams) {
  // Even and odd lengths of the packet on the wire.
  for (const char* payload : {"CC000102", "CC0001", "DF00", "0B00" "112233445566778899AABBCCDDEEFF00112233"}) {
    SCOPED_TRACE(payload);
    {
      std::lock_guard lock(SendLock);
      sender->send_to_dvs(kControllerId, payload, false, DVS_DEFAULT_PORT, false, false);
    }
    const auto datagram = testing::receive_datagram(controller);
    ASSERT_TRUE(datagram) << system_log();
    EXPECT_EQ(bytes_to_hex(datagram->bytes), frame_payload(payload));
    char from[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &datagram->from.sin_addr, from, sizeof from);
    EXPECT_EQ(std::string(from), kNearIp);
    EXPECT_EQ(ntohs(datagram->from.sin_port), 7712);
  }
  EXPECT_EQ(system_log(), "");
}

TEST_F(RawFramesOnVeth, EveryAdapterSendsTheDiscoveryFrame) {
  struct Case {
    const char *mac, *ip_digits;
    std::string packet;
  } cases[] = {
      {kControllerId, "192010011012", frame_payload("DF0001")},
      {"FFFFFFFFFFFF", "255255255255", frame_payload("DF000102")},  // the broadcast, inside the namespace only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    {
      std::lock_guard lock(SendLock);
      sender->send_raw_to_all_adapters(c.mac, c.ip_digits, c.packet, DVS_DEFAULT_PORT);
    }
    const auto datagram = testing::receive_datagram(controller);
    ASSERT_TRUE(datagram) << system_log();
    EXPECT_EQ(bytes_to_hex(datagram->bytes), c.packet);
  }
}

TEST_F(RawFramesOnVeth, ABroadcastReachesTheSegmentAsADatagramAndAsBothRawCopies) {
  // The datagram goes to the segment's address, here the far end's (a route
  // into the pair only); the raw copies go to every adapter's segment as
  // Ethernet and IP broadcasts, the second enciphered with the machine key
  // although encryption is off.
  ASSERT_TRUE(testing::run_ip({"route", "add", std::string(kControllerIp) + "/32", "dev", veth->near_end()}));
  MainLoop loop;
  PendingOperations pending;
  TaskRegistry tasks;
  Discovery discovery(DiscoveryDeps{
      .loop = loop,
      .pending = pending,
      .cache = cache,
      .gateways = gateway_dvs,
      .tasks = tasks,
      .logs = logs,
      .SendLock = SendLock,
      .sender = *sender,
      .cipher = CipherSetting{encryption, key},
      .make_db1 = [](std::string_view) -> std::unique_ptr<Attachment> { return nullptr; },
      .send_raw_to_all_adapters = raw_copies_through(*sender),
      .whole_segment_address = kControllerIp,
  });
  discovery.sendbroadcast("FD0001", "255255255255", "FFFFFFFFFFFF");

  const std::string framed = frame_payload("FD0001");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    const auto datagram = testing::receive_datagram(controller);
    ASSERT_TRUE(datagram) << "datagram " << i << " did not come; " << system_log();
    got.push_back(bytes_to_hex(datagram->bytes));
  }
  EXPECT_EQ(got[0], framed) << "the datagram";
  EXPECT_EQ(got[1], framed) << "the plain raw copy";
  ASSERT_TRUE(got[2].starts_with("24")) << got[2];
  EXPECT_EQ(decipher_packet(got[2], key), framed) << "the enciphered raw copy";
  EXPECT_FALSE(testing::receive_datagram(controller, 200ms)) << "one datagram and two copies, no more";
}

}  // namespace
}  // namespace orvalis
