// A fake Dahua network library built from the service's own interface
// header. It plays any number of terminals at once, checks every record it is
// given byte for byte (sizes, listed fields, every other byte zero, texts
// ending in a zero inside their field) and keeps one line per call.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_dahua_control.h"
#include "terminals/dahua_sdk_abi.h"

namespace {

using namespace orvalis::dahua_abi;

// One planned failure, consumed by `scripted`. `times` counts down there; an entry that reaches 0
// stays in the list without matching again until FAKE_Reset empties it.
struct Script {
  std::string call;
  std::string key;
  int times;
  int32_t failcode;
  uint32_t last_error;
};

// What the entry points share, guarded by `mutex`. That mutex is not recursive, so `Check`,
// `open_session`, `scripted` and `service_records` take no lock themselves and rely on the calling
// entry point to hold it; locking inside them would deadlock.
struct State {
  std::mutex mutex;
  std::condition_variable released;
  std::vector<std::string> calls;
  std::vector<std::string> errors;
  std::vector<Script> scripts;
  std::set<int64_t> sessions;
  // Starts at 1 because a login returns 0 for failure, so 0 must not be handed out as a handle.
  int64_t next_handle = 1;
  int init_result = 1;
  bool initialised = false;
  bool hold = false;
  uint8_t attributes[DeviceAttributes::kSize] = {};
  int32_t time[6] = {2024, 3, 5, 7, 8, 9};
  void (*observer)(void*) = nullptr;
  void* observer_context = nullptr;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so concurrent first calls see one finished object.
State& state() {
  static State s;
  return s;
}

// Kept per thread and outside `mutex`: a failure must be read back with CLIENT_GetLastError on the
// thread that made the failing call. A later success does not reset it.
thread_local uint32_t last_error = 0;

// Lets the test look at its side before an access service call.
void observe() {
  void (*fn)(void*) = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(state().mutex);
    fn = state().observer;
    context = state().observer_context;
  }
  // Runs after the inner scope has released the lock, because the callback may call control
  // functions such as FAKE_Count, which take the same mutex. A call that has already copied `fn`
  // still runs it after FAKE_Observe replaces it, so `context` has to outlive calls in progress.
  if (fn) fn(context);
}

// Builds the value byte by byte, lowest byte first, so `p + off` needs no alignment. Bytes D4 00
// 00 00 give 212. The shifts are done unsigned so that a high top byte does not shift into a sign
// bit.
int32_t i32(const uint8_t* p, size_t off) {
  uint32_t u = 0;
  for (size_t i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[off + i]) << (8 * i);
  return static_cast<int32_t>(u);
}
// Reads a pointer stored as eight bytes, lowest first. The result points into the caller's memory,
// so it is valid only as long as the caller's record and buffers are.
uint8_t* address(const uint8_t* p, size_t off) {
  uint64_t u = 0;
  for (size_t i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[off + i]) << (8 * i);
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(u));
}

