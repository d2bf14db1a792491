// The discovery and registration of controllers end to end: JSON requests
// from a loopback client, fake controllers on their own loopback addresses,
// the controllers' answers through the packet dispatcher, and the rows in a
// real FB_DVS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/commands.h"
#include "api/json_server.h"
#include "controllers/discovery.h"
#include "controllers/dispatcher.h"
#include "controllers/pending_replies.h"
#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"
#include "core/helpers.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "link_parts.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using testing::TextRows;

// A controller's answer to the clock setting (0E 00): status byte 00, then
// the settings that registration copies: stat 01, vtype 02, vor 03, vbt 04,
// vgk 05, vbk 06, wint 07, (08), vti 09, vto 0A, vtc 0B.
std::string clock_answer(const std::string& id) {
  // Bytes 01 to 0B each hold their own position as value, so a column copied from the wrong offset
  // shows up as a wrong number in found_row(). The frame ends in 8 zero bytes, 16 hex digits.
  return frame_payload("0E00" + id + "00" + "0102030405060708090A0B" + std::string(16, '0'));
}
// The same as a status report (0E 01), as a GPRS controller announces itself.
std::string status_report(const std::string& id) {
  // The same eleven settings bytes sit at the same offset as in clock_answer(), so found_row()
  // describes the row for either packet; the zero tail is 20 bytes here instead of 8.
  return frame_payload("0E01" + id + "00" + "0102030405060708090A0B" + std::string(40, '0'));
}
std::string identify_reply(const std::string& id) { return frame_payload("DF00" + id + "F0"); }
std::string broadcast_reply(const std::string& sub, const std::string& id) {
  return frame_payload("FD" + sub + id + "00");
}

// The columns registration writes, in this order.
constexpr const char* kRowSql =
    "SELECT name,stat,vtype,vor,vbt,vgk,vbk,wint,vti,vto,vtc,ip,remote,nmode,port,vsd,tdf FROM fb_dvs WHERE id=:id";
std::vector<std::string> found_row(const std::string& id, const std::string& ip, int remote, int nmode, int port) {
  return {"dev_" + id, "1", "2", "3", "4", "5", "6", "7", "9", "10", "11", ip, std::to_string(remote),
          std::to_string(nmode), std::to_string(port), "1", "0"};
}

// One process holds both ends. A test sends JSON to server_ over loopback, which starts work in
// discovery_; the controllers' answers are then fed by hand to dispatcher_ and not received from a
// socket. Both sides meet in pending_, tasks_ and the link's cache, which the tests also read
// directly. A test calls start() first, because send() needs the port and the access key that
// start() produces.
class DiscoveryCommands : public testing::WithInstallation<> {
 protected:
  // The installation outlives a single test, so rows left by an earlier one are deleted here; a
  // leftover id would make the next registration of that id fail on its insert.
  void SetUp() override {
    Attachment admin = installation_->main();
    admin.autocommit("DELETE FROM fb_dvs");
    parts_.loop.start();
    link_ = parts_.make_link(1000ms);
  }

  // The order follows who uses whom: the server's commands hold a reference to the discovery, and
  // the dispatcher's reply handlers call its device_find_on_loop(). Both go before the discovery,
  // and the loop stops last because the discovery was built on it.
  void TearDown() override {
    server_.reset();
    dispatcher_.reset();
    discovery_.reset();
    parts_.loop.stop();
  }

