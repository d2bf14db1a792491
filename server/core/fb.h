#pragma once
// Thin layer over the Firebird 3 client library, loaded at run time.
//
//   auto client = FbClient::load("/usr/lib/x86_64-linux-gnu/libfbclient.so.2");
//   Attachment db(client, "localhost:/data/CBASE.FDB", "SYSDBA", password);
//   db.autocommit("UPDATE fb_dvs SET ip=:ip WHERE id=:id", {{"ip", ip}, {"id", id}});
//   Transaction tr(db);
//   Statement q(tr, "SELECT id, name FROM fb_dvs WHERE stat=:stat");
//   q.set("stat", 1);
//   for (q.execute(); q.fetch();) use(q.get_text("id"), q.get_text(1));
//   tr.commit();  // a transaction that is not committed rolls back when it goes
//
// One FbClient per process, shared by every connection. An Attachment and the
// transactions and statements made from it belong to one thread at a time and
// must go before it does; give each thread its own Attachment.
// Text is UTF-8 on this side; the connection character set is UTF8 and the
// server converts to and from the WIN1251 databases. Every failure reported by
// the server or the client library is thrown as DbError after it has passed the
// process-wide error hook. Destructors clean up quietly: a failure there (after
// a lost connection, say) is neither thrown nor reported.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Firebird {
class IMaster;
class IProvider;
class IUtil;
}  // namespace Firebird

namespace orvalis {

class DbError : public std::runtime_error {
 public:
  // `code` is the first error code of the server's status, 0 when there is none.
  DbError(int64_t code, const std::string& message);
  int64_t code() const noexcept { return code_; }

 private:
  int64_t code_;
};

// True for the codes that mean the connection to the server is gone (network
// failure, attachment or database shut down, attachment killed).
bool is_connection_lost(int64_t code);

// True for the codes of a write that waited for another transaction's write
// of the same row and found it committed ("update conflicts with concurrent
// update", deadlock, lock conflict).
bool is_update_conflict(int64_t code);

// Called with every DbError, in the thread that meets it, before it is thrown.
// Set at start-up; an empty function switches it off.
using DbErrorHook = std::function<void(const DbError&)>;
void set_db_error_hook(DbErrorHook hook);

// Told of every transaction's start, commit and rollback in the process, with
// one line of text each; the service writes them to sql.log while [logs]
// sqllog is on. An empty function switches it off.
using DbMonitor = std::function<void(std::string_view event)>;
void set_db_monitor(DbMonitor monitor);

// Timestamps carry no zone, as the database keeps them; the server stores
// them to 100 microseconds.
using DbTimestamp = std::chrono::local_time<std::chrono::microseconds>;
using DbDate = std::chrono::year_month_day;

// Contents of a binary BLOB, to tell them from text.
struct Blob {
  std::string bytes;
};

// A parameter value. Default-constructed or from nullptr it is NULL.
class DbValue {
 public:
  DbValue() = default;
  DbValue(std::nullptr_t) {}
  DbValue(int32_t v) : v_(v) {}
  DbValue(int64_t v) : v_(v) {}
  DbValue(double v) : v_(v) {}
  DbValue(std::string v) : v_(std::move(v)) {}
  DbValue(std::string_view v) : v_(std::string(v)) {}
  DbValue(const char* v) : v_(std::string(v)) {}
  DbValue(Blob v) : v_(std::move(v)) {}
  DbValue(DbTimestamp v) : v_(v) {}
  DbValue(DbDate v) : v_(v) {}

  using Variant =
      std::variant<std::monostate, int32_t, int64_t, double, std::string, Blob, DbTimestamp, DbDate>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct DbParam {
  std::string name;
  DbValue value;
};
using DbParams = std::vector<DbParam>;

// SQL with ":name" parameters rewritten to "?". `params[i]` is the name of the
// i-th "?" (empty for a "?" written as such). Quoted literals, double-quoted
// identifiers and comments are left as they are.
struct PositionalSql {
  std::string sql;
  std::vector<std::string> params;
};
PositionalSql to_positional(std::string_view sql);

// The loaded client library. Throws std::runtime_error when the library cannot
// be loaded or is not a Firebird 3 client.
class FbClient {
 public:
  static std::shared_ptr<const FbClient> load(const std::string& path);
  ~FbClient();
  FbClient(const FbClient&) = delete;
  FbClient& operator=(const FbClient&) = delete;

