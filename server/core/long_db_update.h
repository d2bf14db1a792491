#pragma once
// The data fix-up after the schema upgrade: keys and scheme assignments that
// older client programs left without a key number get key number 1. It runs
// once per start, beside the first worker threads, and ends quietly on any
// failure: the next start tries again.

#include <memory>
#include <stop_token>

#include "core/service_thread.h"
#include "core/upkeep.h"

namespace orvalis {

class ZUDOZirove;

class TLongDBUpdateThread : public ServiceThread {
 public:
  explicit TLongDBUpdateThread(UpkeepDeps deps);
  ~TLongDBUpdateThread() override;

  // The fix-up on the calling thread.
  void run();

 protected:
  void Execute(std::stop_token) override { run(); }

 private:
  UpkeepDeps deps_;
};

std::unique_ptr<ServiceThread> make_long_db_update_thread(ZUDOZirove& service);

}  // namespace orvalis
