#pragma once
// A serial port of the server PC used for short request-and-reply exchanges
// by one thread: opened for an exchange, written, then read as the bytes
// come, and closed again. Everything happens on the calling thread; there is
// no event delivery, so the caller owns the port and what it reads.
//
// COM port numbers, as the settings give them, name devices through
// com_port_device().

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace orvalis {

// The device of COM port `number`: <comdir>/COM<number> when that exists (a
// link that the installation or a udev rule makes to the right device), else
// the built-in port /dev/ttyS<number - 1>. Nothing fits a number below 1: the
// path then names no device.
std::filesystem::path com_port_device(int number, const std::filesystem::path& comdir);

class SerialPort {
 public:
  // 8 data bits, no parity, 1 stop bit, no flow control, raw bytes. A speed
  // without a standard rate of its own (14400, 56000) is set as a custom rate.
  explicit SerialPort(unsigned baud);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens `device` and empties its input, so nothing left from an earlier
  // exchange is read as a reply. Closes a port that is open first.
  std::error_code open(const std::filesystem::path& device);
  void close() noexcept;
  bool is_open() const { return fd_ >= 0; }

  // Writes all the bytes, waiting at most a second for the driver to take
  // them (it sends them on by itself; a request of a few bytes is on the
  // line within milliseconds at 9600 baud).
  std::error_code write(std::span<const uint8_t> bytes);

  // Reads whatever is waiting, without waiting for more; `bytes` receives it.
  // An error is one the line reports: the device gone (I/O error, hang-up),
  // or parity, framing, overrun or break counted by the driver since the
  // port was opened.
  std::error_code read_waiting(std::vector<uint8_t>& bytes);

  // Waits up to `limit` for bytes to read (or for the line to report an
  // error); false when none came.
  bool wait_readable(std::chrono::milliseconds limit);

 private:
  const unsigned baud_;
  int fd_ = -1;
  // The driver's error counters at open; none for devices without them
  // (pseudo-terminals, some USB adapters).
  bool have_counts_ = false;
  uint64_t error_counts_ = 0;
};

}  // namespace orvalis
