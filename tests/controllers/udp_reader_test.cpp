// The UDP reader on a running main loop, with fake controllers on their own
// loopback addresses sending to it and catching its replies.
#include "controllers/udp_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/link.h"
#include "controllers/protocol/commands.h"
#include "core/files.h"
#include "link_fakes.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::FakeController;
using testing::TcpPair;

const system_clock::time_point kNow = sys_days{2024y / 5 / 14} + 13h + 7min + 9s + 42ms;
const PacketKey kKey = packet_key_from_hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
constexpr std::string_view kBuiltinKeyA = "00112233445566778899AABBCCDDEEFF";

constexpr const char* kGsmId = "000B3D000001";   // at 127.0.0.2
constexpr const char* kOldId = "000B3C000002";   // DVS_3C, at 127.0.0.2
constexpr const char* kMarkId = "000B3C0000FF";  // the sentinel's sender

// An event with an 8-byte key: 64 characters.
std::string event_packet(const std::string& id) {
  return frame_payload("0008" + id + "0E05180D0709" + "0102030405060708" + "0001" + "00000005");
}
std::string status_packet(const std::string& id) { return frame_payload("0E00" + id + "F0"); }
std::string enciphered(const std::string& plain) { return rc6_encrypt_hex(plain, kKey, true); }
std::string with_bad_checksum(std::string plain) {
  plain.back() = plain.back() == '0' ? '1' : '0';
  return plain;
}

class UdpReaderTest : public ::testing::Test {
 protected:
  void start(bool encryption_on) {
    encryption = encryption_on;
    loop.start();
    link = std::make_unique<ControllerLink>(LinkDeps{
        .logs = logs,
        .SendLock = SendLock,
        .DvsPacketList = DvsPacketList,
        .EventQueue = EventQueue,
        .IpTable = IpTable,
        .main_loop = loop,
        .cipher = CipherSetting{encryption, key},
        .builtin_key_a = std::string(kBuiltinKeyA),
        .tcp_write_limit = 100ms,
        .clock = LocalClock{.wall = [] { return kNow; }, .utc_offset = [](auto) { return 0s; }},
    });
    for (const char* id : {kGsmId, kOldId}) {
      TDvs dvs;
      dvs.ip_lb7 = dvs2.ip();
      dvs.port = dvs2.port();
      dvs.nmode = 1;
      link->cache().insert_or_assign(id, dvs);
    }
    reader = link->make_udp_reader(0, "127.0.0.1");
    reader->activate();
    port = reader->local_port();
  }

  // Sends the sentinel, a packet every mode accepts, and answers whether it
  // is the next entry of DvsPacketList: then every datagram sent before it
  // has been handled and none of them was queued.
  bool nothing_queued_before_sentinel() {
    mark.send_hex(port, status_packet(kMarkId));
    const auto next = DvsPacketList.wait_pop_front({}, 5s);
    return next == status_packet(kMarkId) + "|127.0.0.9" && EventQueue.empty();
  }

  std::optional<std::string> next_packet() { return DvsPacketList.wait_pop_front({}, 5s); }
  std::string log_file(const char* name) { return read_file_bytes(dir.path() / name).value_or(""); }
  std::optional<TDvs> cached(const char* id) { return link->cache().find(id); }

  TempDir dir;
  Logs logs{dir.path(), false, true, [] { return kNow; }};
  std::mutex SendLock;
  StringList DvsPacketList;
  StringList EventQueue;
  std::vector<ipt> IpTable;
  std::atomic<bool> encryption{false};
  PacketKey key = kKey;
  FakeController dvs2{"127.0.0.2"};
  FakeController dvs3{"127.0.0.3"};
  FakeController mark{"127.0.0.9"};
  MainLoop loop;
  std::unique_ptr<ControllerLink> link;
  std::unique_ptr<UdpReader> reader;
  uint16_t port = 0;
};

