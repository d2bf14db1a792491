/*
 * Runs a WebSocket server on a free loopback port and checks what clients and the session table
 * see of it: admission, message limits, framing, order, time-outs and shutdown. The fixture's
 * start() builds the server over the shared table `clients_`; complete requests arrive in
 * `requests_` and log lines in `log_`, both filled by callbacks and guarded by `mutex_`. Tests
 * send through the table or a held WsConnection and read at the client's end. The server adds and
 * removes records on its own time, so a test waits for the table to reach the expected size before
 * it uses an index.
 */
#include "events/ws_server.h"

#include <gtest/gtest.h>

#include "raw_ws_client.h"
#include "ws_test_client.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvalis {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

using testing::eventually;
using testing::Received;
using testing::TestClient;

// Fixed times for the table's clock, so that the times in a new record can be compared exactly.
const auto kWall = std::chrono::system_clock::time_point(std::chrono::hours(470000));
const auto kTick = std::chrono::steady_clock::time_point(std::chrono::hours(9));

class WsServerTest : public ::testing::Test {
 protected:
  // Address and port are always replaced; a test chooses the rest. It may be called again within a
  // test once the old server has been deactivated. The assertions here leave only this helper, not
  // the test that called it.
  void start(WsServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<WsServer>(
        clients_, options,
        [this](int32_t index, std::string text) {
          // The callbacks run on the server's threads while the test reads the same lists, hence
          // the lock here and in the log callback.
          std::lock_guard lock(mutex_);
          requests_.emplace_back(index, std::move(text));
          changed_.notify_all();
        },
        [this](std::string_view line) {
          std::lock_guard lock(mutex_);
          log_.emplace_back(line);
        });
    server_->activate();
    ASSERT_TRUE(server_->active());
    ASSERT_NE(server_->port(), 0);
  }

  uint16_t port() const { return server_->port(); }

  // The client's handshake can be over before the server has entered the record, so this waits for
  // the table to grow by one. That count is right only while no other client joins or leaves.
  // Tests that want a client to stall pass a small receive buffer.
  std::unique_ptr<TestClient> connect(int receive_buffer = 0) {
    const size_t before = clients_.size();
    auto client = std::make_unique<TestClient>(port(), receive_buffer);
    EXPECT_FALSE(client->handshake());
    EXPECT_TRUE(eventually([&] { return clients_.size() == before + 1; }));
    return client;
  }

  // Gives the indices in table order, which is not the order of joining once a client has left.
  std::vector<int32_t> indices() {
    std::vector<int32_t> out;
    clients_.for_each([&](wsclient& c) {
      out.push_back(c.Index);
      return true;
    });
    return out;
  }

  // The shared pointer keeps the connection usable after its record has gone, which several tests
  // need to see how a closed connection behaves. It stays null when the index has no record.
  std::shared_ptr<WsConnection> connection_of(int32_t index) {
    std::shared_ptr<WsConnection> out;
    clients_.with_client(index, [&](wsclient& c) { out = c.Data; });
    return out;
  }

  // Waits up to ten seconds for a request and takes the oldest one out, so that a later
  // request_count() sees only what has not been collected.
  std::optional<std::pair<int32_t, std::string>> next_request() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return !requests_.empty(); })) return std::nullopt;
    auto request = requests_.front();
    requests_.erase(requests_.begin());
    return request;
  }

  size_t request_count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  WsClients clients_{WsClock{.steady = [] { return kTick; }, .wall = [] { return kWall; }}};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int32_t, std::string>> requests_;
  std::vector<std::string> log_;
  // Declared last and so destroyed first, before the table, the mutex and the lists its callbacks
  // use.
  std::unique_ptr<WsServer> server_;
};

