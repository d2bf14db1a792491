#pragma once
// A USB bus adapter for tests: the master side of a pseudo-terminal pair, in
// raw mode, speaking the adapters' frames byte for byte
//   23 | length (whole frame) | cmd | sub | TLV records | 24
// as a single controller or as the hub of a CAN bus. The service opens the
// slave side as it would open the adapter's port. "Unplugging" closes the
// master. A fake sysfs tree lists the slave paths where the locator looks.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "temp_dir.h"

namespace orvalis::testing {

// Upper-case hex of a byte, of a 32-bit serial most significant first.
inline std::string bus_hex8(unsigned v) {
  char t[3];
  std::snprintf(t, sizeof t, "%02X", v & 0xFFu);
  return t;
}
inline std::string bus_hex32(uint32_t v) {
  char t[9];
  std::snprintf(t, sizeof t, "%08X", v);
  return t;
}

// A frame around a payload (hex of cmd, sub, records), built here by hand
// from the layout so that the fake does not lean on the codec it tests.
inline std::string bus_wire(const std::string& payload) {
  return "23" + bus_hex8(static_cast<unsigned>(payload.size() / 2 + 3)) + payload + "24";
}

// A TLV record.
inline std::string tlv(unsigned tag, const std::string& value) {
  return bus_hex8(tag) + bus_hex8(static_cast<unsigned>(value.size() / 2)) + value;
}

inline std::vector<uint8_t> bus_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class FakeBusAdapter {
 public:
  // Frames the fake answers, as hex texts of whole frames to write back.
  using Answer = std::function<std::vector<std::string>(const std::string& frame)>;

  // `kind` is the TLV_KIND value of its identify answer ("0301": a hub),
  // `serial` the adapter's serial.
  FakeBusAdapter(std::string kind, uint32_t serial) : kind_(std::move(kind)), serial_(serial) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeBusAdapter() { unplug(); }
  FakeBusAdapter(const FakeBusAdapter&) = delete;
  FakeBusAdapter& operator=(const FakeBusAdapter&) = delete;

  const std::string& slave_path() const { return pty_.slave_path(); }
  uint32_t serial() const { return serial_; }

  // The hub's device list, as the payloads of the 0D frames that answer a
  // list request; the empty 0D frame that ends the list follows them.
  void set_device_list(std::vector<std::string> payloads) {
    std::lock_guard lock(mutex_);
    list_ = std::move(payloads);
  }
  // Answers to any other frame; the identify probe and the list request are
  // answered by the fake itself. Runs on the fake's thread.
  void on_frame(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Stops answering the identify probe; `instead` runs in place of the
  // answer (on the fake's thread).
  void mute_probe(std::function<void()> instead = {}) {
    std::lock_guard lock(mutex_);
    probe_muted_ = true;
    instead_of_probe_ = std::move(instead);
  }

  // Writes the bytes of the hex text as they are.
  void send(const std::string& hex) {
    const std::vector<uint8_t> b = bus_bytes(hex);
    std::lock_guard lock(write_mutex_);
    if (pty_.master() >= 0) (void)!::write(pty_.master(), b.data(), b.size());
  }

  // Every whole frame received so far, as hex.
  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  size_t count(const std::string& frame) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& f : received_) n += f == frame;
    return n;
  }
  // Waits up to `limit` for `frame` to have come `times` times.
  bool wait_for(const std::string& frame, size_t times = 1, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const auto& f : received_) n += f == frame;
      return n >= times;
    });
  }

  // Closes the master, as pulling the adapter's plug ends its port.
  void unplug() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(write_mutex_);
    pty_.close();
  }

  // The identify answer: TLV_KIND, then TLV_SERIAL.
  std::string identify_answer() const { return bus_wire("FF01" + tlv(0xFF, kind_) + tlv(0xFD, bus_hex32(serial_))); }

 private:
  void serve(std::stop_token stop) {
    std::vector<uint8_t> buf;
    while (!stop.stop_requested()) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      uint8_t chunk[256];
      const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
      if (n <= 0) {
        // No slave open (the service closed the port): wait for the next open.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      buf.insert(buf.end(), chunk, chunk + n);
      while (buf.size() >= 2 && buf[0] == 0x23 && buf.size() >= buf[1] && buf[1] >= 5) {
        std::string frame;
        for (size_t i = 0; i < buf[1]; ++i) frame += bus_hex8(buf[i]);
        buf.erase(buf.begin(), buf.begin() + buf[1]);
        answer(frame);
      }
      if (!buf.empty() && buf[0] != 0x23) buf.clear();
    }
  }

  void answer(const std::string& frame) {
    std::vector<std::string> replies;
    Answer answer;
    std::function<void()> instead;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(frame);
      answer = answer_;
      if (frame == "2305FF0124") {
        if (!probe_muted_) replies.push_back(identify_answer());
        instead = instead_of_probe_;
      } else if (frame == "23050D0124") {
        for (const auto& p : list_) replies.push_back(bus_wire(p));
        replies.push_back(bus_wire("0D01"));
      }
    }
    cv_.notify_all();
    if (instead) instead();
    if (answer && frame != "2305FF0124" && frame != "23050D0124") replies = answer(frame);
    for (const auto& r : replies) send(r);
  }

  const std::string kind_;
  const uint32_t serial_;
  PtyPair pty_;
  bool probe_muted_ = false;
  std::function<void()> instead_of_probe_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::vector<std::string> list_;
  Answer answer_;
  std::jthread thread_;
};

// A sysfs tree with the adapters' ports, and a device folder whose entries
// lead to the fakes' slave sides:
//   sys/devices/usb1/1-N/{idVendor,idProduct}
//   sys/devices/usb1/1-N/1-N:1.0/tty/<name>
//   sys/class/tty/<name> -> that, with device -> ../../../1-N:1.0
//   dev/<name> -> the slave's path
class FakeSysfs {
 public:
  std::filesystem::path sysfs() const { return dir_.path() / "sys"; }
  std::filesystem::path dev() const { return dir_.path() / "dev"; }

  FakeSysfs() {
    std::filesystem::create_directories(sysfs() / "class" / "tty");
    std::filesystem::create_directories(dev());
  }

  void add(const std::string& name, const std::string& target, const std::string& vendor = "0483",
           const std::string& product = "5740") {
    namespace fs = std::filesystem;
    const fs::path usb = sysfs() / "devices" / "usb1" / ("1-" + name);
    const fs::path iface = usb / ("1-" + name + ":1.0");
    const fs::path tty = iface / "tty" / name;
    fs::create_directories(tty);
    std::ofstream(usb / "idVendor") << vendor << "\n";
    std::ofstream(usb / "idProduct") << product << "\n";
    fs::create_directory_symlink(fs::path("../../..") / ("1-" + name + ":1.0"), tty / "device");
    fs::create_directory_symlink(tty, sysfs() / "class" / "tty" / name);
    fs::create_symlink(target, dev() / name);
  }

  void remove(const std::string& name) {
    std::filesystem::remove(sysfs() / "class" / "tty" / name);
    std::filesystem::remove(dev() / name);
  }

 private:
  TempDir dir_;
};

}  // namespace orvalis::testing
