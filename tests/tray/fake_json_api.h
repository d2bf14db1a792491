#pragma once
// The service's JSON API as the tray agent meets it, on a loopback port of its
// own: it takes one HTTP request per connection and then answers with the
// given bytes, closes without a word, or keeps silent until it is destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link_fakes.h"

namespace orvadock::testing {

class FakeJsonApi {
 public:
  enum class Mode { kAnswer, kClose, kSilent };

  FakeJsonApi(Mode mode, std::string answer = {}) : mode_(mode), answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = orvalis::testing::listen_on_loopback(listener_, 4);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeJsonApi() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests taken, each as it came in (head and body).
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // An HTTP answer carrying `body` as JSON.
  static std::string http_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  // True once `fd` is readable, false when stop came first.
  static bool wait_readable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve(std::stop_token stop) {
    while (wait_readable(listener_, stop)) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // Head, then as many body bytes as Content-Length says.
      for (;;) {
        const size_t head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const size_t at = request.find("Content-Length: ");
          const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
          if (request.size() >= head_end + 4 + length) break;
        }
        if (!wait_readable(c, stop)) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (mode_ == Mode::kAnswer) {
        (void)!::write(c, answer_.data(), answer_.size());
      } else if (mode_ == Mode::kSilent) {
        while (!stop.stop_requested()) {
          pollfd p{c, POLLIN, 0};
          ::poll(&p, 1, 20);
        }
      }
      ::close(c);
    }
  }

  Mode mode_;
  std::string answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace orvadock::testing
