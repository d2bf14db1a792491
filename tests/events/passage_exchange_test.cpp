// Passage confirmations and virtual passes end to end: a controller on its own
// loopback address sends CF and 08 packets through the real UDP reader and
// dispatcher; a UDP socket plays the confirmation host; WebSocket clients log
// in against the real database and give their decisions through the command
// API; what reaches the controller is read off the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/digest.h"
#include "controllers/confirmations.h"
#include "controllers/dispatcher.h"
#include "controllers/protocol/commands.h"
#include "events/ws_commands.h"
#include "events/ws_server.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "link_parts.h"
#include "reference_rc6.h"
#include "ws_test_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::TestClient;

constexpr const char* kDvs = "000B3A000020";
// Given to PassageConfirmations as its built-in key and to the reference cipher, so both sides
// must compute the same block.
constexpr const char* kKeyB = "3F1E2D0C4B5A69788796A5B4C3D2E1F0";
// Fixed so that the notice text can be compared whole; it appears there as 12AB.
constexpr uint16_t kNoticeNumber = 0x12AB;

const std::string kOk = R"({"type":"answer","success":1,"atype":0,"answer":"ok"})";

// A CF request with an 8-byte key: old wait 03, reader byte 05,
// 2023-01-31 08:03:07, key 123456789, direction 01, wait 0010.
std::string cf_request() {
  // The date runs year, month, day here: 17 01 1F is 2023-01-31. The events of virtual passes
  // further down put the day first.
  return frame_payload(std::string("CF08") + kDvs + "03" + "05" + "17011F080307" + "00000000075BCD15" + "01" + "0010");
}
// Phase 01 carries the challenge; the verdict phases 02 and 03 are sent without one.
std::string vpass_answer(const std::string& phase, const std::string& challenge = "") {
  return frame_payload("0800" + phase + kDvs + challenge);
}

