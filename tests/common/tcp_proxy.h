#pragma once
// A TCP proxy on loopback between clients and a server (the database server,
// say), for tests of a network that stalls. stall() stops forwarding in both
// directions without a word to either end: the connections stay
// established, as when a link goes dead silently. resume() delivers what was
// held back and goes on, as a network that comes back does. stall_replies()
// holds back only what the server sends, so a request gets through and its
// answer does not.
//
// What the ends send is read at once and held while its direction stalls, so
// the bytes a client sent can be counted even then. An end that closes takes
// its connection down once the network forwards again and what was held for
// the other end is delivered: a silent network carries no close either.
//
// A proxy can also rewrite what clients send: in a connection whose first
// bytes from the client hold `marker`, every `from` the client sends becomes
// `to` (of the same length). The first request of a connection is one small
// write, which arrives whole.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvalis::testing {

class TcpProxy {
 public:
  struct Rewrite {
    std::string marker;
    std::string from;
    std::string to;
  };

  // Listens on 127.0.0.1 (on `listen_port`, or a port chosen by the system)
  // and connects each client on to `target_port` of 127.0.0.1.
  explicit TcpProxy(uint16_t target_port, std::optional<Rewrite> rewrite = std::nullopt, uint16_t listen_port = 0)
      : target_port_(target_port), rewrite_(std::move(rewrite)) {
    if (rewrite_ && rewrite_->from.size() != rewrite_->to.size()) {
      throw std::invalid_argument("a rewrite keeps the length");
    }
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a = address(listen_port);
    if (listener_.fd < 0 || ::bind(listener_.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.fd, 16) != 0) {
      throw std::runtime_error("the proxy cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    wake_read_ = Fd(pipe_fds[0]);
    wake_write_ = Fd(pipe_fds[1]);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~TcpProxy() {
    thread_.request_stop();
    wake();
  }

  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return port_; }

  void stall() { set(false, false); }
  void stall_replies() { set(true, false); }
  void resume() { set(true, true); }

  // Bytes the clients have sent so far, delivered or held back.
  uint64_t bytes_from_clients() const { return from_clients_; }
  // Connections taken so far, those still open, and those whose client
  // closed its end (after which it can send nothing more).
  int connections() const { return connections_; }
  int open_connections() const { return open_; }
  int clients_closed() const { return clients_closed_; }
  // Connections whose stream was rewritten so far.
  int rewritten() const { return rewritten_; }

 private:
  // Held back at most this much a direction; beyond it the proxy stops
  // reading, and the sender's own buffers fill.
  static constexpr size_t kHoldLimit = 1 << 20;

  struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
      std::swap(fd, o.fd);
      return *this;
    }
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };

  struct Link {
    Fd client, server;
    std::string to_server, to_client;
    bool ended = false;  // an end closed: down once the rest is delivered
    bool first = true;
    bool rewrite = false;
  };

  static sockaddr_in address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void set(bool up, bool down) {
    up_ = up;
    down_ = down;
    wake();
  }

  void wake() {
    const char c = 0;
    (void)!::write(wake_write_.fd, &c, 1);
  }

  void accept_one(std::vector<Link>& links) {
    Fd client(::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client.fd < 0) return;
    Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = address(target_port_);
    if (server.fd < 0 || ::connect(server.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    ::fcntl(server.fd, F_SETFL, O_NONBLOCK);
    Link& l = links.emplace_back();
    l.client = std::move(client);
    l.server = std::move(server);
    ++connections_;
    ++open_;
  }

  void rewrite(Link& l, std::string& bytes) {
    if (!rewrite_) return;
    if (l.first && bytes.find(rewrite_->marker) != std::string::npos) {
      l.rewrite = true;
      ++rewritten_;
    }
    l.first = false;
    for (size_t at = 0; l.rewrite && (at = bytes.find(rewrite_->from, at)) != std::string::npos;) {
      bytes.replace(at, rewrite_->to.size(), rewrite_->to);
      at += rewrite_->to.size();
    }
  }

  // Moves what `from` has into `held`; false when `from` has closed.
  bool take(Link& l, int from, std::string& held, bool from_client) {
    char buf[65536];
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n > 0) {
      std::string bytes(buf, static_cast<size_t>(n));
      if (from_client) {
        from_clients_ += bytes.size();
        rewrite(l, bytes);
      }
      held += bytes;
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (from_client) ++clients_closed_;
    return false;
  }

  // Delivers what `held` has to `to`; false, dropping it, when `to` has gone.
  static bool give(int to, std::string& held) {
    const ssize_t n = ::send(to, held.data(), held.size(), MSG_NOSIGNAL);
    if (n > 0) {
      held.erase(0, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    held.clear();
    return false;
  }

  void run(std::stop_token stop) {
    std::vector<Link> links;
    while (!stop.stop_requested()) {
      const bool up = up_;
      const bool down = down_;
      std::vector<pollfd> fds{{wake_read_.fd, POLLIN, 0}, {listener_.fd, POLLIN, 0}};
      for (const Link& l : links) {
        short c = 0, s = 0;
        if (!l.ended && l.to_server.size() < kHoldLimit) c |= POLLIN;
        if (!l.ended && l.to_client.size() < kHoldLimit) s |= POLLIN;
        if (down && !l.to_client.empty()) c |= POLLOUT;
        if (up && !l.to_server.empty()) s |= POLLOUT;
        // An end asked for nothing is left out: its hang-up would wake the
        // poll again and again.
        fds.push_back({c ? l.client.fd : -1, c, 0});
        fds.push_back({s ? l.server.fd : -1, s, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char drain[64];
        while (::read(wake_read_.fd, drain, sizeof drain) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) accept_one(links);
      for (size_t i = 0; i < links.size() && 3 + 2 * i < fds.size(); ++i) {
        Link& l = links[i];
        const short c = fds[2 + 2 * i].revents;
        const short s = fds[3 + 2 * i].revents;
        bool alive = true;
        if ((c & (POLLIN | POLLHUP | POLLERR)) && !l.ended) alive = take(l, l.client.fd, l.to_server, true) && alive;
        if ((s & (POLLIN | POLLHUP | POLLERR)) && !l.ended) alive = take(l, l.server.fd, l.to_client, false) && alive;
        if (c & POLLOUT) alive = give(l.client.fd, l.to_client) && alive;
        if (s & POLLOUT) alive = give(l.server.fd, l.to_server) && alive;
        if (!alive) l.ended = true;
      }
      const size_t before = links.size();
      std::erase_if(links, [&](const Link& l) {
        return up && down && l.ended && l.to_server.empty() && l.to_client.empty();
      });
      open_ -= static_cast<int>(before - links.size());
    }
  }

  const uint16_t target_port_;
  const std::optional<Rewrite> rewrite_;
  Fd listener_;
  uint16_t port_ = 0;
  Fd wake_read_, wake_write_;
  std::atomic<bool> up_{true}, down_{true};
  std::atomic<uint64_t> from_clients_{0};
  std::atomic<int> connections_{0}, open_{0}, clients_closed_{0}, rewritten_{0};
  std::jthread thread_;  // last: it goes first
};

}  // namespace orvalis::testing
