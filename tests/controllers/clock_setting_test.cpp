// Setting the controllers' clocks: the clock timer's list and its packets on
// the wire, TTimeSyncThread's passes and schedule on an injected clock, and
// the settings push against a real installation database.
#include "controllers/clock_setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controllers/link.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "link_parts.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Sent = std::pair<std::string, std::string>;

// 2026-03-05 10:20:30 UTC; the local clock of these tests runs on UTC.
const system_clock::time_point kT0 = sys_days(year{2026} / March / 5) + hours(10) + minutes(20) + seconds(30);
const LocalClock kClock{.wall = [] { return kT0; }, .utc_offset = [](auto) { return 0s; }};
// DD MM YY hh mm ss of kT0 moved by 0, +2 and -11 hours.
constexpr const char* kClock0 = "05031A0A141E";
constexpr const char* kClockPlus2 = "05031A0C141E";
constexpr const char* kClockMinus11 = "04031A17141E";
// The stamp of second 30.000 of the minute.
constexpr const char* kStamp = "7530";

// A status block of 42 characters whose characters 3-22 are the ten setting
// bytes 11..1A.
const std::string kBlock = "00" "1112131415161718191A" + std::string(20, '0');

TDvs dvs(int8_t tdf = 0) {
  TDvs d;
  d.status = 0;
  d.tdf = tdf;
  d.update_lb4 = kBlock;
  d.ip_lb7 = "127.0.0.3";
  d.nmode = 1;
  return d;
}

TEST(ClockPayloads, EachFamilyGetsItsFormAndTheUnreachableAreLeftOut) {
  DeviceCache cache;
  const auto put = [&cache](const std::string& id, const std::function<void(TDvs&)>& change) {
    TDvs d = dvs();
    change(d);
    cache.insert_or_assign(id, d);
  };
  put("000B3A000001", [](TDvs& d) { d.tdf = 2; });
  put("000B3A000002", [](TDvs& d) { d.flag = DVS_FLAG_FIRMWARE; });
  put("00CA00000003", [](TDvs& d) { d.CAN = 1; });
  put("000BFC000004", [](TDvs&) {});  // DVS_VIRTUAL
  put("000B3C000005", [](TDvs& d) { d.tdf = -11; });
  put("000B3C000006", [](TDvs& d) { d.update_lb4 = kBlock.substr(0, 40); });
  put("000B3C000007", [](TDvs& d) { d.update_lb4.clear(); });  // as the watchdog leaves it
  put("000B3C000008", [](TDvs& d) { d.ip_lb7.clear(); });
  put("000B3C000009", [](TDvs& d) { d.flag = DVS_FLAG_FIRMWARE; });  // the flag does not count here
  put("000B3C00000A", [](TDvs& d) { d.update_lb4 = kBlock.substr(0, 41); });

  EXPECT_THAT(clock_payloads(cache, kClock),
              ElementsAre(Sent{"000B3A000001", std::string("C00001") + kClockPlus2},
                          Sent{"000B3C000005", std::string("0B01") + kClockMinus11 + "1112131415161718191A" + "7F000003"},
                          Sent{"000B3C000009", std::string("0B01") + kClock0 + "1112131415161718191A" + "7F000003"},
                          Sent{"000B3C00000A", std::string("0B01") + kClock0 + "1112131415161718191A" + "7F000003"}));
}

// The clock timer's packets reach the controllers framed, through the link's
// sender, and the timer runs on.
TEST(TimesynchroTimerTest, SendsEachControllerItsClockAndEnablesTheTimerAgain) {
  testing::LinkParts parts;
  parts.clock = kClock;
  const std::unique_ptr<ControllerLink> owned = parts.make_link(100ms);
  ControllerLink& link = *owned;
  testing::FakeController plain("127.0.0.2"), old("127.0.0.3");
  TDvs a = dvs();
  a.ip_lb7 = plain.ip();
  a.port = plain.port();
  link.cache().insert_or_assign("000B3A000001", a);
  TDvs b = dvs();
  b.ip_lb7 = old.ip();
  b.port = old.port();
  link.cache().insert_or_assign("000B3C000002", b);

  MainTimer Timesynchro(parts.loop, CLOCK_TIMER_INTERVAL, [] {});
  TimesynchroTimer(Timesynchro, link.cache(), send_through_link(link), kClock);
  EXPECT_EQ(plain.receive(), frame_payload(std::string("C00001") + kClock0));
  EXPECT_EQ(old.receive(), frame_payload(std::string("0B01") + kClock0 + "1112131415161718191A" + "7F000003"));
  EXPECT_TRUE(Timesynchro.enabled());
}

// ---------------------------------------------------------------- TTimeSyncThread

TEST(TimeSyncPass, AsksOnlineControllersWhoseClockIsADayOldAndPausesAfterEach) {
  DeviceCache cache;
  const auto put = [&cache](const std::string& id, uint8_t status, seconds age, int8_t tdf = 0) {
    TDvs d = dvs(tdf);
    d.status = status;
    d.lasttimesync = kT0 - age;
    cache.insert_or_assign(id, d);
  };
  put("000B3A000001", 0, 1440min);
  put("000B3A000002", 2, 1441min, 2);
  put("000B3C000003", 0, 100000min);  // DVS_3C: never asked, no pause
  put("000B3A000004", 3, 100000min);  // offline: not listed
  put("000B3A000005", 255, 100000min);  // no report yet: not listed
  put("000B3A000006", 1, 1441min - 1s);  // 1440 whole minutes

  std::vector<Sent> sent;
  std::vector<milliseconds> pauses;
  TTimeSyncThread thread(TimeSyncDeps{
      .cache = cache,
      .send = [&](std::string_view id, std::string_view payload) { sent.emplace_back(id, payload); },
      .clock = kClock,
      .pause = [&](const std::stop_token&, milliseconds d) {
        pauses.push_back(d);
        return true;
      },
  });
  thread.pass({});
  EXPECT_THAT(sent, ElementsAre(Sent{"000B3A000002", std::string("0E00") + kClockPlus2}));
  EXPECT_THAT(pauses, ElementsAre(10ms, 100ms, 10ms));
}

