/*
 * Turns API commands for terminals and bus devices into queued tasks and answers with a task id at
 * once, without waiting for a device. One function serves the four terminal families; a constant
 * table per family supplies what differs. A request is checked first, then the credentials come
 * from the request itself or from a lookup in the terminal tables, and only a complete record gets
 * an id and enters the queue. cancommand takes a shorter path to its own queue. Refusals leave as
 * ApiError before an id is issued; the client later passes the id to gettask.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "api/commands.h"
#include "core/helpers.h"

namespace orvalis::commands {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// How one family's command reads its request.
struct FamilyRules {
  const char* name;
  TerminalFamily family;
  std::vector<std::string_view> subcommands;
  // Used when the port text is not a number from 0 to 65535.
  uint16_t default_port;
  // Sub-commands for a registered terminal.
  const char* missing_ip;
  bool by_port;  // the lookup needs "port"
  // Exact line count of a good lookup: two body lines, the port and, for dahua, a fourth that
  // becomes the task's sn. It must cover every index terminal_command reads.
  size_t credential_lines;
  std::string (*unknown)(const std::string& ip, const std::string& lookup_text);
  // getdvsstatus: credentials in the request.
  const char* login_key;
  bool login_required;
  // Passes through port_number like a client's text. For tank an omitted port therefore gives 80,
  // while an unreadable one gives default_port, 8090.
  const char* status_port_text;  // when "port" is empty
};

std::string unknown_hikvision(const std::string& ip, const std::string& text) {
  return "unknown hikvision device (ip:" + ip + ") or controller is unsupported [" + text + "]";
}
std::string unknown_tank(const std::string& ip, const std::string& text) {
  return "unknown tank device (ip:" + ip + ") or controller is unsupported [" + text + "]";
}
// The parameters are unused but needed, so that the function fits the FamilyRules::unknown
// pointer.
std::string unknown_dahua(const std::string&, const std::string&) {
  return "unknown Dahua device or controller is unsupported";
}
std::string unknown_uface(const std::string&, const std::string&) {
  return "unknown Uface device or controller is unsupported";
}

const FamilyRules kHikvision{
    .name = "hikvision",
    .family = TerminalFamily::hikvision,
    .subcommands = {"fullsync", "restart", "settime", "gettime", "getdvsability", "clearuser", "addcard", "addface",
                    "getfinger", "getface", "getacscfg", "clearface", "clearfinger", "clearcard", "addfinger",
                    "getdvsstatus", "initlib"},
    .default_port = 8000,
    .missing_ip = "invalid parameters IP",
    .by_port = true,
    .credential_lines = 3,
    .unknown = unknown_hikvision,
    .login_key = "login",
    .login_required = true,
    .status_port_text = "8000"};

const FamilyRules kDahua{
    .name = "dahua",
    .family = TerminalFamily::dahua,
    .subcommands = {"fullsync", "restart", "settime", "gettime", "getdvsability", "clearuser", "addcard", "addface",
                    "clearall", "adduser", "getdvsstatus", "initlib"},
    .default_port = 37777,
    .missing_ip = "invalid parameters",
    .by_port = true,
    .credential_lines = 4,
    .unknown = unknown_dahua,
    .login_key = "login",
    .login_required = true,
    .status_port_text = "37777"};

const FamilyRules kTank{
    .name = "tank",
    .family = TerminalFamily::tank,
    .subcommands = {"fullsync", "restart", "settime", "gettime", "getdvsability", "clearuser", "addcard", "addface",
                    "clearall", "adduser", "getdvsstatus"},
    .default_port = 8090,
    .missing_ip = "invalid parameters IP",
    .by_port = true,
    .credential_lines = 3,
    .unknown = unknown_tank,
    .login_key = "user",
    .login_required = true,
    .status_port_text = "80"};

// The one family looked up by address alone, and the one whose getdvsstatus accepts an empty
// login.
const FamilyRules kUface{
    .name = "uface",
    .family = TerminalFamily::uface,
    .subcommands = {"fullsync", "restart", "settime", "gettime", "getdvsability", "clearuser", "addcard", "addface",
                    "clearall", "adduser", "getdvsstatus"},
    .default_port = 8090,
    .missing_ip = "invalid parameters",
    .by_port = false,
    .credential_lines = 3,
    .unknown = unknown_uface,
    .login_key = "login",
    .login_required = false,
    .status_port_text = "8090"};

// The text read as a port number (decimal, or hex after "$" or "0x"), `def`
// when it is not one.
uint16_t port_number(std::string_view text, uint16_t def) {
  // Lies above UINT16_MAX, so text that is no number fails the same range check as a number too
  // large: "$1F90" gives 8080, "70000" gives def.
  constexpr uint64_t kNotANumber = UINT64_MAX;
  const uint64_t value = str_to_int64_def(text, kNotANumber);
  return value <= UINT16_MAX ? static_cast<uint16_t>(value) : def;
}

// True for empty text as well, so callers check the length themselves. The cast matters because
// isxdigit is undefined for negative char values.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Client texts come Base64-encoded in the ANSI code page.

// What of a lookup's text an error may quote: a status text, which is one
// line. More lines are a terminal's stored credentials (a row that lacks a
// column gives a line too few), and those never go to a client.
std::string status_text(const std::string& text, const std::vector<std::string>& lines) {
  return lines.size() <= 1 ? text : std::string();
}

// The credentials of the terminal, read on the request's own connection; the
// answer of a failed query when there is none.
std::string lookup(ApiCall& call, TerminalTables& tables, TerminalFamily family, const std::string& ip,
                   uint16_t port) {
  Attachment* db = nullptr;
  try {
    db = &call.db();
  } catch (const std::runtime_error&) {
    // A missing connection reads like a failed query, so the client gets the family's usual
    // refusal instead of a different error.
    return TerminalTables::failed_answer(family);
  }
  return tables.lookup(*db, family, ip, port);
}

void terminal_command(ApiCall& call, const TerminalCommandContext& ctx, const FamilyRules& f) {
  const std::string sub = call.text("param1");
  if (sub.empty()) throw ApiError("invalid parameters");
  if (std::find(f.subcommands.begin(), f.subcommands.end(), sub) == f.subcommands.end()) {
    throw ApiError("unknown command");
  }

  // For initlib the record keeps its defaults apart from the command and the id, time and status
  // set at the end.
  TerminalTask record{.command = sub};
  if (sub == "initlib") {
    // Asks the worker to load its vendor library: no terminal involved.
  } else if (sub == "getdvsstatus") {
    const std::string ip = call.text("ip");
    const std::string login = call.text(f.login_key);
    const std::string password = call.text("password");
    if (ip.empty() || password.empty() || (f.login_required && login.empty())) {
      throw ApiError("invalid parameters");
    }
    std::string port_text = call.text("port");
    if (port_text.empty()) port_text = f.status_port_text;
    record.ip = ip;
    record.port = port_number(port_text, f.default_port);
    record.body = base64_text(login) + std::string(kCrLf) + base64_text(password);
  } else {
    const std::string ip = call.text("ip");
    if (ip.empty()) throw ApiError(f.missing_ip);
    // Stays 0 for a family whose lookup does not use the port.
    uint16_t lookup_port = 0;
    if (f.by_port) {
      const std::string port_text = call.text("port");
      if (port_text.empty()) throw ApiError("invalid parameters PORT");
      lookup_port = port_number(port_text, 0);
    }
    const std::string credentials = lookup(call, ctx.tables, f.family, ip, lookup_port);
    const std::vector<std::string> lines = text_lines(credentials);
    // Guards the indexing below: any other line count means the lookup gave no usable credentials.
    if (lines.size() != f.credential_lines) throw ApiError(f.unknown(ip, status_text(credentials, lines)));
    record.ip = ip;
    // The task uses the port from the lookup, not the one in the request, which only helped to
    // find the terminal.
    record.port = port_number(lines[2], f.default_port);
    record.body = lines[0] + std::string(kCrLf) + lines[1];
    const std::string param2 = call.text("param2");
    // param3 is read only after a non-empty param2, so the first extra text in the body is always
    // param2 and a lone param3 is ignored.
    if (!param2.empty()) {
      record.body += std::string(kCrLf) + param2;
      const std::string param3 = call.text("param3");
      if (!param3.empty()) record.body += std::string(kCrLf) + param3;
    }
    if (f.family == TerminalFamily::dahua) record.sn = lines[3];
  }

  record.guid = call.context().Tasks.new_task(0);
  record.time = ctx.now();
  record.status = 0;
  // Copied first, because the record is moved into the queue before the answer is written.
  const std::string id = record.guid;
  ctx.terminals.enqueue(f.family, std::move(record));
  call.answer({.answer = "task", .params = id});
}

void cancommand(ApiCall& call, const TerminalCommandContext& ctx) {
  const std::string serial_text = call.text("param1");
  const std::string command = call.text("param2");
  // The command goes to the controller as bytes: whole hex pairs only.
  if (serial_text.size() != 8 || !is_hex(serial_text) || command.empty() || command.size() % 2 != 0 ||
      !is_hex(command)) {
    throw ApiError("invalid parameters");
  }
  // Eight hex digits fill exactly 32 bits, so the cast loses nothing: "0000A1B2" gives 41394.
  const auto serial = static_cast<uint32_t>(hex_to_int64(serial_text));
  // Without a bus_serial_known callback every serial is refused.
  if (!ctx.bus_serial_known || !ctx.bus_serial_known(serial)) throw ApiError("unknown device");

  queue_can_task(call, ctx.can_tasks, serial, command, ctx.now());
}

}  // namespace

// Expects a body of whole hex pairs with at least one pair; cancommand checks this before calling,
// and other callers must do so too.
void queue_can_task(ApiCall& call, CanTaskQueue& can_tasks, uint32_t serial, std::string body,
                    std::chrono::system_clock::time_point now) {
  const std::string id = call.context().Tasks.new_task(0);
  // The first pair is read before the body is moved away, and it also stays in the body: "1A05"
  // gives command 0x1A and body "1A05".
  const auto command = static_cast<uint8_t>(hexpair_to_byte(body.substr(0, 2)));
  can_tasks.push_back({.guid = id, .serial = serial, .command = command, .body = std::move(body), .time = now, .status = 0});
  call.answer({.answer = "task", .params = id});
}

void add_terminal_commands(JsonApi& api, TerminalCommandContext context) {
  // The handlers share one constant context, which lives as long as the last of them. They keep
  // plain pointers to the family tables, which exist until the program ends.
  const auto ctx = std::make_shared<const TerminalCommandContext>(std::move(context));
  for (const FamilyRules* f : {&kHikvision, &kDahua, &kTank, &kUface}) {
    api.add_command(f->name, JsonApi::Access::checked, [ctx, f](ApiCall& call) { terminal_command(call, *ctx, *f); });
  }
  api.add_command("cancommand", JsonApi::Access::checked, [ctx](ApiCall& call) { cancommand(call, *ctx); });
}

}  // namespace orvalis::commands
