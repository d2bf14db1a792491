/*
 * Ties the command API to an HTTP server and to the running service. Each request the HTTP server
 * reads is passed to the API object, which holds the command table; switching on and off touches
 * only the HTTP side. The factory function gathers logs, tasks, sessions, settings and database
 * access into the one context the API works from.
 */
#include "api/json_server.h"

#include <utility>

namespace orvalis {

// `api_` is declared before `http_`, so it is built first and destroyed last, and the lambdas,
// which reach it through `this`, find it alive.
JsonApiServer::JsonApiServer(JsonApiContext context, JsonApiEndpoint endpoint)
    : api_(std::move(context)),
      http_(
          {.address = std::move(endpoint.address), .port = endpoint.port, .limits = kJsonApiLimits},
          [this](const HttpRequest& request, const std::string& peer, HttpResponder& out) {
            api_.handle(request, peer, out);
          },
          [this](std::string_view line) { api_.context().logs.MainLog(line); }) {}

void JsonApiServer::activate() { http_.start(); }

void JsonApiServer::deactivate() noexcept { http_.stop(); }

MainDb service_main_db(ZUDOZirove& service, std::string tag) {
  return {.open = [&service, tag = std::move(tag)]() -> std::unique_ptr<Attachment> {
            DbConnections* connections = service.db();
            // Without a factory the caller gets a null connection.
            return connections ? connections->make_db1(tag) : nullptr;
          },
          .release = [&service](std::unique_ptr<Attachment> db) {
            // If the factory is gone, `db` is destroyed as the lambda returns.
            if (DbConnections* connections = service.db()) connections->release(std::move(db));
          }};
}

std::unique_ptr<JsonApiServer> make_json_api_server(ZUDOZirove& service, ApiSessions& sessions,
                                                    JsonApiEndpoint endpoint) {
  MainDb db = service_main_db(service, "JSONCommand");
  const StartSettings& settings = service.settings();
  JsonApiContext context{.logs = service.logs(),
                         .Tasks = service.Tasks,
                         .sessions = sessions,
                         .db = std::move(db),
                         .settings = {.AdminMonopolyOff = settings.AdminMonopolyOff == 1, .ShareIp = settings.ShareIp}};
  return std::make_unique<JsonApiServer>(std::move(context), std::move(endpoint));
}

}  // namespace orvalis
