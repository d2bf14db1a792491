// The event feed of the running program: a fake controller's datagram reaches
// a logged-in WebSocket client as the event message, and only such a client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "api/digest.h"
#include "core/ansi.h"
#include "core/files.h"
#include "controllers/protocol/packet.h"
#include "core/fb.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "event_service.h"
#include "orvalis_process.h"
#include "ws_test_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
const std::string& kDvs = testing::kServiceDvs;

using testing::hex_digits;

// A pushed event of kDvs: 2024-03-01 20:20:30, group `evnh`, code `evn`.
std::string pushed(const std::string& sub, const std::string& key, int evn, uint32_t index, int evnh = 1) {
  return frame_payload("00" + sub + kDvs + "01031814141E" + key + hex_digits(evnh, 2) + hex_digits(evn, 2) + hex_digits(index, 8));
}

std::string event_json(const std::string& key, int evn, uint32_t index) {
  return R"({"type":"event","version":1,"time":"2024-03-01T20:20:30","dvs":")" + kDvs +
         R"(","ror":"1","ev1":"1","ev2":")" + std::to_string(evn) + R"(","key":")" + key + R"(","id":")" +
         std::to_string(index) + R"("})";
}

class EventFeedService : public testing::EventService {
 protected:
  void SetUp() override {
    EventService::SetUp();
    home_.write_settings(port_settings());
  }

  // The next event message the client gets, skipping `skip_id`'s repeats.
  std::string next_event(TestClient& client, const std::string& skip) {
    for (;;) {
      const testing::Received r = client.read(10s);
      if (r.ec) return "error: " + r.ec.message();
      if (r.text.find(skip) == std::string::npos) return r.text;
    }
  }

};

TEST_F(EventFeedService, LoggedInClientGetsEachEventAsItsMessageInBothKeyLayouts) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("Cервер событий (порт: " + std::to_string(ws_port_) + ") запущен."))
      << orvalis_.log();

  TestClient operator_client(ws_port_);
  ASSERT_FALSE(operator_client.handshake());
  TestClient silent(ws_port_);
  ASSERT_FALSE(silent.handshake());
  // The digest in lower case and the login in another case: both compare
  // without regard to case.
  std::string digest = password_digest("secret");
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  operator_client.send(R"({"command":"login","user":"OPERATOR","password":")" + digest + R"(","reflect":"r1"})");
  EXPECT_EQ(operator_client.read().text, R"({"reflect":"r1","type":"answer","success":1,"atype":0,"answer":"welcome"})");
  // A client that did not log in gets no answer either.
  silent.send(R"({"command":"getmyinfo","reflect":"r2"})");

  ASSERT_TRUE(send_until_stored(pushed("08", "0000000000000001", 2, 1), 1)) << orvalis_.log();
  const std::string first_id = R"("id":"1")";

  controller_.send_hex(udp_port_, pushed("08", "FFFFFFFFFFFFFFFF", 4, 2));
  EXPECT_EQ(next_event(operator_client, first_id), event_json("18446744073709551615", 4, 2));
  controller_.send_hex(udp_port_, pushed("00", "00000000002A", 3, 3));
  EXPECT_EQ(next_event(operator_client, first_id), event_json("42", 3, 3));
  // Dropped, though the journal still takes it.
  controller_.send_hex(udp_port_, pushed("F8", "0000000000000005", 2, 4));
  controller_.send_hex(udp_port_, pushed("DD", "0000000000000007", 2, 5));
  EXPECT_EQ(next_event(operator_client, first_id), event_json("7", 2, 5));

  EXPECT_EQ(silent.read(1s).ec, boost::asio::error::timed_out) << "neither answers nor events before login";

  // The client must be reading when the service goes, to answer its close.
  auto closing = std::async(std::launch::async, [&operator_client] { return operator_client.read(30s); });
  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const testing::Received last = closing.get();
  EXPECT_EQ(last.close_code, 1000) << last.ec.message();
  EXPECT_EQ(last.close_reason, "closing connection");
  EXPECT_EQ(orvalis_.errors(), "");
}

