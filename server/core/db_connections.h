#pragma once
// The two databases of the service: where the client library comes from, the
// connection strings, the service's own long-lived connections, the factory of
// private connections, and the process-wide database error hook that restores
// the main connection after it was lost.
//
// Lock order: a connection's own mutex (inside with_main / with_gbase) may be
// held while DBConnectLock is taken, never the other way round. The error
// hook takes neither: it runs on whichever thread met the error, which may
// hold either of them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/fb.h"
#include "core/ini.h"
#include "core/logs.h"

namespace orvalis {

// "host/port:folder/file", "host:folder/file", "127.0.0.1/port:folder/file"
// when only the port is set, or the bare "folder/file" without either (which
// the database layer still opens through the local server).
std::string db_connection_string(std::string_view DBIp, uint16_t DBPort, std::string_view DBPath,
                                 std::string_view file);

// [main] firebirddir: the folder of the installed Firebird client library.
std::filesystem::path firebird_dir(const IniFile& settings);

// What the ELF header of a file says: 0 unreadable or not ELF, 1 a 32-bit
// image, 2 a 64-bit x86-64 or AArch64 image, 3 any other 64-bit image.
int elf_machine(const std::filesystem::path& path);

// The client library to load: libfbclient.so.2 of the program folder when it
// is there, else the one in `firebird_folder`; it must be a 64-bit image.
// Logs why and gives nothing when there is none to use.
std::optional<std::filesystem::path> choose_fbclient(const std::filesystem::path& program_folder,
                                                     const std::filesystem::path& firebird_folder,
                                                     Logs& logs);

// "a.b.c сборка d" and "a.b.c" for a shared library. A Linux library carries
// no version record; its version is in the name of the file its links resolve
// to (libfbclient.so.2 -> libfbclient.so.3.0.11). The numbers after ".so." are
// read as far as they go and missing ones count 0, so "3.0.11" has build 0.
// Empty when the resolved name has no number after ".so.".
std::string version_text(const std::filesystem::path& path);
std::string file_version(const std::filesystem::path& path);

// The connection of one long-lived thread (or of one run of a worker) to the
// main database: opened by the first get(), let go after a failure, opened
// again by the next get(). Its connect gives a connection or throws; it never
// gives nothing, so no caller has to tell a failure from a result.
//
// The owner's thread makes every call but interrupt(), which any thread may
// make (the stop of the thread) while the owner is inside a call.
class ThreadConnection {
 public:
  // A new connected connection, or a throw (DbError when the server refuses
  // or cannot be reached); never nullptr.
  using Connect = std::function<std::unique_ptr<Attachment>()>;
  // Lets a connection go (under DBConnectLock for the service's). Empty: it
  // is simply closed.
  using Release = std::function<void(std::unique_ptr<Attachment>)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // After a failed connect, get() tries the next one no sooner than `retry`
  // later: a thread that meets a database at every packet must not wait for
  // every connect over a stalled network.
  explicit ThreadConnection(Connect connect = {}, Release release = {}, std::chrono::milliseconds retry = {},
                            Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~ThreadConnection();
  ThreadConnection(const ThreadConnection&) = delete;
  ThreadConnection& operator=(const ThreadConnection&) = delete;

  // The open connection, connecting first when there is none or the one
  // there broke. Throws what the connect threw; and DbError, without trying,
  // while the retry interval of a failed connect runs, after interrupt(), or
  // when there is no connect.
  Attachment& get();
  // Open and not broken.
  bool connected() const;
  // One statement in a transaction of its own, connecting first. False when
  // that failed: a failed statement is told to `failed` and the connection
  // let go; a failed connect has been logged where it happened.
  bool autocommit(std::string_view sql, const DbParams& params,
                  const std::function<void(const std::exception&)>& failed);
  // Lets the connection go, so that the next get() connects again. A broken
  // one goes without a word to the server.
  void drop() noexcept;
  // For the stop of the thread: the call in flight, if there is one, fails at
  // once, and no later get() connects again.
  void interrupt() noexcept;

 private:
  const Connect connect_;
  const Release release_;
  const std::chrono::milliseconds retry_;
  const Clock clock_;
  std::optional<DbError> failed_;  // the last connect's failure, while its retry interval runs
  std::chrono::steady_clock::time_point retry_at_;

  // db_ changes and interrupt() acts under the lock, so interrupt() never
  // meets a connection that is going.
  mutable std::mutex db_mutex_;
  std::unique_ptr<Attachment> db_;
  bool interrupted_ = false;
};

// Lets `db` go through `release`, or simply closes it when that is empty.
// Letting a connection go never fails its owner.
void let_go(const ThreadConnection::Release& release, std::unique_ptr<Attachment> db) noexcept;

// Applies irename.ini of `program_folder` to FB_INM: without the file the rows
// stay as they are; otherwise they become the four captions. A failing
// statement leaves the rest undone; the error hook has already reported it.
void svrename(Attachment& db, const std::filesystem::path& program_folder);

class DbConnections {
 public:
  // Runs `task` once on the service's main thread after `delay`.
  using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