  // The discovery, the dispatcher and the API; broadcasts to the whole
  // segment go to `segment` instead (a fake controller's loopback address).
  void start(std::chrono::milliseconds search_limit = 60s, std::string segment = "127.0.0.99",
             uint16_t controller_port = 7715) {
    // The discovery gets the cache, gateway list, sender and send lock of the same link that the
    // dispatcher uses, so an answer handled by one is seen by the other. Pauses are empty
    // functions, which keeps the tests from waiting between probes.
    discovery_ = std::make_unique<Discovery>(DiscoveryDeps{
        .loop = parts_.loop,
        .pending = pending_,
        .cache = link_->cache(),
        .gateways = link_->gateway_dvs(),
        .tasks = tasks_,
        .logs = parts_.logs,
        .SendLock = parts_.SendLock,
        .sender = link_->sender(),
        .cipher = CipherSetting{parts_.encryption, parts_.key},
        .builtin_key_a = std::string(testing::kLinkBuiltinKeyA),
        .make_db1 = [this](std::string_view) -> std::unique_ptr<Attachment> {
          // The flag is read on each call, so a test can take the database away after start(). A
          // null pointer stands for a connection that could not be opened.
          if (db_down_) return nullptr;
          return std::make_unique<Attachment>(installation_->main());
        },
        .send_raw_to_all_adapters =
            [this](std::string_view mac, std::string_view ip_digits, std::string_view framed, uint16_t port) {
              // The raw copies are only recorded, as one line of text each. The lock is shared
              // with the test that reads raw_, since a request may be handled on another thread
              // than the test's own.
              std::lock_guard lock(raw_mutex_);
              raw_.push_back(std::string(mac) + " " + std::string(ip_digits) + " " + std::string(framed) + " " +
                             std::to_string(port));
            },
        .search_limit = search_limit,
        .controller_port = controller_port,
        .whole_segment_address = std::move(segment),
        .pause = [](std::chrono::milliseconds) {},
        .clock = parts_.clock,
    });
    // This part turns dispatched answers into the next step of a search. It works on the same
    // pending_ and tasks_ as the discovery, and looks discovery_ up when device_find is called,
    // not when the lambda is made.
    auto replies = std::make_shared<PendingReplies>(PendingReplyDeps{
        .pending = pending_,
        .cache = link_->cache(),
        .tasks = tasks_,
        .logs = parts_.logs,
        .send_to_dvs = parts_.send_to_dvs(*link_),
        .send_probe =
            [this](std::string_view ip, uint16_t port, std::string_view payload) {
              // The sender is shared by everything that transmits, so a probe holds SendLock for
              // the whole send, the same lock the discovery was given.
              std::lock_guard lock(parts_.SendLock);
              link_->sender().send_udp_packet(ip, payload, port, false);
            },
        .device_find = [this] { discovery_->device_find_on_loop(); },
        .pause = [](std::chrono::milliseconds) {},
        .clock = parts_.clock,
    });
    dispatcher_ = parts_.make_dispatcher(
        *link_, shared_, [] { return std::make_unique<Attachment>(installation_->main()); }, replies);

    // The API's own connections obey db_down_ as the discovery's do. The dispatcher's connection
    // above does not look at it.
    MainDb db{.open = [this]() -> std::unique_ptr<Attachment> {
      if (db_down_) return nullptr;
      return std::make_unique<Attachment>(installation_->main());
    }};
    // Port 0 lets the system choose a free port, so test runs do not collide; send() asks the
    // server for the number actually taken.
    server_ = std::make_unique<JsonApiServer>(
        JsonApiContext{.logs = parts_.logs, .Tasks = tasks_, .sessions = sessions_, .db = db},
        JsonApiEndpoint{.address = "127.0.0.1", .port = 0});
    // The commands are added before activate(), so no request can arrive while the command table
    // is still being filled.
    commands::add_discovery_commands(server_->api(), {.discovery = *discovery_,
                                                      .pending = pending_,
                                                      .cache = link_->cache(),
                                                      .gsm_clients = link_->gsm_clients(),
                                                      .bus = bus_,
                                                      .gprs_wait = 10s});
    server_->activate();
    // The session is opened directly in the registry, without a login request; request() puts its
    // key into each command.
    key_ = sessions_.login({.login = "admin", .ip = "127.0.0.1", .accesstype = 1, .client = "c", .uniqueid = "u"}, {})
               .key;
  }

  std::string request(const std::string& command, const ordered_json& keys) const {
    ordered_json r{{"command", command}, {"accesskey", key_}};
    // Keys written as {} in a case table become a JSON null, not an empty object, and update()
    // throws on null. The check lets such a request go out with only its command and access key.
    if (keys.is_object()) r.update(keys);
    return r.dump();
  }
  // The call waits for the whole response and parses the body as one JSON value. It does not suit
  // a successful addgprs, whose response carries two values one after the other.
  nlohmann::json send(const std::string& command, const ordered_json& keys = ordered_json::object()) {
    return nlohmann::json::parse(
        testing::body_of(testing::exchange(server_->port(), testing::post(request(command, keys)))));
  }
  // A wrong answer marks the test as failed but does not stop it; the empty id returned then leads
  // to "<no task>" in task_result(). Tests also call it without using the id, just to check that a
  // search or collection was accepted.
  static std::string task_of(const nlohmann::json& answer) {
    EXPECT_EQ(answer.value("answer", ""), "task") << answer.dump();
    return answer.contains("params") ? answer["params"][0].get<std::string>() : "";
  }

  // The dispatcher takes the packet and its sender's address as one string split by "|". The call
  // runs on the test's own thread, and several tests check the outcome straight after it without
  // waiting.
  void dispatch(const std::string& packet, const std::string& from = "127.0.0.2") {
    dispatcher_->dispatch(packet + "|" + from);
  }
  // The controller `id` answers the search as a controller does: the clock
  // answer, the identification reply, the clock answer again.
  void answer_search(const std::string& id, const std::string& from) {
    dispatch(clock_answer(id), from);
    dispatch(identify_reply(id), from);
    dispatch(clock_answer(id), from);
  }

