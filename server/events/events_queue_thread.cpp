#include "events/events_queue_thread.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "controllers/device_cache.h"
#include "controllers/protocol/packet.h"

namespace orvalis {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kHousekeepingPeriod = 1000ms;
// A client that has not logged in this long after connecting is closed.
constexpr std::chrono::seconds kLoginGrace{20};
// Bound of a wait for an event while no housekeeping is due; new events and
// the stop wake the thread earlier.
constexpr std::chrono::milliseconds kIdleWake = 1000ms;
// Of a frame that cannot be handled, the log shows this much: a controller's
// frame is 64 characters and shows whole, a crafted one of 60 KB does not.
constexpr size_t kShownFrameChars = 128;

std::string shown_frame(std::string_view frame) {
  if (frame.size() <= kShownFrameChars) return std::string(frame);
  return std::string(frame.substr(0, kShownFrameChars)) + "... (" + std::to_string(frame.size()) +
         " characters)";
}

// Queues a message on one client's connection; a client whose send fails is
// closed, so that it gets nothing more, and the caller goes on with the next.
bool send_or_close(wsclient& c, const WsText& text) noexcept {
  bool sent = false;
  try {
    sent = c.Data->send_text(text);
  } catch (...) {
  }
  if (!sent) c.Data->close(kWsCloseNormal, kWsCloseReason);
  return sent;
}

bool passes_filters(const wsclient& c, std::string_view dvs, std::string_view eventcode) {
  if (!c.indvs.empty() && c.indvs.find(dvs) == std::string::npos) return false;
  if (!c.outdvs.empty() && c.outdvs.find(dvs) != std::string::npos) return false;
  if (!c.inevn.empty() && c.inevn.find(eventcode) == std::string::npos) return false;
  if (!c.outevn.empty() && c.outevn.find(eventcode) != std::string::npos) return false;
  return true;
}

std::chrono::local_seconds local_now(const WsClock& clock) {
  using namespace std::chrono;
  const system_clock::time_point now = clock.wall();
  return local_seconds(floor<seconds>(now.time_since_epoch()) + LocalClock::zone_utc_offset(now));
}

}  // namespace

EventDistributor::EventDistributor(EventsQueueDeps deps)
    : deps_(std::move(deps)), dropped_log_(1s, [this] { return deps_.clients.clock().steady(); }) {}

void EventDistributor::start_server() {
  const std::string port = std::to_string(deps_.port);
  running_ = true;
  deps_.clients.set_running(true);
  try {
    if (deps_.make_server) server_ = deps_.make_server();
    if (!server_) throw std::runtime_error("no event server");
    server_->activate();
    // The first letter is a Latin C.
    deps_.logs.MainLog("Cервер событий (порт: " + port + ") запущен.");
  } catch (...) {
    running_ = false;
    deps_.clients.set_running(false);
    deps_.logs.MainLog("ОШИБКА: Cервер событий (порт: " + port + ") не запущен.");
  }
}

void EventDistributor::distribute(std::string_view frame) {
  // One frame that cannot be handled must not end the feed for all others.
  try {
    handle(frame);
  } catch (...) {
    // Anyone on the network can send frames that fail: the line is bounded
    // and written at most once a second.
    const std::optional<uint64_t> dropped = dropped_log_.occurred();
    if (!dropped) return;
    std::string line = "[TEventsQueueThread] event dropped: " + failure_message(std::current_exception()) + " [" +
                       shown_frame(frame) + "]";
    if (*dropped > 1) line += " (" + std::to_string(*dropped - 1) + " more dropped since the last line)";
    deps_.logs.MainLog(line);
  }
}

void EventDistributor::handle(std::string_view frame) {
  const std::optional<EventFrame> event = parse_event_frame(frame);
  if (!event) return;
  const uint8_t vor = deps_.vor ? deps_.vor(event->dvs) : 0;
  const BrokerSettings broker = deps_.broker_settings ? deps_.broker_settings() : BrokerSettings{};
  const bool publish = deps_.broker != nullptr && !broker.RabbitServer.empty();

  // Built once: every client's queue and the broker share the one text.
  WsText message;
  if (running_ || publish) message = make_ws_text(event_message(*event, vor));
  if (running_) push(*event, message);
  if (publish) {
    // The broker is one of three outlets; its failure costs the others nothing.
    try {
      deps_.broker->publish(broker, event->dvs, event->evnh, event->evn, event->key, *message);
    } catch (...) {
      deps_.logs.MainLog("[TEventsQueueThread] broker publishing failed: " +
                         failure_message(std::current_exception()) + " [" + std::string(frame) + "]");
    }
  }
  if (deps_.notifications != nullptr && event->matched() && deps_.notifications->has_rules()) {
    deps_.notifications->match_event(frame, event->layout, event->dvs, event->eventcode);
  }
}

