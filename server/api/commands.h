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
#include "controllers/discovery.h"
#include "controllers/gsm_clients.h"
#include "controllers/link.h"
#include "controllers/pending.h"
#include "controllers/protocol/packet.h"
#include "core/seams.h"
#include "core/terminal_tables.h"

namespace orvalis::commands {

// Command names and access keys compare in lower case; only ASCII letters
// change.
std::string ascii_lower(std::string_view text);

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

// Controller requests whose replies the packet dispatcher matches
// (controller_commands.cpp).

struct ControllerCommandContext {
  PendingGetDvsFw& get_dvs_fw;
  CanTaskQueue& can_tasks;
  // As in TerminalCommandContext.
  std::function<bool(uint32_t serial)> bus_serial_known = {};
  // send_to_dvs under SendLock.
  ControllerSend send = {};
  LocalClock clock = {};
};

// Adds "getdvsversion" behind the access check: the firmware version of a
// controller, asked over IP ("BB00" + stamp; the dispatcher completes the
// task with the version text) or, for a controller on a USB adapter, as the
// bus task "FF01" (completed with the reply's records).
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
