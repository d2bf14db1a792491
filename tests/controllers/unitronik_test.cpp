// The Unitronik device: its frames and replies as bytes, and its thread
// against a fake device on a pseudo-terminal, notice listeners on loopback
// and a real database, on virtual time.
#include "controllers/unitronik.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controllers/protocol/packet.h"
#include "controllers/protocol/unitronik.h"
#include "fake_unitronik.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::FakeUnitronik;

std::vector<uint8_t> bytes(const std::string& hex) { return hex_to_bytes(hex); }

// The message followed by its CRC byte, as the device sends it.
std::string framed(const std::string& hex) { return bytes_to_hex(unitronik_frame(hex)); }

// ---------------------------------------------------------------- codec

TEST(UnitronikCodec, CrcCheckValueAndCommandFrames) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc8_maxim(std::span(reinterpret_cast<const uint8_t*>(digits.data()), digits.size())), 0xA1);
  EXPECT_EQ(crc8_maxim({}), 0x00);

  const auto check = [](std::string_view command, const std::string& wire) {
    EXPECT_EQ(bytes_to_hex(unitronik_frame(command)), wire) << command;
  };
  check(UNITRONIK_STATUS, "010002000082");
  check(UNITRONIK_LOG_COUNT, "010002010579");
  check(UNITRONIK_FOLLOW_UP, "0100030001007B");
  check(unitronik_record_command(1), "010004010400016D");
  check(unitronik_record_command(3), "01000401040003D1");
  check(unitronik_record_command(0xFFFF), "0100040104FFFF87");
}

TEST(UnitronikCodec, ReplyVerdicts) {
  const auto check = [](const std::string& reply, const std::string& verdict) {
    EXPECT_EQ(unitronik_verdict(bytes(reply)), verdict) << reply;
  };
  check("", "LENGTH ERROR");
  check("01", "LENGTH ERROR");
  check("0100", "LENGTH ERROR");
  check(framed("0100"), "");
  check(framed("0100020000000000000000000000"), "");
  check("010002000083", "CRC ERROR");
  // Error replies: byte 2 = 3, the code in byte 5.
  check(framed("010003000000"), "");
  check(framed("010003000001"), "CRC ERROR");
  check(framed("010003000002"), "UNKNOWN COMMAND");
  check(framed("010003000003"), "ACCESS ERROR");
  check(framed("010003000007"), "UNKNOWN ERROR [7]");
  check(framed("0100030000FF"), "UNKNOWN ERROR [255]");
  // A code outside an error reply, and an error reply too short for one.
  check(framed("010002000007"), "");
  check(framed("01000300"), "");
}

TEST(UnitronikCodec, StatusRepliesDecideTheNotice) {
  const std::string zero14 = "0000000000000000000000000000";
  const auto check = [](const std::string& reply, UnitronikNotice notice) {
    EXPECT_EQ(unitronik_notice(bytes(reply)), notice) << reply;
  };
  check("", UnitronikNotice::offline);
  check(zero14.substr(2), UnitronikNotice::offline);
  check(zero14, UnitronikNotice::idle);
  check(zero14 + "00", UnitronikNotice::idle);
  check("000000010000000000000000000000", UnitronikNotice::busy);
  check("000000000100000000000000000000", UnitronikNotice::busy);
  check("000000000001000000000000000000", UnitronikNotice::follow_up);
  check("000000010001000000000000000000", UnitronikNotice::busy);
}

