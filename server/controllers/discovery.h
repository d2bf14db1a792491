#pragma once
// Finding and registering new controllers: the device search's end (the
// found controller written to FB_DVS and loaded into the cache, or the search
// timer's "timeout"), the registration of a controller from its status
// packet, the broadcasts of client-built packets whose replies two timers
// collect into tasks, and the deletion of every key of one controller.
//
// The timers run on the main loop, and so does device_find (the dispatcher
// waits for it there). Everything else may be called from any thread.
//
// Locks: the search record's and the broadcast ids' locks, the task
// registry's and the device cache's are each held for one short step, never
// together and never across a send or a database call. SendLock is taken
// around each send only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/device_cache.h"
#include "controllers/pending.h"
#include "controllers/sender.h"
#include "core/build_config.h"
#include "core/fb.h"
#include "core/logs.h"
#include "core/main_loop.h"
#include "core/tasks.h"

namespace orvalis {

// ---------------------------------------------------------------- the FB_DVS row

// The values of a new controller's FB_DVS row that are not fixed.
struct NewDvsRow {
  std::string id;
  uint8_t stat = 0, vtype = 0, vor = 0, vbt = 0, vgk = 0, vbk = 0, wint = 0, vti = 0, vto = 0, vtc = 0;
  std::string ip;  // 8 hex digits, or empty
  bool remote = false;
  uint8_t nmode = 0;
  uint16_t port = DVS_DEFAULT_PORT;
};

// The row of controller `id` with the settings its status packet reports
// (the bytes at characters 25, 27, 29, 31, 33, 35, 37, 41, 43, 45); nothing
// when the packet is too short for them or they are not hex.
std::optional<NewDvsRow> new_dvs_row(std::string_view status_packet, std::string id);

// Inserts the row in a transaction of its own. Throws DbError (the id is
// taken, the database is gone).
void insert_new_dvs(Attachment& db, const NewDvsRow& row);

// The FB_DVS port of a controller found at an address: its port when it is
// 3000 or above, else the controllers' default.
uint16_t found_dvs_port(uint16_t search_port);

// ---------------------------------------------------------------- client-built broadcasts

// The longest UDP payload one Ethernet frame of 1514 bytes carries (no VLAN
// tag, no IP options): the raw copy of a broadcast must fit in one.
inline constexpr size_t kMaxFramedBytes = 1514 - 14 - 20 - 8;

// A broadcast payload a client hands in goes out only when it is hex of
// whole bytes and both its framed and its enciphered packet fit in one
// Ethernet frame.
bool broadcast_payload_fits(std::string_view payload_hex, const PacketKey& key);

// ---------------------------------------------------------------- the discovery

// Sends one framed packet as a raw Ethernet frame on every usable adapter:
// destination MAC (12 hex digits), destination IPv4 (12 decimal digits), the
// framed packet as hex, the UDP port.
using RawCopySend = std::function<void(std::string_view dst_mac_hex12, std::string_view dst_ip_digits12,
                                       std::string_view framed_packet_hex, uint16_t port)>;

// The raw copies through the link's sender (the caller holds SendLock).
RawCopySend raw_copies_through(Sender& sender);

struct DiscoveryDeps {
  MainLoop& loop;
  PendingOperations& pending;
  DeviceCache& cache;
  GatewayDvsList& gateways;
  TaskRegistry& tasks;
  Logs& logs;
  std::mutex& SendLock;
  Sender& sender;
  CipherSetting cipher;
  std::string builtin_key_a = std::string(build::builtin_key_a);
  // A private connection to the main database for the caller named by the
  // tag, or nullptr (the reason is logged there); and its release.
  std::function<std::unique_ptr<Attachment>(std::string_view tag)> make_db1;
  std::function<void(std::unique_ptr<Attachment>)> release = {};
  // The raw copies of a broadcast. Empty: none are sent.
  RawCopySend send_raw_to_all_adapters = {};
  // How long a search may take before it ends with "timeout".
  std::chrono::milliseconds search_limit{60000};
  // Where broadcasts and the raw copies go: the port, and the address that
  // the digits 255255255255 stand for (the whole local segment).
  uint16_t controller_port = DVS_DEFAULT_PORT;
  std::string whole_segment_address = "255.255.255.255";
  // The pause between a search's cipher command and its first probe.
  std::function<void(std::chrono::milliseconds)> pause = {};
  LocalClock clock = {};
};

class Discovery {
 public:
  static constexpr std::chrono::milliseconds kProbePause{10};
  // The collecting time of a broadcast whose seconds are not a number.
  static constexpr std::chrono::seconds kDefaultCollecting{10};
  // Virtual controllers are numbered 01 to FF.
  static constexpr int kMaxVirtual = 255;

