#include "controllers/dispatcher.h"

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controllers/pending_replies.h"
#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"
#include "tcp_proxy.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using testing::fb_client;
using testing::fb_password;
using testing::fb_user;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kDvs = "000B3A123456";
constexpr const char* kOther = "000B3A654321";     // cached too
constexpr const char* kStranger = "000B3A999999";  // never cached

// 2024-03-01 10:20:30 UTC; the local clock of the tests runs on UTC.
const system_clock::time_point kWall = sys_days(year{2024} / March / 1) + hours(10) + minutes(20) + seconds(30);
const system_clock::time_point kStart = sys_days(year{2024} / January / 1);

std::string hex(uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- packets as the controllers send them ----

// A reply whose status byte follows the id: acknowledgements and the other
// short replies.
std::string reply(const std::string& code, const std::string& id, const std::string& status = "F0") {
  return frame_payload(code + "00" + id + status);
}

// One evnrec with a 6-byte key, or an 8-byte one with `key8`.
std::string record(uint32_t index, bool key8 = false) {
  return "01031814141E" + std::string(key8 ? "0000000000000001" : "000000000001") + "0102" + hex(index, 8);
}

std::string records(uint32_t first, int count, bool key8 = false) {
  std::string out;
  for (int i = 0; i < count; ++i) out += record(first + static_cast<uint32_t>(i), key8);
  return out;
}

// A pushed event (00).
std::string pushed(const std::string& sub, const std::string& recs, const std::string& id = kDvs) {
  return frame_payload("00" + sub + id + recs);
}

// A chunk of an event download (04 or 06).
std::string chunk(const std::string& code, uint16_t number, const std::string& sub, const std::string& recs) {
  return frame_payload(code + sub + kDvs + hex(number, 4) + recs);
}

// A status report (0E 01) with an all-zero settings block and the
// controller's newest event index.
std::string status_report(const std::string& id, uint32_t newest) {
  return frame_payload("0E01" + id + "00" + std::string(42, '0') + "AA44" + "000000" + "00" + hex(newest, 8));
}

// ---- the dispatcher with its registries, clocks and logs ----

// A handling of another part that only notes what reached it, taking
// `takes` on the steady clock.
struct RecordingHandling {
  std::vector<std::string> seen;  // "code:device id"
  milliseconds takes{0};
  bool result = true;
};

class DispatcherParts {
 protected:
  DispatcherParts() = default;

  DispatcherContext context() {
    DispatcherContext ctx{
        .logs = logs_,
        .DvsPacketList = list_,
        .cache = cache_,
        .UpdateThreadPool = pool_,
        .stats = stats_,
        .com_answer_slots = answers_,
        .connect = [this] { return connect(); },
        .release = [this](std::unique_ptr<Attachment> db) {
          ++releases_;
          db.reset();
        },
    };
    ctx.hooks.pending_reply = record_into(pending_);
    ctx.hooks.virtual_pass = record_into(virtual_pass_);
    ctx.hooks.confirm_request = record_into(confirm_);
    ctx.clock.wall = [] { return kWall; };
    ctx.clock.utc_offset = [](system_clock::time_point) { return seconds(0); };
    ctx.steady = [this] { return steady_now_; };
    return ctx;
  }

  PacketHandling record_into(RecordingHandling& r) {
    return [this, &r](const DispatchedPacket& p) {
      r.seen.push_back(hex(p.code, 2) + ":" + std::string(p.device_id));
      steady_now_ += r.takes;
      return r.result;
    };
  }

  virtual std::unique_ptr<Attachment> connect() {
    ++connects_;
    throw DbError(0, "no database in this test");
  }

  PacketDispatcher& dispatcher() {
    if (!dispatcher_) dispatcher_ = std::make_unique<PacketDispatcher>(context());
    return *dispatcher_;
  }

  void send(const std::string& packet, const std::string& from = "127.0.0.2") {
    dispatcher().dispatch(packet + "|" + from);
  }

  void cache_dvs(const std::string& id, int64_t last_evn_id = 0) {
    TDvs d;
    d.last_evn_id = last_evn_id;
    d.last_evn_id_dvs = last_evn_id;
    cache_.insert_or_assign(id, d);
  }

  TempDir dir_;
  Logs logs_{dir_.path(), false, true, [] { return kWall; }};
  StringList list_;
  DeviceCache cache_;
  UpdateSlots pool_;
  UdpStatistics stats_{kStart};
  ComAnswerSlots answers_;
  steady_clock::time_point steady_now_{};
  RecordingHandling pending_, virtual_pass_, confirm_;
  std::atomic<int> connects_{0}, releases_{0};
  std::unique_ptr<PacketDispatcher> dispatcher_;
};

class Dispatcher : public ::testing::Test, public DispatcherParts {
 protected:
  void SetUp() override {
    cache_dvs(kDvs);
    cache_dvs(kOther);
  }
};

// ---- acknowledgements into the upload slots ----

TEST_F(Dispatcher, AcknowledgementSetsEveryWaitingSlotOfTheController) {
  struct Case {
    std::string code, status;
    uint8_t checkpoint;
    uint32_t waitflag;
  };
  const Case cases[] = {
      {"0A", "F0", 9, WAITFLAG_ACCEPTED},  {"09", "00", 10, WAITFLAG_REFUSED}, {"22", "F0", 11, WAITFLAG_ACCEPTED},
      {"24", "01", 12, WAITFLAG_REFUSED},  {"2F", "F0", 13, WAITFLAG_ACCEPTED}, {"3F", "F0", 14, WAITFLAG_ACCEPTED},
      {"C3", "F0", 15, WAITFLAG_ACCEPTED}, {"C1", "F0", 16, WAITFLAG_ACCEPTED}, {"C1", "00", 16, WAITFLAG_REFUSED},
      {"C2", "F1", 17, WAITFLAG_REFUSED},  {"C6", "00", 18, WAITFLAG_ACCEPTED}, {"C7", "13", 19, WAITFLAG_ACCEPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.status);
    const std::string other_code = c.code == "0A" ? "09" : "0A";
    pool_.occupy(0, kDvs);
    pool_.await(0, c.code, 20);
    pool_.occupy(7, kDvs);  // a second worker of the same controller
    pool_.await(7, c.code, 20);
    pool_.occupy(1, kDvs);
    pool_.await(1, other_code, 20);
    pool_.occupy(2, kOther);
    pool_.await(2, c.code, 20);

    send(reply(c.code, kDvs, c.status));

    EXPECT_EQ(pool_.UpdTPSection(), c.checkpoint);
    EXPECT_EQ(pool_.slot(0).waitflag, c.waitflag);
    EXPECT_EQ(pool_.slot(7).waitflag, c.waitflag);
    EXPECT_EQ(pool_.slot(1).waitflag, WAITFLAG_NONE);
    EXPECT_EQ(pool_.slot(2).waitflag, WAITFLAG_NONE);
  }
}

TEST_F(Dispatcher, AnEmptySlotIsPassedByAndAnEndedWaitTakesNoLateAnswer) {
  pool_.occupy(0, kDvs);
  pool_.await(0, "C1", 31);
  pool_.vacate(0);  // its worker is gone
  pool_.occupy(1, kDvs);
  pool_.await(1, "C1", 31);
  pool_.end_wait(1, 34);  // timed out
  send(reply("C1", kDvs));
  EXPECT_EQ(pool_.slot(0), UpdateSlot{});
  EXPECT_EQ(pool_.slot(1).waitflag, WAITFLAG_NONE);
}

// ---- the "known only" rules and the routing to the other handlings ----

TEST_F(Dispatcher, KnownOnlyCodesFromAnUnknownControllerAreCountedButNotHandledNorTimed) {
  pending_.takes = virtual_pass_.takes = confirm_.takes = milliseconds(5);
  pool_.occupy(0, kStranger);
  pool_.await(0, "09", 20);
  // Every code whose handling wants a cached controller.
  const std::vector<std::string> packets = {
      pushed("00", record(1)),      chunk("04", 0, "0F", record(1)), reply("09", kStranger),
      reply("C6", kStranger),       reply("0B", kStranger),          reply("2B", kStranger),
      reply("1B", kStranger),       reply("3B", kStranger),          reply("5B", kStranger),
      reply("AB", kStranger),       reply("45", kStranger),          reply("A5", kStranger),
      reply("AD", kStranger),       reply("BF", kStranger),          reply("BB", kStranger),
      reply("BE", kStranger),       reply("DA", kStranger),          reply("CF", kStranger),
  };
  for (std::string p : packets) {
    // The event packets above name kDvs; make them the stranger's.
    p.replace(10, 12, kStranger);
    send(p);
  }
  EXPECT_EQ(pool_.slot(0).waitflag, WAITFLAG_NONE);
  EXPECT_THAT(pending_.seen, IsEmpty());
  EXPECT_THAT(confirm_.seen, IsEmpty());
  const UdpStats s = stats_.snapshot();
  EXPECT_EQ(s.UdpProcessed, static_cast<int64_t>(packets.size()));
  EXPECT_EQ(s.UdpProcessTimeMax, 0);
  EXPECT_EQ(s.UdpProcessTimeMaxAt, kStart);
  EXPECT_EQ(s.UdpProcessTimeCma, 0);
}

TEST_F(Dispatcher, CodesForAnyControllerReachTheirHandlingWhetherKnownOrNot) {
  // 08 carries its phase byte before the id.
  send(frame_payload("0800" + std::string("01") + kStranger + "00"));
  send(reply("0E", kStranger, "00"));  // sub 00: the clock answer goes on to the device search
  send(reply("DC", kStranger));
  send(reply("DF", kStranger));
  send(reply("FD", kStranger));
  send(reply("CF", kDvs));
  send(reply("0B", kDvs));
  send(reply("1B", kDvs));
  send(reply("BB", kDvs));
  EXPECT_THAT(virtual_pass_.seen, ElementsAre(std::string("08:") + kStranger));
  EXPECT_THAT(pending_.seen, ElementsAre(std::string("0E:") + kStranger, std::string("DC:") + kStranger,
                                         std::string("DF:") + kStranger, std::string("FD:") + kStranger,
                                         std::string("0B:") + kDvs, std::string("1B:") + kDvs,
                                         std::string("BB:") + kDvs));
  EXPECT_THAT(confirm_.seen, ElementsAre(std::string("CF:") + kDvs));
}

TEST_F(Dispatcher, RepliesToPendingOperationsGoThroughTheirHandling) {
  // The replies part as the service wires it, on its real records.
  PendingOperations pending;
  TaskRegistry tasks;
  auto replies = std::make_shared<PendingReplies>(PendingReplyDeps{
      .pending = pending, .cache = cache_, .tasks = tasks, .logs = logs_, .send_to_dvs = {}, .send_probe = {},
      .device_find = {}, .pause = [](milliseconds) {}});
  DispatcherContext ctx = context();
  ctx.hooks.pending_reply = [replies](const DispatchedPacket& p) {
    return replies->handle(p.packet, p.sender, p.known, p.conn);
  };
  PacketDispatcher d(std::move(ctx));
  pending.set_status.add(kDvs);
  pending.set_status.add(kStranger);
  d.dispatch(reply("1B", kStranger) + "|127.0.0.9");  // known only: not taken
  d.dispatch(reply("1B", kDvs) + "|127.0.0.2");
  EXPECT_FALSE(pending.set_status.contains(kDvs));
  EXPECT_TRUE(pending.set_status.contains(kStranger));
}

// ---- every packet: the last-packet time, network.log, broken entries ----

TEST_F(Dispatcher, EveryPacketOfAKnownControllerStampsItsLastPacketTime) {
  send(frame_payload(std::string("0300") + kDvs));  // a code without a handling
  EXPECT_EQ(cache_.find(kDvs)->lpack_lb3, kWall);
  EXPECT_EQ(cache_.find(kOther)->lpack_lb3, system_clock::time_point{});
  EXPECT_EQ(stats_.snapshot().UdpProcessed, 1);
}

TEST_F(Dispatcher, NetworkLogShowsEachPacketWithSenderIdAndCode) {
  const std::string ack = reply("09", kDvs);
  const std::string pass = frame_payload("0800" + std::string("01") + kStranger + "00");
  send(ack, "127.0.0.2");
  send(pass, "255.255.255.255");
  EXPECT_EQ(read_file(dir_.path() / "network.log"),
            "[240301-102030.000] < [127.0.0.2][000B3A123456][09] " + ack + "\r\n" +
                "[240301-102030.000] < [255.255.255.255][000B3A999999][08] " + pass + "\r\n");
}

TEST_F(Dispatcher, BrokenEntriesAreDroppedWithoutCount) {
  for (const std::string& entry : {std::string(), std::string("|127.0.0.2"), reply("09", kDvs),  // no "|"
                                  std::string("230008|127.0.0.2"), std::string("230008XX|127.0.0.2")}) {
    dispatcher().dispatch(entry);
  }
  EXPECT_EQ(stats_.snapshot().UdpProcessed, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "network.log"));
}

