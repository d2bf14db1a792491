#pragma once
// The Dahua family: TDahuaThread's share (the network library, loaded on an
// "initlib" task or automatically while FB_MIN row 'dahua' has act = 1) and
// TDahuaExecThread's job (one session to one terminal, one command).
//
// The family thread answers itself, without a worker:
//  - "initlib": "ok" once the library is loaded, else the load failure;
//  - a command the family does not know: "lib_error: command not supported";
//  - any command while the library is not loaded: the last load failure.
// Everything else goes to the pool. When the family thread ends, its workers
// have ended before the library is cleaned up and let go.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "terminals/dahua_sdk.h"
#include "terminals/family_threads.h"

namespace orvalis {

inline constexpr std::chrono::seconds kDahuaAutoLoadPeriod{20};
inline constexpr std::chrono::milliseconds kDahuaIdlePause{100};
inline constexpr std::chrono::milliseconds kDahuaRetryPause{100};
// The largest photo a terminal takes.
inline constexpr size_t kDahuaMaxPhoto = dahua_abi::FaceRecord::kBufferSize;

// A command the workers carry out.
bool is_dahua_command(std::string_view command);

class DahuaWorker final : public TerminalWorker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The library is looked for beside the program in `program_folder`.
  explicit DahuaWorker(std::filesystem::path program_folder,
                       Clock now = [] { return std::chrono::steady_clock::now(); });

  void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) override;

  void family_start(const TerminalServices& services, const TerminalFields& fields) override;
  bool family_answer(const TerminalJob& job, const TerminalServices& services) override;
  std::chrono::milliseconds idle_period() const override { return kDahuaIdlePause; }
  void family_idle(const TerminalServices& services, const TerminalFields& fields) override;
  void family_end(const TerminalServices& services) override;

  // The family thread's view; for its own thread and tests.
  bool loaded() const { return sdk_.loaded(); }
  bool auto_loading() const { return auto_load_; }

 private:
  const std::filesystem::path program_folder_;
  const Clock now_;
  DahuaSdk sdk_;
  bool auto_load_ = false;
  int last_load_ = -1;
  bool auto_attempted_ = false;
  std::chrono::steady_clock::time_point last_auto_{};
};

}  // namespace orvalis
