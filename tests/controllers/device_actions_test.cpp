/*
 * Tests the text commands of the device console. A string such as updateport=3000 goes in with a
 * controller id and an answer text comes out; on the way a payload may be sent, the cache changed,
 * a database row written, or a timer or thread stopped. The fixture works on a real test database
 * and a real cache and records the other effects in lists. The tests take these effects in turn,
 * and their loops call reset() before a command so that its effects do not mix with those of the
 * one before.
 */
#include "controllers/device_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controllers/protocol/packet.h"
#include "core/helpers.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "link_parts.h"

namespace orvalis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kDvs = "000B3A000031";      // cached
constexpr const char* kNew = "000B3A000033";      // registered, not cached
constexpr const char* kDropped = "000B3A000036";  // cached, flag 4
constexpr const char* kBusy = "000B3A000037";     // cached, flag 3
constexpr const char* k3C = "000B3C000034";       // the older family
constexpr const char* kGsm = "000B3D000035";

TEST(AddressChecks, PartsOfOneToThreeDigitsWithinTheirRanges) {
  struct Case {
    const char* text;
    bool ip;
    bool mask;
  };
  const Case cases[] = {
      {"192.168.1.10", true, true},
      {"1.0.0.1", true, true},
      {"255.255.255.255", true, true},
      {"255.255.255.0", false, true},  // last part 0
      {"0.1.2.3", false, true},        // first part 0
      {"0.0.0.0", false, true},
      {"10.256.1.1", false, false},
      {"10.-1.2.3", false, false},
      {"10.x.1.5", false, false},  // not a number: not 0
      {"10..1.5", false, false},
      {"10.1.1.", false, false},
      {"10.1.1.1.1", false, false},
      {"10.1.1", false, false},
      {"0010.1.1.1", false, false},  // four digits
      {"010.001.001.001", true, true},
      {"10.01.1.1", true, true},
      {" 10.1.1.1", false, false},
      {"10.1.1.1 ", false, false},
      {"+10.1.1.1", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ip_valid(c.text), c.ip) << c.text;
    EXPECT_EQ(mask_valid(c.text), c.mask) << c.text;
  }
}

// The console on the installation's database, sending into a list and
// telling its stops into another.
class DeviceConsole : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<Attachment>(installation_->main());
    reset();
  }
  void TearDown() override { admin_.reset(); }

  // kDvs and kDropped end up both in fb_dvs and in the cache, kNew just in fb_dvs, and kBusy just
  // in the cache. no_db_ and broken_ are left alone, so a loop can reset between commands and stay
  // in its failure mode.
  void reset() {
    admin_->autocommit("DELETE FROM fb_dvs");
    for (const char* id : {kDvs, kNew, kDropped}) testing::register_dvs(*admin_, id, 77);
    cache_.clear();
    cache_.insert_or_assign(kDvs, cached());
    TDvs dropped = cached();
    dropped.flag = DVS_FLAG_DROPPED;
    cache_.insert_or_assign(kDropped, dropped);
    TDvs busy = cached();
    busy.flag = DVS_FLAG_SET_STATUS;
    cache_.insert_or_assign(kBusy, busy);
    sent_.clear();
    calls_.clear();
    tags_.clear();
  }

  static TDvs cached() {
    TDvs d;
    d.ip_lb7 = "127.0.0.2";
    d.tdf = 2;
    d.last_evn_id = 77;
    d.flag = 0;
    return d;
  }

  DeviceActionDeps deps() {
    return DeviceActionDeps{
        .cache = cache_,
        .send = [this](std::string_view id, std::string_view payload) {
          sent_.push_back(std::string(id) + " " + std::string(payload));
        },
        .make_db1 = [this](std::string_view tag) -> std::unique_ptr<Attachment> {
          // The tag is noted even when no connection follows. Null means that no connection could
          // be made, and an attachment to broken_ makes a statement on FB_DVS fail. Otherwise the
          // command gets an attachment of its own, so admin_ sees what it wrote once that is
          // committed.
          tags_.emplace_back(tag);
          if (no_db_) return nullptr;
          if (broken_) return std::make_unique<Attachment>(broken_->connect());
          return std::make_unique<Attachment>(installation_->main());
        },
        .tasks_count = [] { return size_t{3}; },
        .stop_all_timers = [this] { calls_.push_back("timers"); },
        .stop_thread = [this](ZUDOZirove::DebugThread t) { calls_.push_back("thread " + std::to_string(int(t))); },
        .stop_unitronik = [this] { calls_.push_back("unitronik"); },
        .clock = parts_.clock,
    };
  }

  std::string run(const char* dvs, const std::string& com) { return DeviceActions(deps()).makeaction(dvs, com); }

  testing::LinkParts parts_;
  std::unique_ptr<Attachment> admin_;
  DeviceCache cache_;
  std::vector<std::string> sent_;
  std::vector<std::string> calls_;
  std::vector<std::string> tags_;
  bool no_db_ = false;
  std::unique_ptr<testing::TestDb> broken_;  // a database without FB_DVS
};