TEST_F(WsServerTest, AConnectionJoinsTheTableAsANewSession) {
  start();
  auto first = connect();
  auto second = connect();
  const auto index = indices();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_GT(index[0], 0);
  EXPECT_NE(index[0], index[1]);

  // An ASSERT in here ends only the lambda; it is enough to keep the lines after it from using an
  // empty Data.
  clients_.with_client(index[0], [&](wsclient& c) {
    ASSERT_TRUE(c.Data);
    EXPECT_EQ(c.Data->index(), index[0]);
    EXPECT_EQ(c.Ip, "127.0.0.1");
    EXPECT_EQ(c.ConTime, kWall);
    EXPECT_EQ(c.ConTick, kTick);
    EXPECT_EQ(c.lastpacket, kTick);
    EXPECT_EQ(c.login, "");
    EXPECT_EQ(c.sendeventsdelay, 0);
    EXPECT_FALSE(c.confirm);
    EXPECT_EQ(c.indvs + c.outdvs + c.inevn + c.outevn, "");
    EXPECT_EQ(c.hb, 60);
    EXPECT_FALSE(c.unicodeescape);
    EXPECT_EQ(c.accesstype, 0);
  });
}

TEST_F(WsServerTest, TakesJsonObjectsOfMoreThanTenBytesAndClosesOnAnythingElse) {
  start();
  struct Case {
    std::string payload;
    bool binary;
    std::optional<std::string> request;  // none: the connection is closed
  };
  // The length is judged as received, before the end is trimmed: the object followed by \r\n\t and
  // a blank has 13 bytes and is taken, though only 9 are passed on. The brace, by contrast, must
  // be the very first byte. Whether the message is text or binary makes no difference.
  const std::vector<Case> cases = {
      {"hello", false, std::nullopt},
      {R"({"a":"bc"})", false, std::nullopt},  // exactly 10 bytes
      {R"({"a":"bc" })", false, R"({"a":"bc" })"},
      {R"( {"a":"bcd"})", false, std::nullopt},  // a blank before the brace
      {"[\"abcdefgh\"]", false, std::nullopt},
      {"{\"a\":\"b\"}\r\n\t ", false, R"({"a":"b"})"},  // the end is trimmed
      {R"({"user":"Иван"})", false, R"({"user":"Иван"})"},
      {R"({"command":"x"})", true, R"({"command":"x"})"},
      {"xxxxxxxxxxxx", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto client = connect();
    // The previous round ended with an empty table, so the one record there belongs to this
    // client.
    const int32_t index = indices().at(0);
    client->send(c.payload, c.binary);
    if (c.request) {
      EXPECT_EQ(next_request(), std::make_pair(index, *c.request));
      EXPECT_EQ(clients_.size(), 1u);
      EXPECT_FALSE(client->close());
    } else {
      const Received r = client->read();
      EXPECT_EQ(r.ec, websocket::error::closed);
      EXPECT_EQ(r.close_code, 1000);
      EXPECT_EQ(r.close_reason, "closing connection");
      // By now the close has arrived, so a request passed on before it would already be in the
      // list.
      EXPECT_EQ(request_count(), 0u);
    }
    EXPECT_TRUE(eventually([&] { return clients_.size() == 0; }));
  }
}

TEST_F(WsServerTest, EveryMessageGoesAsOneFinalFrame) {
  start();
  // This client hands out single frames, where the other one gives whole messages and would hide a
  // split.
  testing::RawWsClient raw(port());
  ASSERT_TRUE(raw.handshake());
  ASSERT_TRUE(eventually([&] { return clients_.size() == 1; }));
  const int32_t index = indices().at(0);
  // Each well past what one write of the stream holds.
  const std::string text(10000, 't');
  const std::string bytes(100000, '\x01');
  clients_.wssendtext(index, text);
  clients_.wssendstream(index, bytes);
  for (const auto& [opcode, payload] : {std::pair<uint8_t, std::string>{0x1, text}, {0x2, bytes}}) {
    const auto f = raw.read_frame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, opcode);
    EXPECT_EQ(f->payload.size(), payload.size());
    // Compared inside EXPECT_TRUE so that a failure does not print a hundred thousand bytes.
    EXPECT_TRUE(f->payload == payload);
  }
}

