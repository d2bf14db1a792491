#pragma once
// A TCP relay on a loopback port of its own to a loopback port of a server,
// passing every byte through unchanged unless a connection is told to be
// rewritten: in a connection whose first bytes from the client hold
// `marker`, every `from` the client sends becomes `to` (of the same length).
// The first request of a connection is one small write, which arrives whole.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace orvalis::testing {

class TcpRelay {
 public:
  struct Rewrite {
    std::string marker;
    std::string from;
    std::string to;
  };

  TcpRelay(uint16_t target_port, Rewrite rewrite) : target_port_(target_port), rewrite_(std::move(rewrite)) {
    if (rewrite_.from.size() != rewrite_.to.size()) throw std::invalid_argument("a rewrite keeps the length");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }

  ~TcpRelay() {
    acceptor_.request_stop();
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& c : connections_) c.request_stop();
    }
    connections_.clear();  // each joins as it goes
    ::close(listener_);
  }

  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  // Connections whose stream was rewritten so far.
  int rewritten() const { return rewritten_.load(); }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  // Polls in short steps so that the stop is seen.
  static bool readable(int fd, const std::stop_token& stop) {
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested()) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void accept_loop(const std::stop_token& stop) {
    while (readable(listener_, stop)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in target = loopback(target_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, client, server](std::stop_token s) { pump(client, server, s); });
    }
  }

  void pump(int client, int server, const std::stop_token& stop) {
    bool first = true;
    bool rewrite = false;
    char buffer[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        std::string bytes(buffer, static_cast<size_t>(n));
        if (i == 0) {
          if (first && bytes.find(rewrite_.marker) != std::string::npos) {
            rewrite = true;
            ++rewritten_;
          }
          first = false;
          for (size_t at = 0; rewrite && (at = bytes.find(rewrite_.from, at)) != std::string::npos;) {
            bytes.replace(at, rewrite_.to.size(), rewrite_.to);
            at += rewrite_.to.size();
          }
        }
        if (::send(fds[1 - i].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != n) open = false;
      }
      if (!open) break;
    }
    ::close(client);
    ::close(server);
  }

  const uint16_t target_port_;
  const Rewrite rewrite_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> rewritten_{0};
  std::mutex mutex_;
  std::list<std::jthread> connections_;
  std::jthread acceptor_;
};

}  // namespace orvalis::testing