  // The row is read through an attachment of its own, apart from the one used to write it. The
  // result is empty when the id has no row.
  TextRows row(const std::string& id) {
    Attachment db = installation_->main();
    return testing::text_rows(db, kRowSql, {{"id", id}});
  }
  // An unknown task gives a text of its own, so it cannot be mistaken for a task whose result is
  // still empty, which is what an aborted search leaves.
  std::string task_result(const std::string& id) const {
    const auto t = tasks_.find(id);
    return t ? t->result : "<no task>";
  }

  testing::LinkParts parts_;
  std::unique_ptr<ControllerLink> link_;
  DispatcherShared shared_;
  // A reference into shared_, so shared_ has to be declared before it. Discovery, reply handlers,
  // dispatcher and commands thus see one and the same search state.
  PendingOperations& pending_ = shared_.pending;
  TaskRegistry tasks_;
  ApiSessions sessions_;
  // Empty by default, in which case getcan answers "0"; the bus test fills it before start()
  // passes it on.
  commands::BusRegistration bus_;
  bool db_down_ = false;
  std::mutex raw_mutex_;
  std::vector<std::string> raw_;  // "mac ip framed port" of each raw copy
  std::unique_ptr<Discovery> discovery_;
  std::unique_ptr<PacketDispatcher> dispatcher_;
  std::unique_ptr<JsonApiServer> server_;
  std::string key_;
};

// ---------------------------------------------------------------- the search

TEST_F(DiscoveryCommands, FoundControllerIsRegisteredCachedAndItsTaskDone) {
  const testing::FakeController fake("127.0.0.5");
  start();
  const std::string fake_port = std::to_string(fake.port());
  struct Case {
    const char* name;
    std::string command;
    ordered_json keys;
    std::string id;
    std::string answers_from;
    std::vector<std::string> row;
  };
  // Each case has an id of its own, as the rows stay between cases. A search by address stores the
  // address and nmode 1; a search by id stores neither, and only search_r sets remote to 1. Port
  // 4000 is kept as given, while 2000 is replaced by the default controller port 7715.
  const std::vector<Case> cases = {
      {"by address at the controller's own port", "search_ip",
       {{"param1", "127.0.0.5"}, {"param2", fake_port}}, "000B3A000001", "127.0.0.5",
       found_row("000B3A000001", "7F000005", 0, 1, fake.port())},
      {"by address at port 4000", "search_ip", {{"param1", "127.0.0.6"}, {"param2", "4000"}}, "000B3A000002",
       "127.0.0.6", found_row("000B3A000002", "7F000006", 0, 1, 4000)},
      {"by address at port 2000: the controllers' port", "search_ip",
       {{"param1", "127.0.0.7"}, {"param2", "2000"}}, "000B3A000003", "127.0.0.7",
       found_row("000B3A000003", "7F000007", 0, 1, 7715)},
      {"by id", "search", {{"param1", "000B3A000004"}}, "000B3A000004", "127.0.0.2",
       found_row("000B3A000004", "", 0, 0, 7715)},
      {"through the gateways", "search_r", {{"param1", "000B3A000005"}}, "000B3A000005", "127.0.0.2",
       found_row("000B3A000005", "", 1, 0, 7715)},
  };
  // What the controller at its own port gets: the cipher command (cipher
  // off, in the form opposite to the setting: enciphered) and the clock; on
  // its answer the identification request, on the reply to that the clock
  // again.
  const std::string probe = frame_payload(status_payload(time_hex(0, parts_.clock), packet_stamp(parts_.clock)));
  // All cases run against one start(), and only one search may run at a time, so each case also
  // proves that the one before it has ended.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = task_of(send(c.command, c.keys));
    EXPECT_TRUE(discovery_->search_timer_enabled());
    // Only the first case has a listening controller whose incoming probes can be checked one by
    // one. The others feed the answers in without looking at what was sent.
    if (c.answers_from == fake.ip()) {
      const auto cipher = fake.receive();
      ASSERT_TRUE(cipher && cipher->starts_with("24"));
      // The frame is deciphered before the comparison, so the test depends on its content and not
      // on the enciphered bytes; the leading 24 is what marks it as enciphered.
      EXPECT_EQ(decipher_packet(*cipher, parts_.key), frame_payload(cipher_key_off_payload()));
      EXPECT_EQ(fake.receive(), probe);
      dispatch(clock_answer(c.id), c.answers_from);
      EXPECT_EQ(fake.receive(), frame_payload("DF0001"));
      dispatch(identify_reply(c.id), c.answers_from);
      EXPECT_EQ(fake.receive(), probe);
      dispatch(clock_answer(c.id), c.answers_from);
    } else {
      answer_search(c.id, c.answers_from);
    }

    EXPECT_EQ(row(c.id), TextRows{c.row});
    EXPECT_EQ(task_result(task), "done");
    EXPECT_TRUE(tasks_.find(task)->complete);
    const auto cached = link_->cache().find(c.id);
    ASSERT_TRUE(cached.has_value());
    // Elements 13 and 14 of the expected row are nmode and port in the order of kRowSql. The cache
    // must agree with the table, because later sending relies on the cached entry.
    EXPECT_EQ(cached->nmode, std::stoi(c.row[13]));
    EXPECT_EQ(cached->port, std::stoi(c.row[14]));
    EXPECT_EQ(cached->gate, c.command == "search_r");
    EXPECT_EQ(link_->gateway_dvs().contains(c.id), c.command == "search_r");
    // The whole search state is compared with a fresh one, so any field left over from the search
    // fails the test. search_remote is copied from the state itself and is therefore not checked
    // here.
    rsearchdvs ended;
    ended.search_result = "done";
    ended.search_remote = pending_.search.snapshot().search_remote;
    EXPECT_EQ(pending_.search.snapshot(), ended);
    EXPECT_FALSE(discovery_->search_timer_enabled());
  }
}

