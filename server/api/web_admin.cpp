/*
 * Serves the administration pages over HTTP and, while the database password is wrong, a form for
 * entering a new one instead. Each request is parsed into a WebRequest, answer() picks the reply,
 * and respond() writes it out as an HTTP response. A login needs both Basic credentials of an
 * administrator and an authfd cookie of sufficient length; logging out works by shortening that
 * cookie. Pages are registered by exact path and read without a lock, so they should be added
 * before requests arrive. The state of the service reaches this code only through the callbacks in
 * WebAdminDeps.
 */
#include "api/web_admin.h"

#include <boost/beast/http/field.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

#include "api/base64.h"
#include "api/digest.h"
#include "api/json_server.h"
#include "core/ansi.h"
#include "core/fb.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::string_view kMenuSeparator = "&nbsp;&nbsp;|&nbsp;&nbsp;";
constexpr std::string_view kLoggedOut = "Сеанс завершен";
constexpr std::string_view kPasswordTitle = "<body><h1>Подключение к базе данных</h1>";

// Returns -1 for a character that is no hex digit; url_decode uses that to recognise broken
// escapes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "name=value&name=value" as decoded "name=value" entries; empty pieces are
// skipped.
void add_fields(std::string_view text, std::vector<std::string>& params) {
  // Splits before decoding, so an escaped separator stays inside its value: "a=1&&b=x%26y" gives
  // "a=1" and "b=x&y".
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view field = text.substr(0, amp);
    if (!field.empty()) {
      const size_t eq = field.find('=');
      std::string entry = url_decode(field.substr(0, eq), true);
      // A piece without "=" is kept as a bare name, which WebRequest::param() does not find.
      if (eq != std::string_view::npos) entry += "=" + url_decode(field.substr(eq + 1), true);
      params.push_back(std::move(entry));
    }
    // Needed to end the loop: npos + 1 wraps to 0, and nothing would be removed.
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

std::string trim_blanks(std::string_view text) {
  const size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const size_t e = text.find_last_not_of(" \t");
  return std::string(text.substr(b, e - b + 1));
}

void parse_cookies(std::string_view header, std::vector<std::pair<std::string, std::string>>& cookies) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    const std::string_view item = header.substr(0, semi);
    const size_t eq = item.find('=');
    // Items without "=" are dropped. Repeated names are all kept in order, and cookie() later
    // returns the first.
    if (eq != std::string_view::npos) {
      std::string value = trim_blanks(item.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      cookies.emplace_back(trim_blanks(item.substr(0, eq)), std::move(value));
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
}

// Leaves user and password untouched when the header is absent, of another scheme or without a
// colon; check_login then sees them empty.
void parse_basic(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view scheme = "Basic ";
  if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme)) return;
  const std::string pair = utf8_or_cp1251(base64decode(trim_blanks(header.substr(scheme.size()))));
  // The first colon separates, so a password may contain more of them: "op:a:b" gives user "op"
  // and password "a:b".
  const size_t colon = pair.find(':');
  if (colon == std::string::npos) return;
  user = pair.substr(0, colon);
  password = pair.substr(colon + 1);
}

// No expiry is set, so the browser treats it as a session cookie.
std::string cookie_value(std::string_view name, std::string_view value) {
  // Only the pages read it; scripts and other sites have no business with it.
  return std::string(name) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string_view content_type_of(const std::filesystem::path& file) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
  };
  // The extension is compared without regard to case, so "LOGO.PNG" is still sent as image/png.
  const std::string ext = file.extension().string();
  for (const auto& [e, type] : types) {
    if (iequals(ext, e)) return type;
  }
  return "application/octet-stream";
}

// An empty file gives an empty string; nullopt means that it could not be opened or read. Binary
// mode keeps the bytes unchanged.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

WebAnswer not_found() { return {.status = 404, .body = ""}; }

// Characters 2 to 7 of the path are "webinc".
bool static_path(std::string_view path) { return path.size() >= 7 && path.substr(1, 6) == "webinc"; }

}  // namespace

