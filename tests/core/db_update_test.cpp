/*
 * Tests the SQL script splitter and runner, the creation of an installation's two databases, the
 * version comparison and the schema upgrade. A typical upgrade test builds a private Installation,
 * puts its databases into some earlier or odd state, runs db_update with the callbacks from
 * context(), and reads the result back over a new connection. The helpers at the top turn
 * Firebird's system tables into sets, strings and snapshots that compare directly. Counters, log
 * and switches live in the Installation, so they carry over from one start to the next within a
 * test. Connections a test opens itself are closed before db_update runs.
 */
#include "core/db_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/resources.h"
#include "core/sql_script.h"
#include "fb_test_db.h"

namespace orvalis {
namespace {

using testing::fb_client;
using testing::fb_password;
using testing::fb_user;
using testing::TestDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Binary mode hands over the bytes unchanged, line ends included. A file that cannot be opened
// gives an empty string, not an error.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::filesystem::path kResources = std::filesystem::path(ORV_SCRIPTS_DIR) / ".." / "server" / "resources";
const std::filesystem::path kFixtures = std::filesystem::path(ORV_FIXTURES_DIR) / "upgrade";

// ---- reading the databases ----

using Rows = testing::TextRows;

Rows rows(Attachment& db, std::string_view sql, const DbParams& params = {}) {
  return testing::text_rows(db, sql, params);
}

// Reads just the first column of the first row, so the query should be an aggregate or match a
// single row. The SQL text is printed when there is no row at all.
int64_t scalar(Attachment& db, std::string_view sql, const DbParams& params = {}) {
  Transaction tr(db);
  Statement q(tr, sql);
  for (const auto& p : params) q.set(p.name, p.value);
  q.execute();
  EXPECT_TRUE(q.fetch()) << sql;
  return q.get_int64(0);
}

// The first column of every row, as a set.
std::set<std::string> names(Attachment& db, std::string_view sql) {
  std::set<std::string> out;
  for (const auto& r : rows(db, sql)) out.insert(r[0]);
  return out;
}

// User objects may carry NULL or 0 in the system flag; a plain "= 0" would lose the NULL rows,
// hence the COALESCE. TRIM removes the blanks that pad system names, which would otherwise keep
// them from matching the literals in the tests.
std::set<std::string> user_tables(Attachment& db) {
  return names(db, "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0");
}

// "TABLE.COLUMN" of every column of the given tables.
std::set<std::string> columns_of(Attachment& db, const std::set<std::string>& tables) {
  std::set<std::string> out;
  for (const auto& r : rows(db, "SELECT TRIM(RDB$RELATION_NAME), TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS "
                                "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0")) {
    // Passing the tables from before the upgrade keeps the columns of newly made tables out of the
    // result, so a later comparison shows just the columns added to existing tables.
    if (tables.contains(r[0])) out.insert(r[0] + "." + r[1]);
  }
  return out;
}

std::set<std::string> user_indexes(Attachment& db) {
  return names(db, "SELECT TRIM(RDB$INDEX_NAME) FROM RDB$INDICES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0");
}

// set_difference needs sorted input, which std::set gives. The order of the arguments decides the
// meaning: minus(after, before) is what was added, minus(before, after) is what was removed.
template <class T>
std::set<T> minus(const std::set<T>& a, const std::set<T>& b) {
  std::set<T> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// A column's type as its DDL would write it.
std::string column_type(Attachment& db, const std::string& table, const std::string& column) {
  // Scale goes through COALESCE so that std::stoi below gets a number. The computed source and the
  // default source are left as they are, because for them a NULL, which arrives as the text
  // "<null>", is the answer looked for.
  const Rows r = rows(db,
                      "SELECT f.RDB$FIELD_TYPE, COALESCE(f.RDB$FIELD_SUB_TYPE, 0), COALESCE(f.RDB$CHARACTER_LENGTH, 0), "
                      "COALESCE(f.RDB$FIELD_SCALE, 0), COALESCE(f.RDB$FIELD_PRECISION, 0), "
                      "f.RDB$COMPUTED_SOURCE, rf.RDB$DEFAULT_SOURCE "
                      "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
                      "WHERE rf.RDB$RELATION_NAME = :t AND rf.RDB$FIELD_NAME = :c",
                      {{"t", table}, {"c", column}});
  if (r.size() != 1) return "<missing>";
  const auto& f = r[0];
  // Must come before the type tests: a computed column has a stored type as well and would
  // otherwise be reported as an ordinary one.
  if (f[5] != "<null>") return "COMPUTED";
  const int type = std::stoi(f[0]);
  const int scale = std::stoi(f[3]);
  std::string text;
  // Firebird stores a DECIMAL as an integer type with a negative scale, so the scale has to be
  // looked at before the type codes. FB_USR.BALANCE with scale -2 and precision 8 becomes
  // DECIMAL(8,2); with the tests swapped it would come out as an integer. A NUMERIC column with
  // decimals reads as DECIMAL here too.
  if (scale < 0) {
    text = "DECIMAL(" + f[4] + "," + std::to_string(-scale) + ")";
  } else if (type == 7) {
    text = "SMALLINT";
  } else if (type == 8) {
    text = "INTEGER";
  } else if (type == 16) {
    text = "BIGINT";
  } else if (type == 12) {
    text = "DATE";
  } else if (type == 35) {
    text = "TIMESTAMP";
  } else if (type == 37) {
    text = "VARCHAR(" + f[2] + ")";
  } else if (type == 261) {
    text = "BLOB SUB_TYPE " + f[1];
  } else {
    text = "type " + f[0];
  }
  // The stored default source already contains the keyword, so adding a blank is enough to get
  // "SMALLINT DEFAULT 1".
  if (f[6] != "<null>") text += " " + f[6];
  return text;
}

// An index as its DDL would describe it: "UNIQUE DESCENDING TABLE(A,B)".
std::string index_shape(Attachment& db, const std::string& index) {
  const Rows i = rows(db,
                      "SELECT TRIM(RDB$RELATION_NAME), COALESCE(RDB$UNIQUE_FLAG, 0), COALESCE(RDB$INDEX_TYPE, 0), "
                      "COALESCE(RDB$INDEX_INACTIVE, 0) FROM RDB$INDICES WHERE RDB$INDEX_NAME = :i",
                      {{"i", index}});
  // A marker instead of a failure lets tests assert that an index was dropped or could not be
  // made.
  if (i.size() != 1) return "<missing>";
  std::string text;
  if (i[0][1] == "1") text += "UNIQUE ";
  if (i[0][2] == "1") text += "DESCENDING ";
  if (i[0][3] == "1") text += "INACTIVE ";
  text += i[0][0] + "(";
  // Ordered by position, because the order of the columns is part of an index's identity:
  // FB_KEY_H(ID,USR) must not equal FB_KEY_H(USR,ID).
  const Rows segs = rows(db,
                         "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$INDEX_SEGMENTS WHERE RDB$INDEX_NAME = :i "
                         "ORDER BY RDB$FIELD_POSITION",
                         {{"i", index}});
  for (size_t k = 0; k < segs.size(); ++k) text += (k ? "," : "") + segs[k][0];
  return text + ")";
}

// Everything the upgrade could change in the schema, one sorted line per item.
// Internal ids are in: a table dropped and made again shows.
std::vector<std::string> schema_snapshot(Attachment& db) {
  // Each query begins with a literal naming the kind of item, so lines from different queries
  // cannot be taken for one another after sorting. The values are mostly raw, with NULL and 0 kept
  // apart, since the purpose is to notice a difference and not to describe a type.
  static constexpr const char* queries[] = {
      "SELECT 'relation', TRIM(RDB$RELATION_NAME), RDB$RELATION_ID FROM RDB$RELATIONS "
      "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'field', TRIM(rf.RDB$RELATION_NAME), TRIM(rf.RDB$FIELD_NAME), rf.RDB$FIELD_POSITION, "
      "TRIM(rf.RDB$FIELD_SOURCE), f.RDB$FIELD_TYPE, f.RDB$FIELD_SUB_TYPE, f.RDB$FIELD_LENGTH, f.RDB$FIELD_SCALE, "
      "f.RDB$FIELD_PRECISION, rf.RDB$NULL_FLAG, rf.RDB$DEFAULT_SOURCE, f.RDB$COMPUTED_SOURCE "
      "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
      "WHERE COALESCE(rf.RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'index', TRIM(RDB$INDEX_NAME), TRIM(RDB$RELATION_NAME), RDB$INDEX_ID, RDB$UNIQUE_FLAG, "
      "RDB$INDEX_TYPE, RDB$INDEX_INACTIVE FROM RDB$INDICES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'segment', TRIM(s.RDB$INDEX_NAME), s.RDB$FIELD_POSITION, TRIM(s.RDB$FIELD_NAME) "
      "FROM RDB$INDEX_SEGMENTS s JOIN RDB$INDICES i ON i.RDB$INDEX_NAME = s.RDB$INDEX_NAME "
      "WHERE COALESCE(i.RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'trigger', TRIM(RDB$TRIGGER_NAME), TRIM(RDB$RELATION_NAME), RDB$TRIGGER_TYPE, "
      "RDB$TRIGGER_SEQUENCE, RDB$TRIGGER_INACTIVE, RDB$TRIGGER_SOURCE FROM RDB$TRIGGERS "
      "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
  };
  std::vector<std::string> out;
  for (const char* sql : queries) {
    for (const auto& r : rows(db, sql)) {
      std::string line;
      // The separator keeps neighbouring values apart: "AB" and "C" give "AB|C|", which differs
      // from "A|BC|".
      for (const auto& v : r) line += v + "|";
      out.push_back(line);
    }
  }
  // The queries have no ORDER BY, so the same schema may come back in a different row order.
  // Sorting makes a plain comparison of two snapshots valid.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- an installation of its own for one test ----

// Both databases of a new installation, made by the creation scripts in a
// fresh folder that the database server can write, dropped afterwards.
class Installation {
 public:
  // The localhost prefix sends requests through the database server, so it is the server that
  // writes the files and needs access to the folder. folder_ is built from dir_, so dir_ must stay
  // declared before it.
  Installation() : dir_(testing::make_server_writable_dir()), folder_("localhost:" + dir_.string()) {
    create_installation_databases(fb_client(), folder_, kResources / "sql", fb_user(), fb_password());
  }

  // Firebird does not drop a database that others are still connected to. A test therefore
  // declares its Installation before its connections, and the reverse order of destruction closes
  // them first. Each drop has a try block of its own, so a database that is missing or broken
  // neither throws out of the destructor nor keeps the other one from being dropped.
  ~Installation() {
    for (const std::string& name : {main_database_name(folder_), second_database_name(folder_)}) {
      try {
        Attachment(fb_client(), name, fb_user(), fb_password()).drop_database();
      } catch (...) {
      }
    }
    // The overload with an error code reports a failure there instead of throwing, so a folder
    // that cannot be removed does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The callbacks from context() hold this and the address of connect_lock, so the object must
  // stay where it is. With copying deleted there is no implicit move either.
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Opens a new connection at each call, and the caller owns it. To see what db_update left
  // behind, tests call this again after the run.
  Attachment main() const { return Attachment(fb_client(), main_database_name(folder_), fb_user(), fb_password()); }
  Attachment second() const {
    return Attachment(fb_client(), second_database_name(folder_), fb_user(), fb_password());
  }

  // What the service would hand the upgrade; the small car list unless a test
  // sets another.
  DbUpdateContext context() {
    DbUpdateContext ctx;
    // The counters are not reset between starts, so a test with several starts compares the total.
    ctx.make_db1 = [this] {
      ++db1_calls;
      return std::make_unique<Attachment>(main());
    };
    ctx.make_db2 = [this] {
      ++db2_calls;
      return std::make_unique<Attachment>(second());
    };
    ctx.db_connect_lock = &connect_lock;
    // Reads the field when the upgrade asks for it, not when the context is built.
    ctx.full_ssl_off = [this] { return full_ssl_off; };
    ctx.car_list = small_car_list;
    ctx.log = [this](const std::string& line) { log.push_back(line); };
    return ctx;
  }

  const std::string small_car_list = read_bytes(kFixtures / "cars_small.txt");
  int db1_calls = 0;
  int db2_calls = 0;
  int32_t full_ssl_off = 0;
  std::vector<std::string> log;
  std::mutex connect_lock;

 private:
  std::filesystem::path dir_;
  std::string folder_;
};

// ---- scripts ----

TEST(SqlScript, SplitsStatementsAsIsqlDoes) {
  struct Case {
    std::string script;
    std::vector<ScriptStatement> statements;
  };
  const Case cases[] = {
      {"CREATE TABLE A (X INT);\nCREATE TABLE B (Y INT);\n",
       {{"CREATE TABLE A (X INT)", 1}, {"CREATE TABLE B (Y INT)", 2}}},
      {"-- a comment; with a terminator\n\nCOMMIT;", {{"COMMIT", 3}}},
      {"INSERT INTO A VALUES ('x;y', 'it''s -- no comment');",
       {{"INSERT INTO A VALUES ('x;y', 'it''s -- no comment')", 1}}},
      {"SELECT \"a;b\" FROM T; -- trailing\n", {{"SELECT \"a;b\" FROM T", 1}}},
      {"SELECT 1 /* ; it's\n */ FROM T;", {{"SELECT 1   FROM T", 1}}},
      {"SET TERM ^ ;\nCREATE TRIGGER T FOR A AS\nBEGIN\n  X = 1;\nEND^\nSET TERM ; ^\nCOMMIT;",
       {{"CREATE TRIGGER T FOR A AS\nBEGIN\n  X = 1;\nEND", 2}, {"COMMIT", 7}}},
      {"set term !! ;\nA!!B !!set term ; !!\nC;", {{"A", 2}, {"B", 2}, {"C", 3}}},
      {";;\n  ;", {}},
      {"SELECT 'one\ntwo' FROM T;\nX;", {{"SELECT 'one\ntwo' FROM T", 1}, {"X", 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_sql_script(c.script), c.statements) << c.script;
  }
}

TEST(SqlScript, RefusesAScriptThatEndsMidway) {
  // Each script leaves something open at its end: a statement without its terminator, a quote, a
  // block comment, a trigger still waiting for "^", or a SET TERM that names no new terminator.
  for (const char* script : {"CREATE TABLE A (X INT)", "SELECT 'open;", "SELECT 1 /* open;",
                             "SET TERM ^ ;\nCREATE TRIGGER T AS BEGIN END;\n", "SET TERM;"}) {
    EXPECT_THROW(split_sql_script(script), SqlScriptError) << script;
  }
}

TEST(SqlScript, CommitsStatementByStatementAndNamesTheFailingLine) {
  TestDb tdb;
  Attachment db = tdb.connect();
  const std::string script =
      "CREATE TABLE A (X INTEGER);\n"
      "INSERT INTO A VALUES (1);\n"
      "COMMIT;\n"
      "INSERT INTO NOWHERE VALUES (2);\n"
      "INSERT INTO A VALUES (3);\n";
  try {
    run_sql_script(db, script);
    // Without this a script that wrongly succeeds would skip the catch block, and with it the
    // checks of the message.
    FAIL() << "the script ran through";
  } catch (const DbError& e) {
    EXPECT_THAT(e.what(), HasSubstr("script line 4: "));
    EXPECT_THAT(e.what(), HasSubstr("NOWHERE"));
  }
  EXPECT_EQ(rows(db, "SELECT X FROM A"), Rows{{"1"}});
}

TEST(SqlScript, InstallationNeedsBothScriptsBeforeItMakesAnything) {
  TestDb tdb;  // only for a folder the server can write
  const std::string folder = "localhost:" + tdb.folder().string();
  // The exception type matters: SqlScriptError and not DbError means the missing scripts were
  // noticed before any trouble with a database.
  EXPECT_THROW(create_installation_databases(fb_client(), folder, kFixtures / "no-such-folder", fb_user(),
                                             fb_password()),
               SqlScriptError);
  // The server runs on the same machine, so its files can be looked for under the plain path,
  // without the localhost prefix.
  EXPECT_FALSE(std::filesystem::exists(tdb.folder() / "CBASE.FDB"));
  EXPECT_FALSE(std::filesystem::exists(tdb.folder() / "GBASE.FDB"));
}

TEST(SqlScript, InstallationThatFailsHalfwayLeavesNoDatabaseBehind) {
  TestDb tdb;
  const std::string folder = "localhost:" + tdb.folder().string();
  // Here the failure comes from running a statement and arrives as DbError. A database may exist
  // by then, so the file checks below show that the creation removes what it had made.
  EXPECT_THROW(create_installation_databases(fb_client(), folder, kFixtures / "broken_sql", fb_user(), fb_password()),
               DbError);
  EXPECT_FALSE(std::filesystem::exists(tdb.folder() / "CBASE.FDB"));
  EXPECT_FALSE(std::filesystem::exists(tdb.folder() / "GBASE.FDB"));
}

// ---- server version ----

TEST(DbUpdateVersion, ComparesServerWithClientLibrary) {
  const std::string warning_259_3010 =
      "Используются различные версии сервера БД и библиотеки fbclient.dll\r\n"
      "Версия сервера БД: 2.5.9\r\n"
      "Версия fbclient.dll: 3.0.10";
  struct Case {
    std::string server;
    std::string client;
    FirebirdVersionInfo expected;
  };
  // A missing third number is filled in, so 2.1 reads as 2.1.0, while a part that is not a number,
  // as in 3.x.1, makes the whole version unknown. The warning needs two known versions that
  // differ, as 2.5.9 and 3.0.10 do. The too-old flag is set for the 2.1 rows but neither for 2.5.0
  // nor for 1.5.6, so it is not a plain "below 2.5".
  const Case cases[] = {
      {"3.0.11", "3.0.11", {"3.0.11", false, ""}},
      {"3.0.11", "", {"3.0.11", false, ""}},  // a library without a version record
      {"2.5.9", "3.0.10", {"2.5.9", false, warning_259_3010}},
      {"2.1.7", "2.1.7", {"2.1.7", true, ""}},
      {"2.1", "", {"2.1.0", true, ""}},
      {"2.5.0", "", {"2.5.0", false, ""}},
      {"1.5.6", "", {"1.5.6", false, ""}},
      {"0.9.1", "3.0.10", {"unknown", false, ""}},  // no major: stays unknown, so no warning
      {"", "3.0.10", {"unknown", false, ""}},       // not read
      {"WI-V3.0", "3.0.10", {"unknown", false, ""}},
      {"3.x.1", "3.0.10", {"unknown", false, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firebird_version_info(c.server, c.client), c.expected) << c.server << " / " << c.client;
  }
}

// ---- the upgrade ----

TEST(DbUpdate, SkippedWithoutMainConnection) {
  int db2_calls = 0;
  DbUpdateContext ctx;
  // A null main connection means there is nothing to upgrade and is no error: the default result
  // comes back and the second database is not asked for. A null second connection is treated
  // differently and ends in UpgradeError, as the last test shows.
  ctx.make_db1 = [] { return std::unique_ptr<Attachment>(); };
  ctx.make_db2 = [&] {
    ++db2_calls;
    return std::unique_ptr<Attachment>();
  };
  // Set so that a version comparison, if one were made, would have a library version to work with;
  // the result must still equal the default value.
  ctx.client_version = "3.0.11";
  FirebirdVersionInfo info;
  EXPECT_NO_THROW(info = db_update(ctx));
  EXPECT_EQ(info, FirebirdVersionInfo{});
  EXPECT_EQ(db2_calls, 0);
}

// Model counts of the car list, make 1 to 69.
constexpr int kModelsPerMake[] = {17, 24, 15, 18, 29, 2,  16, 64, 9,  21, 6,  24, 24, 24, 24, 24, 24, 3,
                                  7,  24, 24, 24, 30, 14, 18, 24, 3,  15, 1,  1,  25, 24, 34, 24, 2,  6,
                                  18, 15, 10, 24, 18, 11, 43, 9,  14, 3,  24, 26, 138, 34, 26, 1, 24, 31,
                                  25, 19, 2,  28, 14, 23, 4,  14, 27, 24, 27, 28, 24, 23, 14};

// The indexes the controller uploads select by.
const std::pair<std::string, std::string> kUploadIndexes[] = {
    {"FB_ODO2_KONT_IDX", "FB_ODO2(KONT)"},       {"FB_ODO2_OB_IDX", "FB_ODO2(OB)"},
    {"FB_TDG_TD_IDX", "FB_TDG(TD)"},             {"FB_TDG_USERID_IDX", "FB_TDG(USERID)"},
    {"FB_KEY_GUID_IDX", "FB_KEY(GUID)"},         {"FB_KEY_ODO_IDX", "FB_KEY(ODO)"},
    {"FB_GKEY_ODO_ODO_IDX", "FB_GKEY_ODO(ODO)"}, {"FB_GRA_ID_IDX", "FB_GRA(ID)"},
};

// Compares the schema before and after the first upgrade of a new installation, then runs a second
// start that must change nothing. The expected sets are exact, so a table, column or index newly
// added by the upgrade has to be entered here too, or the test fails.
TEST(DbUpdate, FreshInstallationGetsTheWholeSchemaOnceAndTheCarList) {
  Installation inst;
  std::set<std::string> tables_before, second_tables_before, indexes_before, second_indexes_before,
      columns_before;
  {
    // The block closes both connections before the upgrade starts altering the tables they have
    // looked at. The disconnect calls ahead of the second start do the same.
    Attachment db = inst.main();
    tables_before = user_tables(db);
    indexes_before = user_indexes(db);
    columns_before = columns_of(db, tables_before);
    Attachment db2 = inst.second();
    second_tables_before = user_tables(db2);
    second_indexes_before = user_indexes(db2);
  }

  DbUpdateContext ctx = inst.context();
  // The full list replaces the small fixture, because the makes and model counts checked below are
  // those of the full one.
  ctx.car_list = car_list_resource();
  const FirebirdVersionInfo info = db_update(ctx);
  EXPECT_EQ(inst.db1_calls, 1);
  EXPECT_EQ(inst.db2_calls, 1);
  EXPECT_THAT(inst.log, IsEmpty());

  Attachment db = inst.main();
  Attachment db2 = inst.second();

  // The server's own version, and no warning without a library version.
  EXPECT_EQ(info.FirebirdVersion,
            rows(db, "SELECT rdb$get_context('SYSTEM','ENGINE_VERSION') FROM rdb$database")[0][0]);
  EXPECT_FALSE(info.FirebirdTooOld);
  EXPECT_EQ(info.FirebirdVersionWarning, "");

  EXPECT_EQ(minus(user_tables(db), tables_before),
            (std::set<std::string>{"ABBYY_TMPLS", "FB_CARS", "FB_CARS_MAKE", "FB_CARS_MODELS", "FB_CARS_USR",
                                   "FB_DO", "FB_EVN_ARCH", "FB_FAL", "FB_GKEY_ODO", "FB_HST", "FB_INM",
                                   "FB_IPC", "FB_MIN", "FB_NTF", "FB_USR_DEL", "LINIA_CAMS", "LINIA_CDV",
                                   "PASSVIS_TMPLS", "SMARTEC_DVS", "SMARTEC_RDS", "SMARTEC_USR",
                                   "SMILART_SERVER", "SMILART_USRS", "TRASSIR_CAMS", "TRASSIR_CDV",
                                   "UNITRONIK", "UNITRONIK_LOGS", "Z_SMS_ASSISTENT"}));
  // Columns of the new tables are left out here; the type list below samples them instead.
  EXPECT_EQ(minus(columns_of(db, tables_before), columns_before),
            (std::set<std::string>{
                "FB_DVS.ASEC",      "FB_DVS.CFR_B2",     "FB_DVS.CFR_PORT", "FB_DVS.CFR_PORT2", "FB_DVS.CFR_TD",
                "FB_DVS.CFR_TD2",   "FB_DVS.CTR",        "FB_DVS.FALARM",   "FB_DVS.FLAG9",     "FB_DVS.GROUP_ID",
                "FB_DVS.HST_C",     "FB_DVS.HST_O",      "FB_DVS.HST_U",    "FB_DVS.KCAP",      "FB_DVS.LOGIN",
                "FB_DVS.MMACOFF",   "FB_DVS.NMODE",      "FB_DVS.PASSWORD", "FB_DVS.PORT",      "FB_DVS.REGKEY",
                "FB_DVS.RFID",      "FB_DVS.TDF",        "FB_DVS.TEMP_SENS", "FB_DVS.THR",      "FB_DVS.TPN",
                "FB_EML.AUTOTLS",   "FB_EML.FULLSSL",    "FB_EVN.EKEY",     "FB_EVN.EKEYH",     "FB_KEY.CID",
                "FB_KEY.DN",        "FB_KEY.EXTCODE",    "FB_KEY.FLAG5",    "FB_KEY.ID",        "FB_KEY.ODO",
                "FB_KEY_H.FLAG5",   "FB_KEY_H.ID",       "FB_POD.COLOR",    "FB_POD.FLAG1",     "FB_POD.SNAME",
                "FB_USR.BALANCE",   "FB_USR.CREATE_DATE", "FB_USR.DIST_ACT", "FB_USR.DIST_DAT", "FB_USR.DIST_DES",
                "FB_USR.EMAIL",     "FB_USR.PHONE",      "FB_UZP.U_DLIST",  "FB_UZP.U_DVSR",    "FB_UZP.U_KEY",
                "FB_UZP.U_SET3"}));
  EXPECT_EQ(minus(user_indexes(db), indexes_before),
            (std::set<std::string>{"FB_CARS_IDX1", "FB_CARS_MAKE_IDX1", "FB_CARS_MODELS_IDX1", "FB_EVN_IDX1",
                                   "FB_EVN_IDX3", "FB_GKEY_ODO_IDX1", "FB_KEY_H_IDX2", "FB_KEY_IDX2",
                                   "FB_UPD_IDX1", "FB_USR_DEL_IDX1",
                                   // for the controller uploads
                                   "FB_GKEY_ODO_ODO_IDX", "FB_GRA_ID_IDX", "FB_KEY_GUID_IDX", "FB_KEY_ODO_IDX",
                                   "FB_ODO2_KONT_IDX", "FB_ODO2_OB_IDX", "FB_TDG_TD_IDX", "FB_TDG_USERID_IDX"}));
  // The difference taken the other way round shows removals: exactly one index of the delivered
  // schema must be gone, and nothing else.
  EXPECT_EQ(minus(indexes_before, user_indexes(db)), std::set<std::string>{"FB_KEY_H_IDX1"});
  EXPECT_EQ(minus(user_tables(db2), second_tables_before),
            (std::set<std::string>{"CPH", "UDC", "UDC_DEL", "UPH_DEL"}));
  EXPECT_EQ(minus(user_indexes(db2), second_indexes_before), std::set<std::string>{"UPH_IDX1"});

  // A sample of shapes, one or more of each kind of statement.
  const std::pair<std::string, std::string> types[] = {
      {"FB_KEY.ID", "BIGINT"},
      {"FB_KEY.FLAG5", "SMALLINT"},
      {"FB_USR.BALANCE", "DECIMAL(8,2)"},
      {"FB_USR.CREATE_DATE", "TIMESTAMP"},
      {"FB_UZP.U_SET3", "BLOB SUB_TYPE 1"},
      {"FB_UZP.U_DVSR", "BLOB SUB_TYPE 0"},
      {"FB_UZP.U_DLIST", "VARCHAR(4096)"},
      {"FB_DVS.TEMP_SENS", "VARCHAR(64)"},
      {"FB_DVS.THR", "SMALLINT"},
      {"FB_DVS.KCAP", "INTEGER"},
      {"FB_EML.AUTOTLS", "SMALLINT DEFAULT 1"},
      {"FB_EML.FULLSSL", "SMALLINT DEFAULT 1"},
      {"FB_USR_DEL.PODRTXT", "VARCHAR(255)"},
      {"FB_USR_DEL.FIO", "COMPUTED"},
      {"FB_USR_DEL.CREATE_DATE", "TIMESTAMP"},
      {"TRASSIR_CAMS.SERVER", "VARCHAR(50)"},
      {"TRASSIR_CDV.CWTCA", "INTEGER"},
      {"LINIA_CDV.CWTC2", "INTEGER"},
      {"Z_SMS_ASSISTENT.SMPP", "VARCHAR(250)"},
      {"SMARTEC_RDS.OV9", "SMALLINT"},
      {"SMARTEC_USR.FPR", "VARCHAR(5000)"},
      {"FB_CARS.IDT", "DATE"},
      {"FB_CARS_MODELS.MAKE", "BIGINT"},
      {"FB_EVN.EKEYH", "VARCHAR(16)"},
      {"FB_EVN_ARCH.COMPLEATE", "INTEGER"},
  };
  for (const auto& [name, type] : types) {
    // Splits at the first dot: "FB_KEY.ID" gives table FB_KEY and column ID.
    const size_t dot = name.find('.');
    EXPECT_EQ(column_type(db, name.substr(0, dot), name.substr(dot + 1)), type) << name;
  }
  EXPECT_EQ(column_type(db2, "UDC", "DOCS"), "BLOB SUB_TYPE 0");

  // The archive copies whole rows: the key columns must come last.
  EXPECT_EQ(rows(db, "SELECT LIST(TRIM(RDB$FIELD_NAME), ',') FROM (SELECT RDB$FIELD_NAME FROM RDB$RELATION_FIELDS "
                     "WHERE RDB$RELATION_NAME = 'FB_EVN' ORDER BY RDB$FIELD_POSITION)")[0][0],
            "ID,DT,DVS,EVN,EVNH,UID,IDH,USR,EKEY,EKEYH");

  EXPECT_EQ(index_shape(db, "FB_EVN_IDX1"), "UNIQUE FB_EVN(ID)");
  EXPECT_EQ(index_shape(db, "FB_EVN_IDX3"), "FB_EVN(DT)");
  EXPECT_EQ(index_shape(db, "FB_KEY_H_IDX2"), "FB_KEY_H(ID,USR)");
  EXPECT_EQ(index_shape(db, "FB_USR_DEL_IDX1"), "FB_USR_DEL(ID)");
  EXPECT_EQ(index_shape(db, "FB_UPD_IDX1"), "FB_UPD(ID_UPD)");
  EXPECT_EQ(index_shape(db2, "UPH_IDX1"), "UPH(USERID)");
  for (const auto& [index, shape] : kUploadIndexes) EXPECT_EQ(index_shape(db, index), shape);

  // The trigger stamps new users.
  db.autocommit("INSERT INTO FB_USR (ID, LNAME) VALUES (7, 'X')");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM FB_USR WHERE ID = 7 AND CREATE_DATE IS NOT NULL"), 1);
  db.autocommit("DELETE FROM FB_USR");

  // The car list: makes 1..69 in list order, models 1..count within each make.
  EXPECT_EQ(rows(db, "SELECT COUNT(*), MIN(ID), MAX(ID), COUNT(DISTINCT ID) FROM FB_CARS_MAKE"),
            (Rows{{"69", "1", "69", "69"}}));
  EXPECT_EQ(rows(db, "SELECT ID, NAME FROM FB_CARS_MAKE WHERE ID IN (1, 49, 68, 69) ORDER BY ID"),
            (Rows{{"1", "Acura"}, {"49", "Mercedes-Benz"}, {"68", "ВАЗ"}, {"69", "ГАЗ"}}));
  Rows expected_models;
  // Entry m belongs to make m + 1. For the first entry, 17, the expected row is 1, 17, 1, 17, 17.
  // When count, highest id and number of distinct ids agree and the lowest id is 1, the ids run
  // from 1 to 17 without gap or repeat.
  for (size_t m = 0; m < std::size(kModelsPerMake); ++m) {
    const std::string n = std::to_string(kModelsPerMake[m]);
    expected_models.push_back({std::to_string(m + 1), n, "1", n, n});
  }
  EXPECT_EQ(rows(db, "SELECT MAKE, COUNT(*), MIN(ID), MAX(ID), COUNT(DISTINCT ID) FROM FB_CARS_MODELS "
                     "GROUP BY MAKE ORDER BY MAKE"),
            expected_models);

  // A second start changes nothing and warns about the differing library.
  const auto schema = schema_snapshot(db);
  const auto schema2 = schema_snapshot(db2);
  const auto cars = rows(db, "SELECT (SELECT COUNT(*) FROM FB_CARS_MAKE), (SELECT COUNT(*) FROM FB_CARS_MODELS) "
                             "FROM RDB$DATABASE");
  db.disconnect();
  db2.disconnect();
  // The engine version query above needs a server newer than 1.2.3, so the two versions must
  // differ and the warning must appear. The context is otherwise the same, full car list included,
  // so unchanged row counts show that the list is not loaded twice.
  ctx.client_version = "1.2.3";
  const FirebirdVersionInfo again = db_update(ctx);
  EXPECT_EQ(again.FirebirdVersionWarning,
            "Используются различные версии сервера БД и библиотеки fbclient.dll\r\n"
            "Версия сервера БД: " + info.FirebirdVersion + "\r\nВерсия fbclient.dll: 1.2.3");
  db = inst.main();
  db2 = inst.second();
  EXPECT_EQ(schema_snapshot(db), schema);
  EXPECT_EQ(schema_snapshot(db2), schema2);
  EXPECT_EQ(rows(db, "SELECT (SELECT COUNT(*) FROM FB_CARS_MAKE), (SELECT COUNT(*) FROM FB_CARS_MODELS) "
                     "FROM RDB$DATABASE"),
            cars);
  EXPECT_THAT(inst.log, IsEmpty());
}

TEST(DbUpdate, CarListKeepsTrailingBlanksAndNumbersModelsWithinTheirMake) {
  Installation inst;
  db_update(inst.context());
  Attachment db = inst.main();
  // Beta has no models, as the next check shows, but still uses up number 2, so Gamma gets 3.
  EXPECT_EQ(rows(db, "SELECT ID, NAME FROM FB_CARS_MAKE ORDER BY ID"),
            (Rows{{"1", "Alpha"}, {"2", "Beta"}, {"3", "Gamma"}, {"4", "ВАЗ"}}));
  // The model before the first make has no make to go to.
  EXPECT_EQ(rows(db, "SELECT MAKE, ID, '[' || NAME || ']' FROM FB_CARS_MODELS ORDER BY MAKE, ID"),
            (Rows{{"1", "1", "[One]"},
                  {"1", "2", "[Next ]"},
                  {"1", "3", "[Three]"},
                  {"3", "1", "[Solo]"},
                  {"4", "1", "[Нива  ]"}}));
}

TEST(DbUpdate, MissingCarListLeavesTheCarTablesEmptyAndGoesOn) {
  Installation inst;
  DbUpdateContext ctx = inst.context();
  ctx.car_list = {};
  db_update(ctx);
  Attachment db = inst.main();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM FB_CARS_MAKE"), 0);
  // This table and the call for the second database show that the upgrade went on after finding no
  // list to load.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'UNITRONIK'"), 1);
  EXPECT_EQ(inst.db2_calls, 1);
}

TEST(DbUpdate, MigratesKeyCodesAndKeyHistory) {
  struct KeyCase {
    std::string inhex;
    std::string acky;
    int64_t id;
    int64_t cid;
  };
  // INHEX is read as a hexadecimal number, so 1A2B3C is 1715004. The halves of ACKY are written in
  // hex, joined as text and read back: 12-345 gives 0C and 0159, and 0x0C0159 is 786777. Because
  // the join is textual, 1-70000 gives 01 and 11170, that is 0x111170, and not 65536 + 70000 =
  // 135536. An empty first half or a missing dash gives 0; a half that is not a number counts 0,
  // so 3-x is 196608.
  const KeyCase keys[] = {
      {"1A2B3C", "12-345", 1715004, 786777},  // 0C followed by 0159
      {"A1", "-7", 161, 0},
      {"A2", "7", 162, 0},
      {"A3", "", 163, 0},
      {"A4", "x-5", 164, 5},
      {"A5", "1-70000", 165, 0x111170},  // a card number past 16 bits takes a fifth digit
      {"A6", "3-x", 166, 3 * 65536},
  };
  struct HistoryCase {
    std::string uid;
    int64_t id;
  };
  // A uid counts when it has nine characters: three for the high part, one separator, five for the
  // low part. 012,00345 gives 12 * 65536 + 345 = 786777. The last row shows that the separator
  // need not be a comma and that length is measured in characters, not bytes: 786432 + 1 = 786433.
  // Other lengths give 0.
  const HistoryCase history[] = {
      {"012,00345", 786777},
      {"12,00345", 0},    // eight characters
      {"0012,00345", 0},  // ten
      {"abc,00345", 345},  // not a number: that part counts 0
      {"012Ж00001", 786433},  // nine characters, one of them two bytes long
  };

  Installation inst;
  {
    Attachment db = inst.main();
    for (const auto& k : keys) {
      db.autocommit("INSERT INTO FB_KEY (INHEX, ACKY) VALUES (:h, :a)", {{"h", k.inhex}, {"a", k.acky}});
    }
    // A usable ACKY is not enough: without INHEX the row is passed over, and both numbers must
    // still be NULL afterwards.
    db.autocommit("INSERT INTO FB_KEY (INHEX, ACKY) VALUES (NULL, '1-1')");
    for (const auto& h : history) {
      // Two rows share each uid. The DISTINCT query below must then return a single value, and the
      // single log line shows that a malformed uid is reported once and not once per row.
      db.autocommit("INSERT INTO FB_KEY_H (UID, USR) VALUES (:u, 1)", {{"u", h.uid}});
      db.autocommit("INSERT INTO FB_KEY_H (UID, USR) VALUES (:u, 2)", {{"u", h.uid}});
    }
  }
  db_update(inst.context());

  Attachment db = inst.main();
  for (const auto& k : keys) {
    EXPECT_EQ(rows(db, "SELECT ID, CID FROM FB_KEY WHERE INHEX = :h", {{"h", k.inhex}}),
              (Rows{{std::to_string(k.id), std::to_string(k.cid)}}))
        << k.inhex << " " << k.acky;
  }
  EXPECT_EQ(rows(db, "SELECT ID, CID FROM FB_KEY WHERE INHEX IS NULL"), (Rows{{"<null>", "<null>"}}));
  for (const auto& h : history) {
    EXPECT_EQ(rows(db, "SELECT DISTINCT ID FROM FB_KEY_H WHERE UID = :u", {{"u", h.uid}}),
              Rows{{std::to_string(h.id)}})
        << h.uid;
  }
  // The malformed uid is named once and the upgrade went on to the end.
  ASSERT_EQ(inst.log.size(), 1u);
  EXPECT_THAT(inst.log[0], HasSubstr("\"abc,00345\""));
  EXPECT_EQ(inst.db2_calls, 1);

  // Marked done: a later start leaves the numbers alone.
  db.autocommit("UPDATE FB_KEY SET ID = 1, CID = 1");
  db.autocommit("UPDATE FB_KEY_H SET ID = 1");
  db.disconnect();
  db_update(inst.context());
  db = inst.main();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM FB_KEY WHERE ID <> 1 OR CID <> 1"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM FB_KEY_H WHERE ID <> 1"), 0);
}

TEST(DbUpdate, AddsEventIndexesOnlyToAJournalWithItsDeliveredIndexAlone) {
  Installation inst;
  // This first start does the whole upgrade, so the starts in the loop differ just in the indexes
  // they find on FB_EVN.
  db_update(inst.context());
  struct Case {
    std::string name;
    std::vector<std::string> before;  // statements after all FB_EVN indexes are dropped
    std::set<std::string> after;
  };
  // Indexes are added when FB_EVN_IDX2 is the sole index on the table. The last case has a sole
  // index on the same columns under another name and gets nothing, so it is the name that decides.
  // A table with no index at all is left without one.
  const Case cases[] = {
      {"delivered index alone", {"CREATE INDEX FB_EVN_IDX2 ON FB_EVN (DVS, IDH)"},
       {"FB_EVN_IDX1", "FB_EVN_IDX2", "FB_EVN_IDX3"}},
      {"delivered and unique index",
       {"CREATE INDEX FB_EVN_IDX2 ON FB_EVN (DVS, IDH)", "CREATE UNIQUE INDEX FB_EVN_IDX1 ON FB_EVN (ID)"},
       {"FB_EVN_IDX1", "FB_EVN_IDX2"}},
      {"no index", {}, {}},
      {"another index alone", {"CREATE INDEX FB_EVN_OTHER ON FB_EVN (DVS, IDH)"}, {"FB_EVN_OTHER"}},
  };
  for (const auto& c : cases) {
    {
      Attachment db = inst.main();
      // The names are read in full before the first drop, so no query is still running over the
      // index table while indexes disappear. Each case begins with a bare table, whatever the one
      // before it left.
      for (const auto& name : names(db, "SELECT TRIM(RDB$INDEX_NAME) FROM RDB$INDICES "
                                        "WHERE RDB$RELATION_NAME = 'FB_EVN'")) {
        db.autocommit("DROP INDEX " + name);
      }
      for (const auto& sql : c.before) db.autocommit(sql);
    }
    db_update(inst.context());
    Attachment db = inst.main();
    EXPECT_EQ(names(db, "SELECT TRIM(RDB$INDEX_NAME) FROM RDB$INDICES WHERE RDB$RELATION_NAME = 'FB_EVN'"),
              c.after)
        << c.name;
  }
}

TEST(DbUpdate, RestoresIndexesThatAreMissingAndDropsTheOneMisplacedOnUsers) {
  Installation inst;
  db_update(inst.context());
  {
    Attachment db = inst.main();
    // These statements undo or misplace what a finished upgrade leaves behind. Index names are
    // unique within a database, so FB_USR_DEL_IDX1 on the wrong table has to be dropped before the
    // right one can be made under that name.
    db.autocommit("DROP INDEX FB_UPD_IDX2");
    db.autocommit("DROP INDEX FB_USR_DEL_IDX1");
    db.autocommit("CREATE INDEX FB_USR_DEL_IDX1 ON FB_USR (ID)");
    db.autocommit("DROP INDEX FB_KEY_H_IDX2");
    db.autocommit("CREATE INDEX FB_KEY_H_IDX1 ON FB_KEY_H (UID)");
  }
  db_update(inst.context());
  Attachment db = inst.main();
  EXPECT_EQ(index_shape(db, "FB_UPD_IDX2"), "DESCENDING FB_UPD(ID)");
  EXPECT_EQ(index_shape(db, "FB_USR_DEL_IDX1"), "FB_USR_DEL(ID)");
  EXPECT_EQ(index_shape(db, "FB_KEY_H_IDX2"), "FB_KEY_H(ID,USR)");
  EXPECT_EQ(index_shape(db, "FB_KEY_H_IDX1"), "<missing>");
}

// The upload indexes are the service's own: a name some other program took
// stays as it is, and one that cannot be made costs only speed.
TEST(DbUpdate, UploadIndexesLeaveTakenNamesAloneAndNeverStopTheStart) {
  Installation inst;
  {
    Attachment db = inst.main();
    // Takes the name for an unrelated table. The log checked below has a single line, about
    // FB_GRA_ID_IDX, so a taken name is passed over without a message.
    db.autocommit("CREATE INDEX FB_TDG_TD_IDX ON FB_UPD (FLAG_UPD)");
    // A schedule table some program remade with an id no index can take.
    db.autocommit("DROP TABLE FB_GRA");
    // Firebird cannot index a blob column, so making FB_GRA_ID_IDX has to fail. Unlike a failing
    // schema step, this is logged and the upgrade carries on.
    db.autocommit("CREATE TABLE FB_GRA (ID BLOB SUB_TYPE 1, ID2 INTEGER, PROST VARCHAR(1024), VYEAR INTEGER)");
  }
  db_update(inst.context());
  EXPECT_EQ(inst.db2_calls, 1) << "the start went on";
  ASSERT_EQ(inst.log.size(), 1u);
  EXPECT_THAT(inst.log[0], HasSubstr("FB_GRA_ID_IDX"));
  {
    Attachment db = inst.main();
    EXPECT_EQ(index_shape(db, "FB_TDG_TD_IDX"), "FB_UPD(FLAG_UPD)");
    EXPECT_EQ(index_shape(db, "FB_GRA_ID_IDX"), "<missing>");
    // One index that cannot be made must not cost the others, so the remaining ones are checked as
    // well.
    for (const auto& [index, shape] : kUploadIndexes) {
      if (index != "FB_TDG_TD_IDX" && index != "FB_GRA_ID_IDX") {
        EXPECT_EQ(index_shape(db, index), shape);
      }
    }
    db.autocommit("DROP TABLE FB_GRA");
    db.autocommit("CREATE TABLE FB_GRA (ID BIGINT, ID2 INTEGER, PROST VARCHAR(1024), VYEAR INTEGER)");
  }
  // The next start makes the one that was missing.
  db_update(inst.context());
  Attachment db = inst.main();
  EXPECT_EQ(index_shape(db, "FB_GRA_ID_IDX"), "FB_GRA(ID)");
  EXPECT_EQ(index_shape(db, "FB_TDG_TD_IDX"), "FB_UPD(FLAG_UPD)");
}

TEST(DbUpdate, RebuildsTrassirCamerasWithoutServerColumn) {
  Installation inst;
  {
    Attachment db = inst.main();
    // The missing SERVER column is what makes the upgrade replace this table with a new one. The
    // old row goes with it, hence the count of 0 below.
    db.autocommit("CREATE TABLE TRASSIR_CAMS (ID BIGINT, NAME VARCHAR(50))");
    db.autocommit("INSERT INTO TRASSIR_CAMS VALUES (1, 'cam')");
  }
  db_update(inst.context());
  Attachment db = inst.main();
  EXPECT_EQ(column_type(db, "TRASSIR_CAMS", "SERVER"), "VARCHAR(50)");
  EXPECT_EQ(column_type(db, "TRASSIR_CAMS", "DOP1"), "VARCHAR(255)");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM TRASSIR_CAMS"), 0);

  // Once it has the column, its rows stay.
  db.autocommit("INSERT INTO TRASSIR_CAMS (ID, SERVER) VALUES (2, 'srv')");
  db.disconnect();
  db_update(inst.context());
  db = inst.main();
  EXPECT_EQ(rows(db, "SELECT ID, SERVER FROM TRASSIR_CAMS"), (Rows{{"2", "srv"}}));
}

TEST(DbUpdate, MailTlsSwitchesFollowFullSslOffOnTheStartThatAddsThem) {
  Installation inst;
  // Both lambdas open and close a connection of their own, so none is left open when db_update
  // runs. The two accounts differ in ACT to show that the switches are set alike for both.
  auto add_accounts = [&] {
    Attachment db = inst.main();
    db.autocommit("DELETE FROM FB_EML");
    db.autocommit("INSERT INTO FB_EML (SERVER, ACT) VALUES ('a', 1)");
    db.autocommit("INSERT INTO FB_EML (SERVER, ACT) VALUES ('b', 0)");
  };
  auto switches = [&] {
    Attachment db = inst.main();
    return rows(db, "SELECT FULLSSL, AUTOTLS FROM FB_EML ORDER BY SERVER");
  };

  add_accounts();
  // With the value 1 the new columns get FULLSSL 0 and AUTOTLS 1. The accounts were inserted
  // first, because the test is about rows that already exist when the columns are added.
  inst.full_ssl_off = 1;
  db_update(inst.context());
  EXPECT_EQ(switches(), (Rows{{"0", "1"}, {"0", "1"}}));

  // Later starts leave the switches as the settings page set them.
  {
    Attachment db = inst.main();
    // The starts that add the columns set AUTOTLS to 1, so a 0 that survives the next start shows
    // that the switches were not written again.
    db.autocommit("UPDATE FB_EML SET FULLSSL = 1, AUTOTLS = 0");
  }
  inst.full_ssl_off = 0;
  db_update(inst.context());
  EXPECT_EQ(switches(), (Rows{{"1", "0"}, {"1", "0"}}));

  // Any other value than 1 turns TLS from the start on.
  {
    Attachment db = inst.main();
    // With both columns gone, the next start is once more the one that adds them, and full_ssl_off
    // counts again.
    db.autocommit("ALTER TABLE FB_EML DROP AUTOTLS, DROP FULLSSL");
  }
  add_accounts();
  inst.full_ssl_off = 2;
  db_update(inst.context());
  EXPECT_EQ(switches(), (Rows{{"1", "1"}, {"1", "1"}}));
}

TEST(DbUpdate, FailingStepStopsTheUpgradeAndTheNextStartGoesOn) {
  Installation inst;
  {
    // Left behind without FB_CARS, the car step's first statement fails.
    Attachment db = inst.main();
    db.autocommit("CREATE TABLE FB_CARS_USR (CAR VARCHAR(10))");
  }
  EXPECT_THROW(db_update(inst.context()), DbError);
  // The second database comes after the steps on the main one, so an exception in those steps
  // means it is not asked for.
  EXPECT_EQ(inst.db2_calls, 0);
  {
    Attachment db = inst.main();
    const auto tables = user_tables(db);
    // Steps finished before the failure stay in the database, since the upgrade is not one
    // transaction. The checks pick tables from before the failing step and a table and a column
    // that come with or after it.
    EXPECT_TRUE(tables.contains("FB_DO"));         // step 1
    EXPECT_TRUE(tables.contains("TRASSIR_CAMS"));  // step 34
    EXPECT_FALSE(tables.contains("FB_CARS_MAKE"));
    EXPECT_EQ(column_type(db, "FB_DVS", "TDF"), "<missing>");  // step 36
    // Fails the same way at every start until someone steps in.
    db.disconnect();
    EXPECT_THROW(db_update(inst.context()), DbError);
  }
  {
    Attachment db = inst.main();
    db.autocommit("DROP TABLE FB_CARS_USR");
  }
  db_update(inst.context());
  Attachment db = inst.main();
  EXPECT_EQ(column_type(db, "FB_DVS", "TDF"), "SMALLINT");
  // Four is the number of makes in the small fixture list, so the car step that had failed twice
  // has now run in full.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM FB_CARS_MAKE"), 4);
  // Three starts were made in total, and just the last one got as far as the second database.
  EXPECT_EQ(inst.db2_calls, 1);
}

TEST(DbUpdate, FailsWhenTheSecondDatabaseCannotBeReached) {
  Installation inst;
  DbUpdateContext ctx = inst.context();
  // Just the second connection is replaced, so the steps on the main database run normally before
  // the failure.
  ctx.make_db2 = [] { return std::unique_ptr<Attachment>(); };
  EXPECT_THROW(db_update(ctx), UpgradeError);
  Attachment db = inst.main();
  // The exception does not undo that work: the main database keeps its upgraded schema although
  // the start as a whole failed.
  EXPECT_EQ(index_shape(db, "FB_UPD_IDX1"), "FB_UPD(ID_UPD)");  // the main database is done
}

}  // namespace
}  // namespace orvalis
