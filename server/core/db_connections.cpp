/*
 * Finds a usable 64-bit client library, builds connection strings and manages database
 * connections, both the process's long-lived pair and private ones handed to threads.
 * DbConnections funnels each connect through one lock, while a process-wide error hook marks the
 * main connection lost and schedules reconnect(), which retries until it succeeds or is stopped.
 * open() has to succeed on the main database before that recovery can start. ThreadConnection adds
 * a lazily opened connection for one thread and reaches DbConnections only through the connect and
 * release functions that own_connect() and own_release() build.
 */
#include "core/db_connections.h"

#include <array>
#include <charconv>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/build_config.h"
#include "core/helpers.h"
#include "core/settings.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClientLibrary = "libfbclient.so.2";

// Operators know these texts from the installation's earlier releases, which
// is why they keep the library's old name.
constexpr const char* kNeed64Bit = "ОШИБКА: Требуется 64-разрядная библиотека fbclient.dll";
constexpr const char* kNotFound = "ОШИБКА: Библиотека fbclient.dll не найдена.";

// ELF header fields.
constexpr unsigned char kElfMagic[] = {0x7F, 'E', 'L', 'F'};
constexpr size_t kElfClassAt = 4;
constexpr size_t kElfDataAt = 5;
// The machine field takes two bytes, 18 and 19, in the byte order named by byte 5, so
// elf_machine() needs the first 20 bytes of a file.
constexpr size_t kElfMachineAt = 18;
constexpr unsigned char kElfClass32 = 1;
constexpr unsigned char kElfClass64 = 2;
constexpr unsigned char kElfLittleEndian = 1;
constexpr unsigned char kElfBigEndian = 2;
constexpr uint16_t kMachineX86_64 = 62;
constexpr uint16_t kMachineAArch64 = 183;

// The version numbers in the name of the file `path` resolves to.
std::vector<unsigned> version_numbers(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return {};
  const std::string name = real.filename().string();
  const size_t so = name.find(".so.");
  if (so == std::string::npos) return {};
  std::vector<unsigned> numbers;
  const char* p = name.data() + so + 4;
  const char* end = name.data() + name.size();
  // Stops at four numbers or at the first part that is not purely digits: "so.3.0.11" gives 3, 0,
  // 11, while "so.3.0.x" gives 3, 0.
  while (numbers.size() < 4 && p < end) {
    unsigned n = 0;
    auto [next, err] = std::from_chars(p, end, n);
    if (err != std::errc() || (next != end && *next != '.')) break;
    numbers.push_back(n);
    // After the last number next equals end and p lands one past it, which is why the loop tests p
    // < end and not p != end.
    p = next + 1;
  }
  return numbers;
}

// Pads with zeros up to `count`: the single number 3 with count 3 gives "3.0.0".
std::string joined(const std::vector<unsigned>& numbers, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(i < numbers.size() ? numbers[i] : 0);
  }
  return out;
}

std::string clean_message(const std::exception& e) { return trim(crlf_to_blanks(e.what())); }

}  // namespace

std::string db_connection_string(std::string_view DBIp, uint16_t DBPort, std::string_view DBPath,
                                 std::string_view file) {
  const std::string path = std::string(DBPath) + "/" + std::string(file);
  if (!DBIp.empty() && DBPort != 0) return std::string(DBIp) + "/" + std::to_string(DBPort) + ":" + path;
  if (!DBIp.empty()) return std::string(DBIp) + ":" + path;
  if (DBPort != 0) return "127.0.0.1/" + std::to_string(DBPort) + ":" + path;
  return path;
}

fs::path firebird_dir(const IniFile& settings) {
  return readsetting(settings, "main", "firebirddir", build::firebird_dir);
}

int elf_machine(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, kElfMachineAt + 2> h{};
  // A file shorter than 20 bytes fails this read and counts as not ELF, the same as one that
  // cannot be opened.
  if (!in.read(reinterpret_cast<char*>(h.data()), h.size())) return 0;
  if (!std::equal(std::begin(kElfMagic), std::end(kElfMagic), h.begin())) return 0;
  const unsigned char cls = h[kElfClassAt];
  const unsigned char data = h[kElfDataAt];
  if ((cls != kElfClass32 && cls != kElfClass64) ||
      (data != kElfLittleEndian && data != kElfBigEndian)) {
    return 0;
  }
  if (cls == kElfClass32) return 1;
  const uint16_t lo = h[kElfMachineAt];
  const uint16_t hi = h[kElfMachineAt + 1];
  // The names lo and hi fit little-endian files; big-endian ones swap the roles. Bytes 3E 00 in a
  // little-endian file and 00 3E in a big-endian one both give 62, x86-64.
  const uint16_t machine = data == kElfLittleEndian ? (hi << 8 | lo) : (lo << 8 | hi);
  return machine == kMachineX86_64 || machine == kMachineAArch64 ? 2 : 3;
}

