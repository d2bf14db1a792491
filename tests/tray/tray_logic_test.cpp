// The tray agent's decisions without Qt: the menu per service state, the
// start and stop waits, the information box and the packet time reading.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "fake_service.h"
#include "server_info.h"
#include "service_ops.h"
#include "tray_model.h"
#include "watchdog.h"

namespace orvadock {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::FakeWaiter;
using testing::kReadFails;

// Each row polls a fresh model once, so new_icon is measured against the icon a model starts with;
// 0 means no change. The bare numbers are states that enable nothing and leave the icon alone; 0
// is also what the model reports before its first good read.
TEST(TrayMenu, EnableTableAndIconForEveryState) {
  struct Row {
    int state;
    MenuEnables items;
    int icon;  // the icon after the poll
  };
  const MenuEnables none{};
  const MenuEnables running{.open_web = true, .start = false, .stop = true, .info = true, .watchdog = true};
  const MenuEnables stopped{.open_web = false, .start = true, .stop = false, .info = false, .watchdog = false};
  const Row rows[] = {
      {kRunning, running, kIconRunning}, {kStopped, stopped, kIconStopped}, {0, none, kIconStopped},
      {kStartPending, none, kIconStopped}, {kStopPending, none, kIconStopped}, {5, none, kIconStopped},
      {6, none, kIconStopped},           {7, none, kIconStopped},
  };
  for (const Row& row : rows) {
    TrayModel model;
    const auto update = model.poll(row.state);
    EXPECT_EQ(update.items, row.items) << "state " << row.state;
    EXPECT_EQ(model.icon(), row.icon) << "state " << row.state;
    // The stopped icon is there from the start: only "running" changes it.
    EXPECT_EQ(update.new_icon, row.state == kRunning ? kIconRunning : 0) << "state " << row.state;
  }
}

// The steps run through one model, so each expectation rests on the steps before it. After
// kStopped the icon is ico2; kStartPending leaves it there, and the next kRunning differs and is
// reported again.
TEST(TrayMenu, IconChangesOnlyOnRunningOrStoppedAndOnlyWhenItDiffers) {
  TrayModel model;
  struct Step {
    std::optional<int> read;
    int new_icon;
    int state_after;
  };
  const Step steps[] = {
      {std::nullopt, 0, 0},                  // the first read fails: nothing read yet
      {kRunning, kIconRunning, kRunning},    // running: ico1
      {kRunning, 0, kRunning},               // already shown
      {kStopPending, 0, kStopPending},       // pending: icon unchanged
      {std::nullopt, 0, kStopPending},       // a failed read keeps the last state
      {kStopped, kIconStopped, kStopped},    // stopped: ico2
      {kStartPending, 0, kStartPending},
      {kRunning, kIconRunning, kRunning},
  };
  int i = 0;
  for (const Step& step : steps) {
    const auto update = model.poll(step.read);
    EXPECT_EQ(update.new_icon, step.new_icon) << "step " << i;
    EXPECT_EQ(model.service_state(), step.state_after) << "step " << i;
    // The menu follows the state the model keeps, not the raw read: after kStopPending, a failed
    // read still gives the menu for kStopPending.
    EXPECT_EQ(update.items, menu_enables(step.state_after)) << "step " << i;
    ++i;
  }
}

// True doesn't mean that the service runs: a start already pending or a paused service returns
// true at once, with no request and no wait. Only after its own start request does start_service
// wait for the start's outcome.
TEST(TrayStart, WaitsAndRequests) {
  struct Row {
    const char* name;
    std::deque<int> reads;
    std::deque<int> after_start;
    bool result;
    std::vector<std::string> calls;
    std::chrono::milliseconds slept;
  };
  // Each pending reading costs one second. In the stopping row two kStopPending readings take
  // 2000ms, the start is sent at kStopped, and one kStartPending adds 1000ms, 3000ms in all.
  // Reading kStopped again after the request means that the start failed, so the last row returns
  // false.
  const Row rows[] = {
      {"running: left alone", {kRunning}, {}, true, {}, 0ms},
      {"start pending: left alone", {kStartPending}, {}, true, {}, 0ms},
      {"paused: left alone", {7}, {}, true, {}, 0ms},
      {"stopped: started at once", {kStopped}, {kRunning}, true, {"start"}, 0ms},
      {"waits through activating", {kStopped}, {kStartPending, kStartPending, kRunning}, true, {"start"}, 2000ms},
      {"stopping: waits for the stop, then starts",
       {kStopPending, kStopPending, kStopped},
       {kStartPending, kRunning},
       true,
       {"start"},
       3000ms},
      {"a start that ends stopped", {kStopped}, {kStartPending, kStopped}, false, {"start"}, 1000ms},
  };
  for (const Row& row : rows) {
    FakeService service(row.reads);
    service.after_start = row.after_start;
    FakeWaiter waiter;
    EXPECT_EQ(start_service(service, waiter), row.result) << row.name;
    EXPECT_EQ(service.calls, row.calls) << row.name;
    EXPECT_EQ(waiter.slept, row.slept) << row.name;
  }
}

TEST(TrayStart, FailuresRaise) {
  {
    // Without a readable state there is nothing to decide on, so the error goes to the caller
    // before a start is requested.
    FakeService not_installed({kReadFails});
    FakeWaiter waiter;
    EXPECT_THROW(start_service(not_installed, waiter), ServiceError);
    EXPECT_TRUE(not_installed.calls.empty());
  }
  {
    FakeService refused({kStopped});
    refused.start_refused = EACCES;
    FakeWaiter waiter;
    try {
      start_service(refused, waiter);
      ADD_FAILURE() << "a refused start returned";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), EACCES);
    }
  }
  {
    // A read failing while the start is pending is a failure too.
    FakeService lost({kStopped});
    lost.after_start = {kStartPending, kReadFails};
    FakeWaiter waiter;
    // Here start_service differs from stop_service, which turns a failing read into false.
    EXPECT_THROW(start_service(lost, waiter), ServiceError);
  }
}