// Checks of one record; the caller holds the lock.
class Check {
 public:
  // `size` is the number of bytes `rest_zero` will read, so the caller's record must be at least
  // that long. `name` is kept as a bare pointer and must outlive the check; callers pass literals.
  Check(const char* name, const uint8_t* p, size_t size) : name_(name), p_(p), covered_(size, false) {
    if (!p) error("null record");
  }
  int32_t int_at(size_t off) {
    cover(off, 4);
    return i32(p_, off);
  }
  void expect(size_t off, int32_t value) {
    // With a null record nothing more is reported here, as the constructor has already logged it.
    if (p_ && int_at(off) != value) {
      error("at " + std::to_string(off) + " " + std::to_string(i32(p_, off)) + " instead of " +
            std::to_string(value));
    }
  }
  uint8_t* pointer_at(size_t off) {
    cover(off, 8);
    uint8_t* a = p_ ? address(p_, off) : nullptr;
    if (!a) error("null address at " + std::to_string(off));
    return a;
  }
  std::string text_at(size_t off, size_t width) {
    // Covers the whole field, not just the text, so that `rest_zero` does not report stray bytes a
    // second time.
    cover(off, width);
    if (!p_) return {};
    size_t n = 0;
    while (n < width && p_[off + n] != 0) ++n;
    // The terminator has to fit inside the field, so the longest text is `width - 1` bytes. With a
    // width of 8, "abc" needs zeros in bytes 3 to 7, while eight non-zero bytes are an error and
    // yield an empty text.
    if (n == width) {
      error("text at " + std::to_string(off) + " has no zero");
      return {};
    }
    for (size_t i = n; i < width; ++i) {
      if (p_[off + i] != 0) error("byte after the text at " + std::to_string(off + i));
    }
    return std::string(reinterpret_cast<const char*>(p_ + off), n);
  }
  void skip(size_t off, size_t width) { cover(off, width); }
  // Every byte not looked at must be zero.
  void rest_zero() {
    // Must come after the other reads of the record, since it judges by what they have marked as
    // covered. It stops at the first stray byte, so a badly filled record adds one line instead of
    // hundreds.
    if (!p_) return;
    for (size_t i = 0; i < covered_.size(); ++i) {
      if (!covered_[i] && p_[i] != 0) {
        error("byte " + std::to_string(i) + " is " + std::to_string(p_[i]));
        return;
      }
    }
  }

 private:
  void cover(size_t off, size_t width) {
    // The clamp protects only the coverage map. The reads themselves are not clamped, so offsets
    // must lie inside the record.
    for (size_t i = off; i < off + width && i < covered_.size(); ++i) covered_[i] = true;
  }
  void error(const std::string& what) { state().errors.push_back(std::string(name_) + ": " + what); }

  const char* name_;
  const uint8_t* p_;
  std::vector<bool> covered_;
};

// Records an unknown handle but does not stop the call: apart from CLIENT_Logout, callers ignore
// the result and carry on, so the call line is still written.
bool open_session(int64_t h) {
  if (state().sessions.count(h)) return true;
  state().errors.push_back("call with handle " + std::to_string(h) + " that is not logged in");
  return false;
}

// A scripted failure of `call` for `key`; the caller holds the lock.
const Script* scripted(const std::string& call, const std::string& key) {
  for (Script& s : state().scripts) {
    // The first live match in the order of FAKE_Fail wins. With one entry of 2 times and a second
    // of 1 for the same call and key, calls one and two use the first entry and call three the
    // second.
    if (s.times > 0 && s.call == call && (s.key.empty() || s.key == key)) {
      --s.times;
      last_error = s.last_error;
      // Points into the `scripts` vector, which FAKE_Fail may reallocate, so it must be used
      // before the lock is released.
      return &s;
    }
  }
  return nullptr;
}

// Minutes and seconds are padded to two digits, the rest is not: {2024, 3, 5, 7, 8, 9} becomes
// "2024.3.5 7:08:09".
std::string time_text(const int32_t* t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%d.%d %d:%.2d:%.2d", t[0], t[1], t[2], t[3], t[4], t[5]);
  return buf;
}

// A time record at `off` of `c`: six values of a real date.
void read_time(Check& c, size_t off, int32_t* t) {
  for (size_t i = 0; i < 6; ++i) t[i] = c.int_at(off + 4 * i);
}

// The access service records: the input's item and the output's failure
// code, which must be 0 before the call.
struct Service {
  uint8_t* item = nullptr;
  int32_t* failcode = nullptr;
};
// Checks both outer records and hands back the addresses found in them. Either may be null, which
// is logged but not fatal, so callers have to cope. `out_size` differs by service and must equal
// the size the caller wrote at offset 0 of the output.
Service service_records(const char* name, void* in, void* out, size_t out_size) {
  Service s;
  Check i(name, static_cast<uint8_t*>(in), ServiceIn::kSize);
  i.expect(0, ServiceIn::kSize);
  i.expect(ServiceIn::kCount, 1);
  s.item = i.pointer_at(ServiceIn::kItem);
  i.rest_zero();
  Check o(name, static_cast<uint8_t*>(out), out_size);
  o.expect(0, static_cast<int32_t>(out_size));
  o.expect(ServiceOut::kCount, 1);
  s.failcode = reinterpret_cast<int32_t*>(o.pointer_at(ServiceOut::kFailCode));
  o.rest_zero();
  if (s.failcode && *s.failcode != 0) {
    state().errors.push_back(std::string(name) + ": failure code " + std::to_string(*s.failcode) + " before the call");
  }
  return s;
}

