#pragma once
// An HTTP server on loopback that plays an outside gateway: it takes one
// connection per scripted answer, records the raw bytes of the request (head
// and the body its Content-Length announces), and gives the answer, or closes
// without a word when the answer says so.

#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link_fakes.h"

namespace orvalis::testing {

class FakeHttpGateway {
 public:
  struct Answer {
    std::string body;
    bool silent;  // close without answering
  };
  static Answer answer(std::string body) { return {.body = std::move(body), .silent = false}; }
  static Answer silence() { return {.body = {}, .silent = true}; }

  explicit FakeHttpGateway(std::vector<Answer> answers)
      : answers_(std::move(answers)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    port_ = listen_on_loopback(listener_.get(), 4);
    thread_ = std::jthread([this] { run(); });
  }
  ~FakeHttpGateway() { ::shutdown(listener_.get(), SHUT_RDWR); }

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The requests received so far, raw. A request is recorded before it is
  // answered, so once the client has its answer its request is here.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static constexpr std::chrono::seconds kPatience{20};

  void run() {
    for (const Answer& answer : answers_) {
      if (!readable(listener_.get(), kPatience)) return;
      FileDescriptor c(::accept(listener_.get(), nullptr, nullptr));
      if (c.get() < 0) return;
      std::optional<std::string> request = read_request(c.get());
      if (!request) continue;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(*request));
      }
      if (answer.silent) continue;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + answer.body;
      ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  static std::optional<std::string> read_request(int fd) {
    std::string got;
    size_t wanted = std::string::npos;
    while (got.size() < wanted) {
      if (!readable(fd, kPatience)) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<size_t>(n));
      const size_t head_end = got.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        wanted = head_end + 4 + content_length(std::string_view(got).substr(0, head_end));
      }
    }
    return got;
  }

  static size_t content_length(std::string_view head) {
    constexpr std::string_view name = "\r\ncontent-length:";
    for (size_t i = 0; i + name.size() <= head.size(); ++i) {
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k) {
        same = std::tolower(static_cast<unsigned char>(head[i + k])) == name[k];
      }
      if (same) return std::stoul(std::string(head.substr(i + name.size(), 20)));
    }
    return 0;
  }

  std::vector<Answer> answers_;
  FileDescriptor listener_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace orvalis::testing