// Gateway lines reach the dispatcher unchecked: whatever their length and
// characters, each is a failure of that packet alone (under the sanitizers, a
// read past a field's end fails the test), and the next packet is handled.
TEST_F(Dispatcher, TruncatedAndNonHexLinesOfEveryCodeAreRefusedOneByOne) {
  TaskRegistry tasks;
  PendingOperations pending;
  auto replies = std::make_shared<PendingReplies>(PendingReplyDeps{
      .pending = pending,
      .cache = cache_,
      .tasks = tasks,
      .logs = logs_,
      .send_to_dvs = [](std::string_view, std::string_view, bool) {},
      .send_probe = [](std::string_view, uint16_t, std::string_view) {},
      .device_find = {},
      .pause = [](milliseconds) {},
  });
  DispatcherContext ctx = context();
  ctx.hooks.pending_reply = [replies](const DispatchedPacket& p) {
    return replies->handle(p.packet, p.sender, p.known, p.conn);
  };
  ctx.hooks.status_report_taken = [replies](const DispatchedPacket& p) {
    return replies->hold_status_report(p.packet, p.known);
  };
  PacketDispatcher dispatcher(std::move(ctx));
  size_t lines = 0;
  for (int code = 0; code < 256; ++code) {
    for (const char* sub : {"00", "01", "08", "DD"}) {
      const std::string whole = frame_payload(hex(static_cast<uint64_t>(code), 2) + sub + kDvs + records(7, 2));
      for (size_t n = 0; n <= whole.size(); ++n) {
        dispatcher.dispatch(whole.substr(0, n) + "|127.0.0.1");
        std::string broken = whole.substr(0, n);
        if (n > 0) broken[n - 1] = 'G';
        dispatcher.dispatch(broken + "|127.0.0.1");
        lines += 2;
      }
    }
  }
  EXPECT_GT(lines, 100000u);
  const int64_t before = stats_.snapshot().UdpProcessed;
  dispatcher.dispatch(frame_payload(std::string("0300") + kDvs) + "|127.0.0.1");
  EXPECT_EQ(stats_.snapshot().UdpProcessed, before + 1);
  EXPECT_EQ(cache_.find(kDvs)->lpack_lb3, kWall);
}

