/*
 * Drives the event distributor against fakes: connections that record what they are sent, a
 * server, a broker and notification rules. Most tests call distribute() and housekeeping()
 * directly on the test's own thread and move a fake steady clock by hand, so delays, heartbeats
 * and log limits are checked without waiting. One test runs the real thread, feeding it through
 * the queue. What clients receive, and every close, lands in one Wire in order, which is how the
 * tests see the sequence across clients.
 */
#include "events/events_queue_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A file that does not exist reads as empty text, so a test can check that a log lacks a line even
// if nothing was ever logged.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long count_of(const std::string& text, std::string_view part) {
  long n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The one id for which deps() answers vor 2; other ids get 0, as an unknown device would. Messages
// expected for this device must therefore be built with 2.
constexpr std::string_view kDvs = "A1B2C3D4E5F6";
constexpr std::string_view kOtherDvs = "112233445566";

// An event frame with an 8-byte key (sub "08" unless said), dated
// 14.05.2024 08:03:09.
std::string frame8(std::string_view dvs = kDvs, std::string_view code = "0204", std::string_view sub = "08") {
  // The defaults give evnh 2, evn 4 and key ABCDEF, which the tests below check as numbers. The
  // checksum is a fixed 5A whatever the fields are, since the parser does not read it.
  return "23" "0020" "00" + std::string(sub) + std::string(dvs) + "0E0518080309" "0000000000ABCDEF" +
         std::string(code) + "00000010" "5A";
}
std::string frame6(std::string_view dvs = kDvs, std::string_view code = "0205") {
  return "23" "001E" "00" "00" + std::string(dvs) + "0E0518080309" "00000000ABCD" + std::string(code) +
         "00000001" "C3";
}
// Dereferences the parse result unchecked, so pass only frames of a format that is kept. The vor
// must be the one deps() returns for the frame's device, or the texts will not match.
std::string message_of(std::string_view frame, uint8_t vor) { return event_message(*parse_event_frame(frame), vor); }

// Everything the fake connections send or close, in order, across clients.
struct Wire {
  // Sends and closes share this record, and an empty text is what marks a close. The queries below
  // sort entries by that alone, so a fake must not record an empty message as a send.
  struct Entry {
    int32_t index;
    std::string text;  // empty for a close
    uint16_t code = 0;
    std::string reason;
    bool abort = false;  // a close that waits for no answer
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Entry> entries;

  // The lock is released before the notification, so that a waiter woken by it can take the mutex
  // at once.
  void add(Entry e) {
    {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(e));
    }
    cv.notify_all();
  }
  std::vector<std::string> texts_to(int32_t index) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.index == index && !e.text.empty()) out.push_back(e.text);
    }
    return out;
  }
  std::vector<int32_t> closed() {
    std::lock_guard lock(mutex);
    std::vector<int32_t> out;
    for (const auto& e : entries) {
      if (e.text.empty()) out.push_back(e.index);
    }
    return out;
  }
  // One index for each message, repeats included, in the order sent across clients. Closes are
  // left out, so a client dropped for not logging in does not disturb the checks on order.
  std::vector<int32_t> receivers() {
    std::lock_guard lock(mutex);
    std::vector<int32_t> out;
    for (const auto& e : entries) {
      if (!e.text.empty()) out.push_back(e.index);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    entries.clear();
  }
  // Waits (on real time, generously) until `index` got `text`.
  bool wait_for_text(int32_t index, const std::string& text) {
    // The predicate is tested before the first wait, so a text that arrived earlier is found too.
    // After 10 seconds without it the result is false.
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] {
      for (const auto& e : entries) {
        if (e.index == index && e.text == text) return true;
      }
      return false;
    });
  }
};

// The two ways a client can fail to take a message: send_text returning false, or throwing. The
// distributor must treat both as a broken client and go on to the next.
enum class SendFault { None, Refuse, Throw };

