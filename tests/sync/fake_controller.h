#pragma once
// A controller played by the test, and the time of the workers it talks to.
//
// The workers send through FakeController::send(); a script, on the
// controller's own thread, decides what comes back, and every reply goes
// through the real packet dispatcher as a received packet does, so the
// acknowledgements and event chunks reach the workers' slots by the
// dispatcher's own rules.
//
// Time is virtual. It moves only when a worker sleeps or waits for an answer
// that has not come, and before it moves the controller finishes everything
// it has been handed; replies scheduled for later run once the time has
// passed them. So a worker sees an answer as soon as it is due, and the
// seconds of its waits pass at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controllers/dispatcher.h"
#include "controllers/protocol/packet.h"
#include "controllers/update_slots.h"
#include "core/logs.h"
#include "core/string_list.h"
#include "sync/update_pool.h"
#include "temp_dir.h"

namespace orvalis::sync_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class FakeController {
 public:
  struct Received {
    milliseconds at;      // virtual time of the arrival
    std::string id;       // the controller it was sent to
    std::string payload;  // as the worker sent it, unframed
    uint8_t section;      // UpdTPSection when it arrived
  };
  // What the controller does with each payload, on its own thread.
  using Script = std::function<void(FakeController&, const Received&)>;

  FakeController(PacketDispatcher& dispatcher, UpdateSlots& slots, std::string ip = "127.0.0.2")
      : dispatcher_(dispatcher), slots_(slots), ip_(std::move(ip)) {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }

  ~FakeController() {
    thread_.request_stop();
    // Under the lock, so the loop cannot miss the wake-up between its look
    // at the stop and its wait.
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }

  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // Set before a worker sends.
  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  ControllerSend send() {
    return [this](std::string_view id, std::string_view payload) {
      post([this, id = std::string(id), payload = std::string(payload)] {
        Received r{elapsed(), id, payload, slots_.UpdTPSection()};
        Script script;
        {
          std::lock_guard lock(mutex_);
          received_.push_back(r);
          script = script_;
        }
        if (script) script(*this, r);
      });
    };
  }

  WorkerClock clock() {
    WorkerClock c;
    c.now = [this] { return std::chrono::steady_clock::time_point(elapsed()); };
    c.sleep = [this](const std::stop_token& stop, milliseconds d) { return sleep(stop, d); };
    c.wait_until = [this](const std::stop_token& stop, std::chrono::steady_clock::time_point deadline,
                          const SlotLook& look) { return wait_until(stop, deadline, look); };
    return c;
  }

  // Local time on UTC, `start` at virtual time 0.
  LocalClock wall(std::chrono::system_clock::time_point start) {
    LocalClock c;
    c.wall = [this, start] { return start + elapsed(); };
    c.utc_offset = [](std::chrono::system_clock::time_point) { return std::chrono::seconds(0); };
    return c;
  }

  // ---- for the scripts (or the test, before the workers run)

  // The controller sends `packet`: received by the dispatcher now, or once
  // the virtual time has moved on by `after`.
  void reply(std::string packet, milliseconds after = 0ms) {
    at(after, [this, packet = std::move(packet)] { dispatch(packet); });
  }

  // Runs `action` on the controller's thread once the virtual time has moved
  // on by `after` (0: at once).
  void at(milliseconds after, std::function<void()> action) {
    if (after == 0ms) {
      post(std::move(action));
      return;
    }
    std::lock_guard lock(mutex_);
    timed_.emplace(now_ + after, std::move(action));
  }

  // Hands `packet` to the dispatcher; on the controller's thread. The
  // service's dispatcher is one thread: controllers sharing one take turns.
  void dispatch(const std::string& packet) {
    static std::mutex one_dispatcher_thread;
    std::lock_guard turn(one_dispatcher_thread);
    dispatcher_.dispatch(packet + "|" + ip_);
  }

  milliseconds elapsed() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Waits until the controller has done all it was handed.
  void settle() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

