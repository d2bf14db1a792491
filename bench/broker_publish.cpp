// Broker publishing: how many events per second the publisher thread gets
// into the local RabbitMQ broker (scripts/start-rabbitmq.sh), set against the
// rate at which the service takes events in.
//
// The run hands N event messages (of the service's size and form) to the
// publisher as fast as it takes them, with a queue that holds them all, and a
// subscriber on the broker reads them back. It prints when the last message
// was read back and when the broker's last receipt came, the events per
// second from the first hand-over to the later of the two, and that rate over the ingest rate (--ingest, events/s; the default is the best
// figure of bench/event_ingest in the README). It checks that every event came
// once and in order. Exit status: 0 done, 1 the run failed, 2 bad arguments.
//
//   broker_publish [-n EVENTS] [--rounds R] [--batch B] [--ingest EVENTS_PER_S]
//
// --batch sets how many events the publisher sends in one write (256).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <algorithm>

#include "core/logs.h"
#include "events/broker_publisher.h"
#include "stomp_peers.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string message(int i) {
  return R"({"type":"event","version":1,"time":"2024-03-01T20:20:30","dvs":"0A1B2C3D4E5F","ror":"1","ev1":"0","ev2":"2","key":")" +
         std::to_string(1000000 + i) + R"(","id":")" + std::to_string(i) + R"("})";
}

}  // namespace

int main(int argc, char** argv) {
  int events = 20000;
  int rounds = 3;
  double ingest = 7938;
  size_t batch = orvalis::RabbitOptions{}.batch;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 < argc && a == "-n") {
      events = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--rounds") {
      rounds = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--batch") {
      batch = static_cast<size_t>(std::atoi(argv[++i]));
    } else if (i + 1 < argc && a == "--ingest") {
      ingest = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: broker_publish [-n EVENTS] [--rounds R] [--batch B] [--ingest EVENTS_PER_S]\n");
      return 2;
    }
  }
  if (events <= 0 || rounds <= 0 || ingest <= 0 || batch == 0) return 2;

  for (int round = 1; round <= rounds; ++round) {
    const std::string prefix = orvalis::testing::unique_prefix("bench");
    orvalis::testing::StompSubscriber subscriber(prefix + ".#");
    if (!subscriber.reachable()) {
      std::fprintf(stderr, "broker_publish: %s\n", subscriber.error().c_str());
      return 1;
    }
    orvalis::TempDir dir;
    orvalis::Logs logs(dir.path(), false, false);
    orvalis::TRabbitMQ publisher(logs, {.queue_limit = static_cast<size_t>(events), .batch = batch});
    const orvalis::BrokerSettings settings{.RabbitServer = "127.0.0.1",
                                           .RabbitUser = "guest",
                                           .RabbitPassword = "guest",
                                           .RabbitKeyPrefix = prefix,
                                           .RabbitKeySuffix = ""};
    const auto start = Clock::now();
    for (int i = 0; i < events; ++i) publisher.publish(settings, "0A1B2C3D4E5F", 0, 2, 1000000 + i, message(i));
    const auto handed = Clock::now();
    for (int i = 0; i < events; ++i) {
      const auto m = subscriber.next();
      if (!m || m->body != message(i)) {
        std::fprintf(stderr, "broker_publish: event %d %s\n", i, m ? "out of order" : "missing");
        return 1;
      }
    }
    const auto read = Clock::now();
    while (publisher.counts().published < static_cast<uint64_t>(events)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto receipted = Clock::now();
    const double s = std::chrono::duration<double>(std::max(read, receipted) - start).count();
    const double rate = events / s;
    const auto ms = [start](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
    std::printf(
        "round %d: %d events, handed over in %.0f ms, read back by %.0f ms, receipted by %.0f ms: "
        "%.0f events/s published, %.2f x ingest (%.0f events/s)\n",
        round, events, ms(handed), ms(read), ms(receipted), rate, rate / ingest, ingest);
  }
  return 0;
}
