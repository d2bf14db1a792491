#include "controllers/set_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controllers/protocol/packet.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "link_parts.h"
#include "pending_dispatch.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kDvs = "000B3A000031";
constexpr const char* kOther = "000B3A000032";  // its FB_WTT rows are never touched
constexpr const char* kNew = "000B3A000033";    // registered in FB_DVS, not cached

// The link with its reader and the packet dispatcher with the replies to
// pending operations on its own thread; a controller on its own loopback
// address; the installation's databases. Time is virtual: it moves only
// while a set-status thread sleeps between two looks at its entry.
class SetStatus : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    parts_.loop.start();
    reader_ = link_->make_udp_reader(0, "127.0.0.1");
    reader_->activate();
    dispatch_.start();
    admin_ = std::make_unique<Attachment>(installation_->main());
    reset();
  }

  // Every case of a table starts here: the controllers registered, the
  // waiting commands, no events, the controller cached with status 0, the
  // time at 0, nothing sent.
  void reset() {
    admin_->autocommit("DELETE FROM fb_dvs");
    admin_->autocommit("DELETE FROM fb_evn");
    admin_->autocommit("DELETE FROM fb_wtt");
    for (const char* id : {kDvs, kOther, kNew}) testing::register_dvs(*admin_, id);
    // Waiting commands: set status (27) of the controller and of another
    // one, and a mode (59) of the controller.
    for (const auto& [comm, dev] : {std::pair{27, kDvs}, {27, kOther}, {59, kDvs}}) {
      admin_->autocommit("INSERT INTO fb_wtt (comm,dev,st,tm) VALUES (:c,:d,0,CURRENT_TIMESTAMP)",
                         {{"c", int32_t{comm}}, {"d", dev}});
    }
    TDvs d;
    d.ip_lb7 = dvs_.ip();
    d.port = dvs_.port();
    d.nmode = 1;
    d.status = 0;
    link_->cache().insert_or_assign(kDvs, d);
    pending_.set_status.remove(kDvs);
    now_ms_ = 0;
    std::lock_guard lock(mutex_);
    sent_.clear();
    received_.clear();
    log_.clear();
  }
  void TearDown() override {
    threads_.reset();
    dispatch_.stop();
    reader_->deactivate();
    parts_.loop.stop();
    admin_.reset();
  }

  // The controller's answer to the command, sent `at` virtual milliseconds
  // after it; nothing: it stays silent.
  struct Answer {
    std::optional<int64_t> at;
    std::string status = "F0";
  };

  SetStatusDeps deps(Answer answer) {
    return SetStatusDeps{
        .pending = pending_.set_status,
        .cache = link_->cache(),
        .send =
            [this, real = send_through_link(*link_)](std::string_view id, std::string_view payload) {
              std::lock_guard lock(mutex_);
              sent_.emplace_back(std::string(id) + " " + std::string(payload));
              real(id, payload);
            },
        .connect = [] { return std::make_unique<Attachment>(installation_->main()); },
        .MainLog =
            [this](std::string_view line) {
              std::lock_guard lock(mutex_);
              log_.emplace_back(line);
            },
        .wall = parts_.clock,
        .clock = {.now = [this] { return std::chrono::steady_clock::time_point(milliseconds(now_ms_.load())); },
                  .sleep = [this, answer](const std::stop_token&, milliseconds step) {
                    if (std::latch* hold = hold_.load()) hold->wait();
                    const int64_t before = now_ms_.fetch_add(step.count());
                    if (answer.at && before <= *answer.at && *answer.at < before + step.count()) answer_now(answer);
                    return true;
                  }},
    };
  }

  // The controller reads the command that came to it.
  void read_command() {
    const auto packet = dvs_.receive();
    ASSERT_TRUE(packet);
    std::lock_guard lock(mutex_);
    received_.push_back(packet->substr(6, packet->size() - 8));
  }

  // The controller reads the command and answers; an accepted answer has
  // taken the entry off once this returns.
  void answer_now(const Answer& answer) {
    read_command();
    dvs_.send_hex(reader_->local_port(), frame_payload("1B00" + std::string(kDvs) + answer.status));
    if (answer.status == "F0") {
      ASSERT_TRUE(testing::wait_until([&] { return !pending_.set_status.contains(kDvs); }));
    }
  }

  // A clock that stands still: the thread waits until it is released or
  // stopped.
  struct Gate {
    std::mutex m;
    std::condition_variable_any cv;
    bool waiting = false;
    bool open = false;
    int64_t ticks = 0;

    bool sleep(const std::stop_token& stop) {
      std::unique_lock lock(m);
      waiting = true;
      cv.notify_all();
      return cv.wait(lock, stop, [this] { return open; });
    }
    void await_waiting() {
      std::unique_lock lock(m);
      cv.wait(lock, [this] { return waiting; });
    }
    void release() {
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  SetStatusThreads& held_threads(Gate& gate) {
    SetStatusDeps d = deps({});
    d.clock.sleep = [&gate](const std::stop_token& stop, milliseconds) { return gate.sleep(stop); };
    // Released, every look finds the wait's time up.
    d.clock.now = [&gate] {
      std::lock_guard lock(gate.m);
      if (gate.open) gate.ticks += 10000;
      return std::chrono::steady_clock::time_point(milliseconds(gate.ticks));
    };
    threads_ = std::make_unique<SetStatusThreads>(std::move(d));
    return *threads_;
  }

  SetStatusThreads& threads(Answer answer) {
    threads_ = std::make_unique<SetStatusThreads>(deps(answer));
    return *threads_;
  }
  void finish() { ASSERT_TRUE(threads_->wait(60s)); }

  TDvs cached() { return link_->cache().find(kDvs).value(); }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // "dvs evn evnh uid ekey ekeyh" of every event row.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r : testing::text_rows(*admin_, "SELECT dvs,evn,evnh,uid,ekey,ekeyh FROM fb_evn ORDER BY dvs")) {
      std::string line;
      for (const auto& v : r) line += (line.empty() ? "" : " ") + v;
      out.push_back(line);
    }
    return out;
  }
  // "comm dev" of the waiting commands marked done.
  std::vector<std::string> done_commands() {
    std::vector<std::string> out;
    for (const auto& r : testing::text_rows(*admin_, "SELECT comm,dev FROM fb_wtt WHERE st=1 ORDER BY comm,dev")) {
      out.push_back(r[0] + " " + r[1]);
    }
    return out;
  }
  int64_t stat(const char* id) { return testing::dvs_number(*admin_, id, "stat"); }

  testing::LinkParts parts_;
  std::unique_ptr<ControllerLink> link_ = parts_.make_link(1s);
  std::unique_ptr<UdpReader> reader_;
  testing::PendingDispatch dispatch_{parts_, *link_};
  PendingOperations& pending_ = dispatch_.pending;
  testing::FakeController dvs_{"127.0.0.41"};
  std::unique_ptr<Attachment> admin_;
  std::atomic<int64_t> now_ms_{0};
  // Set: the threads' clock stands until the test counts it down.
  std::atomic<std::latch*> hold_{nullptr};
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::string> received_;
  std::vector<std::string> log_;
  std::unique_ptr<SetStatusThreads> threads_;
};

