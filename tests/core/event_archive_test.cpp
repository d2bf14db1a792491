// The event archive and the data fix-up against the real server: which rows
// move, the progress a run records, a run stopped and resumed, a failure in
// the middle of a day, an event that arrives while its day moves, and names
// read back from FB_EVN_ARCH.

#include "core/event_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <tuple>

#include "core/long_db_update.h"
#include "core/sql_script.h"
#include "installation_db.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

DbTimestamp ts(int y, int mo, int d, int h = 0, int mi = 0) {
  return DbTimestamp(local_days{year{y} / mo / d} + hours{h} + minutes{mi});
}

TEST(ArchiveNames, PackedDaysAndTableNames) {
  const std::vector<std::pair<DbTimestamp, int32_t>> packed = {
      {ts(2024, 5, 11), 1574155},
      {ts(2024, 5, 15, 12, 30), 1574159},
      {ts(1999, 12, 31), -65536 + 12 * 256 + 31},
      {ts(2000, 1, 1), 257},
  };
  for (const auto& [t, p] : packed) {
    EXPECT_EQ(pack_archive_day(t), p);
    EXPECT_EQ(unpack_archive_day(p), DbDate(floor<days>(t))) << p;
  }
  for (int32_t bad : {0, 1, 13 * 256 + 1, 2 * 256 + 30, 5 * 256}) EXPECT_FALSE(unpack_archive_day(bad)) << bad;

  EXPECT_EQ(archive_table_name(ts(2024, 5, 14, 10, 15) + 7s), "ARCH_FB_EVN_20240514101507");
  const std::vector<std::pair<const char*, bool>> names = {
      {"ARCH_FB_EVN_20240514101500", true},  {"ARCH_FB_EVN_2024051410150", false},
      {"ARCH_FB_EVN_202405141015000", false}, {"arch_fb_evn_20240514101500", false},
      {"FB_EVN", false},                      {"ARCH_FB_EVN_2024051410150X", false},
      {"ARCH_FB_EVN_20240514101500 ", false}, {"ARCH_FB_EVN_1;DROP TABLE X", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(is_archive_table_name(name), ok) << name;
}

struct ArchRow {
  std::string table;
  int64_t compleate = 0;
  int64_t evncount = 0;
  DbTimestamp start, finish, stop;
};

class EventArchive : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    db_.autocommit("DELETE FROM fb_evn");
    db_.autocommit("DELETE FROM fb_evn_arch");
  }

  // A run's start, a second later for every run, so that each has a table of its own.
  system_clock::time_point next_start() {
    static int runs = 0;
    return system_clock::now() - days(400) + seconds(++runs);
  }

  UpkeepDeps deps() {
    const auto start = next_start();
    return {.connect = [] { return std::make_unique<Attachment>(installation_->main()); },
            .release = [](std::unique_ptr<Attachment> a) { a->disconnect(); },
            .clock = [start] { return start; }};
  }

  void event(int64_t id, DbTimestamp dt) {
    db_.autocommit("INSERT INTO fb_evn (id,dt,dvs,evn) VALUES (:id,:dt,'000000000001',1)", {{"id", id}, {"dt", dt}});
  }

  // The five days of events, 10.05.2024 08:00 to 14.05.2024 18:00, three a
  // day (ids day*10 + 1..3), and two at and after the stop time 15.05.
  void five_days() {
    for (int d = 10; d <= 14; ++d) {
      event(d * 10 + 1, ts(2024, 5, d, 8));
      event(d * 10 + 2, ts(2024, 5, d, 12));
      event(d * 10 + 3, ts(2024, 5, d, 18));
    }
    event(151, ts(2024, 5, 15));
    event(152, ts(2024, 5, 15, 9));
  }

  std::vector<int64_t> ids(const std::string& table) {
    Transaction tr(db_);
    Statement q(tr, "SELECT id FROM " + table + " ORDER BY id");
    std::vector<int64_t> v;
    for (q.execute(); q.fetch();) v.push_back(q.get_int64(0));
    tr.commit();
    return v;
  }

  std::vector<ArchRow> arch_rows() {
    Transaction tr(db_);
    Statement q(tr, "SELECT tablename,compleate,evncount,starttime,finishtime,stoptime FROM fb_evn_arch");
    std::vector<ArchRow> v;
    for (q.execute(); q.fetch();) {
      v.push_back({q.get_text(0), q.get_int64(1), q.get_int64(2), q.get_timestamp(3), q.get_timestamp(4),
                   q.get_timestamp(5)});
    }
    tr.commit();
    return v;
  }

  // Records COMPLEATE after every day, as another program would read it.
  ArchiveSeams record_progress(std::vector<int64_t>& seen) {
    return {.after_day = [this, &seen] { seen.push_back(arch_rows().at(0).compleate); }};
  }

  static std::vector<int64_t> range_ids(int from_day, int to_day) {
    std::vector<int64_t> v;
    for (int d = from_day; d <= to_day; ++d) {
      for (int i = 1; i <= 3; ++i) v.push_back(d * 10 + i);
    }
    return v;
  }

  Attachment db_ = installation_->main();
};