// stop_service reports by its result alone: no refusal or failing read in these rows leaves it as
// an exception.
TEST(TrayStop, WaitsWithinItsBound) {
  struct Row {
    const char* name;
    std::deque<int> after_stop;
    std::optional<int> refused;
    std::deque<int> reads;
    bool result;
  };
  // The state read after the request decides, not the request's own success: a refused stop counts
  // as done if the service reads kStopped. A failing read ends the wait with false even though
  // kStopped would come next.
  const Row rows[] = {
      {"stops", {kStopPending, kStopPending, kStopped}, std::nullopt, {kRunning}, true},
      {"already stopped", {kStopped}, std::nullopt, {kStopped}, true},
      {"never stops", {kStopPending}, std::nullopt, {kRunning}, false},
      {"refused while running", {}, EACCES, {kRunning}, false},
      {"refused but stopped", {}, EACCES, {kStopped}, true},
      {"a read fails on the way", {kStopPending, kReadFails, kStopped}, std::nullopt, {kRunning}, false},
      {"refused and unreadable", {}, EIO, {kReadFails}, false},
  };
  for (const Row& row : rows) {
    FakeService service(row.reads);
    service.after_stop = row.after_stop;
    service.stop_refused = row.refused;
    FakeWaiter waiter;
    EXPECT_EQ(stop_service(service, waiter), row.result) << row.name;
    // Gives up after more than its bound, but not a step later.
    EXPECT_LE(waiter.slept, kStopBound + kStopPoll) << row.name;
  }
  // The table checks only the upper limit, since a stop that works ends early. This service never
  // stops, so the time slept must also exceed the bound.
  FakeService stuck({kRunning});
  stuck.after_stop = {kStopPending};
  FakeWaiter waiter;
  EXPECT_FALSE(stop_service(stuck, waiter));
  EXPECT_GT(waiter.slept, kStopBound);
}

TEST(TrayInfo, UptimeText) {
  // Days, hours and minutes, with only the last two padded to two digits. 1501 is 1440 + 60 + 1,
  // so one day, one hour and one minute; 14400 + 23 * 60 + 59 is one minute short of eleven days.
  const std::pair<int64_t, const char*> rows[] = {
      {0, "0:00:00"}, {1501, "1:01:01"}, {59, "0:00:59"}, {60, "0:01:00"}, {1440, "1:00:00"}, {14400 + 23 * 60 + 59, "10:23:59"},
  };
  for (const auto& [minutes, text] : rows) EXPECT_EQ(uptime_text(minutes), text) << minutes;
}

