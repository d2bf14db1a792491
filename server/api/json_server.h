#pragma once
// The JSON command API as one of the service's servers: the command table on
// an HTTP server, switched on and off by the service's start and stop.

#include <cstdint>
#include <memory>

#include "api/http_server.h"
#include "api/json_api.h"
#include "core/service.h"

namespace orvalis {

inline constexpr uint16_t kJsonApiDefaultPort = 7713;

class JsonApiServer : public ServiceServer {
 public:
  JsonApiServer(JsonApiContext context, HttpServerOptions options);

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

// The server of a running service on all local addresses, port 7713 unless
// `options` says otherwise. `sessions` must outlive the server.
std::unique_ptr<JsonApiServer> make_json_api_server(ZUDOZirove& service, ApiSessions& sessions,
                                                    HttpServerOptions options = {.port = kJsonApiDefaultPort});

}  // namespace orvalis
