#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/commands.h"
#include "controllers/protocol/bus_frame.h"
#include "core/helpers.h"

namespace orvalis::commands {
namespace {

using Context = ControllerCommandContext;

// The version request over IP, before its stamp, and the bus task that asks
// a controller on a USB adapter for its version.
constexpr std::string_view VERSION_REQUEST = "BB00";
constexpr std::string_view BUS_VERSION_REQUEST = "FF01";
// Payloads of the controller protocol (command, sub, data).
constexpr std::string_view SECURE_ON = "1C000101";
constexpr std::string_view SECURE_OFF = "1C000100";
constexpr std::string_view DOOR_BUTTON = "0300";
constexpr std::string_view SIGNAL = "CC00";
constexpr std::string_view MODE = "3B00";
constexpr std::string_view GSM_PARAMETERS = "AB0002";
constexpr std::string_view DELETE_ALL_KEYS = "C600FFFFFFFFFFFF";
constexpr std::string_view CLEAR_REENTRY = "4500FFFFFFFFFFFF";
constexpr std::string_view SETTINGS = "0B00";
constexpr uint16_t kControllerPort = DVS_DEFAULT_PORT;
// getcomanswer: the time-out when the client's is no number.
constexpr std::chrono::milliseconds kDefaultAnswerWait{5000};

std::string hex2(int64_t byte) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(byte));
  return text;
}

// param1 as a controller id.
std::string id_of(const ApiCall& call, std::string_view key = "param1") {
  std::string id = call.text(key);
  if (!device_id(id)) invalid_parameters();
  return id;
}

// A required key whose text goes into a packet.
std::string payload_of(const ApiCall& call, std::string_view key) {
  std::string text = call.text(key);
  if (!client_hex(text)) invalid_parameters();
  return text;
}

// An optional one: empty, or whole bytes of hex.
std::string optional_payload_of(const ApiCall& call, std::string_view key) {
  std::string text = call.text(key);
  if (!text.empty() && !client_hex(text)) invalid_parameters();
  return text;
}

// A decimal key that goes out as one byte in [low, high]: `fallback` when
// it is no number; a number outside the range is refused.
int64_t byte_of(const ApiCall& call, std::string_view key, int64_t fallback, int64_t low, int64_t high) {
  const std::optional<int64_t> value = decimal(call.text(key));
  if (!value) return fallback;
  if (*value < low || *value > high) invalid_parameters();
  return *value;
}

void send(const Context& ctx, std::string_view id, std::string_view payload) {
  if (ctx.send) ctx.send(id, payload);
}

std::string stamp(const Context& ctx) { return packet_stamp(ctx.clock); }

void ok(ApiCall& call) { call.answer({.answer = "ok"}); }

// ---------------------------------------------------------------- commands without a reply

void sendhex(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  const std::string payload = payload_of(call, "param2");
  call.answer({.answer = "send to dvs"});
  send(ctx, id, payload + stamp(ctx));
}

// The commands that take only the id: a fixed payload, stamped or not.
void fixed(ApiCall& call, const Context& ctx, std::string_view payload, bool stamped) {
  const std::string id = id_of(call);
  ok(call);
  send(ctx, id, stamped ? std::string(payload) + stamp(ctx) : std::string(payload));
}

void beep_r(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  ok(call);
  if (ctx.send_all_gateways) ctx.send_all_gateways(id, std::string(SIGNAL) + stamp(ctx));
}

// One plain and one enciphered signal: the controller answers whichever it
// understands.
void beep_ip(ApiCall& call, const Context& ctx) {
  const std::string ip = call.text("param1");
  if (!ipv4(ip)) invalid_parameters();
  const auto port = static_cast<uint16_t>(decimal_in(call.text("param2"), 1, 65535).value_or(kControllerPort));
  ok(call);
  if (!ctx.send_udp) return;
  ctx.send_udp(ip, port, SIGNAL, false);
  ctx.send_udp(ip, port, SIGNAL, true);
}

void setmode(ApiCall& call, const Context& ctx) {
  const int64_t mode = byte_of(call, "param1", 0, 0, 255);
  const std::string id = id_of(call, "param2");
  ok(call);
  if (mode >= 1) send(ctx, id, std::string(MODE) + hex2(mode));
}

