/*
 * Keeps a fixed pool of slots in which one thread waits for an answer that another thread reports.
 * A waiter takes a slot with occupy, names the expected code with await, sleeps in wait_change
 * until the flag differs, then calls end_wait and vacate. The answering side finds slots by dvs
 * and code and sets their flag through acknowledge or set_chunk_flag, which wake the waiter.
 * UpdatePoolLock guards the slots and the last checkpoint passed in.
 */
#include "controllers/update_slots.h"

#include <stdexcept>
#include <utility>

namespace orvalis {

// The failure code is the offset into the range: WAITFLAG_CHUNK_FAILED + 3 gives 3. The upper
// bound itself is not a failure.
std::optional<uint8_t> chunk_store_failure(uint32_t waitflag) {
  if (waitflag < WAITFLAG_CHUNK_FAILED || waitflag >= WAITFLAG_CHUNKS_DONE) return std::nullopt;
  return static_cast<uint8_t>(waitflag - WAITFLAG_CHUNK_FAILED);
}

namespace {

void check_index(size_t index) {
  if (index >= UPDATE_POOL_SIZE) throw std::out_of_range("no update slot " + std::to_string(index));
}

}  // namespace

// Overwrites the slot whatever it held, so no old code or flag survives; picking a free index is
// up to the caller.
void UpdateSlots::occupy(size_t index, std::string dvs) {
  check_index(index);
  std::lock_guard lock(UpdatePoolLock);
  UpdateSlot& s = slots_[index];
  s = UpdateSlot{};
  s.used = true;
  s.dvs = std::move(dvs);
}

void UpdateSlots::vacate(size_t index) {
  check_index(index);
  std::lock_guard lock(UpdatePoolLock);
  slots_[index] = UpdateSlot{};
}

// Call this before the request goes out: an earlier answer would match no slot, or its flag would
// be reset here.
void UpdateSlots::await(size_t index, std::string_view code, uint8_t checkpoint) {
  check_index(index);
  std::lock_guard lock(UpdatePoolLock);
  UpdTPSection_ = checkpoint;
  slots_[index].waitcom = std::string(code);
  slots_[index].waitflag = WAITFLAG_NONE;
}

uint32_t UpdateSlots::waitflag(size_t index, uint8_t checkpoint) {
  check_index(index);
  std::lock_guard lock(UpdatePoolLock);
  UpdTPSection_ = checkpoint;
  return slots_[index].waitflag;
}

// `seen` is the flag the caller last read. The condition is tested before sleeping, so a change
// made between that read and this call returns true at once. A deadline already past only tests
// the flag, and a stop ends the wait with the same test. Setting the flag to the value already
// seen does not count as a change.
bool UpdateSlots::wait_change(size_t index, uint32_t seen, std::chrono::steady_clock::time_point until,
                              const std::stop_token& stop) {
  check_index(index);
  std::unique_lock lock(UpdatePoolLock);
  const auto changed = [&] { return slots_[index].waitflag != seen; };
  if (until <= std::chrono::steady_clock::now()) return changed();
  return answered_[index].wait_until(lock, stop, until, changed);
}

// With the code cleared, a late answer no longer matches; the flag stays readable.
void UpdateSlots::end_wait(size_t index, uint8_t checkpoint) {
  check_index(index);
  std::lock_guard lock(UpdatePoolLock);
  UpdTPSection_ = checkpoint;
  slots_[index].waitcom.clear();
}

// Several slots may wait for the same answer and all of them get the flag; 0 means that none did.
size_t UpdateSlots::acknowledge(std::string_view dvs, std::string_view code, uint32_t flag,
                                uint8_t checkpoint) {
  std::lock_guard lock(UpdatePoolLock);
  UpdTPSection_ = checkpoint;
  size_t set = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    UpdateSlot& s = slots_[i];
    if (s.used && s.dvs == dvs && s.waitcom == code) {
      s.waitflag = flag;
      answered_[i].notify_all();
      ++set;
    }
  }
  return set;
}

// While chunks are awaited the flag holds a chunk number, so a chunk other than the expected one
// finds no slot.
std::optional<size_t> UpdateSlots::chunk_waiter(std::string_view dvs, std::string_view code,
                                                uint32_t chunk, uint8_t checkpoint) {
  std::lock_guard lock(UpdatePoolLock);
  UpdTPSection_ = checkpoint;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const UpdateSlot& s = slots_[i];
    if (s.used && s.dvs == dvs && s.waitcom == code && s.waitflag == chunk) return i;
  }
  return std::nullopt;
}

bool UpdateSlots::set_chunk_flag(size_t index, std::string_view dvs, std::string_view code,
                                 uint32_t flag, uint8_t checkpoint) {
  check_index(index);
  std::lock_guard lock(UpdatePoolLock);
  UpdTPSection_ = checkpoint;
  UpdateSlot& s = slots_[index];
  // Checked again because the lock was free since chunk_waiter gave the index, and the slot may
  // have changed hands.
  if (!s.used || s.dvs != dvs || s.waitcom != code) return false;
  s.waitflag = flag;
  answered_[index].notify_all();
  return true;
}

void UpdateSlots::section(uint8_t checkpoint) {
  std::lock_guard lock(UpdatePoolLock);
  UpdTPSection_ = checkpoint;
}

uint8_t UpdateSlots::UpdTPSection() const {
  std::lock_guard lock(UpdatePoolLock);
  return UpdTPSection_;
}

// Returns a copy, which may be out of date once the lock is released.
UpdateSlot UpdateSlots::slot(size_t index) const {
  check_index(index);
  std::lock_guard lock(UpdatePoolLock);
  return slots_[index];
}

}  // namespace orvalis
