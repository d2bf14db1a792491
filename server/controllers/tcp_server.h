#pragma once
// The TCP servers of the controller link (GPRS modems, gateways): one thread
// accepts, and every connection is read on a thread of its own, so a peer
// that stalls holds up only itself. What a connection means is its session's
// business; the server bounds how many there are, reads, and tears down.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "controllers/gsm_clients.h"
#include "core/service.h"

namespace orvalis {

struct TcpServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 0;  // 0: the system picks one; port() tells which
  // Connections beyond this many are closed as they come.
  size_t max_connections = 1000;
  // Probes of an idle connection, so that a peer that vanished without a
  // word (a modem behind a carrier's address translation) is noticed and its
  // connection ends instead of holding a place for ever.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_probes = 6;
};

// One served connection. The calls come on the connection's own thread, one
// at a time.
class TcpSession {
 public:
  virtual ~TcpSession() = default;
  // Bytes read; false closes the connection.
  virtual bool on_bytes(std::span<const uint8_t> bytes) = 0;
  // The read failed; not called for the peer's end of stream or for a close
  // of ours.
  virtual void on_read_error(const std::string& message) { (void)message; }
  // The connection has ended and is closed; the last call.
  virtual void on_close() {}
};

class TcpServer {
 public:
  // Makes the session of a connection just accepted, on the accepting
  // thread; nullptr refuses it, and the connection is closed at once.
  using SessionFactory = std::function<std::unique_ptr<TcpSession>(const std::shared_ptr<TcpPeer>&)>;

  TcpServer(TcpServerOptions options, SessionFactory make_session);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds and listens; throws boost::system::system_error when it cannot.
  void start();
  // Stops listening, closes every connection and waits for their threads.
  void stop() noexcept;
  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  // Connections being served.
  size_t connections() const;

 private:
  struct Connection {
    std::shared_ptr<TcpPeer> peer;
    std::thread thread;
  };

  void accept_next();
  void serve(const std::shared_ptr<TcpPeer>& peer, std::unique_ptr<TcpSession> session) noexcept;
  void reap(uint64_t serial);

  const TcpServerOptions options_;
  const SessionFactory make_session_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<boost::asio::steady_timer> retry_timer_;
  std::thread accept_thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};

  mutable std::mutex connections_mutex_;
  std::map<uint64_t, Connection> connections_;
  uint64_t next_serial_ = 0;
};

// A TcpServer as one of the service's servers. The session factory may use
// the derived server's members: the derived destructor stops the server
// before they go.
class TcpServiceServer : public ServiceServer {
 public:
  void activate() override { server_.start(); }
  // Closes every connection and waits for their threads.
  void deactivate() noexcept override { server_.stop(); }
  bool active() const override { return server_.running(); }
  uint16_t local_port() const { return server_.port(); }
  size_t connections() const { return server_.connections(); }

 protected:
  TcpServiceServer(TcpServerOptions options, TcpServer::SessionFactory make_session)
      : server_(std::move(options), std::move(make_session)) {}

  TcpServer server_;
};

}  // namespace orvalis