TEST(TrayInfo, BoxTextForAnswersAndFailures) {
  const std::string fail(kInfoFailedText);
  const std::string good =
      "Версия сервера: 1.2.3 build 45 x64\r\nВерсия сервера Firebird: LI-V3.0.11\r\nВремя работы (д.чч.мм): 1:01:01";
  // The first two rows give the same box: key order, surrounding blanks and the keys the box
  // doesn't show make no difference. For a good answer success must be exactly 1 and
  // server_version not empty. An uptime of 0 is a value like any other, not a failure.
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {R"({"success":1,"server_version":"1.2.3 build 45 x64","server_time":"2024-05-14T08:30:00",)"
       R"("server_uptime_min":1501,"fb_version":"LI-V3.0.11","queue_size":0,"last_packet_time":"2024-05-14T08:29:00"})",
       good},
      {"  \r\n" R"({"success":1,"server_version":"1.2.3 build 45 x64","fb_version":"LI-V3.0.11","server_uptime_min":1501})"
       "\r\n",
       good},
      {std::nullopt, fail},                                                 // no answer
      {"", fail},                                                           // empty answer
      {"<html>busy</html>", fail},                                          // not JSON
      {R"([{"success":1,"server_version":"x"}])", fail},                    // not an object
      {R"({"success":0,"server_version":"1.2.3"})", fail},                  // success 0
      {R"({"success":2,"server_version":"1.2.3"})", fail},                  // success other than 1
      {R"({"server_version":"1.2.3"})", fail},                              // success missing
      {R"({"success":1,"server_version":"","fb_version":"LI-V3.0.11"})", fail},  // empty version
      {R"({"success":1,"server_version":"1.2","fb_version":"F","server_uptime_min":0})",
       "Версия сервера: 1.2\r\nВерсия сервера Firebird: F\r\nВремя работы (д.чч.мм): 0:00:00"},
  };
  for (const auto& [body, text] : rows) EXPECT_EQ(info_box_text(body), text) << body.value_or("(no answer)");
}

TEST(TrayWatchdog, PacketTimeText) {
  using namespace std::chrono;
  const local_seconds now = local_days(2024y / 5 / 14) + 8h + 30min;
  const auto at = [](year_month_day d, hours h, minutes m, seconds s) { return local_days(d) + h + m + s; };
  // The parts are taken from fixed positions, and two kinds of bad part are told apart. One that
  // is no number takes its default: year 1900, month 1, day 1, time 0. One that is a number but
  // out of range, or a day the month doesn't have, turns the whole result into now. In
  // "2024--5-14T08:30:00" the two month characters are "-5", a number below 1, so the result is
  // now and not a day in January.
  const std::pair<const char*, local_seconds> rows[] = {
      {"2024-05-14T08:30:00", at(2024y / 5 / 14, 8h, 30min, 0s)},
      {"2023-12-31T23:59:59", at(2023y / 12 / 31, 23h, 59min, 59s)},
      {"2024/02/29 07-05-04", at(2024y / 2 / 29, 7h, 5min, 4s)},  // separators are not looked at
      {"2024-05-14", at(2024y / 5 / 14, 0h, 0min, 0s)},           // missing time parts default
      {"2024-xx-14T08:30:00", at(2024y / 1 / 14, 8h, 30min, 0s)}, // a month that is no number: 1
      {"abcd-05-14T08:30:00", at(1900y / 5 / 14, 8h, 30min, 0s)}, // a year that is no number: 1900
      {"2024-13-10T00:00:00", now},                                // month 13: now
      {"2023-02-29T00:00:00", now},                                // no such day
      {"2024-05-14T24:00:00", now},                                // hour 24
      {"2024-05-14T08:60:00", now},
      {"2024-05-14T08:30:60", now},
      {"2024-05-00T08:30:00", now},
      {"0000-05-14T08:30:00", now},
      {"2024--5-14T08:30:00", now},                                // a negative month
      {"", at(1900y / 1 / 1, 0h, 0min, 0s)},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(isotodatetime(text, now), expected) << text;
}

}  // namespace
}  // namespace orvadock