// ---- the getcomanswer reply slots ----

TEST_F(Dispatcher, ReplySlotTakesTheFirstMatchingReplyBeforeItsDeadline) {
  const auto later = steady_now_ + seconds(1);
  const auto passed = steady_now_ - milliseconds(1);
  struct Case {
    const char* name;
    std::string mac;
    uint8_t cmnd;
    steady_clock::time_point deadline;
    bool filled;
  };
  const Case cases[] = {
      {"waiting", kDvs, 0x09, later, true},
      {"deadline passed", kDvs, 0x09, passed, false},
      {"deadline now", kDvs, 0x09, steady_now_, false},
      {"other controller", kOther, 0x09, later, false},
      {"other command", kDvs, 0x0A, later, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.arm("10.0.0.1", c.cmnd, c.mac, c.deadline);
    send(reply("09", kDvs));
    EXPECT_EQ(answers_.answer("10.0.0.1"), c.filled ? reply("09", kDvs) : "");
  }
}

TEST_F(Dispatcher, OnlyTheFirstOfTwoWaitingSlotsIsFilledAndTheReplyIsHandledAsUsual) {
  const auto later = steady_now_ + seconds(1);
  answers_.arm("10.0.0.1", 0x09, kDvs, later);
  answers_.arm("10.0.0.2", 0x09, kDvs, later);
  pool_.occupy(0, kDvs);
  pool_.await(0, "09", 27);
  send(reply("09", kDvs, "F0"));
  send(reply("09", kDvs, "01"));  // the second reply goes to the second client
  send(reply("09", kDvs, "02"));  // both have theirs: it stays untaken
  EXPECT_EQ(answers_.answer("10.0.0.1"), reply("09", kDvs, "F0"));
  EXPECT_EQ(answers_.answer("10.0.0.2"), reply("09", kDvs, "01"));
  EXPECT_EQ(pool_.slot(0).waitflag, WAITFLAG_REFUSED);  // the last reply's
}

// ---- the figures ----

TEST_F(Dispatcher, TimingFiguresLeaveOutPacketsStoppedEarly) {
  struct Step {
    std::string packet;
    milliseconds takes;
    bool completes;
    int64_t max, cma;
    uint16_t max_cmd;
  };
  // The average counts the untimed packets too: (elapsed + (n-1) * cma) div n.
  const Step steps[] = {
      {reply("DC", kDvs), milliseconds(30), true, 30, 30, 0xDC},
      {reply("09", kStranger), milliseconds(0), true, 30, 30, 0xDC},  // unknown: counted only
      {reply("FD", kDvs), milliseconds(10), true, 30, 23, 0xDC},      // (10 + 2*30) / 3
      {reply("DF", kDvs), milliseconds(500), false, 30, 23, 0xDC},    // stopped at an early check
      {reply("DF", kDvs), milliseconds(90), true, 90, 36, 0xDF},      // (90 + 4*23) / 5
  };
  int64_t n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.packet);
    pending_.takes = s.takes;
    pending_.result = s.completes;
    send(s.packet);
    ++n;
    const UdpStats got = stats_.snapshot();
    EXPECT_EQ(got.UdpProcessed, n);
    EXPECT_EQ(got.UdpProcessTimeMax, s.max);
    EXPECT_EQ(got.UdpProcessTimeMaxCmd, s.max_cmd);
    EXPECT_EQ(got.UdpProcessTimeCma, s.cma);
    EXPECT_EQ(got.UdpProcessTimeMaxAt, kWall);
  }
}

