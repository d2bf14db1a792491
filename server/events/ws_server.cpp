#include "events/ws_server.h"

#include "api/http_server.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <pthread.h>

#include <array>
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

// One of the server's threads and the connections it runs. Every handler of
// a connection runs on its lane's one thread, so a turn of the lane can start
// the writes of all its connections that have something queued: a sender
// wakes the lane, not each connection.
struct Lane {
  net::io_context io{1};
  std::mutex mutex;  // guards the two below
  std::vector<std::shared_ptr<WsServerConnection>> ready;  // something queued, not yet writing
  bool woken = false;                                       // a turn is posted
  std::vector<std::shared_ptr<WsServerConnection>> serving;  // the lane's thread only
};

}  // namespace

// The connections may outlive the server object (the client table or a
// command may still hold one), so what they need of the server is shared:
// the lanes stay until the last connection is gone, and once the server has
// stopped nothing is posted to them any more.
struct WsServer::Shared {
  Shared(WsClients& clients, const WsServerOptions& options, RequestHandler on_request)
      : clients(clients), options(options), on_request(std::move(on_request)) {
    for (size_t n = 0; n < std::max<size_t>(options.threads, 1); ++n) lanes.push_back(std::make_unique<Lane>());
  }

  std::vector<std::unique_ptr<Lane>> lanes;
  WsClients& clients;
  const WsServerOptions options;
  const RequestHandler on_request;

  std::mutex mutex;  // guards the four below
  bool stopped = false;
  // Every connection from its accept until it is dropped.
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

// What one write of a connection takes from its queue at most, unless the
// first message alone is longer: enough that a client that keeps up gets
// everything queued for it in one write.
constexpr size_t kBatchBytes = 256 * 1024;

// The head of a frame from the server (never masked) that carries a whole
// message: FIN, the opcode, and the length in the shortest of its forms.
using FrameHead = std::array<unsigned char, 10>;
size_t frame_head(FrameHead& head, bool binary, uint64_t length) {
  head[0] = static_cast<unsigned char>(0x80 | (binary ? 0x2 : 0x1));
  if (length < 126) {
    head[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    head[1] = 126;
    head[2] = static_cast<unsigned char>(length >> 8);
    head[3] = static_cast<unsigned char>(length);
    return 4;
  }
  head[1] = 127;
  for (size_t i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  return 10;
}

// The socket of a connection as the WebSocket layer sees it. Two writers
// share it: the layer itself (the handshake's answer, pongs, close frames)
// and the connection's batches of message frames. Each write goes out whole
// before the next begins, so that a pong can never land inside a frame of
// a batch. Everything runs on the connection's thread.
class WriteGate {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit WriteGate(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Completes once the whole of `buffers` is written, or the socket failed.
  // The layer's writes are a few bytes each (never a message: those go in
  // batches), so each of them comes here in one piece.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) { write(b, std::move(handler)); }, token, buffers);
  }

  // The connection's batch, however long, as one write.
  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler handler) {
    if (busy_) {
      waiting_.push_back(std::make_unique<WaitingWrite<Buffers, Handler>>(buffers, std::move(handler)));
      return;
    }
    busy_ = true;
    // The completion runs on the socket's executor, the connection's
    // thread, like every handler of the layer above.
    net::async_write(socket_, buffers, [this, handler = std::move(handler)](error_code ec, size_t n) mutable {
      busy_ = false;
      if (!waiting_.empty()) {
        std::unique_ptr<Waiting> next = std::move(waiting_.front());
        waiting_.pop_front();
        next->start(*this);
      }
      handler(ec, n);
    });
  }

 private:
  struct Waiting {
    virtual ~Waiting() = default;
    virtual void start(WriteGate& gate) = 0;
  };
  template <class Buffers, class Handler>
  struct WaitingWrite final : Waiting {
    WaitingWrite(const Buffers& b, Handler h) : buffers(b), handler(std::move(h)) {}
    void start(WriteGate& gate) override { gate.write(buffers, std::move(handler)); }
    Buffers buffers;
    Handler handler;
  };

  tcp::socket socket_;
  bool busy_ = false;
  std::deque<std::unique_ptr<Waiting>> waiting_;
};

// The closing handshake ends on the socket underneath.
template <class Handler>
void async_teardown(beast::role_type role, WriteGate& gate, Handler&& handler) {
  beast::websocket::async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

websocket::stream_base::timeout handshake_bound(std::chrono::milliseconds bound) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = bound;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  return timeout;
}

// One accepted connection. Everything but the public entry points runs on the
// connection's thread, that of its lane; the entry points only post there,
// and a send only appends to the connection's queue: the lane is woken for it
// when it is not already writing, and each write takes everything that has
// queued up.
class WsServerConnection final : public WsConnection, public std::enable_shared_from_this<WsServerConnection> {
 public:
  WsServerConnection(std::shared_ptr<WsServer::Shared> shared, Lane& lane, tcp::socket socket, int32_t index,
                     std::string peer)
      : shared_(std::move(shared)),
        lane_(lane),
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
  using WsConnection::send_text;
  bool send_text(WsText text) override { return queue({std::move(text), false}); }
  bool send_binary(std::string bytes) override { return queue({make_ws_text(std::move(bytes)), true}); }
  bool open() const override { return open_; }

  void close(uint16_t code, std::string_view reason) noexcept override {
    post_close(code, reason, options_.close_timeout);
  }
  void abort(uint16_t code, std::string_view reason) noexcept override {
    post_close(code, reason, options_.abort_linger);
  }

  // The server's side, each on the connection's thread.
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
    error_code ignored;
    ws_.next_layer().next_layer().close(ignored);
    discard_waiting();
  }

  void close_for_stop() { start_close(kWsCloseNormal, std::string(kWsCloseReason), options_.close_timeout); }

  // A turn of the lane: each connection that has something queued takes it.
  static void serve(Lane& lane) {
    {
      std::lock_guard lock(lane.mutex);
      lane.serving.swap(lane.ready);
      lane.woken = false;
    }
    for (const auto& connection : lane.serving) connection->write_next();
    lane.serving.clear();
  }

  net::any_io_executor executor() { return ws_.get_executor(); }

 private:
  struct Message {
    WsText data;
    bool binary = false;
  };

  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return false;
    net::post(ws_.get_executor(), std::forward<F>(f));
    return true;
  }

