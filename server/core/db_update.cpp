#include "core/db_update.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/ansi.h"
#include "core/helpers.h"

namespace orvalis {

namespace {

// ---- the tests that decide whether a step acts ----

enum class Test {
  no_table,
  no_column,
  no_index,
  index_found,
  always,
  evn_idx2_only,
};

struct Check {
  Test test;
  const char* table = nullptr;
  const char* name = nullptr;  // the column or index
};

Check no_table(const char* table) { return {Test::no_table, table}; }
Check no_column(const char* table, const char* column) { return {Test::no_column, table, column}; }
Check no_index(const char* table, const char* index) { return {Test::no_index, table, index}; }
Check index_found(const char* table, const char* index) { return {Test::index_found, table, index}; }
Check always() { return {Test::always}; }
Check evn_idx2_only() { return {Test::evn_idx2_only}; }

constexpr const char* kTableQuery =
    "select 1 from RDB$RELATIONS r WHERE r.RDB$RELATION_NAME=:tbl";
constexpr const char* kColumnQuery =
    "select R.RDB$FIELD_NAME from RDB$FIELDS F, RDB$RELATION_FIELDS R "
    "where F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE and R.RDB$SYSTEM_FLAG = 0 "
    "and RDB$RELATION_NAME = :tbl and R.RDB$FIELD_NAME=:col "
    "order by R.RDB$RELATION_NAME, R.RDB$FIELD_POSITION";
constexpr const char* kIndexQuery =
    "select 1 from RDB$INDICES where RDB$INDEX_NAME = :idx and RDB$RELATION_NAME=:tbl";

// Work done around a step's statements.
enum class Action {
  none,
  drop_trassir_cams,
  import_cars,
  migrate_keys,
  migrate_key_history,
  drop_key_history_idx1,
  switch_mail_tls,
};

struct Step {
  int number;  // for the reader; the table's order is the order the steps run in
  Check check;
  std::vector<const char*> sql;
  Action before = Action::none;
  Action after = Action::none;
};

// The main database, in the order the steps must run: later steps rely on
// earlier ones (the key migrations need ID and CID, index steps their tables).
// Table and column names in these tests are constants of the program.
const std::vector<Step>& main_steps() {
  static const std::vector<Step> steps = {
      {1, no_table("FB_DO"),
       {"CREATE TABLE FB_DO (ID BIGINT,DNUM VARCHAR(50),DCDATE TIMESTAMP,DAUTHOR VARCHAR(50),DTYPE BIGINT,DUSR BIGINT,DUSRS VARCHAR(255),DCOM VARCHAR(255),DDOP VARCHAR(255),DD1 DATE,DD2 DATE,DACT SMALLINT,DDAYS INTEGER,FLAG1 SMALLINT,FLAG2 SMALLINT)"}},
      {2, no_column("FB_KEY", "ODO"),
       {"ALTER TABLE FB_KEY ADD ODO BIGINT"}},
      {3, no_table("FB_IPC"),
       {"CREATE TABLE FB_IPC (ID INTEGER,URL VARCHAR(255),CL VARCHAR(50),CP VARCHAR(50),FLAG1 SMALLINT,FLAG2 SMALLINT)"}},
      {4, no_table("Z_SMS_ASSISTENT"),
       {"CREATE TABLE Z_SMS_ASSISTENT (USR VARCHAR(250),PAS VARCHAR(250),SDR VARCHAR(250),ACT SMALLINT)"}},
      {5, no_column("FB_USR", "DIST_ACT"),
       {"ALTER TABLE FB_USR ADD DIST_ACT SMALLINT",
        "ALTER TABLE FB_USR ADD DIST_DES VARCHAR(250)",
        "ALTER TABLE FB_USR ADD DIST_DAT TIMESTAMP",
        "ALTER TABLE FB_USR ADD BALANCE DECIMAL(8,2)"}},
      {6, no_table("SMILART_SERVER"),
       {"CREATE TABLE SMILART_SERVER (SERVER VARCHAR(50),AUSER VARCHAR(50),APASS VARCHAR(50))"}},
      {7, no_table("SMILART_USRS"),
       {"CREATE TABLE SMILART_USRS(UID BIGINT,SID VARCHAR(50),KY VARCHAR(10),STATUS SMALLINT,DTIME TIMESTAMP)"}},
      {8, no_table("FB_INM"),
       {"CREATE TABLE FB_INM (PAR VARCHAR(50),VAL VARCHAR(50))"}},
      {9, no_column("FB_UZP", "U_SET3"),
       {"ALTER TABLE FB_UZP ADD U_SET3 BLOB SUB_TYPE 1 SEGMENT SIZE 4096"}},
      {10, no_column("FB_DVS", "FALARM"),
       {"ALTER TABLE FB_DVS ADD FALARM SMALLINT",
        "CREATE TABLE FB_FAL (MDVS VARCHAR(12), CDVS VARCHAR(12))"}},
      {11, no_column("FB_POD", "SNAME"),
       {"ALTER TABLE FB_POD ADD SNAME VARCHAR(50)"}},
      {12, no_table("FB_MIN"),
       {"CREATE TABLE FB_MIN (NAME VARCHAR(50),ACT SMALLINT,FLAG1 SMALLINT,DOP1 VARCHAR(250))"}},
      {13, no_table("LINIA_CAMS"),
       {"CREATE TABLE LINIA_CAMS (ID BIGINT,NAME VARCHAR(50),SERVER VARCHAR(50),LOGIN VARCHAR(50),PASS VARCHAR(50),PORT INTEGER,PORT2 INTEGER,DESCR VARCHAR(255),IDX INTEGER,ROTATE INTEGER,POSX INTEGER,POSY INTEGER,PLAN_ID SMALLINT,IMAGEURI VARCHAR(255),VIDEOURI VARCHAR(255),FLAG INTEGER)"}},
      {14, no_table("LINIA_CDV"),
       {"CREATE TABLE LINIA_CDV (DVS VARCHAR(12),RD1 BIGINT,RD1W VARCHAR(50),RD2 BIGINT,RD2W VARCHAR(50),ALR BIGINT,ALRW SMALLINT,CHGE TIMESTAMP)"}},
      {15, no_column("FB_KEY", "DN"),
       {"ALTER TABLE FB_KEY ADD DN SMALLINT"}},
      {16, no_table("SMARTEC_RDS"),
       {"CREATE TABLE SMARTEC_RDS (ID BIGINT,NAME VARCHAR(50),SERVER VARCHAR(50),PORT INTEGER,DESCR VARCHAR(255),DVS SMALLINT,FLAG SMALLINT,SFLAG VARCHAR(50))"}},
      {17, no_table("SMARTEC_DVS"),
       {"CREATE TABLE SMARTEC_DVS (DVS VARCHAR(12),RD1 BIGINT,RD2 BIGINT)"}},
      {18, no_table("SMARTEC_USR"),
       {"CREATE TABLE SMARTEC_USR (USR BIGINT,FPR VARCHAR(5000),FDX SMALLINT)"}},
      {19, no_table("ABBYY_TMPLS"),
       {"CREATE TABLE ABBYY_TMPLS (TMPL_ID VARCHAR(255),TMPL_NAME VARCHAR(255),DOP1 VARCHAR(512),DOP2 VARCHAR(512),DOP3 VARCHAR(512),DOP4 VARCHAR(512),SVPH SMALLINT,SVIM SMALLINT)"}},
      {20, no_column("FB_KEY", "EXTCODE"),
       {"ALTER TABLE FB_KEY ADD EXTCODE INTEGER"}},
      {21, no_column("FB_DVS", "FLAG9"),
       {"ALTER TABLE FB_DVS ADD FLAG9 SMALLINT"}},
      {22, no_column("LINIA_CDV", "CWTC1"),
       {"ALTER TABLE LINIA_CDV ADD CWTC1 INTEGER",
        "ALTER TABLE LINIA_CDV ADD CWTC2 INTEGER",
        "ALTER TABLE LINIA_CDV ADD CWTCA INTEGER"}},
      {23, no_column("FB_DVS", "TPN"),
       {"ALTER TABLE FB_DVS ADD TPN SMALLINT"}},
      {24, no_column("FB_DVS", "RFID"),
       {"ALTER TABLE FB_DVS ADD RFID VARCHAR(50)"}},
      {25, no_column("FB_DVS", "NMODE"),
       {"ALTER TABLE FB_DVS ADD NMODE SMALLINT"}},
      {26, no_column("FB_DVS", "PORT"),
       {"ALTER TABLE FB_DVS ADD PORT INTEGER"}},
      {27, no_table("FB_NTF"),
       {"CREATE TABLE FB_NTF (ID BIGINT,DVS VARCHAR(12),EVN SMALLINT,DIR SMALLINT,FRM SMALLINT,MST VARCHAR(250),SMSTXT VARCHAR(500),EMLTXT VARCHAR(500),DLY SMALLINT,RGM SMALLINT,GRF BIGINT,SRV SMALLINT,OZP SMALLINT,SMTP_HOST VARCHAR(50),SMTP_USR VARCHAR(100),SMTP_PASS VARCHAR(100),SMTP_PORT SMALLINT,SMTP_FLAG SMALLINT,FLAG1 SMALLINT,FLAG2 SMALLINT)"}},
      {28, no_column("FB_UZP", "U_KEY"),
       {"ALTER TABLE FB_UZP ADD U_KEY VARCHAR(20)"}},
      {29, no_column("FB_DVS", "HST_O"),
       {"ALTER TABLE FB_DVS ADD HST_O SMALLINT, ADD HST_C SMALLINT, ADD  HST_U SMALLINT, ADD THR SMALLINT"}},
      {30, no_table("FB_HST"),
       {"CREATE TABLE FB_HST (DVS VARCHAR(12), USR BIGINT)"}},
      {31, no_column("Z_SMS_ASSISTENT", "SMPP"),
       {"ALTER TABLE Z_SMS_ASSISTENT ADD SMPP VARCHAR(250)"}},
      {32, no_table("TRASSIR_CDV"),
       {"CREATE TABLE TRASSIR_CDV (DVS VARCHAR(12),RD1 BIGINT,RD1W VARCHAR(50),RD2 BIGINT,RD2W VARCHAR(50),ALR BIGINT,ALRW SMALLINT,CHGE TIMESTAMP,CWTC1 INTEGER,CWTC2 INTEGER,CWTCA INTEGER)"}},
      {33, no_column("TRASSIR_CDV", "CWTC1"),
       {"ALTER TABLE TRASSIR_CDV ADD CWTC1 INTEGER",
        "ALTER TABLE TRASSIR_CDV ADD CWTC2 INTEGER",
        "ALTER TABLE TRASSIR_CDV ADD CWTCA INTEGER"}},
      // Rebuilt as a whole: a table from before SERVER goes with its rows.
      {34, no_column("TRASSIR_CAMS", "SERVER"),
       {"CREATE TABLE TRASSIR_CAMS (ID BIGINT,NAME VARCHAR(50),GUID VARCHAR(50),SERVER VARCHAR(50),LOGIN VARCHAR(50),PASS VARCHAR(50),PORT INTEGER,DESCR VARCHAR(255),IDX INTEGER,ROTATE INTEGER,POSX INTEGER,POSY INTEGER,PLAN_ID SMALLINT,IMAGEURI VARCHAR(255),VIDEOURI VARCHAR(255),DOP1 VARCHAR(255),FLAG INTEGER)"},
       Action::drop_trassir_cams},
      {35, no_table("FB_CARS"),
       {"CREATE TABLE FB_CARS_USR (CAR BIGINT,USR BIGINT)",
        "CREATE TABLE FB_CARS_MAKE (ID INTEGER,NAME VARCHAR(50))",
        "CREATE INDEX FB_CARS_MAKE_IDX1 ON FB_CARS_MAKE (ID)",
        "CREATE TABLE FB_CARS_MODELS (ID INTEGER,MAKE BIGINT,NAME VARCHAR(50))",
        "CREATE INDEX FB_CARS_MODELS_IDX1 ON FB_CARS_MODELS (ID)",
        "CREATE TABLE FB_CARS (ID BIGINT,RNT VARCHAR(2),RN VARCHAR(10),CNR VARCHAR(3),MMT VARCHAR(100), MAKE INTEGER,MODEL INTEGER,COLOR VARCHAR(50),TTC VARCHAR(50),CAT VARCHAR(10),MYR INTEGER,VIN VARCHAR(17),PTC VARCHAR(50),STC VARCHAR(50),ITC VARCHAR(100),IDT DATE,DESCR VARCHAR(500),PHT SMALLINT,DOP1 VARCHAR(100),DOP2 VARCHAR(100),FLAG1 SMALLINT,FLAG2 SMALLINT)",
        "CREATE INDEX FB_CARS_IDX1 ON FB_CARS (ID)"},
       Action::none, Action::import_cars},
      {36, no_column("FB_DVS", "TDF"),
       {"ALTER TABLE FB_DVS ADD TDF SMALLINT"}},
      {37, no_column("FB_KEY", "ID"),
       {"ALTER TABLE FB_KEY ADD ID BIGINT",
        "ALTER TABLE FB_KEY ADD CID BIGINT"}},
      {38, no_column("FB_KEY", "FLAG5"),
       {"ALTER TABLE FB_KEY ADD FLAG5 SMALLINT"},
       Action::migrate_keys},
      {39, no_column("FB_KEY_H", "ID"),
       {"ALTER TABLE FB_KEY_H ADD ID BIGINT"}},
      {40, no_column("FB_KEY_H", "FLAG5"),
       {"ALTER TABLE FB_KEY_H ADD FLAG5 SMALLINT"},
       Action::migrate_key_history},
      {41, no_column("FB_EVN", "EKEY"),
       {"ALTER TABLE FB_EVN ADD EKEY BIGINT",
        "ALTER TABLE FB_EVN ADD EKEYH VARCHAR(16)"}},
      {42, no_column("FB_USR", "PHONE"),
       {"ALTER TABLE FB_USR ADD PHONE VARCHAR(20)",
        "ALTER TABLE FB_USR ADD EMAIL VARCHAR(50)"}},
      {43, no_table("PASSVIS_TMPLS"),
       {"CREATE TABLE PASSVIS_TMPLS (TMPL_ID VARCHAR(255),TMPL_NAME VARCHAR(255),DOP1 VARCHAR(512),DOP2 VARCHAR(512),DOP3 VARCHAR(512),DOP4 VARCHAR(512),SVPH SMALLINT,SVIM SMALLINT)"}},
      {44, no_column("FB_DVS", "CFR_PORT"),
       {"ALTER TABLE FB_DVS ADD CFR_PORT SMALLINT"}},
      {45, no_column("FB_DVS", "TEMP_SENS"),
       {"ALTER TABLE FB_DVS ADD TEMP_SENS VARCHAR(64)"}},
      {46, no_table("UNITRONIK"),
       {"CREATE TABLE UNITRONIK (ID SMALLINT,NAME VARCHAR(250),PARENT_ID SMALLINT,PARENT_NAME VARCHAR(250),UPA_ID SMALLINT,TIP SMALLINT,POSX INTEGER,POSY INTEGER,PLAN_ID SMALLINT,FLAG SMALLINT,CONTROL SMALLINT)"}},
      {47, no_table("UNITRONIK_LOGS"),
       {"CREATE TABLE UNITRONIK_LOGS (ID SMALLINT,DATA TIMESTAMP,UID SMALLINT,WID SMALLINT,EVN SMALLINT,SHL SMALLINT)"}},
      {48, no_column("FB_DVS", "MMACOFF"),
       {"ALTER TABLE FB_DVS ADD MMACOFF SMALLINT"}},
      {49, no_column("FB_DVS", "CTR"),
       {"ALTER TABLE FB_DVS ADD CTR SMALLINT"}},
      {50, no_column("SMARTEC_RDS", "OV9"),
       {"ALTER TABLE SMARTEC_RDS ADD OV9 SMALLINT"}},
      {51, no_column("FB_POD", "COLOR"),
       {"ALTER TABLE FB_POD ADD COLOR VARCHAR(30)"}},
      {52, no_column("FB_UZP", "U_DLIST"),
       {"ALTER TABLE FB_UZP ADD U_DLIST VARCHAR(4096)"}},
      {53, no_column("FB_DVS", "GROUP_ID"),
       {"ALTER TABLE FB_DVS ADD GROUP_ID BIGINT"}},
      {54, no_column("FB_DVS", "REGKEY"),
       {"ALTER TABLE FB_DVS ADD REGKEY VARCHAR(50)"}},
      {55, no_column("FB_DVS", "LOGIN"),
       {"ALTER TABLE FB_DVS ADD LOGIN VARCHAR(100)",
        "ALTER TABLE FB_DVS ADD PASSWORD VARCHAR(100)"}},
      {56, no_table("FB_GKEY_ODO"),
       {"CREATE TABLE FB_GKEY_ODO (ODO BIGINT, KEYID BIGINT)"}},
      {57, no_column("FB_DVS", "ASEC"),
       {"ALTER TABLE FB_DVS ADD ASEC VARCHAR(50)"}},
      {58, no_table("FB_USR_DEL"),
       {"CREATE TABLE FB_USR_DEL (ID BIGINT, TABNUM VARCHAR(50), FNAME VARCHAR(250), LNAME VARCHAR(250), "
        "SNAME VARCHAR(250), DOLZ BIGINT, PODR BIGINT, DOP1 VARCHAR(255), DOP2 VARCHAR(255), "
        "DOP3 VARCHAR(255), DOP4 VARCHAR(255), DIS SMALLINT, FL SMALLINT, GUEST SMALLINT, "
        "FLAG1 SMALLINT, FLAG2 SMALLINT, WEB_LOGIN VARCHAR(255), WEB_PASS VARCHAR(255), PHT SMALLINT, "
        "FIO COMPUTED BY (FB_USR_DEL.LNAME||' '||FB_USR_DEL.FNAME||' '||FB_USR_DEL.SNAME), "
        "DIST_ACT SMALLINT, DIST_DES VARCHAR(250), DIST_DAT TIMESTAMP, BALANCE DECIMAL(8,2), "
        "PHONE VARCHAR(20), EMAIL VARCHAR(50), DOLZTXT VARCHAR(255),\tPODRTXT\t VARCHAR(255), "
        "DELDATE TIMESTAMP, DELAUTHOR VARCHAR(255))"}},
      // Replaces the delivered index on UID.
      {59, no_index("FB_KEY_H", "FB_KEY_H_IDX2"),
       {"CREATE INDEX FB_KEY_H_IDX2 ON FB_KEY_H (ID,USR)"},
       Action::drop_key_history_idx1},
      {60, no_index("FB_KEY", "FB_KEY_IDX2"),
       {"CREATE INDEX FB_KEY_IDX2 ON FB_KEY (ID)"}},
      {61, no_index("FB_UPD", "FB_UPD_IDX1"),
       {"CREATE INDEX FB_UPD_IDX1 ON FB_UPD (ID_UPD)"}},
      // Visitor access of keys that are gone; at every start.
      {62, always(),
       {"DELETE FROM fb_gkey_odo WHERE keyid not in (SELECT id FROM fb_key)"}},
      {63, no_column("FB_DVS", "KCAP"),
       {"ALTER TABLE FB_DVS ADD KCAP INTEGER"}},
      {64, no_table("FB_EVN_ARCH"),
       {"CREATE TABLE FB_EVN_ARCH (TABLENAME VARCHAR(50), STARTTIME TIMESTAMP, FINISHTIME TIMESTAMP, STOPTIME TIMESTAMP, EVNCOUNT INTEGER, COMPLEATE INTEGER)"}},
      {65, no_column("FB_UZP", "U_DVSR"),
       {"ALTER TABLE FB_UZP ADD U_DVSR BLOB SUB_TYPE 0 SEGMENT SIZE 80"}},
      {66, no_column("FB_DVS", "CFR_TD"),
       {"ALTER TABLE FB_DVS ADD CFR_B2 SMALLINT",
        "ALTER TABLE FB_DVS ADD CFR_TD SMALLINT",
        "ALTER TABLE FB_DVS ADD CFR_TD2 SMALLINT",
        "ALTER TABLE FB_DVS ADD CFR_PORT2 SMALLINT"}},
      {67, no_column("FB_EML", "AUTOTLS"),
       {"ALTER TABLE FB_EML ADD AUTOTLS SMALLINT DEFAULT 1",
        "ALTER TABLE FB_EML ADD FULLSSL SMALLINT DEFAULT 1"},
       Action::none, Action::switch_mail_tls},
      {68, no_column("FB_POD", "FLAG1"),
       {"ALTER TABLE FB_POD ADD FLAG1 SMALLINT"}},
      {69, no_column("FB_USR", "CREATE_DATE"),
       {"ALTER TABLE FB_USR ADD CREATE_DATE TIMESTAMP",
        "CREATE OR ALTER TRIGGER FB_USR_AI FOR FB_USR ACTIVE AFTER INSERT POSITION 0 AS begin "
        "update FB_USR set FB_USR.create_date='NOW' where (FB_USR.id = new.id); end"}},
      // Index names are unique across the database: one of this name on FB_USR would keep
      // step 71 from making it on FB_USR_DEL. This step acts when the index IS there.
      {70, index_found("FB_USR", "FB_USR_DEL_IDX1"),
       {"ALTER INDEX FB_USR_DEL_IDX1 INACTIVE",
        "DROP INDEX FB_USR_DEL_IDX1"}},
      {71, no_index("FB_USR_DEL", "FB_USR_DEL_IDX1"),
       {"CREATE INDEX FB_USR_DEL_IDX1 ON FB_USR_DEL (ID)"}},
      {72, no_column("FB_USR_DEL", "CREATE_DATE"),
       {"ALTER TABLE FB_USR_DEL ADD CREATE_DATE TIMESTAMP"}},
      {73, no_index("FB_GKEY_ODO", "FB_GKEY_ODO_IDX1"),
       {"CREATE INDEX FB_GKEY_ODO_IDX1 ON FB_GKEY_ODO (KEYID)"}},
      // Only a journal with nothing but its delivered index gets these two.
      {74, evn_idx2_only(),
       {"CREATE UNIQUE INDEX FB_EVN_IDX1 ON FB_EVN (ID)",
        "CREATE INDEX FB_EVN_IDX3 ON FB_EVN (DT)"}},
      {75, no_index("FB_UPD", "FB_UPD_IDX2"),
       {"CREATE DESCENDING INDEX FB_UPD_IDX2 ON FB_UPD (ID)"}},
  };
  return steps;
}

// Indexes the controller uploads select by: a controller's schemes, the
// assignments of a scheme or a user, the keys of a user or a visitor scheme,
// the visitor links of a scheme, schedules by id. Without them each upload
// reads the tables whole once per assignment. They change nothing the other
// programs sharing the database see, and their names are new.
struct UploadIndex {
  const char* name;
  const char* table;
  const char* column;
};

const std::vector<UploadIndex>& upload_indexes() {
  static const std::vector<UploadIndex> indexes = {
      {"FB_ODO2_KONT_IDX", "FB_ODO2", "KONT"}, {"FB_ODO2_OB_IDX", "FB_ODO2", "OB"},
      {"FB_TDG_TD_IDX", "FB_TDG", "TD"},      {"FB_TDG_USERID_IDX", "FB_TDG", "USERID"},
      {"FB_KEY_GUID_IDX", "FB_KEY", "GUID"},  {"FB_KEY_ODO_IDX", "FB_KEY", "ODO"},
      {"FB_GKEY_ODO_ODO_IDX", "FB_GKEY_ODO", "ODO"}, {"FB_GRA_ID_IDX", "FB_GRA", "ID"},
  };
  return indexes;
}

const std::vector<Step>& second_steps() {
  static const std::vector<Step> steps = {
      {1, no_table("UDC"), {"CREATE TABLE UDC (USERID BIGINT,DOCS BLOB SUB_TYPE 0 SEGMENT SIZE 80)"}},
      {2, no_table("CPH"), {"CREATE TABLE CPH (CARID BIGINT,PHOTO BLOB SUB_TYPE 0 SEGMENT SIZE 80)"}},
      {3, no_table("UDC_DEL"), {"CREATE TABLE UDC_DEL (USERID BIGINT,DOCS BLOB SUB_TYPE 0 SEGMENT SIZE 80)"}},
      {4, no_table("UPH_DEL"), {"CREATE TABLE UPH_DEL (USERID BIGINT,PHOTO BLOB SUB_TYPE 0 SEGMENT SIZE 80)"}},
      {5, no_index("UPH", "UPH_IDX1"), {"CREATE INDEX UPH_IDX1 ON UPH (USERID)"}},
  };
  return steps;
}

// ---- reading ----

using Row = std::vector<std::optional<std::string>>;  // NULL as nullopt

// Every read runs in a transaction of its own that ends before the next
// statement changes the schema.
std::vector<Row> read_rows(Attachment& db, std::string_view sql, const DbParams& params = {}) {
  std::vector<Row> rows;
  Transaction tr(db);
  {
    Statement q(tr, sql);
    for (const auto& p : params) q.set(p.name, p.value);
    q.execute();
    while (q.fetch()) {
      Row& row = rows.emplace_back();
      for (int i = 0; i < q.column_count(); ++i) {
        if (q.is_null(i)) {
          row.emplace_back();
        } else {
          row.emplace_back(q.get_text(i));
        }
      }
    }
  }
  tr.commit();
  return rows;
}

bool has_row(Attachment& db, std::string_view sql, const DbParams& params = {}) {
  Transaction tr(db);
  bool found = false;
  {
    Statement q(tr, sql);
    for (const auto& p : params) q.set(p.name, p.value);
    q.execute();
    found = q.fetch();
  }
  tr.commit();
  return found;
}

int64_t count_rows(Attachment& db, std::string_view sql) {
  Transaction tr(db);
  int64_t n = 0;
  {
    Statement q(tr, sql);
    q.execute();
    if (q.fetch()) n = q.get_int64(0);
  }
  tr.commit();
  return n;
}

bool acts(Attachment& db, const Check& c) {
  switch (c.test) {
    case Test::no_table:
      return !has_row(db, kTableQuery, {{"tbl", c.table}});
    case Test::no_column:
      return !has_row(db, kColumnQuery, {{"tbl", c.table}, {"col", c.name}});
    case Test::no_index:
      return !has_row(db, kIndexQuery, {{"idx", c.name}, {"tbl", c.table}});
    case Test::index_found:
      return has_row(db, kIndexQuery, {{"idx", c.name}, {"tbl", c.table}});
    case Test::always:
      return true;
    case Test::evn_idx2_only: {
      // System names are blank-padded CHAR.
      const auto rows =
          read_rows(db, "select RDB$INDEX_NAME from RDB$INDICES where RDB$RELATION_NAME='FB_EVN'");
      return rows.size() == 1 && rows[0][0] && trim(*rows[0][0]) == "FB_EVN_IDX2";
    }
  }
  return false;
}

// ---- key codes ----

// A decimal number that fits 32 bits, optionally negative.
std::optional<int32_t> decimal(std::string_view text) {
  int32_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Facility code F and card number N in one number: the hex digits of F (at
// least two) followed by those of N (at least four), read as one hex number.
// For N up to 65535 that is F * 65536 + N; a larger N takes more digits and
// shifts F further, and that is the number the keys already carry. A negative
// part is written as its 32 bits.
int64_t facility_card_code(int32_t f, int32_t n) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%02X%04X", static_cast<unsigned>(f), static_cast<unsigned>(n));
  return hex_to_int64(hex);
}

// `acky` is "F-N"; without a facility code in front of the "-" there is no code.
int64_t key_cid(std::string_view acky) {
  const size_t dash = acky.find('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  return facility_card_code(decimal(acky.substr(0, dash)).value_or(0),
                            decimal(acky.substr(dash + 1)).value_or(0));
}

// Byte offsets of the characters of UTF-8 text, and its length at the end.
std::vector<size_t> char_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(text.size());
  return offsets;
}

// The old key text: the facility code in characters 1-3, a separator, the
// card number in characters 5-9. A part that is no number counts as 0, as a
// bad `acky` does in the key migration: one bad row must not stop every start.
int64_t key_history_id(const std::string& uid, const std::function<void(const std::string&)>& log) {
  const std::vector<size_t> at = char_offsets(uid);
  if (at.size() != 10) return 0;
  const std::string_view text(uid);
  const auto f = decimal(text.substr(at[0], at[3] - at[0]));
  const auto n = decimal(text.substr(at[4], at[9] - at[4]));
  if ((!f || !n) && log) {
    log("Обновление БД: uid \"" + uid + "\" в FB_KEY_H содержит не число, нечисловая часть принята за 0");
  }
  return facility_card_code(f.value_or(0), n.value_or(0));
}

void migrate_keys(Attachment& db) {
  if (count_rows(db, "SELECT count(inhex) FROM fb_key") == 0) return;
  for (const Row& r : read_rows(db, "SELECT inhex,acky FROM fb_key")) {
    if (!r[0]) continue;  // "WHERE inhex=NULL" matches no row
    const std::string& inhex = *r[0];
    db.autocommit("UPDATE FB_KEY SET id=:id,cid=:cid WHERE inhex=:inhex",
                  {{"id", hex_to_int64(inhex)}, {"cid", key_cid(r[1].value_or(""))}, {"inhex", inhex}});
  }
}

void migrate_key_history(Attachment& db, const std::function<void(const std::string&)>& log) {
  if (count_rows(db, "SELECT count(uid) FROM fb_key_h") == 0) return;
  for (const Row& r : read_rows(db, "SELECT distinct(uid) FROM fb_key_h")) {
    if (!r[0]) continue;
    const std::string& uid = *r[0];
    db.autocommit("UPDATE FB_KEY_H SET id=:id WHERE uid=:uid", {{"id", key_history_id(uid, log)}, {"uid", uid}});
  }
}

// ---- car list ----

// Lines as a text-file reader splits them: at CR LF, CR or LF. Blanks stay.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(begin, i - begin));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    begin = i + 1;
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

// Makes are numbered 1, 2, ... in list order and models 1, 2, ... within
// their make; FB_CARS refers to both numbers, so the list's order is load-bearing.
void import_cars(Attachment& db, std::string_view list) {
  try {
    if (list.empty()) return;  // no list built in
    const std::string text = cp1251_to_utf8(list);
    int32_t make = 0;
    int32_t model = 0;
    for (std::string_view line : split_lines(text)) {
      if (line.empty()) continue;
      if (line.front() == '@') {
        ++make;
        db.autocommit("INSERT INTO FB_CARS_MAKE (ID,NAME) VALUES (:v1,:v2)", {{"v1", make}, {"v2", line.substr(1)}});
        model = 0;
      } else {
        ++model;
        if (make > 0) {
          db.autocommit("INSERT INTO FB_CARS_MODELS (ID,MAKE,NAME) VALUES (:v1,:v2,:v3)",
                        {{"v1", model}, {"v2", make}, {"v3", line}});
        }
      }
    }
  } catch (const std::exception&) {
    // The list is reference data for the client programs. What went in stays
    // and the upgrade goes on; FB_CARS exists from now on, so the list is not
    // tried again.
  }
}

// ---- running ----

void run_action(Attachment& db, Action action, const DbUpdateContext& ctx) {
  switch (action) {
    case Action::none:
      break;
    case Action::drop_trassir_cams:
      if (has_row(db, kTableQuery, {{"tbl", "TRASSIR_CAMS"}})) db.autocommit("DROP TABLE TRASSIR_CAMS");
      break;
    case Action::import_cars:
      import_cars(db, ctx.car_list);
      break;
    case Action::migrate_keys:
      migrate_keys(db);
      break;
    case Action::migrate_key_history:
      migrate_key_history(db, ctx.log);
      break;
    case Action::drop_key_history_idx1:
      if (has_row(db, "select 1 from RDB$INDICES where RDB$INDEX_NAME = 'FB_KEY_H_IDX1'")) {
        db.autocommit("DROP INDEX FB_KEY_H_IDX1");
      }
      break;
    case Action::switch_mail_tls:
      db.autocommit(ctx.full_ssl_off && ctx.full_ssl_off() == 1 ? "UPDATE FB_EML SET FULLSSL=0, AUTOTLS=1"
                                                                : "UPDATE FB_EML SET FULLSSL=1, AUTOTLS=1");
      break;
  }
}

// Checks and changes share the private connection, and each statement commits
// on its own: a failure leaves the steps before it done, and the next start
// goes on from the failing step.
void run_steps(Attachment& db, const std::vector<Step>& steps, const DbUpdateContext& ctx) {
  for (const Step& step : steps) {
    if (!acts(db, step.check)) continue;
    run_action(db, step.before, ctx);
    for (const char* sql : step.sql) db.autocommit(sql);
    run_action(db, step.after, ctx);
  }
}

// Each index whose name is not yet taken, on whatever table. One that cannot
// be made now (another program holds its table) only costs speed: the start
// goes on, and the next one tries again.
void make_upload_indexes(Attachment& db, const DbUpdateContext& ctx) {
  for (const UploadIndex& index : upload_indexes()) {
    if (has_row(db, "select 1 from RDB$INDICES where RDB$INDEX_NAME = :idx", {{"idx", index.name}})) continue;
    try {
      db.autocommit(std::string("CREATE INDEX ") + index.name + " ON " + index.table + " (" + index.column + ")");
    } catch (const DbError& e) {
      if (ctx.log) ctx.log("Обновление БД: индекс " + std::string(index.name) + " не создан: " + e.what());
    }
  }
}

// A private connection of the factory, closed under DBConnectLock like every
// other change of a connection's state.
class PrivateConnection {
 public:
  PrivateConnection(std::unique_ptr<Attachment> db, std::mutex* lock) : db_(std::move(db)), lock_(lock) {}
  ~PrivateConnection() { close(); }
  PrivateConnection(const PrivateConnection&) = delete;
  PrivateConnection& operator=(const PrivateConnection&) = delete;