std::optional<fs::path> choose_fbclient(const fs::path& program_folder, const fs::path& firebird_folder,
                                        Logs& logs) {
  for (const fs::path& folder : {program_folder, firebird_folder}) {
    // An empty folder would leave a bare file name, which would be looked up in the current
    // directory.
    if (folder.empty()) continue;
    const fs::path candidate = folder / kClientLibrary;
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    // The first library that exists decides. An unsuitable one in the program folder ends the
    // search with nothing, and the Firebird folder is not tried.
    if (elf_machine(candidate) == 2) return candidate;
    logs.MainLog(kNeed64Bit);
    return std::nullopt;
  }
  logs.MainLog(kNotFound);
  return std::nullopt;
}

std::string version_text(const fs::path& path) {
  const auto numbers = version_numbers(path);
  if (numbers.empty()) return {};
  // The fourth number is the build: "so.4.0.2.7" gives "4.0.2 сборка 7".
  return joined(numbers, 3) + " сборка " + std::to_string(numbers.size() > 3 ? numbers[3] : 0);
}

std::string file_version(const fs::path& path) {
  const auto numbers = version_numbers(path);
  return numbers.empty() ? std::string() : joined(numbers, 3);
}

void svrename(Attachment& db, const fs::path& program_folder) {
  const auto captions = read_irename(program_folder);
  if (!captions) return;
  try {
    // Each statement commits on its own, so the old rows are gone from here on even if a later
    // insert fails.
    db.autocommit("DELETE FROM FB_INM");
    for (size_t i = 0; i < captions->size(); ++i) {
      // Keys count from 1: the caption at index 0 is stored as "sv1".
      db.autocommit("INSERT INTO FB_INM (par,val) VALUES (:p,:v)",
                    {{"p", "sv" + std::to_string(i + 1)}, {"v", (*captions)[i]}});
    }
  } catch (const DbError&) {
    // Already in the log through the error hook; the captions are cosmetic.
  }
}

// ---- DbConnections ----

DbConnections::DbConnections(std::shared_ptr<const FbClient> client, Params params, Logs& logs,
                             Scheduler schedule)
    : client_(std::move(client)),
      params_(std::move(params)),
      logs_(logs),
      schedule_(std::move(schedule)),
      password_(params_.DBPassword) {
  // Set in the body, when all members are built, because an error on another thread may call
  // on_db_error() straight away.
  set_db_error_hook([this](const DbError& e) { on_db_error(e); });
}

// Runs before the members are destroyed, so an error raised while the connections close no longer
// reaches this half-destroyed object.
DbConnections::~DbConnections() { set_db_error_hook(nullptr); }

std::unique_ptr<Attachment> DbConnections::connect(const std::string& database, const CallLimits& limits) {
  // Copied before connect_lock_ is taken, so state_mutex_ is not held during a connect that may
  // take long.
  const std::string password = DBPassword();
  std::lock_guard lock(connect_lock_);
  return std::make_unique<Attachment>(client_, database, user_, password, limits);
}

// Tries the given password without touching password_. Any DbError, from the connect or the
// disconnect, gives false; other exceptions pass to the caller.
bool DbConnections::accepts_password(const std::string& password) {
  try {
    std::lock_guard lock(connect_lock_);
    Attachment(client_, params_.CBaseDBName, user_, password, params_.limits).disconnect();
    return true;
  } catch (const DbError&) {
    return false;
  }
}

std::unique_ptr<Attachment> DbConnections::connect_own() {
  return connect(params_.CBaseDBName, params_.limits);
}

DbConnections::OpenResult DbConnections::open() {
  try {
    auto db = connect(params_.CBaseDBName, params_.limits);
    std::string file;
    {
      Transaction tr(*db);
      Statement q(tr, "SELECT MON$DATABASE_NAME FROM MON$DATABASE");
      q.execute();
      if (q.fetch()) file = q.get_text(0);
    }
    std::lock_guard main(main_mutex_);
    main_ = std::move(db);
    std::lock_guard state(state_mutex_);
    cbase_file_name_ = std::move(file);
    // Until this is set, on_db_error() neither marks the connection lost nor schedules a
    // reconnect, so a failed start-up is only reported through the result.
    main_opened_ = true;
  } catch (const DbError& e) {
    return {OpenFailure::cbase, e.code(), clean_message(e)};
  }
  try {
    auto db = connect(params_.GBaseDBName, params_.limits);
    std::lock_guard lock(gbase_mutex_);
    gbase_ = std::move(db);
  } catch (const DbError& e) {
    // The main connection opened above stays in place when only the second database fails.
    return {OpenFailure::gbase, e.code(), clean_message(e)};
  }
  return {};
}