TEST_F(UdpReaderTest, PlainPacketsAreQueuedAsReceived) {
  start(false);
  struct Case {
    const char* name;
    std::string datagram;
    bool event;
  } cases[] = {
      {"event", event_packet(kGsmId), true},
      {"status", status_packet(kGsmId), false},
      {"bytes behind the length kept", event_packet(kGsmId) + "AABB", true},
      {"plain checksum not checked", with_bad_checksum(status_packet(kGsmId)), false},
      {"too short for an id", "2300070E001122", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dvs2.send_hex(port, c.datagram);
    EXPECT_EQ(next_packet(), c.datagram + "|127.0.0.2");
    EXPECT_EQ(EventQueue.pop_front(), c.event ? std::optional(c.datagram) : std::nullopt);
  }
  EXPECT_EQ(link->UdpLastTime.load(), kNow);
  EXPECT_EQ(log_file("system.log"), "");
}

TEST_F(UdpReaderTest, DatagramsThatAreNoPacketsAreIgnored) {
  start(false);
  dvs2.send_hex(port, "2300060E0000");                     // 6 bytes
  dvs2.send_hex(port, "2500060E00000B3D000001F0AA");       // no marker
  dvs2.send_hex(port, "");                                 // empty
  EXPECT_TRUE(nothing_queued_before_sentinel());
  EXPECT_EQ(link->UdpLastTime.load(), kNow) << "set by the sentinel";
}

TEST_F(UdpReaderTest, SenderAddressIsMappedThroughIpTableAfterTheEventIsQueued) {
  IpTable = {{"10.0.0.5", "10.9.9.9"}, {"127.0.0.3", "192.168.1.5"}, {"127.0.0.3", "192.168.1.6"}};
  start(false);
  dvs3.send_hex(port, event_packet(kGsmId));
  EXPECT_EQ(EventQueue.wait_pop_front({}, 5s), event_packet(kGsmId));
  EXPECT_EQ(next_packet(), event_packet(kGsmId) + "|192.168.1.5");
}

TEST_F(UdpReaderTest, EncryptionOnAnswersPlainPacketsWithTheKey) {
  start(true);
  // A plain packet from a 3D controller: the key, plain, and nothing queued.
  dvs2.send_hex(port, status_packet(kGsmId));
  EXPECT_EQ(dvs2.receive(), frame_payload(cipher_key_on_payload(kKey, kBuiltinKeyA)));
  EXPECT_TRUE(nothing_queued_before_sentinel());
  const auto dvs = cached(kGsmId);
  ASSERT_TRUE(dvs);
  EXPECT_EQ(dvs->lasterror, "[CRP][ON]");
  EXPECT_EQ(dvs->lasterrortime, kNow);
  EXPECT_EQ(dvs->lpack_lb3, kNow);
  // The trace shows the reply with the machine key masked.
  const std::string trace = log_file("network.log");
  EXPECT_EQ(trace, "[240514-130709.042] > [SUP][127.0.0.2][9B] 9B00010101" + std::string(32, '*') + "\r\n");

  // A plain 9B packet: neither answered nor queued.
  dvs2.send_hex(port, frame_payload("9B00" + std::string(kGsmId) + "F0"));
  EXPECT_TRUE(nothing_queued_before_sentinel());
  EXPECT_FALSE(dvs2.receive(100ms));

  // A plain packet from a DVS_3C controller is taken as it is.
  dvs2.send_hex(port, event_packet(kOldId));
  EXPECT_EQ(EventQueue.wait_pop_front({}, 5s), event_packet(kOldId));
  EXPECT_EQ(next_packet(), event_packet(kOldId) + "|127.0.0.2");
  EXPECT_FALSE(dvs2.receive(100ms));
}

TEST_F(UdpReaderTest, EncryptionOnTakesEncipheredPacketsWithAGoodChecksum) {
  start(true);
  dvs2.send_hex(port, enciphered(event_packet(kGsmId)));
  EXPECT_EQ(EventQueue.wait_pop_front({}, 5s), event_packet(kGsmId));
  EXPECT_EQ(next_packet(), event_packet(kGsmId) + "|127.0.0.2");

  dvs2.send_hex(port, enciphered(with_bad_checksum(event_packet(kGsmId))));
  EXPECT_TRUE(nothing_queued_before_sentinel());
  EXPECT_FALSE(dvs2.receive(100ms));
  EXPECT_EQ(log_file("system.log"), "") << "dropped silently";
}

TEST_F(UdpReaderTest, EncryptionOffAnswersEncipheredPacketsOfKnownControllers) {
  start(false);
  dvs2.send_hex(port, enciphered(status_packet(kGsmId)));
  const auto reply = dvs2.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->substr(0, 2), "24") << "the switch-off goes enciphered";
  EXPECT_EQ(decipher_packet(*reply, kKey), frame_payload(cipher_key_off_payload()));
  EXPECT_TRUE(nothing_queued_before_sentinel());
  EXPECT_EQ(cached(kGsmId)->lasterror, "[CRP][OFF]");

  struct Case {
    const char* name;
    std::string plain;
  } accepted[] = {
      {"not in the cache", event_packet("000B3D0000AA")},
      {"its own 9B", frame_payload("9B00" + std::string(kGsmId) + "F0")},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    dvs2.send_hex(port, enciphered(c.plain));
    EXPECT_EQ(next_packet(), c.plain + "|127.0.0.2");
  }
  EXPECT_EQ(EventQueue.pop_front(), event_packet("000B3D0000AA"));

  dvs2.send_hex(port, enciphered(with_bad_checksum(event_packet("000B3D0000AA"))));
  EXPECT_TRUE(nothing_queued_before_sentinel());
  EXPECT_FALSE(dvs2.receive(100ms));
}

