#pragma once
// Operations that send a command to a controller and wait for its reply to
// change something: the records the requests leave behind and the packet
// dispatcher matches the replies against.
//
// Each record is one small class holding its data and its own mutex. Every
// verb is a single hold of that mutex, taken for one read, check or update
// and never across a send, a task update or another lock: the mutexes are
// leaves. The requests write a record before they send its command, so a
// reply never arrives before the record it completes.
//
// Times that only measure how long ago something happened are steady-clock
// points, given by the caller so that tests choose them.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/device_cache.h"

namespace orvalis {

using SteadyTime = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------- settings write

// The one multi-step settings write that may run.
struct setdvs {
  std::string mac;      // controller id
  std::string guid;     // task id
  SteadyTime exptime;   // replies from then on are ignored
  std::string params;   // payloads of the steps still to send, each followed by "|"
};

class PendingSetDvs {
 public:
  static constexpr std::chrono::milliseconds kLifetime{20000};

  // A new write replaces the pending one; `new_ip` (SetDvsNewIp, empty for
  // none) is applied to the cache on the first step's confirmation.
  void start(setdvs record, std::string new_ip);

  struct Confirmed {
    std::string guid;
    std::string next_step;  // taken off params; empty when none is left
  };
  // An accepted reply of `mac` before exptime.
  std::optional<Confirmed> confirm(std::string_view mac, SteadyTime now);
  // A refused reply of `mac` before exptime, for a write with a task: its
  // task id. The steps not yet sent are dropped, so that a later accepted
  // reply of the controller sends none of them.
  std::optional<std::string> refuse(std::string_view mac, SteadyTime now);
  // SetDvsNewIp, taken, when the pending write is `mac`'s and has one.
  std::optional<std::string> take_new_ip(std::string_view mac);

  setdvs record() const;
  std::string new_ip() const;

 private:
  mutable std::mutex mutex_;
  setdvs record_;
  std::string SetDvsNewIp;
};

// ---------------------------------------------------------------- firmware version query

struct getdvsfw {
  std::string mac;
  std::string guid;
};

// The one firmware version query that may run.
class PendingGetDvsFw {
 public:
  void start(getdvsfw record);  // replaces the pending one
  // The task id when a query of `mac` is pending; the record is emptied.
  std::optional<std::string> take(std::string_view mac);
  getdvsfw record() const;

 private:
  mutable std::mutex mutex_;
  getdvsfw record_;
};

// ---------------------------------------------------------------- re-entry list clearing

struct clearreenter {
  std::string mac;
  std::string guid;
  SteadyTime time;  // when the request was made
};

// ClearReenterList under ClearReenterLock. Removing an entry moves the last
// one into its place.
class ClearReenterList {
 public:
  // Entries this old or older are dropped by the next request.
  static constexpr std::chrono::seconds kStale{61};
  // A confirmation completes only a request younger than this.
  static constexpr std::chrono::seconds kAnswerWindow{60};

  // A request (entry.time is now): every entry of the same controller and
  // every stale one go, walking from the last to the first; then the entry is
  // appended.
  void add(clearreenter entry);
  // A confirmation from `mac`: walking from the last entry to the first, the
  // entries of `mac` are removed until one younger than kAnswerWindow was
  // found; its task id. Nothing when none was.
  std::optional<std::string> take_confirmed(std::string_view mac, SteadyTime now);

  std::vector<clearreenter> entries() const;

 private:
  void remove_at(size_t i);

  mutable std::mutex ClearReenterLock;
  std::vector<clearreenter> list_;
};

// ---------------------------------------------------------------- broadcast collections

enum class BroadcastKind { Find, Change };

// BroadcastFindTask and BroadcastChangeTask: the task ids of the running
// collections, empty when none runs.
class BroadcastTasks {
 public:
  // Starts a collection; false, changing nothing, while one of the kind runs.
  bool begin(BroadcastKind kind, std::string task_id);
  // The timer ends the collection: its task id, taken ("" when none ran).
  std::string end(BroadcastKind kind);
  std::string current(BroadcastKind kind) const;

 private:
  std::string& slot(BroadcastKind kind) { return kind == BroadcastKind::Find ? find_ : change_; }

  mutable std::mutex mutex_;
  std::string find_;
  std::string change_;
};

// ---------------------------------------------------------------- device search

// The one device search that may run.
struct rsearchdvs {
  bool search_device = false;        // a search runs
  std::string search_fromip;         // client that started it
  std::string search_devicemac;      // id searched for (by address: the address until the first answer)
  std::string search_deviceip;       // address searched; empty for a search by id
  uint16_t search_deviceport = DVS_DEFAULT_PORT;
  uint8_t search_popytka = 0;        // answers of the searched controller counted
  bool search_remote = false;        // through the TCP gateways
  std::string search_result;         // progress for the client
  std::string search_task;           // task id

  bool operator==(const rsearchdvs&) const = default;
};

// SearchState with SearchIdentifySent, SearchIdentifyTime and SearchReply,
// under SharedStateLock.
class SearchState {
 public:
  static constexpr std::chrono::seconds kReportRetry{40};

  // search, search_r, search_ip: takes the record (counting from 0, no result
  // yet, no identification sent) unless a search runs; false then, changing
  // nothing.
  bool begin(rsearchdvs search);
  // searchabort.
  void abort();
  // searchtimer: the search ends; its task id, taken.
  std::string time_out();

