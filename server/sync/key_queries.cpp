#include "sync/key_queries.h"

#include <functional>
#include <string>

namespace orvalis {
namespace {

// Runs one selection and hands every row to `take`. Columns are read by
// position: several of them share a name.
void for_each_row(Attachment& db, std::string_view sql, const DbParams& params,
                  const std::function<void(const Statement&)>& take) {
  Transaction tr(db);
  {
    Statement q(tr, sql);
    for (const DbParam& p : params) q.set(p.name, p.value);
    q.execute();
    while (q.fetch()) take(q);
  }
  tr.commit();
}

std::optional<int32_t> int32_or_null(const Statement& q, int column) {
  if (q.is_null(column)) return std::nullopt;
  return q.get_int32(column);
}

std::optional<DbDate> date_or_null(const Statement& q, int column) {
  if (q.is_null(column)) return std::nullopt;
  return q.get_date(column);
}

std::vector<int64_t> codes(Attachment& db, std::string_view sql, std::string_view dvs) {
  std::vector<int64_t> out;
  for_each_row(db, sql, {{"dvs", dvs}}, [&](const Statement& q) { out.push_back(q.get_int64(0)); });
  return out;
}

std::vector<VisitorKey> visitor_list(Attachment& db, std::string_view sql, std::string_view dvs) {
  std::vector<VisitorKey> out;
  for_each_row(db, sql, {{"kont", dvs}}, [&](const Statement& q) {
    out.push_back({q.get_int64(0), q.get_int32(1)});
  });
  return out;
}

}  // namespace

std::vector<KeyRow> select_full_upload_keys(Attachment& db, std::string_view dvs) {
  std::vector<KeyRow> out;
  for_each_row(
      db,
      "SELECT b.fblock, b.id,b.expd,a.gyear1,a.gyear2,c.id2 as gra1,d.id2 as gra2,a.graph1,"
      "b.flag1,b.expt, b.flag2, b.flag3, b.flag4, b.cid, b.extcode, b.dn, a.flag1 as dnd  "
      "FROM fb_tdg a left join fb_key b on (b.guid=a.userid) left join fb_gra c on "
      "(c.id=a.graph1) left join fb_gra d on (d.id=a.graph2) WHERE a.td in (SELECT ob FROM "
      "fb_odo2 where kont=:kont) AND b.fblock=0 AND ((b.flag3=0) or (b.flag3 is null)) AND "
      "((EXTRACT (YEAR FROM b.expd)=1900) OR (b.expd>CURRENT_DATE))",
      {{"kont", dvs}}, [&](const Statement& q) {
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

std::vector<VisitorKey> select_visitor_keys(Attachment& db, std::string_view dvs) {
  std::vector<VisitorKey> by_scheme = visitor_list(
      db,
      "SELECT b.id, b.extcode FROM fb_gkey_odo a LEFT JOIN fb_key b ON (b.id=a.keyid) WHERE "
      "a.odo in (SELECT ob FROM fb_odo2 where kont=:kont) AND b.flag3=1 AND b.id is not null",
      dvs);
  const std::vector<VisitorKey> own_scheme = visitor_list(
      db,
      "SELECT id,extcode FROM fb_key WHERE odo in (SELECT ob FROM fb_odo2 where kont=:kont) and "
      "flag3=1 and id is not null",
      dvs);
  return merge_visitor_keys(std::move(by_scheme), own_scheme);
}

std::optional<KeyRow> select_journal_key(Attachment& db, int64_t code, std::string_view dvs) {
  const DbParams params{{"key", code}, {"dvs", dvs}};
  std::optional<KeyRow> found;
  for_each_row(
      db,
      "SELECT b.fblock, b.expd, b.extcode, b.cid, b.flag4  FROM fb_gkey_odo a LEFT JOIN fb_key b "
      "ON (b.id=a.keyid) WHERE a.keyid=:key AND a.odo in (SELECT ob FROM fb_odo2 where "
      "kont=:dvs) AND b.flag3=1",
      params, [&](const Statement& q) {
        KeyRow r;
        r.id = code;
        r.flag3 = 1;
        r.fblock = q.get_int32(0);
        r.expd = date_or_null(q, 1);
        r.extcode = q.get_int32(2);
        r.cid = q.get_int64(3);
        r.flag4 = q.get_int32(4);
        found = r;
      });
  if (found) return found;

  for_each_row(
      db,
      "select a.fblock, a.expd, a.flag1, a.flag2, a.flag3, a.flag4, a.extcode, a.odo, a.cid, "
      "a.expt, b.gyear1, b.gyear2, b.graph1, b.graph2, d.id2 as gr1id, e.id2 as gr2id, a.dn, "
      "b.flag1 as dnd from fb_key a left join fb_tdg b ON (b.userid=a.guid) left join fb_odo2 c "
      "ON (c.ob=b.td or c.ob=a.odo) left join fb_gra d ON (d.id=b.graph1) left join fb_gra e ON "
      "(e.id=b.graph2) WHERE a.flag3+a.guid>0 AND c.kont=:dvs AND a.id=:key",
      params, [&](const Statement& q) {
        KeyRow r;
        r.id = code;
        r.fblock = q.get_int32(0);
        r.expd = date_or_null(q, 1);
        r.flag1 = int32_or_null(q, 2);
        r.flag2 = q.get_int32(3);
        r.flag3 = q.get_int32(4);
        r.flag4 = q.get_int32(5);
        r.extcode = q.get_int32(6);
        // 7: odo, which the records do not use
        r.cid = q.get_int64(8);
        r.expt = int32_or_null(q, 9);
        r.gyear1 = q.get_int32(10);
        r.gyear2 = q.get_int32(11);
        r.graph1 = q.get_int64(12);
        r.graph2 = q.get_int64(13);
        r.gra1 = q.get_int32(14);
        r.gra2 = q.get_int32(15);
        r.dn = q.get_int32(16);
        r.dnd = q.get_int32(17);
        if (r.dn == r.dnd) found = r;
      });
  return found;
}

std::vector<int64_t> select_host_user_codes(Attachment& db, std::string_view dvs) {
  return codes(
      db, "SELECT a.id FROM fb_hst b LEFT JOIN fb_key a ON (a.guid=b.usr) WHERE b.dvs=:dvs", dvs);
}

BusKeySources select_bus_keys(Attachment& db, std::string_view dvs) {
  BusKeySources out;
  for_each_row(db,
               "select a.id,a.flag2 from fb_key a left join fb_tdg b ON (a.guid=b.userid) where "
               "b.td in (SELECT c.ob FROM fb_odo2 c WHERE c.kont=:dvs) AND a.flag2>0 AND "
               "b.flag1=a.dn",
               {{"dvs", dvs}}, [&](const Statement& q) {
                 out.special.push_back({q.get_int64(0), q.get_int32(1)});
               });
  out.ordinary = codes(
      db,
      "SELECT a.id FROM fb_key a left join fb_tdg b ON (a.guid=b.userid) where b.td in (SELECT "
      "c.ob FROM fb_odo2 c WHERE c.kont=:dvs) AND a.flag3=0 AND a.flag2=0 AND b.flag1=a.dn AND "
      "a.fblock=0 AND ((EXTRACT (YEAR FROM a.expd)=1900) OR (a.expd>CURRENT_DATE))",
      dvs);
  out.visitor = codes(
      db,
      "SELECT keyid FROM fb_gkey_odo where odo in (SELECT c.ob FROM fb_odo2 c WHERE c.kont=:dvs)",
      dvs);
  return out;
}

}  // namespace orvalis
