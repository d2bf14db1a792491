/*
 * Looks up terminal credentials in a Firebird test database and checks both the answer text and
 * the tables, indexes and trigger that appear on the way. A TerminalTables object remembers for
 * each family whether its tables were checked: the first lookup checks and creates them, later
 * ones go straight to the query. Tests therefore run a throwaway lookup before they insert rows,
 * and use a second object to act as a later run. Failures are provoked with a killed attachment
 * and with connections that are not open yet.
 */
#include "core/terminal_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/db_connections.h"
#include "core/logs.h"
#include "fb_test_db.h"

namespace orvalis {
namespace {

using testing::TestDb;
using ::testing::ElementsAre;

// Opens its own transaction on each call, so it sees what earlier lookups have committed. Firebird
// stores unquoted names in upper case, so `name` must be upper case too.
bool relation_exists(Attachment& db, const std::string& name) {
  Transaction tr(db);
  Statement q(tr, "SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :n");
  q.set("n", name);
  q.execute();
  return q.fetch();
}

// The indexes of `table`, each name followed by " unique" when it is one.
std::vector<std::string> indexes(Attachment& db, const std::string& table) {
  Transaction tr(db);
  // The inner TRIM removes the padding of the system name column so that the suffix follows it
  // directly; the outer one drops blanks left at the end. A null unique flag takes the empty
  // branch. The ORDER BY gives ElementsAre a fixed order.
  Statement q(tr,
              "SELECT TRIM(TRIM(RDB$INDEX_NAME) || IIF(RDB$UNIQUE_FLAG = 1, ' unique', '')) FROM RDB$INDICES "
              "WHERE RDB$RELATION_NAME = :t ORDER BY RDB$INDEX_NAME");
  q.set("t", table);
  q.execute();
  std::vector<std::string> out;
  while (q.fetch()) out.push_back(q.get_text(0));
  return out;
}

// The table name cannot be a bound parameter, so the prefix is joined into the SQL text while the
// values are bound. Port and sn are DbValue so that a test can pass nullptr and store NULL.
void add_terminal(Attachment& db, const std::string& prefix, const char* ip, DbValue port,
                  const char* login, const char* pass, DbValue sn) {
  db.autocommit("INSERT INTO " + prefix + "_BIO_DVS (IP, PORT, LOGIN, PASS, SN, DVS) VALUES (:ip, :port, :login, :pass, :sn, '001122334455')",
                {{"ip", ip}, {"port", port}, {"login", login}, {"pass", pass}, {"sn", sn}});
}

class TerminalTablesTest : public ::testing::Test {
 protected:
  // Declared before the attachment, so it is destroyed after it and the database outlives its
  // connection.
  TestDb test_db;
  Attachment db = test_db.connect();
  TerminalTables tables;
};

TEST_F(TerminalTablesTest, FirstLookupCreatesTheFamilyTables) {
  struct Case {
    TerminalFamily family;
    std::string prefix;
    std::string answer;
    bool fingers;
  };
  // Hikvision and Tank announce that they created their tables; Dahua and Uface create them
  // silently and answer as if the terminal were unknown. Tank has no fingers table.
  const Case cases[] = {
      {TerminalFamily::hikvision, "HIKVISION", "create hikvision tables", true},
      {TerminalFamily::tank, "TANK", "create tank tables", false},
      {TerminalFamily::dahua, "DAHUA", "", true},
      {TerminalFamily::uface, "UFACE", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string p = c.prefix;
    EXPECT_EQ(tables.lookup(db, c.family, "10.0.0.1", 80), c.answer);
    EXPECT_THAT(indexes(db, p + "_BIO_DVS"), ElementsAre(p + "_BIO_DVS_IDX1"));
    EXPECT_THAT(indexes(db, p + "_FACES"), ElementsAre(p + "_FACES_IDX1 unique"));
    EXPECT_EQ(relation_exists(db, p + "_FINGERS"), c.fingers);
    if (c.fingers) {
      EXPECT_THAT(indexes(db, p + "_FINGERS"), ElementsAre(p + "_FINGERS_IDX1"));
    }
    // Checked for this run: the next call only looks up.
    EXPECT_EQ(tables.lookup(db, c.family, "10.0.0.1", 80), "");
  }
  // The Dahua service tables come with the first lookup of a later run.
  EXPECT_FALSE(relation_exists(db, "DAHUA_LOGS"));
  EXPECT_FALSE(relation_exists(db, "DAHUA_AUTOSYNC"));
}

TEST_F(TerminalTablesTest, AnswersTheStoredCredentials) {
  // The inserts below need the tables, and the first lookup of each family creates them.
  for (auto f : {TerminalFamily::hikvision, TerminalFamily::tank, TerminalFamily::dahua, TerminalFamily::uface}) {
    (void)tables.lookup(db, f, "", 0);
  }
  add_terminal(db, "HIKVISION", "10.0.0.5", 8000, "admin", "h1", "HSN");
  add_terminal(db, "TANK", "10.0.0.6", 80, "", "t1", nullptr);
  add_terminal(db, "DAHUA", "10.0.0.7", 37777, "dadmin", "d1", "DSN7");
  add_terminal(db, "DAHUA", "10.0.0.8", 37777, "dadmin", "d2", nullptr);
  add_terminal(db, "UFACE", "10.0.0.9", 8090, "uadmin", "u1", nullptr);
  add_terminal(db, "UFACE", "10.0.0.10", nullptr, "uadmin", "u2", nullptr);

  struct Case {
    TerminalFamily family;
    const char* ip;
    uint16_t port;
    std::string want;
  };
  // An answer is login, password and stored port joined by CRLF. Dahua adds the serial number as a
  // fourth line, left empty when it is NULL, while the HSN stored for Hikvision does not appear.
  // Uface ignores the port it is asked for: asked with 1, it answers the stored 8090, and a NULL
  // port leaves the last line empty.
  const Case cases[] = {
      {TerminalFamily::hikvision, "10.0.0.5", 8000, "admin\r\nh1\r\n8000"},
      {TerminalFamily::hikvision, "10.0.0.5", 8001, ""},
      {TerminalFamily::hikvision, "10.0.0.6", 8000, ""},
      {TerminalFamily::tank, "10.0.0.6", 80, "\r\nt1\r\n80"},  // empty login: still three lines
      {TerminalFamily::dahua, "10.0.0.7", 37777, "dadmin\r\nd1\r\n37777\r\nDSN7"},
      {TerminalFamily::dahua, "10.0.0.8", 37777, "dadmin\r\nd2\r\n37777\r\n"},
      {TerminalFamily::dahua, "10.0.0.7", 80, ""},
      {TerminalFamily::uface, "10.0.0.9", 1, "uadmin\r\nu1\r\n8090"},  // by address alone
      {TerminalFamily::uface, "10.0.0.10", 0, "uadmin\r\nu2\r\n"},
      {TerminalFamily::uface, "10.0.0.5", 8000, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tables.lookup(db, c.family, c.ip, c.port), c.want) << c.ip << ":" << c.port;
  }
}

TEST_F(TerminalTablesTest, NextRunFindsTablesAndLooksUpAtOnce) {
  (void)tables.lookup(db, TerminalFamily::tank, "", 0);
  (void)tables.lookup(db, TerminalFamily::dahua, "", 0);
  add_terminal(db, "TANK", "10.0.0.6", 80, "tadmin", "t1", nullptr);
  add_terminal(db, "DAHUA", "10.0.0.7", 37777, "dadmin", "d1", "DSN7");

  // A new object has no memory of checked families, but the tables exist, so Tank's first lookup
  // now answers credentials instead of "create tank tables".
  TerminalTables next_run;
  EXPECT_EQ(next_run.lookup(db, TerminalFamily::tank, "10.0.0.6", 80), "tadmin\r\nt1\r\n80");
  EXPECT_EQ(next_run.lookup(db, TerminalFamily::dahua, "10.0.0.7", 37777), "dadmin\r\nd1\r\n37777\r\nDSN7");
  EXPECT_THAT(indexes(db, "DAHUA_LOGS"), ElementsAre("DAHUA_LOGS_IDX1"));
  // The trigger numbers the rows from the sequence.
  db.autocommit("INSERT INTO DAHUA_AUTOSYNC (UID, UTYPE) VALUES (5, 1)");
  // Started after the insert was committed, so the new row is visible to it.
  Transaction tr(db);
  Statement q(tr, "SELECT ID FROM DAHUA_AUTOSYNC");
  q.execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_int64(0), 1);
}

TEST_F(TerminalTablesTest, FailedQueriesAndCheckAgain) {
  Attachment victim = test_db.connect();
  {
    Transaction tr(victim);
    Statement q(tr, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    q.execute();
    ASSERT_TRUE(q.fetch());
    // Deleting a row of MON$ATTACHMENTS makes Firebird end that connection; the count of 1 shows
    // that the victim was found. The statement and transaction of this block are then destroyed on
    // a dead connection.
    ASSERT_EQ(db.autocommit("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :id", {{"id", q.get_int64(0)}}), 1u);
  }
  struct Case {
    TerminalFamily family;
    std::string on_failure;
  };
  // Hikvision and Tank report a failure in words; for Dahua and Uface it looks the same as an
  // unknown terminal.
  const Case cases[] = {
      {TerminalFamily::hikvision, "database error"},
      {TerminalFamily::tank, "database error"},
      {TerminalFamily::dahua, ""},
      {TerminalFamily::uface, ""},
  };
  // The check fails on a dead connection; the family stays unchecked.
  for (const auto& c : cases) EXPECT_EQ(tables.lookup(victim, c.family, "10.0.0.1", 80), c.on_failure);
  // Creation here shows that the failed attempt did not mark the family as checked. Otherwise this
  // call would query a table that does not exist.
  EXPECT_EQ(tables.lookup(db, TerminalFamily::hikvision, "10.0.0.1", 80), "create hikvision tables");
  // Hikvision and Uface are now checked, so the loop at the end reaches their query; Tank and
  // Dahua still fail in the check itself.
  EXPECT_EQ(tables.lookup(db, TerminalFamily::uface, "10.0.0.1", 80), "");
  EXPECT_TRUE(relation_exists(db, "UFACE_BIO_DVS"));
  // The lookup itself fails once the family is checked.
  for (const auto& c : cases) EXPECT_EQ(tables.lookup(victim, c.family, "10.0.0.1", 80), c.on_failure);
}

TEST_F(TerminalTablesTest, LostMainConnectionAnswersAsAFailedQuery) {
  testing::TestDb gbase;
  std::string folder = (test_db.folder() / "logs").string();
  std::filesystem::create_directory(folder);
  Logs logs(folder, false, false);
  // The last argument ignores the function it is handed, so no delayed work runs during this test.
  DbConnections connections(testing::fb_client(),
                            {"", test_db.database(), gbase.database(), testing::fb_password()}, logs,
                            [](std::chrono::milliseconds, std::function<void()>) {});
  EXPECT_EQ(tables.lookup(connections, TerminalFamily::tank, "10.0.0.1", 80), "database error");  // not open
  EXPECT_EQ(tables.lookup(connections, TerminalFamily::dahua, "10.0.0.1", 80), "");
  ASSERT_EQ(connections.open().failed, DbConnections::OpenFailure::none);
  // The lookup before open() must have left Tank unchecked, or its tables would not be created
  // now.
  EXPECT_EQ(tables.lookup(connections, TerminalFamily::tank, "10.0.0.1", 80), "create tank tables");
}

TEST_F(TerminalTablesTest, ConcurrentFirstLookupsCreateOnce) {
  constexpr int kThreads = 4;
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The threads share `tables` but not a connection: each opens its own and writes only its
      // own slot of the presized vector.
      Attachment own = test_db.connect();
      answers[t] = tables.lookup(own, TerminalFamily::hikvision, "10.0.0.1", 80);
    });
  }
  for (auto& t : threads) t.join();
  // One of the four creates the tables. The other three find the family checked and answer empty,
  // because no terminal is stored.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "create hikvision tables"), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), ""), kThreads - 1);
}

}  // namespace
}  // namespace orvalis
