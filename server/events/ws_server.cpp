#include "events/ws_server.h"

#include "api/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/helpers.h"

namespace orvalis {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {
class WsServerConnection;
}  // namespace

// The connections may outlive the server object (the client table or a
// command may still hold one), so what they need of the server is shared:
// the io_context stays until the last connection is gone, and once the server
// has stopped nothing is posted to it any more.
struct WsServer::Shared {
  Shared(WsClients& clients, const WsServerOptions& options, RequestHandler on_request)
      : clients(clients), options(options), on_request(std::move(on_request)) {}

  net::io_context io;
  WsClients& clients;
  const WsServerOptions options;
  const RequestHandler on_request;

  std::mutex mutex;  // guards the four below
  bool stopped = false;
  // Every connection from its accept until it is dropped. While one is here,
  // it has an operation pending, so the threads still run.
  std::unordered_map<int32_t, std::weak_ptr<WsServerConnection>> live;
  // How many of them each peer address holds.
  std::unordered_map<std::string, size_t> per_address;
  std::condition_variable drained;  // live has become empty
};

namespace {

// Unique while the process runs, across servers.
std::atomic<int32_t> next_index{1};

constexpr size_t kMaxCloseReason = 123;  // what fits a close frame
// Most of a message is read in pieces of this size; a buffer that has grown
// past it for one long message is given back afterwards.
constexpr size_t kReadChunk = 16 * 1024;

websocket::stream_base::timeout handshake_bound(std::chrono::milliseconds bound) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = bound;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  return timeout;
}

// One accepted connection. Everything but the public entry points runs on the
// connection's strand; the entry points only post there.
class WsServerConnection final : public WsConnection, public std::enable_shared_from_this<WsServerConnection> {
 public:
  WsServerConnection(std::shared_ptr<WsServer::Shared> shared, tcp::socket socket, int32_t index, std::string peer)
      : shared_(std::move(shared)),
        options_(shared_->options),
        index_(index),
        peer_(std::move(peer)),
        ws_(std::move(socket)),
        write_timer_(ws_.get_executor()) {
    ws_.set_option(handshake_bound(options_.handshake_timeout));
    // Clients take every message as one final frame, however long.
    ws_.auto_fragment(false);
    // Message limits are kept here, so that a message too long closes the
    // connection the way any other message it cannot take does.
    ws_.read_message_max(0);
  }

  int32_t index() const override { return index_; }
  std::string peer_address() const override { return peer_; }
  bool send_text(std::string text) override { return queue({std::move(text), false}); }
  bool send_binary(std::string bytes) override { return queue({std::move(bytes), true}); }
  bool open() const override { return open_; }

  void close(uint16_t code, std::string_view reason) noexcept override {
    post_close(code, reason, options_.close_timeout);
  }
  void abort(uint16_t code, std::string_view reason) noexcept override {
    post_close(code, reason, options_.abort_linger);
  }

  // The server's side, each on the strand.
  void start() {
    ws_.async_accept([self = shared_from_this()](error_code ec) { self->on_handshake(ec); });
  }
  // Gives up the connection's place, leaves the client table, then closes
  // the socket, which ends every pending operation. Every way a connection
  // ends comes here.
  void drop() {
    if (torn_down_) return;
    torn_down_ = true;
    closing_ = true;
    open_ = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->live.erase(index_);
      if (const auto it = shared_->per_address.find(peer_); it != shared_->per_address.end() && --it->second == 0) {
        shared_->per_address.erase(it);
      }
      if (shared_->live.empty()) shared_->drained.notify_all();
    }
    if (in_table_) shared_->clients.remove(index_);
    write_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
    discard_waiting();
  }

  void close_for_stop() { start_close(kWsCloseNormal, std::string(kWsCloseReason), options_.close_timeout); }

  net::any_io_executor executor() { return ws_.get_executor(); }

