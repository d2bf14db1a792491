#pragma once
// The controller link's periodic jobs as parts of the running service: the
// status watchdog, the daily full-upload minute, the clock timer, the settings
// push after start-up and TTimeSyncThread.

#include <functional>
#include <memory>

#include "controllers/clock_setting.h"
#include "controllers/link.h"
#include "controllers/watchdog.h"
#include "core/service.h"

namespace orvalis {

class LinkTimers {
 public:
  // `expire_sessions` drops the JSON API sessions idle longer than the user
  // lifetime.
  LinkTimers(ZUDOZirove& service, ControllerLink& link, std::function<void()> expire_sessions);
  LinkTimers(const LinkTimers&) = delete;
  LinkTimers& operator=(const LinkTimers&) = delete;

  // Hands the jobs to the service's parts. `timers` and `link` are made once
  // the service exists, before it starts, and outlive it.
  static void add_parts(ServiceParts& parts, const std::unique_ptr<LinkTimers>& timers,
                        const std::unique_ptr<ControllerLink>& link);

 private:
  StatusWatchdog watchdog_;
  DailyFullUpload daily_;
};

}  // namespace orvalis
