/*
 * Decides who may run a command, and opens and ends client sessions. A request is admitted either
 * by an access key, looked up in the session table, or by an account name and digest, checked in
 * the database; both ways mark the call as admitted, and failure throws. A login turns an account
 * into a session key, which later requests send instead of the account.
 */
#include <algorithm>

#include "api/commands.h"

#include <optional>
#include "api/digest.h"

namespace orvalis::commands {
namespace {

// Account names and digests are stored in up to 50 characters.
constexpr size_t kMaxAccountField = 50;

// Counts the bytes that are not UTF-8 continuation bytes, so a two-byte Cyrillic letter counts
// once.
size_t code_points(std::string_view utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A text that is too long becomes empty, which login() then refuses like a missing one.
std::string within_limit(std::string text) { return code_points(text) > kMaxAccountField ? std::string() : text; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Nullopt means that no account has this name and digest; both are compared without regard to
// case.
std::optional<int> account_type(Attachment& db, std::string_view login, std::string_view digest) {
  // A longer text cannot match a stored one (and would not fit the parameter).
  if (code_points(login) > kMaxAccountField || code_points(digest) > kMaxAccountField) return std::nullopt;
  Transaction tr(db);
  Statement q(tr, "SELECT u_type FROM fb_uzp WHERE UPPER(u_login)=UPPER(:login) AND UPPER(u_pass)=UPPER(:pass)");
  q.set("login", login);
  q.set("pass", digest);
  q.execute();
  std::optional<int> type;
  if (q.fetch()) type = q.get_int32(0);
  tr.commit();
  return type;
}

void check_access(ApiCall& call) {
  // A key that is not a string counts as none, and the account is tried.
  const std::string key = ascii_lower(call.request().readable("accesskey").value_or(""));
  if (!key.empty()) {
    user session;
    // Once a key is given it alone decides: a refused key does not fall back to the account.
    switch (call.context().sessions.admit(key, call.peer(), &session)) {
      case ApiSessions::KeyCheck::unknown_key:
        throw ApiError("unknown accesskey #2002");
      case ApiSessions::KeyCheck::other_address:
        throw ApiError("unknown accesskey #2003");
      case ApiSessions::KeyCheck::admitted:
        call.admit_by_session(std::move(session));
        return;
    }
  }
  std::string login = call.text("user");
  const std::string password = call.text("password");
  if (login.empty() || password.empty()) throw ApiError("unknown accesskey #2001");
  if (!ismd5hex(password)) throw ApiError("unknown accesskey #2021");
  // An unknown account and a type below 1 get the same refusal.
  if (account_type(call.db(), login, password).value_or(0) < 1) throw ApiError("unknown command #2008");
  call.admit_by_account(std::move(login));
}

void login(ApiCall& call) {
  const std::optional<std::string> client_value = call.request().readable("client");
  if (!client_value) throw ApiError("JSON parse client error");
  const JsonApiSettings& settings = call.context().settings;
  // The list holds the ids in braces, so the client must send its id without them; letter case
  // does not matter.
  const std::string braced = "{" + ascii_lower(*client_value) + "}";
  if (std::find(settings.ClientIds.begin(), settings.ClientIds.end(), braced) == settings.ClientIds.end()) {
    throw ApiError("client is not allowed to use");
  }

  LoginRequest request{.login = within_limit(call.text("user")),
                       .ip = call.peer(),
                       .client = within_limit(*client_value),
                       .clientversion = call.text("clientversion"),
                       .uniqueid = call.text("uniqueid")};
  const std::string password = within_limit(call.text("password"));
  if (request.login.empty() || password.empty() || request.client.empty()) {
    throw ApiError("unknown command #1003");
  }
  request.accesstype = account_type(call.db(), request.login, password).value_or(0);
  if (request.accesstype < 1) throw ApiError("unknown command #1002");

  ApiSessions::LoginResult result = call.context().sessions.login(
      request, {.AdminMonopolyOff = settings.AdminMonopolyOff, .ShareIp = settings.ShareIp});
  if (!result.error.empty()) throw ApiError(result.error);
  call.answer({.answer = result.key});
}

void online(ApiCall& call) { call.answer({.answer = "ok"}); }

void bye(ApiCall& call) {
  const std::string uniqueid = call.text("uniqueid");
  // A request admitted by account has no key to pass, so its session can be found only by
  // `uniqueid` together with name and address.
  call.context().sessions.bye({.key = call.admission() == Admission::session ? call.accesskey() : std::string(),
                               .login = call.login(),
                               .ip = call.peer()},
                              uniqueid);
  // The connection is closed without an answer whether or not a session was found.
  call.close();
}

}  // namespace orvalis::commands
