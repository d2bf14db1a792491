/*
 * Takes notification rules from database rows to the jobs that device events leave in the queue.
 * `ntf_update` builds the rule table, and `match_event` looks an event code up in it and queues a
 * job for each matching rule, first withdrawing pending jobs where the rule has a delay. The
 * database tests share one job queue and a settable clock, so each result is read from the queue
 * itself. Rules must be loaded before events are fed, and the clock has to be set before each
 * event, because a job records the second at which it was queued.
 */
#include "events/notify_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fb_test_db.h"
#include "notify_test_fixtures.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace notify_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kA = "0A1B2C3D4E01";
constexpr const char* kB = "0A1B2C3D4E02";
constexpr const char* kC = "0A1B2C3D4E03";
constexpr const char* kKey = "00000000001A2B3C";
// Differs from `kKey` in its last six digits as well as in the whole string, so the two count as
// different keys even where just that tail is compared.
constexpr const char* kOtherKey = "00000000009F8E7D";

TEST(NtfEventKinds, ListsFollowKindDirectionAndOrientation) {
  struct Case {
    int kind, dir, vor;
    std::string evn;
  };
  // For kinds with two codes, an entry (1) takes the lower code on orientation 1 and the higher
  // one on orientation 2, as 0003 and 0005 show for kind 1; an exit (2) is the reverse.
  // Orientation 0 gives an entry 0004, the same as orientation 2. Kinds such as 11 have a single
  // code that ignores both values, and numbers outside the table give an empty list.
  const Case cases[] = {
      {0, 3, 1, "0002,0004,"},  // both directions
      {0, 3, 2, "0002,0004,"},
      {1, 1, 2, "0005,"},       // kind 1 uses 03/05
      {1, 1, 1, "0003,"},
      {7, 2, 1, "0204,"},
      {0, 1, 2, "0004,"},
      {0, 1, 0, "0004,"},       // no FB_DVS row: vor 0
      {2, 2, 2, "0502,"},
      {4, 0, 1, "0704,"},       // any other direction counts as exit
      {5, 1, 1, "0102,"},
      {6, 3, 1, "0802,0804,"},
      {8, 1, 1, "0008,"},
      {11, 1, 2, "FF80,"},
      {11, 3, 1, "FF80,"},
      {29, 2, 1, "6565,"},
      {41, 1, 1, "D0C1,"},
      {42, 1, 1, ""},
      {-1, 1, 1, ""},
      {255, 3, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntf_evn_list(c.kind, c.dir, c.vor), c.evn) << c.kind << " " << c.dir << " " << c.vor;
  }
  // Kind 41 is the last one with a text; the next number gives an empty string rather than an
  // error.
  EXPECT_EQ(ntf_event_text(0), "доступ разрешен");
  EXPECT_EQ(ntf_event_text(7), "неизвестный ключ");
  EXPECT_EQ(ntf_event_text(15), "ВЗЛОМ");
  EXPECT_EQ(ntf_event_text(41), "геркон №2 замкнут");
  EXPECT_EQ(ntf_event_text(42), "");
}

class NotifyRulesDb : public NotifyDbTest {
 protected:
  // The base fixture is set up first, and the logs are then opened in this test's own directory.
  // `dir_` is declared before `logs_`, so the logs are closed before the directory object goes.
  void SetUp() override {
    NotifyDbTest::SetUp();
    logs_ = std::make_unique<Logs>(dir_.path(), false, false);
  }

  // Everything made here works on the fixture's queue, logs and clock, so two objects in one test
  // feed the same `jobs_`. Without an argument `cached_vor` is an empty function.
  Notifications make(std::function<std::optional<uint8_t>(std::string_view)> vor = {}) {
    return Notifications(NotifyDeps{.jobs = jobs_,
                                    .logs = *logs_,
                                    .connect = connect_main(),
                                    .cached_vor = std::move(vor),
                                    .clock = clock_.clock()});
  }

