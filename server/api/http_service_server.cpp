/*
 * Keeps at most one HttpServer behind a mutex: activation builds and starts a new one from the
 * stored settings, deactivation takes it out and stops it.
 */
#include "api/http_service_server.h"

#include <utility>

namespace orvalis {

HttpServiceServer::HttpServiceServer(std::string address, PortSource port, HttpLimits limits,
                                     HttpServer::Handler handler, HttpServer::Log log)
    : address_(std::move(address)),
      port_source_(std::move(port)),
      limits_(limits),
      handler_(std::move(handler)),
      log_(std::move(log)) {}

void HttpServiceServer::activate() {
  std::lock_guard lock(http_mutex_);
  if (http_ && http_->running()) return;
  auto http = std::make_unique<HttpServer>(
      HttpServerOptions{.address = address_, .port = port_source_ ? port_source_() : uint16_t{0}, .limits = limits_},
      handler_, log_);
  // Stored only once start() has succeeded: if it throws, http_ stays as it was and a later
  // activation can try again.
  http->start();
  http_ = std::move(http);
}

void HttpServiceServer::deactivate() noexcept {
  std::unique_ptr<HttpServer> http;
  {
    // The lock covers only the move: stop() waits for the connection threads, and one calling
    // active() or port() meanwhile would deadlock.
    std::lock_guard lock(http_mutex_);
    http = std::move(http_);
  }
  if (http) http->stop();
}

bool HttpServiceServer::active() const {
  std::lock_guard lock(http_mutex_);
  return http_ && http_->running();
}

uint16_t HttpServiceServer::port() const {
  std::lock_guard lock(http_mutex_);
  return http_ && http_->running() ? http_->port() : uint16_t{0};
}

}  // namespace orvalis
