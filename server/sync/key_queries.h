#pragma once
// The key selections of the uploads, run on a connection to the main
// database. Each runs in the caller's transaction or in one of its own; a
// database failure is thrown as DbError and the caller decides what the upload does about it.
// `dvs` is the controller's device id.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fb.h"
#include "sync/key_tables.h"

namespace orvalis {

// The statements of the selections. Those of a controller's keys start from
// its access schemes and reach the assignments and keys through joins, so
// that the database takes only the controller's rows by their indexes
// instead of testing every assignment against the schemes. Each keeps the
// order in which keys have always gone out: the rows of a scan of the first
// table, and for each the rows of the next, as they lie in the table. The
// schemes are taken DISTINCT: a scheme linked twice to the controller still
// gives its keys once.
namespace key_sql {

inline constexpr std::string_view full_upload_keys =
    "SELECT b.fblock, b.id,b.expd,a.gyear1,a.gyear2,c.id2 as gra1,d.id2 as gra2,a.graph1,"
    "b.flag1,b.expt, b.flag2, b.flag3, b.flag4, b.cid, b.extcode, b.dn, a.flag1 as dnd FROM "
    "(SELECT DISTINCT ob FROM fb_odo2 WHERE kont=:kont) o "
    "JOIN fb_tdg a ON (a.td=o.ob) JOIN fb_key b ON (b.guid=a.userid) "
    "LEFT JOIN fb_gra c ON (c.id=a.graph1) LEFT JOIN fb_gra d ON (d.id=a.graph2) "
    "WHERE b.fblock=0 AND ((b.flag3=0) OR (b.flag3 IS NULL)) AND "
    "((EXTRACT (YEAR FROM b.expd)=1900) OR (b.expd>CURRENT_DATE)) "
    "ORDER BY a.RDB$DB_KEY, b.RDB$DB_KEY, c.RDB$DB_KEY, d.RDB$DB_KEY";

// Visitor keys linked to the schemes through FB_GKEY_ODO.
inline constexpr std::string_view linked_visitors =
    "SELECT b.id, b.extcode FROM (SELECT DISTINCT ob FROM fb_odo2 WHERE kont=:kont) o "
    "JOIN fb_gkey_odo a ON (a.odo=o.ob) JOIN fb_key b ON (b.id=a.keyid) "
    "WHERE b.flag3=1 AND b.id IS NOT NULL ORDER BY a.RDB$DB_KEY, b.RDB$DB_KEY";

// Visitor keys whose own scheme is one of the controller's.
inline constexpr std::string_view own_scheme_visitors =
    "SELECT b.id, b.extcode FROM (SELECT DISTINCT ob FROM fb_odo2 WHERE kont=:kont) o "
    "JOIN fb_key b ON (b.odo=o.ob) WHERE b.flag3=1 AND b.id IS NOT NULL ORDER BY b.RDB$DB_KEY";

// A journal's key as it stands for the controller, found by its code first:
// one key's rows in one round trip. Column 0 tells the two kinds of row
// apart: 1 for a visitor key linked to one of the controller's schemes
// (only the key's fblock, expd, flag4, extcode and cid, the rest NULL), 2
// for a row of the key with one of its schemes and an assignment of its
// owner. The rows of each kind come in the order they have always come.
inline constexpr int journal_linked_visitor = 1;
inline constexpr int journal_key_of_scheme = 2;
inline constexpr std::string_view journal_key =
    "SELECT 1 AS src, b.fblock, b.expd, NULL, NULL, NULL, b.flag4, b.extcode, NULL, b.cid, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM fb_gkey_odo a LEFT JOIN fb_key b "
    "ON (b.id=a.keyid) WHERE a.keyid=:key AND a.odo in (SELECT ob FROM fb_odo2 where "
    "kont=:dvs) AND b.flag3=1 "
    "UNION ALL "
    "select 2, a.fblock, a.expd, a.flag1, a.flag2, a.flag3, a.flag4, a.extcode, a.odo, a.cid, "
    "a.expt, b.gyear1, b.gyear2, b.graph1, b.graph2, d.id2 as gr1id, e.id2 as gr2id, a.dn, "
    "b.flag1 as dnd from fb_key a left join fb_tdg b ON (b.userid=a.guid) left join fb_odo2 c "
    "ON (c.ob=b.td or c.ob=a.odo) left join fb_gra d ON (d.id=b.graph1) left join fb_gra e ON "
    "(e.id=b.graph2) WHERE a.flag3+a.guid>0 AND c.kont=:dvs AND a.id=:key";

inline constexpr std::string_view host_users =
    "SELECT a.id FROM fb_hst b LEFT JOIN fb_key a ON (a.guid=b.usr) WHERE b.dvs=:dvs";

inline constexpr std::string_view bus_special_keys =
    "SELECT a.id,a.flag2 FROM (SELECT DISTINCT ob FROM fb_odo2 WHERE kont=:dvs) o "
    "JOIN fb_tdg b ON (b.td=o.ob) JOIN fb_key a ON (a.guid=b.userid) "
    "WHERE a.flag2>0 AND b.flag1=a.dn ORDER BY a.RDB$DB_KEY, b.RDB$DB_KEY";
inline constexpr std::string_view bus_ordinary_keys =
    "SELECT a.id FROM (SELECT DISTINCT ob FROM fb_odo2 WHERE kont=:dvs) o "
    "JOIN fb_tdg b ON (b.td=o.ob) JOIN fb_key a ON (a.guid=b.userid) "
    "WHERE a.flag3=0 AND a.flag2=0 AND b.flag1=a.dn AND a.fblock=0 AND "
    "((EXTRACT (YEAR FROM a.expd)=1900) OR (a.expd>CURRENT_DATE)) ORDER BY a.RDB$DB_KEY, b.RDB$DB_KEY";
inline constexpr std::string_view bus_visitor_keys =
    "SELECT a.keyid FROM (SELECT DISTINCT ob FROM fb_odo2 WHERE kont=:dvs) o JOIN fb_gkey_odo a ON (a.odo=o.ob) "
    "ORDER BY a.RDB$DB_KEY";

}  // namespace key_sql

// Selections of one transaction, each prepared once and run again with the
// parameters of each call: a reader that serves many controllers in one
// transaction prepares each statement once instead of once a controller.
// Goes before its transaction ends.
class PreparedReads {
 public:
  explicit PreparedReads(Transaction& tr) : tr_(tr) {}
  Statement& operator()(std::string_view sql);

