/*
 * Runs the Firebird layer against a live server: connecting, SQL with named parameters, value
 * conversion, transactions, errors, time limits and services. Most tests build a TestDb, attach to
 * it and read results back through Statement inside a Transaction, while single_int() serves for
 * one-number queries. Failures surface twice, as a thrown DbError and through the process-wide
 * hook, and HookRecorder lets a test compare the two. The tests about hanging go through a
 * TcpProxy, which can stall traffic and count bytes, so they can prove what was or wasn't sent.
 * Hook and monitor are global to the process, so a test that sets one has to clear it before its
 * own locals go.
 */
#include "core/fb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ansi.h"
#include "fb_test_db.h"
#include "fb_throwaway_user.h"
#include "tcp_proxy.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using std::chrono::local_days;
using testing::fb_client;
using testing::fb_password;
using testing::TestDb;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Used both as the expected result of a wrong password and as a code that is_connection_lost()
// must reject: a refused login means the server answered, so it isn't a lost connection.
constexpr int64_t kLoginRefused = 335544472;

// Records what reaches the process-wide error hook while it lives.
class HookRecorder {
 public:
  // The hook captures this object by pointer, so the recorder has to stay where it was built and
  // the destructor has to clear the hook. Build it after the setup statements when a test counts
  // codes, or their errors would be counted too.
  HookRecorder() {
    set_db_error_hook([this](const DbError& e) {
      std::lock_guard lock(mutex_);
      codes_.push_back(e.code());
    });
  }
  ~HookRecorder() { set_db_error_hook(nullptr); }
  std::vector<int64_t> codes() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can inspect it while other threads go on
    // reporting errors.
    return codes_;
  }

 private:
  // Guards codes_ because the hook runs for errors of any thread; AttachmentPerThread raises one
  // from each of its workers.
  std::mutex mutex_;
  std::vector<int64_t> codes_;
};

// Runs a query in a transaction of its own and returns the first column of the first row. The
// transaction is left uncommitted and so rolls back on return, which makes this helper fit for
// reading only. Errors from the server pass through to the caller as DbError.
int64_t single_int(Attachment& db, std::string_view sql, const DbParams& params = {}) {
  Transaction tr(db);
  Statement q(tr, sql);
  for (const auto& p : params) q.set(p.name, p.value);
  q.execute();
  EXPECT_TRUE(q.fetch()) << sql;
  return q.get_int64(0);
}

TEST(FbSql, NamedParametersBecomePositional) {
  struct Case {
    std::string sql;
    std::string positional;
    std::vector<std::string> params;
  };
  // Parameters are listed by place, not by distinct name, so :v used twice appears twice: v, w, v.
  // A bare ? takes a place with an empty name, which keeps later names at the right position. A
  // colon followed by a digit isn't a parameter, while digits and $ are allowed inside a name.
  const Case cases[] = {
      {"SELECT * FROM fb_dvs WHERE id=:id AND stat = :stat",
       "SELECT * FROM fb_dvs WHERE id=? AND stat = ?", {"id", "stat"}},
      {"UPDATE T SET a=:v, b=:w WHERE c=:v", "UPDATE T SET a=?, b=? WHERE c=?", {"v", "w", "v"}},
      {"SELECT ':x', 'it''s :y' FROM T WHERE c=:c", "SELECT ':x', 'it''s :y' FROM T WHERE c=?", {"c"}},
      {"SELECT \"A:B\", \"q\"\":z\" FROM T WHERE c=:c", "SELECT \"A:B\", \"q\"\":z\" FROM T WHERE c=?", {"c"}},
      {"SELECT 1 -- :no\nFROM T /* :no\n */ WHERE a=:yes", "SELECT 1 -- :no\nFROM T /* :no\n */ WHERE a=?", {"yes"}},
      {"UPDATE FB_USR SET create_date='NOW' WHERE id=:dvs_id2$",
       "UPDATE FB_USR SET create_date='NOW' WHERE id=?", {"dvs_id2$"}},
      {"select 1 from RDB$RELATIONS r WHERE r.RDB$RELATION_NAME='FB_DO'",
       "select 1 from RDB$RELATIONS r WHERE r.RDB$RELATION_NAME='FB_DO'", {}},
      {"SELECT ? FROM T WHERE a=:a", "SELECT ? FROM T WHERE a=?", {"", "a"}},
      {"SELECT a FROM T WHERE b = :1", "SELECT a FROM T WHERE b = :1", {}},
      {"SELECT ':a", "SELECT ':a", {}},    // a literal left open runs to the end
      {"SELECT 1 /* :a", "SELECT 1 /* :a", {}},
  };
  for (const auto& c : cases) {
    const PositionalSql p = to_positional(c.sql);
    EXPECT_EQ(p.sql, c.positional) << c.sql;
    EXPECT_EQ(p.params, c.params) << c.sql;
  }
}