// The order of the members matters, because they are destroyed from the last to the first. The
// dispatcher, server and command API hold callbacks or references into passages_, clients_, link_
// and the queues, so those are declared before them.
class PassageExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    // The stored password is the digest, and client() sends the same digest when logging in. No
    // controller list is set, so this operator is not held to one.
    db.autocommit("INSERT INTO fb_uzp (u_login, u_pass, u_type) VALUES ('op', :p, 1)",
                  {{"p", password_digest("pw")}});

    parts_.loop.start();
    link_ = parts_.make_link(1000ms);
    // The address and port of the fake controller go into the cache, which is how packets sent
    // through the link reach its socket.
    TDvs d;
    d.ip_lb7 = dvs_.ip();
    d.port = dvs_.port();
    d.nmode = 1;
    link_->cache().insert_or_assign(kDvs, d);
    // Port 0 lets the system pick a free port, so from_controller has to ask the reader for the
    // real one.
    reader_ = link_->make_udp_reader(0, "127.0.0.1");
    reader_->activate();

    // hashes_ and keys_ are shared with the fixture, so the tests can look at open confirmations
    // and pending key uses, or plant one. Notices go to the port of host_, and the built-in key is
    // the one the tests encrypt with.
    passages_ = std::make_unique<PassageConfirmations>(PassageDeps{
        .hashes = hashes_,
        .virtual_keys = keys_,
        .send = send_through_link(*link_),
        .ws = &clients_,
        .confirm_host = [] { return std::string("127.0.0.1"); },
        .send_notice = [this](const std::string& host, uint16_t port,
                              std::string_view text) { notices_.send(host, port, text); },
        .notice_port = host_.port(),
        .builtin_key_b = packet_key_from_hex(kKeyB),
        .clock = parts_.clock,
        .notice_number = [] { return kNoticeNumber; },
    });
    // packets_ is not the list the dispatcher reads, which is parts_.DvsPacketList. A queued
    // virtual pass therefore stays where the test can take it out instead of being dispatched.
    const ws_commands::VirtualPassQueues queues{
        .EventQueue = events_, .DvsPacketList = packets_, .clock = parts_.clock};
    // Commands are added before the server starts, so a client cannot connect while some are still
    // missing.
    ws_commands::add_passage_commands(api_, *passages_, &link_->cache(), &queues);
    server_.activate();
    clients_.set_running(true);

    DispatcherContext ctx{
        .logs = parts_.logs,
        .DvsPacketList = parts_.DvsPacketList,
        .cache = link_->cache(),
        .UpdateThreadPool = shared_.UpdateThreadPool,
        .stats = shared_.stats,
        .com_answer_slots = shared_.com_answer_slots,
        .connect = {},
    };
    // The hooks have to be set before ctx is moved into the dispatcher and its thread starts. They
    // reach passages_ through this, so it must exist by then.
    ctx.hooks.confirm_request = [this](const DispatchedPacket& p) {
      return passages_->confirm_request(p.packet, p.device_id);
    };
    ctx.hooks.virtual_pass = [this](const DispatchedPacket& p) {
      return passages_->virtual_pass(p.packet, p.device_id);
    };
    dispatcher_ = std::make_unique<TUDPMainThread>(std::move(ctx));
    dispatcher_->Start();
  }

  void TearDown() override {
    // The dispatcher goes first, so that no hook runs while the rest is taken down; the limit of
    // ten seconds reports a thread that does not end. The server stops before the API because its
    // handler passes messages to it.
    dispatcher_->Terminate();
    EXPECT_TRUE(dispatcher_->WaitFor(10s));
    clients_.set_running(false);
    server_.deactivate();
    api_.stop();
    reader_->deactivate();
  }

  // A client logged in as `login` (password "pw"); with `confirming` it
  // takes confirmations.
  std::unique_ptr<TestClient> client(bool confirming, const std::string& login = "op") {
    auto c = std::make_unique<TestClient>(server_.port());
    // handshake returns an error code, so false means success.
    EXPECT_FALSE(c->handshake());
    c->send(R"({"command":"login","user":")" + login + R"(","password":")" + password_digest("pw") + "\"}");
    EXPECT_EQ(c->read().text, R"({"type":"answer","success":1,"atype":0,"answer":"welcome"})");
    if (confirming) {
      c->send(R"({"command":"waitconfirm"})");
      // Reading the answer here shows that the command has been handled before the test lets a
      // controller send a request.
      EXPECT_EQ(c->read().text, kOk);
    }
    return c;
  }

  void decide(TestClient& c, const std::string& decision, const std::string& cid) {
    // decision is put into the JSON as given, so the caller chooses between a string, "\"1\"", and
    // a bare number, "300". The answer is ok even for a spent id; what a decision did shows only
    // at the controller's socket.
    c.send(R"({"command":"confirm","param1":")" + std::string(kDvs) + R"(","param2":)" + decision +
           R"(,"param3":")" + cid + "\"}");
    EXPECT_EQ(c.read().text, kOk) << decision << " " << cid;
  }

  void from_controller(const std::string& packet) { dvs_.send_hex(reader_->local_port(), packet); }

  testing::Installation installation_;
  testing::LinkParts parts_;
  FakeController dvs_{"127.0.0.2"};
  FakeController host_{"127.0.0.1"};  // the confirmation host
  ConfirmNoticeClient notices_;
  ConfirmHashes hashes_;
  VirtualKeys keys_;
  StringList events_;   // the events queue of virtual passes
  StringList packets_;  // their way to the dispatcher
  DispatcherShared shared_;
  std::unique_ptr<ControllerLink> link_;
  std::unique_ptr<UdpReader> reader_;
  std::unique_ptr<PassageConfirmations> passages_;
  WsClients clients_;
  // Each open call makes a new connection, so the two workers do not have to share one.
  WsCommandApi api_{clients_,
                    MainDb{.open = [this] { return std::make_unique<Attachment>(installation_.main()); },
                           .release = [](std::unique_ptr<Attachment> db) { db.reset(); }},
                    WsCommandLogs{},
                    {.workers = 2}};
  WsServer server_{clients_, WsServerOptions{.address = "127.0.0.1", .port = 0},
                   [this](int32_t index, std::string text) { api_.handle(index, std::move(text)); }, nullptr};
  std::unique_ptr<TUDPMainThread> dispatcher_;
};

