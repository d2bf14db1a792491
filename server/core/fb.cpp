#include "core/fb.h"

#include <dlfcn.h>
#include <firebird/Interface.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/ansi.h"
#include "core/helpers.h"

namespace orvalis {

using Firebird::IAttachment;
using Firebird::IBlob;
using Firebird::IMessageMetadata;
using Firebird::IMetadataBuilder;
using Firebird::IResultSet;
using Firebird::IService;
using Firebird::IStatement;
using Firebird::IStatus;
using Firebird::ITransaction;
using Firebird::IXpbBuilder;
using Firebird::ThrowStatusWrapper;

namespace {

constexpr unsigned kDialect = 3;
constexpr unsigned kCharsetNone = 0;
constexpr unsigned kCharsetUtf8 = 4;
constexpr unsigned kUtf8MaxBytes = 4;
// A bare file path must reach the database server, which other programs of the
// installation share, and never open the file in an embedded engine.
constexpr const char* kProviders = "Providers=Remote,Loopback";
constexpr unsigned kMaxSegment = 65535;
// The longest VARCHAR the server has, in bytes: the most that a parameter of a
// type other than text could take as text.
constexpr unsigned kMaxVarcharBytes = 32765;
// Dates count days from the start of the Modified Julian Day; times count
// units of 100 microseconds from midnight.
constexpr std::chrono::local_days kDateEpoch{std::chrono::year{1858} / 11 / 17};
constexpr int64_t kMicrosPerTimeUnit = 100;

// ---- errors ----

std::mutex hook_mutex;
std::shared_ptr<const DbErrorHook> hook;

void report(const DbError& e) {
  std::shared_ptr<const DbErrorHook> h;
  {
    std::lock_guard lock(hook_mutex);
    h = hook;
  }
  if (!h || !*h) return;
  try {
    (*h)(e);
  } catch (...) {
    // The hook only records; a failing record must not hide the error itself.
  }
}

std::mutex monitor_mutex;
std::shared_ptr<const DbMonitor> monitor;

void report_transaction(std::string_view event) noexcept {
  std::shared_ptr<const DbMonitor> m;
  {
    std::lock_guard lock(monitor_mutex);
    m = monitor;
  }
  if (!m || !*m) return;
  try {
    (*m)(event);
  } catch (...) {
  }
}

[[noreturn]] void throw_db_error(int64_t code, const std::string& message) {
  DbError e(code, message);
  report(e);
  throw e;
}

DbError status_error(const FbClient& client, IStatus* status) {
  const intptr_t* v = status->getErrors();
  const int64_t code = v[0] == isc_arg_gds ? v[1] : 0;
  std::array<char, 4096> text{};
  client.util()->formatStatus(text.data(), static_cast<unsigned>(text.size() - 1), status);
  // Parts of a message can come in the server's own code page.
  return DbError(code, utf8_or_cp1251(text.data()));
}

[[noreturn]] void throw_status(const FbClient& client, IStatus* status) {
  const DbError e = status_error(client, status);
  throw_db_error(e.code(), e.what());
}

// One status per call: a status must not be shared between threads.
class Status {
 public:
  explicit Status(const FbClient& client) : raw_(client.master()->getStatus()), wrapper_(raw_) {}
  ~Status() { raw_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  ThrowStatusWrapper* get() { return &wrapper_; }

 private:
  IStatus* raw_;
  ThrowStatusWrapper wrapper_;
};

// Runs `f` with a status and turns a failure into DbError.
template <class F>
auto call(const FbClient& client, F&& f) {
  Status st(client);
  try {
    return f(st.get());
  } catch (const Firebird::FbException& e) {
    throw_status(client, e.getStatus());
  }
}

// Cleanup: failures are dropped, the object is let go anyway.
template <class F>
void call_quietly(const FbClient& client, F&& f) noexcept {
  Status st(client);
  try {
    f(st.get());
  } catch (...) {
  }
}

struct Releaser {
  template <class T>
  void operator()(T* p) const {
    p->release();
  }
};
template <class T>
using Ref = std::unique_ptr<T, Releaser>;

struct Disposer {
  template <class T>
  void operator()(T* p) const {
    p->dispose();
  }
};

[[noreturn]] void misuse(const std::string& what) { throw std::logic_error(what); }

// ---- parameter blocks ----

using Bytes = std::vector<unsigned char>;

Bytes build_xpb(const FbClient& client, unsigned kind,
                const std::function<void(IXpbBuilder*, ThrowStatusWrapper*)>& fill) {
  return call(client, [&](ThrowStatusWrapper* st) {
    std::unique_ptr<IXpbBuilder, Disposer> b(client.util()->getXpbBuilder(st, kind, nullptr, 0));
    fill(b.get(), st);
    const unsigned char* p = b->getBuffer(st);
    return Bytes(p, p + b->getBufferLength(st));
  });
}

Bytes connect_dpb(const FbClient& client, const std::string& user, const std::string& password,
                  bool create, std::chrono::seconds connect_timeout = {}) {
  return build_xpb(client, IXpbBuilder::DPB, [&](IXpbBuilder* b, ThrowStatusWrapper* st) {
    b->insertString(st, isc_dpb_user_name, user.c_str());
    b->insertString(st, isc_dpb_password, password.c_str());
    b->insertString(st, isc_dpb_lc_ctype, "UTF8");
    b->insertInt(st, isc_dpb_sql_dialect, kDialect);
    b->insertString(st, isc_dpb_config, kProviders);
    if (connect_timeout.count() > 0) {
      b->insertInt(st, isc_dpb_connect_timeout, static_cast<int>(connect_timeout.count()));
    }
    if (create) {
      b->insertInt(st, isc_dpb_page_size, 16384);
      b->insertString(st, isc_dpb_set_db_charset, "WIN1251");
    }
  });
}

// ---- values ----

// Text as a WIN1251 column can hold it.
std::string representable(std::string_view utf8) { return cp1251_to_utf8(utf8_to_cp1251(utf8)); }

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

int64_t pow10(int n) {
  int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// A scaled integer to a whole number, half away from zero.
int64_t unscale(int64_t v, int scale) {
  if (scale >= 0) return v * pow10(scale);
  const int64_t d = pow10(-scale);
  const int64_t q = v / d;
  const int64_t r = v % d;
  if (2 * (r < 0 ? -r : r) >= d) return v < 0 ? q - 1 : q + 1;
  return q;
}

std::string scaled_text(int64_t v, int scale) {
  if (scale >= 0) return std::to_string(v * pow10(scale));
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = std::to_string(mag);
  const size_t places = static_cast<size_t>(-scale);
  if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
  digits.insert(digits.size() - places, 1, '.');
  return v < 0 ? "-" + digits : digits;
}

std::string double_text(double v) {
  std::array<char, 32> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), r.ptr);
}

DbTimestamp decode_timestamp(ISC_DATE date, ISC_TIME time) {
  return DbTimestamp(kDateEpoch + std::chrono::days(date)) +
         std::chrono::microseconds(static_cast<int64_t>(time) * kMicrosPerTimeUnit);
}

ISC_TIMESTAMP encode_timestamp(DbTimestamp ts) {
  const auto day = std::chrono::floor<std::chrono::days>(ts);
  ISC_TIMESTAMP r;
  r.timestamp_date = static_cast<ISC_DATE>((day - kDateEpoch).count());
  r.timestamp_time = static_cast<ISC_TIME>((ts - day).count() / kMicrosPerTimeUnit);
  return r;
}

std::string date_text(std::chrono::local_days day) {
  const DbDate d(day);
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf.data();
}

std::string time_text(ISC_TIME t) {
  const unsigned s = t / 10000;
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  return buf.data();
}

// The first `chars` code points of UTF-8 text.
std::string_view first_chars(std::string_view s, size_t chars) {
  size_t i = 0;
  while (i < s.size() && chars > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return s.substr(0, i);
}

}  // namespace

// ---- errors, hook ----

DbError::DbError(int64_t code, const std::string& message) : std::runtime_error(message), code_(code) {}

bool is_connection_lost(int64_t code) {
  switch (code) {
    case isc_network_error:        // unable to complete network request
    case isc_net_read_err:         // error reading data from the connection
    case isc_net_write_err:        // error writing data to the connection
    case isc_conn_lost:            // connection lost to pipe server
    case isc_lost_db_connection:   // connection lost to database
    case isc_att_shutdown:         // connection shutdown (killed, or server going down)
    case isc_shutdown:             // database shut down
    case isc_net_server_shutdown:  // server is shut down
      return true;
    default:
      return false;
  }
}

bool is_update_conflict(int64_t code) {
  return code == isc_deadlock || code == isc_update_conflict || code == isc_lock_conflict;
}

void set_db_error_hook(DbErrorHook h) {
  auto p = h ? std::make_shared<const DbErrorHook>(std::move(h)) : nullptr;
  std::lock_guard lock(hook_mutex);
  hook = std::move(p);
}

void set_db_monitor(DbMonitor m) {
  auto p = m ? std::make_shared<const DbMonitor>(std::move(m)) : nullptr;
  std::lock_guard lock(monitor_mutex);
  monitor = std::move(p);
}

// ---- named parameters ----

PositionalSql to_positional(std::string_view sql) {
  auto name_start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto name_char = [&](char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '$'; };
  PositionalSql out;
  out.sql.reserve(sql.size());
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    size_t end = i;  // end of a stretch copied as it is
    if (c == '\'' || c == '"') {
      end = i + 1;
      while (end < n) {
        if (sql[end] != c) {
          ++end;
        } else if (end + 1 < n && sql[end + 1] == c) {
          end += 2;  // doubled quote inside
        } else {
          ++end;
          break;
        }
      }
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      end = sql.find('\n', i);
      end = end == std::string_view::npos ? n : end + 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? n : end + 2;
    } else if (c == '?') {
      out.params.emplace_back();
    } else if (c == ':' && i + 1 < n && name_start(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && name_char(sql[j])) ++j;
      out.params.emplace_back(sql.substr(i + 1, j - i - 1));
      out.sql += '?';
      i = j;
      continue;
    }
    if (end == i) end = i + 1;
    out.sql.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

// ---- client library ----

namespace {

constexpr const char* kBrokenText = "the connection to the database server is broken";

// Cancels what runs on `att`; a failure means there was nothing left to cancel.
void cancel_operation(const FbClient& client, IAttachment* att, int how) noexcept {
  Status st(client);
  try {
    att->cancelOperation(st.get(), how);
  } catch (...) {
  }
}

}  // namespace

// The calls in flight on the connections of one client, and the watchdog
// thread that cancels those that outrun their connection's limits. The
// watchdog (and cut()) act on a connection only while one of its calls is
// registered here, and a call is let out only when no cancel of it is under
// way, so nothing acts on a connection that is gone.
class FbClient::CallWatch {
 public:
  explicit CallWatch(const FbClient& client) : client_(client) {}

  // A call on `a`, a connection of `owner` with `limits`, begins.
  uint64_t enter(const void* owner, IAttachment* a, const CallLimits& limits) {
    std::lock_guard lock(mutex_);
    Call c{.owner = owner, .att = a};
    if (limits.deadline.count() > 0) {
      c.raise_at = Clock::now() + limits.deadline;
      c.abort_at = c.raise_at + limits.grace;
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
    const uint64_t id = ++next_id_;
    calls_.emplace(id, c);
    ++changes_;
    changed_.notify_all();
    return id;
  }

  // True when the call's connection was cut while it ran.
  bool leave(uint64_t id) noexcept {
    std::unique_lock lock(mutex_);
    const auto it = calls_.find(id);
    changed_.wait(lock, [&] { return !it->second.busy; });
    const bool aborted = it->second.aborted;
    calls_.erase(it);
    return aborted;
  }

  // Cuts the connection of the calls in flight of `owner`.
  void cut(const void* owner) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto it = std::find_if(calls_.begin(), calls_.end(),
                             [&](const auto& e) { return e.second.owner == owner && !e.second.aborted; });
      if (it == calls_.end()) return;
      if (it->second.busy) {
        changed_.wait(lock);
        continue;
      }
      it->second.aborted = true;
      cancel_unlocked(lock, it->second, fb_cancel_abort);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Call {
    const void* owner;  // the Attachment::Impl
    IAttachment* att;
    Clock::time_point raise_at = Clock::time_point::max();
    Clock::time_point abort_at = Clock::time_point::max();
    bool raised = false;
    bool aborted = false;
    bool busy = false;  // a cancel of it is under way
  };

  // Cancels `c` with the lock released: the call cannot leave the registry
  // meanwhile, and the reference taken while it is still in flight keeps
  // the attachment even when the call ends by letting go of it (a detach).
  void cancel_unlocked(std::unique_lock<std::mutex>& lock, Call& c, int how) {
    c.busy = true;
    IAttachment* a = c.att;
    a->addRef();
    lock.unlock();
    cancel_operation(client_, a, how);
    a->release();
    lock.lock();
    c.busy = false;
    changed_.notify_all();
  }

  void watch(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      bool acted = false;
      for (auto& [id, c] : calls_) {
        if (c.busy || c.aborted) continue;
        // Over a stalled network a cancel on the server never arrives: the
        // connection is then cut, which needs no answer.
        if (now >= c.abort_at) {
          c.aborted = true;
          cancel_unlocked(lock, c, fb_cancel_abort);
        } else if (!c.raised && now >= c.raise_at) {
          c.raised = true;
          cancel_unlocked(lock, c, fb_cancel_raise);
        } else {
          next = std::min(next, c.raised ? c.abort_at : c.raise_at);
          continue;
        }
        acted = true;  // calls may have left while the lock was open
        break;
      }
      if (acted) continue;
      const uint64_t seen = changes_;
      const auto changed = [&] { return changes_ != seen; };
      if (next == Clock::time_point::max()) {
        changed_.wait(lock, stop, changed);
      } else {
        changed_.wait_until(lock, stop, next, changed);
      }
    }
  }

  const FbClient& client_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<uint64_t, Call> calls_;
  uint64_t next_id_ = 0;
  uint64_t changes_ = 0;  // calls entered
  std::jthread thread_;   // started by the first call with a deadline
};

std::shared_ptr<const FbClient> FbClient::load(const std::string& path) {
  // One client object per loaded library: its destruction shuts the whole
  // client down, every connection of the process included, so all users of
  // the library share it and the last one to go ends it.
  static std::mutex loaded_mutex;
  static std::map<void*, std::weak_ptr<const FbClient>> loaded;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error("cannot load " + path + ": " + dlerror());
  std::lock_guard lock(loaded_mutex);
  if (auto it = loaded.find(handle); it != loaded.end()) {
    if (auto existing = it->second.lock()) {
      dlclose(handle);  // the existing object holds its own reference
      return existing;
    }
  }
  std::shared_ptr<FbClient> c(new FbClient);
  c->handle_ = handle;
  using Entry = Firebird::IMaster* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(c->handle_, "fb_get_master_interface"));
  if (!entry) throw std::runtime_error(path + " is not a Firebird client library");
  c->master_ = entry();
  if (!c->master_ || c->master_->cloopVTable->version < Firebird::IMaster::VERSION)
    throw std::runtime_error(path + " is older than a Firebird 3 client library");
  c->util_ = c->master_->getUtilInterface();
  c->provider_ = c->master_->getDispatcher();
  loaded[handle] = c;
  return c;
}

FbClient::FbClient() : watch_(std::make_unique<CallWatch>(*this)) {}

FbClient::~FbClient() {
  watch_.reset();  // its thread first: no call can be in flight any more
  if (provider_) {
    call_quietly(*this, [&](ThrowStatusWrapper* st) { provider_->shutdown(st, 0, fb_shutrsn_app_stopped); });
    provider_->release();
  }
  if (handle_) dlclose(handle_);
}

// ---- attachment ----


struct Attachment::Impl {
  std::shared_ptr<const FbClient> client;
  IAttachment* att = nullptr;
  CallLimits limits;
  // Nothing more goes to the server. Read by other threads (connected()).
  std::atomic<bool> broken{false};