class FakeConnection final : public WsConnection {
 public:
  FakeConnection(Wire& wire, int32_t index, SendFault fault) : wire_(wire), index_(index), fault_(fault) {}
  int32_t index() const override { return index_; }
  std::string peer_address() const override { return "127.0.0.1"; }
  using WsConnection::send_text;
  // A faulty connection records nothing here, so it appears on the wire only through its close.
  bool send_text(WsText text) override {
    if (fault_ == SendFault::Throw) throw std::runtime_error("socket gone");
    if (fault_ == SendFault::Refuse) return false;
    wire_.add({.index = index_, .text = *text, .code = 0, .reason = {}});
    return true;
  }
  bool send_binary(std::string) override { return false; }
  // Like a real connection, a closed one stays in the table until the
  // server's disconnect handler removes it (remove_closed below).
  void close(uint16_t code, std::string_view reason) noexcept override {
    open_ = false;
    wire_.add({.index = index_, .text = {}, .code = code, .reason = std::string(reason)});
  }
  // Recorded like close() but flagged, which lets a test tell that the distributor did not choose
  // the close that waits for the client's answer.
  void abort(uint16_t code, std::string_view reason) noexcept override {
    open_ = false;
    wire_.add({.index = index_, .text = {}, .code = code, .reason = std::string(reason), .abort = true});
  }
  bool open() const override { return open_; }

 private:
  Wire& wire_;
  const int32_t index_;
  const SendFault fault_;
  // Atomic because the distributor's thread may close the connection while another thread asks
  // whether it is open.
  std::atomic<bool> open_{true};
};

class FakeServer final : public ServiceServer {
 public:
  // The counter belongs to the fixture and is held by reference, so tests can still read it once
  // the distributor and its server are gone.
  explicit FakeServer(bool fail, std::atomic<int>& deactivations) : fail_(fail), deactivations_(deactivations) {}
  void activate() override {
    // Throws before active_ is set, so a failed start leaves the server inactive. deactivate()
    // still counts a call after that.
    if (fail_) throw std::runtime_error("address in use");
    active_ = true;
  }
  void deactivate() noexcept override {
    active_ = false;
    ++deactivations_;
  }
  bool active() const override { return active_; }

 private:
  const bool fail_;
  std::atomic<int>& deactivations_;
  bool active_ = false;
};

// Owns copies of its strings: publish() gets views, which need not stay valid after the call
// returns.
struct Published {
  std::string server;
  std::string dvs;
  uint8_t evnh;
  uint8_t evn;
  uint64_t key;
  std::string message;
};

class FakeBroker final : public BrokerPublisher {
 public:
  void publish(const BrokerSettings& settings, std::string_view dvs, uint8_t evnh, uint8_t evn, uint64_t key,
               std::string_view message) override {
    std::lock_guard lock(mutex);
    // Fails before recording, so published() lists successful calls only. The flag is a plain bool
    // under the mutex; the tests set it between distribute() calls on the same thread.
    if (fail) throw std::runtime_error("broker down");
    calls.push_back({settings.RabbitServer, std::string(dvs), evnh, evn, key, std::string(message)});
  }
  std::vector<Published> published() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<Published> calls;
  bool fail = false;
};

struct Matched {
  std::string frame;
  EventLayout layout;
  std::string dvs;
  std::string eventcode;
};

class FakeRules final : public NotificationService {
 public:
  void ntf_update() override {}
  // Read without the mutex, unlike fail and calls, which is why the flag is atomic.
  bool has_rules() const override { return rules; }
  void match_event(std::string_view eventframe, EventLayout layout, std::string_view dvs,
                   std::string_view eventcode) override {
    std::lock_guard lock(mutex);
    // Throws before the call is recorded, so a frame whose matching fails counts as not matched in
    // the tests.
    if (fail) throw std::runtime_error("rules broken");
    calls.push_back({std::string(eventframe), layout, std::string(dvs), std::string(eventcode)});
  }
  std::vector<Matched> matched() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<Matched> calls;
  std::atomic<bool> rules = true;
  bool fail = false;
};

// The wall time the tests show: 2024-05-14 06:30:15 UTC.
constexpr system_clock::time_point kWall = sys_days(year(2024) / 5 / 14) + 6h + 30min + 15s;

