// The bus path of the full upload end to end: a real database, the real
// adapter code on the main loop, and a fake hub on a pseudo-terminal with
// the controllers behind it answering each exchange with a status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controllers/bus_adapters.h"
#include "fake_bus_adapter.h"
#include "fake_controller.h"
#include "installation_db.h"
#include "orvalis_process.h"
#include "sync/full_upload.h"
#include "upload_state.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using sync_test::SyncBench;
using testing::bus_hex32;
using testing::bus_wire;
using testing::eventually;
using testing::FakeBusAdapter;
using testing::Installation;
using testing::tlv;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs a full upload to controllers behind a bus hub and checks both the exact payloads sent and
// the state left behind. The suite shares one database filled once; each test gets its own hub,
// adapters and cache. run() starts a worker whose bus calls go to the adapters, collects the
// frames the hub took meanwhile and reads back the controller's state. The hub answers through
// status_of(), so a test picks a failure with answer_with() before it calls run().
constexpr uint32_t kHub = 0x11223344;
constexpr uint32_t kKeys = 0x0A0B0C0D;     // a special key, eight keys, a blocked one, a visitor key
constexpr uint32_t kTooMany = 0x0A0B0C0E;  // 15,625 visitor keys
constexpr uint32_t kAway = 0x0A0B0C0F;     // on no adapter

constexpr int64_t kOldPosition = 7;
// Larger than 32 bits can hold (4,294,967,295), so a position cut short on its way to the cache or
// FB_DVS would fail the comparison.
constexpr int64_t kMaxUpdateId = 5'000'000'000;

constexpr int64_t kSpecial = 7100;  // flag2 3
constexpr int64_t kVisitor = 7300;

// The controller's answer to one exchange (its payload without the serial):
// the value of TLV_STATUS, or nothing for silence.
using Status = std::function<std::optional<std::string>(const std::string& payload)>;

std::optional<std::string> all_zero(const std::string&) { return "0000"; }

// The payload of a frame to a controller behind the hub, with the serial
// record taken out, and that serial.
std::pair<std::string, std::string> addressed(const std::string& frame) {
  // Drops four hex digits in front and two at the end. What is left starts with four digits, then
  // the serial record: tag and length at 4 to 7, the serial at 8 to 15. The rest begins at 16, so
  // a shorter payload makes substr throw.
  const std::string payload = frame.substr(4, frame.size() - 6);
  return {payload.substr(0, 4) + payload.substr(16), payload.substr(8, 8)};
}

// Eight bytes, lowest first: 7100 is 0x1BBC and gives BC1B000000000000. The shifted value is
// passed unmasked, so this relies on bus_hex8 writing just the low byte.
std::string le_code(int64_t code) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += testing::bus_hex8(static_cast<unsigned>(static_cast<uint64_t>(code) >> (8 * i)));
  return out;
}

class BusUploadDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installation_ = new Installation();
    Attachment db = installation_->main();
    for (uint32_t serial : {kKeys, kTooMany, kAway}) {
      db.autocommit("INSERT INTO fb_dvs (id,name,rel,last_upd_id) VALUES (:id,'bus',2,:lui)",
                    {{"id", bus_device_id(serial)}, {"lui", kOldPosition}});
    }
    // Each controller gets an object of its own (20, 40, 50), so keys granted on one object do not
    // turn up in another controller's table.
    db.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (20,:k)", {{"k", bus_device_id(kKeys)}});
    db.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (40,:k)", {{"k", bus_device_id(kTooMany)}});
    db.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (50,:k)", {{"k", bus_device_id(kAway)}});
    // Users 1-8 hold ordinary keys, user 9 a special key, user 10 a blocked key.
    for (int u = 1; u <= 10; ++u) {
      // Users 1 to 8 get ids 7001 to 7008, the range expected_table() and the first test count
      // through; user 9 gets 7100 and user 10 gets 7200.
      const int64_t id = u <= 8 ? 7000 + u : u == 9 ? kSpecial : 7200;
      db.autocommit(
          "INSERT INTO fb_key (id,cid,guid,dn,fblock,expd,flag2,flag3,flag4,extcode) "
          "VALUES (:id,0,:u,1,:fblock,'1900-01-01',:flag2,0,0,0)",
          {{"id", id}, {"u", u}, {"fblock", u == 10 ? 1 : 0}, {"flag2", u == 9 ? 3 : 0}});
      db.autocommit("INSERT INTO fb_tdg (userid,td,gyear1,graph1,flag1) VALUES (:u,20,2024,8888,1)", {{"u", u}});
    }
    db.autocommit("INSERT INTO fb_gkey_odo (odo,keyid) VALUES (20,:k)", {{"k", kVisitor}});
    // The system table joined with itself merely supplies enough rows; the row number makes the
    // key ids distinct, from 100001 up.
    db.autocommit(
        "INSERT INTO fb_gkey_odo (odo,keyid) SELECT FIRST 15625 40, 100000 + ROW_NUMBER() OVER () "
        "FROM rdb$types a CROSS JOIN rdb$types b");
  }
  static void TearDownTestSuite() {
    delete installation_;
    installation_ = nullptr;
  }

  void SetUp() override {
    loop_.start();
    Attachment admin = installation_->main();
    // The database outlives each test, and a successful upload leaves rel 0 and the new position
    // in it, so the rows are put back here.
    admin.autocommit("UPDATE fb_dvs SET rel=2, last_upd_id=:lui", {{"lui", kOldPosition}});
    for (uint32_t serial : {kKeys, kTooMany, kAway}) {
      TDvs d;
      d.CAN = 1;
      // Differs from the 2 in FB_DVS. expect_unchanged() wants 2 in both rel fields after a failed
      // run, so this start value cannot pass for the result.
      d.rel = 1;
      d.last_upd_id = kOldPosition;
      b_.cache.insert_or_assign(bus_device_id(serial), d);
    }
    // kAway is left out on purpose: controller_known() must stay false for it.
    hub_.set_device_list({"0D01" + tlv(0x0B, "0101" + bus_hex32(kKeys)) + tlv(0x0B, "0102" + bus_hex32(kTooMany))});
    hub_.on_frame([this](const std::string& frame) -> std::vector<std::string> {
      const auto [payload, serial] = addressed(frame);
      const std::optional<std::string> status = status_of(payload);
      // No status means no reply frame at all, which is how a test provokes a time-out.
      if (!status) return {};
      // The answer repeats the command byte of the request and carries the serial it was addressed
      // to, so it is matched to the right controller.
      return {bus_wire(payload.substr(0, 2) + "01" + tlv(0xFD, serial) + tlv(0x04, *status))};
    });
    sysfs_.add("ttyACM0", hub_.slave_path());
    adapters_->connect_pass();
    // The hub's list is taken in on other threads; a run started earlier could find its controller
    // unknown and end without sending anything.
    ASSERT_TRUE(eventually([&] { return adapters_->controller_known(kTooMany); }, 10s));
  }

  BusDeps deps() {
    return BusDeps{
        .main_loop = loop_,
        .cache = b_.cache,
        .EventQueue = events_,
        .DvsPacketList = packets_,
        .locator = std::make_unique<SysfsPortLocator>(sysfs_.sysfs(), sysfs_.dev()),
        .probe_wait = milliseconds(2000),
    };
  }

  // The answers of the controllers behind the hub, on the fake's thread.
  void answer_with(Status status) {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
  }
  std::optional<std::string> status_of(const std::string& payload) {
    std::lock_guard lock(status_mutex_);
    // Called with the lock held, so a status function must not call answer_with(): the mutex is
    // not recursive.
    return status_(payload);
  }

  struct Outcome : sync_test::UploadState {
    std::vector<std::string> sent;  // payloads without the serial record
  };

  Outcome run(uint32_t serial) {
    const std::string dvs = bus_device_id(serial);
    // The hub keeps its frames across runs; counting from here keeps an earlier run's payloads out
    // of this outcome.
    const size_t before = hub_.frames().size();
    UploadRuns runs;
    runs.full_upload = full_upload_run(FullUploadContext{
        .cache = b_.cache,
        .connect = connect_,
        .bus = {.serves = [this](uint32_t s) { return adapters_->controller_known(s); },
                .send = [this](std::string_view text, milliseconds timeout, uint32_t s) {
                  return adapters_->SendToComPort(text, timeout, s);
                }}});
    UpdateWorkerContext ctx = b_.context(runs);
    UpdateWorkerFields f;
    f.dvs = dvs;
    f.fullup = true;
    f.delay = 0ms;
    f.lastupdid = kMaxUpdateId;
    f.lastevnid = 0;  // an event download would be due over IP
    f.lastevniddvs = 5;
    b_.slots.occupy(0, dvs);
    TUpdateThread worker(ctx, 0, f);
    sync_test::run_to_end(worker);
    // The fake IP controller records a payload on its own thread; without this wait a packet just
    // sent could be missed by the check below.
    b_.controller.settle();
    EXPECT_THAT(b_.controller.received(), IsEmpty()) << "nothing goes over IP";

    Outcome out;
    const auto frames = hub_.frames();
    for (size_t i = before; i < frames.size(); ++i) {
      const auto [payload, to] = addressed(frames[i]);
      EXPECT_EQ(to, bus_hex32(serial));
      out.sent.push_back(payload);
    }
    // Assigns only the base part, so the payloads gathered in sent stay.
    static_cast<sync_test::UploadState&>(out) = sync_test::upload_state(b_.cache, installation_->main(), dvs);
    return out;
  }

  static void expect_unchanged(const Outcome& o) {
    EXPECT_EQ(o.rel, 2);
    EXPECT_EQ(o.last_upd_id, kOldPosition);
    EXPECT_EQ(o.fb_rel, 2);
    EXPECT_EQ(o.fb_last_upd_id, kOldPosition);
  }

  // What the controller with keys is sent, all answered.
  static std::vector<std::string> expected_table() {
    // The payloads come from the production bus_key_upload(), so comparing with them proves which
    // keys were selected and in what order they go out, not the byte layout. The first test checks
    // that by hand.
    BusKeySources keys;
    keys.special = {{kSpecial, 3}};
    for (int64_t id = 7001; id <= 7008; ++id) keys.ordinary.push_back(id);
    keys.visitor = {kVisitor};
    std::vector<std::string> out = {"0701"};
    for (auto& p : bus_key_upload(keys).payloads) out.push_back(p);
    return out;
  }

  static Installation* installation_;
  MainLoop loop_;
  SyncBench b_;
  StringList events_, packets_;
  testing::FakeSysfs sysfs_;
  FakeBusAdapter hub_{"0301", kHub};
  std::mutex status_mutex_;
  Status status_ = all_zero;
  std::function<std::unique_ptr<Attachment>()> connect_ = [] {
    return std::make_unique<Attachment>(installation_->main());
  };
  // Declared last because deps() uses the members above, which must exist first; it is also
  // destroyed before them.
  std::unique_ptr<BusAdapters> adapters_ = std::make_unique<BusAdapters>(deps());
};

