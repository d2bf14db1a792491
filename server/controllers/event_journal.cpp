#include "controllers/event_journal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"

namespace orvalis {

namespace {

constexpr std::string_view kLastEvnIdSql = "SELECT last_evn_id FROM fb_dvs WHERE id=:dvs";
// A packet's rows go in with as few round trips as can be: up to this many
// rows in one statement, each row with its key's holder at the event time
// looked up inside it (asked on its own, the lookup cost two more round trips
// a row). A batch's last_evn_id updates go the same way, up to this many
// controllers at once. The bound keeps the statements few and small.
constexpr size_t kRowsPerStatement = 16;

constexpr int64_t kEndIndex = 0xFFFFFFFF;
constexpr int64_t kEmptyIndex = 0;

// One evnrec: date and time bytes, key, group, code, running index.
struct EventRecord {
  uint8_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::string key_hex;  // 12 or 16 upper-case hex digits, as received
  uint64_t key = 0;
  uint8_t evnh = 0;
  uint8_t evn = 0;
  int64_t index = 0;
};

struct EventPacket {
  uint16_t chunk = 0;
  std::vector<EventRecord> records;
};

bool is_event_command(uint8_t code) {
  return code == CMD_EVENT || code == CMD_READ_EVENTS || code == 0x05 || code == CMD_READ_EVENTS_ALT;
}

// The record at 1-based position `pos`; nullopt when its text is not hex,
// which no controller sends: the records are taken to end before it.
std::optional<EventRecord> read_record(const PacketView& p, size_t pos, int key_bytes) {
  EventRecord r;
  uint8_t* const clock[] = {&r.day, &r.month, &r.year, &r.hour, &r.minute, &r.second};
  for (size_t i = 0; i < 6; ++i) {
    const auto b = p.byte_at(pos + 2 * i);
    if (!b) return std::nullopt;
    *clock[i] = *b;
  }
  const size_t key_pos = pos + 12;
  const size_t key_digits = 2 * static_cast<size_t>(key_bytes);
  const auto key = p.number(key_pos, key_digits);
  const auto key_text = p.chars(key_pos, key_digits);
  const auto evnh = p.byte_at(key_pos + key_digits);
  const auto evn = p.byte_at(key_pos + key_digits + 2);
  const auto index = p.number(key_pos + key_digits + 4, 8);
  if (!key || !key_text || !evnh || !evn || !index) return std::nullopt;
  r.key = *key;
  r.key_hex.assign(key_text->begin(), key_text->end());
  for (char& c : r.key_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.evnh = *evnh;
  r.evn = *evn;
  r.index = static_cast<int64_t>(*index);
  return r;
}

// The whole records between the data start and the checksum; a remainder
// shorter than a record is ignored.
EventPacket read_records(const PacketView& p, uint8_t code) {
  EventPacket out;
  size_t first = EVENT_RECORDS_POS;
  if (code != CMD_EVENT) {
    const auto chunk = events_chunk_number(p);
    if (!chunk) return out;
    out.chunk = *chunk;
    first = CHUNK_RECORDS_POS;
  }
  const int key_bytes = chunk_key_size(reply_sub(p).value_or(0));
  const size_t record_size = 2 * (12 + static_cast<size_t>(key_bytes));
  const size_t end = p.size() >= 2 ? p.size() - 2 : 0;  // last character before the checksum
  if (end < first) return out;
  const size_t count = (end - first + 1) / record_size;
  for (size_t i = 0; i < count; ++i) {
    auto r = read_record(p, first + i * record_size, key_bytes);
    if (!r) break;
    out.records.push_back(std::move(*r));
  }
  return out;
}

// The record's clock as a time, nullopt when the fields form no valid time.
std::optional<DbTimestamp> record_time(const EventRecord& r) {
  using namespace std::chrono;
  const year_month_day date{year{2000 + r.year}, month{r.month}, day{r.day}};
  if (!date.ok() || r.hour > 23 || r.minute > 59 || r.second > 59) return std::nullopt;
  return DbTimestamp(local_days(date)) + hours(r.hour) + minutes(r.minute) + seconds(r.second);
}

// "INSERT ... SELECT <row 0> UNION ALL SELECT <row 1> ...": the branches run
// in turn, so the rows are numbered in their order. A key 0 goes in as :stN
// NULL, which matches no history row, so it stores usr 0 as no holder does.
std::string insert_sql(size_t rows) {
  std::string sql = "INSERT INTO fb_evn (dt,dvs,evn,evnh,uid,idh,usr,ekey,ekeyh) ";
  for (size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) sql += " UNION ALL ";
    sql += "SELECT CAST(:dt" + n + " AS TIMESTAMP),CAST(:dvs AS VARCHAR(12)),CAST(:evn" + n +
           " AS SMALLINT),CAST(:evnh" + n + " AS SMALLINT),CAST(:uid" + n + " AS VARCHAR(12)),CAST(:idh" + n +
           " AS BIGINT),COALESCE((SELECT FIRST 1 usr FROM fb_key_h WHERE id=:st" + n + " AND att<:dt" + n +
           " ORDER by att DESC),0),CAST(:ekey" + n + " AS BIGINT),CAST(:ekeyh" + n +
           " AS VARCHAR(16)) FROM rdb$database";
  }
  return sql;
}

// "UPDATE fb_dvs SET last_evn_id=CASE id WHEN :id0 THEN :leid0 ... END WHERE
// id IN (:id0, ...)": the new last_evn_id of `rows` controllers.
std::string update_sql(size_t rows) {
  std::string set = "UPDATE fb_dvs SET last_evn_id=CASE id";
  std::string where = " END WHERE id IN (";
  for (size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    set += " WHEN :id" + n + " THEN CAST(:leid" + n + " AS BIGINT)";
    where += (i > 0 ? ",:id" : ":id") + n;
  }
  return set + where + ")";
}

// Runs `sql(n)` with `set(statement, index of the first item, n)` over
// `count` items, up to kRowsPerStatement at a time; `prepared` keeps the
// statements by n for the next call.
template <class Sql, class Set>
void in_statements(Transaction& tr, std::array<std::optional<Statement>, kRowsPerStatement + 1>& prepared,
                   size_t count, Sql sql, Set set) {
  for (size_t at = 0; at < count; at += kRowsPerStatement) {
    const size_t n = std::min(kRowsPerStatement, count - at);
    if (!prepared[n]) prepared[n].emplace(tr, sql(n));
    set(*prepared[n], at, n);
    prepared[n]->execute();
  }
}

// One FB_EVN row as the record gives it.
struct EvnRow {
  DbTimestamp dt;
  int32_t evn = 0, evnh = 0;
  std::string ekeyh;  // 16 hex digits
  int64_t idh = 0;
  int64_t key = 0;  // signed, as FB_KEY and FB_KEY_H hold key codes
};

// The open transaction of a batch and the statements prepared in it, which
// every packet of the batch reuses.
struct Journal {
  explicit Journal(Attachment& db) : tr(db) {}
  Transaction tr;
  // Prepared on first use: most packets repeat stored records.
  std::optional<Statement> last_read;
  // By the number of rows they insert.
  std::array<std::optional<Statement>, kRowsPerStatement + 1> insert;

