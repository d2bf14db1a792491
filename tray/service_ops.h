#pragma once
// Starting and stopping the service with the waits the operator and the
// watchdog rely on: a start returns once the service has left its pending
// states, a stop once the service reads stopped or a bound has passed.

#include <chrono>

#include "service_control.h"

namespace orvadock {

// Pause between the state reads of a start: systemd reports no wait hint, so
// the start polls at the shortest step its waits ever take.
inline constexpr std::chrono::milliseconds kStartPoll{1000};
// Pause between the state reads of a stop, and how long a stop waits at most.
inline constexpr std::chrono::milliseconds kStopPoll{250};
inline constexpr std::chrono::milliseconds kStopBound{15000};

// A service in any state but stopped or stopping is left alone: true. A
// stopping service is first waited for. Then the start is requested and the
// result is whether the service reads running once it is no longer starting.
// There is no overall limit: the unit's own start time-out bounds the
// activation. Throws ServiceError (and WaitCancelled).
bool start_service(ServiceControl& service, Waiter& waiter);

// Asks the service to stop and waits until it reads stopped, for more than
// kStopBound at most. True when the last state read is stopped. When the stop
// request is refused, whether the service reads stopped anyway. Never throws.
bool stop_service(ServiceControl& service, Waiter& waiter) noexcept;

}  // namespace orvadock