// What the heartbeat shows for a wall time: its local time.
std::string local_text(system_clock::time_point t) {
  // Uses the machine's own time zone, as the heartbeat does, so the expected text is right
  // wherever the tests run.
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

class EventsQueueThreadTest : public ::testing::Test {
 protected:
  // The table's steady clock, moved by the tests; read by the thread too.
  steady_clock::time_point now() const { return kStart + nanoseconds(offset_.load()); }
  // Moves on from the current time, whereas set_time() places the clock at a distance from kStart
  // whatever it showed before.
  void advance(steady_clock::duration d) { offset_ += duration_cast<nanoseconds>(d).count(); }
  void set_time(steady_clock::duration since_start) { offset_ = duration_cast<nanoseconds>(since_start).count(); }

  // Hands out references to fixture members, so a distributor must not outlive the fixture. The
  // lambdas read server_missing_, server_fails_ and broker_server_ when they are called, so a test
  // sets these before start_server() or distribute() needs them.
  EventsQueueDeps deps() {
    return EventsQueueDeps{
        .EventQueue = queue_,
        .clients = clients_,
        .logs = logs_,
        .vor = [](std::string_view dvs) -> uint8_t { return dvs == kDvs ? 2 : 0; },
        .make_server = [this]() -> std::unique_ptr<ServiceServer> {
          if (server_missing_) return nullptr;
          return std::make_unique<FakeServer>(server_fails_, deactivations_);
        },
        .broker_settings =
            [this] {
              BrokerSettings s;
              s.RabbitServer = broker_server_;
              return s;
            },
        .broker = &broker_,
        .notifications = &rules_,
    };
  }

  // A client as the connect handler records it, then its session fields.
  int32_t connect(std::string login, const std::function<void(wsclient&)>& session = {},
                  SendFault fault = SendFault::None) {
    // Numbers rise from 1 in order of connection and are not reused within a test, even after the
    // table is cleared. The order checks depend on that.
    const int32_t index = next_index_++;
    clients_.add(std::make_shared<FakeConnection>(wire_, index, fault));
    clients_.with_client(index, [&](wsclient& c) {
      c.login = std::move(login);
      // Runs after the login is set, so a test can change other fields of the session or override
      // the login itself. An empty login stands for a client that has not logged in.
      if (session) session(c);
    });
    return index;
  }
  // Returns a copy, taken inside the callback. If the callback does not run for that index, the
  // result is a default wsclient rather than an error.
  wsclient client(int32_t index) {
    wsclient out;
    clients_.with_client(index, [&](wsclient& c) { out = c; });
    return out;
  }
  // What the server's disconnect handler does after a close.
  void remove_closed() {
    // closed() returns its own list, so removing clients does not disturb the loop.
    for (int32_t index : wire_.closed()) clients_.remove(index);
  }
  std::string system_log() { return read_file(dir_.path() / "system.log"); }

  static constexpr steady_clock::time_point kStart{steady_clock::duration(1'000'000'000'000)};

  // Members are built in the order declared: the directory must exist before logs_ opens its path,
  // and offset_ must be set before clients_ may ask for the time. Keep this order when adding
  // members.
  TempDir dir_;
  Logs logs_{dir_.path(), true, false, [] { return kWall; }};
  std::atomic<int64_t> offset_{0};
  // Only the steady clock moves; the wall clock stays at kWall. Timeouts can pass while the time
  // shown in a heartbeat remains the same text.
  WsClients clients_{WsClock{.steady = [this] { return now(); }, .wall = [] { return kWall; }}};
  StringList queue_;
  Wire wire_;
  FakeBroker broker_;
  FakeRules rules_;
  std::string broker_server_ = "broker.local";
  bool server_missing_ = false;
  bool server_fails_ = false;
  std::atomic<int> deactivations_{0};
  int32_t next_index_ = 1;
};

TEST_F(EventsQueueThreadTest, AnEventGoesToTheClientsTheBrokerAndTheRules) {
  EventDistributor d(deps());
  d.start_server();
  const int32_t op = connect("op");
  const int32_t stranger = connect("");
  // Separates the time of the event from the time of connection; otherwise the lastpacket check
  // below would hold even if distribute() left it alone.
  advance(5s);

  const std::string frame = frame8();
  d.distribute(frame);

  const std::string message = message_of(frame, 2);
  EXPECT_THAT(wire_.texts_to(op), ElementsAre(message));
  EXPECT_THAT(wire_.texts_to(stranger), IsEmpty());
  EXPECT_EQ(client(op).lastpacket, now());
  const auto published = broker_.published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].server, "broker.local");
  EXPECT_EQ(published[0].dvs, kDvs);
  EXPECT_EQ(published[0].evnh, 2);
  EXPECT_EQ(published[0].evn, 4);
  EXPECT_EQ(published[0].key, 0xABCDEFu);
  EXPECT_EQ(published[0].message, message);
  const auto matched = rules_.matched();
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].frame, frame);
  EXPECT_EQ(matched[0].layout, EventLayout::Key8);
  EXPECT_EQ(matched[0].dvs, kDvs);
  EXPECT_EQ(matched[0].eventcode, "0204");
}

