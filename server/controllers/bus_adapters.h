#pragma once
// The USB serial adapters of the controllers' line and the controllers behind
// them. An adapter serves one controller (single mode) or is the hub of a CAN
// bus with up to 64 controllers; such a controller has the device id "00CA" +
// its bus serial and is reached only through its adapter.
//
// BusAdapters holds one record per identified port (ComConnectList under
// ComConnectLock), turns what the adapters send into replies for the callers
// that wait for them, device-table updates, controller status (50 present,
// 30 gone) and controller events, and sends one command at a time per caller
// through SendToComPort. TCANConnectThread finds, identifies and drops ports;
// TCANTasksThread runs the APIs' queued bus tasks.
//
// Replies: each caller of SendToComPort waits for its own reply, keyed by the
// port, the command and the serial the reply must carry; a reply goes to the
// first caller that waits for exactly it, and one nobody waits for is
// dropped. So callers that share a port never take each other's replies.
//
// Locks: ComConnectLock is never held while the device cache's lock is
// taken, nor across a write or a wait on the main loop (whose receive
// handlers take it).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/bus_port.h"
#include "controllers/device_cache.h"
#include "controllers/protocol/bus_frame.h"
#include "controllers/protocol/packet.h"
#include "core/logs.h"
#include "core/main_loop.h"
#include "core/seams.h"
#include "core/service_thread.h"
#include "core/string_list.h"
#include "core/tasks.h"

namespace orvalis {

class ZUDOZirove;

// Values of TDvs.status that the adapters set.
inline constexpr uint8_t DVS_STATUS_BUS_GONE = 30;

// The identify probe and the device-list request, as frames.
inline constexpr std::string_view BUS_PROBE_FRAME = "2305FF0124";
inline constexpr std::string_view BUS_LIST_REQUEST_FRAME = "23050D0124";

// The record of one identified adapter port (without the port itself).
struct TComConnect {
  using Time = std::chrono::system_clock::time_point;

  uint8_t hubmode = 0;      // 1 hub of a CAN bus, 0 one controller
  uint32_t serial = 0;      // the adapter's serial (single mode: the controller's)
  int comportnum = 0;       // the port's number
  std::string path;         // the port's device
  uint8_t devcount = 0;     // valid entries of the device tables
  uint8_t updatetable = 0;  // 1 for a hub
  std::array<uint32_t, BUS_MAX_DEVICES> dev_serial{};
  std::array<uint8_t, BUS_MAX_DEVICES> dev_segment{};
  std::array<uint8_t, BUS_MAX_DEVICES> dev_busaddr{};
  std::array<uint16_t, BUS_MAX_DEVICES> dev_tip{};
  Time time;        // identified
  Time updatetime;  // device tables last changed
  std::array<uint32_t, BUS_MAX_DEVICES> olddevsn{};  // dev_serial before the last reset
};

struct BusDeps {
  MainLoop& main_loop;
  DeviceCache& cache;
  StringList& EventQueue;     // controller events for the event feed
  StringList& DvsPacketList;  // and for the packet dispatcher, which journals them
  std::unique_ptr<PortLocator> locator;
  LocalClock clock = {};
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  // How long a new port may take to answer the identify probe.
  std::chrono::milliseconds probe_wait{100};
};

class BusAdapters {
 public:
  explicit BusAdapters(BusDeps deps);
  // Closes every port.
  ~BusAdapters();
  BusAdapters(const BusAdapters&) = delete;
  BusAdapters& operator=(const BusAdapters&) = delete;

  // One pass of the connect thread: scans the ports, drops the records of
  // vanished ones (their controllers get status 30), then opens, probes and
  // identifies each new port in scan order. A port that cannot be opened or
  // does not answer within probe_wait is closed and tried on the next pass.
  void connect_pass();
  // Drops every record and closes every port (the connect thread's end).
  void close_all();