  static constexpr std::chrono::milliseconds reconnect_interval{3000};
  static constexpr int64_t login_refused = 335544472;

  struct Params {
    std::string FbClientLib;  // path of the loaded client library
    std::string CBaseDBName;  // connection strings
    std::string GBaseDBName;
    std::string DBPassword;
    // The limits of the service's own connections: the two it keeps and
    // those of the threads that keep one (connect_own).
    CallLimits limits = {};
  };

  // Installs the process-wide error hook until destruction. The scheduler's
  // pending tasks refer to this object: the owner stops the main thread before
  // it lets this go.
  DbConnections(std::shared_ptr<const FbClient> client, Params params, Logs& logs, Scheduler schedule);
  ~DbConnections();
  DbConnections(const DbConnections&) = delete;
  DbConnections& operator=(const DbConnections&) = delete;

  enum class OpenFailure { none, cbase, gbase };
  struct OpenResult {
    OpenFailure failed = OpenFailure::none;
    int64_t code = 0;  // the server's error code; login_refused for a wrong password
    std::string message;
  };
  // Start-up: connects the main connection to CBASE, reads CBaseFileName, then
  // connects GBASE.
  OpenResult open();

  // Runs `use` on the main (CBASE) or the GBASE connection, holding that
  // connection's mutex. False, without calling `use`, while the connection is
  // not there: not yet opened, or lost and waiting for the reconnect. What
  // `use` throws goes to the caller. `use` must not wait for the main thread.
  [[nodiscard]] bool with_main(const std::function<void(Attachment&)>& use);
  [[nodiscard]] bool with_gbase(const std::function<void(Attachment&)>& use);

  // A private connection for the caller, or nullptr after logging why.
  // `tag` names the caller in the log line.
  std::unique_ptr<Attachment> make_db1(std::string_view tag);
  std::unique_ptr<Attachment> make_db2();
  // The connection to the main database of a thread that keeps its own
  // (ThreadConnection's connect): under DBConnectLock, with the call limits.
  // Throws DbError when it fails, after the error hook has logged it.
  std::unique_ptr<Attachment> connect_own();
  // Lets a private connection go under DBConnectLock (a broken one at
  // once).
  void release(std::unique_ptr<Attachment> db);

  // From now on a lost main connection is not connected again (the device
  // console's stop of the timers).
  void stop_reconnect() { reconnect_stopped_ = true; }

  // Serialises every connect and disconnect of the process.
  std::mutex& DBConnectLock() { return connect_lock_; }

  struct LastDbError {
    int64_t LastDBErrorCode = 0;
    std::string LastDBErrorText;
  };
  LastDbError last_db_error() const;
  bool DBConnectionLost() const;

  const std::shared_ptr<const FbClient>& client() const { return client_; }
  const std::string& FbClientLib() const { return params_.FbClientLib; }
  const std::string& CBaseDBName() const { return params_.CBaseDBName; }
  const std::string& GBaseDBName() const { return params_.GBaseDBName; }
  const std::string& DBUser() const { return user_; }
  std::string DBPassword() const;
  // Whether the server lets SYSDBA in to the main database with `password`:
  // a connection is made with it under DBConnectLock and let go again.
  bool accepts_password(const std::string& password);
  // The password changed on the server: every later connect uses the new one.
  void set_DBPassword(std::string password);
  // The main database file as the server reports it; empty before open().
  std::string CBaseFileName() const;

 private:
  void on_db_error(const DbError& e);
  void reconnect();
  std::unique_ptr<Attachment> connect(const std::string& database, const CallLimits& limits = {});

  const std::shared_ptr<const FbClient> client_;
  const Params params_;
  const std::string user_ = "SYSDBA";
  Logs& logs_;
  const Scheduler schedule_;

  std::mutex connect_lock_;
  std::atomic<bool> reconnect_stopped_{false};

  std::mutex main_mutex_;
  std::unique_ptr<Attachment> main_;  // pFIBDatabase12
  std::mutex gbase_mutex_;
  std::unique_ptr<Attachment> gbase_;  // pFIBDatabase15

  // A leaf lock: nothing else is taken while it is held.
  mutable std::mutex state_mutex_;
  LastDbError last_error_;
  bool lost_ = false;
  bool main_opened_ = false;
  std::string password_;
  std::string cbase_file_name_;
};

// The call limits of the service's own connections for [main] DB_timeout
// `timeout`: the deadline and the connect wait are the time-out, and the
// connection is cut at most 5 seconds after the deadline. None for 0 or less.
CallLimits db_call_limits(std::chrono::seconds timeout);

// ThreadConnection's connect and release through the service's connections
// `db`; without them every connect fails.
ThreadConnection::Connect own_connect(DbConnections* db);
ThreadConnection::Release own_release(DbConnections* db);

}  // namespace orvalis
