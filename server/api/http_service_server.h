#pragma once
// An HTTP server of the service whose port is a setting that may change
// while the service runs (the remote control, the employee page): every
// activation listens on the port the setting names at that moment, so a
// deactivation followed by an activation moves the server to a new port.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/http_server.h"
#include "core/service.h"

namespace orvalis {

class HttpServiceServer : public ServiceServer {
 public:
  using PortSource = std::function<uint16_t()>;

  // `port` is asked at each activation (0: the system picks one).
  HttpServiceServer(std::string address, PortSource port, HttpLimits limits, HttpServer::Handler handler,
                    HttpServer::Log log);

  // Listens on the port of this moment; throws when it cannot. An active
  // server stays as it is.
  void activate() override;
  // Stops listening and ends every connection, a waiting handler included.
  void deactivate() noexcept override;
  bool active() const override;
  // The bound port while active, else 0.
  uint16_t port() const;

 private:
  const std::string address_;
  const PortSource port_source_;
  const HttpLimits limits_;
  const HttpServer::Handler handler_;
  const HttpServer::Log log_;

  // Start-up, the settings page and the stop may come from different threads.
  mutable std::mutex http_mutex_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace orvalis
