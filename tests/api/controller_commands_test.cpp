// The controller commands over the JSON API: each request's answer as the
// exact bytes the client reads, and what the fake controllers on their own
// loopback addresses receive (payload and stamp, on a fixed clock). The
// controllers are rows of a real FB_DVS loaded into the device cache, and
// their replies go through the packet dispatcher.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/commands.h"
#include "api/json_server.h"
#include "controllers/clock_setting.h"
#include "controllers/confirmations.h"
#include "controllers/dispatcher.h"
#include "controllers/pending_replies.h"
#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"
#include "controllers/set_status.h"
#include "fb_test_db.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "link_parts.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr const char* kA = "000B3A000001";   // the newer family, at 127.0.0.5
constexpr const char* k3C = "000B3C000002";  // the older family, at 127.0.0.6

// Builds a controller's answer as the framed packet the dispatcher takes: command and sub code,
// then the sender's id, then the status and data. For example reply("0B00", k3C, "F0") frames
// 0B00000B3C000002F0.
std::string reply(const std::string& code_sub, const std::string& id, const std::string& rest) {
  return frame_payload(code_sub + id + rest);
}

// Requests travel over real HTTP and commands over real UDP to the two fakes, but the fakes never
// answer by themselves: a test hands each reply to dispatch(). Command handlers and dispatcher
// work on the same shared_ state, which is how a dispatched reply can finish a task that a request
// began.
class ControllerCommands : public testing::WithInstallation<> {
 protected:
  // The order matters: the rows must be in FB_DVS before reload() fills the cache from them, and
  // the link, dispatcher and helper objects must exist before the server whose handlers use them
  // begins to serve.
  void SetUp() override {
    Attachment db = installation_->main();
    db.autocommit("DELETE FROM fb_dvs");
    for (const auto* fake : {&a_, &c_}) {
      const std::string id = fake == &a_ ? kA : k3C;
      const std::string ip_hex = fake == &a_ ? "7F000005" : "7F000006";
      testing::register_dvs(db, id, 0, ip_hex);
      db.autocommit("UPDATE fb_dvs SET port=:p WHERE id=:id", {{"p", fake->port()}, {"id", id}});
    }
    parts_.loop.start();
    link_ = parts_.make_link(1000ms);
    // The first load names no controller to drop and is marked fresh; the later reload behind
    // deldvs does the opposite on both counts.
    reload("", true);

    // The pause does nothing, so a reply handled inside a test is not held up by waits meant for
    // real controllers. The clock is the fixed one, which lets the tests compute the expected
    // stamps themselves.
    auto replies = std::make_shared<PendingReplies>(PendingReplyDeps{
        .pending = pending_,
        .cache = link_->cache(),
        .tasks = tasks_,
        .logs = parts_.logs,
        .send_to_dvs = parts_.send_to_dvs(*link_),
        .send_probe = {},
        .device_find = {},
        .pause = [](std::chrono::milliseconds) {},
        .clock = parts_.clock,
    });
    // The dispatcher is given shared_, the same object that pending_ and answers_ refer to. With a
    // separate state, replies would never reach the operations the commands opened.
    dispatcher_ = parts_.make_dispatcher(
        *link_, shared_, [] { return std::make_unique<Attachment>(installation_->main()); }, replies);

    // Port 0 lets the system choose a free port; requests therefore ask server_->port() for the
    // real one.
    server_ = std::make_unique<JsonApiServer>(
        JsonApiContext{.logs = parts_.logs,
                       .Tasks = tasks_,
                       .sessions = sessions_,
                       .db = {.open = [] { return std::make_unique<Attachment>(installation_->main()); }}},
        JsonApiEndpoint{.address = "127.0.0.1", .port = 0});
    // One sending function serves the decisions, the state changes and the commands, so their
    // packets leave through the same link.
    const ControllerSend send = send_through_link(*link_);
    passages_ = std::make_unique<PassageConfirmations>(PassageDeps{.hashes = shared_.confirm_hashes,
                                                                   .virtual_keys = shared_.virtual_keys,
                                                                   .send = send,
                                                                   .clock = parts_.clock});
    // The state changes are never confirmed here: each stays under way until
    // the fixture ends.
    set_status_ = std::make_unique<SetStatusThreads>(SetStatusDeps{
        .pending = pending_.set_status,
        .cache = link_->cache(),
        .send = send,
        .connect = [] { return std::make_unique<Attachment>(installation_->main()); },
    });
    // The handlers are added before activate(), so no request can arrive while a command is still
    // unknown. They keep references into the fixture, which is why TearDown() ends the server
    // first.
    commands::add_controller_commands(
        server_->api(),
        {.pending = pending_,
         .com_answers = answers_,
         .cache = link_->cache(),
         .can_tasks = can_tasks_,
         .send = send,
         .send_all_gateways =
             [this](std::string_view id, std::string_view payload) {
               // The sender is used under SendLock here, in send_udp and in received(), because
               // handlers and the test itself may send at the same time.
               std::lock_guard lock(parts_.SendLock);
               link_->sender().send_to_dvs(id, payload, true, DVS_DEFAULT_PORT, false, false);
             },
         .send_udp =
             [this](std::string_view ip, uint16_t port, std::string_view payload, bool flip) {
               std::lock_guard lock(parts_.SendLock);
               link_->sender().send_udp_packet(ip, payload, port, flip);
             },
         .set_clocks =
             [this, send] {
               // Each payload goes to the id it was made for, since the time in it depends on that
               // controller's own offset in the cache.
               for (const auto& [id, payload] : clock_payloads(link_->cache(), parts_.clock)) send(id, payload);
             },
         .drop_dvs = [this](const std::string& id) { reload(id, false); },
         .set_status = [this](std::string_view id, std::string_view status) { return set_status_->request(id, status); },
         .confirm =
             [this](std::string_view id, std::string_view decision, std::string_view cid) {
               (void)passages_->decide(id, decision, cid, true);
             },
         .clock = parts_.clock,
         .answer_wait_max = 2000ms});
    server_->activate();
    // The session is opened directly in the registry, without a login request; body() puts its key
    // into each request.
    key_ = sessions_.login({.login = "admin", .ip = "127.0.0.1", .accesstype = 1, .client = "c", .uniqueid = "u"}, {})
               .key;
  }