// The first match wins, and query fields precede form fields. The "=" must follow the name
// directly, so "id" does not match "idx=3". An absent field and an empty one both give an empty
// string.
std::string WebRequest::param(std::string_view name) const {
  for (const std::string& p : params) {
    if (p.size() > name.size() && p.compare(0, name.size(), name) == 0 && p[name.size()] == '=') {
      return p.substr(name.size() + 1);
    }
  }
  return {};
}

std::optional<std::string> WebRequest::cookie(std::string_view name) const {
  for (const auto& [n, v] : cookies) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Collects all bytes before converting the character set, because one letter may span several
// escapes: "%D0%96" is a single Cyrillic letter in UTF-8.
std::string url_decode(std::string_view text, bool plus_is_blank) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An incomplete or invalid escape is kept as it stands, so "100%" stays "100%".
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  return utf8_or_cp1251(bytes);
}

// The result refers to the same memory, so the source has to outlive it.
std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

WebRequest parse_web_request(const HttpRequest& request) {
  WebRequest r;
  r.post = request.method() == http::verb::post;
  const std::string_view target = sv(request.target());
  const size_t q = target.find('?');
  // Cut at "?" before decoding, so an escaped question mark stays part of the path. A plus sign in
  // a path is not a blank.
  r.path = url_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    r.query = std::string(target.substr(q + 1));
    add_fields(r.query, r.params);
  }
  const std::string_view type = sv(request[http::field::content_type]);
  // Only the start has to match, so a charset parameter may follow the type.
  if (ifind(type, "application/x-www-form-urlencoded") == 0) add_fields(request.body(), r.params);
  r.content_type = std::string(type);
  if (request.has_content_length()) {
    // This is the announced length, which exceeds the received body when the request is
    // incomplete. It is 0 when the header is absent or unreadable.
    r.content_length = str_to_int64_def(sv(request[http::field::content_length]), 0);
  }
  r.body = request.body();
  // Goes through all fields because a request may carry several Cookie headers, while a lookup by
  // name yields just one.
  for (const auto& field : request) {
    if (field.name() == http::field::cookie) parse_cookies(sv(field.value()), r.cookies);
  }
  parse_basic(sv(request[http::field::authorization]), r.user, r.password);
  return r;
}

bool operator_exists(Attachment& db, const std::string& login, const std::string& password, int type) {
  Transaction tr(db);
  // The stored digest is upper-cased for the comparison, so password_digest has to deliver upper
  // case. Binding the values keeps quotes in a login from changing the statement.
  Statement q(tr, "SELECT u_login FROM fb_uzp WHERE u_login=:lg AND upper(u_pass)=:ps AND u_type=:tp");
  q.set("lg", login).set("ps", password_digest(password)).set("tp", type);
  q.execute();
  const bool found = q.fetch();
  tr.commit();
  return found;
}

int64_t newauthfd(std::chrono::local_time<std::chrono::milliseconds> t) {
  using namespace std::chrono;
  // Counts years of 365 days and months of 31, so the result is no real timestamp: midnight on 1
  // January 2024 gives 1705708800000. These 13 digits satisfy the length test in check_login, the
  // only thing examined there.
  const local_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> time(t - day);
  return (static_cast<int64_t>(static_cast<int>(ymd.year())) - 1970) * 31536000000LL +
         static_cast<int64_t>(static_cast<unsigned>(ymd.month())) * 2678400000LL +
         static_cast<int64_t>(static_cast<unsigned>(ymd.day())) * 86400000LL + time.hours().count() * 3600000LL +
         time.minutes().count() * 60000LL + time.seconds().count() * 1000LL + time.subseconds().count();
}

int64_t newauthfd(std::chrono::system_clock::time_point now) {
  // The fraction of the second is added separately, so to_local_time has to return whole seconds,
  // or it would count twice.
  const auto local = std::chrono::local_time<std::chrono::milliseconds>(to_local_time(now)) +
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         now - std::chrono::floor<std::chrono::seconds>(now));
  return newauthfd(local);
}