TEST_F(WsServerTest, MessagesQueuedTogetherStillGoOutAsOneFinalFrameEach) {
  start();
  testing::RawWsClient raw(port());
  ASSERT_TRUE(raw.handshake());
  ASSERT_TRUE(eventually([&] { return clients_.size() == 1; }));
  // Sends on the connection directly, because its return value tells whether the message was
  // queued.
  const auto connection = connection_of(indices().at(0));
  struct Case {
    size_t size;
    bool binary;
  };
  // Around each change of the length's form: one byte, two bytes, eight.
  const Case cases[] = {{1, false},      {125, false},   {126, false},  {127, true},
                        {65535, false},  {65536, true},  {65537, false}, {300000, false},
                        {2, true}};
  // Queued back to back, so that they leave in shared writes.
  std::vector<std::string> payloads;
  for (const Case& c : cases) {
    // The number at the end makes each payload unique, so swapped or repeated frames are noticed.
    // It also makes each one a byte longer than its `size`.
    payloads.push_back(std::string(c.size, c.binary ? '\x02' : 'a') + std::to_string(payloads.size()));
    if (c.binary) {
      ASSERT_TRUE(connection->send_binary(payloads.back()));
    } else {
      ASSERT_TRUE(connection->send_text(payloads.back()));
    }
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    const auto f = raw.read_frame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, cases[i].binary ? 0x2 : 0x1);
    EXPECT_EQ(f->payload.size(), payloads[i].size());
    EXPECT_TRUE(f->payload == payloads[i]);
  }
}

TEST_F(WsServerTest, APingAmidQueuedFramesIsAnsweredBetweenThemNeverInside) {
  start();
  testing::RawWsClient raw(port());
  ASSERT_TRUE(raw.handshake());
  ASSERT_TRUE(eventually([&] { return clients_.size() == 1; }));
  const int32_t index = indices().at(0);
  // Far more than the socket buffers hold, so that the server is in the
  // middle of a write when the ping comes.
  constexpr int kMessages = 400;
  // Each message starts with its number, so a lost or misplaced one is caught by the comparison
  // below. All 400 together come to about 26 MB.
  const auto payload = [](int n) { return std::to_string(n) + std::string(64 * 1024, 'p'); };
  for (int n = 0; n < kMessages; ++n) clients_.wssendtext(index, payload(n));
  const std::string ping = "are you there";
  ASSERT_TRUE(raw.send(testing::RawWsClient::frame(0x9, ping)));

  int texts = 0;
  int pongs = 0;
  // The pong may turn up before, between or after the texts. One written inside a text frame would
  // spoil that frame's payload or the header after it, and so fail one of these checks.
  while (texts < kMessages) {
    const auto f = raw.read_frame();
    ASSERT_TRUE(f) << "after " << texts << " messages";
    ASSERT_TRUE(f->fin);
    if (f->opcode == 0xA) {
      EXPECT_EQ(f->payload, ping);
      ++pongs;
      continue;
    }
    ASSERT_EQ(f->opcode, 0x1) << "after " << texts << " messages";
    ASSERT_TRUE(f->payload == payload(texts)) << "message " << texts;
    ++texts;
  }
  // All texts are read and no pong was among them, so it has to be the next frame.
  if (pongs == 0) {
    const auto f = raw.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 0xA);
    EXPECT_EQ(f->payload, ping);
  } else {
    EXPECT_EQ(pongs, 1);
  }
}

