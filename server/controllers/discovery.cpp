/*
 * Finds controllers, registers them and times the collection of broadcast replies. A search starts
 * with start_search, is probed by id or by address, and ends through device_find, the search timer
 * or abort_search. Searched, reported and virtual controllers all become a NewDvsRow and pass
 * through register_row, which writes the row before it loads the cache. Broadcast collections are
 * separate from the search: one timer per kind, each completing its own task. Payloads are built
 * before SendLock is taken, so the lock covers little more than the send.
 */
#include "controllers/discovery.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "controllers/link.h"
#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"
#include "core/cipher.h"
#include "core/helpers.h"
#include "core/service.h"

namespace orvalis {
namespace {

// The literals start a controller with last_upd_id 0, last_evn_id 0 and vsd 1. Each named
// parameter must have a value bound in insert_new_dvs, so a new one has to be added in both
// places.
constexpr std::string_view kInsertDvs =
    "INSERT INTO fb_dvs (id,name,stat,vtype,vor,vgk,vbk,vti,vto,vtc,vbt,last_upd_id,wint,last_evn_id,vsd,flag1,"
    "flag2,ip,remote,cfr_b,cfr_b2,cfr_td,cfr_td2,cfr_t,cfr_t1,cfr_t2,cfr_a1,cfr_a2,vot,falarm,flag9,tpn,nmode,"
    "port,tdf) VALUES (:id,:name,:stat,:vtype,:vor,:vgk,:vbk,:vti,:vto,:vtc,:vbt,0,:wint,0,1,0,0,:ip,:rem,0,0,0,"
    "0,0,0,0,0,0,0,0,0,0,:nmode,:port,0)";

// Where the settings of a status packet sit.
constexpr size_t kStatPos = 25, kVtypePos = 27, kVorPos = 29, kVbtPos = 31, kVgkPos = 33, kVbkPos = 35,
                 kWintPos = 37, kVtiPos = 41, kVtoPos = 43, kVtcPos = 45;
// Positions count from 1, so the id fills characters 11 to 22.
constexpr size_t kIdPos = 11, kIdChars = 12;
// Ports below this are no controller's own.
constexpr uint16_t kLowestOwnPort = 3000;
constexpr std::string_view kWholeSegment = "255255255255";

// A virtual controller's number: characters 11-12 of its id.
constexpr size_t kVirtualNumberPos = 11;

}  // namespace

// Fills only the id and the ten reported settings. Address, remote flag, mode and port keep their
// defaults, and the caller sets them afterwards.
std::optional<NewDvsRow> new_dvs_row(std::string_view status_packet, std::string id) {
  const PacketView p(status_packet);
  NewDvsRow row;
  row.id = std::move(id);
  // The pointers lead into the local row, so it must stay where it is until the loop has run.
  const std::pair<size_t, uint8_t*> fields[] = {
      {kStatPos, &row.stat}, {kVtypePos, &row.vtype}, {kVorPos, &row.vor}, {kVbtPos, &row.vbt},
      {kVgkPos, &row.vgk},   {kVbkPos, &row.vbk},     {kWintPos, &row.wint}, {kVtiPos, &row.vti},
      {kVtoPos, &row.vto},   {kVtcPos, &row.vtc},
  };
  for (const auto& [pos, field] : fields) {
    const auto value = p.byte_at(pos);
    // One unreadable byte discards the whole row, so no controller is registered with half its
    // settings. The last setting takes characters 45 and 46, so a packet of 45 characters already
    // fails.
    if (!value) return std::nullopt;
    *field = *value;
  }
  return row;
}

void insert_new_dvs(Attachment& db, const NewDvsRow& row) {
  const auto n = [](uint8_t v) { return DbValue(int32_t{v}); };
  db.autocommit(kInsertDvs, {
                                {"id", row.id},
                                {"name", "dev_" + row.id},
                                {"stat", n(row.stat)},
                                {"vtype", n(row.vtype)},
                                {"vor", n(row.vor)},
                                {"vgk", n(row.vgk)},
                                {"vbk", n(row.vbk)},
                                {"vti", n(row.vti)},
                                {"vto", n(row.vto)},
                                {"vtc", n(row.vtc)},
                                {"vbt", n(row.vbt)},
                                {"wint", n(row.wint)},
                                {"ip", row.ip},
                                {"rem", int32_t{row.remote ? 1 : 0}},
                                {"nmode", n(row.nmode)},
                                {"port", int32_t{row.port}},
                            });
}

// For example 2999 and 0 both give the default port, while 3000 is kept as it is.
uint16_t found_dvs_port(uint16_t search_port) {
  return search_port >= kLowestOwnPort ? search_port : DVS_DEFAULT_PORT;
}

bool broadcast_payload_fits(std::string_view payload_hex, const PacketKey& key) {
  // Must come first: the sizes below are halved to count bytes, which holds only for hex of even
  // length.
  if (!is_hex_bytes(payload_hex)) return false;
  // The frame's length field and the Ethernet frame bound it both; the
  // enciphered copy is the longer one (whole cipher blocks).
  if (payload_hex.size() / 2 > kMaxFramedBytes) return false;
  // The limit is 1472 bytes. A payload just under it passes the first test and can still fail
  // here, because the packet is measured again after framing and after enciphering.
  const std::string framed = frame_payload(payload_hex);
  return framed.size() / 2 <= kMaxFramedBytes && rc6_encrypt_hex(framed, key, true).size() / 2 <= kMaxFramedBytes;
}

// ---------------------------------------------------------------- Discovery

Discovery::Discovery(DiscoveryDeps deps)
    : deps_(std::move(deps)),
      searchtimer_(deps_.loop, deps_.search_limit, [this] { searchtimerTimer(); }),
      broadcast_(deps_.loop, kDefaultCollecting, [this] { broadcastTimer(); }),
      broadcast2_(deps_.loop, kDefaultCollecting, [this] { broadcast2Timer(); }) {
  // probe_address calls the pause without testing it, so an unset one is replaced here by a real
  // sleep.
  if (!deps_.pause) deps_.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// The timers are declared after deps_ and so are destroyed before it, while the objects their
// callbacks use are still reachable.
Discovery::~Discovery() = default;

// Result, completion and stop time are set in one update, so a reader of the task does not find it
// complete without its result. The clock is read beforehand, outside the registry's step.
void Discovery::finish_task(const std::string& id, std::string_view result) {
  const auto stopped = deps_.clock.wall();
  deps_.tasks.update(id, [&](TTask& t) {
    t.result = result;
    t.complete = true;
    t.stoptime = stopped;
  });
}

// ---- the device search

bool Discovery::start_search(rsearchdvs search) {
  // A refused search returns before the timer is touched, so the running search keeps its own
  // deadline.
  if (!deps_.pending.search.begin(std::move(search))) return false;
  // Switching off and on makes the full search_limit count from now, even if the timer was still
  // enabled.
  searchtimer_.set_enabled(false);
  searchtimer_.set_enabled(true);
  return true;
}

void Discovery::probe_id(std::string_view id, bool to_all_gateways) {
  const std::string probe = status_payload(time_hex(0, deps_.clock), packet_stamp(deps_.clock));
  std::lock_guard lock(deps_.SendLock);
  deps_.sender.send_to_dvs(id, probe, to_all_gateways, DVS_DEFAULT_PORT, false, false);
}

void Discovery::probe_address(std::string_view ip, uint16_t port) {
  // The controller may run either way; the cipher command goes in the form
  // it can read whatever it runs, and sets it to the service's.
  const std::string cipher = deps_.cipher.EncryptionOn ? cipher_key_on_payload(deps_.cipher.machinekey, deps_.builtin_key_a)
                                                       : cipher_key_off_payload();
  {
    std::lock_guard lock(deps_.SendLock);
    deps_.sender.send_udp_packet(ip, cipher, port, true);
  }
  // No lock is held during the pause, so other senders are not kept waiting.
  deps_.pause(kProbePause);
  // Built only after the pause, so the clock and stamp it carries are current.
  const std::string probe = status_payload(time_hex(0, deps_.clock), packet_stamp(deps_.clock));
  std::lock_guard lock(deps_.SendLock);
  deps_.sender.send_udp_packet(ip, probe, port, false);
}

void Discovery::abort_search() {
  deps_.pending.search.abort();
  searchtimer_.set_enabled(false);
}

// Shares the main loop with searchtimerTimer, so a timeout cannot cut in between writing the row
// and completing the task.
void Discovery::device_find() {
  const SearchState::Found found = deps_.pending.search.found();
  const rsearchdvs& search = found.search;
  // Without a source address, an id and the device flag there is nothing to register; timer and
  // search record stay as they are.
  if (search.search_fromip.empty() || search.search_devicemac.empty() || !search.search_device) return;

  std::string result = "done";
  // The id comes from the search record, not from the reply; only the settings are read from the
  // packet.
  std::optional<NewDvsRow> row = new_dvs_row(found.SearchReply, search.search_devicemac);
  if (!row) {
    result = "error";
  } else {
    row->remote = search.search_remote;
    // A known address means IP mode (nmode 1) with that address and port. Without one the
    // controller gets nmode 0, no address and the default port.
    if (!search.search_deviceip.empty()) {
      row->ip = ip_to_hex(search.search_deviceip);
      row->nmode = 1;
      row->port = found_dvs_port(search.search_deviceport);
    } else {
      row->ip.clear();
      row->nmode = 0;
      row->port = DVS_DEFAULT_PORT;
    }
    try {
      // Without a connection (logged where it failed) the search cannot
      // succeed any more; its client learns that now rather than in a minute.
      if (!register_row(*row, "device_find")) result = "error";
    } catch (const DbError& e) {
      deps_.logs.MainLog("[device_find] DB ERROR: [" + std::to_string(e.code()) + "][" +
                         trim(crlf_to_blanks(e.what())) + "]");
      result = "error";
    }
  }

  if (!search.search_task.empty()) finish_task(search.search_task, result);
  // Switched off before the record is released: once finish lets another search begin, that
  // search's timer must not be stopped from here.
  searchtimer_.set_enabled(false);
  deps_.pending.search.finish();
}

void Discovery::device_find_on_loop() {
  deps_.loop.run_and_wait([this] { device_find(); });
}

void Discovery::searchtimerTimer() {
  const std::string task = deps_.pending.search.time_out();
  if (!task.empty()) finish_task(task, "timeout");
  searchtimer_.set_enabled(false);
}

// ---- registration

bool Discovery::register_row(const NewDvsRow& row, std::string_view tag) {
  std::unique_ptr<Attachment> db = deps_.make_db1 ? deps_.make_db1(tag) : nullptr;
  if (!db) return false;
  // Gives the connection back on every way out, including a throw from the insert or the load. It
  // is declared after db, so it runs while db still exists; without a release function the
  // connection is simply destroyed.
  struct Release {
    DiscoveryDeps& deps;
    std::unique_ptr<Attachment>& db;
    ~Release() {
      if (deps.release) {
        deps.release(std::move(db));
      } else {
        db.reset();
      }
    }
  } release{deps_, db};
  // The insert commits by itself before the load reads the row back. If it throws, cache and
  // gateway list are untouched.
  insert_new_dvs(*db, row);
  load_dvs_cache({.db = *db, .cache = deps_.cache, .gateways = deps_.gateways, .now = deps_.clock.wall}, "", false,
                 row.id);
  // The single-row load leaves the gateway list alone.
  if (row.remote) deps_.gateways.add(row.id);
  return true;
}

void Discovery::device_add(std::string_view status_packet) {
  const auto id = PacketView(status_packet).chars(kIdPos, kIdChars);
  // A packet too short for its id and one too short for its settings both leave the row empty and
  // end in the same exception.
  std::optional<NewDvsRow> row = id ? new_dvs_row(status_packet, std::string(*id)) : std::nullopt;
  if (!row) throw std::runtime_error("status packet too short");
  // The address stays empty and the port stays at the default, since a status packet supplies
  // neither here.
  row->nmode = is_dvs_can(row->id) ? 0 : 1;
  if (!register_row(*row, "device_add")) throw std::runtime_error("no connection to the database");
}

Discovery::VirtualAdd Discovery::add_virtual() {
  // Held until register_row has put the new id in the cache. The used numbers are read from there,
  // so an earlier release would let a second caller choose the same one.
  std::lock_guard lock(virtual_add_mutex_);
  std::set<int> used;
  for (const std::string& id : deps_.cache.ids()) {
    if (!is_dvs_virtual(id)) continue;
    if (const auto n = PacketView(id).byte_at(kVirtualNumberPos)) used.insert(*n);
  }
  // With 1, 2 and 4 in use this stops at 3, so gaps are filled first. With all 255 taken it ends
  // at 256, which means full.
  int free = 1;
  while (free <= kMaxVirtual && used.contains(free)) ++free;
  if (free > kMaxVirtual) return {VirtualResult::Full, ""};

  // Two digits and the terminator; FF is the largest number, so it fits. Number 10 becomes 0A and
  // the id 000BFC00000A, twelve characters long.
  char number[3];
  std::snprintf(number, sizeof number, "%02X", free);
  NewDvsRow row;
  row.id = std::string("000BFC0000") + number;
  row.vtype = 1;
  row.vor = 1;
  if (!register_row(row, "virtual_device_add")) return {VirtualResult::NoDatabase, ""};
  return {VirtualResult::Added, row.id};
}

// ---- broadcast collections

bool Discovery::start_collection(BroadcastKind kind, std::string task, std::chrono::milliseconds collecting) {
  // Each kind has its own record and timer, so a Find and a Change collection can run side by
  // side.
  if (!deps_.pending.broadcasts.begin(kind, std::move(task))) return false;
  MainTimer& timer = collection_timer(kind);
  timer.set_enabled(false);
  // Set while the timer is off, so the new collecting time applies from the moment it is enabled.
  timer.set_interval(collecting);
  timer.set_enabled(true);
  return true;
}

void Discovery::end_collection(BroadcastKind kind) {
  collection_timer(kind).set_enabled(false);
  const std::string task = deps_.pending.broadcasts.end(kind);
  // An empty id means there is no task to complete; the timer is off by then either way.
  if (task.empty()) return;
  const auto stopped = deps_.clock.wall();
  // The replies collected so far stay for the client's next look.
  deps_.tasks.update(task, [&](TTask& t) {
    t.complete = true;
    t.stoptime = stopped;
  });
}

// Before the first collection this is kDefaultCollecting; afterwards it is the time last set, even
// when the timer is off.
std::chrono::milliseconds Discovery::collection_interval(BroadcastKind kind) const {
  return kind == BroadcastKind::Find ? broadcast_.interval() : broadcast2_.interval();
}

bool Discovery::collection_timer_enabled(BroadcastKind kind) const {
  return kind == BroadcastKind::Find ? broadcast_.enabled() : broadcast2_.enabled();
}

void Discovery::sendbroadcast(std::string_view payload_hex, std::string_view ip_digits, std::string_view mac) {
  const std::string framed = frame_payload(payload_hex);
  // Only the datagram uses the configured segment address; the raw copies below receive the digits
  // as given.
  const std::string ip = ip_digits == kWholeSegment ? deps_.whole_segment_address : digits_to_ip(ip_digits);
  {
    std::lock_guard lock(deps_.SendLock);
    deps_.sender.send_udp_broadcast(ip, framed, deps_.controller_port);
  }
  // The raw copies: the plain packet goes out first,
  // then the packet enciphered with the machine key whatever the
  // encryption setting says; controllers that missed the datagram (another
  // subnet) take one of them.
  if (!deps_.send_raw_to_all_adapters) return;
  {
    std::lock_guard lock(deps_.SendLock);
    deps_.send_raw_to_all_adapters(mac, ip_digits, framed, deps_.controller_port);
  }
  // The same call with the same key is measured in broadcast_payload_fits, so the length checked
  // there is the length sent here.
  const std::string enciphered = rc6_encrypt_hex(framed, deps_.cipher.machinekey, true);
  std::lock_guard lock(deps_.SendLock);
  deps_.send_raw_to_all_adapters(mac, ip_digits, enciphered, deps_.controller_port);
}

// Returns once the command is handed to the sender; no answer is awaited or reported.
void Discovery::clear_dvs_keys(std::string_view id) {
  const std::string payload = delete_all_keys_payload(Generation::Gen1, packet_stamp(deps_.clock));
  std::lock_guard lock(deps_.SendLock);
  deps_.sender.send_to_dvs(id, payload, false, DVS_DEFAULT_PORT, false, false);
}

RawCopySend raw_copies_through(Sender& sender) {
  // Holds the sender by reference, so the sender must outlive the returned function.
  return [&sender](std::string_view mac, std::string_view ip_digits, std::string_view framed, uint16_t port) {
    sender.send_raw_to_all_adapters(mac, ip_digits, framed, port);
  };
}

// The result keeps references into service, link and pending, which must all outlive it. Port,
// segment address, search limit, pause and clock keep their defaults.
std::unique_ptr<Discovery> make_discovery(ZUDOZirove& service, ControllerLink& link, PendingOperations& pending) {
  return std::make_unique<Discovery>(DiscoveryDeps{
      .loop = service.main_loop(),
      .pending = pending,
      .cache = link.cache(),
      .gateways = link.gateway_dvs(),
      .tasks = service.Tasks,
      .logs = service.logs(),
      .SendLock = link.SendLock(),
      .sender = link.sender(),
      // Start-up reads the setting and the key before anything is sent.
      .cipher = CipherSetting{service.EncryptionOn, service.machinekey()},
      .builtin_key_a = service.builtin_key_a(),
      // The connection factory appears at start-up; each use asks for it.
      .make_db1 = [&service](std::string_view tag) -> std::unique_ptr<Attachment> {
        // No factory yet gives nullptr, which register_row reports as having no connection.
        DbConnections* db = service.db();
        return db ? db->make_db1(tag) : nullptr;
      },
      .release = [&service](std::unique_ptr<Attachment> db) {
        // If the factory is gone, the connection is destroyed with the parameter instead of being
        // handed back.
        if (DbConnections* connections = service.db()) connections->release(std::move(db));
      },
      .send_raw_to_all_adapters = raw_copies_through(link.sender()),
  });
}

}  // namespace orvalis
