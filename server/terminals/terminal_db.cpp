/*
 * Opens and returns database connections for single steps and runs the queries given by the
 * caller. Failures to connect come out as TerminalDbError, while query errors pass through
 * unchanged.
 */
#include "terminals/terminal_db.h"

#include <cstdio>

namespace orvalis {

StepConnection::StepConnection(const TerminalDatabases& databases, Database which) : databases_(databases) {
  const auto& connect = which == Database::cbase ? databases.cbase : databases.gbase;
  if (!connect) throw TerminalDbError("no database");
  try {
    db_ = connect();
  } catch (const std::exception& e) {
    throw TerminalDbError(e.what());
  }
  // A connect function may also return null; after this check db() can be dereferenced.
  if (!db_) throw TerminalDbError("no connection");
}

StepConnection::~StepConnection() {
  try {
    // With a release function the connection is handed over to it; otherwise it is destroyed here.
    if (databases_.release) {
      databases_.release(std::move(db_));
    } else {
      db_.reset();
    }
  } catch (...) {
    // A failed disconnect changes nothing for the task.
  }
}

std::vector<SyncPerson> read_sync_persons(Attachment& db, std::string_view query, std::string_view mac) {
  std::vector<SyncPerson> persons;
  Transaction tr(db, Transaction::Access::read_only);
  Statement q(tr, query);
  q.set("mac", std::string(mac));
  for (q.execute(); q.fetch();) {
    std::string uid = q.get_text(1);
    // Compares with the last person only, which is enough for sorted rows: keys 5 and 9 of one
    // user leave key 5.
    if (!persons.empty() && persons.back().uid == uid) continue;
    persons.push_back({.key = q.get_text(0),
                       .uid = std::move(uid),
                       .name = q.column_count() >= 4 ? person_name(q.get_text(2), q.get_text(3)) : std::string()});
  }
  return persons;
}

std::string person_name(std::string_view lname, std::string_view fname) {
  std::string name(lname);
  if (!fname.empty()) name += " " + std::string(fname);
  return name;
}

std::optional<std::string> first_face(Transaction& tr, std::string_view query, std::string_view user) {
  Statement q(tr, query);
  q.set("user", std::string(user));
  q.execute();
  if (!q.fetch()) return std::nullopt;
  return q.get_text(0);
}

std::string hex_counters(std::initializer_list<uint64_t> counters) {
  std::string out;
  for (const uint64_t c : counters) {
    char buf[24];
    // Four digits are a minimum: 10 gives "000A", but 65536 gives "10000" and moves the counters
    // after it.
    std::snprintf(buf, sizeof buf, "%04llX", static_cast<unsigned long long>(c));
    out += buf;
  }
  return out;
}

}  // namespace orvalis
