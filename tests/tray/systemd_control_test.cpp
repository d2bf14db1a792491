// The systemd binding against a fake org.freedesktop.systemd1 on a private
// bus: the state mapping, the requests as systemd receives them, the start and
// stop waits over the bus, and the errors of an unknown unit or a refusal.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fake_json_api.h"
#include "fake_service.h"
#include "private_bus.h"
#include "service_ops.h"
#include "systemd_control.h"
#include "temp_dir.h"
#include "watchdog.h"

namespace orvadock {
namespace {

using testing::FakeSystemdOnBus;
using testing::FakeWaiter;
using testing::PrivateBus;
using Requests = std::vector<std::string>;

// The members are built in the order they stand and torn down in reverse, and that order is
// needed: the daemon has to run before the fake and the agent's side connect, and it gets its
// SIGTERM after both are gone. Each test gets a new fixture, so scripted states and recorded
// requests don't carry over.
class SystemdControl : public ::testing::Test {
 protected:
  PrivateBus bus_;
  FakeSystemdOnBus systemd_{bus_};
  SystemdServiceControl service_{bus_.connect(QStringLiteral("agent"))};
};

TEST_F(SystemdControl, StateMapping) {
  const std::pair<const char*, int> rows[] = {
      {"active", kRunning},           {"reloading", kRunning},   {"inactive", kStopped}, {"failed", kStopped},
      {"activating", kStartPending},  {"deactivating", kStopPending}, {"maintenance", kStateUnknown},
      // A job queued but not yet begun: where the unit is going.
      {"inactive+job", kStartPending}, {"failed+job", kStartPending}, {"active+job", kStopPending},
  };
  for (const auto& [active_state, code] : rows) {
    // The fake keeps the last state of its queue, so a single entry answers any number of reads.
    // For "inactive+job" it answers ActiveState with "inactive" and Job with number 1; only the
    // two together tell a pending start from a stopped unit.
    systemd_->set_states({active_state});
    EXPECT_EQ(service_.state(), code) << active_state;
  }
  // The fake's record leaves out property reads and LoadUnit, so an empty list means that reading
  // the state asked for no start, stop or kill.
  EXPECT_TRUE(systemd_->requests().empty());
}

TEST_F(SystemdControl, StartWaitsThroughActivating) {
  systemd_->set_states({"inactive"});
  // Right after the request systemd has only queued the job.
  systemd_->on_start({"inactive+job", "activating", "activating", "active"});
  FakeWaiter waiter;
  EXPECT_TRUE(start_service(service_, waiter));
  EXPECT_EQ(systemd_->requests(), Requests{"StartUnit(QELServer.service,replace)"});
  // One read finds the unit inactive; StartUnit then swaps in the four states of on_start, and
  // each is read once: 1 + 4 = 5. Were the queued job ignored, the first of them would read as
  // stopped and end the wait too early.
  EXPECT_EQ(systemd_->state_reads(), 5);
}

TEST_F(SystemdControl, StartWaitsForAStopFirst) {
  systemd_->set_states({"deactivating", "deactivating", "inactive"});
  systemd_->on_start({"active"});
  FakeWaiter waiter;
  EXPECT_TRUE(start_service(service_, waiter));
  EXPECT_EQ(systemd_->requests(), Requests{"StartUnit(QELServer.service,replace)"});
}

TEST_F(SystemdControl, StopGivesUpAfterItsBound) {
  systemd_->set_states({"active"});
  // The last entry stays, so the unit reads as stopping for good and the wait can end only by its
  // bound.
  systemd_->on_stop({"active+job", "deactivating"});
  FakeWaiter waiter;
  EXPECT_FALSE(stop_service(service_, waiter));
  EXPECT_GT(waiter.slept, kStopBound);
  EXPECT_LE(waiter.slept, kStopBound + kStopPoll);
  EXPECT_EQ(systemd_->requests(), Requests{"StopUnit(QELServer.service,replace)"});

  // The unit still reads "deactivating" from the first stop. The fake changes that only on a
  // StopUnit, so the second stop has to send its own.
  systemd_->on_stop({"deactivating", "inactive"});
  FakeWaiter waiter2;
  EXPECT_TRUE(stop_service(service_, waiter2));
}

TEST_F(SystemdControl, KillSignalsTheWholeUnit) {
  service_.kill();
  // "all" addresses every process of the unit, not just the main one, and 9 is SIGKILL.
  EXPECT_EQ(systemd_->requests(), Requests{"KillUnit(QELServer.service,all,9)"});
}

TEST_F(SystemdControl, RefusalsCarryTheirErrno) {
  const std::pair<const char*, int> rows[] = {
      {"org.freedesktop.systemd1.NoSuchProcess", ESRCH},
      {"org.freedesktop.DBus.Error.AccessDenied", EACCES},
      {"org.freedesktop.systemd1.InteractiveAuthorizationRequired", EACCES},
      {"System.Error.EPERM", EPERM},
      {"org.example.Unexpected", EIO},
  };
  for (const auto& [name, code] : rows) {
    systemd_->fail_with(name);
    for (auto request : {&ServiceControl::start, &ServiceControl::stop, &ServiceControl::kill}) {
      try {
        (service_.*request)();
        ADD_FAILURE() << name << ": no failure";
      } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), code) << name;
      }
    }
  }
  // A refused stop is no exception to the stop's caller: the service runs on.
  systemd_->set_states({"active"});
  FakeWaiter waiter;
  // The last row's error is still set, so the fake refuses this StopUnit too and leaves the state
  // at "active".
  EXPECT_FALSE(stop_service(service_, waiter));
}

