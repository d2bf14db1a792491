// The watchdog's check and restart on a virtual clock, against a scripted
// service manager and JSON API, with the lines it leaves in watchdog.log.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/ini.h"
#include "fake_service.h"
#include "local_clock.h"
#include "temp_dir.h"
#include "watchdog.h"

namespace orvadock {
namespace {

using namespace std::chrono_literals;
using orvalis::TempDir;
using testing::FakeService;
using testing::FakeWaiter;
using testing::kReadFails;

// Gives the same answer to each request, nullopt being no answer at all, and counts the requests,
// so that a test can tell an idle check, which asks nothing, from a healthy one.
class FakeInfo : public InfoSource {
 public:
  explicit FakeInfo(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  std::optional<std::string> request() override {
    ++requests;
    return answer_;
  }
  int requests = 0;

 private:
  std::optional<std::string> answer_;
};

std::string file_text(const std::filesystem::path& file) {
  // Binary, so that the CR LF endings stay visible. A file that doesn't exist gives an empty
  // string, the same as log_of({}), so rows with no log lines hold whether or not the file was
  // created.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line as the log holds it, CR LF included.
std::string log_of(const std::vector<std::string>& texts) {
  std::string out;
  // The stamp is kNow as the log writes it, the hour without a leading zero. The clock stands
  // still, so all lines of one check carry the same stamp.
  for (const auto& t : texts) out += "[14.05.2024 8:30:00] " + t + "\r\n";
  return out;
}

std::string answer_with_packet_time(const std::string& packet_time) {
  return R"({"success":1,"server_version":"1.0 build 7 x64","server_time":"2024-05-14T08:30:00",)"
         R"("server_uptime_min":5,"fb_version":"LI-V3.0","queue_size":0,"last_packet_time":")" +
         packet_time + R"("})";
}

const auto kNow = orvalis::testing::local_time(2024, 5, 14, 8, 30, 0);
const std::string kFresh = answer_with_packet_time("2024-05-14T08:29:00");

// The defaults describe a running service with a fresh answer and no age limit: one request, no
// calls, no log lines. Each row names only what differs. Designated initialisers must follow the
// order of declaration, so a new field's place here fixes its place in the rows.
struct Row {
  const char* name;
  std::optional<std::string> answer = kFresh;
  std::optional<std::string> max_packet_interval = std::nullopt;  // absent: no key in orvadock.ini
  bool checked = true, enabled = true;
  std::deque<int> reads{kRunning};
  bool forcestop = false;
  std::deque<int> after_stop{kStopPending, kStopped};
  // An errno makes the request fail with that code; absent, the request goes through.
  std::optional<int> kill_refused = std::nullopt, start_refused = std::nullopt;
  // What should happen.
  Watchdog::Outcome outcome = Watchdog::Outcome::kHealthy;
  int requests = 1;
  std::vector<std::string> calls{};
  std::vector<std::string> log{};
};

const std::vector<std::string> kRestartedByStop{"stop", "start"};

// kRestarted tells that a restart was tried, not that the service came back: the rows with a
// failed kill or a refused start expect it too. kIdle means that the API wasn't asked because
// there was nothing to watch, and kFailed that the state couldn't be read.
TEST(Watchdog, ChecksAndRestarts) {
  using O = Watchdog::Outcome;
  const std::string no_answer(kNotRespondedText), too_old(kPacketTooOldText);
  // The limit is inclusive and works in both directions: from 08:29:00 to 08:30:00 is 60 s and
  // passes, while 08:28:59 and 08:31:01 are 61 s away and bring a restart. An empty packet time
  // counts as healthy, though isotodatetime would read it as 1900. A limit of "0" or "sixty"
  // switches the age check off. A failed stop falls back to a kill, but after a failed kill no
  // start is sent. The codes 3 and 13 in the log are ESRCH and EACCES.
  const Row rows[] = {
      {.name = "item unchecked", .checked = false, .outcome = O::kIdle, .requests = 0},
      {.name = "item disabled", .enabled = false, .outcome = O::kIdle, .requests = 0},
      {.name = "service stopped", .reads = {kStopped}, .outcome = O::kIdle, .requests = 0},
      {.name = "service starting", .reads = {kStartPending}, .outcome = O::kIdle, .requests = 0},
      {.name = "healthy, no age check without the key"},
      {.name = "healthy, age check off", .answer = answer_with_packet_time("2020-01-01T00:00:00"),
       .max_packet_interval = "0"},
      {.name = "no answer", .answer = std::nullopt, .outcome = O::kRestarted, .calls = kRestartedByStop,
       .log = {no_answer, "Stop service succsess", "Start service"}},
      {.name = "empty answer", .answer = "", .outcome = O::kRestarted, .calls = kRestartedByStop,
       .log = {no_answer, "Stop service succsess", "Start service"}},
      {.name = "not JSON", .answer = "Service Unavailable", .outcome = O::kRestarted, .calls = kRestartedByStop,
       .log = {no_answer, "Stop service succsess", "Start service"}},
      {.name = "success 0", .answer = R"({"success":0})", .outcome = O::kRestarted, .calls = kRestartedByStop,
       .log = {no_answer, "Stop service succsess", "Start service"}},
      {.name = "packet 60 s old", .answer = answer_with_packet_time("2024-05-14T08:29:00"),
       .max_packet_interval = "60"},
      {.name = "packet 61 s old", .answer = answer_with_packet_time("2024-05-14T08:28:59"),
       .max_packet_interval = "60", .outcome = O::kRestarted, .calls = kRestartedByStop,
       .log = {too_old, "Stop service succsess", "Start service"}},
      {.name = "packet 61 s ahead", .answer = answer_with_packet_time("2024-05-14T08:31:01"),
       .max_packet_interval = "60", .outcome = O::kRestarted, .calls = kRestartedByStop,
       .log = {too_old, "Stop service succsess", "Start service"}},
      {.name = "packet time with month 13 counts as now", .answer = answer_with_packet_time("2024-13-10T00:00:00"),
       .max_packet_interval = "60"},
      {.name = "packet time empty", .answer = answer_with_packet_time(""), .max_packet_interval = "60"},
      {.name = "interval not a number", .answer = answer_with_packet_time("2020-01-01T00:00:00"),
       .max_packet_interval = "sixty"},
      {.name = "forcestop kills", .answer = std::nullopt, .forcestop = true, .outcome = O::kRestarted,
       .calls = {"kill", "start"}, .log = {no_answer, "Kill service succsess", "Start service"}},
      {.name = "forcestop and nothing to kill", .answer = std::nullopt, .forcestop = true, .kill_refused = ESRCH,
       .outcome = O::kRestarted, .calls = {"kill"}, .log = {no_answer, "Kill service failed. Error:3"}},
      {.name = "a failed stop leads to a kill", .answer = std::nullopt, .after_stop = {kStopPending},
       .outcome = O::kRestarted, .calls = {"stop", "kill", "start"},
       .log = {no_answer, "Stop service failed. Kill service", "Kill service succsess", "Start service"}},
      {.name = "a refused stop and a failed kill", .answer = std::nullopt, .after_stop = {kStopPending},
       .kill_refused = EACCES, .outcome = O::kRestarted, .calls = {"stop", "kill"},
       .log = {no_answer, "Stop service failed. Kill service", "Kill service failed. Error:13"}},
      {.name = "a refused start is logged", .answer = std::nullopt, .start_refused = EACCES,
       .outcome = O::kRestarted, .calls = kRestartedByStop,
       .log = {no_answer, "Stop service succsess", "Start service", "start refused"}},
      {.name = "the state cannot be read", .reads = {kReadFails}, .outcome = O::kFailed, .requests = 0,
       .log = {"state read failed"}},
  };
  for (const Row& row : rows) {
    TempDir home;
    orvalis::IniFile settings(home.path() / "orvadock.ini");
    // Written only if the row sets it, so that a missing key is tested apart from "0".
    if (row.max_packet_interval) settings.write("watchdog", "max_packet_interval", *row.max_packet_interval);
    FakeService service(row.reads);
    service.after_stop = row.after_stop;
    service.after_kill = {kStopped};
    service.after_start = {kRunning};
    service.kill_refused = row.kill_refused;
    service.start_refused = row.start_refused;
    FakeInfo info(row.answer);
    FakeWaiter waiter;
    WatchdogLog log(home.path() / "watchdog.log", [] { return kNow; });
    Watchdog watchdog(service, info, waiter, settings, log, [] { return kNow; }, row.forcestop);

    EXPECT_EQ(watchdog.check(row.checked, row.enabled), row.outcome) << row.name;
    EXPECT_EQ(info.requests, row.requests) << row.name;
    EXPECT_EQ(service.calls, row.calls) << row.name;
    // Compares the whole file, so an extra line, a missing one or a changed order fails the row.
    EXPECT_EQ(file_text(home.path() / "watchdog.log"), log_of(row.log)) << row.name;
  }
}

TEST(Watchdog, WaitsForTheStopBeforeTheStart) {
  TempDir home;
  // Killed, the service takes 300 ms to read stopped.
  FakeService service({kRunning});
  service.after_kill = {kRunning, kStopPending, kStopPending, kStopped};
  service.after_start = {kRunning};
  FakeInfo info(std::nullopt);
  FakeWaiter waiter;
  WatchdogLog log(home.path() / "watchdog.log", [] { return kNow; });
  Watchdog watchdog(service, info, waiter, orvalis::IniFile(home.path() / "orvadock.ini"), log, [] { return kNow; },
                    /*forcestop=*/true);
  // Goes straight to the restart, without a check before it, so the answer in FakeInfo plays no
  // part.
  watchdog.restart(kNotRespondedText);
  // One 100 ms sleep for each of the four readings in after_kill, the closing kStopped included.
  // The start adds no sleep because after_start reads kRunning at once.
  EXPECT_EQ(waiter.sleeps, (std::vector<std::chrono::milliseconds>{100ms, 100ms, 100ms, 100ms}));
  EXPECT_EQ(service.calls, (std::vector<std::string>{"kill", "start"}));

  // A service that never reads stopped is waited for 15 s, then the start
  // finds it running and leaves it alone.
  FakeService stuck({kRunning});
  stuck.after_kill = {kRunning};
  FakeWaiter waiter2;
  Watchdog watchdog2(stuck, info, waiter2, orvalis::IniFile(home.path() / "orvadock.ini"), log, [] { return kNow; },
                     true);
  watchdog2.restart(kNotRespondedText);
  // The waiting ends at the first total above 15000ms, which is 151 steps of 100ms.
  EXPECT_EQ(waiter2.slept, 15100ms);
  EXPECT_EQ(stuck.calls, (std::vector<std::string>{"kill"}));
}

TEST(Watchdog, ReadsTheIntervalAfreshAtEveryCheck) {
  TempDir home;
  orvalis::IniFile settings(home.path() / "orvadock.ini");
  FakeService service({kRunning});
  service.after_stop = {kStopped};
  service.after_start = {kRunning};
  FakeInfo info(answer_with_packet_time("2024-05-14T08:00:00"));  // 30 minutes old
  FakeWaiter waiter;
  WatchdogLog log(home.path() / "watchdog.log", [] { return kNow; });
  Watchdog watchdog(service, info, waiter, settings, log, [] { return kNow; }, false);

  EXPECT_EQ(watchdog.check(true, true), Watchdog::Outcome::kHealthy);
  settings.write("watchdog", "max_packet_interval", "1800");
  // 30 minutes are 1800 s, which is not more than the limit.
  EXPECT_EQ(watchdog.check(true, true), Watchdog::Outcome::kHealthy);
  // With one second less the same packet is too old. The watchdog was built before either write,
  // so it can't be working with a value kept from its construction.
  settings.write("watchdog", "max_packet_interval", "1799");
  EXPECT_EQ(watchdog.check(true, true), Watchdog::Outcome::kRestarted);
}

// Only the exact text "1" switches on; "11" and "yes" show that neither a leading 1 nor a word
// will do. Anything else, an absent key included, leaves the switch off.
TEST(Watchdog, StartSwitchesAreOnOnlyForOne) {
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, false}, {"0", false}, {"1", true}, {"yes", false}, {"11", false}, {"true", false}, {"", false},
  };
  for (const auto& [value, on] : rows) {
    TempDir home;
    orvalis::IniFile settings(home.path() / "orvadock.ini");
    if (value) {
      settings.write("watchdog", "forcestop", *value);
      settings.write("watchdog", "autostart", *value);
    }
    const StartSwitches s = read_start_switches(settings);
    EXPECT_EQ(s.forcestop, on) << value.value_or("(absent)");
    EXPECT_EQ(s.autostart, on) << value.value_or("(absent)");
  }
}

TEST(Watchdog, LogLines) {
  TempDir home;
  const auto file = home.path() / "watchdog.log";
  auto now = orvalis::testing::local_time(2024, 5, 14, 8, 30, 0);
  // Captures now by reference, so the later assignment moves the log's clock.
  WatchdogLog log(file, [&] { return now; });
  // Blanks and the line end around the text are trimmed, and the log adds its own CR LF.
  log.write("  Start service \r\n");
  log.write("   ");  // blanks only: no line
  log.write("");
  now = orvalis::testing::local_time(2024, 12, 1, 17, 5, 9);
  log.write("Нет ответа");
  // Day, month, minutes and seconds are padded to two digits and the hour isn't: 1 December gives
  // 01.12.2024, while 8 o'clock stays 8. The second line is added after the first, not written
  // over it.
  EXPECT_EQ(file_text(file), "[14.05.2024 8:30:00] Start service\r\n[01.12.2024 17:05:09] Нет ответа\r\n");
}

}  // namespace
}  // namespace orvadock
