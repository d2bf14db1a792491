/*
 * Answers the API commands that look for controllers on the network, on GPRS links and on bus
 * ports, and that add them. add_discovery_commands binds the command names to handlers, which
 * share one const context with the discovery engine, the slots for pending work, the cache and the
 * bus callbacks. A search or broadcast first claims its slot, then answers with a task id and only
 * then sends, so that replies find the slot ready. addgprs and addcan end differently: they pass
 * an announcement packet, received or built here, to device_add.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/commands.h"
#include "controllers/protocol/bus_frame.h"
#include "controllers/protocol/packet.h"
#include "core/helpers.h"

namespace orvalis::commands {
namespace {

using Context = DiscoveryCommandContext;

constexpr std::string_view kCrLf = "\r\n";
constexpr size_t kIdChars = 12;
constexpr std::string_view kEveryAddress = "255.255.255.255";
// The same address as twelve digits without dots, the form updateip also demands of its second
// parameter.
constexpr std::string_view kEveryAddressDigits = "255255255255";
constexpr std::string_view kEveryMac = "FFFFFFFFFFFF";
// The identify command, the frame a GPRS controller gets to announce itself.
constexpr std::string_view kIdentifyPayload = "DF0001";
// Hex digits of a controller's description.
constexpr size_t kDeviceInfoChars = 44;
// BUS_DEVICE_INFO: a controller on a bus describes itself.
constexpr std::string_view BUS_DEVICE_INFO_REQUEST = "0101";
constexpr std::chrono::milliseconds BUS_DEVICE_INFO_WAIT{2000};

[[noreturn]] void invalid() { invalid_parameters(); }

// Gives the 12-character id of a bus controller, 00CA and the serial as 8 upper-case hex digits:
// serial 0x1A2B becomes 00CA00001A2B. addcan goes the other way and reads the serial from the last
// 8 characters.
std::string bus_id(uint32_t serial) {
  char id[16];
  std::snprintf(id, sizeof id, "00CA%08X", serial);
  return id;
}

// ---------------------------------------------------------------- searches

// Starts `s` for the client with a new task and answers "task" with its id;
// answers "search in progress" (and keeps no task) while another one runs.
// Taking the search is one step, so two requests never both start one.
bool start_search(ApiCall& call, const Context& ctx, rsearchdvs s) {
  TaskRegistry& tasks = call.context().Tasks;
  // The task has to exist before the search starts, because the search carries its id; a refused
  // start erases it again.
  const std::string task = tasks.new_task(0);
  s.search_device = true;
  s.search_fromip = call.peer();
  s.search_task = task;
  if (!ctx.discovery.start_search(std::move(s))) {
    tasks.erase(task);
    call.answer({.answer = "search in progress"});
    return false;
  }
  call.answer(task_answer(task));
  return true;
}

// Serves both search and search_r. A remote id must pass hex_digits, a local one device_id. The
// probe is sent only when start_search took the search, so a refused request causes no traffic.
void search(ApiCall& call, const Context& ctx, bool remote) {
  const std::string id = call.text("param1");
  if (remote ? !hex_digits(id) : !device_id(id)) invalid();
  rsearchdvs s;
  s.search_devicemac = id;
  s.search_remote = remote;
  if (start_search(call, ctx, std::move(s))) ctx.discovery.probe_id(id, remote);
}

void search_ip(ApiCall& call, const Context& ctx) {
  const std::string ip = call.text("param1");
  if (ip.empty()) invalid();
  std::string port_text = call.text("param2");
  if (port_text.empty()) port_text = "7715";
  // An empty port means 7715, while text that is not a number from 1 to 65535 falls back to
  // DVS_DEFAULT_PORT instead of being refused. The range also guarantees that the parsed value
  // fits 16 bits.
  const auto port = static_cast<uint16_t>(decimal_in(port_text, 1, 65535).value_or(DVS_DEFAULT_PORT));
  // This early look also keeps virtual controllers from being added during a search. For real
  // addresses start_search still decides, since another request may take the search in between.
  if (ctx.pending.search.snapshot().search_device) return call.answer({.answer = "search in progress"});

  // This address is never probed: it asks for a new virtual controller, whose id goes back in
  // params.
  if (ip == kEveryAddress) {
    const Discovery::VirtualAdd added = ctx.discovery.add_virtual();
    if (added.result == Discovery::VirtualResult::Full) throw ApiError("max limit VC reached");
    if (added.result == Discovery::VirtualResult::NoDatabase) throw ApiError("DB error");
    return call.answer({.answer = "virtual", .params = added.id});
  }
  // The address goes into FB_DVS as 8 hex digits and the probes go to it.
  if (!ipv4(ip)) invalid();
  rsearchdvs s;
  // Here the field holds a dotted address and not an id, so readers of search_devicemac must
  // expect both forms.
  s.search_devicemac = ip;
  s.search_deviceip = ip;
  s.search_deviceport = port;
  if (start_search(call, ctx, std::move(s))) ctx.discovery.probe_address(ip, port);
}

// The answer is sent before the abort and is "ok" whether or not a search was running.
void searchabort(ApiCall& call, const Context& ctx) {
  call.answer({.answer = "ok"});
  ctx.discovery.abort_search();
}

// ---------------------------------------------------------------- broadcasts

void broadcast(ApiCall& call, const Context& ctx, BroadcastKind kind) {
  const std::string payload = call.text("param1");
  const std::string seconds = call.text("param2");
  if (payload.empty() || seconds.empty()) invalid();
  // A client-built packet must make one frame of hex bytes.
  if (!ctx.discovery.broadcast_fits(payload)) invalid();
  const jsonanswer running{.answer = kind == BroadcastKind::Find ? "search in progress" : "change in progress"};
  // Only a collection of the same kind counts here. The check spares making a task;
  // start_collection below has the final say, as another request may have started one meanwhile,
  // and then the new task is erased.
  if (!ctx.pending.broadcasts.current(kind).empty()) return call.answer(running);

  // A collection that never ends would keep every later one out.
  const auto given = decimal_in(seconds, 1, std::numeric_limits<int32_t>::max() / 1000);
  // The limit of 2147483 seconds keeps the product within 32 bits: 2147483 * 1000 = 2147483000,
  // just under 2147483647. Seconds outside the range, or not a number, select the default time and
  // are no error.
  const std::chrono::milliseconds collecting =
      given ? std::chrono::milliseconds(*given * 1000) : std::chrono::milliseconds(Discovery::kDefaultCollecting);
  TaskRegistry& tasks = call.context().Tasks;
  const std::string task = tasks.new_task(1);
  if (!ctx.discovery.start_collection(kind, task, collecting)) {
    tasks.erase(task);
    return call.answer(running);
  }
  call.answer(task_answer(task));
  // Sent last, when the collection is already open, so that even the quickest reply has a place to
  // go.
  ctx.discovery.sendbroadcast(payload, kEveryAddressDigits, kEveryMac);
}

void updateip(ApiCall& call, const Context& ctx) {
  const std::string mac = call.text("param1");
  const std::string ip_digits = call.text("param2");
  const std::string payload = call.text("param3");
  // The address and MAC go into the frame's headers as they are.
  const bool digits = ip_digits.size() == 12 && ip_digits.find_first_not_of("0123456789") == std::string::npos;
  if (!device_id(mac) || !digits || !ctx.discovery.broadcast_fits(payload)) invalid();
  ctx.discovery.sendbroadcast(payload, ip_digits, mac);
  call.answer({.answer = "ok"});
}

// ---------------------------------------------------------------- GPRS controllers

void getgprs(ApiCall& call, const Context& ctx) {
  const std::vector<std::string> ids = ctx.cache.ids();
  const std::set<std::string, std::less<>> known(ids.begin(), ids.end());
  std::string lines;
  // Lists only the connected controllers that the cache does not hold, one per line as
  // key|address|connection time. When none is left the answer is "0", not an empty text.
  for (const auto& [key, client] : ctx.gsm_clients.snapshot()) {
    if (known.contains(key)) continue;
    if (!lines.empty()) lines += kCrLf;
    lines += key + "|" + client.clIP + "|" + short_date_long_time(client.contime);
  }
  call.answer({.answer = lines.empty() ? "0" : lines});
}

// The controller's announcement after it was asked to identify itself, or
// nothing when it did not come within the wait.
std::string gprs_announcement(ApiCall& call, const Context& ctx, const std::string& id) {
  // The steady clock keeps the wait the same length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + ctx.gprs_wait;
  while (!call.stop_token().stop_requested()) {
    // Polling comes before the deadline check, so an announcement that arrived during the last
    // sleep is still taken. A timeout, a failed write and a stop all return an empty string.
    const GprsReplySlot::Poll poll = ctx.pending.gprs_reply.poll(id);
    if (poll.state == GprsReplySlot::Wait::Announced) return poll.packet;
    if (poll.state == GprsReplySlot::Wait::Failed) return {};
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(ctx.gprs_step);
  }
  return {};
}

// Answers twice: "ok" as soon as the controller is known to be connected, then "added" or "error"
// once the wait for its announcement is over.
void addgprs(ApiCall& call, const Context& ctx) {
  const std::string id = call.text("param1");
  if (id.size() != kIdChars) invalid();
  if (!ctx.gsm_clients.contains(id)) return call.answer({.answer = "error"});
  call.answer({.answer = "ok"}, true);

  const std::vector<uint8_t> frame = hex_to_bytes(frame_payload(kIdentifyPayload));
  if (ctx.gsm_clients.contains(id)) {
    // Armed before the write, because the controller could otherwise announce itself before
    // anything waits for its id.
    ctx.pending.gprs_reply.arm(id);
    const std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
    // The controller reconnects and announces itself anew; a failed write
    // closes the connection and drops the entry itself.
    if (ctx.gsm_clients.write(id, bytes, ctx.gprs_write_limit) == GsmClients::WriteResult::Failed) {
      // Lets gprs_announcement give up at its next poll instead of waiting until the deadline.
      ctx.pending.gprs_reply.fail();
    } else {
      ctx.gsm_clients.drop(id);
    }
  }
  const std::string packet = gprs_announcement(call, ctx, id);
  // Done after every outcome of the wait, so that no state for this id is left for the next
  // addgprs.
  ctx.pending.gprs_reply.clear();
  // The empty result of a failed wait is caught here together with reports that are too short.
  if (packet.size() < GprsReplySlot::kReportSize) return call.answer({.answer = "error"});
  ctx.discovery.device_add(packet);
  call.answer({.answer = "added"});
}

// ---------------------------------------------------------------- bus controllers

void getcan(ApiCall& call, const Context& ctx) {
  std::set<std::string, std::less<>> cached;
  // Only entries with a nonzero CAN count as known; a controller cached with CAN 0 is still
  // listed.
  for (const auto& [id, dvs] : ctx.cache.snapshot()) {
    if (dvs.CAN != 0) cached.insert(id);
  }
  std::string lines;
  const auto add = [&](const std::string& id, int port, int segment) {
    if (cached.contains(id)) return;
    if (!lines.empty()) lines += kCrLf;
    lines += id + "|COM" + std::to_string(port) + "|" + std::to_string(segment);
  };
  // Without a ports callback the list is empty and the answer is "0".
  const std::vector<BusPortInfo> ports = ctx.bus.ports ? ctx.bus.ports() : std::vector<BusPortInfo>{};
  for (const BusPortInfo& port : ports) {
    if (!port.hub) {
      add(bus_id(port.serial), port.number, 0);
      continue;
    }
    // Segments behind a hub are shown one higher, so dev_segment 0 reads as 1 and 0 is left for a
    // controller directly on the port. Such a line looks like 00CA00001A2B|COM3|1.
    for (const BusPortInfo::Device& d : port.devices) add(bus_id(d.dev_serial), port.number, d.dev_segment + 1);
  }
  call.answer({.answer = lines.empty() ? "0" : lines});
}

void addcan(ApiCall& call, const Context& ctx) {
  const std::string id = call.text("param1");
  if (!device_id(id)) invalid();
  // Reverses bus_id: the 8 characters after the first four are the serial, so 00CA00001A2B gives
  // 0x1A2B.
  const auto serial = static_cast<uint32_t>(hex_to_int64(std::string_view(id).substr(4, 8)));
  bool present = false;
  const std::vector<BusPortInfo> ports = ctx.bus.ports ? ctx.bus.ports() : std::vector<BusPortInfo>{};
  for (const BusPortInfo& port : ports) {
    if (!port.hub) {
      present = present || port.serial == serial;
      continue;
    }
    for (const BusPortInfo::Device& d : port.devices) present = present || d.dev_serial == serial;
  }
  // The serial must be on some port at this moment, directly or behind a hub, before the bus is
  // asked anything.
  if (!present || !ctx.bus.device_info) throw ApiError("unknown device");
  const std::optional<std::string> value = ctx.bus.device_info(serial);
  if (!value) throw ApiError("unknown answer");
  // The exact length also keeps substr(22, 2) below within the text. In the packet a value
  // starting with 01 yields 02 and any other yields 01, followed by the value's characters 22 and
  // 23.
  if (value->size() != kDeviceInfoChars) throw ApiError("incorrect tag length");
  // The announcement a controller of this type and orientation would send.
  const std::string packet = "2300240E00" + id + "0000" + (value->starts_with("01") ? "02" : "01") +
                             value->substr(22, 2) + "00" + "00" + "000000" + "000000000000000000000000112233";
  ctx.discovery.device_add(packet);
  call.answer({.answer = "added"});
}

}  // namespace

// Wraps the adapters in the two callbacks that getcan and addcan use. Both hold a reference, so
// the adapters must outlive the registration.
BusRegistration bus_registration(BusAdapters& adapters) {
  return BusRegistration{
      .ports =
          [&adapters] {
            std::vector<BusPortInfo> out;
            for (const TComConnect& r : adapters.snapshot()) {
              BusPortInfo port{.number = r.comportnum, .hub = r.hubmode == 1, .serial = r.serial, .devices = {}};
              if (port.hub) {
                // The cap keeps a larger devcount from reading entries beyond BUS_MAX_DEVICES.
                for (size_t i = 0; i < std::min<size_t>(r.devcount, BUS_MAX_DEVICES); ++i) {
                  port.devices.push_back({.dev_serial = r.dev_serial[i], .dev_segment = r.dev_segment[i]});
                }
              }
              out.push_back(std::move(port));
            }
            return out;
          },
      .device_info = [&adapters](uint32_t serial) -> std::optional<std::string> {
        const std::string records = adapters.SendToComPort(BUS_DEVICE_INFO_REQUEST, BUS_DEVICE_INFO_WAIT, serial);
        // No records become nullopt, which addcan reports as "unknown answer".
        if (records.empty()) return std::nullopt;
        return tlv_value(TLV_DEVICE_INFO, records, false);
      }};
}

void add_discovery_commands(JsonApi& api, DiscoveryCommandContext context) {
  // The handlers run after this function has returned, so each shares ownership of the context.
  const auto ctx = std::make_shared<const Context>(std::move(context));
  // Takes a plain function pointer, which is why search and broadcast, with their extra argument,
  // are registered through lambdas of their own.
  const auto add = [&api, ctx](const char* name, void (*run)(ApiCall&, const Context&)) {
    api.add_command(name, JsonApi::Access::checked, [ctx, run](ApiCall& call) { run(call, *ctx); });
  };
  api.add_command("search", JsonApi::Access::checked, [ctx](ApiCall& call) { search(call, *ctx, false); });
  api.add_command("search_r", JsonApi::Access::checked, [ctx](ApiCall& call) { search(call, *ctx, true); });
  add("search_ip", search_ip);
  add("searchabort", searchabort);
  api.add_command("broadcastfind", JsonApi::Access::checked,
                  [ctx](ApiCall& call) { broadcast(call, *ctx, BroadcastKind::Find); });
  api.add_command("broadcastchange", JsonApi::Access::checked,
                  [ctx](ApiCall& call) { broadcast(call, *ctx, BroadcastKind::Change); });
  add("updateip", updateip);
  add("getgprs", getgprs);
  add("addgprs", addgprs);
  add("getcan", getcan);
  add("addcan", addcan);
}

}  // namespace orvalis::commands