bool DbConnections::with_main(const std::function<void(Attachment&)>& use) {
  std::lock_guard lock(main_mutex_);
  // lost_ is tested as well because main_ may still look connected between the error and
  // reconnect(). The mutex is not recursive, so `use` must not call with_main() again.
  if (!main_ || !main_->connected() || DBConnectionLost()) return false;
  use(*main_);
  return true;
}

bool DbConnections::with_gbase(const std::function<void(Attachment&)>& use) {
  std::lock_guard lock(gbase_mutex_);
  if (!gbase_ || !gbase_->connected()) return false;
  use(*gbase_);
  return true;
}

std::unique_ptr<Attachment> DbConnections::make_db1(std::string_view tag) {
  try {
    // Passes no limits, so this connection gets default CallLimits, unlike those from
    // connect_own().
    return connect(params_.CBaseDBName);
  } catch (const std::exception& e) {
    // connect() has already given this lock up when its exception arrives, so taking it again
    // cannot deadlock.
    std::lock_guard lock(connect_lock_);
    logs_.MainLog("ОШИБКА: Ошибка подключения make_db1 CBASE (" + std::string(tag) +
                  "): " + clean_message(e));
    return nullptr;
  }
}

std::unique_ptr<Attachment> DbConnections::make_db2() {
  try {
    return connect(params_.GBaseDBName);
  } catch (const std::exception& e) {
    logs_.MainLog("ОШИБКА: Невозможно соединиться с базой данных make_db2 GBASE (" +
                  clean_message(e) + ").");
    return nullptr;
  }
}

void DbConnections::release(std::unique_ptr<Attachment> db) {
  // A broken connection goes without a word to the server, so it does not
  // wait its turn behind connects that may be waiting for a silent server.
  if (db && !db->connected()) {
    db.reset();
    return;
  }
  std::lock_guard lock(connect_lock_);
  // Closes the connection while the lock is held; left to the parameter's own destruction, it
  // would close after the guard had let go.
  db.reset();
}

DbConnections::LastDbError DbConnections::last_db_error() const {
  std::lock_guard lock(state_mutex_);
  return last_error_;
}

bool DbConnections::DBConnectionLost() const {
  std::lock_guard lock(state_mutex_);
  return lost_;
}

// Returns a copy, since set_DBPassword() may replace the string once the lock is released.
std::string DbConnections::DBPassword() const {
  std::lock_guard lock(state_mutex_);
  return password_;
}

void DbConnections::set_DBPassword(std::string password) {
  std::lock_guard lock(state_mutex_);
  password_ = std::move(password);
}

std::string DbConnections::CBaseFileName() const {
  std::lock_guard lock(state_mutex_);
  return cbase_file_name_;
}

// Runs on the thread that met the error, which may be inside with_main or
// connecting under DBConnectLock: it only records and schedules. Marking the
// connection lost makes with_main refuse it at once; the dead connection is
// let go and replaced by reconnect() on the main thread.
void DbConnections::on_db_error(const DbError& e) {
  const std::string text = clean_message(e);
  bool arm = false;
  {
    std::lock_guard lock(state_mutex_);
    last_error_ = {e.code(), text};
    // Only the first loss arms a reconnect; further errors find lost_ set, so a single chain of
    // tasks runs. The error does not say which attachment raised it, so a loss code from any of
    // them counts.
    if (is_connection_lost(e.code()) && main_opened_ && !lost_) {
      lost_ = true;
      arm = true;
    }
  }
  logs_.MainLog("DB ERROR: [" + std::to_string(e.code()) + "][" + text + "]");
  if (arm && !reconnect_stopped_) schedule_(reconnect_interval, [this] { reconnect(); });
}

// Never holds the main connection's mutex and DBConnectLock together, so a
// thread inside with_main that connects a private connection cannot deadlock
// with it.
void DbConnections::reconnect() {
  // Checked again here because stop_reconnect() may be called while a task is already waiting in
  // the scheduler.
  if (!DBConnectionLost() || reconnect_stopped_) return;
  std::unique_ptr<Attachment> dead;
  {
    // Waits for a with_main() call in progress, so the connection is never taken away from under
    // its `use`.
    std::lock_guard lock(main_mutex_);
    dead = std::move(main_);
  }
  release(std::move(dead));
  std::unique_ptr<Attachment> fresh;
  try {
    fresh = connect(params_.CBaseDBName, params_.limits);
  } catch (const DbError&) {
    // Reported by the hook; try again later.
  }
  if (!fresh) {
    // lost_ is still true, so the hook's handling of the failed connect armed nothing, and this is
    // the only next attempt.
    schedule_(reconnect_interval, [this] { reconnect(); });
    return;
  }
  // main_ and lost_ change under the main mutex, so with_main() sees either the old state or the
  // new connection with the flag cleared.
  std::lock_guard main(main_mutex_);
  main_ = std::move(fresh);
  std::lock_guard state(state_mutex_);
  lost_ = false;
}

