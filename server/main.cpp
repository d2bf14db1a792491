// Program entry of the service.
//
//   Orvalis [--home DIR] [--console]   run the service in the foreground (under
//                                      systemd, or in a terminal with --console)
//   Orvalis --install [--home DIR]     install the systemd unit QELServer, run as
//                                      system user orvalis (made when absent),
//                                      who is given the program folder
//   Orvalis --uninstall                remove the unit (the user stays)
//
// SIGTERM and SIGINT stop the service; systemd sends SIGTERM at shutdown too,
// so the queues are saved then as well.
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "api/commands.h"
#include "api/employee_page.h"
#include "api/json_server.h"
#include "api/sessions.h"
#include "api/web_admin.h"
#include "api/web_devices.h"
#include "api/web_pages.h"
#include "api/web_commander.h"
#include "api/web_settings.h"
#include "controllers/bus_adapters.h"
#include "controllers/clock_setting.h"
#include "controllers/confirmations.h"
#include "controllers/device_actions.h"
#include "controllers/firmware.h"
#include "controllers/discovery.h"
#include "controllers/dispatcher.h"
#include "controllers/link.h"
#include "controllers/link_timers.h"
#include "controllers/set_status.h"
#include "controllers/unitronik.h"
#include "core/backups.h"
#include "core/event_archive.h"
#include "core/long_db_update.h"
#include "core/program_folder.h"
#include "core/resources.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/systemd.h"
#include "events/broker_publisher.h"
#include "events/event_server.h"
#include "events/mail_sender.h"
#include "events/notify_rules.h"
#include "events/sms_thread.h"
#include "events/sms_gateways.h"
#include "events/sms_sender.h"
#include "events/ws_clients.h"
#include "sync/supervisor.h"
#include "terminals/dahua_worker.h"
#include "terminals/hik_sdk_worker.h"
#include "terminals/isapi_worker.h"
#include "terminals/tank_worker.h"
#include "terminals/terminal_subsystem.h"
#include "terminals/uface_worker.h"