  // The library's own interfaces, for further parts of this layer.
  Firebird::IMaster* master() const { return master_; }
  Firebird::IProvider* provider() const { return provider_; }
  Firebird::IUtil* util() const { return util_; }

  // The calls in flight on the connections of this client, and their
  // watchdog, which lives no longer than the client.
  class CallWatch;
  CallWatch& watch() const { return *watch_; }

 private:
  FbClient();
  std::unique_ptr<CallWatch> watch_;
  void* handle_ = nullptr;
  Firebird::IMaster* master_ = nullptr;
  Firebird::IProvider* provider_ = nullptr;
  Firebird::IUtil* util_ = nullptr;
};

// Bounds on the calls of a connection that must never hang, such as those of
// the service's long-lived threads. A call still unanswered `deadline` after it
// began is cancelled on the server; one still unanswered `grace` after that
// has its network connection cut, because over a stalled network the
// server's answer never comes. A connect waits at most `connect` for the
// server to answer at all. Zero: no bound. One watchdog thread of the process
// keeps the time.
struct CallLimits {
  std::chrono::milliseconds deadline{0};
  std::chrono::milliseconds grace{0};
  std::chrono::seconds connect{0};

  bool operator==(const CallLimits&) const = default;
};

// One connection: SQL dialect 3, character set UTF8, always through a server
// (a bare file path goes to the local server, never to an embedded engine).
//
// A failure that shows the connection lost (is_connection_lost), a call cut
// off by its limits and cut() all leave it broken: its network connection is
// closed at once, and from then on nothing more goes to the server. Later
// calls fail as a lost connection without a round trip, and its transactions
// and statements are let go without one, so no cleanup can wait for an answer
// that will not come.
class Attachment {
 public:
  // `database` is a connection string: "host[/port]:path" or a local path.
  Attachment(std::shared_ptr<const FbClient> client, const std::string& database,
             const std::string& user, const std::string& password, const CallLimits& limits = {});
  // Creates a new database file (dialect 3, default character set WIN1251).
  static Attachment create_database(std::shared_ptr<const FbClient> client,
                                    const std::string& database, const std::string& user,
                                    const std::string& password);
  ~Attachment();
  Attachment(Attachment&&) noexcept;
  Attachment& operator=(Attachment&&) noexcept;

  // A broken connection is let go without a word to the server.
  void disconnect();
  // Deletes the database file; the attachment is closed afterwards.
  void drop_database();
  // Open and not broken.
  bool connected() const;
  // From any thread (to end a thread that waits in a call, say): the call in
  // flight, if there is one, fails as a lost connection, which leaves the
  // connection broken. The caller keeps the attachment alive meanwhile.
  void cut() noexcept;
  // One round trip to the server: false, and the connection broken, when the
  // server no longer holds it (a restart, an administrator's kill).
  bool alive() noexcept;

  // Runs one statement in a transaction of its own and commits it. Returns the
  // number of rows it changed.
  uint64_t autocommit(std::string_view sql, const DbParams& params = {});
  // The same, tried again while it meets an update conflict, up to `tries`
  // times in all. A statement that meets a concurrent write waits for it, so
  // a try after a conflict finds the row free unless yet another write came
  // between.
  uint64_t autocommit_retrying_conflicts(std::string_view sql, const DbParams& params, int tries = 10);

  struct Impl;