  // Reads the log anew on each call; a file that does not exist gives an empty string.
  std::string system_log() const {
    std::ifstream in(dir_.path() / "system.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir_;
  std::unique_ptr<Logs> logs_;
  NotifyJobQueue jobs_;
  TestClock clock_{local(2024, 5, 15, 10, 0, 0)};
};

TEST_F(NotifyRulesDb, RulesLoadWithNamesZonesAndKinds) {
  add_dvs(db(), kA, "Door A", 2);
  add_dvs(db(), kB, "Door B", 1);
  add_dvs(db(), kC, "Door C", 1);
  add_zone(db(), 2, kA);
  add_zone(db(), 2, kB);
  add_zone(db(), 2, kC);
  // Zone 1 holds controllers that no rule names, so their ids turning up in an `ozp` list would
  // mean that zones are mixed up.
  add_zone(db(), 1, "FFFFFFFFFFF1");
  add_zone(db(), 1, "FFFFFFFFFFF2");
  add_rule(db(), {.dvs = kA, .evn = 0, .dir = 1, .frm = 2, .mst = "a@b.ru,+7900", .smstxt = "S <%ln>",
                  .emltxt = "M <%fn>", .dly = 30, .rgm = 2, .grf = 7, .ozp = 1});
  add_rule(db(), {.dvs = "0A1B2C3D4E99", .evn = 0, .dir = 1, .ozp = 1});  // no FB_DVS row, no zone
  add_rule(db(), {.dvs = kB, .evn = 11, .dir = 2});
  add_rule(db(), {.dvs = kB, .evn = 30, .rgm = 0});  // switched off: not loaded
  add_rule(db(), {.dvs = kC, .evn = 50});            // unknown kind: loaded, never matches
  Notifications n = make();
  EXPECT_FALSE(n.has_rules());
  n.ntf_update();
  ASSERT_TRUE(n.has_rules());

  std::map<std::string, ntf> by_dvs;
  // Keyed by controller so that the checks do not depend on the order of the table. The size is
  // asserted before the lookups because `operator[]` would quietly add a blank rule for an absent
  // key.
  for (const ntf& r : n.NotifyRules()) by_dvs[r.dvs] = r;
  ASSERT_EQ(by_dvs.size(), 4u);
  const ntf& a = by_dvs[kA];
  EXPECT_EQ(a, (ntf{.dvs = kA,
                    .dvsname = "Door A",
                    .vor = 2,
                    .evn = "0004,",
                    .evnid = 0,
                    .from = 2,
                    .master = "a@b.ru,+7900",
                    .smstext = "S <%ln>",
                    .mailtext = "M <%fn>",
                    .delay = 30,
                    .graph = "7",
                    .fork = "",
                    .rgm = 2,
                    .ozp = std::string(kA) + "," + kB + "," + kC + ","}));
  // A rule whose controller has no row of its own still loads, with a blank name and orientation
  // 0. Its zone list falls back to the controller alone, without the trailing comma that a list
  // built from zone rows carries.
  const ntf& missing = by_dvs["0A1B2C3D4E99"];
  EXPECT_EQ(missing.dvsname, "");
  EXPECT_EQ(missing.vor, 0);
  EXPECT_EQ(missing.evn, "0004,");
  EXPECT_EQ(missing.ozp, "0A1B2C3D4E99");
  EXPECT_EQ(missing.graph, "");
  EXPECT_EQ(by_dvs[kB].evn, "FF80,");
  EXPECT_EQ(by_dvs[kB].ozp, kB);  // column ozp 0: the controller alone
  EXPECT_EQ(by_dvs[kC].evn, "");
}

TEST_F(NotifyRulesDb, AFailedReloadKeepsTheRulesItHad) {
  add_dvs(db(), kA, "Door A", 1);
  add_rule(db(), {.dvs = kA, .evn = 11});
  testing::TestDb empty;  // no tables: the reload's query fails
  bool broken = false;
  // The connection function reads `broken` at each call, so the same object can load well once and
  // then meet a database without tables. The tag it receives is checked on both occasions.
  Notifications n(NotifyDeps{.jobs = jobs_,
                             .logs = *logs_,
                             .connect = [&](std::string_view tag) {
                               EXPECT_EQ(tag, "UPDATENTF");
                               return broken ? DbLease(new Attachment(empty.connect()), DbRelease{})
                                             : connect_main()(tag);
                             },
                             .cached_vor = {},
                             .clock = clock_.clock()});
  n.ntf_update();
  ASSERT_EQ(n.NotifyRules().size(), 1u);

  broken = true;
  n.ntf_update();
  ASSERT_EQ(n.NotifyRules().size(), 1u);
  EXPECT_EQ(n.NotifyRules()[0].evn, "FF80,");
  EXPECT_THAT(system_log(), HasSubstr("[UPDATENTF] notification rules not reloaded, the previous ones stay"));
  // Matching an event shows that the kept table is still in use, not merely still readable.
  n.match_event(frame8(kA, {}, kKey, 0xFF, 0x80), EventLayout::Key8, kA, "FF80");
  EXPECT_EQ(jobs_.size(), 1u);

  // Without a connection nothing changes either.
  Notifications none(NotifyDeps{.jobs = jobs_, .logs = *logs_, .connect = [](std::string_view) { return DbLease(); }});
  none.ntf_update();
  EXPECT_FALSE(none.has_rules());
}

TEST_F(NotifyRulesDb, AReloadSwapsTheTableWhileEventsAreMatched) {
  add_dvs(db(), kA, "Door A", 1);
  add_rule(db(), {.dvs = kA, .evn = 11});
  Notifications n = make();
  n.ntf_update();
  std::atomic<bool> done{false};
  std::thread events([&] {
    const std::string frame = frame8(kA, {}, kKey, 0xFF, 0x80);
    while (!done) {
      // The reader asks for rules and matches while the main thread replaces the table, so both
      // calls have to cope with a swap between them. Clearing the queue each round keeps it from
      // growing for as long as the reloads take.
      if (n.has_rules()) n.match_event(frame, EventLayout::Key8, kA, "FF80");
      jobs_.clear();
    }
  });
  for (int i = 0; i < 5; ++i) n.ntf_update();
  done = true;
  // The reader is joined before the last check and before `n` and `done`, which it uses by
  // reference, go out of scope.
  events.join();
  EXPECT_EQ(n.NotifyRules().size(), 1u);
}

TEST_F(NotifyRulesDb, APassageOnAMatchedControllerQueuesTheRuleJob) {
  add_dvs(db(), kA, "Door A", 2);
  add_rule(db(), {.dvs = kA, .evn = 0, .dir = 1, .frm = 4, .mst = "x|y\r\nz", .smstxt = "s|1", .emltxt = "m\r\n|2",
                  .dly = 0, .rgm = 3, .grf = 12});
  Notifications n = make([](std::string_view) { return uint8_t{2}; });
  n.ntf_update();
  clock_.set(local(2024, 5, 15, 10, 0, 7));

  // The rule asks for entries, and its controller has orientation 2, so its code list is "0004,"
  // and the code 0002 finds nothing in it.
  n.match_event(frame8(kA, {}, kKey, 0, 2), EventLayout::Key8, kA, "0002");  // an exit on vor 2
  n.match_event(frame8(kB, {}, kKey, 0, 4), EventLayout::Key8, kB, "0004");  // another controller
  n.match_event(frame8(kA, {}, kKey, 0, 4), EventLayout::Key8, kA, "");      // no eventcode matches nothing
  EXPECT_EQ(jobs_.size(), 0u);

  const std::string frame = frame8(kA, {}, kKey, 0, 4);
  n.match_event(frame, EventLayout::Key8, kA, "0004");
  const std::vector<NotifyJob> jobs = jobs_.snapshot();
  ASSERT_EQ(jobs.size(), 1u);
  const NotifyJob& j = jobs[0];
  EXPECT_EQ(j.kind, NotifyJob::Kind::rule);
  EXPECT_EQ(j.eventframe, frame);
  // The time is held as seconds since local midnight: 10:00:07 gives 36007, taken from the clock
  // and not from the frame, whose time is left at its default here.
  EXPECT_EQ(j.queued_second, 10 * 3600 + 7);
  EXPECT_EQ(j.dvsname, "Door A");
  EXPECT_EQ(j.vor, 2);
  EXPECT_EQ(j.from, 4);
  // Held as a record, the "|" and line breaks stay where they belong.
  EXPECT_EQ(j.master, "x|y\r\nz");
  EXPECT_EQ(j.smstext, "s|1");
  EXPECT_EQ(j.mailtext, "m\r\n|2");
  EXPECT_EQ(j.rgm, 3);
  EXPECT_EQ(j.graph, "12");
  EXPECT_EQ(j.fork, "");
  EXPECT_EQ(j.delay, 0);
  EXPECT_EQ(j.evnid, 0);
}

// Events at controller `dvs`: exits and entries of kind 0 on a controller of
// orientation 1 (02 entry, 04 exit).
struct Ev {
  const char* dvs;
  int second;  // of 10:00
  int evn;
  const char* key = kKey;
};

class NotifyDelay : public NotifyRulesDb {
 protected:
  // Feeds the events in order; the jobs left, as (device, event byte).
  std::vector<std::string> run(Notifications& n, const std::vector<Ev>& events) {
    for (const Ev& e : events) {
      // The clock and the time inside the frame move together, so a case's gap in seconds is the
      // same whichever of the two is measured.
      clock_.set(local(2024, 5, 15, 10, 0, e.second));
      n.match_event(frame8(e.dvs, {.second = e.second}, e.key, 0, e.evn), EventLayout::Key8, e.dvs,
                    "00" + hex(e.evn, 2));
    }
    std::vector<std::string> left;
    for (const NotifyJob& j : jobs_.snapshot()) {
      // In the frame text the controller id fills the 12 characters from offset 10 and the low
      // event byte the two from offset 52, which gives entries such as "0A1B2C3D4E01/04".
      left.push_back(j.eventframe.substr(10, 12) + "/" + j.eventframe.substr(52, 2));
    }
    return left;
  }
};

TEST_F(NotifyDelay, AnEntryWithinTheDelayWithdrawsThePendingExitOfItsKey) {
  add_dvs(db(), kA, "Door A", 1);
  add_rule(db(), {.dvs = kA, .evn = 0, .dir = 3, .dly = 30});
  Notifications n = make([](std::string_view) { return uint8_t{1}; });
  n.ntf_update();
  const std::string exit = std::string(kA) + "/04";
  const std::string entry = std::string(kA) + "/02";
  struct Case {
    std::vector<Ev> events;
    std::vector<std::string> left;
  };
  // The limit is exclusive: with a delay of 30, an entry 29 seconds after the exit removes it and
  // is not queued itself, while at exactly 30 both stay. The pair must also be an exit followed by
  // an entry, with the same key.
  const Case cases[] = {
      {{{kA, 0, 4}, {kA, 20, 2}}, {}},                      // back within 30 s: neither is notified
      {{{kA, 0, 4}, {kA, 29, 2}}, {}},
      {{{kA, 0, 4}, {kA, 30, 2}}, {exit, entry}},           // 30 s later: the exit stays
      {{{kA, 0, 4}, {kA, 40, 2}}, {exit, entry}},
      {{{kA, 0, 4}, {kA, 10, 4}}, {exit, exit}},            // exit after exit
      {{{kA, 0, 4}, {kA, 10, 2, kOtherKey}}, {exit, entry}}, // another key
      {{{kA, 0, 2}, {kA, 10, 2}}, {entry, entry}},          // entry after entry
  };
  for (const Case& c : cases) {
    jobs_.clear();
    EXPECT_EQ(run(n, c.events), c.left) << c.events.size() << " " << c.events.back().second;
  }
}

TEST_F(NotifyDelay, AZoneRuleWithdrawsTheExitAtAnotherControllerOfItsZone) {
  for (const char* id : {kA, kB, kC}) {
    add_dvs(db(), id, id, 1);
    add_zone(db(), 5, id);
    add_rule(db(), {.dvs = id, .evn = 0, .dir = 3, .dly = 30, .ozp = 1});
  }
  add_dvs(db(), "0A1B2C3D4E04", "D", 1);
  add_rule(db(), {.dvs = "0A1B2C3D4E04", .evn = 0, .dir = 3, .dly = 30});  // outside the zone
  Notifications n = make([](std::string_view) { return uint8_t{1}; });
  n.ntf_update();
  // The entry at `kA` matches the rule of `kA`, whose zone list also names `kB`, so the exit
  // pending there is withdrawn. The fourth controller is in no zone, and its exit therefore
  // survives the same entry.
  EXPECT_THAT(run(n, {{kB, 0, 4}, {kA, 10, 2}}), IsEmpty());
  jobs_.clear();
  EXPECT_THAT(run(n, {{"0A1B2C3D4E04", 0, 4}, {kA, 10, 2}}),
              ElementsAre("0A1B2C3D4E04/04", std::string(kA) + "/02"));
}

TEST_F(NotifyDelay, AnotherKindSupersedesThePendingJobsOfItsZone) {
  add_dvs(db(), kA, "Door A", 1);
  add_rule(db(), {.dvs = kA, .evn = 30, .dly = 60});  // reed switch open: D0D0
  Notifications n = make();
  n.ntf_update();
  clock_.set(local(2024, 5, 15, 10, 0, 0));
  n.match_event(frame8(kA, {.second = 0}, kKey, 0xD0, 0xD0), EventLayout::Key8, kA, "D0D0");
  clock_.set(local(2024, 5, 15, 10, 0, 10));
  const std::string second = frame8(kA, {.second = 10}, kKey, 0xD0, 0xD0);
  // Kind 30 has no exit and entry to pair up. The second event comes 10 seconds into a delay of
  // 60, so the first job is removed and the newer one takes its place.
  n.match_event(second, EventLayout::Key8, kA, "D0D0");
  const std::vector<NotifyJob> jobs = jobs_.snapshot();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].eventframe, second);
}