  IAttachment* live() const {
    if (!att) misuse("the database attachment is closed");
    return att;
  }

  // Runs `f`, a call on `a` (this connection, which may already have left
  // `att`), with a status, under the connection's limits. A failure becomes
  // DbError, reported through the error hook unless `quiet`; one that shows
  // the connection lost breaks it.
  template <class F>
  auto run(IAttachment* a, F&& f, bool quiet = false);
  template <class F>
  auto run(F&& f);
  // Cleanup: false when `f` failed or was not even tried because the
  // connection is broken; the caller then lets the object go itself.
  template <class F>
  bool run_quietly(IAttachment* a, F&& f) noexcept;

  // Closes the network connection at once (a local act: it waits for
  // nothing), so that what is let go later sends nothing.
  void break_off(IAttachment* a) noexcept {
    if (!broken.exchange(true)) cancel_operation(*client, a, fb_cancel_abort);
  }

  void close_quietly();
};


namespace {

[[noreturn]] void fail_call(const DbError& e, bool quiet) {
  if (!quiet) report(e);
  throw e;
}

}  // namespace

template <class F>
auto Attachment::Impl::run(IAttachment* a, F&& f, bool quiet) {
  if (broken) fail_call(DbError(isc_network_error, kBrokenText), quiet);
  FbClient::CallWatch& watch = client->watch();
  const uint64_t id = watch.enter(this, a, limits);
  Status st(*client);
  // A call whose connection was cut meanwhile leaves it closed already. If
  // it still reports success, that stands: it has let go of what it
  // consumes, the attachment itself for a detach (a rollback or a detach
  // ends so without an answer, which is harmless: the server rolls back
  // when the connection goes), so `a` is not touched again.
  try {
    if constexpr (std::is_void_v<decltype(f(st.get()))>) {
      f(st.get());
      if (watch.leave(id)) broken = true;
    } else {
      auto result = f(st.get());
      if (watch.leave(id)) broken = true;
      return result;
    }
  } catch (const Firebird::FbException& ex) {
    const bool cut = watch.leave(id);
    const DbError e = status_error(*client, ex.getStatus());
    if (cut) {
      broken = true;
    } else if (is_connection_lost(e.code())) {
      break_off(a);
    }
    fail_call(e, quiet);
  }
}

template <class F>
auto Attachment::Impl::run(F&& f) {
  return run(live(), std::forward<F>(f));
}

template <class F>
bool Attachment::Impl::run_quietly(IAttachment* a, F&& f) noexcept {
  if (!a || broken) return false;
  try {
    run(a, std::forward<F>(f), true);
    return true;
  } catch (...) {
    return false;
  }
}

void Attachment::Impl::close_quietly() {
  if (!att) return;
  IAttachment* a = std::exchange(att, nullptr);
  // detach releases `a` when it succeeds.
  if (!run_quietly(a, [&](ThrowStatusWrapper* st) { a->detach(st); })) a->release();
}

Attachment::Attachment(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Attachment::Attachment(std::shared_ptr<const FbClient> client, const std::string& database,
                       const std::string& user, const std::string& password, const CallLimits& limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->client = std::move(client);
  impl_->limits = limits;
  const FbClient& c = *impl_->client;
  const Bytes dpb = connect_dpb(c, user, password, false, limits.connect);
  impl_->att = call(c, [&](ThrowStatusWrapper* st) {
    return c.provider()->attachDatabase(st, database.c_str(), static_cast<unsigned>(dpb.size()),
                                        dpb.data());
  });
}

Attachment Attachment::create_database(std::shared_ptr<const FbClient> client,
                                       const std::string& database, const std::string& user,
                                       const std::string& password) {
  auto impl = std::make_unique<Impl>();
  impl->client = std::move(client);
  const FbClient& c = *impl->client;
  const Bytes dpb = connect_dpb(c, user, password, true);
  impl->att = call(c, [&](ThrowStatusWrapper* st) {
    return c.provider()->createDatabase(st, database.c_str(), static_cast<unsigned>(dpb.size()),
                                        dpb.data());
  });
  return Attachment(std::move(impl));
}

Attachment::~Attachment() {
  if (impl_) impl_->close_quietly();
}

Attachment::Attachment(Attachment&&) noexcept = default;

Attachment& Attachment::operator=(Attachment&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->close_quietly();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool Attachment::connected() const { return impl_ && impl_->att && !impl_->broken; }

void Attachment::cut() noexcept {
  if (impl_) impl_->client->watch().cut(impl_.get());
}

bool Attachment::alive() noexcept {
  if (!connected()) return false;
  try {
    IAttachment* a = impl_->live();
    // A plain information request: one round trip, and a failure takes the
    // path of any other call's.
    const unsigned char items[] = {isc_info_attachment_id, isc_info_end};
    unsigned char answer[32];
    impl_->run(a, [&](ThrowStatusWrapper* st) { a->getInfo(st, sizeof items, items, sizeof answer, answer); },
               true);
  } catch (...) {
    // Whatever the server answered (a connection it shut down need not read
    // as a lost one), the connection is not to be trusted: broken, it is let
    // go without a word to the server.
    if (impl_->att) impl_->break_off(impl_->att);
    return false;
  }
  return connected();
}

void Attachment::disconnect() {
  if (!impl_ || !impl_->att) return;
  if (!connected()) {
    impl_->close_quietly();
    return;
  }
  IAttachment* a = std::exchange(impl_->att, nullptr);
  try {
    impl_->run(a, [&](ThrowStatusWrapper* st) { a->detach(st); });
  } catch (...) {
    a->release();
    throw;
  }
}

void Attachment::drop_database() {
  IAttachment* a = impl_ ? impl_->live() : nullptr;
  if (!a) misuse("the database attachment is closed");
  impl_->run(a, [&](ThrowStatusWrapper* st) { a->dropDatabase(st); });
  impl_->att = nullptr;  // dropDatabase released it
}

uint64_t Attachment::autocommit(std::string_view sql, const DbParams& params) {
  Transaction tr(*this);
  uint64_t rows = 0;
  {
    Statement s(tr, sql);
    for (const auto& p : params) s.set(p.name, p.value);
    s.execute();
    rows = s.affected_rows();
  }
  tr.commit();
  return rows;
}

uint64_t Attachment::autocommit_retrying_conflicts(std::string_view sql, const DbParams& params, int tries) {
  for (int t = 1;; ++t) {
    try {
      return autocommit(sql, params);
    } catch (const DbError& e) {
      if (!is_update_conflict(e.code()) || t >= tries) throw;
    }
  }
}

// ---- transaction ----

struct Transaction::Impl {
  Attachment::Impl* db = nullptr;
  ITransaction* tra = nullptr;

  ITransaction* live() const {
    if (!tra) misuse("the transaction has ended");
    return tra;
  }
};

Transaction::Transaction(Attachment& db, Isolation isolation, Access access) : impl_(std::make_unique<Impl>()) {
  if (!db.impl_ || !db.impl_->att) misuse("the database attachment is closed");
  impl_->db = db.impl_.get();
  const unsigned char mode = access == Access::read_only ? isc_tpb_read : isc_tpb_write;
  const unsigned char read_committed[] = {isc_tpb_version3, mode, isc_tpb_read_committed, isc_tpb_rec_version,
                                          isc_tpb_wait};
  const unsigned char snapshot[] = {isc_tpb_version3, mode, isc_tpb_concurrency, isc_tpb_wait};
  const bool snap = isolation == Isolation::snapshot;
  const unsigned char* tpb = snap ? snapshot : read_committed;
  const unsigned tpb_size = snap ? sizeof snapshot : sizeof read_committed;
  IAttachment* a = impl_->db->live();
  impl_->tra = impl_->db->run([&](ThrowStatusWrapper* st) { return a->startTransaction(st, tpb_size, tpb); });
  report_transaction("[Start transaction]\r\n");
}

Transaction::~Transaction() {
  if (!impl_->tra) return;
  ITransaction* t = std::exchange(impl_->tra, nullptr);
  // rollback releases `t` when it succeeds; on a broken connection the
  // server has rolled back already, or will when it sees the connection go.
  if (!impl_->db->run_quietly(impl_->db->att, [&](ThrowStatusWrapper* st) { t->rollback(st); })) t->release();
  report_transaction("[Rollback]\r\n");
}

void Transaction::commit() {
  ITransaction* t = impl_->live();
  impl_->db->run([&](ThrowStatusWrapper* st) { t->commit(st); });
  impl_->tra = nullptr;
  report_transaction("[Commit]\r\n");
}

void Transaction::rollback() {
  ITransaction* t = impl_->live();
  impl_->db->run([&](ThrowStatusWrapper* st) { t->rollback(st); });
  impl_->tra = nullptr;
  report_transaction("[Rollback]\r\n");
}

bool Transaction::active() const { return impl_->tra != nullptr; }

// ---- statement ----

struct Statement::Impl {
  struct Column {
    std::string name;
    unsigned type;
    int sub_type;
    unsigned length;
    int scale;
    unsigned charset;
    unsigned offset;
    unsigned null_offset;
  };
  enum class Rows { none, cursor, single, single_read };

  // What the statement declares for each parameter.
  struct Param {
    unsigned type;
    int sub_type;
    unsigned length;  // bytes, in the connection character set for text
  };

  Transaction::Impl* tr = nullptr;
  const FbClient* client = nullptr;
  IStatement* stmt = nullptr;
  Ref<IMessageMetadata> in_meta;
  Ref<IMessageMetadata> out_meta;
  unsigned flags = 0;
  std::vector<Param> params;
  std::vector<std::string> param_names;
  std::vector<DbValue> values;
  std::vector<Column> columns;
  std::vector<unsigned char> row;
  IResultSet* cursor = nullptr;
  Rows rows = Rows::none;
  bool has_row = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    Attachment::Impl& db = *tr->db;
    // close and free release the objects when they succeed.
    if (cursor && !db.run_quietly(db.att, [&](ThrowStatusWrapper* st) { cursor->close(st); })) cursor->release();
    if (stmt && !db.run_quietly(db.att, [&](ThrowStatusWrapper* st) { stmt->free(st); })) stmt->release();
  }

  template <class F>
  auto fb(F&& f) const {
    return tr->db->run(std::forward<F>(f));
  }
  IAttachment* att() const { return tr->db->live(); }

  void close_cursor() {
    if (!cursor) return;
    IResultSet* c = std::exchange(cursor, nullptr);
    try {
      fb([&](ThrowStatusWrapper* st) { c->close(st); });  // releases `c` when it succeeds
    } catch (...) {
      c->release();
      throw;
    }
  }

  unsigned param_index(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= values.size())
      throw std::out_of_range("no parameter " + std::to_string(i));
    return static_cast<unsigned>(i);
  }

  const Column& column(const DbRef& ref) const {
    if (!has_row) misuse("no current row");
    if (!ref.by_name()) {
      if (ref.index() < 0 || static_cast<size_t>(ref.index()) >= columns.size())
        throw std::out_of_range("no column " + std::to_string(ref.index()));
      return columns[static_cast<size_t>(ref.index())];
    }
    for (const auto& c : columns)
      if (iequals(c.name, ref.name())) return c;
    throw std::out_of_range("no column " + std::string(ref.name()));
  }

  bool null_at(const Column& c) const { return load<int16_t>(&row[c.null_offset]) != 0; }
  const unsigned char* data(const Column& c) const { return &row[c.offset]; }

  Ref<IBlob> new_blob(ISC_QUAD* id) const {
    return Ref<IBlob>(fb([&](ThrowStatusWrapper* st) {
      return att()->createBlob(st, tr->live(), id, 0, nullptr);
    }));
  }

  ISC_QUAD write_blob(std::string_view bytes) const {
    ISC_QUAD id{};
    Ref<IBlob> b = new_blob(&id);
    fb([&](ThrowStatusWrapper* st) {
      for (size_t at = 0; at < bytes.size(); at += kMaxSegment) {
        const size_t len = std::min<size_t>(kMaxSegment, bytes.size() - at);
        b->putSegment(st, static_cast<unsigned>(len), bytes.data() + at);
      }
      b->close(st);
    });
    b.release();  // close() released it
    return id;
  }

  std::string read_blob(ISC_QUAD id) const {
    Ref<IBlob> b(fb([&](ThrowStatusWrapper* st) {
      return att()->openBlob(st, tr->live(), &id, 0, nullptr);
    }));
    std::string out;
    std::vector<char> buf(kMaxSegment);
    fb([&](ThrowStatusWrapper* st) {
      for (;;) {
        unsigned len = 0;
        const int r = b->getSegment(st, static_cast<unsigned>(buf.size()), buf.data(), &len);
        if (r != IStatus::RESULT_OK && r != IStatus::RESULT_SEGMENT) break;
        out.append(buf.data(), len);
      }
      b->close(st);
    });
    b.release();  // close() released it
    return out;
  }

  // A text for a parameter that is not a BLOB travels as VARCHAR, whose length
  // field has 16 bits: a longer one would reach the server cut short, or
  // wrapped around. So each is measured against what its parameter declares
  // (bytes of the connection character set; for a parameter of another type,
  // the longest VARCHAR there is) and one that does not fit is refused, as the
  // server refuses a text too long for its column. Blanks past the end are
  // dropped, as the server drops them; binary bytes are never dropped.
  std::string fitted(unsigned i, std::string bytes, bool is_text) const {
    const Param& p = params[i];
    const size_t limit = p.type == SQL_TEXT || p.type == SQL_VARYING ? p.length : kMaxVarcharBytes;
    if (bytes.size() <= limit) return bytes;
    if (is_text && bytes.find_first_not_of(' ', limit) == std::string::npos) {
      bytes.resize(limit);
      return bytes;
    }
    std::string name = param_names[i].empty() ? std::string() : " (:" + param_names[i] + ")";
    throw_db_error(isc_arith_except, "parameter " + std::to_string(i) + name + " is " +
                                         std::to_string(bytes.size()) + " bytes long and takes at most " +
                                         std::to_string(limit));
  }

  // What goes into the message as VARCHAR, by parameter; all of it measured
  // before anything is sent, so a refused statement leaves nothing behind.
  std::vector<std::string> message_texts() const {
    std::vector<std::string> texts(values.size());
    for (unsigned i = 0; i < values.size(); ++i) {
      if (params[i].type == SQL_BLOB) continue;
      if (const auto* text = std::get_if<std::string>(&values[i].get())) {
        texts[i] = fitted(i, representable(*text), true);
      } else if (const auto* blob = std::get_if<Blob>(&values[i].get())) {
        texts[i] = fitted(i, blob->bytes, false);
      }
    }
    return texts;
  }

  // The input message in the types of the values set; the server converts
  // them to the types of the parameters.
  std::pair<Ref<IMessageMetadata>, std::vector<unsigned char>> input() {
    const unsigned count = static_cast<unsigned>(values.size());
    const std::vector<std::string> texts = message_texts();
    Ref<IMessageMetadata> meta;
    std::vector<ISC_QUAD> blobs(count);
    fb([&](ThrowStatusWrapper* st) {
      Ref<IMetadataBuilder> b(in_meta->getBuilder(st));
      for (unsigned i = 0; i < count; ++i) {
        const bool blob_param = params[i].type == SQL_BLOB;
        const bool text_blob = blob_param && params[i].sub_type == isc_blob_text;
        auto set = [&](unsigned type, unsigned length, unsigned charset = kCharsetNone) {
          b->setType(st, i, type);
          b->setLength(st, i, length);
          b->setScale(st, i, 0);
          b->setSubType(st, i, 0);
          b->setCharSet(st, i, charset);
        };
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, int32_t>) {
                set(SQL_LONG, sizeof(int32_t));
              } else if constexpr (std::is_same_v<T, int64_t>) {
                set(SQL_INT64, sizeof(int64_t));
              } else if constexpr (std::is_same_v<T, double>) {
                set(SQL_DOUBLE, sizeof(double));
              } else if constexpr (std::is_same_v<T, DbTimestamp>) {
                set(SQL_TIMESTAMP, sizeof(ISC_TIMESTAMP));
              } else if constexpr (std::is_same_v<T, DbDate>) {
                set(SQL_TYPE_DATE, sizeof(ISC_DATE));
              } else if constexpr (std::is_same_v<T, std::string>) {
                if (blob_param) {
                  blobs[i] = write_blob(text_blob ? representable(v) : v);
                } else {
                  set(SQL_VARYING, static_cast<unsigned>(texts[i].size()), kCharsetUtf8);
                }
              } else if constexpr (std::is_same_v<T, Blob>) {
                if (blob_param) {
                  blobs[i] = write_blob(v.bytes);
                } else {
                  set(SQL_VARYING, static_cast<unsigned>(texts[i].size()), kCharsetNone);
                }
              }
            },
            values[i].get());
      }
      meta.reset(b->getMetadata(st));
    });

