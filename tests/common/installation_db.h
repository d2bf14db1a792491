#pragma once
// The databases of an installation as the service finds them: made by the
// installation's own creation scripts and brought up to date by db_update, on
// the local Firebird server; both dropped afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/db_update.h"
#include "core/fb.h"
#include "core/sql_script.h"
#include "fb_test_db.h"

namespace orvalis::testing {

class Installation {
 public:
  // In a fresh folder of its own, removed at the end.
  Installation() : Installation(make_server_writable_dir(), true) {}

  // In `dir`, which the server must be able to write and the caller removes.
  explicit Installation(std::filesystem::path dir) : Installation(std::move(dir), false) {}

  ~Installation() { drop(); }

  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  Attachment main() const { return Attachment(fb_client(), main_database_name(folder_), fb_user(), fb_password()); }
  // As the server is asked for it, for logging in as a user of the test's own.
  std::string main_name() const { return main_database_name(folder_); }
  Attachment second() const {
    return Attachment(fb_client(), second_database_name(folder_), fb_user(), fb_password());
  }

 private:
  Installation(std::filesystem::path dir, bool owns_dir)
      : dir_(std::move(dir)), folder_("localhost:" + dir_.string()), owns_dir_(owns_dir) {
    try {
      create_installation_databases(fb_client(), folder_,
                                    std::filesystem::path(ORV_SCRIPTS_DIR) / ".." / "server" / "resources" / "sql",
                                    fb_user(), fb_password());
      DbUpdateContext up;
      up.make_db1 = [this] { return std::make_unique<Attachment>(main()); };
      up.make_db2 = [this] { return std::make_unique<Attachment>(second()); };
      // A fresh installation has nothing the upgrade could complain about.
      up.log = [](const std::string& line) { ADD_FAILURE() << line; };
      db_update(up);
    } catch (...) {
      drop();
      throw;
    }
  }

  void drop() noexcept {
    for (const std::string& name : {main_database_name(folder_), second_database_name(folder_)}) {
      try {
        Attachment(fb_client(), name, fb_user(), fb_password()).drop_database();
      } catch (...) {
      }
    }
    if (owns_dir_) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::filesystem::path dir_;
  std::string folder_;
  bool owns_dir_;
};

// A suite whose tests share one installation, made before the first test and
// dropped after the last; each test starts from a state of its own making.
template <class Base = ::testing::Test>
class WithInstallation : public Base {
 protected:
  static void SetUpTestSuite() { installation_ = std::make_unique<Installation>(); }
  static void TearDownTestSuite() { installation_.reset(); }

  static inline std::unique_ptr<Installation> installation_;
};

// A controller row in FB_DVS as the registration leaves it.
inline void register_dvs(Attachment& db, const std::string& id, int64_t last_evn_id = 0,
                         const std::string& ip_hex = "7F000002") {
  db.autocommit(
      "INSERT INTO fb_dvs (id,name,stat,vtype,vor,vgk,vbk,vti,vto,vtc,vbt,last_upd_id,wint,last_evn_id,"
      "vsd,flag1,flag2,ip,remote,cfr_b,cfr_b2,cfr_td,cfr_td2,cfr_t,cfr_t1,cfr_t2,cfr_a1,cfr_a2,vot,"
      "falarm,flag9,tpn,nmode,port,tdf) VALUES (:id,:name,0,1,1,0,0,5,0,0,0,0,0,:last,1,0,0,:ip,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,1,7715,0)",
      {{"id", id}, {"name", "dev_" + id}, {"ip", ip_hex}, {"last", last_evn_id}});
}

// An operator account of the management programs: `digest` is the MD5 hex
// of its password, `dlist` its controller list (nullptr: NULL).
inline void add_operator(Attachment& db, const std::string& login, const std::string& digest, int type,
                         const char* dlist = nullptr) {
  db.autocommit("INSERT INTO fb_uzp (u_login,u_pass,u_type,u_dlist) VALUES (:l,:p,:t,:d)",
                {{"l", login}, {"p", digest}, {"t", type}, {"d", dlist ? DbValue(dlist) : DbValue()}});
}

// A number of the controller's FB_DVS row (`column` is the test's own
// text); -1 when there is no row.
inline int64_t dvs_number(Attachment& db, const std::string& id, const std::string& column) {
  Transaction tr(db);
  Statement q(tr, "SELECT " + column + " FROM fb_dvs WHERE id=:id");
  q.set("id", id);
  q.execute();
  const int64_t value = q.fetch() ? q.get_int64(0) : -1;
  tr.commit();
  return value;
}

// Keys 5001, 5002, ... of users 1, 2, ... (`count` of each) granted at the
// controller `dvs` through scheme 10 and schedule 5, never expiring.
inline void grant_keys(Attachment& db, const std::string& dvs, int count) {
  db.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (10,:k)", {{"k", dvs}});
  db.autocommit("INSERT INTO fb_gra (id,id2,prost,vyear) VALUES (100,5,'FF00',2024)");
  for (int u = 1; u <= count; ++u) {
    db.autocommit(
        "INSERT INTO fb_key (id,cid,guid,dn,fblock,expd,flag2,flag3,flag4,extcode) "
        "VALUES (:id,0,:u,1,0,'1900-01-01',0,0,0,0)",
        {{"id", 5000 + u}, {"u", u}});
    db.autocommit("INSERT INTO fb_tdg (userid,td,gyear1,graph1,flag1) VALUES (:u,10,2024,100,1)", {{"u", u}});
  }
}

// Key `code` revoked by another program of the installation, and the change
// journal row that program writes for it.
inline void revoke_key(Attachment& db, int64_t code, int64_t journal_id) {
  db.autocommit("UPDATE fb_key SET fblock=1 WHERE id=:id", {{"id", code}});
  db.autocommit("INSERT INTO fb_upd (id,type_upd,id_upd,flag_upd) VALUES (:id,3,:key,1)",
                {{"id", journal_id}, {"key", std::to_string(code)}});
}

}  // namespace orvalis::testing