TEST_F(SetStatus, AConfirmedChangeIsRecordedInTheCacheAndTheDatabase) {
  struct Case {
    const char* what;
    const char* status;
    Answer answer;
    int64_t ended_at;  // virtual time when the thread stopped waiting
    uint8_t cached_status;
    std::vector<std::string> events;
    std::vector<std::string> done;
  };
  const std::string dvs = kDvs;
  const std::string no_key = " 000000000000 0 0000000000000000";
  const std::vector<Case> cases = {
      {"confirmed at once", "01", {.at = 0}, 10, 1, {dvs + " 201 201" + no_key}, {"27 " + dvs}},
      {"confirmed in the second wait", "02", {.at = 2500}, 2510, 2, {dvs + " 202 202" + no_key}, {"27 " + dvs}},
      {"control", "00", {.at = 0}, 10, 0, {dvs + " 200 200" + no_key}, {"27 " + dvs}},
      {"refused", "01", {.at = 0, .status = "01"}, 4000, 7, {}, {}},
      {"silence", "01", {}, 4000, 7, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    link_->cache().update(kDvs, [](TDvs& d) { d.status = 7; });
    admin_->autocommit("UPDATE fb_dvs SET stat=7");
    // The mark is looked at before the thread may take it off.
    std::latch marked(1);
    hold_ = &marked;
    ASSERT_EQ(threads(c.answer).request(kDvs, c.status), SetStatusStart::started);
    EXPECT_EQ(cached().flag, DVS_FLAG_SET_STATUS);
    marked.count_down();
    finish();
    hold_ = nullptr;
    if (!c.answer.at) read_command();
    EXPECT_EQ(now_ms_.load(), c.ended_at);
    EXPECT_THAT(sent(), ElementsAre(std::string(kDvs) + " 1B00" + c.status));
    EXPECT_THAT(received(), ElementsAre("1B00" + std::string(c.status)));
    EXPECT_FALSE(pending_.set_status.contains(kDvs));
    EXPECT_EQ(cached().status, c.cached_status);
    EXPECT_EQ(cached().flag, 0);
    EXPECT_EQ(stat(kDvs), c.cached_status);
    EXPECT_EQ(stat(kOther), 7);
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(done_commands(), c.done);
    EXPECT_THAT(log(), IsEmpty());
  }
}

TEST_F(SetStatus, TheThreadTakesOffOnlyItsOwnMark) {
  struct Case {
    const char* what;
    uint8_t flag;  // set by another part while the change runs
    uint8_t after;
  };
  const std::vector<Case> cases = {
      {"the change's own mark", DVS_FLAG_SET_STATUS, 0},
      {"dropped by the watchdog", DVS_FLAG_DROPPED, DVS_FLAG_DROPPED},
      {"synchronisation stopped", DVS_FLAG_SYNC_STOPPED, DVS_FLAG_SYNC_STOPPED},
      {"firmware upload", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Answer& answer : {Answer{.at = 0}, Answer{}}) {
      reset();
      link_->cache().update(kDvs, [&](TDvs& d) { d.flag = c.flag; });
      // The remote control starts a change without a look at the flag.
      ASSERT_EQ(threads(answer).start(kDvs, "01"), SetStatusStart::started);
      finish();
      EXPECT_EQ(cached().flag, c.after);
      EXPECT_EQ(cached().status, answer.at ? 1 : 0);
      if (!answer.at) read_command();
    }
  }
}

TEST_F(SetStatus, ARequestIsRefusedWithoutLinkOrWhileAChangeRuns) {
  Gate gate;
  ASSERT_EQ(held_threads(gate).request(kDvs, "01"), SetStatusStart::started);
  gate.await_waiting();
  // While the first change waits, a second one is refused and leaves the
  // mark to the first.
  EXPECT_EQ(threads_->request(kDvs, "02"), SetStatusStart::refused);
  EXPECT_EQ(cached().flag, DVS_FLAG_SET_STATUS);
  gate.release();
  finish();
  read_command();
  EXPECT_EQ(cached().flag, 0);

  link_->cache().update(kDvs, [](TDvs& d) { d.status = DVS_STATUS_OFFLINE; });
  EXPECT_EQ(threads_->request(kDvs, "01"), SetStatusStart::refused);
  EXPECT_EQ(cached().flag, 0);
  EXPECT_THAT(sent(), ElementsAre(std::string(kDvs) + " 1B0001"));
}

TEST_F(SetStatus, OnlyTheThreeStatesAndWholeIdsAreTaken) {
  SetStatusThreads& set = threads({.at = 0});
  for (const char* status : {"", "0", "1", "03", "0x1", "001", "1B", " 01", "ff"}) {
    EXPECT_EQ(set.request(kDvs, status), SetStatusStart::invalid) << status;
    EXPECT_EQ(set.start(kDvs, status), SetStatusStart::invalid) << status;
  }
  for (const char* id : {"", "000B3A00003", "000B3A0000311", "000B3A00003G", "000B3A00003)"}) {
    EXPECT_EQ(set.request(id, "01"), SetStatusStart::invalid) << id;
    EXPECT_EQ(set.start(id, "01"), SetStatusStart::invalid) << id;
  }
  EXPECT_EQ(cached().flag, 0);
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_TRUE(set.wait(0ms));
  // An id in lower case is the controller's id.
  EXPECT_EQ(set.request("000b3a000031", "02"), SetStatusStart::started);
  finish();
  EXPECT_EQ(cached().status, 2);
  EXPECT_THAT(sent(), ElementsAre(std::string(kDvs) + " 1B0002"));
}

TEST_F(SetStatus, AControllerNotInTheCacheHasOnlyItsRowsWritten) {
  SetStatusDeps d = deps({});
  // The dispatcher takes confirmations of cached controllers only: this one
  // plays it.
  d.send = [this](std::string_view id, std::string_view payload) {
    {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(std::string(id) + " " + std::string(payload));
    }
    pending_.set_status.remove(id);
  };
  threads_ = std::make_unique<SetStatusThreads>(std::move(d));
  ASSERT_EQ(threads_->request(kNew, "01"), SetStatusStart::started);
  finish();
  EXPECT_THAT(sent(), ElementsAre(std::string(kNew) + " 1B0001"));
  EXPECT_FALSE(link_->cache().contains(kNew));
  EXPECT_EQ(stat(kNew), 1);
  EXPECT_THAT(events(), ElementsAre(std::string(kNew) + " 201 201 000000000000 0 0000000000000000"));
}

TEST_F(SetStatus, ADatabaseFailureIsLoggedWithTheController) {
  SetStatusDeps d = deps({.at = 0});
  int64_t code = 0;
  try {
    (void)testing::connect_nowhere();
  } catch (const DbError& e) {
    code = e.code();
  }
  ASSERT_NE(code, 0);
  d.connect = [] { return testing::connect_nowhere(); };
  threads_ = std::make_unique<SetStatusThreads>(std::move(d));
  ASSERT_EQ(threads_->request(kDvs, "01"), SetStatusStart::started);
  finish();
  // The controller has taken the state; the rows could not follow.
  EXPECT_EQ(cached().status, 1);
  EXPECT_EQ(stat(kDvs), 0);
  EXPECT_THAT(log(), ElementsAre(StartsWith("[TSetStatusThread][" + std::string(kDvs) + "] DB ERROR: [" +
                                            std::to_string(code) + "][")));
}

TEST_F(SetStatus, ClosingEndsTheWaitsAndRefusesNewChanges) {
  Gate gate;
  ASSERT_EQ(held_threads(gate).request(kDvs, "01"), SetStatusStart::started);
  gate.await_waiting();
  threads_->close();
  read_command();
  EXPECT_FALSE(pending_.set_status.contains(kDvs));
  EXPECT_EQ(cached().flag, 0);
  EXPECT_EQ(cached().status, 0);
  EXPECT_EQ(threads_->request(kDvs, "01"), SetStatusStart::refused);
  EXPECT_EQ(threads_->start(kDvs, "01"), SetStatusStart::refused);
  EXPECT_EQ(cached().flag, 0);
  EXPECT_THAT(events(), IsEmpty());
  EXPECT_THAT(sent(), ElementsAre(std::string(kDvs) + " 1B0001"));
}

}  // namespace
}  // namespace orvalis
