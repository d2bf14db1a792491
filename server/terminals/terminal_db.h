#pragma once
// What the terminal families share of their database steps: a private
// connection for one step, the persons of a controller for a full
// synchronisation, a user's active face, and the progress text of the
// counters.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/fb.h"
#include "terminals/family_threads.h"

namespace orvalis {

// A database step could not connect or read; the families report it as their
// "database connection error)".
class TerminalDbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One private connection, for one step: made at construction, let go at the
// end of the scope, also after a failure.
class StepConnection {
 public:
  enum class Database { cbase, gbase };
  // Throws TerminalDbError when there is no connection to be had.
  StepConnection(const TerminalDatabases& databases, Database which);
  ~StepConnection();
  StepConnection(const StepConnection&) = delete;
  StepConnection& operator=(const StepConnection&) = delete;

  Attachment& db() { return *db_; }

 private:
  const TerminalDatabases& databases_;
  std::unique_ptr<Attachment> db_;
};

// One person of a full synchronisation: the key sent as card or
// identification number, the user id, and the person's name when the query
// gives one.
struct SyncPerson {
  std::string key;
  std::string uid;
  std::string name{};
};

// "lname", then a blank and "fname" when that is not empty.
std::string person_name(std::string_view lname, std::string_view fname);

// The rows of `query` (key id first, user id second, optionally last and
// first name third and fourth; ordered by user id, then key id) with its
// parameter `mac`; each user once, with the first key of their rows, that is
// the lowest.
std::vector<SyncPerson> read_sync_persons(Attachment& db, std::string_view query, std::string_view mac);

// The FACE blob of the first row of `query` (parameter `user`, as text);
// nothing when there is no row.
std::optional<std::string> first_face(Transaction& tr, std::string_view query, std::string_view user);

// The counters one after another, each as at least 4 upper-case hex digits.
std::string hex_counters(std::initializer_list<uint64_t> counters);

}  // namespace orvalis