  explicit operator bool() const { return db_ != nullptr; }
  Attachment& operator*() const { return *db_; }

  void close() noexcept {
    if (!db_) return;
    std::unique_lock<std::mutex> guard;
    if (lock_) guard = std::unique_lock(*lock_);
    try {
      db_->disconnect();
    } catch (...) {
      // The error hook has seen it; the connection is let go either way.
    }
    db_.reset();
  }

 private:
  std::unique_ptr<Attachment> db_;
  std::mutex* lock_;
};

std::string read_server_version(Attachment& db) {
  try {
    const auto rows = read_rows(db, "SELECT rdb$get_context('SYSTEM','ENGINE_VERSION') FROM rdb$database");
    return rows.empty() || !rows[0][0] ? std::string() : trim(*rows[0][0]);
  } catch (const std::exception&) {
    return {};  // the status pages then show "unknown"
  }
}

}  // namespace

FirebirdVersionInfo firebird_version_info(std::string_view server_version, std::string_view client_version) {
  FirebirdVersionInfo info;
  // major.minor.release; missing numbers count 0, anything else makes the text unusable.
  int32_t parts[3] = {0, 0, 0};
  size_t count = 0;
  for (std::string_view rest = server_version; !rest.empty() && count < 3; ++count) {
    const size_t dot = rest.find('.');
    const auto n = decimal(rest.substr(0, dot));
    if (!n || *n < 0) return info;
    parts[count] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  if (count == 0) return info;
  const auto [major, minor, release] = parts;
  info.FirebirdTooOld = major == 2 && minor < 5;
  if (major > 0) {
    info.FirebirdVersion = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
  }
  if (info.FirebirdVersion != "unknown" && !client_version.empty() && info.FirebirdVersion != client_version) {
    info.FirebirdVersionWarning =
        "Используются различные версии сервера БД и библиотеки fbclient.dll\r\n"
        "Версия сервера БД: " + info.FirebirdVersion + "\r\n" +
        "Версия fbclient.dll: " + std::string(client_version);
  }
  return info;
}

FirebirdVersionInfo db_update(const DbUpdateContext& ctx) {
  FirebirdVersionInfo info;
  {
    PrivateConnection db(ctx.make_db1 ? ctx.make_db1() : nullptr, ctx.db_connect_lock);
    if (!db) return info;  // the factory has logged why; the start goes on
    info = firebird_version_info(read_server_version(*db), ctx.client_version);
    run_steps(*db, main_steps(), ctx);
    make_upload_indexes(*db, ctx);
  }
  PrivateConnection db2(ctx.make_db2 ? ctx.make_db2() : nullptr, ctx.db_connect_lock);
  if (!db2) throw UpgradeError("no connection to the second database");
  run_steps(*db2, second_steps(), ctx);
  return info;
}

}  // namespace orvalis
