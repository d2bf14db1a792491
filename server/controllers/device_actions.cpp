/*
 * Turns one text command for one controller into an immediate action and a short text answer. The
 * makeaction method picks the branch; what it does then goes through the hooks in deps_, so this
 * code owns no connection, socket or thread itself. Commands act in three ways: a payload sent to
 * the controller, a change of the cached entry, or a database write followed by the same change in
 * the cache. That last order matters, because a failed write must leave the cached entry as it
 * was. The factory at the end binds the hooks to the running service.
 */
#include "controllers/device_actions.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "controllers/discovery.h"
#include "controllers/protocol/commands.h"
#include "core/helpers.h"

namespace orvalis {

namespace {

// The date a time that never happened shows.
constexpr std::string_view kZeroDate = "30.12.1899";

// A default-constructed time point marks an event that has not happened; without this test it
// would be printed as a real date, the clock's epoch.
std::string shown_time(TDvs::Time t) { return t == TDvs::Time{} ? std::string(kZeroDate) : short_date_long_time(t); }

// The argument of a command with one: the text after `prefix` when `com`
// begins with it.
std::optional<std::string_view> argument(std::string_view com, std::string_view prefix) {
  if (!com.starts_with(prefix)) return std::nullopt;
  return com.substr(prefix.size());
}

}  // namespace

DeviceActions::DeviceActions(DeviceActionDeps deps) : deps_(std::move(deps)) {}

std::string DeviceActions::makeaction(std::string_view dvs, std::string_view com) {
  using DebugThread = ZUDOZirove::DebugThread;
  const std::string ok(ACTION_OK);
  if (auto payload = argument(com, "sendhex=")) return sendhex(dvs, *payload);
  if (auto params = argument(com, "setnetparam=")) return setnetparam(dvs, *params);
  if (auto ip = argument(com, "updateip=")) return updateip(dvs, *ip);
  if (auto port = argument(com, "updateport=")) return updateport(dvs, *port);
  if (com == "resetlastevnid") return resetlastevnid(dvs);
  if (com == "setfullupdateall") {
    // This only marks the cached entries as wanting a full upload; nothing is sent or written to
    // FB_DVS here.
    deps_.cache.update_all([](const std::string&, TDvs& d) { d.rel = 1; });
    return ok;
  }
  if (com == "settime") {
    // The find call returns a copy and has released the cache lock by the time of the send, which
    // takes SendLock. Sending from inside an update callback would reverse the lock order.
    if (const std::optional<TDvs> d = deps_.cache.find(dvs)) {
      deps_.send(dvs, status_payload(time_hex(d->tdf, deps_.clock), ""));
    }
    return ok;
  }
  if (com == "restart" || com == "bootloader") {
    if (is_dvs_3c(dvs)) return {};
    deps_.send(dvs, restart_payload(com == "bootloader"));
    return std::string(ACTION_SENT);
  }
  if (com == "stopsync") {
    deps_.cache.update(dvs, [](TDvs& d) {
      // A dropped entry keeps its flag, since overwriting it would lose the mark by which the
      // supervisor removes the entry.
      if (d.flag != DVS_FLAG_DROPPED) d.flag = DVS_FLAG_SYNC_STOPPED;
    });
    return ok;
  }
  if (com == "stopsyncall") {
    deps_.cache.update_all([](const std::string&, TDvs& d) {
      if (d.flag != DVS_FLAG_DROPPED) d.flag = DVS_FLAG_SYNC_STOPPED;
    });
    return ok;
  }
  if (com == "startsync") {
    deps_.cache.update(dvs, [](TDvs& d) { d.flag = 0; });
    return ok;
  }
  if (com == "startsyncall") {
    deps_.cache.update_all([](const std::string&, TDvs& d) { d.flag = 0; });
    return ok;
  }
  if (com == "debug_stopalltimers") {
    // The hook may be unset, and calling an empty std::function throws; the answer is "ok" either
    // way.
    if (deps_.stop_all_timers) deps_.stop_all_timers();
    return ok;
  }
  const std::pair<std::string_view, DebugThread> stops[] = {
      {"debug_stopArchEvnThread", DebugThread::ArchEvn},
      {"debug_stopTimeSyncThread", DebugThread::TimeSync},
      {"debug_stopEventsQueueThread", DebugThread::EventsQueue},
      {"debug_stopSendSMSThread", DebugThread::SendSMS},
      {"debug_stopUnitronikThread", DebugThread::Unitronik},
      {"debug_stopHikvisionThread", DebugThread::Hikvision},
      {"debug_stopSendMailThread", DebugThread::SendMail},
  };
  for (const auto& [name, thread] : stops) {
    if (com != name) continue;
    // This thread has a hook of its own, so its value never reaches stop_thread.
    if (thread == DebugThread::Unitronik) {
      if (deps_.stop_unitronik) deps_.stop_unitronik();
    } else if (deps_.stop_thread) {
      deps_.stop_thread(thread);
    }
    return ok;
  }
  if (com == "gettaskscount") return std::to_string(deps_.tasks_count ? deps_.tasks_count() : 0);
  if (com == "showinfo") {
    const std::optional<TDvs> d = deps_.cache.find(dvs);
    return d ? showinfo(dvs, *d) : std::string();
  }
  if (com == "set8byte=1" || com == "set8byte=0") {
    // The whole command has matched one of two texts, so its last character alone tells on from
    // off.
    deps_.cache.update(dvs, [on = com.back() == '1'](TDvs& d) { d.key8 = on; });
    return std::string(ACTION_DONE);
  }
  return {};
}

std::string DeviceActions::sendhex(std::string_view dvs, std::string_view payload) {
  // Whole bytes of hex only: anything else would be framed into a packet
  // the controller cannot read.
  if (!is_hex_bytes(payload)) return {};
  deps_.send(dvs, payload);
  return std::string(ACTION_SENT);
}

std::string DeviceActions::setnetparam(std::string_view dvs, std::string_view params) {
  const std::vector<std::string_view> parts = split_at(params, ';');
  // Three parts are the minimum; a fourth or later one is ignored.
  if (parts.size() < 3) return std::string(ACTION_BAD_NETPARAMS);
  if (!ip_valid(parts[0])) return std::string(ACTION_BAD_IP);
  if (!mask_valid(parts[1])) return std::string(ACTION_BAD_MASK);
  if (!ip_valid(parts[2])) return std::string(ACTION_BAD_GATEWAY);
  // Reached only when all three values have passed, so a partly valid set changes nothing on the
  // controller.
  deps_.send(dvs, set_netparam_payload(parts[0], parts[1], parts[2]));
  return std::string(ACTION_SENT);
}

std::string DeviceActions::updateip(std::string_view dvs, std::string_view ip) {
  if (!ip_valid(ip)) return std::string(ACTION_BAD_IP);
  // The column holds the address in hex, which the cache load turns back with hex_to_ip in IP
  // mode, while the cached entry holds the dotted text.
  if (!write_db("UPDATEIP", "UPDATE fb_dvs SET ip=:newip WHERE id=:dev", {{"newip", ip_to_hex(ip)}, {"dev", dvs}})) {
    return std::string(ACTION_DB_ERROR);
  }
  deps_.cache.update(dvs, [&](TDvs& d) { d.ip_lb7 = std::string(ip); });
  return std::string(ACTION_IP_UPDATED);
}

std::string DeviceActions::updateport(std::string_view dvs, std::string_view text) {
  int64_t port = 0;
  try {
    port = str_to_int64(text);
  } catch (const std::exception&) {
    port = 0;
  }
  // The check runs on the 64-bit value, before any narrowing: 70000 cast to uint16_t would become
  // 4464 and pass. Text that failed to parse arrives here as 0 and gets the same answer.
  if (port <= 0 || port > 65535) return std::string(ACTION_BAD_PORT);
  if (!write_db("UPDATEPORT", "UPDATE fb_dvs SET port=:newport WHERE id=:dev",
                {{"newport", static_cast<int32_t>(port)}, {"dev", dvs}})) {
    return std::string(ACTION_DB_ERROR);
  }
  deps_.cache.update(dvs, [&](TDvs& d) { d.port = static_cast<uint16_t>(port); });
  return std::string(ACTION_PORT_UPDATED);
}

std::string DeviceActions::resetlastevnid(std::string_view dvs) {
  if (!write_db("resetlastevnid", "UPDATE fb_dvs SET last_evn_id=0 WHERE id=:dev", {{"dev", dvs}})) {
    return std::string(ACTION_DB_ERROR);
  }
  // Only the server's stored index restarts; last_evn_id_dvs, the controller's own, stays.
  deps_.cache.update(dvs, [](TDvs& d) { d.last_evn_id = 0; });
  return std::string(ACTION_OK);
}

bool DeviceActions::write_db(std::string_view tag, std::string_view sql, const DbParams& params) {
  // An unset factory and a factory that gives no connection end alike, with nothing to release.
  std::unique_ptr<Attachment> db = deps_.make_db1 ? deps_.make_db1(tag) : nullptr;
  if (!db) return false;
  bool written = true;
  try {
    db->autocommit(sql, params);
  } catch (const DbError&) {
    // Reported by the error hook; the cache keeps what FB_DVS keeps.
    written = false;
  }
  // The catch block sets a flag instead of returning, so the connection is handed back after a
  // DbError as well as after success.
  let_go(deps_.release, std::move(db));
  return written;
}

std::string DeviceActions::showinfo(std::string_view dvs, const TDvs& d) {
  // The uint8_t and int8_t fields are promoted to int here, so a status of 3 prints as "3" and not
  // as a control character.
  const auto n = [](auto v) { return std::to_string(v); };
  std::vector<std::string> lines = {
      "mac_lb2=" + std::string(dvs),
      "name=" + d.dname,
      "lpack_lb3=" + shown_time(d.lpack_lb3),
      "update_lb4=" + d.update_lb4,
      "vtype=" + n(d.vtype) + ", vor=" + n(d.vor) + ", tpn=" + n(d.tpn) + ", status=" + n(d.status),
      "version_lb6=" + d.version_lb6,
      "nmode=" + n(d.nmode),
      "ip_lb7=" + d.ip_lb7,
      "port=" + n(d.port),
      "last_upd_id=" + n(d.last_upd_id),
      "last_evn_id=" + n(d.last_evn_id),
      "last_evn_id_dvs=" + n(d.last_evn_id_dvs),
      "rewrite=" + n(d.rewrite),
      "rel=" + n(d.rel),
      "flag=" + n(d.flag),
      "timediff=" + n(d.tdf),
      "key8b=" + n(d.key8 ? 1 : 0),
      "alarm_ext=" + byte_to_bin(d.secure),
      "kcap=" + n(d.kcap),
      "fwv=" + d.fwv,
      "modif=" + n(d.modif),
      "lasttimesync=" + shown_time(d.lasttimesync),
  };
  // Appended after the fixed list because it depends on the id; a negative mode means none has
  // been reported yet.
  if (is_dvs_gsm(dvs)) lines.push_back("gsmmode=" + (d.gsmmode < 0 ? std::string("?") : n(d.gsmmode)));
  lines.push_back("lasterror=" + d.lasterror);
  lines.push_back("lasterrortime=" + shown_time(d.lasterrortime));
  std::string text;
  for (const std::string& line : lines) {
    // The separator goes before each line but the first. This works because the first line is
    // never empty, even for an empty id.
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

std::unique_ptr<DeviceActions> make_device_actions(ZUDOZirove& service, ControllerLink& link, Discovery& discovery) {
  // The hooks capture the service and the discovery by reference and the cache is the link's own,
  // so all three must outlive the returned object.
  return std::make_unique<DeviceActions>(DeviceActionDeps{
      .cache = link.cache(),
      .send = send_through_link(link),
      .make_db1 = [&service](std::string_view tag) -> std::unique_ptr<Attachment> {
        // The database object is looked up at each call, and its absence becomes a null
        // connection, which the commands answer with "DB error".
        return service.db() ? service.db()->make_db1(tag) : nullptr;
      },
      .release = [&service](std::unique_ptr<Attachment> db) { own_release(service.db())(std::move(db)); },
      .tasks_count = [&service] { return service.Tasks.size(); },
      .stop_all_timers =
          [&service, &discovery] {
            service.debug_stop_timers();
            discovery.stop_timers();
          },
      .stop_thread = [&service](ZUDOZirove::DebugThread thread) { service.debug_stop_thread(thread); },
      .stop_unitronik = [&service] { (void)service.stop_UnitronikThread(); },
  });
}

}  // namespace orvalis
