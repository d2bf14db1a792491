#pragma once
// The event feed as the service runs it: the WebSocket server on [main]
// wsport and the command API its requests go to. They start and stop as one,
// so no request job outlives the database connections of the service.

#include <memory>

#include "controllers/device_cache.h"
#include "core/service.h"
#include "events/ws_clients.h"

namespace orvalis {

class PassageConfirmations;

// The server that the events queue thread starts and stops. With `passages`
// its command API takes the operators' decisions on passages too, and with
// `cache` as well the virtual passes and door modes. With `cache` it answers
// the directory queries.
std::unique_ptr<ServiceServer> make_event_server(ZUDOZirove& service, WsClients& clients,
                                                 PassageConfirmations* passages = nullptr,
                                                 const DeviceCache* cache = nullptr);

// The events queue thread of a running service, with its event server.
std::unique_ptr<ServiceThread> make_event_distribution(ZUDOZirove& service, DeviceCache& cache,
                                                       WsClients& clients,
                                                       PassageConfirmations* passages = nullptr);

}  // namespace orvalis
