#pragma once
// The adapter ports: where they are (the USB serial adapters of the
// controllers' line, found through sysfs) and one open port in raw mode.

#include <boost/asio/serial_port.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/main_loop.h"

namespace orvalis {

// USB ids of the adapters.
inline constexpr std::string_view BUS_USB_VENDOR = "0483";
inline constexpr std::string_view BUS_USB_PRODUCT = "5740";
inline constexpr unsigned BUS_BAUD_RATE = 115200;

// A serial port of an adapter that is present.
struct FoundPort {
  int number = 0;    // shown as the port's number: the n of ttyACMn / ttyUSBn
  std::string path;  // the device to open; what tells ports apart
  bool operator==(const FoundPort&) const = default;
};

class PortLocator {
 public:
  virtual ~PortLocator() = default;
  // The adapters' ports present now, in name order. A failure ends the scan
  // quietly with what was found so far.
  virtual std::vector<FoundPort> ListPorts() = 0;
};

// Walks <sysfs>/class/tty/ttyACM* and ttyUSB*: from each port's `device` up
// the device tree to the USB device, whose idVendor and idProduct must be the
// adapters'. The port opens as <dev>/<name>.
class SysfsPortLocator final : public PortLocator {
 public:
  explicit SysfsPortLocator(std::filesystem::path sysfs_root = "/sys", std::filesystem::path dev_root = "/dev");
  std::vector<FoundPort> ListPorts() override;

 private:
  std::filesystem::path sysfs_root_;
  std::filesystem::path dev_root_;
};

// One adapter port, open at 115200 baud, 8 data bits, no parity, 1 stop bit,
// raw (no line discipline: frames are binary). Reads run on the main loop, so
// the receive handlers of all ports run one at a time; writes from any thread
// go through the loop too and wait for it.
class BusPort : public std::enable_shared_from_this<BusPort> {
 public:
  // Bytes received, on the loop.
  using Receiver = std::function<void(const std::shared_ptr<BusPort>& port, std::span<const uint8_t> bytes)>;

  BusPort(MainLoop& loop, FoundPort where);
  ~BusPort();
  BusPort(const BusPort&) = delete;
  BusPort& operator=(const BusPort&) = delete;

  const FoundPort& where() const { return where_; }

  // Opens the port in raw mode and empties its input and output buffers.
  // False when it cannot be opened.
  bool open();
  // Starts reading; `receive` runs on the loop for every read until the port
  // is closed or fails.
  void start_reading(Receiver receive);
  // Writes the bytes of the hex text, whole. False when the port is closed
  // or the write fails.
  bool write(std::string_view hex);
  // Closes the port; a read in progress ends without calling its receiver.
  // Safe to call more than once.
  void close() noexcept;

  // The identify probe: begin before the probe is written; the receiver
  // offers the payload of each identify answer; the prober waits for the
  // first until `deadline`. Only this port's answers reach its prober.
  void begin_probe();
  void offer_probe_answer(const std::string& payload);
  std::optional<std::string> wait_probe_answer(std::chrono::steady_clock::time_point deadline);

  // The adapter's serial once identified (the port's user tag).
  std::atomic<uint32_t> LWTag{0};

 private:
  void read_next();
  void close_on_loop() noexcept;

  MainLoop& loop_;
  const FoundPort where_;
  boost::asio::serial_port port_;
  // Touched on the loop only, once reading has started.
  Receiver receive_;
  bool closed_ = false;
  std::array<uint8_t, 512> buffer_{};

  std::mutex probe_mutex_;
  std::condition_variable probe_cv_;
  bool probing_ = false;
  std::optional<std::string> probe_answer_;
};

}  // namespace orvalis
