#pragma once
// Publishing of events to the message broker: the events thread hands each
// event over (its routing key, its message and the broker account as copied
// for it) and goes on at once; one publisher thread, TRabbitMQ, sends them in
// order over one kept STOMP connection.
//
// Guarantees:
// - The events thread never waits on the broker: a hand-over only queues.
//   The queue is bounded; when it is full the event is dropped for the
//   broker, and one mdebug.log line tells of each run of such drops.
// - One thread and one connection, whatever the rate and the broker's
//   state; the thread starts with the first event to publish.
// - Events reach the broker in the order they were handed over. An event the
//   broker does not take (unreachable, login refused, refused frame) is lost
//   for the broker, and an "ERROR: " line in mdebug.log says why; such lines
//   come at most once a second, the next one counting the events lost since.
// - The account and address apply from the next event on: a change closes
//   the connection and the next event makes a new one. A kept connection that
//   died while idle is replaced once, without losing the event that found it
//   so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/log_throttle.h"
#include "core/logs.h"
#include "core/seams.h"
#include "events/stomp_client.h"

namespace orvalis {

struct RabbitOptions {
  size_t queue_limit = 10000;  // events waiting for the broker
  size_t batch = 256;          // events sent in one write
  std::chrono::milliseconds timeout = std::chrono::seconds(5);  // each step of the exchange
  // After a failed connect, events fail at once for this long instead of
  // each waiting for its own connect.
  std::chrono::milliseconds retry_pause = std::chrono::seconds(1);
};

class TRabbitMQ final : public BrokerPublisher {
 public:
  // The program makes it before the service whose logs it writes, and
  // attaches them before the service starts; until then nothing is logged.
  explicit TRabbitMQ(RabbitOptions options = {});
  explicit TRabbitMQ(Logs& logs, RabbitOptions options = {});
  void attach(Logs& logs);
  // Ends the thread, dropping what waits; later events are dropped. The
  // program calls it once the events thread has ended, before the logs go.
  void stop();
  ~TRabbitMQ() override;

  // Queues the event; never blocks on the broker.
  void publish(const BrokerSettings& settings, std::string_view dvs, uint8_t evnh, uint8_t evn, uint64_t key,
               std::string_view message) override;

  // Figures for tests and the benchmark.
  struct Counts {
    uint64_t published = 0;  // the broker gave a receipt
    uint64_t lost = 0;       // the broker did not take it
    uint64_t dropped = 0;    // the queue was full
    size_t waiting = 0;      // in the queue now
  };
  Counts counts() const;

 private:
  // One event as the publisher sends it: the account it goes with, its
  // routing key and its message.
  struct Item {
    std::string server;
    std::string user;
    std::string pass;
    std::string routing;
    std::string msg;
  };

  void Execute(std::stop_token stop);
  void send_batch(std::deque<Item>& batch, const std::stop_token& stop);
  bool ensure_connected(const Item& first);
  void lost(size_t n, const std::string& why);

  void debug_log(const std::string& text);

  std::atomic<Logs*> logs_{nullptr};
  const RabbitOptions options_;

  mutable std::mutex queue_mutex_;
  std::condition_variable_any queue_cv_;
  std::deque<Item> queue_;
  bool dropping_ = false;  // in a run of drops
  bool stopped_ = false;
  Counts counts_;
  std::jthread thread_;  // started by the first publish

  // The thread's own.
  StompConnection connection_;
  std::string account_;  // server, user and pass of the open connection
  LogThrottle lost_log_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  std::string retry_account_;
  std::string retry_error_;
};

}  // namespace orvalis
