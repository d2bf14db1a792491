#pragma once
// The service object: owns the components of the running service, brings them
// up in ServiceStart and down in ServiceStop, and holds the shared state that
// the threads of every subsystem use.
//
// Subsystems built on top of the core plug their threads and servers in
// through ServiceParts: the program's entry fills it, the core never includes
// their headers. A part left empty is skipped, so the start and stop
// sequences always run the steps whose components exist, in their order.

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backups.h"
#include "core/build_config.h"
#include "core/cipher.h"
#include "core/db_connections.h"
#include "core/ini.h"
#include "core/logs.h"
#include "core/main_loop.h"
#include "core/net_adapters.h"
#include "core/notify_jobs.h"
#include "core/seams.h"
#include "core/service_thread.h"
#include "core/settings.h"
#include "core/string_list.h"
#include "core/tasks.h"
#include "core/terminal_tables.h"

namespace orvalis {

class ZUDOZirove;

// A network server of the service (HTTP, UDP, TCP).
class ServiceServer {
 public:
  virtual ~ServiceServer() = default;
  // Starts listening; throws with the reason when it cannot.
  virtual void activate() = 0;
  virtual void deactivate() noexcept = 0;
  virtual bool active() const = 0;
};


struct ServiceParts {
  using Thread = std::function<std::unique_ptr<ServiceThread>(ZUDOZirove&)>;
  using Server = std::function<std::unique_ptr<ServiceServer>(ZUDOZirove&)>;

  // Threads, in the order start-up starts them.
  Thread TLongDBUpdateThread;
  Thread TBackupThread;
  Thread TUnitronikThread;  // made only when [unitronik] comport > 0
  Thread TAsyncThread;
  Thread TSMSThread;
  Thread TCANConnectThread;
  Thread TCANTasksThread;
  Thread TSendMailThread;
  Thread TSendSMSThread;
  Thread TUDPMainThread;
  Thread TEventsQueueThread;
  Thread THikvisionThread;       // when [hikvision] hcnetsdk is "1"
  Thread THikvisionISAPIThread;  // otherwise
  Thread TTankThread;
  Thread TDahuaThread;
  Thread TUfaceThread;
  Thread TArchEvnThread;
  Thread TTimeSyncThread;  // started by the post-start step

  // Servers, as start-up activates them.
  Server IdHTTPServer5;  // JSON API
  Server IdHTTPServer3;  // remote control
  Server IdHTTPServer1;  // employee page
  Server IdUDPServer1;   // controller packets
  Server IdTCPServer2;   // gateways
  Server IdTCPServer3;   // GPRS modems: listens from the start on, serves once the shared state exists
  Server IdHTTPServer2;  // administration web interface

  std::shared_ptr<NotificationService> notifications;
  std::shared_ptr<BrokerPublisher> broker;
  std::shared_ptr<WsClientRegistry> ws_clients;
  std::shared_ptr<TerminalTaskService> terminal_tasks;
  std::shared_ptr<GprsRegistry> gprs_clients;

  // The post-start step's work on the controllers: load the device cache,
  // then send the clock and settings to every controller.
  std::function<void(ZUDOZirove&)> load_dvs_cache;
  std::function<void(ZUDOZirove&)> send_settings_all;