TEST_F(EventArchive, NewRunsMoveEveryEventBeforeTheStopOnce) {
  struct Case {
    const char* name;
    bool events;
    DbTimestamp stop;
    std::vector<int64_t> progress;
    std::vector<int64_t> archived;
    DbTimestamp first, last;
  };
  const DbTimestamp zero = ts(1899, 12, 30);
  std::vector<int64_t> before_noon = range_ids(10, 13);
  before_noon.push_back(141);
  const std::vector<Case> cases = {
      {"five days", true, ts(2024, 5, 15), {1574155, 1574156, 1574157, 1574158, 1574159}, range_ids(10, 14),
       ts(2024, 5, 10, 8), ts(2024, 5, 14, 18)},
      // Noon events are at the stop time, not before it.
      {"stop at noon", true, ts(2024, 5, 14, 12), {1574155, 1574156, 1574157, 1574158, 1574158}, before_noon,
       ts(2024, 5, 10, 8), ts(2024, 5, 14, 8)},
      {"empty journal", false, ts(2024, 5, 15), {-101 * 65536 + 12 * 256 + 31}, {}, zero, zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.events) five_days();
    const std::vector<int64_t> all = ids("fb_evn");
    std::vector<int64_t> seen;
    TArchEvnThread(deps(), false, c.stop, record_progress(seen)).run({});

    EXPECT_EQ(seen, c.progress);
    const std::vector<ArchRow> rows = arch_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(is_archive_table_name(rows[0].table)) << rows[0].table;
    EXPECT_EQ(rows[0].compleate, 1);
    EXPECT_EQ(rows[0].evncount, static_cast<int64_t>(c.archived.size()));
    EXPECT_EQ(rows[0].start, c.first);
    EXPECT_EQ(rows[0].finish, c.last);
    EXPECT_EQ(rows[0].stop, c.stop);
    EXPECT_EQ(ids(rows[0].table), c.archived);
    std::vector<int64_t> left;
    std::set_difference(all.begin(), all.end(), c.archived.begin(), c.archived.end(), std::back_inserter(left));
    EXPECT_EQ(ids("fb_evn"), left);
  }
}

// A run stopped after its second day, or failing in the middle of its third,
// is resumed by the next start and finishes with every event moved once.
TEST_F(EventArchive, AnInterruptedRunResumesWithoutLossOrDoubles) {
  enum class Interrupt { stop_after_second_day, fail_inside_third_day };
  for (Interrupt how : {Interrupt::stop_after_second_day, Interrupt::fail_inside_third_day}) {
    SCOPED_TRACE(static_cast<int>(how));
    SetUp();
    five_days();
    std::stop_source stop;
    int days_done = 0;
    ArchiveSeams seams{
        .between_copy_and_delete =
            [&] {
              if (how == Interrupt::fail_inside_third_day && days_done == 2) throw std::runtime_error("crash");
            },
        .after_day =
            [&] {
              if (++days_done == 2 && how == Interrupt::stop_after_second_day) stop.request_stop();
            }};
    TArchEvnThread first(deps(), false, ts(2024, 5, 15), seams);
    if (how == Interrupt::fail_inside_third_day) {
      EXPECT_THROW(first.run(stop.get_token()), std::runtime_error);
    } else {
      first.run(stop.get_token());
    }
    std::vector<ArchRow> rows = arch_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].compleate, 1574156);  // the second day's boundary, 12.05
    EXPECT_EQ(ids(rows[0].table), range_ids(10, 11));
    EXPECT_EQ(ids("fb_evn"), (std::vector<int64_t>{121, 122, 123, 131, 132, 133, 141, 142, 143, 151, 152}));

    std::vector<int64_t> seen;
    TArchEvnThread(deps(), true, ts(1900, 1, 1), record_progress(seen)).run({});
    // The recorded day moves again, then the rest.
    EXPECT_EQ(seen, (std::vector<int64_t>{1574156, 1574157, 1574158, 1574159}));
    rows = arch_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].compleate, 1);
    EXPECT_EQ(rows[0].evncount, 15);
    EXPECT_EQ(ids(rows[0].table), range_ids(10, 14));
    EXPECT_EQ(ids("fb_evn"), (std::vector<int64_t>{151, 152}));
  }
}

