// The event server of the running program under attack from the network:
// hostile peers are closed, the program's memory stays within its bound, and a
// client of the installation is served while the attack runs. Attackers come
// from loopback addresses of their own (all of 127/8 is local).
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/digest.h"
#include "core/fb.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"
#include "process_memory.h"
#include "raw_ws_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::RawWsClient;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Ends the pauses of slow attackers when the test is done with them.
class Stopper {
 public:
  // False when stopped before `pause` was over.
  bool pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, pause, [&] { return stopped_; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

const std::string kLogin =
    R"({"command":"login","user":"Operator","password":")" + password_digest("secret") + R"("})";
const std::string kWelcome = R"({"type":"answer","success":1,"atype":0,"answer":"welcome"})";

std::string nested(size_t depth) {
  return R"({"command":"getmyinfo","a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

class WsServiceUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    db.autocommit("INSERT INTO fb_uzp (u_login,u_pass,u_type) VALUES ('Operator',:p,1)",
                  {{"p", password_digest("secret")}});
  }

  void start(const std::string& settings = "") {
    ws_port_ = testing::free_port(SOCK_STREAM);
    home_.write_settings("udpport=" + std::to_string(testing::free_port(SOCK_DGRAM)) +
                         "\r\njsonport=0\r\nwsport=" + std::to_string(ws_port_) + "\r\n" + settings);
    testing::start_for_memory_figures(orvalis_);
    ASSERT_TRUE(orvalis_.wait_for_log("Cервер событий (порт: " + std::to_string(ws_port_) + ") запущен."))
        << orvalis_.log();
  }

  // Connects from `source`; logs in when asked. Null when that failed.
  std::unique_ptr<RawWsClient> connect(const std::string& source, bool log_in = false,
                                       std::chrono::milliseconds limit = 10s) {
    auto client = std::make_unique<RawWsClient>(ws_port_, source);
    if (!client->connected() || !client->handshake(limit)) return nullptr;
    if (log_in) {
      if (!client->send(RawWsClient::text(kLogin))) return nullptr;
      const auto answer = client->read_frame(limit);
      if (!answer || answer->payload != kWelcome) return nullptr;
    }
    return client;
  }

  // A client of the installation from 127.0.0.1 logs in, trying again after
  // a pause, as such a client does, when it is turned away. True when it got
  // its welcome within `limit`.
  bool served_within(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (connect("127.0.0.1", true, std::max(1ms, left_until(deadline)))) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(200ms, left_until(deadline)));
    }
  }

  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  uint16_t ws_port_ = 0;
};

TEST_F(WsServiceUnderAttack, SilentCrowdsDoNotKeepAClientOut) {
  start("wsmaxclients=40\r\nwsmaxperip=8\r\n");

  // One address opens far more connections than its share; all stay silent.
  std::vector<std::unique_ptr<RawWsClient>> crowd;
  for (int i = 0; i < 60; ++i) {
    if (auto c = connect("127.0.0.2", false, 5s)) crowd.push_back(std::move(c));
  }
  EXPECT_EQ(crowd.size(), 8u);
  EXPECT_TRUE(served_within(10s)) << "one address took every place";
  crowd.clear();

  // Seven addresses take every place between them. Past their grace of 20 s
  // they all go at once, though none answers its close, and the client gets
  // in.
  for (int a = 3; a <= 9; ++a) {
    for (int i = 0; i < 8; ++i) {
      if (auto c = connect("127.0.0." + std::to_string(a), false, 5s)) crowd.push_back(std::move(c));
    }
  }
  EXPECT_EQ(crowd.size(), 40u);
  EXPECT_TRUE(served_within(35s)) << "the crowd outstayed its grace";
  for (auto& c : crowd) EXPECT_TRUE(c->wait_closed(10s));
}

TEST_F(WsServiceUnderAttack, FloodsOfRequestsDoNotKeepAClientWaiting) {
  start();
  // Sixty-four connections from four addresses each send a thousand logins
  // at once, each of which the database would have to check.
  const std::string wrong =
      RawWsClient::text(R"({"command":"login","user":"Operator","password":"00000000000000000000000000000000"})");
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += wrong;
  std::vector<std::unique_ptr<RawWsClient>> flood;
  for (int a = 2; a <= 5; ++a) {
    for (int i = 0; i < 16; ++i) {
      auto c = connect("127.0.0." + std::to_string(a));
      ASSERT_TRUE(c);
      (void)c->send(burst);  // fails once the server has had enough
      flood.push_back(std::move(c));
    }
  }
  EXPECT_TRUE(served_within(10s));
  for (auto& c : flood) EXPECT_TRUE(c->wait_closed(10s));
}

