#pragma once
// Memory of a running program, for tests that bound it under attack: its
// resident size and the peak so far, a watch over an attack, and a start that
// keeps the address sanitizer from holding freed memory back, which would
// count as the program's own.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "orvalis_process.h"

namespace orvalis::testing {

// Resident memory of a process and its peak so far, in KiB.
struct Memory {
  long rss_kib = 0;   // VmRSS
  long peak_kib = 0;  // VmHWM
};

inline Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    words >> key >> value;
    if (key == "VmRSS:") m.rss_kib = value;
    if (key == "VmHWM:") m.peak_kib = value;
  }
  return m;
}

// What an attack may add to the program's resident memory; ThreadSanitizer
// keeps shadow memory besides.
#if defined(__SANITIZE_THREAD__)
inline constexpr long kAttackGrowthBoundKib = 2 * 64 * 1024;
#else
inline constexpr long kAttackGrowthBoundKib = 64 * 1024;
#endif

// Watches a program's memory from its construction, when the attack
// begins, until stop(), sampling every 50 ms.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid)
      : pid_(pid), before_(memory_of(pid)), highest_kib_(before_.rss_kib), sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            highest_kib_ = std::max(highest_kib_.load(), memory_of(pid_).rss_kib);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // Stops watching, prints the figures, and gives the growth in KiB: the
  // peak of the whole run (start-up included) less what the program held
  // when the watch began.
  long stop() {
    sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
    const Memory after = memory_of(pid_);
    std::printf("service memory (KiB): %ld before the attack (peak so far %ld), %ld at most during it (peak %ld), "
                "%ld after\n",
                before_.rss_kib, before_.peak_kib, highest_kib_.load(), after.peak_kib, after.rss_kib);
    return std::max(after.peak_kib, highest_kib_.load()) - before_.rss_kib;
  }

 private:
  const pid_t pid_;
  const Memory before_;
  std::atomic<long> highest_kib_;
  std::jthread sampler_;  // last: it uses the members above
};

// Starts `program` with a small quarantine of freed memory when it is built
// with the address sanitizer; the test's own environment stays as it was.
inline void start_for_memory_figures(OrvalisProcess& program) {
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string saved = options ? options : "";
  ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
  program.start();
  if (options) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
}

}  // namespace orvalis::testing
