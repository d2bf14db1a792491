#pragma once
// Schema upgrade of the two databases, run once at start-up before any worker
// thread. The databases carry no schema version: every step looks into the
// system tables for the table, column or index it would make and acts only when
// it is missing, so the upgrade runs at every start and finishes what a failed
// earlier start left half done. It also reads the database server's version for
// the status pages.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/fb.h"

namespace orvalis {

// A failure of the upgrade that is not a database error.
class UpgradeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the status pages show of the database server.
struct FirebirdVersionInfo {
  std::string FirebirdVersion = "unknown";  // major.minor.release of the server
  bool FirebirdTooOld = false;              // a 2.x server below 2.5
  std::string FirebirdVersionWarning;       // empty: server and client library agree

  bool operator==(const FirebirdVersionInfo&) const = default;
};

// `server_version`: the server's engine version as it reports it ("3.0.11"),
// empty when it could not be read. `client_version`: the client library's
// major.minor.release, empty when it has none.
FirebirdVersionInfo firebird_version_info(std::string_view server_version,
                                          std::string_view client_version);

struct DbUpdateContext {
  // The connection factory of the service: make_db1 with the caller tag
  // "db_update", and make_db2. Each returns a new connected private connection,
  // or nullptr after it has logged why.
  std::function<std::unique_ptr<Attachment>()> make_db1;
  std::function<std::unique_ptr<Attachment>()> make_db2;
  // DBConnectLock: the private connections are closed under it. May be null.
  std::mutex* db_connect_lock = nullptr;
  // [mail] FullSSLOff of settings.ini as a number; read only on the start that
  // adds the mail TLS columns. Unset reads as 0.
  std::function<int32_t()> full_ssl_off;
  // The list of car makes and models (Windows-1251 text; the program's
  // built-in resource). Empty: there is none, the car tables stay empty.
  std::string_view car_list;
  // The client library's version, major.minor.release; may be empty.
  std::string client_version;
  // system.log.
  std::function<void(const std::string&)> log;
};

// Brings both databases up to date. When make_db1 gives no connection the
// upgrade is skipped and the defaults are returned. A failing step throws
// (DbError, or UpgradeError when the second database cannot be reached) at
// once; every statement before it stays committed, and the next start goes on
// from there. The caller closes its own shared connection to the second
// database afterwards.
FirebirdVersionInfo db_update(const DbUpdateContext& ctx);

}  // namespace orvalis
