/*
 * Ties the terminal families to the service's start-up. add_parts puts one factory per thread kind
 * into the service's parts. A factory runs later, takes the debug switch and database access from
 * the service it is given, and passes them to make_thread, which joins queue, services, fields and
 * worker into one thread. The factories keep a plain pointer to the subsystem, while the queues
 * are shared with the parts.
 */
#include "terminals/terminal_subsystem.h"

#include <utility>

namespace orvalis {
namespace {

// Without database connections only debuglog is set and the other fields keep their defaults. The
// three functions hold the plain db pointer, so the DbConnections object must outlive the fields.
TerminalFields fields_of(ZUDOZirove& service, bool debuglog) {
  TerminalFields fields{.debuglog = debuglog};
  if (DbConnections* db = service.db()) {
    fields.db_name = db->CBaseDBName();
    fields.dbg_name = db->GBaseDBName();
    fields.db_lib = db->FbClientLib();
    fields.db_pass = db->DBPassword();
    fields.databases = {.cbase = [db] { return db->make_db1("terminal"); },
                        .gbase = [db] { return db->make_db2(); },
                        .release = [db](std::unique_ptr<Attachment> a) { db->release(std::move(a)); }};
  }
  return fields;
}

}  // namespace

TerminalSubsystem::TerminalSubsystem(const std::filesystem::path& program_folder, TerminalWorkers workers)
    : logs_(program_folder), workers_(std::move(workers)) {}

std::unique_ptr<ServiceThread> TerminalSubsystem::make_thread(TerminalThreadKind kind, TaskRegistry& Tasks,
                                                              Logs& service_logs, TerminalFields fields) {
  const TerminalServices services{.Tasks = Tasks, .logs = logs_, .service_logs = service_logs};
  switch (kind) {
    case TerminalThreadKind::hikvision_sdk:
      return std::make_unique<THikvisionThread>(queues_->queue(TerminalFamily::hikvision), services,
                                                std::move(fields), workers_.hikvision_sdk);
    case TerminalThreadKind::hikvision_isapi:
      return std::make_unique<THikvisionISAPIThread>(queues_->queue(TerminalFamily::hikvision), services,
                                                     std::move(fields), workers_.hikvision_isapi);
    case TerminalThreadKind::dahua:
      return std::make_unique<TDahuaThread>(queues_->queue(TerminalFamily::dahua), services, std::move(fields),
                                            workers_.dahua);
    case TerminalThreadKind::tank:
      return std::make_unique<TTankThread>(queues_->queue(TerminalFamily::tank), services, std::move(fields),
                                           workers_.tank);
    // uface leaves the switch for the return below it, which gives the function a result on every
    // path.
    case TerminalThreadKind::uface:
      break;
  }
  return std::make_unique<TUfaceThread>(queues_->queue(TerminalFamily::uface), services, std::move(fields),
                                        workers_.uface);
}

void TerminalSubsystem::add_parts(ServiceParts& parts) {
  const auto factory = [this](TerminalThreadKind kind, bool StartSettings::*debuglog) {
    return [this, kind, debuglog](ZUDOZirove& service) {
      // The null test comes first because a null member pointer must not be applied. The setting
      // is read when the thread is made, not when the factory is.
      const bool on = debuglog != nullptr && service.settings().*debuglog;
      return make_thread(kind, service.Tasks, service.logs(), fields_of(service, on));
    };
  };
  parts.THikvisionThread = factory(TerminalThreadKind::hikvision_sdk, nullptr);
  parts.THikvisionISAPIThread = factory(TerminalThreadKind::hikvision_isapi, &StartSettings::HikvisionDebugLog);
  parts.TTankThread = factory(TerminalThreadKind::tank, &StartSettings::TankDebugLog);
  parts.TDahuaThread = factory(TerminalThreadKind::dahua, &StartSettings::DahuaDebugLog);
  parts.TUfaceThread = factory(TerminalThreadKind::uface, nullptr);
  parts.terminal_tasks = queues_;
}

}  // namespace orvalis
