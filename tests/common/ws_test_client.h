#pragma once
// A WebSocket client for the tests: one connection on its own io_context,
// every operation bounded by a deadline.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace orvalis::testing {

namespace ws_client_detail {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// Waits for something the server does on its own threads.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What a client read: a message, or the end of the connection.
struct Received {
  error_code ec;  // websocket::error::closed after a closing handshake
  std::string text;
  bool binary = false;
  uint16_t close_code = 0;
  std::string close_reason;
};

// A WebSocket client on its own io_context; every operation has a deadline.
class TestClient {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer, so that a
  // client that does not read stalls the server's writes soon.
  explicit TestClient(uint16_t port, int receive_buffer = 0) {
    tcp::socket& socket = ws_.next_layer();
    socket.open(tcp::v4());
    if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket.connect({net::ip::make_address("127.0.0.1"), port});
  }

  error_code handshake() {
    return run([&](auto handler) { ws_.async_handshake("127.0.0.1", "/", std::move(handler)); });
  }

  void send(const std::string& payload, bool binary = false) {
    ws_.binary(binary);
    ASSERT_FALSE(run([&](auto handler) { ws_.async_write(net::buffer(payload), std::move(handler)); }));
  }

  Received read(std::chrono::milliseconds limit = 10s) {
    beast::flat_buffer buffer;
    Received r;
    r.ec = run([&](auto handler) { ws_.async_read(buffer, std::move(handler)); }, limit);
    if (!r.ec) {
      r.text = beast::buffers_to_string(buffer.data());
      r.binary = ws_.got_binary();
    } else if (r.ec == websocket::error::closed) {
      r.close_code = ws_.reason().code;
      r.close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    }
    return r;
  }

  error_code close() {
    return run([&](auto handler) { ws_.async_close(websocket::close_code::normal, std::move(handler)); });
  }

 private:
  template <class Start>
  error_code run(Start&& start, std::chrono::milliseconds limit = 10s) {
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    io_.restart();
    io_.run_for(limit);
    if (!result) {
      error_code ignored;
      ws_.next_layer().close(ignored);
      io_.restart();
      io_.run();
      return net::error::timed_out;
    }
    return *result;
  }

  net::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

}  // namespace ws_client_detail

using ws_client_detail::eventually;
using ws_client_detail::Received;
using ws_client_detail::TestClient;

}  // namespace orvalis::testing
