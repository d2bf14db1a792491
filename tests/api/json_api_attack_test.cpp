// The JSON API of the running program under hostile clients. Peers that
// connect and say nothing, say it a byte a second, send too much, nest too
// deep or send garbage are each closed or answered; a real client is served
// all the while; and the program's memory stays within a stated bound.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// A real client's request and its answer (it has no session).
const std::string kRequest = testing::post(R"({"command":"online"})");
constexpr const char* kAnswer = R"({"success":0, "error":"unknown accesskey #2001"})";

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer runs the program several times slower and keeps megabytes of
// its own for every thread: its run looks for races, the other builds check
// the bounds (the deadlines below then no longer tell 30 s apart).
constexpr int kSlowdown = 3;
constexpr long kPeakGrowthKiB = 512 * 1024;
#else
constexpr int kSlowdown = 1;
// How much the program's resident memory may grow at its peak while the
// hostile connections of the table below are open at once. Their bodies are
// cut at 64 KiB; the rest is a thread per connection and the allocator's
// (under AddressSanitizer, its quarantine's) share. With the former 16 MiB
// body limit the table took 795 MiB.
constexpr long kPeakGrowthKiB = 96 * 1024;
#endif

// How long the real client may wait while an attack runs.
constexpr auto kServedWithin = kSlowdown * 10s;
// How long a hostile connection may last: the request deadlines (5 s for the
// head, 10 s for the whole) and room for a loaded machine, well below the 30 s
// that a connection could once hold its place.
constexpr auto kClosedWithin = kSlowdown * 20s;


// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts the peak (VmHWM) afresh at the present resident size.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

std::string http_head(const std::string& fields) { return "POST / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; }

std::string garbage(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

class JsonApiUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::free_port(SOCK_STREAM);
    home_.write_settings("udpport=0\r\nwsport=0\r\njsonport=" + std::to_string(port_) + "\r\n");
    orvalis_.start();
    ASSERT_TRUE(orvalis_.wait_for_log("Клиентский сервер (порт: 7713) запущен.")) << orvalis_.log();
  }

  // A client from 127.0.0.1 (no attacker uses it): the body of the answer it
  // gets within kServedWithin, empty when it is turned away.
  std::string real_client() {
    RawClient client(port_);
    client.send(kRequest);
    return testing::body_of(client.read_all(kServedWithin));
  }

  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  uint16_t port_ = 0;
};

TEST_F(JsonApiUnderAttack, IdleConnectionsKeepNoOtherClientOut) {
  std::vector<std::unique_ptr<RawClient>> idle;
  // From one address, more than the whole server holds at once.
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(port_, "127.0.2.1"));
  EXPECT_EQ(real_client(), kAnswer);
  idle.clear();

  // From ten addresses, each within its share: together more than the server
  // holds, so each newcomer takes the place of the one waiting longest.
  for (int a = 1; a <= 10; ++a) {
    for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<RawClient>(port_, "127.0.3." + std::to_string(a)));
  }
  EXPECT_EQ(real_client(), kAnswer);
  // None of them holds its place past the deadline of the request head.
  for (auto& c : idle) EXPECT_EQ(c->read_all(kClosedWithin), "");
  EXPECT_EQ(real_client(), kAnswer);
}

// One kind of hostile client: `connections` of them at once, spread over
// addresses of their own, each sending `bytes` and then `dripped` a byte a
// second.
struct Hostile {
  const char* name;
  int connections;
  std::string bytes;
  std::string dripped;
  std::string answer;  // the body of the answer; empty: closed without one
};

// Runs one row on a thread of its own: connects, sends, then waits for each
// connection's end. What each connection got back, in order.
class HostileRun {
 public:
  HostileRun(const Hostile& row, int index, uint16_t port, std::latch& sent) : row_(row) {
    thread_ = std::jthread([this, index, port, &sent] {
      try {
        run(index, port, sent);
      } catch (const std::exception& e) {
        failure_ = e.what();
        sent.count_down();
      }
    });
  }
  void join() { thread_.join(); }
  const Hostile& row() const { return row_; }
  const std::vector<std::string>& replies() const { return replies_; }
  const std::string& failure() const { return failure_; }

