/*
 * Feeds framed controller replies to PendingReplies and checks how each one advances, completes or
 * leaves alone the request waiting for it. Most tests share one path: a record is put into
 * PendingOperations, often tied to a task in the registry, a reply goes through handle or
 * hold_report, and then the record, the task, the cached controller and the recorded outgoing
 * messages are compared. Time moves only when a test adds to its own clock, so expiry limits can
 * be tested to the second. Later tests exercise the record classes directly, from two threads,
 * with a real sender and with a real database.
 */
#include "controllers/pending_replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controllers/pending.h"
#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"
#include "controllers/sender.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kDvs = "000B3A123456";    // a known controller
constexpr const char* kOther = "000B3A654321";  // another known controller
constexpr const char* kNew = "000B3A777777";    // not in the cache
constexpr const char* kOld = "000B3C000001";    // known, of the older family

// The clock of the tests: 15 March 2024 10:20:30.456 in a zone at UTC.
const system_clock::time_point kWall = sys_days{2024y / March / 15} + 10h + 20min + 30s + 456ms;
// "0E00" + that clock (DD MM YY hh mm ss) + its stamp (30456 ms into the minute).
constexpr const char* kStatusProbe = "0E000F03180A141E76F8";

// A reply as the controllers send it: command, sub, id, status byte, rest.
std::string reply(const std::string& code_sub, const std::string& id, const std::string& status,
                  const std::string& rest = "") {
  // Offsets from 0 in the framed packet: the marker byte at 0-1, the length at 2-5, command and
  // sub at 6-9, the id at 10-21, the status at 22-23, then the rest and the checksum. The cut
  // lengths and substr(6, 4) in later tests rely on this layout.
  return frame_payload(code_sub + id + status + rest);
}

// One call of send_to_dvs as the fixture records it. The defaulted comparison lets the matchers
// compare whole lists, so order, count and route are checked together.
struct Sent {
  std::string id;
  std::string payload;
  bool to_all_gateways = false;
  bool operator==(const Sent&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Sent;
// without it a failed list comparison prints raw bytes.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{" << s.id << " " << s.payload << (s.to_all_gateways ? " all gateways}" : "}");
}

// One call of send_probe: a message to an address and port instead of a controller id, which is
// how a search by address talks to its controller.
struct Probe {
  std::string ip;
  uint16_t port = 0;
  std::string payload;
  bool operator==(const Probe&) const = default;
};
void PrintTo(const Probe& p, std::ostream* os) { *os << "{" << p.ip << ":" << p.port << " " << p.payload << "}"; }

// The dispatcher's side without a database: the records, a cache with the
// known controllers, tasks, and recorders in place of the senders,
// device_find and the pause.
class PendingRepliesTest : public ::testing::Test {
 protected:
  PendingRepliesTest() {
    for (const char* id : {kDvs, kOther, kOld}) {
      TDvs d;
      d.ip_lb7 = std::string("10.0.0.") + id[11];
      d.modif = 5;
      cache_.insert_or_assign(id, d);
    }
  }

  // The lambdas read the fixture through this when they are called, so moving now_ or filling the
  // lists needs no new PendingReplies. Replacing pending_ does, because the record object itself
  // is handed over here. The wall clock is fixed at kWall with a zone offset of 0 s, which makes
  // stop times and the status probe exact values.
  PendingReplyDeps deps() {
    return PendingReplyDeps{
        .pending = *pending_,
        .cache = cache_,
        .tasks = tasks_,
        .logs = logs_,
        .send_to_dvs = [this](std::string_view id, std::string_view payload,
                              bool all) { sent_.push_back({std::string(id), std::string(payload), all}); },
        .send_probe = [this](std::string_view ip, uint16_t port,
                             std::string_view payload) { probes_.push_back({std::string(ip), port, std::string(payload)}); },
        .device_find = [this] { found_.push_back(pending_->search.found()); },
        .pause = [this](milliseconds d) { pauses_.push_back(d); },
        .now = [this] { return now_; },
        .wall = [] { return kWall; },
        .clock = LocalClock{[] { return kWall; }, [](system_clock::time_point) { return 0s; }},
    };
  }

  // As the dispatcher calls it: known when the sender is cached.
  bool handle(std::string_view packet, std::string_view sender = "127.0.0.2") {
    // A packet too short to carry an id gives no value here, and its sender then counts as
    // unknown.
    const auto id = reply_device_id(PacketView(packet));
    return replies_->handle(packet, sender, id && cache_.contains(*id), conn_);
  }
  // Status reports enter through their own call, not through handle. A true result means the
  // report was held back, false that it applies to a known controller.
  bool hold_report(std::string_view packet) {
    const auto id = reply_device_id(PacketView(packet));
    return replies_->hold_status_report(packet, id && cache_.contains(*id));
  }

  // The registry creates the task first and the text is written afterwards. For a settings write,
  // params holds the command codes still awaited, two characters each, and result starts as
  // "progress".
  std::string new_task(const std::string& result = "", const std::string& params = "") {
    const std::string id = tasks_.new_task(0);
    tasks_.update(id, [&](TTask& t) {
      t.result = result;
      t.params = params;
    });
    return id;
  }
  // Returns a copy, so a test has to call it again after each reply to see what changed. An
  // unknown id ends the test with an exception instead of passing as an empty task.
  TTask task(const std::string& id) { return tasks_.find(id).value(); }
  TDvs dvs(const std::string& id) { return cache_.find(id).value(); }

  TempDir dir_;
  Logs logs_{dir_.path(), false, false, [] { return kWall; }};
  DeviceCache cache_;
  // The one steady clock of the fixture: tasks_ and the handler both read it through their
  // lambdas, so adding to it ages every pending record at once.
  SteadyTime now_ = SteadyTime{} + 1000h;
  TaskRegistry tasks_{[this] { return now_; }, [] { return kWall; }};
  // Held by pointer so that fresh_pending can swap in a new set of records between the cases of
  // one test.
  std::unique_ptr<PendingOperations> pending_ = std::make_unique<PendingOperations>();
  // The dispatcher's connection, made by connect_.
  ThreadConnection::Connect connect_ = []() -> std::unique_ptr<Attachment> {
    throw DbError(0, "no database in this test");
  };
  // Looks up connect_ at the time of connecting, not at construction, so a derived fixture can
  // install a working connection in its SetUp.
  ThreadConnection db_{[this] { return connect_(); }};
  JournalDb conn_{db_};
  std::vector<Sent> sent_;
  std::vector<Probe> probes_;
  std::vector<milliseconds> pauses_;
  std::vector<SearchState::Found> found_;
  // Has to be declared after everything deps() refers to. Members are built in the order of
  // declaration, and deps() dereferences pending_ and hands out tasks_, logs_ and cache_.
  std::unique_ptr<PendingReplies> replies_ = std::make_unique<PendingReplies>(deps());