// ---- ThreadConnection ----

ThreadConnection::ThreadConnection(Connect connect, Release release, std::chrono::milliseconds retry, Clock clock)
    : connect_(std::move(connect)), release_(std::move(release)), retry_(retry), clock_(std::move(clock)) {}

ThreadConnection::~ThreadConnection() { drop(); }

Attachment& ThreadConnection::get() {
  bool interrupted = false;
  {
    std::lock_guard lock(db_mutex_);
    if (db_ && db_->connected()) return *db_;
    interrupted = interrupted_;
  }
  // Called after the lock is released, because drop() takes the same non-recursive mutex.
  drop();
  if (interrupted) throw DbError(0, "the thread is stopping");
  if (!connect_) throw DbError(0, "no connection to the database");
  // With a retry of 5000 ms, a connect that failed at second 10 has its error rethrown until
  // second 15. With the default of 0 the next call tries at once.
  if (failed_ && clock_() < retry_at_) throw *failed_;
  std::unique_ptr<Attachment> fresh;
  try {
    fresh = connect_();
  } catch (const DbError& e) {
    failed_ = e;
    // Counted from the end of the failed connect, so a slow attempt does not use up its own
    // waiting time.
    retry_at_ = clock_() + retry_;
    throw;
  }
  if (!fresh) throw std::logic_error("a connect gave no connection");
  failed_.reset();
  std::lock_guard lock(db_mutex_);
  db_ = std::move(fresh);
  return *db_;
}

bool ThreadConnection::connected() const {
  std::lock_guard lock(db_mutex_);
  return db_ && db_->connected();
}

bool ThreadConnection::autocommit(std::string_view sql, const DbParams& params,
                                  const std::function<void(const std::exception&)>& failed) {
  Attachment* db = nullptr;
  try {
    db = &get();
  } catch (const std::exception&) {
    return false;
  }
  try {
    db->autocommit(sql, params);
    return true;
  } catch (const std::exception& e) {
    failed(e);
    // Any failed statement costs the connection, even when the connection itself still works; the
    // next get() opens a new one.
    drop();
    return false;
  }
}

void ThreadConnection::drop() noexcept {
  std::unique_ptr<Attachment> db;
  {
    std::lock_guard lock(db_mutex_);
    // Only the move happens under the lock. The closing, which may wait for DBConnectLock or the
    // server, comes after it, so interrupt() is not held up.
    db = std::move(db_);
  }
  let_go(release_, std::move(db));
}

void let_go(const ThreadConnection::Release& release, std::unique_ptr<Attachment> db) noexcept {
  // A release function is therefore never called with an empty pointer.
  if (!db) return;
  try {
    if (release) {
      release(std::move(db));
    } else {
      db.reset();
    }
  } catch (...) {
    // Letting a connection go never fails its owner.
  }
}

void ThreadConnection::interrupt() noexcept {
  std::lock_guard lock(db_mutex_);
  // Nothing clears this flag, so an interrupted object cannot be put back to use.
  interrupted_ = true;
  if (db_) db_->cut();
}

CallLimits db_call_limits(std::chrono::seconds timeout) {
  if (timeout.count() <= 0) return {};
  // A timeout of 30 s gives a grace of 5 s; one of 3 s gives 3 s, so the grace never exceeds the
  // timeout.
  return {.deadline = timeout, .grace = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(5)),
          .connect = timeout};
}

ThreadConnection::Connect own_connect(DbConnections* db) {
  // Keeps a plain pointer, so `db` must outlive every ThreadConnection using it. A null one throws
  // at the first connect, not here.
  return [db]() -> std::unique_ptr<Attachment> {
    if (!db) throw DbError(0, "no connection to the database");
    return db->connect_own();
  };
}

ThreadConnection::Release own_release(DbConnections* db) {
  // Also called from ThreadConnection's destructor through drop(), so `db` must still exist then.
  return [db](std::unique_ptr<Attachment> a) {
    if (db) {
      db->release(std::move(a));
    } else {
      a.reset();
    }
  };
}

}  // namespace orvalis
