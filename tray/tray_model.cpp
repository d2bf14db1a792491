/*
 * Turns the last known service state into menu switches and an icon change, reported only when the
 * icon differs from the one shown.
 */
#include "tray_model.h"

#include "service_control.h"

namespace orvadock {

MenuEnables menu_enables(int service_state) {
  switch (service_state) {
    case kRunning:
      return {.open_web = true, .start = false, .stop = true, .info = true, .watchdog = true};
    case kStopped:
      return {.open_web = false, .start = true, .stop = false, .info = false, .watchdog = false};
    default:
      return {};
  }
}

TrayModel::Update TrayModel::poll(std::optional<int> read) {
  if (read) service_state_ = *read;
  Update update{menu_enables(service_state_), 0};
  // Pending states give 0, so running, stop pending, running again never touches the icon.
  const int wanted = service_state_ == kRunning ? kIconRunning : service_state_ == kStopped ? kIconStopped : 0;
  if (wanted != 0 && wanted != icon_) {
    icon_ = wanted;
    update.new_icon = wanted;
  }
  return update;
}

}  // namespace orvadock