 private:
  friend class Transaction;
  explicit Attachment(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Read committed, read-write, waits for locks. Rolls back unless committed.
// A snapshot transaction sees the database as it was at its start for all its
// statements: rows that others commit meanwhile are neither read nor changed.
// A read-only one refuses every write. Read committed, it sees each commit of
// the others at its next statement, so a reader that asks again and again can
// keep one open instead of starting and ending one per question, each of
// which the server records.
class Transaction {
 public:
  enum class Isolation { read_committed, snapshot };
  enum class Access { read_write, read_only };
  explicit Transaction(Attachment& db, Isolation isolation = Isolation::read_committed,
                       Access access = Access::read_write);
  Transaction(Attachment& db, Access access) : Transaction(db, Isolation::read_committed, access) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback();
  bool active() const;

  struct Impl;

 private:
  friend class Statement;
  std::unique_ptr<Impl> impl_;
};

// Names a parameter or a column: by 0-based position, or by name (without
// regard to case).
class DbRef {
 public:
  DbRef(int index) : index_(index) {}
  DbRef(std::string_view name) : name_(name) {}
  DbRef(const char* name) : name_(name) {}
  DbRef(const std::string& name) : name_(name) {}
  bool by_name() const { return index_ < 0; }
  int index() const { return index_; }
  std::string_view name() const { return name_; }

 private:
  int index_ = -1;
  std::string_view name_;
};

// A prepared statement with ":name" parameters. Parameters not set are NULL.
// Text parameters are made representable in WIN1251 first: what it lacks
// becomes "?", so a write never fails on transliteration. execute() refuses a
// text (or binary bytes) longer than its parameter takes, other than a BLOB
// one, before anything reaches the server: a DbError of code 335544321
// (arithmetic exception, numeric overflow, or string truncation) naming the
// parameter by its 0-based position. A parameter of text takes the length it declares, in
// bytes of UTF-8 (4 a character); one of another type at most 32765 bytes.
// Blanks past that length are dropped instead, as the server drops them.
// After execute(), fetch() steps through the rows: of a cursor, or the one row
// that EXECUTE PROCEDURE or RETURNING gives.
// Reading a NULL gives 0, empty text or the zero time point; ask is_null when
// that matters. CHAR values keep their trailing blanks.
class Statement {
 public:
  Statement(Transaction& tr, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // By name every place of the name is set.
  Statement& set(DbRef param, DbValue value);
  Statement& set_null(DbRef param) { return set(param, DbValue()); }
  void clear_params();

  void execute();
  bool fetch();
  uint64_t affected_rows();

  int column_count() const;
  std::string column_name(int index) const;
  bool is_null(DbRef column) const;
  int64_t get_int64(DbRef column) const;
  int32_t get_int32(DbRef column) const;
  double get_double(DbRef column) const;
  // Text of any column; BLOBs are read in full, binary ones byte for byte.
  std::string get_text(DbRef column) const;
  DbTimestamp get_timestamp(DbRef column) const;
  DbDate get_date(DbRef column) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A connection to a server's service manager. `server` is "host[/port]", or
// empty for the local server.
class ServiceManager {
 public:
  ServiceManager(std::shared_ptr<const FbClient> client, const std::string& server,
                 const std::string& user, const std::string& password);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // For example "LI-V3.0.11.33637 Firebird 3.0".
  std::string server_version();

  // The number of attachments the server has now, to all its databases.
  uint32_t attachments();

  // Has the server back up `database` (a file path on the server) into
  // `backup_file` (a path on the server, written by the server's own user),
  // with verbose output: `line` gets each line of it as it comes. Throws
  // DbError when the server refuses or the backup fails, and
  // std::runtime_error when `stopped` says so between two lines.
  void backup(const std::string& database, const std::string& backup_file,
              const std::function<void(const std::string&)>& line,
              const std::function<bool()>& stopped = {});

  // Sets the password of `user` in the server's security database, as the
  // server's own user management does it: the values go to the server as
  // they are, never through a command line or SQL text. A user may set their
  // own; an administrator any. Throws DbError when the server refuses.
  void set_user_password(const std::string& user, const std::string& password);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalis
