/*
 * Answers a terminal's credentials from its family's table, making the tables on first use. A
 * lookup takes the family's settings from family_of, then under mutex_ consults ready_; for an
 * unchecked family it asks the database's catalogue and creates missing tables before any select
 * runs. The answer is one string, either credentials joined by CR LF, which text_lines can take
 * apart, or a status text. The overload taking DbConnections must not hold mutex_, since the
 * lookup it calls locks it.
 */
#include "core/terminal_tables.h"

#include <string>
#include <vector>

#include "core/db_connections.h"

namespace orvalis {
namespace {

// The differences between families as data, so lookup runs the same steps for each. The prefix has
// to be upper case: table_exists compares it as a string with the name Firebird stored, and
// unquoted names are stored in upper case.
struct Family {
  std::string_view prefix;  // of every table and index name of the family
  bool fingers;             // has a fingerprints table
  bool service_tables;      // DAHUA_LOGS, DAHUA_AUTOSYNC
  std::string_view lookup_sql;
  // lookup_sql has a :port parameter, and lookup sets it only then.
  bool by_port;
  // lookup_sql selects sn, which becomes the fourth line of the answer.
  bool serial_number;
  std::string_view created;  // answer of the call that created the tables
  std::string_view failed;   // answer when a query fails
};

constexpr std::string_view kDatabaseError = "database error";

const Family& family_of(TerminalFamily f) {
  static const Family hikvision{
      "HIKVISION", true, false,
      "SELECT login,pass,port,dvs FROM HIKVISION_BIO_DVS WHERE ip=:ip and port=:port",
      true, false, "create hikvision tables", kDatabaseError};
  static const Family tank{"TANK", false, false,
                           "SELECT login,pass,port,dvs FROM TANK_BIO_DVS WHERE ip=:ip and port=:port",
                           true, false, "create tank tables", kDatabaseError};
  static const Family dahua{
      "DAHUA", true, true,
      "SELECT login,pass,port,dvs,sn FROM DAHUA_BIO_DVS WHERE ip=:ip AND port=:port",
      true, true, "", ""};
  static const Family uface{"UFACE", true, false,
                            "SELECT login,pass,port,dvs FROM UFACE_BIO_DVS WHERE ip=:ip",
                            false, false, "", ""};
  switch (f) {
    case TerminalFamily::hikvision: return hikvision;
    case TerminalFamily::tank: return tank;
    case TerminalFamily::dahua: return dahua;
    case TerminalFamily::uface: break;
  }
  return uface;
}

// `table` is one of the names above, never outside input.
bool table_exists(Attachment& db, const std::string& table) {
  Transaction tr(db);
  Statement q(tr, "select 1 from RDB$RELATIONS r WHERE r.RDB$RELATION_NAME='" + table + "'");
  q.execute();
  return q.fetch();
}

void create_family_tables(Attachment& db, const Family& f) {
  const std::string p(f.prefix);
  db.autocommit("CREATE TABLE " + p +
                "_BIO_DVS (IP VARCHAR(15),NAME VARCHAR(255),PORT INTEGER,LOGIN VARCHAR(64),"
                "PASS VARCHAR(64),MODEL VARCHAR(64),SN VARCHAR(64),FW VARCHAR(64),HW VARCHAR(64),"
                "DVS VARCHAR(12),DIR SMALLINT,ADDDATE TIMESTAMP,EDITDATE TIMESTAMP,FLAG1 SMALLINT,"
                "FLAG2 SMALLINT,INFO VARCHAR(255))");
  db.autocommit("CREATE INDEX " + p + "_BIO_DVS_IDX1 ON " + p + "_BIO_DVS (IP)");
  db.autocommit("CREATE TABLE " + p + "_FACES (USERID BIGINT, FACE BLOB SUB_TYPE 0 SEGMENT SIZE 80, ACT SMALLINT)");
  // Unique, so a user has at most one face row; the index of _FINGERS is a plain one, since
  // FINGERNUM tells several rows of one user apart.
  db.autocommit("CREATE UNIQUE INDEX " + p + "_FACES_IDX1 ON " + p + "_FACES (USERID)");
  if (!f.fingers) return;
  db.autocommit("CREATE TABLE " + p +
                "_FINGERS (USERID BIGINT, FINGER BLOB SUB_TYPE 0 SEGMENT SIZE 80, FINGERNUM SMALLINT, ACT SMALLINT)");
  db.autocommit("CREATE INDEX " + p + "_FINGERS_IDX1 ON " + p + "_FINGERS (USERID)");
}

void create_dahua_service_tables(Attachment& db) {
  db.autocommit(
      "CREATE TABLE DAHUA_LOGS (TASK_ID VARCHAR(32),DTIME TIMESTAMP,OPERATION INTEGER,RESULT SMALLINT,"
      "SN VARCHAR(64),UID BIGINT)");
  db.autocommit("CREATE INDEX DAHUA_LOGS_IDX1 ON DAHUA_LOGS (TASK_ID)");
  db.autocommit("CREATE TABLE DAHUA_AUTOSYNC (ID BIGINT,DT TIMESTAMP,UID BIGINT,UTYPE SMALLINT,FLAG1 SMALLINT)");
  // The sequence comes before the trigger whose body names it. An insert without an ID takes the
  // next value; an ID given by the insert is kept.
  db.autocommit("CREATE SEQUENCE GEN_DAHUA_AUTOSYNC_ID");
  db.autocommit(
      "CREATE TRIGGER DAHUA_AUTOSYNC_BI for DAHUA_AUTOSYNC active before insert position 0 as begin "
      "if (new.id is null) then new.id = gen_id(GEN_DAHUA_AUTOSYNC_ID,1);end");
}

}  // namespace

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // CR LF counts as one break: "a\r\nb" yields "a" at i = 1, then i steps onto the LF and start
    // becomes 3, so no empty line comes between. "a\n\nb" does keep its empty middle line.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Text after the last break; nothing is left when the text is empty or ends in a break.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string TerminalTables::failed_answer(TerminalFamily family) { return std::string(family_of(family).failed); }

void TerminalTables::reset() {
  // Waits for a lookup in progress, which holds a reference into ready_.
  std::lock_guard lock(mutex_);
  ready_ = {};
}

std::string TerminalTables::lookup(Attachment& db, TerminalFamily family, std::string_view ip,
                                   uint16_t port) {
  const Family& f = family_of(family);
  std::lock_guard lock(mutex_);
  // The enum value is the index, so ready_ needs an entry for each family.
  bool& ready = ready_[static_cast<size_t>(family)];
  if (!ready) {
    bool exists = false;
    try {
      exists = table_exists(db, std::string(f.prefix) + "_BIO_DVS");
    } catch (const DbError&) {
      // ready is still false here, so the next lookup checks again.
      return std::string(f.failed);
    }
    if (!exists) {
      create_family_tables(db, f);
      ready = true;
      // The new table is empty: nothing to look up.
      return std::string(f.created);
    }
    ready = true;
    if (f.service_tables) {
      // Checked only when the registry was there already, so on a new
      // database these come with the first lookup of a later run.
      bool logs_exist = false;
      try {
        logs_exist = table_exists(db, "DAHUA_LOGS");
      } catch (const DbError&) {
        return std::string(f.failed);
      }
      if (!logs_exist) create_dahua_service_tables(db);
    }
  }

  try {
    Transaction tr(db);
    Statement q(tr, f.lookup_sql);
    q.set("ip", ip);
    if (f.by_port) q.set("port", static_cast<int32_t>(port));
    q.execute();
    if (!q.fetch()) return {};
    // An empty password still takes its line: "admin", "" and 80 give "admin\r\n\r\n80", so the
    // port stays third.
    std::string out = q.get_text("login") + "\r\n" + q.get_text("pass") + "\r\n" + q.get_text("port");
    if (f.serial_number) out += "\r\n" + q.get_text("sn");
    return out;
  } catch (const DbError&) {
    return std::string(f.failed);
  }
}

std::string TerminalTables::lookup(DbConnections& connections, TerminalFamily family,
                                   std::string_view ip, uint16_t port) {
  std::string out;
  if (!connections.with_main([&](Attachment& db) { out = lookup(db, family, ip, port); })) {
    return failed_answer(family);
  }
  return out;
}

}  // namespace orvalis
