/*
 * Keeps one record per connection in clients_ and sends to or closes a connection through its
 * record. Each function here takes mutex_, some through with_client(); the mutex is not recursive,
 * so a callback run under it must not call back into these functions. While running_ is false,
 * send_to_confirming() sends nothing.
 */
#include "events/ws_clients.h"

namespace orvalis {

void WsClients::add(std::shared_ptr<WsConnection> connection) {
  wsclient c;
  c.Index = connection->index();
  c.Ip = connection->peer_address();
  // The pointer is moved from only after the index and address have been read through it.
  c.Data = std::move(connection);
  c.ConTime = clock_.wall();
  c.ConTick = clock_.steady();
  c.lastpacket = c.ConTick;
  std::lock_guard lock(mutex_);
  clients_.push_back(std::move(c));
}

void WsClients::remove(int32_t index) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].Index != index) continue;
    // Indexes 4, 5, 6 without 4 become 6, 5. The check keeps the last record from being moved onto
    // itself.
    if (i + 1 != clients_.size()) clients_[i] = std::move(clients_.back());
    clients_.pop_back();
    return;
  }
}

void WsClients::wssendtext(int32_t index, std::string text) {
  with_client(index, [&](wsclient& c) {
    // The time is set before the send and whatever the send answers, unlike in
    // send_to_confirming().
    c.lastpacket = clock_.steady();
    if (c.Data) (void)c.Data->send_text(std::move(text));
  });
}

void WsClients::wssendstream(int32_t index, std::string bytes) {
  with_client(index, [&](wsclient& c) {
    if (c.Data) (void)c.Data->send_binary(std::move(bytes));
  });
}

void WsClients::close_client(int32_t index) {
  with_client(index, [](wsclient& c) {
    if (c.Data) c.Data->close(kWsCloseNormal, kWsCloseReason);
  });
}

void WsClients::close_all_and_clear() {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_) {
    if (c.Data) c.Data->close(kWsCloseNormal, kWsCloseReason);
  }
  clients_.clear();
}

size_t WsClients::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void WsClients::set_running(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

bool WsClients::WsServerRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::vector<WsClientInfo> WsClients::clients() const {
  std::lock_guard lock(mutex_);
  std::vector<WsClientInfo> out;
  out.reserve(clients_.size());
  for (const auto& c : clients_) {
    out.push_back({.Index = c.Index, .Ip = c.Ip, .ConTime = c.ConTime, .login = c.login, .confirm = c.confirm});
  }
  return out;
}

void WsClients::send_to_confirming(std::string_view message) {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  const auto now = clock_.steady();
  WsText text;
  for (auto& c : clients_) {
    if (c.login.empty() || !c.confirm || !c.Data) continue;
    // The shared text is built for the first client that qualifies, so nothing is copied when
    // there is none.
    if (!text) text = make_ws_text(std::string(message));
    // A failed send ends nothing but this client's copy.
    if (c.Data->send_text(text)) c.lastpacket = now;
  }
}

}  // namespace orvalis