// Push and publish go together, while matching is decided separately: DD is sent to clients and
// the broker but not to the rules. F8 and 8F go nowhere and leave no line in the log.
TEST_F(EventsQueueThreadTest, TheKeyFormatDecidesWhatHappens) {
  struct Case {
    std::string frame;
    bool distributed;  // pushed and published
    bool matched;
    EventLayout layout;
  };
  const Case cases[] = {
      {frame8(kDvs, "0204", "08"), true, true, EventLayout::Key8},
      {frame8(kDvs, "0204", "DD"), true, false, EventLayout::Key8},
      {frame6(), true, true, EventLayout::Key6},
      {frame8(kDvs, "0204", "F8"), false, false, EventLayout::Key8},
      {frame8(kDvs, "0204", "8F"), false, false, EventLayout::Key8},
  };
  EventDistributor d(deps());
  d.start_server();
  const int32_t op = connect("op");
  for (const auto& c : cases) {
    wire_.clear();
    broker_.calls.clear();
    rules_.calls.clear();
    d.distribute(c.frame);
    EXPECT_EQ(wire_.texts_to(op).size(), c.distributed ? 1u : 0u) << c.frame;
    EXPECT_EQ(broker_.published().size(), c.distributed ? 1u : 0u) << c.frame;
    const auto matched = rules_.matched();
    ASSERT_EQ(matched.size(), c.matched ? 1u : 0u) << c.frame;
    if (c.matched) {
      EXPECT_EQ(matched[0].layout, c.layout) << c.frame;
    }
  }
  // Dropped formats are not failures.
  EXPECT_THAT(system_log(), Not(HasSubstr("dropped")));
}

TEST_F(EventsQueueThreadTest, NoBrokerAddressOrNoRulesMeansNothingIsPublishedOrMatched) {
  broker_server_ = "";
  rules_.rules = false;
  EventDistributor d(deps());
  d.start_server();
  const int32_t op = connect("op");
  d.distribute(frame8());
  EXPECT_EQ(wire_.texts_to(op).size(), 1u);
  EXPECT_THAT(broker_.published(), IsEmpty());
  EXPECT_THAT(rules_.matched(), IsEmpty());

  // Without a publisher or rules at all.
  auto bare = deps();
  bare.broker = nullptr;
  bare.notifications = nullptr;
  // An empty function would throw if called, so this also shows that the settings are not asked
  // for when there is no publisher.
  bare.broker_settings = {};
  EventDistributor d2(bare);
  d2.start_server();
  d2.distribute(frame8());
  // Two, because both distributors work on the same table and the client already had the first
  // one's event.
  EXPECT_EQ(wire_.texts_to(op).size(), 2u);
}