    std::vector<unsigned char> msg(fb([&](ThrowStatusWrapper* st) { return meta->getMessageLength(st); }));
    fb([&](ThrowStatusWrapper* st) {
      for (unsigned i = 0; i < count; ++i) {
        unsigned char* p = &msg[meta->getOffset(st, i)];
        const bool blob_param = meta->getType(st, i) == SQL_BLOB;
        bool null = false;
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, std::monostate>) {
                null = true;
              } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                                   std::is_same_v<T, double>) {
                store(p, v);
              } else if constexpr (std::is_same_v<T, DbTimestamp>) {
                store(p, encode_timestamp(v));
              } else if constexpr (std::is_same_v<T, DbDate>) {
                store(p, static_cast<ISC_DATE>((std::chrono::local_days(v) - kDateEpoch).count()));
              } else if (blob_param) {
                store(p, blobs[i]);
              } else {
                store(p, static_cast<uint16_t>(texts[i].size()));
                std::memcpy(p + sizeof(uint16_t), texts[i].data(), texts[i].size());
              }
            },
            values[i].get());
        store(&msg[meta->getNullOffset(st, i)], static_cast<int16_t>(null ? -1 : 0));
      }
    });
    return {std::move(meta), std::move(msg)};
  }
};

Statement::Statement(Transaction& tr, std::string_view sql) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.tr = tr.impl_.get();
  m.client = m.tr->db->client.get();
  PositionalSql p = to_positional(sql);
  m.param_names = std::move(p.params);
  ITransaction* t = m.tr->live();
  m.stmt = m.fb([&](ThrowStatusWrapper* st) {
    return m.att()->prepare(st, t, static_cast<unsigned>(p.sql.size()), p.sql.c_str(), kDialect,
                            IStatement::PREPARE_PREFETCH_METADATA);
  });
  m.fb([&](ThrowStatusWrapper* st) {
    m.flags = m.stmt->getFlags(st);
    m.in_meta.reset(m.stmt->getInputMetadata(st));
    m.out_meta.reset(m.stmt->getOutputMetadata(st));
    const unsigned n_params = m.in_meta->getCount(st);
    for (unsigned i = 0; i < n_params; ++i) {
      m.params.push_back({m.in_meta->getType(st, i), m.in_meta->getSubType(st, i), m.in_meta->getLength(st, i)});
    }
    m.values.resize(n_params);
    m.param_names.resize(n_params);
    IMessageMetadata* out = m.out_meta.get();
    const unsigned n = out->getCount(st);
    for (unsigned i = 0; i < n; ++i) {
      m.columns.push_back({out->getAlias(st, i), out->getType(st, i), out->getSubType(st, i),
                           out->getLength(st, i), out->getScale(st, i), out->getCharSet(st, i),
                           out->getOffset(st, i), out->getNullOffset(st, i)});
    }
    m.row.resize(out->getMessageLength(st));
  });
}