  // A record holds this port.
  bool PortKnown(std::string_view path) const;
  // A single-mode port is this controller, or a hub lists it.
  bool controller_known(uint32_t serial) const;
  // The records, in identification order.
  std::vector<TComConnect> snapshot() const;

  // Sends `text` (hex of cmd, sub and records) to the controller `serial` and
  // waits up to `timeout` for its reply; the hex of the reply's records, or
  // empty when no port holds the serial, the write failed or no reply came.
  // A hub addressed by its own serial gets the plain frame and answers
  // without TLV_SERIAL; a controller behind a hub gets the frame with
  // TLV_SERIAL inserted.
  std::string SendToComPort(std::string_view text, std::chrono::milliseconds timeout, uint32_t serial);

 private:
  struct Entry {
    std::shared_ptr<BusPort> com;
    TComConnect rec;
  };
  struct Waiter {
    const BusPort* port;
    std::string cmd;     // 2 hex digits
    std::string serial;  // 8 hex digits the reply carries in TLV_SERIAL
    std::optional<std::string> records;
  };

  // The receive handler of every port, on the main loop.
  void canport_rxchar(const std::shared_ptr<BusPort>& port, BusFrameReader& reader, std::span<const uint8_t> bytes);
  void on_payload(const std::shared_ptr<BusPort>& port, const std::string& payload);
  void device_entries(const BusPort& port, std::string_view records);
  void device_list_end(const BusPort& port);
  void notification(const std::shared_ptr<BusPort>& port, std::string_view records);
  void deliver_reply(const BusPort& port, const std::string& payload);
  void set_status(const std::vector<std::string>& ids, uint8_t status);
  // Closes the port and ends the waits of its callers, who get no reply.
  void close_port(BusPort& port);
  // Opens and identifies a new port; nothing when it does not answer.
  std::optional<Entry> identify(const FoundPort& where);
  Entry* entry_of_locked(const BusPort& port);

  BusDeps deps_;

  mutable std::mutex ComConnectLock;
  std::vector<Entry> ComConnectList;

  std::mutex waiters_mutex_;
  std::condition_variable waiters_cv_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// The connect thread: a pass about once a second until told to stop; at its
// end every port is closed.
class TCANConnectThread final : public ServiceThread {
 public:
  TCANConnectThread(BusAdapters& adapters, std::function<void(std::string_view)> ThreadLog);

 protected:
  void Execute(std::stop_token stop) override;

 private:
  BusAdapters& adapters_;
  std::function<void(std::string_view)> ThreadLog_;
};

// What the bus task thread sends through and completes.
struct BusTaskDeps {
  CanTaskQueue& queue;
  TaskRegistry& Tasks;
  // SendToComPort of the adapters.
  std::function<std::string(std::string_view text, std::chrono::milliseconds timeout, uint32_t serial)> send;
  std::function<void(std::string_view)> ThreadLog = {};
  std::chrono::milliseconds reply_timeout{2000};
  std::chrono::milliseconds idle_pause{10};
};

// Takes the queued bus tasks one at a time, in queue order, sends each body
// to its controller and completes its task (when one is registered under its
// guid) with result "ok" and the reply's records as params, empty when no
// reply came. Records still queued at the stop are not run.
class TCANTasksThread final : public ServiceThread {
 public:
  explicit TCANTasksThread(BusTaskDeps deps);
  // One turn: runs the first queued task; false when there was none.
  bool cycle();

 protected:
  void Execute(std::stop_token stop) override;

 private:
  BusTaskDeps deps_;
};

// The adapters of the running service: its main loop and event lists, the
// link's device cache, and the ports where its settings (read at start) say.
std::unique_ptr<BusAdapters> make_bus_adapters(ZUDOZirove& service, DeviceCache& cache);

// The threads of the running service.
std::unique_ptr<TCANConnectThread> make_can_connect_thread(ZUDOZirove& service, BusAdapters& adapters);
std::unique_ptr<TCANTasksThread> make_can_tasks_thread(ZUDOZirove& service, BusAdapters& adapters);

}  // namespace orvalis