  explicit Discovery(DiscoveryDeps deps);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // ---- the device search

  // Starts `search` unless one runs (false then, nothing changed): the search
  // timer counts from now.
  bool start_search(rsearchdvs search);
  // The first probe of a search by id: the status command with the clock,
  // to the controller by whatever path it has, or to every gateway.
  void probe_id(std::string_view id, bool to_all_gateways);
  // The first probes of a search by address: the cipher command in the form
  // opposite to the service's setting, then the status command with the
  // clock.
  void probe_address(std::string_view ip, uint16_t port);
  // searchabort: the search ends; its task keeps what it has.
  void abort_search();

  // The searched controller has answered four times (on the main loop): it
  // is written to FB_DVS and loaded into the cache, and its task completes
  // with "done". A database failure is logged and ends the search at once,
  // its task with "error".
  void device_find();
  // device_find run on the main loop, waited for.
  void device_find_on_loop();
  // searchtimer: the search ends, its task with "timeout".
  void searchtimerTimer();

  // ---- registration

  // Registers the controller whose status packet is `status_packet`
  // (characters 11-22 its id): in IP mode unless it sits on a bus. Throws
  // when the row cannot be written; nothing is cached then.
  void device_add(std::string_view status_packet);

  enum class VirtualResult { Added, Full, NoDatabase };
  struct VirtualAdd {
    VirtualResult result;
    std::string id;
  };
  // A new virtual controller with the lowest free number. Throws when its
  // row cannot be written.
  VirtualAdd add_virtual();

  // ---- broadcast collections

  // Starts collecting replies of `kind` into `task` for `collecting`; false,
  // nothing changed, while such a collection runs.
  bool start_collection(BroadcastKind kind, std::string task, std::chrono::milliseconds collecting);
  // The collection's timer: the task completes with what it collected.
  void broadcastTimer() { end_collection(BroadcastKind::Find); }
  // The device console's stop of the timers: the search timer and the
  // search collection's timer are disabled.
  void stop_timers() {
    searchtimer_.set_enabled(false);
    broadcast_.set_enabled(false);
  }
  void broadcast2Timer() { end_collection(BroadcastKind::Change); }

  // Broadcasts the client-built `payload_hex` (checked with
  // broadcast_payload_fits by the caller): one UDP datagram to the address
  // of `ip_digits` (12 decimal digits; "255255255255" is the whole local
  // segment), then the raw copies, plain and enciphered, to `mac`.
  void sendbroadcast(std::string_view payload_hex, std::string_view ip_digits, std::string_view mac);

  // Asks controller `id` to delete every key it holds.
  void clear_dvs_keys(std::string_view id);

  // broadcast_payload_fits with the service's machine key.
  bool broadcast_fits(std::string_view payload_hex) const {
    return broadcast_payload_fits(payload_hex, deps_.cipher.machinekey);
  }

  bool search_timer_enabled() const { return searchtimer_.enabled(); }
  std::chrono::milliseconds collection_interval(BroadcastKind kind) const;
  bool collection_timer_enabled(BroadcastKind kind) const;

 private:
  void end_collection(BroadcastKind kind);
  void finish_task(const std::string& id, std::string_view result);
  // Inserts the row and loads it into the cache on one private connection;
  // false when there is no connection, and throws what the insert threw.
  bool register_row(const NewDvsRow& row, std::string_view tag);
  MainTimer& collection_timer(BroadcastKind kind) {
    return kind == BroadcastKind::Find ? broadcast_ : broadcast2_;
  }

  DiscoveryDeps deps_;
  // Two requests for a virtual controller would pick the same number.
  std::mutex virtual_add_mutex_;
  MainTimer searchtimer_;
  MainTimer broadcast_;
  MainTimer broadcast2_;
};

class ControllerLink;
class ZUDOZirove;

// The discovery of the running service: its main loop, task registry, logs,
// cipher and connection factory, the link's cache, gateway list and sender,
// and the search and broadcast records of `pending`.
std::unique_ptr<Discovery> make_discovery(ZUDOZirove& service, ControllerLink& link, PendingOperations& pending);

}  // namespace orvalis
