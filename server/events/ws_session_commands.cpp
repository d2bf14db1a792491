// The session commands: logging in, the caller's own record, its event
// filters, heartbeats and the wish for passage confirmations.

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "api/commands.h"
#include "core/helpers.h"
#include "events/ws_commands.h"

namespace orvalis::ws_commands {
namespace {

constexpr int kAtypeSession = 301;

constexpr int kErrParamMissing = 1004;
constexpr int kErrNoFilter = 1010;
constexpr int kErrSessionGone = 1011;
constexpr int kErrOutOfRange = 1012;
constexpr int kErrLoggedIn = 1050;

constexpr uint8_t kDefaultHb = 60;
constexpr uint64_t kMaxHb = 240;

// An optional login member: its string value when the request names it in
// quotes and it is a string; anything else counts as absent.
std::string lenient_text(const WsRequest& request, std::string_view member) {
  if (!request.mentions(member)) return {};
  const auto it = request.body().find(member);
  return it != request.body().end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A filter value: a string, or a number's text. Another type fails the
// request like any text member that is not a string.
std::string filter_value(const nlohmann::json& value, std::string_view name) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  throw std::runtime_error("\"" + std::string(name) + "\" is not a string");
}

// "yyyy-mm-ddThh:nn:ss" in local time.
std::string iso_local(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buf, n);
}

// Stores into the caller's record; nothing when it has gone.
template <class F>
void store(WsRequest& request, F&& f) {
  request.clients().with_client(request.index(), std::forward<F>(f));
}

}  // namespace

namespace {

void check_login(WsRequest& request) {
  const std::string user = request.text("user");
  const std::string password = request.text("password");
  const std::string delay = lenient_text(request, "sendeventsdelay");
  const std::string hb_text = lenient_text(request, "heartbeatset");
  bool escape = false;
  if (request.mentions("escapeunicode")) {
    const auto it = request.body().find("escapeunicode");
    escape = it != request.body().end() && it->is_boolean() && it->get<bool>();
  }

  if (request.logged_in()) return request.fail(kErrLoggedIn);
  // One attempt per connection: every refusal ends it.
  if (user.empty() || password.empty()) return request.close();
  Attachment* db = request.main_db();
  if (db == nullptr) return request.close();
  // Unlike the HTTP API, every matching account may log in here, access
  // type 0 included.
  std::optional<int> type;
  try {
    type = commands::account_type(*db, user, password);
  } catch (const DbError&) {
  }
  if (!type) return request.close();

  const auto sendeventsdelay = static_cast<uint16_t>(str_to_int64_def(delay, 0));
  uint64_t hb = str_to_int64_def(hb_text, kDefaultHb);
  if (hb > kMaxHb) hb = kDefaultHb;
  // Stored before the welcome, so the client's next command finds it.
  store(request, [&](wsclient& c) {
    c.login = user;
    c.unicodeescape = escape;
    c.sendeventsdelay = sendeventsdelay;
    c.hb = static_cast<uint8_t>(hb);
    c.accesstype = static_cast<uint8_t>(*type);
  });
  request.answer(kAtypePlain, "\"welcome\"");
}

}  // namespace

void login(WsRequest& request) {
  try {
    check_login(request);
  } catch (...) {
    // One attempt per connection: a login that fails in any way ends it.
    if (!request.logged_in()) request.close();
    throw;
  }
}

void getmyinfo(WsRequest& request) {
  std::string info;
  const bool found = request.clients().with_client(request.index(), [&](const wsclient& c) {
    const auto str = [&](std::string_view name, std::string_view value) {
      info += "\"" + std::string(name) + "\":\"" + request.escape(value) + "\",";
    };
    info = "{\"index\":" + std::to_string(c.Index) + ",";
    str("ip", c.Ip);
    str("login", c.login);
    info += "\"accesstype\":" + std::to_string(c.accesstype) + ",";
    str("indvs", c.indvs);
    str("outdvs", c.outdvs);
    str("inevn", c.inevn);
    str("outevn", c.outevn);
    info += std::string("\"confirm\":") + (c.confirm ? "true" : "false") + ",";
    info += "\"hb\":" + std::to_string(c.hb) + ",";
    info += "\"contime\":\"" + iso_local(c.ConTime) + "\"}";
  });
  if (!found) return request.fail(kErrSessionGone);
  request.answer(kAtypeSession, info);
}

void setfilter(WsRequest& request) {
  const nlohmann::json& body = request.body();
  const nlohmann::json* filter = nullptr;
  if (const auto it = body.find("param1"); it != body.end()) {
    filter = &*it;
  } else if (const auto f = body.find("filter"); f != body.end()) {
    filter = &*f;
  }

  static constexpr std::array<std::string_view, 4> kNames = {"indvs", "outdvs", "inevn", "outevn"};
  std::array<std::string, 4> values;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (!request.mentions(kNames[i], /*quoted=*/false)) continue;
    // Named in the text but not given: this one and the rest stay empty.
    if (filter == nullptr || !filter->is_object()) break;
    const auto it = filter->find(kNames[i]);
    if (it == filter->end()) break;
    values[i] = ascii_upper(trim(filter_value(*it, kNames[i])));
  }
  auto& [indvs, outdvs, inevn, outevn] = values;
  // An inclusion list overrides the matching exclusion list.
  if (!indvs.empty()) outdvs.clear();
  if (!inevn.empty()) outevn.clear();
  if (indvs.empty() && outdvs.empty() && inevn.empty() && outevn.empty()) return request.fail(kErrNoFilter);

  request.answer_ok();
  // The four are replaced together: a filter not given is cleared.
  store(request, [&](wsclient& c) {
    c.indvs = std::move(indvs);
    c.outdvs = std::move(outdvs);
    c.inevn = std::move(inevn);
    c.outevn = std::move(outevn);
  });
}

void heartbeaton(WsRequest& request) {
  request.answer_ok();
  store(request, [](wsclient& c) { c.hb = kDefaultHb; });
}

void heartbeatoff(WsRequest& request) {
  request.answer_ok();
  store(request, [](wsclient& c) { c.hb = 0; });
}

void heartbeatset(WsRequest& request) {
  const std::string seconds = request.text("param1");
  if (seconds.empty()) return request.fail(kErrParamMissing);
  const uint64_t hb = str_to_int64_def(seconds, 255);
  if (hb > kMaxHb) return request.fail(kErrOutOfRange);
  store(request, [&](wsclient& c) { c.hb = static_cast<uint8_t>(hb); });
  request.answer_ok();
}

void waitconfirm(WsRequest& request) {
  request.answer_ok();
  store(request, [](wsclient& c) { c.confirm = true; });
}

void cancelconfirm(WsRequest& request) {
  request.answer_ok();
  store(request, [](wsclient& c) { c.confirm = false; });
}

void add_session_commands(WsCommandApi& api) {
  api.add_command("login", login);
  api.add_command("getmyinfo", getmyinfo);
  api.add_command("setfilter", setfilter);
  api.add_command("heartbeatoff", heartbeatoff);
  api.add_command("heartbeaton", heartbeaton);
  api.add_command("heartbeatset", heartbeatset);
  api.add_command("cancelconfirm", cancelconfirm);
  api.add_command("waitconfirm", waitconfirm);
}

}  // namespace orvalis::ws_commands
