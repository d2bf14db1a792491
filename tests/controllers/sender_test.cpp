/*
 * Drives Sender::send_to_dvs and its UDP calls against loopback sockets and checks which path a
 * packet takes and what is on the wire. The device cache, the gateway list and the registered GPRS
 * connections decide the path, so a test fills these first and then sends. Along the way the
 * payload gets its channel number, and on the UDP and GPRS paths also framing and, by rule,
 * enciphering. The last test sends a real limited broadcast, in a child process with its own
 * network namespace.
 */
#include "controllers/sender.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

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
// Bytes on the wire of a packet of `frame_bytes` bytes, enciphered: the marker
// and whole 16-byte blocks.
size_t enciphered_size(size_t frame_bytes) { return 1 + (frame_bytes - 1 + 15) / 16 * 16; }

TEST(ChannelTwoId, IsTheIdMinusOne) {
  // The id is treated as one 48-bit number: the subtraction borrows across bytes (0100 becomes
  // 00FF) and zero wraps to FFFFFFFFFFFF. The result is in upper case whatever the input.
  EXPECT_EQ(channel_two_id("000B3D000011"), "000B3D000010");
  EXPECT_EQ(channel_two_id("000B3D000100"), "000B3D0000FF");
  EXPECT_EQ(channel_two_id("000b3d00000a"), "000B3D000009");
  EXPECT_EQ(channel_two_id("000000000000"), "FFFFFFFFFFFF");
}

TEST(NetworkLog, TimeAndMaskedCipherKey) {
  LocalClock clock{.wall = [] { return kNow; }, .utc_offset = [](auto) { return 3h; }};
  // The offset is added to the wall time: 13:07 plus 3 hours is logged as 16:07.
  EXPECT_EQ(network_log_time(clock), "240514-160709.042");

  const std::string on = cipher_key_on_payload(kKey, kBuiltinKeyA);
  // The first five bytes stay readable and the 32 digits after them are masked. The switch-off
  // payload comes back unchanged, as does an ordinary one.
  EXPECT_EQ(network_log_payload(on), "9B00010101" + std::string(32, '*'));
  EXPECT_EQ(network_log_payload(cipher_key_off_payload()), cipher_key_off_payload());
  EXPECT_EQ(network_log_payload("CC000102"), "CC000102");
}

// Has no capture adapters (the nullptr in SendPaths), so a packet that would need a raw frame has
// nowhere to go. Sender is built from the cache, lists, key and logs declared above it, and that
// order has to stay.
class SenderTest : public ::testing::Test {
 protected:
  // tpn is the channel number written into the payload, with 0 leaving it alone. nmode 1 is a
  // controller reached by IP, 0 one in raw mode.
  void put(const std::string& id, const FakeController& at, uint8_t tpn = 0, uint8_t nmode = 1) {
    TDvs dvs;
    dvs.ip_lb7 = at.ip();
    dvs.port = at.port();
    dvs.tpn = tpn;
    dvs.nmode = nmode;
    cache.insert_or_assign(id, dvs);
  }
  // A GPRS connection registered for `id`.
  TcpPair modem_of(const std::string& id) {
    TcpPair pair = TcpPair::make();
    // A connection is registered before its id is known, and identify then ties the id to it, so
    // the two calls keep this order. EXPECT is used because ASSERT returns without a value and
    // does not compile in a function that returns one.
    EXPECT_TRUE(gsm.register_new(pair.server, std::chrono::steady_clock::now()));
    gsm.identify(id, pair.server, std::chrono::steady_clock::now());
    return pair;
  }
  void send(std::string_view id, std::string_view payload, bool to_all_gateways = false, bool flip = false,
            bool force_udp = false) {
    std::lock_guard lock(SendLock);
    sender.send_to_dvs(id, payload, to_all_gateways, DVS_DEFAULT_PORT, flip, force_udp);
  }
  std::string log_file(const char* name) { return read_file_bytes(dir.path() / name).value_or(""); }
  // The plain packet of a received wire text; empty when it does not decipher.
  std::string plain_of(const std::string& wire) {
    // The marker 23 means the text is already plain. A failed decipher gives an empty string,
    // which matches no expected packet.
    if (wire.starts_with("23")) return wire;
    return decipher_packet(wire, kKey).value_or("");
  }

