#pragma once
// What the notification tests share: event frames as the controllers send
// them, a settable local clock, and the rule, zone, controller, key and
// person rows of an installation's main database.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "controllers/protocol/packet.h"
#include "core/fb.h"
#include "events/notify_rules.h"
#include "installation_db.h"

namespace orvalis::notify_test {

using namespace std::chrono;

inline std::string hex(uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

// A local date and time as the frame spells it.
struct At {
  int day = 15, month = 5, year = 24, hour = 10, minute = 0, second = 0;
};

inline std::string time_text(const At& t) {
  return hex(t.day, 2) + hex(t.month, 2) + hex(t.year, 2) + hex(t.hour, 2) + hex(t.minute, 2) + hex(t.second, 2);
}

// A new-event frame with an 8-byte key (sub "08", 64 characters).
inline std::string frame8(const std::string& dvs, const At& t, const std::string& key16, int evnh, int evn) {
  return "AA002000" "08" + dvs + time_text(t) + key16 + hex(evnh, 2) + hex(evn, 2) + "00000001" "00";
}

// A new-event frame with a 6-byte key (sub "00", 60 characters).
inline std::string frame6(const std::string& dvs, const At& t, const std::string& key12, int evnh, int evn) {
  return "AA001E00" "00" + dvs + time_text(t) + key12 + hex(evnh, 2) + hex(evn, 2) + "00000001" "00";
}

// A local clock standing still until moved; local time equals its wall time.
class TestClock {
 public:
  explicit TestClock(local_seconds t) : now_(std::make_shared<std::atomic<int64_t>>(t.time_since_epoch().count())) {}
  void set(local_seconds t) { now_->store(t.time_since_epoch().count()); }
  LocalClock clock() const {
    return LocalClock{.wall = [n = now_] { return system_clock::time_point(seconds(n->load())); },
                      .utc_offset = [](system_clock::time_point) { return seconds(0); }};
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_;
};

inline local_seconds local(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return local_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// One FB_NTF row.
struct NtfRow {
  std::string dvs = {};
  int evn = 0;
  int dir = 3;
  int frm = 0;
  std::string mst = "+79001112233";
  std::string smstxt = "sms";
  std::string emltxt = "mail";
  int dly = 0;
  int rgm = 1;
  std::optional<int64_t> grf = {};
  int ozp = 0;
};

inline void add_rule(Attachment& db, const NtfRow& r) {
  db.autocommit(
      "INSERT INTO fb_ntf (dvs,evn,dir,frm,mst,smstxt,emltxt,dly,rgm,grf,ozp) "
      "VALUES (:dvs,:evn,:dir,:frm,:mst,:smstxt,:emltxt,:dly,:rgm,:grf,:ozp)",
      {{"dvs", r.dvs},
       {"evn", r.evn},
       {"dir", r.dir},
       {"frm", r.frm},
       {"mst", r.mst},
       {"smstxt", r.smstxt},
       {"emltxt", r.emltxt},
       {"dly", r.dly},
       {"rgm", r.rgm},
       {"grf", r.grf ? DbValue(*r.grf) : DbValue()},
       {"ozp", r.ozp}});
}

inline void add_dvs(Attachment& db, const std::string& id, const std::string& name, int vor) {
  testing::register_dvs(db, id);
  db.autocommit("UPDATE fb_dvs SET name=:name,vor=:vor WHERE id=:id", {{"name", name}, {"vor", vor}, {"id", id}});
}

inline void add_zone(Attachment& db, int64_t ob, const std::string& kont) {
  db.autocommit("INSERT INTO fb_gzn2 (ob,kont) VALUES (:ob,:kont)", {{"ob", ob}, {"kont", kont}});
}

// A person and one key of theirs.
struct Person {
  int64_t id = 1;
  std::string lname = "Иванов", fname = "Пётр", sname = "Сергеевич";
  std::string tabnum = "T-17";
  std::string dop1 = "+79005556677", dop2 = "petr@example.ru", dop3 = {}, dop4 = "d4";
  std::optional<int32_t> dist_act = {};
  std::string dist_des = "+79990001122";
  std::optional<DbTimestamp> dist_dat = {};
  std::optional<double> balance = {};
};

inline void add_person(Attachment& db, const Person& p) {
  db.autocommit(
      "INSERT INTO fb_usr (id,tabnum,fname,lname,sname,dop1,dop2,dop3,dop4,dist_act,dist_des,dist_dat,balance) "
      "VALUES (:id,:tabnum,:fname,:lname,:sname,:dop1,:dop2,:dop3,:dop4,:dist_act,:dist_des,:dist_dat,:balance)",
      {{"id", p.id},
       {"tabnum", p.tabnum},
       {"fname", p.fname},
       {"lname", p.lname},
       {"sname", p.sname},
       {"dop1", p.dop1},
       {"dop2", p.dop2},
       {"dop3", p.dop3},
       {"dop4", p.dop4},
       {"dist_act", p.dist_act ? DbValue(*p.dist_act) : DbValue()},
       {"dist_des", p.dist_des},
       {"dist_dat", p.dist_dat ? DbValue(*p.dist_dat) : DbValue()},
       {"balance", p.balance ? DbValue(*p.balance) : DbValue()}});
}

inline void add_key(Attachment& db, int64_t key_id, std::optional<int64_t> owner) {
  db.autocommit("INSERT INTO fb_key (id,guid) VALUES (:id,:guid)",
                {{"id", key_id}, {"guid", owner ? DbValue(*owner) : DbValue()}});
}

// A suite on one installation; each test empties the tables it fills.
class NotifyDbTest : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Attachment>(installation_->main());
    for (const char* table : {"fb_ntf", "fb_gzn2", "fb_dvs", "fb_usr", "fb_key", "fb_evn", "fb_gra_r", "fb_trg_r"}) {
      db_->autocommit(std::string("DELETE FROM ") + table);
    }
  }
  void TearDown() override { db_.reset(); }

  // A private connection as the connection factory gives it.
  static NotifyConnect connect_main() {
    return [](std::string_view) { return DbLease(new Attachment(installation_->main()), DbRelease{}); };
  }

  Attachment& db() { return *db_; }

 private:
  std::unique_ptr<Attachment> db_;
};

}  // namespace orvalis::notify_test