TEST_F(WsServerTest, SendersOnManyThreadsEachKeepTheirOrderAndLoseNothing) {
  start();
  auto client = connect();
  const int32_t index = indices().at(0);
  constexpr int kSenders = 4;
  constexpr int kEach = 250;
  {
    // The threads are joined at the end of this block, before the first read. What the socket does
    // not take of the 1000 messages must therefore fit in the queue.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t) {
      // `t` is captured by value, since the loop changes it while the thread runs.
      senders.emplace_back([&, t] {
        for (int n = 0; n < kEach; ++n) {
          clients_.wssendtext(index, std::to_string(t) + " " + std::to_string(n));
        }
      });
    }
  }
  // The next number expected from each sender. Senders may interleave freely, but the numbers of
  // one must go up by one, so a gap, a repeat or a swap shows at once.
  std::vector<int> next(kSenders, 0);
  for (int i = 0; i < kSenders * kEach; ++i) {
    const Received r = client->read();
    ASSERT_FALSE(r.ec) << r.ec.message() << " after " << i << " messages";
    const size_t blank = r.text.find(' ');
    ASSERT_NE(blank, std::string::npos) << r.text;
    const int t = std::stoi(r.text.substr(0, blank));
    ASSERT_TRUE(t >= 0 && t < kSenders) << r.text;
    EXPECT_EQ(std::stoi(r.text.substr(blank + 1)), next[static_cast<size_t>(t)]) << "from sender " << t;
    ++next[static_cast<size_t>(t)];
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
}

TEST_F(WsServerTest, AMessageLongerThanItsLimitClosesTheConnection) {
  start({.message_limit_before_login = 100, .message_limit = 1000});
  // A request of exactly `size` bytes.
  const auto request = [](size_t size) { return R"({"a":")" + std::string(size - 8, 'x') + R"("})"; };
  struct Case {
    const char* name;
    bool logged_in;
    size_t size;
    size_t frames;  // the message split into this many frames
    bool taken;
  };
  const Case cases[] = {
      {"at the limit before login", false, 100, 1, true},
      {"one byte past it", false, 101, 1, false},
      {"past it in pieces", false, 101, 3, false},
      {"at it in pieces", false, 100, 3, true},
      {"the longer limit after login", true, 1000, 1, true},
      {"past that", true, 1001, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<testing::RawWsClient>(port());
    testing::RawWsClient& client = *owned;
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(eventually([&] { return clients_.size() == 1; }));
    const int32_t index = indices().at(0);
    // The login is written straight into the record, without a login command; the server is
    // expected to go by this field when it chooses the limit.
    if (c.logged_in) clients_.with_client(index, [](wsclient& r) { r.login = "op"; });
    const std::string text = request(c.size);
    // The added one makes the division round up, so no extra frame is left over: 101 bytes in
    // three frames go as 34, 34 and 33, and 1001 in two as 501 and 500. Each piece is below the
    // limit by itself, so only a count over the whole message can refuse it, and only at the last
    // piece.
    const size_t piece = text.size() / c.frames + 1;
    for (size_t at = 0; at < text.size(); at += piece) {
      const bool last = at + piece >= text.size();
      // The first frame carries the text opcode and the others are continuations; only the last is
      // marked final.
      ASSERT_TRUE(client.send(testing::RawWsClient::frame(at == 0 ? 0x1 : 0x0, text.substr(at, piece), last)));
    }
    if (c.taken) {
      EXPECT_EQ(next_request(), std::make_pair(index, text));
    } else {
      const auto f = client.read_frame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 0x8);
      EXPECT_EQ(f->close_code(), 1000);
      EXPECT_EQ(f->close_reason(), "closing connection");
      EXPECT_EQ(request_count(), 0u);
    }
    // The two bytes are the code 1000. After a refusal this frame answers the server's close;
    // after a taken request it starts the closing.
    client.send(testing::RawWsClient::frame(0x8, std::string("\x03\xE8", 2)));
    EXPECT_TRUE(client.wait_closed(10s));
    owned.reset();
    EXPECT_TRUE(eventually([&] { return clients_.size() == 0; }));
  }
}

