#include "core/service.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/db_update.h"
#include "core/passcrypt.h"
#include "core/queue_files.h"
#include "core/resources.h"

namespace orvalis {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kLoginRefused = DbConnections::login_refused;
constexpr uint16_t kJsonApiPort = 7713;

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Calls `on_overrun` on a thread of its own once `limit` has passed, unless it
// is destroyed before.
class StopWatchdog {
 public:
  StopWatchdog(std::chrono::milliseconds limit, std::function<void()> on_overrun)
      : thread_([limit, on_overrun = std::move(on_overrun)](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) on_overrun();
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

ZUDOZirove::ZUDOZirove(ServiceOptions options, ServiceParts parts)
    : options_(std::move(options)),
      parts_(std::move(parts)),
      settings_ini_(settings_file(options_.program_folder)),
      logs_(options_.program_folder, false, false),
      adapters_(options_.capture ? options_.capture : make_pcap_library(), SendLock, logs_),
      main_loop_([this](std::exception_ptr failure) { MainLog("ОШИБКА: MainLoop: " + failure_message(failure)); }) {
  if (!options_.sleep) options_.sleep = real_sleep;
}

ZUDOZirove::~ZUDOZirove() {
  if (started_ && !stopped_) ServiceStop();
  // What outlived the stop's bounds is waited for now, however long it takes:
  // better a late end than freeing state under a running thread. The loop
  // first, as its handlers may still start threads.
  main_loop_.stop();
  Timer2.reset();
  onemintimer.reset();
  Timer1.reset();
  Timesynchro.reset();
  threads_ = {};
  backups.take().reset();
  unfinished_.clear();
  db_.reset();
  set_db_monitor({});
}

void ZUDOZirove::checkpoint(int n) {
  if (!start_debug_) return;
  char text[8];
  std::snprintf(text, sizeof text, "D%03d", n);
  MainLog(text);
}

bool ZUDOZirove::start_failed(const std::string& text) {
  MainLog(text);
  started_ = false;
  return false;
}

void ZUDOZirove::threadterminate(const ServiceThread& thread, std::exception_ptr failure) {
  if (failure) MainLog(trm_error_line(thread, failure));
}

bool ZUDOZirove::replace_ArchEvnThread(std::unique_ptr<ServiceThread> next) {
  // The running one ends in its slot, under the lock the stop takes too, so
  // a stop that comes meanwhile finds it there and waits for it.
  std::lock_guard lock(arch_evn_mutex_);
  if (stopping_) return false;
  if (threads_.ArchEvn) {
    threads_.ArchEvn->Terminate();
    threads_.ArchEvn->WaitFor();
  }
  threads_.ArchEvn = std::move(next);
  threads_.ArchEvn->Start([this](const ServiceThread& t, std::exception_ptr f) { threadterminate(t, f); });
  return true;
}

bool ZUDOZirove::stop_UnitronikThread() {
  // The stop passes the console's lock before it sets its bounds and takes
  // the slot's lock at its step, so it either finds the thread in its slot or
  // finds the slot empty once this has ended it.
  std::lock_guard console(debug_stop_mutex_);
  std::lock_guard lock(unitronik_mutex_);
  if (stopping_ || !threads_.Unitronik) return false;
  stop_thread(threads_.Unitronik);
  return true;
}

uint16_t ZUDOZirove::server_port(ServerSlot slot) const { return server_ports_[static_cast<size_t>(slot)]; }

uint16_t ZUDOZirove::restart_server(ServerSlot which, uint16_t port) {
  std::lock_guard lock(debug_stop_mutex_);
  std::atomic<uint16_t>& ported = server_ports_[static_cast<size_t>(which)];
  if (stopping_) return ported;
  std::unique_ptr<ServiceServer>* slot = nullptr;
  const ServiceParts::Server* factory = nullptr;
  switch (which) {
    case ServerSlot::HTTP1:
      slot = &servers_.HTTP1, factory = &parts_.IdHTTPServer1;
      break;
    case ServerSlot::HTTP3:
      slot = &servers_.HTTP3, factory = &parts_.IdHTTPServer3;
      break;
    case ServerSlot::HTTP5:
      slot = &servers_.HTTP5, factory = &parts_.IdHTTPServer5;
      break;
    case ServerSlot::TCP2:
      slot = &servers_.TCP2, factory = &parts_.IdTCPServer2;
      break;
    case ServerSlot::TCP3:
      slot = &servers_.TCP3, factory = &parts_.IdTCPServer3;
      break;
  }
  // A server is made with its port, so the old one goes whole.
  if (*slot) {
    (*slot)->deactivate();
    slot->reset();
  }
  ported = port;
  if (port == 0) return 0;
  std::string error;
  if (!activate(*factory, *slot, error)) {
    if (*slot) {
      (*slot)->deactivate();
      slot->reset();
    }
    ported = 0;
  }
  return ported;
}

bool ZUDOZirove::restart_SendSMSThread() {
  std::lock_guard lock(debug_stop_mutex_);
  if (stopping_ || !parts_.TSendSMSThread) return false;
  stop_thread(threads_.SendSMS);
  start_thread(parts_.TSendSMSThread, threads_.SendSMS, false);
  return true;
}

void ZUDOZirove::debug_stop_thread(DebugThread which) {
  if (which == DebugThread::Unitronik) {
    (void)stop_UnitronikThread();
    return;
  }
  if (which == DebugThread::ArchEvn) {
    std::lock_guard lock(arch_evn_mutex_);
    if (!stopping_) stop_thread(threads_.ArchEvn);
    return;
  }
  std::lock_guard lock(debug_stop_mutex_);
  if (stopping_) return;
  std::unique_ptr<ServiceThread> time_sync;
  std::unique_ptr<ServiceThread>* slot = nullptr;
  switch (which) {
    case DebugThread::TimeSync:
      // The loop owns this slot until the stop: it starts the thread after
      // start-up. Without a running loop nothing started it.
      if (!main_loop_.run_and_wait([this, &time_sync] {
            time_sync_stopped_ = true;
            time_sync = std::move(threads_.TimeSync);
          })) {
        return;
      }
      slot = &time_sync;
      break;
    case DebugThread::EventsQueue:
      slot = &threads_.EventsQueue;
      break;
    case DebugThread::SendSMS:
      slot = &threads_.SendSMS;
      break;
    case DebugThread::Unitronik:
      return;
    case DebugThread::Hikvision:
      slot = &threads_.Hikvision;
      break;
    case DebugThread::SendMail:
      slot = &threads_.SendMail;
      break;
    case DebugThread::ArchEvn:
      return;
  }
  stop_thread(*slot);
}

void ZUDOZirove::debug_stop_timers() {
  // The timers belong to the loop, which may be making or freeing them.
  (void)main_loop_.run_and_wait([this] {
    for (MainTimer* timer : {onemintimer.get(), Timer2.get(), Timer1.get(), Timesynchro.get()}) {
      if (timer) timer->set_enabled(false);
    }
  });
  if (db_) db_->stop_reconnect();
}

void ZUDOZirove::start_thread(const ServiceParts::Thread& factory, std::unique_ptr<ServiceThread>& slot,
                              bool pause_after) {
  if (!factory) return;
  slot = factory(*this);
  if (!slot) return;
  slot->Start([this](const ServiceThread& t, std::exception_ptr f) { threadterminate(t, f); });
  // Spreads the first database connects of the threads.
  if (pause_after) real_sleep(10ms);
}

bool ZUDOZirove::activate(const ServiceParts::Server& factory, std::unique_ptr<ServiceServer>& slot,
                          std::string& error) {
  if (!factory) return false;
  if (!slot) slot = factory(*this);
  if (!slot) return false;
  try {
    slot->activate();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return slot->active();
}

void ZUDOZirove::start_wrong_password_mode() {
  DBPasswordWrong_ = true;
  MainLog(
      "ОШИБКА: Невозможно соединиться с базой данных - неверный пароль. Укажите правильный пароль "
      "с помощью Веб-панели управления (WebGUI).");
  std::string error;
  activate(parts_.IdHTTPServer2, servers_.HTTP2, error);
  started_ = true;
}

bool ZUDOZirove::try_db_password(const std::string& password) {
  return db_ && db_->accepts_password(password);
}

void ZUDOZirove::store_db_password(const std::string& password) {
  std::string stored;
  if (password == options_.default_db_pass) {
    deletesetting(settings_ini_, "main", "DB_cryptpass");
  } else {
    stored = encrypt_db_password(password, options_.dbpass_phrase);
    writesetting(settings_ini_, "main", "DB_cryptpass", stored);
  }
  std::lock_guard lock(db_cryptpass_mutex_);
  DBCryptPass_ = std::move(stored);
}

std::string ZUDOZirove::DBCryptPass() const {
  std::lock_guard lock(db_cryptpass_mutex_);
  return DBCryptPass_;
}

bool ZUDOZirove::ServiceStart() {
  if (start_steps()) return true;
  // Nothing of a failed start may keep running, and the queues it loaded go
  // back to their files with whatever was added meanwhile.
  stopped_ = true;
  left_running_ = !shut_down(false);
  return false;
}

bool ZUDOZirove::start_steps() {
  try {
    // 1
    MainLog("Запуск службы");
    // 2 (the whole key table is read here, in its order)
    settings_ = load_start_settings(options_.program_folder, options_.dbpass_phrase,
                                    options_.default_db_pass);
    start_debug_ = settings_.StartDebug;
    set_rabbit_settings({.RabbitServer = settings_.RabbitServer,
                         .RabbitUser = settings_.RabbitUser,
                         .RabbitPassword = settings_.RabbitPassword,
                         .RabbitKeyPrefix = settings_.RabbitKeyPrefix,
                         .RabbitKeySuffix = settings_.RabbitKeySuffix});
    {
      std::lock_guard lock(db_cryptpass_mutex_);
      DBCryptPass_ = settings_.DBCryptPass;
    }
    EncryptionOn = settings_.EncryptionOn;
    GsmComPort = settings_.GsmComPort;
    for (const auto& [slot, port] : {std::pair{ServerSlot::HTTP1, settings_.WebPort},
                                    std::pair{ServerSlot::HTTP3, settings_.WebCommanderPort},
                                    std::pair{ServerSlot::HTTP5, settings_.JsonPort},
                                    std::pair{ServerSlot::TCP2, settings_.GatewayPort},
                                    std::pair{ServerSlot::TCP3, settings_.GprsPort}}) {
      server_ports_[static_cast<size_t>(slot)] = port;
    }
    logs_.set_switches(settings_.ThreadLogOn, settings_.NetworkLogOn);
    if (settings_.SqlLogOn) set_db_monitor([this](std::string_view event) { logs_.FIBSQLMonitor1SQL(event); });
    StartTime = std::chrono::system_clock::now();
    start_gprs_server();
    checkpoint(1);
    // 3
    const std::filesystem::path firebird_folder = firebird_dir(settings_ini_);
    checkpoint(2);
    // 4
    if (settings_.StartDelay > 0) options_.sleep(std::chrono::milliseconds(settings_.StartDelay));
    checkpoint(3);
    // 5
    checkpoint(4);
    // 6: read with the rest in step 2.
    // 7
    machinekey_ = machine_key_init([this](std::string_view line) { MainLog(line); },
                                   options_.machine_id_path, options_.builtin_key_a,
                                   options_.fallback_machine_id);
    // 8
    auto library = choose_fbclient(options_.program_folder, firebird_folder, logs_);
    if (!library) return started_ = false;
    try {
      fbclient_ = FbClient::load(library->string());
    } catch (const std::exception& e) {
      return start_failed("ОШИБКА: Библиотека fbclient.dll не найдена.");
    }
    main_loop_.start();
    make_link_timers();

    // 9
    DBPasswordWrong_ = false;
    checkpoint(6);
    DbConnections::Params params;
    params.FbClientLib = library->string();
    params.CBaseDBName = db_connection_string(settings_.DBIp, settings_.DBPort, settings_.DBPath, "CBASE.FDB");
    params.GBaseDBName = db_connection_string(settings_.DBIp, settings_.DBPort, settings_.DBPath, "GBASE.FDB");
    params.DBPassword = settings_.DBPassword;
    params.limits = db_call_limits(std::chrono::seconds(settings_.DBTimeout));
    db_ = std::make_unique<DbConnections>(
        fbclient_, params, logs_,
        [this](std::chrono::milliseconds delay, std::function<void()> task) {
          main_loop_.post([this, delay, task = std::move(task)] {
            auto timer = std::make_shared<boost::asio::steady_timer>(main_loop_.context(), delay);
            timer->async_wait([timer, task](const boost::system::error_code& ec) {
              if (!ec) task();
            });
          });
        });
    const DbConnections::OpenResult opened = db_->open();
    const DbConnections::LastDbError last = db_->last_db_error();
    auto connect_failure = [&] {
      // The configured database path is kept: a server that is only late at
      // boot must not cost the installation its setting.
      return start_failed("ОШИБКА: Невозможно соединиться с базой данных. Приложение будет закрыто.\r"
                          "Код ошибки: " +
                          std::to_string(last.LastDBErrorCode) + "\rПричина ошибки: " + last.LastDBErrorText);
    };
    if (opened.failed == DbConnections::OpenFailure::cbase) {
      if (opened.code == kLoginRefused) {
        start_wrong_password_mode();
        return true;
      }
      return connect_failure();
    }
    checkpoint(7);
    // 10: the code as the main connect left it. open() went on to GBASE, and
    // a password that GBASE refused is a failure of step 11.
    if (opened.failed != DbConnections::OpenFailure::gbase && last.LastDBErrorCode == kLoginRefused) {
      return start_failed(
          "ОШИБКА: Firebird error #335544472 - Your user name and password are not defined. Ask your "
          "database administrator to set up a Firebird login.");
    }
    // 11
    checkpoint(8);
    if (opened.failed == DbConnections::OpenFailure::gbase) return connect_failure();
    checkpoint(9);
    // 12, 13: the server's properties are read through SQL; DBConnectLock,
    // the names and CBaseFileName belong to the connections.

    // 14
    try {
      DbUpdateContext ctx;
      ctx.make_db1 = [this] { return db_->make_db1("db_update"); };
      ctx.make_db2 = [this] { return db_->make_db2(); };
      ctx.db_connect_lock = &db_->DBConnectLock();
      ctx.full_ssl_off = [this] { return read_mail_full_ssl_off(settings_ini_); };
      ctx.car_list = car_list_resource();
      ctx.client_version = file_version(*library);
      ctx.log = [this](const std::string& line) { MainLog(line); };
      const FirebirdVersionInfo info = db_update(ctx);
      FirebirdVersion = info.FirebirdVersion;
      FirebirdTooOld = info.FirebirdTooOld;
      FirebirdVersionWarning = info.FirebirdVersionWarning;
    } catch (const std::exception&) {
      return start_failed("ОШИБКА: Обновление БД.");
    }
    checkpoint(10);
    // 15
    start_thread(parts_.TLongDBUpdateThread, threads_.LongDBUpdate, false);
    checkpoint(11);
    // 16, 17 (18 is network_update's write of an empty [main] interface)
    adapters_.start(settings_ini_, settings_.PromiscuousMode);
    checkpoint(12);
    checkpoint(13);
    // 19
    checkpoint(14);
    // 20
    IpTable = load_iptable(options_.program_folder);
    checkpoint(15);
    // 21
    checkpoint(16);
    // 22
    for (auto [queue, file] : {std::pair{&SmsQueue, kSmsQueueFile}, std::pair{&MailQueue, kMailQueueFile}}) {
      if (auto entries = load_queue_at_start(options_.program_folder, file, settings_.MailSmsQueueOff)) {
        queue->assign(std::move(*entries));
        loaded_queue_files_.push_back(file);
      }
    }
    // 23
    terminal_tables_.reset();
    NotifyJobs.clear();
    if (parts_.notifications) parts_.notifications->ntf_update();
    checkpoint(17);
    // 24
    (void)db_->with_main([this](Attachment& db) { svrename(db, options_.program_folder); });
    // 25
    {
      std::lock_guard lock(SharedStateLock);
      ConfirmHost = settings_.ConfirmHost;
    }
    // 26
    read_smtp_account();
    checkpoint(18);
    // 27
    backups.reset(settings_.BackupPath, settings_.BackupLimit);
    shared_state_ready_ = true;
    // 28
    start_thread(parts_.TBackupThread, threads_.Backup);
    checkpoint(19);
    if (settings_.UnitronikComPort > 0) {
      std::lock_guard lock(unitronik_mutex_);
      start_thread(parts_.TUnitronikThread, threads_.Unitronik);
    }
    checkpoint(20);
    start_thread(parts_.TAsyncThread, threads_.Async);
    checkpoint(21);
    start_thread(parts_.TSMSThread, threads_.SMS);
    start_thread(parts_.TCANConnectThread, threads_.CANConnect);
    start_thread(parts_.TCANTasksThread, threads_.CANTasks);
    checkpoint(22);
    start_thread(parts_.TSendMailThread, threads_.SendMail);
    checkpoint(23);
    start_thread(parts_.TSendSMSThread, threads_.SendSMS);
    checkpoint(24);
    start_thread(parts_.TUDPMainThread, threads_.UDPMain);
    start_thread(parts_.TEventsQueueThread, threads_.EventsQueue, false);
    if (settings_.UseHcNetSdk) {
      start_thread(parts_.THikvisionThread, threads_.Hikvision, false);
    } else {
      start_thread(parts_.THikvisionISAPIThread, threads_.HikvisionISAPI, false);
    }
    start_thread(parts_.TTankThread, threads_.Tank, false);
    start_thread(parts_.TDahuaThread, threads_.Dahua, false);
    start_thread(parts_.TUfaceThread, threads_.Uface, false);
    start_thread(parts_.TArchEvnThread, threads_.ArchEvn, false);
    checkpoint(25);
    // 29
    std::string error;
    if (parts_.IdHTTPServer5) {
      if (!activate(parts_.IdHTTPServer5, servers_.HTTP5, error)) {
        MainLog("ОШИБКА: Клиентский сервер не запущен. " + error);
      } else {
        MainLog("Клиентский сервер (порт: " + std::to_string(kJsonApiPort) + ") запущен.");
      }
    }
    // 30
    if (settings_.WebCommanderPort != 0 && parts_.IdHTTPServer3) {
      const std::string port = std::to_string(settings_.WebCommanderPort);
      if (activate(parts_.IdHTTPServer3, servers_.HTTP3, error)) {
        MainLog("WebCommander (порт: " + port + ") запущен.");
      } else {
        MainLog("ОШИБКА: WebCommander (порт: " + port + ") не запущен.");
      }
    }
    checkpoint(26);
    // 31: not guarded; a failure here fails the start.
    auto activate_or_throw = [this](const ServiceParts::Server& factory, std::unique_ptr<ServiceServer>& slot) {
      if (!factory) return;
      if (!slot) slot = factory(*this);
      if (slot && !slot->active()) slot->activate();
    };
    if (settings_.WebPort != 0) activate_or_throw(parts_.IdHTTPServer1, servers_.HTTP1);
    activate_or_throw(parts_.IdUDPServer1, servers_.UDP1);
    activate_or_throw(parts_.IdHTTPServer5, servers_.HTTP5);
    checkpoint(27);
    // 32
    if (settings_.GatewayPort != 0 && parts_.IdTCPServer2) {
      if (activate(parts_.IdTCPServer2, servers_.TCP2, error)) {
        MainLog("GatewayServer (порт: " + std::to_string(settings_.GatewayPort) + ") запущен.");
      } else {
        settings_.GatewayPort = 0;
        server_ports_[static_cast<size_t>(ServerSlot::TCP2)] = 0;
      }
    }
    // 33
    const std::string webgui_port = std::to_string(settings_.WebGuiPort);
    const auto webinc = options_.program_folder / "webinc";
    const auto webtemp = options_.program_folder / "webtemp";
    std::error_code ec;
    if (std::filesystem::is_directory(webinc, ec)) {
      std::filesystem::create_directory(webtemp, ec);  // a failure shows below
      checkpoint(28);
      if (std::filesystem::is_directory(webtemp, ec)) {
        if (parts_.IdHTTPServer2) {
          if (activate(parts_.IdHTTPServer2, servers_.HTTP2, error)) {
            MainLog("WebGUI (порт: " + webgui_port + ") запущен.");
          } else {
            MainLog("ОШИБКА: WebGUI (порт: " + webgui_port + ") не запущен");
          }
        }
      } else {
        MainLog("ОШИБКА: WebGUI (порт: " + webgui_port + ") не запущен. Отсутствует директория webtemp.");
      }
    } else {
      MainLog("ОШИБКА: WebGUI (порт: " + webgui_port + ") не запущен. Отсутствует директория webinc.");
    }
    checkpoint(29);
    // 34: ProgramVersion is the build's, set from the start.
    checkpoint(30);
    // 35
    started_ = true;
    // The queues are the service's now; the stop writes them back.
    for (const std::string_view file : loaded_queue_files_) remove_queue_file(options_.program_folder, file);
    Timer2 = std::make_unique<MainTimer>(main_loop_, 100ms, [this] { Timer2Timer(); });
    Timer2->set_enabled(true);
    return true;
  } catch (const std::exception& e) {
    // The platform's record of a failure that escaped the start.
    std::fprintf(stderr, "Orvalis: start-up failed: %s\n", e.what());
    MainLog(std::string("ОШИБКА: ") + e.what());
    started_ = false;
    return false;
  }
}

// The GPRS modems' server listens from the service's first moment on, as soon
// as its port is known; it serves no modem before step 27 and none at all in
// the wrong-password mode. A port it cannot have costs the GPRS modems only.
void ZUDOZirove::start_gprs_server() {
  std::string error;
  if (parts_.IdTCPServer3 && !activate(parts_.IdTCPServer3, servers_.TCP3, error)) {
    MainLog("ОШИБКА: GPRS сервер (порт: " + std::to_string(settings_.GprsPort) + ") не запущен. " + error);
  }
}

void ZUDOZirove::make_link_timers() {
  if (parts_.Timer1Timer) {
    Timer1 = std::make_unique<MainTimer>(main_loop_, 8000ms, [this] { parts_.Timer1Timer(*this, *Timer1); });
  }
  if (parts_.TimesynchroTimer) {
    Timesynchro = std::make_unique<MainTimer>(main_loop_, 1200000ms,
                                              [this] { parts_.TimesynchroTimer(*this, *Timesynchro); });
  }
  if (parts_.onemintimerTimer) {
    // Runs from here on, but its ticks do nothing until the registries and
    // the device cache are there, nor in the wrong-password mode.
    onemintimer = std::make_unique<MainTimer>(main_loop_, 60000ms, [this] {
      if (shared_state_ready_ && !stopping_) parts_.onemintimerTimer(*this, *onemintimer);
    });
    onemintimer->set_enabled(true);
  }
}

std::optional<SmtpAccount> read_fb_eml(Attachment& db) {
  Transaction tr(db);
  Statement q(tr, "SELECT server,username,pass,port,frm,AutoTLS,FullSSL FROM FB_EML");
  q.execute();
  std::optional<SmtpAccount> account;
  if (q.fetch()) {
    account = SmtpAccount{.SmtpServer = q.get_text("server"),
                          .SmtpPort = q.get_int32("port"),
                          .SmtpUser = q.get_text("username"),
                          .SmtpPass = q.get_text("pass"),
                          .SmtpFrom = q.get_text("frm"),
                          .SmtpAutoTLS = q.get_int32("AutoTLS") != 0,
                          .SmtpFullSSL = q.get_int32("FullSSL") != 0};
  }
  tr.commit();
  return account;
}

void ZUDOZirove::read_smtp_account() {
  (void)db_->with_main([this](Attachment& db) {
    if (std::optional<SmtpAccount> account = read_fb_eml(db)) {
      std::lock_guard lock(SharedStateLock);
      Smtp = std::move(*account);
    }
  });
}

// On the loop. The timers and the time-sync slot belong to the loop until the
// stop takes them over there.
void ZUDOZirove::Timer2Timer() {
  Timer2->set_enabled(false);
  post_start_step("load_dvs_cache", parts_.load_dvs_cache);
  post_start_step("send_settings_all", parts_.send_settings_all);
  if (stopping_) return;
  if (Timesynchro) Timesynchro->set_enabled(true);
  if (!time_sync_stopped_) start_thread(parts_.TTimeSyncThread, threads_.TimeSync, false);
  if (Timer1) Timer1->set_enabled(true);
}

// A failing step is logged and the next one runs all the same; once the stop
// has begun the remaining steps are left out.
void ZUDOZirove::post_start_step(const char* name, const std::function<void(ZUDOZirove&)>& step) {
  if (!step || stopping_) return;
  try {
    step(*this);
  } catch (...) {
    MainLog(std::string("ОШИБКА: Timer2Timer: ") + name + ": " + failure_message(std::current_exception()));
  }
}

bool ZUDOZirove::ServiceStop() {
  if (stopped_) return !left_running_;
  stopped_ = true;
  // 1
  if (DBPasswordWrong_) {
    if (servers_.HTTP2) servers_.HTTP2->deactivate();
    if (servers_.TCP3) servers_.TCP3->deactivate();
    MainLog("Остановка службы");
    return true;
  }
  left_running_ = !shut_down(true);
  return !left_running_;
}

void ZUDOZirove::stop_step(std::string what) {
  std::lock_guard lock(stop_step_mutex_);
  stop_step_ = std::move(what);
}

std::chrono::milliseconds ZUDOZirove::stop_wait_limit() const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(stop_deadline_ - std::chrono::steady_clock::now());
  return std::clamp(left, 0ms, options_.thread_stop_limit);
}

// Asks the thread to stop and waits for it within the stop's bounds. One that
// does not end is named in the log and kept, with everything it uses.
void ZUDOZirove::stop_thread(std::unique_ptr<ServiceThread>& slot) {
  if (!slot) return;
  stop_step(slot->ClassName());
  slot->Terminate();
  if (!slot->WaitFor(stop_wait_limit())) {
    MainLog("ОШИБКА: поток " + slot->ClassName() + " не остановлен");
    unfinished_.push_back(std::move(slot));
  }
  slot.reset();
}

void ZUDOZirove::deactivate(std::unique_ptr<ServiceServer>& server, const char* name) {
  if (!server) return;
  stop_step(name);
  server->deactivate();
}

// The post-start step and the timers run on the loop and one may be running
// now: the timers are freed and the time-sync slot taken over there, after it. A loop that does
// not get to it in time keeps both; so does a loop that runs no more, which
// leaves them to this thread.
std::unique_ptr<ServiceThread> ZUDOZirove::take_over_post_start_step() {
  // A wait that gives up leaves the call queued on a loop still busy: what it
  // takes must then outlive this frame, and this frame must not look at it.
  auto time_sync = std::make_shared<std::unique_ptr<ServiceThread>>();
  auto take = [this, time_sync] {
    Timer2.reset();
    onemintimer.reset();
    Timer1.reset();
    Timesynchro.reset();
    *time_sync = std::move(threads_.TimeSync);
  };
  stop_step("MainLoop");
  // The loop may be in a timer's database call (the status watchdog's
  // writes): that call ends within its own limits, which may be longer than a
  // thread's share of the stop.
  const CallLimits db = db_call_limits(std::chrono::seconds(settings_.DBTimeout));
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(stop_deadline_ - std::chrono::steady_clock::now());
  const auto wait = std::max(stop_wait_limit(), std::min(left, db.deadline + db.grace + 1000ms));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!main_loop_.run_and_wait(take, {}, deadline)) {
    if (main_loop_.running()) {
      MainLog("ОШИБКА: поток MainLoop не остановлен");
      return nullptr;
    }
    take();
  }
  return std::move(*time_sync);
}

// Under the queue's lock: the watchdog may save beside the stop.
void ZUDOZirove::save_queue(StringList& queue, std::string_view file, bool& saved) {
  queue.take_all([&](std::vector<std::string> entries) {
    save_queue_at_stop(options_.program_folder, file, entries, settings_.MailSmsQueueOff, saved);
  });
}

void ZUDOZirove::stop_overran() {
  std::string step;
  {
    std::lock_guard lock(stop_step_mutex_);
    step = stop_step_;
  }
  MainLog("ОШИБКА: остановка службы не завершена за " +
          std::to_string(std::chrono::ceil<std::chrono::seconds>(options_.stop_limit).count()) + " с, ждёт: " + step);
  save_queue(SmsQueue, kSmsQueueFile, SmsQueueSaved_);
  save_queue(MailQueue, kMailQueueFile, MailQueueSaved_);
  if (options_.on_stop_overrun) {
    options_.on_stop_overrun();
    return;
  }
  std::fprintf(stderr, "Orvalis: the stop did not end within its bound (waiting for %s)\n", step.c_str());
  std::_Exit(1);
}

bool ZUDOZirove::shut_down(bool log_stop) {
  stopping_ = true;
  // A thread the console is stopping now is out of its slot once this is
  // through; later requests find the stop begun.
  { std::lock_guard console(debug_stop_mutex_); }
  stop_deadline_ = std::chrono::steady_clock::now() + options_.stop_limit;
  const StopWatchdog watchdog(options_.stop_limit, [this] { stop_overran(); });
  // 2
  deactivate(servers_.UDP1, "IdUDPServer1");
  deactivate(servers_.HTTP5, "IdHTTPServer5");
  deactivate(servers_.TCP3, "IdTCPServer3");
  // 3: asked now, awaited below before anything they use is freed.
  for (auto* slot : {&threads_.UDPMain, &threads_.Async}) {
    if (*slot) (*slot)->Terminate();
  }
  // 4
  std::unique_ptr<ServiceThread> time_sync = take_over_post_start_step();
  {
    std::lock_guard lock(arch_evn_mutex_);
    stop_thread(threads_.ArchEvn);
  }
  for (auto* slot : {&time_sync, &threads_.CANConnect, &threads_.CANTasks}) {
    stop_thread(*slot);
  }
  // 5
  if (parts_.say_bye_to_gateways) {
    stop_step("GatewayClients");
    parts_.say_bye_to_gateways(*this);
  }
  deactivate(servers_.TCP2, "IdTCPServer2");
  deactivate(servers_.HTTP1, "IdHTTPServer1");
  // 6
  NotifyJobs.reset_to_stop();
  // 7, and the text builder, which fills both queues: it has its stop word
  // now, and whatever it builds until it ends goes into the files.
  stop_thread(threads_.EventsQueue);
  stop_thread(threads_.SendSMS);
  stop_thread(threads_.SMS);
  // 8
  save_queue(SmsQueue, kSmsQueueFile, SmsQueueSaved_);
  // 9
  {
    std::lock_guard lock(unitronik_mutex_);
    stop_thread(threads_.Unitronik);
  }
  for (auto* slot : {&threads_.Hikvision, &threads_.HikvisionISAPI, &threads_.Tank,
                     &threads_.Dahua, &threads_.Uface, &threads_.SendMail}) {
    stop_thread(*slot);
  }
  // 10
  save_queue(MailQueue, kMailQueueFile, MailQueueSaved_);
  // 11: instead of a fixed pause, every thread is joined before the state it
  // uses goes away.
  if (parts_.stop_set_status_threads) {
    stop_step("TSetStatusThread");
    parts_.stop_set_status_threads(*this);
  }
  std::unique_ptr<ServiceThread> manual_backup = backups.take();
  for (auto* slot : {&threads_.UDPMain, &threads_.Async, &threads_.Backup, &manual_backup, &threads_.LongDBUpdate}) {
    stop_thread(*slot);
  }
  deactivate(servers_.HTTP2, "IdHTTPServer2");
  deactivate(servers_.HTTP3, "IdHTTPServer3");
  stop_step("MainLoop");
  if (!main_loop_.stop(stop_wait_limit())) MainLog("ОШИБКА: поток MainLoop не остановлен");
  // 12
  shared_state_ready_ = false;
  EventQueue.clear();
  DvsPacketList.clear();
  NotifyJobs.clear();
  const bool all_ended = unfinished_.empty() && !main_loop_.running();
  if (all_ended) {
    stop_step("DbConnections");
    db_.reset();
  }
  // 13
  adapters_.close_promiscuous();
  // 14
  if (log_stop) MainLog("Остановка службы");
  return all_ended;
}

}  // namespace orvalis
