// The broker client against a fake STOMP server that checks every byte, and
// the publisher thread against the fake and against the local RabbitMQ
// broker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "events/broker_publisher.h"
#include "events/stomp_client.h"
#include "orvalis_process.h"
#include "stomp_peers.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeStompServer;
using testing::StompSubscriber;

// The client's frames as the broker must see them.
const std::string kConnect =
    "CONNECT\naccept-version:1.2\nhost:/\nlogin:guest\npasscode:secret\nheart-beat:0,0\n\n\0"s;
// The s suffix keeps the closing NUL, which ends a STOMP frame; a plain C string would be cut
// before it.
const std::string kConnected = "CONNECTED\nversion:1.2\nheart-beat:0,0\nserver:fake\n\n\0"s;
// Header order is part of the expectation, as the fake compares bytes. The content-length counts
// the body without the closing NUL: {"id":"1"} gives 10.
std::string send_frame(const std::string& destination, const std::string& body, int receipt) {
  return "SEND\ndestination:" + destination + "\ncontent-type:text/plain;charset=utf-8\nreceipt:" +
         std::to_string(receipt) + "\ncontent-length:" + std::to_string(body.size()) + "\n\n" + body + '\0';
}
std::string receipt(int n) { return "RECEIPT\nreceipt-id:" + std::to_string(n) + "\n\n\0"s; }
// The scripts below take this frame and close without a RECEIPT, so the client has to manage
// without the answer it asks for.
const std::string kDisconnect = "DISCONNECT\nreceipt:bye\n\n\0"s;

const std::vector<StompMessage> kTwo = {{"/topic/a.1", "{\"id\":\"1\"}"}, {"/topic/a.2", "{\"id\":\"2\"}"}};

TEST(StompConnection, ConnectsSendsWithReceiptsAndDisconnects) {
  // Both SEND frames form one step and are answered together, so the client must send the whole
  // batch before it waits for the first receipt.
  FakeStompServer broker({{kConnect, kConnected},
                          {send_frame("/topic/a.1", "{\"id\":\"1\"}", 1) + send_frame("/topic/a.2", "{\"id\":\"2\"}", 2),
                           "\n" + receipt(1) + "\n" + receipt(2)},  // with heart-beat line ends between
                          {kDisconnect, "", true}});
  StompConnection c;
  // By name: the lookup's addresses are tried in turn.
  c.connect({.host = "localhost", .port = broker.port()}, "guest", "secret");
  const auto outcome = c.publish(kTwo);
  EXPECT_EQ(outcome.delivered, 2u);
  EXPECT_FALSE(outcome.failure);
  c.disconnect();
  EXPECT_EQ(broker.failures(), "");
}

TEST(StompConnection, FailuresOfTheBrokerAreFailures) {
  const std::string both = send_frame("/topic/a.1", "{\"id\":\"1\"}", 1) + send_frame("/topic/a.2", "{\"id\":\"2\"}", 2);
  // The text reported to the caller comes from the message header; the body "no!" must not show up
  // in it.
  const std::string error = "ERROR\nmessage:access refused\ncontent-length:3\n\nno!\0"s;
  struct Case {
    const char* name;
    std::vector<FakeStompServer::Step> after_connect;
    size_t delivered;
    bool refused;
  };
  // Delivered counts the messages whose receipts came in order before the failure. Receipt 2
  // arriving while 1 is awaited therefore counts nothing, and receipt 1 followed by an ERROR
  // counts one. Only an ERROR frame is a refusal; a closed connection or a header line without a
  // colon is a plain StompError.
  const Case cases[] = {
      {"second refused", {{both, receipt(1) + error, true}}, 1, true},
      {"closed before any receipt", {{both, "", true}}, 0, false},
      {"receipt out of order", {{both, receipt(2), true}}, 0, false},
      {"a frame that is not STOMP", {{both, receipt(1) + "RECEIPT\nno header\n\n\0"s, true}}, 1, false},
  };
  for (const Case& c : cases) {
    std::vector<FakeStompServer::Step> script{{kConnect, kConnected}};
    script.insert(script.end(), c.after_connect.begin(), c.after_connect.end());
    FakeStompServer broker(script);
    StompConnection connection(2s);
    connection.connect(broker.address(), "guest", "secret");
    const auto outcome = connection.publish(kTwo);
    EXPECT_EQ(outcome.delivered, c.delivered) << c.name;
    ASSERT_TRUE(outcome.failure) << c.name;
    bool refused = false;
    // publish hands the exception back in its outcome, next to the count, instead of throwing it.
    // It is rethrown here to tell a refusal from other errors.
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const StompRefused& e) {
      refused = true;
      EXPECT_EQ(std::string(e.what()), "broker 127.0.0.1:" + std::to_string(broker.port()) + ": access refused");
    } catch (const StompError&) {
    }
    EXPECT_EQ(refused, c.refused) << c.name;
    // After any of these failures the connection is closed, so a caller has to connect again
    // before it publishes more.
    EXPECT_FALSE(connection.connected()) << c.name;
    EXPECT_EQ(broker.failures(), "") << c.name;
  }
}

