// Broker publishing of the running program: events a fake controller pushes
// reach a subscriber of the local RabbitMQ broker under their routing key, in
// order; with the broker away the service goes on without it and publishes
// again once it is back.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "api/digest.h"
#include "core/fb.h"
#include "core/files.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "event_service.h"
#include "orvalis_process.h"
#include "process_memory.h"
#include "stomp_peers.h"
#include "tcp_proxy.h"
#include "ws_test_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::StompSubscriber;
using testing::TestClient;
const std::string& kDvs = testing::kServiceDvs;

using testing::hex_digits;

// Event `index` of kDvs: group 1, code 2, an 8-byte key whose highest bit is
// set for odd indices.
uint64_t key_of(uint32_t index) { return index % 2 ? 0xFFFFFFFF00000000ull + index : index; }
std::string pushed(uint32_t index) {
  return frame_payload("0008" + kDvs + "01031814141E" + hex_digits(key_of(index), 16) + "0102" + hex_digits(index, 8));
}
std::string event_json(uint32_t index) {
  return R"({"type":"event","version":1,"time":"2024-03-01T20:20:30","dvs":")" + kDvs +
         R"(","ror":"1","ev1":"1","ev2":"2","key":")" + std::to_string(key_of(index)) + R"(","id":")" +
         std::to_string(index) + R"("})";
}
std::string id_of(const std::string& body) {
  const size_t at = body.find(R"("id":")");
  return at == std::string::npos ? "" : body.substr(at + 6, body.find('"', at + 6) - at - 6);
}

int threads_of(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class BrokerService : public testing::EventService {
 protected:
  void write_settings(const std::string& server) {
    home_.write_settings(port_settings() + "[RabbitMQ]\r\nserver=" + server +
                         "\r\nuser=guest\r\npassword=guest\r\nrouting_key_prefix=" + prefix_ +
                         ".\r\nrouting_key_suffix=.b\r\n");
  }

  std::string destination(uint32_t index) const {
    return "/topic/" + prefix_ + "." + kDvs + ".1.2." + std::to_string(static_cast<int64_t>(key_of(index))) + ".b";
  }

  bool send_until_stored(uint32_t index) { return EventService::send_until_stored(pushed(index), index); }

  // The next published event other than `skip` (repeats of the event sent
  // until stored).
  std::optional<StompFrame> next_other_than(StompSubscriber& s, const std::string& skip) {
    for (;;) {
      auto m = s.next();
      if (!m || id_of(m->body) != skip) return m;
    }
  }

  std::string mdebug() const { return read_file_bytes(home_.path() / "mdebug.log").value_or(""); }

  const std::string prefix_ = testing::unique_prefix("svc");
};

TEST_F(BrokerService, ABurstOfEventsArrivesInOrderUnderItsRoutingKey) {
  StompSubscriber subscriber(prefix_ + ".#");
  ORV_SKIP_WITHOUT_BROKER(subscriber);
  write_settings("stomp://127.0.0.1");
  orvalis_.start();
  ASSERT_TRUE(send_until_stored(1)) << orvalis_.log();

  // Sent in steps the subscriber keeps up with, so that no datagram is lost
  // on the way in; each step's events must come out whole and in order.
  constexpr uint32_t kEvents = 1000;
  constexpr uint32_t kStep = 50;
  for (uint32_t from = 2; from < 2 + kEvents; from += kStep) {
    for (uint32_t i = from; i < from + kStep; ++i) controller_.send_hex(udp_port_, pushed(i));
    for (uint32_t i = from; i < from + kStep; ++i) {
      const auto m = next_other_than(subscriber, "1");
      ASSERT_TRUE(m) << "event " << i << " missing\n" << mdebug() << orvalis_.log();
      EXPECT_EQ(m->header("destination"), destination(i));
      ASSERT_EQ(m->body, event_json(i));
    }
  }
  EXPECT_EQ(orvalis_.stop(), 0);
  EXPECT_EQ(mdebug(), "");
}

TEST_F(BrokerService, WithTheBrokerAwayEventsStillReachClientsAndPublishingResumesWhenItIsBack) {
  StompSubscriber subscriber(prefix_ + ".#");
  ORV_SKIP_WITHOUT_BROKER(subscriber);
  // Nothing listens there until the proxy to the broker opens it.
  const uint16_t away = testing::free_port(SOCK_STREAM);
  write_settings("127.0.0.1:" + std::to_string(away));
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("Cервер событий (порт: " + std::to_string(ws_port_) + ") запущен."))
      << orvalis_.log();
  TestClient client(ws_port_);
  ASSERT_FALSE(client.handshake());
  client.send(R"({"command":"login","user":"Operator","password":")" + password_digest("secret") + R"("})");
  ASSERT_NE(client.read().text.find("welcome"), std::string::npos);
  ASSERT_TRUE(send_until_stored(1)) << orvalis_.log();
  const auto next_event = [&](const std::string& skip) {
    for (;;) {
      const testing::Received r = client.read(20s);
      if (r.ec || id_of(r.text) != skip) return r.text;
    }
  };

  const int threads_before = threads_of(orvalis_.pid());
  const long memory_before = testing::memory_of(orvalis_.pid()).rss_kib;
  uint32_t index = 2;
  for (; index < 302; ++index) {
    controller_.send_hex(udp_port_, pushed(index));
    ASSERT_EQ(next_event("1"), event_json(index)) << "the WebSocket client gets every event";
  }
  EXPECT_LE(threads_of(orvalis_.pid()), threads_before + 2) << "no thread per event";
  EXPECT_LT(testing::memory_of(orvalis_.pid()).rss_kib - memory_before, 64 * 1024);
  ASSERT_TRUE(testing::eventually(std::function<bool()>([&] { return mdebug().find("ERROR: broker 127.0.0.1:" + std::to_string(away) +
                                                             ": connect: Connection refused") != std::string::npos; }), 30s))
      << mdebug();

  // The broker is back at that address: a later event gets there.
  testing::TcpProxy back(kStompDefaultPort, std::nullopt, away);
  bool published = false;
  for (int attempt = 0; attempt < 30 && !published; ++attempt, ++index) {
    controller_.send_hex(udp_port_, pushed(index));
    ASSERT_EQ(next_event("1"), event_json(index));
    if (const auto m = subscriber.next(2s)) {
      published = true;
      EXPECT_EQ(m->header("destination"), destination(index));
      EXPECT_EQ(m->body, event_json(index));
    }
  }
  EXPECT_TRUE(published) << mdebug();
  EXPECT_EQ(orvalis_.stop(), 0);
}

}  // namespace
}  // namespace orvalis