void setgsmparam(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  const std::string second = payload_of(call, "param2");
  const std::string third = payload_of(call, "param3");
  ok(call);
  send(ctx, id, std::string(GSM_PARAMETERS) + third + second + stamp(ctx));
}

void settdf(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  if (call.text("param2").empty()) invalid_parameters();
  const auto hours = static_cast<int8_t>(byte_of(call, "param2", 0, -128, 127));
  ok(call);
  (void)ctx.cache.update(id, [hours](TDvs& d) { d.tdf = hours; });
  // The clocks go out at once, so the new offset reaches the controller.
  if (ctx.set_clocks) ctx.set_clocks();
}

void fullupdatedvs(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  ok(call);
  // The sync supervisor starts the upload; one already asked for or running
  // is left as it is.
  (void)ctx.cache.update(id, [](TDvs& d) {
    if (d.rel == 0) d.rel = 1;
  });
}

void deldvs(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  ok(call);
  if (ctx.drop_dvs) ctx.drop_dvs(id);
}

void setstat(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  const std::string status = call.text("param2");
  const SetStatusStart started = ctx.set_status ? ctx.set_status(id, status) : SetStatusStart::refused;
  if (started == SetStatusStart::invalid) invalid_parameters();
  call.answer({.answer = started == SetStatusStart::started ? "ok" : "error"});
}

// Open to callers without an access key: the confirmation host's operator
// answers with the request's id, which only the announcement carried.
void confirm(ApiCall& call, const Context& ctx) {
  const std::string id = call.text("param1");
  const std::string decision = call.text("param2");
  const std::string cid = call.text("param3");
  if (id.empty() || decision.empty() || cid.empty()) invalid_parameters();
  ok(call);
  if (ctx.confirm) ctx.confirm(id, decision, cid);
}

// ---------------------------------------------------------------- requests with a reply

void setdvs(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  const std::string block = payload_of(call, "param2");
  const std::string keys = payload_of(call, "param3");
  // The controller's new address, 4 bytes first byte first; the cache keeps
  // it dotted once the controller has taken the first step.
  const std::string new_ip = optional_payload_of(call, "param4");
  if (!new_ip.empty() && new_ip.size() != 8) invalid_parameters();
  const std::string param5 = optional_payload_of(call, "param5");
  const std::string param6 = optional_payload_of(call, "param6");
  const std::string param7 = optional_payload_of(call, "param7");

  // The steps after the first, each ended by "|", and the codes of every
  // step the controller is to confirm.
  std::string steps;
  std::string codes = "0B";
  if (is_dvs_3c(id)) {
    steps += "2B00" + keys + stamp(ctx) + "|";
    codes += "2B";
  } else if (keys.size() > 40) {
    steps += "7B00" + keys.substr(32) + stamp(ctx) + "|";
    codes += "7B";
  }
  if (!param5.empty()) {
    steps += "4B0001" + param5 + "|";
    codes += "4B";
  }
  if (!param6.empty()) {
    steps += (block.starts_with("0D") ? "8B0003" : "8B0007") + param6 + "|";
    codes += "8B";
  }
  if (param7.size() == 6 || param7.size() == 8) {
    steps += (param7.size() == 6 ? "8B0005" : "8B0006") + param7 + "|";
    codes += "8B";
  }

  TaskRegistry& tasks = call.context().Tasks;
  const std::string task = tasks.new_task(0);
  ctx.pending.set_dvs.start({.mac = id, .guid = task, .exptime = ctx.steady() + PendingSetDvs::kLifetime, .params = steps},
                            new_ip.empty() ? std::string() : hex_to_ip(new_ip));
  call.answer(task_answer(task));
  (void)tasks.update(task, [&codes](TTask& t) {
    t.result = "progress";
    t.params = codes;
  });
  send(ctx, id, std::string(SETTINGS) + time_hex(0, ctx.clock) + block + new_ip);
}