TEST_F(WsServerTest, EachAddressHasItsShareOfThePlaces) {
  // The total is far above what is used, so a refusal can come only from the share of one address.
  // The clients connect from different loopback addresses to count separately.
  start({.max_connections = 10, .max_per_address = 2});
  std::vector<std::unique_ptr<testing::RawWsClient>> from_two;
  for (int i = 0; i < 2; ++i) {
    from_two.push_back(std::make_unique<testing::RawWsClient>(port(), "127.0.0.2"));
    EXPECT_TRUE(from_two.back()->handshake());
  }
  testing::RawWsClient third(port(), "127.0.0.2");
  EXPECT_FALSE(third.handshake());
  testing::RawWsClient other(port(), "127.0.0.3");
  EXPECT_TRUE(other.handshake());
  ASSERT_TRUE(eventually([&] { return clients_.size() == 3; }));

  // A place given up is the address's again.
  from_two.pop_back();
  // The dropped client's place counts as free only once the server has noticed, so the next
  // attempt waits for that.
  ASSERT_TRUE(eventually([&] { return clients_.size() == 2; }));
  testing::RawWsClient again(port(), "127.0.0.2");
  EXPECT_TRUE(again.handshake());
}

TEST_F(WsServerTest, ACloseTheClientDoesNotAnswerEndsWithinItsBound) {
  struct Case {
    const char* name;
    bool abort;
    WsServerOptions options;
  };
  // Each bound far below the other, and below the generous wait of the test.
  const Case cases[] = {
      {"abort", true, {.handshake_timeout = 60s, .close_timeout = 60s, .abort_linger = 100ms}},
      {"close", false, {.handshake_timeout = 60s, .close_timeout = 200ms, .abort_linger = 60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.options);
    testing::RawWsClient client(port());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(eventually([&] { return clients_.size() == 1; }));
    const auto connection = connection_of(indices().at(0));
    if (c.abort) {
      connection->abort(1000, "closing connection");
    } else {
      connection->close(1000, "closing connection");
    }
    const auto f = client.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 0x8);
    EXPECT_EQ(f->close_code(), 1000);
    EXPECT_EQ(f->close_reason(), "closing connection");
    // The connection counts as closed from the moment the close is sent, although the socket is
    // still waiting for the client's answer.
    EXPECT_FALSE(connection->open());
    // The client never answers.
    EXPECT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(eventually([&] { return clients_.size() == 0; }));
    // start() replaces the server for the next case, so this one is stopped first.
    server_->deactivate();
  }
}

TEST_F(WsServerTest, ALeavingClientsSlotTakesTheLastRecord) {
  start();
  auto a = connect();
  auto b = connect();
  auto c = connect();
  const auto before = indices();
  ASSERT_EQ(before.size(), 3u);

  EXPECT_FALSE(a->close());
  ASSERT_TRUE(eventually([&] { return clients_.size() == 2; }));
  // The three stood as a, b, c. When a left, c moved into its place, giving c, b; b was not moved.
  EXPECT_EQ(indices(), (std::vector<int32_t>{before[2], before[1]}));

  // A client that vanishes without a closing handshake leaves as well.
  b.reset();
  ASSERT_TRUE(eventually([&] { return clients_.size() == 1; }));
  EXPECT_EQ(indices(), (std::vector<int32_t>{before[2]}));
}

TEST_F(WsServerTest, WritesQueuedMessagesInOrderAndClosesWhenAsked) {
  start();
  auto client = connect();
  const int32_t index = indices().at(0);
  for (int n = 0; n < 300; ++n) clients_.wssendtext(index, "event " + std::to_string(n));
  clients_.wssendstream(index, std::string("\x00\xFF", 2));
  for (int n = 0; n < 300; ++n) {
    const Received r = client->read();
    ASSERT_FALSE(r.ec);
    EXPECT_EQ(r.text, "event " + std::to_string(n));
    EXPECT_FALSE(r.binary);
  }
  const Received bytes = client->read();
  EXPECT_EQ(bytes.text, std::string("\x00\xFF", 2));
  EXPECT_TRUE(bytes.binary);

  // Fetched before the close, because afterwards the record is gone and the index leads nowhere.
  const auto connection = connection_of(index);
  clients_.close_client(index);
  const Received end = client->read();
  EXPECT_EQ(end.ec, websocket::error::closed);
  EXPECT_EQ(end.close_code, 1000);
  EXPECT_EQ(end.close_reason, "closing connection");
  EXPECT_TRUE(eventually([&] { return clients_.size() == 0; }));
  // A late message is refused with false, without an error, so a sender that still holds the
  // connection needs no check of its own.
  EXPECT_FALSE(connection->send_text("late"));
}

