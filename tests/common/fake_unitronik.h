#pragma once
// A Unitronik device for tests: the master side of a pseudo-terminal pair in
// raw mode. It cuts the bytes it receives into requests
//   01 00 | n | n bytes | CRC        (n = 2, 3 or 4 in the commands sent)
// records each as upper-case hex (CRC byte included), and writes back, in one
// write, the bytes of whatever hex its answer function gives (nothing: no
// reply). The service opens the slave side through a COM<n> link in a folder
// of the test's own.

#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"

namespace orvalis::testing {

class FakeUnitronik {
 public:
  // The reply to a request (both as hex); nothing: the device keeps silent.
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;

  FakeUnitronik() {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeUnitronik() {
    thread_.request_stop();
    thread_.join();
  }
  FakeUnitronik(const FakeUnitronik&) = delete;
  FakeUnitronik& operator=(const FakeUnitronik&) = delete;

  // Makes <dir>/COM<number> lead to the slave side.
  void link_as(const std::filesystem::path& dir, int number) const {
    std::filesystem::create_symlink(pty_.slave_path(), dir / ("COM" + std::to_string(number)));
  }

  void on_request(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Pulls the plug: the line hangs up. Only from an answer, on the fake's
  // own thread.
  void unplug() { pty_.close(); }
  bool silent() const {
    std::lock_guard lock(mutex_);
    return !answer_;
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits up to `limit` for `count` requests in all.
  bool wait_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

  static std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char t[3];
    for (uint8_t b : bytes) {
      std::snprintf(t, sizeof t, "%02X", b);
      out += t;
    }
    return out;
  }

 private:
  void serve(const std::stop_token& stop) {
    std::vector<uint8_t> buf;
    while (!stop.stop_requested()) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 5) != 1) continue;
      uint8_t chunk[256];
      const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
      if (n <= 0) continue;
      buf.insert(buf.end(), chunk, chunk + n);
      // A request is 01 00 n, n more bytes and the CRC byte.
      while (buf.size() >= 3 && buf.size() >= size_t(buf[2]) + 4u) {
        const size_t length = size_t(buf[2]) + 4u;
        const std::string request = hex({buf.begin(), buf.begin() + static_cast<long>(length)});
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(length));
        answer(request);
      }
    }
  }

  void answer(const std::string& request) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      answer = answer_;
    }
    cv_.notify_all();
    const std::optional<std::string> reply = answer ? answer(request) : std::nullopt;
    if (!reply) return;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < reply->size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(reply->substr(i, 2), nullptr, 16)));
    }
    (void)!::write(pty_.master(), bytes.data(), bytes.size());
  }

  PtyPair pty_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  Answer answer_;
  std::jthread thread_;
};

}  // namespace orvalis::testing
