/*
 * Carries out the tasks for Dahua terminals through the vendor library and reports each result
 * under the task's guid. Between jobs the family_ methods load and unload the library and answer
 * at once what needs no terminal: "initlib", unknown commands, and tasks that come while the
 * library is not loaded. The rest go to run(), which builds a task object for one job; this opens
 * the databases if the command reads them, logs in, makes the calls and sets the result. A full
 * sync passes its list of people through users, cards and photos in turn, reporting counters after
 * each item tried. All jobs share the one loaded library, which must stay loaded while a job runs.
 */
#include "terminals/dahua_worker.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "terminals/task_results.h"
#include "terminals/terminal_db.h"

namespace orvalis {
namespace {

using namespace dahua_abi;

constexpr std::string_view kNotSupported = "lib_error: command not supported";
constexpr std::string_view kFbMinQuery = "SELECT act FROM fb_min WHERE name='dahua'";
// Read from gbase, like the two other DAHUA_FACES queries below; the queries on the remaining
// tables go to cbase.
constexpr std::string_view kFacePhotoQuery = "SELECT face,act FROM DAHUA_FACES WHERE userid=:user AND act=1";
// fullsync passes the task's param3 for :mac. The id is later used as the card number, so a user
// with two cards comes back as two rows, next to each other because of the ordering.
constexpr std::string_view kSyncListQuery =
    "select a.id, b.userid from fb_key a left join fb_tdg b ON (a.guid=b.userid) where b.td in (SELECT c.ob FROM "
    "fb_odo2 c WHERE c.kont=:mac) AND a.flag3=0 AND b.flag1=a.dn order by b.userid, a.id";
constexpr std::string_view kSyncFacesQuery = "select userid from DAHUA_FACES where act=1";
constexpr std::string_view kSyncPhotoQuery = "SELECT face FROM DAHUA_FACES WHERE userid=:user AND act=1";
constexpr std::string_view kLogInsert =
    "INSERT INTO DAHUA_LOGS (TASK_ID,DTIME,OPERATION,RESULT,SN,UID) VALUES (:v1,CURRENT_TIMESTAMP,:v2,:v3,:v4,:v5)";

// Milliseconds, given to the library as the wait argument of a call. In a full sync one item can
// take two waits of kSyncWait plus the pause between them, since call_twice tries again.
constexpr int32_t kShortWait = 1000;
constexpr int32_t kTimeWait = 2000;
constexpr int32_t kClearWait = 9500;
constexpr int32_t kServiceWait = 5000;
constexpr int32_t kSyncWait = 10000;

// Values of the OPERATION column in DAHUA_LOGS. Rows already stored carry them, so a changed
// number would make old and new rows disagree.
constexpr int32_t kLogAddUser = 1000;
constexpr int32_t kLogAddCard = 1001;
constexpr int32_t kLogAddFace = 1002;

// The commands run() accepts; "initlib" is absent because family_answer deals with it before
// looking here. A name added without a branch of its own in single() would fall through to the
// addface upload at its end.
constexpr std::array<std::string_view, 10> kCommands = {"getdvsstatus", "restart",  "gettime", "settime",
                                                        "clearall",     "clearuser", "adduser", "addcard",
                                                        "addface",      "fullsync"};

// The card text of a decimal card number: upper-case hexadecimal, at least 8
// digits. Nothing when the text is not a number that fits 64 bits: such a
// card would be stored on the terminal under a number nobody holds.
std::optional<std::string> card_text(const std::string& decimal) {
  // The digit check comes first because strtoull itself accepts leading blanks and a sign: "-1"
  // would wrap to the largest 64-bit value instead of being refused.
  if (decimal.empty() || decimal.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(decimal.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0' || value > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  char buf[24];
  // 1234567 becomes "0012D687", and 4294967296 becomes the nine digits "100000000": the 8 is a
  // minimum, not a cut. At most 16 digits can come out, which fits both this buffer and the
  // 32-byte card field.
  std::snprintf(buf, sizeof buf, "%08llX", value);
  return std::string(buf);
}

// Unpacks the version as two 16-bit halves and the build as 16, 8 and 8 bits: 0x00030001 with
// 0x00120305 gives "3.1 build 18.3.5". The casts to unsigned keep a value with its top bit set
// from turning negative in the shifts.
std::string version_text(int32_t version, int32_t build) {
  const auto v = static_cast<uint32_t>(version);
  const auto b = static_cast<uint32_t>(build);
  return std::to_string(v >> 16) + "." + std::to_string(v & 0xFFFF) + " build " + std::to_string(b >> 16) + "." +
         std::to_string((b >> 8) & 0xFF) + "." + std::to_string(b & 0xFF);
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // localtime_r fills the caller's struct, where localtime would share one static buffer between
  // threads.
  localtime_r(&now, &t);
  return t;
}

// Start and end of a terminal user's validity: now until the last second of
// the year twenty years on.
void put_validity(DahuaRecord& user) {
  // tm counts years from 1900 and months from 0, hence the + 1900 and + 1. With tm_year 125 the
  // start lies in 2025 and the end is the last second of 2045.
  const std::tm t = local_now();
  user.put_time(UserRecord::kStart, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  user.put_time(UserRecord::kEnd, t.tm_year + 1900 + 20, 12, 31, 23, 59, 59);
}

// A user record ready but for its id. It is not made with sized(), because the id field begins at
// offset 0, where the size would go; card and face records are built plainly for the same reason.
DahuaRecord user_record() {
  DahuaRecord user(UserRecord::kSize);
  user.put_i32(UserRecord::kValue72, 200);
  user.put_i32(UserRecord::kValue172, 1);
  put_validity(user);
  return user;
}

// Writes the id as the name too. Both fields are rewritten to their full width, so a record used
// for one user after another keeps no tail of a longer earlier id.
void put_user_id(DahuaRecord& user, std::string_view id) {
  user.put_text(UserRecord::kId, UserRecord::kIdWidth, id);
  user.put_text(UserRecord::kName, UserRecord::kIdWidth, id);
}

// The records an access service call takes around its item, and the failure
// code the library writes back.
struct ServiceCall {
  DahuaRecord in = DahuaRecord::sized(ServiceIn::kSize);
  DahuaRecord out;
  int32_t failcode = 0;

  // Stores the addresses of the item's bytes and of failcode in the two records. The item must
  // therefore outlive this object, though its contents may change between calls, and the object
  // cannot be copied: a copy's output record would still point at the first one's failcode.
  ServiceCall(DahuaRecord& item, size_t out_size) : out(DahuaRecord::sized(out_size)) {
    in.put_i32(ServiceIn::kCount, 1);
    in.put_address(ServiceIn::kItem, item.data());
    out.put_i32(ServiceOut::kCount, 1);
    out.put_address(ServiceOut::kFailCode, &failcode);
  }
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  // The call with the failure code cleared first, so a failure that sets
  // none does not show the code of an earlier one.
  bool operator()(OperateAccessServiceFn fn, int64_t login, int32_t operation, int32_t wait) {
    failcode = 0;
    // A true result says only that the low byte of the library's answer was 1. On false the caller
    // looks at failcode first and at the library's last error when failcode stayed 0.
    return succeeded(fn(login, operation, in.data(), out.data(), wait));
  }
};

// One terminal session: logged in at construction, logged out exactly once.
class Session {
 public:
  Session(const DahuaSdk& sdk, const TerminalJob& job, TerminalLogs& logs) : sdk_(sdk), job_(job), logs_(logs) {
    DahuaRecord in = DahuaRecord::sized(LoginIn::kSize);
    in.put_text(LoginIn::kIp, LoginIn::kIpWidth, job.ip);
    in.put_i32(LoginIn::kPort, job.port);
    in.put_text(LoginIn::kUser, LoginIn::kUserWidth, job.user_login);
    in.put_text(LoginIn::kPassword, LoginIn::kPasswordWidth, job.user_password);
    DahuaRecord out = DahuaRecord::sized(LoginOut::kSize);
    // Handle 0 stands for a failed login. The object then exists without a session, close() does
    // nothing, and DahuaTask::login turns the 0 into the task's error.
    handle_ = sdk.LoginWithHighLevelSecurity(in.data(), out.data());
    if (job.fields.debuglog) {
      logs.todahualog("Login to " + job.ip + ":" + std::to_string(job.port) + "=" + std::to_string(handle_));
    }
  }
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int64_t handle() const { return handle_; }
  void close() {
    if (handle_ == 0) return;
    // The handle is zeroed before the logout, so the destructor running after an explicit close()
    // finds 0 and does not log out a second time.
    const int64_t h = std::exchange(handle_, 0);
    if (job_.fields.debuglog) logs_.todahualog("Logout " + std::to_string(h));
    sdk_.Logout(h);
  }

 private:
  const DahuaSdk& sdk_;
  const TerminalJob& job_;
  TerminalLogs& logs_;
  int64_t handle_ = 0;
};

// The fullsync counters.
struct SyncCounters {
  // Nine counters in three groups of three, with n opening both the users and the cards group.
  // Each later text begins with the earlier one, so a reader finds a counter at the same place in
  // every phase.
  uint64_t n = 0, users_added = 0, users_failed = 0, cards_added = 0, cards_failed = 0, faces_found = 0,
           faces_uploaded = 0, faces_failed = 0;
  std::string users() const { return hex_counters({n, users_added, users_failed}); }
  std::string cards() const { return users() + hex_counters({n, cards_added, cards_failed}); }
  std::string all() const { return cards() + hex_counters({faces_found, faces_uploaded, faces_failed}); }
};

struct SyncItem {
  std::string key;
  std::string uid;
  // Moves only forward, and each step needs the one before it: a user who could not be added gets
  // no card, and one whose card failed gets no photo.
  int state = 0;  // 0 new, 1 user added, 2 card added, 3 face to upload
};

class DahuaTask {
 public:
  DahuaTask(const DahuaSdk& sdk, const TerminalJob& job, const TerminalServices& services,
            const std::stop_token& stop)
      : sdk_(sdk), job_(job), services_(services), stop_(stop) {}

  void run() {
    services_.service_logs.ThreadLog("[TDahuaExecThread][" + std::to_string(::gettid()) + "]");
    const std::string& c = job_.command;
    if (!is_dahua_command(c)) return finish(kNotSupported);
    if (!sdk_.loaded()) return finish(dahua_load_failure(-1, {}));
    // The databases are opened before any login, so a failed connection ends the task without
    // having touched the terminal.
    if (c == "addface" || c == "fullsync") {
      if (!connect()) return;
    }
    try {
      if (c == "fullsync") return fullsync();
      single();
    } catch (const std::exception& e) {
      if (c == "fullsync") return finish(std::string("lib_error: Unknown error in fullsync ") + e.what());
      finish("lib_error: Unknown error in " + c);
    }
  }

 private:
  // Sets the task's result under its guid. A full sync calls it many times, with "process" and the
  // counters so far, before the last call with "ok" or an error.
  void finish(std::string_view result, std::string_view params = {}) {
    settaskresult(services_.Tasks, job_.guid, result, params);
  }
  void log(const std::string& text) {
    if (job_.fields.debuglog) services_.logs.todahualog(text);
  }
  // Reads the library's last error, so it has to run before another library call, the logout
  // included. The top bit is inverted on the way: 0x80000007 gives "lib_error: 7".
  std::string error_text() const { return "lib_error: " + std::to_string(sdk_.error_number()); }
  std::string failcode_text(int32_t failcode) const {
    if (failcode != 0) return "lib_error: FC" + dahua_failcode_name(failcode);
    return error_text();
  }
  // The reason of a fullsync line: the failure code's name, else the error number.
  std::string reason(int32_t failcode) const {
    if (failcode != 0) return dahua_failcode_name(failcode);
    return std::to_string(sdk_.error_number());
  }

  // Both private connections; false after completing the task when one
  // cannot be had.
  bool connect() {
    const TerminalFields& f = job_.fields;
    try {
      cbase_.emplace(f.databases, StepConnection::Database::cbase);
    } catch (const std::exception& e) {
      finish("lib_error: (" + f.db_name + ")" + e.what());
      return false;
    }
    try {
      gbase_.emplace(f.databases, StepConnection::Database::gbase);
    } catch (const std::exception& e) {
      finish("lib_error: (" + f.dbg_name + ")" + e.what());
      return false;
    }
    return true;
  }

  // Logs in; false after completing the task when that failed.
  bool login(std::string_view word) {
    session_.emplace(sdk_, job_, services_.logs);
    if (session_->handle() != 0) return true;
    finish("lib_error: " + std::string(word) + " not established (code:" + std::to_string(sdk_.error_number()) +
           ")");
    return false;
  }

  // Runs one command other than fullsync. What can be refused without the terminal, a missing or
  // oversized photo or a bad card number, is checked before the login. Every branch sets the
  // result first; the session is logged out afterwards, when the task object is destroyed.
  void single() {
    const std::string& c = job_.command;
    std::string photo;
    if (c == "addface") {
      Transaction tr(gbase_->db(), Transaction::Access::read_only);
      std::optional<std::string> face = first_face(tr, kFacePhotoQuery, job_.param3);
      if (!face) return finish("lib_error: face not found");
      // put_photo copies without a check of its own, so this limit must not exceed one buffer,
      // FaceRecord::kBufferSize.
      if (face->size() > kDahuaMaxPhoto) return finish("lib_error: face image is too large");
      photo = std::move(*face);
    }
    std::optional<std::string> card;
    if (c == "addcard") {
      card = card_text(job_.param4);
      if (!card) return finish("lib_error: invalid card number");
    }
    if (!login("Connection")) return;
    const int64_t h = session_->handle();

    if (c == "getdvsstatus") {
      DahuaRecord attr = DahuaRecord::sized(DeviceAttributes::kSize);
      uint32_t returned = 0;
      if (!succeeded(sdk_.GetDevConfig(h, kDevConfigDeviceAttributes, 0, attr.data(),
                                       static_cast<uint32_t>(attr.size()), &returned, kShortWait))) {
        return finish(error_text());
      }
      using D = DeviceAttributes;
      // Five lines: serial, model, two versions and a fixed "2". The serial is read from byte 100
      // and no further than 149, where the model begins, so a serial that fills its field does not
      // run on into the model.
      return finish("ok", attr.get_text(D::kSerial, D::kModel) + "\r\n" + attr.get_text(D::kModel, D::kSize) +
                              "\r\n" + version_text(attr.get_i32(D::kVersionA), attr.get_i32(D::kBuildA)) +
                              "\r\n" + version_text(attr.get_i32(D::kVersionB), attr.get_i32(D::kBuildB)) +
                              "\r\n2");
    }
    if (c == "restart") {
      if (!succeeded(sdk_.ControlDevice(h, kControlReboot, nullptr, kShortWait))) return finish(error_text());
      return finish("ok");
    }
    if (c == "gettime") {
      // A plain record, not a sized one: a time record begins with the year, not with its size.
      DahuaRecord t(TimeRecord::kSize);
      if (!succeeded(sdk_.QueryDeviceTime(h, t.data(), kTimeWait))) return finish(error_text());
      char buf[64];
      // The record holds year, month, day, hour, minute, second at offsets 0 to 20, and the text
      // puts the day first: 2025, 3, 4, 9, 5, 7 becomes "04.03.2025 09:05:07".
      std::snprintf(buf, sizeof buf, "%.2d.%.2d.%.4d %.2d:%.2d:%.2d", t.get_i32(8), t.get_i32(4), t.get_i32(0),
                    t.get_i32(12), t.get_i32(16), t.get_i32(20));
      return finish("ok", buf);
    }
    if (c == "settime") {
      // Taken after the login, so the time spent connecting does not make the clock value stale.
      DahuaRecord t = dahua_local_time_record();
      if (!succeeded(sdk_.SetupDeviceTime(h, t.data()))) return finish(error_text());
      return finish("ok");
    }
    if (c == "clearall") {
      // This operation has no failure code to write back, so a failure is reported by the
      // library's error number alone.
      DahuaRecord in = DahuaRecord::sized(ClearAll::kSize);
      DahuaRecord out = DahuaRecord::sized(ClearAll::kSize);
      if (!succeeded(sdk_.OperateAccessUserService(h, kAccessClear, in.data(), out.data(), kClearWait))) {
        return finish(error_text());
      }
      return finish("ok");
    }
    if (c == "clearuser") {
      // The removal record is itself the service's input and holds the ids inside it, so no
      // ServiceCall is wrapped around it. One of its 100 places ((3208 - 8) / 32) is used.
      DahuaRecord remove = DahuaRecord::sized(RemoveIn::kSize);
      remove.put_i32(RemoveIn::kCount, 1);
      remove.put_text(RemoveIn::kIds, RemoveIn::kIdWidth, job_.param3);
      DahuaRecord out = DahuaRecord::sized(ServiceOut::kLongSize);
      int32_t failcode = 0;
      out.put_i32(ServiceOut::kCount, 1);
      out.put_address(ServiceOut::kFailCode, &failcode);
      if (!succeeded(sdk_.OperateAccessUserService(h, kAccessRemove, remove.data(), out.data(), kServiceWait))) {
        return finish(failcode_text(failcode));
      }
      return finish("ok");
    }
    if (c == "adduser") {
      DahuaRecord user = user_record();
      put_user_id(user, job_.param3);
      ServiceCall call(user, ServiceOut::kShortSize);
      if (!call(sdk_.OperateAccessUserService, h, kAccessInsert, kServiceWait)) {
        return finish(failcode_text(call.failcode));
      }
      return finish("ok");
    }
    if (c == "addcard") {
      DahuaRecord record(CardRecord::kSize);
      record.put_text(CardRecord::kNumber, CardRecord::kWidth, *card);
      record.put_text(CardRecord::kUser, CardRecord::kWidth, job_.param3);
      ServiceCall call(record, ServiceOut::kLongSize);
      if (!call(sdk_.OperateAccessCardService, h, kAccessInsert, kServiceWait)) {
        return finish(failcode_text(call.failcode));
      }
      return finish("ok");
    }
    // addface
    std::vector<uint8_t> buffers(FaceRecord::kBufferCount * FaceRecord::kBufferSize, 0);
    DahuaRecord face = face_record(buffers);
    put_photo(face, buffers, job_.param3, photo);
    ServiceCall call(face, ServiceOut::kShortSize);
    if (!call(sdk_.OperateAccessFaceService, h, kFaceInsert, kServiceWait)) {
      return finish(failcode_text(call.failcode));
    }
    finish("ok");
  }

  // The record keeps the addresses of five slices of `buffers`, 102400 bytes each. The vector must
  // outlive the record and must not be resized while the record is in use.
  static DahuaRecord face_record(std::vector<uint8_t>& buffers) {
    DahuaRecord face(FaceRecord::kSize);
    face.put_i32(FaceRecord::kPhotoCount, 1);
    for (size_t i = 0; i < FaceRecord::kBufferCount; ++i) {
      face.put_address(FaceRecord::kBuffers + 8 * i, buffers.data() + i * FaceRecord::kBufferSize);
    }
    return face;
  }
  // `photo` is at most one buffer long.
  static void put_photo(DahuaRecord& face, std::vector<uint8_t>& buffers, std::string_view user,
                        const std::string& photo) {
    face.put_text(FaceRecord::kUser, FaceRecord::kUserWidth, user);
    // The photo goes into the first buffer, matching the photo count of 1. When the buffers are
    // used again, bytes of a longer earlier photo may remain behind it; the two length fields
    // below mark where the new one ends.
    std::copy(photo.begin(), photo.end(), buffers.begin());
    face.put_i32(FaceRecord::kLength, static_cast<int32_t>(photo.size()));
    face.put_i32(FaceRecord::kLengthAgain, static_cast<int32_t>(photo.size()));
  }

  // One DAHUA_LOGS row, committed on its own. A row that cannot be written
  // does not stop the run, but is named in system.log.
  void log_row(int32_t operation, bool ok, const std::string& uid) {
    char* end = nullptr;
    errno = 0;
    long long number = std::strtoll(uid.c_str(), &end, 10);
    // A uid that is not wholly a number in range is logged as 0: "17" is stored as 17, "17a" as 0.
    if (uid.empty() || *end != '\0' || errno == ERANGE) number = 0;
    try {
      cbase_->db().autocommit(kLogInsert, {{"v1", job_.guid},
                                           {"v2", operation},
                                           {"v3", static_cast<int32_t>(ok ? 1 : 0)},
                                           {"v4", job_.terminal_sn},
                                           {"v5", static_cast<int64_t>(number)}});
    } catch (const std::exception& e) {
      services_.service_logs.MainLog(std::string("DB ERROR: [TDahuaExecThread] DAHUA_LOGS ") + e.what());
    }
  }

  // The count, the DAHUA_LOGS row and the progress of one tried item.
  void tally(bool ok, int32_t operation, const std::string& uid, uint64_t& added, uint64_t& failed,
             const SyncCounters& n, std::string (SyncCounters::*groups)() const) {
    // `added` and `failed` must be members of the same `n`: the increment made here through them
    // is what the progress text below picks up. With three items and the first user added, that
    // text carries 3, 1, 0.
    ++(ok ? added : failed);
    log_row(operation, ok, uid);
    finish("process", (n.*groups)());
  }

  // One call and, when it fails, one more after a pause; `first_failure`
  // is logged between them.
  bool call_twice(ServiceCall& call, OperateAccessServiceFn fn, int32_t operation, const std::string& first_failure) {
    const int64_t h = session_->handle();
    // Each try clears the failure code, so after a double failure the caller sees the code of the
    // second try.
    if (call(fn, h, operation, kSyncWait)) return true;
    std::this_thread::sleep_for(kDahuaRetryPause);
    log(first_failure);
    return call(fn, h, operation, kSyncWait);
  }

  // Passes the whole list through users, then cards, then photos, each item's state deciding
  // whether the next phase takes it. Failed items are counted and passed over, and do not end the
  // run. A stop request is looked at after an item, once its row and counters are written.
  void fullsync() {
    const std::string p = "(" + job_.ip + ":" + std::to_string(job_.port) + ")";
    log("========================== fullsync for " + job_.param3 + " ==========================");
    std::vector<SyncItem> items;
    for (SyncPerson& person : read_sync_persons(cbase_->db(), kSyncListQuery, job_.param3)) {
      // Rows without a user are dropped before counting, so n covers just the items that are
      // tried.
      if (person.uid.empty()) continue;
      items.push_back({.key = std::move(person.key), .uid = std::move(person.uid)});
    }
    SyncCounters n{.n = items.size()};
    log(p + " users count for fullsync: " + std::to_string(items.size()));
    // The zeros stand for counters not yet reached, four digits each: 8 here for the rest of the
    // users group, 36 for all nine, 12 further down for the photo group.
    finish("process", hex_counters({n.n}) + "00000000");
    if (items.empty()) return finish("ok", std::string(36, '0'));

    if (!login("connection")) {
      log(p + " fullsync error " + std::to_string(sdk_.error_number()));
      return;
    }

    {  // users
      // One record and one call serve the whole phase; put_user_id changes the bytes in place, and
      // the call keeps pointing at them.
      DahuaRecord user = user_record();
      ServiceCall call(user, ServiceOut::kShortSize);
      for (size_t k = 0; k < items.size(); ++k) {
        SyncItem& item = items[k];
        const std::string line = p + "[" + std::to_string(k) + "] add user " + item.uid;
        put_user_id(user, item.uid);
        const bool added = call_twice(call, sdk_.OperateAccessUserService, kAccessInsert, line + " failed - REPEAT");
        if (added) item.state = 1;
        tally(added, kLogAddUser, item.uid, n.users_added, n.users_failed, n, &SyncCounters::users);
        log(added ? line + " successfully" : line + " FAILED: " + reason(call.failcode));
        if (stop_.stop_requested()) return finish("lib_error: Server terminated");
      }
      if (stop_.stop_requested()) return finish("lib_error: Server terminated");
    }

    {  // cards
      DahuaRecord card(CardRecord::kSize);
      ServiceCall call(card, ServiceOut::kLongSize);
      for (size_t k = 0; k < items.size(); ++k) {
        SyncItem& item = items[k];
        const std::optional<std::string> number = item.state == 1 ? card_text(item.key) : std::nullopt;
        if (item.state != 1) {
          // The card of a user who was not added counts as failed without a call and without a
          // DAHUA_LOGS row. An unusable card number also makes no call, but does get its row
          // through tally.
          ++n.cards_failed;
          finish("process", n.cards());
        } else {
          const std::string line =
              p + "[" + std::to_string(k) + "] add card " + item.key + " for user " + item.uid;
          bool added = false;
          if (number) {
            card.put_text(CardRecord::kNumber, CardRecord::kWidth, *number);
            card.put_text(CardRecord::kUser, CardRecord::kWidth, item.uid);
            added = call_twice(call, sdk_.OperateAccessCardService, kAccessInsert, line + " failed - REPEAT");
          }
          if (added) item.state = 2;
          tally(added, kLogAddCard, item.uid, n.cards_added, n.cards_failed, n, &SyncCounters::cards);
          if (added) {
            log(line + " successfully");
          } else {
            log(line + " FAILED: " + (number ? reason(call.failcode) : std::string("invalid card number")));
          }
        }
        if (stop_.stop_requested()) return finish("lib_error: Server terminated");
      }
      if (stop_.stop_requested()) return finish("lib_error: Server terminated");
    }

    {  // which users have a photo
      // This read ends with its block, and each photo is later fetched in a short transaction of
      // its own, so none stays open during an upload.
      Transaction tr(gbase_->db(), Transaction::Access::read_only);
      Statement q(tr, kSyncFacesQuery);
      for (q.execute(); q.fetch();) {
        const std::string uid = q.get_text(0);
        for (SyncItem& item : items) {
          if (item.uid != uid) continue;
          ++n.faces_found;
          if (item.state == 2) item.state = 3;
          // Stops at the first item with this uid, so a user listed with two cards has the photo
          // uploaded at most once.
          break;
        }
      }
    }

    if (n.faces_found == 0) {
      finish("process", n.cards() + "000000000000");
    } else {
      std::vector<uint8_t> buffers(FaceRecord::kBufferCount * FaceRecord::kBufferSize, 0);
      DahuaRecord face = face_record(buffers);
      ServiceCall call(face, ServiceOut::kShortSize);
      for (size_t k = 0; k < items.size(); ++k) {
        const SyncItem& item = items[k];
        if (item.state == 3) {
          const std::string line = p + "[" + std::to_string(k) + "] ";
          log(line + "load photo for user " + item.uid + " from DB");
          std::string photo;
          {
            Transaction tr(gbase_->db(), Transaction::Access::read_only);
            // The photo may have gone or been switched off since the list was read; it then comes
            // back empty and is tallied as failed.
            photo = first_face(tr, kSyncPhotoQuery, item.uid).value_or(std::string());
          }
          log(line + "photo for user " + item.uid + " size=" + std::to_string(photo.size()));
          const std::string upload = line + "upload photo for user " + item.uid;
          if (photo.empty() || photo.size() > kDahuaMaxPhoto) {
            // Nothing is sent for a photo the terminal cannot hold.
            tally(false, kLogAddFace, item.uid, n.faces_uploaded, n.faces_failed, n, &SyncCounters::all);
          } else {
            put_photo(face, buffers, item.uid, photo);
            const bool uploaded =
                call_twice(call, sdk_.OperateAccessFaceService, kFaceInsert, upload + " failed - REPEAT");
            tally(uploaded, kLogAddFace, item.uid, n.faces_uploaded, n.faces_failed, n, &SyncCounters::all);
            log(uploaded ? upload + " successfully" : upload + " FAILED: " + reason(call.failcode));
          }
        }
        if (stop_.stop_requested()) return finish("lib_error: server terminated");
      }
    }

    // "ok" means the run reached its end, not that every item succeeded; the failed counters tell
    // that.
    finish("ok", n.all());
    log(p + " fullsync finished");
    // The result is already set at this point, so a slow logout does not delay it.
    session_->close();
  }

  const DahuaSdk& sdk_;
  const TerminalJob& job_;
  const TerminalServices& services_;
  const std::stop_token& stop_;
  // Declared before the session: the terminal is left before the databases.
  std::optional<StepConnection> cbase_;
  std::optional<StepConnection> gbase_;
  std::optional<Session> session_;
};

}  // namespace

bool is_dahua_command(std::string_view command) {
  for (const std::string_view c : kCommands) {
    if (c == command) return true;
  }
  return false;
}

DahuaWorker::DahuaWorker(std::filesystem::path program_folder, Clock now)
    : program_folder_(std::move(program_folder)), now_(std::move(now)) {}

// A fresh task object for each job: its database connections and terminal session end with this
// call, even when it leaves by an error.
void DahuaWorker::run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) {
  DahuaTask(sdk_, job, services, stop).run();
}

// Puts the loading state back to "never tried", then reads the setting: automatic loading is on
// only when the row exists and its act is 1, not null.
void DahuaWorker::family_start(const TerminalServices&, const TerminalFields& fields) {
  auto_load_ = false;
  last_load_ = -1;
  auto_attempted_ = false;
  try {
    StepConnection cbase(fields.databases, StepConnection::Database::cbase);
    Transaction tr(cbase.db(), Transaction::Access::read_only);
    Statement q(tr, kFbMinQuery);
    q.execute();
    auto_load_ = q.fetch() && !q.is_null(0) && q.get_int32(0) == 1;
  } catch (const std::exception&) {
    // Without the setting the library is loaded only by "initlib".
  }
}

// Returns true when it has set the task's result itself, and false when the command is known and
// the library loaded, so that the job still has to be run.
bool DahuaWorker::family_answer(const TerminalJob& job, const TerminalServices& services) {
  if (job.command == "initlib") {
    if (!sdk_.loaded()) {
      const int code = sdk_.load(program_folder_);
      if (code != kDahuaLoaded) {
        // Kept so that later commands, refused while the library is not loaded, name this failure.
        last_load_ = code;
        settaskresult(services.Tasks, job.guid, dahua_load_failure(code, sdk_.file()), "");
        return true;
      }
      auto_load_ = true;
    }
    settaskresult(services.Tasks, job.guid, "ok", "");
    return true;
  }
  if (!is_dahua_command(job.command)) {
    settaskresult(services.Tasks, job.guid, kNotSupported, "");
    return true;
  }
  if (!sdk_.loaded()) {
    settaskresult(services.Tasks, job.guid, dahua_load_failure(last_load_, sdk_.file()), "");
    return true;
  }
  return false;
}

void DahuaWorker::family_idle(const TerminalServices& services, const TerminalFields& fields) {
  if (!auto_load_ || sdk_.loaded()) return;
  const auto now = now_();
  // The first try is made at once; after a failure the next waits out kDahuaAutoLoadPeriod,
  // counted from when the previous try began. Without this, every idle call would try to load a
  // missing library again.
  if (auto_attempted_ && now - last_auto_ < kDahuaAutoLoadPeriod) return;
  auto_attempted_ = true;
  last_auto_ = now;
  last_load_ = sdk_.load(program_folder_);
  if (fields.debuglog) services.logs.todahualog("SDKINIT=" + std::to_string(last_load_));
}

// The entry points are invalid after this, so no job may still be running.
void DahuaWorker::family_end(const TerminalServices&) { sdk_.unload(); }

}  // namespace orvalis