Statement::~Statement() = default;

Statement& Statement::set(DbRef param, DbValue value) {
  Impl& m = *impl_;
  if (!param.by_name()) {
    m.values[m.param_index(param.index())] = std::move(value);
    return *this;
  }
  bool found = false;
  for (size_t i = 0; i < m.param_names.size(); ++i) {
    if (iequals(m.param_names[i], param.name())) {
      m.values[i] = value;
      found = true;
    }
  }
  if (!found) throw std::out_of_range("no parameter :" + std::string(param.name()));
  return *this;
}

void Statement::clear_params() {
  for (auto& v : impl_->values) v = DbValue();
}

void Statement::execute() {
  Impl& m = *impl_;
  m.close_cursor();
  m.has_row = false;
  m.rows = Impl::Rows::none;
  ITransaction* t = m.tr->live();
  Ref<IMessageMetadata> in_meta;
  std::vector<unsigned char> in_msg;
  if (!m.values.empty()) std::tie(in_meta, in_msg) = m.input();
  const bool has_output = !m.columns.empty();
  if (m.flags & IStatement::FLAG_HAS_CURSOR) {
    m.cursor = m.fb([&](ThrowStatusWrapper* st) {
      return m.stmt->openCursor(st, t, in_meta.get(), in_msg.data(), m.out_meta.get(), 0);
    });
    m.rows = Impl::Rows::cursor;
  } else {
    m.fb([&](ThrowStatusWrapper* st) {
      m.stmt->execute(st, t, in_meta.get(), in_msg.data(), has_output ? m.out_meta.get() : nullptr,
                      has_output ? m.row.data() : nullptr);
    });
    if (has_output) m.rows = Impl::Rows::single;
  }
}