WebAnswer webinc_file(const std::filesystem::path& program_folder, std::string_view path) {
  // Either slash separates; doubled ones count once.
  std::string relative;
  for (const char c : path) {
    const char s = c == '\\' ? '/' : c;
    // Dropping the leading slash also matters for the join below: appending an absolute path would
    // replace program_folder. "\webinc//a.css" becomes "webinc/a.css".
    if (s == '/' && (relative.empty() || relative.back() == '/')) continue;
    relative += s;
  }
  std::error_code ec;
  // Both paths are resolved the same way so that they can be compared part by part. The weak form
  // tolerates a missing file, which attachment_file then answers with 404.
  const std::filesystem::path folder = std::filesystem::weakly_canonical(program_folder / "webinc", ec);
  if (ec) return not_found();
  const std::filesystem::path file = std::filesystem::weakly_canonical(program_folder / relative, ec);
  if (ec) return not_found();
  // Inside the folder, after "..", links and all.
  const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  // The first test fails for a path outside the folder, the second for the folder itself.
  if (end != folder.end() || rest == file.end()) return not_found();
  return attachment_file(file);
}

// Does not check where the file lies; the caller decides whether it may be served. Anything but a
// readable regular file gives 404.
WebAnswer attachment_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return not_found();
  std::optional<std::string> data = read_whole(file);
  if (!data) return not_found();
  WebAnswer a{.content_type = std::string(content_type_of(file)), .body = std::move(*data)};
  a.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file.filename().string() + "\";");
  return a;
}

WebAdmin::WebAdmin(WebAdminDeps deps) : deps_(std::move(deps)) {
  // Fills in a default that ends early on a stop request, so answer() can call pause without
  // testing it.
  if (!deps_.pause) deps_.pause = [](std::chrono::milliseconds d, const std::stop_token& stop) {
    (void)pause_unless_stopped(d, stop);
  };
}

// A body_limit of 0 selects the general limit and means that the page does not take incomplete
// bodies. With equal paths the page added first is used.
void WebAdmin::add_page(std::string path, WebPage page, uint64_t body_limit) {
  pages_.push_back({std::move(path), std::move(page), body_limit});
}

const WebAdmin::Page* WebAdmin::page_of(std::string_view path) const {
  for (const Page& p : pages_) {
    if (p.path == path) return &p;
  }
  return nullptr;
}

uint64_t WebAdmin::body_limit_of(std::string_view target) const {
  // Decodes the path just as parse_web_request does, so the limit belongs to the page that will
  // answer.
  const Page* p = page_of(url_decode(target.substr(0, target.find('?')), false));
  return p && p->body_limit != 0 ? p->body_limit : kWebAdminLimits.body_limit;
}

std::optional<std::string> WebAdmin::top_html() const {
  // Read anew on each call, so a changed top.html takes effect without a restart.
  return read_whole(deps_.program_folder / "webinc" / "top.html");
}

std::string WebAdmin::page_header() const {
  std::string h;
  if (deps_.DBConnectionLost()) h += "<div class=\"errorbox\">Потеряна связь с сервером БД</div>";
  if (const std::string warning = deps_.FirebirdVersionWarning(); !warning.empty()) {
    h += "<div class=\"warningbox\">" + html_escape(warning) + "</div>";
  }
  if (deps_.FirebirdTooOld()) {
    h += "<div class=\"warningbox\">Рекомендуется обновить сервер БД Firebird до версии 2.5</div>";
  }
  static const std::pair<std::string_view, std::string_view> menu[] = {
      {"/", "Главная"},     {"/usrs", "Пользователи"}, {"/dvs", "Устройства"},
      {"/settings", "Настройки"}, {"/logs", "Журналы"},  {"/exit", "Выход"},
  };
  h += "<div id=\"menu\">";
  bool first = true;
  for (const auto& [href, text] : menu) {
    if (!first) h += kMenuSeparator;
    first = false;
    h += "<a href=\"" + std::string(href) + "\">" + std::string(text) + "</a>";
  }
  h += "</div>";
  return h;
}

