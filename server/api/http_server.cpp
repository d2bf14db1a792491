#include "api/http_server.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/core/string.hpp>

#include <condition_variable>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvalis {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Runs one asynchronous operation of a connection to its end on the calling
// thread. The connection's io_context has no other work, so run() returns
// exactly when the operation has completed (or was cancelled by the stop).
template <class Start>
error_code run_one(net::io_context& io, Start&& start) {
  error_code result;
  start([&result](error_code ec, std::size_t) { result = ec; });
  io.restart();
  io.run();
  return result;
}

HttpServerOptions checked(HttpServerOptions options) {
  const HttpLimits& l = options.limits;
  if (l.head_timeout.count() <= 0 || l.request_timeout.count() <= 0 || l.write_timeout.count() <= 0 ||
      l.header_limit == 0 || l.body_limit == 0 || l.max_connections == 0 || l.max_connections_per_address == 0) {
    throw std::invalid_argument("HTTP server without limits");
  }
  return options;
}

}  // namespace

std::string peer_address(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  net::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.to_string();
  return text.empty() ? "unknown" : text;
}

HttpResponder::HttpResponder(beast::tcp_stream& stream, net::io_context& io,
                             std::chrono::milliseconds write_timeout, std::stop_token stop)
    : stream_(stream), io_(io), write_timeout_(write_timeout), stop_(std::move(stop)) {}

bool HttpResponder::open() {
  if (closed_ || stop_.stop_requested() || !stream_.socket().is_open()) return false;
  // A reset or fully closed connection shows as an error or hang-up. A peer
  // that only shut down its sending side still waits for the answer.
  pollfd p{stream_.socket().native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
    close();
    return false;
  }
  return true;
}

bool HttpResponder::write_bytes(std::string bytes) {
  if (!open()) return false;
  stream_.expires_after(write_timeout_);
  const error_code ec = run_one(io_, [&](auto handler) {
    net::async_write(stream_, net::buffer(bytes), std::move(handler));
  });
  stream_.expires_never();
  if (ec) {
    close();
    return false;
  }
  return true;
}

void HttpResponder::write_json(std::string_view body, bool keep) {
  if (header_sent_) {
    write_bytes(std::string(body));
  } else {
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::string(body);
    res.prepare_payload();
    std::ostringstream text;
    text << res;
    header_sent_ = true;
    write_bytes(std::move(text).str());
  }
  if (!keep) close();
}

void HttpResponder::write_status(unsigned status) {
  if (!header_sent_) {
    http::response<http::empty_body> res{static_cast<http::status>(status), 11};
    res.keep_alive(false);
    res.prepare_payload();
    std::ostringstream text;
    text << res;
    header_sent_ = true;
    write_bytes(std::move(text).str());
  }
  close();
}

void HttpResponder::write_response(http::response<http::string_body> response) {
  if (!header_sent_) {
    response.keep_alive(false);
    response.prepare_payload();
    std::ostringstream text;
    text << response;
    header_sent_ = true;
    write_bytes(std::move(text).str());
  }
  close();
}

void HttpResponder::close() noexcept {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  // Our side is done: the peer reads the answer up to the end of the stream.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
}

bool pause_unless_stopped(std::chrono::milliseconds wait, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler, Log log)
    : options_(checked(std::move(options))), handler_(std::move(handler)), log_(std::move(log)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  if (running_) return;
  auto io = std::make_unique<net::io_context>(1);
  auto acceptor = std::make_unique<tcp::acceptor>(*io);
  const tcp::endpoint endpoint(net::ip::make_address(options_.address), options_.port);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(net::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(net::socket_base::max_listen_connections);
  port_ = acceptor->local_endpoint().port();
  accept_io_ = std::move(io);
  acceptor_ = std::move(acceptor);
  accept_next();
  running_ = true;
  accept_thread_ = std::jthread([this] {
    try {
      accept_io_->run();
    } catch (const std::exception& e) {
      log_failure(e.what());
    } catch (...) {
    }
  });
}

void HttpServer::accept_next() {
  acceptor_->async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      on_accept(std::move(socket));
      accept_next();
      return;
    }
    // Out of descriptors and the like: try again shortly rather than spin.
    auto timer = std::make_shared<net::steady_timer>(*accept_io_, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](error_code wait_ec) {
      if (!wait_ec) accept_next();
    });
  });
}

void HttpServer::on_accept(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  std::string peer = peer_address(socket);
  std::lock_guard lock(connections_mutex_);
  reap_locked();
  if (ec || !admit_locked(peer)) {
    socket.close(ec);
    return;
  }
  // The connection's thread drives the socket with an io_context of its own.
  const tcp::socket::native_handle_type fd = socket.release(ec);
  if (ec) {
    socket.close(ec);
    return;
  }
  Connection& connection = connections_.emplace_back();
  connection.peer = std::move(peer);
  connection.accepted = std::chrono::steady_clock::now();
  try {
    connection.thread = std::jthread([this, fd, protocol = local.protocol(), &connection](std::stop_token stop) {
      serve(fd, protocol, connection, stop);
      connection.done = true;
    });
  } catch (const std::system_error&) {
    ::close(fd);
    connections_.pop_back();
  }
}