  // The server goes first, because its handlers call into set_status_, passages_ and the link. The
  // state changes and the dispatcher follow, and the loop stops last, once these users of the link
  // are gone.
  void TearDown() override {
    server_.reset();
    set_status_.reset();
    dispatcher_.reset();
    parts_.loop.stop();
  }

  // Serves both the first load and deldvs. A non-empty drop_id names the controller to be dropped,
  // whose cache entry then carries DVS_FLAG_DROPPED.
  void reload(const std::string& drop_id, bool fresh) {
    Attachment db = installation_->main();
    load_dvs_cache({.db = db, .cache = link_->cache(), .gateways = link_->gateway_dvs()}, drop_id, fresh, "");
  }

  // The answer's bytes to `command` with `keys`, admitted by the session.
  std::string body(const std::string& command, const ordered_json& keys) {
    ordered_json request{{"command", command}, {"accesskey", key_}};
    // A case whose keys are written as {} holds a JSON null, not an empty object, and update()
    // throws on null. open_body() has no such check, so its keys must be an object.
    if (keys.is_object()) request.update(keys);
    return testing::body_of(testing::exchange(server_->port(), testing::post(request.dump())));
  }
  // The same without an access key.
  std::string open_body(const std::string& command, const ordered_json& keys) {
    ordered_json request{{"command", command}};
    request.update(keys);
    return testing::body_of(testing::exchange(server_->port(), testing::post(request.dump())));
  }
  // A wrong answer is recorded as a failure but does not stop the test: without params the id is
  // "" and the checks that follow fail too. A body that is not JSON throws in parse().
  std::string task_of(const std::string& answer) {
    const auto json = nlohmann::json::parse(answer);
    EXPECT_EQ(json.value("answer", ""), "task") << answer;
    return json.contains("params") ? json["params"][0].get<std::string>() : "";
  }
  static std::string ok() { return R"({"success":1, "answer":"ok"})"; }
  static std::string invalid() { return R"({"success":0, "error":"invalid parameters"})"; }

