// The service object in this process, on databases of its own, with parts
// that hold up the post-start step, the stop or a thread where a test needs
// it: what the stop waits for, what it gives up on and what it keeps.
#include "core/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "body_thread.h"
#include "core/ansi.h"
#include "core/backups.h"
#include "core/event_archive.h"
#include "core/files.h"
#include "installation_db.h"
#include "orvalis_process.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::BodyThread;

// One-shot, between threads.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // False when it was not set within `limit`.
  bool wait(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

void wait_for_stop(const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

// A server that only counts as active, and runs `on_deactivate` when it goes.
class FakeServer : public ServiceServer {
 public:
  explicit FakeServer(std::function<void()> on_deactivate = {}) : on_deactivate_(std::move(on_deactivate)) {}
  void activate() override { active_ = true; }
  void deactivate() noexcept override {
    if (active_.exchange(false) && on_deactivate_) on_deactivate_();
  }
  bool active() const override { return active_; }

 private:
  std::function<void()> on_deactivate_;
  std::atomic<bool> active_{false};
};

ServiceParts::Server fake_server(std::function<void()> on_deactivate = {}) {
  return [on_deactivate](ZUDOZirove&) -> std::unique_ptr<ServiceServer> {
    return std::make_unique<FakeServer>(on_deactivate);
  };
}

ServiceParts::Thread thread_part(const std::string& name, std::function<void(std::stop_token)> body) {
  return [name, body](ZUDOZirove&) -> std::unique_ptr<ServiceThread> {
    return std::make_unique<BodyThread>(body, name);
  };
}

class ServiceInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write_settings("");
    std::ofstream(home_.path() / "machine-id") << "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
    options_.program_folder = home_.path();
    options_.machine_id_path = (home_.path() / "machine-id").string();
    options_.sleep = [](std::chrono::milliseconds) {};
  }

  void start() {
    service_ = std::make_unique<ZUDOZirove>(std::move(options_), std::move(parts_));
    ASSERT_TRUE(service_->ServiceStart()) << log();
  }

  // Messages waiting in both queues, as the stop must find them.
  void queue_messages() {
    service_->SmsQueue.push_back("79001112233|2|Дверь открыта|Иванов|0F0518080309");
    service_->MailQueue.push_back("ivanov@example.org|2|Дверь открыта|Иванов|0F0518080309");
  }

  std::string log() const { return read_file_bytes(home_.path() / "system.log").value_or(""); }
  std::string queue_file(const char* name) const {
    return cp1251_to_utf8(read_file_bytes(home_.path() / name).value_or("(none)"));
  }

  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  ServiceOptions options_;
  ServiceParts parts_;
  std::unique_ptr<ZUDOZirove> service_;
};

// The post-start step runs on the main loop and starts the time-sync thread
// at its end. A stop that begins while it runs waits for it, and the step
// starts nothing once the stop has begun: a thread started then would have
// been missed by the stop, which ends that thread early on.
TEST_F(ServiceInProcess, AStopDuringThePostStartStepWaitsForItAndLeavesNothingRunning) {
  Signal in_post_start, stop_began, mail_sender_stopped;
  std::atomic<bool> settings_sent{false};
  std::atomic<int> time_sync_made{0}, time_sync_ended{0};
  parts_.load_dvs_cache = [&](ZUDOZirove&) {
    in_post_start.set();
    stop_began.wait();
  };
  parts_.send_settings_all = [&](ZUDOZirove&) { settings_sent = true; };
  parts_.IdUDPServer1 = fake_server([&] { stop_began.set(); });
  parts_.TSendMailThread = thread_part("TSendMailThread", [&](std::stop_token stop) {
    wait_for_stop(stop);
    mail_sender_stopped.set();
  });
  parts_.TTimeSyncThread = [&](ZUDOZirove&) -> std::unique_ptr<ServiceThread> {
    // Made only by a step that goes on after the stop began: it waits until
    // the stop is well past the point where it ends this thread.
    mail_sender_stopped.wait(20s);
    ++time_sync_made;
    return std::make_unique<BodyThread>(
        [&](std::stop_token stop) {
          wait_for_stop(stop);
          ++time_sync_ended;
        },
        "TTimeSyncThread");
  };
  start();
  ASSERT_TRUE(in_post_start.wait()) << log();

  EXPECT_TRUE(service_->ServiceStop());
  EXPECT_EQ(time_sync_made.load(), time_sync_ended.load()) << "a time-sync thread outlived the stop";
  EXPECT_FALSE(settings_sent) << "the post-start step went on after the stop began";
  EXPECT_FALSE(service_->LeftRunning());
}