TEST(FbErrors, LostConnectionCodes) {
  const struct {
    int64_t code;
    bool lost;
  } cases[] = {
      {335544721, true},   // network request could not be completed
      {335544726, true},   // read error
      {335544727, true},   // write error
      {335544856, true},   // connection shutdown (killed)
      {335544528, true},   // database shutdown
      {335544741, true},   // connection lost to database
      {335544648, true},   // connection lost to pipe server
      {335544971, true},   // server is shut down
      {kLoginRefused, false},
      {335544569, false},  // SQL error
      {335544665, false},  // unique key violation
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_connection_lost(c.code), c.lost) << c.code;
}

TEST(FbConnect, ConnectsAndDisconnects) {
  TestDb db;
  Attachment a = db.connect();
  EXPECT_TRUE(a.connected());
  EXPECT_EQ(single_int(a, "SELECT MON$SQL_DIALECT FROM MON$DATABASE"), 3);
  a.disconnect();
  EXPECT_FALSE(a.connected());
  a.disconnect();  // a second time does nothing
  // Using a closed attachment is a caller's mistake and gives std::logic_error. A connection that
  // broke by itself gives DbError instead, as the killed-connection test checks.
  EXPECT_THROW(Transaction{a}, std::logic_error);
}

TEST(FbConnect, BarePathGoesThroughTheServer) {
  TestDb db;
  // The database is given as a path with no host in front, which the client library could
  // otherwise open inside this process with an embedded engine.
  Attachment a(fb_client(), db.file(), testing::fb_user(), fb_password());
  Transaction tr(a);
  Statement q(tr,
              "SELECT MON$REMOTE_PROTOCOL, MON$SERVER_PID FROM MON$ATTACHMENTS "
              "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
  q.execute();
  ASSERT_TRUE(q.fetch());
  // The server reports NULL here for an embedded attachment, so a value proves a remote protocol
  // is in use. The process id below then shows that the engine runs outside this test.
  EXPECT_FALSE(q.is_null("MON$REMOTE_PROTOCOL"));
  EXPECT_NE(q.get_int64("MON$SERVER_PID"), getpid());
}

TEST(FbErrors, WrongPasswordIsRefusedLoginAndReachesTheHook) {
  TestDb db;
  // Set before the attempt because the failure comes out of the Attachment constructor. The list
  // at the end has exactly one entry: a failed login must not be reported twice on its way out.
  HookRecorder hook;
  try {
    Attachment a(fb_client(), db.database(), testing::fb_user(), fb_password() + "-wrong");
    FAIL() << "connected with a wrong password";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), kLoginRefused);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("password"));
    EXPECT_FALSE(is_connection_lost(e.code()));
  }
  EXPECT_THAT(hook.codes(), ElementsAre(kLoginRefused));
}

TEST(FbErrors, SqlErrorsCarryTheirCode) {
  TestDb db;
  Attachment a = db.connect();
  a.autocommit("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY)");
  a.autocommit("INSERT INTO T (ID) VALUES (1)");
  // Starts after the table and its first row exist, so the two codes counted below belong to the
  // misspelled statement and the duplicate key alone.
  HookRecorder hook;
  EXPECT_THROW(a.autocommit("SELEKT 1 FROM RDB$DATABASE"), DbError);
  try {
    a.autocommit("INSERT INTO T (ID) VALUES (:id)", {{"id", 1}});
    FAIL() << "duplicate key accepted";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), 335544665);  // unique key violation
  }
  EXPECT_EQ(hook.codes().size(), 2u);
  // The attachment stays usable after statement errors.
  EXPECT_EQ(single_int(a, "SELECT COUNT(*) FROM T"), 1);
}

class FbValues : public ::testing::Test {
 protected:
  void SetUp() override {
    a.autocommit(
        "CREATE TABLE T (K INTEGER, I INTEGER, SI SMALLINT, BI BIGINT, DP DOUBLE PRECISION, "
        "N NUMERIC(15,2), V VARCHAR(40), C CHAR(5), TS TIMESTAMP, D DATE, "
        "TB BLOB SUB_TYPE 1, BB BLOB SUB_TYPE 0)");
  }
  // Declared before the attachment on purpose: members are destroyed in reverse order, so the
  // attachment closes before the database object goes.
  TestDb db;
  Attachment a = db.connect();
};