TEST_F(PassageExchange, ARequestReachesHostAndConfirmingClientAndOneDecisionReachesTheController) {
  auto confirming = client(true);
  auto other = client(false);

  from_controller(cf_request());
  const testing::Received pushed = confirming->read();
  ASSERT_FALSE(pushed.ec);
  // A missing cid becomes an empty string, which the next check turns into a readable failure.
  const std::string cid = nlohmann::json::parse(pushed.text).value("cid", "");
  ASSERT_TRUE(is_confirmation_id(cid)) << pushed.text;
  // The whole text is compared, spaces included. The hex fields arrive as decimal strings: wait
  // 0010 is "16" and key 075BCD15 is "123456789", while reader byte 05 is reported as reader 2.
  EXPECT_EQ(pushed.text, R"({"type":"confirm", "version":1, "time":"2023-01-31T08:03:07","dvs":"000B3A000020",)"
                         R"("reader":"2","oldwait":"3","wait":"16","key":"123456789","direction":"1","cid":")" +
                             cid + "\"}");
  const auto notice = host_.receive();
  ASSERT_TRUE(notice);
  // The host gets the complete frame as the controller sent it, followed by the id that the
  // clients were given.
  EXPECT_EQ(*notice, testing::as_hex("confirm12AB" + std::string(kDvs) + cf_request() + "|" + cid));

  // The client that takes no confirmations got nothing before this answer.
  other->send(R"({"command":"heartbeatoff"})");
  EXPECT_EQ(other->read().text, kOk);

  decide(*confirming, "\"1\"", cid);
  EXPECT_EQ(dvs_.receive(), frame_payload("CF000101"));
  // Spent: the same id again, from either client, and "none", the text a
  // spent request used to keep, send nothing.
  decide(*confirming, "\"1\"", cid);
  decide(*confirming, "\"1\"", "none");
  decide(*other, "1", cid);

  // The next request: its decision is the next thing the controller gets,
  // and a decision out of range goes out as 2, one byte.
  from_controller(cf_request());
  const std::string next = nlohmann::json::parse(confirming->read().text).value("cid", "");
  ASSERT_TRUE(is_confirmation_id(next));
  EXPECT_NE(next, cid);
  ASSERT_TRUE(host_.receive());
  // 300 is 0x12C, so cutting it to its low byte would send 2C; the value is replaced by 2 instead.
  decide(*confirming, "300", next);
  EXPECT_EQ(dvs_.receive(), frame_payload("CF000102"));
}

TEST_F(PassageExchange, AVirtualPassAnswersTheChallengeAndReportsTheVerdict) {
  const std::string challenge = "0F1E2D3C4B5A6978";
  // The key is text, decimal or hex after "$". reversed_key is the same number as eight bytes,
  // lowest first: 0x0A0B0C0D becomes 0D0C0B0A00000000.
  struct Case {
    const char* key;
    uint8_t orient;
    const char* reversed_key;
    const char* verdict_phase;
    PassageConfirmations::KeyUse use;
  };
  const Case cases[] = {
      {"1", 1, "0100000000000000", "02", PassageConfirmations::KeyUse::Passed},
      {"$0A0B0C0D", 2, "0D0C0B0A00000000", "03", PassageConfirmations::KeyUse::Refused},
  };
  // use_key blocks until the verdict comes, so it runs on a thread of its own while this one plays
  // the controller: start, challenge, encrypted block, verdict. Sends and receives must keep that
  // order, or a receive would wait for a packet that is not yet due.
  for (const Case& c : cases) {
    // The wait is long only so that a slow machine does not decide the test.
    auto use = std::async(std::launch::async, [&] { return passages_->use_key(kDvs, c.key, c.orient, 60s); });
    EXPECT_EQ(dvs_.receive(), frame_payload(VIRTUAL_PASS_START));
    from_controller(vpass_answer("01", challenge));
    // The challenge and the reversed key are eight bytes each and together fill one 16-byte cipher
    // block.
    const std::string block = testing::reference_rc6_hex(kKeyB, challenge + c.reversed_key);
    const std::string direction = c.orient == 1 ? "00" : "01";
    EXPECT_EQ(dvs_.receive(), frame_payload("080002" + block + direction + "00000000221E")) << c.key;
    from_controller(vpass_answer(c.verdict_phase));
    EXPECT_EQ(use.get(), c.use) << c.key;
    // A use must be gone once it has ended; a leftover entry would make the next use at this
    // controller count as already pending.
    EXPECT_FALSE(keys_.find(kDvs));
  }
}

std::string error_answer(int code) { return R"({"type":"answer","success":0,"error":)" + std::to_string(code) + "}"; }

// params is placed straight after the command name, so it must be empty or begin with a comma.
std::string command(const std::string& name, const std::string& params) {
  return R"({"command":")" + name + "\"" + params + "}";
}