TEST_F(DiscoveryCommands, SearchWithoutItsFourthAnswerTimesOut) {
  // With a limit of 20 ms the search runs out soon after its single answer. Nothing may be
  // registered from that answer alone, although it already carries the id and all the settings.
  start(20ms);
  const std::string task = task_of(send("search", {{"param1", "000B3A000001"}}));
  dispatch(clock_answer("000B3A000001"));
  ASSERT_TRUE(testing::wait_until([&] { return tasks_.find(task)->complete; }));
  EXPECT_EQ(task_result(task), "timeout");
  EXPECT_FALSE(pending_.search.snapshot().search_device);
  EXPECT_FALSE(discovery_->search_timer_enabled());
  EXPECT_TRUE(row("000B3A000001").empty());
}

TEST_F(DiscoveryCommands, DatabaseFailureEndsTheSearchAtOnce) {
  start();
  const std::string id = "000B3A000001";
  struct Case {
    const char* name;
    bool registered_before;  // the insert meets the id
    bool db_down;
    const char* log;
  };
  for (const Case& c : std::vector<Case>{
           {"the id is in FB_DVS already", true, false, "[device_find] DB ERROR: ["},
           {"no connection", false, true, ""},
       }) {
    SCOPED_TRACE(c.name);
    Attachment admin = installation_->main();
    admin.autocommit("DELETE FROM fb_dvs");
    // The row put in beforehand makes registration's insert fail on a duplicate id. The cache must
    // stay without the id in both cases, so an entry is cached only after its row has been
    // written.
    if (c.registered_before) testing::register_dvs(admin, id);
    db_down_ = c.db_down;

    const std::string task = task_of(send("search", {{"param1", id}}));
    answer_search(id, "127.0.0.2");
    // Ended by the fourth answer itself, not by the timer.
    EXPECT_EQ(task_result(task), "error");
    EXPECT_TRUE(tasks_.find(task)->complete);
    EXPECT_FALSE(pending_.search.snapshot().search_device);
    EXPECT_FALSE(discovery_->search_timer_enabled());
    EXPECT_FALSE(link_->cache().contains(id));
    EXPECT_THAT(parts_.log_file("system.log"), HasSubstr(c.log));
  }
}

TEST_F(DiscoveryCommands, OneSearchAtATimeUntilAborted) {
  start();
  const std::string task = task_of(send("search", {{"param1", "000B3A000001"}}));
  const size_t tasks = tasks_.size();
  // Each start command is refused, including the request for a virtual controller, which would
  // search for nothing. The refusal counts as success 1 and carries no params, and neither the
  // number of tasks nor the id being searched for changes.
  for (const auto& [command, keys] : std::vector<std::pair<std::string, ordered_json>>{
           {"search", {{"param1", "000B3A000002"}}},
           {"search_r", {{"param1", "000B3A000002"}}},
           {"search_ip", {{"param1", "127.0.0.5"}}},
           {"search_ip", {{"param1", "255.255.255.255"}}},
       }) {
    const auto answer = send(command, keys);
    EXPECT_EQ(answer.value("success", -1), 1) << command;
    EXPECT_EQ(answer.value("answer", ""), "search in progress") << command;
    EXPECT_FALSE(answer.contains("params"));
  }
  EXPECT_EQ(tasks_.size(), tasks);
  EXPECT_EQ(pending_.search.snapshot().search_devicemac, "000B3A000001");

  // The answer goes first; the search ends right after it.
  EXPECT_EQ(send("searchabort").value("answer", ""), "ok");
  // The abort takes effect after its answer has been sent, so the state has to be waited for;
  // checking it at once could still find the search running.
  ASSERT_TRUE(testing::wait_until([&] { return !pending_.search.snapshot().search_device; }));
  ASSERT_TRUE(testing::wait_until([&] { return !discovery_->search_timer_enabled(); }));
  EXPECT_EQ(task_result(task), "");  // an aborted search's task keeps what it had
  task_of(send("search", {{"param1", "000B3A000002"}}));
}

