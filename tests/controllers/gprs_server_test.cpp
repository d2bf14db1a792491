// The GPRS server on loopback, with fake modems connecting to it: packets cut
// from the stream, the registry, the cipher handshake on the socket, and the
// sender writing commands back into the modem's connection.
#include "controllers/gprs_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controllers/link.h"
#include "controllers/protocol/commands.h"
#include "link_fakes.h"
#include "link_parts.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::TcpClient;
using testing::wait_until;

const auto kNow = testing::kLinkNow;
const PacketKey kKey = testing::kLinkKey;
constexpr std::string_view kBuiltinKeyA = testing::kLinkBuiltinKeyA;

constexpr const char* kGsmId = "000B3D000001";
constexpr const char* kOtherId = "000B3D000002";

std::string event_packet(const std::string& id, int index) {
  char idx[9];
  std::snprintf(idx, sizeof idx, "%08X", index);
  return frame_payload("0008" + id + "0E05180D0709" + "0102030405060708" + "0001" + idx);
}
std::string status_packet(const std::string& id) {
  return frame_payload("0E01" + id + "00" + std::string(42, '0') + "AA44" + "000000" + "00" + "00000000");
}
std::string enciphered(const std::string& plain) { return rc6_encrypt_hex(plain, kKey, true); }

class GprsServerTest : public ::testing::Test, protected testing::LinkParts {
 protected:
  void start(bool encryption_on, TcpServerOptions options = {}) {
    encryption = encryption_on;
    link = make_link(500ms, [this] { return ready.load(); });
    // Both controllers in IP mode, reachable by UDP at an address nobody
    // listens on: a command that does not take the TCP path is lost.
    for (const char* id : {kGsmId, kOtherId}) {
      TDvs dvs;
      dvs.ip_lb7 = "127.0.0.1";
      dvs.port = 9;
      dvs.nmode = 1;
      link->cache().insert_or_assign(id, dvs);
    }
    options.address = "127.0.0.1";
    server = link->make_gprs_server(options);
    server->activate();
    port = server->local_port();
  }

  void TearDown() override {
    if (server) server->deactivate();
  }

  GsmClients& gsm() { return link->gsm_clients(); }
  // A modem whose connection the server has registered as "NEW".
  std::unique_ptr<TcpClient> connect_new() {
    auto modem = std::make_unique<TcpClient>(port);
    EXPECT_TRUE(wait_until([&] { return gsm().contains(GSM_NEW_KEY); }));
    return modem;
  }
  std::optional<std::string> next_packet() { return DvsPacketList.wait_pop_front({}, 5s); }
  // Sends a packet every mode takes on `modem` and answers whether it is the
  // next entry of DvsPacketList: then what the modem sent before has been
  // handled, and none of it was queued.
  bool nothing_queued_before_sentinel(const TcpClient& modem) {
    const std::string sentinel = encryption ? enciphered(status_packet(kOtherId)) : status_packet(kOtherId);
    modem.send_hex(sentinel);
    return next_packet() == status_packet(kOtherId) + "|127.0.0.1" && EventQueue.empty();
  }
  void send_command(const char* id, std::string_view payload) {
    std::lock_guard lock(SendLock);
    link->sender().send_to_dvs(id, payload, false, DVS_DEFAULT_PORT, false, false);
  }

  std::atomic<bool> ready{true};
  std::unique_ptr<ControllerLink> link;
  std::unique_ptr<GprsServer> server;
  uint16_t port = 0;
};