namespace {

bool has(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

// Threads of this process still alive; the stop joins every one of ours.
int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

int run(const std::filesystem::path& folder) {
  const int threads_at_start = thread_count();
  // Every thread inherits this mask, so the signals reach only sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  {
    orvalis::ServiceOptions options;
    options.program_folder = folder;
    // Declared first so that they outlive the service's servers, which use them.
    std::unique_ptr<orvalis::ControllerLink> link;
    orvalis::ApiSessions sessions;
    orvalis::DispatcherShared dispatch;  // the same: the dispatcher thread fills it
    // The same: the dispatcher and the WebSocket commands use it.
    std::unique_ptr<orvalis::PassageConfirmations> passages;
    std::unique_ptr<orvalis::SyncSubsystem> sync;  // the same: the upload workers and their supervisor
    std::unique_ptr<orvalis::LinkTimers> link_timers;  // the same: the watchdog and the clock setting
    std::unique_ptr<orvalis::BusAdapters> bus;  // the same: the USB bus adapters
    // The same; its timers live on the service's main loop, so it goes
    // before the service does (below).
    std::unique_ptr<orvalis::Discovery> discovery;
    // The same: the door state changes of the JSON API and the remote
    // control, and the administration pages' device console.
    std::unique_ptr<orvalis::SetStatusThreads> set_status;
    std::unique_ptr<orvalis::DeviceActions> device_actions;
    // The same: the administration pages start firmware updates through it.
    std::unique_ptr<orvalis::FirmwareUploads> firmware_uploads;
    auto ws_clients = std::make_shared<orvalis::WsClients>();
    orvalis::ServiceParts parts;
    parts.ws_clients = ws_clients;
    // The rules read the device cache of the link, which exists only once the
    // service does: attached below, before the start.
    auto notifications = std::make_shared<orvalis::Notifications>();
    parts.notifications = notifications;
    // The broker publisher writes to the service's logs, attached the same
    // way, and is stopped before they go.
    auto broker = std::make_shared<orvalis::TRabbitMQ>();
    parts.broker = broker;
    parts.TLongDBUpdateThread = [](orvalis::ZUDOZirove& service) { return orvalis::make_long_db_update_thread(service); };
    parts.TBackupThread = [](orvalis::ZUDOZirove& service) { return orvalis::make_backup_thread(service); };
    parts.TArchEvnThread = [](orvalis::ZUDOZirove& service) { return orvalis::make_arch_evn_thread(service); };
    parts.TSMSThread = [](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceThread> {
      return orvalis::make_sms_thread(service);
    };
    parts.TSendMailThread = [](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceThread> {
      return orvalis::make_send_mail_thread(service);
    };
    parts.TSendSMSThread = [](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceThread> {
      // The gateway hosts are read with the account, when the thread starts.
      return orvalis::make_send_sms_thread(
          service, [hosts = orvalis::read_sms_gateway_hosts(service.settings_ini())](
                       const orvalis::SmsAccount& account, const orvalis::SmsAttempt& attempt,
                       const orvalis::SmsPathContext& ctx) { return orvalis::http_sms_attempt(account, hosts, attempt, ctx); });
    };
    parts.TEventsQueueThread = [&link, &passages, ws_clients](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceThread> {
      return orvalis::make_event_distribution(service, link->cache(), *ws_clients, passages.get());
    };
    // The SDK worker serves the Hikvision family only when [hikvision]
    // hcnetsdk=1 selects THikvisionThread; the ISAPI thread is used otherwise.
    orvalis::TerminalSubsystem terminals(folder, {.hikvision_sdk = std::make_shared<orvalis::HikSdkWorker>(folder),
                                                  .hikvision_isapi = std::make_shared<orvalis::IsapiWorker>(),
                                                  .dahua = std::make_shared<orvalis::DahuaWorker>(folder),
                                                  .tank = std::make_shared<orvalis::TankWorker>(),
                                                  .uface = std::make_shared<orvalis::UfaceWorker>()});
    terminals.add_parts(parts);
    const auto bus_serial_known = [&bus](uint32_t serial) { return bus && bus->controller_known(serial); };
    // load_dvs_cache over the service's shared connection.
    const auto reload_cache = [&link, bus_serial_known](orvalis::ZUDOZirove& service, const std::string& drop_id,
                                                        bool fresh) {
      orvalis::DbConnections* db = service.db();
      if (!db) return;
      (void)db->with_main([&](orvalis::Attachment& main) {
        orvalis::load_dvs_cache({.db = main,
                                 .cache = link->cache(),
                                 .gateways = link->gateway_dvs(),
                                 .bus_serial_known = bus_serial_known},
                                drop_id, fresh, "");
      });
    };
    parts.IdHTTPServer5 = [&sessions, &terminals, bus_serial_known, &link, &dispatch, &discovery, &bus, &sync,
                           &set_status, &passages, notifications, reload_cache](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceServer> {
      auto server = orvalis::make_json_api_server(service, sessions, {.port = service.server_port(orvalis::ZUDOZirove::ServerSlot::HTTP5)});
      orvalis::commands::add_terminal_commands(server->api(), {.tables = service.terminal_tables(),
                                                               .terminals = terminals.queues(),
                                                               .can_tasks = service.CanTasks,
                                                               .bus_serial_known = bus_serial_known});
      const orvalis::StartSettings& settings = service.settings();
      orvalis::commands::add_server_commands(
          server->api(),
          {.ProgramVersion = [&service] { return service.ProgramVersion; },
           .StartTime = [&service] { return service.StartTime; },
           .FirebirdVersion = [&service] { return service.FirebirdVersion; },
           .packet_queue_size = [&service] { return service.DvsPacketList.size(); },
           .UdpLastTime = [&link] { return link->UdpLastTime.load(); },
           .DBPath = settings.DBPath,
           .DBCryptPass = [&service] { return service.DBCryptPass(); },
           .DBPassword = [&service] {
             return service.db() ? service.db()->DBPassword() : service.settings().DBPassword;
           },
           .web_port = settings.WebGuiPort,
           .ntf_update = [notifications] { notifications->ntf_update(); },
           .filldevice = [&service, reload_cache] { reload_cache(service, "", false); },
           .FirmwareRunning = [&dispatch] { return dispatch.pending.firmware.running(); },
           .backup_now = [&service] { return orvalis::backup_now(service); },
           .startevnarch = [&service](orvalis::DbTimestamp stoptime) { return orvalis::startevnarch(service, stoptime); },
           .NotifyJobs = service.NotifyJobs,
           .cache = link->cache(),
           .MaxUpdateId = [&sync] { return sync->figures().MaxUpdateId(); }});
      const orvalis::ControllerSend send = orvalis::send_through_link(*link);
      orvalis::commands::add_controller_commands(
          server->api(),
          {.pending = dispatch.pending,
           .com_answers = dispatch.com_answer_slots,
           .cache = link->cache(),
           .can_tasks = service.CanTasks,
           .bus_serial_known = bus_serial_known,
           .send = send,
           .send_all_gateways =
               [&link](std::string_view id, std::string_view payload) {
                 std::lock_guard lock(link->SendLock());
                 link->sender().send_to_dvs(id, payload, true, orvalis::DVS_DEFAULT_PORT, false, false);
               },
           .send_udp =
               [&link](std::string_view ip, uint16_t port, std::string_view payload, bool flip) {
                 std::lock_guard lock(link->SendLock());
                 link->sender().send_udp_packet(ip, payload, port, flip);
               },
           .set_clocks =
               [&link, send] {
                 for (const auto& [id, payload] : orvalis::clock_payloads(link->cache())) send(id, payload);
               },
           .drop_dvs = [&service, reload_cache](const std::string& id) { reload_cache(service, id, false); },
           .set_status =
               [&set_status](std::string_view id, std::string_view status) {
                 return set_status ? set_status->request(id, status) : orvalis::SetStatusStart::refused;
               },
           .confirm =
               [&passages](std::string_view id, std::string_view decision, std::string_view cid) {
                 if (passages) (void)passages->decide(id, decision, cid, true);
               }});
      orvalis::commands::add_discovery_commands(server->api(), {.discovery = *discovery,
                                                                .pending = dispatch.pending,
                                                                .cache = link->cache(),
                                                                .gsm_clients = link->gsm_clients(),
                                                                .bus = orvalis::commands::bus_registration(*bus)});
      return server;
    };
    parts.TUnitronikThread = [&sessions](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceThread> {
      return orvalis::make_unitronik_thread(service, [&sessions] {
        std::vector<std::string> ips;
        for (const orvalis::user& u : sessions.list()) ips.push_back(u.ip);
        return ips;
      });
    };
    parts.TCANConnectThread = [&bus](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceThread> {
      return orvalis::make_can_connect_thread(service, *bus);
    };
    parts.TCANTasksThread = [&bus](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceThread> {
      return orvalis::make_can_tasks_thread(service, *bus);
    };
    parts.IdUDPServer1 = [&link](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceServer> {
      return link->make_udp_reader(service.settings().UdpPort);
    };
    parts.TUDPMainThread = [&link, &dispatch, &discovery, &passages](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceThread> {
      return orvalis::make_udp_main_thread(service, *link, dispatch, [&discovery] { discovery->device_find_on_loop(); },
                                           passages.get());
    };
    parts.TAsyncThread = [&link, &sync, &sessions, &dispatch](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceThread> {
      return orvalis::make_async_thread(service, *link, *sync, [&sessions] { return !sessions.empty(); },
                                        [&dispatch](std::string_view id) { dispatch.confirm_hashes.forget(id); });
    };
    // The GPRS connections are the link's; the status watchdog expires them.
    auto gsm_clients = std::make_shared<orvalis::GsmClients>();
    parts.gprs_clients = gsm_clients;
    parts.IdTCPServer3 = [&link](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceServer> {
      return link->make_gprs_server({.port = service.server_port(orvalis::ZUDOZirove::ServerSlot::TCP3)});
    };
    parts.IdTCPServer2 = [&link](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceServer> {
      return link->make_gateway_server({.port = service.server_port(orvalis::ZUDOZirove::ServerSlot::TCP2), .max_connections = orvalis::GATEWAY_MAX_CONNECTIONS});
    };
    parts.IdHTTPServer2 = [&link, &dispatch, &sync, &sessions, ws_clients, &bus, &device_actions,
                           &firmware_uploads](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceServer> {
      auto server = std::make_unique<orvalis::WebAdminServer>(orvalis::web_admin_deps(service), "0.0.0.0",
                                                              service.settings().WebGuiPort);
      // The wrong-password mode serves the password page alone, before the
      // rest of the service exists.
      if (!service.DBPasswordWrong()) {
        orvalis::add_monitoring_pages(server->admin(),
                                      orvalis::monitor_sources(service, *link, dispatch, *sync, sessions, ws_clients));
        orvalis::add_device_pages(server->admin(),
                                  orvalis::device_pages_deps(service, *link, dispatch.pending, *sync, *bus,
                                                             *device_actions, *firmware_uploads));
        orvalis::add_settings_page(server->admin(), orvalis::settings_page_deps(service, sessions));
      }
      return server;
    };
    // The ports are read at each activation: the settings page moves these two
    // servers through restart_server.
    parts.IdHTTPServer3 = [&link, &set_status, bus_serial_known](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceServer> {
      return orvalis::make_web_commander_server(
          {.tocommanderlog = [&service](std::string_view peer, std::string_view text) {
             service.logs().tocommanderlog(peer, text);
           },
           .db = orvalis::service_main_db(service, "HTTPServer3"),
           .send = orvalis::send_through_link(*link),
           .set_status =
               [&set_status](std::string_view id, std::string_view status) {
                 if (set_status) (void)set_status->start(id, status);
               },
           .bus_serves = bus_serial_known,
           .can_tasks = service.CanTasks},
          [&service] { return service.server_port(orvalis::ZUDOZirove::ServerSlot::HTTP3); },
          [&service](std::string_view line) { service.MainLog(line); });
    };
    parts.IdHTTPServer1 = [](orvalis::ZUDOZirove& service) -> std::unique_ptr<orvalis::ServiceServer> {
      return orvalis::make_employee_page_server({.db = orvalis::service_main_db(service, "HTTPServer")},
                                                [&service] { return service.server_port(orvalis::ZUDOZirove::ServerSlot::HTTP1); },
                                                [&service](std::string_view line) { service.MainLog(line); });
    };
    parts.say_bye_to_gateways = [&link](orvalis::ZUDOZirove&) { link->say_bye_to_gateways(); };
    parts.load_dvs_cache = [reload_cache](orvalis::ZUDOZirove& service) { reload_cache(service, "", true); };
    parts.stop_set_status_threads = [&set_status](orvalis::ZUDOZirove&) {
      if (set_status) set_status->close();
    };
    orvalis::LinkTimers::add_parts(parts, link_timers, link);
    orvalis::ZUDOZirove QELServer(std::move(options), std::move(parts));
    link = std::make_unique<orvalis::ControllerLink>(QELServer, gsm_clients);
    passages = orvalis::make_passage_confirmations(QELServer, *link, dispatch);
    link_timers = std::make_unique<orvalis::LinkTimers>(QELServer, *link, [&sessions, &QELServer] {
      sessions.expire(std::chrono::seconds(QELServer.settings().UserLifetime));
    });
    // The adapters are made after the workers; they are looked up at each use.
    orvalis::BusLine bus_line{
        .serves = bus_serial_known,
        .send = [&bus](std::string_view text, std::chrono::milliseconds timeout, uint32_t serial) {
          return bus ? bus->SendToComPort(text, timeout, serial) : std::string();
        }};
    sync = std::make_unique<orvalis::SyncSubsystem>(QELServer, *link, dispatch.UpdateThreadPool, std::move(bus_line));
    bus = orvalis::make_bus_adapters(QELServer, link->cache());
    discovery = orvalis::make_discovery(QELServer, *link, dispatch.pending);
    set_status = orvalis::make_set_status_threads(QELServer, *link, dispatch.pending.set_status);
    device_actions = orvalis::make_device_actions(QELServer, *link, *discovery);
    firmware_uploads = orvalis::make_firmware_uploads(QELServer, *link, dispatch.pending.firmware);
    notifications->attach(orvalis::notify_deps(QELServer, link->cache()));
    broker->attach(QELServer.logs());
    const bool started = QELServer.ServiceStart();
    if (started) {
      orvalis::notify_systemd("READY=1");
      int signal = 0;
      sigwait(&stop_signals, &signal);
      orvalis::notify_systemd("STOPPING=1");
      QELServer.ServiceStop();
    }
    // Its thread writes to the service's logs, which go with the service.
    broker->stop();
    if (QELServer.LeftRunning()) {
      // The log names what did not end. Its state stays in place for it, and
      // the process ends here rather than wait for it past the stop's bound.
      std::fprintf(stderr, "Orvalis: threads of the service did not end; the process ends without them\n");
      std::_Exit(1);
    }
    firmware_uploads.reset();
    device_actions.reset();
    discovery.reset();
    if (!started) return 1;
  }
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own with the first thread we make.
  const int own_threads = 1;
#else
  const int own_threads = 0;
#endif
  if (int left = thread_count() - threads_at_start - own_threads; left > 0) {
    std::fprintf(stderr, "Orvalis: %d threads still running at exit\n", left);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    std::optional<std::filesystem::path> home = orvalis::home_option(args);
    if (home) home = std::filesystem::absolute(*home).lexically_normal();
    if (has(args, "--install")) {
      const auto exe = std::filesystem::read_symlink("/proc/self/exe");
      // The service writes its program folder; the database server's own
      // user keeps the database folder, wherever it is.
      const auto folder = home.value_or(orvalis::executable_folder());
      const auto account = orvalis::ensure_service_user(orvalis::kServiceUser);
      orvalis::install_web_resources(folder);
      orvalis::give_program_folder(
          folder, account, {orvalis::database_folder(orvalis::settings_file(folder), folder), exe});
      orvalis::install_service(orvalis::kSystemUnitDir, exe, home.value_or(std::filesystem::path()),
                               orvalis::systemd_is_running());
      return 0;
    }
    if (has(args, "--uninstall")) {
      orvalis::uninstall_service(orvalis::kSystemUnitDir, orvalis::systemd_is_running());
      return 0;
    }
    return run(home.value_or(orvalis::executable_folder()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Orvalis: %s\n", e.what());
    return 2;
  }
}
