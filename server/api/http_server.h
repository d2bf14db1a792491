#pragma once
// A small HTTP/1.1 server for the service's APIs. Every connection is served
// on a thread of its own, so a handler may block (wait for a controller, query
// the database) without holding up other clients. A connection carries one
// request; the handler answers it through an HttpResponder and the connection
// closes after the answer.
//
// Input is bounded by the server's HttpLimits, which each server of the
// service chooses for its own clients. A client that breaks a bound is
// dropped without an answer. Peers that connect and then send nothing, or
// send it a byte at a time, cannot keep others out: the request head has a
// short deadline of its own, one address holds only so many connections, and
// when the server is full a newcomer takes the place of the connection that
// has waited longest for its request.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace orvalis {

// The peer's address of a connected socket as text (an IPv4 address mapped
// into IPv6 as plain IPv4); "unknown" when it cannot be read.
std::string peer_address(const boost::asio::ip::tcp::socket& socket);

// The bounds a server puts on its clients. There are no defaults: each server
// states its values, and why, where it is made.
struct HttpLimits {
  std::chrono::milliseconds head_timeout;     // from the connection to the end of the request head
  std::chrono::milliseconds request_timeout;  // from the connection to the end of the whole request
  std::chrono::milliseconds write_timeout;    // each answer
  uint32_t header_limit;                      // bytes of the request head
  uint64_t body_limit;                        // bytes of the request body
  size_t max_connections;                     // served at once
  size_t max_connections_per_address;         // of them from one peer address
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpRequestHead = boost::beast::http::request_header<>;

// The answering side of one connection, used only by the thread that serves
// it. Write failures are swallowed: the connection then counts as closed.
class HttpResponder {
 public:
  HttpResponder(boost::beast::tcp_stream& stream, boost::asio::io_context& io,
                std::chrono::milliseconds write_timeout, std::stop_token stop);
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  // False once the connection is closed by either side, broken, or the
  // server is stopping.
  bool open();

  // The first call sends status 200 with this body as application/json in
  // UTF-8; a later call (after one with `keep`) sends the bare body bytes on
  // the same response. The connection closes afterwards unless `keep`.
  void write_json(std::string_view body, bool keep = false);

  // Sends a response of `status` with an empty body and closes, unless
  // something was sent already.
  void write_status(unsigned status);

  // Sends `response` whole (its length set here) and closes, unless
  // something was sent already.
  void write_response(boost::beast::http::response<boost::beast::http::string_body> response);

  void close() noexcept;

  bool sent_anything() const { return header_sent_; }
  // Set when the server stops; a handler that waits should give up then.
  const std::stop_token& stop_token() const { return stop_; }

 private:
  bool write_bytes(std::string bytes);

  boost::beast::tcp_stream& stream_;
  boost::asio::io_context& io_;
  const std::chrono::milliseconds write_timeout_;
  const std::stop_token stop_;
  bool header_sent_ = false;
  bool closed_ = false;
};

// Called on the connection's own thread with the request, the peer's address
// ("unknown" when it cannot be told) and the responder. What the handler lets
// escape is logged and answered with status 500.
using HttpHandler = std::function<void(const HttpRequest& request, const std::string& peer, HttpResponder& out)>;

struct HttpServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 0;  // 0: the system picks one; port() tells which
  HttpLimits limits;
  // The body limit of one request, chosen from its head (a path that takes
  // uploads allows more than the others); empty: limits.body_limit for all.
  std::function<uint64_t(const HttpRequestHead& head)> body_limit_of = {};
  // Handles, instead of the connection being dropped unanswered, a request
  // whose announced body is over its limit (it comes without a body; none of
  // the body is read) or whose body ends over its limit or before its
  // announced length when the client has finished sending (it comes with
  // what arrived). Empty: such requests are dropped.
  HttpHandler incomplete_body = {};
};

// Waits `wait` unless `stop` is requested first, as a handler that makes its
// client wait does; false when the stop came.
bool pause_unless_stopped(std::chrono::milliseconds wait, const std::stop_token& stop);

class HttpServer {
 public:
  using Handler = HttpHandler;
  using Log = std::function<void(std::string_view line)>;

  // Throws std::invalid_argument when a limit is zero.
  HttpServer(HttpServerOptions options, Handler handler, Log log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; throws boost::system::system_error when it cannot.
  void start();
  // Closes the listener, tells every connection to stop and waits for them.
  void stop() noexcept;
  bool running() const { return running_; }
  // The bound port while running.
  uint16_t port() const { return port_; }

 private:
  struct Connection {
    // reading → handling once the request is in; reading → evicted when a
    // newcomer takes its place. Whichever comes first holds.
    enum State { reading, handling, evicted };

    std::string peer;
    std::chrono::steady_clock::time_point accepted;
    std::atomic<int> state{reading};
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  void accept_next();
  void on_accept(boost::asio::ip::tcp::socket socket);
  // Room for a connection from `peer`; false when it is to be refused.
  bool admit_locked(const std::string& peer);
  void serve(boost::asio::ip::tcp::socket::native_handle_type fd, boost::asio::ip::tcp protocol,
             Connection& connection, std::stop_token stop) noexcept;
  void serve_request(boost::beast::tcp_stream& stream, boost::asio::io_context& io, Connection& connection,
                     std::stop_token stop);
  void reap_locked();
  void log_failure(std::string_view what) const noexcept;

  const HttpServerOptions options_;
  const Handler handler_;
  const Log log_;

  std::unique_ptr<boost::asio::io_context> accept_io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::jthread accept_thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};

  mutable std::mutex connections_mutex_;
  std::list<Connection> connections_;
};

}  // namespace orvalis