TEST_F(FbValues, EveryParameterTypeRoundTrips) {
  // The fraction of 123400 microseconds is a whole number of the 100-microsecond steps a Firebird
  // TIMESTAMP stores, so the exact comparison below can hold. A finer fraction would be lost in
  // storage.
  const DbTimestamp ts = local_days{2024y / 2 / 29} + 13h + 45min + 7s + 123400us;
  const DbDate d = 2023y / 12 / 31;
  a.autocommit(
      "INSERT INTO T (K, I, SI, BI, DP, N, V, C, TS, D) "
      "VALUES (1, :i, :si, :bi, :dp, :n, :v, :c, :ts, :d)",
      {{"i", -7},
       {"si", 12},
       {"bi", int64_t{1234567890123}},
       {"dp", 1.5},
       {"n", 12.345},
       {"v", "Отдел \xE4\xB8\xAD №5"},  // 中 is not in WIN1251
       {"c", "Яa"},
       {"ts", ts},
       {"d", d}});
  // Passes NULL in two forms, nullptr and a default-built DbValue. Columns left out of the
  // statement are NULL as well, so the second row covers all the ways a value can be missing.
  a.autocommit("INSERT INTO T (K, I, V, TS) VALUES (2, :i, :v, :ts)",
               {{"i", nullptr}, {"v", DbValue()}, {"ts", nullptr}});

  Transaction tr(a);
  Statement q(tr, "SELECT t.*, OCTET_LENGTH(v) AS v_bytes FROM T ORDER BY K");
  q.execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_int32("i"), -7);
  EXPECT_EQ(q.get_int64("SI"), 12);
  EXPECT_EQ(q.get_int64("bi"), 1234567890123);
  EXPECT_EQ(q.get_double("dp"), 1.5);
  EXPECT_EQ(q.get_text("n"), "12.35");  // the server rounds to the column's scale
  EXPECT_DOUBLE_EQ(q.get_double("n"), 12.35);
  // Reading a NUMERIC as an integer drops the fraction: 12.35 gives 12, with no error.
  EXPECT_EQ(q.get_int64("n"), 12);
  EXPECT_EQ(q.get_text("v"), "Отдел ? №5");
  EXPECT_EQ(q.get_int64("v_bytes"), 10);  // one byte a character: stored as WIN1251
  // A CHAR column comes back padded to its declared length in characters: two letters and three
  // blanks make five. The layer doesn't trim them.
  EXPECT_EQ(q.get_text("c"), "Яa   ");
  EXPECT_EQ(q.get_timestamp("ts"), ts);
  // The text form stops at whole seconds, so the fraction that get_timestamp() kept above is
  // absent here.
  EXPECT_EQ(q.get_text("ts"), "2024-02-29 13:45:07");
  EXPECT_EQ(q.get_date("d"), d);
  EXPECT_EQ(q.get_text("d"), "2023-12-31");
  EXPECT_EQ(q.get_text(1), "-7");  // by position as well
  EXPECT_EQ(q.column_name(1), "I");
  for (const char* col : {"i", "si", "bi", "dp", "n", "v", "c", "ts", "d"}) EXPECT_FALSE(q.is_null(col)) << col;

  ASSERT_TRUE(q.fetch());  // NULLs, set as such or left unset
  for (const char* col : {"i", "si", "bi", "dp", "n", "v", "c", "ts", "d", "tb", "bb"})
    EXPECT_TRUE(q.is_null(col)) << col;
  // Getters turn NULL into a zero, an empty string or the epoch instead of throwing. A caller who
  // must tell NULL from a real zero has to ask is_null() first.
  EXPECT_EQ(q.get_int64("i"), 0);
  EXPECT_EQ(q.get_double("dp"), 0.0);
  EXPECT_EQ(q.get_text("v"), "");
  EXPECT_EQ(q.get_timestamp("ts"), DbTimestamp{});
  EXPECT_FALSE(q.fetch());
  EXPECT_THROW(q.get_int64("i"), std::logic_error);  // no current row
}

TEST_F(FbValues, TheServerConvertsToTheParameterType) {
  // Each value has a type unlike its column's: text for INTEGER, an integer for VARCHAR, an
  // integer for NUMERIC. The last one reads back as 3.00 because the column's scale decides the
  // text.
  a.autocommit("INSERT INTO T (K, I, V, N) VALUES (1, :i, :v, :n)", {{"i", "42"}, {"v", 17}, {"n", int64_t{3}}});
  Transaction tr(a);
  Statement q(tr, "SELECT I, V, N FROM T");
  q.execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_int64("i"), 42);
  EXPECT_EQ(q.get_text("v"), "17");
  EXPECT_EQ(q.get_text("n"), "3.00");
}