TEST_F(EventsQueueThreadTest, WithoutTheServerEventsAreStillPublishedAndMatched) {
  struct Case {
    const char* name;
    bool no_factory;
    bool missing;
    bool fails;
  };
  const Case cases[] = {
      {"no factory", true, false, false},
      {"factory makes nothing", false, true, false},
      {"activation fails", false, false, true},
  };
  for (const auto& c : cases) {
    server_missing_ = c.missing;
    server_fails_ = c.fails;
    auto dd = deps();
    if (c.no_factory) dd.make_server = {};
    EventDistributor d(dd);
    d.start_server();
    EXPECT_FALSE(clients_.WsServerRunning()) << c.name;
    // The log is not cleared between cases, so the number of error lines must equal the case's
    // position: 1, 2, then 3. That proves each failed start writes exactly one.
    EXPECT_EQ(count_of(system_log(), "ОШИБКА: Cервер событий (порт: 7712) не запущен."), &c - cases + 1)
        << c.name;

    broker_.calls.clear();
    rules_.calls.clear();
    d.distribute(frame8());
    EXPECT_EQ(broker_.published().size(), 1u) << c.name;
    EXPECT_EQ(rules_.matched().size(), 1u) << c.name;
    d.finish();
  }
}

TEST_F(EventsQueueThreadTest, TheStartLineNamesThePortWithALatinC) {
  EventDistributor d(deps());
  d.start_server();
  EXPECT_TRUE(clients_.WsServerRunning());
  const std::string log = system_log();
  const std::string line = "Cервер событий (порт: 7712) запущен.";
  // Guards the literal itself. A Cyrillic letter of the same look takes two bytes in UTF-8, and
  // its first byte would not equal this character.
  ASSERT_EQ(line[0], 'C');
  EXPECT_THAT(log, HasSubstr(line));
  EXPECT_THAT(log, Not(HasSubstr("ОШИБКА")));
}

TEST_F(EventsQueueThreadTest, FiltersChooseTheClients) {
  struct Case {
    std::string indvs, outdvs, inevn, outevn;
    std::string_view dvs;
    std::string_view code;
    bool gets;
  };
  const std::string one = std::string(kDvs);
  const std::string both = std::string(kDvs) + "," + std::string(kOtherDvs);
  // An empty list sets no limit, and a client gets an event only if all four lists allow it. In
  // the last case "00020004" contains "0200" from its third digit, so that code passes although
  // nobody listed it.
  const Case cases[] = {
      {"", "", "", "", kDvs, "0204", true},
      // One device, eventcodes 0002 and 0004 only.
      {one, "", "0002,0004", "", kDvs, "0002", true},
      {one, "", "0002,0004", "", kDvs, "0004", true},
      {one, "", "0002,0004", "", kDvs, "0005", false},
      {one, "", "0002,0004", "", kOtherDvs, "0002", false},
      {both, "", "", "", kOtherDvs, "0204", true},
      // An excluded device and an included eventcode: both apply.
      {"", one, "0002", "", kOtherDvs, "0002", true},
      {"", one, "0002", "", kDvs, "0002", false},
      {"", one, "0002", "", kOtherDvs, "0004", false},
      {"", "", "", "0204", kDvs, "0204", false},
      {"", "", "", "0204", kDvs, "0205", true},
      // The lists are tested by substring: codes written without separators
      // also match across their boundary.
      {"", "", "00020004", "", kDvs, "0200", true},
  };
  EventDistributor d(deps());
  d.start_server();
  for (const auto& c : cases) {
    clients_.close_all_and_clear();
    // Must follow close_all_and_clear(), since closing the previous case's client writes to the
    // wire as well.
    wire_.clear();
    const int32_t op = connect("op", [&](wsclient& w) {
      w.indvs = c.indvs;
      w.outdvs = c.outdvs;
      w.inevn = c.inevn;
      w.outevn = c.outevn;
    });
    d.distribute(frame8(c.dvs, c.code));
    EXPECT_EQ(wire_.texts_to(op).size(), c.gets ? 1u : 0u)
        << c.indvs << "|" << c.outdvs << "|" << c.inevn << "|" << c.outevn << " " << c.dvs << " " << c.code;
  }
}

