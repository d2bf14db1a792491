/*
 * Drives one systemd unit over D-Bus. Every request passes through call(), which turns error
 * replies into ServiceError with an errno value, so the other methods handle only good replies.
 * state() asks the manager for the unit's object, reads its properties and folds them into the
 * agent's state codes. start(), stop() and kill() return once the manager has accepted the
 * request, so a caller that needs the outcome must poll state().
 */
#include "systemd_control.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariant>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

namespace orvadock {
namespace {

std::string text(const QString& s) { return s.toUtf8().toStdString(); }

QDBusMessage manager_call(const char* method) {
  return QDBusMessage::createMethodCall(QString::fromLatin1(kSystemdService), QString::fromLatin1(kSystemdPath),
                                        QString::fromLatin1(kManagerInterface), QString::fromLatin1(method));
}

ServiceError not_installed(const QString& unit) {
  return ServiceError(ENOENT, "The service " + text(unit) + " is not installed");
}

}  // namespace

int errno_of_dbus_error(const QString& name) {
  static const std::pair<const char*, int> table[] = {
      {"org.freedesktop.systemd1.NoSuchUnit", ENOENT},
      {"org.freedesktop.systemd1.NoSuchProcess", ESRCH},
      {"org.freedesktop.systemd1.UnitMasked", EPERM},
      {"org.freedesktop.systemd1.InteractiveAuthorizationRequired", EACCES},
      {"org.freedesktop.DBus.Error.AccessDenied", EACCES},
      {"org.freedesktop.DBus.Error.AuthFailed", EACCES},
      {"org.freedesktop.DBus.Error.NoReply", ETIMEDOUT},
      {"org.freedesktop.DBus.Error.Timeout", ETIMEDOUT},
      {"org.freedesktop.DBus.Error.ServiceUnknown", ECONNREFUSED},
      {"org.freedesktop.DBus.Error.NoServer", ECONNREFUSED},
      {"org.freedesktop.DBus.Error.Disconnected", ECONNREFUSED},
      // sd-bus names an errno it returns "System.Error." + its symbol.
      {"System.Error.ESRCH", ESRCH},
      {"System.Error.EPERM", EPERM},
      {"System.Error.EACCES", EACCES},
      {"System.Error.ENOENT", ENOENT},
  };
  for (const auto& [n, code] : table)
    if (name == QLatin1String(n)) return code;
  // Names not in the table share one general code, so callers always get a nonzero value.
  return EIO;
}

SystemdServiceControl::SystemdServiceControl(QDBusConnection bus, QString unit)
    : bus_(std::move(bus)), unit_(std::move(unit)) {}

QDBusMessage SystemdServiceControl::call(QDBusMessage message) {
  // Block waits without running an event loop, so a poll on the user-interface thread cannot be
  // re-entered by its own timer.
  QDBusMessage reply = bus_.call(message, QDBus::Block);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    const int code = errno_of_dbus_error(reply.errorName());
    // Two names map to ENOENT, but only systemd's own speaks of the unit. The System.Error one
    // keeps the message it came with.
    if (code == ENOENT && reply.errorName().startsWith(QLatin1String("org.freedesktop.systemd1."))) throw not_installed(unit_);
    QString detail = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    throw ServiceError(code, text(detail));
  }
  if (reply.type() != QDBusMessage::ReplyMessage) throw ServiceError(EIO, "No reply from the service manager");
  return reply;
}

QVariant SystemdServiceControl::property(const QString& object_path, const char* name) {
  auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kSystemdService), object_path,
                                                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  message << QString::fromLatin1(kUnitInterface) << QString::fromLatin1(name);
  const QDBusMessage reply = call(message);
  // Get wraps the value in a D-Bus variant, hence the double unpacking. A reply without arguments
  // gives an invalid QVariant, which text_property() rejects and job_pending() takes as no job.
  return reply.arguments().value(0).value<QDBusVariant>().variant();
}

QString SystemdServiceControl::text_property(const QString& object_path, const char* name) {
  const QVariant value = property(object_path, name);
  // Checked before converting, since toString() would turn a missing value into an empty string
  // and state() would report an unknown state instead of an error.
  if (value.metaType().id() != QMetaType::QString)
    throw ServiceError(EIO, std::string("The service manager gave no text for ") + name);
  return value.toString();
}

bool SystemdServiceControl::job_pending(const QString& object_path) {
  // Job is a structure (job number, job object); number 0: no job.
  const QVariant value = property(object_path, "Job");
  // Qt delivers a structure as a still packed QDBusArgument, so any other type cannot be a job.
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return false;
  const QDBusArgument arg = value.value<QDBusArgument>();
  // The extraction below must match the signature exactly: an unsigned 32-bit number, then an
  // object path.
  if (arg.currentSignature() != QLatin1String("(uo)")) return false;
  quint32 id = 0;
  QDBusObjectPath job;
  arg.beginStructure();
  arg >> id >> job;
  arg.endStructure();
  return id != 0;
}

int SystemdServiceControl::state() {
  // LoadUnit loads the unit if it is not in memory, so a stopped service has an object to read
  // too. It also succeeds for a unit that does not exist, which is why LoadState is checked below.
  auto load = manager_call("LoadUnit");
  load << unit_;
  const QDBusMessage reply = call(load);
  const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
  if (path.isEmpty()) throw ServiceError(EIO, "The service manager gave no unit object");
  if (text_property(path, "LoadState") == QLatin1String("not-found")) throw not_installed(unit_);
  const QString active = text_property(path, "ActiveState");
  const bool stopped = active == QLatin1String("inactive") || active == QLatin1String("failed");
  // A start or stop that systemd has queued but not yet begun leaves the
  // state as it was for a moment; the queued job says where the unit goes.
  if ((stopped || active == QLatin1String("active")) && job_pending(path)) return stopped ? kStartPending : kStopPending;
  if (active == QLatin1String("active") || active == QLatin1String("reloading")) return kRunning;
  if (stopped) return kStopped;
  if (active == QLatin1String("activating")) return kStartPending;
  if (active == QLatin1String("deactivating")) return kStopPending;
  return kStateUnknown;
}

void SystemdServiceControl::start() {
  auto m = manager_call("StartUnit");
  // In "replace" mode a conflicting job already queued for the unit gives way to this one. The
  // reply comes when the job is queued, not when it is done.
  m << unit_ << QStringLiteral("replace");
  call(m);
}

void SystemdServiceControl::stop() {
  auto m = manager_call("StopUnit");
  m << unit_ << QStringLiteral("replace");
  call(m);
}

void SystemdServiceControl::kill() {
  auto m = manager_call("KillUnit");
  // "all" reaches every process of the unit, not just the main one. The qint32 cast gives the
  // signal the D-Bus type the method expects.
  m << unit_ << QStringLiteral("all") << qint32(SIGKILL);
  call(m);
}

}  // namespace orvadock