bool Statement::fetch() {
  Impl& m = *impl_;
  m.has_row = false;
  switch (m.rows) {
    case Impl::Rows::cursor: {
      const int r = m.fb([&](ThrowStatusWrapper* st) { return m.cursor->fetchNext(st, m.row.data()); });
      if (r == IStatus::RESULT_OK) {
        m.has_row = true;
      } else {
        m.rows = Impl::Rows::none;
        m.close_cursor();
      }
      break;
    }
    case Impl::Rows::single:
      m.rows = Impl::Rows::single_read;
      m.has_row = true;
      break;
    case Impl::Rows::single_read:
    case Impl::Rows::none:
      m.rows = Impl::Rows::none;
      break;
  }
  return m.has_row;
}

uint64_t Statement::affected_rows() {
  Impl& m = *impl_;
  return m.fb([&](ThrowStatusWrapper* st) { return m.stmt->getAffectedRecords(st); });
}

int Statement::column_count() const { return static_cast<int>(impl_->columns.size()); }

std::string Statement::column_name(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= impl_->columns.size())
    throw std::out_of_range("no column " + std::to_string(index));
  return impl_->columns[static_cast<size_t>(index)].name;
}

bool Statement::is_null(DbRef column) const {
  const auto& c = impl_->column(column);
  return impl_->null_at(c);
}