// ---------------------------------------------------------------- registration

TEST_F(DiscoveryCommands, DeviceAddTakesIpModeUnlessTheControllerIsOnABus) {
  start();
  // The prefix 00CA marks a controller on a bus and gives nmode 0; the other id gets nmode 1.
  // device_add() is given only a packet, so the address stays empty and the port is the default
  // 7715.
  for (const auto& [id, nmode] : std::vector<std::pair<std::string, int>>{{"00CA00001234", 0}, {"000B3A000001", 1}}) {
    discovery_->device_add(status_report(id));
    EXPECT_EQ(row(id), TextRows{found_row(id, "", 0, nmode, 7715)}) << id;
    EXPECT_EQ(link_->cache().find(id).value().nmode, nmode) << id;
  }
  // A row that cannot be written reaches the caller; nothing is cached.
  EXPECT_THROW(discovery_->device_add(status_report("000B3A000001")), DbError);
  // Three bytes are too short to hold a controller's id, so the packet is refused with an
  // exception instead of being registered under a cut-off id.
  EXPECT_THROW(discovery_->device_add("230010"), std::runtime_error);
}

TEST_F(DiscoveryCommands, VirtualControllersTakeTheLowestFreeNumber) {
  start();
  // The number is the tail of the id in hex, counted from 1. A virtual controller has no clock
  // answer to copy from, so its row holds fixed values: stat 0, type 1, orientation 1 and zeros
  // for the rest of the settings.
  for (const char* want : {"000BFC000001", "000BFC000002"}) {
    const auto answer = send("search_ip", {{"param1", "255.255.255.255"}});
    EXPECT_EQ(answer.value("answer", ""), "virtual");
    EXPECT_EQ(answer["params"][0], want);
    EXPECT_EQ(row(want), (TextRows{{std::string("dev_") + want, "0", "1", "1", "0", "0", "0", "0", "0", "0", "0",
                                    "", "0", "0", "7715", "1", "0"}}));
    EXPECT_TRUE(link_->cache().contains(want));
  }
  // Numbers freed in the cache are taken again first.
  link_->cache().erase("000BFC000001");
  Attachment admin = installation_->main();
  // The row has to go as well as the cache entry. The number is chosen from the cache, and a row
  // still holding the id would make the new insert fail.
  admin.autocommit("DELETE FROM fb_dvs WHERE id='000BFC000001'");
  EXPECT_EQ(send("search_ip", {{"param1", "255.255.255.255"}})["params"][0], "000BFC000001");

  // Numbers 1 and 2 are taken already, so 3 to 255 fill the range; 10 gives 000BFC00000A and 255
  // gives 000BFC0000FF. These entries exist in the cache alone, which is enough to reach the
  // limit.
  for (int n = 3; n <= 255; ++n) {
    char id[16];
    std::snprintf(id, sizeof id, "000BFC0000%02X", n);
    link_->cache().insert_or_assign(id, TDvs{});
  }
  EXPECT_EQ(send("search_ip", {{"param1", "255.255.255.255"}}).value("error", ""), "max limit VC reached");
  // One number is freed first, so the request passes the limit check and gets as far as the
  // connection that cannot be opened.
  link_->cache().erase("000BFC0000FF");
  db_down_ = true;
  EXPECT_EQ(send("search_ip", {{"param1", "255.255.255.255"}}).value("error", ""), "DB error");
}

// ---------------------------------------------------------------- broadcasts

