#pragma once
// A D-Bus daemon of the test's own, on a socket in a temporary folder, and a
// fake of systemd's manager on it: org.freedesktop.systemd1 with the calls the
// tray agent makes (LoadUnit, StartUnit, StopUnit, KillUnit and the unit's
// LoadState and ActiveState). The fake answers on a thread of its own, as the
// real manager is a process of its own, and checks every call's signature.

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace orvadock::testing {

// The unit's Job property: the number and object of the job systemd has
// queued for it; number 0 and "/" when none.
struct JobRef {
  quint32 id = 0;
  QDBusObjectPath path{QStringLiteral("/")};
};
inline QDBusArgument& operator<<(QDBusArgument& arg, const JobRef& job) {
  arg.beginStructure();
  arg << job.id << job.path;
  arg.endStructure();
  return arg;
}
inline const QDBusArgument& operator>>(const QDBusArgument& arg, JobRef& job) {
  arg.beginStructure();
  arg >> job.id >> job.path;
  arg.endStructure();
  return arg;
}

}  // namespace orvadock::testing

Q_DECLARE_METATYPE(orvadock::testing::JobRef)

namespace orvadock::testing {

// QtDBus needs an application object for its event loops; the tests make one
// once per process.
inline void ensure_qt_application() {
  static int argc = 1;
  static char name[] = "tray_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) {
    new QCoreApplication(argc, argv);
    qDBusRegisterMetaType<JobRef>();
  }
}

class PrivateBus {
 public:
  PrivateBus() {
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (dir_.path() / "bus").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             // Without a rule for receiving, no reply reaches anyone.
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    const std::string command =
        "dbus-daemon --config-file=" + config.string() + " --fork --print-address=1 --print-pid=1 --nosyslog";
    FILE* out = popen(command.c_str(), "r");
    if (!out) throw std::runtime_error("cannot run dbus-daemon");
    char line[512];
    if (fgets(line, sizeof line, out)) address_ = trimmed(line);
    if (fgets(line, sizeof line, out)) pid_ = std::stoi(line);
    pclose(out);
    if (address_.empty() || pid_ <= 0) throw std::runtime_error("dbus-daemon did not start");
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  QDBusConnection connect(const QString& name) const {
    return QDBusConnection::connectToBus(QString::fromStdString(address_), name);
  }

 private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  orvalis::TempDir dir_;
  std::string address_;
  int pid_ = 0;
};

class FakeSystemd : public QDBusVirtualObject {
 public:
  static constexpr const char* kUnit = "QELServer.service";
  static constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/QELServer_2eservice";

  // The ActiveState reads to come (the last one stays), and what the requests
  // do: an error name to answer with, or the states that follow. A state
  // written "inactive+job" reads as inactive with a job queued.
  void set_states(std::deque<std::string> states) {
    std::lock_guard lock(mutex_);
    states_ = std::move(states);
  }
  void on_start(std::deque<std::string> then) { std::lock_guard lock(mutex_); after_start_ = std::move(then); }
  void on_stop(std::deque<std::string> then) { std::lock_guard lock(mutex_); after_stop_ = std::move(then); }
  void fail_with(std::string error_name) { std::lock_guard lock(mutex_); error_ = std::move(error_name); }

