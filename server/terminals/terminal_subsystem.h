#pragma once
// The face and fingerprint terminal subsystem as the service runs it: the
// four task queues, the terminal logs, and the family threads the start-up
// makes. It must outlive the service object whose parts it fills.

#include <filesystem>
#include <memory>

#include "core/logs.h"
#include "core/service.h"
#include "core/tasks.h"
#include "terminals/family_threads.h"
#include "terminals/task_queues.h"
#include "terminals/terminal_logs.h"

namespace orvalis {

// The families' workers; nullptr gives the family's UnsupportedWorker.
struct TerminalWorkers {
  std::shared_ptr<TerminalWorker> hikvision_sdk{};
  std::shared_ptr<TerminalWorker> hikvision_isapi{};
  std::shared_ptr<TerminalWorker> dahua{};
  std::shared_ptr<TerminalWorker> tank{};
  std::shared_ptr<TerminalWorker> uface{};
};

class TerminalSubsystem {
 public:
  explicit TerminalSubsystem(const std::filesystem::path& program_folder, TerminalWorkers workers = {});
  TerminalSubsystem(const TerminalSubsystem&) = delete;
  TerminalSubsystem& operator=(const TerminalSubsystem&) = delete;

  TerminalQueues& queues() { return *queues_; }
  TerminalLogs& logs() { return logs_; }

  // A family thread, not started, serving its family's queue.
  std::unique_ptr<ServiceThread> make_thread(TerminalThreadKind kind, TaskRegistry& Tasks, Logs& service_logs,
                                             TerminalFields fields);

  // Sets the five family thread factories (fields from the service's
  // connections and settings) and the terminal task service of `parts`.
  void add_parts(ServiceParts& parts);

 private:
  std::shared_ptr<TerminalQueues> queues_ = std::make_shared<TerminalQueues>();
  TerminalLogs logs_;
  const TerminalWorkers workers_;
};

}  // namespace orvalis