TEST_F(PassageExchange, UseKeyByIdAnswersTheControllersVerdict) {
  const std::string challenge = "0F1E2D3C4B5A6978";
  auto c = client(false);
  const std::string params = std::string(R"(,"param1":")") + kDvs + R"(","param2":"2","param3":"77")";
  struct Case {
    const char* verdict_phase;  // nullptr: the controller answers nothing
    std::string answer;
  };
  // 1018 is the answer when the controller refuses, and 1016 when it stays silent until the wait
  // runs out.
  const Case cases[] = {
      {"02", kOk},
      {"03", error_answer(1018)},
      {nullptr, error_answer(1016)},
  };
  for (const Case& k : cases) {
    c->send(command("usekeybyid", params));
    EXPECT_EQ(dvs_.receive(), frame_payload(VIRTUAL_PASS_START));
    if (k.verdict_phase != nullptr) {
      from_controller(vpass_answer("01", challenge));
      // Key 77 is 0x4D, written lowest byte first. Direction "2" goes out as 01 after the block.
      const std::string block = testing::reference_rc6_hex(kKeyB, challenge + "4D00000000000000");
      EXPECT_EQ(dvs_.receive(), frame_payload("080002" + block + "01" + "00000000221E"));
      from_controller(vpass_answer(k.verdict_phase));
    }
    EXPECT_EQ(c->read().text, k.answer);
    // The use is gone however it ended, so the next one is not refused.
    EXPECT_FALSE(keys_.find(kDvs));
  }

  // Another use pending at the controller: refused, nothing sent, the other
  // use left as it was.
  ASSERT_TRUE(keys_.add(kDvs, TVkey{.key = "5", .orient = 1, .result = {}}));
  c->send(command("usekeybyid", params));
  EXPECT_EQ(c->read().text, error_answer(1014));
  // The refused command must leave this entry alone, since removing it would take the pending use
  // away from its owner.
  EXPECT_EQ(keys_.find(kDvs)->key, "5");
  keys_.remove(kDvs);
  // A command that does send serves as a marker: if 1B0000 is the first packet to arrive, the
  // refused use sent none. 255 is the cached status when the test has set none.
  c->send(command("setdevicemode", std::string(R"(,"param1":")") + kDvs + R"(","param2":0)"));
  EXPECT_EQ(c->read().text, R"({"type":"answer","success":1,"atype":0,"answer":255})");
  EXPECT_EQ(dvs_.receive(), frame_payload("1B0000"));
}

TEST_F(PassageExchange, SetDeviceModeSendsTheModeAndAnswersTheCachedStatus) {
  // A value that differs from every mode sent below, so an answer that merely repeated the mode
  // would be noticed.
  link_->cache().update(kDvs, [](TDvs& d) { d.status = 5; });
  auto c = client(false);
  struct Case {
    const char* mode;  // as the client writes it: a string or a number
    const char* payload;
  };
  // The mode is accepted both as a string and as a number, and goes out as the last byte of the
  // payload.
  const Case cases[] = {{R"("1")", "1B0001"}, {"2", "1B0002"}, {R"("0")", "1B0000"}};
  for (const Case& k : cases) {
    c->send(command("setdevicemode", std::string(R"(,"param1":")") + kDvs + R"(","param2":)" + k.mode));
    EXPECT_EQ(c->read().text, R"({"type":"answer","success":1,"atype":0,"answer":5})") << k.mode;
    EXPECT_EQ(dvs_.receive(), frame_payload(k.payload)) << k.mode;
  }
}

TEST_F(PassageExchange, PassageCommandsRefuseBadRequestsAndSendNothing) {
  TDvs on_bus;
  // This controller is in the cache, yet setdevicemode answers 1008 for it, just as for one that
  // is not there.
  on_bus.CAN = 1;
  link_->cache().insert_or_assign("000B3A0000CA", on_bus);
  const std::string known = std::string(R"(,"param1":")") + kDvs + "\"";
  struct Case {
    std::string text;
    int error;
  };
  // The codes tell the causes apart: 1004 for a missing parameter, 1008 for the controller, 1010
  // for a key that is zero or not a number, and 1012 for a direction or mode out of range or not
  // numeric.
  const Case cases[] = {
      {command("usekeybyid", known + R"(,"param2":"1")"), 1004},
      {command("usekeybyid", R"(,"param2":"1","param3":"7")"), 1004},
      {command("usekeybyid", R"(,"param1":"000B3A0000FF","param2":"1","param3":"7")"), 1008},
      {command("usekeybyid", known + R"(,"param2":"1","param3":"0")"), 1010},
      {command("usekeybyid", known + R"(,"param2":"1","param3":"seven")"), 1010},
      {command("usekeybyid", known + R"(,"param2":"3","param3":"7")"), 1012},
      {command("usekeybyid", known + R"(,"param2":"in","param3":"7")"), 1012},
      {command("setdevicemode", known), 1004},
      {command("setdevicemode", R"(,"param2":"1")"), 1004},
      {command("setdevicemode", R"(,"param1":"000B3A0000FF","param2":"1")"), 1008},
      {command("setdevicemode", R"(,"param1":"000B3A0000CA","param2":"1")"), 1008},
      {command("setdevicemode", known + R"(,"param2":"3")"), 1012},
      {command("setdevicemode", known + R"(,"param2":"open")"), 1012},
      {command("setdevicemode", known + R"(,"param2":"-1")"), 1012},
  };
  auto c = client(false);
  for (const Case& k : cases) {
    c->send(k.text);
    EXPECT_EQ(c->read().text, error_answer(k.error)) << k.text;
  }
  // The first thing the controller gets is the one good request's.
  c->send(command("setdevicemode", known + R"(,"param2":"2")"));
  EXPECT_EQ(c->read().text, R"({"type":"answer","success":1,"atype":0,"answer":255})");
  EXPECT_EQ(dvs_.receive(), frame_payload("1B0002"));
  EXPECT_FALSE(keys_.find(kDvs));
}

TEST_F(PassageExchange, SetVirtualPassQueuesTheEventOfAPassAtTheController) {
  Attachment db = installation_.main();
  testing::register_dvs(db, kDvs);
  testing::grant_keys(db, kDvs, 1);  // key 5001 of holder 1 through scheme 10
  // Scheme 10 is the one that grants the key. The number before the hyphen in its name, 12, is
  // what the controller's name is compared with below.
  db.autocommit("INSERT INTO fb_odo (id,name,flag1,flag2) VALUES (10,'12-Staff',0,0)");
  // The new event takes the next index, 0x42. All accepted cases expect that same index, so the
  // command must not advance the cached value.
  link_->cache().update(kDvs, [](TDvs& d) { d.last_evn_id_dvs = 0x41; });
  // 2024-05-14 13:07:09, key 5001, direction 2 (event 05), index 0x42.
  const std::string event = "23001E0008" + std::string(kDvs) + "0E05180D0709" + "0000000000001389" + "0005" +
                            "00000042" + "CC";
  // Guards the event put together by hand: with an 8-byte key it has 64 characters.
  ASSERT_EQ(event.size(), 64U);

  struct Case {
    const char* name;  // of the controller
    const char* mode;
    std::string answer;
  };
  // The check runs for the exact word "prisyaj"; "Prisyaj" and an empty mode pass even with number
  // 13. The number must open the name and match in full up to the hyphen, so "-12-" and "1200-"
  // are refused.
  const Case cases[] = {
      {"12-North gate", "prisyaj", kOk},
      {"13-North gate", "Prisyaj", kOk},  // no check asked for
      {"13-North gate", "", kOk},
      {"13-North gate", "prisyaj", error_answer(1029)},
      {"1-North gate", "prisyaj", error_answer(1029)},  // "1-" is not "12-"
      {"North gate", "prisyaj", error_answer(1029)},
      {"-12-North gate", "prisyaj", error_answer(1029)},
      {"1200-North gate", "prisyaj", error_answer(1029)},
      {"12'--North", "prisyaj", error_answer(1029)},  // a quote is only text
  };
  auto c = client(false);
  for (const Case& k : cases) {
    db.autocommit("UPDATE fb_dvs SET name=:n WHERE id=:id", {{"n", k.name}, {"id", kDvs}});
    c->send(command("setvirtualpass", std::string(R"(,"param1":")") + kDvs +
                                          R"(","param2":"2","param3":"5001","param4":")" + k.mode + "\""));
    EXPECT_EQ(c->read().text, k.answer) << k.name << " " << k.mode;
    const bool passed = k.answer == kOk;
    // Taking the event out also empties the queue for the next case; an empty queue gives nullopt,
    // which is what a refusal must leave.
    EXPECT_EQ(events_.pop_front(), passed ? std::optional(event) : std::nullopt) << k.name;
    EXPECT_EQ(packets_.pop_front(), passed ? std::optional(event + "|255.255.255.255") : std::nullopt) << k.name;
  }
  // Nothing went to the controller itself.
  EXPECT_FALSE(dvs_.receive(100ms));
}

TEST_F(PassageExchange, SetVirtualPassRefusesBadRequests) {
  const std::string known = std::string(R"(,"param1":")") + kDvs + "\"";
  struct Case {
    std::string params;
    int error;
  };
  // The first id has eleven characters and counts as a missing parameter. An unknown controller
  // gives 1008 even with "prisyaj", so it is rejected before the names are compared.
  const Case cases[] = {
      {R"(,"param1":"000B3A00002","param2":"1","param3":"7")", 1004},
      {known + R"(,"param3":"7")", 1004},
      {known + R"(,"param2":"1")", 1004},
      {R"(,"param1":"000BFC000001","param2":"1","param3":"7")", 1019},
      {R"(,"param1":"000B3A0000FF","param2":"1","param3":"7")", 1008},
      {R"(,"param1":"000B3A0000FF","param2":"1","param3":"7","param4":"prisyaj")", 1008},
      {known + R"(,"param2":"1","param3":"0")", 1010},
      {known + R"(,"param2":"1","param3":"key")", 1010},
      {known + R"(,"param2":"3","param3":"7")", 1012},
  };
  auto c = client(false);
  for (const Case& k : cases) {
    c->send(command("setvirtualpass", k.params));
    EXPECT_EQ(c->read().text, error_answer(k.error)) << k.params;
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(packets_.empty());
}

TEST_F(PassageExchange, LimitedOperatorsActOnlyAtTheControllersOfTheirList) {
  Attachment db = installation_.main();
  struct Account {
    const char* login;
    int type;
    const char* dlist;  // nullptr: NULL
    bool served;        // at kDvs
  };
  // Types 2 and 4 are bound by their list, but an empty or NULL list leaves them free. The analyst
  // is served because kDvs stands second in the list, so every entry has to be looked at and not
  // just the first.
  const Account accounts[] = {
      {"elsewhere", 2, "000B3A0000FF,000B3A000021", false},
      {"analyst", 4, "000B3A0000FF,000B3A000020", true},
      {"empty", 2, "", true},
      {"none", 4, nullptr, true},
      // The list binds only the limited types.
      {"observer", 3, "000B3A0000FF", true},
  };
  for (const Account& a : accounts) {
    testing::add_operator(db, a.login, password_digest("pw"), a.type, a.dlist);
  }
  const std::string at = std::string(R"(,"param1":")") + kDvs + "\"";
  const std::string refused = error_answer(1008);
  for (const Account& a : accounts) {
    // A new client for each account, closed at the end of its round, so the confirmation pushed
    // next goes to this operator alone.
    auto c = client(true, a.login);
    // Door modes reach the controller only from an operator it is listed for.
    c->send(command("setdevicemode", at + R"(,"param2":"1")"));
    EXPECT_EQ(c->read().text, a.served ? R"({"type":"answer","success":1,"atype":0,"answer":255})" : refused)
        << a.login;
    if (a.served) {
      EXPECT_EQ(dvs_.receive(), frame_payload("1B0001")) << a.login;
    }

    from_controller(cf_request());
    // The request is pushed even to an operator whose list lacks the controller; the list is
    // applied when the decision comes in.
    const std::string cid = nlohmann::json::parse(c->read().text).value("cid", "");
    ASSERT_TRUE(host_.receive());
    c->send(command("confirm", at + R"(,"param2":"1","param3":")" + cid + "\""));
    EXPECT_EQ(c->read().text, a.served ? kOk : refused) << a.login;
    if (a.served) {
      EXPECT_EQ(dvs_.receive(), frame_payload("CF000101")) << a.login;
    } else {
      // The confirmation stays open for an operator who may decide it.
      EXPECT_TRUE(hashes_.find(kDvs)) << a.login;
      // Removes the confirmation left open, so that the next account starts with a request of its
      // own.
      hashes_.forget(kDvs);
    }
    // For an operator who is not served, the other two commands must be refused with the same code
    // as an unknown controller.
    if (!a.served) {
      c->send(command("usekeybyid", at + R"(,"param2":"1","param3":"7")"));
      EXPECT_EQ(c->read().text, refused);
      c->send(command("setvirtualpass", at + R"(,"param2":"1","param3":"7")"));
      EXPECT_EQ(c->read().text, refused);
    }
  }
  // Nothing else went to the controller or into the queues.
  EXPECT_FALSE(dvs_.receive(100ms));
  EXPECT_FALSE(keys_.find(kDvs));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(packets_.empty());
}

}  // namespace
}  // namespace orvalis
