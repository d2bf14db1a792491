#pragma once
// Handlers of the JSON API commands, by subject. The command table that names
// them is in json_api.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/json_api.h"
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

}  // namespace orvalis::commands