// ---- the thread ----

class DispatcherThread : public Dispatcher {
 protected:
  // Waits for the count of handled packets (the thread's own pace, no sleep
  // standing in for it).
  bool processed(int64_t n, milliseconds limit = seconds(20)) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      if (stats_.snapshot().UdpProcessed >= n) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

TEST_F(DispatcherThread, TwoQueuedEntriesAreHandledInOrderOneAfterTheOther) {
  pool_.occupy(0, kDvs);
  pool_.await(0, "09", 27);
  list_.push_back(reply("09", kDvs, "F0") + "|127.0.0.2");
  list_.push_back(reply("09", kDvs, "00") + "|127.0.0.2");
  logs_.set_switches(true, false);
  TUDPMainThread thread(context());
  thread.Start();
  ASSERT_TRUE(processed(2));
  const pid_t tid = thread.ThreadId();
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(seconds(5)));
  EXPECT_THAT(read_file(dir_.path() / "threads.log"), HasSubstr("[TUDPMainThread][" + std::to_string(tid) + "]"));
  const UdpStats s = stats_.snapshot();
  EXPECT_EQ(s.UdpQueueSizeMax, 1);
  EXPECT_EQ(s.UdpQueueSizeMaxTime, kWall);
  EXPECT_EQ(pool_.slot(0).waitflag, WAITFLAG_REFUSED);  // the second came last
  EXPECT_EQ(connects_, 1);                              // at its start
}

