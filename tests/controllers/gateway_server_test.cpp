// The gateway server on loopback, with fake gateways connecting to it: the
// line protocol, the slots the sender writes commands to, and hostile peers.
#include "controllers/gateway_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/link.h"
#include "link_fakes.h"
#include "link_parts.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::TcpClient;
using testing::wait_until;

constexpr const char* kRemoteId = "000B3C0000AA";  // reached through the gateways

class GatewayServerTest : public ::testing::Test, protected testing::LinkParts {
 protected:
  void start(TcpServerOptions options = {}) {
    link = make_link(500ms);
    link->gateway_dvs().add(kRemoteId);
    options.address = "127.0.0.1";
    server = link->make_gateway_server(options);
    server->activate();
    port = server->local_port();
  }

  void TearDown() override {
    if (server) server->deactivate();
  }

  // A gateway whose connection the server has taken in.
  std::unique_ptr<TcpClient> connect(size_t expected_connections) {
    auto gateway = std::make_unique<TcpClient>(port);
    EXPECT_TRUE(wait_until([&] { return server->connections() == expected_connections; }));
    return gateway;
  }
  // Sends a packet line and answers whether it is the next entry of
  // DvsPacketList: then what the gateway sent before was handled and none
  // of it queued.
  bool nothing_queued_before_sentinel(const TcpClient& gateway) {
    gateway.send("2300060E00F0\n");
    return gateway.read_line() == "@R\r\n" && DvsPacketList.wait_pop_front({}, 5s) == "2300060E00F0|127.0.0.1";
  }
  void send_command(const char* id, std::string_view payload, bool to_all_gateways = false) {
    std::lock_guard lock(SendLock);
    link->sender().send_to_dvs(id, payload, to_all_gateways, DVS_DEFAULT_PORT, false, false);
  }
  std::string system_log() { return log_file("system.log"); }

  std::unique_ptr<ControllerLink> link;
  std::unique_ptr<GatewayServer> server;
  uint16_t port = 0;
};

TEST_F(GatewayServerTest, AnswersEachLineAndQueuesPacketsUnchanged) {
  start();
  auto gateway = connect(1);
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // empty: none
    std::string queued;  // empty: nothing
  } cases[] = {
      {"keep-alive", "-\n", "=\r\n", ""},
      {"keep-alive, CR LF", "-\r\n", "=\r\n", ""},
      {"a packet", "2300080E00AABB1C\r\n", "@R\r\n", "2300080E00AABB1C|127.0.0.1"},
      {"not hex, queued as it is", "hello there\n", "@R\r\n", "hello there|127.0.0.1"},
      {"a CR inside stays", "23\r00\n", "@R\r\n", "23\r00|127.0.0.1"},
      {"empty lines", "\n\r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(gateway->send(c.sent));
    if (!c.answer.empty()) {
      EXPECT_EQ(gateway->read_line(), c.answer);
    }
    if (!c.queued.empty()) {
      EXPECT_EQ(DvsPacketList.wait_pop_front({}, 5s), c.queued);
    } else {
      EXPECT_TRUE(nothing_queued_before_sentinel(*gateway));
    }
  }
  EXPECT_TRUE(EventQueue.empty()) << "gateway lines go to the dispatcher only";
  EXPECT_EQ(system_log(), "");

  // Lines in one write, and a line split over writes.
  ASSERT_TRUE(gateway->send("-\n2300\r\n23"));
  ASSERT_TRUE(gateway->send("01\n"));
  EXPECT_EQ(gateway->read_line(), "=\r\n");
  EXPECT_EQ(gateway->read_line(), "@R\r\n");
  EXPECT_EQ(gateway->read_line(), "@R\r\n");
  EXPECT_EQ(DvsPacketList.wait_pop_front({}, 5s), "2300|127.0.0.1");
  EXPECT_EQ(DvsPacketList.wait_pop_front({}, 5s), "2301|127.0.0.1");

  // "bye" closes the connection and frees its slot; what follows it is not
  // read.
  ASSERT_TRUE(gateway->send("bye\r\n2300\n"));
  EXPECT_TRUE(gateway->sees_end());
  EXPECT_TRUE(wait_until([&] { return link->gateway_clients().used() == 0; }));
  EXPECT_TRUE(DvsPacketList.empty());
}

