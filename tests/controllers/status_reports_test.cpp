/*
 * Checks how a controller's status report moves into the device cache and the FB_DVS row, and when
 * it makes a clock setting go out. A Report with its Block is turned into hex text by packet(), or
 * shortened by cut(), and handed to ApplyStatusReport through the fixture's apply(); the tests
 * then compare the result, the cache entry, the table row and the recorded sends with what they
 * expect. The cache and the row start apart on purpose: the cache holds what Report{} carries, the
 * row holds 99, so a needless write shows even when it would repeat the cached value. The cases of
 * a table share one database, so reset() has to run before each.
 */
#include "controllers/status_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "controllers/protocol/packet.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "temp_dir.h"

namespace orvalis {

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of TDvs
// and not in the unnamed one below. The small integer fields go through int, since a stream would
// print a uint8_t as a character.
void PrintTo(const TDvs& d, std::ostream* os) {
  *os << "{status " << int{d.status} << " block " << d.update_lb4 << " version " << d.version_lb6
      << " last_evn_id_dvs " << d.last_evn_id_dvs << " rewrite " << int{d.rewrite} << " secure "
      << int{d.secure} << " modif " << int{d.modif} << " kcap " << d.kcap << " gsmmode "
      << int{d.gsmmode} << " vtype " << d.vtype << " vor " << int{d.vor} << " lasttimesync "
      << d.lasttimesync.time_since_epoch().count() << "}";
}

namespace {

using namespace std::chrono;
using testing::fb_client;
using testing::fb_password;
using testing::fb_user;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kDvs = "000B3A123456";
constexpr const char* kGsm = "000B3D123456";  // DVS_GSM family

// Upper-case hex, padded with zeros to at least the given digits: hex(0x0E, 2) is "0E". The width
// is a minimum and cuts nothing off, so a caller masks a value that is too large, as packet() does
// with each kcap byte. The buffer leaves room for 23 characters.
std::string hex(uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

// ---- reports as the controllers send them ----

// The 21-byte settings block, every byte apart from the others so that a
// value read from the wrong place shows.
struct Block {
  // Members stand in the order in which text() writes them, and designated initializers such as
  // Block{.vtype = 0x21, .vor = 0x01} must keep to it too. vsd is 1 here because just 1 and 2
  // reach FB_DVS unchanged.
  uint8_t stat = 0x00, vtype = 0x11, vor = 0x02, vbt = 0x13, vgk = 0x14, vbk = 0x15, wint = 0x16,
          flag2 = 0x17, vti = 0x18, vto = 0x19, vtc = 0x1A, vsd = 0x01, vsd2 = 0x01, b13 = 0x00;
  uint16_t flag1 = 0x1B1C;
  uint8_t cfr_b = 0x00, flag3 = 0x1E, flag5 = 0x1F;
  uint16_t cfr = 0x0000;  // "0" "0" "0" "0": single-digit cfr_A1, cfr_T1, cfr_A2, cfr_T2
};

// The block as 42 hex characters: 14 single bytes make 28, flag1 4, three more bytes 6 and cfr 4.
// Two-byte values go most significant byte first, so flag1 0x1B1C becomes "1B1C". The same text is
// what the cache keeps in update_lb4, so tests build their expected entries with it.
std::string text(const Block& b) {
  std::string s;
  for (uint8_t v : {b.stat, b.vtype, b.vor, b.vbt, b.vgk, b.vbk, b.wint, b.flag2, b.vti, b.vto, b.vtc,
                    b.vsd, b.vsd2, b.b13}) {
    s += hex(v, 2);
  }
  s += hex(b.flag1, 4);
  for (uint8_t v : {b.cfr_b, b.flag3, b.flag5}) s += hex(v, 2);
  return s + hex(b.cfr, 4);
}

// The defaults agree with the cache entry from reported(): same block, version AA44, newest index
// 500, key capacity 1000. A test therefore changes just the field it is about, and any other
// difference in the result is an error.
struct Report {
  std::string id = kDvs;
  Block block;
  std::string version = "AA44";
  uint8_t rewrite = 0;
  uint32_t newest = 500;
  uint8_t secure = 0, gsm = 0, modif = 0;
  uint32_t kcap = 1000;
};

// The 63-byte report, unframed fields at their places; its checksum is not
// checked here.
std::string packet(const Report& r) {
  // Key capacity alone goes least significant byte first: 1000 is 0x3E8 and becomes "E8030000".
  // Shifting k on each turn leaves r.kcap as it was.
  uint32_t k = r.kcap;
  std::string kcap_le;
  for (int i = 0; i < 4; ++i, k >>= 8) kcap_le += hex(k & 0xFF, 2);
  // Character offsets that the tests below rely on: block 24 to 65, version 66 to 69, rewrite 76,
  // newest index 78 to 85, secure 104, GSM byte 106, modification 108, kcap 112 to 119. The third
  // byte, 3F, is the length 63.
  std::string s = "23003F0E01" + r.id + "00" + text(r.block) + r.version + "000000" + hex(r.rewrite, 2) +
                  hex(r.newest, 8) + std::string(18, '0') + hex(r.secure, 2) + hex(r.gsm, 2) +
                  hex(r.modif, 2) + "00" + kcap_le + "0000";
  return s + packet_checksum(s);
}

// The first `chars` characters of the report, its length byte telling the
// bytes they make.
std::string cut(const Report& r, size_t chars) {
  // The length byte is characters 4 and 5. An odd count is rounded down: 111 characters give 55
  // bytes, "37". The checksum is not made anew, and for any cut below 126 characters it is no
  // longer whole.
  std::string s = packet(r).substr(0, chars);
  s.replace(4, 2, hex(chars / 2, 2));
  return s;
}

// FB_DVS columns that reports write, by name.
using Columns = std::map<std::string, int64_t>;
// The order must be that of the SELECT list in fb_row(), which names the fetched values by their
// position here. A column added in one place has to be added in the other, in register_dvs() and
// in the expected maps.
const char* const kColumns[] = {"stat", "vtype", "vor", "vbt", "vgk",   "vbk",   "wint", "flag2", "vti",
                                "vto",  "vtc",   "vsd", "flag1", "flag3", "flag5", "ctr",  "kcap"};

// A value no report here sends, in every column: what a write left alone.
Columns untouched() {
  Columns c;
  for (const char* name : kColumns) c[name] = 99;
  return c;
}

// The block columns as the block's meaning gives them.
void set_block_columns(Columns& c, const Block& b) {
  // vsd is the one value that is not copied as it stands: 1 and 2 are kept and anything else
  // becomes 0, so 7 is expected as 0. b13, vsd2 and the cfr bytes have no entry, so a change in
  // one of them shows in the cached block text but not in these columns.
  const Columns block = {{"stat", b.stat},   {"vtype", b.vtype}, {"vor", b.vor},     {"vbt", b.vbt},
                         {"vgk", b.vgk},     {"vbk", b.vbk},     {"wint", b.wint},   {"flag2", b.flag2},
                         {"vti", b.vti},     {"vto", b.vto},     {"vtc", b.vtc},     {"flag1", b.flag1},
                         {"flag3", b.flag3}, {"flag5", b.flag5}, {"vsd", b.vsd == 1 || b.vsd == 2 ? b.vsd : 0}};
  for (const auto& [name, value] : block) c[name] = value;
}

// 2024-03-01 10:20:30.250 on a clock without zone offset: "0E00" + 0103180A141E
// + stamp 762A is the clock setting it makes.
LocalClock fixed_clock() {
  LocalClock c;
  c.wall = [] { return sys_days(year{2024} / 3 / 1) + hours(10) + minutes(20) + seconds(30) + milliseconds(250); };
  c.utc_offset = [](system_clock::time_point) { return seconds{0}; };
  return c;
}
// After "0E00" come day 01, month 03, year 18 (24), hour 0A (10), minute 14 (20) and second 1E
// (30), all in hex. With a zone offset of zero, local time and UTC agree and the text is the same
// on any machine.
constexpr const char* kClockSetting = "0E000103180A141E762A";

// The installation is made once per test; the cases of a table share it and
// start afresh from reset().
class StatusReportDb : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<Attachment>(installation_->main());
    reset();
  }
  // db_ is a member and lives on past TearDown, so its connection is given up here explicitly,
  // before the test's own.
  void TearDown() override {
    db_.drop();
    admin_.reset();
  }