TEST_F(DispatcherThread, DrainsWhatProducersQueueAndStopsPromptlyWhenIdle) {
  TUDPMainThread thread(context());
  thread.Start();
  constexpr int kProducers = 4;
  constexpr int kEach = 250;
  std::vector<std::jthread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) list_.push_back(reply("0A", kDvs) + "|127.0.0.2");
    });
  }
  producers.clear();
  ASSERT_TRUE(processed(kProducers * kEach));
  EXPECT_TRUE(list_.empty());
  // Idle now, waiting on the list: the stop wakes it at once.
  thread.Terminate();
  EXPECT_TRUE(thread.WaitFor(milliseconds(500)));
  EXPECT_EQ(stats_.snapshot().UdpProcessed, kProducers * kEach);
}

// ---- with the database: events and chunks into the journal ----

// The event indices stored for `id`, in insertion order.
std::vector<int64_t> stored_events(const testing::Installation& installation, const std::string& id) {
  Attachment db = installation.main();
  std::vector<int64_t> out;
  Transaction tr(db);
  Statement q(tr, "SELECT idh FROM fb_evn WHERE dvs=:dvs ORDER BY id");
  q.set("dvs", id);
  for (q.execute(); q.fetch();) out.push_back(q.get_int64(0));
  tr.commit();
  return out;
}

class DispatcherDb : public testing::WithInstallation<>, public DispatcherParts {
 protected:
  void SetUp() override { reset(); }

  // kDvs registered and cached with last_evn_id 100; no events.
  void reset() {
    Attachment admin = installation_->main();
    admin.autocommit("DELETE FROM fb_evn");
    admin.autocommit("DELETE FROM fb_dvs");
    testing::register_dvs(admin, kDvs, 100);
    cache_.clear();
    cache_dvs(kDvs, 100);
    for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) pool_.vacate(i);
  }

  std::unique_ptr<Attachment> connect() override {
    ++connects_;
    return std::make_unique<Attachment>(installation_->main());
  }

  std::vector<int64_t> stored() const { return stored_events(*installation_, kDvs); }
  TDvs cached() const { return cache_.find(kDvs).value(); }
  int64_t fb_last() const {
    Attachment db = installation_->main();
    Transaction tr(db);
    Statement q(tr, "SELECT last_evn_id FROM fb_dvs WHERE id=:id");
    q.set("id", kDvs);
    q.execute();
    const int64_t out = q.fetch() ? q.get_int64(0) : -1;
    tr.commit();
    return out;
  }
};

