/*
 * Joins the WebSocket server and the command API into one service object and builds the events
 * queue thread that runs it. A request enters through WsServer, whose handler passes its index and
 * text on to api_.handle. The pointers given to the constructor settle which commands exist:
 * passage commands need passages, directory queries need cache. The thread receives a lambda
 * rather than a finished server, so the server comes into being when
 * EventDistributor::start_server calls it.
 */
#include "events/event_server.h"

#include <string>
#include <utility>

#include "events/events_queue_thread.h"
#include "events/ws_commands.h"
#include "events/ws_server.h"

namespace orvalis {

namespace {

class EventServer final : public ServiceServer {
 public:
  EventServer(ZUDOZirove& service, WsClients& clients, PassageConfirmations* passages, const DeviceCache* cache)
      : api_(clients, request_db(service),
             WsCommandLogs{.ThreadLog = [&service](std::string_view line) { service.ThreadLog(line); },
                           .MainLog = [&service](std::string_view line) { service.MainLog(line); }}),
        server_(clients, options(service.settings()),
                [this](int32_t index, std::string text) { api_.handle(index, std::move(text)); },
                [&service](std::string_view line) { service.MainLog(line); }) {
    if (passages != nullptr) {
      const ws_commands::VirtualPassQueues queues{.EventQueue = service.EventQueue,
                                                  .DvsPacketList = service.DvsPacketList};
      ws_commands::add_passage_commands(api_, *passages, cache, &queues);
    }
    if (cache != nullptr) ws_commands::add_directory_commands(api_, directory(service, *cache));
  }

  // EventDistributor::finish may have called deactivate already, so it has to bear a second call.
  // Here it runs while both members still exist.
  ~EventServer() override { deactivate(); }

  void activate() override { server_.activate(); }
  // The server first, so no request comes in after the jobs are joined.
  void deactivate() noexcept override {
    server_.deactivate();
    api_.stop();
  }
  bool active() const override { return server_.active(); }

 private:
  // Without database connections the API starts with an empty MainDb.
  static MainDb request_db(ZUDOZirove& service) {
    DbConnections* connections = service.db();
    return connections ? main_db(*connections, "TWebSocketThread") : MainDb{};
  }

  static ws_commands::DirectorySources directory(ZUDOZirove& service, const DeviceCache& cache) {
    DbConnections* connections = service.db();
    const StartSettings& settings = service.settings();
    ws_commands::DirectorySources sources{.cache = cache};
    if (connections != nullptr) {
      sources.second_db = {.open = [connections] { return connections->make_db2(); },
                           .release = [connections](std::unique_ptr<Attachment> db) {
                             connections->release(std::move(db));
                           }};
    }
    // Read from the service at each call, so a version set later is still seen; the path and port
    // below are copied once.
    sources.FirebirdVersion = [&service] { return service.FirebirdVersion; };
    sources.DBPath = settings.DBPath;
    sources.DBPort = settings.DBPort;
    // The settings' password serves only while the service has no connections; db() is asked anew
    // at each call.
    sources.DBPassword = [&service] { return service.db() ? service.db()->DBPassword() : service.settings().DBPassword; };
    return sources;
  }

  static WsServerOptions options(const StartSettings& settings) {
    WsServerOptions o;
    o.port = settings.WsPort;
    // Zero or a negative value keeps the default of WsServerOptions. Without the test, -1 would
    // become a huge size_t.
    if (settings.WsMaxClients > 0) o.max_connections = static_cast<size_t>(settings.WsMaxClients);
    if (settings.WsMaxPerAddress > 0) o.max_per_address = static_cast<size_t>(settings.WsMaxPerAddress);
    return o;
  }

  // Declared first: the server's handler uses it, so it goes last.
  WsCommandApi api_;
  WsServer server_;
};

}  // namespace

std::unique_ptr<ServiceServer> make_event_server(ZUDOZirove& service, WsClients& clients,
                                                 PassageConfirmations* passages, const DeviceCache* cache) {
  return std::make_unique<EventServer>(service, clients, passages, cache);
}

std::unique_ptr<ServiceThread> make_event_distribution(ZUDOZirove& service, DeviceCache& cache,
                                                       WsClients& clients, PassageConfirmations* passages) {
  // The lambda holds references to service, clients and cache and the bare passages pointer, so
  // what they refer to must outlive the thread.
  return make_events_queue_thread(service, cache, clients, [&service, &clients, passages, &cache] {
    return make_event_server(service, clients, passages, &cache);
  });
}

}  // namespace orvalis
