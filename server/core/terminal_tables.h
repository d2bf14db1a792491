#pragma once
// Credentials of the face and fingerprint terminals, from each family's
// terminal table in the main database. The first lookup of a family after
// each start makes sure that the family's tables exist and creates them when
// they do not.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/fb.h"

namespace orvalis {

class DbConnections;

enum class TerminalFamily { hikvision, tank, dahua, uface };

// The lines of a credentials text or of a task body: CR LF, CR and LF each
// end a line, and a line break at the very end adds no empty line.
std::vector<std::string> text_lines(std::string_view text);

class TerminalTables {
 public:
  // Login, password and port (Dahua: and the serial number) of the first
  // terminal row with address `ip` and port `port` (Uface: `ip` alone), as
  // lines joined by CR LF. Otherwise one text:
  //  - empty when no terminal matches;
  //  - "create hikvision tables" / "create tank tables" when this call has
  //    just created the family's tables (Dahua and Uface: empty);
  //  - "database error" when a query fails (Dahua and Uface: empty).
  // A failing CREATE statement is thrown; the tables made so far stay.
  // Lookups of every family run one at a time.
  std::string lookup(Attachment& db, TerminalFamily family, std::string_view ip, uint16_t port);

  // The same on the service's main connection; while that is lost, the
  // answer of a failed query.
  std::string lookup(DbConnections& connections, TerminalFamily family, std::string_view ip,
                     uint16_t port);

  // The answer of a lookup whose query cannot run, e.g. without a connection.
  static std::string failed_answer(TerminalFamily family);

  // Forgets which families were checked: the service start calls it, so each
  // run checks its families again.
  void reset();

 private:
  std::mutex mutex_;
  // The family's tables are known to exist in this run.
  std::array<bool, 4> ready_{};
};

}  // namespace orvalis