  // Every call as "Member(arg,arg,...)", in order; state reads left out.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int state_reads() const {
    std::lock_guard lock(mutex_);
    return state_reads_;
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    std::lock_guard lock(mutex_);
    const QString member = m.member();
    const QString sig = m.signature();
    const auto args = m.arguments();
    const auto reply_error = [&](const QString& name, const QString& text) {
      bus.send(m.createErrorReply(name, text));
      return true;
    };
    if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
      if (sig != QLatin1String("ss")) return reply_error("org.freedesktop.DBus.Error.InvalidArgs", "Get(ss)");
      if (args[0].toString() != QLatin1String("org.freedesktop.systemd1.Unit"))
        return reply_error("org.freedesktop.DBus.Error.UnknownInterface", "no such interface");
      const bool known = m.path() == QLatin1String(kUnitPath);
      QString value;
      if (args[1].toString() == QLatin1String("LoadState")) {
        value = known ? "loaded" : "not-found";
      } else if (args[1].toString() == QLatin1String("ActiveState")) {
        ++state_reads_;
        current_ = known ? states_.front() : "inactive";
        if (known && states_.size() > 1) states_.pop_front();
        value = QString::fromStdString(current_.substr(0, current_.find('+')));
      } else if (args[1].toString() == QLatin1String("Job")) {
        JobRef job;
        if (current_.ends_with("+job")) job = {1, QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/1"))};
        bus.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(job)))));
        return true;
      } else {
        return reply_error("org.freedesktop.DBus.Error.UnknownProperty", "no such property");
      }
      bus.send(m.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    if (m.path() != QLatin1String("/org/freedesktop/systemd1") ||
        m.interface() != QLatin1String("org.freedesktop.systemd1.Manager"))
      return false;
    QStringList shown;
    for (const QVariant& a : args) shown << a.toString();
    requests_.push_back((member + "(" + shown.join(',') + ")").toStdString());
    const bool known = !args.isEmpty() && args[0].toString() == QLatin1String(kUnit);
    if (member == QLatin1String("LoadUnit")) {
      if (sig != QLatin1String("s")) return reply_error("org.freedesktop.DBus.Error.InvalidArgs", "LoadUnit(s)");
      const QString path = known ? kUnitPath : "/org/freedesktop/systemd1/unit/other";
      bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(path))));
      requests_.pop_back();  // a read, not a request
      return true;
    }
    const bool job = member == QLatin1String("StartUnit") || member == QLatin1String("StopUnit");
    if (job && sig != QLatin1String("ss")) return reply_error("org.freedesktop.DBus.Error.InvalidArgs", "(ss)");
    if (member == QLatin1String("KillUnit") && sig != QLatin1String("ssi"))
      return reply_error("org.freedesktop.DBus.Error.InvalidArgs", "KillUnit(ssi)");
    if (!job && member != QLatin1String("KillUnit"))
      return reply_error("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    if (!known) return reply_error("org.freedesktop.systemd1.NoSuchUnit", "Unit " + args[0].toString() + " not found.");
    if (!error_.empty()) return reply_error(QString::fromStdString(error_), "refused by the test");
    if (member == QLatin1String("StartUnit") && !after_start_.empty()) states_ = after_start_;
    if (member == QLatin1String("StopUnit") && !after_stop_.empty()) states_ = after_stop_;
    if (job)
      bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/systemd1/job/1"))));
    else
      bus.send(m.createReply());
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> states_{"inactive"};
  std::string current_ = "inactive";  // the ActiveState read last
  std::deque<std::string> after_start_, after_stop_;
  std::string error_;
  std::vector<std::string> requests_;
  int state_reads_ = 0;
};

// The fake on a bus, answering on its own thread until destroyed.
class FakeSystemdOnBus {
 public:
  explicit FakeSystemdOnBus(const PrivateBus& bus, bool register_name = true)
      : connection_((ensure_qt_application(), bus.connect(QStringLiteral("fake-systemd")))) {
    if (!connection_.isConnected()) throw std::runtime_error("the fake cannot reach the bus");
    // Registered before it moves, so that what QtDBus hangs on it moves along.
    if (!connection_.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), &fake_,
                                           QDBusConnection::SubPath))
      throw std::runtime_error("cannot register the fake manager");
    fake_.moveToThread(&thread_);
    thread_.start();
    if (register_name && !connection_.registerService(QStringLiteral("org.freedesktop.systemd1")))
      throw std::runtime_error("cannot own org.freedesktop.systemd1");
  }
  ~FakeSystemdOnBus() {
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/systemd1"), QDBusConnection::UnregisterTree);
    thread_.quit();
    thread_.wait();
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-systemd"));
  }
  FakeSystemd& operator*() { return fake_; }
  FakeSystemd* operator->() { return &fake_; }

 private:
  QDBusConnection connection_;
  QThread thread_;
  FakeSystemd fake_;
};

}  // namespace orvadock::testing
