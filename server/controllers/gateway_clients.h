#pragma once
// The connected TCP gateways: relays that carry the server's commands, as
// text lines, to controllers the server cannot reach itself.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controllers/gsm_clients.h"

namespace orvalis {

// One gateway slot.
struct client {
  std::string clIP;              // peer address
  std::shared_ptr<TcpPeer> Con;  // the gateway's connection
  bool Used = false;
};

// 20 slots, numbered 1 to 20. The lock is a leaf below SendLock; lines are
// written outside it.
class GatewayClients {
 public:
  static constexpr int kSlots = 20;

  // A gateway connected: takes the first free slot and answers its number;
  // 0 when all are used (the connection is kept but never written to).
  int attach(const std::shared_ptr<TcpPeer>& con);
  // A gateway disconnected: every slot holding its connection is freed.
  void detach(const TcpPeer& con);

  // Writes `line` and CR LF to every used slot whose connection is open. A
  // slot whose write fails or runs out of `limit` is freed.
  void write_line_to_all(std::string_view line, std::chrono::milliseconds limit);

  int used() const;
  std::array<client, kSlots> snapshot() const;  // slot 1 first

 private:
  mutable std::mutex mutex_;
  std::array<client, kSlots> slots_;
};

}  // namespace orvalis
