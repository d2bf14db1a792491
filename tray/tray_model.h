#pragma once
// What the tray shows for the service's state: which menu items are enabled
// and which icon stands in the tray. "Закрыть" is always enabled.

#include <optional>

namespace orvadock {

struct MenuEnables {
  bool open_web = false;  // "Открыть веб-интерфейс"
  bool start = false;     // "Запустить сервер КЕЛ"
  bool stop = false;      // "Остановить сервер КЕЛ"
  bool info = false;      // "Получить информацию о сервере КЕЛ"
  bool watchdog = false;  // "Watchdog"
  bool operator==(const MenuEnables&) const = default;
};

// Only a running or a stopped service enables anything: while it is pending,
// paused or unknown every service item is off.
MenuEnables menu_enables(int service_state);

inline constexpr int kIconRunning = 1;  // "ico1"
inline constexpr int kIconStopped = 2;  // "ico2"

// The state as last read and the icon shown. The state starts as 0 (nothing
// read) and the icon as the stopped one.
class TrayModel {
 public:
  struct Update {
    MenuEnables items;
    int new_icon = 0;  // the icon to show now; 0 when the shown one stays
  };

  // One poll: `read` is the state read, nothing when the read failed, which
  // keeps the state read before.
  Update poll(std::optional<int> read);

  int service_state() const noexcept { return service_state_; }
  int icon() const noexcept { return icon_; }

 private:
  int service_state_ = 0;
  int icon_ = kIconStopped;
};

}  // namespace orvadock