  TempDir dir;
  std::atomic<bool> encryption{false};
  PacketKey key = kKey;
  Logs logs{dir.path(), false, true, [] { return kNow; }};
  DeviceCache cache;
  GatewayDvsList gateway_dvs;
  GsmClients gsm;
  GatewayClients gateways;
  std::mutex SendLock;
  Sender sender{SendPaths{cache, gateway_dvs, gsm, gateways, nullptr}, CipherSetting{encryption, key}, logs, 100ms,
                LocalClock{.wall = [] { return kNow; }, .utc_offset = [](auto) { return 0s; }}};
  FakeController dvs2{"127.0.0.2"};
};

// The channel goes into the second byte: 0B00AABB on channel 2 is sent as 0B02AABB. CC packets
// keep theirs, and a one-byte payload has none to change. flip inverts the encryption setting for
// one packet, so on with flip is plain. Ids starting with 000B3C stay plain in either case.
TEST_F(SenderTest, UdpPathAppliesTheChannelAndCipherRules) {
  struct Case {
    const char* name;
    const char* id;
    uint8_t tpn;
    const char* payload;
    bool encryption, flip;
    const char* wire_payload;
    bool enciphered;
  } cases[] = {
      {"plain", "000B3D000001", 0, "0B00AABB", false, false, "0B00AABB", false},
      {"channel 1 in the sub byte", "000B3D000001", 1, "0B00AABB", false, false, "0B01AABB", false},
      {"channel 2 in the sub byte", "000B3D000011", 2, "0B00AABB", false, false, "0B02AABB", false},
      {"beep keeps its sub", "000B3D000011", 2, "CC000102", false, false, "CC000102", false},
      {"too short for a sub byte", "000B3D000001", 1, "0B", false, false, "0B", false},
      {"encryption on", "000B3D000001", 0, "CC000102", true, false, "CC000102", true},
      {"flip while off", "000B3D000001", 0, "CC000102", false, true, "CC000102", true},
      {"flip while on", "000B3D000001", 0, "CC000102", true, true, "CC000102", false},
      {"3C plain while on", "000B3C000001", 0, "CC000102", true, false, "CC000102", false},
      {"3C plain with flip", "000B3C000001", 0, "CC000102", false, true, "CC000102", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse ids with other channel numbers, so no entry may survive from the row before.
    cache.clear();
    put(c.id, dvs2, c.tpn);
    encryption = c.encryption;
    send(c.id, c.payload, false, c.flip);
    const auto wire = dvs2.receive();
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->substr(0, 2), c.enciphered ? "24" : "23");
    EXPECT_EQ(plain_of(*wire), frame_payload(c.wire_payload));
  }
}

TEST_F(SenderTest, GprsControllerGetsItsPacketsOnItsConnection) {
  put("000B3D000001", dvs2);
  TcpPair modem = modem_of("000B3D000001");
  encryption = true;
  const std::string frame = frame_payload("CC000102");

  send("000B3D000001", "CC000102");
  // TCP keeps no packet boundaries, so the exact count must be known: 8 framed bytes are
  // enciphered to 1 + 16 = 17.
  EXPECT_EQ(plain_of(modem.remote_read_hex(enciphered_size(frame.size() / 2))), frame);
  EXPECT_FALSE(dvs2.receive(100ms)) << "nothing by UDP";

  // force_udp goes past a connection that is still alive; the last check shows that nothing
  // reached it.
  send("000B3D000001", "CC000102", false, false, /*force_udp=*/true);
  const auto wire = dvs2.receive();
  ASSERT_TRUE(wire);
  EXPECT_EQ(plain_of(*wire), frame);
  EXPECT_EQ(modem.remote_read(1, 100ms), "");
}

TEST_F(SenderTest, ChannelTwoGoesToTheFirstChannelsConnection) {
  put("000B3D000011", dvs2, 2);
  // The connection is registered under the id minus one, and the packet still finds it. The sub
  // byte 02 is what tells the two channels apart there. Four bytes of payload and four of framing
  // make the 8 read below.
  TcpPair modem = modem_of("000B3D000010");
  send("000B3D000011", "0B00AABB");
  EXPECT_EQ(modem.remote_read_hex(8), frame_payload("0B02AABB"));
}

