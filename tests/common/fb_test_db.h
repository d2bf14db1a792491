#pragma once
// A database of its own for one test, on the local Firebird server: made
// empty (dialect 3, WIN1251) in a fresh folder and dropped afterwards, so tests
// can run side by side. The server runs as user firebird, which must be able
// to write the folder.

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_config.h"
#include "core/fb.h"

namespace orvalis::testing {

inline std::string fb_password() {
  const char* p = std::getenv("ISC_PASSWORD");
  return p && *p ? p : "masterkey";
}

inline const std::string& fb_user() {
  static const std::string user = "SYSDBA";
  return user;
}

// The client library, loaded once for the test program.
inline std::shared_ptr<const FbClient> fb_client() {
  static const std::shared_ptr<const FbClient> client =
      FbClient::load(std::string(build::firebird_dir) + "/libfbclient.so.2");
  return client;
}

// The real connect to a database that is not there: it throws, as every
// failed connect does.
inline std::unique_ptr<Attachment> connect_nowhere() {
  return std::make_unique<Attachment>(fb_client(), "localhost:/nonexistent/CBASE.FDB", fb_user(), fb_password());
}

// Lets the database server (user firebird) write `dir`.
inline void give_to_server(const std::filesystem::path& dir) {
  if (const passwd* fb = getuid() == 0 ? getpwnam("firebird") : nullptr) {
    if (chown(dir.c_str(), fb->pw_uid, fb->pw_gid) != 0) throw std::runtime_error("chown failed");
  } else {
    std::filesystem::permissions(dir, std::filesystem::perms::all);
  }
}

// A fresh temporary folder that the database server can write.
inline std::filesystem::path make_server_writable_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvalis-fb-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  give_to_server(tmpl);
  return tmpl;
}

class TestDb {
 public:
  TestDb() {
    dir_ = make_server_writable_dir();
    file_ = (dir_ / "TEST.FDB").string();
    Attachment::create_database(fb_client(), database(), fb_user(), fb_password()).disconnect();
  }

  ~TestDb() {
    try {
      connect().drop_database();
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // The connection string through the local server.
  std::string database() const { return "localhost:" + file_; }
  const std::string& file() const { return file_; }
  const std::filesystem::path& folder() const { return dir_; }

  Attachment connect() const { return Attachment(fb_client(), database(), fb_user(), fb_password()); }

 private:
  std::filesystem::path dir_;
  std::string file_;
};

// Every value of every row as text, NULL as "<null>", in the order the
// database gives them.
using TextRows = std::vector<std::vector<std::string>>;
inline TextRows text_rows(Attachment& db, std::string_view sql, const DbParams& params = {}) {
  TextRows out;
  Transaction tr(db);
  {
    Statement q(tr, sql);
    for (const auto& p : params) q.set(p.name, p.value);
    q.execute();
    while (q.fetch()) {
      auto& row = out.emplace_back();
      for (int i = 0; i < q.column_count(); ++i) row.push_back(q.is_null(i) ? "<null>" : q.get_text(i));
    }
  }
  tr.commit();
  return out;
}

}  // namespace orvalis::testing