TEST_F(WsServerTest, AClientThatStopsReadingIsDroppedWithoutDelayingOthers) {
  struct Case {
    const char* name;
    std::chrono::milliseconds write_timeout;
    size_t queue_limit;
  };
  // Each case leaves the other bound out of reach: a million messages are never queued, and 60 s
  // is longer than the waits here.
  for (const Case c : {Case{"write time-out", 200ms, 1u << 20}, Case{"queue bound", 60s, 4}}) {
    SCOPED_TRACE(c.name);
    start({.write_timeout = c.write_timeout, .queue_limit = c.queue_limit, .stop_timeout = 100ms});
    auto stalled = connect(4096);
    const int32_t stalled_index = indices().at(0);
    auto reader = connect();
    const int32_t reader_index = indices().at(1);
    const auto stalled_connection = connection_of(stalled_index);

    // Far more than the socket buffers hold; the client reads none of it.
    const std::string chunk(64 * 1024, 'x');
    // Offers up to 32 MB and stops early once the connection refuses a message, which means it has
    // been dropped. The body is empty because the condition does the sending.
    for (int n = 0; n < 512 && stalled_connection->send_text(chunk); ++n) {
    }
    clients_.wssendtext(reader_index, "still served");
    // Five seconds is well below the 60 s write time-out of the second case, so a server that let
    // the stalled write hold up the others would fail here.
    const Received r = reader->read(5s);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.text, "still served");

    EXPECT_TRUE(eventually([&] { return indices() == std::vector<int32_t>{reader_index}; }));
    EXPECT_FALSE(stalled_connection->send_text("more"));
    clients_.wssendtext(reader_index, "after");
    EXPECT_EQ(reader->read(5s).text, "after");
    server_->deactivate();
  }
}

TEST_F(WsServerTest, WhatAStalledClientHoldsIsBoundedBySendBufferAndQueue) {
  // The queue is bounded by the write time-out alone here, so what the
  // client finds after the drop is what the system held for it.
  start({.write_timeout = 300ms, .queue_limit = 1u << 20, .send_buffer = 64 * 1024, .stop_timeout = 100ms});
  auto stalled = connect(4096);
  const auto connection = connection_of(indices().at(0));
  const std::string chunk(16 * 1024, 's');
  // Up to 4 MB, far above the limit checked at the end, so a server that ignored `send_buffer`
  // would have enough to exceed it.
  for (int n = 0; n < 256 && connection->send_text(chunk); ++n) {
  }
  ASSERT_TRUE(eventually([&] { return clients_.size() == 0; }));

  // It reads what reached it, and then the stream ends.
  size_t bytes = 0;
  for (;;) {
    const Received r = stalled->read(10s);
    // How the stream ends does not matter here, whether by a close or a reset, so any error stops
    // the count.
    if (r.ec) break;
    bytes += r.text.size();
  }
  // Twice the buffer (the system counts its bookkeeping too) and the
  // client's own window; left to itself the system takes megabytes.
  EXPECT_LT(bytes, 512u * 1024) << bytes;
}

TEST_F(WsServerTest, RefusesConnectionsBeyondTheCap) {
  start({.max_connections = 2});
  auto a = connect();
  auto b = connect();
  TestClient refused(port());
  // handshake() returns an error code, so true means that the connection was refused.
  EXPECT_TRUE(refused.handshake());
  EXPECT_EQ(clients_.size(), 2u);

  // A freed place takes a new connection again.
  EXPECT_FALSE(a->close());
  ASSERT_TRUE(eventually([&] { return clients_.size() == 1; }));
  auto c = connect();
  EXPECT_EQ(clients_.size(), 2u);
}