  // The `count` packets `fake` gets next, then a marker sent to it now: a
  // controller's packets arrive in the order they were sent, so nothing else
  // came before the marker when it is next. (A command answers before it
  // sends, so the packets are waited for first.)
  std::vector<std::string> received(const testing::FakeController& fake, size_t count = 0) {
    std::vector<std::string> got;
    // A packet that does not come ends the wait with a shorter list, so the caller's comparison
    // fails instead of hanging.
    while (got.size() < count) {
      const std::optional<std::string> packet = fake.receive();
      if (!packet) return got;
      got.push_back(*packet);
    }
    {
      // The marker goes out with the last argument false, hence in plain form, and can be compared
      // with its frame as it stands.
      std::lock_guard lock(parts_.SendLock);
      link_->sender().send_udp_packet(fake.ip(), "FFEE", fake.port(), false);
    }
    // Packets found ahead of the marker are added to the list, so an unexpected extra send makes
    // the comparison fail. With count 0 and a silent controller the result is empty.
    for (;;) {
      const std::optional<std::string> packet = fake.receive();
      if (!packet || *packet == frame_payload("FFEE")) return got;
      got.push_back(*packet);
    }
  }
  std::vector<std::string> frames(const std::vector<std::string>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(frame_payload(p));
    return out;
  }

  // Joins packet and sender address with "|", the form the dispatcher reads. The tests look at the
  // task right after this call without polling, so they rely on the reply being handled before it
  // returns.
  void dispatch(const std::string& packet, const std::string& from) { dispatcher_->dispatch(packet + "|" + from); }

  TTask task(const std::string& id) const {
    TTask none;
    none.result = "<none>";
    return tasks_.find(id).value_or(none);
  }

  testing::FakeController a_{"127.0.0.5"};
  testing::FakeController c_{"127.0.0.6"};
  testing::LinkParts parts_;
  std::unique_ptr<ControllerLink> link_;
  // Must be declared before pending_ and answers_, which are references into it.
  DispatcherShared shared_;
  PendingOperations& pending_ = shared_.pending;
  TaskRegistry tasks_;
  ApiSessions sessions_;
  ComAnswerSlots& answers_ = shared_.com_answer_slots;
  CanTaskQueue can_tasks_;
  std::unique_ptr<PacketDispatcher> dispatcher_;
  std::unique_ptr<PassageConfirmations> passages_;
  std::unique_ptr<SetStatusThreads> set_status_;
  std::unique_ptr<JsonApiServer> server_;
  std::string key_;
};

