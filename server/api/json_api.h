#pragma once
// The JSON command API: one JSON object per HTTP POST names a command; the
// service runs it and writes one JSON answer, then closes the connection.
//
// Answers are built from a `jsonanswer` record whose texts are plain: the
// writer escapes every one of them, once, so a command puts texts from the
// request or the database into the record as they are and never escapes them
// itself. Failures of any kind become answers in one place (see ApiError).

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "api/sessions.h"
#include "core/db_connections.h"
#include "core/fb.h"
#include "core/logs.h"
#include "core/tasks.h"

namespace orvalis {

class DbConnections;

struct jsonanswer {
  std::string answer{};
  std::string error{};   // not empty: the answer is a failure and `answer` is not sent
  std::string params{};  // items separated by "|" (line breaks separate them too)
};

// {"success":1, "answer":"ok", "params":["a","b"]} or {"success":0, "error":"..."}.
std::string json_answer_body(const jsonanswer& answer);

// A refusal whose text the client sees as the error, exactly. Commands and
// the access check throw it; anything else a command throws is answered as
// "unknown command #1005 - " with its message.
class ApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Requests are flat objects; deeper nesting is refused before it costs much.
inline constexpr int kMaxJsonDepth = 32;
// `text` parsed, discarded when it is not JSON; throws std::length_error when
// it nests deeper than kMaxJsonDepth. Every server that reads JSON requests
// from the network parses them here.
nlohmann::json parse_json_request(std::string_view text);

// The values of a request. Each is read as a JSON string and trimmed.
class ApiRequest {
 public:
  ApiRequest() = default;  // a request without an object: nothing is readable
  explicit ApiRequest(nlohmann::json object) : object_(std::move(object)) {}

  // Empty when the key is absent; throws std::runtime_error when its value is
  // not a string.
  std::string text(std::string_view key) const;
  // nullopt when the value is not a string (or there is no object).
  std::optional<std::string> readable(std::string_view key) const;

 private:
  nlohmann::json object_;
};

// Private connections to the main database: the commands never use the
// service's shared connection, so requests on many threads cannot collide.
struct MainDb {
  std::function<std::unique_ptr<Attachment>()> open{};  // nullptr when none can be made
  std::function<void(std::unique_ptr<Attachment>)> release{};
};
// make_db1 / release of the service's connection factory; `tag` names the
// caller in the connection's log lines.
MainDb main_db(DbConnections& connections, std::string tag = "JSONCommand");

// One private connection of a request, opened at once and let go through
// the release on every path out.
class MainDbLease {
 public:
  explicit MainDbLease(const MainDb& db) : release_(db.release), db_(db.open ? db.open() : nullptr) {}
  ~MainDbLease() { let_go(release_, std::move(db_)); }
  MainDbLease(const MainDbLease&) = delete;
  MainDbLease& operator=(const MainDbLease&) = delete;

  // Null when none could be opened.
  Attachment* get() const { return db_.get(); }

 private:
  const std::function<void(std::unique_ptr<Attachment>)> release_;
  std::unique_ptr<Attachment> db_;
};

// The installation's own client programs, the only ones that may log in.
inline const std::vector<std::string> kClientIds = {"{5040d69a4d7c4bf18e44146c444768e1}",
                                                    "{f01b130a025844d88005be3203abca55}"};

struct JsonApiSettings {
  bool AdminMonopolyOff = false;  // [main] adminmonopolyoff is 1
  bool ShareIp = false;           // [cheats] shareip
  std::vector<std::string> ClientIds = kClientIds;  // lower case, in braces
};

// What the API takes from the service.
struct JsonApiContext {
  Logs& logs;
  TaskRegistry& Tasks;
  ApiSessions& sessions;
  MainDb db{};
  JsonApiSettings settings{};
};

enum class Admission { none, session, account };

// One request while a command runs: its values, how it was admitted, and the
// answering side of its connection.
class ApiCall {
 public:
  ApiCall(JsonApiContext& context, std::string peer, HttpResponder& out);
  ~ApiCall();
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  JsonApiContext& context() { return context_; }
  const std::string& peer() const { return peer_; }
  const ApiRequest& request() const { return request_; }
  void set_request(ApiRequest request) { request_ = std::move(request); }
  // Shorthand for request().text(key).
  std::string text(std::string_view key) const { return request_.text(key); }

  Admission admission() const { return admission_; }
  // The session of a request admitted by session (a copy taken then).
  const user& session() const { return session_; }
  // The access key of a request admitted by session, lower case.
  const std::string& accesskey() const { return session_.key; }
  // The account name: the one given, or the session's.
  const std::string& login() const { return login_; }
  void admit_by_session(user session);
  void admit_by_account(std::string login);

  // Writes an answer (sendjsonanswer). Only a first answer with `keep` leaves
  // the connection open for a second one.
  void answer(const jsonanswer& answer, bool keep = false);
  // Writes a body of the command's own making.
  void write_body(std::string_view body);
  // Ends the request without an answer.
  void close();
  bool answered() const { return closed_ || out_.sent_anything(); }
  bool connected() { return out_.open(); }
  // Set when the service stops; a command that waits gives up then.
  const std::stop_token& stop_token() const { return out_.stop_token(); }

  // The request's own connection to the main database, made on first use and
  // released when the request ends. Throws when none can be made.
  Attachment& db();

 private:
  JsonApiContext& context_;
  const std::string peer_;
  HttpResponder& out_;
  ApiRequest request_;
  Admission admission_ = Admission::none;
  user session_;
  std::string login_;
  std::unique_ptr<Attachment> db_;
  bool closed_ = false;
};

class JsonApi {
 public:
  // `open` commands run without the access check.
  enum class Access { open, checked };
  using Command = std::function<void(ApiCall&)>;

  explicit JsonApi(JsonApiContext context);
  JsonApi(const JsonApi&) = delete;
  JsonApi& operator=(const JsonApi&) = delete;

  // Adds a command to the table, or replaces the one of that name (lower
  // case). Only while no request runs, i.e. before the server starts.
  void add_command(std::string name, Access access, Command command);

  // The HTTP request handler: POST only, the body read as UTF-8 or else
  // CP1251, then JSONCommand.
  void handle(const HttpRequest& request, const std::string& peer, HttpResponder& out);
  // Runs one request's command and writes its answer.
  void JSONCommand(const std::string& peer, std::string_view text, HttpResponder& out);

  JsonApiContext& context() { return context_; }

 private:
  struct Entry {
    Access access;
    Command run;
  };

  JsonApiContext context_;
  std::unordered_map<std::string, Entry> commands_;
};

}  // namespace orvalis