int64_t Statement::get_int64(DbRef column) const {
  const Impl& m = *impl_;
  const auto& c = m.column(column);
  if (m.null_at(c)) return 0;
  const unsigned char* p = m.data(c);
  switch (c.type) {
    case SQL_SHORT:
      return unscale(load<int16_t>(p), c.scale);
    case SQL_LONG:
      return unscale(load<int32_t>(p), c.scale);
    case SQL_INT64:
      return unscale(load<int64_t>(p), c.scale);
    case SQL_FLOAT:
      return std::llround(load<float>(p));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return std::llround(load<double>(p));
    case SQL_BOOLEAN:
      return *p != 0;
    default:
      throw std::invalid_argument("column " + c.name + " is not a number");
  }
}

int32_t Statement::get_int32(DbRef column) const { return static_cast<int32_t>(get_int64(column)); }

double Statement::get_double(DbRef column) const {
  const Impl& m = *impl_;
  const auto& c = m.column(column);
  if (m.null_at(c)) return 0;
  const unsigned char* p = m.data(c);
  const double scale = std::pow(10.0, c.scale);
  switch (c.type) {
    case SQL_SHORT:
      return load<int16_t>(p) * scale;
    case SQL_LONG:
      return load<int32_t>(p) * scale;
    case SQL_INT64:
      return static_cast<double>(load<int64_t>(p)) * scale;
    case SQL_FLOAT:
      return load<float>(p);
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return load<double>(p);
    default:
      throw std::invalid_argument("column " + c.name + " is not a number");
  }
}

