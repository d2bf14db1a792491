#pragma once
// What the core and the subsystems below the event distribution and terminal
// subsystems ask of those two. The subsystems implement these interfaces and
// the program's entry hands them to the service object (ServiceParts), so the
// core never includes their headers.
//
// Events themselves reach the event distribution through the service's
// EventQueue (a guarded list of event frames) and notification jobs through
// NotifyJobs; both belong to the core.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_tables.h"

namespace orvalis {

// Key layout of an event frame: 8-byte keys (sub "08", "DD") or 6-byte keys
// (sub "00").
enum class EventLayout { Key8, Key6 };

// The event distribution's notification rules.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Reloads the notification rules from the database.
  virtual void ntf_update() = 0;
  // True when at least one rule is loaded.
  virtual bool has_rules() const = 0;
  // Matches one event frame against the rules; may queue notification jobs.
  virtual void match_event(std::string_view eventframe, EventLayout layout, std::string_view dvs,
                           std::string_view eventcode) = 0;
};

// The broker account, copied for each event.
struct BrokerSettings {
  std::string RabbitServer;  // empty: nothing is published
  std::string RabbitUser;
  std::string RabbitPassword;
  std::string RabbitKeyPrefix;
  std::string RabbitKeySuffix;
};

// Publishing of events to the message broker.
class BrokerPublisher {
 public:
  virtual ~BrokerPublisher() = default;
  virtual void publish(const BrokerSettings& settings, std::string_view dvs, uint8_t evnh, uint8_t evn,
                       uint64_t key, std::string_view message) = 0;
};

// The WebSocket event server's clients, as the monitoring pages and the
// packet dispatcher see them.
struct WsClientInfo {
  int Index = 0;
  std::string Ip;
  std::chrono::system_clock::time_point ConTime;
  std::string login;
  bool confirm = false;
};

class WsClientRegistry {
 public:
  virtual ~WsClientRegistry() = default;
  virtual bool WsServerRunning() const = 0;
  virtual std::vector<WsClientInfo> clients() const = 0;
  // Sends one text message to every logged-in client that takes passage
  // confirmations.
  virtual void send_to_confirming(std::string_view message) = 0;
};

// One queued terminal operation.
struct TerminalTask {
  std::string id;       // task id of the Tasks registry
  std::string address;  // terminal address
  uint16_t port = 0;
  std::string command;
  std::string body;  // login, password and up to two parameters, one per line
  std::chrono::system_clock::time_point time;
  int status = 0;
  std::string sn;  // Dahua: the terminal's serial number
};

// The terminal families' task queues.
class TerminalTaskService {
 public:
  virtual ~TerminalTaskService() = default;
  virtual void enqueue(TerminalFamily family, TerminalTask task) = 0;
};

}  // namespace orvalis