TEST(StompConnection, ConnectFailsOnRefusedLoginSilenceAndAClosedPort) {
  {
    FakeStompServer broker({{kConnect, "ERROR\nmessage:Access refused for user 'guest'\n\n\0"s, true}});
    StompConnection c;
    EXPECT_THROW(c.connect(broker.address(), "guest", "secret"), StompRefused);
    EXPECT_EQ(broker.failures(), "");
  }
  {
    // The second step waits for bytes that never come, which keeps the connection open and silent.
    // Only the 200 ms timeout can then end the connect.
    FakeStompServer broker({{kConnect, "", false}, {"never", ""}});
    StompConnection c(200ms);
    try {
      c.connect(broker.address(), "guest", "secret");
      ADD_FAILURE() << "a silent broker must fail the connect";
    } catch (const StompError& e) {
      EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
  }
  StompConnection c;
  // Nothing listens on a port that was just found free, so the connection attempt is refused at
  // once.
  EXPECT_THROW(c.connect({.host = "127.0.0.1", .port = testing::free_port(SOCK_STREAM)}, "guest", "secret"),
               StompError);
  // A passcode with a line break would add a header of its own: refused
  // before it is sent.
  FakeStompServer broker({{"", "", true}});
  EXPECT_THROW(c.connect(broker.address(), "guest", "pass\nword:x"), StompError);
  EXPECT_EQ(broker.failures(), "");
}

// The default prefix has no dot at its end, yet the expected destinations read acs.0A1B2C3D4E5F:
// the publisher puts the dot in. The local broker test passes a prefix that already ends in a dot
// and expects no second one.
BrokerSettings account(uint16_t port, std::string prefix = "acs", std::string pass = "secret") {
  return {.RabbitServer = "127.0.0.1:" + std::to_string(port),
          .RabbitUser = "guest",
          .RabbitPassword = std::move(pass),
          .RabbitKeyPrefix = std::move(prefix),
          .RabbitKeySuffix = ""};
}

// A log that does not exist reads as empty, so comparing with "" means that no line was written.
std::string mdebug(const TempDir& dir) { return read_file_bytes(dir.path() / "mdebug.log").value_or(""); }

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". `what` must not be empty, as an empty string matches at every position.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TRabbitMQ, KeepsOneConnectionForConsecutiveEvents) {
  FakeStompServer broker({{kConnect, kConnected},
                          {send_frame("/topic/acs.0A1B2C3D4E5F.0.2.1234567", "{\"id\":\"1\"}", 1), receipt(1)},
                          {send_frame("/topic/acs.0A1B2C3D4E5F.0.4.-1", "{\"id\":\"2\"}", 2), receipt(2)},
                          {kDisconnect, "", true}});
  TempDir dir;
  Logs logs(dir.path(), false, false);
  {
    // The inner block destroys the publisher before the script is judged, since its DISCONNECT is
    // the last step the fake waits for.
    TRabbitMQ publisher(logs);
    publisher.publish(account(broker.port()), "0A1B2C3D4E5F", 0, 2, 1234567, "{\"id\":\"1\"}");
    // publish only queues the event. Waiting here makes the second event find an idle, open
    // connection instead of joining the first in one batch, which the script would not accept.
    ASSERT_TRUE(testing::eventually([&] { return publisher.counts().published == 1; }));
    // The last key part is printed as a signed number, so all 64 bits set becomes -1 in the
    // destination.
    publisher.publish(account(broker.port()), "0A1B2C3D4E5F", 0, 4, ~uint64_t{0}, "{\"id\":\"2\"}");
    ASSERT_TRUE(testing::eventually([&] { return publisher.counts().published == 2; }));
  }
  EXPECT_EQ(broker.failures(), "");
  EXPECT_EQ(mdebug(dir), "");
}