std::string WebAdmin::framed(const std::string& body, const std::string& head) const {
  // Closes the head itself, so the text in front must leave it open, as the fallback does.
  return top_html().value_or("<html><head>") + head + "</head>" + body + "</html>";
}

// "failed" means that the database was asked and found no such administrator; missing credentials
// and database trouble both count as "none". answer() pauses only after "failed".
WebAdmin::Login WebAdmin::check_login(const WebRequest& request) {
  const std::optional<std::string> authfd = request.cookie("authfd");
  // The "0" set by /exit is too short, so the next request is challenged even though the browser
  // still sends its credentials. The value from newauthfd is long enough.
  if (!authfd || authfd->size() <= 10 || request.user.empty() || request.password.empty()) return Login::none;
  const MainDbLease db(deps_.db);
  if (!db.get()) return Login::none;
  try {
    return operator_exists(*db.get(), request.user, request.password, 1) ? Login::ok : Login::failed;
  } catch (const std::exception&) {
    // The error hook has logged it; the request then counts as one without
    // credentials, as when the connection could not be made.
    return Login::none;
  }
}

WebAnswer WebAdmin::challenge(bool new_cookie) const {
  WebAnswer a{.status = 401, .body = "<html><body><h1>401 Unauthorized</h1></body></html>"};
  a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + std::string(kAuthRealm) + "\"");
  // After a failed login the request already carried a usable cookie, so a new one is needed only
  // for "none".
  if (new_cookie) {
    a.cookies.push_back(cookie_value("authfd", std::to_string(newauthfd(deps_.now()))));
  }
  return a;
}

// Comes before the login check, because operator accounts are in the database that the wrong
// password keeps closed.
WebAnswer WebAdmin::password_page(const WebRequest& request) {
  if (static_path(request.path)) return webinc_file(deps_.program_folder, request.path);
  bool accepted = false;
  if (request.post) {
    constexpr std::string_view prefix = "adbpass=";
    for (const std::string& p : request.params) {
      if (p.compare(0, prefix.size(), prefix) != 0) continue;
      if (p.size() > prefix.size()) {
        const std::string password = p.substr(prefix.size());
        // Held over both the test and the storing, so two requests cannot interleave and store
        // passwords in a different order than they were accepted.
        std::lock_guard lock(password_mutex_);
        if (deps_.accepts_password(password)) {
          deps_.store_password(password);
          accepted = true;
        }
      }
      // Only the first adbpass field counts, even when it is empty.
      break;
    }
  }
  std::string page = "<html>";
  if (const std::optional<std::string> top = top_html()) page += "<head>" + *top + "</head>";
  page += kPasswordTitle;
  if (accepted) {
    page += "<p>Перезапустите службу для вступления изменений в силу</p></body>";
  } else {
    page +=
        "<p>Укажите пароль от базы данных:</p><form method=\"post\"><input type=\"text\" name=\"adbpass\">&nbsp;"
        "<input type=\"submit\" name=\"execadbpass\" value=\"Выполнить\"></form></body>";
  }
  page += "</html>";
  return {.body = std::move(page)};
}