TEST_F(GprsServerTest, PacketsAreCutFromTheStreamAndCommandsGoBackOverTheSameConnection) {
  start(false);
  auto modem = connect_new();
  const std::string status = status_packet(kGsmId);
  const std::string first = event_packet(kGsmId, 5), second = event_packet(kGsmId, 6);

  // A status report in two writes, then two events in one.
  ASSERT_TRUE(modem->send_hex(status.substr(0, 14)));
  std::this_thread::sleep_for(20ms);  // so that the halves travel apart
  ASSERT_TRUE(modem->send_hex(status.substr(14)));
  ASSERT_TRUE(modem->send_hex(first + second));

  EXPECT_EQ(next_packet(), status + "|127.0.0.1");
  EXPECT_EQ(next_packet(), first + "|127.0.0.1");
  EXPECT_EQ(next_packet(), second + "|127.0.0.1");
  EXPECT_EQ(EventQueue.pop_front(), first);
  EXPECT_EQ(EventQueue.pop_front(), second);
  EXPECT_TRUE(EventQueue.empty());
  EXPECT_TRUE(DvsPacketList.empty()) << "each packet once";

  // The first packet named the controller.
  const auto entries = gsm().snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, kGsmId);
  EXPECT_EQ(entries[0].second.clIP, "127.0.0.1");

  send_command(kGsmId, "CC000102");
  const std::string command = frame_payload("CC000102");
  EXPECT_EQ(modem->read_hex(command.size() / 2), command);

  // The connection ends: its entry goes, and commands go by UDP again.
  modem.reset();
  EXPECT_TRUE(wait_until([&] { return gsm().snapshot().empty(); }));
  EXPECT_TRUE(wait_until([&] { return server->connections() == 0; }));
}

TEST_F(GprsServerTest, EncryptionOnAnswersPlainPacketsWithTheKeyOnTheSocket) {
  start(true);
  auto modem = connect_new();
  struct Case {
    const char* name;
    std::string packet;
    bool cached;
  } cases[] = {
      {"status", status_packet(kGsmId), true},
      {"event", event_packet(kGsmId, 1), true},
      {"its own 9B", frame_payload("9B00" + std::string(kGsmId) + "F0"), true},
      {"older family", event_packet("000B3C000001", 1), false},
      {"too short to name anybody", "2300070E000000", false},
  };
  const std::string answer = frame_payload(cipher_key_on_payload(kKey, kBuiltinKeyA));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link->cache().update(kGsmId, [](TDvs& d) { d.lasterror.clear(); });
    ASSERT_TRUE(modem->send_hex(c.packet));
    EXPECT_EQ(modem->read_hex(answer.size() / 2), answer) << "the key, plain";
    EXPECT_TRUE(nothing_queued_before_sentinel(*modem));
    EXPECT_EQ(link->cache().find(kGsmId)->lasterror, c.cached ? "[CRP][ON]" : "");
  }
  EXPECT_EQ(link->cache().find(kGsmId)->lasterrortime, kNow);

  // An enciphered packet is taken, deciphered; a command goes enciphered.
  ASSERT_TRUE(modem->send_hex(enciphered(event_packet(kGsmId, 7))));
  EXPECT_EQ(next_packet(), event_packet(kGsmId, 7) + "|127.0.0.1");
  EXPECT_EQ(EventQueue.pop_front(), event_packet(kGsmId, 7));
  send_command(kGsmId, "CC000102");
  const std::string wire = modem->read_hex(17);
  EXPECT_EQ(decipher_packet(wire, kKey), frame_payload("CC000102"));
}

TEST_F(GprsServerTest, EncryptionOffAnswersEncipheredPacketsWithTheSwitchOff) {
  start(false);
  auto modem = connect_new();
  ASSERT_TRUE(modem->send_hex(enciphered(status_packet(kGsmId))));
  const std::string wire = modem->read_hex(1 + 32);
  EXPECT_EQ(wire.substr(0, 2), "24");
  EXPECT_EQ(decipher_packet(wire, kKey), frame_payload(cipher_key_off_payload()));
  EXPECT_TRUE(nothing_queued_before_sentinel(*modem));
  EXPECT_TRUE(gsm().contains(kOtherId)) << "named by the sentinel";
}