TEST(UnitronikCodec, RecordCountAndRecords) {
  EXPECT_EQ(unitronik_record_count(bytes("0100020105012C00")), 0x012C);
  EXPECT_EQ(unitronik_record_count(bytes("0100020105012C")), std::nullopt);
  EXPECT_EQ(unitronik_record_count(bytes("0100020105012C0000")), std::nullopt);

  using namespace std::chrono;
  //                 0 1 2 3 4 5 6 7 8 9 101112 1314 1516 17 18 19
  const auto r = unitronik_record(bytes("01000401040001" "1A0C1F173B3B" "04D2" "162E" "07" "02" "00"));
  ASSERT_TRUE(r.valid);
  EXPECT_FALSE(r.empty);
  EXPECT_EQ(r.record, (UnitronikRecord{.data = DbTimestamp(local_days(2026y / 12 / 31) + 23h + 59min + 59s),
                                       .uid = 1234, .wid = 5678, .evn = 7, .shl = 2}));

  // The halves of 16-bit values above 32767 keep their bits in SMALLINT.
  const auto high = unitronik_record(bytes("01000401040001" "1A0C1F173B3B" "FFFF" "8000" "FF" "FF" "00"));
  EXPECT_EQ(high.record.uid, -1);
  EXPECT_EQ(high.record.wid, -32768);
  EXPECT_EQ(high.record.evn, 255);

  const auto check_date = [](const std::string& date, bool real) {
    const auto rec = unitronik_record(bytes("01000401040001" + date + "00010002030400"));
    ASSERT_TRUE(rec.valid) << date;
    EXPECT_EQ(rec.record.data.has_value(), real) << date;
    EXPECT_FALSE(rec.empty) << date;
  };
  check_date("1A021C000000", true);   // 28 Feb 2026
  check_date("1A021D000000", false);  // 29 Feb 2026
  check_date("1C021D000000", true);   // 29 Feb 2028
  check_date("1A0D01000000", false);  // month 13
  check_date("1A0100000000", false);  // day 0
  check_date("1A0101180000", false);  // hour 24
  check_date("1A01010A3C00", false);  // minute 60
  check_date("1A01010A003C", false);  // second 60
  check_date("000101000000", true);   // 1 Jan 2000

  // Bytes 8-12 zero: an empty record, whatever byte 7 holds.
  EXPECT_TRUE(unitronik_record(bytes("01000401040001" "1A0000000000" "04D2162E070200")).empty);
  EXPECT_FALSE(unitronik_record(bytes("01000401040001" "1A0C1F173B3B" "04D2162E0702")).valid);
}

TEST(UnitronikCodec, ComPortNumbersNameDevices) {
  TempDir dir;
  std::ofstream(dir.path() / "COM3") << "";
  EXPECT_EQ(com_port_device(3, dir.path()), dir.path() / "COM3");
  EXPECT_EQ(com_port_device(4, dir.path()), "/dev/ttyS3");
  EXPECT_EQ(com_port_device(1, dir.path()), "/dev/ttyS0");
}

// ---------------------------------------------------------------- the thread

// Receives the notices on a loopback address; a marker datagram of the
// test's own tells "nothing more came" without waiting out a time.
class NoticeListener {
 public:
  NoticeListener(const char* address, uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = a;
  }
  ~NoticeListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  uint16_t port() const { return ntohs(address_.sin_port); }

  // One datagram, waiting up to `limit`; empty when none came.
  std::string receive(std::chrono::milliseconds limit = 30s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Everything that came before now.
  std::vector<std::string> drain() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::sendto(s, "marker", 6, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    ::close(s);
    std::vector<std::string> out;
    for (std::string d = receive(); d != "marker" && !d.empty(); d = receive()) out.push_back(d);
    return out;
  }

 private:
  int fd_;
  bool bound_ = false;
  sockaddr_in address_{};
};

using Notices = std::vector<std::string>;

class UnitronikThreadTest : public ::testing::Test {
 protected:
  static constexpr int kComPort = 5;

  void SetUp() override {
    fake_.link_as(comdir_.path(), kComPort);
    // Two clients on two addresses, listening on one port.
    for (int attempt = 0; attempt < 20 && !second_; ++attempt) {
      first_.emplace("127.0.0.1", 0);
      second_.emplace("127.0.0.2", first_->port());
      if (!second_->bound()) second_.reset();
    }
    ASSERT_TRUE(second_) << "no port free on both loopback addresses";
  }