// The status watchdog's timer is enabled by the post-start step after the
// time-sync thread has started, and first fires 8 s later. A stop that
// begins during a tick waits for it on the loop, and no tick follows.
TEST_F(ServiceInProcess, TheWatchdogTicksAfterThePostStartStepAndTheStopWaitsForATick) {
  Signal in_tick, stop_began;
  std::atomic<bool> time_sync_started{false}, tick_after_time_sync{false};
  std::atomic<int> ticks{0};
  parts_.TTimeSyncThread = thread_part("TTimeSyncThread", [&](std::stop_token stop) {
    time_sync_started = true;
    wait_for_stop(stop);
  });
  parts_.Timer1Timer = [&](ZUDOZirove&, MainTimer&) {
    tick_after_time_sync = time_sync_started.load();
    ++ticks;
    in_tick.set();
    stop_began.wait(20s);
  };
  parts_.IdUDPServer1 = fake_server([&] { stop_began.set(); });
  start();
  ASSERT_TRUE(in_tick.wait(30s)) << log();
  EXPECT_TRUE(service_->ServiceStop());
  EXPECT_FALSE(service_->LeftRunning());
  EXPECT_EQ(ticks.load(), 1);
  EXPECT_TRUE(tick_after_time_sync);
}

// A step that fails is logged and the rest of the post-start work still
// runs; the stop then ends the thread that work started.
TEST_F(ServiceInProcess, AFailingPostStartStepIsLoggedAndTheRestStillRuns) {
  Signal time_sync_running;
  std::atomic<bool> time_sync_ended{false};
  parts_.load_dvs_cache = [](ZUDOZirove&) { throw std::runtime_error("device cache unreadable"); };
  parts_.TTimeSyncThread = thread_part("TTimeSyncThread", [&](std::stop_token stop) {
    time_sync_running.set();
    wait_for_stop(stop);
    time_sync_ended = true;
  });
  start();
  ASSERT_TRUE(time_sync_running.wait()) << log();
  EXPECT_NE(log().find("ОШИБКА: Timer2Timer: load_dvs_cache: device cache unreadable"), std::string::npos) << log();
  EXPECT_TRUE(service_->ServiceStop());
  EXPECT_TRUE(time_sync_ended);
}

// The GPRS server listens from the start on, before the shared state exists
// (it serves no modem until then), and goes with the first servers at the
// stop; the gateways hear "bye" before their server goes. A gateway server
// that cannot listen leaves its port 0 and no line saying it runs.
TEST_F(ServiceInProcess, GprsServerListensFromTheStartAndGoesFirstAtTheStop) {
  home_.write_settings("gateway=2100\r\n");
  struct Refusing : ServiceServer {
    void activate() override { throw std::runtime_error("address in use"); }
    void deactivate() noexcept override {}
    bool active() const override { return false; }
  };
  std::mutex m;
  std::vector<std::string> steps;
  auto note = [&](std::string step) {
    std::lock_guard lock(m);
    steps.push_back(std::move(step));
  };
  std::optional<bool> ready_when_listening;
  parts_.IdTCPServer3 = [&](ZUDOZirove& service) -> std::unique_ptr<ServiceServer> {
    ready_when_listening = service.SharedStateReady();
    return std::make_unique<FakeServer>([&] { note("IdTCPServer3"); });
  };
  parts_.IdUDPServer1 = fake_server([&] { note("IdUDPServer1"); });
  parts_.TArchEvnThread = thread_part("TArchEvnThread", [&](std::stop_token stop) {
    wait_for_stop(stop);
    note("TArchEvnThread");
  });
  parts_.say_bye_to_gateways = [&](ZUDOZirove&) { note("bye"); };
  parts_.IdTCPServer2 = [](ZUDOZirove&) -> std::unique_ptr<ServiceServer> { return std::make_unique<Refusing>(); };
  start();
  EXPECT_EQ(ready_when_listening, false);
  EXPECT_EQ(service_->settings().GatewayPort, 0);
  EXPECT_EQ(log().find("GatewayServer"), std::string::npos) << log();
  EXPECT_TRUE(service_->ServiceStop());
  EXPECT_EQ(steps, (std::vector<std::string>{"IdUDPServer1", "IdTCPServer3", "TArchEvnThread", "bye"}));
}