TEST_F(UdpReaderTest, AGprsControllerTalkingUdpLosesItsTcpConnection) {
  start(true);
  TcpPair modem = TcpPair::make();
  ASSERT_TRUE(link->gsm_clients().register_new(modem.server, std::chrono::steady_clock::now()));
  link->gsm_clients().identify(kGsmId, modem.server, std::chrono::steady_clock::now());

  dvs2.send_hex(port, status_packet(kGsmId));  // dropped by the handshake
  EXPECT_TRUE(modem.remote_sees_end());
  EXPECT_FALSE(link->gsm_clients().contains(kGsmId));
  EXPECT_EQ(dvs2.receive(), frame_payload(cipher_key_on_payload(kKey, kBuiltinKeyA)))
      << "the reply goes by UDP";
}

TEST_F(UdpReaderTest, DatagramsFromOutsideLeaveTheLogAlone) {
  // Encryption on: a stranger's plain packet is answered through a path that
  // has no address for an unknown id, so nothing goes out; a packet too short
  // to name a controller has nobody to answer. Neither may write a line,
  // however many come.
  start(true);
  constexpr const char* stranger = "000B3A777777";
  for (int i = 0; i < 20; ++i) {
    dvs3.send_hex(port, status_packet(stranger));
    dvs3.send_hex(port, "2300070E001122");
    dvs3.send_hex(port, "2300090E00112233");
    dvs3.send_hex(port, enciphered(with_bad_checksum(status_packet(stranger))));
  }
  EXPECT_TRUE(nothing_queued_before_sentinel());
  // Replies go out while a datagram is handled, before the sentinel's.
  EXPECT_FALSE(dvs3.receive(0ms));
  EXPECT_FALSE(cached(stranger));
  EXPECT_EQ(log_file("system.log"), "");
}

TEST_F(UdpReaderTest, ActivationAndDeactivation) {
  start(false);
  EXPECT_TRUE(reader->active());
  reader->activate();  // already listening: nothing changes
  EXPECT_EQ(reader->local_port(), port);

  auto second = link->make_udp_reader(port, "127.0.0.1");
  EXPECT_THROW(second->activate(), std::exception);
  EXPECT_FALSE(second->active());

  reader->deactivate();
  EXPECT_FALSE(reader->active());
  // The port is free again, so a reader of its own can take it.
  auto again = link->make_udp_reader(port, "127.0.0.1");
  again->activate();
  dvs2.send_hex(port, status_packet(kGsmId));
  EXPECT_EQ(next_packet(), status_packet(kGsmId) + "|127.0.0.2");
}

}  // namespace
}  // namespace orvalis
