/*
 * Tests the upload workers, the step they wait in for an acknowledgement, and the pool of slots
 * that runs them. SyncBench supplies the cache, the slots and a scripted controller on virtual
 * time, so long waits can be checked to the millisecond without being sat through. An upload
 * callback handed to the worker stands in for the real upload; it calls acknowledged() for a step
 * and full_upload_done() on success, and its return value decides whether the run goes on. Tests
 * that put WorkerClock in the context use real pauses, and there the time limits are loose.
 */
#include "sync/update_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_controller.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using sync_test::ack_packet;
using sync_test::FakeController;
using sync_test::SyncBench;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The controller under test. kOther is a second one, used for answers that carry the wrong id and
// for a slot that changes hands.
constexpr const char* kDvs = "000B3A123456";
constexpr const char* kOther = "000B3A654321";

// This helper and the two after it each take one column out of the received sends, in order, so
// that a matcher can compare whole lists and a missing or extra send shows up as a difference in
// length.
std::vector<milliseconds> times(const std::vector<FakeController::Received>& r) {
  std::vector<milliseconds> out;
  for (const auto& x : r) out.push_back(x.at);
  return out;
}

std::vector<int> sections(const std::vector<FakeController::Received>& r) {
  std::vector<int> out;
  for (const auto& x : r) out.push_back(x.section);
  return out;
}

std::vector<std::string> payloads(const std::vector<FakeController::Received>& r) {
  std::vector<std::string> out;
  for (const auto& x : r) out.push_back(x.payload);
  return out;
}

// Fields for a run that starts with a full upload. The delay is zero so that the first send falls
// at virtual time 0, which the expected times count from. The waserror argument is the error the
// controller already had when the run began; it decides what the run may clear at its end.
UpdateWorkerFields full_upload_of(const std::string& dvs, std::string waserror = {}) {
  UpdateWorkerFields f;
  f.dvs = dvs;
  f.fullup = true;
  f.delay = 0ms;
  f.waserror = std::move(waserror);
  return f;
}