TEST_F(FbValues, TextAndBinaryBlobsRoundTripWhole) {
  std::string binary(200 * 1024, '\0');  // more than one segment
  // The i / 256 term shifts the pattern from one block of 256 bytes to the next: byte 0 is 0,
  // while byte 256 is (1792 + 1) & 0xFF = 1. With i * 7 alone every block would be the same, and
  // blocks stored in the wrong order would pass unnoticed.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  std::string text;
  while (text.size() < 200 * 1024) text += "Пропуск \xE4\xB8\xAD; ";
  std::string expected = text;
  // Builds what the WIN1251 column can hold by turning each three-byte UTF-8 character into a
  // single question mark. Every pass removes one occurrence, so the loop ends.
  for (size_t at; (at = expected.find("\xE4\xB8\xAD")) != std::string::npos;) expected.replace(at, 3, "?");

  a.autocommit("INSERT INTO T (K, TB, BB) VALUES (1, :tb, :bb)", {{"tb", text}, {"bb", Blob{binary}}});
  a.autocommit("INSERT INTO T (K, TB, BB) VALUES (2, :tb, :bb)", {{"tb", "short"}, {"bb", nullptr}});

  Transaction tr(a);
  Statement q(tr, "SELECT TB, BB, OCTET_LENGTH(TB) AS TB_BYTES FROM T ORDER BY K");
  q.execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_text("tb"), expected);
  // The server counts stored bytes, so the expected size is that of the WIN1251 form. Cyrillic
  // letters take two bytes in UTF-8 and one there, which makes expected.size() too large.
  EXPECT_EQ(q.get_int64("tb_bytes"), static_cast<int64_t>(utf8_to_cp1251(expected).size()));
  EXPECT_EQ(q.get_text("bb"), binary);
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_text("tb"), "short");
  EXPECT_TRUE(q.is_null("bb"));
  EXPECT_EQ(q.get_text("bb"), "");
}

TEST_F(FbValues, UnknownNamesAreRefused) {
  Transaction tr(a);
  Statement q(tr, "SELECT K FROM T WHERE K = :k");
  EXPECT_THROW(q.set("kk", 1), std::out_of_range);
  // Positions count from zero and the statement has one parameter, so 1 is already past the end.
  EXPECT_THROW(q.set(1, 1), std::out_of_range);
  q.set("K", 1);  // names are matched without regard to case
  q.execute();
  EXPECT_FALSE(q.fetch());
}

TEST_F(FbValues, PreparedStatementRunsAgainWithNewParameters) {
  // :k stands in two places but is set once, and the value reaches both: k = 2 stores the row (2,
  // 20).
  for (int k = 1; k <= 3; ++k) a.autocommit("INSERT INTO T (K, I) VALUES (:k, :k * 10)", {{"k", k}});
  Transaction tr(a);
  Statement q(tr, "SELECT I FROM T WHERE K >= :from ORDER BY K");
  std::vector<int64_t> first;
  // set() returns the statement, so execute() can follow directly. The first run is read to its
  // end before the second starts, and the new value of :from must replace the old one, leaving
  // just the row with 30.
  q.set("from", 2).execute();
  while (q.fetch()) first.push_back(q.get_int64(0));
  q.set("from", 3).execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_int64(0), 30);
  EXPECT_FALSE(q.fetch());
  EXPECT_THAT(first, ElementsAre(20, 30));

  // RETURNING makes an INSERT behave like a query with one row: fetch() yields it once and then
  // reports the end, and affected_rows() still counts the insert.
  Statement ins(tr, "INSERT INTO T (K) VALUES (:k) RETURNING K * 2 AS TWICE");
  ins.set("k", 21).execute();
  ASSERT_TRUE(ins.fetch());
  EXPECT_EQ(ins.get_int64("twice"), 42);
  EXPECT_FALSE(ins.fetch());
  EXPECT_EQ(ins.affected_rows(), 1u);
}

// Inserts one row for each way a transaction can end: destroyed while open, rolled back, and
// committed. Only the row with 3 may survive.
TEST_F(FbValues, UncommittedTransactionRollsBack) {
  {
    Transaction tr(a);
    Statement(tr, "INSERT INTO T (K) VALUES (1)").execute();
  }
  {
    Transaction tr(a);
    Statement(tr, "INSERT INTO T (K) VALUES (2)").execute();
    tr.rollback();
    EXPECT_FALSE(tr.active());
    // A finished transaction can't be ended again by commit(), so code that has rolled back must
    // not fall through to a commit.
    EXPECT_THROW(tr.commit(), std::logic_error);
  }
  {
    Transaction tr(a);
    Statement(tr, "INSERT INTO T (K) VALUES (3)").execute();
    tr.commit();
  }
  Transaction tr(a);
  Statement q(tr, "SELECT K FROM T");
  q.execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_int64(0), 3);
  EXPECT_FALSE(q.fetch());
}

TEST_F(FbValues, AutocommitIsVisibleToAnotherAttachment) {
  Attachment other = db.connect();
  // The return value is the number of rows changed: 1 for each insert and 2 for the update further
  // down. Counting through the second attachment proves that the commit has happened by the time
  // the call returns.
  EXPECT_EQ(a.autocommit("INSERT INTO T (K, V) VALUES (:k, :v)", {{"k", 1}, {"v", "x"}}), 1u);
  EXPECT_EQ(a.autocommit("INSERT INTO T (K, V) VALUES (:k, :v)", {{"k", 2}, {"v", "x"}}), 1u);
  EXPECT_EQ(single_int(other, "SELECT COUNT(*) FROM T WHERE V = :v", {{"v", "x"}}), 2);
  EXPECT_EQ(a.autocommit("UPDATE T SET V = 'y' WHERE V = 'x'"), 2u);
  EXPECT_EQ(single_int(other, "SELECT COUNT(*) FROM T WHERE V = 'y'"), 2);
}