  // The records as the service starts with them.
  void fresh_pending() {
    // The handler goes first because it works on the old records. Tasks, cache, clock and the
    // recorded messages are kept, so a test that loops over cases clears sent_ and the other lists
    // itself.
    replies_.reset();
    pending_ = std::make_unique<PendingOperations>();
    replies_ = std::make_unique<PendingReplies>(deps());
  }
};

// ---------------------------------------------------------------- settings write

TEST_F(PendingRepliesTest, SettingsWriteSendsEachStepAfterTheLastOneIsConfirmed) {
  // params "0B7B4B" names three awaited confirmations, but the record holds only two steps, each
  // ended by "|". The 0B is the reply to a message that was already out before the record started,
  // so its confirmation releases the first stored step.
  const std::string guid = new_task("progress", "0B7B4B");
  pending_->set_dvs.start({kDvs, guid, now_ + PendingSetDvs::kLifetime, "7B00AABB1234|4B0001CCDD|"}, "");

  struct Step {
    std::string code;
    std::vector<Sent> sent;  // in total, after this confirmation
    std::string params;
    std::string result;
    bool complete;
  };
  // Traced: F0 for 0B takes "0B" off the codes and sends 7B00AABB1234; F0 for 7B leaves "4B" and
  // sends 4B0001CCDD; F0 for 4B empties the codes, and with no step left the task becomes "done".
  const std::vector<Step> steps = {
      {"0B", {{kDvs, "7B00AABB1234", false}}, "7B4B", "progress", false},
      {"7B", {{kDvs, "7B00AABB1234", false}, {kDvs, "4B0001CCDD", false}}, "4B", "progress", false},
      {"4B", {{kDvs, "7B00AABB1234", false}, {kDvs, "4B0001CCDD", false}}, "", "done", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.code);
    now_ += 1s;
    EXPECT_TRUE(handle(reply(s.code + "00", kDvs, "F0")));
    EXPECT_THAT(sent_, ElementsAreArray(s.sent));
    const TTask t = task(guid);
    EXPECT_EQ(t.params, s.params);
    EXPECT_EQ(t.result, s.result);
    EXPECT_EQ(t.complete, s.complete);
    if (s.complete) {
      EXPECT_EQ(t.stoptime, kWall);
    }
  }
  // Each step leaves the record as it is sent, so a finished write has nothing that a repeated
  // confirmation could send again.
  EXPECT_EQ(pending_->set_dvs.record().params, "");
}

TEST_F(PendingRepliesTest, SettingsWriteRefusalsStrangersAndLateReplies) {
  // One run of a write that awaits 0B, 2B and 4B. The expected values are those after the last
  // reply, so a reply that should be ignored is put at the end of the list.
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // each a second after the one before
    seconds wait_first;                // before the first reply
    std::vector<Sent> sent;
    std::string params;
    std::string result;
    bool complete;
  };
  const std::string step2 = reply("2B00", kDvs, "00");
  // A refusal leaves its own code in params: after F0 for 0B and 00 for 2B the task reads "2B4B"
  // with "error", which shows the step that failed. The F0 that follows finds the write over and
  // sends nothing. The waits of 19 s and 20 s stand on either side of the expiry: at 20 s the
  // write is already gone, and its task is left at "progress".
  const std::vector<Case> cases = {
      {"a refused step fails the task and sends nothing more",
       {reply("0B00", kDvs, "F0"), reply("2B00", kDvs, "00"), reply("2B00", kDvs, "F0")}, 0s,
       {{kDvs, "2B00112233", false}}, "2B4B", "error", true},
      {"a refused first step sends nothing", {reply("0B00", kDvs, "01"), reply("0B00", kDvs, "F0")}, 0s, {},
       "0B2B4B", "error", true},
      {"another controller's replies change nothing",
       {reply("0B00", kOther, "F0"), reply("0B00", kOther, "00")}, 0s, {}, "0B2B4B", "progress", false},
      {"a reply after the write expired neither advances nor fails it",
       {reply("0B00", kDvs, "F0"), reply("0B00", kDvs, "00")}, 20s, {}, "0B2B4B", "progress", false},
      {"a reply just before it expires still counts", {reply("0B00", kDvs, "F0")}, 19s,
       {{kDvs, "2B00112233", false}}, "2B4B", "progress", false},
      {"a confirmation whose code is not awaited sends the next step but keeps the codes",
       {reply("8B00", kDvs, "F0")}, 0s, {{kDvs, "2B00112233", false}}, "0B2B4B", "progress", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    const std::string guid = new_task("progress", "0B2B4B");
    // Starting a write replaces the record of the case before, even one that is still in progress,
    // so these cases need no fresh records.
    pending_->set_dvs.start({kDvs, guid, now_ + PendingSetDvs::kLifetime, "2B00112233|4B0001CCDD|"}, "");
    now_ += c.wait_first;
    for (const auto& r : c.replies) {
      // True even for refused, late or foreign replies: for a controller in the cache the result
      // says that the packet was taken, not that it changed anything.
      EXPECT_TRUE(handle(r));
      now_ += 1s;
    }
    EXPECT_THAT(sent_, ElementsAreArray(c.sent));
    const TTask t = task(guid);
    EXPECT_EQ(t.params, c.params);
    EXPECT_EQ(t.result, c.result);
    EXPECT_EQ(t.complete, c.complete);
  }
}

TEST_F(PendingRepliesTest, FirstConfirmationOfThePendingControllerMovesItToTheNewAddress) {
  // The second argument is the address the controller will have once it accepts. It is kept apart
  // from the cache until then, since the controller still answers at the old one.
  pending_->set_dvs.start({kDvs, "", now_ + PendingSetDvs::kLifetime, ""}, "192.168.5.9");

  // Three near misses: the right code from another controller, an accepted 2B from the right one,
  // and a refused 0B. None moves the address, and the refusal does not discard it either, so the
  // F0 below can still apply it.
  for (const auto& r : {reply("0B00", kOther, "F0"), reply("2B00", kDvs, "F0"), reply("0B00", kDvs, "00")}) {
    EXPECT_TRUE(handle(r));
  }
  EXPECT_EQ(dvs(kDvs).ip_lb7, "10.0.0.6");
  EXPECT_EQ(dvs(kOther).ip_lb7, "10.0.0.1");
  EXPECT_EQ(pending_->set_dvs.new_ip(), "192.168.5.9");

  EXPECT_TRUE(handle(reply("0B00", kDvs, "F0")));
  EXPECT_EQ(dvs(kDvs).ip_lb7, "192.168.5.9");
  EXPECT_EQ(dvs(kOther).ip_lb7, "10.0.0.1");
  // The new address is emptied once it has been used, so it is applied a single time.
  EXPECT_EQ(pending_->set_dvs.new_ip(), "");
  EXPECT_THAT(sent_, IsEmpty());  // a write without steps left has nothing to send
}

// ---------------------------------------------------------------- re-entry list

TEST_F(PendingRepliesTest, ReentryClearedCompletesTheRequestOfTheLastMinute) {
  // Each case starts with two entries of equal age, kOther's before kDvs's, to show that a reply
  // touches only the entries of its own sender.
  struct Case {
    const char* name;
    seconds age;  // of the request when the reply comes
    std::string packet;
    bool completed;
    size_t entries_left;  // of the two: kOther's and kDvs's
  };
  // 59 s and 61 s stand on either side of the one-minute limit. At 61 s the entry is removed but
  // its task stays open. kOther's entry is just as old then and still remains, because the reply
  // clears by controller and not by age.
  const std::vector<Case> cases = {
      {"confirmed within the minute", 30s, reply("4500", kDvs, "F0"), true, 1},
      {"confirmed at 59 s", 59s, reply("4500", kDvs, "F0"), true, 1},
      {"61 s later the stale entry goes but completes nothing", 61s, reply("4500", kDvs, "F0"), false, 1},
      {"a refusal keeps the entry", 1s, reply("4500", kDvs, "00"), false, 2},
      {"another controller's confirmation", 1s, reply("4500", kOld, "F0"), false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pending();
    const std::string other = new_task();
    const std::string guid = new_task();
    pending_->clear_reenter.add({kOther, other, now_});
    pending_->clear_reenter.add({kDvs, guid, now_});
    now_ += c.age;
    EXPECT_TRUE(handle(c.packet));
    const TTask t = task(guid);
    EXPECT_EQ(t.complete, c.completed);
    EXPECT_EQ(t.result, c.completed ? "done" : "");
    if (c.completed) {
      EXPECT_EQ(t.stoptime, kWall);
    }
    EXPECT_FALSE(task(other).complete);
    EXPECT_EQ(pending_->clear_reenter.entries().size(), c.entries_left);
    EXPECT_EQ(pending_->clear_reenter.entries().front().mac, kOther);
  }
}

// ---------------------------------------------------------------- firmware version

// A BB reply whose length byte is `length`: the body from character 23 on,
// padded with 00 to the length.
std::string version_reply(const std::string& id, uint8_t length, const std::string& body) {
  // The length counts the whole frame, and marker, length field and checksum take 4 bytes of it.
  // Length 0x10 is 16 bytes, so the payload is 12 bytes or 24 characters: 16 for code and id, 8
  // for the body, which turns "1203" into "12030000". A body that is too long is cut off, and a
  // length under 12 would cut into the id.
  std::string payload = "BB00" + id + body;
  payload.resize(2 * (length - 4u), '0');
  return frame_payload(payload);
}

TEST_F(PendingRepliesTest, FirmwareVersionText) {
  struct Case {
    const char* name;
    std::string id;
    uint8_t length;
    std::string body;
    std::string text;
  };
  // The first two characters are separate hex digits and the rest are bytes, all shown in decimal:
  // "AFFF" gives 10, 15 and 255. The lengths in the names are hex. At 0x35 and 0x42 the third byte
  // is the eth number, and the flash field starts at character 35 with its second byte shown
  // first, so 05 06 reads "spi.6.5". A field of FFFFFFFF means no chip, while 10FF0000 still
  // counts as one. kOld gets the short text for the same body that gives kDvs the long one.
  const std::vector<Case> cases = {
      {"older family: two digits", kOld, 0x42, "120304000000FFFFFFFF", "1.2 mod.5"},
      {"length 10", kDvs, 0x10, "1203", "1.2.3 mod.5"},
      {"digits and bytes in decimal", kDvs, 0x10, "AFFF", "10.15.255 mod.5"},
      {"length 42 without a flash chip", kDvs, 0x42, "120304000000FFFFFFFF", "1.2.3 eth.4 mod.5"},
      {"length 35 with a flash chip", kDvs, 0x35, "12030400000005060708", "1.2.3 eth.4 spi.6.5 mod.5"},
      {"length 42 with a flash chip", kDvs, 0x42, "12030A00000010FF0000", "1.2.3 eth.10 spi.255.16 mod.5"},
      {"any other length", kDvs, 0x20, "120304", "1.2 mod.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(handle(version_reply(c.id, c.length, c.body)));
    EXPECT_EQ(dvs(c.id).fwv, c.text);
  }
}

TEST_F(PendingRepliesTest, FirmwareVersionCompletesTheQueryOfThatController) {
  // A modif other than the fixture's 5 shows that the suffix is read from the cached controller
  // when the reply comes.
  cache_.update(kDvs, [](TDvs& d) { d.modif = 12; });
  const std::string guid = new_task();
  pending_->get_dvs_fw.start({kDvs, guid});

  // The version of another controller is stored in its own cache entry, but the query stays open
  // because its id does not match.
  EXPECT_TRUE(handle(version_reply(kOther, 0x10, "1203")));
  EXPECT_EQ(dvs(kOther).fwv, "1.2.3 mod.5");
  EXPECT_FALSE(task(guid).complete);

  EXPECT_TRUE(handle(version_reply(kDvs, 0x10, "2104")));
  const TTask t = task(guid);
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(t.result, "ok");
  EXPECT_EQ(t.params, "2.1.4 mod.12");
  EXPECT_EQ(dvs(kDvs).fwv, "2.1.4 mod.12");
  // Id and task are both cleared when the query is answered. This is what lets the later 2.1.5
  // update the cache while the finished task keeps 2.1.4.
  EXPECT_EQ(pending_->get_dvs_fw.record().guid, "");
  EXPECT_EQ(pending_->get_dvs_fw.record().mac, "");

  // The next reply finds no query any more.
  EXPECT_TRUE(handle(version_reply(kDvs, 0x10, "2105")));
  EXPECT_EQ(dvs(kDvs).fwv, "2.1.5 mod.12");
  EXPECT_EQ(task(guid).params, "2.1.4 mod.12");
}

// ---------------------------------------------------------------- broadcast collections

TEST_F(PendingRepliesTest, BroadcastRepliesAreCollectedIntoTheirTasks) {
  // The two kinds are collected side by side, each into its own task, so interleaved replies show
  // that the sub code picks the collection: 01 and 03 go to Find, 02 to Change.
  const std::string find = tasks_.new_task(1);
  const std::string change = tasks_.new_task(1);
  ASSERT_TRUE(pending_->broadcasts.begin(BroadcastKind::Find, find));
  ASSERT_TRUE(pending_->broadcasts.begin(BroadcastKind::Change, change));

  const std::string found1 = reply("FD01", kNew, "0A000001");
  const std::string found1_again = reply("FD01", kNew, "0A000002");
  const std::string found2 = reply("FD03", kDvs, "0A000003");
  const std::string changed1 = reply("FD02", kNew, "01");
  const std::string changed1_again = reply("FD02", kNew, "02");
  for (const auto& p : {found1, found1_again, changed1, changed1_again, found2}) EXPECT_TRUE(handle(p));

  // Find keeps one packet for each sender: the second FD01 of kNew is dropped although its data
  // differs. Change keeps both packets of kNew. Packets are appended in order of arrival, each
  // ended by "|".
  EXPECT_EQ(task(find).result, found1 + "|" + found2 + "|");
  EXPECT_EQ(task(change).result, changed1 + "|" + changed1_again + "|");

  // A collection that ended takes nothing more.
  tasks_.update(change, [](TTask& t) { t.complete = true; });
  // Find ends by freeing its slot while its task is still open; Change ends by completing its task
  // while the slot is still taken. Either one is enough to stop the collecting, and the late
  // replies are still taken by handle.
  EXPECT_EQ(pending_->broadcasts.end(BroadcastKind::Find), find);
  EXPECT_TRUE(handle(reply("FD01", kOther, "0A")));
  EXPECT_TRUE(handle(reply("FD02", kOther, "03")));
  EXPECT_EQ(task(find).result, found1 + "|" + found2 + "|");
  EXPECT_EQ(task(change).result, changed1 + "|" + changed1_again + "|");
}

// ---------------------------------------------------------------- device search

rsearchdvs search_for(const std::string& id, const std::string& task, const std::string& from = "192.0.2.10") {
  // The default client address matters: a search without one counts answers but sends nothing, so
  // tests that expect messages need it filled.
  rsearchdvs s;
  s.search_fromip = from;
  s.search_devicemac = id;
  s.search_task = task;
  return s;
}

TEST_F(PendingRepliesTest, SearchIdentifiesThenRegistersTheController) {
  // The same exchange runs over three ways to reach the controller; only the channel of the
  // outgoing messages and the test for whose answer counts differ.
  enum class Route { Direct, Gateways, Address };
  struct Case {
    const char* name;
    Route route;
  };
  for (const Case& c : std::vector<Case>{{"search by id", Route::Direct},
                                         {"search through the gateways", Route::Gateways},
                                         {"search by address", Route::Address}}) {
    SCOPED_TRACE(c.name);
    fresh_pending();
    sent_.clear();
    probes_.clear();
    pauses_.clear();
    found_.clear();
    const std::string guid = new_task();
    rsearchdvs s = search_for(kNew, guid);
    const std::string ip = "127.0.0.5";
    if (c.route == Route::Gateways) s.search_remote = true;
    if (c.route == Route::Address) {
      // A search by address does not know the id yet, so the address stands in its place until the
      // first answer supplies the real one.
      s.search_devicemac = ip;
      s.search_deviceip = ip;
      s.search_deviceport = 4000;
    }
    ASSERT_TRUE(pending_->search.begin(s));
    // What goes out for a search command, by the route.
    auto expect_sent = [&](const std::vector<std::string>& payloads) {
      // Builds the whole expected history, not just the newest message, so a repeated or an extra
      // send fails too.
      std::vector<Sent> sent;
      std::vector<Probe> probes;
      for (const auto& p : payloads) {
        if (c.route == Route::Address) {
          probes.push_back({ip, 4000, p});
        } else {
          sent.push_back({kNew, p, c.route == Route::Gateways});
        }
      }
      EXPECT_THAT(sent_, ElementsAreArray(sent));
      EXPECT_THAT(probes_, ElementsAreArray(probes));
      // One pause of 100 ms goes with each message sent by controller id. Probes to an address
      // have none, so for that route the expected list is empty.
      EXPECT_EQ(pauses_, std::vector<milliseconds>(sent.size(), 100ms));
    };

    // Answers of other controllers are not the search's: by address those
    // from another address, else those of another id.
    if (c.route == Route::Address) {
      // False means that the answer was not taken by the search, and the attempt counter stays at
      // 0. By address the id does not help: kNew itself is turned down when it answers from
      // 127.0.0.6.
      EXPECT_FALSE(handle(reply("0E00", kNew, "00"), "127.0.0.6"));
    } else {
      EXPECT_FALSE(handle(reply("0E00", kOther, "00"), ip));
    }
    EXPECT_EQ(pending_->search.snapshot().search_popytka, 0);

    // The first answer asks the controller to identify itself.
    const std::string answer = reply("0E00", kNew, "00", "0102");
    EXPECT_TRUE(handle(answer, ip));
    expect_sent({"DF0001"});
    // For the search by address this is the moment when the address in search_devicemac is
    // replaced by the id found in the answer.
    EXPECT_EQ(pending_->search.snapshot().search_devicemac, kNew);
    EXPECT_EQ(pending_->search.snapshot().search_result, "clearing");
    EXPECT_EQ(task(guid).result, "clearing");
    EXPECT_TRUE(pending_->search.identify_sent());

    // The identification reply probes it again; the answer to that is the
    // fourth, which registers the controller.
    EXPECT_TRUE(handle(reply("DF00", kNew, "00"), ip));
    expect_sent({"DF0001", kStatusProbe});
    // The counter jumps from 1 to 3 here, so the next clock answer is number 4, the one that
    // registers. Clearing the identification flag also stops later status reports from probing
    // again.
    EXPECT_EQ(pending_->search.snapshot().search_popytka, 3);
    EXPECT_FALSE(pending_->search.identify_sent());
    EXPECT_THAT(found_, IsEmpty());

    EXPECT_TRUE(handle(answer, ip));
    // The recorder takes found() at the moment of the call, so this shows that the answer and the
    // counter were stored before device_find ran. Registering sends no further message.
    ASSERT_EQ(found_.size(), 1u);
    EXPECT_EQ(found_[0].SearchReply, answer);
    EXPECT_EQ(found_[0].search.search_devicemac, kNew);
    EXPECT_EQ(found_[0].search.search_popytka, 4);
    expect_sent({"DF0001", kStatusProbe});
  }
}

TEST_F(PendingRepliesTest, SearchAnswersThatAskForNothing) {
  struct Case {
    const char* name;
    rsearchdvs search;
    int answers;  // clock answers from kNew
    int popytka_after;
    bool identified;
  };
  rsearchdvs no_client = search_for(kNew, "");
  no_client.search_fromip = "";
  // The first answer alone sends the identification request, so three answers leave one message
  // and a counter of 3, one short of registering. Without a client address the answer is still
  // counted and taken, but the identification flag stays unset.
  const std::vector<Case> cases = {
      {"a search without its client's address sends nothing", no_client, 1, 1, false},
      {"the second and third answers send nothing", search_for(kNew, ""), 3, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pending();
    sent_.clear();
    ASSERT_TRUE(pending_->search.begin(c.search));
    for (int i = 0; i < c.answers; ++i) EXPECT_TRUE(handle(reply("0E00", kNew, "00")));
    EXPECT_EQ(pending_->search.snapshot().search_popytka, c.popytka_after);
    EXPECT_EQ(sent_.size(), c.identified ? 1u : 0u);
    EXPECT_EQ(pending_->search.identify_sent(), c.identified);
  }

  // Without a search no answer and no identification reply counts.
  fresh_pending();
  sent_.clear();
  // The two codes differ when no search runs: the clock answer is handed back with false, while
  // the identification reply is taken and has no effect.
  EXPECT_FALSE(handle(reply("0E00", kNew, "00")));
  EXPECT_TRUE(handle(reply("DF00", kNew, "00")));
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_THAT(found_, IsEmpty());
}

TEST_F(PendingRepliesTest, StatusReportDuringTheIdentification) {
  struct Case {
    const char* name;
    std::string report;
    seconds after;  // since the identification request
    bool held;
    bool reprobed;
  };
  // The limit is inclusive: 39 s only holds the report, 40 s with status 00 probes again. Age
  // alone is not enough, since status 01 at 40 s is just held. A cached controller's report is let
  // through and leaves the search as it was.
  const std::vector<Case> cases = {
      {"within 40 s it is held", reply("0E01", kNew, "00"), 39s, true, false},
      {"with another status it is held", reply("0E01", kNew, "01"), 40s, true, false},
      {"after 40 s with status 00 the search probes again", reply("0E01", kNew, "00"), 40s, true, true},
      {"a known controller's report applies", reply("0E01", kDvs, "00"), 40s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pending();
    sent_.clear();
    ASSERT_TRUE(pending_->search.begin(search_for(kNew, "")));
    // This answer stamps the identification request with now_, and the waiting time of each case
    // is counted from it.
    ASSERT_TRUE(handle(reply("0E00", kNew, "00")));
    ASSERT_THAT(sent_, ElementsAre(Sent{kNew, "DF0001", false}));
    now_ += c.after;
    EXPECT_EQ(hold_report(c.report), c.held);
    if (c.reprobed) {
      EXPECT_THAT(sent_, ElementsAre(Sent{kNew, "DF0001", false}, Sent{kNew, kStatusProbe, false}));
      // The new probe has the same effect as an identification reply: the counter goes to 3 and
      // the flag is cleared, so the next clock answer registers the controller.
      EXPECT_EQ(pending_->search.snapshot().search_popytka, 3);
      EXPECT_FALSE(pending_->search.identify_sent());
    } else {
      EXPECT_EQ(sent_.size(), 1u);
      EXPECT_EQ(pending_->search.snapshot().search_popytka, 1);
    }
  }

  // Once the identification reply came, reports are the search's no more.
  EXPECT_TRUE(handle(reply("DF00", kNew, "00")));
  sent_.clear();
  EXPECT_TRUE(hold_report(reply("0E01", kNew, "00")));  // not cached: never applied
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_EQ(pending_->search.snapshot().search_popytka, 3);
}

TEST_F(PendingRepliesTest, AddGprsMailbox) {
  const std::string report = reply("0E01", kNew, "00", std::string(60, '1'));
  // The slot is a single string whose content is its state: the id while the identification is
  // awaited, "ok" once it came, the id twice while the report is awaited, and finally the report
  // packet itself.
  pending_->gprs_reply.arm(kNew);

  // The identification reply of another controller is not awaited.
  EXPECT_TRUE(handle(reply("DF00", kOther, "00")));
  EXPECT_EQ(pending_->gprs_reply.value(), kNew);
  EXPECT_TRUE(handle(reply("DF00", kNew, "00")));
  EXPECT_EQ(pending_->gprs_reply.value(), "ok");

  // The waiting request expects the report next.
  EXPECT_EQ(pending_->gprs_reply.poll(kNew).state, GprsReplySlot::Wait::Pending);
  // It is the poll that moves the slot from "ok" to the doubled id. The report is offered only
  // after it, and it then replaces this value.
  EXPECT_EQ(pending_->gprs_reply.value(), std::string(kNew) + kNew);
  EXPECT_FALSE(hold_report(reply("0E01", kDvs, "00")));  // a known controller's applies
  EXPECT_EQ(pending_->gprs_reply.value(), std::string(kNew) + kNew);
  EXPECT_TRUE(hold_report(report));
  EXPECT_EQ(pending_->gprs_reply.value(), report);

  const auto got = pending_->gprs_reply.poll(kNew);
  EXPECT_EQ(got.state, GprsReplySlot::Wait::Announced);
  EXPECT_EQ(got.packet, report);
}

// ---------------------------------------------------------------- set status, firmware

TEST_F(PendingRepliesTest, SetStatusConfirmationRemovesEveryEntryOfTheController) {
  // kDvs is added twice around kOther, so a removal that stopped at the first match would leave an
  // entry behind.
  pending_->set_status.add(kDvs);
  pending_->set_status.add(kOther);
  pending_->set_status.add(kDvs);

  EXPECT_TRUE(handle(reply("1B00", kDvs, "00")));
  // Status 00 is a refusal and keeps the entries; only F0 clears them.
  EXPECT_TRUE(pending_->set_status.contains(kDvs));
  EXPECT_TRUE(handle(reply("1B00", kDvs, "F0")));
  EXPECT_FALSE(pending_->set_status.contains(kDvs));
  EXPECT_TRUE(pending_->set_status.contains(kOther));
}

TEST_F(PendingRepliesTest, FirmwareAcknowledgementsComeOnlyFromTheControllerBeingUpdated) {
  struct Case {
    const char* name;
    std::optional<std::string> upload;  // the controller being written, none: no upload runs
    std::string packet;
    int32_t after;  // FirmwareAck, 1 before
  };
  // F0 sets the state to 0 for a block or a finish, and any other status sets it to 2. A restart
  // has its own value, -1, and a refused one leaves the state at 1. Every foreign reply, and every
  // reply while no upload runs, has to leave the 1 untouched, or one controller could confirm a
  // block written to another.
  const std::vector<Case> cases = {
      {"block accepted", kDvs, reply("A500", kDvs, "F0"), 0},
      {"block refused", kDvs, reply("A500", kDvs, "00"), 2},
      {"finish accepted", kDvs, reply("BF00", kDvs, "F0"), 0},
      {"finish refused", kDvs, reply("BF00", kDvs, "01"), 2},
      {"block error raises the state", kDvs, reply("AD00", kDvs, "00"), 2},
      {"restart accepted", kDvs, reply("DC00", kDvs, "F0"), -1},
      {"restart refused", kDvs, reply("DC00", kDvs, "00"), 1},
      {"BE changes nothing", kDvs, reply("BE00", kDvs, "F0"), 1},
      {"DA changes nothing", kDvs, reply("DA00", kDvs, "F0"), 1},
      {"a block acknowledgement of another controller", kDvs, reply("A500", kOther, "F0"), 1},
      {"a finish acknowledgement of another controller", kDvs, reply("BF00", kOther, "F0"), 1},
      {"a block error of another controller", kDvs, reply("AD00", kOther, "00"), 1},
      {"a restart of another controller", kDvs, reply("DC00", kNew, "F0"), 1},
      {"an acknowledgement while no upload runs", std::nullopt, reply("A500", kDvs, "F0"), 1},
      {"a restart while no upload runs", std::nullopt, reply("DC00", kDvs, "F0"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pending();
    if (c.upload) {
      ASSERT_TRUE(pending_->firmware.begin(*c.upload));
    }
    // Set after the upload has begun, so that the state under test is the one of a block that was
    // sent and waits for its answer.
    pending_->firmware.set_ack(FirmwareState::kAckWaiting);
    handle(c.packet);
    EXPECT_EQ(pending_->firmware.ack(), c.after);
  }

  // After the upload ended its controller's replies count no more.
  fresh_pending();
  ASSERT_TRUE(pending_->firmware.begin(kDvs));
  // Finishing takes away the controller whose replies count, so the F0 below is taken by handle
  // but leaves the waiting state alone.
  pending_->firmware.finish("");
  pending_->firmware.set_ack(FirmwareState::kAckWaiting);
  EXPECT_TRUE(handle(reply("A500", kDvs, "F0")));
  EXPECT_EQ(pending_->firmware.ack(), FirmwareState::kAckWaiting);
}

// ---------------------------------------------------------------- packets the handlings drop

// A copy of `text` in a buffer of exactly its size, so that a read past its
// end is caught.
class ExactBuffer {
 public:
  // A plain substr of the packet would leave the remaining characters right behind the view, where
  // a read too far goes unnoticed. The copy has no terminator either. Views must not outlive the
  // buffer, and an empty text gives an empty array.
  explicit ExactBuffer(std::string_view text) : data_(new char[text.size()]), size_(text.size()) {
    text.copy(data_.get(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

TEST_F(PendingRepliesTest, ShortPacketsAndUnknownControllersChangeNothing) {
  const std::string guid = new_task("progress", "0B2B");
  const std::string fw_guid = new_task();
  const std::string find = tasks_.new_task(1);
  // Arms nearly every kind of request for kDvs at once, so that a cut packet accepted by mistake
  // has something to change. It is a lambda without a result because the ASSERT macros return from
  // the function they are in.
  auto arm = [&] {
    pending_->set_dvs.start({kDvs, guid, now_ + PendingSetDvs::kLifetime, "2B00AA|"}, "1.2.3.4");
    pending_->get_dvs_fw.start({kDvs, fw_guid});
    pending_->clear_reenter.add({kDvs, fw_guid, now_});
    pending_->set_status.add(kDvs);
    ASSERT_TRUE(pending_->firmware.begin(kDvs));
    pending_->firmware.set_ack(FirmwareState::kAckWaiting);
    ASSERT_TRUE(pending_->broadcasts.begin(BroadcastKind::Find, find));
  };
  arm();
  // Looks at one visible effect for each armed request: the message sent, the task text, the list
  // entry, the acknowledgement, the version and the address.
  auto unchanged = [&] {
    EXPECT_THAT(sent_, IsEmpty());
    EXPECT_EQ(task(guid).params, "0B2B");
    EXPECT_FALSE(task(fw_guid).complete);
    EXPECT_EQ(task(find).result, "");
    EXPECT_EQ(pending_->clear_reenter.entries().size(), 1u);
    EXPECT_TRUE(pending_->set_status.contains(kDvs));
    EXPECT_EQ(pending_->firmware.ack(), FirmwareState::kAckWaiting);
    EXPECT_EQ(dvs(kDvs).fwv, "");
    EXPECT_EQ(dvs(kDvs).ip_lb7, "10.0.0.6");
  };

  // Every reply cut short of its status byte (or its sender, or the fields
  // of its version) is dropped, whatever its length.
  const std::vector<std::string> full = {
      reply("0B00", kDvs, "F0"), reply("4500", kDvs, "F0"), reply("1B00", kDvs, "F0"),
      reply("A500", kDvs, "F0"), reply("BF00", kDvs, "F0"), reply("DC00", kDvs, "F0"),
      reply("3B00", kDvs, "F0"), reply("FD01", kDvs, "00"), reply("DF00", kDvs, "00"),
      reply("0E00", kDvs, "00"), reply("0E01", kDvs, "00"), version_reply(kDvs, 0x42, "1203040000000000AABBCCDD"),
  };
  for (const auto& packet : full) {
    SCOPED_TRACE(packet);
    // A broadcast or identification reply needs its sender id, a version
    // reply its flash fields at 35-42, the others their status byte; a
    // status report goes only to hold_report, which holds one that names no
    // sender.
    const std::string code = packet.substr(6, 4);
    // 22 characters reach the end of the id, 24 the end of the status byte and 42 the end of the
    // flash field. Every shorter length is tried, also odd ones that split a byte and those under
    // 10 that cut the command itself.
    const size_t needed = code == "FD01" || code == "DF00" || code.starts_with("0E") ? 22 : code == "BB00" ? 42 : 24;
    for (size_t n = 0; n < needed; ++n) {
      const ExactBuffer cut(std::string_view(packet).substr(0, n));
      if (code == "0E01") {
        EXPECT_TRUE(hold_report(cut.view())) << n;
      } else {
        EXPECT_FALSE(handle(cut.view())) << n;
      }
    }
  }
  unchanged();

  // The codes for known controllers only, from a controller not in the cache.
  cache_.erase(kDvs);
  for (const auto& code : {"0B00", "2B00", "4500", "1B00", "A500", "AD00", "BF00", "BB00", "3B00"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(handle(reply(code, kDvs, "F0", "1203")));
  }
  EXPECT_FALSE(pending_->set_dvs.record().params.empty());
  EXPECT_EQ(pending_->firmware.ack(), FirmwareState::kAckWaiting);
  EXPECT_TRUE(pending_->set_status.contains(kDvs));
  EXPECT_FALSE(task(fw_guid).complete);
}

// ---------------------------------------------------------------- the records themselves

TEST(PendingRecords, RequestsReplaceOrRefuseWhatIsPending) {
  const SteadyTime t0 = SteadyTime{} + 1000h;

  // clearreenter twice for one controller within a minute leaves the second;
  // a request drops entries 61 s old.
  ClearReenterList list;
  list.add({"A", "a1", t0});
  list.add({"B", "b1", t0 + 1s});
  list.add({"A", "a2", t0 + 30s});
  // The second request of A removes "a1" by moving the last entry, "b1", into its place, and is
  // then appended itself, which gives "b1", "a2".
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(list.entries()[0].guid, "b1");
  EXPECT_EQ(list.entries()[1].guid, "a2");
  // At t0 + 62 s the entry "b1" is 61 s old and is dropped, while "a2" is 32 s old and stays.
  list.add({"C", "c1", t0 + 62s});
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(list.entries()[0].guid, "a2");  // the last moved into the removed one's place
  EXPECT_EQ(list.entries()[1].guid, "c1");

  // One collection of each kind at a time.
  BroadcastTasks broadcasts;
  EXPECT_TRUE(broadcasts.begin(BroadcastKind::Find, "f1"));
  // A second request of the same kind is refused and does not disturb the first: end still returns
  // "f1". Change has a slot of its own and can begin meanwhile.
  EXPECT_FALSE(broadcasts.begin(BroadcastKind::Find, "f2"));
  EXPECT_TRUE(broadcasts.begin(BroadcastKind::Change, "c1"));
  EXPECT_EQ(broadcasts.end(BroadcastKind::Find), "f1");
  EXPECT_EQ(broadcasts.current(BroadcastKind::Find), "");
  EXPECT_TRUE(broadcasts.begin(BroadcastKind::Find, "f3"));

  // One search at a time; abort keeps its task without a result, the timer
  // takes it, device_find finishes it.
  SearchState search;
  rsearchdvs s = search_for("X", "t1");
  // Leftover values that begin has to reset, since the registering depends on a counter that
  // starts at 0.
  s.search_popytka = 7;
  s.search_result = "stale";
  EXPECT_TRUE(search.begin(s));
  EXPECT_EQ(search.snapshot().search_popytka, 0);
  EXPECT_EQ(search.snapshot().search_result, "");
  EXPECT_FALSE(search.begin(search_for("Y", "t2")));
  EXPECT_EQ(search.snapshot().search_devicemac, "X");
  // The ways out differ in what they leave: abort clears the running flag and keeps the task id,
  // time_out hands the id back and empties the record, finish writes "done" and drops the id.
  // After each of them a new search can begin.
  search.abort();
  EXPECT_FALSE(search.snapshot().search_device);
  EXPECT_EQ(search.snapshot().search_task, "t1");
  EXPECT_TRUE(search.begin(search_for("Y", "t2")));
  EXPECT_EQ(search.time_out(), "t2");
  EXPECT_EQ(search.snapshot(), rsearchdvs{});
  EXPECT_TRUE(search.begin(search_for("Z", "t3")));
  search.finish();
  EXPECT_FALSE(search.snapshot().search_device);
  EXPECT_EQ(search.snapshot().search_result, "done");
  EXPECT_EQ(search.snapshot().search_task, "");

  // A stale identification flag does not outlive its search.
  EXPECT_TRUE(search.begin(search_for("Z", "")));
  ASSERT_TRUE(search.count_clock_answer("Z", ""));
  search.mark_identify_sent(t0);
  search.abort();
  EXPECT_TRUE(search.begin(search_for("Z", "")));
  EXPECT_FALSE(search.identify_sent());
  // An hour is far past the 40 s limit and the status is 00, so a flag left over from the aborted
  // search would cause a probe here instead of NotSearched.
  EXPECT_EQ(search.status_report("Z", "00", t0 + 1h).fate, SearchState::ReportFate::NotSearched);

  // One firmware upload at a time.
  FirmwareState fw;
  EXPECT_TRUE(fw.begin("D1"));
  EXPECT_FALSE(fw.begin("D2"));
  fw.set_progress(40);
  fw.finish("failed");
  // When the upload finishes, the id moves from the second field to the third, and progress and
  // message stay readable until the next begin clears them.
  EXPECT_EQ(fw.snapshot(), (FirmwareState::Snapshot{false, "", "D1", 40, "failed", 0}));
  EXPECT_TRUE(fw.begin("D2"));
  EXPECT_EQ(fw.snapshot(), (FirmwareState::Snapshot{true, "D2", "", 0, "", 0}));

  // A failed GPRS write ends the wait.
  GprsReplySlot slot;
  slot.arm("X");
  EXPECT_EQ(slot.poll("X").state, GprsReplySlot::Wait::Pending);
  slot.fail();
  EXPECT_EQ(slot.poll("X").state, GprsReplySlot::Wait::Failed);
}

// ---------------------------------------------------------------- concurrency

// The JSON requests and timers write the records while the dispatcher reads
// and updates them; run under ThreadSanitizer this shows the locking.
TEST_F(PendingRepliesTest, RequestsAndDispatcherShareTheRecords) {
  // The added thread uses only the records, through pending_. The fixture's recorders have no lock
  // and are filled from the test's own thread through handle, so a race found here points at the
  // records.
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  const std::string guid = new_task("progress", "0B2B");
  std::thread api([&] {
    // Each round starts one second later than the last, so the records keep changing. The thread
    // derives this time itself and does not read now_.
    for (int i = 0; !done; i = ++rounds) {
      const SteadyTime t = SteadyTime{} + 1000h + seconds(i);
      pending_->set_dvs.start({kDvs, guid, t + 20s, "2B00AA|"}, "10.1.1.1");
      pending_->get_dvs_fw.start({kDvs, guid});
      pending_->clear_reenter.add({kDvs, guid, t});
      pending_->broadcasts.begin(BroadcastKind::Find, guid);
      pending_->broadcasts.end(BroadcastKind::Find);
      pending_->search.begin(search_for(kNew, guid));
      pending_->search.time_out();
      pending_->gprs_reply.arm(kNew);
      pending_->gprs_reply.poll(kNew);
      pending_->set_status.add(kDvs);
      pending_->firmware.begin(kDvs);
      pending_->firmware.set_ack(1);
      pending_->firmware.finish("");
    }
  });
  const std::vector<std::string> packets = {
      reply("0B00", kDvs, "F0"), reply("2B00", kDvs, "00"), version_reply(kDvs, 0x10, "1203"),
      reply("4500", kDvs, "F0"), reply("FD01", kDvs, "00"), reply("0E00", kNew, "00"),
      reply("DF00", kNew, "00"), reply("1B00", kDvs, "F0"), reply("A500", kDvs, "F0"),
      reply("AD00", kDvs, "00"), reply("0E01", kNew, "00", std::string(60, '0')),
  };
  while (rounds == 0) std::this_thread::yield();
  // Starts once the other thread has finished a full round. The results are ignored because they
  // depend on which thread comes first; only the absence of races and deadlocks counts.
  for (int round = 0; round < 200; ++round) {
    for (const auto& p : packets) {
      if (p.substr(6, 4) == "0E01") {
        hold_report(p);
      } else {
        handle(p);
      }
    }
  }
  // Has to come before the join, since the other thread loops until it sees the flag.
  done = true;
  api.join();
  EXPECT_GT(rounds, 1);
}

// ---------------------------------------------------------------- the probe of a search by address

// The dispatcher's own UDP client is a Sender of its own: the probe reaches
// the controller at the searched address and port, framed, and is traced.
TEST(PendingRepliesProbe, SearchByAddressProbesTheAddressDirectly) {
  TempDir dir;
  Logs logs(dir.path(), false, true);
  DeviceCache cache;
  GatewayDvsList gateway_dvs;
  GsmClients gsm;
  GatewayClients gateways;
  // With encryption off the controller receives the frame in plain form, so its bytes can be
  // compared directly.
  const std::atomic<bool> encryption_on{false};
  const PacketKey machinekey{};
  Sender own(SendPaths{cache, gateway_dvs, gsm, gateways, nullptr}, CipherSetting{encryption_on, machinekey}, logs, 1s);
  testing::FakeController controller("127.0.0.7");

  TaskRegistry tasks;
  PendingOperations pending;
  ThreadConnection db;
  JournalDb conn{db};
  // send_to_dvs, device_find and clock stay empty because the first answer to a search by address
  // needs none of them: the request goes out through send_probe, registering comes only with the
  // fourth answer, and DF0001 carries no time.
  PendingReplies replies(PendingReplyDeps{
      .pending = pending,
      .cache = cache,
      .tasks = tasks,
      .logs = logs,
      .send_to_dvs = {},
      .send_probe = [&](std::string_view ip, uint16_t port,
                        std::string_view payload) { own.send_udp_packet(ip, payload, port, false); },
      .device_find = {},
      .pause = [](milliseconds) {},
      .now = steady_clock::now,
      .wall = system_clock::now,
      .clock = {},
  });

  rsearchdvs s = search_for(controller.ip(), tasks.new_task(0));
  s.search_deviceip = controller.ip();
  s.search_deviceport = controller.port();
  ASSERT_TRUE(pending.search.begin(s));

  EXPECT_TRUE(replies.handle(reply("0E00", kNew, "00"), controller.ip(), false, conn));
  // 23 0007 DF0001 and the checksum that brings the sum to 0.
  EXPECT_EQ(controller.receive(), "230007DF0001F6");

  std::ifstream in(dir.path() / "network.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_THAT(log.str(), HasSubstr("] > [SUP][127.0.0.7][DF] DF0001"));
}

// ---------------------------------------------------------------- FB_WTT confirmations

class WttConfirmations : public testing::WithInstallation<PendingRepliesTest> {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<Attachment>(installation_->main());
    connect_ = [this]() -> std::unique_ptr<Attachment> {
      ++connects_;
      if (broken_) return std::make_unique<Attachment>(broken_->connect());
      return std::make_unique<Attachment>(installation_->main());
    };
  }
  void TearDown() override {
    // db_ belongs to the base fixture and would be destroyed after broken_, a member of this
    // class, so its connection is closed here while the databases still exist.
    db_.drop();
    admin_.reset();
  }

  // The waiting rows: every command of interest for two controllers, and one
  // of another command.
  void reset() {
    admin_->autocommit("DELETE FROM fb_wtt");
    // The numbers are the command codes in decimal: 59 is 3B, 91 is 5B, 171 is AB, and 27 is 1B,
    // the command whose rows no case expects to change. That makes eight rows, all with st 0.
    for (int comm : {59, 91, 171, 27}) {
      for (const char* dev : {kDvs, kOther}) {
        admin_->autocommit("INSERT INTO fb_wtt (comm,dev,st,tm) VALUES (:c,:d,0,CURRENT_TIMESTAMP)",
                           {{"c", int32_t{comm}}, {"d", dev}});
      }
    }
  }

  // "comm dev" of the confirmed rows.
  std::vector<std::string> confirmed() {
    std::vector<std::string> out;
    // Reads over the admin connection in a transaction of its own, so it sees only what the
    // handler has committed.
    Transaction tr(*admin_);
    Statement q(tr, "SELECT comm, dev FROM fb_wtt WHERE st=1 ORDER BY comm, dev");
    for (q.execute(); q.fetch();) out.push_back(std::to_string(q.get_int32(0)) + " " + q.get_text(1));
    tr.commit();
    return out;
  }

  std::string system_log() {
    std::ifstream in(dir_.path() / "system.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<Attachment> admin_;
  std::unique_ptr<testing::TestDb> broken_;  // a database without the table
  int connects_ = 0;
};

TEST_F(WttConfirmations, ConfirmedRowsOfTheController) {
  struct Case {
    const char* name;
    std::string packet;
    std::vector<std::string> confirmed;
  };
  const std::string dvs = kDvs;
  const std::string other = kOther;
  // Each confirmation must mark one row out of eight, which checks both conditions of the update:
  // the right command for another controller and another command for the same controller stay at
  // 0.
  const std::vector<Case> cases = {
      {"3B: mode", reply("3B00", kDvs, "F0"), {"59 " + dvs}},
      {"5B: network parameters", reply("5B00", kDvs, "F0"), {"91 " + dvs}},
      {"AB: GSM parameters", reply("AB00", kOther, "F0"), {"171 " + other}},
      {"a refusal confirms nothing", reply("3B00", kDvs, "00"), {}},
      {"a controller not in the cache", reply("3B00", kNew, "F0"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    handle(c.packet);
    EXPECT_THAT(confirmed(), ElementsAreArray(c.confirmed));
  }
  // The connection opened on the first confirmation stays open.
  EXPECT_EQ(connects_, 1);
  EXPECT_TRUE(db_.connected());
}

TEST_F(WttConfirmations, DatabaseFailureIsLoggedAndTheNextConfirmationConnectsAgain) {
  reset();
  // This database accepts the connection but has no table, so the failure comes with the statement
  // and not with the connect.
  broken_ = std::make_unique<testing::TestDb>();
  // The reply still counts as taken: the database error is logged and does not leave handle. The
  // failed connection is dropped, which is what allows a new one for the next confirmation.
  EXPECT_TRUE(handle(reply("5B00", kDvs, "F0")));
  EXPECT_FALSE(db_.connected());
  EXPECT_THAT(system_log(), HasSubstr("[TUDPMainThread][0x5B]"));
  EXPECT_THAT(system_log(), HasSubstr("FB_WTT"));
  EXPECT_THAT(confirmed(), IsEmpty());

  // Possible only because the handler's connection to this database is already closed. The next
  // connect goes to the installation again, which makes the second opening.
  broken_.reset();
  EXPECT_TRUE(handle(reply("5B00", kDvs, "F0")));
  EXPECT_EQ(connects_, 2);
  EXPECT_THAT(confirmed(), ElementsAre("91 " + std::string(kDvs)));
}

}  // namespace
}  // namespace orvalis