// For the commands in the table the answer does not depend on the cache, and payloads go to an
// uncached controller too. settime is the exception: its clock is shifted by the cached offset,
// here 2, and without a cached entry it answers ok but sends nothing.
TEST_F(DeviceConsole, EveryCommandAnswersAndSendsForACachedAndAnUncachedController) {
  struct Case {
    std::string com;
    std::string answer;
    std::vector<std::string> sent;  // payloads to a cached controller
    bool sent_uncached = true;      // the same to an uncached one
  };
  const std::string clock = time_hex(2, parts_.clock);  // the cached offset
  const std::string netparams = "5B0001C0A8010AFFFFFF00C0A80101";
  const std::string ok = "ok";
  // Commands are matched in full and by case, so "Restart" and "restart " answer nothing. sendhex
  // passes the digits on as typed but wants an even number of them, and at least one pair.
  // setnetparam checks address, mask and gateway in that order and reports the first that fails;
  // the gateway has to pass the stricter IP rule, and a fourth part is ignored. A port is a whole
  // number from 1 to 65535.
  const std::vector<Case> cases = {
      {"sendhex=0E00AB", "send", {"0E00AB"}},
      {"sendhex=0e00ab", "send", {"0e00ab"}},
      {"sendhex=0E0", "", {}},
      {"sendhex=0E0G", "", {}},
      {"sendhex=", "", {}},
      {"xsendhex=0E00", "", {}},  // a command begins the text
      {"SENDHEX=0E00", "", {}},
      {"setnetparam=192.168.1.10;255.255.255.0;192.168.1.1", "send", {netparams}},
      {"setnetparam=192.168.1.10;255.255.255.0;192.168.1.1;10.0.0.1", "send", {netparams}},
      {"setnetparam=192.168.1.10;255.255.255.0", "incorrect network params [IP;MASK;GATEWAY]", {}},
      {"setnetparam=", "incorrect network params [IP;MASK;GATEWAY]", {}},
      {"setnetparam=0.1.2.3;255.255.255.0;192.168.1.1", "incorrect IP", {}},
      {"setnetparam=10.-1.2.3;255.255.255.0;192.168.1.1", "incorrect IP", {}},
      {"setnetparam=10.x.1.5;255.255.255.0;192.168.1.1", "incorrect IP", {}},
      {"setnetparam=192.168.1.10;255.256.255.0;192.168.1.1", "incorrect mask", {}},
      {"setnetparam=192.168.1.10;255.255.255.0;192.168.1.0", "incorrect gateway", {}},
      {"setnetparam=0.0.0.0;256.0.0.0;0.0.0.0", "incorrect IP", {}},
      {"setnetparam=1.1.1.1;256.0.0.0;0.0.0.0", "incorrect mask", {}},
      {"updateip=10.0.0.7", "update IP (DB only)", {}},
      {"updateip=10.0.0", "incorrect IP", {}},
      {"updateip=10.0.0.x", "incorrect IP", {}},
      {"updateport=3000", "update port (DB only)", {}},
      {"updateport=65535", "update port (DB only)", {}},
      {"updateport=70000", "incorrect port", {}},
      {"updateport=65536", "incorrect port", {}},
      {"updateport=0", "incorrect port", {}},
      {"updateport=-5", "incorrect port", {}},
      {"updateport=30x", "incorrect port", {}},
      {"updateport=", "incorrect port", {}},
      {"resetlastevnid", ok, {}},
      {"setfullupdateall", ok, {}},
      {"settime", ok, {"0E00" + clock}, false},
      {"restart", "send", {"DC000100"}},
      {"bootloader", "send", {"DC000101"}},
      {"stopsync", ok, {}},
      {"stopsyncall", ok, {}},
      {"startsync", ok, {}},
      {"startsyncall", ok, {}},
      {"debug_stopalltimers", ok, {}},
      {"debug_stopArchEvnThread", ok, {}},
      {"debug_stopTimeSyncThread", ok, {}},
      {"debug_stopEventsQueueThread", ok, {}},
      {"debug_stopSendSMSThread", ok, {}},
      {"debug_stopUnitronikThread", ok, {}},
      {"debug_stopHikvisionThread", ok, {}},
      {"debug_stopSendMailThread", ok, {}},
      {"gettaskscount", "3", {}},
      {"set8byte=1", "Выполнено", {}},
      {"set8byte=0", "Выполнено", {}},
      {"set8byte=2", "", {}},
      {"Restart", "", {}},
      {"restart ", "", {}},
      {"showinfo2", "", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    for (const char* dvs : {kDvs, kNew}) {
      SCOPED_TRACE(c.com + " to " + dvs);
      reset();
      EXPECT_EQ(run(dvs, c.com), c.answer);
      std::vector<std::string> sent;
      if (dvs == kDvs || c.sent_uncached) {
        for (const std::string& p : c.sent) sent.push_back(std::string(dvs) + " " + p);
      }
      EXPECT_EQ(sent_, sent);
    }
  }
  // "showinfo" shows what is cached, and nothing of an uncached controller.
  EXPECT_EQ(run(kDvs, "showinfo"), DeviceActions::showinfo(kDvs, cached()));
  EXPECT_EQ(run(kNew, "showinfo"), "");
}

// The refusal comes from the family in the id and not from the missing cache entry: kNew is not
// cached either, and it does get its restart in the table above.
TEST_F(DeviceConsole, TheOlderFamilyIsNotRestarted) {
  for (const char* com : {"restart", "bootloader"}) {
    EXPECT_EQ(run(k3C, com), "") << com;
  }
  EXPECT_THAT(sent_, IsEmpty());
}

// The whole cache is compared, so a change to another controller, or an entry created for an
// uncached id, fails as well. The commands ending in "all" work on the cached controllers whatever
// id they are given, which is why kNew can be used to send them.
TEST_F(DeviceConsole, CacheChanges) {
  struct Case {
    const char* dvs;
    std::string com;
    // What the command does to the cached controllers.
    std::function<void(std::map<std::string, TDvs>&)> change;
  };
  const auto all = [](std::function<void(TDvs&)> f) {
    return [f](std::map<std::string, TDvs>& m) {
      for (auto& [id, d] : m) f(d);
    };
  };
  // at() throws for an id that is not cached, where operator[] would quietly add an entry to the
  // expected map.
  const auto one = [](const char* id, std::function<void(TDvs&)> f) {
    return [id, f](std::map<std::string, TDvs>& m) { f(m.at(id)); };
  };
  const auto none = [](std::map<std::string, TDvs>&) {};
  // The stop commands leave a dropped controller alone, but stopsyncall does overwrite flag 3 of
  // kBusy. The start commands clear flags 3 and 4 alike, so they also bring a dropped controller
  // back.
  const std::vector<Case> cases = {
      {kDvs, "stopsync", one(kDvs, [](TDvs& d) { d.flag = DVS_FLAG_SYNC_STOPPED; })},
      {kDropped, "stopsync", none},  // a dropped controller stays dropped
      {kDvs, "stopsyncall", [](std::map<std::string, TDvs>& m) {
         m.at(kDvs).flag = DVS_FLAG_SYNC_STOPPED;
         m.at(kBusy).flag = DVS_FLAG_SYNC_STOPPED;
       }},
      {kDropped, "startsync", one(kDropped, [](TDvs& d) { d.flag = 0; })},
      {kBusy, "startsync", one(kBusy, [](TDvs& d) { d.flag = 0; })},
      {kNew, "startsyncall", all([](TDvs& d) { d.flag = 0; })},
      {kNew, "setfullupdateall", all([](TDvs& d) { d.rel = 1; })},
      {kDvs, "set8byte=1", one(kDvs, [](TDvs& d) { d.key8 = true; })},
      {kDvs, "resetlastevnid", one(kDvs, [](TDvs& d) { d.last_evn_id = 0; })},
      {kDvs, "updateip=10.0.0.7", one(kDvs, [](TDvs& d) { d.ip_lb7 = "10.0.0.7"; })},
      {kDvs, "updateport=3000", one(kDvs, [](TDvs& d) { d.port = 3000; })},
      {kDvs, "updateport=70000", none},
      {kNew, "stopsync", none},
      {kNew, "set8byte=1", none},
      {kNew, "updateport=3000", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.com + " to " + c.dvs);
    reset();
    std::map<std::string, TDvs> expected;
    for (auto& [id, d] : cache_.snapshot()) expected.emplace(id, d);
    c.change(expected);
    (void)run(c.dvs, c.com);
    std::map<std::string, TDvs> now;
    for (auto& [id, d] : cache_.snapshot()) now.emplace(id, d);
    EXPECT_TRUE(now == expected);
  }
  reset();
  // Set to true first so that set8byte=0 has something to undo.
  cache_.update(kDvs, [](TDvs& d) { d.key8 = true; });
  (void)run(kDvs, "set8byte=0");
  EXPECT_FALSE(cache_.find(kDvs)->key8);
}

TEST_F(DeviceConsole, DatabaseCorrectionsWriteTheControllersRow) {
  struct Case {
    std::string com;
    std::string tag;
    std::string column;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"updateip=10.0.0.7", "UPDATEIP", "ip", "0A000007"},
      {"updateport=3000", "UPDATEPORT", "port", "3000"},
      {"resetlastevnid", "resetlastevnid", "last_evn_id", "0"},
  };
  for (const Case& c : cases) {
    for (const char* dvs : {kDvs, kNew}) {
      SCOPED_TRACE(c.com + " to " + dvs);
      reset();
      (void)run(dvs, c.com);
      EXPECT_THAT(tags_, ElementsAre(c.tag));
      EXPECT_EQ(testing::text_rows(*admin_, "SELECT " + c.column + " FROM fb_dvs WHERE id=:id", {{"id", dvs}}),
                testing::TextRows{{c.value}});
      // The other rows keep theirs.
      EXPECT_EQ(testing::dvs_number(*admin_, kDropped, "last_evn_id"), 77);
    }
  }
}

