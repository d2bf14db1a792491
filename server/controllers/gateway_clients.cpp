/*
 * Keeps the connected gateways in a fixed table of slots and sends text lines to them.
 * write_line_to_all copies the open connections under the lock and writes with the lock released,
 * so a slow peer does not hold up used or snapshot. It locks again only to free the slots of
 * failed writes.
 */
#include "controllers/gateway_clients.h"

#include <vector>

namespace orvalis {

int GatewayClients::attach(const std::shared_ptr<TcpPeer>& con) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kSlots; ++i) {
    if (!slots_[i].Used) {
      slots_[i] = client{con->address(), con, true};
      return i + 1;
    }
  }
  return 0;
}

void GatewayClients::detach(const TcpPeer& con) {
  std::lock_guard lock(mutex_);
  for (auto& slot : slots_) {
    if (slot.Used && slot.Con.get() == &con) slot = client{};
  }
}

void GatewayClients::write_line_to_all(std::string_view line, std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<TcpPeer>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_) {
      if (slot.Used && slot.Con && slot.Con->connected()) targets.push_back(slot.Con);
    }
  }
  const std::string text = std::string(line) + "\r\n";
  for (const auto& con : targets) {
    if (con->write(text, limit)) continue;
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
      // Matched by connection, not by slot number: while the lock was off, the slot may have
      // passed to another gateway.
      if (slot.Used && slot.Con == con) slot = client{};
    }
  }
}

int GatewayClients::used() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& slot : slots_) n += slot.Used ? 1 : 0;
  return n;
}

std::array<client, GatewayClients::kSlots> GatewayClients::snapshot() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

}  // namespace orvalis