TEST_F(FbValues, ReadOnlyTransactionRefusesWritesAndSeesLaterCommits) {
  Attachment other = db.connect();
  Transaction ro(other, Transaction::Access::read_only);
  Statement count(ro, "SELECT COUNT(*) FROM T");
  // Executes the same prepared statement anew within the one open transaction, so a changed count
  // can only come from what that transaction is allowed to see. It gives -1 if no row arrives, a
  // value no COUNT can have.
  const auto rows = [&] {
    count.execute();
    return count.fetch() ? count.get_int64(0) : -1;
  };
  EXPECT_EQ(rows(), 0);
  a.autocommit("INSERT INTO T (K) VALUES (1)");
  EXPECT_EQ(rows(), 1) << "the same open transaction sees a commit made after its start";
  {
    Transaction tr(a);
    Statement(tr, "INSERT INTO T (K) VALUES (2)").execute();
    EXPECT_EQ(rows(), 1) << "nor anything not yet committed";
    tr.commit();
  }
  EXPECT_EQ(rows(), 2);
  // The refusal comes from the server as DbError, and the transaction can still be committed
  // afterwards. The final count of 2 confirms that the third row wasn't stored.
  EXPECT_THROW(Statement(ro, "INSERT INTO T (K) VALUES (3)").execute(), DbError);
  ro.commit();
  EXPECT_EQ(single_int(a, "SELECT COUNT(*) FROM T"), 2);
}

TEST_F(FbValues, AttachmentPerThread) {
  HookRecorder hook;
  constexpr int kThreads = 4;
  constexpr int kRows = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Attachment mine = db.connect();
      // Keys of different threads can't meet, since kRows is below 100: thread 0 writes 0 to 19,
      // thread 1 writes 100 to 119. The distinct count is therefore 4 * 20 = 80 unless a row is
      // lost.
      for (int i = 0; i < kRows; ++i) mine.autocommit("INSERT INTO T (K) VALUES (:k)", {{"k", t * 100 + i}});
      EXPECT_THROW(mine.autocommit("INSERT INTO NO_SUCH (K) VALUES (1)"), DbError);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(single_int(a, "SELECT COUNT(DISTINCT K) FROM T"), kThreads * kRows);
  EXPECT_EQ(hook.codes().size(), static_cast<size_t>(kThreads));
}