// Both kinds of failure give the same answer and leave the cache entry as it was. The cache may
// therefore be changed only after the write has worked; in the other order, cache and table would
// disagree after an error.
TEST_F(DeviceConsole, WithoutTheDatabaseNothingChanges) {
  for (bool connects : {false, true}) {
    SCOPED_TRACE(connects ? "a failing statement" : "no connection");
    no_db_ = !connects;
    if (connects) broken_ = std::make_unique<testing::TestDb>();
    for (const char* com : {"updateip=10.0.0.7", "updateport=3000", "resetlastevnid"}) {
      reset();
      EXPECT_EQ(run(kDvs, com), "DB error") << com;
      EXPECT_EQ(cache_.find(kDvs), cached()) << com;
    }
  }
  broken_.reset();
  EXPECT_EQ(testing::text_rows(*admin_, "SELECT ip, port, last_evn_id FROM fb_dvs WHERE id=:id", {{"id", kDvs}}),
            (testing::TextRows{{"7F000002", "7715", "77"}}));
}

// calls_ gathers over all eight commands, so ElementsAre checks that each reached one target, in
// the order sent. The thread stops share a callback and are told apart by the enum value, while
// Unitronik has a callback of its own.
TEST_F(DeviceConsole, DiagnosisStopsReachTheirTimersAndThreads) {
  for (const char* com : {"debug_stopalltimers", "debug_stopArchEvnThread", "debug_stopTimeSyncThread",
                          "debug_stopEventsQueueThread", "debug_stopSendSMSThread", "debug_stopUnitronikThread",
                          "debug_stopHikvisionThread", "debug_stopSendMailThread"}) {
    EXPECT_EQ(DeviceActions(deps()).makeaction(kDvs, com), "ok");
  }
  using T = ZUDOZirove::DebugThread;
  const auto thread = [](T t) { return "thread " + std::to_string(int(t)); };
  EXPECT_THAT(calls_, ElementsAre("timers", thread(T::ArchEvn), thread(T::TimeSync), thread(T::EventsQueue),
                                  thread(T::SendSMS), "unitronik", thread(T::Hikvision), thread(T::SendMail)));
  // Without the Unitronik device's stop the command still answers.
  DeviceActionDeps d = deps();
  // This callback may be left empty, so the command has to test it before calling.
  d.stop_unitronik = {};
  EXPECT_EQ(DeviceActions(std::move(d)).makeaction(kDvs, "debug_stopUnitronikThread"), "ok");
}

