#pragma once
// The 50 slots of the upload workers (UpdateThreadPool) as far as the packet
// dispatcher meets them: which controller a slot's worker serves, the reply
// code it waits for (waitcom) and the answer the dispatcher leaves for it
// (waitflag), all under UpdatePoolLock together with UpdTPSection, the last
// check-point the synchronisation code passed (shown on the debug page:
// 1-19 dispatcher, 20-69 workers, 70-87 supervisor).
//
// The workers and their supervisor own what else a slot holds (the worker
// itself, its idle flag, its run); they come with the synchronisation
// subsystem and use the verbs below. UpdatePoolLock is a
// leaf: nothing else is taken while it is held, and it is never held across a
// send, a sleep or the database.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvalis {

inline constexpr size_t UPDATE_POOL_SIZE = 50;

// waitflag while a worker waits for an acknowledgement.
inline constexpr uint32_t WAITFLAG_NONE = 0;
inline constexpr uint32_t WAITFLAG_ACCEPTED = 1;
inline constexpr uint32_t WAITFLAG_REFUSED = 2;

// During an event download waitflag is the number of the next chunk awaited,
// and a chunk number takes two bytes. So the download's two outcomes lie
// above that range (their low byte keeps the controller-era values 240 + the
// store result and 255): a download of 240 chunks or more is not mistaken for
// a failed or finished one.
inline constexpr uint32_t WAITFLAG_CHUNK_FAILED = 0x10000 + 240;  // + the store result
inline constexpr uint32_t WAITFLAG_CHUNKS_DONE = 0x10000 + 255;

// The store result of a failed chunk, nothing for any other waitflag.
std::optional<uint8_t> chunk_store_failure(uint32_t waitflag);

struct UpdateSlot {
  bool used = false;    // holds a worker; the dispatcher passes empty slots by
  std::string dvs;      // device id of the controller served
  std::string waitcom;  // two upper-case hex digits; empty: waits for nothing
  uint32_t waitflag = WAITFLAG_NONE;

  bool operator==(const UpdateSlot&) const = default;
};

class UpdateSlots {
 public:
  // ---- the workers' and the supervisor's side

  // A worker for controller `dvs` takes slot `index` and starts its run.
  void occupy(size_t index, std::string dvs);
  // The slot holds no worker any more.
  void vacate(size_t index);
  // Step 1 of the handshake: wait for `code` from now on, nothing answered yet.
  void await(size_t index, std::string_view code, uint8_t checkpoint);
  // The answer so far.
  uint32_t waitflag(size_t index, uint8_t checkpoint);
  // Waits until the dispatcher leaves an answer other than `seen` in the
  // slot, `until` passes or a stop comes; true when the answer changed. The
  // dispatcher wakes the waiting worker as it writes, so an acknowledgement
  // is taken up as soon as it lands. A time already past only looks.
  bool wait_change(size_t index, uint32_t seen, std::chrono::steady_clock::time_point until,
                   const std::stop_token& stop);
  // The wait is over: waitcom is cleared, so late answers no longer land.
  void end_wait(size_t index, uint8_t checkpoint);

  // ---- the dispatcher's side

  // Sets `flag` in every slot that holds a worker of `dvs` waiting for `code`.
  // Answers how many slots it set.
  size_t acknowledge(std::string_view dvs, std::string_view code, uint32_t flag, uint8_t checkpoint);
  // The first slot whose worker of `dvs` waits for `code` with waitflag equal
  // to `chunk`.
  std::optional<size_t> chunk_waiter(std::string_view dvs, std::string_view code, uint32_t chunk,
                                     uint8_t checkpoint);
  // The outcome of a stored chunk for the slot chunk_waiter named, given only
  // while the slot still serves `dvs` and waits for `code`: between the two
  // calls the store ran without the lock, and the worker may have given up and
  // the slot passed to another controller.
  bool set_chunk_flag(size_t index, std::string_view dvs, std::string_view code, uint32_t flag,
                      uint8_t checkpoint);

  // ---- everybody

  void section(uint8_t checkpoint);
  uint8_t UpdTPSection() const;
  UpdateSlot slot(size_t index) const;

 private:
  mutable std::mutex UpdatePoolLock;
  std::array<UpdateSlot, UPDATE_POOL_SIZE> slots_;
  // One per slot, with UpdatePoolLock: its worker waits there for an answer.
  std::array<std::condition_variable_any, UPDATE_POOL_SIZE> answered_;
  uint8_t UpdTPSection_ = 0;
};

}  // namespace orvalis
