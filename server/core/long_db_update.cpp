#include "core/long_db_update.h"

#include <utility>

#include "core/service.h"

namespace orvalis {

TLongDBUpdateThread::TLongDBUpdateThread(UpkeepDeps deps)
    : ServiceThread("TLongDBUpdateThread"), deps_(std::move(deps)) {}

TLongDBUpdateThread::~TLongDBUpdateThread() {
  Terminate();
  WaitFor();
}

void TLongDBUpdateThread::run() {
  log_thread_start(deps_, *this);
  try {
    with_own_connection(deps_, [](Attachment& db) {
      // Each update runs only when a row needs it, so that a database in order
      // is not written at every start.
      const std::pair<const char*, const char*> fixes[] = {
          {"select first 1 id from fb_key where (dn is null or dn=0)",
           "update fb_key set dn=1 where (dn is null or dn=0)"},
          {"select first 1 td from fb_tdg where (flag1 is null or flag1=0)",
           "update fb_tdg set flag1=1 where (flag1 is null or flag1=0)"},
      };
      for (const auto& [probe, fix] : fixes) {
        bool needed = false;
        {
          Transaction tr(db);
          Statement q(tr, probe);
          q.execute();
          needed = q.fetch();
          tr.commit();
        }
        if (needed) db.autocommit(fix);
      }
    });
  } catch (const std::exception&) {
    // The error hook has logged a database failure.
  }
}

std::unique_ptr<ServiceThread> make_long_db_update_thread(ZUDOZirove& service) {
  return std::make_unique<TLongDBUpdateThread>(upkeep_deps(service));
}

}  // namespace orvalis