TEST_F(DiscoveryCommands, BroadcastCollectionsGatherRepliesUntilTheirTimer) {
  const testing::FakeController fake("127.0.0.9");
  // The fake controller takes the place of the whole segment, address and port, so it receives
  // what would otherwise be broadcast.
  start(60s, fake.ip(), fake.port());

  const std::string find = task_of(send("broadcastfind", {{"param1", "FD0001"}, {"param2", "3"}}));
  EXPECT_EQ(fake.receive(), frame_payload("FD0001"));
  EXPECT_EQ(discovery_->collection_interval(BroadcastKind::Find), 3000ms);
  EXPECT_TRUE(discovery_->collection_timer_enabled(BroadcastKind::Find));
  const auto busy = send("broadcastfind", {{"param1", "FD0001"}, {"param2", "3"}});
  EXPECT_EQ(busy.value("success", -1), 1);
  EXPECT_EQ(busy.value("answer", ""), "search in progress");

  // The other kind runs beside it; seconds that are no number give 10.
  const std::string change = task_of(send("broadcastchange", {{"param1", "FD02AA"}, {"param2", "soon"}}));
  EXPECT_EQ(fake.receive(), frame_payload("FD02AA"));
  EXPECT_EQ(discovery_->collection_interval(BroadcastKind::Change), 10000ms);
  EXPECT_EQ(send("broadcastchange", {{"param1", "FD02AA"}, {"param2", "5"}}).value("answer", ""),
            "change in progress");

  // The same reply given twice is collected once. The byte after FD sorts replies by kind: 01 goes
  // to the find collection and 02 to the change collection, whose task shows it further down.
  dispatch(broadcast_reply("01", "000B3A000001"));
  dispatch(broadcast_reply("01", "000B3A000001"));
  dispatch(broadcast_reply("02", "000B3A000001"));
  auto polled = send("gettask", {{"param1", find}});
  EXPECT_EQ(polled.value("answer", ""), "ok");
  EXPECT_EQ(polled["params"], nlohmann::json::array({broadcast_reply("01", "000B3A000001")}));

  // The timer's handler is called directly to avoid waiting 3 seconds. It ends the find collection
  // while the change collection, due after 10 seconds, goes on. The later poll has no params,
  // because the first poll already took the only reply and the late one was not added.
  discovery_->broadcastTimer();
  EXPECT_TRUE(tasks_.find(find)->complete);
  EXPECT_FALSE(discovery_->collection_timer_enabled(BroadcastKind::Find));
  dispatch(broadcast_reply("01", "000B3A000002"));  // too late
  EXPECT_FALSE(send("gettask", {{"param1", find}}).contains("params"));
  EXPECT_FALSE(tasks_.find(change)->complete);
  EXPECT_EQ(send("gettask", {{"param1", change}})["params"],
            nlohmann::json::array({broadcast_reply("02", "000B3A000001")}));
  // The next collection may start.
  task_of(send("broadcastfind", {{"param1", "FD0001"}, {"param2", "3"}}));
}

TEST_F(DiscoveryCommands, UpdateIpBroadcastsToTheGivenAddress) {
  const testing::FakeController fake("127.0.0.9");
  start(60s, "127.0.0.99", fake.port());
  EXPECT_EQ(send("updateip", {{"param1", "000B3A000001"}, {"param2", "127000000009"}, {"param3", "5B0001C0A8"}})
                .value("answer", ""),
            "ok");
  EXPECT_EQ(fake.receive(), frame_payload("5B0001C0A8"));
  // Then the raw copies, plain and enciphered with the machine key whatever
  // the setting, which is off here.
  const std::string tail = " " + std::to_string(fake.port());
  std::lock_guard lock(raw_mutex_);
  ASSERT_EQ(raw_.size(), 2u);
  EXPECT_EQ(raw_[0], "000B3A000001 127000000009 " + frame_payload("5B0001C0A8") + tail);
  const std::string prefix = "000B3A000001 127000000009 ";
  ASSERT_TRUE(raw_[1].starts_with(prefix + "24") && raw_[1].ends_with(tail));
  // What lies between the prefix of 26 characters and the trailing port is the enciphered frame;
  // deciphered, it must equal the plain copy.
  EXPECT_EQ(decipher_packet(raw_[1].substr(prefix.size(), raw_[1].size() - prefix.size() - tail.size()), parts_.key),
            frame_payload("5B0001C0A8"));
}

TEST_F(DiscoveryCommands, ClearDvsKeysDeletesEveryKeyOfTheController) {
  const testing::FakeController fake("127.0.0.9");
  start();
  // The cached entry alone tells where to send: address, port and nmode 1. No row in the table is
  // needed. The expected frame is built with the same clock as the sent one, so their stamps
  // agree.
  TDvs dvs;
  dvs.ip_lb7 = fake.ip();
  dvs.port = fake.port();
  dvs.nmode = 1;
  link_->cache().insert_or_assign("000B3A000001", dvs);
  discovery_->clear_dvs_keys("000B3A000001");
  EXPECT_EQ(fake.receive(), frame_payload("C600FFFFFFFFFFFF" + packet_stamp(parts_.clock)));
}

TEST(BroadcastPayload, MustBeWholeHexBytesThatFitOneEthernetFrameEnciphered) {
  const PacketKey key = testing::kLinkKey;
  // One byte is two hex digits, so the payload of 1453 bytes is a string of 2906 characters.
  const auto bytes = [](size_t n) { return std::string(n * 2, 'A'); };
  struct Case {
    const char* name;
    std::string payload;
    bool fits;
  };
  // Framing adds 4 bytes, so 1468 bytes give a frame of 1472, the most a UDP packet can carry in a
  // 1500-byte Ethernet frame after 28 bytes of IP and UDP headers. The enciphered copy is longer
  // than the plain one and sets the real limit: 1454 bytes make a plain frame of only 1458 and are
  // still refused.
  for (const Case& c : std::vector<Case>{
           {"one byte", "FD", true},
           {"lower case", "fd01", true},
           {"empty", "", false},
           {"half a byte", "FD0", false},
           {"no hex", "FDZZ", false},
           {"the longest whose enciphered copy fits", bytes(1453), true},
           {"one more: its plain frame fits, its enciphered one not", bytes(1454), false},
           {"a plain frame of 1472 bytes", bytes(1468), false},
           {"far over", bytes(4000), false},
       }) {
    EXPECT_EQ(broadcast_payload_fits(c.payload, key), c.fits) << c.name;
  }
}