int fail_service(const Script* f, int32_t* failcode) {
  // The address may be null, as `service_records` only logs that. The 0 returned is the failure
  // result of the access services.
  if (failcode) *failcode = f->failcode;
  return 0;
}

// 32-bit FNV-1a; the unsigned product wraps by design. It lets a test compare a photo by a short
// text instead of its bytes. For no bytes it returns the start value, 811C9DC5 in hex.
uint32_t fnv(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace

extern "C" {

int CLIENT_Init(void* callback, int64_t user_data) {
  std::lock_guard lock(state().mutex);
  state().calls.push_back("Init");
  if (callback || user_data) state().errors.push_back("Init with a callback or user data");
  // A scripted result of 0 leaves the library uninitialised, so a login after it is logged as
  // "Login before Init".
  state().initialised = state().init_result != 0;
  return state().init_result;
}

void CLIENT_Cleanup() {
  std::lock_guard lock(state().mutex);
  state().calls.push_back("Cleanup");
  // Open sessions are reported but not dropped, so FAKE_OpenSessions still counts them afterwards.
  if (!state().sessions.empty()) state().errors.push_back("Cleanup with sessions open");
  state().initialised = false;
}

uint32_t CLIENT_GetSDKVersion() { return 0x03050000; }

int64_t CLIENT_LoginWithHighLevelSecurity(void* in, void* out) {
  std::unique_lock lock(state().mutex);
  Check i("Login", static_cast<uint8_t*>(in), LoginIn::kSize);
  i.expect(0, LoginIn::kSize);
  const std::string ip = i.text_at(LoginIn::kIp, LoginIn::kIpWidth);
  const int32_t port = i.int_at(LoginIn::kPort);
  const std::string user = i.text_at(LoginIn::kUser, LoginIn::kUserWidth);
  const std::string password = i.text_at(LoginIn::kPassword, LoginIn::kPasswordWidth);
  i.rest_zero();
  Check o("Login out", static_cast<uint8_t*>(out), LoginOut::kSize);
  o.expect(0, LoginOut::kSize);
  o.rest_zero();
  if (!state().initialised) state().errors.push_back("Login before Init");
  const std::string key = ip + ":" + std::to_string(port);
  state().calls.push_back("Login " + key + " " + user + "/" + password);
  // The call line is already written, so a test can count the logins that are waiting. The wait
  // gives up the mutex, which lets other calls and FAKE_Hold proceed meanwhile.
  state().released.wait(lock, [] { return !state().hold; });
  // Looked up after the wait, so a failure scripted while the login was held still applies to it.
  // A failed login opens no session and uses up no handle.
  if (scripted("Login", key)) return 0;
  const int64_t h = state().next_handle++;
  state().sessions.insert(h);
  return h;
}

uint32_t CLIENT_GetLastError() { return last_error; }

int CLIENT_Logout(int64_t h) {
  std::lock_guard lock(state().mutex);
  state().calls.push_back("Logout " + std::to_string(h));
  if (open_session(h)) state().sessions.erase(h);
  return 1;
}

// These empty functions exist so that their names can be found in the library; calling one records
// nothing.
void CLIENT_StartFindUserInfo() {}
void CLIENT_DoFindUserInfo() {}
void CLIENT_StopFindUserInfo() {}
void CLIENT_StartFindCardInfo() {}
void CLIENT_DoFindCardInfo() {}
void CLIENT_StopFindCardInfo() {}
#ifndef FAKE_DAHUA_WITHOUT_LOGINEX2
// Building with FAKE_DAHUA_WITHOUT_LOGINEX2 gives a library without this symbol, so looking it up
// by name fails.
void CLIENT_LoginEx2() {}
#endif

int CLIENT_OperateAccessUserService(int64_t h, int32_t op, void* in, void* out, int32_t wait) {
  observe();
  std::lock_guard lock(state().mutex);
  open_session(h);
  const std::string head = " " + std::to_string(h) + " op=" + std::to_string(op) + " wait=" + std::to_string(wait);
  // `op` decides how `in` and `out` are laid out, so it has to be tested before either is read.
  // Any value other than clear and remove is taken as a user record.
  if (op == kAccessClear) {
    Check i("ClearAll in", static_cast<uint8_t*>(in), ClearAll::kSize);
    i.expect(0, ClearAll::kSize);
    Check o("ClearAll out", static_cast<uint8_t*>(out), ClearAll::kSize);
    o.expect(0, ClearAll::kSize);
    state().calls.push_back("ClearAll" + head);
    return scripted("ClearAll", "") ? 0 : 1;
  }
  if (op == kAccessRemove) {
    Check r("Remove", static_cast<uint8_t*>(in), RemoveIn::kSize);
    r.expect(0, RemoveIn::kSize);
    r.expect(RemoveIn::kCount, 1);
    const std::string id = r.text_at(RemoveIn::kIds, RemoveIn::kIdWidth);
    r.rest_zero();
    Check o("Remove out", static_cast<uint8_t*>(out), ServiceOut::kLongSize);
    o.expect(0, ServiceOut::kLongSize);
    o.expect(ServiceOut::kCount, 1);
    auto* failcode = reinterpret_cast<int32_t*>(o.pointer_at(ServiceOut::kFailCode));
    o.rest_zero();
    state().calls.push_back("Remove" + head + " id=" + id);
    if (const Script* f = scripted("Remove", id)) return fail_service(f, failcode);
    return 1;
  }
  const Service s = service_records("User", in, out, ServiceOut::kShortSize);
  Check u("User record", s.item, UserRecord::kSize);
  const std::string id = u.text_at(UserRecord::kId, UserRecord::kIdWidth);
  const std::string name = u.text_at(UserRecord::kName, UserRecord::kIdWidth);
  u.expect(UserRecord::kValue72, 200);
  u.expect(UserRecord::kValue172, 1);
  int32_t start[6] = {};
  int32_t end[6] = {};
  // `read_time` reads without a null check, so a missing item leaves both times at zero.
  if (s.item) {
    read_time(u, UserRecord::kStart, start);
    read_time(u, UserRecord::kEnd, end);
  }
  u.rest_zero();
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  if (start[0] != t.tm_year + 1900 || start[1] < 1 || start[1] > 12 || start[2] < 1 || start[2] > 31) {
    state().errors.push_back("User record: start " + time_text(start) + " is not today");
  }
  // "from+" is the difference of the years alone: a start in 2024 and an end in 2034 give
  // "from+10".
  state().calls.push_back("User" + head + " id=" + id + " name=" + name + " until=" + time_text(end) +
                          " from+" + std::to_string(end[0] - start[0]));
  if (const Script* f = scripted("User", id)) return fail_service(f, s.failcode);
  return 1;
}

int CLIENT_OperateAccessCardService(int64_t h, int32_t op, void* in, void* out, int32_t wait) {
  observe();
  std::lock_guard lock(state().mutex);
  open_session(h);
  const Service s = service_records("Card", in, out, ServiceOut::kLongSize);
  Check c("Card record", s.item, CardRecord::kSize);
  const std::string number = c.text_at(CardRecord::kNumber, CardRecord::kWidth);
  const std::string user = c.text_at(CardRecord::kUser, CardRecord::kWidth);
  c.rest_zero();
  state().calls.push_back("Card " + std::to_string(h) + " op=" + std::to_string(op) + " wait=" +
                          std::to_string(wait) + " number=" + number + " user=" + user);
  if (const Script* f = scripted("Card", user)) return fail_service(f, s.failcode);
  return 1;
}

int CLIENT_OperateAccessFaceService(int64_t h, int32_t op, void* in, void* out, int32_t wait) {
  observe();
  std::lock_guard lock(state().mutex);
  open_session(h);
  const Service s = service_records("Face", in, out, ServiceOut::kShortSize);
  Check f("Face record", s.item, FaceRecord::kSize);
  const std::string user = f.text_at(FaceRecord::kUser, FaceRecord::kUserWidth);
  f.expect(FaceRecord::kPhotoCount, 1);
  const int32_t length = f.int_at(FaceRecord::kLength);
  f.expect(FaceRecord::kLengthAgain, length);
  uint8_t* buffers[FaceRecord::kBufferCount] = {};
  // Each of the buffer addresses must be non-null, though only the first buffer's content is
  // hashed below.
  for (size_t i = 0; i < FaceRecord::kBufferCount; ++i) buffers[i] = f.pointer_at(FaceRecord::kBuffers + 8 * i);
  f.rest_zero();
  std::string photo = "none";
  // Checked before hashing, so that a wrong length cannot make `fnv` read past the buffer. The
  // call line then says "photo=none".
  if (length < 0 || static_cast<size_t>(length) > FaceRecord::kBufferSize) {
    state().errors.push_back("Face record: length " + std::to_string(length));
  } else if (buffers[0]) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%08X", length, fnv(buffers[0], static_cast<size_t>(length)));
    photo = buf;
  }
  state().calls.push_back("Face " + std::to_string(h) + " op=" + std::to_string(op) + " wait=" +
                          std::to_string(wait) + " user=" + user + " photo=" + photo);
  if (const Script* fail = scripted("Face", user)) return fail_service(fail, s.failcode);
  return 1;
}

int CLIENT_QueryDeviceTime(int64_t h, void* time, int32_t wait) {
  std::lock_guard lock(state().mutex);
  open_session(h);
  Check t("QueryTime", static_cast<uint8_t*>(time), TimeRecord::kSize);
  t.rest_zero();
  state().calls.push_back("QueryTime " + std::to_string(h) + " wait=" + std::to_string(wait));
  // Calls without a user or address look up the empty key, so only a script whose own key is ""
  // can make them fail. The caller's record is left untouched then.
  if (scripted("QueryTime", "")) return 0;
  std::memcpy(time, state().time, sizeof state().time);
  return 1;
}

int CLIENT_SetupDeviceTime(int64_t h, void* time) {
  std::lock_guard lock(state().mutex);
  open_session(h);
  Check c("SetupTime", static_cast<uint8_t*>(time), TimeRecord::kSize);
  int32_t t[6] = {};
  read_time(c, 0, t);
  std::tm tm{};
  // `tm` counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2.
  tm.tm_year = t[0] - 1900;
  tm.tm_mon = t[1] - 1;
  tm.tm_mday = t[2];
  tm.tm_hour = t[3];
  tm.tm_min = t[4];
  tm.tm_sec = t[5];
  // Lets mktime work out whether daylight saving applies; a fixed value could shift the result by
  // an hour, far beyond the 300 seconds allowed either way. The six values are read as local time.
  tm.tm_isdst = -1;
  const double off = std::difftime(std::mktime(&tm), std::time(nullptr));
  if (off < -300 || off > 300) state().errors.push_back("SetupTime: " + time_text(t) + " is not now");
  state().calls.push_back("SetupTime " + std::to_string(h));
  return scripted("SetupTime", "") ? 0 : 1;
}

int CLIENT_GetDevConfig(int64_t h, uint32_t command, int32_t channel, void* buffer, uint32_t size,
                        uint32_t* returned, int32_t wait) {
  std::lock_guard lock(state().mutex);
  open_session(h);
  Check b("DevConfig", static_cast<uint8_t*>(buffer), DeviceAttributes::kSize);
  b.expect(0, DeviceAttributes::kSize);
  b.rest_zero();
  if (!returned || *returned != 0) state().errors.push_back("DevConfig: returned not 0 before the call");
  state().calls.push_back("DevConfig " + std::to_string(h) + " cmd=" + std::to_string(command) +
                          " ch=" + std::to_string(channel) + " size=" + std::to_string(size) +
                          " wait=" + std::to_string(wait));
  if (scripted("DevConfig", "")) return 0;
  // The first four bytes hold the record's size, set by the caller, and are kept. The first four
  // bytes given to FAKE_SetDevice therefore never reach the service.
  std::memcpy(static_cast<uint8_t*>(buffer) + 4, state().attributes + 4, DeviceAttributes::kSize - 4);
  if (returned) *returned = DeviceAttributes::kSize;
  return 1;
}

int CLIENT_ControlDevice(int64_t h, int32_t type, void* parameter, int32_t wait) {
  std::lock_guard lock(state().mutex);
  open_session(h);
  if (parameter) state().errors.push_back("Control with a parameter");
  state().calls.push_back("Control " + std::to_string(h) + " type=" + std::to_string(type) +
                          " wait=" + std::to_string(wait));
  return scripted("Control", "") ? 0 : 1;
}

// Control entry points of the tests.

void FAKE_Reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
  s.errors.clear();
  s.scripts.clear();
  s.sessions.clear();
  s.init_result = 1;
  s.hold = false;
  s.next_handle = 1;
  s.observer = nullptr;
  s.observer_context = nullptr;
  std::memset(s.attributes, 0, sizeof s.attributes);
  // Held logins wake here but continue only once this lock is released, so they find the scripts
  // already cleared and take handles counted from 1 again.
  s.released.notify_all();
}