TEST(FbConnect, KilledConnectionIsRecognisedAsLost) {
  TestDb db;
  Attachment victim = db.connect();
  Attachment admin = db.connect();
  const int64_t id = single_int(victim, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  // Deleting a row from MON$ATTACHMENTS makes the server end that connection. The victim isn't
  // told at once; it finds out on its next call.
  EXPECT_EQ(admin.autocommit("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :id", {{"id", id}}), 1u);

  HookRecorder hook;
  try {
    single_int(victim, "SELECT 1 FROM RDB$DATABASE");
    FAIL() << "the killed connection still works";
  } catch (const DbError& e) {
    EXPECT_TRUE(is_connection_lost(e.code())) << e.code() << " " << e.what();
  }
  ASSERT_FALSE(hook.codes().empty());
  EXPECT_TRUE(is_connection_lost(hook.codes().front()));
  // Later calls keep failing the same way and the attachment can still be let go.
  EXPECT_THROW(Transaction{victim}, DbError);
}

// ---- connections that must never hang ----

constexpr int64_t kCancelled = 335544794;
constexpr uint16_t kServerPort = 3050;

// A connection to `db` through `proxy`.
Attachment through(const testing::TcpProxy& proxy, const TestDb& db, const CallLimits& limits = {}) {
  // Names the proxy's port on the loopback address, so the client library talks to the proxy while
  // the path still selects the test's database.
  return Attachment(fb_client(), "127.0.0.1/" + std::to_string(proxy.port()) + ":" + db.file(), testing::fb_user(),
                    fb_password(), limits);
}

// Waits up to a minute for `done`.
bool eventually(const std::function<bool()>& done) {
  // Uses the steady clock so that a change of the system time can't shorten or stretch the wait.
  // The condition is tested before the deadline, so one that holds at the start succeeds without
  // sleeping.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Passes only if the call throws a DbError whose code counts as a lost connection. Another kind of
// exception isn't caught and fails the calling test.
void expect_lost(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "the call went through";
  } catch (const DbError& e) {
    EXPECT_TRUE(is_connection_lost(e.code())) << e.code() << " " << e.what();
  }
}

TEST(FbLimits, ACallWithoutAnAnswerBreaksTheConnectionAndItsCleanupSendsNothing) {
  TestDb db;
  testing::TcpProxy proxy(kServerPort);
  HookRecorder hook;
  Attachment a = through(proxy, db, {.deadline = 1s, .grace = 1s, .connect = 10s});
  EXPECT_EQ(single_int(a, "SELECT 1 FROM RDB$DATABASE"), 1);
  // Held by pointers so that the test can destroy them at a chosen moment, the statement before
  // the transaction it belongs to, and measure what that sends.
  auto tr = std::make_unique<Transaction>(a);
  auto q = std::make_unique<Statement>(*tr, "SELECT 2 FROM RDB$DATABASE");

  proxy.stall();
  // Execute and fetch are tried together because the test doesn't depend on which of them first
  // waits for the server's answer.
  expect_lost([&] {
    q->execute();
    q->fetch();
  });
  EXPECT_FALSE(a.connected());
  ASSERT_FALSE(hook.codes().empty());
  EXPECT_TRUE(is_connection_lost(hook.codes().back()));
  // The network connection closed with the failure: from then on the client
  // can send nothing, and the rollback and the detach wait for no answer.
  ASSERT_TRUE(eventually([&] { return proxy.clients_closed() == 1; }));
  // Taken only after the proxy has seen the connection close. A count made earlier could miss
  // bytes still on their way, and the comparison at the end would fail without cause.
  const uint64_t sent = proxy.bytes_from_clients();
  q.reset();
  tr.reset();
  expect_lost([&] { single_int(a, "SELECT 3 FROM RDB$DATABASE"); });
  a.disconnect();
  EXPECT_EQ(proxy.bytes_from_clients(), sent);
}

TEST(FbLimits, AConnectionKilledOnTheServerIsClosedAtOnce) {
  TestDb db;
  testing::TcpProxy proxy(kServerPort);
  Attachment victim = through(proxy, db);
  const int64_t id = single_int(victim, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  Transaction tr(victim);
  // Prepared before the kill, so that a statement and a transaction are still open when the
  // connection breaks and their cleanup is part of what is tested.
  Statement q(tr, "SELECT 1 FROM RDB$DATABASE");
  Attachment admin = db.connect();
  ASSERT_EQ(admin.autocommit("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :id", {{"id", id}}), 1u);

  expect_lost([&] {
    q.execute();
    q.fetch();
  });
  EXPECT_FALSE(victim.connected());
  // Closed before the statement, the transaction and the attachment go, so
  // none of them can wait for an answer.
  EXPECT_TRUE(eventually([&] { return proxy.clients_closed() == 1; }));
}

TEST(FbLimits, ASlowStatementIsCancelledOnTheServerAndTheConnectionStays) {
  TestDb db;
  // A short deadline with a long grace separates the two limits: the statement is to be cancelled
  // after a second, while the server has ample time to confirm it. Were the grace as short, a slow
  // confirmation could end the connection instead.
  Attachment a(fb_client(), db.database(), testing::fb_user(), fb_password(), {.deadline = 1s, .grace = 60s});
  try {
    // Four crossed copies of RDB$FIELDS give the fourth power of its row count, far more than can
    // be counted within the deadline. It needs no tables or data of its own.
    single_int(a,
               "SELECT COUNT(*) FROM RDB$FIELDS f1 CROSS JOIN RDB$FIELDS f2 CROSS JOIN RDB$FIELDS f3 "
               "CROSS JOIN RDB$FIELDS f4");
    ADD_FAILURE() << "the statement ran to its end";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), kCancelled) << e.what();
  }
  EXPECT_TRUE(a.connected());
  EXPECT_EQ(single_int(a, "SELECT 1 FROM RDB$DATABASE"), 1);
}

TEST(FbLimits, CutEndsACallInFlightFromAnotherThread) {
  TestDb db;
  testing::TcpProxy proxy(kServerPort);
  Attachment a = through(proxy, db);  // no limits of its own
  EXPECT_EQ(single_int(a, "SELECT 1 FROM RDB$DATABASE"), 1);
  Attachment idle = through(proxy, db);
  idle.cut();  // no call in flight: nothing happens
  EXPECT_EQ(single_int(idle, "SELECT 1 FROM RDB$DATABASE"), 1);

  proxy.stall();
  // The count before the call tells when its request has gone out. Waiting for that matters: a
  // cut() made before the call is in flight does nothing, as the idle attachment shows, and the
  // call would then wait on the stalled proxy without end.
  const uint64_t before = proxy.bytes_from_clients();
  auto call = std::async(std::launch::async, [&] { single_int(a, "SELECT 2 FROM RDB$DATABASE"); });
  ASSERT_TRUE(eventually([&] { return proxy.bytes_from_clients() > before; })) << "the request left";
  a.cut();
  // get() rethrows in this thread whatever the call threw in its own, which lets expect_lost()
  // examine it.
  expect_lost([&] { call.get(); });
  EXPECT_FALSE(a.connected());
  // Traffic has to flow again before the idle attachment can be tried. Its success shows that
  // cutting one connection leaves another through the same proxy alone.
  proxy.resume();
  EXPECT_EQ(single_int(idle, "SELECT 1 FROM RDB$DATABASE"), 1);
}