// The device console stops a thread for good: the first request ends it,
// a second finds its slot empty, and the stop does not meet it again. The
// time-sync thread, which the post-start step starts on the loop, is taken
// from there.
TEST_F(ServiceInProcess, TheDeviceConsoleStopsAThreadForGoodAndTheStopSkipsIt) {
  home_.write_settings("[unitronik]\r\ncomport=1\r\n");
  struct Ends {
    std::atomic<int> unitronik{0}, mail{0}, time_sync{0};
  } ends;
  Signal time_sync_running;
  parts_.TUnitronikThread = thread_part("TUnitronikThread", [&](std::stop_token stop) {
    wait_for_stop(stop);
    ++ends.unitronik;
  });
  parts_.TSendMailThread = thread_part("TSendMailThread", [&](std::stop_token stop) {
    wait_for_stop(stop);
    ++ends.mail;
  });
  parts_.TTimeSyncThread = thread_part("TTimeSyncThread", [&](std::stop_token stop) {
    time_sync_running.set();
    wait_for_stop(stop);
    ++ends.time_sync;
  });
  start();
  ASSERT_TRUE(time_sync_running.wait()) << log();
  for (int twice = 0; twice < 2; ++twice) {
    service_->debug_stop_thread(ZUDOZirove::DebugThread::Unitronik);
    service_->debug_stop_thread(ZUDOZirove::DebugThread::TimeSync);
    EXPECT_EQ(ends.unitronik.load(), 1);
    EXPECT_EQ(ends.time_sync.load(), 1);
  }
  EXPECT_EQ(ends.mail.load(), 0);
  // Nothing the console may stop runs in this slot: nothing happens.
  service_->debug_stop_thread(ZUDOZirove::DebugThread::Hikvision);
  service_->debug_stop_timers();
  EXPECT_TRUE(service_->ServiceStop());
  EXPECT_FALSE(service_->LeftRunning());
  EXPECT_EQ(ends.unitronik.load(), 1);
  EXPECT_EQ(ends.time_sync.load(), 1);
  EXPECT_EQ(ends.mail.load(), 1);
  EXPECT_EQ(log().find("не остановлен"), std::string::npos) << log();
  // Once the stop has begun the console stops nothing.
  service_->debug_stop_thread(ZUDOZirove::DebugThread::SendMail);
}

// The text builder fills both queues until it ends: the queues are saved
// after it has ended, so a text it finishes during the stop is kept.
TEST_F(ServiceInProcess, TextsBuiltDuringTheStopReachTheQueueFiles) {
  parts_.TSMSThread = [](ZUDOZirove& service) -> std::unique_ptr<ServiceThread> {
    return std::make_unique<BodyThread>(
        [&service](std::stop_token stop) {
          wait_for_stop(stop);
          service.SmsQueue.push_back("79001112233|2|built at the stop|x|0F0518080309");
          service.MailQueue.push_back("a@example.org|2|built at the stop|x|0F0518080309");
        },
        "TSMSThread");
  };
  start();
  queue_messages();
  EXPECT_TRUE(service_->ServiceStop());
  EXPECT_EQ(queue_file("sms_queue"),
            "79001112233|2|Дверь открыта|Иванов|0F0518080309\r\n79001112233|2|built at the stop|x|0F0518080309\r\n");
  EXPECT_EQ(queue_file("mail_queue"),
            "ivanov@example.org|2|Дверь открыта|Иванов|0F0518080309\r\n"
            "a@example.org|2|built at the stop|x|0F0518080309\r\n");
}

