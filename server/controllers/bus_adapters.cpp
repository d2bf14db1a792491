/*
 * Keeps adapter records in step with the ports found, and carries commands, replies and events
 * between adapters and service. connect_pass closes vanished ports and lets identify open and
 * probe new ones; after that, bytes enter at canport_rxchar and on_payload routes each payload by
 * its command. Replies reach the caller blocked in SendToComPort through the waiter list, which
 * has its own mutex. A hub's table is filled by device_entries, compared with the previous one by
 * device_list_end and reset by notification.
 */
#include "controllers/bus_adapters.h"

#include <algorithm>

#include "core/helpers.h"
#include "core/service.h"

namespace orvalis {
namespace {

// The reply's records: the payload less cmd and sub byte.
std::string_view records_of(std::string_view payload) {
  // Two bytes are four hex digits, so a payload of exactly four gives an empty view. The view
  // points into payload, which must outlive it.
  return payload.size() > 4 ? payload.substr(4) : std::string_view();
}

bool holds(const TComConnect& r, uint32_t serial) {
  // The clamp keeps the search inside the array; slots past devcount are not searched, so serial 0
  // does not match an unused one.
  const size_t n = std::min<size_t>(r.devcount, BUS_MAX_DEVICES);
  return std::find(r.dev_serial.begin(), r.dev_serial.begin() + static_cast<std::ptrdiff_t>(n), serial) !=
         r.dev_serial.begin() + static_cast<std::ptrdiff_t>(n);
}

// The ids of the controllers a record holds.
std::vector<std::string> controller_ids(const TComConnect& r) {
  std::vector<std::string> ids;
  // A hub stands for the controllers in its table, not for itself: its own serial yields no id.
  if (r.hubmode == 1) {
    for (size_t i = 0; i < std::min<size_t>(r.devcount, BUS_MAX_DEVICES); ++i) ids.push_back(bus_device_id(r.dev_serial[i]));
  } else {
    ids.push_back(bus_device_id(r.serial));
  }
  return ids;
}

}  // namespace

BusAdapters::BusAdapters(BusDeps deps) : deps_(std::move(deps)) {}

// The receive handlers capture this, so the ports must be closed before the members they use are
// destroyed.
BusAdapters::~BusAdapters() { close_all(); }

// The caller must hold ComConnectLock for as long as it uses the result, since adding or erasing a
// record can move the entries.
BusAdapters::Entry* BusAdapters::entry_of_locked(const BusPort& port) {
  for (auto& e : ComConnectList) {
    if (e.com.get() == &port) return &e;
  }
  // Null for a port still being identified or already dropped; the table handlers then ignore its
  // payload.
  return nullptr;
}

bool BusAdapters::PortKnown(std::string_view path) const {
  std::lock_guard lock(ComConnectLock);
  return std::any_of(ComConnectList.begin(), ComConnectList.end(), [&](const Entry& e) { return e.rec.path == path; });
}

bool BusAdapters::controller_known(uint32_t serial) const {
  std::lock_guard lock(ComConnectLock);
  return std::any_of(ComConnectList.begin(), ComConnectList.end(), [&](const Entry& e) {
    // A hub's own serial does not count as a controller here, although SendToComPort accepts it.
    return e.rec.hubmode == 1 ? holds(e.rec, serial) : e.rec.serial == serial;
  });
}

std::vector<TComConnect> BusAdapters::snapshot() const {
  std::lock_guard lock(ComConnectLock);
  std::vector<TComConnect> out;
  for (const auto& e : ComConnectList) out.push_back(e.rec);
  return out;
}

void BusAdapters::set_status(const std::vector<std::string>& ids, uint8_t status) {
  for (const auto& id : ids) deps_.cache.update(id, [status](TDvs& d) { d.status = status; });
}

// Closing comes first: a caller that registers later fails in its write, and one that is already
// waiting is released below.
void BusAdapters::close_port(BusPort& port) {
  port.close();
  {
    std::lock_guard lock(waiters_mutex_);
    for (auto& w : waiters_) {
      // An empty string ends the wait and reads as no reply to the caller. A reply that has
      // already arrived is kept.
      if (w->port == &port && !w->records) w->records = std::string();
    }
  }
  waiters_cv_.notify_all();
}

void BusAdapters::close_all() {
  std::vector<Entry> gone;
  {
    // The list is only emptied under the lock. BusPort::close waits for the main loop, whose
    // handlers take ComConnectLock, so closing in here could deadlock.
    std::lock_guard lock(ComConnectLock);
    gone.swap(ComConnectList);
  }
  for (auto& e : gone) close_port(*e.com);
}

void BusAdapters::connect_pass() {
  // Without a locator the scan is empty, so every record held is treated as vanished.
  const std::vector<FoundPort> ports = deps_.locator ? deps_.locator->ListPorts() : std::vector<FoundPort>{};
  std::vector<Entry> vanished;
  {
    std::lock_guard lock(ComConnectLock);
    // Walks backwards so that erasing is simple: with A, B, C and B gone, erase returns C and the
    // next step back lands on A.
    for (auto it = ComConnectList.end(); it != ComConnectList.begin();) {
      --it;
      const bool present = std::any_of(ports.begin(), ports.end(), [&](const FoundPort& p) { return p.path == it->rec.path; });
      if (present) continue;
      vanished.push_back(std::move(*it));
      it = ComConnectList.erase(it);
    }
  }
  std::vector<std::string> gone_ids;
  for (auto& e : vanished) {
    close_port(*e.com);
    for (auto& id : controller_ids(e.rec)) gone_ids.push_back(std::move(id));
  }
  // Runs after the ports are closed and with ComConnectLock released, because the update takes the
  // cache's lock.
  set_status(gone_ids, DVS_STATUS_BUS_GONE);

  for (const FoundPort& where : ports) {
    if (PortKnown(where.path)) continue;
    auto entry = identify(where);
    if (!entry) continue;
    // Copied out now because the entry is moved into the list below and must not be read
    // afterwards.
    const std::shared_ptr<BusPort> port = entry->com;
    const bool hub = entry->rec.hubmode == 1;
    const uint32_t serial = entry->rec.serial;
    {
      std::lock_guard lock(ComConnectLock);
      ComConnectList.push_back(std::move(*entry));
    }
    // The list is requested only once the record is stored, since device_entries drops entries for
    // a port it cannot find. A hub's controllers get their status when its list ends.
    if (hub) {
      (void)port->write(BUS_LIST_REQUEST_FRAME);
    } else {
      set_status({bus_device_id(serial)}, DVS_STATUS_BUS_FOUND);
    }
  }
}

std::optional<BusAdapters::Entry> BusAdapters::identify(const FoundPort& where) {
  auto port = std::make_shared<BusPort>(deps_.main_loop, where);
  if (!port->open()) return std::nullopt;
  // The port's frames in the making live with its receiver.
  auto reader = std::make_shared<BusFrameReader>();
  // The probe must be armed before reading starts and before the write, or a quick answer would be
  // discarded by offer_probe_answer.
  port->begin_probe();
  port->start_reading([this, reader](const std::shared_ptr<BusPort>& p, std::span<const uint8_t> bytes) {
    canport_rxchar(p, *reader, bytes);
  });
  if (!port->write(BUS_PROBE_FRAME)) {
    port->close();
    return std::nullopt;
  }
  const auto answer = port->wait_probe_answer(deps_.steady() + deps_.probe_wait);
  if (!answer) {
    port->close();
    return std::nullopt;
  }
  const std::string_view records = records_of(*answer);
  Entry e{.com = port, .rec = {}};
  TComConnect& r = e.rec;
  r.comportnum = where.number;
  r.path = where.path;
  if (tlv_value(TLV_KIND, records, false) == BUS_KIND_HUB) {
    r.hubmode = 1;
    r.updatetable = 1;
    // A hub starts with an empty table that its device list fills; a single adapter has one entry,
    // its own serial, set below.
    r.devcount = 0;
  } else {
    r.hubmode = 0;
    r.updatetable = 0;
    r.devcount = 1;
  }
  r.serial = static_cast<uint32_t>(hex_to_int64(tlv_value(TLV_SERIAL, records, false)));
  r.time = deps_.clock.wall();
  r.updatetime = r.time;
  // Lets holds() find a single controller in the same way as one behind a hub.
  if (r.hubmode == 0) r.dev_serial[0] = r.serial;
  port->LWTag = r.serial;
  return e;
}

void BusAdapters::canport_rxchar(const std::shared_ptr<BusPort>& port, BusFrameReader& reader,
                                 std::span<const uint8_t> bytes) {
  // One read may complete several payloads or none; the reader keeps a partial frame for the next
  // read.
  for (const std::string& payload : reader.feed(bytes, deps_.steady())) {
    try {
      on_payload(port, payload);
    } catch (...) {
      // One bad frame must not cost the others of the read.
    }
  }
}

void BusAdapters::on_payload(const std::shared_ptr<BusPort>& port, const std::string& payload) {
  const int cmd = hexpair_to_byte(payload);
  const std::string_view records = records_of(payload);
  switch (cmd) {
    case BUS_IDENTIFY:
      // An identify reply may answer the probe or a command sent by SendToComPort, so it is
      // offered to both; each side ignores it when nobody waits.
      port->offer_probe_answer(payload);
      deliver_reply(*port, payload);
      return;
    case BUS_DEVICE_LIST:
      // A list payload without records marks the end of the list, which may come in several
      // payloads before it.
      if (records.empty()) {
        device_list_end(*port);
      } else {
        device_entries(*port, records);
      }
      return;
    case BUS_NOTIFY: notification(port, records); return;
    default: deliver_reply(*port, payload); return;
  }
}

void BusAdapters::device_entries(const BusPort& port, std::string_view records) {
  const std::vector<BusDeviceEntry> entries = bus_device_entries(records);
  if (entries.empty()) return;
  std::lock_guard lock(ComConnectLock);
  Entry* e = entry_of_locked(port);
  if (!e || e->rec.hubmode != 1) return;
  TComConnect& r = e->rec;
  // The tables hold 64 controllers; a hub that reports more keeps the first
  // 64 it reported.
  for (const BusDeviceEntry& d : entries) {
    // Entries are appended across payloads: with 60 held and 10 arriving, the first 4 are stored
    // and the other 6 dropped.
    if (r.devcount >= BUS_MAX_DEVICES) break;
    r.dev_segment[r.devcount] = d.segment;
    r.dev_busaddr[r.devcount] = d.busaddr;
    r.dev_tip[r.devcount] = d.tip;
    r.dev_serial[r.devcount] = d.serial;
    ++r.devcount;
  }
  r.updatetime = deps_.clock.wall();
}

// Sets status only for controllers that differ between the two tables. With A and B before and B
// and C now, C is marked found, A gone, and B is left alone. After the first list olddevsn is
// still all zero, so every listed controller counts as found.
void BusAdapters::device_list_end(const BusPort& port) {
  std::vector<std::string> came, went;
  {
    std::lock_guard lock(ComConnectLock);
    Entry* e = entry_of_locked(port);
    if (!e || e->rec.hubmode != 1) return;
    const TComConnect& r = e->rec;
    auto in = [](const auto& table, uint32_t serial) { return std::find(table.begin(), table.end(), serial) != table.end(); };
    // Zero marks an unused slot and is skipped, so the whole array can be searched without
    // devcount.
    for (uint32_t s : r.dev_serial) {
      if (s != 0 && !in(r.olddevsn, s)) came.push_back(bus_device_id(s));
    }
    for (uint32_t s : r.olddevsn) {
      if (s != 0 && !in(r.dev_serial, s)) went.push_back(bus_device_id(s));
    }
  }
  set_status(came, DVS_STATUS_BUS_FOUND);
  set_status(went, DVS_STATUS_BUS_GONE);
}

void BusAdapters::notification(const std::shared_ptr<BusPort>& port, std::string_view records) {
  const std::string eventtype = tlv_value(TLV_EVENT, records, false);
  if (eventtype == BUS_EVENT_TABLE_CHANGED) {
    {
      std::lock_guard lock(ComConnectLock);
      Entry* e = entry_of_locked(*port);
      if (e && e->rec.hubmode == 1) {
        TComConnect& r = e->rec;
        // The old serials must be saved before the clearing, as device_list_end finds the
        // differences from them. Until the new list arrives, the hub's controllers are unknown to
        // SendToComPort.
        r.olddevsn = r.dev_serial;
        r.dev_serial.fill(0);
        r.dev_segment.fill(0);
        r.dev_busaddr.fill(0);
        r.dev_tip.fill(0);
        r.devcount = 0;
        r.updatetime = deps_.clock.wall();
      }
    }
    (void)port->write(BUS_LIST_REQUEST_FRAME);
    return;
  }
  const std::string id = "00CA" + tlv_value(TLV_SERIAL, records, false);
  const auto code = can_event_code(eventtype);
  if (!code) return;
  const auto now = deps_.clock.wall();
  std::optional<uint32_t> index;
  // The index is one past the last event id, so 41 gives 42. If the update does not run this
  // function, index stays empty and the event is dropped.
  deps_.cache.update(id, [&](TDvs& d) {
    index = static_cast<uint32_t>(d.last_evn_id_dvs) + 1;
    d.lpack_lb3 = now;
  });
  if (!index) return;
  const auto local = std::chrono::floor<std::chrono::seconds>(deps_.clock.now());
  const std::string frame = bus_event_frame(id, local, tlv_value(TLV_KEY, records, false), *code, *index);
  deps_.EventQueue.push_back(frame);
  deps_.DvsPacketList.push_back(frame + "|0.0.0.0");
}

// Matches a reply to a waiting caller by port, command and serial. A reply without a serial counts
// as 00000000, which is what a caller addressing a hub itself expects.
void BusAdapters::deliver_reply(const BusPort& port, const std::string& payload) {
  const std::string_view records = records_of(payload);
  // A reply without records carries nothing for its caller, who waits on.
  if (records.empty()) return;
  std::string serial = tlv_value(TLV_SERIAL, records, false);
  if (serial.empty()) serial = "00000000";
  if (serial.size() < 8) serial.resize(8, '0');
  const std::string_view cmd = std::string_view(payload).substr(0, 2);
  {
    std::lock_guard lock(waiters_mutex_);
    for (auto& w : waiters_) {
      // The list is in order of registration, and a waiter that has its records is passed over, so
      // two identical commands take the first and second reply in turn.
      if (w->port != &port || w->records || w->cmd != cmd || w->serial != serial) continue;
      w->records = std::string(records);
      break;
    }
  }
  // All callers share one condition variable, so waking just one could wake a caller whose reply
  // this is not.
  waiters_cv_.notify_all();
}

std::string BusAdapters::SendToComPort(std::string_view text, std::chrono::milliseconds timeout, uint32_t serial) {
  // Command and sub byte are the least a frame needs: four hex digits.
  if (text.size() < 4 || !is_hex_bytes(text)) return {};
  std::shared_ptr<BusPort> port;
  std::string frame;
  std::string expect = bus_serial_hex(serial);
  {
    std::lock_guard lock(ComConnectLock);
    for (const auto& e : ComConnectList) {
      // The hub's own serial is tested before its table, so it gets the plain frame even if the
      // table lists the same number.
      if (e.rec.hubmode == 1 && e.rec.serial == serial) {
        frame = bus_frame(text);
        expect = "00000000";
      } else if (e.rec.hubmode == 1 && holds(e.rec, serial)) {
        frame = bus_frame(bus_hub_payload(text, serial));
      } else if (e.rec.hubmode == 0 && holds(e.rec, serial)) {
        frame = bus_frame(text);
      } else {
        continue;
      }
      port = e.com;
      break;
    }
  }
  if (!port) return {};

  std::string cmd(text.substr(0, 2));
  // deliver_reply compares the command digit by digit, so "0d" must become "0D" to match a payload
  // in upper case.
  for (char& c : cmd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Waiting before the write, so that a quick reply finds its caller.
  auto waiter = std::make_shared<Waiter>(Waiter{port.get(), cmd, expect, std::nullopt});
  {
    std::lock_guard lock(waiters_mutex_);
    waiters_.push_back(waiter);
  }
  std::optional<std::string> result;
  if (port->write(frame)) {
    std::unique_lock lock(waiters_mutex_);
    // The predicate also covers a reply that came before the wait began. On a timeout records
    // stays empty and the result is an empty string.
    waiters_cv_.wait_until(lock, deps_.steady() + timeout, [&] { return waiter->records.has_value(); });
    result = waiter->records;
  }
  {
    std::lock_guard lock(waiters_mutex_);
    // Removed on every path, failed write included, so that a late reply is not given to a caller
    // that has left.
    waiters_.remove(waiter);
  }
  return result.value_or(std::string());
}

// ---------------------------------------------------------------- threads

TCANConnectThread::TCANConnectThread(BusAdapters& adapters, std::function<void(std::string_view)> ThreadLog)
    : ServiceThread("TCANConnectThread"), adapters_(adapters), ThreadLog_(std::move(ThreadLog)) {}

void TCANConnectThread::Execute(std::stop_token stop) {
  if (ThreadLog_) ThreadLog_("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  // A destructor does the closing, so it also happens when a pass throws.
  struct CloseAtEnd {
    BusAdapters& adapters;
    ~CloseAtEnd() { adapters.close_all(); }
  } close_at_end{adapters_};
  while (!stop.stop_requested()) {
    adapters_.connect_pass();
    if (!Pause(stop, std::chrono::milliseconds(1000))) break;
  }
}

TCANTasksThread::TCANTasksThread(BusTaskDeps deps) : ServiceThread("TCANTasksThread"), deps_(std::move(deps)) {}

bool TCANTasksThread::cycle() {
  std::optional<cantask> task = deps_.queue.pop_front();
  // A task without a guid could not be completed, so it is taken off the queue but not sent.
  if (!task || task->guid.empty()) return false;
  std::string answer;
  try {
    answer = deps_.send(task->body, deps_.reply_timeout, task->serial);
  } catch (...) {
    // A failed send still completes the task below, with empty params.
    answer.clear();
  }
  (void)deps_.Tasks.complete(task->guid, "ok", answer);
  return true;
}

void TCANTasksThread::Execute(std::stop_token stop) {
  if (deps_.ThreadLog) deps_.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  while (!stop.stop_requested()) {
    // Pauses only when the queue gave nothing, so a backlog runs without gaps; the stop is checked
    // between tasks.
    if (!cycle() && !Pause(stop, deps_.idle_pause)) break;
  }
}

namespace {

// The settings are read at start, after the adapters are made: each scan
// looks where they say then.
class ServicePortLocator final : public PortLocator {
 public:
  explicit ServicePortLocator(ZUDOZirove& service) : service_(service) {}
  std::vector<FoundPort> ListPorts() override {
    return SysfsPortLocator(service_.settings().BusSysfsRoot, service_.settings().BusDevRoot).ListPorts();
  }

 private:
  ZUDOZirove& service_;
};

}  // namespace

// The adapters keep references to the service's parts and to the cache, so both must outlive them.
// Clock and probe wait keep their defaults.
std::unique_ptr<BusAdapters> make_bus_adapters(ZUDOZirove& service, DeviceCache& cache) {
  return std::make_unique<BusAdapters>(BusDeps{
      .main_loop = service.main_loop(),
      .cache = cache,
      .EventQueue = service.EventQueue,
      .DvsPacketList = service.DvsPacketList,
      .locator = std::make_unique<ServicePortLocator>(service),
  });
}

std::unique_ptr<TCANConnectThread> make_can_connect_thread(ZUDOZirove& service, BusAdapters& adapters) {
  return std::make_unique<TCANConnectThread>(adapters, [&service](std::string_view line) { service.ThreadLog(line); });
}

// The thread calls into adapters and service by reference; both must outlive it.
std::unique_ptr<TCANTasksThread> make_can_tasks_thread(ZUDOZirove& service, BusAdapters& adapters) {
  return std::make_unique<TCANTasksThread>(BusTaskDeps{
      .queue = service.CanTasks,
      .Tasks = service.Tasks,
      .send = [&adapters](std::string_view text, std::chrono::milliseconds timeout, uint32_t serial) {
        return adapters.SendToComPort(text, timeout, serial);
      },
      .ThreadLog = [&service](std::string_view line) { service.ThreadLog(line); },
  });
}

}  // namespace orvalis
