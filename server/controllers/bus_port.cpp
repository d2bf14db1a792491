/*
 * Finds the USB serial adapters through sysfs and runs each one's port on the main loop. The owner
 * opens the port, arms the probe, starts reading, writes the probe frame and waits for the answer,
 * in that order. Reads, writes and closing are handed to the loop, so the closed flag and the
 * receiver need no lock; only the probe answer crosses threads, under its own mutex and condition
 * variable.
 */
#include "controllers/bus_port.h"

#include <termios.h>

#include <algorithm>
#include <cctype>
#include <boost/asio/write.hpp>
#include <fstream>
#include <system_error>

#include "controllers/protocol/packet.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives an empty id.
std::string read_id(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  return trim(text);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a prefix does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// From the port's device up to the first directory that names a USB
// device's ids.
bool is_adapter(const fs::path& device, const fs::path& stop_at) {
  std::error_code ec;
  // The device entry is a symbolic link; it must be resolved first, or its parents would be those
  // of the link and not of the USB device.
  fs::path dir = fs::canonical(device, ec);
  if (ec) return false;
  const fs::path stop = fs::weakly_canonical(stop_at, ec);
  while (!dir.empty() && dir != dir.root_path() && dir != stop) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
      // The nearest directory with ids decides, match or not, so the ids of a USB hub further up
      // are not considered.
      return equal_ignoring_case(read_id(dir / "idVendor"), BUS_USB_VENDOR) &&
             equal_ignoring_case(read_id(dir / "idProduct"), BUS_USB_PRODUCT);
    }
    dir = dir.parent_path();
  }
  return false;
}

// The n of ttyACMn / ttyUSBn; nothing for any other name.
std::optional<int> port_number(std::string_view name) {
  for (std::string_view prefix : {"ttyACM", "ttyUSB"}) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view digits = name.substr(prefix.size());
    // Six digits at most keep stoi in range. "ttyACM12" gives 12, while "ttyUSB" and "ttyACM1x"
    // give nothing.
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoi(std::string(digits));
  }
  return std::nullopt;
}

}  // namespace

SysfsPortLocator::SysfsPortLocator(fs::path sysfs_root, fs::path dev_root)
    : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)) {}

std::vector<FoundPort> SysfsPortLocator::ListPorts() {
  std::vector<std::pair<std::string, FoundPort>> found;
  std::error_code ec;
  const fs::path tty = sysfs_root_ / "class" / "tty";
  // The error-code forms do not throw: a missing directory gives an empty list, and an error
  // midway ends the scan with what was found.
  for (fs::directory_iterator it(tty, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto number = port_number(name);
    if (!number || !is_adapter(it->path() / "device", sysfs_root_)) continue;
    found.push_back({name, FoundPort{*number, (dev_root_ / name).string()}});
  }
  // Directory order is unspecified, so sorting makes scans repeatable. It compares names as text:
  // ttyACM10 comes before ttyACM2.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FoundPort> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

BusPort::BusPort(MainLoop& loop, FoundPort where)
    : loop_(loop), where_(std::move(where)), port_(loop.context()) {}

BusPort::~BusPort() {
  boost::system::error_code ignored;
  port_.close(ignored);
}

bool BusPort::open() {
  boost::system::error_code ec;
  port_.open(where_.path, ec);
  if (ec) return false;
  // No line discipline at all: CR, LF and the control characters are frame
  // bytes like any other.
  termios tio{};
  if (::tcgetattr(port_.native_handle(), &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(port_.native_handle(), TCSANOW, &tio);
  }
  using sp = boost::asio::serial_port_base;
  port_.set_option(sp::baud_rate(BUS_BAUD_RATE), ec);
  // Each option is set only if the one before succeeded, so the first error survives to the check
  // below, which closes the port.
  if (!ec) port_.set_option(sp::character_size(8), ec);
  if (!ec) port_.set_option(sp::parity(sp::parity::none), ec);
  if (!ec) port_.set_option(sp::stop_bits(sp::stop_bits::one), ec);
  if (!ec) port_.set_option(sp::flow_control(sp::flow_control::none), ec);
  if (ec) {
    port_.close(ec);
    return false;
  }
  ::tcflush(port_.native_handle(), TCIOFLUSH);
  return true;
}

void BusPort::start_reading(Receiver receive) {
  loop_.post([self = shared_from_this(), receive = std::move(receive)]() mutable {
    // The port may have been closed between the post and this run; reading must not start then.
    if (self->closed_) return;
    self->receive_ = std::move(receive);
    self->read_next();
  });
}

// Keeps one read pending at a time. The handler holds a shared_ptr, so the port lives until it has
// run, and buffer_ is refilled only after the receiver returns; the span is valid only during that
// call.
void BusPort::read_next() {
  port_.async_read_some(boost::asio::buffer(buffer_),
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                          // A closed port's last read ends here, before anything of its owner is touched.
                          if (self->closed_) return;
                          if (ec) return;  // unplugged: the next scan drops the port
                          self->receive_(self, std::span<const uint8_t>(self->buffer_.data(), n));
                          // The receiver itself may have closed the port, so the flag is checked
                          // again.
                          if (!self->closed_) self->read_next();
                        });
}

bool BusPort::write(std::string_view hex) {
  const std::vector<uint8_t> bytes = hex_to_bytes(hex);
  bool ok = false;
  // Capturing locals by reference relies on run_and_wait returning only when this can no longer
  // run.
  auto do_write = [&] {
    if (closed_ || !port_.is_open()) return;
    boost::system::error_code ec;
    boost::asio::write(port_, boost::asio::buffer(bytes), ec);
    ok = !ec;
  };
  try {
    // With the loop stopped there is no handler to collide with, so the write runs on the calling
    // thread.
    if (!loop_.run_and_wait(do_write) && !loop_.running()) do_write();
  } catch (...) {
    ok = false;
  }
  return ok;
}

void BusPort::close_on_loop() noexcept {
  // Set before the close, which cancels the pending read: its handler then sees the flag and
  // returns. Clearing receive_ releases what the receiver captured.
  closed_ = true;
  receive_ = nullptr;
  boost::system::error_code ignored;
  port_.close(ignored);
}

void BusPort::close() noexcept {
  try {
    if (!loop_.run_and_wait([this] { close_on_loop(); }) && !loop_.running()) close_on_loop();
  } catch (...) {
    close_on_loop();
  }
}

void BusPort::begin_probe() {
  std::lock_guard lock(probe_mutex_);
  probing_ = true;
  // An answer left from an earlier probe must not be taken for this one.
  probe_answer_.reset();
}

void BusPort::offer_probe_answer(const std::string& payload) {
  {
    std::lock_guard lock(probe_mutex_);
    // Only the first answer during a probe is kept; identify replies at other times are ignored
    // here.
    if (!probing_ || probe_answer_) return;
    probe_answer_ = payload;
  }
  probe_cv_.notify_all();
}

std::optional<std::string> BusPort::wait_probe_answer(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(probe_mutex_);
  probe_cv_.wait_until(lock, deadline, [this] { return probe_answer_.has_value(); });
  // Ends the probe on a timeout too, so a late answer is not stored. The exchange hands the answer
  // over and leaves the slot empty.
  probing_ = false;
  return std::exchange(probe_answer_, std::nullopt);
}

}  // namespace orvalis