TEST_F(EventsQueueThreadTest, ADelayedClientGetsEventsOnlyOnceItsDelayHasPassed) {
  EventDistributor d(deps());
  d.start_server();
  const int32_t late = connect("op", [](wsclient& c) { c.sendeventsdelay = 10; });
  const int32_t prompt = connect("op2");

  set_time(3s);
  d.distribute(frame8());
  set_time(10s - 1ms);
  d.distribute(frame8());
  EXPECT_THAT(wire_.texts_to(late), IsEmpty());
  EXPECT_EQ(client(late).sendeventsdelay, 10);
  EXPECT_EQ(wire_.texts_to(prompt).size(), 2u);

  set_time(10s);
  d.distribute(frame8());
  // One message, not three: events sent during the delay are skipped for this client, not held
  // back for later. Once the delay has passed it is set to 0, so later events go out without a
  // check on time.
  EXPECT_EQ(wire_.texts_to(late).size(), 1u);
  EXPECT_EQ(client(late).sendeventsdelay, 0);
  set_time(11s);
  d.distribute(frame8());
  EXPECT_EQ(wire_.texts_to(late).size(), 2u);
}

TEST_F(EventsQueueThreadTest, HeartbeatsGoToQuietLoggedInClientsLastToFirst) {
  EventDistributor d(deps());
  d.start_server();
  // Left at the default interval, which the checks show to be 60 seconds: nothing at 59, a
  // heartbeat at 60. The others have 0, which turns heartbeats off, no login, and 30 seconds.
  const int32_t a = connect("a");
  const int32_t none = connect("b", [](wsclient& c) { c.hb = 0; });
  const int32_t stranger = connect("");
  const int32_t quick = connect("c", [](wsclient& c) { c.hb = 30; });
  const std::string heartbeat = R"({"type":"heartbeat","version":1,"time":")" + local_text(kWall) + R"("})";

  d.housekeeping();  // the first pass runs at once
  EXPECT_THAT(wire_.receivers(), IsEmpty());

  set_time(59s);
  d.housekeeping();
  // At 59 seconds only the 30-second client is due. It is not due again at 60, one second later,
  // so the next check adds only the other client.
  EXPECT_THAT(wire_.receivers(), ElementsAre(quick));

  set_time(60s);
  d.housekeeping();
  EXPECT_THAT(wire_.receivers(), ElementsAre(quick, a));
  EXPECT_THAT(wire_.texts_to(a), ElementsAre(heartbeat));
  EXPECT_EQ(client(a).lastpacket, now());

  // An event counts as traffic: no heartbeat a minute after the last one.
  set_time(100s);
  d.distribute(frame8());
  // Clears the event's own messages, so what follows shows heartbeats alone. The event reset the
  // interval at 100 seconds: 20 seconds have passed at 120, and the full 60 at 160.
  wire_.clear();
  set_time(120s);
  d.housekeeping();
  EXPECT_THAT(wire_.texts_to(a), IsEmpty());
  set_time(160s);
  d.housekeeping();
  EXPECT_THAT(wire_.texts_to(a), ElementsAre(heartbeat));

  // Both due in the same pass: the last client first.
  wire_.clear();
  set_time(240s);
  d.housekeeping();
  EXPECT_THAT(wire_.receivers(), ElementsAre(quick, a));
  EXPECT_THAT(wire_.texts_to(none), IsEmpty());
  EXPECT_THAT(wire_.texts_to(stranger), IsEmpty());
}

// The grace is more than 20 seconds from connection: clients from second 0 stay at 20 and go at
// 21, the one from second 5 stays at 22 and goes at 26. A logged-in client is left alone.
TEST_F(EventsQueueThreadTest, SilentClientsGoAllAtOncePastTheirGraceWithoutWaitingForAnAnswer) {
  EventDistributor d(deps());
  d.start_server();
  const int32_t first = connect("");
  const int32_t op = connect("op");
  const int32_t second = connect("");
  set_time(5s);
  const int32_t third = connect("");

  set_time(20s);
  d.housekeeping();
  EXPECT_THAT(wire_.closed(), IsEmpty());

  // Both past their grace go in the same pass.
  set_time(21s);
  d.housekeeping();
  d.housekeeping();  // no second pass within the second
  EXPECT_THAT(wire_.closed(), ElementsAre(first, second));

  // Neither answers, so both stay in the table while closing; the sweep
  // does not pick them again, and the next one past its grace goes.
  set_time(22s);
  d.housekeeping();
  EXPECT_THAT(wire_.closed(), ElementsAre(first, second));
  set_time(26s);
  d.housekeeping();
  EXPECT_THAT(wire_.closed(), ElementsAre(first, second, third));
  {
    std::lock_guard lock(wire_.mutex);
    // The logged-in client has not reached its first heartbeat by 26 seconds, so the wire holds
    // closes only and every entry can be checked the same way.
    for (const auto& e : wire_.entries) {
      EXPECT_EQ(e.code, 1000);
      EXPECT_EQ(e.reason, "closing connection");
      EXPECT_TRUE(e.abort);
    }
  }
  remove_closed();
  EXPECT_EQ(clients_.size(), 1u);
  EXPECT_EQ(client(op).login, "op");

  // The thread waits for events until the next pass is due.
  set_time(26s + 400ms);
  // The last pass ran at 26 seconds and the next is due one second later, so 600 ms remain at
  // 26.4. At 27 the wait is zero and the pass is due.
  EXPECT_EQ(d.until_housekeeping(), 600ms);
  set_time(27s);
  EXPECT_EQ(d.until_housekeeping(), 0ms);
}

