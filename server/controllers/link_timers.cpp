/*
 * Connects the controller link's periodic jobs to the service as callbacks. The constructor builds
 * the watchdog and the daily job around the link's cache; add_parts stores lambdas that reach them
 * later. Those lambdas hold references to the owning pointers, not to the objects, so the pointers
 * may be empty when add_parts runs but must be filled before the first callback.
 */
#include "controllers/link_timers.h"

namespace orvalis {

namespace {

// Without a database the returned function gives false and does not call `use`. db() is looked up
// on each call.
WithDb main_connection(ZUDOZirove& service) {
  return [&service](const std::function<void(Attachment&)>& use) {
    return service.db() != nullptr && service.db()->with_main(use);
  };
}

}  // namespace

LinkTimers::LinkTimers(ZUDOZirove& service, ControllerLink& link, std::function<void()> expire_sessions)
    : watchdog_(WatchdogDeps{
          .cache = link.cache(),
          .EventQueue = service.EventQueue,
          .with_db = main_connection(service),
          .expire_sessions = std::move(expire_sessions),
          .gprs = service.parts().gprs_clients.get(),
          .log = [&service](std::string_view line) { service.MainLog(line); },
      }),
      daily_(link.cache()) {}

void LinkTimers::add_parts(ServiceParts& parts, const std::unique_ptr<LinkTimers>& timers,
                           const std::unique_ptr<ControllerLink>& link) {
  parts.Timer1Timer = [&timers](ZUDOZirove&, MainTimer& timer) { timers->watchdog_.Timer1Timer(timer); };
  parts.onemintimerTimer = [&timers](ZUDOZirove& service, MainTimer&) {
    timers->daily_.onemintimerTimer(service.settings().FullUploadMinute);
  };
  parts.TimesynchroTimer = [&link](ZUDOZirove&, MainTimer& timer) {
    TimesynchroTimer(timer, link->cache(), send_through_link(*link));
  };
  parts.send_settings_all = [&link](ZUDOZirove& service) {
    send_settings_all(link->cache(), main_connection(service), send_through_link(*link));
  };
  parts.TTimeSyncThread = [&link](ZUDOZirove& service) -> std::unique_ptr<ServiceThread> {
    return make_time_sync_thread(service, *link);
  };
}

}  // namespace orvalis