// Both fakes are read after each request, so a packet to the wrong controller fails as surely as a
// missing one. Two setmode rows are worth noting: "0" and "x" are answered ok yet send nothing,
// while "256" and "-1" are refused.
TEST_F(ControllerCommands, EveryCommandItsAnswerAndItsPacket) {
  const std::string stamp = packet_stamp(parts_.clock);
  struct Case {
    const char* command;
    ordered_json keys;
    std::string body;
    std::vector<std::string> to_a;  // payloads kA receives
    std::vector<std::string> to_3c = {};
  };
  const std::string text = R"({"success":1, "answer":"send to dvs"})";
  // The first row shows that hex digits are put in upper case before the stamp is added. The
  // overlong row has two digits more than kMaxClientPayloadBytes allows, that is one byte too
  // many. In setgsmparam, param3 stands before param2 in the payload.
  const std::vector<Case> cases = {
      {"sendhex", {{"param1", kA}, {"param2", "0A0bFF"}}, text, {"0A0BFF" + stamp}},
      {"sendhex", {{"param1", "000B3A00000"}, {"param2", "0A0B"}}, invalid(), {}},
      {"sendhex", {{"param1", kA}, {"param2", ""}}, invalid(), {}},
      {"sendhex", {{"param1", kA}, {"param2", "0A0"}}, invalid(), {}},
      {"sendhex", {{"param1", kA}, {"param2", "0G0B"}}, invalid(), {}},
      {"sendhex", {{"param1", kA}, {"param2", std::string(2 * commands::kMaxClientPayloadBytes + 2, 'A')}},
       invalid(), {}},
      {"setsecureon", {{"param1", kA}}, ok(), {"1C000101"}},
      {"setsecureoff", {{"param1", k3C}}, ok(), {}, {"1C000100"}},
      {"setsecureon", {}, invalid(), {}},
      {"pushbutton", {{"param1", kA}}, ok(), {"0300" + stamp}},
      {"pushbutton", {{"param1", "000B3A00000Z"}}, invalid(), {}},
      {"beep", {{"param1", k3C}}, ok(), {}, {"CC00" + stamp}},
      {"beep_r", {{"param1", kA}}, ok(), {"CC00" + stamp}},
      {"beep_r", {{"param1", ""}}, invalid(), {}},
      {"setmode", {{"param1", "3"}, {"param2", kA}}, ok(), {"3B0003"}},
      {"setmode", {{"param1", "255"}, {"param2", kA}}, ok(), {"3B00FF"}},
      {"setmode", {{"param1", "0"}, {"param2", kA}}, ok(), {}},
      {"setmode", {{"param1", "x"}, {"param2", kA}}, ok(), {}},
      {"setmode", {{"param1", "256"}, {"param2", kA}}, invalid(), {}},
      {"setmode", {{"param1", "-1"}, {"param2", kA}}, invalid(), {}},
      {"setmode", {{"param1", "3"}}, invalid(), {}},
      {"setgsmparam", {{"param1", kA}, {"param2", "0102"}, {"param3", "AABB"}}, ok(), {"AB0002AABB0102" + stamp}},
      {"setgsmparam", {{"param1", kA}, {"param2", "0102"}}, invalid(), {}},
      {"setgsmparam", {{"param1", kA}, {"param2", "010"}, {"param3", "AABB"}}, invalid(), {}},
      {"fullclear", {{"param1", kA}}, ok(), {"C600FFFFFFFFFFFF" + stamp}},
      {"fullclear", {{"param1", "all"}}, invalid(), {}},
  };
  for (const Case& c : cases) {
    // The keys are cut to 80 characters so that the overlong payload does not fill the failure
    // message.
    SCOPED_TRACE(std::string(c.command) + " " + c.keys.dump().substr(0, 80));
    EXPECT_EQ(body(c.command, c.keys), c.body);
    EXPECT_EQ(received(a_, c.to_a.size()), frames(c.to_a));
    EXPECT_EQ(received(c_, c.to_3c.size()), frames(c.to_3c));
  }
}

// The address belongs to no row of FB_DVS, so the command must work from the given address and
// port alone. Unlike beep to a known id, the payload carries no stamp.
TEST_F(ControllerCommands, SignalToABareAddressPlainAndEnciphered) {
  const testing::FakeController bare("127.0.0.7");
  EXPECT_EQ(body("beep_ip", {{"param1", bare.ip()}, {"param2", std::to_string(bare.port())}}), ok());
  const std::vector<std::string> got = received(bare, 2);
  // Must stop the test on a mismatch, since got[1] is read below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], frame_payload("CC00"));
  ASSERT_TRUE(got[1].starts_with("24")) << got[1];
  // The second packet is the same frame enciphered with the link's key, so deciphering it has to
  // give the first one back.
  EXPECT_EQ(decipher_packet(got[1], parts_.key), frame_payload("CC00"));

  EXPECT_EQ(body("beep_ip", {{"param1", "127.0.0.300"}, {"param2", "7715"}}), invalid());
  EXPECT_EQ(body("beep_ip", {{"param2", "7715"}}), invalid());
}

