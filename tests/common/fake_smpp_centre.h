#pragma once
// An SMPP centre for tests on a loopback port of its own: it takes
// connections one after another, cuts what it receives into PDUs by their
// command_length, records each PDU's octets, and writes back what its script
// gives for it (chunk by chunk; an empty reply: no answer). A script may end
// the connection after its answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link_fakes.h"

namespace orvalis::testing {

class FakeSmppCentre {
 public:
  struct Reply {
    std::vector<std::string> chunks;
    bool close = false;  // end the connection after the chunks
  };
  // The reply to a PDU; `index` counts the PDUs of all connections from 0.
  using Script = std::function<Reply(const std::string& pdu, size_t index)>;

  explicit FakeSmppCentre(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = listen_on_loopback(listener_, 4);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeSmppCentre() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  FakeSmppCentre(const FakeSmppCentre&) = delete;
  FakeSmppCentre& operator=(const FakeSmppCentre&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::string> pdus() const {
    std::lock_guard lock(mutex_);
    return pdus_;
  }
  size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  // The response PDU to `request` with the status and body given.
  static std::string response(const std::string& request, uint32_t status, const std::string& body = {}) {
    std::string out;
    const auto put = [&out](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
    };
    put(static_cast<uint32_t>(16 + body.size()));
    put(0x80000000u | get32(request, 4));
    put(status);
    put(get32(request, 12));
    return out + body;
  }
  static uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = at; i < at + 4 && i < s.size(); ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
  }

 private:
  static bool readable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) return true;
    }
    return false;
  }

  void serve(const std::stop_token& stop) {
    while (readable(listener_, stop)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      converse(fd, stop);
      ::close(fd);
    }
  }

  void converse(int fd, const std::stop_token& stop) {
    std::string buf;
    while (readable(fd, stop)) {
      char chunk[512];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      while (buf.size() >= 16 && buf.size() >= get32(buf, 0)) {
        const size_t length = get32(buf, 0) < 16 ? buf.size() : get32(buf, 0);
        const std::string pdu = buf.substr(0, length);
        buf.erase(0, length);
        size_t index = 0;
        {
          std::lock_guard lock(mutex_);
          index = pdus_.size();
          pdus_.push_back(pdu);
        }
        const Reply reply = script_(pdu, index);
        for (size_t i = 0; i < reply.chunks.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          (void)!::write(fd, reply.chunks[i].data(), reply.chunks[i].size());
        }
        if (reply.close) return;
      }
    }
  }

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> pdus_;
  size_t connections_ = 0;
  std::jthread thread_;
};

}  // namespace orvalis::testing
