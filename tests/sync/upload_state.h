#pragma once
// Where a full upload left its controller: the device cache's view and the
// database's.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "controllers/device_cache.h"
#include "core/fb.h"

namespace orvalis::sync_test {

struct UploadState {
  std::string lasterror;
  uint8_t rel = 0;
  int64_t last_upd_id = 0;
  int64_t fb_rel = 0, fb_last_upd_id = 0;
};

// The controller `dvs` must be cached and have its FB_DVS row.
inline UploadState upload_state(const DeviceCache& cache, Attachment db, const std::string& dvs) {
  UploadState out;
  const TDvs d = cache.find(dvs).value();
  out.lasterror = d.lasterror;
  out.rel = d.rel;
  out.last_upd_id = d.last_upd_id;
  Transaction tr(db);
  Statement q(tr, "SELECT rel,last_upd_id FROM fb_dvs WHERE id=:id");
  q.set("id", dvs);
  q.execute();
  EXPECT_TRUE(q.fetch()) << dvs;
  out.fb_rel = q.get_int64(0);
  out.fb_last_upd_id = q.get_int64(1);
  tr.commit();
  return out;
}

}  // namespace orvalis::sync_test
