#pragma once
// A log line that outside input can repeat at will (a flood of datagrams, a
// full queue) is written at most once a period; the occurrences in between
// are counted, and the next line says how many it stands for. Not
// thread-safe: its owner serialises the calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace orvalis {

class LogThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LogThrottle(std::chrono::steady_clock::duration period = std::chrono::seconds(1),
                       Clock clock = [] { return std::chrono::steady_clock::now(); })
      : period_(period), clock_(std::move(clock)) {}

  // `n` more occurrences. When a line is due: the occurrences it stands for
  // (these and the ones held back since the last line); nothing otherwise.
  std::optional<uint64_t> occurred(uint64_t n = 1) {
    held_ += n;
    return due();
  }

  // A line for the occurrences held back, once the period since the last
  // line has passed; nothing when none are held back or it has not.
  std::optional<uint64_t> due() {
    if (held_ == 0) return std::nullopt;
    const auto now = clock_();
    if (last_ && now - *last_ < period_) return std::nullopt;
    last_ = now;
    const uint64_t n = held_;
    held_ = 0;
    return n;
  }

 private:
  const std::chrono::steady_clock::duration period_;
  const Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t held_ = 0;
};

}  // namespace orvalis
