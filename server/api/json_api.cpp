/*
 * Turns a POST with a JSON object into a JSON answer. handle() refuses unsuitable requests, then
 * JSONCommand() parses the text, finds the command in the map filled by the constructor and runs
 * it on an ApiCall. That object lives for one request and holds its admission, its responder and a
 * database connection opened on first use. Failures travel as exceptions to one catch, which
 * answers with an error unless the command has already answered.
 */
#include "api/json_api.h"

#include <boost/beast/core/string.hpp>

#include <exception>
#include <utility>

#include "api/commands.h"
#include "core/ansi.h"
#include "core/db_connections.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

// The parser itself failed (as opposed to text that is not JSON).
class JsonParseFailure : public std::runtime_error {
 public:
  JsonParseFailure() : std::runtime_error("JSON parse error") {}
};

// Every failure of a request becomes its answer here, and only here.
jsonanswer failure_answer(std::exception_ptr failure) {
  // Rethrowing lets the catch clauses sort the failure by type. JsonParseFailure is itself a
  // std::exception, so its clause must stay ahead of the general one, or its text would gain the
  // #1005 prefix.
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError& e) {
    return {.error = e.what()};
  } catch (const JsonParseFailure&) {
    return {.error = "JSON parse error"};
  } catch (const std::exception& e) {
    return {.error = std::string("unknown command #1005 - ") + e.what()};
  } catch (...) {
    return {.error = "unknown command #1005 - unknown failure"};
  }
}

// Text that is not JSON gives a request without an object.
ApiRequest parse_request(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = parse_json_request(text);
  } catch (...) {
    throw JsonParseFailure();
  }
  // Bad syntax arrives as a discarded value, not an exception. The request without an object then
  // has no readable command, so JSONCommand ends it with #1006.
  if (parsed.is_discarded() || !parsed.is_object()) return ApiRequest();
  return ApiRequest(std::move(parsed));
}

// The params items: "|", CR, LF and CR LF each end one; a separator at the
// very end adds no item.
std::vector<std::string_view> params_items(std::string_view params) {
  std::vector<std::string_view> items;
  size_t start = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    const char c = params[i];
    if (c != '|' && c != '\r' && c != '\n') continue;
    items.push_back(params.substr(start, i - start));
    if (c == '\r' && i + 1 < params.size() && params[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < params.size()) items.push_back(params.substr(start));
  return items;
}

bool is_form(const HttpRequest& request) {
  // A missing header reads as empty text and so is no form. Parameters after ";" are cut off
  // first, so a charset does not hide a form.
  const boost::beast::string_view field = request[boost::beast::http::field::content_type];
  const std::string_view type(field.data(), field.size());
  return boost::beast::iequals(trim(type.substr(0, type.find(';'))), "application/x-www-form-urlencoded");
}

// The command table. Commands that need no admission are `open`.
struct TableRow {
  const char* name;
  JsonApi::Access access;
  void (*run)(ApiCall&);
};
const TableRow kCommandTable[] = {
    {"login", JsonApi::Access::open, commands::login},
    {"online", JsonApi::Access::checked, commands::online},
    {"bye", JsonApi::Access::checked, commands::bye},
    {"gettask", JsonApi::Access::checked, commands::gettask},
};

}  // namespace

nlohmann::json parse_json_request(std::string_view text) {
  return nlohmann::json::parse(
      text,
      [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // allow_exceptions=false covers only the parser's own errors; this throw still leaves the
        // function and stops the parse. Callers therefore meet two kinds of failure: a discarded
        // value and an exception.
        if (depth > kMaxJsonDepth) throw std::length_error("nested too deep");
        return true;
      },
      /*allow_exceptions=*/false);
}

// A non-empty error decides for success 0 and leaves `answer` out; params are added in both cases.
// Answer "ok" with params "1|2" gives {"success":1, "answer":"ok", "params":["1","2"]}.
std::string json_answer_body(const jsonanswer& answer) {
  std::string body = answer.error.empty() ? "{\"success\":1, \"answer\":\"" + json_escape(answer.answer, false)
                                          : "{\"success\":0, \"error\":\"" + json_escape(answer.error, false);
  body += '"';
  if (!answer.params.empty()) {
    body += ", \"params\":[";
    bool first = true;
    for (const std::string_view item : params_items(answer.params)) {
      if (!first) body += ',';
      first = false;
      body += '"';
      body += json_escape(item, false);
      body += '"';
    }
    body += ']';
  }
  body += '}';
  return body;
}