TEST(FbLimits, AConnectWithoutAnAnswerGivesUp) {
  TestDb db;
  testing::TcpProxy proxy(kServerPort);
  proxy.stall();
  // The limit covers connecting, so the failure comes from the constructor. The second attempt
  // uses the same limit after traffic resumes, which shows that one second is enough when the
  // server answers.
  EXPECT_THROW(through(proxy, db, {.connect = 1s}), DbError);
  proxy.resume();
  Attachment a = through(proxy, db, {.connect = 1s});
  EXPECT_EQ(single_int(a, "SELECT 1 FROM RDB$DATABASE"), 1);
}

// ---- texts longer than their parameter ----

constexpr int64_t kTooLong = 335544321;  // the server's code for a text too long for its column

std::string repeated(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A text goes to the server with a 16-bit length: one of 65539 bytes once
// reached it as 3 bytes and was stored cut short. Every text too long for its
// parameter is refused before a byte of the statement leaves, so the text
// BLOB set beside it is never written either.
TEST(FbTextLimits, ATextLongerThanItsParameterIsRefusedBeforeAnythingIsSent) {
  TestDb db;
  db.connect().autocommit("CREATE TABLE T (K INTEGER, I INTEGER, V VARCHAR(40), C CHAR(5), TB BLOB SUB_TYPE 1)");
  testing::TcpProxy proxy(kServerPort);
  Attachment a = through(proxy, db);
  // 65539 bytes, whose low 16 bits are 3: a length cut to 16 bits would look like a short text
  // that fits the column.
  const std::string wraps(65536 + 3, 'x');
  struct Case {
    const char* column;
    DbValue value;
  };
  const Case cases[] = {
      {"V", wraps},
      {"V", Blob{wraps}},                                 // binary bytes alike
      {"V", "x" + std::string(70000, ' ') + "x"},         // blanks inside count
      {"V", std::string(161, 'v')},                       // VARCHAR(40): 160 bytes of UTF-8
      {"C", std::string(21, 'c')},                        // CHAR(5): 20
      {"C", repeated("Я", 11)},                           // 22 bytes: "Я" is 2 of UTF-8
      {"I", std::string(40000, '1')},                     // not text: the longest VARCHAR
  };
  HookRecorder hook;
  for (const auto& c : cases) {
    Transaction tr(a);
    // Puts the BLOB first, so it has position 0 and the value under test has position 1. That is
    // the number the message must carry, next to the name.
    Statement q(tr, std::string("INSERT INTO T (K, TB, ") + c.column + ") VALUES (1, :tb, :value)");
    q.set("tb", "a text BLOB, written only when everything fits").set("value", c.value);
    // Read after the statement is built and its parameters are set, since preparing talks to the
    // server too. What is compared is the traffic of execute() alone.
    const uint64_t sent = proxy.bytes_from_clients();
    try {
      q.execute();
      ADD_FAILURE() << c.column << ": the statement went through";
    } catch (const DbError& e) {
      EXPECT_EQ(e.code(), kTooLong) << c.column;
      EXPECT_THAT(e.what(), ::testing::HasSubstr("parameter 1 (:value)")) << c.column;
    }
    EXPECT_EQ(proxy.bytes_from_clients(), sent) << c.column;
    // Committed rather than rolled back, so that anything a refused statement had written would
    // show in the count of rows after the loop.
    tr.commit();
  }
  // The refusal is made on the client's side, yet it takes the same road as a server error: each
  // case reaches the hook once, with the code the server would use.
  EXPECT_EQ(hook.codes(), std::vector<int64_t>(std::size(cases), kTooLong));
  EXPECT_EQ(single_int(a, "SELECT COUNT(*) FROM T"), 0);

  // By position the message names the position.
  {
    Transaction tr(a);
    Statement q(tr, "INSERT INTO T (K, V) VALUES (?, ?)");
    q.set(0, 2).set(1, wraps);
    try {
      q.execute();
      ADD_FAILURE() << "the statement went through";
    } catch (const DbError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("parameter 1 is 65539 bytes long"));
    }
  }

  // What fits goes through whole; blanks past the end are dropped as the
  // server drops them.
  a.autocommit("INSERT INTO T (K, V, C, I) VALUES (3, :v, :c, :i)",
               {{"v", std::string(40, 'v')}, {"c", "Яa" + std::string(70000, ' ')}, {"i", " 42" + std::string(40000, ' ')}});
  // Only blanks lie beyond the 40th character, so the value is accepted. The column keeps the
  // three letters and 37 of the blanks, which makes its full 40 characters.
  a.autocommit("INSERT INTO T (K, V) VALUES (4, :v)", {{"v", "abc" + std::string(70000, ' ')}});
  Transaction tr(a);
  Statement q(tr, "SELECT V, C, I FROM T ORDER BY K");
  q.execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_text("v"), std::string(40, 'v'));
  EXPECT_EQ(q.get_text("c"), "Яa   ");
  EXPECT_EQ(q.get_int64("i"), 42);
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_text("v"), "abc" + std::string(37, ' '));
  EXPECT_FALSE(q.fetch());
}