TEST_F(GatewayServerTest, CommandsGoAsLinesToTheGatewaysInSlotsOnly) {
  start();
  std::vector<std::unique_ptr<TcpClient>> gateways;
  for (size_t i = 1; i <= GatewayClients::kSlots + 1; ++i) gateways.push_back(connect(i));
  EXPECT_EQ(link->gateway_clients().used(), GatewayClients::kSlots);

  // The 21st is served all the same.
  EXPECT_TRUE(nothing_queued_before_sentinel(*gateways.back()));

  send_command(kRemoteId, "CC000102");
  for (size_t i = 0; i < GatewayClients::kSlots; ++i) {
    EXPECT_EQ(gateways[i]->read_line(), std::string(kRemoteId) + "|CC000102\r\n") << i;
  }
  EXPECT_EQ(gateways.back()->read(1, 200ms), "") << "no slot, no commands";

  // A freed slot goes to the next gateway that connects.
  gateways[3].reset();
  ASSERT_TRUE(wait_until([&] {
    return link->gateway_clients().used() == GatewayClients::kSlots - 1 &&
           server->connections() == GatewayClients::kSlots;
  }));
  auto late = connect(GatewayClients::kSlots + 1);
  EXPECT_TRUE(wait_until([&] { return link->gateway_clients().snapshot()[3].Used; }));
  send_command("000B3C0000BB", "CC000102", true);
  EXPECT_EQ(late->read_line(), "000B3C0000BB|CC000102\r\n");
}

TEST_F(GatewayServerTest, ByeAtTheStopReachesEveryConnectedGateway) {
  start();
  auto first = connect(1);
  auto second = connect(2);
  link->say_bye_to_gateways();
  server->deactivate();
  for (const auto* gateway : {first.get(), second.get()}) {
    EXPECT_EQ(gateway->read_line(), "bye\r\n");
    EXPECT_TRUE(gateway->sees_end());
  }
  EXPECT_EQ(link->gateway_clients().used(), 0);
}

// Hostile peers: each is closed or keeps being answered, and the server
// keeps its memory and its connection count within bounds.
TEST_F(GatewayServerTest, HostileGateways) {
  start({.max_connections = 4});

  // A line without an end: closed once it passes 64 KiB.
  {
    auto endless = connect(1);
    const std::string chunk(16 * 1024, 'A');
    bool closed = false;
    for (int i = 0; i < 64 && !closed; ++i) closed = !endless->send(chunk);
    EXPECT_TRUE(endless->sees_end());
    EXPECT_TRUE(wait_until([&] { return server->connections() == 0; }));
    EXPECT_NE(system_log().find("ОШИБКА: [ШЛЮЗ] "), std::string::npos);
    EXPECT_TRUE(DvsPacketList.empty());
  }

  // Garbage bytes in lines: answered and queued as they are, for the
  // dispatcher to refuse.
  auto gateway = connect(1);
  std::string binary = "\x01\x02\xff|||\x7f";
  ASSERT_TRUE(gateway->send(binary + "\n"));
  EXPECT_EQ(gateway->read_line(), "@R\r\n");
  EXPECT_EQ(DvsPacketList.wait_pop_front({}, 5s), binary + "|127.0.0.1");

  // Many connections from one address: served up to the cap, the rest
  // closed at once; idle ones do not hold up the others.
  std::vector<std::unique_ptr<TcpClient>> crowd;
  for (int i = 0; i < 3; ++i) crowd.push_back(connect(static_cast<size_t>(i) + 2));
  TcpClient over(port);
  EXPECT_TRUE(over.sees_end());
  EXPECT_EQ(server->connections(), 4u);
  EXPECT_TRUE(nothing_queued_before_sentinel(*gateway));
  EXPECT_TRUE(nothing_queued_before_sentinel(*crowd.back()));
}

// Every failed read is a line of system.log, and any peer can make reads
// fail at will: the lines come at most once a second, counting the rest.
TEST_F(GatewayServerTest, FailingConnectionsCannotFloodTheLog) {
  start();
  constexpr int kResets = 30;
  for (int i = 0; i < kResets; ++i) {
    auto gateway = connect(1);
    gateway->reset_on_close();
    gateway.reset();
    ASSERT_TRUE(wait_until([&] { return server->connections() == 0; }));
  }
  const std::string log = system_log();
  size_t lines = 0;
  for (size_t at = log.find("ОШИБКА: [ШЛЮЗ] "); at != std::string::npos; at = log.find("ОШИБКА: [ШЛЮЗ] ", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << "the first is written";
  EXPECT_LT(lines, static_cast<size_t>(kResets) / 2) << log;
}

}  // namespace
}  // namespace orvalis
