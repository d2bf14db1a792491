#pragma once
// The tray agent on the operator's desktop: the icon and its menu, the 500 ms
// poll of the service's state, start, stop, the web interface link, the
// server information box and the watchdog's 30 s check.
//
// Everything the user sees lives on the user-interface thread. What may take
// long (a start or stop with its waits, the information request, a watchdog
// check with its restart) runs on one worker, so the menu keeps answering;
// the worker hands its results back to the user-interface thread.

#include <QAction>
#include <QDBusConnection>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdint>
#include <filesystem>

#include "job_runner.h"
#include "server_info.h"
#include "systemd_control.h"
#include "tray_model.h"
#include "watchdog.h"

namespace orvadock {

struct AgentOptions {
  std::filesystem::path home;  // orvadock.ini and watchdog.log
  uint16_t json_port = kJsonApiPort;
  uint16_t web_port = kWebPort;
  // Opens the menu at the centre of the screen once the first poll has run,
  // for a desktop without a tray host.
  bool show_menu = false;
};

class TrayAgent {
 public:
  TrayAgent(const AgentOptions& options, QDBusConnection bus);
  TrayAgent(const TrayAgent&) = delete;
  TrayAgent& operator=(const TrayAgent&) = delete;

 private:
  void poll();
  void watchdog_tick();
  void open_web();
  void start_clicked();
  void stop_clicked();
  void info_clicked();
  void set_tray_icon(int n);
  void show_menu_now();

  // Runs `f` on the user-interface thread, unless the agent is gone by then.
  template <class F>
  void to_ui(F f) {
    QMetaObject::invokeMethod(&context_, std::move(f), Qt::QueuedConnection);
  }

  QObject context_;
  AgentOptions options_;
  SystemdServiceControl service_;
  HttpInfoSource info_;
  WatchdogLog log_;
  StartSwitches switches_;
  TrayModel model_;
  QMenu menu_;
  QAction* open_web_ = nullptr;   // N1
  QAction* start_ = nullptr;      // N3
  QAction* stop_ = nullptr;       // N4
  QAction* info_item_ = nullptr;  // N6
  QAction* watchdog_ = nullptr;   // Watchdog1
  QSystemTrayIcon tray_;
  QTimer poll_timer_;      // Timer1
  QTimer watchdog_timer_;  // WTimer
  bool check_running_ = false;
  JobRunner runner_;  // last: ends first, so no job outlives what it uses
};

}  // namespace orvadock