// The passes run on the thread's own schedule: the first 61 s after the
// start, the next 301 s after the end of the one before. The clock is
// virtual: each pause moves it on.
TEST(TimeSyncSchedule, FirstPassAfter61SecondsThenEvery301) {
  DeviceCache cache;
  TDvs d = dvs();
  d.lasttimesync = kT0 - days(30);  // never answers, so every pass asks
  cache.insert_or_assign("000B3A000001", d);

  const steady_clock::time_point start(hours(10));
  std::atomic<steady_clock::time_point> now{start};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<steady_clock::duration> asked;
  std::string log;
  TTimeSyncThread thread(TimeSyncDeps{
      .cache = cache,
      .send =
          [&](std::string_view, std::string_view) {
            std::lock_guard lock(mutex);
            asked.push_back(now.load() - start);
            cv.notify_all();
          },
      .ThreadLog =
          [&](std::string_view line) {
            std::lock_guard lock(mutex);
            log = line;
          },
      .clock = kClock,
      .steady = [&] { return now.load(); },
      .pause =
          [&](const std::stop_token& stop, milliseconds d) {
            now = now.load() + d;
            std::this_thread::yield();
            return !stop.stop_requested();
          },
  });
  thread.Start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return asked.size() >= 2; }));
  }
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(10s));
  EXPECT_EQ(asked[0], 61s);
  EXPECT_EQ(asked[1], 61s + 100ms + 301s);
  EXPECT_EQ(log, "[TTimeSyncThread][" + std::to_string(thread.ThreadId()) + "]");
}

// A pass over 100 controllers due for their clock takes 10 s of pauses; the
// stop ends it at once, in the middle of a pause.
TEST(TimeSyncStop, AStopCutsAPassAndItsPausesShort) {
  DeviceCache cache;
  for (int i = 0; i < 100; ++i) {
    TDvs d = dvs();
    d.lasttimesync = kT0 - days(30);
    cache.insert_or_assign("000B3A" + std::to_string(100000 + i), d);
  }
  std::atomic<int> sends{0};
  // The first pass is due at once: 61 s pass between the thread's first
  // look at the clock and its second.
  const auto started = steady_clock::now();
  std::atomic<int> looks{0};
  TTimeSyncThread thread(TimeSyncDeps{
      .cache = cache,
      .send = [&](std::string_view, std::string_view) { ++sends; },
      .clock = kClock,
      .steady = [&] { return looks++ == 0 ? started : started + 61s; },
  });
  thread.Start();
  for (int i = 0; sends == 0 && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(sends.load(), 0);
  thread.Terminate();
  EXPECT_TRUE(thread.WaitFor(2s));
  EXPECT_LT(sends.load(), 100);
}

// ---------------------------------------------------------------- settings push

class SettingsPush : public testing::WithInstallation<> {
 protected:
  SettingsPush() : db_(installation_->main()) {}

  WithDb with_db() {
    return [this](const std::function<void(Attachment&)>& use) {
      use(db_);
      return true;
    };
  }

  Attachment db_;
  DeviceCache cache_;
  std::vector<Sent> sent_;
  ControllerSend send_ = [this](std::string_view id, std::string_view payload) { sent_.emplace_back(id, payload); };
};

// Every row of FB_DVS, cached or not, gets its ten settings bytes in their
// order; a NULL offset counts as 0.
TEST_F(SettingsPush, EveryRowGetsItsClockAndSettings) {
  testing::register_dvs(db_, "000B3A000001");
  testing::register_dvs(db_, "000B3A000002");
  db_.autocommit(
      "UPDATE fb_dvs SET vtype=17,vor=2,vbt=19,vgk=20,vbk=21,wint=22,flag2=23,vti=24,vto=25,vtc=26,tdf=2 "
      "WHERE id='000B3A000001'");
  db_.autocommit("UPDATE fb_dvs SET vtype=256,tdf=NULL WHERE id='000B3A000002'");

  // Nothing while the cache is empty: the service has no controllers yet.
  send_settings_all(cache_, with_db(), send_, kClock);
  EXPECT_THAT(sent_, IsEmpty());

  cache_.insert_or_assign("000B3A000001", dvs());  // the other one is not cached
  send_settings_all(cache_, with_db(), send_, kClock);
  std::sort(sent_.begin(), sent_.end());
  EXPECT_THAT(sent_,
              ElementsAre(Sent{"000B3A000001", std::string("0B00") + kClockPlus2 + "1102131415161718191A" + kStamp},
                          Sent{"000B3A000002", std::string("0B00") + kClock0 + "00010000000000050000" + kStamp}));
}

TEST_F(SettingsPush, NothingGoesWhenTheRowsCannotBeRead) {
  cache_.insert_or_assign("000B3A000001", dvs());
  send_settings_all(cache_, [](const std::function<void(Attachment&)>&) { return false; }, send_, kClock);
  send_settings_all(
      cache_, [](const std::function<void(Attachment&)>&) -> bool { throw DbError(335544721, "network error"); },
      send_, kClock);
  EXPECT_THAT(sent_, IsEmpty());
}

}  // namespace
}  // namespace orvalis