void getdvsversion(ApiCall& call, const Context& ctx) {
  const std::string id = call.text("param1");
  if (id.empty()) invalid_parameters();
  if (is_dvs_can(id)) {
    const uint32_t serial = bus_serial_of(id);
    if (!ctx.bus_serial_known || !ctx.bus_serial_known(serial)) throw ApiError("unknown device");
    queue_can_task(call, ctx.can_tasks, serial, std::string(BUS_VERSION_REQUEST), ctx.clock.wall());
    return;
  }
  const std::string task = call.context().Tasks.new_task(0);
  // Recorded before the send, so that the reply always finds it.
  ctx.pending.get_dvs_fw.start({.mac = id, .guid = task});
  send(ctx, id, std::string(VERSION_REQUEST) + stamp(ctx));
  call.answer(task_answer(task));
}

void clearreenter(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  const std::string task = call.context().Tasks.new_task(0);
  call.answer(task_answer(task));
  ctx.pending.clear_reenter.add({.mac = id, .guid = task, .time = ctx.steady()});
  send(ctx, id, std::string(CLEAR_REENTRY) + stamp(ctx));
}

// Sends the client's command and holds the request until the controller's
// reply to it, or the time-out. The time-out is kept within bounds, so one
// request cannot hold its connection's thread for ever.
void getcomanswer(ApiCall& call, const Context& ctx) {
  const std::string id = id_of(call);
  const std::string command = payload_of(call, "param2");
  const std::string wait_text = call.text("param3");
  if (wait_text.empty()) invalid_parameters();
  const std::optional<int64_t> asked = decimal(wait_text);
  const auto wait = std::clamp(asked ? std::chrono::milliseconds(*asked) : kDefaultAnswerWait, ctx.answer_wait_min,
                               ctx.answer_wait_max);

  ctx.com_answers.arm(call.peer(), static_cast<uint8_t>(hexpair_to_byte(command)), id, ctx.steady() + wait);
  send(ctx, id, command);
  const auto sent = ctx.steady();
  std::mutex mutex;
  std::condition_variable_any never;
  std::string reply;
  for (;;) {
    reply = ctx.com_answers.answer(call.peer());
    const auto waited = ctx.steady() - sent;
    if (!reply.empty() || waited >= wait || call.stop_token().stop_requested()) break;
    std::unique_lock lock(mutex);
    // The service's stop cuts the pause short.
    (void)never.wait_for(lock, call.stop_token(),
                         std::min<std::chrono::steady_clock::duration>(ctx.answer_poll, wait - waited),
                         [] { return false; });
  }
  call.answer({.answer = reply.empty() ? "timeout" : reply});
}

}  // namespace

void add_controller_commands(JsonApi& api, ControllerCommandContext context) {
  const auto ctx = std::make_shared<const ControllerCommandContext>(std::move(context));
  const auto add = [&api, ctx](const char* name, std::function<void(ApiCall&, const Context&)> run) {
    api.add_command(name, JsonApi::Access::checked, [ctx, run = std::move(run)](ApiCall& call) { run(call, *ctx); });
  };
  const auto fixed_payload = [](std::string_view payload, bool stamped) {
    return [payload, stamped](ApiCall& call, const Context& c) { fixed(call, c, payload, stamped); };
  };
  add("sendhex", sendhex);
  add("setsecureon", fixed_payload(SECURE_ON, false));
  add("setsecureoff", fixed_payload(SECURE_OFF, false));
  add("pushbutton", fixed_payload(DOOR_BUTTON, true));
  add("beep", fixed_payload(SIGNAL, true));
  add("beep_r", beep_r);
  add("beep_ip", beep_ip);
  add("setmode", setmode);
  add("setgsmparam", setgsmparam);
  add("settdf", settdf);
  add("fullclear", fixed_payload(DELETE_ALL_KEYS, true));
  add("fullupdatedvs", fullupdatedvs);
  add("deldvs", deldvs);
  add("setstat", setstat);
  api.add_command("confirm", JsonApi::Access::open, [ctx](ApiCall& call) { confirm(call, *ctx); });
  add("setdvs", setdvs);
  add("getdvsversion", getdvsversion);
  add("clearreenter", clearreenter);
  add("getcomanswer", getcomanswer);
}

}  // namespace orvalis::commands