 private:
  struct Message {
    std::string data;
    bool binary = false;
  };

  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return false;
    net::post(ws_.get_executor(), std::forward<F>(f));
    return true;
  }

  bool queue(Message message) {
    if (!open_) return false;
    return post([self = shared_from_this(), message = std::move(message)]() mutable {
      self->push(std::move(message));
    });
  }

  void post_close(uint16_t code, std::string_view reason, std::chrono::milliseconds wait) noexcept {
    try {
      std::string text(reason.substr(0, kMaxCloseReason));
      post([self = shared_from_this(), code, text = std::move(text), wait] { self->start_close(code, text, wait); });
    } catch (...) {
      // Out of memory: the connection stays; the silent-client sweep or the
      // stop of the server ends it.
    }
  }

  void on_handshake(error_code ec) {
    if (torn_down_) return;
    if (ec) return drop();
    // From now on the bound is that of a closing handshake, also of one the
    // client begins.
    ws_.set_option(handshake_bound(options_.close_timeout));
    shared_->clients.add(shared_from_this());
    in_table_ = true;
    read_next();
  }

  // A client that has not logged in has no use for long messages.
  size_t message_limit() const {
    bool logged_in = false;
    shared_->clients.with_client(index_, [&](const wsclient& c) { logged_in = !c.login.empty(); });
    return logged_in ? options_.message_limit : options_.message_limit_before_login;
  }

  // Reads a message piece by piece, at most one byte past its limit.
  void read_next() {
    if (buffer_.size() == 0) limit_ = message_limit();
    const size_t room = limit_ + 1 - std::min(buffer_.size(), limit_);
    ws_.async_read_some(buffer_, std::min(room, kReadChunk),
                        [self = shared_from_this()](error_code ec, size_t) { self->on_read(ec); });
  }

  // Once closing, the closing handshake reads for itself, up to the peer's
  // close frame; a read started then would wait behind it.
  void on_read(error_code ec) {
    if (torn_down_) return;
    if (ec) return drop();
    if (closing_) return release_buffer();
    // The client may have logged in since the read began.
    if (buffer_.size() > limit_) limit_ = message_limit();
    if (buffer_.size() > limit_) {
      release_buffer();
      return start_close(kWsCloseNormal, std::string(kWsCloseReason), options_.abort_linger);
    }
    if (!ws_.is_message_done()) return read_next();
    std::string payload = beast::buffers_to_string(buffer_.data());
    release_buffer();
    on_message(std::move(payload));
    if (!closing_) read_next();
  }

  // Empties the buffer and gives back what one long message made it take.
  void release_buffer() {
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kReadChunk) buffer_.shrink_to_fit();
  }

  // Text and binary messages alike: a request is a JSON object of more than
  // ten bytes with nothing before its brace; anything else ends the session.
  // Text frames arrive as validated UTF-8 and are passed on as they are.
  void on_message(std::string payload) {
    std::string text;
    if (payload.size() > 10 && payload.front() == '{') text = trim(payload);
    if (!text.empty() && text.front() == '{') {
      try {
        shared_->on_request(index_, std::move(text));
      } catch (...) {
        // The request is lost, as when its client goes away meanwhile.
      }
      return;
    }
    start_close(kWsCloseNormal, std::string(kWsCloseReason), options_.close_timeout);
  }

  void push(Message message) {
    if (closing_) return;
    if (queue_.size() >= options_.queue_limit) return drop();  // the client does not keep up
    queue_.push_back(std::move(message));
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    const Message& message = queue_.front();
    write_timer_.expires_after(options_.write_timeout);
    write_timer_.async_wait([self = shared_from_this(), seq = ++write_seq_](error_code ec) {
      if (!ec && self->writing_ && seq == self->write_seq_) self->drop();
    });
    ws_.binary(message.binary);
    ws_.async_write(net::buffer(message.data),
                    [self = shared_from_this()](error_code ec, size_t) { self->on_write(ec); });
  }

  void on_write(error_code ec) {
    writing_ = false;
    ++write_seq_;
    write_timer_.cancel();
    queue_.pop_front();
    if (ec) return drop();
    if (!queue_.empty() && !closing_) write_next();
  }

  // The closing handshake gets `wait` for the peer's answer; then the socket
  // goes. Either way the connection ends when the handshake does.
  void start_close(uint16_t code, const std::string& reason, std::chrono::milliseconds wait) {
    if (closing_) return;
    if (!in_table_) return drop();  // still in the opening handshake
    closing_ = true;
    open_ = false;
    discard_waiting();
    ws_.set_option(handshake_bound(wait));
    const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    ws_.async_close(why, [self = shared_from_this()](error_code) { self->drop(); });
  }

  // Drops what is queued but not yet being written.
  void discard_waiting() { queue_.resize(writing_ ? 1 : 0); }

  // Declared first, so the io_context outlives the stream.
  const std::shared_ptr<WsServer::Shared> shared_;
  const WsServerOptions& options_;  // the shared copy
  const int32_t index_;
  const std::string peer_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer write_timer_;
  beast::flat_buffer buffer_;
  size_t limit_ = 0;           // of the message being read
  std::deque<Message> queue_;  // the front is being written while writing_
  uint64_t write_seq_ = 0;     // tells the time-out of the current write from stale ones
  bool writing_ = false;
  bool in_table_ = false;
  bool closing_ = false;
  bool torn_down_ = false;
  std::atomic<bool> open_{true};  // read by the entry points on any thread
};

}  // namespace

