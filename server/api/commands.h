#pragma once
// Handlers of the JSON API commands, by subject. The command table that names
// them is in json_api.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_api.h"
#include "controllers/bus_adapters.h"
#include "controllers/device_cache.h"
#include "controllers/dispatcher.h"
#include "controllers/discovery.h"
#include "controllers/gsm_clients.h"
#include "controllers/link.h"
#include "controllers/pending.h"
#include "controllers/protocol/packet.h"
#include "controllers/set_status.h"
#include "core/backups.h"
#include "core/fb.h"
#include "core/notify_jobs.h"
#include "core/seams.h"
#include "core/terminal_tables.h"

namespace orvalis::commands {

// Command names and access keys compare in lower case; only ASCII letters
// change.
std::string ascii_lower(std::string_view text);

// Checks of request values (request_values.cpp). A value that fails its
// check is answered with "invalid parameters" before anything is sent.

[[noreturn]] void invalid_parameters();
// Hex digits only (either case), at least one.
bool hex_digits(std::string_view text);
// A controller id as the controllers spell it: 12 hex digits, since it goes
// into packets, gateway lines and FB_DVS.
bool device_id(std::string_view text);
// A decimal number in [low, high]; nothing for any other text.
std::optional<int64_t> decimal_in(std::string_view text, int64_t low, int64_t high);
// A decimal number that fits 64 bits; nothing for any other text.
std::optional<int64_t> decimal(std::string_view text);
// A dotted IPv4 address.
bool ipv4(const std::string& text);
// Client text that becomes bytes of a controller packet: whole bytes of hex,
// no more than a controller takes in one frame (its largest, a batch of keys,
// is well under 1 KB) and a request body holds.
inline constexpr size_t kMaxClientPayloadBytes = 16384;
bool client_hex(std::string_view text);
// Base64 of text in the ANSI code page, as UTF-8.
std::string base64_text(std::string_view base64);
// "task" with the task's id as the only params item.
jsonanswer task_answer(const std::string& id);

// Sessions and access (session_commands.cpp).

// Admits the request by its access key, or by user name and password digest;
// throws ApiError with the refusal.
void check_access(ApiCall& call);
// fb_uzp.u_type of the account with this name and digest (both compared in
// upper case); nothing when there is none.
std::optional<int> account_type(Attachment& db, std::string_view login, std::string_view digest);

void login(ApiCall& call);
void online(ApiCall& call);
void bye(ApiCall& call);

// Task results (task_commands.cpp).
void gettask(ApiCall& call);

// Terminal and bus task commands (terminal_commands.cpp).

struct TerminalCommandContext {
  TerminalTables& tables;          // the terminals' credential lookups
  TerminalTaskService& terminals;  // the family task queues
  CanTaskQueue& can_tasks;
  // Whether some USB adapter port knows this bus serial (the caller looks
  // under ComConnectLock). Empty: no adapter knows any.
  std::function<bool(uint32_t serial)> bus_serial_known = {};
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// Adds "hikvision", "dahua", "tank", "uface" and "cancommand" to `api`, each
// behind the access check. An accepted command answers "task" with the id of
// the task it queued. The lookups use the request's own connection.
void add_terminal_commands(JsonApi& api, TerminalCommandContext context);

// Queues `body` for the bus controller `serial` under a new task and answers
// "task" with the task's id; the bus task thread completes it.
void queue_can_task(ApiCall& call, CanTaskQueue& can_tasks, uint32_t serial, std::string body,
                    std::chrono::system_clock::time_point now);

// Server and database commands (server_commands.cpp).

struct ServerCommandContext {
  // "a.b.c сборка d"
  std::function<std::string()> ProgramVersion;
  std::function<std::chrono::system_clock::time_point()> StartTime;
  std::function<std::string()> FirebirdVersion;
  // Entries of DvsPacketList waiting for the dispatcher.
  std::function<size_t()> packet_queue_size;
  // When the last controller packet came (the zero time: none since start).
  std::function<std::chrono::system_clock::time_point()> UdpLastTime;
  std::string DBPath;
  // The stored form of the database password (empty when none is stored),
  // and the password itself; both change when the settings page changes it.
  std::function<std::string()> DBCryptPass;
  std::function<std::string()> DBPassword;
  uint16_t web_port = 8075;  // the administration web interface
  // Reloads of the notification rules and of the whole device cache.
  std::function<void()> ntf_update;
  std::function<void()> filldevice;
  std::function<bool()> FirmwareRunning;
  // A manual backup under a new task, or the refusal (core backup_now).
  std::function<BackupNowAnswer()> backup_now;
  // The event archive restarted for the events before `stoptime`; false
  // once the service stops.
  std::function<bool(DbTimestamp stoptime)> startevnarch;
  NotifyJobQueue& NotifyJobs;
  DeviceCache& cache;
  std::function<int64_t()> MaxUpdateId;
  LocalClock clock = {};
};

// Adds the commands that report the server's state and start its jobs:
// "getserverinfo" (without the access check), "getbd"/"getdb",
// "getbdpass"/"getdbpass", "updatesms", "filldevice", "firmware",
// "backupupdate", "checkload"/"loaddata", "gettime", "getserverversion",
// "tping", "backup_now", "startevnarch", "testsms" and "syncrostat".
void add_server_commands(JsonApi& api, ServerCommandContext context);

// The version texts: "getserverversion" ("3.3.79 сборка 155" gives
// "3.3.79.155.64") and getserverinfo's "server_version" ("3.3.79 build 155 x64").
std::string compact_version(std::string_view ProgramVersion);
std::string info_version(std::string_view ProgramVersion);
// "gettime": the program's own minute count of a local time (not a calendar
// value: it drops at the turn of the year).
int64_t minute_count(std::chrono::local_time<std::chrono::seconds> t);
// "startevnarch": six hex pairs YY MM DD hh mm ss (YY = year - 2000) as a
// valid local time; nothing for any other text.
std::optional<DbTimestamp> archive_stoptime(std::string_view pairs);

// Controller commands and requests whose replies the packet dispatcher
// matches (controller_commands.cpp).

struct ControllerCommandContext {
  PendingOperations& pending;
  ComAnswerSlots& com_answers;
  DeviceCache& cache;
  CanTaskQueue& can_tasks;
  // As in TerminalCommandContext.
  std::function<bool(uint32_t serial)> bus_serial_known = {};
  // send_to_dvs under SendLock, port 7715, no cipher flip, no forced UDP;
  // the second one also to every gateway.
  ControllerSend send = {};
  ControllerSend send_all_gateways = {};
  // send_udp_packet under SendLock: the payload framed to ip:port,
  // enciphered unless `flip` turns the service's cipher setting round.
  std::function<void(std::string_view ip, uint16_t port, std::string_view payload, bool flip)> send_udp = {};
  // The clock-setting pass over every controller, now.
  std::function<void()> set_clocks = {};
  // The device cache drops `id` (deldvs).
  std::function<void(const std::string& id)> drop_dvs = {};
  // setstat: a door state change checked against the cache and started.
  std::function<SetStatusStart(std::string_view id, std::string_view status)> set_status = {};
  // confirm: the operator's decision on a controller's open confirmation
  // request; nothing is sent unless `cid` is that request's.
  std::function<void(std::string_view id, std::string_view decision, std::string_view cid)> confirm = {};
  LocalClock clock = {};
  std::function<SteadyTime()> steady = std::chrono::steady_clock::now;
  // getcomanswer: the bounds of the client's time-out, and how often the
  // waiting request looks at its slot.
  std::chrono::milliseconds answer_wait_min{1};
  std::chrono::milliseconds answer_wait_max{60000};
  std::chrono::milliseconds answer_poll{100};
};

// Adds, each behind the access check, the commands that act on one
// controller: "sendhex", "setsecureon", "setsecureoff", "pushbutton",
// "beep", "beep_r", "beep_ip", "setmode", "setgsmparam", "settdf",
// "fullclear", "fullupdatedvs" and "deldvs"; and the requests whose replies
// the dispatcher matches: "setdvs", "getdvsversion" (asked over IP, "BB00"
// + stamp, or for a controller on a USB adapter as the bus task "FF01"),
// "clearreenter" and "getcomanswer".
void add_controller_commands(JsonApi& api, ControllerCommandContext context);

// Discovery and registration (discovery_commands.cpp).

// A USB adapter port as the bus registration sees it: one controller
// (`serial`) or the hub of a bus (`devices`).
struct BusPortInfo {
  struct Device {
    uint32_t dev_serial = 0;
    uint8_t dev_segment = 0;
  };
  int number = 0;  // shown as "COM" + number
  bool hub = false;
  uint32_t serial = 0;
  std::vector<Device> devices;
};

// What the registration of bus controllers asks of the USB adapters. Empty
// functions: no adapter is connected.
struct BusRegistration {
  // The open ports, copied under the port list's lock.
  std::function<std::vector<BusPortInfo>()> ports;
  // The controller's description: the value of the TLV_DEVICE_INFO record
  // of its reply to BUS_DEVICE_INFO ("0101", waited for 2000 ms), as hex;
  // empty when the reply has none; nothing when no reply came.
  std::function<std::optional<std::string>(uint32_t serial)> device_info;
};

// The registration's view of the service's adapters: their records, and the
// description asked of a controller through them.
BusRegistration bus_registration(BusAdapters& adapters);

struct DiscoveryCommandContext {
  Discovery& discovery;
  PendingOperations& pending;
  DeviceCache& cache;
  GsmClients& gsm_clients;
  BusRegistration bus = {};
  // addgprs: how long it waits for the controller's announcement, how often
  // it looks, and how long the identify frame's write may take.
  std::chrono::milliseconds gprs_wait{30000};
  std::chrono::milliseconds gprs_step{10};
  std::chrono::milliseconds gprs_write_limit{3000};
};

// Adds "search", "search_r", "search_ip", "searchabort", "broadcastfind",
// "broadcastchange", "updateip", "getgprs", "addgprs", "getcan" and "addcan"
// to `api`, each behind the access check.
void add_discovery_commands(JsonApi& api, DiscoveryCommandContext context);

}  // namespace orvalis::commands