TEST_F(SenderTest, StalledModemLosesItsRegistrationAndTheNextPacketGoesByUdp) {
  put("000B3D000001", dvs2);
  TcpPair modem = modem_of("000B3D000001");
  // The remote end stops reading, so the send cannot complete. It has to give up within a bounded
  // time, because SendLock is held all the while.
  modem.stall_remote();
  const auto start = steady_clock::now();
  send("000B3D000001", "CC000102");
  EXPECT_LT(steady_clock::now() - start, 5s);
  // A failed send drops both the registration and the socket. The packet itself is not repeated by
  // UDP; only the next one, finding no registration, takes that path.
  EXPECT_FALSE(gsm.contains("000B3D000001"));
  EXPECT_FALSE(modem.server->connected());
  EXPECT_FALSE(dvs2.receive(100ms)) << "the failed packet is lost";

  send("000B3D000001", "CC000102");
  const auto wire = dvs2.receive();
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, frame_payload("CC000102"));
}

TEST_F(SenderTest, ControllersBehindGatewaysGetLinesOnly) {
  TcpPair gateway = TcpPair::make();
  ASSERT_EQ(gateways.attach(gateway.server), 1);
  put("000B3D000011", dvs2, 2, /*nmode=*/0);
  // The list holds the first channel's id, ...10, while the packets are addressed to ...11. The
  // match is made through the id minus one, and the lines carry that id too.
  gateway_dvs.add("000B3D000010");
  encryption = true;

  send("000B3D000011", "0B00AABB");
  send("000B3D000011", "CC000102");
  const std::string lines = "000B3D000010|0B02AABB\r\n000B3D000010|CC000102\r\n";
  EXPECT_EQ(gateway.remote_read(lines.size()), lines) << "unframed and never enciphered";

  // To every gateway when asked, for a controller that is not cached at all.
  send("000B3C0A0B0C", "DF0001", /*to_all_gateways=*/true);
  // 12 characters of id, the bar, 6 of payload and CR LF make 21.
  EXPECT_EQ(gateway.remote_read(21), "000B3C0A0B0C|DF0001\r\n");
  EXPECT_EQ(log_file("system.log"), "");

  // An IP-mode controller goes by UDP even when asked for the gateways.
  put("000B3D000001", dvs2);
  // The cached mode outweighs the argument: nmode 1 keeps the packet off the gateways.
  send("000B3D000001", "DF0001", /*to_all_gateways=*/true);
  EXPECT_TRUE(dvs2.receive());
  EXPECT_EQ(gateway.remote_read(1, 100ms), "");
}

// The silence of system.log is what can be seen here. That no adapter is opened in this case is
// checked in SenderRawTest, where there are adapters to open.
TEST_F(SenderTest, GatewayControllerWithNoGatewayConnectedGetsNothingAndNoRawFrame) {
  TDvs raw;
  raw.nmode = 0;
  cache.insert_or_assign("000B3C000005", raw);
  gateway_dvs.add("000B3C000005");
  send("000B3C000005", "CC000102");
  EXPECT_EQ(log_file("system.log"), "");
}

TEST_F(SenderTest, RawModeWithoutACaptureAdapterSendsNothingSilently) {
  TDvs raw;
  raw.nmode = 0;
  cache.insert_or_assign("000B3C000005", raw);
  send("000B3C000005", "CC000102");  // cached, raw mode
  send("000B3C0A0B0C", "CC000102");  // not cached
  send("", "CC000102");              // no id: nothing at all
  EXPECT_EQ(log_file("system.log"), "");
}

TEST_F(SenderTest, UdpPacketsAreTracedWithTheKeyMasked) {
  // The trace shows the payload without its frame, so the bracket holds the command byte and the
  // mask is exactly the 32 digits of the key. Only the log is masked, as the second receive shows.
  const std::string on = cipher_key_on_payload(key, kBuiltinKeyA);
  {
    std::lock_guard lock(SendLock);
    sender.send_udp_packet("127.0.0.2", "CC000102", dvs2.port(), false);
    sender.send_udp_packet("127.0.0.2", on, dvs2.port(), false);
  }
  EXPECT_EQ(dvs2.receive(), frame_payload("CC000102"));
  EXPECT_EQ(dvs2.receive(), frame_payload(on)) << "the wire keeps the key";
  EXPECT_EQ(log_file("network.log"),
            "[240514-130709.042] > [SUP][127.0.0.2][CC] CC000102\r\n"
            "[240514-130709.042] > [SUP][127.0.0.2][9B] 9B00010101" +
                std::string(32, '*') + "\r\n");
}