// An absent key counts as an empty string, while nothing is returned for a value of another type
// or a request without an object. text() turns that second case into an exception.
std::optional<std::string> ApiRequest::readable(std::string_view key) const {
  if (!object_.is_object()) return std::nullopt;
  const auto it = object_.find(key);
  if (it == object_.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return trim(it->get_ref<const std::string&>());
}

std::string ApiRequest::text(std::string_view key) const {
  std::optional<std::string> value = readable(key);
  if (!value) throw std::runtime_error(std::string(key) + " is not a string");
  return std::move(*value);
}

// Both functions keep a reference to `connections`, which must outlive the returned MainDb and its
// copies.
MainDb main_db(DbConnections& connections, std::string tag) {
  return {.open = [&connections, tag] { return connections.make_db1(tag); },
          .release = [&connections](std::unique_ptr<Attachment> db) { connections.release(std::move(db)); }};
}

ApiCall::ApiCall(JsonApiContext& context, std::string peer, HttpResponder& out)
    : context_(context), peer_(std::move(peer)), out_(out) {}

ApiCall::~ApiCall() {
  if (!db_) return;
  // An exception leaving a destructor would end the process, so a failed release is swallowed.
  try {
    if (context_.db.release) context_.db.release(std::move(db_));
  } catch (...) {
  }
}

void ApiCall::admit_by_session(user session) {
  admission_ = Admission::session;
  // Copied before the move below, which may leave session.login empty.
  login_ = session.login;
  session_ = std::move(session);
}

void ApiCall::admit_by_account(std::string login) {
  admission_ = Admission::account;
  login_ = std::move(login);
}

void ApiCall::answer(const jsonanswer& answer, bool keep) { out_.write_json(json_answer_body(answer), keep); }

void ApiCall::write_body(std::string_view body) { out_.write_json(body); }

void ApiCall::close() {
  closed_ = true;
  out_.close();
}

// Opened at the first call and reused by later ones, so a command that never asks takes no
// connection. Failure throws, so callers need no null check.
Attachment& ApiCall::db() {
  if (!db_ && context_.db.open) db_ = context_.db.open();
  if (!db_) throw std::runtime_error("no connection to the database");
  return *db_;
}

JsonApi::JsonApi(JsonApiContext context) : context_(std::move(context)) {
  for (const TableRow& row : kCommandTable) add_command(row.name, row.access, row.run);
}

void JsonApi::add_command(std::string name, Access access, Command command) {
  // A name added again replaces the earlier entry, table rows included.
  commands_.insert_or_assign(std::move(name), Entry{access, std::move(command)});
}

void JsonApi::handle(const HttpRequest& request, const std::string& peer, HttpResponder& out) {
  if (!out.open()) return;
  const auto refuse = [&out](const char* error) { out.write_json(json_answer_body({.error = error})); };
  if (request.method_string() != "POST") return refuse("POST required");
  // A form's fields are no JSON text.
  if (is_form(request)) return refuse("unknown POST content");
  const std::string text = trim(utf8_or_cp1251(request.body()));
  if (text.empty()) return refuse("empty POST content");
  // Arrays and bare values stop here, before the parser sees them.
  if (text.front() != '{') return refuse("unknown POST content format");
  JSONCommand(peer.empty() ? "unknown" : peer, text, out);
}

void JsonApi::JSONCommand(const std::string& peer, std::string_view text, HttpResponder& out) {
  // Declared outside the try so that the catch can still answer through it; its connection is
  // released only after that answer.
  ApiCall call(context_, peer, out);
  try {
    call.set_request(parse_request(text));
    const std::string name = commands::ascii_lower(call.request().readable("command").value_or(""));
    if (name.empty()) throw ApiError("unknown command #1006");
    const auto it = commands_.find(name);
    // An unknown name goes through the access check too, before #1004: when the check throws, its
    // error is the answer, and the caller does not learn whether the command exists.
    if (it == commands_.end() || it->second.access == Access::checked) commands::check_access(call);
    if (it == commands_.end()) throw ApiError("unknown command #1004");
    it->second.run(call);
  } catch (...) {
    // A command that answered before it failed has nothing more to say.
    if (!call.answered()) call.answer(failure_answer(std::current_exception()));
  }
}

}  // namespace orvalis
