#pragma once
// Notification rules: the table of ntf records loaded from FB_NTF, and the
// matching of every event against it, which runs on the events queue thread
// and queues notification jobs for the text builder (TSMSThread).
//
// A reload builds the new table aside and swaps it in whole, so matching
// always walks a complete table, and a reload that fails keeps the old one.
//
// Locks: the table's own mutex is held only to read or swap its pointer;
// NotifyJobsLock (inside NotifyJobQueue) for each append and for the whole
// walk of the delay logic; the device cache's lock only for the orientation
// lookup. None of them is held while another is taken.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/protocol/packet.h"
#include "core/fb.h"
#include "core/logs.h"
#include "core/notify_jobs.h"
#include "core/seams.h"

namespace orvalis {

class ZUDOZirove;

// `count` characters of `text` from 1-based position `first`, fewer (or none)
// where the text ends first. Frames are read by position; a short one gives
// short fields, which then match nothing.
std::string_view frame_chars(std::string_view text, size_t first, size_t count);

// The second of the day of a local time.
int32_t second_of_day(std::chrono::local_time<std::chrono::milliseconds> now);

// A private connection to the main database that goes back (closed under
// DBConnectLock) when the lease goes.
struct DbRelease {
  std::function<void(std::unique_ptr<Attachment>)> release;
  void operator()(Attachment* db) const noexcept;
};
using DbLease = std::unique_ptr<Attachment, DbRelease>;
// Makes a lease naming the caller `tag`; empty when no connection can be made
// (the factory has logged why).
using NotifyConnect = std::function<DbLease(std::string_view tag)>;
// The running service's connection factory.
NotifyConnect service_connect(ZUDOZirove& service);

// One notification rule.
struct ntf {
  std::string dvs;
  std::string dvsname;  // empty when the controller has no FB_DVS row
  uint8_t vor = 0;      // 0 when the controller has no FB_DVS row
  std::string evn;      // eventcodes that trigger it, each followed by ","
  uint8_t evnid = 0;    // event kind, 0..41
  uint8_t from = 0;
  std::string master;
  std::string smstext;
  std::string mailtext;
  int32_t delay = 0;
  std::string graph;
  std::string fork;  // always empty
  uint8_t rgm = 0;
  std::string ozp;  // the rule's zone: device ids each followed by ",", or just dvs

  bool operator==(const ntf&) const = default;
};

// Number of event kinds (ntfeventkinds); kinds 0..7 are passages.
inline constexpr int kNtfEventKinds = 42;

// The eventcodes of kind `kind` for the rule direction `dir` (1 entry,
// 2 exit, 3 both) on a controller of orientation `vor`, each followed by ",";
// empty for a kind outside 0..41.
std::string ntf_evn_list(int kind, int dir, int vor);
// The kind's text; empty outside 0..41.
std::string_view ntf_event_text(int kind);

// Reads the zone groups and the rules with `rgm` above 0. Throws DbError.
std::vector<ntf> load_ntf_rules(Attachment& db);

struct NotifyDeps {
  NotifyJobQueue& jobs;
  Logs& logs;
  NotifyConnect connect = {};
  // The cached door orientation of a controller; nothing when not cached.
  std::function<std::optional<uint8_t>(std::string_view dvs)> cached_vor = {};
  LocalClock clock = {};
};

// The running service's: its connections, NotifyJobs and logs, and the
// orientation from the link's device cache.
NotifyDeps notify_deps(ZUDOZirove& service, const DeviceCache& cache);

class Notifications final : public NotificationService {
 public:
  // Inert until attach(): the service's parts are made before the service
  // and the link whose state it uses.
  Notifications() = default;
  explicit Notifications(NotifyDeps deps) : deps_(std::move(deps)) {}

  // Once, before the service starts its threads.
  void attach(NotifyDeps deps) { deps_.emplace(std::move(deps)); }

  // Reloads the table with a connection named "UPDATENTF". Without a
  // connection, or when the load fails (logged), the table stays as it was.
  void ntf_update() override;
  bool has_rules() const override;
  void match_event(std::string_view eventframe, EventLayout layout, std::string_view dvs,
                   std::string_view eventcode) override;

  // The table as loaded last.
  std::vector<ntf> NotifyRules() const;

 private:
  using Table = std::shared_ptr<const std::vector<ntf>>;
  Table table() const;
  // Withdraws the jobs that the event supersedes or cancels; true when it
  // cancelled an exit, so that the event itself is not notified.
  bool apply_delay(const ntf& rule, std::string_view eventframe, EventLayout layout, uint8_t vor, int32_t now_second);

  std::optional<NotifyDeps> deps_;

  mutable std::mutex NotifyRulesLock;
  Table NotifyRules_ = std::make_shared<const std::vector<ntf>>();
};

}  // namespace orvalis