TEST_F(SystemdControl, UnknownUnitReadsAsNotInstalled) {
  // For a name it doesn't know the fake still answers LoadUnit, with a path whose LoadState is
  // "not-found" and whose ActiveState is "inactive". Going by ActiveState alone, the unit would
  // pass for a stopped one.
  SystemdServiceControl other(bus_.connect(QStringLiteral("agent2")), QStringLiteral("Other.service"));
  const auto expect_not_installed = [](const char* what, const std::function<void()>& request) {
    try {
      request();
      ADD_FAILURE() << what << ": an unknown unit answered";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), ENOENT) << what;
      EXPECT_NE(std::string(e.what()).find("is not installed"), std::string::npos) << e.what();
    }
  };
  expect_not_installed("state", [&] { other.state(); });
  expect_not_installed("start", [&] { other.start(); });
}

// The watchdog end to end: a JSON API that has gone silent, the restart over
// the bus, and its lines in watchdog.log.
TEST_F(SystemdControl, WatchdogRestartsASilentService) {
  orvalis::TempDir home;
  testing::FakeJsonApi api(testing::FakeJsonApi::Mode::kSilent);
  HttpInfoSource info(api.url(), std::chrono::milliseconds(200));
  systemd_->set_states({"active"});
  systemd_->on_stop({"deactivating", "inactive"});
  systemd_->on_start({"activating", "active"});
  FakeWaiter waiter;
  const auto now = [] { return std::chrono::system_clock::time_point{}; };
  WatchdogLog log(home.path() / "watchdog.log", now);
  // orvadock.ini is never written here, so there is no packet age limit and the restart comes from
  // the silence alone.
  Watchdog watchdog(service_, info, waiter, orvalis::IniFile(home.path() / "orvadock.ini"), log, now, false);

  EXPECT_EQ(watchdog.check(true, true), Watchdog::Outcome::kRestarted);
  EXPECT_EQ(systemd_->requests(),
            (Requests{"StopUnit(QELServer.service,replace)", "StartUnit(QELServer.service,replace)"}));
  std::ifstream in(home.path() / "watchdog.log", std::ios::binary);
  std::vector<std::string> texts;
  // Drops the stamp up to and including "] ". getline takes the LF and leaves the CR, hence the
  // "\r" on each expected line.
  for (std::string line; std::getline(in, line);) texts.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(texts, (std::vector<std::string>{"Service not responded. Restart service\r", "Stop service succsess\r",
                                             "Start service\r"}));
}

TEST(SystemdControlWithoutManager, NoManagerOnTheBusIsAFailure) {
  PrivateBus bus;
  testing::ensure_qt_application();
  SystemdServiceControl service(bus.connect(QStringLiteral("lonely")));
  try {
    service.state();
    ADD_FAILURE() << "answered without a manager";
  } catch (const ServiceError& e) {
    // Nobody owns the systemd name on this bus, and that is told apart from an unknown unit, which
    // gives ENOENT.
    EXPECT_EQ(e.code(), ECONNREFUSED) << e.what();
  }
}

}  // namespace
}  // namespace orvadock