// Each hostile case on connections of its own, all at once, while a client of
// the installation logs in and asks for its record.
TEST_F(WsServiceUnderAttack, HostileInputsAreClosedWithinBoundedMemory) {
  start();
  // Taken once the program has served a client: its libraries are loaded.
  ASSERT_TRUE(served_within(30s));
  testing::MemoryWatch memory(orvalis_.pid());

  enum class End { closed, closed_normally, answered };
  struct Case {
    const char* name;
    int connections;
    bool handshake;
    // What the peer does; false when it could not do it.
    std::function<bool(RawWsClient&, Stopper&)> act;
    End end;
    std::chrono::seconds within;  // from the start of the attack
  };
  // A send may fail part way: the server closes as soon as it has seen enough.
  const auto send = [](std::string bytes) {
    return [bytes = std::move(bytes)](RawWsClient& c, Stopper&) {
      (void)c.send(bytes);
      return true;
    };
  };
  const auto drip = [](std::string bytes) {
    return [bytes = std::move(bytes)](RawWsClient& c, Stopper& stopper) {
      for (char byte : bytes) {
        if (!c.send(std::string(1, byte)) || !stopper.pause(1s)) break;
      }
      return true;
    };
  };
  const auto log_in_then = [&](std::string bytes) {
    return [bytes = std::move(bytes)](RawWsClient& c, Stopper&) {
      if (!c.send(RawWsClient::text(kLogin))) return false;
      const auto welcome = c.read_frame(10s);
      if (!welcome || welcome->payload != kWelcome) return false;
      (void)c.send(bytes);
      return true;
    };
  };
  constexpr uint64_t k16MiB = 16 * 1024 * 1024;
  std::string flood;
  for (int i = 0; i < 2000; ++i) {
    flood += RawWsClient::text(R"({"command":"getmyinfo","pad":")" + std::string(1000, 'p') + "\"}");
  }

  const Case cases[] = {
      {"16 MiB requests before login", 30, true,
       [](RawWsClient& c, Stopper&) {
         if (!c.send(RawWsClient::frame_head(0x1, k16MiB) + R"({"command":"login","user":")")) return false;
         const std::string chunk(64 * 1024, 'x');
         for (uint64_t sent = 0; sent < k16MiB && c.send(chunk); sent += chunk.size()) {
         }
         return true;
       },
       End::closed, 10s},
      {"JSON nested 30000 deep before login", 4, true, send(RawWsClient::text(nested(30000))), End::closed_normally,
       10s},
      {"JSON nested 40 deep after login", 1, true, log_in_then(RawWsClient::text(nested(40))), End::closed_normally,
       10s},
      {"10 MB of nesting after login", 4, true, log_in_then(RawWsClient::text(nested(5'000'000))), End::closed, 10s},
      {"garbage instead of the handshake", 1, false, send(std::string(4096, '\xFF')), End::closed, 10s},
      {"garbage after the handshake", 1, true, send(std::string(4096, '\xFF')), End::closed, 10s},
      {"a binary message before login", 1, true, send(RawWsClient::frame(0x2, std::string(1000, '\xFF'))),
       End::closed_normally, 10s},
      {"a flood of requests before login", 2, true, send(flood), End::closed, 30s},
      {"idle, never shakes hands", 1, false, [](RawWsClient&, Stopper&) { return true; }, End::closed, 45s},
      {"a handshake at a byte a second", 1, false, drip(RawWsClient::request_head()), End::closed, 45s},
      {"silent after the handshake", 1, true, [](RawWsClient&, Stopper&) { return true; }, End::closed_normally,
       35s},
      {"a request at a byte a second before login", 1, true,
       drip(RawWsClient::frame_head(0x1, 100) + std::string(100, ' ')), End::closed_normally, 35s},
      {"a client of the installation", 1, true,
       [](RawWsClient& c, Stopper&) {
         if (!c.send(RawWsClient::text(kLogin))) return false;
         const auto welcome = c.read_frame(20s);
         if (!welcome || welcome->payload != kWelcome) return false;
         if (!c.send(RawWsClient::text(R"({"command":"getmyinfo","reflect":"me"})"))) return false;
         const auto info = c.read_frame(20s);
         return info && info->payload.rfind(R"({"reflect":"me","type":"answer","success":1,"atype":301,)", 0) == 0;
       },
       End::answered, 30s},
  };

  Stopper stopper;
  const auto attack = Clock::now();
  std::vector<std::future<std::string>> peers;  // each: what went wrong, or ""
  int address = 1;
  for (const Case& c : cases) {
    const std::string source = "127.0.1." + std::to_string(address++);
    for (int n = 0; n < c.connections; ++n) {
      peers.push_back(std::async(std::launch::async, [&, &c = c, source]() -> std::string {
        const auto deadline = attack + c.within;
        RawWsClient client(ws_port_, source);
        if (!client.connected()) return "no connection";
        if (c.handshake && !client.handshake(10s)) return "no handshake";
        if (!c.act(client, stopper)) return "could not act";
        switch (c.end) {
          case End::answered:
            return "";
          case End::closed_normally:
            for (;;) {
              const auto f = client.read_frame(left_until(deadline));
              if (!f) return "no close frame";
              if (f->opcode != 0x8) continue;
              if (f->close_code() != 1000 || f->close_reason() != "closing connection") {
                return "closed with " + std::to_string(f->close_code()) + " " + f->close_reason();
              }
              break;
            }
            [[fallthrough]];
          case End::closed:
            return client.wait_closed(left_until(deadline)) ? "" : "still open";
        }
        return "";
      }));
    }
  }
  size_t peer = 0;
  for (const Case& c : cases) {
    for (int n = 0; n < c.connections; ++n) EXPECT_EQ(peers[peer++].get(), "") << c.name;
  }
  stopper.stop();
  // The messages the attack sends come to more than 500 MiB (seen: about 20
  // MiB taken for them).
  const long growth_kib = memory.stop();
  EXPECT_LT(growth_kib, testing::kAttackGrowthBoundKib) << "the attack took " << growth_kib << " KiB";
  EXPECT_TRUE(served_within(10s));
}

}  // namespace
}  // namespace orvalis
