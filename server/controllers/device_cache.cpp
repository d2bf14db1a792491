#include "controllers/device_cache.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "controllers/protocol/bus_frame.h"
#include "controllers/protocol/packet.h"
#include "core/helpers.h"

namespace orvalis {

// --- DeviceCache -------------------------------------------------------------

std::optional<TDvs> DeviceCache::find(std::string_view id) const {
  std::lock_guard lock(DeviceCacheLock);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool DeviceCache::contains(std::string_view id) const {
  std::lock_guard lock(DeviceCacheLock);
  return entries_.find(id) != entries_.end();
}

bool DeviceCache::update(std::string_view id, const std::function<void(TDvs&)>& change) {
  std::lock_guard lock(DeviceCacheLock);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  change(it->second);
  return true;
}

void DeviceCache::update_all(const std::function<void(const std::string&, TDvs&)>& change) {
  std::lock_guard lock(DeviceCacheLock);
  for (auto& [id, dvs] : entries_) change(id, dvs);
}

void DeviceCache::insert_or_assign(std::string id, TDvs dvs) {
  std::lock_guard lock(DeviceCacheLock);
  entries_.insert_or_assign(std::move(id), std::move(dvs));
}

bool DeviceCache::erase(std::string_view id) {
  std::lock_guard lock(DeviceCacheLock);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> DeviceCache::ids() const {
  std::lock_guard lock(DeviceCacheLock);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

std::vector<std::pair<std::string, TDvs>> DeviceCache::snapshot() const {
  std::lock_guard lock(DeviceCacheLock);
  return {entries_.begin(), entries_.end()};
}

size_t DeviceCache::size() const {
  std::lock_guard lock(DeviceCacheLock);
  return entries_.size();
}

void DeviceCache::clear() {
  std::lock_guard lock(DeviceCacheLock);
  entries_.clear();
}

// --- GatewayDvsList ----------------------------------------------------------

bool GatewayDvsList::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void GatewayDvsList::add(std::string id) {
  std::lock_guard lock(mutex_);
  if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(std::move(id));
}

void GatewayDvsList::assign(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  ids_ = std::move(ids);
}

std::vector<std::string> GatewayDvsList::snapshot() const {
  std::lock_guard lock(mutex_);
  return ids_;
}

void GatewayDvsList::clear() {
  std::lock_guard lock(mutex_);
  ids_.clear();
}

// --- load_dvs_cache ----------------------------------------------------------

namespace {

constexpr std::string_view kColumns =
    "SELECT id,ip,remote,stat,vtype,vor,vbt,vgk,vbk,wint,flag2,vti,vto,vtc,vsd,flag1,cfr_b,flag3,"
    "flag5,cfr_A1,cfr_A2,cfr_T1,cfr_T2,tpn,nmode,port,last_evn_id,last_upd_id,rel,tdf,name,kcap "
    "FROM fb_dvs ";

// Loads run on the caller's connection, usually the service's shared one, and
// the start-up, API and search loads come from different threads: they take
// turns.
std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}

// What the load takes from one FB_DVS row.
struct DvsRow {
  std::string id;
  std::string ip;
  bool remote = false;
  int32_t stat = 0;
  int32_t vtype = 0;
  int32_t vor = 0;
  int32_t tpn = 0;
  int32_t nmode = 0;
  std::string port;
  int64_t last_evn_id = 0;
  int64_t last_upd_id = 0;
  int32_t tdf = 0;
  std::string name;
  int32_t kcap = 0;
  std::string block;  // the settings block
};

// At least `digits` upper-case hex digits of the value as a 32-bit integer
// (a negative value gives all eight).
std::string hex_of(int32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(static_cast<uint32_t>(value)));
  return buf;
}

// The settings block in the layout of status-report characters 25-66, so that
// the first report of an unchanged controller compares equal to it.
std::string settings_block(const Statement& q) {
  const auto b = [&q](const char* column) { return hex_of(q.get_int32(column), 2); };
  std::string s;
  s.reserve(48);
  s += b("stat");
  for (const char* c : {"vtype", "vor", "vbt", "vgk", "vbk", "wint", "flag2", "vti", "vto", "vtc"}) s += b(c);
  s += b("vsd");
  s += b("vsd");
  s += "00";
  s += hex_of(q.get_int32("flag1"), 4);
  s += b("cfr_b");
  s += b("flag3");
  s += b("flag5");
  s += std::to_string(q.get_int32("cfr_A1"));
  s += hex_of(q.get_int32("cfr_T1"), 1);
  s += std::to_string(q.get_int32("cfr_A2"));
  s += hex_of(q.get_int32("cfr_T2"), 1);
  return s;
}

DvsRow read_row(const Statement& q) {
  DvsRow r;
  r.id = q.get_text("id");
  r.ip = q.get_text("ip");
  r.remote = q.get_int32("remote") == 1;
  r.stat = q.get_int32("stat");
  r.vtype = q.get_int32("vtype");
  r.vor = q.get_int32("vor");
  r.tpn = q.get_int32("tpn");
  r.nmode = q.get_int32("nmode");
  r.port = q.get_text("port");
  // The counters are 64-bit in the database and in the cache; a 32-bit read
  // would make 0xFFFFFFFF the "re-read" mark -1.
  r.last_evn_id = q.get_int64("last_evn_id");
  r.last_upd_id = q.get_int64("last_upd_id");
  r.tdf = q.get_int32("tdf");
  r.name = q.get_text("name");
  r.kcap = q.get_int32("kcap");
  r.block = settings_block(q);
  return r;
}

// hex_to_ip of FB_DVS.ip in IP mode; otherwise 192. and the id's last three
// bytes.
std::string dvs_address(const DvsRow& r) {
  if (r.nmode == 1 && !r.ip.empty()) return hex_to_ip(r.ip);
  const std::string_view id = r.id;
  return "192." + std::to_string(hexpair_to_byte(id.substr(6, 2))) + "." +
         std::to_string(hexpair_to_byte(id.substr(8, 2))) + "." + std::to_string(hexpair_to_byte(id.substr(10, 2)));
}

// A refresh keeps any port the row gives; only no port at all means the
// default. A number that no UDP port can be counts as none.
uint16_t refreshed_port(const std::string& text) {
  const uint64_t port = str_to_int64_def(trim(text), 0);
  return port == 0 || port > 0xFFFF ? DVS_DEFAULT_PORT : static_cast<uint16_t>(port);
}

// A new entry takes the row's port only from 3000 up.
uint16_t new_entry_port(const std::string& text) {
  const uint64_t port = str_to_int64_def(trim(text), 0);
  return port > 2999 && port <= 0xFFFF ? static_cast<uint16_t>(port) : DVS_DEFAULT_PORT;
}

std::chrono::system_clock::time_point local_2019() {
  std::tm tm{};
  tm.tm_year = 119;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TDvs new_entry(const DvsRow& r, std::chrono::system_clock::time_point now) {
  TDvs d;
  d.dname = r.name;
  d.lpack_lb3 = now;
  d.vtype = r.vtype;
  d.update_lb4 = r.block;
  d.version_lb6 = "0000";
  d.ip_lb7 = dvs_address(r);
  d.vor = static_cast<uint8_t>(r.vor);
  d.last_evn_id = r.last_evn_id;
  d.last_upd_id = r.last_upd_id;
  d.last_evn_id_dvs = r.last_evn_id;
  d.rel = 0;
  d.tpn = static_cast<uint8_t>(r.tpn);
  d.nmode = static_cast<uint8_t>(r.nmode);
  d.port = new_entry_port(r.port);
  d.tdf = static_cast<int8_t>(r.tdf);
  d.kcap = r.kcap;
  d.gsmmode = -1;
  d.lasttimesync = local_2019();
  d.gate = r.remote;
  d.CAN = is_dvs_can(r.id) ? 1 : 0;
  d.status = r.stat == DVS_STATUS_OFFLINE ? DVS_STATUS_OFFLINE : DVS_STATUS_UNKNOWN;
  return d;
}

void refresh_entry(TDvs& d, const DvsRow& r, const std::string& address) {
  d.dname = r.name;
  d.tpn = static_cast<uint8_t>(r.tpn);
  d.nmode = static_cast<uint8_t>(r.nmode);
  d.port = refreshed_port(r.port);
  d.vor = static_cast<uint8_t>(r.vor);
  d.vtype = r.vtype;
  d.last_evn_id = r.last_evn_id;
  d.last_upd_id = r.last_upd_id;
  d.last_evn_id_dvs = r.last_evn_id;
  d.ip_lb7 = address;
  d.rel = 0;
  d.status = static_cast<uint8_t>(r.stat);
  d.rewrite = 0;
  d.secure = 0;
  d.CAN = is_dvs_can(r.id) ? 1 : 0;
  d.tdf = static_cast<int8_t>(r.tdf);
  d.kcap = r.kcap;
  d.key8 = false;
}

void drop(const DvsCacheContext& ctx, std::string_view id) {
  // CAN follows from the id in every load, so the id alone tells the kind.
  if (is_dvs_virtual(id) || is_dvs_can(id)) {
    ctx.cache.erase(id);
  } else {
    ctx.cache.update(id, [](TDvs& d) { d.flag = DVS_FLAG_DROPPED; });
  }
}

void load_one(const DvsCacheContext& ctx, std::string_view load_id) {
  std::optional<DvsRow> row;
  {
    Transaction tr(ctx.db);
    Statement q(tr, std::string(kColumns) + "WHERE id=:id");
    q.set("id", load_id);
    q.execute();
    if (q.fetch()) row = read_row(q);
    tr.commit();
  }
  // A row whose id is no MAC cannot name a controller.
  if (!row || !is_mac(row->id)) return;
  TDvs d = new_entry(*row, ctx.now());
  if (d.CAN == 1) d.status = DVS_STATUS_BUS_FOUND;
  ctx.cache.insert_or_assign(row->id, std::move(d));
}

struct StatusFix {
  std::string id;
  uint8_t stat;
};

void load_all(const DvsCacheContext& ctx, bool fresh) {
  std::vector<std::string> gateways;
  std::vector<StatusFix> fixes;
  {
    Transaction tr(ctx.db);
    Statement q(tr, std::string(kColumns) + "ORDER by name");
    q.execute();
    while (q.fetch()) {
      const DvsRow r = read_row(q);
      if (!is_mac(r.id)) continue;
      if (r.remote) gateways.push_back(r.id);
      const std::string address = dvs_address(r);
      if (!fresh && ctx.cache.update(r.id, [&](TDvs& d) { refresh_entry(d, r, address); })) continue;
      TDvs d = new_entry(r, ctx.now());
      if (d.CAN == 1) {
        const bool known = ctx.bus_serial_known && ctx.bus_serial_known(bus_serial_of(r.id));
        d.status = known ? DVS_STATUS_BUS_PRESENT : DVS_STATUS_OFFLINE;
        if (d.status != r.stat) fixes.push_back({r.id, d.status});
      }
      ctx.cache.insert_or_assign(r.id, std::move(d));
    }
    tr.commit();
  }
  ctx.gateways.assign(std::move(gateways));
  if (fixes.empty()) return;
  Transaction tr(ctx.db);
  Statement u(tr, "UPDATE fb_dvs SET stat=:stat WHERE id=:id");
  for (const auto& fix : fixes) {
    u.set("stat", int32_t{fix.stat});
    u.set("id", fix.id);
    u.execute();
  }
  tr.commit();
}

}  // namespace

void load_dvs_cache(const DvsCacheContext& ctx, std::string_view drop_id, bool fresh,
                    std::string_view load_id) {
  std::lock_guard loading(loader_mutex());
  if (!drop_id.empty()) drop(ctx, drop_id);
  try {
    if (load_id.size() == 12) {
      load_one(ctx, load_id);
    } else {
      load_all(ctx, fresh);
    }
  } catch (const DbError&) {
    // Already reported by the database error hook; the load just ends, and an
    // unfinished write-back has rolled back with its transaction.
  }
}

}  // namespace orvalis
