/*
 * Decides which notifications an event causes. ntf_update loads the rules from the database into a
 * new table and swaps it in; match_event takes the current table, compares the event's device and
 * code with each rule and queues a NotifyJob for a match. Rules with a delay first go through
 * apply_delay, which removes waiting jobs that the new event replaces or withdraws. Events are
 * text frames whose fields are read by position. NotifyRulesLock guards only the table pointer,
 * since the rules are const once published.
 */
#include "events/notify_rules.h"

#include <array>
#include <exception>
#include <utility>

#include "core/helpers.h"
#include "core/service.h"
#include "core/service_thread.h"

namespace orvalis {

namespace {

// Delphi's Pos: an empty needle is found nowhere.
bool contains(std::string_view haystack, std::string_view needle) {
  // string_view::find reports an empty needle at position 0, so without this check a frame too
  // short to hold a device would match every rule.
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

// A passage kind fixes only the first two digits of the event code; ntf_evn_list adds the last two
// from direction and orientation.
struct PassageKind {
  std::string_view group;  // XX
  std::string_view text;
};
// The index is the kind number stored in the rules, so reordering rows would change what stored
// rules mean. Kinds 0 and 1 share group 00 and differ only in the digits added later.
constexpr std::array<PassageKind, 8> kPassageKinds{{
    {"00", "доступ разрешен"},
    {"00", "проход"},
    {"05", "отказ в доступе (график)"},
    {"06", "отказ в доступе (режим)"},
    {"07", "отказ в доступе (повторный проход)"},
    {"01", "отказ в доступе (ключ)"},
    {"08", "отказ в доступе (лимит проходов)"},
    {"02", "неизвестный ключ"},
}};

// A kind with one complete event code, whatever the direction. Its index is the kind number minus
// 8.
struct FixedKind {
  std::string_view code;
  std::string_view text;
};
// Kinds 8..41.
constexpr std::array<FixedKind, 34> kFixedKinds{{
    {"0008", "нажата кнопка"},
    {"0A08", "нажата кнопка (программно)"},
    {"0009", "проход по кнопке"},
    {"FF80", "контроллер включен"},
    {"C8C8", "контроллер переведен в режим контроль"},
    {"C9C9", "контроллер переведен в режим открыт"},
    {"CACA", "контроллер переведен в режим закрыт"},
    {"0001", "ВЗЛОМ"},
    {"D001", "открытие корпуса ТАМПЕР (v2)"},
    {"D000", "закрытие корпуса ТАМПЕР (v2)"},
    {"0909", "открытие с пульта"},
    {"FAFA", "пожарная тревога"},
    {"040E", "ТШ: постановка на контроль У"},
    {"040F", "ТШ: снятие с контроля У"},
    {"0410", "ТШ: постановка на контроль Л"},
    {"0411", "ТШ: снятие с контроля Л"},
    {"0404", "ТШ: тревога ВХ1"},
    {"0406", "ТШ: тревога ВХ2"},
    {"0408", "ТШ: тревога ВХ3"},
    {"040A", "ТШ: тревога ВХ4"},
    {"040C", "ТШ: тревога ВХ5"},
    {"6565", "потеря связи с контроллером"},
    {"D0D0", "геркон разомкнут"},
    {"D0D1", "геркон №2 разомкнут"},
    {"043B", "замок 1: неисправность питания"},
    {"043C", "замок 2: неисправность питания"},
    {"043D", "сч. 1: неисправность питания"},
    {"043E", "сч. 2: неисправность питания"},
    {"043F", "замок 1: питание восстановлено"},
    {"0440", "замок 2: питание восстановлено"},
    {"0441", "сч. 1: питание восстановлено"},
    {"0442", "сч. 2: питание восстановлено"},
    {"D0C0", "геркон замкнут"},
    {"D0C1", "геркон №2 замкнут"},
}};
// The lookups below check a kind only against kNtfEventKinds; this ties that limit to the tables,
// so kind - 8 cannot run past the last row.
static_assert(kPassageKinds.size() + kFixedKinds.size() == kNtfEventKinds);

}  // namespace

// Positions count from 1: frame_chars("ABCDE", 2, 3) is "BCD". A start outside the text gives an
// empty view and a short rest is returned as it is. The view points into `text`, which must
// outlive it.
std::string_view frame_chars(std::string_view text, size_t first, size_t count) {
  if (first == 0 || first > text.size()) return {};
  return text.substr(first - 1, count);
}

// The result lies in 0..86399; 02:13:05 gives 7985.
int32_t second_of_day(std::chrono::local_time<std::chrono::milliseconds> now) {
  using namespace std::chrono;
  return static_cast<int32_t>(floor<seconds>(now - floor<days>(now)).count());
}

void DbRelease::operator()(Attachment* db) const noexcept {
  // Ownership is taken first, so the attachment is deleted here when there is no release function.
  // Exceptions are swallowed because one leaving a noexcept deleter would end the process.
  std::unique_ptr<Attachment> owned(db);
  if (!owned || !release) return;
  try {
    release(std::move(owned));
  } catch (...) {
  }
}

NotifyConnect service_connect(ZUDOZirove& service) {
  // The returned function and the leases it hands out refer to the service and its DbConnections,
  // so both must outlive them. Without a database the lease is empty, which callers have to test.
  return [&service](std::string_view tag) -> DbLease {
    DbConnections* db = service.db();
    if (db == nullptr) return DbLease(nullptr, DbRelease{});
    return DbLease(db->make_db1(tag).release(),
                   DbRelease{[db](std::unique_ptr<Attachment> a) { db->release(std::move(a)); }});
  };
}

// Lists the event codes a rule reacts to, each followed by a comma so that a four-digit search
// cannot match across two codes. Kind 0 with dir 1 gives "0002," at vor 1 and "0004," otherwise;
// kind 1 with dir 3 gives "0003,0005,". An unknown kind gives an empty list, in which no code is
// found.
std::string ntf_evn_list(int kind, int dir, int vor) {
  if (kind >= 8 && kind < kNtfEventKinds) return std::string(kFixedKinds[static_cast<size_t>(kind - 8)].code) + ",";
  if (kind < 0 || kind >= 8) return {};
  const std::string xx(kPassageKinds[static_cast<size_t>(kind)].group);
  const std::string e1 = xx + (kind == 1 ? "03," : "02,");
  const std::string e2 = xx + (kind == 1 ? "05," : "04,");
  if (dir == 3) return e1 + e2;
  if (dir == 1) return vor == 1 ? e1 : e2;
  return vor == 1 ? e2 : e1;
}

std::string_view ntf_event_text(int kind) {
  if (kind < 0 || kind >= kNtfEventKinds) return {};
  if (kind < 8) return kPassageKinds[static_cast<size_t>(kind)].text;
  return kFixedKinds[static_cast<size_t>(kind - 8)].text;
}

std::vector<ntf> load_ntf_rules(Attachment& db) {
  Transaction tr(db);
  // Zone groups: the controllers of one zone, each followed by ",".
  std::vector<std::string> groups;
  {
    Statement q(tr, "SELECT ob,kont FROM fb_gzn2 order by ob");
    std::string group;
    std::optional<int64_t> ob;
    for (q.execute(); q.fetch();) {
      const int64_t row_ob = q.get_int64(0);
      // The query's order by ob keeps a zone's rows together, so a changed ob means the previous
      // group is complete.
      if (ob && *ob != row_ob) {
        if (!group.empty()) groups.push_back(std::move(group));
        // A moved-from string has unspecified content, so it is emptied before reuse.
        group.clear();
      }
      ob = row_ob;
      group += q.get_text(1) + ",";
    }
    // The last zone has no following row to close it.
    if (!group.empty()) groups.push_back(std::move(group));
  }

  std::vector<ntf> rules;
  Statement q(tr,
              "SELECT a.dvs,a.evn,a.dir,b.name,b.vor,a.frm,a.mst,a.smstxt,a.emltxt,a.dly,a.rgm,a.grf,a.ozp "
              "FROM fb_ntf a LEFT JOIN fb_dvs b ON (b.id=a.dvs) WHERE a.rgm>0");
  for (q.execute(); q.fetch();) {
    ntf r;
    r.dvs = q.get_text(0);
    // ozp is the set of controllers whose waiting jobs this rule may remove: its own one, or with
    // the flag in column 12 the first zone group that contains it. A controller in no group keeps
    // just itself.
    r.ozp = r.dvs;
    if (q.get_int32(12) == 1) {
      for (const std::string& g : groups) {
        if (contains(g, r.dvs)) {
          r.ozp = g;
          break;
        }
      }
    }
    r.rgm = static_cast<uint8_t>(q.get_int32(10));
    r.graph = q.get_text(11);
    r.dvsname = q.get_text(3);
    r.vor = static_cast<uint8_t>(q.get_int32(4));
    r.evnid = static_cast<uint8_t>(q.get_int32(1));
    r.from = static_cast<uint8_t>(q.get_int32(5));
    r.master = q.get_text(6);
    r.smstext = q.get_text(7);
    r.mailtext = q.get_text(8);
    r.delay = q.get_int32(9);
    // The direction is not kept in the rule; it lives on only in this code list.
    r.evn = ntf_evn_list(r.evnid, q.get_int32(2), r.vor);
    rules.push_back(std::move(r));
  }
  tr.commit();
  return rules;
}

NotifyDeps notify_deps(ZUDOZirove& service, const DeviceCache& cache) {
  // The lookup captures the cache by reference, so the cache as well as the service must outlive
  // the result.
  return NotifyDeps{
      .jobs = service.NotifyJobs,
      .logs = service.logs(),
      .connect = service_connect(service),
      .cached_vor = [&cache](std::string_view dvs) -> std::optional<uint8_t> {
        const std::optional<TDvs> d = cache.find(dvs);
        if (!d) return std::nullopt;
        return d->vor;
      },
  };
}

void Notifications::ntf_update() {
  if (!deps_ || !deps_->connect) return;
  DbLease db = deps_->connect("UPDATENTF");
  if (!db) return;
  try {
    // The table is built completely before the lock is taken, so readers never wait for the
    // database, and a failed load leaves the old table in place.
    auto rules = std::make_shared<const std::vector<ntf>>(load_ntf_rules(*db));
    std::lock_guard lock(NotifyRulesLock);
    NotifyRules_ = std::move(rules);
  } catch (...) {
    deps_->logs.MainLog("[UPDATENTF] notification rules not reloaded, the previous ones stay: " +
                        failure_message(std::current_exception()));
  }
}

// Returns a shared pointer, so a caller can go through its table unlocked while ntf_update swaps
// in another.
Notifications::Table Notifications::table() const {
  std::lock_guard lock(NotifyRulesLock);
  return NotifyRules_;
}

bool Notifications::has_rules() const { return !table()->empty(); }

std::vector<ntf> Notifications::NotifyRules() const { return *table(); }

void Notifications::match_event(std::string_view eventframe, EventLayout layout, std::string_view dvs,
                                std::string_view eventcode) {
  if (!deps_) return;
  const Table rules = table();
  if (rules->empty()) return;
  // The event's orientation comes from the cache, not from the rule; an unknown device counts as
  // 1.
  const uint8_t vor = deps_->cached_vor ? deps_->cached_vor(dvs).value_or(1) : 1;
  const int32_t now_second = second_of_day(deps_->clock.now());
  // Once an exit has been withdrawn, no later rule notifies this event.
  bool cancelled = false;
  for (const ntf& rule : *rules) {
    if (rule.dvs != dvs || !contains(rule.evn, eventcode)) continue;
    // Must run before the push below: the new job has the same evnid and device and could
    // otherwise be removed itself. It also runs after a cancellation, so later rules still
    // withdraw their own waiting exits.
    if (rule.delay > 0 && apply_delay(rule, eventframe, layout, vor, now_second)) cancelled = true;
    if (cancelled) continue;
    NotifyJob job;
    job.kind = NotifyJob::Kind::rule;
    job.eventframe = std::string(eventframe);
    job.queued_second = now_second;
    job.dvsname = rule.dvsname;
    job.vor = rule.vor;
    job.from = rule.from;
    job.master = rule.master;
    job.smstext = rule.smstext;
    job.mailtext = rule.mailtext;
    job.rgm = rule.rgm;
    job.graph = rule.graph;
    job.fork = rule.fork;
    job.delay = rule.delay;
    job.evnid = rule.evnid;
    deps_->jobs.push_back(std::move(job));
  }
}

bool Notifications::apply_delay(const ntf& rule, std::string_view eventframe, EventLayout layout, uint8_t vor,
                                int32_t now_second) {
  // With Key8 the key is 16 characters from position 35 and the event byte is at 53; otherwise the
  // key is 6 characters from 41 and the byte is at 49.
  const bool key8 = layout == EventLayout::Key8;
  // Positions of the new event's layout apply to the pending jobs too.
  const auto key_of = [key8](std::string_view f) { return key8 ? frame_chars(f, 35, 16) : frame_chars(f, 41, 6); };
  const auto byte_of = [key8](std::string_view f) {
    return hexpair_to_byte(key8 ? frame_chars(f, 53, 2) : frame_chars(f, 49, 2));
  };
  // A candidate comes from a rule of the same kind, and the device at position 11 of its frame
  // belongs to this rule's ozp.
  const auto pending = [&rule](const NotifyJob& job) {
    return job.kind == NotifyJob::Kind::rule && job.evnid == rule.evnid &&
           contains(rule.ozp, frame_chars(job.eventframe, 11, 12));
  };

  if (rule.evnid > 7) {
    // The new job supersedes every pending one of its zone.
    deps_->jobs.remove_if(pending);
    // False lets match_event queue the new job in place of those removed.
    return false;
  }

  // An entry withdraws the pending exit of its own pair: bytes 02/04 or 03/05,
  // whose roles the orientation decides.
  const int evn = byte_of(eventframe);
  int exit_at_vor1 = 0;
  // An entry is byte 2 or 3 at orientation 1, and 4 or 5 at orientation 2. Any other byte,
  // including the negative result for unreadable digits, withdraws nothing.
  if ((vor == 1 && evn == 2) || (vor == 2 && evn == 4)) {
    exit_at_vor1 = 4;
  } else if ((vor == 1 && evn == 3) || (vor == 2 && evn == 5)) {
    exit_at_vor1 = 5;
  } else {
    return false;
  }
  // Each job is judged by its own orientation, as controllers of one zone may differ: after an
  // entry with byte 2 at vor 1, the exit sought is 4 in a job with vor 1 and 2 in one with vor 2.
  const int exit_at_vor2 = exit_at_vor1 == 4 ? 2 : 3;
  const std::string_view key = key_of(eventframe);
  bool cancelled = false;
  deps_->jobs.remove_if([&](const NotifyJob& job) {
    if (!pending(job)) return false;
    const int job_evn = byte_of(job.eventframe);
    const bool exit = (job.vor == 1 && job_evn == exit_at_vor1) || (job.vor == 2 && job_evn == exit_at_vor2);
    if (!exit || key_of(job.eventframe) != key) return false;
    // Only a job still inside its delay is withdrawn: queued at second 100 with a delay of 30, it
    // can be removed at 129 but stays at 130.
    if (job.queued_second + rule.delay <= now_second) return false;
    cancelled = true;
    return true;
  });
  return cancelled;
}

}  // namespace orvalis