// A thread deaf to the stop costs its bound, is named, and is left to run
// with what it uses; the rest of the stop goes on and the queues are saved.
// The Unitronik thread runs only for a COM port above 0. The service
// command's stop ends it and frees it; it does not come back, and the
// service's own stop then has nothing left of it to wait for.
TEST_F(ServiceInProcess, TheUnitronikThreadRunsForAComPortAndStopsOnRequest) {
  const ServiceOptions options = options_;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"[unitronik]\r\ncomport=0\r\n", false},
      {"[unitronik]\r\ncomport=-2\r\n", false},
      {"[unitronik]\r\ncomport=3\r\n", true},
  };
  for (const auto& [settings, runs] : cases) {
    SCOPED_TRACE(settings);
    home_.write_settings(settings);
    std::atomic<int> made{0};
    std::atomic<bool> ended{false};
    ServiceParts parts;
    parts.TUnitronikThread = [&](ZUDOZirove&) -> std::unique_ptr<ServiceThread> {
      ++made;
      return std::make_unique<BodyThread>([&](std::stop_token stop) { wait_for_stop(stop); ended = true; },
                                          "TUnitronikThread");
    };
    ZUDOZirove service(options, std::move(parts));
    ASSERT_TRUE(service.ServiceStart()) << log();
    EXPECT_EQ(made, runs ? 1 : 0);
    EXPECT_EQ(service.stop_UnitronikThread(), runs);
    EXPECT_EQ(ended, runs);
    EXPECT_FALSE(service.stop_UnitronikThread());
    EXPECT_TRUE(service.ServiceStop());
    EXPECT_EQ(made, runs ? 1 : 0);
  }
}

TEST_F(ServiceInProcess, AThreadThatDoesNotEndIsNamedAndTheStopGoesOn) {
  options_.thread_stop_limit = 200ms;
  Signal release;
  parts_.TCANTasksThread = thread_part("TCANTasksThread", [&](std::stop_token) { release.wait(30s); });
  start();
  queue_messages();

  EXPECT_FALSE(service_->ServiceStop());
  EXPECT_TRUE(service_->LeftRunning());
  EXPECT_NE(log().find("ОШИБКА: поток TCANTasksThread не остановлен"), std::string::npos) << log();
  EXPECT_EQ(queue_file("sms_queue"), "79001112233|2|Дверь открыта|Иванов|0F0518080309\r\n");
  EXPECT_EQ(queue_file("mail_queue"), "ivanov@example.org|2|Дверь открыта|Иванов|0F0518080309\r\n");
  EXPECT_TRUE(log().ends_with("] Остановка службы\r\n")) << log();
  release.set();
  service_.reset();  // waits for the thread now
}

// A stop held up past its bound saves the queues and says what it waits
// for before the process is ended.
TEST_F(ServiceInProcess, AStopHeldUpPastItsBoundSavesTheQueuesAndSaysWhy) {
  Signal release;
  std::atomic<bool> overran{false};
  options_.stop_limit = 300ms;
  options_.on_stop_overrun = [&] {
    overran = true;
    release.set();
  };
  parts_.IdUDPServer1 = fake_server([&] { release.wait(30s); });
  start();
  queue_messages();

  service_->ServiceStop();
  EXPECT_TRUE(overran);
  EXPECT_NE(log().find("ОШИБКА: остановка службы не завершена за 1 с, ждёт: IdUDPServer1"), std::string::npos)
      << log();
  EXPECT_EQ(queue_file("sms_queue"), "79001112233|2|Дверь открыта|Иванов|0F0518080309\r\n");
  EXPECT_EQ(queue_file("mail_queue"), "ivanov@example.org|2|Дверь открыта|Иванов|0F0518080309\r\n");
}

