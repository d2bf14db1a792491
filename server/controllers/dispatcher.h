#pragma once
// The packet dispatcher. Every packet that reaches the service from a
// controller, by any path, ends up as a "packet|sender" entry of
// DvsPacketList; TUDPMainThread takes the entries out one at a time, in
// arrival order, and acts on each by its command code: events go to the
// journal, status packets to the device cache, acknowledgements and event
// chunks to the upload workers' slots, and replies to the operations that
// wait for them.
//
// The thread has a database connection of its own, opened at its start and
// again by the first handling that needs it after a failure closed it. Every
// call on it has a deadline (the service's call limits), and a failed connect
// is not tried again for DbConnections::reconnect_interval, so a stalled or
// lost database costs the packets a bounded wait, never the thread.
//
// Locks: each registry's lock is held only for its own short check or update,
// never across a database call or a send, and never two at once here (the
// senders take SendLock and then the device cache's lock inside).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/confirmations.h"
#include "controllers/device_cache.h"
#include "controllers/event_journal.h"
#include "controllers/pending.h"
#include "controllers/protocol/packet.h"
#include "controllers/update_slots.h"
#include "core/db_connections.h"
#include "core/fb.h"
#include "core/logs.h"
#include "core/service_thread.h"
#include "core/string_list.h"

namespace orvalis {

class ControllerLink;
class ZUDOZirove;

// The dispatcher's figures for the monitoring pages.
struct UdpStats {
  using Time = std::chrono::system_clock::time_point;

  int32_t UdpQueueSizeMax = 0;  // most entries left in DvsPacketList after taking one
  Time UdpQueueSizeMaxTime;
  int64_t UdpProcessed = 0;  // entries taken and handled
  int64_t UdpProcessTimeMax = 0;  // longest handling of one packet, ms
  Time UdpProcessTimeMaxAt;
  uint16_t UdpProcessTimeMaxCmd = 0;  // its command code
  int64_t UdpProcessTimeCma = 0;  // cumulative moving average of the handling time, ms

  bool operator==(const UdpStats&) const = default;
};

// UdpStats under UdpStatsLock.
class UdpStatistics {
 public:
  using Time = UdpStats::Time;

  // The two times start at `start`, the counters at 0.
  explicit UdpStatistics(Time start = std::chrono::system_clock::now());

  // `left` entries remained after one was taken.
  void queue_left(int32_t left, Time now);
  void count_processed();
  // One packet's handling took `elapsed_ms`.
  void handled(int64_t elapsed_ms, uint8_t code, Time now);

  UdpStats snapshot() const;

 private:
  mutable std::mutex UdpStatsLock;
  UdpStats stats_;
};

// What a handling learns of the packet in hand.
struct DispatchedPacket {
  std::string_view packet;     // the deciphered upper-case hex text
  std::string_view sender;     // the sender's IPv4 address as the entry gives it
  std::string_view device_id;  // 11-22, or 13-24 for a virtual pass
  uint8_t code = 0;
  bool known = false;  // the controller was in the device cache when the packet came
  // The dispatcher's own connection, for handlings that write.
  JournalDb& conn;
};

// A handling made elsewhere. It answers false when it stopped at one of its
// early checks (the controller is not in the cache, the packet is too short,
// a search reply came from the wrong address): the packet then stays out of
// the timing figures.
using PacketHandling = std::function<bool(const DispatchedPacket&)>;

// The handlings other parts of the link provide. An empty one does nothing
// with the packet.
struct DispatchHooks {
  // The passage confirmations: 08 virtual pass, CF confirmation request.
  PacketHandling virtual_pass;
  PacketHandling confirm_request;

  // Replies to pending operations: 0B 2B 4B 7B 8B, 1B, 3B 5B AB, 45,
  // A5 AD BF, DC, BB, DF, FD, and 0E sub 00 after the clock answer is noted
  // (the device search).
  PacketHandling pending_reply;
  // 0E sub 01, before the report is applied: true when the device search or
  // the GPRS registration mailbox took the report, which is then not applied.
  std::function<bool(const DispatchedPacket&)> status_report_taken;
};

// A getcomanswer request waiting for a controller's reply.
struct getcmansw {
  std::string clIP;  // the client's address: one slot per client, reused
  uint8_t cmnd = 0;  // the command code awaited
  std::string answ;  // the reply; empty while none came
  std::string mac;   // the controller
  std::chrono::steady_clock::time_point time;  // deadline
};

// ComAnswerSlots under ComAnswerLock. The list grows by one slot per client
// address and is never shrunk.
class ComAnswerSlots {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // The client's slot waits for `cmnd` from `mac` until `deadline`, with no
  // reply yet.
  void arm(std::string_view clIP, uint8_t cmnd, std::string mac, Time deadline);
  // The reply in the client's slot; empty while none came (or no slot).
  std::string answer(std::string_view clIP) const;
  // The dispatcher: the first slot that waits for `cmnd` from `mac`, has no
  // reply yet and whose deadline lies after `now` takes `packet`. False when
  // none did.
  bool fill(std::string_view mac, uint8_t cmnd, std::string_view packet, Time now);

