#pragma once
// A WebSocket peer spoken byte by byte over a plain TCP socket: for tests that
// look at frames as they travel, or that send what no well-behaved client
// would (garbage, frames announcing more than they bring, one byte at a time).
// Every wait has a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::testing {

class RawWsClient {
 public:
  // Connects to `port` on 127.0.0.1 from the loopback address `source`
  // (all of 127/8 is local). connected() tells whether it worked.
  explicit RawWsClient(uint16_t port, const std::string& source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawWsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // The opening handshake of a client; true when the server switched
  // protocols within `limit`.
  bool handshake(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!send(request_head())) return false;
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!read_exact(&c, 1, deadline)) return false;
      head += c;
    }
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }

  static std::string request_head() {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

  // A client frame's head: FIN flag, opcode, the payload length as announced
  // and a mask of zeros (so the payload goes as it is).
  static std::string frame_head(uint8_t opcode, uint64_t length, bool fin = true) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (length < 126) {
      out += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
      out += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    }
    out += std::string(4, '\0');
    return out;
  }
  static std::string frame(uint8_t opcode, std::string_view payload, bool fin = true) {
    return frame_head(opcode, payload.size(), fin) + std::string(payload);
  }
  static std::string text(std::string_view payload) { return frame(0x1, payload); }

  // False once the server has gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    std::string payload;
    // For a close frame: its code and reason.
    uint16_t close_code() const {
      return payload.size() >= 2 ? static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                                         static_cast<uint8_t>(payload[1]))
                                 : 0;
    }
    std::string close_reason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }
  };

  // The next frame the server sends (servers do not mask); none when nothing
  // whole came within `limit` or the connection ended.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    unsigned char head[2];
    if (!read_exact(head, 2, deadline)) return std::nullopt;
    Frame f;
    f.fin = (head[0] & 0x80) != 0;
    f.opcode = head[0] & 0x0F;
    uint64_t length = head[1] & 0x7F;
    const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      unsigned char ext[8];
      if (!read_exact(ext, static_cast<size_t>(extra), deadline)) return std::nullopt;
      length = 0;
      for (int i = 0; i < extra; ++i) length = (length << 8) | ext[i];
    }
    if ((head[1] & 0x80) != 0) {
      unsigned char mask[4];
      if (!read_exact(mask, 4, deadline)) return std::nullopt;
    }
    f.payload.resize(length);
    if (!read_exact(f.payload.data(), length, deadline)) return std::nullopt;
    return f;
  }

  // True when the server ends the connection within `limit`; whatever it
  // still sends is skipped.
  bool wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      const int r = wait_readable(deadline);
      if (r <= 0) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

 private:
  // 1 readable, 0 deadline passed, -1 failed.
  int wait_readable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(left.count()));
  }

  bool read_exact(void* into, size_t size, std::chrono::steady_clock::time_point deadline) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
      if (wait_readable(deadline) <= 0) return false;
      const ssize_t n = ::recv(fd_, at, size, 0);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace orvalis::testing