// The JSON API's entry points of the upkeep threads on a running service: a
// backup on request into the held folder, one at a time, and a new archive
// run that takes the archive thread's place; neither once the stop has begun.
TEST_F(ServiceInProcess, BackupAndArchiveRequestsOnARunningService) {
  parts_.TArchEvnThread = make_arch_evn_thread;
  start();
  EXPECT_EQ(backup_now(*service_).error, "backup path not found");

  const fs::path folder = testing::make_server_writable_dir();
  service_->backups.set(folder.string(), 0);
  ASSERT_TRUE(service_->backups.claim());
  EXPECT_EQ(backup_now(*service_).error, "backup in progress");
  service_->backups.release();
  const BackupNowAnswer answer = backup_now(*service_);
  ASSERT_EQ(answer.error, "");
  ASSERT_TRUE(service_->backups.take()->WaitFor(120s));
  const std::optional<TTask> task = service_->Tasks.find(answer.task);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->result, "complete");
  int fbk = 0;
  for (const auto& e : fs::directory_iterator(folder)) fbk += e.path().extension() == ".FBK";
  EXPECT_EQ(fbk, 2);
  fs::remove_all(folder);

  Attachment db = installation_.main();
  const auto day = [](int d, int h) {
    using namespace std::chrono;
    return DbTimestamp(local_days{year{2024} / 5 / d} + hours{h});
  };
  for (int d = 10; d <= 14; ++d) {
    db.autocommit("INSERT INTO fb_evn (id,dt,dvs,evn) VALUES (:id,:dt,'000000000001',1)", {{"id", d}, {"dt", day(d, 8)}});
  }
  ASSERT_TRUE(startevnarch(*service_, day(15, 0)));
  // The run is the service's thread now: wait for its row to say complete.
  int64_t compleate = 0;
  for (int i = 0; i < 1200 && compleate != 1; ++i) {
    Transaction tr(db);
    Statement q(tr, "SELECT compleate FROM fb_evn_arch");
    q.execute();
    compleate = q.fetch() ? q.get_int64(0) : 0;
    tr.commit();
    if (compleate != 1) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(compleate, 1);
  EXPECT_TRUE(service_->ServiceStop());
  EXPECT_FALSE(startevnarch(*service_, day(15, 0)));
}

// A server that listens on 127.0.0.1 at the port the service gives its slot,
// as the real ones do: a port already taken makes activate() throw.
class LoopbackListener : public ServiceServer {
 public:
  explicit LoopbackListener(uint16_t port) : port_(port) {}
  void activate() override {
    auto fd = std::make_unique<FileDescriptor>(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = address(port_);
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd->get(), 4) != 0) {
      throw std::runtime_error("address in use");
    }
    fd_ = std::move(fd);
  }
  void deactivate() noexcept override { fd_.reset(); }
  bool active() const override { return fd_ != nullptr; }

  static sockaddr_in address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

 private:
  uint16_t port_;
  std::unique_ptr<FileDescriptor> fd_;
};

// A client's connect to 127.0.0.1:port succeeds.
bool reachable(uint16_t port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in a = LoopbackListener::address(port);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// A loopback port nobody listens on now, and a socket that holds another.
uint16_t unused_port() {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = LoopbackListener::address(0);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no loopback port");
  }
  return ntohs(a.sin_port);
}

