#pragma once
// Peers of the controller link for tests, on loopback only: fake controllers
// as UDP sockets on their own 127.0.0.x address (port chosen by the system),
// and TCP connection pairs whose far end plays a GPRS modem or a gateway.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/gsm_clients.h"
#include "controllers/protocol/packet.h"
#include "core/files.h"

namespace orvalis::testing {

inline sockaddr_in loopback(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
  return a;
}

inline uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw std::runtime_error("getsockname");
  return ntohs(a.sin_port);
}

// Makes the TCP socket `fd` listen on 127.0.0.1 at a port the system chooses,
// which it returns.
inline uint16_t listen_on_loopback(int fd, int backlog) {
  const sockaddr_in any = loopback("127.0.0.1", 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return bound_port(fd);
}

// A port that was free a moment ago, of a SOCK_STREAM or SOCK_DGRAM socket: for
// the settings of a program the test starts. It is drawn below the kernel's
// ephemeral range: a port the kernel hands out (bind to 0) can be taken, before
// the program binds it, by any outgoing connection of a test running beside.
inline uint16_t free_port(int type) {
  static std::mt19937 draw{std::random_device{}()};
  static std::mutex draw_lock;
  std::uniform_int_distribution<int> ports(20000, 32767);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t port;
    {
      std::lock_guard lock(draw_lock);
      port = static_cast<uint16_t>(ports(draw));
    }
    FileDescriptor s(::socket(AF_INET, type, 0));
    const sockaddr_in any = loopback("0.0.0.0", port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) return port;
  }
  throw std::runtime_error("no free port in 20000..32767");
}

// Waits up to `limit` for `fd` to become readable.
inline bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Reads from a stream socket until `size` bytes, end of stream, or `limit`.
inline std::string read_stream(int fd, size_t size, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  std::string got;
  char buf[4096];
  while (got.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0 || !readable(fd, left)) break;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

inline std::string as_hex(const std::string& bytes) {
  return bytes_to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// True when the far end has closed the stream: end of stream (after whatever
// was still in flight) within `limit`.
inline bool stream_ended(int fd, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  char buf[65536];
  for (;;) {
    // Looked at once even when the time is up, so a limit of 0 asks "now?".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (!readable(fd, std::max(left, std::chrono::milliseconds(0)))) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// A controller on its own loopback address: it receives what the server sends
// to its port and sends datagrams to the server from that same port.
class FakeController {
 public:
  explicit FakeController(std::string ip) : ip_(std::move(ip)), fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const sockaddr_in a = loopback(ip_, 0);
    if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot bind a fake controller to " + ip_);
    }
    port_ = bound_port(fd_.get());
  }

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }

  void send_to(uint16_t server_port, const std::vector<uint8_t>& bytes) const {
    const sockaddr_in to = loopback("127.0.0.1", server_port);
    if (::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("sendto failed");
    }
  }
  void send_hex(uint16_t server_port, std::string_view hex) const { send_to(server_port, hex_to_bytes(hex)); }

  // The next datagram as upper-case hex, or nothing within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    if (!readable(fd_.get(), limit)) return std::nullopt;
    uint8_t buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return bytes_to_hex(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }

  // The payload (command, sub, data) of the next plain packet that begins
  // with `prefix`, or "" when none came within `limit`. What the service
  // sends on its own in between (clocks, settings) is passed over.
  std::string next_payload(const std::string& prefix, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      const std::optional<std::string> frame = receive(left);
      if (!frame) return "";
      // Marker and two length bytes in front, the checksum behind.
      if (!frame->starts_with("23") || frame->size() < 8) continue;
      const std::string payload = frame->substr(6, frame->size() - 8);
      if (payload.starts_with(prefix)) return payload;
    }
  }

 private:
  std::string ip_;
  FileDescriptor fd_;
  uint16_t port_ = 0;
};

// A TCP connection on loopback: `server` is the accepted end as the link's
// TCP servers hand it over, `remote` the modem's or gateway's end.
struct TcpPair {
  std::shared_ptr<TcpPeer> server;
  std::unique_ptr<FileDescriptor> remote;

  static TcpPair make() {
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    const uint16_t port = listen_on_loopback(listener.get(), 1);
    auto remote = std::make_unique<FileDescriptor>(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in to = loopback("127.0.0.1", port);
    if (::connect(remote->get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("connect failed");
    }
    const int accepted = ::accept(listener.get(), nullptr, nullptr);
    if (accepted < 0) throw std::runtime_error("accept failed");
    return TcpPair{std::make_shared<TcpPeer>(accepted, "127.0.0.1"), std::move(remote)};
  }

  // Everything that arrives at the remote end within `limit`, up to `size`
  // bytes, as hex.
  std::string remote_read_hex(size_t size, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return as_hex(remote_read(size, limit));
  }

  // Reads until `size` bytes, end of stream, or `limit`.
  std::string remote_read(size_t size, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return read_stream(remote->get(), size, limit);
  }

  // True when the server end has shut the connection down: the remote end
  // reads end of stream (after whatever was still in flight).
  bool remote_sees_end(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return stream_ended(remote->get(), limit);
  }

  // Fills the server end's send buffer while the remote end reads nothing:
  // from now on every write to it stalls, as with a modem that stopped
  // reading.
  void stall_remote() const {
    const int small = 4096;
    ::setsockopt(server->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string chunk(65536, 'x');
    for (;;) {
      const ssize_t n = ::send(server->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw std::runtime_error("stall: send failed");
      // Late acknowledgements may still free some room; full means it stays so.
      pollfd p{server->fd(), POLLOUT, 0};
      if (::poll(&p, 1, 50) == 0) return;
    }
  }
};

// A modem or a gateway: a TCP client on loopback that connects to the
// service's server, from 127.0.0.1 unless told otherwise.
class TcpClient {
 public:
  explicit TcpClient(uint16_t server_port, const std::string& from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in local = loopback(from, 0);
    const sockaddr_in to = loopback("127.0.0.1", server_port);
    if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("cannot connect to port " + std::to_string(server_port));
    }
  }

  int fd() const { return fd_.get(); }

  // False when the server has closed the connection meanwhile.
  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool send_hex(std::string_view hex) const {
    const auto bytes = hex_to_bytes(hex);
    return send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Reads until `size` bytes, end of stream, or `limit`.
  std::string read(size_t size, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return read_stream(fd_.get(), size, limit);
  }
  std::string read_hex(size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return as_hex(read(bytes, limit));
  }
  // One line the server wrote, CR LF included, or what came before `limit`.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::string got;
    while (!got.ends_with("\n")) {
      const std::string c = read(1, limit);
      if (c.empty()) break;
      got += c;
    }
    return got;
  }

  // Makes the connection end with a reset rather than a close once the
  // client goes: the server's read fails.
  void reset_on_close() const {
    const linger hard{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

  // True when the server has closed the connection within `limit`.
  bool sees_end(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return stream_ended(fd_.get(), limit);
  }

 private:
  FileDescriptor fd_;
};

// Waits until `done` holds, checking every 5 ms, for at most `limit`.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
  }
  return true;
}

}  // namespace orvalis::testing
