// The controller port (UDP) of the running program under attack: hostile
// datagrams from loopback addresses of their own while a controller of the
// installation, on 127.0.0.2, reports its status and asks for the clock. The
// controller is answered within a bound all along, and the program's memory
// stays within its bound.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "controllers/protocol/packet.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"
#include "process_memory.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using Clock = steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char* kDvs = "000B3A000031";
constexpr size_t kLargestDatagram = 65507;  // of UDP over IPv4

// A status report of `id`, plain, whose GSM byte (after the secure mode,
// before the modification) asks for a clock setting: the service answers it
// at once with "0E00" and the time.
std::string clock_request(const std::string& id) {
  return frame_payload("0E01" + id + "00" + std::string(42, '0') + "AA44" + "000000" + "00" + "00000000" +
                       std::string(18, '0') + "00" + "80" + "00");
}

class UdpPortUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::register_dvs(db, kDvs);
    db.autocommit("UPDATE fb_dvs SET port=:port WHERE id=:id", {{"port", dvs_.port()}, {"id", kDvs}});
    home_.write_settings("udpport=" + std::to_string(udp_port_) + "\r\njsonport=0\r\nwsport=0");
  }

  // The controller sends its report every 200 ms, as a real one repeats it,
  // until the clock setting comes; how long that took, or nothing within
  // `limit`. What else the service sends it is let be.
  std::optional<milliseconds> clock_answer_within(milliseconds limit) {
    const auto start = Clock::now();
    const auto deadline = start + limit;
    const Bytes report = hex_to_bytes(clock_request(kDvs));
    while (Clock::now() < deadline) {
      dvs_.send_to(udp_port_, report);
      const auto next = std::min(deadline, Clock::now() + 200ms);
      while (Clock::now() < next) {
        const auto got = dvs_.receive(duration_cast<milliseconds>(next - Clock::now()));
        // "23", two bytes of length, then the payload.
        if (got && got->size() > 10 && got->substr(6, 4) == "0E00") {
          return duration_cast<milliseconds>(Clock::now() - start);
        }
      }
    }
    return std::nullopt;
  }

  // Dropped once the program is gone, and before its folder.
  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  const uint16_t udp_port_ = testing::free_port(SOCK_DGRAM);
  testing::FakeController dvs_{"127.0.0.2"};
};

// Every hostile sender at once, each from an address of its own. The
// service takes any datagram of at least 7 bytes that starts with the plain
// or the cipher mark; a plain one is queued without a checksum check (the
// controllers rely on that), an enciphered one is deciphered and checked.

// How long a controller may wait for its answer while the port is attacked.
#ifdef __SANITIZE_THREAD__
// ThreadSanitizer slows the reader several times over, and a machine shared
// with a build slows it again.
constexpr auto kAnswerBound = std::chrono::seconds(10);
#else
// AddressSanitizer on a machine loaded past its cores by builds: up to 3.4 s seen.
constexpr auto kAnswerBound = std::chrono::seconds(5);
#endif

