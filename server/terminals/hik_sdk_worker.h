#pragma once
// The worker of the Hikvision family when the service speaks to the
// terminals through the vendor's network library ([hikvision] hcnetsdk=1).
// The family thread (THikvisionThread) runs one task at a time; each task
// logs in to its terminal, does its work and logs out, also when it fails.
//
// The library is loaded by an initlib task, or by the worker itself between
// turns (at most once every 20 s) while the module switch of FB_MIN
// ('hikvision', act 1) is on or an initlib has succeeded. Until it is loaded,
// every other task completes with the text of the last load result.
//
// Remote configurations report through a callback on the library's threads
// into the worker's mailbox; the worker polls the mailbox every 10 ms up to
// the exchange's time-out. A stop ends every wait at once; the task then
// completes with "lib_error: server terminated", its remote configuration
// stopped and its terminal logged out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/service_thread.h"
#include "terminals/family_threads.h"
#include "terminals/hik_sdk_library.h"
#include "terminals/hik_sdk_records.h"

namespace orvalis {

struct HikSdkClocks {
  ThreadClock steady{};  // the waits and the automatic load
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

class HikSdkWorker : public TerminalWorker {
 public:
  static constexpr std::chrono::seconds kAutoLoadInterval{20};
  using Clocks = HikSdkClocks;

  explicit HikSdkWorker(const std::filesystem::path& program_folder, Clocks clocks = {});

  void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) override;
  // Reads the module switch (auto-load), forgetting the state of a former run.
  void family_start(const TerminalServices& services, const TerminalFields& fields) override;
  // The automatic load, when due.
  void family_idle(const TerminalServices& services, const TerminalFields& fields) override;
  // Cleanup and release of the library.
  void family_end(const TerminalServices& services) override;
  std::chrono::milliseconds idle_period() const override { return std::chrono::milliseconds(100); }

  bool loaded() const { return library_.loaded(); }
  int32_t last_load_result() const { return last_result_; }

 private:
  friend class HikTask;

  HikSdkLibrary library_;
  HikMailbox mailbox_;
  const Clocks clocks_;
  bool auto_load_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_{};
  int32_t last_result_ = HikSdkLibrary::kNeverTried;
};

}  // namespace orvalis
