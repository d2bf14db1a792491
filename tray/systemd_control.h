#pragma once
// ServiceControl over systemd's D-Bus interface (org.freedesktop.systemd1 on
// the system bus): the unit QELServer.service that "Orvalis --install" writes.
//
// The agent runs as the desktop user, not as root: starting, stopping and
// killing the unit are allowed to a local group by the polkit rule shipped
// with the program. Calls are made on a connection that is safe to share
// between threads, so the menu's poll and the worker's waits may both use one
// object.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include "service_control.h"

namespace orvadock {

inline constexpr const char* kSystemdService = "org.freedesktop.systemd1";
inline constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
inline constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
inline constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
inline constexpr const char* kServiceUnit = "QELServer.service";

// The errno value that stands for a D-Bus error name in the agent's texts
// (ENOENT for an unknown unit, EACCES for a refusal, ESRCH for no process to
// kill, ETIMEDOUT for no answer, ...; EIO for any other).
int errno_of_dbus_error(const QString& name);

class SystemdServiceControl : public ServiceControl {
 public:
  explicit SystemdServiceControl(QDBusConnection bus, QString unit = QString::fromLatin1(kServiceUnit));

  // LoadState "not-found" raises ServiceError(ENOENT, "... is not installed").
  // ActiveState: active and reloading read as running; inactive and failed
  // as stopped; activating as start pending; deactivating as stop pending;
  // any other as kStateUnknown. A stopped unit with a job queued reads as
  // start pending, a running one as stop pending.
  int state() override;
  void start() override;  // StartUnit(unit, "replace")
  void stop() override;   // StopUnit(unit, "replace")
  void kill() override;   // KillUnit(unit, "all", SIGKILL)

 private:
  QDBusMessage call(QDBusMessage message);
  QVariant property(const QString& object_path, const char* name);
  QString text_property(const QString& object_path, const char* name);
  bool job_pending(const QString& object_path);

  QDBusConnection bus_;
  QString unit_;
};

}  // namespace orvadock