// The order matters: a wrong database password overrides everything, and static files, /exit and
// pages come after a successful login.
WebAnswer WebAdmin::answer(const WebRequest& request, const std::stop_token& stop) {
  if (deps_.DBPasswordWrong()) return password_page(request);
  const std::string header = page_header();
  switch (check_login(request)) {
    case Login::ok:
      break;
    case Login::failed:
      // Delays the refusal to slow repeated guesses; the stop token keeps a shutdown from waiting
      // for it.
      deps_.pause(kFailedLoginPause, stop);
      return challenge(false);
    case Login::none:
      return challenge(true);
  }
  if (static_path(request.path)) return webinc_file(deps_.program_folder, request.path);
  if (request.path == "/exit") {
    WebAnswer a{.body = std::string(kLoggedOut)};
    a.cookies.push_back(cookie_value("authfd", "0"));
    return a;
  }
  if (const Page* p = page_of(request.path)) {
    WebAnswer a = p->page(request, header);
    if (a.framed) {
      a.body = framed(a.body, a.head);
      // The body is now a complete document, so the flag is cleared to keep it from being framed
      // again.
      a.framed = false;
    }
    return a;
  }
  // Unknown paths lead to the start page, so "/" has to be registered; otherwise it would redirect
  // to itself.
  WebAnswer a{.status = 302, .body = ""};
  a.headers.emplace_back("Location", "/");
  return a;
}

void WebAdmin::handle(const HttpRequest& request, const std::string&, HttpResponder& out) {
  respond(request, parse_web_request(request), out);
}

void WebAdmin::handle_incomplete(const HttpRequest& request, const std::string&, HttpResponder& out) {
  WebRequest web = parse_web_request(request);
  const Page* p = page_of(web.path);
  // Only a page with a body limit of its own handles a request whose body did not fully arrive;
  // for others the connection is closed without an answer.
  if (!p || p->body_limit == 0) return out.close();
  web.body_complete = false;
  respond(request, std::move(web), out);
}

void WebAdmin::respond(const HttpRequest& request, WebRequest web, HttpResponder& out) {
  web.stop = out.stop_token();
  WebAnswer a = answer(web, out.stop_token());
  http::response<http::string_body> res{static_cast<http::status>(a.status), request.version()};
  res.set(http::field::server, "Apache");
  res.set(http::field::content_type, a.content_type);
  // set() replaces an earlier value, so a page may override the content type. Cookies use insert()
  // because each needs its own Set-Cookie line.
  for (const auto& [name, value] : a.headers) res.set(name, value);
  for (const std::string& c : a.cookies) res.insert(http::field::set_cookie, c);
  res.body() = std::move(a.body);
  out.write_response(std::move(res));
}

// The handlers capture this and use admin_, so admin_ must be constructed before http_ and outlive
// it.
WebAdminServer::WebAdminServer(WebAdminDeps deps, std::string address, uint16_t port)
    : admin_(std::move(deps)),
      http_({.address = std::move(address),
             .port = port,
             .limits = kWebAdminLimits,
             .body_limit_of = [this](const HttpRequestHead& head) { return admin_.body_limit_of(sv(head.target())); },
             .incomplete_body =
                 [this](const HttpRequest& request, const std::string& peer, HttpResponder& out) {
                   admin_.handle_incomplete(request, peer, out);
                 }},
            [this](const HttpRequest& request, const std::string& peer, HttpResponder& out) {
              admin_.handle(request, peer, out);
            },
            [this](std::string_view line) { admin_.logs().MainLog(line); }) {}

// The callbacks keep a reference to the service, which must outlive the server, and ask it anew on
// each call. A service without a database object does not count as a lost connection.
WebAdminDeps web_admin_deps(ZUDOZirove& service) {
  MainDb db = service_main_db(service, "HTTPServer2");
  return {.program_folder = service.program_folder(),
          .logs = service.logs(),
          .db = std::move(db),
          .DBPasswordWrong = [&service] { return service.DBPasswordWrong(); },
          .DBConnectionLost = [&service] { return service.db() && service.db()->DBConnectionLost(); },
          // Written by start-up before the server listens, never afterwards.
          .FirebirdVersionWarning = [&service] { return service.FirebirdVersionWarning; },
          .FirebirdTooOld = [&service] { return service.FirebirdTooOld; },
          .accepts_password = [&service](const std::string& p) { return service.try_db_password(p); },
          .store_password = [&service](const std::string& p) { service.store_db_password(p); }};
}

}  // namespace orvalis
