#pragma once
// The WebSocket event server. Every accepted connection gets a running
// number, joins the client table once its handshake is done and leaves the
// table before it is torn down. Incoming requests go to `on_request`; what the
// program sends goes through each connection's own write queue, so a client
// that stops reading is dropped instead of holding up the others. Every
// message goes out as one final frame.
//
// A small fixed set of threads runs all connections, each connection on one
// of them; handlers never block.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/service.h"
#include "events/ws_clients.h"

namespace orvalis {

inline constexpr uint16_t kWsDefaultPort = 7712;

struct WsServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 0;  // 0: the system picks one; port() tells which
  // Connections beyond this many (handshakes included) are closed as they
  // come, and so are those beyond `max_per_address` from one address, so
  // that one host cannot take every place.
  size_t max_connections = 1000;
  size_t max_per_address = 32;
  // The longest message a client may send before it has logged in (a login
  // is a few hundred bytes) and after; a longer one closes the connection.
  size_t message_limit_before_login = 64 * 1024;
  size_t message_limit = 1024 * 1024;
  // A message that is not written within this time closes its connection.
  std::chrono::milliseconds write_timeout{5000};
  // Messages a connection may have waiting, the one being written included;
  // one more closes the connection.
  size_t queue_limit = 1024;
  // What the system may hold of a connection's unsent bytes (left to
  // itself it grows to megabytes per connection): a client that stops
  // reading meets the queue's bound after this much, not after thousands of
  // events.
  int send_buffer = 256 * 1024;
  // Bound of the opening handshake.
  std::chrono::milliseconds handshake_timeout{30000};
  // How long a client gets to answer a close the server began, and how long
  // a connection that is let go without waiting (abort) keeps its socket for
  // the close frame to leave.
  std::chrono::milliseconds close_timeout{5000};
  std::chrono::milliseconds abort_linger{500};
  // At stop, how long clients get to answer the close before they are dropped.
  std::chrono::milliseconds stop_timeout{2000};
  // Each runs its share of the connections; at full load the writes to the
  // readers are most of the service's work.
  size_t threads = 4;
};

class WsServer final : public ServiceServer {
 public:
  // Called on a server thread for every accepted request text; must not block.
  using RequestHandler = std::function<void(int32_t index, std::string text)>;
  using Log = std::function<void(std::string_view line)>;

  // `clients` must outlive the server.
  WsServer(WsClients& clients, WsServerOptions options, RequestHandler on_request, Log log);
  ~WsServer() override;
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Binds and listens; throws boost::system::system_error when it cannot.
  void activate() override;
  // Stops listening, closes every connection with 1000 "closing connection",
  // drops those whose client has not answered within the stop time-out (each
  // leaves the table) and joins the server's threads.
  void deactivate() noexcept override;
  bool active() const override { return active_; }

  // The bound port while active.
  uint16_t port() const { return port_; }

  struct Shared;  // what the connections share with the server

 private:
  void accept_next();
  void retry_accept();
  void log(std::string_view line) const noexcept;

  WsClients& clients_;
  const WsServerOptions options_;
  const RequestHandler on_request_;
  const Log log_;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<boost::asio::steady_timer> retry_timer_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::jthread> threads_;
  size_t accept_lane_ = 0;  // the lane of the pending accept
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> port_{0};
};

}  // namespace orvalis