  UnitronikDeps deps() {
    UnitronikDeps d;
    d.db.connect = [this]() -> std::unique_ptr<Attachment> {
      if (!installation_) return testing::connect_nowhere();
      return std::make_unique<Attachment>(installation_->main());
    };
    d.db.release = [](std::unique_ptr<Attachment>) {};
    d.db.ThreadLog = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      thread_log_.emplace_back(line);
    };
    d.session_ips = [] { return std::vector<std::string>{"127.0.0.1", "127.0.0.2", "not an address"}; };
    d.comport = kComPort;
    d.comdir = comdir_.path();
    d.notice_port = first_->port();
    d.clock.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_.load())); };
    // Virtual time; a device that answers gets a moment of real time for
    // each step, a silent one none.
    d.clock.sleep = [this](const std::stop_token& stop, std::chrono::milliseconds step) {
      if (!fake_.silent()) std::this_thread::sleep_for(2ms);
      now_ms_ += step.count();
      return !stop.stop_requested();
    };
    return d;
  }

  // The notices of one cycle, as both clients got them.
  Notices run_cycle(TUnitronikThread& thread) {
    thread.cycle(stop_.get_token());
    const Notices one = first_->drain();
    EXPECT_EQ(second_->drain(), one);
    return one;
  }

  void with_database() { installation_.emplace(); }

  testing::TextRows rows() {
    Attachment db = installation_->main();
    return testing::text_rows(db, "SELECT id, data, uid, wid, evn, shl FROM UNITRONIK_LOGS ORDER BY id");
  }

  // A device that reports a status and answers the event log commands from
  // `records` (record number -> the reply's message, CRC added here).
  void device(std::string status, uint16_t count = 0, std::map<int, std::string> records = {}) {
    fake_.on_request([status, count, records](const std::string& request) -> std::optional<std::string> {
      if (request == "010002000082") return framed(status);
      if (request == "010002010579") {
        char n[5];
        std::snprintf(n, sizeof n, "%04X", count);
        return framed("0100020105" + std::string(n));
      }
      if (request.starts_with("0100040104")) {
        const int number = std::stoi(request.substr(10, 4), nullptr, 16);
        if (auto it = records.find(number); it != records.end()) return framed(it->second);
      }
      return std::nullopt;
    });
  }

  FakeUnitronik fake_;
  TempDir comdir_;
  std::optional<NoticeListener> first_, second_;
  std::optional<testing::Installation> installation_;
  std::atomic<int64_t> now_ms_{0};
  std::stop_source stop_;
  std::mutex log_mutex_;
  std::vector<std::string> thread_log_;
};

const std::string kIdle = "0100020000000000000000000000";
const std::string kBusy = "0100020100000000000000000000";
const std::string kStatus = "010002000082";
const std::string kCount = "010002010579";

// A record reply's message: number, date and time, uid, wid, evn, shl.
std::string record(const std::string& fields) { return "0100040104" + fields; }

TEST_F(UnitronikThreadTest, ASilentDeviceIsReportedOfflineAtTheFirstCycleAndEveryFourth) {
  with_database();
  TUnitronikThread thread(deps());
  std::vector<Notices> got;
  for (int cycle = 1; cycle <= 9; ++cycle) got.push_back(run_cycle(thread));

  EXPECT_EQ(got, (std::vector<Notices>{{"u11"}, {}, {}, {}, {"u11"}, {}, {}, {}, {"u11"}}));
  // The first cycle reads where the table ends; the others ask for the count.
  std::vector<std::string> expected{kStatus};
  for (int cycle = 2; cycle <= 9; ++cycle) expected.insert(expected.end(), {kStatus, kCount});
  fake_.wait_requests(expected.size());
  EXPECT_EQ(fake_.requests(), expected);
  EXPECT_EQ(thread.last_record(), 0);
  EXPECT_TRUE(rows().empty());
}