  void insert_rows(std::string_view device_id, const std::vector<EvnRow>& rows) {
    in_statements(tr, insert, rows.size(), insert_sql, [&](Statement& q, size_t at, size_t n) {
      q.set("dvs", device_id);
      for (size_t i = 0; i < n; ++i) {
        const EvnRow& r = rows[at + i];
        const std::string k = std::to_string(i);
        q.set("dt" + k, r.dt)
            .set("evn" + k, r.evn)
            .set("evnh" + k, r.evnh)
            .set("uid" + k, std::string_view(r.ekeyh).substr(4))
            .set("idh" + k, r.idh)
            .set("st" + k, r.key != 0 ? DbValue(r.key) : DbValue())
            .set("ekey" + k, r.key)
            .set("ekeyh" + k, r.ekeyh);
      }
    });
  }

  void update_last(const std::vector<std::pair<std::string, int64_t>>& lasts) {
    std::array<std::optional<Statement>, kRowsPerStatement + 1> update;
    in_statements(tr, update, lasts.size(), update_sql, [&](Statement& q, size_t at, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        q.set("id" + k, lasts[at + i].first).set("leid" + k, lasts[at + i].second);
      }
    });
  }
};

struct Journaled {
  StoreResult result = StoreResult::Stored;
  std::optional<int64_t> new_last;  // last_evn_id the packet leaves
};

// Inserts the packet's rows into the open transaction. Throws on any database
// failure.
Journaled journal(Journal& j, const EventPacket& packet, std::string_view device_id, int64_t old_last) {
  int64_t expected = old_last + 1;
  if (old_last == -1) {
    if (!j.last_read) j.last_read.emplace(j.tr, kLastEvnIdSql);
    Statement& q = *j.last_read;
    q.set("dvs", device_id);
    q.execute();
    if (q.fetch()) expected = q.get_int64(0) + 1;  // NULL reads as 0
  }

  std::optional<int64_t> last_stored;
  std::vector<EvnRow> rows;
  Journaled out;
  const auto& records = packet.records;
  for (size_t i = 0; i < records.size(); ++i) {
    const EventRecord& r = records[i];
    const bool leading = i == 0 && packet.chunk == 0;
    if (r.index == kEndIndex) {
      out.result = StoreResult::EndReached;
      break;
    }
    if (r.index == kEmptyIndex) {
      if (leading) continue;
      out.result = StoreResult::EndReached;
      break;
    }
    const auto dt = record_time(r);
    if (!dt) {
      if (r.index == expected) ++expected;
      if (i + 1 == records.size()) out.result = StoreResult::ImpossibleDate;
      continue;
    }
    if (r.index > expected) {
      if (!leading) {
        out.result = StoreResult::Gap;
        break;
      }
      expected = r.index;
    }
    if (r.index < expected) continue;

    rows.push_back({.dt = *dt,
                    .evn = r.evn,
                    .evnh = r.evnh,
                    .ekeyh = std::string(16 - r.key_hex.size(), '0') + r.key_hex,
                    .idh = r.index,
                    .key = static_cast<int64_t>(r.key)});
    last_stored = r.index;
    ++expected;
  }
  // Also the rows before an early stop: they are stored, and last_evn_id
  // goes past them.
  j.insert_rows(device_id, rows);

  if (out.result == StoreResult::Stored) {
    if (expected - 1 > old_last) out.new_last = expected - 1;
  } else if (last_stored && *last_stored > old_last) {
    // Rows this packet inserted before it stopped must not be fetched and
    // inserted again by the next download.
    out.new_last = last_stored;
  }
  return out;
}

}  // namespace

