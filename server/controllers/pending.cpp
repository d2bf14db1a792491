/*
 * Keeps the state that links a command sent to a controller with the reply that completes it. A
 * request stores a record, and the reply side matches it by controller id, in some cases by age
 * too, and takes out the task id or the next step. The search and the GPRS mailbox move through
 * stages: a call checks the current stage and advances it under the same lock, so no other thread
 * can act in between. Results are returned as copies, which may be out of date once the lock is
 * released.
 */
#include "controllers/pending.h"

#include <utility>

namespace orvalis {

// ---------------------------------------------------------------- PendingSetDvs

void PendingSetDvs::start(setdvs record, std::string new_ip) {
  // Both fields change under one hold, so a reply never pairs the new record with the old address.
  // An empty new_ip also discards an address left over from the previous write.
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
  SetDvsNewIp = std::move(new_ip);
}

std::optional<PendingSetDvs::Confirmed> PendingSetDvs::confirm(std::string_view mac, SteadyTime now) {
  std::lock_guard lock(mutex_);
  // A reply at exactly exptime is already too late. The record stays after a match, because the
  // replies to later steps are checked against the same mac and exptime.
  if (record_.mac != mac || record_.exptime <= now) return std::nullopt;
  Confirmed out{record_.guid, {}};
  // The steps go in the order the request listed them: the first one is the
  // text before the first "|", and removing it removes that text and its "|".
  if (const size_t bar = record_.params.find('|'); bar != std::string::npos) {
    // With params "A|B|" this confirmation returns "A" and leaves "B|", the next returns "B" and
    // leaves nothing, and one after that gets an empty next_step. Text without a "|" is not
    // returned as a step, so the last payload needs its bar too.
    out.next_step = record_.params.substr(0, bar);
    record_.params.erase(0, bar + 1);
  }
  return out;
}

std::optional<std::string> PendingSetDvs::refuse(std::string_view mac, SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (record_.mac != mac || record_.exptime <= now || record_.guid.empty()) return std::nullopt;
  // mac, guid and exptime stay, so a repeated refusal before exptime returns the same task id
  // again.
  record_.params.clear();
  return record_.guid;
}

std::optional<std::string> PendingSetDvs::take_new_ip(std::string_view mac) {
  std::lock_guard lock(mutex_);
  if (record_.mac != mac || SetDvsNewIp.empty()) return std::nullopt;
  // The exchange empties the address as it is read, so a repeated confirmation finds none.
  return std::exchange(SetDvsNewIp, {});
}

setdvs PendingSetDvs::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::string PendingSetDvs::new_ip() const {
  std::lock_guard lock(mutex_);
  return SetDvsNewIp;
}

// ---------------------------------------------------------------- PendingGetDvsFw

void PendingGetDvsFw::start(getdvsfw record) {
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
}

std::optional<std::string> PendingGetDvsFw::take(std::string_view mac) {
  std::lock_guard lock(mutex_);
  // An empty guid marks the record as free, so a query started without a task id is never matched.
  if (record_.guid.empty() || record_.mac != mac) return std::nullopt;
  // The guid has to be moved out before the record is reset, or it would be lost.
  std::string guid = std::move(record_.guid);
  record_ = {};
  return guid;
}

getdvsfw PendingGetDvsFw::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

// ---------------------------------------------------------------- ClearReenterList

void ClearReenterList::remove_at(size_t i) {
  // Removing index 0 of [a, b, c] leaves [c, b], so callers can't rely on the order. The last
  // entry skips the move, which would assign it to itself.
  if (i + 1 != list_.size()) list_[i] = std::move(list_.back());
  list_.pop_back();
}

void ClearReenterList::add(clearreenter entry) {
  std::lock_guard lock(ClearReenterLock);
  for (size_t i = list_.size(); i-- > 0;) {
    // An entry aged exactly 61 seconds goes too. The caller's entry is appended only after the
    // loop, so it can't remove itself.
    if (list_[i].mac == entry.mac || entry.time - list_[i].time >= kStale) remove_at(i);
  }
  list_.push_back(std::move(entry));
}

std::optional<std::string> ClearReenterList::take_confirmed(std::string_view mac, SteadyTime now) {
  std::lock_guard lock(ClearReenterLock);
  // Walking backwards, the entry moved into a removed one's place was visited
  // already.
  for (size_t i = list_.size(); i-- > 0;) {
    if (list_[i].mac != mac) continue;
    std::optional<std::string> guid;
    // An entry aged 60 seconds or more leaves guid unset: it is removed and the walk goes on. The
    // guid is moved out first because remove_at overwrites or destroys the entry.
    if (now - list_[i].time < kAnswerWindow) guid = std::move(list_[i].guid);
    remove_at(i);
    if (guid) return guid;
  }
  return std::nullopt;
}

std::vector<clearreenter> ClearReenterList::entries() const {
  std::lock_guard lock(ClearReenterLock);
  return list_;
}

// ---------------------------------------------------------------- BroadcastTasks

bool BroadcastTasks::begin(BroadcastKind kind, std::string task_id) {
  std::lock_guard lock(mutex_);
  std::string& id = slot(kind);
  // The stored id doubles as the running flag, so an empty task_id would leave the kind free for
  // another begin. The two kinds don't block each other.
  if (!id.empty()) return false;
  id = std::move(task_id);
  return true;
}

std::string BroadcastTasks::end(BroadcastKind kind) {
  std::lock_guard lock(mutex_);
  return std::exchange(slot(kind), {});
}

std::string BroadcastTasks::current(BroadcastKind kind) const {
  std::lock_guard lock(mutex_);
  return kind == BroadcastKind::Find ? find_ : change_;
}

// ---------------------------------------------------------------- SearchState

bool SearchState::begin(rsearchdvs search) {
  std::lock_guard lock(SharedStateLock);
  if (search_.search_device) return false;
  search_ = std::move(search);
  // The flag, count and result are set after the record is taken over, so values the caller left
  // in those fields have no effect.
  search_.search_device = true;
  search_.search_popytka = 0;
  search_.search_result.clear();
  SearchIdentifySent = false;
  return true;
}

// What searchabort, searchtimer and device_find leave behind: no search, and
// nothing that a late answer could match.
void SearchState::reset_locked() {
  // Call with SharedStateLock held. With the address and the searched id both empty,
  // count_clock_answer turns away any answer that carries an id. The task id, result and count are
  // left for the caller to settle.
  search_.search_device = false;
  search_.search_fromip.clear();
  search_.search_devicemac.clear();
  search_.search_deviceip.clear();
  search_.search_deviceport = DVS_DEFAULT_PORT;
}

void SearchState::abort() {
  std::lock_guard lock(SharedStateLock);
  reset_locked();
  search_.search_result.clear();
}

std::string SearchState::time_out() {
  std::lock_guard lock(SharedStateLock);
  reset_locked();
  search_.search_result.clear();
  // reset_locked keeps the task id, so it can still be taken here. A second timeout without a new
  // search returns an empty string.
  return std::exchange(search_.search_task, {});
}

SearchState::Found SearchState::found() const {
  std::lock_guard lock(SharedStateLock);
  return {search_, SearchReply};
}

void SearchState::finish() {
  std::lock_guard lock(SharedStateLock);
  reset_locked();
  search_.search_result = "done";
  search_.search_task.clear();
  search_.search_popytka = 0;
}

rsearchdvs SearchState::snapshot() const {
  std::lock_guard lock(SharedStateLock);
  return search_;
}

bool SearchState::identify_sent() const {
  std::lock_guard lock(SharedStateLock);
  return SearchIdentifySent;
}

std::optional<rsearchdvs> SearchState::count_clock_answer(std::string_view device_id,
                                                          std::string_view sender_ip) {
  std::lock_guard lock(SharedStateLock);
  if (!search_.search_deviceip.empty()) {
    if (sender_ip != search_.search_deviceip) return std::nullopt;
    // Once the first answer has replaced the address, the two fields differ, so a later answer
    // from the same address does not change the id.
    if (search_.search_devicemac == search_.search_deviceip) search_.search_devicemac = device_id;
  } else if (device_id != search_.search_devicemac) {
    return std::nullopt;
  }
  // The count steers the search: 1 leads to the identification request, identified or
  // status_report sets it to 3, and the next answer makes it 4, which means found. The copy is
  // taken after the increment, so the caller sees the number of its own answer.
  ++search_.search_popytka;
  return search_;
}

std::string SearchState::mark_identify_sent(SteadyTime now) {
  std::lock_guard lock(SharedStateLock);
  SearchIdentifySent = true;
  SearchIdentifyTime = now;
  // The search may have ended while the request was being sent; its result is then left alone.
  if (search_.search_device) search_.search_result = "clearing";
  return search_.search_task;
}

void SearchState::set_reply(std::string packet) {
  std::lock_guard lock(SharedStateLock);
  SearchReply = std::move(packet);
}

std::optional<rsearchdvs> SearchState::identified() {
  std::lock_guard lock(SharedStateLock);
  if (!search_.search_device || search_.search_popytka > 2) return std::nullopt;
  // Whether the count was 0, 1 or 2, the next clock answer becomes the fourth. A second
  // identification reply finds the count above 2 and does nothing.
  search_.search_popytka = 3;
  SearchIdentifySent = false;
  return search_;
}

SearchState::ReportCheck SearchState::status_report(std::string_view device_id, std::string_view status,
                                                    SteadyTime now) {
  std::lock_guard lock(SharedStateLock);
  if (!search_.search_device || search_.search_devicemac != device_id || !SearchIdentifySent) {
    return {};
  }
  // With the identification noted at 0 s, a "00" report at 39 s is held and one at 40 s moves the
  // search on, provided the count is at most 2. A report with another status is held however late
  // it comes.
  if (search_.search_popytka > 2 || now - SearchIdentifyTime < kReportRetry || status != "00") {
    return {ReportFate::Held, {}};
  }
  search_.search_popytka = 3;
  // With the flag down, further reports of this controller come back as NotSearched.
  SearchIdentifySent = false;
  return {ReportFate::Reprobed, search_};
}

// ---------------------------------------------------------------- GprsReplySlot

namespace {
constexpr std::string_view kGprsOk = "ok";
constexpr std::string_view kGprsError = "error";
}  // namespace

void GprsReplySlot::arm(std::string id) {
  std::lock_guard lock(mutex_);
  slot_ = std::move(id);
}

GprsReplySlot::Poll GprsReplySlot::poll(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Only this call turns "ok" into the doubled id, so a report that arrives before the next poll
  // is not taken by announced.
  if (slot_ == kGprsOk) {
    slot_ = std::string(id) + std::string(id);
    return {};
  }
  // A report is recognised by its length alone, so the doubled id must stay below 51 characters:
  // an id of 25 makes 50 and still fits. The report remains in the slot until it is cleared or
  // overwritten, so another poll returns it again.
  if (slot_.size() >= kReportSize) return {Wait::Announced, slot_};
  if (slot_ == kGprsError) return {Wait::Failed, {}};
  return {};
}

void GprsReplySlot::fail() {
  std::lock_guard lock(mutex_);
  slot_ = kGprsError;
}

void GprsReplySlot::clear() {
  std::lock_guard lock(mutex_);
  slot_.clear();
}

std::string GprsReplySlot::value() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

bool GprsReplySlot::identified(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  // Without the empty check, an empty id would equal a cleared slot and turn it into "ok".
  if (device_id.empty() || slot_ != device_id) return false;
  slot_ = kGprsOk;
  return true;
}

bool GprsReplySlot::announced(std::string_view device_id, std::string_view packet) {
  std::lock_guard lock(mutex_);
  // The length together with both ends proves that the slot is exactly the id twice: for "AB" only
  // "ABAB" passes.
  if (device_id.empty() || slot_.size() != 2 * device_id.size() || !slot_.starts_with(device_id) ||
      !slot_.ends_with(device_id)) {
    return false;
  }
  slot_ = packet;
  return true;
}

// ---------------------------------------------------------------- PendingSetStatus

namespace {
// The brackets keep ids apart: "(12)" is not found inside "(123)".
std::string set_status_entry(std::string_view id) { return "(" + std::string(id) + ")"; }
}  // namespace

void PendingSetStatus::add(std::string_view id) {
  std::lock_guard lock(PendingSetStatusLock);
  // Two commands for one id leave two entries, and a single remove drops both.
  entries_ += set_status_entry(id);
}

void PendingSetStatus::remove(std::string_view id) {
  const std::string entry = set_status_entry(id);
  std::lock_guard lock(PendingSetStatusLock);
  // After an erase the text that followed has moved to `at`, so the search resumes there and not
  // behind it.
  for (size_t at = entries_.find(entry); at != std::string::npos; at = entries_.find(entry, at)) {
    entries_.erase(at, entry.size());
  }
}

bool PendingSetStatus::contains(std::string_view id) const {
  const std::string entry = set_status_entry(id);
  std::lock_guard lock(PendingSetStatusLock);
  return entries_.find(entry) != std::string::npos;
}

// ---------------------------------------------------------------- FirmwareState

bool FirmwareState::begin(std::string device) {
  std::lock_guard lock(FirmwareLock);
  if (state_.FirmwareRunning) return false;
  // FirmwareAck is not reset here; it keeps its value until one of the ack setters changes it.
  state_.FirmwareRunning = true;
  state_.FirmwareDvs = std::move(device);
  state_.FirmwareResult.clear();
  state_.FirmwareProgress = 0;
  state_.FirmwareLastDvs.clear();
  return true;
}

void FirmwareState::finish(std::string result) {
  std::lock_guard lock(FirmwareLock);
  state_.FirmwareRunning = false;
  // Late replies of the device now fail from_upload_locked, while its id stays readable as
  // FirmwareLastDvs. The progress also stays where it was.
  state_.FirmwareLastDvs = std::exchange(state_.FirmwareDvs, {});
  state_.FirmwareResult = std::move(result);
}

void FirmwareState::set_progress(uint8_t percent) {
  std::lock_guard lock(FirmwareLock);
  state_.FirmwareProgress = percent;
}

void FirmwareState::set_ack(int32_t value) {
  std::lock_guard lock(FirmwareLock);
  state_.FirmwareAck = value;
}

int32_t FirmwareState::ack() const {
  std::lock_guard lock(FirmwareLock);
  return state_.FirmwareAck;
}

bool FirmwareState::running() const {
  std::lock_guard lock(FirmwareLock);
  return state_.FirmwareRunning;
}

FirmwareState::Snapshot FirmwareState::snapshot() const {
  std::lock_guard lock(FirmwareLock);
  return state_;
}

bool FirmwareState::set_ack_from(std::string_view device_id, int32_t value) {
  std::lock_guard lock(FirmwareLock);
  // Check and write share one hold, so finish can't fall between them and let a late reply change
  // the value. set_ack has no such check.
  if (!from_upload_locked(device_id)) return false;
  state_.FirmwareAck = value;
  return true;
}

// Raises whatever value is there: kAckWaiting (1) becomes 2, which equals kAckRefused.
bool FirmwareState::raise_ack_from(std::string_view device_id) {
  std::lock_guard lock(FirmwareLock);
  if (!from_upload_locked(device_id)) return false;
  // Wraps like the 32-bit counter it is, without overflowing a signed int.
  state_.FirmwareAck = static_cast<int32_t>(static_cast<uint32_t>(state_.FirmwareAck) + 1u);
  return true;
}

}  // namespace orvalis
