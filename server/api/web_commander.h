#pragma once
// The remote-control API ("WebCommander"): other programs of the
// installation (a building system, a button panel, a script) restart
// controllers, press their door button and set their door mode, one HTTP POST
// per command, to any path of the server's port:
//
//   Authorization: Basic <a remote-control operator of FB_UZP, access type 3>
//   DVS=00AA3D000102,00CA00001234&ACTION=open
//
// The answer is plain text, "ok" or one of the error codes the calling
// programs know. A request is judged in this order and gets the first error
// that applies:
//   "error 106"  not a POST (not written to commander.log)
//   "error 102"  no Basic user name or no password
//   "error 109"  an empty body (an empty body falls back to the raw query)
//   "error 101"  a DVS value shorter than 12 characters
//   "error 103"  no database connection
//   "error 104"  no remote-control operator with that login and password
//   "error 107"  an element of the DVS list is not 12 hex digits; nothing is done
//   "error 105"  the action is none of restart, button, control, open, close
// "ok" means the commands were handed on (sent, set-status threads started,
// bus tasks queued), not that the controllers carried them out.
//
// Every body and every answer but 106 is a line of commander.log with the
// client's address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_service_server.h"
#include "api/json_api.h"
#include "controllers/link.h"
#include "core/seams.h"

namespace orvalis {

// The calling programs are a few systems of the building, each sending a
// short POST now and then.
inline constexpr HttpLimits kWebCommanderLimits{
    // They send the head as they connect.
    .head_timeout = std::chrono::seconds(5),
    .request_timeout = std::chrono::seconds(10),
    // The answer is a few bytes.
    .write_timeout = std::chrono::seconds(10),
    // Basic credentials and a handful of header fields.
    .header_limit = 8 * 1024,
    // An id list of a large building's controllers: 13 bytes an id.
    .body_limit = 16 * 1024,
    // A request holds its thread only for the database check.
    .max_connections = 64,
    .max_connections_per_address = 16,
};

// The DVS and ACTION values of a body: pieces separated by "&", each counted
// only when it has a "=" after its first character and splits at "=" into
// exactly two parts; names compared upper-cased, the DVS value upper-cased,
// the ACTION value as sent, a later piece replacing an earlier one. Nothing
// is percent-decoded.
struct CommanderFields {
  std::string DVS;
  std::string ACTION;
};
CommanderFields commander_fields(std::string_view body);

struct WebCommanderDeps {
  // A line of commander.log for the client at that address.
  std::function<void(std::string_view peer, std::string_view text)> tocommanderlog;
  // Private connections for the operator check.
  MainDb db;
  // send_to_dvs on the controller port under SendLock.
  ControllerSend send;
  // Starts a TSetStatusThread for the controller with the state text "00",
  // "01" or "02"; the request does not wait for it.
  std::function<void(std::string_view id, std::string_view status)> set_status;
  // Whether a connected bus adapter serves the controller of that serial.
  std::function<bool(uint32_t serial)> bus_serves;
  CanTaskQueue& can_tasks;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class WebCommander {
 public:
  explicit WebCommander(WebCommanderDeps deps);

  // The answer text of one request of the client at `peer`, after carrying
  // it out. Throws what the database throws beyond a failed connect.
  std::string IdHTTPServer3CommandGet(const HttpRequest& request, const std::string& peer);
  // The same, answered through the HTTP server.
  void handle(const HttpRequest& request, const std::string& peer, HttpResponder& out);

 private:
  std::string refuse(const std::string& peer, std::string_view answer) const;
  void carry_out(const std::string& id, std::string_view action) const;

  const WebCommanderDeps deps_;
};

// The API on an HTTP server of the service, on all local addresses unless
// `address` says otherwise, listening at each activation on the port `port`
// gives then; failures of the server itself go to `MainLog`.
std::unique_ptr<HttpServiceServer> make_web_commander_server(WebCommanderDeps deps, HttpServiceServer::PortSource port,
                                                             HttpServer::Log MainLog, std::string address = "0.0.0.0");

}  // namespace orvalis