TEST_F(UnitronikThreadTest, TheStatusReplyDecidesTheNotice) {
  struct Case {
    std::string status;  // the message; the CRC byte is added unless `raw`
    bool raw = false;
    std::optional<std::string> follow_up = {};  // the follow-up reply's message
    Notices notices;
  };
  const std::vector<Case> cases = {
      {kIdle, false, {}, {"u22"}},
      {kIdle + "0A0B", false, {}, {"u22"}},
      {kBusy, false, {}, {}},
      {"0100020001000000000000000000", false, {}, {}},
      {"0100020000000000000000000000FF", true, {}, {"u11"}},  // CRC byte wrong
      {"010002000000000000000000", false, {}, {"u11"}},       // 13 bytes with the CRC
      {"0100030000020000000000000000", false, {}, {"u11"}},   // error reply: unknown command
      {"0100020000010000000000000000", false, "0100040001020304", {"u" + framed("0100040001020304")}},
      // A follow-up reply with 3 data bytes is an error reply (code 2 here).
      {"0100020000010000000000000000", false, "01000300010203", {"uu55"}},
      {"0100020000010000000000000000", false, {}, {"uu55"}},
      {"0100020100010000000000000000", false, "0100040001020304", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.on_request([c](const std::string& request) -> std::optional<std::string> {
      if (request == kStatus) return c.raw ? c.status : framed(c.status);
      if (request == "0100030001007B" && c.follow_up) return framed(*c.follow_up);
      return std::nullopt;
    });
    TUnitronikThread thread(deps());
    EXPECT_EQ(run_cycle(thread), c.notices);
  }
}

// A notice goes out when the status changes, or when four cycles have passed
// without one; a status that gives none does not restart the count.
TEST_F(UnitronikThreadTest, NoticesFollowChangesAndRepeatEveryFourCycles) {
  TUnitronikThread thread(deps());
  const std::vector<std::pair<std::string, Notices>> cycles = {
      {kIdle, {"u22"}}, {kIdle, {}}, {kBusy, {}}, {kIdle, {"u22"}}, {kIdle, {}},
      {kIdle, {}},      {kIdle, {}}, {kIdle, {"u22"}}, {kBusy, {}},  {kBusy, {}},
      {kBusy, {}},      {kBusy, {}}, {kBusy, {}},
  };
  int n = 0;
  for (const auto& [status, notices] : cycles) {
    device(status);
    EXPECT_EQ(run_cycle(thread), notices) << "cycle " << ++n;
  }
}

TEST_F(UnitronikThreadTest, ThreeRecordsAreCopiedInThreeCycles) {
  with_database();
  device(kIdle, 3,
         {{1, record("0001" "1A0C1F173B3B" "04D2" "162E" "07" "02")},
          {2, record("0002" "1A0C1F173B3B" "FFFF" "8000" "FF" "00")},
          {3, record("0003" "1A0D1F000000" "0001" "0002" "03" "04")}});
  TUnitronikThread thread(deps());
  for (int cycle = 1; cycle <= 5; ++cycle) run_cycle(thread);

  EXPECT_EQ(fake_.requests(), (std::vector<std::string>{kStatus,                          // r read from the table
                                                        kStatus, kCount, "010004010400016D",  // record 1
                                                        kStatus, kCount, "010004010400028F",  // record 2
                                                        kStatus, kCount, "01000401040003D1",  // record 3
                                                        kStatus, kCount}));
  // Values beyond the SMALLINT columns keep their bits, and a date that is
  // no real moment is stored as none, rather than the record being asked
  // for again and again.
  EXPECT_EQ(rows(), (testing::TextRows{{"1", "2026-12-31 23:59:59", "1234", "5678", "7", "2"},
                                       {"2", "2026-12-31 23:59:59", "-1", "-32768", "255", "0"},
                                       {"3", "<null>", "1", "2", "3", "4"}}));
  EXPECT_EQ(thread.last_record(), 3);
}

// A restart of the service is a new thread: it goes on after the records the
// table holds, so none is stored twice and none is left out.
TEST_F(UnitronikThreadTest, ARestartedThreadGoesOnAfterTheStoredRecords) {
  with_database();
  device(kIdle, 3,
         {{1, record("0001" "1A0C1F173B3B" "0001" "0001" "01" "01")},
          {2, record("0002" "1A0C1F173B3B" "0002" "0002" "02" "02")},
          {3, record("0003" "1A0C1F173B3B" "0003" "0003" "03" "03")}});
  {
    TUnitronikThread before(deps());
    for (int cycle = 1; cycle <= 3; ++cycle) run_cycle(before);
    EXPECT_EQ(before.last_record(), 2);
  }
  TUnitronikThread after(deps());
  for (int cycle = 1; cycle <= 4; ++cycle) run_cycle(after);
  EXPECT_EQ(after.last_record(), 3);
  const std::vector<std::string> asked = fake_.requests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "01000401040003D1"), 1);
  EXPECT_EQ(rows(), (testing::TextRows{{"1", "2026-12-31 23:59:59", "1", "1", "1", "1"},
                                       {"2", "2026-12-31 23:59:59", "2", "2", "2", "2"},
                                       {"3", "2026-12-31 23:59:59", "3", "3", "3", "3"}}));
}

