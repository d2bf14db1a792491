// The journal position of a controller as the supervisor, the full upload and
// the journal runs move it, against a real database: the supervisor's passes
// with real workers, and a controller that acknowledges every command and
// keeps the keys it is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fake_controller.h"
#include "held_keys.h"
#include "installation_db.h"
#include "sync/full_upload.h"
#include "sync/journal_run.h"
#include "sync/supervisor.h"
#include "sync/update_pool.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using sync_test::ack_packet;
using sync_test::FakeController;
using sync_test::HeldKeys;
using sync_test::SyncBench;

constexpr const char* kDvs = "000B3A000010";
constexpr const char* kClearAll = "C70002FFFFFFFFFFFFFFFF";

class JournalPosition : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<Attachment>(installation_->main());
    for (const char* table : {"fb_upd", "fb_dvs", "fb_odo2", "fb_key", "fb_tdg", "fb_gra"}) {
      sql(std::string("DELETE FROM ") + table);
    }
    // The controller as the shared insert of a new controller leaves it.
    testing::register_dvs(*admin_, kDvs);
    testing::grant_keys(*admin_, kDvs, 3);

    TDvs d;
    d.status = 1;
    d.nmode = 1;
    d.ip_lb7 = "127.0.0.2";
    bench_.cache.insert_or_assign(kDvs, d);
    bench_.controller.set_script([this](FakeController& ctl, const FakeController::Received& r) {
      held_.apply(r.payload);
      ctl.reply(ack_packet(r.payload.substr(0, 2), r.id));
    });
  }
  void TearDown() override { admin_.reset(); }

  void sql(const std::string& text, const DbParams& params = {}) { admin_->autocommit(text, params); }

  // One supervisor pass, after the refresh interval, and the runs it
  // started, to their end. What the controller received in them.
  std::vector<std::string> pass() {
    const size_t before = bench_.controller.received().size();
    elapsed_ += SyncSupervisor::kRefreshWithoutSession + 1s;
    EXPECT_TRUE(supervisor_.pass(stop_.get_token()));
    const auto deadline = steady_clock::now() + 60s;
    for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) {
      while (pool_.state(i).used && !pool_.state(i).idle && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_FALSE(pool_.state(i).used && !pool_.state(i).idle) << "slot " << i << " still busy";
    }
    bench_.controller.settle();
    std::vector<std::string> sent;
    const auto got = bench_.controller.received();
    for (size_t i = before; i < got.size(); ++i) sent.push_back(got[i].payload.substr(0, 22));
    return sent;
  }

  int64_t position() const { return bench_.cache.find(kDvs)->last_upd_id; }
  int64_t stored_position() { return testing::dvs_number(*admin_, kDvs, "last_upd_id"); }

  static std::unique_ptr<Attachment> connect() { return std::make_unique<Attachment>(installation_->main()); }

  std::unique_ptr<Attachment> admin_;
  HeldKeys held_;
  SyncBench bench_{connect};
  JournalRunContext journal_{.connect = connect, .cache = bench_.cache};
  UpdateThreadPool pool_{bench_.context(UploadRuns{
      .full_upload = full_upload_run(FullUploadContext{.cache = bench_.cache, .connect = connect}),
      .journal_run = journal_run_of(journal_),
  })};
  PoolWorkers workers_{pool_};
  SyncFigures figures_;
  milliseconds elapsed_{0};
  std::stop_source stop_;
  SyncSupervisor supervisor_{SupervisorContext{
      .cache = bench_.cache,
      .workers = workers_,
      .figures = figures_,
      .logs = bench_.logs,
      .connect = connect,
      .clock =
          SupervisorClock{
              .now = [this] { return steady_clock::time_point(hours(1) + elapsed_); },
              .wall = [] { return SyncBench::wall_start(); },
              .sleep =
                  [this](const std::stop_token& stop, milliseconds d) {
                    elapsed_ += d;
                    return !stop.stop_requested();
                  },
          },
  }};
};

TEST_F(JournalPosition, ANewControllerGetsAFullUploadNotAReplayOfTheJournal) {
  // Changes of the installation before the controller joined it.
  for (int64_t id = 1; id <= 25; ++id) {
    sql("INSERT INTO fb_upd (id,type_upd,id_upd,flag_upd) VALUES (:id,3,'9999',0)", {{"id", id}});
  }
  ASSERT_EQ(position(), 0);

  const std::vector<std::string> first = pass();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), kClearAll) << "a full upload, which starts by clearing the keys";
  EXPECT_THAT(first, ::testing::Not(::testing::Contains("C70002" "0F27000000000000"))) << "no journal row";
  EXPECT_EQ(held_.keys(), (std::set<int64_t>{5001, 5002, 5003}));
  EXPECT_EQ(position(), 25);
  EXPECT_EQ(stored_position(), 25);

  EXPECT_THAT(pass(), ::testing::IsEmpty()) << "up to date";
}

TEST_F(JournalPosition, AFullUploadWhileTheJournalWasEmptyStillGetsLaterChanges) {
  bench_.cache.update(kDvs, [](TDvs& d) { d.rel = 1; });
  std::vector<std::string> sent = pass();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), kClearAll);
  EXPECT_EQ(held_.keys(), (std::set<int64_t>{5001, 5002, 5003}));
  EXPECT_EQ(position(), 0) << "the journal was empty";
  EXPECT_THAT(pass(), ::testing::IsEmpty()) << "nothing changed since";

  // The first change after it: the revoked key leaves the controller.
  testing::revoke_key(*admin_, 5002, 1);
  sent = pass();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(held_.keys(), (std::set<int64_t>{5001, 5003}));
  EXPECT_EQ(position(), 1);
  EXPECT_EQ(stored_position(), 1);

  // From a position on, changes come by journal runs.
  testing::revoke_key(*admin_, 5003, 2);
  sent = pass();
  EXPECT_THAT(sent, ::testing::ElementsAre("C700028B13000000000000"));
  EXPECT_EQ(held_.keys(), (std::set<int64_t>{5001}));
  EXPECT_EQ(position(), 2);
  EXPECT_EQ(stored_position(), 2);
}

}  // namespace
}  // namespace orvalis
