#pragma once
// The TCP server of the gateways: relays of the installation that carry the
// server's commands to controllers the server cannot reach itself and bring
// their packets back, as text lines. The first 20 gateways get a slot in
// GatewayClients, through which the sender writes them commands; any further
// one is served without a slot.
//
// Lines from a gateway: "-" (keep-alive, answered "="), "bye" (the server
// closes), an empty line (ignored), or a controller packet as hex text,
// answered "@R" and queued for the dispatcher unchanged, with the gateway's
// address. The server's lines end in CR LF.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "controllers/gateway_clients.h"
#include "controllers/tcp_server.h"
#include "core/log_throttle.h"
#include "core/logs.h"
#include "core/string_list.h"

namespace orvalis {

// The 20 slots, and room for gateways served without one; further
// connections are closed as they come.
inline constexpr size_t GATEWAY_MAX_CONNECTIONS = 64;

// What the server works with; everything outlives the server.
struct GatewayServerContext {
  Logs& logs;
  // Guards the slots with the sends that write to them.
  std::mutex& SendLock;
  GatewayClients& gateway_clients;
  StringList& DvsPacketList;
  // Longest an answer may take to write.
  std::chrono::milliseconds write_limit{3000};
  // A line is a packet of a few hundred characters; one that grows past
  // this without its end closes the connection.
  size_t max_line = 64 * 1024;
};

class GatewayServer final : public TcpServiceServer {
 public:
  GatewayServer(GatewayServerContext ctx, TcpServerOptions options);
  ~GatewayServer() override;

 private:
  class Session;
  // "ОШИБКА: [ШЛЮЗ] " and the message, to system.log. Any peer can make a
  // connection fail, so the lines are written at most once a second.
  void log_failure(const std::string& message);

  GatewayServerContext ctx_;
  std::mutex log_mutex_;
  LogThrottle log_throttle_;
};

// "bye" to every gateway in a slot whose connection is open: the service is
// stopping. Takes SendLock.
void say_bye_to_gateways(std::mutex& SendLock, GatewayClients& gateways, std::chrono::milliseconds write_limit);

}  // namespace orvalis