  // kDvs and kGsm registered with 99 in every column a report writes, and
  // cached as if their last report had been Report{}.
  void reset() {
    admin_->autocommit("DELETE FROM fb_dvs");
    cache_.clear();
    for (const char* id : {kDvs, kGsm}) {
      register_dvs(id, untouched());
      cache_.insert_or_assign(id, reported());
    }
    sent_.clear();
  }

  // What the cache would hold after Report{}. vtype and vor repeat the bytes inside the block,
  // since the cache keeps them in fields of their own as well; fields not set here keep the
  // defaults of TDvs.
  static TDvs reported() {
    TDvs d;
    d.update_lb4 = text(Block{});
    d.version_lb6 = "AA44";
    d.status = 0;
    d.vtype = 0x11;
    d.vor = 0x02;
    d.last_evn_id_dvs = 500;
    d.kcap = 1000;
    return d;
  }

  // Each entry of the map becomes a named parameter of the statement, so the map must hold all 17
  // names of kColumns. The cfr columns are written as 0, which agrees with the zero cfr bytes of
  // Block{}; the start-up test needs that to get the same block text back.
  void register_dvs(const std::string& id, const Columns& c) {
    DbParams p{{"id", id}, {"name", "dev_" + id}};
    for (const auto& [name, value] : c) p.push_back({name, value});
    admin_->autocommit(
        "INSERT INTO fb_dvs (id,name,stat,vtype,vor,vbt,vgk,vbk,wint,flag2,vti,vto,vtc,vsd,flag1,flag3,flag5,"
        "ctr,kcap,cfr_b,cfr_a1,cfr_a2,cfr_t1,cfr_t2,last_evn_id,last_upd_id,remote,tpn,nmode,port,tdf,ip) "
        "VALUES (:id,:name,:stat,:vtype,:vor,:vbt,:vgk,:vbk,:wint,:flag2,:vti,:vto,:vtc,:vsd,:flag1,:flag3,"
        ":flag5,:ctr,:kcap,0,0,0,0,0,0,0,0,0,1,7715,0,'7F000002')",
        p);
  }

