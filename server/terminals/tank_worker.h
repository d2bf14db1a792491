#pragma once
// The Tank family's worker (TTankExecThread's job): XML documents over HTTP
// with Basic authentication, one task per worker. Every task ends with a
// result: "ok" (with params where the command gives some), "process" reports
// while a full synchronisation runs, or "tank_error: " and the reason.
//
// A status other than 200, or no answer at all (500), is "connection not
// established (code:N)". The terminal address must be a dotted IPv4 address;
// any other text gets the same result with 500 and no request is made.
// Commands the terminal has no operation for end with "do not support".
// A photo that libjpeg cannot read is no photo ("photo not found").

#include <chrono>
#include <stop_token>

#include "terminals/family_threads.h"

namespace orvalis {

inline constexpr std::chrono::milliseconds kTankReadTimeout{3000};
inline constexpr std::chrono::milliseconds kTankWriteTimeout{9500};
inline constexpr std::chrono::milliseconds kTankSyncTimeout{5000};

class TankWorker : public TerminalWorker {
 public:
  void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) override;
};

}  // namespace orvalis