TEST(TRabbitMQ, AKeptConnectionThatDiedIsReplacedWithoutLosingTheEvent) {
  // The fake closes right after receipt 1, while the publisher still keeps the connection. Receipt
  // numbers run on across connections, so the repeated event carries 3 and not 1.
  FakeStompServer broker({{kConnect, kConnected},
                          {send_frame("/topic/acs.0A1B2C3D4E5F.0.2.1", "{}", 1), receipt(1), true},
                          // The second event found the first connection dead
                          // (with receipt 2); it goes again on a new one.
                          {kConnect, kConnected, false, true},
                          {send_frame("/topic/acs.0A1B2C3D4E5F.0.2.2", "{}", 3), receipt(3)},
                          {kDisconnect, "", true}});
  TempDir dir;
  Logs logs(dir.path(), false, false);
  {
    TRabbitMQ publisher(logs);
    publisher.publish(account(broker.port()), "0A1B2C3D4E5F", 0, 2, 1, "{}");
    ASSERT_TRUE(testing::eventually([&] { return publisher.counts().published == 1; }));
    publisher.publish(account(broker.port()), "0A1B2C3D4E5F", 0, 2, 2, "{}");
    ASSERT_TRUE(testing::eventually([&] { return publisher.counts().published == 2; }));
    // An event that goes through on its second try counts as published, not as lost.
    EXPECT_EQ(publisher.counts().lost, 0u);
  }
  EXPECT_EQ(broker.failures(), "");
  EXPECT_EQ(mdebug(dir), "");
}

TEST(TRabbitMQ, AChangedAccountTakesEffectWithTheNextEvent) {
  FakeStompServer first({{kConnect, kConnected},
                         {send_frame("/topic/acs.0A1B2C3D4E5F.0.2.1", "{}", 1), receipt(1)},
                         {kDisconnect, "", true}});
  // The event for the second broker carries receipt 2: the numbering belongs to the client and
  // does not restart with another account.
  FakeStompServer second({{kConnect, kConnected},
                          {send_frame("/topic/other.0A1B2C3D4E5F.0.2.2", "{}", 2), receipt(2)},
                          {kDisconnect, "", true}});
  TempDir dir;
  Logs logs(dir.path(), false, false);
  {
    TRabbitMQ publisher(logs);
    publisher.publish(account(first.port()), "0A1B2C3D4E5F", 0, 2, 1, "{}");
    // No wait comes before this call, so both events may be queued at once. Each must still go out
    // under the settings it was passed with.
    publisher.publish(account(second.port(), "other"), "0A1B2C3D4E5F", 0, 2, 2, "{}");
    ASSERT_TRUE(testing::eventually([&] { return publisher.counts().published == 2; }));
  }
  EXPECT_EQ(first.failures(), "");
  EXPECT_EQ(second.failures(), "");
}

