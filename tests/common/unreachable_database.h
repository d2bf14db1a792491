#pragma once
// The service's connections (DbConnections) to a main database that is not
// there, for tests of what a failed connect does: every connect throws after
// the error hook has logged it, as at a site whose database server is gone.

#include <chrono>
#include <functional>
#include <string>

#include "core/build_config.h"
#include "core/db_connections.h"
#include "core/logs.h"
#include "fb_test_db.h"
#include "temp_dir.h"

namespace orvalis::testing {

class UnreachableDatabase {
 public:
  // Its main database is localhost:/nonexistent/CBASE.FDB.
  DbConnections& connections() { return connections_; }

 private:
  TempDir logs_dir_;
  Logs logs_{logs_dir_.path(), false, false};
  DbConnections connections_{fb_client(),
                             {.FbClientLib = std::string(build::firebird_dir) + "/libfbclient.so.2",
                              .CBaseDBName = "localhost:/nonexistent/CBASE.FDB",
                              .GBaseDBName = "localhost:/nonexistent/GBASE.FDB",
                              .DBPassword = fb_password()},
                             logs_, [](std::chrono::milliseconds, std::function<void()>) {}};
};

}  // namespace orvalis::testing
