/*
 * Wires the upkeep threads to the service: connections and logs come from it, while the clock
 * keeps its default.
 */
#include "core/upkeep.h"

#include "core/service.h"

namespace orvalis {

UpkeepDeps upkeep_deps(ZUDOZirove& service) {
  DbConnections* db = service.db();
  return {.connect = own_connect(db),
          .release = own_release(db),
          .ThreadLog = [&service](std::string_view line) { service.ThreadLog(line); },
          .MainLog = [&service](std::string_view line) { service.MainLog(line); }};
}

void log_thread_start(const UpkeepDeps& deps, const ServiceThread& thread) {
  if (deps.ThreadLog) deps.ThreadLog("[" + thread.ClassName() + "][" + std::to_string(thread.ThreadId()) + "]");
}

}  // namespace orvalis