TEST_F(DispatcherDb, PushedEventIsStoredOnlyWhenItFollowsTheLastStoredOne) {
  struct Case {
    const char* name;
    std::string packet;
    std::vector<int64_t> stored;
    int64_t last_evn_id, last_evn_id_dvs;  // cached afterwards
  };
  const Case cases[] = {
      {"next, 6-byte key", pushed("00", record(101)), {101}, 101, 101},
      {"next, 8-byte key", pushed("08", record(101, true)), {101}, 101, 101},
      {"two above: left for the download", pushed("00", record(102)), {}, 100, 100},
      {"already stored", pushed("00", record(100)), {}, 100, 100},
      {"DD: stored directly, re-based", pushed("DD", record(150, true)), {150}, 150, 100},
      {"unknown sub", pushed("01", record(101)), {}, 100, 100},
      {"too short", pushed("00", record(101)).substr(0, 56) + "00", {}, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    send(c.packet);
    EXPECT_EQ(stored(), c.stored);
    EXPECT_EQ(cached().last_evn_id, c.last_evn_id);
    EXPECT_EQ(cached().last_evn_id_dvs, c.last_evn_id_dvs);
  }
}

TEST_F(DispatcherDb, TheSamePushedEventTwiceIsStoredOnce) {
  const std::string p = pushed("00", record(101));
  send(p);
  send(p);
  EXPECT_THAT(stored(), ElementsAre(101));
  EXPECT_EQ(cached().last_evn_id, 101);
}

TEST_F(DispatcherDb, ChunkHandshakeStoresTheAwaitedChunksAndTellsTheWorker) {
  struct Step {
    std::string packet;
    uint32_t waitflag;  // afterwards
    uint8_t section;
    std::vector<int64_t> stored;
  };
  struct Case {
    const char* name;
    std::string code;
    uint32_t first_wait;
    std::vector<Step> steps;
  };
  const std::string k04 = "04", k06 = "06";
  const Case cases[] = {
      {"04: two chunks, then the last",
       k04,
       0,
       {
           {chunk(k04, 0, "F0", records(101, 2)), 1, 7, {101, 102}},
           {chunk(k04, 1, "F8", records(103, 1, true)), 2, 7, {101, 102, 103}},
           {chunk(k04, 2, "0F", records(104, 1)), WAITFLAG_CHUNKS_DONE, 6, {101, 102, 103, 104}},
       }},
      {"06 has its own check-points",
       k06,
       0,
       {
           {chunk(k06, 0, "F0", records(101, 1)), 1, 3, {101}},
           {chunk(k06, 1, "8F", records(102, 1, true)), WAITFLAG_CHUNKS_DONE, 2, {101, 102}},
       }},
      {"a chunk other than the awaited one is not stored",
       k04,
       0,
       {
           {chunk(k04, 1, "F0", records(101, 1)), 0, 5, {}},
           {chunk(k06, 0, "F0", records(101, 1)), 0, 1, {}},
       }},
      {"a failed store gives 240 + its result beyond the chunk numbers",
       k04,
       0,
       {
           {chunk(k04, 0, "F0", records(101, 1)), 1, 7, {101}},
           {chunk(k04, 1, "F0", records(105, 1)), WAITFLAG_CHUNK_FAILED + 5, 8, {101}},  // a gap
       }},
      {"the end marker",
       k04,
       0,
       {{chunk(k04, 0, "0F", record(0xFFFFFFFF)), WAITFLAG_CHUNK_FAILED + 4, 8, {}}}},
      {"chunk numbers past 239 are counted on",
       k04,
       300,
       {
           {chunk(k04, 300, "F0", records(101, 1)), 301, 7, {101}},
           {chunk(k04, 301, "F0", records(102, 1)), 302, 7, {101, 102}},
       }},
      {"another sub stores but leaves the worker waiting",
       k04,
       0,
       {{chunk(k04, 0, "00", records(101, 1)), 0, 5, {101}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    pool_.occupy(3, kDvs);
    pool_.await(3, c.code, 66);
    if (c.first_wait != 0) pool_.set_chunk_flag(3, kDvs, c.code, c.first_wait, 66);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.packet);
      send(s.packet);
      EXPECT_EQ(pool_.slot(3).waitflag, s.waitflag);
      EXPECT_EQ(pool_.UpdTPSection(), s.section);
      EXPECT_EQ(stored(), s.stored);
    }
  }
}

TEST_F(Dispatcher, ChunkOutcomeIsNotGivenToASlotThatPassedToAnotherController) {
  pool_.occupy(3, kDvs);
  pool_.await(3, "04", 66);
  ASSERT_EQ(pool_.chunk_waiter(kDvs, "04", 0, 5), std::optional<size_t>(3));
  pool_.occupy(3, kOther);
  pool_.await(3, "04", 66);
  EXPECT_FALSE(pool_.set_chunk_flag(3, kDvs, "04", 1, 7));
  EXPECT_EQ(pool_.slot(3).waitflag, WAITFLAG_NONE);
}

TEST_F(DispatcherDb, QueuedPushesCommitTogetherWhenTheListRunsDryOrAnotherPacketComes) {
  // Three pushes queued behind the first: they share one transaction, and
  // the later ones follow the index the earlier ones left in it.
  for (uint32_t i : {102u, 103u}) list_.push_back(pushed("00", record(i)) + "|127.0.0.2");
  send(pushed("00", record(101)));
  EXPECT_THAT(stored(), IsEmpty()) << "more packets wait: nothing committed yet";
  EXPECT_EQ(cached().last_evn_id, 100) << "the cache follows the database";
  ASSERT_TRUE(dispatcher().take_one({}, 0ms));
  ASSERT_TRUE(dispatcher().take_one({}, 0ms));
  EXPECT_THAT(stored(), ElementsAre(101, 102, 103));
  EXPECT_EQ(cached().last_evn_id, 103);
  EXPECT_EQ(fb_last(), 103);

  // Any other packet sees the pushes before it committed.
  list_.push_back(status_report(kDvs, 345) + "|127.0.0.2");
  send(pushed("00", record(104)));
  EXPECT_THAT(stored(), ElementsAre(101, 102, 103));
  ASSERT_TRUE(dispatcher().take_one({}, 0ms));
  EXPECT_THAT(stored(), ElementsAre(101, 102, 103, 104));
  EXPECT_EQ(cached().last_evn_id, 104);
}

TEST_F(DispatcherDb, StatusPacketsReachTheCacheAndFbDvs) {
  send(reply("0E", kDvs, "00"));  // sub 00: the answer to a clock setting
  EXPECT_EQ(cached().lasttimesync, kWall);
  send(status_report(kDvs, 345));
  EXPECT_EQ(cached().last_evn_id_dvs, 345);
  EXPECT_EQ(cached().update_lb4, std::string(42, '0'));
  Attachment db = installation_->main();
  Transaction tr(db);
  Statement q(tr, "SELECT vtype FROM fb_dvs WHERE id=:id");
  q.set("id", kDvs);
  q.execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_int32(0), 0);  // the report's block was written
}

TEST_F(DispatcherDb, ThreadHoldsItsOwnConnectionFromStartToStop) {
  TUDPMainThread thread(context());
  thread.Start();
  list_.push_back(pushed("00", record(101)) + "|127.0.0.2");
  const auto deadline = steady_clock::now() + seconds(20);
  while (stats_.snapshot().UdpProcessed < 1 && steady_clock::now() < deadline) std::this_thread::yield();
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(seconds(10)));
  EXPECT_THAT(stored(), ElementsAre(101));
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(releases_, 1);
}

