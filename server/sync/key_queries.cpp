/*
 * Fetches the rows that decide which keys a controller holds and copies them into the plain
 * structs that key_tables.cpp turns into records. Each selection passes its SQL, its named
 * parameters and a row callback to ReadIn::rows, which picks the transaction and statement and
 * runs the callback row by row. The callbacks read columns by position, so a change to a select
 * list in key_sql must be matched here. Given a bare connection, a function that runs several
 * statements gets a separate transaction for each; given a Transaction or PreparedReads, they
 * share one.
 */
#include "sync/key_queries.h"

#include <functional>
#include <string>

namespace orvalis {

// Columns are read by position: several of them share a name.
Statement& PreparedReads::operator()(std::string_view sql) {
  // The map's transparent comparator finds the text without building a string, which happens only
  // on its first use. The returned reference outlives later insertions, because the statement sits
  // behind a unique_ptr.
  auto it = statements_.find(sql);
  if (it == statements_.end()) it = statements_.emplace(std::string(sql), std::make_unique<Statement>(tr_, sql)).first;
  return *it->second;
}

void ReadIn::rows(std::string_view sql, const DbParams& params,
                  const std::function<void(const Statement&)>& take) const {
  // Parameters are bound anew before every execute, since a prepared statement comes back here
  // with the values of the previous call.
  const auto read = [&](Statement& q) {
    for (const DbParam& p : params) q.set(p.name, p.value);
    q.execute();
    while (q.fetch()) take(q);
  };
  const auto run = [&](Transaction& tr) {
    Statement q(tr, sql);
    read(q);
  };
  // Each constructor sets exactly one of the three pointers, so once the first two are ruled out,
  // db_ is known to be set.
  if (prepared_) {
    read((*prepared_)(sql));
    return;
  }
  if (tr_) {
    run(*tr_);
    return;
  }
  // The commit comes after run has returned, when the statement is gone and the rows are taken. An
  // exception from the callback skips it.
  Transaction own(*db_);
  run(own);
  own.commit();
}

namespace {

// Keeps NULL apart from 0, because the two differ later: an expt of 0 is midnight, while NULL
// means 23:59.
std::optional<int32_t> int32_or_null(const Statement& q, int column) {
  if (q.is_null(column)) return std::nullopt;
  return q.get_int32(column);
}

std::optional<DbDate> date_or_null(const Statement& q, int column) {
  if (q.is_null(column)) return std::nullopt;
  return q.get_date(column);
}

std::vector<int64_t> codes(ReadIn db, std::string_view sql, std::string_view dvs) {
  std::vector<int64_t> out;
  db.rows(sql, {{"dvs", dvs}}, [&](const Statement& q) { out.push_back(q.get_int64(0)); });
  return out;
}

std::vector<VisitorKey> visitor_list(ReadIn db, std::string_view sql, std::string_view dvs) {
  std::vector<VisitorKey> out;
  // The parameter name must match the placeholder in the SQL: these statements use :kont, those
  // run through codes use :dvs.
  db.rows(sql, {{"kont", dvs}}, [&](const Statement& q) {
    out.push_back({q.get_int64(0), q.get_int32(1)});
  });
  return out;
}

}  // namespace

std::vector<KeyRow> select_full_upload_keys(ReadIn db, std::string_view dvs) {
  std::vector<KeyRow> out;
  // graph2 is not selected and stays 0. Rows whose dn and dnd differ are still returned;
  // full_upload_key_records drops them.
  db.rows(key_sql::full_upload_keys, {{"kont", dvs}}, [&](const Statement& q) {
    KeyRow& r = out.emplace_back();
    r.fblock = q.get_int32(0);
    r.id = q.get_int64(1);
    r.expd = date_or_null(q, 2);
    r.gyear1 = q.get_int32(3);
    r.gyear2 = q.get_int32(4);
    r.gra1 = q.get_int32(5);
    r.gra2 = q.get_int32(6);
    r.graph1 = q.get_int64(7);
    r.flag1 = int32_or_null(q, 8);
    r.expt = int32_or_null(q, 9);
    r.flag2 = q.get_int32(10);
    r.flag3 = q.get_int32(11);
    r.flag4 = q.get_int32(12);
    r.cid = q.get_int64(13);
    r.extcode = q.get_int32(14);
    r.dn = q.get_int32(15);
    r.dnd = q.get_int32(16);
  });
  return out;
}

std::vector<VisitorKey> select_visitor_keys(ReadIn db, std::string_view dvs) {
  // The linked keys go first because merge_visitor_keys keeps the entry of its first list when
  // both hold the same id.
  std::vector<VisitorKey> by_scheme = visitor_list(db, key_sql::linked_visitors, dvs);
  const std::vector<VisitorKey> own_scheme = visitor_list(db, key_sql::own_scheme_visitors, dvs);
  return merge_visitor_keys(std::move(by_scheme), own_scheme);
}

std::optional<KeyRow> select_journal_key(ReadIn db, int64_t code, std::string_view dvs) {
  // The last linked visitor row counts; without one, the last row of the key
  // whose assignment is for the key's own number.
  std::optional<KeyRow> visitor;
  std::optional<KeyRow> key;
  // Both kinds of row arrive in one result and are kept in separate variables, so the visitor row
  // wins whatever the order. For assignments with dnd 1, 2, 2 and a key with dn 2, the third row
  // is the one kept.
  db.rows(key_sql::journal_key, {{"key", code}, {"dvs", dvs}}, [&](const Statement& q) {
    KeyRow r;
    r.id = code;
    if (q.get_int32(0) == key_sql::journal_linked_visitor) {
      r.flag3 = 1;
      r.fblock = q.get_int32(1);
      r.expd = date_or_null(q, 2);
      r.flag4 = q.get_int32(6);
      r.extcode = q.get_int32(7);
      r.cid = q.get_int64(9);
      visitor = r;
      return;
    }
    r.fblock = q.get_int32(1);
    r.expd = date_or_null(q, 2);
    r.flag1 = int32_or_null(q, 3);
    r.flag2 = q.get_int32(4);
    r.flag3 = q.get_int32(5);
    r.flag4 = q.get_int32(6);
    r.extcode = q.get_int32(7);
    // 8: odo, which the records do not use
    r.cid = q.get_int64(9);
    r.expt = int32_or_null(q, 10);
    r.gyear1 = q.get_int32(11);
    r.gyear2 = q.get_int32(12);
    r.graph1 = q.get_int64(13);
    r.graph2 = q.get_int64(14);
    r.gra1 = q.get_int32(15);
    r.gra2 = q.get_int32(16);
    r.dn = q.get_int32(17);
    r.dnd = q.get_int32(18);
    if (r.dn == r.dnd) key = r;
  });
  return visitor ? visitor : key;
}

std::vector<int64_t> select_host_user_codes(ReadIn db, std::string_view dvs) {
  return codes(db, key_sql::host_users, dvs);
}

BusKeySources select_bus_keys(ReadIn db, std::string_view dvs) {
  BusKeySources out;
  // Special keys carry flag2 along because bus_key_upload derives their type from it; the other
  // two lists need the codes alone.
  db.rows(key_sql::bus_special_keys, {{"dvs", dvs}}, [&](const Statement& q) {
    out.special.push_back({q.get_int64(0), q.get_int32(1)});
  });
  out.ordinary = codes(db, key_sql::bus_ordinary_keys, dvs);
  out.visitor = codes(db, key_sql::bus_visitor_keys, dvs);
  return out;
}

}  // namespace orvalis