TEST(TRabbitMQ, AnUnreachableBrokerLosesEventsWithThrottledErrorLines) {
  TempDir dir;
  Logs logs(dir.path(), false, false);
  const uint16_t closed = testing::free_port(SOCK_STREAM);
  TRabbitMQ publisher(logs);
  for (int i = 0; i < 50; ++i) publisher.publish(account(closed), "0A1B2C3D4E5F", 0, 2, i, "{}");
  // Every event counts as lost, also those whose error line was held back.
  ASSERT_TRUE(testing::eventually([&] { return publisher.counts().lost == 50; }));
  const std::string log = mdebug(dir);
  EXPECT_NE(log.find("] ERROR: broker 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused"),
            std::string::npos)
      << log;
  EXPECT_LE(count_of(log, "ERROR: "), 2u) << "held back and counted, not one line per event\n" << log;
  EXPECT_EQ(publisher.counts().published, 0u);
}

TEST(TRabbitMQ, AFullQueueDropsEventsAndSaysSoOncePerRun) {
  // A broker that takes the connection and never answers holds the thread.
  FakeStompServer broker({{kConnect, ""}, {"never", ""}});
  TempDir dir;
  Logs logs(dir.path(), false, false);
  // The 60 s timeout is far longer than the test needs, so the thread stays stuck in its connect
  // and the queue can only fill.
  TRabbitMQ publisher(logs, {.queue_limit = 4, .timeout = 60s});
  publisher.publish(account(broker.port()), "0A1B2C3D4E5F", 0, 2, 0, "{}");
  // Once nothing waits, the thread has taken event 0 out of the queue. Without this wait that
  // event could fill one of the four places and change the counts below.
  ASSERT_TRUE(testing::eventually([&] { return publisher.counts().waiting == 0; })) << "the thread holds it";
  for (int i = 1; i <= 20; ++i) publisher.publish(account(broker.port()), "0A1B2C3D4E5F", 0, 2, i, "{}");
  // Events 1 to 4 fill the queue, and 5 to 20 find it full: 16 dropped, with a single log line for
  // the whole run.
  EXPECT_EQ(publisher.counts().dropped, 16u);
  EXPECT_EQ(publisher.counts().waiting, 4u);
  const std::string log = mdebug(dir);
  EXPECT_EQ(count_of(log, "ERROR: broker queue full (4 events waiting)"), 1u) << log;
  publisher.stop();  // ends the wait at once
}

TEST(TRabbitMQ, LocalBrokerGetsEveryEventInOrderUnderItsRoutingKey) {
  const std::string prefix = testing::unique_prefix("pub");
  // Subscribed before anything is published, because a topic message without a matching
  // subscription is discarded. The # matches any number of key words, and the unique prefix keeps
  // other runs out.
  StompSubscriber subscriber(prefix + ".#");
  ORV_SKIP_WITHOUT_BROKER(subscriber);
  TempDir dir;
  Logs logs(dir.path(), false, false);
  TRabbitMQ publisher(logs);
  BrokerSettings settings = account(kStompDefaultPort, prefix + ".", "guest");
  settings.RabbitKeySuffix = ".b";
  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) {
    // Odd events use the top of the unsigned range to test the signed form: i = 1 passes 2^64 - 2,
    // which must appear as -2, while i = 2 stays 2.
    publisher.publish(settings, "0A1B2C3D4E5F", 0, 2, i % 2 ? ~uint64_t{0} - i : i, "{\"id\":\"" + std::to_string(i) + "\"}");
  }
  for (int i = 0; i < kEvents; ++i) {
    const auto m = subscriber.next();
    ASSERT_TRUE(m) << "event " << i << " missing; " << mdebug(dir);
    const int64_t key = i % 2 ? static_cast<int64_t>(~uint64_t{0} - i) : i;
    EXPECT_EQ(m->header("destination"), "/topic/" + prefix + ".0A1B2C3D4E5F.0.2." + std::to_string(key) + ".b");
    // The next message must be exactly event i, so a lost, doubled or swapped event stops the test
    // at the first place where it shows.
    ASSERT_EQ(m->body, "{\"id\":\"" + std::to_string(i) + "\"}");
  }
  // The receipts may come after the messages.
  EXPECT_TRUE(testing::eventually([&] { return publisher.counts().published == kEvents; }));
  EXPECT_EQ(mdebug(dir), "");
}

}  // namespace
}  // namespace orvalis