struct EventBatch::Open {
  explicit Open(Attachment& db) : journal(db) {}
  Journal journal;
};

EventBatch::EventBatch(JournalDb& conn, DeviceCache& cache) : conn_(conn), cache_(cache) {}

EventBatch::~EventBatch() { abandon(); }

void EventBatch::abandon() noexcept {
  open_.reset();  // the transaction rolls back as it goes
  pending_.clear();
  packets_ = 0;
}

std::optional<int64_t> EventBatch::last_evn_id(std::string_view device_id) const {
  if (auto it = pending_.find(device_id); it != pending_.end()) return it->second;
  const auto cached = cache_.find(device_id);
  if (!cached) return std::nullopt;
  return cached->last_evn_id;
}

StoreResult EventBatch::store(std::string_view packet, std::string_view device_id) {
  const PacketView p(packet);
  const auto code = reply_command(p);
  if (!code || !is_event_command(*code)) return StoreResult::NotEventPacket;
  const EventPacket events = read_records(p, *code);
  if (events.records.empty()) return StoreResult::NoRecords;

  Attachment* db = nullptr;
  if (!open_) {
    try {
      db = &conn_.db.get();
    } catch (const std::exception&) {
      // Logged where it failed.
      return StoreResult::DatabaseFailure;
    }
  }

  const auto old_last = last_evn_id(device_id);
  if (!old_last) return StoreResult::UnknownDevice;
  // What this batch wrote is its own; before that FB_DVS may be ahead.
  const bool unsure = !pending_.contains(device_id) && conn_.unsure.contains(device_id);

  try {
    if (!open_) open_ = std::make_unique<Open>(*db);
    const Journaled done = journal(open_->journal, events, device_id, unsure ? -1 : *old_last);
    if (done.new_last) pending_.insert_or_assign(std::string(device_id), *done.new_last);
    ++packets_;
    return done.result;
  } catch (const std::exception&) {
    abandon();
    conn_.db.drop();
    return StoreResult::DatabaseFailure;
  }
}

bool EventBatch::commit() {
  if (!open_) return true;
  bool committing = false;
  try {
    Journal& j = open_->journal;
    if (!pending_.empty()) j.update_last({pending_.begin(), pending_.end()});
    committing = true;
    j.tr.commit();
  } catch (const std::exception&) {
    if (committing) {
      for (const auto& [id, last] : pending_) conn_.unsure.insert(id);
    }
    abandon();
    conn_.db.drop();
    return false;
  }
  for (const auto& [id, last] : pending_) {
    cache_.update(id, [&](TDvs& d) { d.last_evn_id = last; });
    conn_.unsure.erase(id);
  }
  open_.reset();
  pending_.clear();
  packets_ = 0;
  return true;
}

StoreResult StoreEvents(JournalDb& conn, DeviceCache& cache, std::string_view packet,
                        std::string_view device_id) {
  EventBatch batch(conn, cache);
  const StoreResult result = batch.store(packet, device_id);
  if (!batch.commit()) return StoreResult::DatabaseFailure;
  return result;
}

}  // namespace orvalis
