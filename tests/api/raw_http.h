#pragma once
// A tiny HTTP client for the API tests: raw bytes over loopback from a chosen
// local address (all of 127/8 is local), reading until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/helpers.h"

namespace orvalis::testing {

class RawClient {
 public:
  RawClient(uint16_t port, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have closed already
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // What arrives until the server closes; fails the test when that takes
  // longer than `limit`.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(20)) { return read(limit, false); }
  // What arrives until the first pause after some bytes came.
  std::string read_some(std::chrono::milliseconds limit = std::chrono::seconds(20)) { return read(limit, true); }

 private:
  std::string read(std::chrono::milliseconds limit, bool some) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "the server did not close the connection in time; got: " << out;
        return out;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
      if (some) return out;
    }
  }

  int fd_ = -1;
};

// True when something accepts a TCP connection on `port` of 127.0.0.1.
inline bool reachable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string exchange(uint16_t port, std::string_view request, const std::string& from = "127.0.0.1") {
  RawClient client(port, from);
  client.send(request);
  return client.read_all();
}

inline std::string post(std::string_view body, std::string_view content_type = "application/json") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// An answer split at the end of its header: the status (0 when the text is
// not an answer), the status line and header lines (each ending in CR LF)
// and the body.
struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;

  // The values of every header line of that name (case as sent).
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > name.size() + 1 && iequals(line.substr(0, name.size() + 1), name + ":")) {
        out.push_back(trim(line.substr(name.size() + 1)));
      }
    }
    return out;
  }
  std::string header(const std::string& name) const {
    const auto v = all(name);
    return v.empty() ? "" : v.front();
  }
};

inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  r.status = std::stoi(raw.substr(9, 3));
  return r;
}

// The body of an answer, after checking its header: status 200, JSON in
// UTF-8, a length that counts the body's bytes. An empty reply (the server
// closed without answering) gives an empty text.
inline std::string body_of(const std::string& reply) {
  if (reply.empty()) return "";
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no header end in: " << reply;
    return "";
  }
  const std::string header = reply.substr(0, end + 2);
  const std::string body = reply.substr(end + 4);
  EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
  EXPECT_NE(header.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
      << header;
  return body;
}

}  // namespace orvalis::testing