TEST_F(NotifyDelay, OnceAnExitIsWithdrawnNoLaterRuleNotifiesTheEntry) {
  add_dvs(db(), kA, "Door A", 1);
  add_rule(db(), {.dvs = kA, .evn = 0, .dir = 3, .dly = 30});
  add_rule(db(), {.dvs = kA, .evn = 0, .dir = 3, .mst = "second"});  // no delay
  Notifications n = make([](std::string_view) { return uint8_t{1}; });
  n.ntf_update();
  ASSERT_EQ(n.NotifyRules().size(), 2u);
  // The result below rests on the delayed rule standing first, since it is the rules after it that
  // are silenced, so the order is checked before any event is fed.
  ASSERT_EQ(n.NotifyRules()[0].delay, 30);
  // The exit queues a job per rule; the entry's delayed rule withdraws both,
  // and the rule after it queues nothing.
  EXPECT_THAT(run(n, {{kA, 0, 4}, {kA, 10, 2}}), IsEmpty());
}

TEST_F(NotifyDelay, SixByteKeysCompareTheirLastSixDigitsAndOrientationTwoSwapsRoles) {
  add_dvs(db(), kA, "Door A", 2);
  add_rule(db(), {.dvs = kA, .evn = 0, .dir = 3, .dly = 30});
  Notifications n = make([](std::string_view) { return uint8_t{2}; });
  n.ntf_update();
  const auto feed = [&](int second, const char* key12, int evn) {
    clock_.set(local(2024, 5, 15, 10, 0, second));
    n.match_event(frame6(kA, {.second = second}, key12, 0, evn), EventLayout::Key6, kA, "00" + hex(evn, 2));
  };
  feed(0, "AAAAAA123456", 2);   // on vor 2, 02 is an exit
  feed(10, "BBBBBB123456", 4);  // and 04 an entry; the first six digits are not compared
  EXPECT_EQ(jobs_.size(), 0u);

  // A controller that is not cached counts as orientation 1: 04 is then an exit.
  Notifications uncached = make([](std::string_view) { return std::nullopt; });
  // The loaded rule still carries orientation 2 from its row, yet both jobs stay: the roles of 02
  // and 04 follow the cached orientation, with 1 as the fallback. Read as orientation 2, this pair
  // would have been withdrawn.
  uncached.ntf_update();
  jobs_.clear();
  clock_.set(local(2024, 5, 15, 10, 0, 0));
  uncached.match_event(frame6(kA, {}, "AAAAAA123456", 0, 2), EventLayout::Key6, kA, "0002");
  clock_.set(local(2024, 5, 15, 10, 0, 5));
  uncached.match_event(frame6(kA, {}, "AAAAAA123456", 0, 4), EventLayout::Key6, kA, "0004");
  EXPECT_EQ(jobs_.size(), 2u);
}

TEST(NotifyJobQueue, TestJobsStopAtTheBoundAndTheStopJobReplacesAll) {
  NotifyJobQueue q;
  // The bound counts jobs of every kind. Ordinary jobs fill all places but one, so the first test
  // job takes the last place and the second is refused without changing the size.
  for (size_t i = 0; i < NotifyJobQueue::kTestJobBound - 1; ++i) q.push_back(NotifyJob{});
  EXPECT_TRUE(q.add_test_job("+7900", "one"));
  EXPECT_FALSE(q.add_test_job("+7900", "two"));
  EXPECT_EQ(q.size(), NotifyJobQueue::kTestJobBound);
  const NotifyJob last = *q.at(q.size() - 1).job;
  EXPECT_EQ(last.kind, NotifyJob::Kind::test);
  EXPECT_EQ(last.recipients, "+7900");
  EXPECT_EQ(last.text, "one");
  // Pending jobs are discarded, not finished first, so whoever reads the queue next meets the stop
  // job at index 0.
  q.reset_to_stop();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.at(0).job->kind, NotifyJob::Kind::stop);
}

}  // namespace
}  // namespace orvalis