TEST_F(EventFeedService, NotificationOfAMatchedEventWaitsInTheSmsQueueAcrossARestart) {
  {
    Attachment db = installation_.main();
    db.autocommit(
        "INSERT INTO fb_ntf (dvs,evn,dir,frm,mst,smstxt,emltxt,dly,rgm,ozp) "
        "VALUES (:dvs,0,3,0,'+79001112233','Проход','',0,1,0)",
        {{"dvs", kDvs}});
  }
  const auto queue_file = home_.path() / "sms_queue";
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  // Access granted (00 02), as the rule asks; the SMS sender is not there to
  // take the message, so it stays queued.
  // A passage the rule does not take, until the device cache is loaded; then
  // one datagram of the one it takes.
  ASSERT_TRUE(send_until_stored(pushed("08", "0000000000000001", 2, 1), 1)) << orvalis_.log();
  controller_.send_hex(udp_port_, pushed("08", "0000000000000001", 2, 2, 0));
  // The rule matched when the event was pushed; the text builder takes the
  // job within its next turn of 100 ms. Nothing outside shows the queue, so
  // it gets ample time before the stop, which drops jobs not yet built.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(orvalis_.stop(), 0);
  const std::string saved = read_file_bytes(queue_file).value_or("");
  EXPECT_EQ(saved, utf8_to_cp1251("+79001112233|2|Проход||01031814141E") + "\r\n") << orvalis_.log();

  // Taken in at the start (the file goes), written again at the stop.
  // Its log goes on in the same file: wait for the second start's line.
  testing::OrvalisProcess again(home_.path());
  const size_t logged = again.log().size();
  again.start();
  for (int i = 0; i < 3000 && again.log().find("D030", logged) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(again.log().find("D030", logged), std::string::npos) << again.log();
  EXPECT_FALSE(std::filesystem::exists(queue_file));
  ASSERT_EQ(again.stop(), 0) << again.errors();
  EXPECT_EQ(read_file_bytes(queue_file).value_or(""), saved);
}

TEST_F(EventFeedService, AVirtualPassIsJournalledAndReachesTheFeedOnce) {
  {
    Attachment db = installation_.main();
    testing::grant_keys(db, kDvs, 1);  // key 5001 of holder 1
  }
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("Cервер событий (порт: " + std::to_string(ws_port_) + ") запущен."))
      << orvalis_.log();
  // The controller's own event 1 makes sure the device cache is loaded; the
  // pass the software decides on is its next event, 2.
  ASSERT_TRUE(send_until_stored(pushed("08", "0000000000000001", 2, 1), 1)) << orvalis_.log();

  auto logged_in = [this] {
    auto c = std::make_unique<TestClient>(ws_port_);
    EXPECT_FALSE(c->handshake());
    c->send(R"({"command":"login","user":"Operator","password":")" + password_digest("secret") + "\"}");
    EXPECT_EQ(c->read().text, R"({"type":"answer","success":1,"atype":0,"answer":"welcome"})");
    return c;
  };
  auto watcher = logged_in();
  auto passer = logged_in();
  passer->send(R"({"command":"setvirtualpass","param1":")" + kDvs +
               R"(","param2":"2","param3":"5001","param4":""})");
  // The passer is a logged-in client too: the pass's event may reach it
  // before the answer does.
  std::string answer;
  do {
    answer = passer->read().text;
  } while (answer.starts_with(R"({"type":"event")"));
  EXPECT_EQ(answer, R"({"type":"answer","success":1,"atype":0,"answer":"ok"})");

  // The watcher sees the pass once, as the controller's event 2 of key 5001.
  int seen = 0;
  for (;;) {
    const testing::Received r = watcher->read(seen == 0 ? 10s : 2s);
    if (r.ec) break;
    if (r.text.find(R"("id":"1")") != std::string::npos) continue;
    EXPECT_THAT(r.text, ::testing::HasSubstr(R"("dvs":")" + kDvs + "\""));
    EXPECT_THAT(r.text, ::testing::HasSubstr(R"("key":"5001")"));
    EXPECT_THAT(r.text, ::testing::HasSubstr(R"("id":"2")"));
    ++seen;
  }
  EXPECT_EQ(seen, 1);

  Attachment db = installation_.main();
  Transaction tr(db);
  Statement q(tr, "SELECT COUNT(*) FROM fb_evn WHERE dvs=:d AND idh=2");
  q.set("d", kDvs);
  q.execute();
  ASSERT_TRUE(q.fetch());
  EXPECT_EQ(q.get_int64(0), 1) << "the pass is one journal row";
  EXPECT_EQ(orvalis_.stop(), 0);
  EXPECT_EQ(orvalis_.errors(), "");
}

}  // namespace
}  // namespace orvalis