// Waits for a condition another thread brings about.
template <class Pred>
bool eventually(Pred pred) {
  // The limit is real time, whatever clock the worker uses. On a time-out the result is false and
  // no failure is recorded here, so callers wrap the call in ASSERT_TRUE. The predicate runs many
  // times on the calling thread and must have no side effects.
  const auto until = steady_clock::now() + 10s;
  while (!pred()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---------------------------------------------------------------- pure parts

TEST(WorkerStamp, SecondOfTheMinuteTimesThousandPlusMillisecondsPlusOne) {
  // A whole minute, 10:20:00, so that into_minute alone determines the stamp. For 30000 ms the sum
  // is 30 * 1000 + 0 + 1 = 30001, which is 7531 in hex; the highest is 59 * 1000 + 999 + 1 =
  // 60000, EA60, which still fits four digits.
  const auto base = sys_days(year{2024} / March / 1) + hours(10) + minutes(20);
  struct Case {
    milliseconds into_minute;
    const char* stamp;
  } cases[] = {
      {0ms, "0001"},            // never 0000
      {999ms, "03E8"},
      {30000ms, "7531"},
      {59999ms, "EA60"},        // the highest
  };
  for (const auto& c : cases) {
    LocalClock clock;
    clock.wall = [&] { return base + c.into_minute; };
    // A zero offset keeps local time equal to the wall time above.
    clock.utc_offset = [](system_clock::time_point) { return 0s; };
    EXPECT_EQ(worker_stamp(clock), c.stamp) << c.into_minute.count();
  }
}

// The first bracket of the error tells which kind of run it came from. A completed full upload
// clears FUP and PUP errors, a journal run clears PUP alone, and an event download clears SEV
// alone. So "[PUP][009][2]" goes after either of the first two, while "[FUP][00A][TOUT]" outlives
// a journal run, which does not resend what the full upload failed to deliver.
TEST(ErrorLeftAfterRun, EachKindOfRunClearsItsOwnErrors) {
  struct Case {
    const char* waserror;
    RunDone done;
    const char* left;
  } cases[] = {
      {"", {}, ""},
      {"[FUP][00A][TOUT]", {.full_upload = true}, ""},
      {"[PUP][009][2]", {.full_upload = true}, ""},
      {"[PUP][009][2]", {.journal_run = true}, ""},
      {"[FUP][00A][TOUT]", {.journal_run = true}, "[FUP][00A][TOUT]"},
      {"[SEV][004][TOUT]", {.event_download = true}, ""},
      {"[SEV][004][TOUT]", {.full_upload = true, .journal_run = true}, "[SEV][004][TOUT]"},
      {"[FUP][00A][TOUT]", {.event_download = true}, "[FUP][00A][TOUT]"},
      {"[FUP][00A][TOUT]", {}, "[FUP][00A][TOUT]"},
      // Errors of others (the packet reader) stay whatever the run did.
      {"[CHK] bad checksum", {.full_upload = true, .journal_run = true, .event_download = true},
       "[CHK] bad checksum"},
  };
  // The message prints the three flags because several rows share the same error text.
  for (const auto& c : cases) {
    EXPECT_EQ(error_left_after_run(c.waserror, c.done), c.left)
        << c.waserror << " full " << c.done.full_upload << " journal " << c.done.journal_run << " events "
        << c.done.event_download;
  }
}

// ---------------------------------------------------------------- the handshake

// What the controller does with one send of the worker.
struct Answer {
  // F0 accepts. The table uses 00, 01 and FF as refusals, except in the step that clears all keys,
  // where 00 is accepted too.
  std::string status = "F0";
  // Counted from the send that this answer belongs to, not from the start of the step. It may be
  // longer than the wait, in which case the answer lands during a later send's wait.
  milliseconds after = 0ms;
  std::string code = {};  // empty: the code awaited
  std::string id = kDvs;
};
using Script = std::vector<std::optional<Answer>>;  // per send; nullopt and beyond: silence

// One row of the handshake table: what the worker is told to do, how the controller reacts, and
// what must be seen afterwards. The two codes differ in use: code is matched against the
// acknowledgement, while step_code appears in the error text, as 022 does for the zone list sent
// with code 24.
struct HandshakeCase {
  const char* name;
  const char* code;
  const char* step_code;
  AwaitStep step;
  Script script;
  // Virtual times at which the controller gets the command; the length of the list is also the
  // expected number of sends.
  std::vector<milliseconds> sends;
  const char* error;  // the controller's lasterror after the run
  milliseconds end;   // when the step was over
  // The value of UpdTPSection at each send. For STEP_TRIGGER it is 23 at the first send and 25 at
  // every resend, then 26 once the step is over.
  std::vector<int> sections_at_sends;
  int section_after;  // UpdTPSection when the step was over
};

// Runs a single acknowledged() call inside a real worker run, so both the step's own result and
// what the end of the run writes to the cache can be checked.
class Handshake : public ::testing::Test {
 protected:
  // Runs one step of a full upload against the scripted controller.
  void run_step(const HandshakeCase& c, const std::string& payload) {
    // A new bench for each call, so virtual time, the list of sends and the cached error start
    // afresh.
    b_ = std::make_unique<SyncBench>();
    b_->cache_dvs(kDvs);
    // The second controller is cached as well, so an acknowledgement with its id comes from a
    // known controller and is turned down for not being the awaited one.
    b_->cache_dvs(kOther);
    b_->controller.set_script([&c](FakeController& ctl, const FakeController::Received&) {
      // The send being handled is already in the list, so n counts from 1 and its answer is
      // script[n - 1]. Sends past the end of the script, and nullopt entries, get no answer.
      const size_t n = ctl.received().size();
      if (n > c.script.size() || !c.script[n - 1]) return;
      const Answer& a = *c.script[n - 1];
      ctl.reply(ack_packet(a.code.empty() ? c.code : a.code, a.id, a.status), a.after);
    });
    UploadRuns runs;
    // The time and the section are read as soon as the step returns, because the end of the run
    // overwrites the section with SECTION_RUN_OVER. Returning false ends the run here, so no event
    // request adds a send to the list.
    runs.full_upload = [&](TUpdateThread& w, const std::stop_token& stop) {
      const bool ok = w.acknowledged(FUP, c.step_code, c.code, c.step, payload, stop);
      step_end_ = b_->controller.elapsed();
      section_after_ = b_->slots.UpdTPSection();
      // Without this mark the run does not count as a completed upload, and an earlier upload
      // error would stay.
      if (ok) w.full_upload_done();
      return false;
    };
    ctx_ = std::make_unique<UpdateWorkerContext>(b_->context(std::move(runs)));
    // The slot is occupied before the worker for it is built, as in the other fixtures that create
    // a worker without the pool.
    b_->slots.occupy(0, kDvs);
    TUpdateThread worker(*ctx_, 0, full_upload_of(kDvs));
    sync_test::run_to_end(worker);
    EXPECT_TRUE(worker.idle());
    b_->controller.settle();
  }

  // The context is made from the bench and so is declared after it: members are destroyed in
  // reverse order, which takes the context down first.
  std::unique_ptr<SyncBench> b_;
  std::unique_ptr<UpdateWorkerContext> ctx_;
  // The initial -1 in this field and the next is a value no finished step gives, so a callback
  // that never ran cannot pass for a step that ended at 0 ms.
  milliseconds step_end_{-1};
  int section_after_ = -1;
};

// A refusal ends the step at once with [2], while silence leads to a resend where the step allows
// one and finally to [TOUT]. An acknowledgement with the wrong code or the wrong controller id
// counts as silence: the key batch answered with C1 in place of C2 still times out at 7100 ms.
TEST_F(Handshake, ResendsRefusalsTimeOutsAndLateAnswers) {
  // The extra wait has to exceed 2 s in steps of 100 ms, so it takes 2100 ms and a silent send
  // costs 5000 + 2100 = 7100 ms. Three sends therefore go out at 0, 7100 and 14200 ms and time out
  // at 21300 ms. An answer 8000 ms after the first send falls 900 ms into the second send's wait
  // and is accepted there. The journal command has no extra wait: an answer at exactly 5000 ms
  // still counts, one at 5010 ms does not.
  const std::vector<HandshakeCase> cases = {
      // An answer is taken up as it lands: the time does not move on.
      {"accepted at once", "0A", "00A", STEP_TRIGGER, {Answer{}}, {0ms}, "", 0ms, {23}, 26},
      {"refused at once, no resend", "0A", "00A", STEP_TRIGGER, {Answer{.status = "00"}}, {0ms}, "[FUP][00A][2]",
       0ms, {23}, 26},
      // 5 s of waiting, then 100-ms steps until more than 2 s more have
      // passed, then the next send.
      {"silent: three sends, then time-out", "0A", "00A", STEP_TRIGGER, {}, {0ms, 7100ms, 14200ms},
       "[FUP][00A][TOUT]", 21300ms, {23, 25, 25}, 26},
      {"an answer during the extra wait counts, without a resend", "0A", "00A", STEP_TRIGGER,
       {Answer{.after = 6000ms}}, {0ms}, "", 6000ms, {23}, 26},
      {"a late answer to the first send satisfies the second", "0A", "00A", STEP_TRIGGER,
       {Answer{.after = 8000ms}}, {0ms, 7100ms}, "", 8000ms, {23, 25}, 26},
      {"refused on the second send", "09", "009", STEP_SCHEDULE, {std::nullopt, Answer{.status = "01"}},
       {0ms, 7100ms}, "[FUP][009][2]", 7100ms, {27, 29}, 30},
      {"an acknowledgement of another code is not the step's", "C2", "0C2", STEP_KEY_BATCH, {Answer{.code = "C1"}},
       {0ms}, "[FUP][0C2][TOUT]", 7100ms, {31}, 34},
      {"an acknowledgement of another controller is not the step's", "C2", "1C2", STEP_VISITOR_KEY_BATCH,
       {Answer{.id = kOther}}, {0ms}, "[FUP][1C2][TOUT]", 7100ms, {39}, 42},
      {"last key batch accepted late in its extra wait", "C1", "0C1", STEP_LAST_KEY_BATCH,
       {Answer{.after = 7000ms}}, {0ms}, "", 7000ms, {35}, 38},
      {"clearing all keys waits 35 s, without an extra wait", "C7", "0C7", STEP_CLEAR_ALL_KEYS, {}, {0ms},
       "[FUP][0C7][TOUT]", 35000ms, {20}, 22},
      {"clearing all keys is accepted whatever the status", "C6", "0C6", STEP_CLEAR_ALL_KEYS,
       {Answer{.status = "00"}}, {0ms}, "", 0ms, {20}, 22},
      {"zone list refused on the third send", "24", "022", STEP_ZONE_LIST,
       {std::nullopt, std::nullopt, Answer{.status = "FF"}}, {0ms, 7100ms, 14200ms}, "[FUP][022][2]", 14200ms,
       {47, 49, 49}, 50},
      {"alarm links silent", "3F", "0F3", STEP_ALARM_LINKS, {}, {0ms, 7100ms, 14200ms}, "[FUP][0F3][TOUT]",
       21300ms, {59, 61, 61}, 62},
      {"host user block", "C3", "0C3", STEP_HOST_USER_BLOCK, {Answer{.after = 4990ms}}, {0ms}, "", 4990ms, {51},
       54},
      {"last host user block silent", "C3", "0C3", STEP_LAST_HOST_USER_BLOCK, {}, {0ms}, "[FUP][0C3][TOUT]",
       7100ms, {55}, 58},
      {"journal command: one send, 5 s", "0A", "00A", STEP_JOURNAL_COMMAND, {Answer{.after = 5000ms}}, {0ms}, "",
       5000ms, {63}, 65},
      {"journal command silent", "0A", "00A", STEP_JOURNAL_COMMAND, {Answer{.after = 5010ms}}, {0ms},
       "[FUP][00A][TOUT]", 5000ms, {63}, 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is the same in every row, whatever the row's code, since the step matches the
    // answer against the code it is given and not against the payload.
    run_step(c, "0A0001");
    const auto got = b_->controller.received();
    EXPECT_THAT(times(got), ElementsAreArray(c.sends));
    EXPECT_THAT(sections(got), ElementsAreArray(c.sections_at_sends));
    EXPECT_EQ(step_end_, c.end);
    EXPECT_EQ(section_after_, c.section_after);
    // However the step ended, the slot must not be left awaiting an acknowledgement.
    EXPECT_EQ(b_->slots.slot(0).waitcom, "");
    EXPECT_EQ(b_->slots.UpdTPSection(), SECTION_RUN_OVER);

    // The time of the error is the virtual moment the step gave up. With the bench starting at
    // 10:20:30.000, three silent sends give 10:20:30.000 + 21300 ms = 10:20:51.300.
    const TDvs d = b_->cache.find(kDvs).value();
    EXPECT_EQ(d.lasterror, c.error);
    // An error carries the moment it was set; a clean run leaves no time.
    EXPECT_EQ(d.lasterrortime,
              *c.error ? SyncBench::wall_start() + c.end : system_clock::time_point{});
  }
}

// The stamp is added to the payload at the moment of sending, not once per step. At 37.100 s it is
// 37101, hex 90ED, so each resend ends in different digits. The expected-value members of the two
// rows below are fillers; the empty script, which leaves the controller silent and so forces three
// sends, is what matters.
TEST_F(Handshake, EachSendCarriesAFreshStampWhenTheStepHasOne) {
  HandshakeCase trigger{"", "0A", "00A", STEP_TRIGGER, {}, {}, "", 0ms, {}, 0};
  run_step(trigger, "0A0003FF");
  // 10:20:30.000, 10:20:37.100, 10:20:44.200
  EXPECT_THAT(payloads(b_->controller.received()),
              ElementsAreArray({"0A0003FF7531", "0A0003FF90ED", "0A0003FFACA9"}));

  // This step adds no stamp, so its three sends are identical.
  HandshakeCase alarm{"", "2F", "0F3", STEP_ALARM_LINKS, {}, {}, "", 0ms, {}, 0};
  run_step(alarm, "2F00FFFFFFFFFFFF");
  EXPECT_THAT(payloads(b_->controller.received()),
              ElementsAreArray({"2F00FFFFFFFFFFFF", "2F00FFFFFFFFFFFF", "2F00FFFFFFFFFFFF"}));
}

// ---------------------------------------------------------------- a run and its end

class WorkerRun : public ::testing::Test {
 protected:
  // Tests of whole runs, from the delay to the error left in the cache. The bench lives as long as
  // the fixture, so the list of sends and the virtual time carry on across several calls of run()
  // in one test.
  WorkerRun() { b_.cache_dvs(kDvs); }

  // Runs a worker for `fields` to its end.
  TUpdateThread& run(UpdateWorkerFields fields) {
    // The context is built anew from runs_ on each call, so a test sets its callbacks before
    // calling run(). The reference returned is good until the next call, which replaces the
    // worker.
    ctx_ = std::make_unique<UpdateWorkerContext>(b_.context(runs_));
    b_.slots.occupy(0, fields.dvs);
    worker_ = std::make_unique<TUpdateThread>(*ctx_, 0, std::move(fields));
    sync_test::run_to_end(*worker_);
    b_.controller.settle();
    return *worker_;
  }

  void set_cached_error(const std::string& text, system_clock::time_point at) {
    b_.cache.update(kDvs, [&](TDvs& d) {
      d.lasterror = text;
      d.lasterrortime = at;
    });
  }

  SyncBench b_;
  UploadRuns runs_;
  std::unique_ptr<UpdateWorkerContext> ctx_;
  // Declared last because it works on the context and the bench above; it is destroyed before
  // them.
  std::unique_ptr<TUpdateThread> worker_;
};

// What remains in the cache depends on three things: the error the run started with, whether the
// upload was marked done, and whether the run set an error itself. An error of its own takes
// precedence and carries a new time; an error that is kept also keeps its old time.
TEST_F(WorkerRun, TheRunLeavesTheControllersErrorAsItsOutcomeSays) {
  // An hour before the run, so a time that was kept can be told from one set during the run.
  const auto old_time = SyncBench::wall_start() - 1h;
  struct Case {
    const char* name;
    const char* waserror;  // also in the cache when the run starts
    bool upload_done;
    const char* run_error;  // set by the run; empty: none
    const char* lasterror;
    bool time_cleared;
  } cases[] = {
      {"completed upload clears an upload error", "[FUP][00A][TOUT]", true, "", "", true},
      {"completed upload clears a journal-run error", "[PUP][009][2]", true, "", "", true},
      {"an event-download error stays without a download", "[SEV][004][TOUT]", true, "", "[SEV][004][TOUT]",
       false},
      {"another's error stays", "[CHK] bad checksum", true, "", "[CHK] bad checksum", false},
      {"no earlier error: the cache is cleared", "", false, "", "", true},
      {"the run's own error replaces the earlier one", "[SEV][004][TOUT]", false, "[FUP][009][2]",
       "[FUP][009][2]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache and the worker's fields get the same text, as if the worker had been started with
    // the controller's current error.
    set_cached_error(c.waserror, old_time);
    runs_.full_upload = [&](TUpdateThread& w, const std::stop_token&) {
      if (*c.run_error) w.set_error(c.run_error);
      if (c.upload_done) w.full_upload_done();
      return false;
    };
    run(full_upload_of(kDvs, c.waserror));
    const TDvs d = b_.cache.find(kDvs).value();
    EXPECT_EQ(d.lasterror, c.lasterror);
    if (c.time_cleared) {
      EXPECT_EQ(d.lasterrortime, system_clock::time_point{});
    } else if (*c.run_error) {
      // Nothing in this callback lets virtual time move on, so the error is stamped with the very
      // start of the bench's clock.
      EXPECT_EQ(d.lasterrortime, SyncBench::wall_start());
    } else {
      EXPECT_EQ(d.lasterrortime, old_time);
    }
    EXPECT_TRUE(worker_->idle());
    EXPECT_EQ(b_.slots.UpdTPSection(), SECTION_RUN_OVER);
  }
}

// The order of a run is delay, then either the full upload or the journal, then the event request.
// The counts of received packets add up over the four runs: 1, 2, still 2, then 3.
TEST_F(WorkerRun, TheRunOutline) {
  std::vector<std::string> steps;
  runs_.full_upload = [&](TUpdateThread&, const std::stop_token&) {
    steps.push_back("full");
    return false;  // a failed upload, or one on a bus: the run ends there
  };
  runs_.journal_run = [&](TUpdateThread&, const std::stop_token&) { steps.push_back("journal"); };

  UpdateWorkerFields f;
  f.dvs = kDvs;
  f.delay = 1000ms;
  f.lastupdid = -1;  // no journal work
  // The controller's last event, 103, is ahead of the stored one, 100, so there is something to
  // request.
  f.lastevnid = 100;
  f.lastevniddvs = 103;
  run(f);
  // The delay comes first; with no journal work the event request follows at once.
  ASSERT_EQ(b_.controller.received().size(), 1u);
  EXPECT_EQ(b_.controller.received()[0].at, 1000ms);
  EXPECT_EQ(b_.controller.received()[0].payload.substr(0, 12), "04000D00000D");
  EXPECT_TRUE(steps.empty());

  f.delay = 0ms;
  // Zero already counts as journal work; the -1 above does not.
  f.lastupdid = 0;
  run(f);
  EXPECT_THAT(steps, ElementsAreArray({"journal"}));
  EXPECT_EQ(b_.controller.received().size(), 2u);

  // lastupdid is still 0 here, yet "journal" is not added a second time: the full upload takes the
  // place of the journal run.
  f.fullup = true;
  run(f);
  EXPECT_THAT(steps, ElementsAreArray({"journal", "full"}));
  EXPECT_EQ(b_.controller.received().size(), 2u) << "no event request after an upload that ended the run";

  pid_t thread = 0;
  runs_.full_upload = [&](TUpdateThread&, const std::stop_token&) {
    // Taken inside the callback, because the log names the thread the run is done on, which need
    // not be the test's own.
    thread = ::gettid();
    return true;
  };
  run(f);
  EXPECT_EQ(b_.controller.received().size(), 3u) << "an upload over IP goes on to the event request";

  // The start line of each run names the thread that did it.
  std::ifstream in(b_.dir.path() / "threads.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_THAT(log.str(), HasSubstr("[TUpdateThread][" + std::to_string(thread) + "]"));
}

// The controller disappears in the middle of its run. Neither set_error() nor the end of the run
// may put it back into the cache, and the worker must still become idle.
TEST_F(WorkerRun, AControllerGoneFromTheCacheIsLeftAlone) {
  runs_.full_upload = [&](TUpdateThread& w, const std::stop_token&) {
    b_.cache.erase(kDvs);
    w.set_error("[FUP][00A][TOUT]");
    return false;
  };
  TUpdateThread& w = run(full_upload_of(kDvs));
  EXPECT_TRUE(w.idle());
  EXPECT_FALSE(b_.cache.contains(kDvs));
}

TEST_F(WorkerRun, AFailureInsideTheRunStillFinishesItAndTheSlotsThreadGoesOn) {
  int runs = 0;
  runs_.full_upload = [&](TUpdateThread& w, const std::stop_token&) -> bool {
    // The first run throws and later ones return normally. That also keeps on_terminate to one
    // call: a second set_value() on the same promise would itself throw.
    if (++runs > 1) return false;
    w.set_error("[FUP][009][2]");
    throw std::runtime_error("broken");
  };
  std::promise<std::string> reported;
  ctx_ = std::make_unique<UpdateWorkerContext>(b_.context(runs_));
  ctx_->on_terminate = [&](const ServiceThread& t, std::exception_ptr e) {
    reported.set_value(t.ClassName() + " " + failure_message(e));
  };
  UpdateThreadPool pool(*ctx_);
  pool.start(0, full_upload_of(kDvs));
  EXPECT_EQ(reported.get_future().get(), "TUpdateThread broken");
  // The failure is reported from the slot's thread, and the run may not have finished at that
  // moment, so the idle state is awaited separately. The error set before the exception must have
  // survived it.
  ASSERT_TRUE(eventually([&] { return pool.state(0).idle; }));
  EXPECT_EQ(b_.cache.find(kDvs)->lasterror, "[FUP][009][2]");

  pool.start(0, full_upload_of(kDvs));
  ASSERT_TRUE(eventually([&] { return pool.state(0).idle; }));
  EXPECT_EQ(runs, 2) << "the next run of the slot is done";
}

// ---------------------------------------------------------------- stop

class WorkerStop : public WorkerRun {
 protected:
  // Starts a worker and tells it to stop once the virtual time has moved on
  // by `when`. The test thread, which started it, tells it, while the
  // controller holds the time still.
  TUpdateThread& run_until(UpdateWorkerFields fields, milliseconds when) {
    // A two-way handover: the controller's callback reports that the time has come and then
    // blocks, which holds virtual time still until stop() has been called. Without the second
    // promise the worker could run past the moment under test. The future is shared because a
    // lambda holding a plain std::future could not be copied.
    std::promise<void> reached, told;
    b_.controller.at(when, [&reached, held = told.get_future().share()] {
      reached.set_value();
      held.wait();
    });
    ctx_ = std::make_unique<UpdateWorkerContext>(b_.context(runs_));
    b_.slots.occupy(0, fields.dvs);
    worker_ = std::make_unique<TUpdateThread>(*ctx_, 0, std::move(fields));
    std::thread thread([this] { worker_->execute(); });
    reached.get_future().wait();
    worker_->stop();
    told.set_value();
    thread.join();
    b_.controller.settle();
    return *worker_;
  }
};

// A stop is noticed at the end of the pause it falls into, so the length of that pause bounds the
// delay. Polling pauses for 10 ms, so a stop at 1000 ms ends by 1010 ms; the extra wait goes in
// 100 ms steps from 5000 ms, so 5550 ms ends by 5600 ms. The initial delay is a single pause: a
// stop at 500 ms shows at 1000 ms, before anything was sent.
TEST_F(WorkerStop, AStopInAnyWaitEndsTheRunAtTheNextLookWithoutAnErrorOfItsOwn) {
  const auto old_time = SyncBench::wall_start() - 1h;
  struct Case {
    const char* name;
    bool fullup;
    const char* code;
    AwaitStep step;
    milliseconds delay;
    milliseconds stop_at;
    milliseconds ended_by;  // the end of the pause in which the stop came
    size_t sends;
  } cases[] = {
      {"polling", true, "C7", STEP_CLEAR_ALL_KEYS, 0ms, 1000ms, 1010ms, 1},
      {"the extra wait", true, "0A", STEP_TRIGGER, 0ms, 5550ms, 5600ms, 1},
      {"the delay", true, "0A", STEP_TRIGGER, 1000ms, 500ms, 1000ms, 0},
      {"following the event chunks", false, "", {}, 0ms, 2000ms, 2010ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cached_error("[FUP][0C7][TOUT]", old_time);
    bool upload_went_on = false;
    runs_.full_upload = [&](TUpdateThread& w, const std::stop_token& stop) {
      // A stop makes acknowledged() return false, like a failure, but without setting an error;
      // the flag below proves that the upload did not carry on.
      if (!w.acknowledged(FUP, "0C7", c.code, c.step, "C70002FFFFFFFFFFFFFFFF", stop)) return false;
      upload_went_on = true;
      return true;
    };
    UpdateWorkerFields f = full_upload_of(kDvs, "[FUP][0C7][TOUT]");
    f.fullup = c.fullup;
    f.delay = c.delay;
    f.lastevnid = 0;
    f.lastevniddvs = 5;
    // The bench is shared by the rows, so sends and time are measured as differences from here.
    const size_t before = b_.controller.received().size();
    const milliseconds t0 = b_.controller.elapsed();
    TUpdateThread& w = run_until(f, c.stop_at);
    EXPECT_TRUE(w.idle());
    EXPECT_FALSE(upload_went_on);
    EXPECT_GE(b_.controller.elapsed() - t0, c.stop_at);
    EXPECT_LE(b_.controller.elapsed() - t0, c.ended_by);
    EXPECT_EQ(b_.controller.received().size() - before, c.sends);
    EXPECT_EQ(b_.slots.UpdTPSection(), SECTION_RUN_OVER);
    // The earlier error stays as it was: the run neither completed nor failed.
    const TDvs d = b_.cache.find(kDvs).value();
    EXPECT_EQ(d.lasterror, "[FUP][0C7][TOUT]");
    EXPECT_EQ(d.lasterrortime, old_time);
  }
}

TEST(WorkerStopInRealTime, AStopMidWaitEndsTheWorkerPromptly) {
  SyncBench b;
  b.cache_dvs(kDvs);
  std::promise<void> sent;
  UploadRuns runs;
  runs.full_upload = [](TUpdateThread& w, const std::stop_token& stop) {
    return w.acknowledged(FUP, "0C7", "C7", STEP_CLEAR_ALL_KEYS, "C70002FFFFFFFFFFFFFFFF", stop);
  };
  UpdateWorkerContext ctx = b.context(runs);
  ctx.clock = WorkerClock{};  // the steady clock and real pauses
  // Replaces the controller altogether. Clearing all keys sends once, so the promise is fulfilled
  // once.
  ctx.send = [&](std::string_view, std::string_view) { sent.set_value(); };
  UpdateThreadPool pool(ctx);
  pool.start(0, full_upload_of(kDvs));
  sent.get_future().wait();  // now in its 35-s wait
  const auto t0 = steady_clock::now();
  pool.clear(0);  // tells it to stop and waits for the run's end
  // Well below the 35 s of the step, so the wait cannot simply have run out.
  EXPECT_LT(steady_clock::now() - t0, 5s);
  EXPECT_FALSE(pool.state(0).used);
  EXPECT_EQ(b.cache.find(kDvs)->lasterror, "");
}

// ---------------------------------------------------------------- the pool

std::string dvs_number(size_t i) {
  // Ten fixed characters, two hex digits and the terminating null. Index 49 gives "000B3A000031".
  // The fixed width makes the alphabetical order the same as the order of the indexes, which the
  // pool test relies on after sorting. From 256 on, the text would be cut and ids would repeat.
  char id[13];
  std::snprintf(id, sizeof id, "000B3A0000%02zX", i);
  return id;
}

// The shortest upload that can complete: one command, then the mark that clears upload errors. It
// returns false in either case, so no event request follows and each run sends exactly once.
UploadRuns one_key_batch() {
  UploadRuns runs;
  runs.full_upload = [](TUpdateThread& w, const std::stop_token& stop) {
    if (!w.acknowledged(FUP, "0C2", "C2", STEP_KEY_BATCH, "C20003", stop)) return false;
    w.full_upload_done();
    return false;
  };
  return runs;
}

// The controller acknowledges every command to whichever controller it went.
void acknowledge_all(FakeController& ctl, const FakeController::Received& r) {
  // The first two characters of a payload are its code, so "C20003" is acknowledged as C2.
  ctl.reply(ack_packet(r.payload.substr(0, 2), r.id));
}

// Each command goes out as soon as the one before it is acknowledged: a
// worker whose controller answers at once never lets the time move on,
// whatever the step's waits.
TEST_F(WorkerRun, ACommandFollowsTheAcknowledgementOfTheOneBeforeWithoutAPause) {
  b_.controller.set_script(acknowledge_all);
  const std::vector<std::pair<std::string, AwaitStep>> steps = {
      {"C7", STEP_CLEAR_ALL_KEYS},  {"0A", STEP_TRIGGER},         {"09", STEP_SCHEDULE},
      {"C2", STEP_KEY_BATCH},       {"C2", STEP_LAST_KEY_BATCH},  {"24", STEP_ZONE_LIST},
      {"C3", STEP_HOST_USER_BLOCK}, {"3F", STEP_ALARM_LINKS},     {"C2", STEP_JOURNAL_COMMAND},
  };
  // Shows that the upload reached its last step; the times alone would not say whether every
  // answer was accepted.
  size_t accepted = 0;
  runs_.full_upload = [&](TUpdateThread& w, const std::stop_token& stop) {
    for (const auto& [code, step] : steps) {
      if (!w.acknowledged(FUP, "0" + code, code, step, code + "00", stop)) return false;
      ++accepted;
    }
    w.full_upload_done();
    return false;
  };
  run(full_upload_of(kDvs));
  EXPECT_EQ(accepted, steps.size());
  EXPECT_THAT(times(b_.controller.received()), ElementsAreArray(std::vector<milliseconds>(steps.size(), 0ms)));
  EXPECT_EQ(b_.controller.elapsed(), 0ms);
  EXPECT_EQ(b_.cache.find(kDvs)->lasterror, "");
}

TEST(UpdateThreadPool, FiftyWorkersEachGetTheirOwnAcknowledgement) {
  SyncBench b;
  // Every controller starts with an upload error, in the cache and in the worker's fields. An
  // empty lasterror at the end is then proof of its own completed upload, not just an untouched
  // value.
  for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) b.cache_dvs(dvs_number(i), 0, "[FUP][0C2][TOUT]");
  b.controller.set_script(acknowledge_all);
  UpdateThreadPool pool(b.context(one_key_batch()));
  for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) pool.start(i, full_upload_of(dvs_number(i), "[FUP][0C2][TOUT]"));

  ASSERT_TRUE(eventually([&] { return pool.busy_count(70) == 0; }));
  b.controller.settle();
  std::vector<std::string> sent_to;
  for (const auto& r : b.controller.received()) sent_to.push_back(r.id);
  // The workers send from different threads, so the order of arrival is arbitrary; sorted, entry i
  // must be controller i. A duplicate or a missing send would shift the entries or change the size
  // checked at the end.
  std::sort(sent_to.begin(), sent_to.end());
  for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) {
    SCOPED_TRACE(dvs_number(i));
    const auto st = pool.state(i);
    EXPECT_TRUE(st.used);
    EXPECT_TRUE(st.idle);
    EXPECT_EQ(st.dvs, dvs_number(i));
    EXPECT_EQ(sent_to.at(i), dvs_number(i)) << "one send each";
    EXPECT_EQ(b.cache.find(dvs_number(i))->lasterror, "") << "each upload completed";
  }
  EXPECT_EQ(sent_to.size(), UPDATE_POOL_SIZE);
}

TEST(UpdateThreadPool, BusyWorkersAreFoundByTheirController) {
  SyncBench b;
  b.cache_dvs(kDvs);
  b.cache_dvs(kOther);
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  b.controller.set_script([&, released](FakeController& ctl, const FakeController::Received& r) {
    // Blocking on the first send alone keeps the worker busy for the checks below; the second run
    // of the slot passes straight through, and arrived is fulfilled just once.
    if (ctl.received().size() == 1) {
      arrived.set_value();
      released.wait();  // the worker stays in its wait meanwhile
    }
    acknowledge_all(ctl, r);
  });
  UpdateThreadPool pool(b.context(one_key_batch()));
  UpdateWorkerFields f = full_upload_of(kDvs);
  f.starttime = steady_clock::time_point(5s);
  pool.start(3, f);
  arrived.get_future().wait();

  // The second argument of these queries, or the sole one of busy_count(), is a number the call
  // leaves in UpdTPSection, hence 70 and then 72. The worker is blocked and cannot overwrite it
  // meanwhile. Keep ASSERT macros out of the checks before the release: an early return would
  // destroy the pool while its worker still waits for it.
  EXPECT_EQ(pool.busy_count(70), 1u);
  EXPECT_EQ(b.slots.UpdTPSection(), 70);
  EXPECT_EQ(pool.busy_slot_of(kDvs, 72), 3u);
  EXPECT_EQ(b.slots.UpdTPSection(), 72);
  EXPECT_EQ(pool.busy_slot_of(kOther, 71), std::nullopt);
  const auto busy = pool.state(3);
  EXPECT_TRUE(busy.used);
  EXPECT_FALSE(busy.idle);
  EXPECT_EQ(busy.dvs, kDvs);
  EXPECT_EQ(busy.starttime, steady_clock::time_point(5s));
  EXPECT_FALSE(pool.state(4).used);
  EXPECT_EQ(b.slots.slot(3).dvs, kDvs);

  release.set_value();
  ASSERT_TRUE(eventually([&] { return pool.state(3).idle; }));
  // Idle is not the same as unused: the finished worker no longer counts as busy or answers for
  // its controller, but its slot stays used until clear() or the next start().
  EXPECT_EQ(pool.busy_count(70), 0u);
  EXPECT_EQ(pool.busy_slot_of(kDvs, 72), std::nullopt) << "an idle worker serves nobody";
  EXPECT_TRUE(pool.state(3).used);

  // The idle worker's slot takes the next one.
  pool.start(3, full_upload_of(kOther));
  ASSERT_TRUE(eventually([&] { return pool.state(3).idle; }));
  EXPECT_EQ(pool.state(3).dvs, kOther);
  EXPECT_EQ(b.slots.slot(3).dvs, kOther);
  EXPECT_EQ(b.controller.received().back().id, kOther);

  pool.clear(3);
  EXPECT_FALSE(pool.state(3).used);
  EXPECT_FALSE(b.slots.slot(3).used);
}

TEST(UpdateThreadPool, BusyWorkersAreStoppedAndAwaitedBeforeTheirSlotIsTaken) {
  SyncBench b;
  b.cache_dvs(kDvs);
  b.cache_dvs(kOther);
  UploadRuns runs;
  runs.full_upload = [](TUpdateThread& w, const std::stop_token& stop) {
    return w.acknowledged(FUP, "0C7", "C7", STEP_CLEAR_ALL_KEYS, "C70002FFFFFFFFFFFFFFFF", stop);
  };
  UpdateWorkerContext ctx = b.context(runs);
  ctx.clock = WorkerClock{};  // real pauses: the silent controller keeps them in their 35-s waits
  UpdateThreadPool pool(ctx);
  // The step sends once per run, so this count also tells how many runs have reached their wait.
  auto sends = [&] { return b.controller.received().size(); };

  pool.start(0, full_upload_of(kDvs));
  ASSERT_TRUE(eventually([&] { return sends() == 1; }));
  const auto t0 = steady_clock::now();
  pool.start(0, full_upload_of(kOther));  // waits for the first to end
  EXPECT_LT(steady_clock::now() - t0, 5s);
  EXPECT_EQ(pool.state(0).dvs, kOther);
  EXPECT_EQ(b.cache.find(kDvs)->lasterror, "") << "stopped, not failed";

  pool.start(1, full_upload_of(kDvs));
  // Two sends from slot 0, one from each of its runs, and one from slot 1; both slots are now in
  // their waits.
  ASSERT_TRUE(eventually([&] { return sends() == 3; }));
  EXPECT_EQ(pool.busy_count(70), 2u);
  pool.stop_all();  // tells them only
  ASSERT_TRUE(eventually([&] { return pool.busy_count(70) == 0; }));
  EXPECT_TRUE(pool.state(0).used) << "stopped workers stay until their slot is taken";
}

// Each slot keeps its thread: the slot's runs follow each other on it, and
// the pool's end stops the run in hand and ends the threads.
TEST(UpdateThreadPool, TheSlotsThreadsAreKeptBetweenRunsAndEndWithThePool) {
  SyncBench b;
  b.cache_dvs(kDvs);
  b.cache_dvs(kOther);
  std::mutex m;
  // Written by the slots' threads under the mutex. The test reads it without the lock, but only
  // after the pool has gone and its threads with it.
  std::vector<std::pair<std::string, pid_t>> ran;  // controller, thread
  std::promise<void> waiting;
  UploadRuns runs;
  runs.full_upload = [&](TUpdateThread& w, const std::stop_token& stop) {
    {
      std::lock_guard lock(m);
      ran.emplace_back(w.fields().dvs, ::gettid());
    }
    // full_upload_of() leaves lastupdid at its default, which this test needs to be negative; the
    // value 7 below marks the run that is to wait.
    if (w.fields().lastupdid < 0) return false;
    // The last run: a silent controller keeps it in its 35-s wait.
    waiting.set_value();
    return w.acknowledged(FUP, "0C7", "C7", STEP_CLEAR_ALL_KEYS, "C70002FFFFFFFFFFFFFFFF", stop);
  };
  UpdateWorkerContext ctx = b.context(runs);
  ctx.clock = WorkerClock{};  // real pauses
  {
    // The inner block makes the pool end while the last run is still in its wait, which is the
    // case to be shown.
    UpdateThreadPool pool(ctx);
    for (const char* dvs : {kDvs, kOther, kDvs}) {
      pool.start(0, full_upload_of(dvs));
      ASSERT_TRUE(eventually([&] { return pool.state(0).idle; }));
    }
    pool.start(1, full_upload_of(kOther));
    ASSERT_TRUE(eventually([&] { return pool.state(1).idle; }));
    UpdateWorkerFields last = full_upload_of(kDvs);
    last.lastupdid = 7;
    pool.start(0, last);
    waiting.get_future().wait();
  }
  // An ASSERT, since the loop below reads entries up to index 4. Runs 0, 1, 2 and 4 belong to slot
  // 0 and run 3 to slot 1.
  ASSERT_EQ(ran.size(), 5u);
  for (size_t i : {1, 2, 4}) EXPECT_EQ(ran[i].second, ran[0].second) << "slot 0, run " << i;
  // Thread ids can be reused once a thread has ended, but slot 0's thread is still alive when slot
  // 1's run takes place, so the two ids must differ.
  EXPECT_NE(ran[3].second, ran[0].second) << "slot 1 has a thread of its own";
  EXPECT_EQ(b.cache.find(kDvs)->lasterror, "") << "stopped, not failed";
}

}  // namespace
}  // namespace orvalis