bool HttpServer::admit_locked(const std::string& peer) {
  const HttpLimits& limits = options_.limits;
  size_t live = 0;
  size_t from_peer = 0;
  for (const Connection& c : connections_) {
    if (c.state == Connection::evicted) continue;
    ++live;
    if (c.peer == peer) ++from_peer;
  }
  if (from_peer >= limits.max_connections_per_address) return false;
  if (live < limits.max_connections) return true;
  // Evicted connections keep their thread for the moment it takes them to
  // see the stop; a flood of newcomers must not pile up more than that.
  if (connections_.size() >= 2 * limits.max_connections) return false;
  // Full: the connection that has waited longest for its request makes room
  // (the list is in the order of arrival). One being answered stays.
  for (Connection& c : connections_) {
    int expected = Connection::reading;
    if (c.state.compare_exchange_strong(expected, Connection::evicted)) {
      c.thread.request_stop();
      return true;
    }
  }
  return false;
}

void HttpServer::reap_locked() {
  connections_.remove_if([](const Connection& c) { return c.done.load(); });
}

void HttpServer::serve(tcp::socket::native_handle_type fd, tcp protocol, Connection& connection,
                       std::stop_token stop) noexcept {
  try {
    net::io_context io(1);
    beast::tcp_stream stream(io);
    error_code ec;
    stream.socket().assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    // The stop closes the socket on the connection's own thread: a pending
    // read or write ends at once, a later one finds the socket closed.
    std::stop_callback on_stop(stop, [&io, &stream] {
      net::post(io, [&stream] { stream.close(); });
    });
    serve_request(stream, io, connection, stop);
  } catch (const std::exception& e) {
    log_failure(e.what());
  } catch (...) {
  }
}

void HttpServer::serve_request(beast::tcp_stream& stream, net::io_context& io, Connection& connection,
                               std::stop_token stop) {
  const HttpLimits& limits = options_.limits;
  HttpResponder out(stream, io, limits.write_timeout, stop);
  http::request_parser<http::string_body> parser;
  parser.header_limit(limits.header_limit);
  // With a limit per request the head is read first and judged below.
  parser.body_limit(options_.body_limit_of ? std::numeric_limits<uint64_t>::max() : limits.body_limit);
  beast::flat_buffer buffer;

  // Both deadlines count from the connection, so a peer that sends a byte
  // now and then gains nothing by it.
  stream.expires_at(connection.accepted + limits.head_timeout);
  error_code ec = run_one(io, [&](auto handler) {
    http::async_read_header(stream, buffer, parser, std::move(handler));
  });
  if (ec) return out.close();
  bool over_limit = false;
  if (options_.body_limit_of) {
    const uint64_t limit = options_.body_limit_of(parser.get().base());
    const boost::optional<uint64_t> length = parser.content_length();
    over_limit = length && *length > limit;
    parser.body_limit(limit);
  }
  bool incomplete = over_limit;
  if (!over_limit) {
    stream.expires_at(connection.accepted + limits.request_timeout);
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      ec = run_one(io, [&](auto handler) { net::async_write(stream, net::buffer(kContinue), std::move(handler)); });
      if (ec) return out.close();
    }
    if (!parser.is_done()) {
      ec = run_one(io, [&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
    }
    stream.expires_never();
    // The client finished sending short of the length, or sent more than
    // the limit in chunks: it still waits for an answer.
    incomplete = ec == http::error::partial_message || ec == http::error::body_limit;
    if (ec && !incomplete) return out.close();
  }
  stream.expires_never();
  if (incomplete && !options_.incomplete_body) return out.close();
  int expected = Connection::reading;
  if (!connection.state.compare_exchange_strong(expected, Connection::handling)) return out.close();

  const HttpRequest request = parser.release();
  try {
    (incomplete ? options_.incomplete_body : handler_)(request, connection.peer, out);
  } catch (const std::exception& e) {
    log_failure(e.what());
    out.write_status(500);
  } catch (...) {
    out.write_status(500);
  }
  out.close();
}

void HttpServer::log_failure(std::string_view what) const noexcept {
  if (!log_) return;
  try {
    log_("ОШИБКА: HTTP (порт " + std::to_string(port_) + "): " + std::string(what));
  } catch (...) {
  }
}

void HttpServer::stop() noexcept {
  if (!running_.exchange(false)) return;
  accept_io_->stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  acceptor_.reset();
  accept_io_.reset();
  std::list<Connection> connections;
  {
    std::lock_guard lock(connections_mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c.thread.request_stop();
  // Each jthread joins as the list goes.
}

}  // namespace orvalis