std::string Statement::get_text(DbRef column) const {
  const Impl& m = *impl_;
  const auto& c = m.column(column);
  if (m.null_at(c)) return {};
  const unsigned char* p = m.data(c);
  const auto chars = [](const unsigned char* s, size_t n) {
    return std::string_view(reinterpret_cast<const char*>(s), n);
  };
  switch (c.type) {
    case SQL_TEXT: {
      // In UTF8 the server pads to four bytes a character; the column holds
      // length / 4 characters.
      std::string_view s = chars(p, c.length);
      if (c.charset == kCharsetUtf8) s = first_chars(s, c.length / kUtf8MaxBytes);
      return std::string(s);
    }
    case SQL_VARYING:
      return std::string(chars(p + sizeof(uint16_t), load<uint16_t>(p)));
    case SQL_SHORT:
      return scaled_text(load<int16_t>(p), c.scale);
    case SQL_LONG:
      return scaled_text(load<int32_t>(p), c.scale);
    case SQL_INT64:
      return scaled_text(load<int64_t>(p), c.scale);
    case SQL_FLOAT:
      return double_text(load<float>(p));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return double_text(load<double>(p));
    case SQL_BOOLEAN:
      return *p ? "TRUE" : "FALSE";
    case SQL_TYPE_DATE:
      return date_text(kDateEpoch + std::chrono::days(load<ISC_DATE>(p)));
    case SQL_TYPE_TIME:
      return time_text(load<ISC_TIME>(p));
    case SQL_TIMESTAMP: {
      const auto ts = load<ISC_TIMESTAMP>(p);
      return date_text(kDateEpoch + std::chrono::days(ts.timestamp_date)) + " " +
             time_text(ts.timestamp_time);
    }
    case SQL_BLOB:
      return m.read_blob(load<ISC_QUAD>(p));
    default:
      throw std::invalid_argument("column " + c.name + " cannot be read as text");
  }
}

DbTimestamp Statement::get_timestamp(DbRef column) const {
  const Impl& m = *impl_;
  const auto& c = m.column(column);
  if (m.null_at(c)) return {};
  const unsigned char* p = m.data(c);
  switch (c.type) {
    case SQL_TIMESTAMP: {
      const auto ts = load<ISC_TIMESTAMP>(p);
      return decode_timestamp(ts.timestamp_date, ts.timestamp_time);
    }
    case SQL_TYPE_DATE:
      return decode_timestamp(load<ISC_DATE>(p), 0);
    default:
      throw std::invalid_argument("column " + c.name + " is not a date");
  }
}

DbDate Statement::get_date(DbRef column) const {
  return DbDate(std::chrono::floor<std::chrono::days>(get_timestamp(column)));
}

