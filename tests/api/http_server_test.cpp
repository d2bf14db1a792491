/*
 * Drives an HttpServer over real loopback sockets and compares what comes back, often byte for
 * byte, including the empty reply of a connection dropped without an answer. The fixture's start()
 * builds the server from a handler, a set of limits and two optional callbacks, and gathers its
 * log lines under a mutex. Tests begin with generous limits and tighten those they probe, so that
 * another limit does not end the connection first. Where timing between threads matters, a promise
 * set inside the handler tells the test that the request has arrived before it goes on.
 */
#include "api/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// Deadlines far beyond any test unless a test shortens them.
constexpr HttpLimits kRoomy{.head_timeout = 60s,
                            .request_timeout = 60s,
                            .write_timeout = 60s,
                            .header_limit = 8 * 1024,
                            .body_limit = 1024 * 1024,
                            .max_connections = 64,
                            .max_connections_per_address = 64};

// Changes a copy, so a test names only the limits it cares about and kRoomy stays as it is for the
// others.
HttpLimits with(const std::function<void(HttpLimits&)>& change) {
  HttpLimits limits = kRoomy;
  change(limits);
  return limits;
}

// Whether the server has closed the connection (or answered) within `limit`.
bool closed_within(testing::RawClient& client, std::chrono::milliseconds limit) {
  pollfd p{client.fd(), POLLIN, 0};
  // POLLIN is also reported at the end of the stream, so one poll covers both an answer and a
  // close. A limit of 0ms asks about this moment without waiting.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // With both callbacks left empty, limits.body_limit holds for each request and a body that is
  // too long or stops short is dropped without an answer.
  void start(HttpServer::Handler handler, HttpLimits limits = kRoomy,
             std::function<uint64_t(const HttpRequestHead&)> body_limit_of = {},
             HttpServer::Handler incomplete_body = {}) {
    HttpServerOptions options{.address = "127.0.0.1",
                              .port = 0,
                              .limits = limits,
                              .body_limit_of = std::move(body_limit_of),
                              .incomplete_body = std::move(incomplete_body)};
    server_ = std::make_unique<HttpServer>(std::move(options), std::move(handler), [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    server_->start();
    ASSERT_TRUE(server_->running());
    ASSERT_NE(server_->port(), 0);
  }

  uint16_t port() const { return server_->port(); }

  // Returns a copy made under the lock, because the server may log from its own threads.
  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // Puts method, peer and body into one answer, so a single comparison shows what the handler
  // received. The text is sent as it stands and need not be JSON.
  static void echo(const HttpRequest& request, const std::string& peer, HttpResponder& out) {
    out.write_json(std::string(request.method_string()) + " " + peer + " " + request.body());
  }

  std::mutex log_mutex_;
  std::vector<std::string> log_;
  // Last member, so it is destroyed before the log and the mutex that its callback uses.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, AnswersOnceAndCloses) {
  start(echo);
  EXPECT_EQ(testing::exchange(port(), testing::post("{\"a\":1}")),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 22\r\n"
            "\r\n"
            "POST 127.0.0.1 {\"a\":1}");
  // The peer is the client's own address; a body in chunks arrives whole.
  EXPECT_EQ(testing::body_of(testing::exchange(port(),
                                               "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                                               "127.0.0.2")),
            "PUT 127.0.0.2 abcde");
}

TEST_F(HttpServerTest, LetsAClientThatExpectsContinueSendItsBody) {
  start(echo);
  RawClient client(port());
  // The body is held back until the interim answer has arrived. A server that waited silently for
  // the body would leave both sides waiting for each other.
  client.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(client.read_some(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("body");
  EXPECT_EQ(testing::body_of(client.read_all()), "POST 127.0.0.1 body");
}

TEST_F(HttpServerTest, BoundsTheHeadTheBodyAndTheirDeadlines) {
  // The header limit of 64 leaves room for the ordinary heads of this test: the first one takes 39
  // bytes, the one with 64 times "h" takes 88.
  start(echo, with([](HttpLimits& l) {
          l.head_timeout = 200ms;
          l.request_timeout = 400ms;
          l.header_limit = 64;
          l.body_limit = 16;
        }));
  // A body of exactly the limit passes. One byte more is refused below, whether announced as
  // length 17 or sent as a chunk of size 11, which is hexadecimal for 17.
  EXPECT_EQ(testing::body_of(testing::exchange(port(), "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n" +
                                                           std::string(16, 'x'))),
            "POST 127.0.0.1 " + std::string(16, 'x'));

  // Too much, nothing, half a header, or a body that stops short: dropped unanswered.
  for (const std::string& part :
       {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'),
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'x'),
        "POST / HTTP/1.1\r\nX: " + std::string(64, 'h') + "\r\n\r\n", std::string(),
        std::string("POST / HTTP/1.1\r\nHost"), std::string("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc")}) {
    RawClient client(port());
    client.send(part);
    // Five seconds is far beyond both deadlines: the empty and the half head should end after
    // about 200 ms, the short body after about 400 ms.
    EXPECT_EQ(client.read_all(5s), "") << part;
  }
}

TEST_F(HttpServerTest, ALimitPerRequestAndAnAnswerForBodiesRefusedOrShort) {
  // 16 bytes for "/big", 4 for any other path; refused or short bodies are
  // answered by a handler of their own.
  start(
      echo, with([](HttpLimits& l) { l.body_limit = 4; }),
      [](const HttpRequestHead& head) -> uint64_t { return head.target() == "/big" ? 16 : 4; },
      [](const HttpRequest& request, const std::string&, HttpResponder& out) {
        // The brackets make an empty body visible in the answer.
        out.write_json("incomplete " + std::string(request.target()) + " [" + request.body() + "]");
      });
  struct Case {
    const char* name;
    std::string request;
    bool shut = false;  // the client is done sending
    std::string answer;
  };
  // The handler for incomplete bodies gets what fitted. With a limit of 4 the chunk "abc" fits and
  // "def" would make 6, so it sees "abc". A length announced over the limit is refused from the
  // head, so even the "12345" that was sent is not passed on.
  const std::vector<Case> cases = {
      {"within its own limit", "POST /big HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'x'), false,
       "POST 127.0.0.1 " + std::string(16, 'x')},
      {"announced over the limit: the head alone", "POST /big HTTP/1.1\r\nContent-Length: 17\r\n\r\n", false,
       "incomplete /big []"},
      {"another path, its own limit", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345", false,
       "incomplete /x []"},
      {"chunks over the limit", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n",
       false, "incomplete /x [abc]"},
      {"short, and the client done", "POST /big HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", true,
       "incomplete /big [abc]"},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    client.send(c.request);
    // Closes only the sending side, so the server learns that no more will come while the client
    // can still read. Otherwise the server would wait for the missing 6 bytes until its deadline
    // of a minute.
    if (c.shut) ::shutdown(client.fd(), SHUT_WR);
    EXPECT_EQ(testing::body_of(client.read_all(5s)), c.answer) << c.name;
  }
}

TEST_F(HttpServerTest, AHeadSentAByteAtATimeMeetsTheHeadDeadline) {
  start(echo, with([](HttpLimits& l) { l.head_timeout = 200ms; }));
  // Each byte comes well within any per-read time-out; the head as a whole
  // would take 10 s, and the request deadline is a minute.
  const std::string head = "POST / HTTP/1.1\r\nX: " + std::string(500, 'h') + "\r\n\r\n";
  RawClient client(port());
  // closed_within() also sets the pace of one byte every 20 ms, so only about ten of the 524 bytes
  // are out when the 200 ms are over.
  size_t sent = 0;
  while (sent < head.size() && !closed_within(client, 20ms)) client.send(head.substr(sent++, 1));
  EXPECT_LT(sent, head.size());
  EXPECT_EQ(client.read_all(5s), "");
}

TEST_F(HttpServerTest, OneAddressHoldsOnlyItsShare) {
  start(echo, with([](HttpLimits& l) {
          l.max_connections = 8;
          l.max_connections_per_address = 2;
        }));
  // The second argument is the client's own address within the loopback range. A connection counts
  // against its address from the moment it opens, even if it sends nothing.
  RawClient idle1(port(), "127.0.0.2");
  RawClient idle2(port(), "127.0.0.2");
  // The third from that address is turned away, a client elsewhere is served.
  EXPECT_EQ(testing::exchange(port(), testing::post("third"), "127.0.0.2"), "");
  EXPECT_EQ(testing::body_of(testing::exchange(port(), testing::post("other"), "127.0.0.3")), "POST 127.0.0.3 other");
  // The newcomer was the one refused; neither waiting connection had to make room for it.
  EXPECT_FALSE(closed_within(idle1, 0ms));
  EXPECT_FALSE(closed_within(idle2, 0ms));
}

TEST_F(HttpServerTest, WhenFullANewcomerTakesThePlaceOfTheLongestWaiting) {
  start(echo, with([](HttpLimits& l) { l.max_connections = 2; }));
  // The order of these two lines decides which connection has waited longest. Both stay silent,
  // since one being answered could not be displaced.
  RawClient oldest(port(), "127.0.0.2");
  RawClient younger(port(), "127.0.0.3");
  EXPECT_EQ(testing::body_of(testing::exchange(port(), testing::post("a"), "127.0.0.4")), "POST 127.0.0.4 a");
  EXPECT_EQ(oldest.read_all(), "");
  EXPECT_FALSE(closed_within(younger, 0ms));
}

TEST_F(HttpServerTest, SecondAnswerFollowsAKeptFirstOne) {
  start([](const HttpRequest&, const std::string&, HttpResponder& out) {
    out.write_json("{\"first\":1}", true);
    EXPECT_TRUE(out.open());
    out.write_json("{\"second\":2}");
    EXPECT_FALSE(out.open());
    out.write_json("{\"third\":3}");  // closed: nothing goes out
  });
  // The length of 11 counts the first text alone; the second follows on the same connection
  // without a head of its own. A client must therefore read on to the close to get it.
  EXPECT_EQ(testing::exchange(port(), testing::post("{}")),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 11\r\n"
            "\r\n"
            "{\"first\":1}{\"second\":2}");
}

TEST_F(HttpServerTest, HandlerFailureIsAnswered500AndLogged) {
  start([](const HttpRequest&, const std::string&, HttpResponder&) { throw std::runtime_error("broken handler"); });
  const std::string reply = testing::exchange(port(), testing::post("{}"));
  // Searching backwards from position 0 can only match at the start, which makes this a test of
  // the prefix.
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");  // no detail for the client
  ASSERT_EQ(log().size(), 1u);
  EXPECT_NE(log()[0].find("broken handler"), std::string::npos);
}

TEST_F(HttpServerTest, ConnectionsOverTheLimitAreClosed) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler announces itself and then blocks, which keeps its connection busy for as long as
  // the test needs.
  start(
      [&](const HttpRequest& request, const std::string& peer, HttpResponder& out) {
        entered.set_value();
        released.wait();
        echo(request, peer, out);
      },
      with([](HttpLimits& l) { l.max_connections = 1; }));
  RawClient held(port());
  held.send(testing::post("held"));
  // Until the handler runs, the connection is merely waiting, and the next client could take its
  // place as in the test of a full server.
  entered.get_future().wait();

  // The one connection is being answered: nothing can take its place.
  EXPECT_EQ(testing::exchange(port(), testing::post("more"), "127.0.0.2"), "");
  // Without this the handler would block for good and the held client would get no answer.
  release.set_value();
  EXPECT_EQ(testing::body_of(held.read_all()), "POST 127.0.0.1 held");
}

TEST_F(HttpServerTest, StopEndsConnectionsAndWaitingHandlers) {
  std::promise<void> entered;
  start([&](const HttpRequest&, const std::string&, HttpResponder& out) {
    entered.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The condition is never true, so nothing but the stop token can end this wait. By then the
    // responder is closed, and the late answer goes nowhere.
    cv.wait(lock, out.stop_token(), [] { return false; });
    EXPECT_FALSE(out.open());
    out.write_json("{\"late\":1}");
  });
  RawClient waiting(port());
  waiting.send(testing::post("{}"));
  // Covers the other state a connection can be in at a stop: open, with no request sent.
  RawClient silent(port());
  entered.get_future().wait();

  server_->stop();
  EXPECT_FALSE(server_->running());
  EXPECT_EQ(waiting.read_all(), "");
  EXPECT_EQ(silent.read_all(), "");
  // The listening socket is gone as well, so connecting fails rather than being accepted and
  // dropped.
  EXPECT_THROW(RawClient refused(port()), std::runtime_error);

  // A stopped server starts again.
  server_->start();
  EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace orvalis