Installation* BusUploadDb::installation_ = nullptr;

TEST_F(BusUploadDb, TheHashedTableGoesOutAndTheControllerEndsUpToDate) {
  const Outcome o = run(kKeys);
  const std::vector<std::string> expected = expected_table();
  EXPECT_THAT(o.sent, ElementsAreArray(expected));
  // The state query, the special key alone, blocks of the nine keys, the close.
  ASSERT_GE(o.sent.size(), 4u);
  // Record 06 is nine bytes long: the flag2 value 03, then the eight-byte code.
  EXPECT_EQ(o.sent[1], "0601060903" + le_code(kSpecial));
  EXPECT_EQ(o.sent.back(), "0B01");
  std::vector<std::string> codes;
  for (size_t i = 2; i + 1 < o.sent.size(); ++i) {
    const std::string& block = o.sent[i];
    ASSERT_THAT(block, StartsWith("0B0108"));
    // The length counts bytes and the string hex digits: a block of two keys says 10, which is 16
    // bytes, and is 8 + 32 = 40 digits long.
    const size_t length = std::stoul(block.substr(6, 2), nullptr, 16);
    ASSERT_EQ(block.size(), 8 + 2 * length);
    for (size_t at = 8; at < block.size(); at += 16) codes.push_back(block.substr(at, 16));
  }
  std::vector<std::string> wanted;
  for (int64_t id = 7001; id <= 7008; ++id) wanted.push_back(le_code(id));
  wanted.push_back(le_code(kVisitor));
  // Compared without order, since hashing decides which block a key lands in. The special key is
  // not wanted here either.
  EXPECT_THAT(codes, ::testing::UnorderedElementsAreArray(wanted)) << "the blocked key stays out";

  EXPECT_EQ(o.lasterror, "");
  EXPECT_EQ(o.rel, 0);
  EXPECT_EQ(o.last_upd_id, kMaxUpdateId);
  EXPECT_EQ(o.fb_rel, 0);
  EXPECT_EQ(o.fb_last_upd_id, kMaxUpdateId);
}

