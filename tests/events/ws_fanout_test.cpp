// The events thread's fan-out through the real event server to real clients:
// one message built once and queued on every connection, written by the
// server's threads, with the filters, the order per client and the bound of
// a client that stops reading as before.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/events_queue_thread.h"
#include "events/ws_server.h"
#include "temp_dir.h"
#include "ws_test_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Received;
using testing::TestClient;

constexpr std::string_view kDvs = "A1B2C3D4E5F6";
constexpr std::string_view kOtherDvs = "112233445566";

// Event n: its device and eventcode take turns, its index is n.
std::string frame_of(uint32_t n) {
  static constexpr std::string_view kCodes[] = {"0204", "0205", "0206"};
  char index[9];
  std::snprintf(index, sizeof index, "%08X", n);
  return "23" "0020" "00" "08" + std::string(n % 2 == 0 ? kDvs : kOtherDvs) + "0E0518080309" "0000000000ABCDEF" +
         std::string(kCodes[n % 3]) + index + "5A";
}

// A client that reads every message on its own thread until its connection
// ends.
class Reader {
 public:
  explicit Reader(TestClient& client) : client_(client), thread_([this] { run(); }) {}

  size_t count() const { return count_.load(); }
  // Once the thread has ended.
  const std::vector<std::string>& texts() const { return texts_; }
  void join() { thread_.join(); }

 private:
  void run() {
    for (;;) {
      const Received r = client_.read(60s);
      if (r.ec) return;
      texts_.push_back(r.text);
      count_.fetch_add(1);
    }
  }

  TestClient& client_;
  std::vector<std::string> texts_;
  std::atomic<size_t> count_{0};
  std::jthread thread_;
};

TEST(WsFanoutTest, ReadersGetTheirEventsInOrderWhileAStalledClientIsDroppedByItsBound) {
  TempDir dir;
  Logs logs(dir.path(), true, false, [] { return std::chrono::system_clock::now(); });
  StringList queue;
  WsClients clients;
  WsServer* server = nullptr;
  EventDistributor d(EventsQueueDeps{
      .EventQueue = queue,
      .clients = clients,
      .logs = logs,
      .vor = {},
      .make_server = [&]() -> std::unique_ptr<ServiceServer> {
        auto s = std::make_unique<WsServer>(
            clients, WsServerOptions{.address = "127.0.0.1", .port = 0, .queue_limit = 256}, nullptr, nullptr);
        server = s.get();
        return s;
      },
      .broker_settings = {},
  });
  d.start_server();
  ASSERT_TRUE(server != nullptr && server->active());

  struct Filters {
    const char* name;
    std::string indvs, outdvs, inevn, outevn;
    std::function<bool(uint32_t n)> gets;  // event n, by the scheme of frame_of
  };
  // The stalled client first: it is the first every push visits.
  const Filters filters[] = {
      {"stalled", "", "", "", "", {}},
      {"everything", "", "", "", "", [](uint32_t) { return true; }},
      {"one device", std::string(kDvs), "", "", "", [](uint32_t n) { return n % 2 == 0; }},
      {"not one device, two codes", "", std::string(kDvs), "0204,0206", "",
       [](uint32_t n) { return n % 2 == 1 && n % 3 != 1; }},
      {"not one code", "", "", "", "0205", [](uint32_t n) { return n % 3 != 1; }},
  };
  std::vector<std::unique_ptr<TestClient>> connections;
  std::vector<int32_t> indices;
  for (const Filters& f : filters) {
    connections.push_back(std::make_unique<TestClient>(server->port(), connections.empty() ? 4096 : 0));
    ASSERT_FALSE(connections.back()->handshake());
    ASSERT_TRUE(eventually([&] { return clients.size() == connections.size(); }));
    clients.for_each([&](wsclient& c) {
      if (c.login.empty()) {
        c.login = "op";
        c.indvs = f.indvs;
        c.outdvs = f.outdvs;
        c.inevn = f.inevn;
        c.outevn = f.outevn;
        indices.push_back(c.Index);
      }
      return true;
    });
  }
  const auto in_table = [&](int32_t index) { return clients.with_client(index, [](wsclient&) {}); };

  std::vector<std::unique_ptr<Reader>> readers;
  for (size_t i = 1; i < connections.size(); ++i) readers.push_back(std::make_unique<Reader>(*connections[i]));
  std::vector<std::vector<std::string>> expected(readers.size());

  // The readers keep up (the test waits for them every few events), so only
  // the stalled client's queue can outgrow the bound. Its socket holds some
  // megabytes first; then it goes.
  constexpr uint32_t kStep = 64;
  constexpr uint32_t kMost = 200'000;
  uint32_t n = 0;
  uint32_t after_drop = 0;
  while (n < kMost && after_drop < 4 * kStep) {
    for (uint32_t end = n + kStep; n < end; ++n) {
      const std::string frame = frame_of(n);
      d.distribute(frame);
      for (size_t r = 0; r < readers.size(); ++r) {
        if (filters[r + 1].gets(n)) expected[r].push_back(event_message(*parse_event_frame(frame), 0));
      }
    }
    for (size_t r = 0; r < readers.size(); ++r) {
      ASSERT_TRUE(eventually([&] { return readers[r]->count() >= expected[r].size(); }, 30s))
          << filters[r + 1].name << ": " << readers[r]->count() << " of " << expected[r].size();
    }
    if (!in_table(indices[0])) after_drop += kStep;
  }
  EXPECT_FALSE(in_table(indices[0])) << "the stalled client is still served after " << n << " events";
  for (size_t r = 0; r < readers.size(); ++r) EXPECT_TRUE(in_table(indices[r + 1])) << filters[r + 1].name;

  d.finish();
  for (size_t r = 0; r < readers.size(); ++r) {
    SCOPED_TRACE(filters[r + 1].name);
    readers[r]->join();
    EXPECT_FALSE(expected[r].empty());
    EXPECT_EQ(readers[r]->texts().size(), expected[r].size());
    EXPECT_TRUE(readers[r]->texts() == expected[r]);
  }
}

}  // namespace
}  // namespace orvalis