  // Timer events of the controller link, on the main loop; each is handed
  // its own timer. The one-minute timer runs from start-up and acts once the
  // shared state is there; the post-start step enables the clock timer and,
  // after it has started TTimeSyncThread, the status watchdog.
  using TimerEvent = std::function<void(ZUDOZirove&, MainTimer&)>;
  TimerEvent onemintimerTimer;  // every 60 s
  TimerEvent Timer1Timer;       // the status watchdog, every 8 s
  TimerEvent TimesynchroTimer;  // the clock resend, every 20 minutes
  // Stop step 5: "bye" to the gateway clients.
  std::function<void(ZUDOZirove&)> say_bye_to_gateways;
  // Stop step 11: the short-lived set-status threads end and no more start,
  // before the database connections go.
  std::function<void(ZUDOZirove&)> stop_set_status_threads;
};

struct ServiceOptions {
  std::filesystem::path program_folder;
  std::string machine_id_path = build::machine_id_path;
  std::string builtin_key_a = build::builtin_key_a;
  // The key the controllers check a virtual pass's answer with.
  std::string builtin_key_b = build::builtin_key_b;
  std::string fallback_machine_id = build::fallback_machine_id;
  std::string dbpass_phrase = build::dbpass_phrase;
  std::string default_db_pass = build::default_db_pass;
  // Start-up's pause of [main] startdelay; tests replace it.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The pause of the stop sequence before the shared state goes; the threads
  // are joined before it, so it only gives late short-lived workers time.
  std::chrono::milliseconds stop_pause{4000};
  // Bound of the wait for each thread at stop.
  std::chrono::milliseconds thread_stop_limit{10000};
  // Bound of the whole stop, below the unit's stop time-out (60 s) so that
  // the process still ends on its own. The waits for threads end by then; a
  // stop that is still held up at that time saves the queues, logs the step
  // it waits for and calls `on_stop_overrun`, which by default ends the
  // process at once.
  std::chrono::milliseconds stop_limit{50000};
  std::function<void()> on_stop_overrun;
  // The capture library raw frames go through; none: libpcap.
  std::shared_ptr<CaptureLibrary> capture;
};

// The SMTP account read at start.
struct SmtpAccount {
  std::string SmtpServer;
  int32_t SmtpPort = 25;
  std::string SmtpUser;
  std::string SmtpPass;
  std::string SmtpFrom;
  bool SmtpAutoTLS = true;
  bool SmtpFullSSL = true;
};

// The first row of FB_EML, in its own transaction; none when the table has
// no row. Throws when the database does.
std::optional<SmtpAccount> read_fb_eml(Attachment& db);

class ZUDOZirove {
 public:
  ZUDOZirove(ServiceOptions options, ServiceParts parts = {});
  ~ZUDOZirove();
  ZUDOZirove(const ZUDOZirove&) = delete;
  ZUDOZirove& operator=(const ZUDOZirove&) = delete;

  // True when the service runs, the wrong-password mode included. A start
  // that fails takes down again what it had started (a failed start is not
  // stopped).
  bool ServiceStart();
  // True when everything the service ran has ended. False when a thread or
  // the main loop outlived the stop's bounds: the state they use is kept,
  // and the process should end without freeing it (the destructor would
  // wait for them without bound).
  bool ServiceStop();
  // A stop, or a failed start, left a thread or the main loop running.
  bool LeftRunning() const { return left_running_; }

  // The event archive's new run: the running archive thread is told to end
  // and waited for, then `next` runs in its place. False, without starting
  // `next`, once the stop has begun.
  bool replace_ArchEvnThread(std::unique_ptr<ServiceThread> next);

  // Stops TUnitronikThread, waits for it and frees it (the service command
  // "debug_stopUnitronikThread"); it is not started again until the service
  // restarts. False when none ran.
  bool stop_UnitronikThread();

  // The servers whose port may change while the service runs.
  enum class ServerSlot { HTTP1, HTTP3, HTTP5, TCP2, TCP3 };
  // The port the slot's server is given when its factory makes it: the
  // setting read at start, then what restart_server left; 0 for a server
  // that is off. Server factories read it.
  uint16_t server_port(ServerSlot slot) const;
  // Moves the slot's server to `port` at once: the running server is stopped
  // and freed (its bindings go with it); for a port other than 0 its factory
  // makes it anew, which reads the port from server_port, and starts it. A
  // start that fails leaves the server stopped and its port 0. Gives the
  // port the server has now. Once the stop has begun nothing changes, and
  // the port the server had is given.
  uint16_t restart_server(ServerSlot slot, uint16_t port);
  // Replaces TSendSMSThread with a new one from its factory, which reads the
  // SMS account again when it starts: the running one is told to stop and
  // waited for (within the stop's bound for one thread; one that does not end
  // is named in the log and kept, as at the stop). False, and nothing
  // replaced, once the stop has begun or without a factory.
  bool restart_SendSMSThread();
  // The threads that the device console may stop.
  enum class DebugThread { ArchEvn, TimeSync, EventsQueue, SendSMS, Unitronik, Hikvision, SendMail };
  // Stops the thread for good, until the service starts again: told to
  // stop, waited for (within the stop's bound for one thread; one that does
  // not end is named in the log and kept, as at the stop), freed, and its
  // slot emptied so that the stop skips it. Nothing when it does not run or
  // once the stop has begun.
  void debug_stop_thread(DebugThread which);
  // Disables the one-minute timer, the post-start step, the status
  // watchdog, the clock resend and the reconnect of the main database.
  void debug_stop_timers();

  // The termination handler of the service's threads.
  void threadterminate(const ServiceThread& thread, std::exception_ptr failure);