// A server moved to another port is reachable there at once and no longer at
// the old one; port 0 leaves it stopped; a port that is taken leaves it
// stopped with port 0. Each slot's factory reads the port the move gave.
TEST_F(ServiceInProcess, AServerMovesToItsNewPortAtOnceAndATakenPortLeavesItStopped) {
  using Slot = ZUDOZirove::ServerSlot;
  const uint16_t first = unused_port();
  home_.write_settings("web=" + std::to_string(first) + "\r\n");
  std::atomic<int> made{0};
  auto listener = [&made](Slot slot) {
    return [&made, slot](ZUDOZirove& service) -> std::unique_ptr<ServiceServer> {
      ++made;
      return std::make_unique<LoopbackListener>(service.server_port(slot));
    };
  };
  parts_.IdHTTPServer1 = listener(Slot::HTTP1);
  parts_.IdHTTPServer3 = listener(Slot::HTTP3);
  start();
  ASSERT_EQ(service_->server_port(Slot::HTTP1), first);
  ASSERT_TRUE(reachable(first));
  EXPECT_EQ(made, 1) << "the remote control is off at start (port 0)";

  FileDescriptor taken(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in held = LoopbackListener::address(unused_port());
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&held), sizeof held), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  const uint16_t taken_port = ntohs(held.sin_port);

  const uint16_t second = unused_port();
  struct Step {
    Slot slot;
    uint16_t port;
    uint16_t result;
  };
  const Step steps[] = {
      {Slot::HTTP1, second, second},  // moved
      {Slot::HTTP1, second, second},  // made anew on the same port
      {Slot::HTTP3, first, first},    // the old port of the other one is free
      {Slot::HTTP1, taken_port, 0},
      {Slot::HTTP3, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.port);
    EXPECT_EQ(service_->restart_server(step.slot, step.port), step.result);
    EXPECT_EQ(service_->server_port(step.slot), step.result);
    if (step.result != 0) {
      EXPECT_TRUE(reachable(step.result));
    }
  }
  EXPECT_FALSE(reachable(second));
  EXPECT_FALSE(reachable(first));
  EXPECT_EQ(made, 5);
  EXPECT_TRUE(service_->ServiceStop());
  // Once the stop has begun nothing is started again.
  EXPECT_EQ(service_->restart_server(Slot::HTTP1, second), 0);
  EXPECT_FALSE(reachable(second));
  EXPECT_EQ(made, 5);
}

// Moves of a server on another thread while the service stops: each move
// either ends before the stop takes the slots or finds the stop begun, so
// nothing listens after the stop and nothing is freed under a move.
TEST_F(ServiceInProcess, MovesOfAServerDuringTheStopLeaveNothingListening) {
  using Slot = ZUDOZirove::ServerSlot;
  parts_.IdTCPServer2 = [](ZUDOZirove& service) -> std::unique_ptr<ServiceServer> {
    return std::make_unique<LoopbackListener>(service.server_port(Slot::TCP2));
  };
  start();
  const uint16_t ports[] = {unused_port(), unused_port()};
  Signal moving;
  std::atomic<bool> done{false};
  std::jthread mover([&] {
    for (int i = 0; !done; ++i) {
      (void)service_->restart_server(Slot::TCP2, ports[i % 2]);
      if (i == 2) moving.set();
    }
  });
  ASSERT_TRUE(moving.wait());
  EXPECT_TRUE(service_->ServiceStop());
  done = true;
  mover.join();
  EXPECT_FALSE(reachable(ports[0]));
  EXPECT_FALSE(reachable(ports[1]));
}

// The settings page's new SMS sender: the running one ends before the new
// one starts, the new one is what the stop ends, and after the stop no new
// one comes.
TEST_F(ServiceInProcess, TheSmsSenderIsReplacedAndTheStopEndsTheNewOne) {
  std::atomic<int> made{0}, ended{0}, running{0}, most{0};
  parts_.TSendSMSThread = [&](ZUDOZirove&) -> std::unique_ptr<ServiceThread> {
    ++made;
    return std::make_unique<BodyThread>(
        [&](std::stop_token stop) {
          most = std::max(most.load(), ++running);
          wait_for_stop(stop);
          --running;
          ++ended;
        },
        "TSendSMSThread");
  };
  start();
  EXPECT_TRUE(service_->restart_SendSMSThread());
  EXPECT_TRUE(service_->restart_SendSMSThread());
  EXPECT_EQ(made, 3);
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(service_->ServiceStop());
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(service_->restart_SendSMSThread());
  EXPECT_EQ(made, 3);
}

}  // namespace
}  // namespace orvalis