// A controller hands over a stored event of a day that is being moved: it
// ends up in the archive or still in the journal, never nowhere.
TEST_F(EventArchive, AnEventArrivingWhileItsDayMovesIsKept) {
  five_days();
  Attachment other = installation_->main();
  int day = 0;
  ArchiveSeams seams{.between_copy_and_delete = [&] {
    if (++day == 2) {
      other.autocommit("INSERT INTO fb_evn (id,dt,dvs,evn) VALUES (500,:dt,'000000000002',1)",
                       {{"dt", ts(2024, 5, 10, 9)}});
    }
  }};
  TArchEvnThread(deps(), false, ts(2024, 5, 15), seams).run({});
  const std::vector<ArchRow> rows = arch_rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<int64_t> archived = ids(rows[0].table);
  const std::vector<int64_t> left = ids("fb_evn");
  EXPECT_EQ(std::count(archived.begin(), archived.end(), 500) + std::count(left.begin(), left.end(), 500), 1);
  EXPECT_EQ(archived.size() + left.size(), 18u);
}

// Resuming takes the first incomplete run with a name of ours, from the day
// it recorded; without one it does nothing.
TEST_F(EventArchive, ResumeTakesOnlyRunsWithOurNames) {
  five_days();
  TArchEvnThread(deps(), false, ts(2024, 5, 10)).run({});  // makes an empty archive table, complete
  const std::string table = arch_rows().at(0).table;
  db_.autocommit("DELETE FROM fb_evn_arch");
  const auto insert = [&](const std::string& name, int64_t compleate) {
    db_.autocommit(
        "INSERT INTO fb_evn_arch (tablename,stoptime,starttime,finishtime,evncount,compleate) "
        "VALUES (:tn,:stop,:st,:ft,0,:c)",
        {{"tn", name}, {"stop", ts(2024, 5, 15)}, {"st", ts(2024, 5, 10, 8)}, {"ft", ts(2024, 5, 14, 18)}, {"c", compleate}});
  };
  // Names that are not ours would have the journal copied into itself and
  // deleted, or worse.
  for (const char* bad : {"FB_EVN", "FB_EVN WHERE 1=0; --", "ARCH_FB_EVN_1"}) insert(bad, 0);
  std::vector<int64_t> seen;
  TArchEvnThread(deps(), true, ts(1900, 1, 1), record_progress(seen)).run({});
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(ids("fb_evn").size(), 17u);

  insert(table, 1574157);  // the boundary 13.05 was being moved
  TArchEvnThread(deps(), true, ts(1900, 1, 1),
                 {.after_day = [&] {
                   for (const ArchRow& r : arch_rows()) {
                     if (r.table == table) seen.push_back(r.compleate);
                   }
                 }})
      .run({});
  EXPECT_EQ(seen, (std::vector<int64_t>{1574157, 1574158, 1574159}));
  EXPECT_EQ(ids(table), range_ids(10, 14));
  EXPECT_EQ(ids("fb_evn"), (std::vector<int64_t>{151, 152}));
  for (const ArchRow& r : arch_rows()) EXPECT_EQ(r.compleate, r.table == table ? 1 : 0) << r.table;
}

TEST_F(EventArchive, LongUpdateGivesKeysWithoutNumberNumberOne) {
  db_.autocommit("DELETE FROM fb_key");
  db_.autocommit("DELETE FROM fb_tdg");
  const std::vector<std::pair<DbValue, int64_t>> dn = {{nullptr, 1}, {0, 1}, {2, 2}, {1, 1}};
  for (size_t i = 0; i < dn.size(); ++i) {
    db_.autocommit("INSERT INTO fb_key (id,guid,dn) VALUES (:id,1,:dn)", {{"id", static_cast<int64_t>(i + 1)}, {"dn", dn[i].first}});
    db_.autocommit("INSERT INTO fb_tdg (userid,td,flag1) VALUES (1,:td,:f)", {{"td", static_cast<int64_t>(i + 1)}, {"f", dn[i].first}});
  }
  TLongDBUpdateThread(UpkeepDeps{.connect = [] { return std::make_unique<Attachment>(installation_->main()); },
                                 .release = [](std::unique_ptr<Attachment> a) { a->disconnect(); }})
      .run();
  for (const auto& [table, id, column] : {std::tuple{"fb_key", "id", "dn"}, std::tuple{"fb_tdg", "td", "flag1"}}) {
    Transaction tr(db_);
    Statement q(tr, std::string("SELECT ") + column + " FROM " + table + " ORDER BY " + id);
    std::vector<int64_t> got;
    for (q.execute(); q.fetch();) got.push_back(q.get_int64(0));
    tr.commit();
    EXPECT_EQ(got, (std::vector<int64_t>{1, 1, 2, 1})) << table;
  }
}

}  // namespace
}  // namespace orvalis