  void MainLog(std::string_view text) noexcept { logs_.MainLog(text); }
  void ThreadLog(std::string_view text) noexcept { logs_.ThreadLog(text); }
  void WebSocketLog(std::string_view text) noexcept { logs_.WebSocketLog(text); }

  Logs& logs() { return logs_; }
  const ServiceParts& parts() const { return parts_; }
  MainLoop& main_loop() { return main_loop_; }
  const std::filesystem::path& program_folder() const { return options_.program_folder; }
  const IniFile& settings_ini() const { return settings_ini_; }
  const StartSettings& settings() const { return settings_; }
  // Present from start-up step 13 on, unless the start failed before.
  DbConnections* db() { return db_.get(); }
  TerminalTables& terminal_tables() { return terminal_tables_; }
  // The capture adapters; their list and choice are read under SendLock.
  NetAdapters& adapters() { return adapters_; }
  // Lists the adapters again and applies [main] interface (the settings page
  // calls it after the choice changed).
  void network_update() { adapters_.network_update(settings_ini_, settings_.PromiscuousMode); }
  const PacketKey& machinekey() const { return machinekey_; }
  const std::string& builtin_key_a() const { return options_.builtin_key_a; }
  const std::string& builtin_key_b() const { return options_.builtin_key_b; }

  bool DBPasswordWrong() const { return DBPasswordWrong_; }
  // The database password page of the wrong-password mode: whether the main
  // database lets SYSDBA in with `password`, and keeping a password for the
  // next start ([main] DB_cryptpass; removed for the built-in default, which
  // then applies).
  bool try_db_password(const std::string& password);
  void store_db_password(const std::string& password);
  // The stored form of the password in force (DB_cryptpass); empty when the
  // built-in default or [main] DB_pass applies.
  std::string DBCryptPass() const;
  bool Started() const { return started_; }
  // Step 27 done: the handlers that run before start-up ends may act.
  bool SharedStateReady() const { return shared_state_ready_; }

  // Shared state of the subsystems (created here, freed at stop).
  TaskRegistry Tasks;
  // The held backup folder and limit, and the one manual backup at a time.
  Backups backups;
  // Controller packets are under 3 KB of text, most under 200 bytes: 16 MiB
  // is minutes of a large installation's traffic with the dispatcher held up,
  // and caps what a flood of 64 KB datagrams can pile up.
  StringList DvsPacketList{StringListBound{
      .name = "DvsPacketList", .max_bytes = 16 << 20, .log = [this](std::string_view l) { MainLog(l); }}};
  // An event frame is 64 characters: 16 MiB is some 170,000 events, far
  // beyond any lag of the event feed in normal work.
  StringList EventQueue{StringListBound{
      .name = "EventQueue", .max_bytes = 16 << 20, .log = [this](std::string_view l) { MainLog(l); }}};
  NotifyJobQueue NotifyJobs;
  CanTaskQueue CanTasks;
  StringList SmsQueue;
  StringList MailQueue;
  std::vector<ipt> IpTable;
  std::mutex SendLock;
  std::mutex SharedStateLock;
  // Messages delivered by the e-mail sender since start; under SharedStateLock.
  uint64_t EmailSentCount = 0;
  // SMS delivered since start-up; under SharedStateLock.
  uint32_t SmsSentCount = 0;

  // The broker account (start-up reads it; the settings page changes it).
  BrokerSettings rabbit_settings() const {
    std::lock_guard lock(RabbitSettingsLock_);
    return rabbit_;
  }
  void set_rabbit_settings(BrokerSettings s) {
    std::lock_guard lock(RabbitSettingsLock_);
    rabbit_ = std::move(s);
  }

  // Values the status pages show.
  std::string FirebirdVersion = "unknown";
  bool FirebirdTooOld = false;
  std::string FirebirdVersionWarning;
  // The program's version, fixed by the build: read by request threads from
  // the moment the servers listen, so it is never written afterwards.
  const std::string ProgramVersion = std::string(build::version) + " сборка 0";
  // The SMTP account read at start; the settings page replaces it. Both
  // under SharedStateLock.
  SmtpAccount Smtp;
  // Where confirmation requests go; under SharedStateLock.
  std::string ConfirmHost;
  // Values the settings page changes while the service runs; start-up sets
  // them from the settings read at start.
  // Packets to and from the controllers are enciphered.
  std::atomic<bool> EncryptionOn{false};
  // The COM port of the GSM modem, which each new SMS sender takes.
  std::atomic<uint16_t> GsmComPort{1};
  std::chrono::system_clock::time_point StartTime;

