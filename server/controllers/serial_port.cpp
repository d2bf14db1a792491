/*
 * Runs a serial line as a non-blocking raw terminal with 8 data bits, no parity and one stop bit.
 * open sets the line up and notes the driver's error counters; after that a caller waits with
 * wait_readable and drains the input with read_waiting, which compares the counters again to
 * report line errors. The descriptor is the shared state: -1 means closed, and the calls then fail
 * instead of touching it.
 */
#include "controllers/serial_port.h"

#include "controllers/serial_speed.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace orvalis {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// B0 stands for "not in the table"; open then tries the rate as a custom speed.
speed_t speed_of(unsigned baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// The sum of the driver's line error counters; nothing when the driver keeps
// none.
bool error_counts(int fd, uint64_t& sum) {
  serial_icounter_struct c{};
  if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return false;
  sum = static_cast<uint64_t>(c.frame) + static_cast<uint64_t>(c.overrun) + static_cast<uint64_t>(c.parity) +
        static_cast<uint64_t>(c.brk) + static_cast<uint64_t>(c.buf_overrun);
  return true;
}

}  // namespace

std::filesystem::path com_port_device(int number, const std::filesystem::path& comdir) {
  std::error_code ec;
  // COM3 is comdir/COM3 if that exists, otherwise /dev/ttyS2. A link whose target is missing
  // counts as absent.
  const std::filesystem::path link = comdir / ("COM" + std::to_string(number));
  if (std::filesystem::exists(link, ec)) return link;
  return "/dev/ttyS" + std::to_string(number - 1);
}

SerialPort::SerialPort(unsigned baud) : baud_(baud) {}

SerialPort::~SerialPort() { close(); }

std::error_code SerialPort::open(const std::filesystem::path& device) {
  close();
  const speed_t speed = speed_of(baud_);
  // Only a rate of zero is refused here; another unlisted one, such as 31250, goes on to
  // set_custom_speed.
  if (speed == B0 && baud_ == 0) return std::make_error_code(std::errc::invalid_argument);
  // O_NONBLOCK keeps open from waiting for a carrier and lets read_waiting see EAGAIN once the
  // input is drained.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    // Saved first, because ::close may overwrite errno.
    const std::error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (speed != B0) {
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0 || (speed == B0 && set_custom_speed(fd, baud_) != 0)) {
    const std::error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  // Only what came in: bytes written before are the device's to read.
  ::tcflush(fd, TCIFLUSH);
  fd_ = fd;
  have_counts_ = error_counts(fd_, error_counts_);
  return {};
}

void SerialPort::close() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

std::error_code SerialPort::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  // One second for the whole write, however many pieces the driver takes it in. Success means the
  // driver has the bytes, not that they have left the line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return last_error();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return last_error();
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return std::make_error_code(std::errc::io_error);
  }
  return {};
}

bool SerialPort::wait_readable(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A negative limit would make poll wait without end, so it is raised to 0. Errors and hang-ups
  // also count as readable, which leaves it to read_waiting to report them.
  const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, limit.count())));
  return n > 0 && p.revents != 0;
}

std::error_code SerialPort::read_waiting(std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  uint8_t chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      bytes.insert(bytes.end(), chunk, chunk + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The input is drained, the normal way out of the loop. On the error returns below, bytes read
    // so far stay in the vector.
    if (n < 0 && errno == EAGAIN) break;
    // End of file on a terminal: the other side has gone.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    return last_error();
  }
  if (have_counts_) {
    uint64_t now = 0;
    // Any change in the sum spoils this read, though its bytes are kept. Storing the new sum
    // reports a burst once: 5 at open and 7 now is an error, 7 again next time is not.
    if (error_counts(fd_, now) && now != error_counts_) {
      error_counts_ = now;
      return std::make_error_code(std::errc::io_error);
    }
  }
  return {};
}

}  // namespace orvalis
