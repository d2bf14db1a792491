#include "events/broker_publisher.h"

#include <pthread.h>

#include <vector>

namespace orvalis {

namespace {

std::string account_of(const std::string& server, const std::string& user, const std::string& pass) {
  return server + '\n' + user + '\n' + pass;
}

std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

TRabbitMQ::TRabbitMQ(RabbitOptions options) : options_(options), connection_(options.timeout) {}

TRabbitMQ::TRabbitMQ(Logs& logs, RabbitOptions options) : TRabbitMQ(options) { attach(logs); }

void TRabbitMQ::attach(Logs& logs) { logs_.store(&logs); }

void TRabbitMQ::debug_log(const std::string& text) {
  if (Logs* logs = logs_.load()) logs->tomdebuglog(text, true);
}

TRabbitMQ::~TRabbitMQ() { stop(); }

void TRabbitMQ::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(queue_mutex_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  // The jthread asks its thread to stop and joins it as it goes.
}

void TRabbitMQ::publish(const BrokerSettings& settings, std::string_view dvs, uint8_t evnh, uint8_t evn,
                        uint64_t key, std::string_view message) {
  Item item{.server = settings.RabbitServer,
            .user = settings.RabbitUser,
            .pass = settings.RabbitPassword,
            .routing = broker_routing_key(settings.RabbitKeyPrefix, dvs, evnh, evn, key, settings.RabbitKeySuffix),
            .msg = std::string(message)};
  bool first_drop = false;
  size_t waiting = 0;
  {
    std::lock_guard lock(queue_mutex_);
    if (stopped_) return;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
    if (queue_.size() >= options_.queue_limit) {
      ++counts_.dropped;
      first_drop = !dropping_;
      dropping_ = true;
      waiting = queue_.size();
    } else {
      dropping_ = false;
      queue_.push_back(std::move(item));
    }
  }
  if (first_drop) {
    debug_log("ERROR: broker queue full (" + std::to_string(waiting) +
                          " events waiting): events are dropped for the broker until it has room");
    return;
  }
  queue_cv_.notify_one();
}

TRabbitMQ::Counts TRabbitMQ::counts() const {
  std::lock_guard lock(queue_mutex_);
  Counts c = counts_;
  c.waiting = queue_.size();
  return c;
}

void TRabbitMQ::Execute(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "TRabbitMQ");
  {
    // The stop ends a connect or a send in progress at once.
    std::stop_callback cancel(stop, [this] { connection_.cancel(); });
    try {
      std::deque<Item> batch;
      while (!stop.stop_requested()) {
        {
          std::unique_lock lock(queue_mutex_);
          if (!queue_cv_.wait(lock, stop, [this] { return !queue_.empty(); })) break;
          while (!queue_.empty() && batch.size() < options_.batch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
        }
        send_batch(batch, stop);
      }
    } catch (...) {
      debug_log("ERROR: broker publisher: " + failure_text(std::current_exception()));
    }
  }
  // The callback has run by now, if at all.
  connection_.disconnect();
}

bool TRabbitMQ::ensure_connected(const Item& first) {
  const std::string account = account_of(first.server, first.user, first.pass);
  if (connection_.connected() && account == account_) return true;
  connection_.disconnect();
  account_.clear();
  if (retry_at_ && std::chrono::steady_clock::now() < *retry_at_ && account == retry_account_) return false;
  try {
    connection_.connect(parse_broker_address(first.server), first.user, first.pass);
    account_ = account;
    retry_at_.reset();
    return true;
  } catch (const StompError& e) {
    retry_at_ = std::chrono::steady_clock::now() + options_.retry_pause;
    retry_account_ = account;
    retry_error_ = e.what();
    return false;
  }
}

// Sends the batch, in runs of events of one account. Each turn of the loop
// delivers or loses at least one event, or finds the kept connection dead;
// the turn after that one works on a new connection.
void TRabbitMQ::send_batch(std::deque<Item>& batch, const std::stop_token& stop) {
  while (!batch.empty()) {
    if (stop.stop_requested()) {
      batch.clear();
      return;
    }
    const bool was_open = connection_.connected();
    if (!ensure_connected(batch.front())) {
      // Every event of the account fails alike.
      const std::string account = account_of(batch.front().server, batch.front().user, batch.front().pass);
      size_t n = 0;
      while (n < batch.size() && account_of(batch[n].server, batch[n].user, batch[n].pass) == account) ++n;
      batch.erase(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(n));
      lost(n, retry_error_);
      continue;
    }
    const bool reused = was_open;
    std::vector<StompMessage> messages;
    for (const Item& item : batch) {
      if (account_of(item.server, item.user, item.pass) != account_) break;
      messages.push_back({.destination = broker_destination(item.routing), .body = item.msg});
    }
    const StompConnection::Outcome outcome = connection_.publish(messages);
    batch.erase(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(outcome.delivered));
    {
      std::lock_guard lock(queue_mutex_);
      counts_.published += outcome.delivered;
    }
    if (!outcome.failure) continue;
    account_.clear();
    bool refused = false;
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const StompRefused&) {
      refused = true;
    } catch (...) {
    }
    if (!refused && reused && outcome.delivered == 0) {
      // The kept connection was dead before this batch: its first event
      // goes out again on a new one.
      continue;
    }
    batch.pop_front();
    lost(1, failure_text(outcome.failure));
  }
}

void TRabbitMQ::lost(size_t n, const std::string& why) {
  // The line first: whoever sees the count sees the line that tells of it.
  if (const std::optional<uint64_t> line = lost_log_.occurred(n)) {
    std::string text = "ERROR: " + why;
    if (*line > 1) text += " (" + std::to_string(*line) + " events lost for the broker since the last line)";
    debug_log(text);
  }
  std::lock_guard lock(queue_mutex_);
  counts_.lost += n;
}

}  // namespace orvalis
