#pragma once
// Peers of the broker client: a scripted fake STOMP server on loopback that
// checks what the client sends byte for byte and answers with canned bytes,
// and a subscriber on the local RabbitMQ broker.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/stomp_client.h"
#include "link_fakes.h"

namespace orvalis::testing {

// A script over connections: the first step, and each step marked `accept`,
// takes the client's next connection; each step waits for exactly `expect`
// from the client (nothing when empty) and then sends `reply`; `close` ends
// the connection after the step. What the client sent otherwise, or a script
// not used up, is reported by failures().
class FakeStompServer {
 public:
  struct Step {
    std::string expect;
    std::string reply;
    bool close = false;
    bool accept = false;
  };

  explicit FakeStompServer(std::vector<Step> script)
      : script_(std::move(script)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    port_ = listen_on_loopback(listener_.get(), 4);
    thread_ = std::jthread([this] { run(); });
  }
  ~FakeStompServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
  }

  uint16_t port() const { return port_; }
  BrokerAddress address() const { return {.host = "127.0.0.1", .port = port_}; }

  // Once the client is done: what went wrong, empty when the script ran.
  std::string failures() {
    thread_.join();
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void run() {
    std::optional<FileDescriptor> c;
    for (size_t i = 0; i < script_.size(); ++i) {
      const Step& step = script_[i];
      if (i == 0 || step.accept) {
        if (!readable(listener_.get(), std::chrono::seconds(20))) return fail("step " + std::to_string(i) + ": no client came");
        c.emplace(::accept(listener_.get(), nullptr, nullptr));
      }
      if (!c) return fail("step " + std::to_string(i) + ": no connection");
      if (!step.expect.empty()) {
        const std::string got = read_stream(c->get(), step.expect.size(), std::chrono::seconds(20));
        if (got != step.expect) return fail("step " + std::to_string(i) + ": got [" + got + "]");
      }
      if (!step.reply.empty() && ::send(c->get(), step.reply.data(), step.reply.size(), MSG_NOSIGNAL) < 0) {
        return fail("step " + std::to_string(i) + ": send failed");
      }
      if (step.close) c.reset();
    }
  }
  void fail(const std::string& what) {
    std::lock_guard lock(mutex_);
    failures_ += what + "\n";
  }

  std::vector<Step> script_;
  FileDescriptor listener_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string failures_;
  std::jthread thread_;
};

inline const BrokerAddress kLocalBroker{.host = "127.0.0.1", .port = kStompDefaultPort};

// A subscriber of the local RabbitMQ broker (scripts/start-rabbitmq.sh) to
// the topics of `pattern` ("#" for all). Not subscribed when the broker
// cannot be reached: reachable() says so, and the test skips.
class StompSubscriber {
 public:
  explicit StompSubscriber(const std::string& pattern, BrokerAddress address = kLocalBroker)
      : connection_(std::chrono::seconds(10)) {
    try {
      connection_.connect(address, "guest", "guest");
    } catch (const StompError& e) {
      error_ = e.what();
      return;
    }
    // The receipt tells that the subscription stands before anything is
    // published.
    connection_.send_frame({.command = "SUBSCRIBE",
                            .headers = {{"id", "0"}, {"destination", "/topic/" + pattern}, {"ack", "auto"},
                                        {"receipt", "subscribed"}}});
    const StompFrame f = connection_.read_frame();
    if (f.command != "RECEIPT") throw StompError("no receipt for SUBSCRIBE: " + f.command);
  }

  bool reachable() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The next MESSAGE, or nothing within `limit`.
  std::optional<StompFrame> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    try {
      for (;;) {
        StompFrame f = connection_.read_frame(limit);
        if (f.command == "MESSAGE") return f;
      }
    } catch (const StompError&) {
      return std::nullopt;
    }
  }

 private:
  StompConnection connection_;
  std::string error_;
};

#define ORV_SKIP_WITHOUT_BROKER(subscriber)                                                           \
  if (!(subscriber).reachable())                                                                      \
  GTEST_SKIP() << "the local RabbitMQ broker's STOMP port cannot be reached (" << (subscriber).error() \
               << "); scripts/start-rabbitmq.sh starts it"

// A routing-key prefix no other test run uses.
inline std::string unique_prefix(const std::string& name) {
  return name + std::to_string(::getpid()) + "x" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace orvalis::testing