// ---- the running service ----

// The Orvalis program on its own installation, with a controller registered
// at 127.0.0.2.
class DispatcherService : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::register_dvs(db, kDvs, 0);
    port_ = testing::free_port(SOCK_DGRAM);
    home_.write_settings("udpport=" + std::to_string(port_) + "\r\njsonport=0\r\n");
  }

  // Sends `packet` every 100 ms until `rows` events of kDvs are stored.
  bool send_until_stored(const testing::FakeController& dvs, const std::string& packet, size_t rows) {
    const auto deadline = steady_clock::now() + seconds(30);
    while (steady_clock::now() < deadline) {
      dvs.send_hex(port_, packet);
      for (int i = 0; i < 5; ++i) {
        if (stored_events(installation_, kDvs).size() >= rows) return true;
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    return false;
  }

  std::string log() const { return orvalis_.log(); }

  int64_t fb_last_evn_id() const {
    Attachment db = installation_.main();
    Transaction tr(db);
    Statement q(tr, "SELECT last_evn_id FROM fb_dvs WHERE id=:id");
    q.set("id", kDvs);
    q.execute();
    return q.fetch() ? q.get_int64(0) : -1;
  }

  // Dropped once the program is gone, and before its folder.
  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  uint16_t port_ = 0;
};

TEST_F(DispatcherService, EventFromAFakeControllerIsJournalledOnce) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << log();
  const testing::FakeController dvs("127.0.0.2");
  const std::string first = pushed("00", record(1));
  // The cache is loaded just after start-up; until then the event is not
  // the service's to store, so it is sent until it is.
  ASSERT_TRUE(send_until_stored(dvs, first, 1)) << log();
  dvs.send_hex(port_, first);
  dvs.send_hex(port_, first);
  // Packets are handled in order: once the next event is in, the repeats
  // have been handled too.
  ASSERT_TRUE(send_until_stored(dvs, pushed("00", record(2)), 2)) << log();
  EXPECT_THAT(stored_events(installation_, kDvs), ElementsAre(1, 2));
  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(home_.path() / "stderr.txt"), "");
  EXPECT_EQ(fb_last_evn_id(), 2);
}