 private:
  bool sleep(const std::stop_token& stop, milliseconds d) {
    settle();
    if (stop.stop_requested()) return false;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      while (!timed_.empty() && timed_.begin()->first <= now_) {
        queue_.push_back(std::move(timed_.begin()->second));
        timed_.erase(timed_.begin());
      }
    }
    cv_.notify_all();
    settle();
    return !stop.stop_requested();
  }

  // A wait for an answer: once the controller has done all it was handed the
  // worker looks; the time moves on only when nothing has come, to the next
  // scheduled reply or to the deadline, whichever is first.
  bool wait_until(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline,
                  const SlotLook& look) {
    const auto until = std::chrono::ceil<milliseconds>(deadline.time_since_epoch());
    for (;;) {
      settle();
      if (stop.stop_requested()) return false;
      if (look(std::chrono::steady_clock::time_point::min())) return true;
      {
        std::lock_guard lock(mutex_);
        if (now_ >= until) return true;
        now_ = timed_.empty() ? until : std::min(until, timed_.begin()->first);
        while (!timed_.empty() && timed_.begin()->first <= now_) {
          queue_.push_back(std::move(timed_.begin()->second));
          timed_.erase(timed_.begin());
        }
      }
      cv_.notify_all();
    }
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

  void loop(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
      if (stop.stop_requested()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      task();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  PacketDispatcher& dispatcher_;
  UpdateSlots& slots_;
  const std::string ip_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Script script_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  std::multimap<milliseconds, std::function<void()>> timed_;
  milliseconds now_{0};
  std::vector<Received> received_;
  std::jthread thread_;  // last: it uses everything above
};

// A reply whose status byte follows the id: acknowledgements.
inline std::string ack_packet(const std::string& code, const std::string& id, const std::string& status = "F0") {
  return frame_payload(code + "00" + id + status);
}

// The workers' world: the dispatcher with its registries, a controller of
// the test's and the context of the workers. `connect` gives the
// dispatcher's database connection (none: nothing is stored).
// Does a worker's run on a thread of its own, as a slot's thread of the pool
// does, and waits for its end.
inline void run_to_end(TUpdateThread& worker) {
  std::thread([&worker] { worker.execute(); }).join();
}

struct SyncBench {
  explicit SyncBench(std::function<std::unique_ptr<Attachment>()> connect = {})
      : dispatcher(DispatcherContext{
            .logs = logs,
            .DvsPacketList = packets,
            .cache = cache,
            .UpdateThreadPool = slots,
            .stats = stats,
            .com_answer_slots = answers,
            .connect = std::move(connect),
        }),
        controller(dispatcher, slots) {}

  // Stamps and error times start here.
  static std::chrono::system_clock::time_point wall_start() {
    using namespace std::chrono;
    return sys_days(year{2024} / March / 1) + hours(10) + minutes(20) + seconds(30);
  }

  UpdateWorkerContext context(UploadRuns runs = {}) {
    return UpdateWorkerContext{
        .slots = slots,
        .cache = cache,
        .logs = logs,
        .send = controller.send(),
        .runs = std::move(runs),
        .clock = controller.clock(),
        .wall = controller.wall(wall_start()),
    };
  }

  void cache_dvs(const std::string& id, int64_t last_evn_id = 0, std::string lasterror = {}) {
    TDvs d;
    d.last_evn_id = last_evn_id;
    d.last_evn_id_dvs = last_evn_id;
    d.lasterror = std::move(lasterror);
    cache.insert_or_assign(id, d);
  }

  // In the order they depend on each other.
  TempDir dir;
  Logs logs{dir.path(), true, false};
  DeviceCache cache;
  UpdateSlots slots;
  StringList packets;
  UdpStatistics stats;
  ComAnswerSlots answers;
  PacketDispatcher dispatcher;
  FakeController controller;
};

}  // namespace orvalis::sync_test