TEST_F(EventsQueueThreadTest, AFailingClientDoesNotStopThePushToTheOthers) {
  for (SendFault fault : {SendFault::Refuse, SendFault::Throw}) {
    clients_.close_all_and_clear();
    wire_.clear();
    EventDistributor d(deps());
    d.start_server();
    const int32_t before = connect("a");
    const int32_t broken = connect("b", {}, fault);
    const int32_t after = connect("c");

    d.distribute(frame8());
    EXPECT_EQ(wire_.texts_to(before).size(), 1u);
    EXPECT_EQ(wire_.texts_to(after).size(), 1u);
    // The client that failed is closed, though it stays in the table because no disconnect handler
    // runs here.
    EXPECT_THAT(wire_.closed(), ElementsAre(broken));
    EXPECT_EQ(broker_.published().size(), 1u);
    broker_.calls.clear();

    // Heartbeats go on past it too.
    wire_.clear();
    // Two minutes is past the 60-second interval for every client. The broken one is still in the
    // table, so it is tried again and closed a second time, which the check after the clear
    // expects.
    set_time(offset_.load() * 1ns + 120s);
    d.housekeeping();
    EXPECT_EQ(wire_.texts_to(before).size(), 1u);
    EXPECT_EQ(wire_.texts_to(after).size(), 1u);
    EXPECT_THAT(wire_.closed(), ElementsAre(broken));
  }
}

TEST_F(EventsQueueThreadTest, AFrameThatFailsIsLoggedAndTheNextStillGoesOut) {
  struct Case {
    const char* name;
    std::string frame;
    bool broker_fails;
    bool rules_fail;
    bool matched;  // the failing frame still reached the rules
  };
  const std::string bad_date = "23" "0020" "00" "08" "A1B2C3D4E5F6" "200518080309" "0000000000ABCDEF" "0204"
                               "00000010" "5A";
  // Each case uses a different frame, so finding it in the log cannot be due to an earlier line.
  // The broker fails before the rules are asked, yet the rules still get the frame: a failure in
  // one must not keep the event from the other.
  const Case cases[] = {
      {"day 32", bad_date, false, false, false},
      {"short", frame8().substr(0, 40), false, false, false},
      {"broker", frame8(kDvs, "0101"), true, false, true},
      {"rules", frame8(kDvs, "0102"), false, true, false},
  };
  EventDistributor d(deps());
  d.start_server();
  const int32_t op = connect("op");
  for (const auto& c : cases) {
    advance(1s);  // past the last line's second: this one is written
    broker_.fail = c.broker_fails;
    rules_.fail = c.rules_fail;
    rules_.calls.clear();
    d.distribute(c.frame);
    // The faults are lifted before the next frame, which must then reach the client, the broker
    // and the rules as if nothing had happened.
    broker_.fail = false;
    rules_.fail = false;
    EXPECT_THAT(system_log(), HasSubstr(c.frame)) << c.name;
    EXPECT_EQ(rules_.matched().size(), c.matched ? 1u : 0u) << c.name;

    wire_.clear();
    broker_.calls.clear();
    rules_.calls.clear();
    d.distribute(frame8());
    EXPECT_EQ(wire_.texts_to(op).size(), 1u) << c.name;
    EXPECT_EQ(broker_.published().size(), 1u) << c.name;
    EXPECT_EQ(rules_.matched().size(), 1u) << c.name;
  }
}