TEST_F(UnitronikThreadTest, EmptyAndUnreadableRecordsAreSkippedOrAskedAgain) {
  with_database();
  {
    Attachment db = installation_->main();
    db.autocommit("INSERT INTO UNITRONIK_LOGS (id) VALUES (4)");
  }
  device(kIdle, 7,
         {{5, record("0005" "1A0000000000" "04D2162E0702")},  // empty
          {6, record("0006" "1A0C1F173B3B" "04D2162E07")}});   // 19 bytes with the CRC
  TUnitronikThread thread(deps());
  for (int cycle = 1; cycle <= 4; ++cycle) run_cycle(thread);
  device(kIdle, 7, {{6, record("0006" "1A0C1F173B3B" "04D2162E0702")}});
  run_cycle(thread);
  device(kIdle, 7);  // record 7 unanswered
  run_cycle(thread);

  const std::vector<std::string> requests = fake_.requests();
  std::vector<std::string> records;
  for (const auto& r : requests) {
    if (r.starts_with("0100040104")) records.push_back(r.substr(10, 4));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"0005", "0006", "0006", "0006", "0007"}));
  EXPECT_EQ(rows(), (testing::TextRows{{"4", "<null>", "<null>", "<null>", "<null>", "<null>"},
                                       {"6", "2026-12-31 23:59:59", "1234", "5678", "7", "2"}}));
  EXPECT_EQ(thread.last_record(), 6);
}