  // A missing row gives an empty map, which differs from any expected row and so fails the
  // comparison instead of passing unseen.
  Columns fb_row(const std::string& id = kDvs) {
    Columns c;
    Transaction tr(*admin_);
    Statement q(tr, "SELECT stat,vtype,vor,vbt,vgk,vbk,wint,flag2,vti,vto,vtc,vsd,flag1,flag3,flag5,ctr,kcap "
                    "FROM fb_dvs WHERE id=:id");
    q.set("id", id);
    q.execute();
    if (q.fetch()) {
      for (int i = 0; i < q.column_count(); ++i) c[kColumns[i]] = q.get_int64(i);
    }
    tr.commit();
    return c;
  }

  // value() throws when the controller is not cached, so a lost entry ends the test with an error.
  TDvs entry(const std::string& id = kDvs) { return cache_.find(id).value(); }

  StatusReportResult apply(std::string_view packet, const std::string& id = kDvs) {
    return ApplyStatusReport(ctx_, packet, id);
  }

  // Read afresh on each call, so a test can compare the log before and after a step. If no log
  // file exists yet the result is empty.
  std::string system_log() {
    std::ifstream in(logs_dir_.path() / "system.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declaration order matters from here on: conn_ is built on db_, logs_ on the directory, and
  // ctx_ takes conn_, cache_ and logs_, so it comes last.
  std::unique_ptr<Attachment> admin_;
  int connects_ = 0;
  // Looked up anew whenever db_ has to connect, so a test can exchange it midway to make the next
  // connection fail or lead elsewhere.
  std::function<std::unique_ptr<Attachment>()> make_connection_ = [] {
    return std::make_unique<Attachment>(installation_->main());
  };
  // The dispatcher's own connection.
  ThreadConnection db_{[this] {
    // Counted before the attempt, so a connection that fails counts as well.
    ++connects_;
    return make_connection_();
  }};
  JournalDb conn_{db_};
  DeviceCache cache_;
  TempDir logs_dir_;
  Logs logs_{logs_dir_.path(), false, false};
  std::vector<std::pair<std::string, std::string>> sent_;
  StatusReportContext ctx_{
      conn_, cache_, logs_,
      [this](std::string_view id, std::string_view payload) { sent_.emplace_back(id, payload); },
      fixed_clock()};
};

// ---- the fields and the rules ----

TEST_F(StatusReportDb, FieldsIntoTheCacheAndChangedPartsIntoFbDvs) {
  // Which groups of columns the report is expected to write. The rest must still hold 99
  // afterwards.
  struct Written {
    bool block = false, ctr = false, kcap = false;
  };
  struct Case {
    const char* name;
    std::function<void(Report&)> report;
    // Leaving this out gives a function that does nothing, but a case that writes {} in its place
    // stores an empty std::function, and calling that would throw. The loop therefore tests before
    // and expect ahead of each call.
    std::function<void(TDvs&)> before = [](TDvs&) {};
    std::function<void(TDvs&)> expect = [](TDvs&) {};
    Written written = {};
    bool clock_setting_sent = false;
    const char* id = kDvs;
    int64_t full_bytes = 63;  // 62: the length byte says 3E
  };
  const std::vector<Case> cases = {
      {"a report like the last one changes nothing", [](Report&) {}},
      {"newest index and rewrite", [](Report& r) { r.newest = 0x01020304, r.rewrite = 0x5A; },
       {}, [](TDvs& d) { d.last_evn_id_dvs = 0x01020304, d.rewrite = 0x5A; }},
      {"the index is unsigned", [](Report& r) { r.newest = 0xFFFFFFFE; }, {},
       [](TDvs& d) { d.last_evn_id_dvs = 0xFFFFFFFE; }},

      {"door status alone rewrites every block column", [](Report& r) { r.block.stat = 1; }, {},
       [](TDvs& d) {
         // The status byte opens the block text, so "00" becomes "01": character 1 changes and the
         // status field follows. The write then covers all block columns, not just stat.
         d.status = 1;
         d.update_lb4[1] = '1';
       },
       {.block = true}},
      {"status from any earlier value", [](Report&) {}, [](TDvs& d) { d.status = DVS_STATUS_OFFLINE; },
       [](TDvs& d) { d.status = 0; }},
      {"a block byte kept only in the block", [](Report& r) { r.block.b13 = 0x77; }, {},
       [](TDvs& d) { d.update_lb4.replace(26, 2, "77"); }, {.block = true}},
      {"type and orientation follow the written block",
       [](Report& r) { r.block.vtype = 0x21, r.block.vor = 0x01; }, {},
       [](TDvs& d) {
         d.update_lb4 = text(Block{.vtype = 0x21, .vor = 0x01});
         d.vtype = 0x21, d.vor = 0x01;
       },
       {.block = true}},
      {"vsd 02 gives 2", [](Report& r) { r.block.vsd = 2; }, {},
       [](TDvs& d) { d.update_lb4 = text(Block{.vsd = 2}); }, {.block = true}},
      {"vsd 07 gives 0", [](Report& r) { r.block.vsd = 7; }, {},
       [](TDvs& d) { d.update_lb4 = text(Block{.vsd = 7}); }, {.block = true}},
      {"flag1 takes two bytes", [](Report& r) { r.block.flag1 = 0xFEDC; }, {},
       [](TDvs& d) { d.update_lb4 = text(Block{.flag1 = 0xFEDC}); }, {.block = true}},

      {"secure mode change writes ctr alone", [](Report& r) { r.secure = 3; }, {},
       [](TDvs& d) { d.secure = 3; }, {.ctr = true}},
      {"key capacity change writes kcap alone, least significant byte first",
       [](Report& r) { r.kcap = 0x00012345; }, {}, [](TDvs& d) { d.kcap = 0x00012345; }, {.kcap = true}},
      {"62-byte report sets kcap 0 and writes it", [](Report&) {}, {}, [](TDvs& d) { d.kcap = 0; },
       {.kcap = true}, false, kDvs, 62},
      {"62-byte report with kcap 0 already writes nothing", [](Report&) {}, [](TDvs& d) { d.kcap = 0; }, {}, {},
       false, kDvs, 62},
      {"all three in one statement",
       [](Report& r) { r.block.vbk = 0x25, r.secure = 1, r.kcap = 2000; }, {},
       [](TDvs& d) {
         d.update_lb4 = text(Block{.vbk = 0x25});
         d.secure = 1, d.kcap = 2000;
       },
       {.block = true, .ctr = true, .kcap = true}},

      {"AA43 leaves the version", [](Report& r) { r.version = "AA43"; }, [](TDvs& d) { d.version_lb6 = "0000"; },
       {}},
      {"AA44 stores AA44", [](Report& r) { r.version = "AA44"; }, [](TDvs& d) { d.version_lb6 = "0000"; },
       [](TDvs& d) { d.version_lb6 = "AA44"; }},
      {"a later version replaces it", [](Report& r) { r.version = "AA51"; }, {},
       [](TDvs& d) { d.version_lb6 = "AA51"; }},
      {"no version field after none gives FFFF", [](Report& r) { r.version = "0000"; },
       [](TDvs& d) { d.version_lb6 = "0000"; }, [](TDvs& d) { d.version_lb6 = "FFFF"; }},
      {"no version field keeps a known version", [](Report& r) { r.version = "1234"; }, {}},

      {"modification", [](Report& r) { r.modif = 0x42; }, {}, [](TDvs& d) { d.modif = 0x42; }},
      {"DVS_GSM with GSM byte 85: mode 5 and a clock setting", [](Report& r) { r.id = kGsm, r.gsm = 0x85; },
       {}, [](TDvs& d) { d.gsmmode = 5; }, {}, true, kGsm},
      {"DVS_GSM with GSM byte 05: mode 5 only", [](Report& r) { r.id = kGsm, r.gsm = 0x05; }, {},
       [](TDvs& d) { d.gsmmode = 5; }, {}, false, kGsm},
      {"another family with GSM byte 85: only the clock setting", [](Report& r) { r.gsm = 0x85; }, {}, {}, {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The preparation must come before the entry is copied, as expected is that prepared entry
    // plus the changes named by the case. Fields a case doesn't mention are thereby checked to be
    // unchanged.
    if (c.before) cache_.update(c.id, c.before);
    TDvs expected = entry(c.id);
    if (c.expect) c.expect(expected);
    Report r;
    c.report(r);

    // The 62-byte form is the first 124 characters, which still contain the kcap field. Its length
    // byte 3E is what makes the key capacity count as 0.
    const std::string text = c.full_bytes == 63 ? packet(r) : cut(r, 2 * c.full_bytes);
    EXPECT_EQ(apply(text, c.id), StatusReportResult::Applied);

    EXPECT_EQ(entry(c.id), expected);
    Columns fb = untouched();
    if (c.written.block) set_block_columns(fb, r.block);
    if (c.written.ctr) fb["ctr"] = r.secure;
    if (c.written.kcap) fb["kcap"] = c.full_bytes == 63 ? r.kcap : 0;
    EXPECT_EQ(fb_row(c.id), fb);
    if (c.clock_setting_sent) {
      EXPECT_THAT(sent_, ElementsAre(std::pair<std::string, std::string>(c.id, kClockSetting)));
    } else {
      EXPECT_THAT(sent_, IsEmpty());
    }
  }
}

// Where each FB_DVS column comes from, spelled out once.
TEST_F(StatusReportDb, BlockColumnsByPosition) {
  Report r;
  // The cached status is 0, so this difference is what gets the block written; without it the
  // whole row would stay at 99. ctr and kcap stay at 99 here because both values match the cache.
  r.block.stat = 2;
  ASSERT_EQ(apply(packet(r)), StatusReportResult::Applied);
  EXPECT_EQ(fb_row(), (Columns{{"stat", 2},     {"vtype", 0x11}, {"vor", 2},      {"vbt", 0x13}, {"vgk", 0x14},
                               {"vbk", 0x15},   {"wint", 0x16},  {"flag2", 0x17}, {"vti", 0x18}, {"vto", 0x19},
                               {"vtc", 0x1A},   {"vsd", 1},      {"flag1", 0x1B1C}, {"flag3", 0x1E},
                               {"flag5", 0x1F}, {"ctr", 99},     {"kcap", 99}}));
}

// The tail fields by the text's length; the dropped reports touch nothing.
TEST_F(StatusReportDb, ShortReports) {
  // The GSM byte 83 holds two things: its low part is mode 3, and its high bit calls for a clock
  // setting. Both must appear together once the text is long enough to carry the byte.
  Report r;
  r.id = kGsm;
  r.secure = 7;
  r.gsm = 0x83;
  r.modif = 9;
  struct Case {
    const char* name;
    std::string packet;
    StatusReportResult result;
    std::function<void(TDvs&)> expect = [](TDvs&) {};
    bool clock_setting_sent = false;
    bool kcap_written = false;
  };
  // Every cut report lacks the 63-byte length byte, so its key capacity is 0.
  const auto applied_without_kcap = [](std::function<void(TDvs&)> more) {
    // more is captured by value, because the returned function is stored in the table and runs
    // long after the helper's argument is gone.
    return [more](TDvs& d) {
      d.kcap = 0;
      more(d);
    };
  };
  const std::string non_hex_block = [&] {
    std::string s = packet(r);
    // Offset 40 lies inside the block, which starts at 24: it is the first digit of vti. The two
    // texts below spoil the last digit of the newest index and of the version, so a check that
    // stops one digit early would be caught.
    s[40] = 'G';
    return s;
  }();
  const std::string non_hex_index = [&] {
    std::string s = packet(r);
    s[85] = 'X';
    return s;
  }();
  const std::string non_hex_version = [&] {
    std::string s = packet(r);
    s[69] = 'Z';
    return s;
  }();
  // The cuts stand on both sides of each limit. The newest index ends at character 86 and secure
  // mode at 106, and both are taken from exactly that length on. The GSM byte ends at 108 and the
  // modification at 110, yet they are taken only from 111 and 113. A text of 118 characters that
  // claims 63 bytes is dropped, as kcap would end at 120.
  const std::vector<Case> cases = {
      {"empty", "", StatusReportResult::NotStatusReport},
      {"header only", cut(r, 10), StatusReportResult::Dropped},
      {"without the settings block", cut(r, 60), StatusReportResult::Dropped},
      {"one character short of the newest index", cut(r, 85), StatusReportResult::Dropped},
      {"a 63-byte length byte on a shorter text", cut(r, 118).replace(4, 2, "3F"), StatusReportResult::Dropped},
      {"a block that is no hex", non_hex_block, StatusReportResult::Dropped},
      {"an index that is no hex", non_hex_index, StatusReportResult::Dropped},
      {"a version byte that is no hex", non_hex_version, StatusReportResult::Dropped},
      {"up to the newest index: secure 0 unnoticed", cut(r, 86), StatusReportResult::Applied,
       applied_without_kcap([](TDvs&) {}), false, true},
      {"105 characters: still no secure mode", cut(r, 105), StatusReportResult::Applied,
       applied_without_kcap([](TDvs&) {}), false, true},
      {"106 characters: secure mode", cut(r, 106), StatusReportResult::Applied,
       applied_without_kcap([](TDvs& d) { d.secure = 7; }), false, true},
      {"110 characters hold the GSM byte but do not carry it", cut(r, 110), StatusReportResult::Applied,
       applied_without_kcap([](TDvs& d) { d.secure = 7; }), false, true},
      {"111 characters: GSM byte", cut(r, 111), StatusReportResult::Applied,
       applied_without_kcap([](TDvs& d) { d.secure = 7, d.gsmmode = 3; }), true, true},
      {"112 characters hold the modification but do not carry it", cut(r, 112), StatusReportResult::Applied,
       applied_without_kcap([](TDvs& d) { d.secure = 7, d.gsmmode = 3; }), true, true},
      {"113 characters: modification", cut(r, 113), StatusReportResult::Applied,
       applied_without_kcap([](TDvs& d) { d.secure = 7, d.gsmmode = 3, d.modif = 9; }), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Secure mode 7 cached already: only a report without it changes it, and
    // unnoticed.
    cache_.update(kGsm, [](TDvs& d) { d.secure = 7; });
    TDvs expected = entry(kGsm);
    // A report too short for secure mode sets the cached value to 0, so that is the starting
    // point, and cases of 106 characters or more put 7 back. ctr is expected at 99 in both
    // situations. For a dropped report the next lines discard all this and expect the entry as it
    // was.
    expected.secure = 0;
    c.expect(expected);
    if (c.result != StatusReportResult::Applied) expected = entry(kGsm);

    // Exactly as long as the text, so a read past it is caught.
    const std::unique_ptr<char[]> exact(new char[c.packet.size()]);
    std::copy(c.packet.begin(), c.packet.end(), exact.get());
    EXPECT_EQ(apply(std::string_view(exact.get(), c.packet.size()), kGsm), c.result);

    EXPECT_EQ(entry(kGsm), expected);
    Columns fb = untouched();
    if (c.kcap_written) fb["kcap"] = 0;
    EXPECT_EQ(fb_row(kGsm), fb);
    if (c.clock_setting_sent) {
      EXPECT_THAT(sent_, ElementsAre(std::pair<std::string, std::string>(kGsm, kClockSetting)));
    } else {
      EXPECT_THAT(sent_, IsEmpty());
    }
  }
}

TEST_F(StatusReportDb, OtherPacketsAndUnknownControllersTouchNothing) {
  // Status and the clock bit differ from what is cached, so if one of these packets were taken for
  // a report, the entry, the row and the sends would all show it.
  Report changed;
  changed.block.stat = 1;
  changed.gsm = 0x80;
  const TDvs before = entry();
  // Characters 6 and 7 are the command and 8 and 9 the byte after it; a status report needs 0E and
  // 01 there.
  for (const std::string& p : {std::string(packet(changed)).replace(8, 2, "00"),   // a clock answer
                               std::string(packet(changed)).replace(6, 2, "0B")}) {  // another command
    EXPECT_EQ(apply(p), StatusReportResult::NotStatusReport);
  }
  changed.id = "000B3A999999";
  EXPECT_EQ(apply(packet(changed), changed.id), StatusReportResult::NotCached);
  EXPECT_EQ(entry(), before);
  EXPECT_EQ(fb_row(), untouched());
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_EQ(connects_, 0);
}

// ---- the database connection ----

// The first report of a controller whose FB_DVS row matches it, loaded as at
// start-up, writes nothing and needs no connection.
TEST_F(StatusReportDb, FirstReportAfterStartUpOfAnUnchangedControllerWritesNothing) {
  admin_->autocommit("DELETE FROM fb_dvs");
  // ctr 0 and kcap 1000 are the secure mode and key capacity of Report{}, and the block columns
  // come from Block{}, so the loaded entry already equals the report to come.
  Columns row;
  set_block_columns(row, Block{});
  row["ctr"] = 0;
  row["kcap"] = 1000;
  register_dvs(kDvs, row);
  cache_.clear();
  GatewayDvsList gateways;
  load_dvs_cache({.db = *admin_, .cache = cache_, .gateways = gateways}, "", true, "");
  // The comparison with the report is by block text, so the text rebuilt from the columns has to
  // match digit for digit. Were it to differ, each controller's first report after start-up would
  // cause a write.
  ASSERT_EQ(entry().update_lb4, text(Block{}));
  // Left in FB_DVS only, to be seen overwritten should the report write.
  admin_->autocommit("UPDATE fb_dvs SET vbt=99,ctr=99,kcap=99");

  EXPECT_EQ(apply(packet(Report{})), StatusReportResult::Applied);
  EXPECT_EQ(entry().status, 0);
  EXPECT_EQ(entry().version_lb6, "AA44");
  EXPECT_EQ(fb_row()["vbt"], 99);
  EXPECT_EQ(fb_row()["ctr"], 99);
  EXPECT_EQ(fb_row()["kcap"], 99);
  EXPECT_EQ(connects_, 0);
}

TEST_F(StatusReportDb, FailedWriteIsLoggedAndRepeatedByTheNextReport) {
  Report r;
  // vbt makes a write necessary, and the GSM byte has an effect that comes after the write: a new
  // mode and a clock setting. That shows how far a failed report gets.
  r.block.vbt = 0x33;
  r.gsm = 0x85;
  r.id = kGsm;

  // A connection whose database has no FB_DVS: the UPDATE fails.
  make_connection_ = [] { return std::make_unique<Attachment>(installation_->second()); };
  EXPECT_EQ(apply(packet(r), kGsm), StatusReportResult::DatabaseFailure);
  EXPECT_THAT(system_log(), HasSubstr("[TUDPMainThread][0x0E]"));
  EXPECT_THAT(system_log(), HasSubstr("FB_DVS"));
  EXPECT_FALSE(db_.connected());
  // The live values are taken, the block is not, and the GSM byte waits.
  EXPECT_EQ(entry(kGsm).last_evn_id_dvs, 500);
  // The old block text has to stay cached. Were the new one kept, the next identical report would
  // look unchanged and the row would never be brought up to date.
  EXPECT_EQ(entry(kGsm).update_lb4, text(Block{}));
  EXPECT_EQ(entry(kGsm).gsmmode, -1);
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_EQ(fb_row(kGsm), untouched());

  // No connection to be had: nothing written, nothing more logged.
  const std::string log_before = system_log();
  make_connection_ = testing::connect_nowhere;
  EXPECT_EQ(apply(packet(r), kGsm), StatusReportResult::DatabaseFailure);
  EXPECT_EQ(system_log(), log_before);

  make_connection_ = [] { return std::make_unique<Attachment>(installation_->main()); };
  // The same packet as in the two failed attempts now passes, because the cached block still
  // differs from it. The postponed mode and clock setting follow, and the setting goes out once,
  // not once per attempt.
  EXPECT_EQ(apply(packet(r), kGsm), StatusReportResult::Applied);
  Columns fb = untouched();
  set_block_columns(fb, r.block);
  EXPECT_EQ(fb_row(kGsm), fb);
  EXPECT_EQ(entry(kGsm).update_lb4, text(r.block));
  EXPECT_EQ(entry(kGsm).gsmmode, 5);
  EXPECT_THAT(sent_, ElementsAre(std::pair<std::string, std::string>(kGsm, kClockSetting)));

  // The connection stays for the next write.
  r.secure = 4;
  // The block now matches the cache, so secure mode alone is written. Three connections were asked
  // for in all: the one without FB_DVS, the one that could not be made and the working one, which
  // serves both of the last writes.
  EXPECT_EQ(apply(packet(r), kGsm), StatusReportResult::Applied);
  EXPECT_EQ(fb_row(kGsm)["ctr"], 4);
  EXPECT_EQ(connects_, 3);
}

// ---- clock answers ----

TEST(StatusClockAnswer, StampsCachedControllersOnly) {
  DeviceCache cache;
  // An entry with nothing but defaults is enough, since the answer needs no earlier report from
  // the controller.
  cache.insert_or_assign(kDvs, TDvs{});
  const LocalClock clock = fixed_clock();
  EXPECT_TRUE(StatusClockAnswer(cache, kDvs, clock));
  EXPECT_EQ(cache.find(kDvs)->lasttimesync, clock.wall());
  // The answer of an unknown controller is turned down and must not create an entry for it.
  EXPECT_FALSE(StatusClockAnswer(cache, kGsm, clock));
  EXPECT_FALSE(cache.contains(kGsm));
}

}  // namespace
}  // namespace orvalis
