/*
 * Serves the TCP gateways: each connection gets a Session that takes a slot in gateway_clients
 * when created and gives it back in on_close. Bytes are cut into lines, and a line that is not a
 * control word is answered with "@R" and queued in DvsPacketList. Failures of all sessions go
 * through one throttled log.
 */
#include "controllers/gateway_server.h"

#include <optional>
#include <string_view>
#include <vector>

#include "controllers/protocol/stream.h"

namespace orvalis {

namespace {

constexpr std::string_view kLogPrefix = "ОШИБКА: [ШЛЮЗ] ";

}  // namespace

class GatewayServer::Session final : public TcpSession {
 public:
  Session(GatewayServer& server, std::shared_ptr<TcpPeer> peer)
      : owner_(server), ctx_(server.ctx_), peer_(std::move(peer)), lines_(ctx_.max_line) {
    std::lock_guard lock(ctx_.SendLock);
    (void)ctx_.gateway_clients.attach(peer_);
  }

  bool on_bytes(std::span<const uint8_t> bytes) override {
    pending_.clear();
    // Lines completed before the over-long one are handled first, so packets that came ahead of it
    // are still queued.
    const bool within_bound = lines_.feed(bytes, pending_);
    for (const std::string& line : pending_) {
      if (!take(line)) return false;
    }
    if (!within_bound) {
      log("строка длиннее " + std::to_string(ctx_.max_line) + " байт, соединение закрыто");
      return false;
    }
    return true;
  }

  void on_read_error(const std::string& message) override { log(message); }

  void on_close() override {
    std::lock_guard lock(ctx_.SendLock);
    ctx_.gateway_clients.detach(*peer_);
  }

 private:
  // One line; false closes the connection.
  bool take(const std::string& line) {
    if (line.empty()) return true;
    if (line == "bye") return false;
    if (line == "-") {
      write_line("=");
      return true;
    }
    // Queued even when the answer does not go out: the packet is here.
    write_line("@R");
    // The sender's address follows the last "|", after the line as received.
    ctx_.DvsPacketList.push_back(line + "|" + peer_->address());
    return true;
  }

  void write_line(std::string_view text) {
    if (!peer_->write(std::string(text) + "\r\n", ctx_.write_limit)) log("write to " + peer_->address() + " failed");
  }

  void log(const std::string& message) { owner_.log_failure(message); }

  GatewayServer& owner_;
  const GatewayServerContext& ctx_;
  const std::shared_ptr<TcpPeer> peer_;
  LineStream lines_;
  std::vector<std::string> pending_;
};

GatewayServer::GatewayServer(GatewayServerContext ctx, TcpServerOptions options)
    : TcpServiceServer(std::move(options),
                       [this](const std::shared_ptr<TcpPeer>& peer) -> std::unique_ptr<TcpSession> {
                         return std::make_unique<Session>(*this, peer);
                       }),
      ctx_(std::move(ctx)) {}

// Stops here, not in the base class: sessions use ctx_ and the log members, which are destroyed
// before the base destructor runs.
GatewayServer::~GatewayServer() { server_.stop(); }

void GatewayServer::log_failure(const std::string& message) {
  std::optional<uint64_t> count;
  {
    std::lock_guard lock(log_mutex_);
    // Only the count is taken under the lock; the log is written after it is released.
    count = log_throttle_.occurred();
  }
  if (!count) return;
  std::string line = std::string(kLogPrefix) + message;
  // The count includes the current failure, so 5 is reported as 4 more.
  if (*count > 1) line += " (" + std::to_string(*count - 1) + " more since the last line)";
  ctx_.logs.MainLog(line);
}

void say_bye_to_gateways(std::mutex& SendLock, GatewayClients& gateways, std::chrono::milliseconds write_limit) {
  // The limit applies to each gateway in turn, so SendLock can stay held for up to 20 such limits.
  std::lock_guard lock(SendLock);
  gateways.write_line_to_all("bye", write_limit);
}

}  // namespace orvalis