TEST_F(UdpPortUnderAttack, HostileDatagramsNeitherKeepAControllerWaitingNorGrowMemory) {
  testing::start_for_memory_figures(orvalis_);
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  // Taken once the program has answered the controller: it is settled.
  ASSERT_TRUE(clock_answer_within(30s)) << orvalis_.log();

  struct Case {
    const char* name;
    const char* source;
    int per_second;  // paced, so that the attack is the same on a fast machine and a slow one
    std::function<Bytes(std::mt19937&)> datagram;
  };
  const auto random_bytes = [](std::mt19937& rng, size_t size) {
    Bytes b(size);
    for (auto& byte : b) byte = static_cast<uint8_t>(rng());
    return b;
  };
  const Bytes report = hex_to_bytes(clock_request(kDvs));
  const Case cases[] = {
      {"largest datagrams, either mark or none", "127.0.0.10", 200,
       [&](std::mt19937& rng) {
         Bytes b = random_bytes(rng, kLargestDatagram);
         const uint8_t marks[] = {0x23, 0x24, b[0]};
         b[0] = marks[rng() % 3];
         return b;
       }},
      {"binary garbage", "127.0.0.11", 5000,
       [&](std::mt19937& rng) { return random_bytes(rng, 1 + rng() % 1500); }},
      {"the controller's report cut short", "127.0.0.12", 5000,
       [&](std::mt19937& rng) { return Bytes(report.begin(), report.begin() + 1 + rng() % (report.size() - 1)); }},
      {"enciphered, checksum wrong", "127.0.0.13", 5000,
       [&](std::mt19937& rng) {
         Bytes b = random_bytes(rng, 16 * (1 + rng() % 8));
         b[0] = 0x24;
         return b;
       }},
      {"plain, a made-up controller, checksum wrong", "127.0.0.14", 5000,
       [&](std::mt19937&) {
         Bytes b = hex_to_bytes(clock_request("000B3A0000FF"));
         b.back() ^= 0x5A;
         return b;
       }},
      {"a flood from one address", "127.0.0.15", 20000,
       [&](std::mt19937& rng) {
         Bytes b = hex_to_bytes(clock_request("000B3A0000FE"));
         b[b.size() - 2] = static_cast<uint8_t>(rng());
         return b;
       }},
  };

  std::vector<uint64_t> sent(std::size(cases));
  testing::MemoryWatch memory(orvalis_.pid());
  {
    std::vector<std::jthread> attackers;
    for (size_t i = 0; i < std::size(cases); ++i) {
      attackers.emplace_back([&, i](std::stop_token stop) {
        const Case& c = cases[i];
        testing::FakeController peer(c.source);
        std::mt19937 rng(static_cast<uint32_t>(i + 1));
        const auto start = Clock::now();
        while (!stop.stop_requested()) {
          const auto due = start + microseconds(1'000'000 * static_cast<int64_t>(sent[i]) / c.per_second);
          if (due > Clock::now()) {
            std::this_thread::sleep_until(std::min(due, Clock::now() + 10ms));
            continue;
          }
          try {
            peer.send_to(udp_port_, c.datagram(rng));
            ++sent[i];
          } catch (const std::runtime_error&) {
            // A full loopback queue may refuse one; the next goes on.
          }
        }
      });
    }
    // The controller asks again, once a second, while the attack goes on for
    // 15 s. A report may be lost in the receive buffer that the attack keeps
    // full, so an answer may take repetitions, 200 ms apart (seen: up to 7
    // with a sanitized build); never more than kAnswerBound.
    const auto attack_end = Clock::now() + 15s;
    milliseconds slowest{0};
    for (int round = 0; Clock::now() < attack_end; ++round) {
      const auto took = clock_answer_within(kAnswerBound + 5s);
      ASSERT_TRUE(took) << "round " << round << ": no answer";
      EXPECT_LT(*took, kAnswerBound) << "round " << round;
      slowest = std::max(slowest, *took);
      std::this_thread::sleep_for(1s);
    }
    std::printf("slowest answer while attacked: %lld ms\n", static_cast<long long>(slowest.count()));
    RecordProperty("slowest_answer_ms", std::to_string(slowest.count()));
  }  // the attackers stop here

  for (size_t i = 0; i < std::size(cases); ++i) {
    std::printf("%s: %llu datagrams\n", cases[i].name, static_cast<unsigned long long>(sent[i]));
  }
  // The packet list and the event queue hold 16 MiB each at most (seen:
  // about 18 MiB taken in all).
  const long growth_kib = memory.stop();
  EXPECT_LT(growth_kib, testing::kAttackGrowthBoundKib) << "the attack took " << growth_kib << " KiB";
  EXPECT_TRUE(clock_answer_within(kAnswerBound)) << "after the attack";
  EXPECT_EQ(orvalis_.stop(), 0);
}

}  // namespace
}  // namespace orvalis