 private:
  void run(int index, uint16_t port, std::latch& sent) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < row_.connections; ++i) {
      // 16 to an address, well within the share of one.
      const std::string from = "127.0." + std::to_string(10 + index) + "." + std::to_string(1 + i / 16);
      clients.push_back(std::make_unique<RawClient>(port, from));
      // A server that stops reading must not hold the sender for ever.
      const timeval limit{.tv_sec = 20, .tv_usec = 0};
      ::setsockopt(clients.back()->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      clients.back()->send(row_.bytes);
    }
    sent.count_down();
    drip(clients, start);
    for (auto& c : clients) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          start + kClosedWithin - std::chrono::steady_clock::now());
      replies_.push_back(c->read_all(std::max(left, 1ms)));
    }
  }

  // A byte a second to every connection the server still keeps open.
  void drip(std::vector<std::unique_ptr<RawClient>>& clients, std::chrono::steady_clock::time_point start) {
    std::vector<bool> ended(clients.size(), false);
    for (size_t k = 0; k < row_.dripped.size() && std::chrono::steady_clock::now() < start + kClosedWithin; ++k) {
      std::vector<pollfd> open;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (ended[i]) continue;
        clients[i]->send(row_.dripped.substr(k, 1));
        open.push_back({clients[i]->fd(), POLLIN, 0});
      }
      if (open.empty()) return;
      ::poll(open.data(), open.size(), 1000);
      for (const pollfd& p : open) {
        if (p.revents == 0) continue;
        for (size_t i = 0; i < clients.size(); ++i) {
          if (clients[i]->fd() == p.fd) ended[i] = true;
        }
      }
    }
  }

  const Hostile& row_;
  std::vector<std::string> replies_;
  std::string failure_;
  std::jthread thread_;
};

TEST_F(JsonApiUnderAttack, HostileInputsAreClosedOrAnsweredWithinAMemoryBound) {
  const std::string deep = R"({"command":"online","x":)" + std::string(30000, '[');
  const std::string two_mib(2 * 1024 * 1024, 'x');
  const std::string binary = garbage(4096, 17);
  const char nul_head[] = "POST /\0 HTTP/1.1\r\n\0\r\n\r\n";
  const Hostile rows[] = {
      {"idle", 16, "", "", ""},
      {"head a byte a second", 16, "", http_head("Content-Length: 2\r\n") + "{}", ""},
      {"body a byte a second", 16, http_head("Content-Length: 100\r\n"), std::string(100, ' '), ""},
      {"bodies just under the limit, held open", 96, http_head("Content-Length: 65536\r\n") + std::string(65000, ' '),
       "", ""},
      {"2 MiB bodies", 96, http_head("Content-Length: " + std::to_string(two_mib.size()) + "\r\n") + two_mib, "", ""},
      {"a chunk over the limit", 1, http_head("Transfer-Encoding: chunked\r\n") + "100000\r\n" + two_mib, "", ""},
      {"a head over its limit", 1, http_head("X-Long: " + std::string(64 * 1024, 'h') + "\r\n"), "", ""},
      {"a request line without end", 1, std::string(1024 * 1024, 'A'), "", ""},
      {"nested 30000 deep", 1, testing::post(deep), "", R"({"success":0, "error":"JSON parse error"})"},
      {"nested 10 MiB deep", 1, http_head("Content-Length: 10485760\r\n") + std::string(1024 * 1024, '['), "", ""},
      {"binary garbage", 1, binary, "", ""},
      {"binary garbage in a JSON object", 1, testing::post("{" + binary), "",
       R"({"success":0, "error":"unknown command #1006"})"},
      {"NUL bytes in the head", 1, std::string(nul_head, sizeof nul_head - 1), "", ""},
  };
  int total = 0;
  for (const Hostile& row : rows) total += row.connections;
  ASSERT_LT(total, 256) << "every hostile connection is to be served, none to make room for another";

  // Warmed up by a few real requests, then the peak starts afresh.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(real_client(), kAnswer);
  const pid_t pid = orvalis_.pid();
  const long before = status_kib(pid, "VmRSS");
  ASSERT_GT(before, 0);
  ASSERT_TRUE(reset_peak(pid));

  std::latch sent(std::size(rows));
  std::vector<std::unique_ptr<HostileRun>> runs;
  for (size_t i = 0; i < std::size(rows); ++i) {
    runs.push_back(std::make_unique<HostileRun>(rows[i], static_cast<int>(i), port_, sent));
  }
  sent.wait();
  EXPECT_EQ(real_client(), kAnswer) << "while the attack runs";
  for (auto& run : runs) run->join();
  const long peak = status_kib(pid, "VmHWM");
  const long after = status_kib(pid, "VmRSS");

  for (const auto& run : runs) {
    SCOPED_TRACE(run->row().name);
    EXPECT_EQ(run->failure(), "");
    ASSERT_EQ(run->replies().size(), static_cast<size_t>(run->row().connections));
    for (const std::string& reply : run->replies()) EXPECT_EQ(testing::body_of(reply), run->row().answer);
  }
  EXPECT_EQ(real_client(), kAnswer) << "after the attack";
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_peak_kib", std::to_string(peak));
  RecordProperty("rss_after_kib", std::to_string(after));
  std::cout << "resident memory (KiB): before " << before << ", peak " << peak << " (+" << peak - before
            << "), after " << after << "\n";
  EXPECT_LE(peak - before, kPeakGrowthKiB);
  EXPECT_NE(orvalis_.pid(), 0);
}

}  // namespace
}  // namespace orvalis