 private:
  Transaction& tr_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

// Where a selection reads: in a transaction of the caller's (a journal run
// reads all it needs in one), with statements the caller keeps prepared, or,
// given a bare connection, in one of its own.
class ReadIn {
 public:
  ReadIn(Attachment& db) : db_(&db) {}
  ReadIn(Transaction& tr) : tr_(&tr) {}
  ReadIn(PreparedReads& prepared) : prepared_(&prepared) {}

  // Runs `sql` and hands every row to `take`.
  void rows(std::string_view sql, const DbParams& params, const std::function<void(const Statement&)>& take) const;

 private:
  Attachment* db_ = nullptr;
  Transaction* tr_ = nullptr;
  PreparedReads* prepared_ = nullptr;
};

// Keys of the controller's access schemes that are neither blocked nor
// expired nor visitor keys, one row per assignment of the owner.
std::vector<KeyRow> select_full_upload_keys(ReadIn db, std::string_view dvs);

// Visitor keys of the controller's access schemes, linked through
// FB_GKEY_ODO and through their own scheme (merge_visitor_keys).
std::vector<VisitorKey> select_visitor_keys(ReadIn db, std::string_view dvs);

// The key that a journal row names, as it stands for the controller: a
// visitor key linked to one of its schemes (flag3 1), else the last row of
// the key with one of its schemes whose assignment applies to the key's
// number. nullopt when the controller has no such key.
std::optional<KeyRow> select_journal_key(ReadIn db, int64_t code, std::string_view dvs);

// Key codes of the controller's host users, one per key; 0 for a host user
// without keys.
std::vector<int64_t> select_host_user_codes(ReadIn db, std::string_view dvs);

// Keys of a controller on a USB CAN adapter.
BusKeySources select_bus_keys(ReadIn db, std::string_view dvs);

}  // namespace orvalis
