#pragma once
// The events queue thread: takes the controller events of EventQueue one at a
// time, pushes each to the logged-in WebSocket clients whose filters let it
// through, publishes it to the broker and matches it against the
// notification rules. It owns the WebSocket event server: starts it when it
// begins, sends the heartbeats, closes clients that never log in, and closes
// every client and stops the server when it ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/log_throttle.h"
#include "core/logs.h"
#include "core/seams.h"
#include "core/service.h"
#include "core/service_thread.h"
#include "core/string_list.h"
#include "events/event_message.h"
#include "events/ws_clients.h"

namespace orvalis {

class DeviceCache;

inline constexpr uint16_t kEventServerPort = 7712;

struct EventsQueueDeps {
  StringList& EventQueue;
  // The client table; its clock is the thread's clock too.
  WsClients& clients;
  Logs& logs;
  // Door orientation (TDvs.vor) of a cached controller, 0 when it is not
  // cached.
  std::function<uint8_t(std::string_view dvs)> vor;
  // Makes the event server. Empty, returning nothing or failing to activate:
  // the thread runs without one.
  std::function<std::unique_ptr<ServiceServer>()> make_server;
  // The broker account, copied for each event. Empty: no broker.
  std::function<BrokerSettings()> broker_settings;
  BrokerPublisher* broker = nullptr;             // null: nothing is published
  NotificationService* notifications = nullptr;  // null: nothing is matched
  uint16_t port = kEventServerPort;              // as the start line shows it
};

// The work of the thread, one step at a time; the thread body runs it and
// tests drive it directly. Not thread-safe: one thread uses it.
class EventDistributor {
 public:
  explicit EventDistributor(EventsQueueDeps deps);

  // Creates and activates the server and logs the outcome. Afterwards the
  // table's WsServerRunning says whether it runs.
  void start_server();

  // Distributes one frame. A frame the feed drops is dropped silently; one
  // that cannot be read, or whose handling fails, is dropped and logged with
  // its first 128 characters, at most one line a second (the next line
  // counts the failures in between).
  void distribute(std::string_view frame);

  // Closes the clients that have not logged in within their grace and sends
  // the heartbeats, when the server runs and a second has passed since the
  // last pass.
  void housekeeping();
  // How long the thread may wait for an event before housekeeping is due.
  std::chrono::milliseconds until_housekeeping() const;

  // Closes every client, empties the table and stops the server.
  void finish() noexcept;

 private:
  void handle(std::string_view frame);
  void push(const EventFrame& event, const WsText& message);
  void close_silent_clients(std::chrono::steady_clock::time_point now);
  void send_heartbeats(std::chrono::steady_clock::time_point now);

  EventsQueueDeps deps_;
  std::unique_ptr<ServiceServer> server_;
  bool running_ = false;  // this thread's copy of WsServerRunning
  LogThrottle dropped_log_;
  std::optional<std::chrono::steady_clock::time_point> last_pass_;
};

class TEventsQueueThread final : public ServiceThread {
 public:
  explicit TEventsQueueThread(EventsQueueDeps deps);
  ~TEventsQueueThread() override;

 protected:
  void Execute(std::stop_token stop) override;

 private:
  Logs& logs_;
  StringList& queue_;
  EventDistributor distributor_;
};

// The thread of the running service: its EventQueue, logs and broker account,
// the broker and rules of its parts, the link's device cache.
std::unique_ptr<TEventsQueueThread> make_events_queue_thread(
    ZUDOZirove& service, DeviceCache& cache, WsClients& clients,
    std::function<std::unique_ptr<ServiceServer>()> make_server);

}  // namespace orvalis
