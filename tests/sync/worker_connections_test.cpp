/*
 * Runs a pool of database connections against a real test installation, with a counting maker, a
 * counting disposer and a clock the test moves by hand. The first test follows connections through
 * take and give_back and shows which one comes out next and what happens beyond the limit. The
 * second spoils a connection in three ways and expects a new one in its place. Connections are
 * told apart by the id the server gives them, not by their address.
 */
#include "sync/worker_connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "installation_db.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// Runs a real query, so besides naming the connection it proves that it works: on a dropped one it
// throws DbError.
int64_t connection_id(Attachment& db) {
  Transaction tr(db);
  Statement q(tr, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  q.execute();
  EXPECT_TRUE(q.fetch());
  const int64_t id = q.get_int64(0);
  tr.commit();
  return id;
}

// Connections to one installation, counted as they are made and let go.
class WorkerConnectionsTest : public testing::WithInstallation<> {
 protected:
  WorkerConnections& pool(size_t keep = 2) {
    // emplace destroys the pool of the case before, so each case starts with none waiting.
    pool_.emplace(
        [this] {
          ++made_;
          return std::make_unique<Attachment>(installation_->main());
        },
        [this](std::unique_ptr<Attachment> db) {
          ++let_go_;
          db.reset();
        },
        keep, 60s, [this] { return now_; });
    return *pool_;
  }

  int made_ = 0;
  int let_go_ = 0;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  // Declared last and so destroyed first, while the counters and the clock its callbacks use still
  // exist.
  std::optional<WorkerConnections> pool_;
};

TEST_F(WorkerConnectionsTest, ARunGetsTheConnectionTheLastRunGaveBack) {
  WorkerConnections& p = pool(2);
  auto a = p.take();
  auto b = p.take();
  const int64_t a_id = connection_id(*a);
  const int64_t b_id = connection_id(*b);
  EXPECT_EQ(made_, 2);
  p.give_back(std::move(a));
  p.give_back(std::move(b));
  // The last one given back comes out first: b, then a.
  p.give_back(p.take());  // b again
  EXPECT_EQ(made_, 2);
  auto again_b = p.take();
  auto again_a = p.take();
  EXPECT_EQ(connection_id(*again_b), b_id);
  EXPECT_EQ(connection_id(*again_a), a_id);
  auto c = p.take();  // none waits
  EXPECT_EQ(made_, 3);

  // No more than `keep` wait; the others go as before.
  p.give_back(std::move(again_a));
  // With keep at 2, again_a and again_b fill the places and c is let go; clear then brings the
  // count from 1 to 3.
  p.give_back(std::move(again_b));
  p.give_back(std::move(c));
  EXPECT_EQ(p.waiting(), 2u);
  EXPECT_EQ(let_go_, 1);
  p.clear();
  EXPECT_EQ(let_go_, 3) << "the waiting ones go when the workers have ended";
  EXPECT_EQ(p.waiting(), 0u);
}

TEST_F(WorkerConnectionsTest, ABrokenStaleOrDroppedConnectionIsNeverHandedOn) {
  Attachment admin = installation_->main();
  const auto drop = [&admin](Attachment& db) {
    admin.autocommit("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :id", {{"id", connection_id(db)}});
  };
  struct Case {
    const char* name;
    std::function<void(WorkerConnections&, std::unique_ptr<Attachment>&)> spoil;  // before or after giving back
  } cases[] = {
      {"broken while in use",
       [&drop](WorkerConnections& p, std::unique_ptr<Attachment>& db) {
         drop(*db);
         EXPECT_THROW(connection_id(*db), DbError);
         p.give_back(std::move(db));
       }},
      {"waited longer than the keep time",
       [this](WorkerConnections& p, std::unique_ptr<Attachment>& db) {
         p.give_back(std::move(db));
         now_ += 61s;
       }},
      {"dropped by the server while it waited",
       [&drop](WorkerConnections& p, std::unique_ptr<Attachment>& db) {
         // The reference is taken before the move empties db; the pool keeps the object alive
         // while it waits.
         Attachment& kept = *db;
         p.give_back(std::move(db));
         drop(kept);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made_ = let_go_ = 0;
    WorkerConnections& p = pool(2);
    auto db = p.take();
    c.spoil(p, db);
    auto next = p.take();
    EXPECT_EQ(made_, 2) << "a new one was made";
    EXPECT_EQ(let_go_, 1) << "the spoilt one was let go";
    EXPECT_EQ(p.waiting(), 0u);
    EXPECT_GT(connection_id(*next), 0) << "the new one works";
  }
}

}  // namespace
}  // namespace orvalis
