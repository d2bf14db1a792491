/*
 * Splits isql scripts into single statements, runs them through a database attachment and builds
 * an installation's two databases that way. The splitter makes one pass over the text, carrying
 * the current terminator, the text gathered so far and the line number. It finishes before the
 * first statement is sent, so a script that cannot be split changes nothing. Line numbers travel
 * with the statements, so a database error can be traced back to the script.
 */
#include "core/sql_script.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "core/helpers.h"

namespace orvalis {

namespace {

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
// there and pass for blanks.
bool is_blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

bool is_commit(std::string_view sql) {
  const auto w = words(sql);
  return (w.size() == 1 && iequals(w[0], "COMMIT")) ||
         (w.size() == 2 && iequals(w[0], "COMMIT") && iequals(w[1], "WORK"));
}

std::string read_script(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SqlScriptError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int count_lines(std::string_view text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

std::vector<ScriptStatement> split_sql_script(std::string_view s) {
  std::vector<ScriptStatement> out;
  std::string terminator = ";";
  std::string current;
  int line = 1;
  int start_line = 0;  // 0 while the current statement has no text yet

  auto begin_text = [&] {
    if (start_line == 0) start_line = line;
  };
  auto finish = [&] {
    std::string sql = trim(current);
    // Kept before the reset below, because both the error message and the stored statement need
    // it.
    const int first_line = start_line;
    current.clear();
    start_line = 0;
    if (sql.empty()) return;
    const auto w = words(sql);
    // With ";" in force, "SET TERM ^ ;" arrives here as "SET TERM ^", so the third word becomes
    // the terminator. "SET TERM ; ^" then ends at "^" and brings ";" back.
    if (w.size() >= 2 && iequals(w[0], "SET") && iequals(w[1], "TERM")) {
      if (w.size() != 3) {
        throw SqlScriptError("line " + std::to_string(first_line) + ": SET TERM needs one terminator");
      }
      terminator = w[2];
      return;
    }
    out.push_back({std::move(sql), first_line});
  };

  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (s.substr(i, 2) == "--") {
      // The line end stays: it separates what stands on either side.
      const size_t end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end;
      continue;
    }
    if (s.substr(i, 2) == "/*") {
      const size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) {
        throw SqlScriptError("line " + std::to_string(line) + ": comment not closed");
      }
      line += count_lines(s.substr(i, end - i));
      current += ' ';
      i = end + 2;
      continue;
    }
    // Quoted text is copied whole, so a terminator or comment mark inside it has no effect.
    if (c == '\'' || c == '"') {
      // A doubled quote stands for itself inside the quotes.
      size_t end = i + 1;
      for (;;) {
        end = s.find(c, end);
        if (end == std::string_view::npos) {
          throw SqlScriptError("line " + std::to_string(line) + ": quoted text not closed");
        }
        // In 'it''s' the quote at offset 3 is followed by another, so the search resumes at 5 and
        // ends at 6.
        if (end + 1 < s.size() && s[end + 1] == c) {
          end += 2;
          continue;
        }
        break;
      }
      // Must come before the line count moves on: a statement that opens with quoted text of
      // several lines belongs to the first of them.
      begin_text();
      const std::string_view quoted = s.substr(i, end + 1 - i);
      current += quoted;
      line += count_lines(quoted);
      i = end + 1;
      continue;
    }
    // Compared at its full length, so a terminator may have more than one character.
    if (s.compare(i, terminator.size(), terminator) == 0) {
      i += terminator.size();  // before finish(), which may change the terminator
      finish();
      continue;
    }
    if (!is_blank(c)) begin_text();
    if (c == '\n') ++line;
    current += c;
    ++i;
  }
  if (!trim(current).empty()) {
    throw SqlScriptError("line " + std::to_string(start_line) + ": statement without terminator at the end");
  }
  return out;
}

void run_sql_script(Attachment& db, std::string_view script) {
  for (const ScriptStatement& st : split_sql_script(script)) {
    if (is_commit(st.sql)) continue;
    try {
      db.autocommit(st.sql);
    } catch (const DbError& e) {
      throw DbError(e.code(), "script line " + std::to_string(st.line) + ": " + e.what());
    }
  }
}

std::string main_database_name(std::string_view folder) { return std::string(folder) + "/CBASE.FDB"; }

std::string second_database_name(std::string_view folder) { return std::string(folder) + "/GBASE.FDB"; }

void create_installation_databases(const std::shared_ptr<const FbClient>& client,
                                   std::string_view folder,
                                   const std::filesystem::path& sql_folder,
                                   const std::string& user, const std::string& password) {
  const std::pair<std::string, std::string> databases[] = {
      {main_database_name(folder), read_script(sql_folder / "cbase_create.sql")},
      {second_database_name(folder), read_script(sql_folder / "gbase_create.sql")},
  };
  std::vector<std::string> made;
  try {
    for (const auto& [name, script] : databases) {
      Attachment db = Attachment::create_database(client, name, user, password);
      // Noted only once creation has succeeded, so a database that could not be created, perhaps
      // because one was already there, is not dropped below.
      made.push_back(name);
      run_sql_script(db, script);
      db.disconnect();
    }
  } catch (...) {
    for (const std::string& name : made) {
      try {
        // The attachment used in the loop was destroyed when the exception left its scope, so
        // dropping needs a new one.
        Attachment(client, name, user, password).drop_database();
      } catch (...) {
        // Leaving the file behind is all that is left to do; the first failure is the one to report.
      }
    }
    throw;
  }
}

}  // namespace orvalis
