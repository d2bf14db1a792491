#include "sync/journal_run.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <optional>
#include <utility>

#include "controllers/protocol/packet.h"
#include "sync/key_queries.h"
#include "sync/key_tables.h"
#include "sync/update_pool.h"

namespace orvalis {
namespace {

constexpr std::string_view kDbFailure = "DBC";
constexpr std::string_view kUpdatePosition = "UPDATE fb_dvs SET last_upd_id=:v1 where id=:v2";
// Host users per block; the rows after the last cut all go into one block.
constexpr size_t kHostUserBlock = 50;
constexpr size_t kHostUserLastCut = 150;

std::string byte_hex(unsigned value) {
  char out[3];
  std::snprintf(out, sizeof out, "%02X", value & 0xFFu);
  return out;
}

// The decimal number of a trigger or schedule row, -1 when the text is not one.
int32_t decimal_or_minus_one(std::string_view text) {
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return -1;
  return value;
}

std::string trigger_command(ReadIn db, std::string_view id_upd) {
  const int32_t number = decimal_or_minus_one(id_upd);
  std::optional<std::string> fork;
  db.rows("SELECT fork FROM fb_trg WHERE id2=:id2", {{"id2", number}},
         [&](const Statement& q) { fork = q.get_text(0); });
  return fork ? trigger_payload(static_cast<uint8_t>(number), *fork, "") : std::string();
}

std::string schedule_command(ReadIn db, std::string_view id_upd) {
  const int32_t number = decimal_or_minus_one(id_upd);
  std::optional<std::string> prost;
  db.rows("SELECT prost,vyear FROM fb_gra WHERE id2=:id2", {{"id2", number}},
         [&](const Statement& q) { prost = q.get_text(0); });
  return prost ? write_schedule_payload(static_cast<uint8_t>(number), *prost, "") : std::string();
}

std::string zone_command(ReadIn db, const JournalTarget& target) {
  std::string entries;
  if (target.gen == Generation::Gen1) {
    db.rows(
           "SELECT kont FROM fb_gzn2 WHERE ob=(select a.ob from fb_gzn2 a where a.kont=:id2) AND kont<>:id2",
           {{"id2", target.dvs}}, [&](const Statement& q) { entries += q.get_text(0); });
  } else {
    db.rows(
           "SELECT b.ip,b.tpn FROM fb_gzn2 a LEFT JOIN fb_dvs b ON (b.id=a.kont) WHERE a.ob=(select c.ob "
           "from fb_gzn2 c where c.kont=:id2) AND a.kont<>:id2",
           {{"id2", target.dvs}}, [&](const Statement& q) {
             if (q.is_null(0)) return;
             const std::string ip = q.get_text(0);
             if (ip.empty()) return;
             entries += ip + byte_hex(q.is_null(1) ? 0u : static_cast<unsigned>(q.get_int32(1)));
           });
  }
  return zone_members_payload(target.gen, entries, "");
}

std::string alarm_links_command(ReadIn db, const JournalTarget& target, const DeviceCache& cache) {
  if (target.gen == Generation::Gen2 && target.tpn == 2) return {};
  std::vector<std::string> linked;
  db.rows("SELECT cdvs FROM fb_fal where mdvs=:dvs", {{"dvs", target.dvs}},
         [&](const Statement& q) { linked.push_back(q.get_text(0)); });
  std::string entries;
  for (const std::string& id : linked) {
    if (target.gen == Generation::Gen1) {
      entries += id;
      continue;
    }
    const std::optional<TDvs> d = cache.find(id);
    if (d && d->nmode == 1 && !d->ip_lb7.empty()) entries += ip_to_hex(d->ip_lb7) + byte_hex(d->tpn);
  }
  return alarm_links_payload(target.gen, entries);
}

std::string host_users_command(ReadIn db, const JournalTarget& target) {
  std::string text;
  for (const std::string& block : host_user_blocks(select_host_user_codes(db, target.dvs))) {
    if (!text.empty()) text += ';';
    text += block;
  }
  return text;
}

// "UPDATE fb_dvs SET last_upd_id=:v WHERE id IN (:d0,...)": one position
// for `count` controllers in one round trip.
std::string same_position_sql(size_t count) {
  std::string sql = "UPDATE fb_dvs SET last_upd_id=:v WHERE id IN (";
  for (size_t i = 0; i < count; ++i) sql += (i > 0 ? ",:d" : ":d") + std::to_string(i);
  return sql + ")";
}

std::vector<std::string_view> split_commands(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find(';');
    const std::string_view one = text.substr(0, end);
    if (!one.empty()) out.push_back(one);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The rows above `minupd`, appended to `rows`; a failure is thrown, the rows
// read before it left in `rows`.
void journal_rows(ReadIn db, int64_t minupd, std::vector<JournalRow>& rows) {
  db.rows("SELECT FIRST 10 id,type_upd,id_upd,flag_upd FROM fb_upd where id>:minupd ORDER BY id",
          {{"minupd", minupd}}, [&](const Statement& q) {
            JournalRow r;
            r.id = q.get_int64(0);
            r.type_upd = q.is_null(1) ? 0 : static_cast<uint8_t>(q.get_int32(1));
            r.id_upd = q.is_null(2) ? std::string() : q.get_text(2);
            r.flag_upd = q.is_null(3) ? 0 : static_cast<uint8_t>(q.get_int32(3));
            rows.push_back(std::move(r));
          });
}

// The texts of `rows` for `target`, up to the first failed selection.
JournalPlan plan_of(ReadIn db, std::vector<JournalRow> rows, const JournalTarget& target, const DeviceCache& cache,
                    DbDate today) {
  JournalPlan plan;
  plan.rows = std::move(rows);
  for (const JournalRow& row : plan.rows) {
    try {
      plan.texts.push_back(journal_row_command(db, row, target, cache, today));
    } catch (...) {
      plan.failure = failure_message(std::current_exception());
      break;
    }
  }
  return plan;
}

DbDate local_today(const LocalClock& wall) {
  return DbDate{std::chrono::floor<std::chrono::days>(wall.now())};
}

}  // namespace

std::vector<JournalRow> select_journal_rows(ReadIn db, int64_t minupd) {
  std::vector<JournalRow> rows;
  try {
    journal_rows(db, minupd, rows);
  } catch (const DbError&) {
    // The rows read so far are whole and in order; applying them is safe.
  }
  return rows;
}

std::vector<std::string> host_user_blocks(const std::vector<int64_t>& codes) {
  std::vector<std::string> blocks;
  std::string entries;
  for (size_t i = 0; i < codes.size(); ++i) {
    entries += host_user_entry(codes[i]);
    const size_t read = i + 1;
    if (read % kHostUserBlock == 0 && read <= kHostUserLastCut) {
      blocks.push_back(host_users_payload(read == kHostUserBlock, entries));
      entries.clear();
    }
  }
  if (!entries.empty()) blocks.push_back(host_users_payload(codes.size() < kHostUserBlock, entries));
  return blocks;
}

std::string journal_row_command(ReadIn db, const JournalRow& row, const JournalTarget& target,
                                const DeviceCache& cache, DbDate today) {
  const bool changed = row.flag_upd == JOURNAL_CHANGED;
  switch (static_cast<JournalType>(row.type_upd)) {
    case JournalType::Trigger:
      return changed ? trigger_command(db, row.id_upd) : std::string();
    case JournalType::Schedule:
      return changed ? schedule_command(db, row.id_upd) : std::string();
    case JournalType::Key: {
      const int64_t code = journal_key_code(row.id_upd);
      std::optional<KeyRow> found;
      if (changed) found = select_journal_key(db, code, target.dvs);
      return journal_key_command(target.gen, code, changed, found, today);
    }
    case JournalType::ZoneGroup:
      // id_upd is not looked at: every controller sends its list again.
      return changed ? zone_command(db, target) : std::string();
    case JournalType::AlarmLinks:
      return row.id_upd == target.dvs ? alarm_links_command(db, target, cache) : std::string();
    case JournalType::HostUsers:
      return row.id_upd == target.dvs ? host_users_command(db, target) : std::string();
  }
  return {};
}

void JournalPositions::write(Attachment& db, std::string_view dvs, int64_t id) {
  const std::optional<bool> stored = group_.call(
      JournalPosition{std::string(dvs), id},
      [&db](const std::vector<JournalPosition>& group) { return write_positions(db, group); });
  if (stored.value_or(false)) return;
  // The group was lost with the connection that committed it (a stop, a
  // server gone), or this row kept meeting other writes: alone, as before.
  try {
    db.autocommit_retrying_conflicts(kUpdatePosition, {{"v1", id}, {"v2", dvs}});
  } catch (const DbError&) {
  }
}

JournalPlan read_journal_plan(ReadIn db, int64_t position, const JournalTarget& target, const DeviceCache& cache,
                              DbDate today) {
  return plan_of(db, select_journal_rows(db, position), target, cache, today);
}

std::vector<JournalPlan> read_journal_plans(Attachment& db, const std::vector<JournalPlanRequest>& requests,
                                            const DeviceCache& cache) {
  std::vector<JournalPlan> plans;
  Transaction tr(db, Transaction::Access::read_only);
  {
    PreparedReads prepared(tr);
    std::map<int64_t, std::vector<JournalRow>> rows_at;
    for (const JournalPlanRequest& r : requests) {
      auto rows = rows_at.find(r.position);
      // Unlike a run's own reading, a failure here is the group's: every
      // run of it then reads alone.
      if (rows == rows_at.end()) {
        rows = rows_at.emplace(r.position, std::vector<JournalRow>()).first;
        journal_rows(prepared, r.position, rows->second);
      }
      plans.push_back(plan_of(prepared, rows->second, JournalTarget{r.dvs, r.gen, r.tpn}, cache, r.today));
    }
  }
  tr.commit();
  return plans;
}

std::optional<JournalPlan> JournalReads::read(Attachment& db, JournalPlanRequest request, const DeviceCache& cache,
                                              const std::stop_token& stop) {
  std::optional<std::optional<JournalPlan>> plan = group_.call(
      std::move(request),
      [&db, &cache](const std::vector<JournalPlanRequest>& requests) {
        std::vector<std::optional<JournalPlan>> out;
        for (JournalPlan& p : read_journal_plans(db, requests, cache)) {
          // A failed selection may be the group's connection failing, not
          // this run's data: the run reads again alone, on its own.
          if (p.failure.empty()) out.emplace_back(std::move(p));
          else out.emplace_back();
        }
        return out;
      },
      stop);
  return plan ? std::move(*plan) : std::nullopt;
}

std::vector<bool> write_positions(Attachment& db, const std::vector<JournalPosition>& group) noexcept {
  constexpr int kTries = 10;
  std::vector<bool> ok(group.size(), false);
  try {
    Transaction tr(db);
    // The controllers of one position (the runs of one journal row) in one
    // statement. One row that meets a write of the dispatcher fails it,
    // which leaves none of its rows changed; those then go one by one.
    std::map<int64_t, std::vector<size_t>> by_position;
    for (size_t i = 0; i < group.size(); ++i) by_position[group[i].id].push_back(i);
    for (const auto& [id, members] : by_position) {
      if (members.size() < 2) continue;
      try {
        Statement same(tr, same_position_sql(members.size()));
        same.set("v", id);
        for (size_t k = 0; k < members.size(); ++k) same.set("d" + std::to_string(k), group[members[k]].dvs);
        same.execute();
        for (const size_t i : members) ok[i] = true;
      } catch (const DbError&) {
      }
    }
    std::optional<Statement> update;
    for (size_t i = 0; i < group.size(); ++i) {
      if (ok[i]) continue;
      if (!update) update.emplace(tr, kUpdatePosition);
      // The dispatcher writes the same rows (last_evn_id, status reports). A
      // statement that meets its write waits for it and then fails alone; the
      // group's other rows stay written.
      for (int t = 1; !ok[i]; ++t) {
        try {
          update->set("v1", group[i].id).set("v2", group[i].dvs).execute();
          ok[i] = true;
        } catch (const DbError& e) {
          if (!is_update_conflict(e.code()) || t >= kTries) break;
        }
      }
    }
    tr.commit();
  } catch (...) {
    ok.assign(group.size(), false);
  }
  return ok;
}

void journal_run(TUpdateThread& worker, const std::stop_token& stop, const JournalRunContext& ctx) {
  const UpdateWorkerFields& fields = worker.fields();
  ThreadConnection conn(ctx.connect, ctx.release);
  const std::stop_callback cut(stop, [&conn] { conn.interrupt(); });
  const std::optional<TDvs> cached = ctx.cache.find(fields.dvs);
  const JournalTarget target{fields.dvs, fields.gen, cached ? cached->tpn : uint8_t{0}};
  const DbDate today = local_today(worker.line().wall);
  // Everything the rows call for is read before the first command goes out;
  // the position updates commit on their own.
  Attachment* db = nullptr;
  std::optional<JournalPlan> plan;
  try {
    db = &conn.get();
    plan = ctx.reads.read(*db, JournalPlanRequest{fields.dvs, fields.gen, target.tpn, fields.lastupdid, today},
                          ctx.cache, stop);
    if (stop.stop_requested()) return;
    if (!plan) {
      Transaction reads(*db, Transaction::Access::read_only);
      plan = read_journal_plan(reads, fields.lastupdid, target, ctx.cache, today);
      reads.commit();
    }
  } catch (...) {
    worker.set_error(upload_error(PUP, kDbFailure, failure_message(std::current_exception())));
    return;
  }

  for (size_t i = 0; i < plan->rows.size(); ++i) {
    if (stop.stop_requested()) return;
    if (i == plan->texts.size()) {
      worker.set_error(upload_error(PUP, kDbFailure, plan->failure));
      return;
    }
    for (const std::string_view command : split_commands(plan->texts[i])) {
      const std::string code(command.substr(0, 2));
      if (!worker.acknowledged(PUP, "0" + code, code, STEP_JOURNAL_COMMAND, command, stop)) return;
    }
    const int64_t position = plan->rows[i].id;
    ctx.positions.write(*db, fields.dvs, position);
    ctx.cache.update(fields.dvs, [position](TDvs& d) { d.last_upd_id = position; });
  }
  worker.journal_run_done();
}

std::function<void(TUpdateThread&, const std::stop_token&)> journal_run_of(const JournalRunContext& ctx) {
  return [&ctx](TUpdateThread& worker, const std::stop_token& stop) { journal_run(worker, stop, ctx); };
}

}  // namespace orvalis