 private:
  void checkpoint(int n);
  bool start_failed(const std::string& text);
  void start_wrong_password_mode();
  bool start_steps();
  void start_thread(const ServiceParts::Thread& factory, std::unique_ptr<ServiceThread>& slot,
                    bool pause_after = true);
  bool activate(const ServiceParts::Server& factory, std::unique_ptr<ServiceServer>& slot,
                std::string& error);
  void Timer2Timer();
  void make_link_timers();
  void post_start_step(const char* name, const std::function<void(ZUDOZirove&)>& step);
  void read_smtp_account();
  void start_gprs_server();

  // The stop sequence; also what takes a failed start down. False when it
  // left something running.
  bool shut_down(bool log_stop);
  void stop_step(std::string what);
  std::chrono::milliseconds stop_wait_limit() const;
  void stop_thread(std::unique_ptr<ServiceThread>& slot);
  void deactivate(std::unique_ptr<ServiceServer>& server, const char* name);
  std::unique_ptr<ServiceThread> take_over_post_start_step();
  void save_queue(StringList& queue, std::string_view file, bool& saved);
  void stop_overran();

  ServiceOptions options_;
  ServiceParts parts_;
  IniFile settings_ini_;
  Logs logs_;
  NetAdapters adapters_;
  // Declared before everything that posts to it, so it goes last.
  MainLoop main_loop_;
  StartSettings settings_;
  PacketKey machinekey_{};
  std::shared_ptr<const FbClient> fbclient_;
  std::unique_ptr<DbConnections> db_;
  TerminalTables terminal_tables_;
  std::unique_ptr<MainTimer> Timer2;
  // Touched on the loop only, once it runs.
  std::unique_ptr<MainTimer> onemintimer;
  std::unique_ptr<MainTimer> Timer1;
  std::unique_ptr<MainTimer> Timesynchro;

  bool start_debug_ = false;
  bool DBPasswordWrong_ = false;
  bool started_ = false;
  bool stopped_ = false;
  bool left_running_ = false;
  // Set when the stop begins; the post-start step reads it on the loop.
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point stop_deadline_ = std::chrono::steady_clock::time_point::max();
  std::mutex stop_step_mutex_;
  std::string stop_step_;  // what the stop waits for, for the overrun's log line
  std::atomic<bool> shared_state_ready_{false};
  mutable std::mutex db_cryptpass_mutex_;
  std::string DBCryptPass_;
  mutable std::mutex RabbitSettingsLock_;
  BrokerSettings rabbit_;
  // Each touched only under the lock of its queue.
  bool SmsQueueSaved_ = false;
  bool MailQueueSaved_ = false;
  // Queue files read at start, deleted once the start has completed.
  std::vector<std::string_view> loaded_queue_files_;

  // Guards the archive thread's slot, which a request may replace while the
  // service runs.
  std::mutex arch_evn_mutex_;
  // Guards the Unitronik thread's slot, which a request may empty while the
  // service runs.
  std::mutex unitronik_mutex_;
  // Held while the device console stops a thread, the settings page replaces
  // the SMS sender or moves a server to another port; the stop takes it once
  // after it has begun, so it never meets a slot being emptied or refilled,
  // and every later change finds the stop begun.
  std::mutex debug_stop_mutex_;
  // The ports of server_port, one per ServerSlot.
  std::array<std::atomic<uint16_t>, 5> server_ports_{};
  // On the loop: the console stopped TTimeSyncThread, so the post-start step
  // does not start it.
  bool time_sync_stopped_ = false;
  // Threads, one slot per thread class.
  struct Threads {
    std::unique_ptr<ServiceThread> LongDBUpdate, Backup, Unitronik, Async, SMS, CANConnect, CANTasks,
        SendMail, SendSMS, UDPMain, EventsQueue, Hikvision, HikvisionISAPI, Tank, Dahua, Uface,
        ArchEvn, TimeSync;
  } threads_;
  struct Servers {
    std::unique_ptr<ServiceServer> HTTP5, HTTP3, HTTP1, UDP1, TCP2, TCP3, HTTP2;
  } servers_;
  // Threads that did not end within the stop's bounds; last, so that they
  // are waited for before anything they use goes.
  std::vector<std::unique_ptr<ServiceThread>> unfinished_;
};

}  // namespace orvalis