TEST_F(BusUploadDb, AnUnacceptedExchangeEndsTheRunWithItsText) {
  const std::vector<std::string> all = expected_table();
  const std::string first_block = all.at(2);
  struct Case {
    const char* name;
    Status status;
    // Counts the failing payload itself: a refused first block gives 3, for the state query, the
    // special key and that block.
    size_t sent;  // of the whole sequence
    const char* lasterror;
  } cases[] = {
      {"the key table is busy", [](const std::string& p) { return p == "0701" ? "0100" : "0000"; }, 1,
       "[FUP][007][0001]"},
      {"a one-byte status", [](const std::string& p) { return p == "0701" ? "00" : "0000"; }, 1,
       "[FUP][007][INCORRECT ANSWER]"},
      {"the special key refused", [](const std::string& p) -> std::optional<std::string> {
         return p.starts_with("06") ? "FFFF" : "0000";
       },
       2, "[FUP][0C2][FFFF]"},
      {"the first key block refused", [&](const std::string& p) -> std::optional<std::string> {
         // Compares the whole payload, because key blocks and the close both begin with 0B01. The
         // status has its low byte first, so 0200 is reported as 0002.
         return p == first_block ? "0200" : "0000";
       },
       3, "[FUP][0C2][0002]"},
      {"the close unanswered", [](const std::string& p) -> std::optional<std::string> {
         // By now the whole table has been accepted, yet without an answer to the close the
         // controller must not count as up to date.
         if (p == "0B01") return std::nullopt;
         return "0000";
       },
       all.size(), "[FUP][0C2][TOUT]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.status);
    // The cases share one controller without a reset between them, which works because a failed
    // run leaves its position as it was.
    const Outcome o = run(kKeys);
    EXPECT_THAT(o.sent, ElementsAreArray(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.sent)));
    EXPECT_EQ(o.lasterror, c.lasterror);
    expect_unchanged(o);
  }
}

TEST_F(BusUploadDb, WhatStopsTheRunBeforeTheKeyTableIsWritten) {
  const Outcome too_many = run(kTooMany);
  // The state query is sent before the number of keys stops the run, so one payload is expected
  // here and none in the two cases below.
  EXPECT_THAT(too_many.sent, ElementsAreArray({"0701"}));
  EXPECT_EQ(too_many.lasterror, "[FUP][0C2][KEYS OVERFLOW]");
  expect_unchanged(too_many);

  const Outcome away = run(kAway);
  EXPECT_THAT(away.sent, IsEmpty());
  EXPECT_EQ(away.lasterror, "[FUP][000][DNF]");
  expect_unchanged(away);

  // Only the upload's own connection fails; run() still reads the outcome through installation_.
  connect_ = []() -> std::unique_ptr<Attachment> { throw DbError(0, "no database here"); };
  const Outcome no_db = run(kKeys);
  EXPECT_THAT(no_db.sent, IsEmpty());
  EXPECT_EQ(no_db.lasterror, "[FUP][DBC][no database here]");
  expect_unchanged(no_db);
}

}  // namespace
}  // namespace orvalis
