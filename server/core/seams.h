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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/terminal_tables.h"

namespace orvalis {

// Key layout of an event frame: 8-byte keys (sub "08", "DD") or 6-byte keys
// (sub "00").
enum class EventLayout { Key8, Key6 };

// The GPRS connection registry as the status watchdog sees it: entries of
// modems that stayed silent are dropped, and their connections closed with
// them, so a modem whose entry is gone reconnects instead of talking into a
// connection the service no longer sends on.
class GprsRegistry {
 public:
  virtual ~GprsRegistry() = default;
  // Drops every entry whose last accepted packet is `limit` or longer before
  // `now`; returns how many were dropped.
  virtual size_t expire_silent(std::chrono::steady_clock::time_point now, std::chrono::seconds limit) = 0;
};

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

// One queued terminal operation (hiktask, dahuatask, tanktask, ufacetask).
struct TerminalTask {
  std::string guid{};  // task id of the Tasks registry
  std::string ip{};    // terminal address; empty for initlib
  uint16_t port = 0;
  std::string command{};  // the sub-command, lower case
  // Lines joined by CR LF: login, password, then up to two parameters of the
  // sub-command; empty for initlib.
  std::string body{};
  std::chrono::system_clock::time_point time{};  // when queued
  uint8_t status = 0;
  std::string sn{};  // Dahua: the terminal's serial number
};

// The terminal families' task queues: the JSON API appends, each family's
// thread takes from the front.
class TerminalTaskService {
 public:
  virtual ~TerminalTaskService() = default;
  virtual void enqueue(TerminalFamily family, TerminalTask task) = 0;
};

// One queued command for a controller on a USB bus adapter.
struct cantask {
  std::string guid{};   // task id of the Tasks registry
  uint32_t serial = 0;  // the controller's bus serial
  uint8_t command = 0;  // first byte of the bus command
  std::string body{};   // the bus command as hex text
  std::chrono::system_clock::time_point time{};  // when queued
  uint8_t status = 0;
};

// The bus task queue (CanTaskQueue under CanTaskLock): the APIs append, the
// bus task thread takes from the front.
class CanTaskQueue {
 public:
  void push_back(cantask task) {
    std::lock_guard lock(CanTaskLock_);
    CanTaskQueue_.push_back(std::move(task));
  }
  std::optional<cantask> pop_front() {
    std::lock_guard lock(CanTaskLock_);
    if (CanTaskQueue_.empty()) return std::nullopt;
    cantask task = std::move(CanTaskQueue_.front());
    CanTaskQueue_.pop_front();
    return task;
  }
  size_t size() const {
    std::lock_guard lock(CanTaskLock_);
    return CanTaskQueue_.size();
  }

 private:
  mutable std::mutex CanTaskLock_;
  std::deque<cantask> CanTaskQueue_;
};

}  // namespace orvalis