// The program's database connections through a proxy that can stall, every
// database call bounded at 2 seconds; kDvs takes the program's datagrams on
// the fake's own port.
class DispatcherOverAStallingNetwork : public DispatcherService {
 protected:
  void SetUp() override {
    DispatcherService::SetUp();
    Attachment db = installation_.main();
    db.autocommit("UPDATE fb_dvs SET port=:p WHERE id=:id", {{"p", int32_t{dvs_.port()}}, {"id", kDvs}});
    home_.write_settings("udpport=" + std::to_string(port_) + "\r\njsonport=0\r\nDB_port=" +
                         std::to_string(proxy_.port()) + "\r\nDB_timeout=2\r\n");
  }

  // A status report with the newest index `newest` whose GSM byte asks for
  // the clock, sent every half second until the program sends the clock
  // setting back; how long that took, nothing within a minute.
  std::optional<milliseconds> answer_time(uint32_t newest) {
    const std::string report =
        frame_payload("0E01" + std::string(kDvs) + "00" + std::string(42, '0') + "AA44" + "000000" + "00" +
                      hex(newest, 8) + std::string(18, '0') + "00" + "80" + "00" + "00" + "E8030000" + "0000");
    const auto start = steady_clock::now();
    while (steady_clock::now() - start < minutes(1)) {
      dvs_.send_hex(port_, report);
      const auto until = steady_clock::now() + milliseconds(500);
      for (;;) {
        const auto left = duration_cast<milliseconds>(until - steady_clock::now());
        const auto got = left.count() > 0 ? dvs_.receive(left) : std::nullopt;
        if (!got) break;
        if (got->substr(6, 4) == "0E00") return duration_cast<milliseconds>(steady_clock::now() - start);
      }
    }
    return std::nullopt;
  }

  // Sends events [first, last] of kDvs until the last one is stored.
  bool send_until_stored_up_to(uint32_t first, uint32_t last) {
    const auto deadline = steady_clock::now() + minutes(1);
    while (steady_clock::now() < deadline) {
      for (uint32_t i = first; i <= last; ++i) dvs_.send_hex(port_, pushed("00", record(i)));
      for (int i = 0; i < 25; ++i) {
        const std::vector<int64_t> events = stored_events(installation_, kDvs);
        if (std::find(events.begin(), events.end(), last) != events.end()) return true;
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    return false;
  }

  testing::TcpProxy proxy_{3050};
  const testing::FakeController dvs_{"127.0.0.2"};
};

TEST_F(DispatcherOverAStallingNetwork, KeepsAnsweringStoresEachEventOnceAndStopsWhileTheDatabaseIsSilent) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << log();
  ASSERT_TRUE(send_until_stored_up_to(1, 3)) << log();
  // The first report's settings block is written; the next ones need no
  // database.
  ASSERT_TRUE(answer_time(3)) << log();

  // The database goes silent, its connections still established, while
  // events come in.
  proxy_.stall();
  for (uint32_t i = 4; i <= 6; ++i) dvs_.send_hex(port_, pushed("00", record(i)));
  const auto while_silent = answer_time(6);
  ASSERT_TRUE(while_silent) << log();

  proxy_.resume();
  const auto after_resume = answer_time(6);
  ASSERT_TRUE(after_resume) << log();
  // What was lost comes again, as a download brings it, and the events go on.
  ASSERT_TRUE(send_until_stored_up_to(4, 7)) << log();

  // Silent again, with an event on its way, when the stop comes.
  proxy_.stall();
  dvs_.send_hex(port_, pushed("00", record(8)));
  const auto stop_start = steady_clock::now();
  const std::optional<int> status = orvalis_.stop_within(seconds(60));
  const auto stop_took = duration_cast<milliseconds>(steady_clock::now() - stop_start);
  ASSERT_TRUE(status) << "still running: " << log();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_LT(stop_took, milliseconds(50000)) << "the stop's own bound";
  if (WEXITSTATUS(*status) == 0) {
    EXPECT_EQ(read_file(home_.path() / "stderr.txt"), "");
  } else {
    // A new attachment over a network gone silent has no deadline of its own
    // (the main connection's reconnect, say): a thread caught behind one is
    // named and left, and the stop still ends within its bound.
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_THAT(log(), HasSubstr("не остановлен"));
  }
  std::cout << "[ figures  ] status report answered " << while_silent->count() << " ms into the silence, "
            << after_resume->count() << " ms after it ended; stop took " << stop_took.count() << " ms\n";

  const std::vector<int64_t> events = stored_events(installation_, kDvs);
  const std::set<int64_t> distinct(events.begin(), events.end());
  EXPECT_EQ(distinct.size(), events.size()) << "an event stored twice";
  for (int64_t i = 1; i <= 7; ++i) EXPECT_TRUE(distinct.contains(i)) << i;
  EXPECT_EQ(fb_last_evn_id(), *distinct.rbegin());
}

}  // namespace
}  // namespace orvalis