TEST(FbDatabase, CreatesAndDrops) {
  TestDb db;  // provides a folder the server can write
  const std::string file = (db.folder() / "SECOND.FDB").string();
  Attachment made = Attachment::create_database(fb_client(), "localhost:" + file, testing::fb_user(), fb_password());
  // The file is looked up directly on disk, so this test needs the server on the same machine and
  // a folder that both can reach.
  ASSERT_TRUE(std::filesystem::exists(file));
  {
    Transaction tr(made);
    Statement q(tr, "SELECT RDB$CHARACTER_SET_NAME, (SELECT MON$SQL_DIALECT FROM MON$DATABASE) FROM RDB$DATABASE");
    q.execute();
    ASSERT_TRUE(q.fetch());
    // The system column is padded with blanks, hence the pattern with trailing spaces instead of a
    // plain comparison.
    EXPECT_THAT(q.get_text(0), MatchesRegex("WIN1251 *"));
    EXPECT_EQ(q.get_int64(1), 3);
  }
  // Creating a database over an existing file has to fail and leave the file alone. The first
  // attachment goes on and drops the database itself.
  EXPECT_THROW(Attachment::create_database(fb_client(), "localhost:" + file, testing::fb_user(), fb_password()),
               DbError);
  made.drop_database();
  EXPECT_FALSE(made.connected());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(FbService, ReportsTheServerVersion) {
  ServiceManager local(fb_client(), "localhost", testing::fb_user(), fb_password());
  // Expects two capital letters for the platform, then a version starting with 3, so the test is
  // tied to that major version of the server.
  EXPECT_THAT(local.server_version(), MatchesRegex("[A-Z][A-Z]-V3\\.[0-9.]+ .*"));
  // The login is checked in the constructor: a ServiceManager that exists has already been
  // accepted by the server.
  EXPECT_THROW(ServiceManager(fb_client(), "localhost", testing::fb_user(), fb_password() + "-wrong"), DbError);
}

// A user sets their own password through the services interface; the new
// one goes as it is, quotes and all, and the old one no longer lets them in.
// The server refuses a user's change of another user's password, and says so.
TEST(FbService, SetsAUsersPasswordAndReportsARefusal) {
  testing::TestDb db;
  testing::FbThrowawayUser user(db.database(), "first-pw");
  testing::FbThrowawayUser other(db.database(), "other-pw");
  const std::string next = "n'e\"w;--pw";
  {
    // Logs in as the user, not as the administrator, because the change must work with that user's
    // own rights. The block ends this session before the new password is tried.
    ServiceManager svc(fb_client(), "localhost", user.name(), "first-pw");
    svc.set_user_password(user.name(), next);
  }
  EXPECT_TRUE(user.logs_in_with(next));
  EXPECT_FALSE(user.logs_in_with("first-pw"));
  // A fresh session with the new password. It also makes sure that the refusal below concerns the
  // other user's account and not this login.
  ServiceManager svc(fb_client(), "localhost", user.name(), next);
  EXPECT_THROW(svc.set_user_password(other.name(), "taken-over"), DbError);
  EXPECT_TRUE(other.logs_in_with("other-pw"));
  EXPECT_FALSE(other.logs_in_with("taken-over"));
}

// The count covers every database of the server, which other programs use
// at the same time: ours are among them.
TEST(FbService, CountsTheServersAttachments) {
  testing::TestDb db;
  ServiceManager svc(fb_client(), "localhost", testing::fb_user(), fb_password());
  Attachment first = db.connect();
  Attachment second = db.connect();
  EXPECT_GE(svc.attachments(), 2u);
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

TEST(FbMonitor, SeesTransactionsStartAndEnd) {
  testing::TestDb tdb;
  Attachment db = tdb.connect();
  std::vector<std::string> events;
  std::mutex m;
  // The callback refers to locals of this test, so it must be taken off before they go out of
  // scope; the call with an empty function below does that.
  set_db_monitor([&](std::string_view e) {
    std::lock_guard lock(m);
    events.emplace_back(e);
  });
  db.autocommit("CREATE TABLE T (A INTEGER)");
  {
    Transaction tr(db);
    Statement(tr, "INSERT INTO T VALUES (1)").execute();
  }  // not committed: rolled back
  set_db_monitor({});
  db.autocommit("INSERT INTO T VALUES (2)");  // no longer seen
  // Autocommit shows up as a start and a commit, the abandoned transaction as a start and a
  // rollback. The statements themselves leave no entry, and the order is that of the calls.
  EXPECT_EQ(events, (std::vector<std::string>{"[Start transaction]\r\n", "[Commit]\r\n",
                                              "[Start transaction]\r\n", "[Rollback]\r\n"}));
}

}  // namespace
}  // namespace orvalis