TEST_F(WsServerTest, DeactivateClosesEveryConnectionAndStopsListening) {
  start({.stop_timeout = 300ms});
  auto a = connect();
  auto b = connect();
  auto silent = connect();  // never reads, so never answers the close
  const int32_t first_index = indices().at(0);
  const auto kept = connection_of(first_index);
  // One more connection still in its opening handshake.
  net::io_context io;
  tcp::socket half_open(io);
  // Connected at TCP level only: no upgrade request is ever sent, so it holds no record in the
  // table, yet deactivate() has to end it as well.
  half_open.connect({net::ip::make_address("127.0.0.1"), port()});
  // Kept for the attempt after the stop, when the old port must refuse connections.
  const uint16_t old_port = port();

  // deactivate() waits for the closing handshakes, and the clients answer only while they are
  // being read, so it runs on a thread of its own. The silent client never answers and uses up the
  // stop time-out.
  auto stopping = std::async(std::launch::async, [&] { server_->deactivate(); });
  // Clients that take part in the closing handshake get the normal close.
  for (auto* client : {a.get(), b.get()}) {
    const Received r = client->read();
    EXPECT_EQ(r.ec, websocket::error::closed) << r.ec.message();
    EXPECT_EQ(r.close_code, 1000);
    EXPECT_EQ(r.close_reason, "closing connection");
  }
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(server_->active());
  EXPECT_EQ(clients_.size(), 0u);
  char byte;
  error_code ec;
  net::read(half_open, net::buffer(&byte, 1), ec);
  // Reset instead when it was still waiting in the listener's backlog.
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  tcp::socket late(io);
  late.connect({net::ip::make_address("127.0.0.1"), old_port}, ec);
  EXPECT_EQ(ec, net::error::connection_refused);

  // A connection someone still holds is inert once its server has stopped.
  EXPECT_FALSE(kept->send_text("x"));
  // Has nothing to check; the call itself must do no harm once the server has stopped.
  kept->close(1000, "closing connection");

  // Started again, the server numbers on: an index is never given twice.
  server_->activate();
  auto again = connect();
  // The three clients took at least three numbers from first_index on, so a new one must lie
  // beyond first_index + 2. Starting to count afresh would fail.
  EXPECT_GT(indices().at(0), first_index + 2);
}

TEST_F(WsServerTest, LogsAFailingAcceptAndGoesOnListening) {
  start();
  // One accept first: the sanitizers' first look at a type needs descriptors.
  auto first = connect();
  net::io_context io;
  tcp::socket waiting(io);
  // Opened before the descriptors run out, because connecting later needs this socket to exist.
  waiting.open(tcp::v4());
  // Every descriptor taken: the server cannot accept the connection.
  std::vector<int> taken;
  // Copies descriptor 0 until the process may open no more. The connect below still succeeds, as
  // the system completes it in the listener's backlog, and only the server's accept fails.
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  waiting.connect({net::ip::make_address("127.0.0.1"), port()});
  const bool logged = eventually([&] {
    std::lock_guard lock(mutex_);
    return !log_.empty();
  });
  // Released before the assertion, since a failure there leaves the test at once and would keep
  // the process without descriptors.
  for (int fd : taken) ::close(fd);
  ASSERT_TRUE(logged);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(log_.front(), "WS_ERROR: Code 24 Too many open files");
  }
  auto client = connect();
  // The first client and this one. The waiting socket may be accepted by now but never sends a
  // handshake, so it has no record.
  EXPECT_EQ(clients_.size(), 2u);
}

TEST_F(WsServerTest, CannotActivateOnAPortInUse) {
  net::io_context io;
  tcp::acceptor taken(io, {net::ip::make_address("127.0.0.1"), 0});
  // A server of its own, apart from the fixture's, set to the port that the acceptor above is
  // holding. The failure must reach the caller as an exception and leave the server inactive.
  WsServer server(clients_, {.address = "127.0.0.1", .port = taken.local_endpoint().port()}, {}, {});
  EXPECT_THROW(server.activate(), boost::system::system_error);
  EXPECT_FALSE(server.active());
}

}  // namespace
}  // namespace orvalis