// showinfo is static and works on the record it is handed, so neither fixture nor database is
// needed. Some fields appear under another name: secure is printed in binary as alarm_ext, A5
// being 10100101, and tdf as timediff.
TEST(DeviceConsoleInfo, ShowsTheCachedStateLineByLine) {
  using namespace std::chrono;
  const auto at = sys_days{year{2024} / 5 / 14} + hours(13) + minutes(7) + seconds(9);
  TDvs d;
  d.dname = "Вход 1";
  d.lpack_lb3 = at;
  d.update_lb4 = "0011";
  d.vtype = 3;
  d.vor = 1;
  d.tpn = 2;
  d.status = 0;
  d.version_lb6 = "AA44";
  d.nmode = 1;
  d.ip_lb7 = "10.0.0.7";
  d.port = 7715;
  d.last_upd_id = 12;
  d.last_evn_id = 345;
  d.last_evn_id_dvs = 346;
  d.rewrite = 1;
  d.rel = 2;
  d.flag = 9;
  d.tdf = -3;
  d.key8 = true;
  d.secure = 0xA5;
  d.kcap = 10000;
  d.fwv = "2.5.10 mod.5";
  d.modif = 5;
  d.lasttimesync = at + minutes(1);
  d.gsmmode = -1;
  d.lasterror = "timeout";
  const std::vector<std::string> head = {
      "name=Вход 1",
      "lpack_lb3=" + short_date_long_time(at),
      "update_lb4=0011",
      "vtype=3, vor=1, tpn=2, status=0",
      "version_lb6=AA44",
      "nmode=1",
      "ip_lb7=10.0.0.7",
      "port=7715",
      "last_upd_id=12",
      "last_evn_id=345",
      "last_evn_id_dvs=346",
      "rewrite=1",
      "rel=2",
      "flag=9",
      "timediff=-3",
      "key8b=1",
      "alarm_ext=10100101",
      "kcap=10000",
      "fwv=2.5.10 mod.5",
      "modif=5",
      "lasttimesync=" + short_date_long_time(at + minutes(1)),
  };
  // Builds the expected text with the optional gsmmode line between lasttimesync and the last
  // error. CR LF stands between the lines and not after the last one.
  const auto lines = [&](const char* id, std::vector<std::string> gsm) {
    std::vector<std::string> all{"mac_lb2=" + std::string(id)};
    all.insert(all.end(), head.begin(), head.end());
    all.insert(all.end(), gsm.begin(), gsm.end());
    all.push_back("lasterror=timeout");
    all.push_back("lasterrortime=30.12.1899");  // never
    std::string text;
    for (const auto& l : all) text += (text.empty() ? "" : "\r\n") + l;
    return text;
  };
  EXPECT_EQ(DeviceActions::showinfo(kDvs, d), lines(kDvs, {}));
  // The same record with another id: the 3D family is what brings in the gsmmode line. A mode of
  // -1 is shown as a question mark, 2 as itself.
  EXPECT_EQ(DeviceActions::showinfo(kGsm, d), lines(kGsm, {"gsmmode=?"}));
  d.gsmmode = 2;
  EXPECT_EQ(DeviceActions::showinfo(kGsm, d), lines(kGsm, {"gsmmode=2"}));
}

}  // namespace
}  // namespace orvalis