  // Any thread. Wakes the lane only when the connection is not already
  // writing or waiting for its turn, and the lane only once for all the
  // connections that wait, so that a busy connection costs its senders one
  // append.
  bool queue(Message message) {
    if (!open_ || !message.data) return false;
    bool overflow = false;
    {
      std::lock_guard lock(outbox_mutex_);
      if (refusing_) return false;
      if (outbox_.size() + in_flight_ < options_.queue_limit) {
        outbox_.push_back(std::move(message));
        if (std::exchange(taking_, true)) return true;
      } else {
        // The client does not keep up: it goes, and nobody waits for it.
        refusing_ = true;
        open_ = false;
        overflow = true;
      }
    }
    if (overflow) {
      post([self = shared_from_this()] { self->drop(); });
      return false;
    }
    {
      std::lock_guard lock(lane_.mutex);
      lane_.ready.push_back(shared_from_this());
      if (std::exchange(lane_.woken, true)) return true;
    }
    return post([shared = shared_, lane = &lane_] { serve(*lane); });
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

  // Takes what has queued up, up to a batch, and writes it in one go, each
  // message one final frame of its own. Runs while `taking_` is set; clears
  // it when there is nothing to write.
  void write_next() {
    {
      std::lock_guard lock(outbox_mutex_);
      // Once the closing handshake has begun, from either side, its close
      // frame is the last frame.
      if (torn_down_ || closing_ || !ws_.is_open() || outbox_.empty()) {
        taking_ = false;
        return;
      }
      size_t bytes = 0;
      while (!outbox_.empty() && (batch_.empty() || bytes + outbox_.front().data->size() <= kBatchBytes)) {
        bytes += outbox_.front().data->size();
        batch_.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
      }
      in_flight_ = batch_.size();
    }
    heads_.resize(batch_.size());
    wire_.clear();
    for (size_t i = 0; i < batch_.size(); ++i) {
      const std::string& data = *batch_[i].data;
      wire_.push_back(net::buffer(heads_[i].data(), frame_head(heads_[i], batch_[i].binary, data.size())));
      wire_.push_back(net::buffer(data));
    }
    writing_ = true;
    write_timer_.expires_after(options_.write_timeout);
    write_timer_.async_wait([self = shared_from_this(), seq = ++write_seq_](error_code ec) {
      if (!ec && self->writing_ && seq == self->write_seq_) self->drop();
    });
    ws_.next_layer().write(wire_, [self = shared_from_this()](error_code ec, size_t) { self->on_write(ec); });
  }

  void on_write(error_code ec) {
    writing_ = false;
    ++write_seq_;
    write_timer_.cancel();
    batch_.clear();
    {
      std::lock_guard lock(outbox_mutex_);
      in_flight_ = 0;
    }
    if (ec) return drop();
    write_next();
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

  // Drops what is queued but not yet being written, and takes nothing more.
  void discard_waiting() {
    std::lock_guard lock(outbox_mutex_);
    refusing_ = true;
    outbox_.clear();
  }

  // Declared first, so the lane outlives the stream.
  const std::shared_ptr<WsServer::Shared> shared_;
  Lane& lane_;
  const WsServerOptions& options_;  // the shared copy
  const int32_t index_;
  const std::string peer_;
  websocket::stream<WriteGate> ws_;
  net::steady_timer write_timer_;
  beast::flat_buffer buffer_;
  size_t limit_ = 0;  // of the message being read

  // The queue, shared by the senders and the connection's thread. Its bound
  // counts the messages being written too.
  std::mutex outbox_mutex_;
  std::deque<Message> outbox_;  // not yet taken by a write
  size_t in_flight_ = 0;        // messages of the batch being written
  bool taking_ = false;         // the thread will come for the queue: on the lane's list, or writing
  bool refusing_ = false;       // closing or gone: nothing more is queued

  // The batch being written and its frames' heads, the connection's thread only.
  std::vector<Message> batch_;
  std::vector<FrameHead> heads_;
  std::vector<net::const_buffer> wire_;
  uint64_t write_seq_ = 0;  // tells the time-out of the current write from stale ones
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
  auto acceptor = std::make_unique<tcp::acceptor>(shared->lanes.front()->io);
  const tcp::endpoint endpoint(net::ip::make_address(options_.address), options_.port);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(net::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(net::socket_base::max_listen_connections);
  port_ = acceptor->local_endpoint().port();
  retry_timer_ = std::make_unique<net::steady_timer>(acceptor->get_executor());
  acceptor_ = std::move(acceptor);
  shared_ = std::move(shared);
  // Every lane runs until the stop, also while it has no connection.
  for (const auto& lane : shared_->lanes) keep_running_.push_back(net::make_work_guard(lane->io));
  accept_next();
  active_ = true;
  try {
    for (const auto& lane : shared_->lanes) {
      threads_.emplace_back([this, shared = shared_, io = &lane->io] {
        // Named apart from the thread that started the server.
        pthread_setname_np(pthread_self(), "WsServer");
        for (;;) {
          try {
            io->run();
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

// The lanes take the connections in turn.
void WsServer::accept_next() {
  accept_lane_ = (accept_lane_ + 1) % shared_->lanes.size();
  acceptor_->async_accept(shared_->lanes[accept_lane_]->io, [this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
    if (ec) {
      log("WS_ERROR: Code " + std::to_string(ec.value()) + " " + ec.message());
      return retry_accept();
    }
    std::shared_ptr<WsServerConnection> connection;
    std::string peer = peer_address(socket);
    // Events are small and wanted at once: a write must not wait for the
    // client to acknowledge the one before.
    error_code unset;
    socket.set_option(tcp::no_delay(true), unset);
    socket.set_option(net::socket_base::send_buffer_size(options_.send_buffer), unset);
    {
      std::lock_guard lock(shared_->mutex);
      size_t& from_peer = shared_->per_address[peer];
      if (!shared_->stopped && shared_->live.size() < options_.max_connections &&
          from_peer < options_.max_per_address) {
        const int32_t index = next_index.fetch_add(1);
        connection =
            std::make_shared<WsServerConnection>(shared_, *shared_->lanes[accept_lane_], std::move(socket), index, peer);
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
  // Posting is safe while the lanes are kept running; once they are let go,
  // nothing is posted any more.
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
    // Could not post: end the threads the hard way.
    for (const auto& lane : shared_->lanes) lane->io.stop();
  }
  // With the listener and every socket closed, the threads run out of work
  // and return.
  keep_running_.clear();
  threads_.clear();
  // A send that came while the server stopped may have left its connection
  // on a lane's list, which would keep it, and through it the lanes, alive.
  for (const auto& lane : shared_->lanes) {
    std::lock_guard lock(lane->mutex);
    lane->ready.clear();
  }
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