WsServer::WsServer(WsClients& clients, WsServerOptions options, RequestHandler on_request, Log log)
    : clients_(clients), options_(std::move(options)), on_request_(std::move(on_request)), log_(std::move(log)) {}

WsServer::~WsServer() { deactivate(); }

void WsServer::activate() {
  if (active_) return;
  auto shared = std::make_shared<Shared>(clients_, options_, on_request_);
  auto acceptor = std::make_unique<tcp::acceptor>(net::make_strand(shared->io));
  const tcp::endpoint endpoint(net::ip::make_address(options_.address), options_.port);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(net::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(net::socket_base::max_listen_connections);
  port_ = acceptor->local_endpoint().port();
  retry_timer_ = std::make_unique<net::steady_timer>(acceptor->get_executor());
  acceptor_ = std::move(acceptor);
  shared_ = std::move(shared);
  accept_next();
  active_ = true;
  try {
    for (size_t n = 0; n < std::max<size_t>(options_.threads, 1); ++n) {
      threads_.emplace_back([this, shared = shared_] {
        for (;;) {
          try {
            shared->io.run();
            return;
          } catch (const std::exception& e) {
            log(std::string("WS_ERROR: ") + e.what());
          } catch (...) {
            log("WS_ERROR: unknown failure");
          }
        }
      });
    }
  } catch (...) {
    deactivate();
    throw;
  }
}

void WsServer::accept_next() {
  acceptor_->async_accept(net::make_strand(shared_->io), [this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
    if (ec) {
      log("WS_ERROR: Code " + std::to_string(ec.value()) + " " + ec.message());
      return retry_accept();
    }
    std::shared_ptr<WsServerConnection> connection;
    std::string peer = peer_address(socket);
    {
      std::lock_guard lock(shared_->mutex);
      size_t& from_peer = shared_->per_address[peer];
      if (!shared_->stopped && shared_->live.size() < options_.max_connections &&
          from_peer < options_.max_per_address) {
        const int32_t index = next_index.fetch_add(1);
        connection = std::make_shared<WsServerConnection>(shared_, std::move(socket), index, peer);
        shared_->live.emplace(index, connection);
        ++from_peer;
      } else if (from_peer == 0) {
        shared_->per_address.erase(peer);
      }
    }
    if (connection) {
      net::post(connection->executor(), [connection] { connection->start(); });
    } else {
      error_code ignored;
      socket.close(ignored);
    }
    accept_next();
  });
}

// Out of descriptors and the like: try again shortly rather than spin.
void WsServer::retry_accept() {
  retry_timer_->expires_after(std::chrono::milliseconds(100));
  retry_timer_->async_wait([this](error_code ec) {
    if (!ec && acceptor_->is_open()) accept_next();
  });
}

void WsServer::deactivate() noexcept {
  if (!active_.exchange(false)) return;
  // Posting is safe only while the threads have work: the pending accept
  // until the listener closes, and every connection still in `live`.
  const auto post_to_live = [this](auto action) {
    for (auto& [index, weak] : shared_->live) {
      if (auto connection = weak.lock()) {
        net::post(connection->executor(), [connection, action] { action(*connection); });
      }
    }
  };
  try {
    std::unique_lock lock(shared_->mutex);
    shared_->stopped = true;
    post_to_live([](WsServerConnection& c) { c.close_for_stop(); });
    net::post(acceptor_->get_executor(), [this] {
      error_code ignored;
      acceptor_->close(ignored);
      retry_timer_->cancel();
    });
    // Clients that answer the close go on their own; the rest are dropped.
    shared_->drained.wait_for(lock, options_.stop_timeout, [&] { return shared_->live.empty(); });
    post_to_live([](WsServerConnection& c) { c.drop(); });
  } catch (...) {
    shared_->io.stop();  // could not post: end the threads the hard way
  }
  // With the listener and every socket closed, the threads run out of work
  // and return.
  threads_.clear();
  retry_timer_.reset();
  acceptor_.reset();
  shared_.reset();
  port_ = 0;
}

void WsServer::log(std::string_view line) const noexcept {
  if (!log_) return;
  try {
    log_(line);
  } catch (...) {
  }
}

}  // namespace orvalis
