#pragma once
// isql scripts run through the program's own database layer, so that the
// service and the tests make a new installation's databases from the same .sql
// files as scripts/create-databases.sh.
//
// The scripts are kept to a small part of isql's language: statements end with
// the terminator (";" at first, changed by "SET TERM ^ ;" and back by
// "SET TERM ; ^" around PSQL bodies), comments are "--" to the end of the line
// or "/* ... */", and COMMIT statements mark where isql would commit.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/fb.h"

namespace orvalis {

// A script that cannot be split into statements, or cannot be read.
class SqlScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ScriptStatement {
  std::string sql;  // trimmed, without its terminator and without comments
  int line = 0;     // 1-based line of the script where it begins

  bool operator==(const ScriptStatement&) const = default;
};

// The statements in script order. SET TERM lines are taken in here and not
// returned; empty statements are dropped. Throws SqlScriptError when the
// script ends inside a statement, a quoted text or a comment.
std::vector<ScriptStatement> split_sql_script(std::string_view script);

// Runs each statement in a transaction of its own (auto-commit), so a COMMIT
// of the script has nothing left to do and is skipped. A failing statement
// stops the script with a DbError whose message names the script line; what
// ran before it stays committed.
// The statements pass the database layer's ":name" parameter rewriting, so a
// PSQL body in a script must not refer to variables as ":name".
void run_sql_script(Attachment& db, std::string_view script);

// The two databases of an installation, in the folder named by a connection
// string prefix ("localhost:/var/lib/orvalis" or a bare local folder).
std::string main_database_name(std::string_view folder);    // folder + "/CBASE.FDB"
std::string second_database_name(std::string_view folder);  // folder + "/GBASE.FDB"

// Creates CBASE.FDB and GBASE.FDB of a new installation in `folder` and runs
// cbase_create.sql and gbase_create.sql of `sql_folder` into them. Both scripts
// are read before anything is made; when a later step fails, the databases
// this call made are dropped again so that a second attempt starts clean.
// The database server must be able to write the folder.
void create_installation_databases(const std::shared_ptr<const FbClient>& client,
                                   std::string_view folder,
                                   const std::filesystem::path& sql_folder,
                                   const std::string& user, const std::string& password);

}  // namespace orvalis