// ---- services ----

struct ServiceManager::Impl {
  std::shared_ptr<const FbClient> client;
  IService* svc = nullptr;
};

ServiceManager::ServiceManager(std::shared_ptr<const FbClient> client, const std::string& server,
                               const std::string& user, const std::string& password)
    : impl_(std::make_unique<Impl>()) {
  impl_->client = std::move(client);
  const FbClient& c = *impl_->client;
  const Bytes spb = build_xpb(c, IXpbBuilder::SPB_ATTACH, [&](IXpbBuilder* b, ThrowStatusWrapper* st) {
    b->insertString(st, isc_spb_user_name, user.c_str());
    b->insertString(st, isc_spb_password, password.c_str());
    b->insertString(st, isc_spb_config, kProviders);
  });
  const std::string name = server.empty() ? "service_mgr" : server + ":service_mgr";
  impl_->svc = call(c, [&](ThrowStatusWrapper* st) {
    return c.provider()->attachServiceManager(st, name.c_str(), static_cast<unsigned>(spb.size()),
                                              spb.data());
  });
}

ServiceManager::~ServiceManager() {
  if (!impl_->svc) return;
  IService* s = std::exchange(impl_->svc, nullptr);
  Status st(*impl_->client);
  try {
    s->detach(st.get());  // releases `s` when it succeeds
  } catch (...) {
    s->release();
  }
}

std::string ServiceManager::server_version() {
  const FbClient& c = *impl_->client;
  static constexpr unsigned char items[] = {isc_info_svc_server_version};
  std::array<unsigned char, 1024> buf{};
  call(c, [&](ThrowStatusWrapper* st) {
    impl_->svc->query(st, 0, nullptr, sizeof items, items, static_cast<unsigned>(buf.size()), buf.data());
  });
  if (buf[0] != isc_info_svc_server_version) throw_db_error(0, "the server did not report its version");
  const size_t len = buf[1] | (buf[2] << 8);
  if (3 + len > buf.size()) throw_db_error(0, "the server's version answer is cut short");
  return std::string(reinterpret_cast<const char*>(&buf[3]), len);
}

uint32_t ServiceManager::attachments() {
  const FbClient& c = *impl_->client;
  static constexpr unsigned char items[] = {isc_info_svc_svr_db_info};
  std::array<unsigned char, 4096> buf{};
  call(c, [&](ThrowStatusWrapper* st) {
    impl_->svc->query(st, 0, nullptr, sizeof items, items, static_cast<unsigned>(buf.size()), buf.data());
  });
  if (buf[0] != isc_info_svc_svr_db_info) throw_db_error(0, "the server did not report its attachments");
  // Tagged items up to the end flag: two counts of 4 bytes, and the names of
  // the databases in use, each with a length of 2 bytes.
  auto le = [&](size_t at, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(buf[at + i]) << (8 * i);
    return v;
  };
  for (size_t at = 1; at < buf.size();) {
    const unsigned char tag = buf[at++];
    if (tag == isc_info_flag_end) break;
    if (tag == isc_spb_num_att || tag == isc_spb_num_db) {
      if (at + 4 > buf.size()) break;
      if (tag == isc_spb_num_att) return le(at, 4);
      at += 4;
    } else if (tag == isc_spb_dbname) {
      if (at + 2 > buf.size()) break;
      at += 2 + le(at, 2);
    } else {
      break;
    }
  }
  throw_db_error(0, "the server's attachment count is missing");
}

namespace {

// The output of the service the manager runs, one line per query, until its
// end; an empty line is the end of the output. The server reports a failed
// action as the status of a query, which may be the one after the end of the
// output: the end is taken once a second query confirms it.
void read_service_output(const FbClient& c, IService* svc, const std::function<void(const std::string&)>& line,
                         const std::function<bool()>& stopped) {
  static constexpr unsigned char items[] = {isc_info_svc_line};
  std::array<unsigned char, 4096> buf{};
  for (bool ended = false;;) {
    if (stopped && stopped()) throw std::runtime_error("the service action was stopped");
    call(c, [&](ThrowStatusWrapper* st) {
      svc->query(st, 0, nullptr, sizeof items, items, static_cast<unsigned>(buf.size()), buf.data());
    });
    if (buf[0] != isc_info_svc_line) throw_db_error(0, "the server gave no line of the service's output");
    const size_t len = buf[1] | (buf[2] << 8);
    if (3 + len > buf.size()) throw_db_error(0, "a line of the service's output is cut short");
    if (len == 0) {
      if (ended) return;
      ended = true;
      continue;
    }
    line(utf8_or_cp1251(std::string(reinterpret_cast<const char*>(&buf[3]), len)));
  }
}

}  // namespace

void ServiceManager::backup(const std::string& database, const std::string& backup_file,
                            const std::function<void(const std::string&)>& line,
                            const std::function<bool()>& stopped) {
  const FbClient& c = *impl_->client;
  const Bytes spb = build_xpb(c, IXpbBuilder::SPB_START, [&](IXpbBuilder* b, ThrowStatusWrapper* st) {
    b->insertTag(st, isc_action_svc_backup);
    b->insertString(st, isc_spb_dbname, database.c_str());
    b->insertString(st, isc_spb_bkp_file, backup_file.c_str());
    b->insertTag(st, isc_spb_verbose);
  });
  call(c, [&](ThrowStatusWrapper* st) { impl_->svc->start(st, static_cast<unsigned>(spb.size()), spb.data()); });
  read_service_output(c, impl_->svc, line, stopped);
}

void ServiceManager::set_user_password(const std::string& user, const std::string& password) {
  const FbClient& c = *impl_->client;
  const Bytes spb = build_xpb(c, IXpbBuilder::SPB_START, [&](IXpbBuilder* b, ThrowStatusWrapper* st) {
    b->insertTag(st, isc_action_svc_modify_user);
    b->insertString(st, isc_spb_sec_username, user.c_str());
    b->insertString(st, isc_spb_sec_password, password.c_str());
  });
  call(c, [&](ThrowStatusWrapper* st) { impl_->svc->start(st, static_cast<unsigned>(spb.size()), spb.data()); });
  read_service_output(c, impl_->svc, [](const std::string&) {}, {});
}

}  // namespace orvalis