// ---------------------------------------------------------------- GPRS controllers

TEST_F(DiscoveryCommands, GprsControllerIsListedAskedToIdentifyAndRegistered) {
  start();
  const std::string id = "000B3D000001";
  EXPECT_EQ(send("getgprs").value("answer", ""), "0");

  auto modem = testing::TcpPair::make();
  auto fresh = testing::TcpPair::make();
  GsmClients& gsm = link_->gsm_clients();
  // Both connections are registered, but only the first is then tied to an id; the other stays in
  // the list as NEW. The server end goes to the client list, and the test plays the controller on
  // the remote end.
  ASSERT_TRUE(gsm.register_new(modem.server, std::chrono::steady_clock::now()));
  gsm.identify(id, modem.server, std::chrono::steady_clock::now());
  ASSERT_TRUE(gsm.register_new(fresh.server, std::chrono::steady_clock::now()));
  EXPECT_EQ(send("getgprs").value("answer", ""),
            id + "|127.0.0.1|" + short_date_long_time(modem.server->accepted_at()) + "\r\nNEW|127.0.0.1|" +
                short_date_long_time(fresh.server->accepted_at()));

  // The first answer comes at once, the second once the controller has
  // announced itself, on the same response.
  auto reply = std::async(std::launch::async, [&] {
    // The exchange returns only when the whole response has arrived, so it runs on a second thread
    // while this one acts as the controller. Done in line, the request would wait for an
    // announcement that nobody sends.
    return testing::exchange(server_->port(), testing::post(request("addgprs", {{"param1", id}})));
  });
  // Seven bytes are the 3 of DF0001 and the 4 of the frame around it. After this request the
  // server closes the connection and drops the id from the list, so the status report comes
  // through the dispatcher and not over this modem.
  EXPECT_EQ(modem.remote_read_hex(7), frame_payload("DF0001"));
  EXPECT_TRUE(modem.remote_sees_end());
  EXPECT_FALSE(gsm.contains(id));
  dispatch(identify_reply(id));
  // The report is sent only once the identification has been recorded, which shows as the id
  // standing twice in gprs_reply. The value is empty again after registration, ready for the next
  // addgprs.
  ASSERT_TRUE(testing::wait_until([&] { return pending_.gprs_reply.value() == id + id; }));
  dispatch(status_report(id));
  // The header counts the first answer only; the second follows it.
  const std::string raw = reply.get();
  const std::string first = R"({"success":1, "answer":"ok"})";
  EXPECT_THAT(raw, HasSubstr("Content-Length: " + std::to_string(first.size()) + "\r\n"));
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), first + R"({"success":1, "answer":"added"})");
  EXPECT_EQ(row(id), TextRows{found_row(id, "", 0, 1, 7715)});
  EXPECT_TRUE(link_->cache().contains(id));
  EXPECT_EQ(pending_.gprs_reply.value(), "");
  EXPECT_EQ(send("getgprs").value("answer", ""),
            "NEW|127.0.0.1|" + short_date_long_time(fresh.server->accepted_at()));
}

// ---------------------------------------------------------------- bus controllers

