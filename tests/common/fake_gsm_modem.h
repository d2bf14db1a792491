#pragma once
// A GSM modem for tests: the master side of a pseudo-terminal pair in raw
// mode. It cuts what it receives into commands, each ending in CR LF (the AT
// commands) or Ctrl-Z (a PDU), records each command as text with its ending,
// and writes back the chunks its script gives for it, one write per chunk
// with a short gap between them, so a reply can arrive in pieces. The
// service opens the slave side through a COM<n> link in a folder of the
// test's own.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"

namespace orvalis::testing {

class FakeGsmModem {
 public:
  // The chunks to write back for a command (none: silence); `index` counts
  // the commands from 0.
  using Script = std::function<std::vector<std::string>(const std::string& command, size_t index)>;

  explicit FakeGsmModem(Script script) : script_(std::move(script)) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeGsmModem() {
    thread_.request_stop();
    thread_.join();
  }
  FakeGsmModem(const FakeGsmModem&) = delete;
  FakeGsmModem& operator=(const FakeGsmModem&) = delete;

  // Makes <dir>/COM<number> lead to the slave side.
  void link_as(const std::filesystem::path& dir, int number) const {
    std::filesystem::create_symlink(pty_.slave_path(), dir / ("COM" + std::to_string(number)));
  }

  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  // A modem that does what it is told: "OK" for AT commands, the prompt
  // for AT+CMGS, "+CMGS: 1" and "OK" for a PDU.
  static std::vector<std::string> willing(const std::string& command) {
    if (command.rfind("AT+CMGS=", 0) == 0) return {"\r\n> "};
    if (!command.empty() && command.back() == '\x1A') return {"\r\n+CMGS: 1\r\n\r\nOK\r\n"};
    return {"\r\nOK\r\n"};
  }

 private:
  void serve(const std::stop_token& stop) {
    std::string buf;
    while (!stop.stop_requested()) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 5) != 1) continue;
      char chunk[256];
      const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
      if (n <= 0) continue;
      buf.append(chunk, static_cast<size_t>(n));
      for (;;) {
        const size_t crlf = buf.find("\r\n");
        const size_t ctrl_z = buf.find('\x1A');
        const size_t end = std::min(crlf == std::string::npos ? crlf : crlf + 2,
                                    ctrl_z == std::string::npos ? ctrl_z : ctrl_z + 1);
        if (end == std::string::npos) break;
        const std::string command = buf.substr(0, end);
        buf.erase(0, end);
        answer(command);
      }
    }
  }

  void answer(const std::string& command) {
    size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = commands_.size();
      commands_.push_back(command);
    }
    const std::vector<std::string> chunks = script_(command, index);
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)!::write(pty_.master(), chunks[i].data(), chunks[i].size());
    }
  }

  PtyPair pty_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::jthread thread_;
};

}  // namespace orvalis::testing