TEST_F(ControllerCommands, CacheChangesClockOffsetFullUploadAndDrop) {
  // The offset is kept, and the clocks go out at once with it.
  EXPECT_EQ(body("settdf", {{"param1", kA}, {"param2", "-3"}}), ok());
  EXPECT_EQ(received(a_, 1), frames({set_clock_payload(time_hex(-3, parts_.clock))}));
  EXPECT_EQ(link_->cache().find(kA)->tdf, -3);
  // The offset has the range of a signed byte, -128 to 127: the first two values lie just outside
  // it, and an empty one is no number.
  for (const char* hours : {"128", "-129", ""}) {
    EXPECT_EQ(body("settdf", {{"param1", kA}, {"param2", hours}}), invalid()) << hours;
  }
  EXPECT_EQ(body("settdf", {{"param1", kA}, {"param2", "-128"}}), ok());
  EXPECT_EQ(received(a_, 1), frames({set_clock_payload(time_hex(-128, parts_.clock))}));
  EXPECT_EQ(link_->cache().find(kA)->tdf, -128);

  EXPECT_EQ(body("fullupdatedvs", {{"param1", kA}}), ok());
  // The answer may come before the cache is changed, so the mark is polled for.
  EXPECT_TRUE(testing::wait_until([&] { return link_->cache().find(kA)->rel == 1; }));
  link_->cache().update(k3C, [](TDvs& d) { d.rel = 2; });
  EXPECT_EQ(body("fullupdatedvs", {{"param1", k3C}}), ok());
  EXPECT_EQ(link_->cache().find(k3C)->rel, 2) << "a running upload is left";
  // One digit too many: an id has exactly twelve.
  EXPECT_EQ(body("fullupdatedvs", {{"param1", "000B3A0000099"}}), invalid());

  EXPECT_EQ(body("deldvs", {{"param1", "000B3A00000"}}), invalid());
  EXPECT_EQ(body("deldvs", {{"param1", kA}}), ok());
  EXPECT_TRUE(testing::wait_until([&] { return link_->cache().find(kA)->flag == DVS_FLAG_DROPPED; }));
  EXPECT_EQ(link_->cache().find(k3C)->flag, 0);
  // Neither the upload request nor the drop has sent this controller a packet of its own.
  EXPECT_TRUE(received(a_).empty());
}