// Ids are SMALLINT: past 32767 the table can hold no record, so the copy
// ends there rather than store a wrong id or ask for a record it cannot keep.
TEST_F(UnitronikThreadTest, TheCopyEndsAtTheLastIdTheTableHolds) {
  with_database();
  {
    Attachment db = installation_->main();
    db.autocommit("INSERT INTO UNITRONIK_LOGS (id) VALUES (32766)");
  }
  device(kIdle, 0xFFFF, {{32767, record("7FFF" "1A0C1F173B3B" "04D2162E0702")}});
  TUnitronikThread thread(deps());
  for (int cycle = 1; cycle <= 4; ++cycle) run_cycle(thread);

  EXPECT_EQ(fake_.requests(), (std::vector<std::string>{kStatus, kStatus, kCount, framed(unitronik_record_command(32767)),
                                                        kStatus, kCount, kStatus, kCount}));
  EXPECT_EQ(thread.last_record(), 32767);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(UnitronikThreadTest, AFailedDatabaseLeavesTheRecordNumberUnknown) {
  device(kIdle, 3, {{1, record("0001" "1A0C1F173B3B" "04D2162E0702")}});
  TUnitronikThread thread(deps());
  for (int cycle = 1; cycle <= 3; ++cycle) run_cycle(thread);
  EXPECT_EQ(fake_.requests(), (std::vector<std::string>{kStatus, kStatus, kStatus}));
  EXPECT_EQ(thread.last_record(), std::nullopt);
}

// A port that cannot be opened is tried again 10 s later; a send that fails
// counts as no reply and has the next cycle open the port anew.
TEST_F(UnitronikThreadTest, APortThatFailsIsOpenedAgainAfterTenSeconds) {
  device(kIdle);
  const auto com = comdir_.path() / ("COM" + std::to_string(kComPort));
  const auto not_a_port = comdir_.path() / "plain-file";
  std::ofstream(not_a_port) << "";
  const auto relink = [&](const std::filesystem::path& to) {
    std::filesystem::remove(com);
    std::filesystem::create_symlink(to, com);
  };
  const std::string slave = std::filesystem::read_symlink(com).string();
  TUnitronikThread thread(deps());

  EXPECT_EQ(run_cycle(thread), Notices{"u22"});
  relink(not_a_port);
  EXPECT_EQ(run_cycle(thread), Notices{"u11"});  // the send fails

  const int64_t before = now_ms_;
  EXPECT_EQ(run_cycle(thread), Notices{});  // the reopen fails: the back-off
  EXPECT_EQ(now_ms_ - before, 10000);
  EXPECT_EQ(fake_.requests().size(), 1u);

  relink(slave);
  EXPECT_EQ(run_cycle(thread), Notices{"u22"});
  EXPECT_EQ(fake_.requests().size(), 2u);

  // The stop ends the back-off at its next step.
  relink(not_a_port);
  int steps = 0;
  UnitronikDeps stopping = deps();
  stopping.clock.sleep = [&](const std::stop_token&, std::chrono::milliseconds) { return ++steps < 3; };
  TUnitronikThread other(std::move(stopping));
  other.cycle(stop_.get_token());
  EXPECT_EQ(steps, 3);
}

// A line that fails during an exchange ends the wait at once; the next
// cycle opens the port anew.
TEST_F(UnitronikThreadTest, ALineErrorEndsTheWaitAtOnce) {
  fake_.on_request([this](const std::string&) -> std::optional<std::string> {
    fake_.unplug();
    return std::nullopt;
  });
  TUnitronikThread thread(deps());
  EXPECT_EQ(run_cycle(thread), Notices{"u11"});
  EXPECT_LT(now_ms_, TUnitronikThread::kReplyWait.count() + TUnitronikThread::kPause.count());

  // The unplugged line's name may go to another terminal: the link goes.
  const auto com = comdir_.path() / ("COM" + std::to_string(kComPort));
  std::filesystem::remove(com);
  std::ofstream(com) << "";
  const int64_t before = now_ms_;
  EXPECT_EQ(run_cycle(thread), Notices{});
  EXPECT_EQ(now_ms_ - before, TUnitronikThread::kReopenWait.count());
}

TEST_F(UnitronikThreadTest, TheThreadRunsUntilToldToStop) {
  with_database();
  device(kIdle, 1, {{1, record("0001" "1A0C1F173B3B" "04D2162E0702")}});
  TUnitronikThread thread(deps());
  thread.Start();
  EXPECT_EQ(first_->receive(), "u22");
  // Status, count and the record, in the second cycle.
  ASSERT_TRUE(fake_.wait_requests(4));
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(30s));
  {
    std::lock_guard lock(log_mutex_);
    EXPECT_EQ(thread_log_, std::vector<std::string>{"[TUnitronikThread][" + std::to_string(thread.ThreadId()) + "]"});
  }
  EXPECT_EQ(fake_.requests().at(3), "010004010400016D");
}

}  // namespace
}  // namespace orvalis