TEST_F(GprsServerTest, OneModemAtATimeMayWaitToBeIdentified) {
  start(false);
  auto first = connect_new();
  TcpClient second(port);
  EXPECT_TRUE(second.sees_end()) << "refused while the first is unidentified";

  ASSERT_TRUE(first->send_hex(status_packet(kGsmId)));
  ASSERT_TRUE(next_packet());
  auto third = connect_new();
  EXPECT_EQ(gsm().snapshot().size(), 2u);

  // The first controller comes again on the third connection: its first
  // packet takes the entry, and "NEW" is free for the next modem at once.
  ASSERT_TRUE(third->send_hex(status_packet(kGsmId)));
  ASSERT_TRUE(next_packet());
  EXPECT_FALSE(gsm().contains(GSM_NEW_KEY));
  auto fourth = connect_new();
  send_command(kGsmId, "CC000102");
  EXPECT_EQ(third->read_hex(8), frame_payload("CC000102"));

  // The old connection is still open and talks again: the entry follows it.
  ASSERT_TRUE(first->send_hex(status_packet(kGsmId)));
  ASSERT_TRUE(next_packet());
  send_command(kGsmId, "CC000103");
  EXPECT_EQ(first->read_hex(8), frame_payload("CC000103"));
}

TEST_F(GprsServerTest, ModemsAreRefusedUntilTheServiceCanServeThem) {
  ready = false;
  start(false);
  TcpClient early(port);
  EXPECT_TRUE(early.sees_end());
  EXPECT_TRUE(gsm().snapshot().empty());
  ready = true;
  auto modem = connect_new();
  EXPECT_TRUE(nothing_queued_before_sentinel(*modem));
}

TEST_F(GprsServerTest, StopClosesEveryModemAndEmptiesTheRegistry) {
  start(false);
  auto modem = connect_new();
  ASSERT_TRUE(modem->send_hex(status_packet(kGsmId)));
  ASSERT_TRUE(next_packet());
  server->deactivate();
  EXPECT_FALSE(server->active());
  EXPECT_TRUE(modem->sees_end());
  EXPECT_TRUE(gsm().snapshot().empty());
  EXPECT_THROW(TcpClient{port}, std::runtime_error);
}

// Hostile peers: each is closed or keeps being served, and the server keeps
// its memory and its connection count within bounds.
TEST_F(GprsServerTest, HostileModems) {
  start(false, {.max_connections = 4});
  auto modem = connect_new();

  // Garbage without a marker, and markers of enciphered packets that do not
  // decipher: nothing is queued, the buffered bytes stay bounded (see the
  // stream's own tests) and the next packet is taken.
  const std::string garbage(2 * 64 * 1024, 'A');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(modem->send_hex(garbage));
  EXPECT_TRUE(nothing_queued_before_sentinel(*modem));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(modem->send_hex("24" + std::string(2 * 4096, '7')));
  EXPECT_TRUE(nothing_queued_before_sentinel(*modem));

  // Idle: a modem that never speaks holds "NEW"; many connections from one
  // address meanwhile are each closed at once.
  auto idle = connect_new();
  std::vector<std::unique_ptr<TcpClient>> crowd;
  for (int i = 0; i < 20; ++i) crowd.push_back(std::make_unique<TcpClient>(port));
  for (const auto& c : crowd) EXPECT_TRUE(c->sees_end());
  EXPECT_EQ(server->connections(), 2u);

  // Once silent for 61 s the registry lets both go, connections and all,
  // and "NEW" is free again.
  EXPECT_EQ(gsm().expire_silent(steady_clock::now() + 61s, 61s), 2u);
  EXPECT_TRUE(idle->sees_end());
  EXPECT_TRUE(modem->sees_end());
  auto next = connect_new();
  EXPECT_TRUE(nothing_queued_before_sentinel(*next));
}

TEST_F(GprsServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  start(false, {.max_connections = 2});
  std::vector<std::unique_ptr<TcpClient>> modems;
  for (const char* id : {kGsmId, kOtherId}) {
    modems.push_back(connect_new());
    ASSERT_TRUE(modems.back()->send_hex(status_packet(id)));
    ASSERT_TRUE(next_packet());
  }
  TcpClient third(port);
  EXPECT_TRUE(third.sees_end());
  EXPECT_FALSE(gsm().contains(GSM_NEW_KEY));
  modems.pop_back();
  ASSERT_TRUE(wait_until([&] { return server->connections() == 1; }));
  EXPECT_NE(connect_new(), nullptr);
}

}  // namespace
}  // namespace orvalis