// A decision goes out once, for the open request's own id only, and needs no
// access key: the operator at the confirmation host has none.
TEST_F(ControllerCommands, ConfirmationDecisionsReachTheControllerOnce) {
  const std::string stamp = packet_stamp(parts_.clock);
  // Request ids are 32 characters long; the two differ so that one controller's decision cannot
  // match the other's request.
  const std::string cid_a(32, 'a'), cid_3c = "0123456789abcdef0123456789abcdef";
  shared_.confirm_hashes.open(kA, {.hash = cid_a});
  shared_.confirm_hashes.open(k3C, {.hash = cid_3c});
  struct Case {
    ordered_json keys;
    std::string body;
    std::vector<std::string> to_a;
    std::vector<std::string> to_3c = {};
  };
  // The rows build on each other. A wrong id is answered ok but sends nothing and leaves kA's
  // request open; the right id then sends the decision and uses the request up, so its repetition
  // is silent. The client cannot tell these cases apart by the answer.
  const std::vector<Case> cases = {
      {{{"param1", kA}, {"param2", "1"}}, invalid(), {}},
      {{{"param1", kA}, {"param2", ""}, {"param3", cid_a}}, invalid(), {}},
      {{{"param1", kA}, {"param2", "1"}, {"param3", std::string(32, 'b')}}, ok(), {}},
      {{{"param1", kA}, {"param2", "1"}, {"param3", "none"}}, ok(), {}},
      {{{"param1", kA}, {"param2", "1"}, {"param3", cid_a}}, ok(), {"CF000101" + stamp}},
      {{{"param1", kA}, {"param2", "1"}, {"param3", cid_a}}, ok(), {}},
      {{{"param1", kA}, {"param2", "0"}, {"param3", "none"}}, ok(), {}},
      {{{"param1", k3C}, {"param2", "300"}, {"param3", cid_3c}}, ok(), {}, {"CF02" + stamp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    EXPECT_EQ(open_body("confirm", c.keys), c.body);
    EXPECT_EQ(received(a_, c.to_a.size()), frames(c.to_a));
    EXPECT_EQ(received(c_, c.to_3c.size()), frames(c.to_3c));
  }
}

TEST_F(ControllerCommands, DoorStateChangeOneAtATimeAndOnlyWithALink) {
  // A change that cannot start is reported in the answer field with success 1, unlike invalid
  // parameters, which give success 0.
  const std::string error = R"({"success":1, "answer":"error"})";
  EXPECT_EQ(body("setstat", {{"param1", kA}, {"param2", "01"}}), ok());
  EXPECT_EQ(received(a_, 1), frames({set_status_payload(1)}));
  EXPECT_EQ(link_->cache().find(kA)->flag, DVS_FLAG_SET_STATUS);
  // The first change still waits for the controller's confirmation.
  EXPECT_EQ(body("setstat", {{"param1", kA}, {"param2", "02"}}), error);
  // The entry is set offline by hand to stand for a lost link; the refusal must leave its flag at
  // 0, or later changes would look as if one were under way.
  link_->cache().update(k3C, [](TDvs& d) { d.status = DVS_STATUS_OFFLINE; });
  EXPECT_EQ(body("setstat", {{"param1", k3C}, {"param2", "00"}}), error);
  EXPECT_EQ(link_->cache().find(k3C)->flag, 0);
  // The status must be two digits from 00 to 02: "03" is out of range, "1" is too short, and the
  // last row fails on its eleven-digit id.
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {k3C, "03"}, {k3C, ""}, {k3C, "1"}, {"000B3C00000", "01"}}) {
    EXPECT_EQ(body("setstat", {{"param1", id}, {"param2", status}}), invalid()) << id << " " << status;
  }
  EXPECT_TRUE(received(a_).empty());
  EXPECT_TRUE(received(c_).empty());
}

TEST_F(ControllerCommands, SettingsWriteStepByStep) {
  const std::string stamp = packet_stamp(parts_.clock);
  const std::string clock = time_hex(0, parts_.clock);
  const std::string block = "0D0102";
  const std::string keys = "00112233";
  const std::string id = task_of(body("setdvs", {{"param1", k3C}, {"param2", block}, {"param3", keys}}));
  EXPECT_EQ(received(c_, 1), frames({"0B00" + clock + block}));
  EXPECT_EQ(task(id).result, "progress");
  // The task's params list the codes still to be confirmed, two digits each: "0B2B" becomes "2B"
  // once the reply to 0B arrives.
  EXPECT_EQ(task(id).params, "0B2B");

  dispatch(reply("0B00", k3C, "F0"), c_.ip());
  EXPECT_EQ(task(id).params, "2B");
  // The keys leave only now, after the first confirmation; the check before it found just the 0B
  // packet.
  EXPECT_EQ(received(c_, 1), frames({"2B00" + keys + stamp}));
  dispatch(reply("2B00", k3C, "F0"), c_.ip());
  EXPECT_EQ(task(id).result, "done");
  EXPECT_TRUE(task(id).complete);
  EXPECT_TRUE(received(c_).empty());

  // A refused first step ends the write; the steps after it stay unsent.
  const std::string refused = task_of(body("setdvs", {{"param1", k3C}, {"param2", block}, {"param3", keys}}));
  (void)received(c_, 1);
  // The status 01 in place of F0 is the refusal.
  dispatch(reply("0B00", k3C, "01"), c_.ip());
  EXPECT_EQ(task(refused).result, "error");
  EXPECT_TRUE(task(refused).complete);
  // A late confirmation must not revive the ended write and release its 2B step.
  dispatch(reply("0B00", k3C, "F0"), c_.ip());
  EXPECT_TRUE(received(c_).empty());
}