void FAKE_Observe(void (*fn)(void*), void* context) {
  std::lock_guard lock(state().mutex);
  state().observer = fn;
  state().observer_context = context;
}

void FAKE_SetInit(int result) {
  std::lock_guard lock(state().mutex);
  state().init_result = result;
}

void FAKE_Fail(const char* call, const char* key, int times, int32_t failcode, uint32_t error) {
  std::lock_guard lock(state().mutex);
  // Both texts are copied into strings, so the caller may free them afterwards, but neither may be
  // null.
  state().scripts.push_back({call, key, times, failcode, error});
}

void FAKE_Hold(int on) {
  std::lock_guard lock(state().mutex);
  state().hold = on != 0;
  state().released.notify_all();
}

int FAKE_Count(const char* prefix) {
  std::lock_guard lock(state().mutex);
  int n = 0;
  // `rfind` with position 0 tests only the start of the line. The prefix "User 1" also counts
  // "User 12 ..."; end it with a space to select one handle.
  for (const std::string& c : state().calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Returns the full length even when less was copied, so a call with a null buffer and size 0 tells
// how much room is needed. No terminating zero is written, and a short buffer can cut a line in
// the middle.
static size_t copy_lines(const std::vector<std::string>& lines, char* buffer, size_t size) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  if (buffer && size) std::memcpy(buffer, all.data(), std::min(size, all.size()));
  return all.size();
}

size_t FAKE_Calls(char* buffer, size_t size) {
  std::lock_guard lock(state().mutex);
  return copy_lines(state().calls, buffer, size);
}

size_t FAKE_Errors(char* buffer, size_t size) {
  std::lock_guard lock(state().mutex);
  return copy_lines(state().errors, buffer, size);
}

int FAKE_OpenSessions() {
  std::lock_guard lock(state().mutex);
  return static_cast<int>(state().sessions.size());
}

void FAKE_SetDevice(const uint8_t* attributes) {
  std::lock_guard lock(state().mutex);
  std::memcpy(state().attributes, attributes, DeviceAttributes::kSize);
}

void FAKE_SetTime(const int32_t* six) {
  std::lock_guard lock(state().mutex);
  std::memcpy(state().time, six, sizeof state().time);
}

}  // extern "C"