TEST_F(DiscoveryCommands, BusControllersAreListedAndRegisteredFromTheirDescription) {
  // The description is 1 + 10 + 1 + 10 = 22 bytes, with 07 as the twelfth. Cutting it to 42 hex
  // digits leaves 21 bytes, one too few, for the incorrect length case; the empty optional is a
  // device that gives no description.
  const std::string info = "01" + std::string(20, '0') + "07" + std::string(20, '0');
  std::map<uint32_t, std::optional<std::string>> described = {
      {0x11223344, info.substr(0, 42)},  // 21 bytes
      {0x0000AAAA, info},
      {0x0000BBBB, std::nullopt},
  };
  bus_.ports = [] {
    return std::vector<commands::BusPortInfo>{
        {.number = 3, .hub = false, .serial = 0x11223344, .devices = {}},
        {.number = 4, .hub = true, .serial = 0x01, .devices = {{0x0000AAAA, 0}, {0x0000BBBB, 1}}},
    };
  };
  bus_.device_info = [&described](uint32_t serial) { return described.at(serial); };
  start();
  // An id is 00CA and the serial in eight hex digits. A port without a hub lists its own serial
  // with position 0. A hub is not listed itself, only its devices, with their index plus one:
  // index 0 on COM4 shows as 1.
  EXPECT_EQ(send("getcan").value("answer", ""),
            "00CA11223344|COM3|0\r\n00CA0000AAAA|COM4|1\r\n00CA0000BBBB|COM4|2");

  struct Case {
    const char* id;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{"00CA99999999", "unknown device"},
                                         {"00CA0000BBBB", "unknown answer"},
                                         {"00CA11223344", "incorrect tag length"}}) {
    EXPECT_EQ(send("addcan", {{"param1", c.id}}).value("error", ""), c.error) << c.id;
    EXPECT_TRUE(row(c.id).empty()) << c.id;
  }
  EXPECT_EQ(send("addcan", {{"param1", "00CA0000AAAA"}}).value("answer", ""), "added");
  // The first description byte 01 gives type 02, its twelfth the orientation.
  EXPECT_EQ(row("00CA0000AAAA"), (TextRows{{"dev_00CA0000AAAA", "0", "2", "7", "0", "0", "0", "0", "0", "0", "0", "",
                                            "0", "0", "7715", "1", "0"}}));
  // The registered controller leaves the list, and the remaining one keeps its 2, so the position
  // comes from the device's index on the hub and not from its place in the list.
  EXPECT_EQ(send("getcan").value("answer", ""), "00CA11223344|COM3|0\r\n00CA0000BBBB|COM4|2");
}

// ---------------------------------------------------------------- refusals

TEST_F(DiscoveryCommands, AnswersAndErrorsOfEveryCommand) {
  start();
  // The shortest payload refused for its size alone: 1454 bytes as 2908 valid hex digits.
  const std::string over = std::string(1454 * 2, 'A');
  struct Case {
    std::string command;
    ordered_json keys;
    int success;
    std::string text;  // the answer, or the error
  };
  // Ids must be exactly 12 hex digits, so 11 digits, a G and a "|", which separates packet and
  // address in the dispatcher, are all refused. Not each failure is success 0: addgprs for a
  // controller that is not connected answers success 1 with the text "error".
  const std::vector<Case> cases = {
      {"search", {{"param1", "000B3A12345"}}, 0, "invalid parameters"},
      {"search", {{"param1", "000B3A12345G"}}, 0, "invalid parameters"},
      {"search_r", {}, 0, "invalid parameters"},
      {"search_r", {{"param1", "000B|0E00"}}, 0, "invalid parameters"},
      {"search_ip", {}, 0, "invalid parameters"},
      {"search_ip", {{"param1", "controller.local"}}, 0, "invalid parameters"},
      {"searchabort", {}, 1, "ok"},
      {"broadcastfind", {{"param1", "FD0001"}}, 0, "invalid parameters"},
      {"broadcastfind", {{"param1", "FD000"}, {"param2", "3"}}, 0, "invalid parameters"},
      {"broadcastchange", {{"param1", "FDZZ"}, {"param2", "3"}}, 0, "invalid parameters"},
      {"broadcastchange", {{"param1", over}, {"param2", "3"}}, 0, "invalid parameters"},
      {"updateip", {{"param1", "000B3A00001"}, {"param2", "127000000009"}, {"param3", "5B00"}}, 0,
       "invalid parameters"},
      {"updateip", {{"param1", "000B3A000001"}, {"param2", "127.0.0.9"}, {"param3", "5B00"}}, 0,
       "invalid parameters"},
      {"updateip", {{"param1", "000B3A000001"}, {"param2", "127000000009"}, {"param3", over}}, 0,
       "invalid parameters"},
      {"getgprs", {}, 1, "0"},
      {"addgprs", {{"param1", "000B3D00001"}}, 0, "invalid parameters"},
      {"addgprs", {{"param1", "000B3D000001"}}, 1, "error"},
      {"getcan", {}, 1, "0"},
      {"addcan", {{"param1", "00CA1234"}}, 0, "invalid parameters"},
      {"addcan", {{"param1", "00CA12345678"}}, 0, "unknown device"},
  };
  for (const Case& c : cases) {
    const auto answer = send(c.command, c.keys);
    EXPECT_EQ(answer.value("success", -1), c.success) << c.command << " " << c.keys.dump();
    // The text is looked for under "answer" or "error" according to the expected success, so a
    // message under the wrong key fails too.
    EXPECT_EQ(answer.value(c.success == 1 ? "answer" : "error", ""), c.text) << c.command << " " << c.keys.dump();
  }
  // None of these requests may leave a task or a running search behind, which shows that
  // parameters are checked before anything is started.
  EXPECT_EQ(tasks_.size(), 0u);
  EXPECT_FALSE(pending_.search.snapshot().search_device);
}

}  // namespace
}  // namespace orvalis
