#pragma once
// The in-memory copy of FB_DVS that the link, the synchronisation and the API
// work from: one TDvs per known controller, keyed by device id, holding the
// configured values of its row and the live state its packets bring.
//
// Lock order: SendLock before DeviceCacheLock (send_to_dvs reads the cache
// while it holds SendLock). The cache's own mutex and the gateway list's are
// leaves: nothing else is taken while either is held, so the functions given
// to DeviceCache::update / update_all must not take other locks, touch the
// cache again, wait or reach the database.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fb.h"

namespace orvalis {

// Values of TDvs.status.
inline constexpr uint8_t DVS_STATUS_OFFLINE = 3;
inline constexpr uint8_t DVS_STATUS_BUS_PRESENT = 5;
inline constexpr uint8_t DVS_STATUS_BUS_FOUND = 50;  // as the bus receiver marks it
inline constexpr uint8_t DVS_STATUS_UNKNOWN = 255;   // no status report yet

// Values of TDvs.flag.
inline constexpr uint8_t DVS_FLAG_SET_STATUS = 3;  // a door state change is under way
inline constexpr uint8_t DVS_FLAG_DROPPED = 4;  // the supervisor removes it when no worker has it
inline constexpr uint8_t DVS_FLAG_SYNC_STOPPED = 9;  // the administrator stopped its synchronisation

inline constexpr uint16_t DVS_DEFAULT_PORT = 7715;

// The cached state of one controller.
struct TDvs {
  using Time = std::chrono::system_clock::time_point;

  Time lpack_lb3;              // last packet from the controller
  std::string update_lb4;      // settings block, 42 hex digits of a status report
  std::string version_lb6 = "0000";
  std::string dname;
  std::string ip_lb7;          // dotted IPv4 address used to reach it
  uint8_t status = DVS_STATUS_UNKNOWN;
  int64_t last_evn_id = 0;     // -1: read FB_DVS.last_evn_id before the next store
  int64_t last_upd_id = 0;
  int64_t last_evn_id_dvs = 0; // the controller's own newest event index
  uint8_t rel = 0;             // full upload: 0 none, 1 requested, 2 running
  bool gate = false;           // reached through the TCP gateways
  int32_t vtype = 0;
  uint8_t vor = 0;
  uint8_t tpn = 0;
  uint8_t nmode = 0;           // 1 IP, 0 raw frames or bus
  uint8_t flag = 0;            // 0 idle, 2 firmware, 3 set-status, 4 dropped, 9 sync stopped
  uint16_t port = DVS_DEFAULT_PORT;
  std::string lasterror;
  Time lasterrortime;          // the zero time point: no error
  uint8_t rewrite = 0;
  int8_t tdf = 0;              // clock offset in hours
  bool key8 = false;
  uint8_t secure = 0;
  int8_t gsmmode = -1;         // -1: not reported yet
  uint8_t modif = 0;
  std::string fwv;
  int32_t kcap = 0;
  Time lasttimesync;
  uint8_t CAN = 0;             // 1 for a controller on a USB adapter bus

  bool operator==(const TDvs&) const = default;
};

// Device id -> TDvs under DeviceCacheLock. Entries are handed out as copies;
// changes go through update(), so nobody holds on to an entry or the lock.
class DeviceCache {
 public:
  std::optional<TDvs> find(std::string_view id) const;
  bool contains(std::string_view id) const;

  // Runs `change` on the entry while holding the lock. False, without calling
  // it, when the id is not cached.
  bool update(std::string_view id, const std::function<void(TDvs&)>& change);
  // Runs `change` on every entry, in id order, in one hold of the lock.
  void update_all(const std::function<void(const std::string& id, TDvs&)>& change);

  // Adds the entry, replacing one of the same id.
  void insert_or_assign(std::string id, TDvs dvs);
  bool erase(std::string_view id);

  std::vector<std::string> ids() const;
  std::vector<std::pair<std::string, TDvs>> snapshot() const;  // in id order
  size_t size() const;
  void clear();

 private:
  mutable std::mutex DeviceCacheLock;
  std::map<std::string, TDvs, std::less<>> entries_;
};

// Ids of the controllers reached only through the TCP gateways. The senders
// read it under SendLock; its own mutex is a leaf below SendLock, so the full
// load can replace the content without holding SendLock across anything.
class GatewayDvsList {
 public:
  bool contains(std::string_view id) const;
  // Appends an id that is not there yet (a controller found by the search).
  void add(std::string id);
  // The full load's new content, built before this is called.
  void assign(std::vector<std::string> ids);
  std::vector<std::string> snapshot() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
};

// What load_dvs_cache works on.
struct DvsCacheContext {
  // The service's shared connection, used for the selects and for the status
  // write-back.
  Attachment& db;
  DeviceCache& cache;
  GatewayDvsList& gateways;
  // Whether some USB adapter port knows this bus serial (the caller looks
  // under ComConnectLock). Empty: no adapter knows any.
  std::function<bool(uint32_t serial)> bus_serial_known = {};
  // Wall clock for the time of the last packet of a new entry.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// Fills and refreshes the cache from FB_DVS and drops entries:
//   drop_id not empty: a virtual or bus controller leaves the cache at once,
//     any other gets flag 4;
//   then, load_id of 12 characters: that row alone, as a new entry;
//   otherwise every row, ordered by name: with `fresh` each makes a new entry,
//     without it a cached id is refreshed in place (flag and live state
//     kept); GatewayDvsList is rebuilt, and corrected bus statuses are written
//     back to FB_DVS in one transaction.
// Database errors end the load quietly (the error hook has reported them);
// what was loaded up to then stays. Loads run one at a time in the process.
void load_dvs_cache(const DvsCacheContext& ctx, std::string_view drop_id, bool fresh,
                    std::string_view load_id);

}  // namespace orvalis