TEST_F(SenderTest, NoTraceWhileTheNetworkLogIsOff) {
  // The second switch is the network log. With it off the file is not even created.
  logs.set_switches(false, false);
  std::lock_guard lock(SendLock);
  sender.send_udp_packet("127.0.0.2", "CC000102", dvs2.port(), false);
  EXPECT_TRUE(dvs2.receive());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "network.log"));
}

TEST_F(SenderTest, AFailedUdpSendLosesOnlyThatPacket) {
  std::lock_guard lock(SendLock);
  sender.send_udp_packet("", "CC000101", dvs2.port(), false);
  sender.send_udp_packet("256.1.1.1", "CC000102", dvs2.port(), false);
  sender.send_udp_packet("127.0.0.2", "CC000103", dvs2.port(), false);
  // The first datagram to arrive is the third one sent. Neither the empty address nor the octet
  // 256 threw, and neither stopped the client from working.
  EXPECT_EQ(dvs2.receive(), frame_payload("CC000103"));
}

// ---------------------------------------------------------------- broadcasts

TEST_F(SenderTest, BroadcastSendsTheFramedPacketAsItIs) {
  const std::string framed = frame_payload("FD0001");
  {
    std::lock_guard lock(SendLock);
    // The broadcast call takes a packet that is already framed and sends it unchanged, while
    // send_udp_packet takes a bare payload and frames it itself. A unicast loopback address stands
    // as the target, so nothing leaves the machine.
    sender.send_udp_broadcast(dvs2.ip(), framed, dvs2.port());
  }
  EXPECT_EQ(dvs2.receive(), framed);
  // The client goes on serving the ordinary sends.
  put("000B3D000001", dvs2);
  send("000B3D000001", "0B00AABB");
  EXPECT_EQ(dvs2.receive(), frame_payload("0B00AABB"));
}

// The child's verdict: 0 received, 77 no namespace could be made, else failed.
int broadcast_in_own_namespace() {
  // unshare moves the calling process into an empty network namespace for good, so this may only
  // run in a child.
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  // A veth pair with both ends here, one with an address and the default
  // route: the limited broadcast has a way out, which ends at the other end,
  // inside this namespace.
  if (std::system("ip link set lo up && ip link add orvbc0 type veth peer name orvbc1 && "
                  "ip addr add 10.77.0.1/24 dev orvbc0 && ip link set orvbc1 up && ip link set orvbc0 up && "
                  "ip route add default dev orvbc0") != 0) {
    return 77;
  }
  FileDescriptor listener(::socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in any = testing::loopback("0.0.0.0", DVS_DEFAULT_PORT);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return 2;

  TempDir dir;
  std::atomic<bool> encryption{false};
  Logs logs{dir.path(), false, false};
  DeviceCache cache;
  GatewayDvsList gateway_dvs;
  GsmClients gsm;
  GatewayClients gateways;
  Sender sender{SendPaths{cache, gateway_dvs, gsm, gateways, nullptr}, CipherSetting{encryption, kKey}, logs, 100ms};
  const std::string framed = frame_payload("FD0001");
  sender.send_udp_broadcast("255.255.255.255", framed, DVS_DEFAULT_PORT);

  if (!testing::readable(listener.get(), 5s)) return 3;
  uint8_t buf[256];
  const ssize_t n = ::recv(listener.get(), buf, sizeof buf, 0);
  if (n <= 0) return 4;
  return bytes_to_hex(std::span<const uint8_t>(buf, static_cast<size_t>(n))) == framed ? 0 : 5;
}

TEST(SenderBroadcast, ReachesTheWholeSegmentInsideANetworkNamespaceOfItsOwn) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stays 1 if an exception is thrown. The catch keeps it from unwinding into the test
    // framework, where the child would go on with the remaining tests.
    int verdict = 1;
    try {
      verdict = broadcast_in_own_namespace();
    } catch (...) {
    }
    // _Exit skips the exit handlers and static destructors inherited from the parent, so the child
    // leaves no test report of its own.
    std::_Exit(verdict);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so that counts as a failure before the
  // code is looked at.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no network namespace with a veth pair could be made here (needs CAP_SYS_ADMIN, "
                    "CAP_NET_ADMIN and the ip tool); a broadcast is never sent from this machine's own namespace";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 failure, 2 bind, 3 nothing received, 4 receive, 5 other bytes";
}

}  // namespace
}  // namespace orvalis
