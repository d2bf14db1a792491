/*
 * Turns start and stop requests that return at once into calls that poll the state, sleeping
 * through the given waiter, until the service settles.
 */
#include "service_ops.h"

namespace orvadock {

bool start_service(ServiceControl& service, Waiter& waiter) {
  int state = service.state();
  if (state != kStopped && state != kStopPending) return true;
  while (state == kStopPending) {
    waiter.sleep(kStartPoll);
    state = service.state();
  }
  service.start();
  state = service.state();
  while (state == kStartPending) {
    waiter.sleep(kStartPoll);
    state = service.state();
  }
  return state == kRunning;
}

bool stop_service(ServiceControl& service, Waiter& waiter) noexcept {
  try {
    try {
      service.stop();
    } catch (const ServiceError&) {
      // If this read throws as well, the outer handler makes the result false.
      return service.state() == kStopped;
    }
    const auto began = waiter.now();
    int state = service.state();
    while (state != kStopped) {
      waiter.sleep(kStopPoll);
      try {
        state = service.state();
      } catch (const ServiceError&) {
        return false;
      }
      // Checked after the read, so a service found stopped just past the bound still counts as
      // stopped.
      if (waiter.now() - began > kStopBound) break;
    }
    return state == kStopped;
  } catch (...) {
    return false;
  }
}

}  // namespace orvadock