 private:
  mutable std::mutex ComAnswerLock;
  std::vector<getcmansw> slots_;
};

// What the dispatcher shares with the rest of the service. It is made before
// the service starts and outlives the service's threads.
struct DispatcherShared {
  UpdateSlots UpdateThreadPool;
  UdpStatistics stats;
  ComAnswerSlots com_answer_slots;
  PendingOperations pending;
  ConfirmHashes confirm_hashes;
  VirtualKeys virtual_keys;
};

struct DispatcherContext {
  Logs& logs;
  StringList& DvsPacketList;
  DeviceCache& cache;
  UpdateSlots& UpdateThreadPool;
  UdpStatistics& stats;
  ComAnswerSlots& com_answer_slots;
  // A new connection to the main database under DBConnectLock, or a throw
  // (the failure is logged there). Empty: every handling that needs the
  // database fails.
  ThreadConnection::Connect connect;
  // Lets the connection go under DBConnectLock. Empty: it is just closed.
  ThreadConnection::Release release = {};
  // After a failed connect, the next is tried no sooner (on `steady`).
  std::chrono::milliseconds connect_retry = DbConnections::reconnect_interval;
  // send_to_dvs under SendLock, forcing UDP: the clock setting a status
  // report asks for. Empty: nothing is sent.
  std::function<void(std::string_view device_id, std::string_view payload)> send_forced_udp = {};
  DispatchHooks hooks = {};
  // Wall clock (lpack_lb3, the figures' times, network.log), and the clock
  // that measures the handling times.
  LocalClock clock = {};
  std::function<std::chrono::steady_clock::time_point()> steady = [] {
    return std::chrono::steady_clock::now();
  };
};

class PacketDispatcher {
 public:
  explicit PacketDispatcher(DispatcherContext ctx);
  ~PacketDispatcher();
  PacketDispatcher(const PacketDispatcher&) = delete;
  PacketDispatcher& operator=(const PacketDispatcher&) = delete;

  // Opens the own connection; a failure leaves it closed for the first
  // handling that writes to open.
  void connect();
  void disconnect();
  bool connected() const { return udptdb_.connected(); }
  // Any thread, for the stop: the database call in flight fails at once and
  // the connection is not opened again.
  void interrupt() noexcept { udptdb_.interrupt(); }

  // Takes the first entry of DvsPacketList, waiting up to `limit` for one,
  // and handles it. False when there was none.
  bool take_one(std::stop_token stop, std::chrono::milliseconds limit);

  // Handles one "packet|sender" entry. Never throws: a failure drops the
  // packet.
  void dispatch(std::string_view entry) noexcept;

 private:
  // The handling of the packet; false when it stopped at an early check.
  bool handle(const DispatchedPacket& p);
  bool new_event(const DispatchedPacket& p);
  bool event_chunk(const DispatchedPacket& p);
  bool upload_ack(const DispatchedPacket& p);
  bool status(const DispatchedPacket& p);
  // Commits the open batch, then raises what its pushes reported.
  void commit_batch();
  void raise_reported();

  DispatcherContext ctx_;
  ThreadConnection udptdb_;
  JournalDb conn_;
  EventBatch batch_;
  // last_evn_id_dvs of the pushes in the open batch, per controller.
  std::map<std::string, int64_t, std::less<>> reported_;
};

class TUDPMainThread final : public ServiceThread {
 public:
  explicit TUDPMainThread(DispatcherContext ctx);
  ~TUDPMainThread() override;

 protected:
  void Execute(std::stop_token stop) override;

 private:
  Logs& logs_;
  PacketDispatcher dispatcher_;
};

// The dispatcher thread of the running service: its connection through the
// service's connection factory, the cache and sender of `link`, and the
// replies to pending operations on `shared`; `device_find` registers the
// controller a search found (on the main loop, waited for); `passages` takes
// the CF and 08 packets (none: they have no handling).
std::unique_ptr<TUDPMainThread> make_udp_main_thread(ZUDOZirove& service, ControllerLink& link,
                                                     DispatcherShared& shared,
                                                     std::function<void()> device_find = {},
                                                     PassageConfirmations* passages = nullptr);

}  // namespace orvalis
