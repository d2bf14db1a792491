#include "sync/event_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "controllers/protocol/packet.h"
#include "fake_controller.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "sync/supervisor.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using sync_test::FakeController;
using sync_test::SyncBench;
using testing::fb_client;
using testing::fb_password;
using testing::fb_user;
using ::testing::ElementsAreArray;

constexpr const char* kDvs = "000B3A123456";
constexpr const char* kEarlierError = "[SEV][004][TOUT]";

std::string hex(uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

// ---------------------------------------------------------------- the request

TEST(EventsRequest, AsksForTheMissingEventsAndTenMore) {
  struct Case {
    int64_t stored, newest;
    const char* payload;
  } cases[] = {
      {100, 103, "04000D00000D"},
      {0, 500, "04004B0001FE"},  // more than the count byte can say
      {100, 164, "04004A00004A"},  // 74: the largest count byte
      {100, 165, "04004B00004B"},
      {0, 0xFFFFFFFF, "04004BFFFFFF"},  // no wrap into a small count
      {500, 0, "040000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events_request(c.stored, c.newest, "7531"), std::string(c.payload) + "7531")
        << c.stored << " " << c.newest;
  }
}

TEST(EventsRequest, ErrorTexts) {
  EXPECT_EQ(event_download_error({EventDownloadResult::TimedOut}), "[SEV][004][TOUT]");
  EXPECT_EQ(event_download_error({EventDownloadResult::StoreFailed, 9}), "[SEV][004][9]");
  EXPECT_EQ(event_download_error({EventDownloadResult::Done}), "");
  EXPECT_EQ(event_download_error({EventDownloadResult::Stopped}), "");
}

// ---------------------------------------------------------------- chunks of events

// A chunk of the controller's stored events: `count` records from index
// `first`.
struct Chunk {
  uint16_t number;
  std::string sub;  // F0/F8 more follow, 0F/8F the last
  uint32_t first;
  int count = 1;
  milliseconds after = 0ms;  // after the request arrived
};

bool eight_byte_keys(const std::string& sub) { return sub == "F8" || sub == "8F"; }

std::string chunk_packet(const Chunk& c) {
  std::string records;
  const std::string key = eight_byte_keys(c.sub) ? "0123456789ABCDEF" : "A1B2C3D4E5F6";
  for (int i = 0; i < c.count; ++i) {
    // 01.03.24 20:20:30, event 2 of kind 1
    records += "010318141E1E" + key + "0102" + hex(c.first + static_cast<uint32_t>(i), 8);
  }
  return frame_payload("04" + c.sub + kDvs + hex(c.number, 4) + records);
}

// One worker's event download from the fake controller, stored by the
// dispatcher in a real database.
class EventDownloadDb : public testing::WithInstallation<> {
 protected:
  void SetUp() override { admin_ = std::make_unique<Attachment>(installation_->main()); }
  void TearDown() override { admin_.reset(); }

  struct Outcome {
    std::vector<int64_t> stored;      // FB_EVN.idh in insertion order
    std::vector<uint32_t> flags;      // the worker's waitflag after each chunk
    std::vector<std::string> sent;    // what the worker sent
    std::string lasterror;
    milliseconds end;                 // when the worker finished
    int64_t cached_last, fb_last;     // last_evn_id in the cache and FB_DVS
  };

  // A worker whose run is only the event download: the controller holds
  // events up to `newest`, the journal up to `stored`; the controller answers
  // the request with `chunks`.
  Outcome download(int64_t stored, int64_t newest, const std::vector<Chunk>& chunks) {
    admin_->autocommit("DELETE FROM fb_evn");
    admin_->autocommit("DELETE FROM fb_dvs");
    testing::register_dvs(*admin_, kDvs, stored);

    SyncBench b([] { return std::make_unique<Attachment>(installation_->main()); });
    b.cache_dvs(kDvs, stored, kEarlierError);
    std::vector<uint32_t> flags;
    b.controller.set_script([&](FakeController& ctl, const FakeController::Received& r) {
      if (r.payload.substr(0, 2) != "04") return;
      for (const Chunk& c : chunks) {
        ctl.at(c.after, [&ctl, &b, &flags, packet = chunk_packet(c)] {
          ctl.dispatch(packet);
          flags.push_back(b.slots.slot(0).waitflag);
        });
      }
    });
    UpdateWorkerContext ctx = b.context();
    UpdateWorkerFields f;
    f.dvs = kDvs;
    f.delay = 0ms;
    f.lastevnid = stored;
    f.lastevniddvs = newest;
    f.waserror = kEarlierError;
    b.slots.occupy(0, kDvs);
    TUpdateThread worker(ctx, 0, f);
    sync_test::run_to_end(worker);
    b.controller.settle();

    Outcome out;
    out.flags = flags;
    for (const auto& r : b.controller.received()) out.sent.push_back(r.payload);
    const TDvs d = b.cache.find(kDvs).value();
    out.lasterror = d.lasterror;
    out.cached_last = d.last_evn_id;
    out.end = b.controller.elapsed();
    Transaction tr(*admin_);
    Statement q(tr, "SELECT idh FROM fb_evn ORDER BY id");
    for (q.execute(); q.fetch();) out.stored.push_back(q.get_int64(0));
    Statement last(tr, "SELECT last_evn_id FROM fb_dvs WHERE id=:id");
    last.set("id", kDvs);
    last.execute();
    out.fb_last = last.fetch() ? last.get_int64(0) : -1;
    tr.commit();
    EXPECT_EQ(b.slots.slot(0).waitcom, "") << "the wait is over";
    return out;
  }

  static std::vector<int64_t> range(int64_t first, int64_t last) {
    std::vector<int64_t> out;
    for (int64_t i = first; i <= last; ++i) out.push_back(i);
    return out;
  }

  std::unique_ptr<Attachment> admin_;
};

constexpr uint32_t kDone = WAITFLAG_CHUNKS_DONE;
constexpr uint32_t kFailed = WAITFLAG_CHUNK_FAILED;

TEST_F(EventDownloadDb, ChunksResultsAndTimeOuts) {
  struct Case {
    const char* name;
    int64_t stored, newest;
    std::vector<Chunk> chunks;
    const char* request;  // with the stamp of 10:20:30.000
    std::vector<int64_t> events;
    std::vector<uint32_t> flags;
    const char* error;  // the controller's lasterror afterwards
    milliseconds end;
  };
  const std::vector<Case> cases = {
      {"one last chunk", 100, 103, {{0, "0F", 101, 3}}, "04000D00000D7531", {101, 102, 103}, {kDone}, "", 0ms},
      {"numbered chunks, then the last", 100, 104,
       {{0, "F0", 101, 1, 0ms}, {1, "F0", 102, 1, 1000ms}, {2, "F0", 103, 1, 2000ms}, {3, "0F", 104, 1, 3000ms}},
       "04000E00000E7531", {101, 102, 103, 104}, {1, 2, 3, kDone}, "", 3000ms},
      {"8-byte keys", 100, 103, {{0, "F8", 101, 2}, {1, "8F", 103, 1}}, "04000D00000D7531", {101, 102, 103},
       {1, kDone}, "", 0ms},
      {"no more than 75 asked for; what comes is stored", 0, 500, {{0, "0F", 1, 75}}, "04004B0001FE7531",
       range(1, 75), {kDone}, "", 0ms},
      {"no chunk at all", 100, 103, {}, "04000D00000D7531", {}, {}, "[SEV][004][TOUT]", 5000ms},
      // The worker takes up chunk 0 as it lands, at 0 ms: its next window
      // closes at 5000 ms, and a chunk landing at that moment still counts.
      {"a pause just within the window", 100, 102, {{0, "F0", 101}, {1, "0F", 102, 1, 5000ms}},
       "04000C00000C7531", {101, 102}, {1, kDone}, "", 5000ms},
      {"a pause beyond the window", 100, 102, {{0, "F0", 101}, {1, "0F", 102, 1, 5020ms}}, "04000C00000C7531",
       {101}, {1}, "[SEV][004][TOUT]", 5000ms},
      {"a chunk that cannot be stored", 100, 103, {{0, "F0", 101}, {1, "F0", 103, 1, 100ms}}, "04000D00000D7531",
       {101}, {1, kFailed + 5}, "[SEV][004][5]", 100ms},
      {"a repeated chunk number is not stored", 100, 102, {{0, "F0", 101}, {0, "0F", 102, 1, 100ms}},
       "04000C00000C7531", {101}, {1, 1}, "[SEV][004][TOUT]", 5000ms},
      {"a sub byte of neither kind is stored but ends nothing", 100, 101, {{0, "AA", 101}}, "04000B00000B7531",
       {101}, {0}, "[SEV][004][TOUT]", 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = download(c.stored, c.newest, c.chunks);
    EXPECT_THAT(o.sent, ElementsAreArray({c.request})) << "one request per run";
    EXPECT_THAT(o.stored, ElementsAreArray(c.events));
    EXPECT_THAT(o.flags, ElementsAreArray(c.flags));
    EXPECT_EQ(o.lasterror, c.error) << "a completed download clears the earlier " << kEarlierError;
    EXPECT_EQ(o.end, c.end);
    const int64_t last = c.events.empty() ? c.stored : c.events.back();
    EXPECT_EQ(o.cached_last, last);
    EXPECT_EQ(o.fb_last, last);
  }
}

TEST_F(EventDownloadDb, MoreThan240ChunksAreEachStoredOnce) {
  // 260 chunks of one event each, 100 ms apart; a repeat of every 50th
  // chunk comes right after it.
  constexpr int kChunks = 260;
  std::vector<Chunk> chunks;
  for (int n = 0; n < kChunks; ++n) {
    const auto number = static_cast<uint16_t>(n);
    const milliseconds at = 100ms * n;
    chunks.push_back({number, n + 1 == kChunks ? "0F" : "F0", static_cast<uint32_t>(1001 + n), 1, at});
    if (n % 50 == 0 && n + 1 < kChunks) chunks.push_back({number, "F0", static_cast<uint32_t>(1001 + n), 1, at + 1ms});
  }
  const Outcome o = download(1000, 1000 + kChunks, chunks);

  EXPECT_THAT(o.stored, ElementsAreArray(range(1001, 1000 + kChunks)));
  EXPECT_EQ(o.lasterror, "");
  EXPECT_EQ(o.cached_last, 1000 + kChunks);
  EXPECT_EQ(o.fb_last, 1000 + kChunks);
  ASSERT_FALSE(o.flags.empty());
  EXPECT_EQ(o.flags.back(), kDone);
  // The counter passes the values that once meant a failure or the end.
  std::vector<uint32_t> counted;
  for (uint32_t f : o.flags) {
    if (f != kDone && (counted.empty() || counted.back() != f)) counted.push_back(f);
  }
  std::vector<uint32_t> expected;
  for (uint32_t n = 1; n < kChunks; ++n) expected.push_back(n);
  EXPECT_THAT(counted, ElementsAreArray(expected));
  EXPECT_EQ(o.end, 100ms * (kChunks - 1));
}

// A pushed event (00) with one record, 6-byte key.
std::string pushed_packet(uint32_t index) {
  return frame_payload("0000" + std::string(kDvs) + "010318141E1E" + "A1B2C3D4E5F6" + "0102" + hex(index, 8));
}

TEST_F(EventDownloadDb, ABurstOfPushedEventsNeverLooksMissingToTheSupervisor) {
  struct Case {
    const char* name;
    bool database;
    std::vector<int64_t> stored;
    int64_t cached_last;
    bool events_wanted;  // by the supervisor, after each packet
  };
  const Case cases[] = {
      // One transaction spans the queued pushes; the controller's newest
      // index must not run ahead of last_evn_id while it is open.
      {"stored", true, range(101, 120), 120, false},
      // Nothing is stored: the download must fetch what was pushed.
      {"the database is gone", false, {}, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin_->autocommit("DELETE FROM fb_evn");
    admin_->autocommit("DELETE FROM fb_dvs");
    testing::register_dvs(*admin_, kDvs, 100);
    SyncBench b([&c]() -> std::unique_ptr<Attachment> {
      return c.database ? std::make_unique<Attachment>(installation_->main()) : nullptr;
    });
    b.cache_dvs(kDvs, 100);
    b.cache.update(kDvs, [](TDvs& d) { d.status = 1; });
    for (uint32_t i = 101; i <= 120; ++i) b.packets.push_back(pushed_packet(i) + "|127.0.0.2");

    std::vector<bool> wanted;
    while (b.dispatcher.take_one({}, 0ms)) {
      const TDvs d = b.cache.find(kDvs).value();
      wanted.push_back(decide_sync(kDvs, d, 0, system_clock::now()).events);
    }
    EXPECT_EQ(wanted, std::vector<bool>(20, c.events_wanted));
    Transaction tr(*admin_);
    Statement q(tr, "SELECT idh FROM fb_evn ORDER BY id");
    std::vector<int64_t> stored;
    for (q.execute(); q.fetch();) stored.push_back(q.get_int64(0));
    tr.commit();
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(b.cache.find(kDvs)->last_evn_id, c.cached_last);
  }
}

}  // namespace
}  // namespace orvalis
