/*
 * Accepts TCP connections on one thread and serves each on a thread of its own with blocking
 * reads. accept_next() sets up a connection and arms the next accept; serve() passes received
 * bytes to the session until either side ends it. The connection's thread then posts its serial to
 * the accepting loop, where reap() joins it. The map of connections is guarded by
 * connections_mutex_, and stop() ends the accepting thread before it empties the map.
 */
#include "controllers/tcp_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

namespace orvalis {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 4096;

// The kernel takes idle and interval in seconds: with 60, 10 and 3 probes, a peer that vanished is
// given up after about 90. A failed call is ignored and the connection is served without that
// setting.
void set_keepalive(int fd, const TcpServerOptions& o) {
  const int on = 1;
  const int idle = static_cast<int>(o.keepalive_idle.count());
  const int interval = static_cast<int>(o.keepalive_interval.count());
  const int probes = o.keepalive_probes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

TcpServer::TcpServer(TcpServerOptions options, SessionFactory make_session)
    : options_(std::move(options)), make_session_(std::move(make_session)) {}

TcpServer::~TcpServer() { stop(); }

size_t TcpServer::connections() const {
  std::lock_guard lock(connections_mutex_);
  return connections_.size();
}

void TcpServer::start() {
  if (running_) return;
  io_ = std::make_unique<net::io_context>(1);
  acceptor_ = std::make_unique<tcp::acceptor>(*io_);
  retry_timer_ = std::make_unique<net::steady_timer>(*io_);
  const tcp::endpoint endpoint(net::ip::make_address_v4(options_.address), options_.port);
  try {
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
  } catch (...) {
    // A failed start leaves nothing half built, and the caller gets the exception.
    acceptor_.reset();
    retry_timer_.reset();
    io_.reset();
    throw;
  }
  // With port 0 in the options the system picks the port, so the real one is read back.
  port_ = acceptor_->local_endpoint().port();
  // Queued before the thread starts: run() returns at once when the loop has no work, and the
  // accepting would end there.
  accept_next();
  accept_thread_ = std::thread([this] {
    for (;;) {
      try {
        io_->run();
        return;
      } catch (...) {
        // A failing handler must not end the accepting; the next round
        // goes on with what is queued.
      }
    }
  });
  running_ = true;
}

void TcpServer::accept_next() {
  acceptor_->async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      retry_timer_->expires_after(std::chrono::milliseconds(100));
      retry_timer_->async_wait([this](const error_code& e) {
        if (!e && acceptor_->is_open()) accept_next();
      });
      return;
    }
    error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    // A connection counts until reap() has taken it off the map: with a limit of 2, a third peer
    // is closed at once while two entries remain.
    const bool room = connections() < options_.max_connections;
    if (peer_ec || !room) {
      socket.close(peer_ec);
      return accept_next();
    }
    set_keepalive(socket.native_handle(), options_);
    // The connection's thread reads with blocking calls.
    socket.non_blocking(false, peer_ec);
    // release() takes the descriptor away from the socket; from here on the connection is closed
    // through peer.
    auto peer = std::make_shared<TcpPeer>(socket.release(), remote.address().to_string());
    std::unique_ptr<TcpSession> session;
    try {
      session = make_session_(peer);
    } catch (...) {
    }
    // A factory that threw also ends up here, its session still null.
    if (!session) {
      peer->close();
      return accept_next();
    }
    {
      std::lock_guard lock(connections_mutex_);
      // Serials count up, whereas the system reuses descriptor numbers, so a late reap() cannot
      // hit a newer connection.
      const uint64_t serial = next_serial_++;
      Connection& c = connections_[serial];
      c.peer = peer;
      c.thread = std::thread([this, peer, serial, s = std::move(session)]() mutable {
        serve(peer, std::move(s));
        // Joined on the accepting thread; once that has stopped, stop()
        // joins whatever is left.
        net::post(*io_, [this, serial] { reap(serial); });
      });
    }
    accept_next();
  });
}

void TcpServer::serve(const std::shared_ptr<TcpPeer>& peer, std::unique_ptr<TcpSession> session) noexcept {
  try {
    std::array<uint8_t, kReadChunk> buffer;
    for (;;) {
      const ssize_t n = ::recv(peer->fd(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        if (!session->on_bytes(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)))) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A result of 0, the peer's orderly end, passes both tests and leaves the loop without an
      // error report.
      if (n < 0 && peer->connected()) session->on_read_error(std::strerror(errno));
      break;
    }
  } catch (...) {
    // The connection ends; the others go on.
  }
  peer->close();
  try {
    session->on_close();
  } catch (...) {
  }
  // Destroyed on the connection's own thread, before its reap() is posted.
  session.reset();
}

void TcpServer::reap(uint64_t serial) {
  std::thread finished;
  {
    std::lock_guard lock(connections_mutex_);
    auto it = connections_.find(serial);
    if (it == connections_.end()) return;
    // Moved out so that the join runs without the lock. Posting was the thread's last step, so the
    // join is short.
    finished = std::move(it->second.thread);
    connections_.erase(it);
  }
  if (finished.joinable()) finished.join();
}

void TcpServer::stop() noexcept {
  // The exchange lets one caller through; a repeated stop, or one without a start, returns here.
  if (!running_.exchange(false)) return;
  io_->stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  error_code ignored;
  acceptor_->close(ignored);
  std::map<uint64_t, Connection> left;
  {
    std::lock_guard lock(connections_mutex_);
    left.swap(connections_);
  }
  // Every peer is closed before the first join, so no join waits while other connections are still
  // untouched.
  for (auto& [serial, c] : left) c.peer->close();
  for (auto& [serial, c] : left) {
    if (c.thread.joinable()) c.thread.join();
  }
  // Completions the stopped loop never ran go with it.
  acceptor_.reset();
  retry_timer_.reset();
  // Goes last: connection threads post to it until they are joined, and the acceptor and the timer
  // are built on it.
  io_.reset();
}

}  // namespace orvalis
