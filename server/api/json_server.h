#pragma once
// The JSON command API as one of the service's servers: the command table on
// an HTTP server, switched on and off by the service's start and stop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/http_server.h"
#include "api/json_api.h"
#include "core/service.h"

namespace orvalis {

inline constexpr uint16_t kJsonApiDefaultPort = 7713;

// The JSON API's clients are the installation's client programs and the tray
// agent, on the local network; each sends one small JSON object per request.
inline constexpr HttpLimits kJsonApiLimits{
    // They send the head as they connect; a peer silent this long is no client.
    .head_timeout = std::chrono::seconds(5),
    // The whole request is a few hundred bytes, on a local network.
    .request_timeout = std::chrono::seconds(10),
    // A task's result can hold a face photo of some hundred KB, for a slow link.
    .write_timeout = std::chrono::seconds(30),
    // A POST with a handful of short header fields.
    .header_limit = 8 * 1024,
    // The largest request, a stepwise settings write, is well under 1 KB.
    .body_limit = 64 * 1024,
    // A thread each; waiting commands (addgprs, getcomanswer) hold theirs for up to 30 s.
    .max_connections = 256,
    // A workstation's client program polls tasks a few at a time; the tray adds one.
    .max_connections_per_address = 32,
};

// Where the server listens.
struct JsonApiEndpoint {
  std::string address = "0.0.0.0";
  uint16_t port = kJsonApiDefaultPort;  // 0: the system picks one
};

class JsonApiServer : public ServiceServer {
 public:
  JsonApiServer(JsonApiContext context, JsonApiEndpoint endpoint);

  void activate() override;
  void deactivate() noexcept override;
  bool active() const override { return http_.running(); }

  // Add commands here before activate().
  JsonApi& api() { return api_; }
  uint16_t port() const { return http_.port(); }

 private:
  JsonApi api_;
  HttpServer http_;
};

// Private connections of the running service's requests: make_db1 with
// `tag` and the factory's release. The factory appears at start-up (after the
// servers are made in the wrong-password mode), so each request asks for it.
MainDb service_main_db(ZUDOZirove& service, std::string tag);

// The server of a running service, on all local addresses and port 7713
// unless `endpoint` says otherwise. `sessions` must outlive the server.
std::unique_ptr<JsonApiServer> make_json_api_server(ZUDOZirove& service, ApiSessions& sessions,
                                                    JsonApiEndpoint endpoint = {});

}  // namespace orvalis