  // device_find: the search and the found controller's status reply, copied;
  // then `finish` once it is registered.
  struct Found {
    rsearchdvs search;
    std::string SearchReply;
  };
  Found found() const;
  void finish();

  rsearchdvs snapshot() const;
  bool identify_sent() const;

  // ---- the dispatcher's steps

  // An answer to a clock setting from `device_id` at `sender_ip`. Nothing
  // when it is not the searched controller's: for a search by address one
  // from that address (whose id then replaces the address as the searched
  // id), otherwise one from the searched id. Else the count is raised by one
  // and the search returned as it is then.
  std::optional<rsearchdvs> count_clock_answer(std::string_view device_id, std::string_view sender_ip);
  // The identification request went out: noted with its time, and a running
  // search shows "clearing". The search's task id.
  std::string mark_identify_sent(SteadyTime now);
  void set_reply(std::string packet);  // SearchReply
  // An identification reply while the search runs and has counted at most
  // two answers: the count becomes 3 and the identification is no longer
  // awaited. The search, to be probed again.
  std::optional<rsearchdvs> identified();

  enum class ReportFate {
    NotSearched,  // not the controller being identified: the report applies
    Held,         // not applied, nothing else
    Reprobed,     // not applied; the search goes on as after an identification reply
  };
  struct ReportCheck {
    ReportFate fate = ReportFate::NotSearched;
    rsearchdvs search;  // for Reprobed
  };
  // A status report of `device_id` with status byte `status`.
  ReportCheck status_report(std::string_view device_id, std::string_view status, SteadyTime now);

 private:
  void reset_locked();

  mutable std::mutex SharedStateLock;
  rsearchdvs search_;
  bool SearchIdentifySent = false;
  SteadyTime SearchIdentifyTime{};
  std::string SearchReply;
};

// ---------------------------------------------------------------- addgprs mailbox

// GprsReplySlot: the request arms it with the id, the identification reply
// turns it into "ok", the request then expects the id twice, and the
// controller's next status report replaces that with the report itself.
class GprsReplySlot {
 public:
  // Shortest text that is a status report rather than a mark.
  static constexpr size_t kReportSize = 51;

  void arm(std::string id);
  enum class Wait { Pending, Announced, Failed };
  struct Poll {
    Wait state = Wait::Pending;
    std::string packet;  // for Announced
  };
  // One look by the waiting request for `id`: "ok" is turned into the id
  // twice; a report is handed over; "error" fails.
  Poll poll(std::string_view id);
  void fail();   // "error": the wait ends at once
  void clear();
  std::string value() const;

  // ---- the dispatcher's steps
  // An identification reply of `device_id` that the slot waits for: "ok".
  bool identified(std::string_view device_id);
  // A status report of `device_id` while the slot holds the id twice: the
  // packet goes into the slot.
  bool announced(std::string_view device_id, std::string_view packet);

 private:
  mutable std::mutex mutex_;
  std::string slot_;
};

// ---------------------------------------------------------------- set-status confirmations

// PendingSetStatus under PendingSetStatusLock: "(" + id + ")" for each
// set-status command waiting for its confirmation.
class PendingSetStatus {
 public:
  void add(std::string_view id);
  // Every entry of `id`.
  void remove(std::string_view id);
  bool contains(std::string_view id) const;

 private:
  mutable std::mutex PendingSetStatusLock;
  std::string entries_;
};

// ---------------------------------------------------------------- firmware upload

// The state of the one firmware upload under FirmwareLock.
class FirmwareState {
 public:
  // FirmwareAck values.
  static constexpr int32_t kAckAccepted = 0;
  static constexpr int32_t kAckWaiting = 1;
  static constexpr int32_t kAckRefused = 2;
  static constexpr int32_t kAckRestarted = -1;

  struct Snapshot {
    bool FirmwareRunning = false;
    std::string FirmwareDvs;
    std::string FirmwareLastDvs;
    uint8_t FirmwareProgress = 0;
    std::string FirmwareResult;
    int32_t FirmwareAck = 0;
    bool operator==(const Snapshot&) const = default;
  };

  // An upload to `device` starts: false, changing nothing, while one runs
  // (two uploads would take each other's acknowledgements).
  bool begin(std::string device);
  // The upload ends with `result` (empty: success).
  void finish(std::string result);
  void set_progress(uint8_t percent);
  void set_ack(int32_t value);
  int32_t ack() const;
  bool running() const;
  Snapshot snapshot() const;

  // ---- the dispatcher's steps. Only the controller being written changes
  // the acknowledgement state, and only while the upload runs: a reply of any
  // other controller would acknowledge a block it never got. False when the
  // reply was not taken.
  bool set_ack_from(std::string_view device_id, int32_t value);
  bool raise_ack_from(std::string_view device_id);  // one more

 private:
  bool from_upload_locked(std::string_view device_id) const {
    return state_.FirmwareRunning && state_.FirmwareDvs == device_id;
  }

  mutable std::mutex FirmwareLock;
  Snapshot state_;
};

// ---------------------------------------------------------------- all of them

// The service's pending operations, shared by the JSON API, the timers, the
// firmware writer, the set-status threads and the packet dispatcher.
struct PendingOperations {
  PendingSetDvs set_dvs;
  PendingGetDvsFw get_dvs_fw;
  ClearReenterList clear_reenter;
  BroadcastTasks broadcasts;
  SearchState search;
  GprsReplySlot gprs_reply;
  PendingSetStatus set_status;
  FirmwareState firmware;
};

}  // namespace orvalis