// Each client costs the thread one enqueue on its connection: the writing
// happens on the server's threads, which take what has queued up for a
// client in one go.
void EventDistributor::push(const EventFrame& event, const WsText& message) {
  const auto now = deps_.clients.clock().steady();
  deps_.clients.for_each([&](wsclient& c) {
    if (c.login.empty() || !c.Data) return true;
    if (c.sendeventsdelay > 0) {
      if (now - c.ConTick < std::chrono::seconds(c.sendeventsdelay)) return true;
      c.sendeventsdelay = 0;
    }
    if (!passes_filters(c, event.dvs, event.eventcode)) return true;
    if (send_or_close(c, message)) c.lastpacket = now;
    return true;
  });
}

void EventDistributor::housekeeping() {
  if (!running_) return;
  const auto now = deps_.clients.clock().steady();
  if (last_pass_ && now - *last_pass_ < kHousekeepingPeriod) return;
  close_silent_clients(now);
  last_pass_ = now;
  send_heartbeats(now);
}

std::chrono::milliseconds EventDistributor::until_housekeeping() const {
  using namespace std::chrono;
  if (!running_) return kIdleWake;
  if (!last_pass_) return 0ms;
  const auto left = *last_pass_ + kHousekeepingPeriod - deps_.clients.clock().steady();
  return left <= left.zero() ? 0ms : ceil<milliseconds>(left);
}

// Every client past its grace goes in the same pass, and none waits for an
// answer to its close: a crowd that never logs in must not hold the places
// of the server long after its grace. One already closing is left alone.
void EventDistributor::close_silent_clients(std::chrono::steady_clock::time_point now) {
  deps_.clients.for_each([&](wsclient& c) {
    if (c.login.empty() && now - c.ConTick > kLoginGrace && c.Data && c.Data->open()) {
      c.Data->abort(kWsCloseNormal, kWsCloseReason);
    }
    return true;
  });
}

void EventDistributor::send_heartbeats(std::chrono::steady_clock::time_point now) {
  const WsText heartbeat = make_ws_text(heartbeat_message(local_now(deps_.clients.clock())));
  deps_.clients.for_each_reverse([&](wsclient& c) {
    if (c.login.empty() || c.hb == 0 || !c.Data) return true;
    if (now - c.lastpacket < std::chrono::seconds(c.hb)) return true;
    c.lastpacket = now;
    send_or_close(c, heartbeat);
    return true;
  });
}

void EventDistributor::finish() noexcept {
  if (running_) deps_.clients.close_all_and_clear();
  // Waits for the listener (bounded by the server).
  if (server_) server_->deactivate();
}

// ---------------------------------------------------------------- thread

TEventsQueueThread::TEventsQueueThread(EventsQueueDeps deps)
    : ServiceThread("TEventsQueueThread"),
      logs_(deps.logs),
      queue_(deps.EventQueue),
      distributor_(std::move(deps)) {}

TEventsQueueThread::~TEventsQueueThread() {
  Terminate();
  WaitFor();
}

void TEventsQueueThread::Execute(std::stop_token stop) {
  logs_.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  distributor_.start_server();
  try {
    while (!stop.stop_requested()) {
      // A new event or the stop wakes the wait; otherwise it lasts until the
      // next housekeeping pass is due.
      if (auto frame = queue_.wait_pop_front(stop, distributor_.until_housekeeping())) {
        distributor_.distribute(*frame);
      }
      distributor_.housekeeping();
    }
  } catch (...) {
    distributor_.finish();
    throw;
  }
  distributor_.finish();
}

std::unique_ptr<TEventsQueueThread> make_events_queue_thread(
    ZUDOZirove& service, DeviceCache& cache, WsClients& clients,
    std::function<std::unique_ptr<ServiceServer>()> make_server) {
  return std::make_unique<TEventsQueueThread>(EventsQueueDeps{
      .EventQueue = service.EventQueue,
      .clients = clients,
      .logs = service.logs(),
      .vor = [&cache](std::string_view dvs) -> uint8_t {
        const std::optional<TDvs> d = cache.find(dvs);
        return d ? d->vor : 0;
      },
      .make_server = std::move(make_server),
      .broker_settings = [&service] { return service.rabbit_settings(); },
      .broker = service.parts().broker.get(),
      .notifications = service.parts().notifications.get(),
      .port = service.settings().WsPort,
  });
}

}  // namespace orvalis