TEST_F(EventsQueueThreadTest, AFloodOfUnreadableFramesLogsOneShortLineASecond) {
  // A datagram of 60 KB from anywhere on the network whose day is 32.
  const std::string crafted = "23" "EA64" "00" "08" "A1B2C3D4E5F6" "200518080309" + std::string(119'966, 'F');
  const auto lines = [this] { return count_of(system_log(), "event dropped"); };
  EventDistributor d(deps());
  d.start_server();
  // The clock stands still here, so the first frame is logged and the other 49 are only counted.
  for (int i = 0; i < 50; ++i) d.distribute(crafted);
  EXPECT_EQ(lines(), 1);
  EXPECT_THAT(system_log(), HasSubstr("[" + crafted.substr(0, 128) + "... (120000 characters)]"));
  EXPECT_LT(system_log().size(), 1000u);

  // One millisecond short of a second, this frame is counted too, making 50. The next one, at the
  // full second, writes a line and reports those 50.
  advance(999ms);
  d.distribute(crafted);
  EXPECT_EQ(lines(), 1);
  advance(1ms);
  d.distribute(crafted);
  EXPECT_EQ(lines(), 2);
  EXPECT_THAT(system_log(), HasSubstr("(50 more dropped since the last line)"));

  // A controller's frame that fails is shown whole.
  advance(1s);
  // These 64 digits also begin the shortened line above, so only the closing bracket right after
  // them proves that a normal frame is not cut.
  const std::string day32 = crafted.substr(0, 64);
  d.distribute(day32);
  EXPECT_THAT(system_log(), HasSubstr("[" + day32 + "]"));
  EXPECT_LT(system_log().size(), 2000u);
}

TEST_F(EventsQueueThreadTest, TheThreadDistributesUntilStoppedThenClosesEveryone) {
  auto thread = std::make_unique<TEventsQueueThread>(deps());
  const int32_t op = connect("op");
  const int32_t stranger = connect("");
  thread->Start();

  const std::string bad = "23" "0020" "00" "08" "A1B2C3D4E5F6" "0E0018080309" "0000000000ABCDEF" "0204"
                          "00000010" "5A";
  // The bad frame goes in first, with month 0. Once the message for the second one arrives, the
  // thread is known to have got past the failure.
  queue_.push_back(bad);
  queue_.push_back(frame6());
  EXPECT_TRUE(wire_.wait_for_text(op, message_of(frame6(), 2)));

  thread->Terminate();
  ASSERT_TRUE(thread->WaitFor(10s));
  // Read while the thread object still exists, since it is destroyed on the next line and the id
  // is needed for the check of threads.log.
  const pid_t tid = thread->ThreadId();
  thread.reset();

  EXPECT_EQ(clients_.size(), 0u);
  // The fake clock has not moved, so the client without a login is still within its grace; both
  // closes come from the thread's end, not from a sweep.
  EXPECT_THAT(wire_.closed(), ElementsAre(op, stranger));
  EXPECT_EQ(deactivations_.load(), 1);
  EXPECT_TRUE(queue_.empty());
  EXPECT_THAT(system_log(), HasSubstr(bad));
  EXPECT_THAT(system_log(), HasSubstr("Cервер событий (порт: 7712) запущен."));
  EXPECT_THAT(read_file(dir_.path() / "threads.log"),
              HasSubstr("[TEventsQueueThread][" + std::to_string(tid) + "]"));
}

// Ending closes and clears the clients only if the server was running. Here activation failed, so
// the client stays in the table unclosed, yet the server object is still deactivated once.
TEST_F(EventsQueueThreadTest, WithoutAServerTheEndLeavesTheTableAlone) {
  server_fails_ = true;
  EventDistributor d(deps());
  d.start_server();
  connect("op");
  d.finish();
  EXPECT_EQ(clients_.size(), 1u);
  EXPECT_THAT(wire_.closed(), IsEmpty());
  EXPECT_EQ(deactivations_.load(), 1);
}

}  // namespace
}  // namespace orvalis
