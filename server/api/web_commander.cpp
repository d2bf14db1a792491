/*
 * Turns one POST into commands for a list of controllers and answers with a short text.
 * IdHTTPServer3CommandGet splits the body into fields, checks the sender against the database,
 * then the ids and the action, and passes the ids one by one to carry_out once the checks are
 * through. carry_out takes one of three ways: a direct send, a set-status thread or a task in the
 * bus queue. Nothing is kept between requests beyond the dependencies.
 */
#include "api/web_commander.h"

#include <boost/beast/http/field.hpp>

#include <utility>
#include <vector>

#include "api/web_admin.h"
#include "controllers/protocol/bus_frame.h"
#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"
#include "core/ansi.h"
#include "core/fb.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kOk = "ok";
// The access type of the remote-control operators in FB_UZP.
constexpr int kRemoteControlOperator = 3;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Characters, not bytes: a UTF-8 sequence counts once.
size_t characters(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 and they add nothing:
  // a two-byte Cyrillic letter counts as 1.
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The door states of the set-status thread and the door modes of the bus,
// by action word; nothing for restart and button.
struct DoorAction {
  std::string_view word;
  std::string_view status;  // of an ordinary controller
  uint8_t bus_mode;         // of a controller on a bus
};
// The two value columns differ: open is "01" for an ordinary controller but 2 on a bus.
constexpr DoorAction kDoorActions[] = {
    {"control", "00", 1},
    {"open", "01", 2},
    {"close", "02", 3},
};

// Accepts exactly the words carry_out acts on, in lower case. A word added here without a branch
// there would be answered "ok" with nothing done.
bool known_action(std::string_view word) {
  if (word == "restart" || word == "button") return true;
  for (const DoorAction& a : kDoorActions) {
    if (a.word == word) return true;
  }
  return false;
}

}  // namespace

CommanderFields commander_fields(std::string_view body) {
  CommanderFields fields;
  for (const std::string_view piece : split_at(body, '&')) {
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // DVS=A=B gives three parts and is dropped whole, not cut at the first sign.
    const std::vector<std::string_view> parts = split_at(piece, '=');
    if (parts.size() != 2) continue;
    const std::string name = ascii_upper(parts[0]);
    if (name == "DVS") {
      fields.DVS = ascii_upper(parts[1]);
    } else if (name == "ACTION") {
      fields.ACTION = std::string(parts[1]);
    }
  }
  return fields;
}

WebCommander::WebCommander(WebCommanderDeps deps) : deps_(std::move(deps)) {}

std::string WebCommander::refuse(const std::string& peer, std::string_view answer) const {
  deps_.tocommanderlog(peer, answer);
  return std::string(answer);
}

std::string WebCommander::IdHTTPServer3CommandGet(const HttpRequest& request, const std::string& peer) {
  if (request.method() != http::verb::post) return "error 106";
  const WebRequest web = parse_web_request(request);
  if (web.user.empty() || web.password.empty()) return refuse(peer, "error 102");

  const std::string body = request.body().empty() ? web.query : utf8_or_cp1251(request.body());
  deps_.tocommanderlog(peer, body);
  if (body.empty()) return refuse(peer, "error 109");

  const CommanderFields fields = commander_fields(body);
  if (characters(fields.DVS) < 12) return refuse(peer, "error 101");
  {
    // The block ends the lease before the commands go out, so sending them does not hold a
    // database connection.
    const MainDbLease db(deps_.db);
    if (!db.get()) return refuse(peer, "error 103");
    if (!operator_exists(*db.get(), web.user, web.password, kRemoteControlOperator)) {
      return refuse(peer, "error 104");
    }
  }
  // The ids are views into fields.DVS, which has to stay alive and unchanged until the last
  // carry_out.
  const std::vector<std::string_view> ids = split_at(fields.DVS, ',');
  // A loop of its own, ahead of the one that acts: a bad third id must keep the first two from
  // being carried out as well.
  for (const std::string_view id : ids) {
    if (!is_mac(id)) return refuse(peer, "error 107");
  }
  if (!known_action(fields.ACTION)) return refuse(peer, "error 105");

  // An id listed twice gets the command twice. carry_out reports nothing back, so "ok" does not
  // depend on what became of the commands.
  for (const std::string_view id : ids) carry_out(std::string(id), fields.ACTION);
  deps_.tocommanderlog(peer, kOk);
  return std::string(kOk);
}

void WebCommander::carry_out(const std::string& id, std::string_view action) const {
  const bool on_bus = is_dvs_can(id);
  if (action == "restart" || action == "button") {
    // A controller on a bus has neither command.
    if (!on_bus) deps_.send(id, action == "restart" ? restart_payload(false) : push_button_payload(""));
    return;
  }
  for (const DoorAction& a : kDoorActions) {
    if (a.word != action) continue;
    if (!on_bus) {
      deps_.set_status(id, a.status);
      return;
    }
    const uint32_t serial = bus_serial_of(id);
    // No adapter serves it: nothing to hand on, and the caller is not told.
    if (!deps_.bus_serves || !deps_.bus_serves(serial)) return;
    // The task is nobody's to poll: it has no entry in Tasks.
    deps_.can_tasks.push_back({.guid = new_guid_hex(),
                               .serial = serial,
                               .command = BUS_SET_DOOR_MODE,
                               .body = bus_door_mode_payload(a.bus_mode),
                               .time = deps_.now(),
                               .status = 0});
    return;
  }
}

void WebCommander::handle(const HttpRequest& request, const std::string& peer, HttpResponder& out) {
  // Refusals go out with status 200 too; a caller has to read the text to tell them from success.
  http::response<http::string_body> res{http::status::ok, request.version()};
  res.body() = IdHTTPServer3CommandGet(request, peer);
  res.set(http::field::server, "Apache");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  out.write_response(std::move(res));
}

std::unique_ptr<HttpServiceServer> make_web_commander_server(WebCommanderDeps deps, HttpServiceServer::PortSource port,
                                                             HttpServer::Log MainLog, std::string address) {
  // std::function needs a copyable handler, so the commander is shared; it lives as long as a copy
  // of the handler does.
  auto commander = std::make_shared<WebCommander>(std::move(deps));
  return std::make_unique<HttpServiceServer>(
      std::move(address), std::move(port), kWebCommanderLimits,
      [commander](const HttpRequest& request, const std::string& peer, HttpResponder& out) {
        commander->handle(request, peer, out);
      },
      std::move(MainLog));
}

}  // namespace orvalis