TEST_F(ControllerCommands, SettingsWriteStepsOfEachForm) {
  const std::string stamp = packet_stamp(parts_.clock);
  const std::string clock = time_hex(0, parts_.clock);
  const std::string k40(40, 'A');
  // For the newer family the 7B step takes the keys from the 33rd character on: of these 42 that
  // is eight A's and BC. The 40-character value adds no such step.
  const std::string k42 = k40 + "BC";
  struct Case {
    const char* name;
    ordered_json keys;
    std::string first;  // the payload sent at once
    std::string steps;  // PendingSetDvs' params
    std::string codes;  // the task's params
    std::string new_ip;
  };
  // The 0B payload goes out at once and is not among the stored steps, each of which ends in "|";
  // the task's codes do include it. So five codes, 0B2B4B8B8B, stand for one packet sent and four
  // waiting. In param4, C0A80001 joins the first payload and is also kept as 192.168.0.1.
  const std::vector<Case> cases = {
      {"newer family, 40 characters of keys: no 7B", {{"param1", kA}, {"param2", "0C"}, {"param3", k40}},
       "0B00" + clock + "0C", "", "0B", ""},
      {"newer family, 42 characters: 7B from the 33rd on", {{"param1", kA}, {"param2", "0C"}, {"param3", k42}},
       "0B00" + clock + "0C", "7B00" + std::string(8, 'A') + "BC" + stamp + "|", "0B7B", ""},
      {"every optional step; 0D block", {{"param1", k3C}, {"param2", "0D"}, {"param3", "11"}, {"param4", "C0A80001"},
        {"param5", "55"}, {"param6", "66"}, {"param7", "778899"}},
       "0B00" + clock + "0D" + "C0A80001",
       "2B0011" + stamp + "|4B000155|8B000366|8B0005778899|", "0B2B4B8B8B", "192.168.0.1"},
      {"another block, param7 of 8 characters", {{"param1", kA}, {"param2", "0C"}, {"param3", "11"},
        {"param6", "66"}, {"param7", "778899AA"}},
       "0B00" + clock + "0C", "8B000766|8B0006778899AA|", "0B8B8B", ""},
      {"param7 of 4 characters adds nothing", {{"param1", kA}, {"param2", "0C"}, {"param3", "11"},
        {"param7", "7788"}},
       "0B00" + clock + "0C", "", "0B", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = task_of(body("setdvs", c.keys));
    // No reply is dispatched between the rows, so each write replaces the one before it. The
    // address must be replaced as well: the fourth row expects it empty after the third has set
    // it.
    const setdvs pending = pending_.set_dvs.record();
    EXPECT_EQ(pending.mac, c.keys["param1"].get<std::string>());
    EXPECT_EQ(pending.guid, id);
    EXPECT_EQ(pending.params, c.steps);
    EXPECT_EQ(pending_.set_dvs.new_ip(), c.new_ip);
    auto& fake = c.keys["param1"] == kA ? a_ : c_;
    EXPECT_EQ(received(fake, 1), frames({c.first}));
    EXPECT_EQ(task(id).params, c.codes);
  }
  // Each row breaks one rule: a missing key, an odd number of digits, or a new address that is not
  // eight hex digits, such as the dotted form. Five characters in param7 are refused, whereas four
  // were accepted above and ignored.
  for (const ordered_json& keys : std::vector<ordered_json>{
           {{"param1", kA}, {"param2", "0C"}},
           {{"param1", kA}, {"param3", "11"}},
           {{"param2", "0C"}, {"param3", "11"}},
           {{"param1", kA}, {"param2", "0C"}, {"param3", "1"}},
           {{"param1", kA}, {"param2", "0C"}, {"param3", "11"}, {"param4", "127.0.0.1"}},
           {{"param1", kA}, {"param2", "0C"}, {"param3", "11"}, {"param4", "C0A8"}},
           {{"param1", kA}, {"param2", "0C"}, {"param3", "11"}, {"param5", "5"}},
           {{"param1", kA}, {"param2", "0C"}, {"param3", "11"}, {"param7", "77889"}},
       }) {
    EXPECT_EQ(body("setdvs", keys), invalid()) << keys.dump();
  }
  EXPECT_TRUE(received(a_).empty());
}

TEST_F(ControllerCommands, ReentryListClearedOnTheConfirmation) {
  const std::string id = task_of(body("clearreenter", {{"param1", kA}}));
  EXPECT_EQ(received(a_, 1), frames({"4500FFFFFFFFFFFF" + packet_stamp(parts_.clock)}));
  // Unlike a settings write, which reads "progress", this task has an empty result until the
  // confirmation comes.
  EXPECT_EQ(task(id).result, "");
  dispatch(reply("4500", kA, "F0"), a_.ip());
  EXPECT_EQ(task(id).result, "done");
  EXPECT_EQ(body("clearreenter", {{"param1", "000B3A"}}), invalid());
}

TEST_F(ControllerCommands, VersionQueryOverIp) {
  const std::string id = task_of(body("getdvsversion", {{"param1", kA}}));
  EXPECT_EQ(received(a_, 1), frames({"BB00" + packet_stamp(parts_.clock)}));
  // The pending query holds the id the client was given, which ties a later version reply to that
  // task.
  EXPECT_EQ(pending_.get_dvs_fw.record().guid, id);
}

TEST_F(ControllerCommands, RawCommandWaitsForItsReplyWithinBounds) {
  // The controller answers the command A1 while the request waits.
  auto waiting = std::async(std::launch::async, [this] {
    return body("getcomanswer", {{"param1", kA}, {"param2", "A10005"}, {"param3", "60000"}});
  });
  // Waiting for the packet first makes sure the command has gone out before its reply is
  // dispatched. The 60000 asked for is cut to 2000 ms, so the reply has to follow within that
  // time.
  const std::optional<std::string> sent = a_.receive();
  ASSERT_EQ(sent, frame_payload("A10005")) << "sent as given, without a stamp";
  const std::string answer = reply("A100", kA, "F0AABB");
  dispatch(reply("A200", kA, "F0"), a_.ip());  // another command's reply is not it
  dispatch(answer, a_.ip());
  // The client gets the whole framed packet, not just the data after the status.
  EXPECT_EQ(waiting.get(), R"({"success":1, "answer":")" + answer + "\"}");

  // Any time-out asked for ends within the bounds: these return at all only
  // because the wait is clamped (to 2 s here).
  for (const char* wait : {"0", "-5", "99999999999", "soon"}) {
    EXPECT_EQ(body("getcomanswer", {{"param1", kA}, {"param2", "A10005"}, {"param3", wait}}),
              R"({"success":1, "answer":"timeout"})")
        << wait;
    // A request that times out has still sent its command, once; reading it here keeps it out of
    // the next round.
    EXPECT_EQ(received(a_, 1), frames({"A10005"}));
  }
  // A time-out that is no number is accepted above, but a missing one is refused here, as are an
  // odd or empty command and a missing id.
  for (const ordered_json& keys : std::vector<ordered_json>{
           {{"param1", kA}, {"param2", "A1000"}, {"param3", "100"}},
           {{"param1", kA}, {"param2", ""}, {"param3", "100"}},
           {{"param1", kA}, {"param2", "A10005"}},
           {{"param2", "A10005"}, {"param3", "100"}},
       }) {
    EXPECT_EQ(body("getcomanswer", keys), invalid()) << keys.dump();
  }
  EXPECT_TRUE(received(a_).empty());
}

}  // namespace
}  // namespace orvalis
