#pragma once
// The administration web interface: the request model, the login gate, the
// table of paths, the page frame, the static files of `webinc`, the logout,
// and the database password page of the wrong-password mode.
//
// Login: a browser's first request gets a fresh `authfd` cookie and a Basic
// challenge; its credentials count only on requests that carry that cookie
// (a value longer than 10 characters) and are checked against the
// administrator accounts of FB_UZP on every request. No session is kept.
// A wrong password costs a pause before the challenge comes again.
//
// Every text that comes from the database or a client is HTML-escaped where
// it enters a page; the pages themselves are built in web_pages.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_server.h"
#include "api/json_api.h"
#include "core/logs.h"
#include "core/service.h"

namespace orvalis {

inline constexpr uint16_t kWebGuiDefaultPort = 8075;
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kAuthRealm = "QEL Access control";

// The administrators' browsers, a handful at a time.
inline constexpr HttpLimits kWebAdminLimits{
    // A browser sends the head as it connects.
    .head_timeout = std::chrono::seconds(10),
    .request_timeout = std::chrono::seconds(30),
    // A log file of some MB to a slow link.
    .write_timeout = std::chrono::seconds(120),
    // Cookies and Basic credentials of one site are small.
    .header_limit = 16 * 1024,
    // The largest form, the settings page, is a few KB.
    .body_limit = 256 * 1024,
    // A browser opens about six connections to a site; the pages refresh
    // every 20 seconds at most.
    .max_connections = 64,
    .max_connections_per_address = 16,
};

// A request as the pages read it.
struct WebRequest {
  bool post = false;      // the method is POST; every other counts as a page request
  std::string path;       // the document path, percent-decoded, without the query
  std::string query;      // the raw query text
  // Query fields, then url-encoded form fields, each decoded as "name=value".
  std::vector<std::string> params;
  std::vector<std::pair<std::string, std::string>> cookies;
  std::string user;      // HTTP Basic credentials; empty when none
  std::string password;
  std::string content_type;                 // as sent
  std::optional<uint64_t> content_length{};  // none when the head has none
  std::string body;                         // the bytes as sent
  // False when the body was refused for its size (it is then empty) or ended
  // before its announced length; only pages with a body limit of their own
  // see such requests.
  bool body_complete = true;
  // Set when the server stops: a page that waits gives up then.
  std::stop_token stop{};

  // The value of the first parameter of that name; empty when there is none.
  std::string param(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
};

// Percent escapes decoded, and with `plus_is_blank` "+" as a blank (form
// fields). An escape that is not two hex digits stays as it is. The result
// is UTF-8: bytes that are not valid UTF-8 are read as CP1251.
std::string url_decode(std::string_view text, bool plus_is_blank);

WebRequest parse_web_request(const HttpRequest& request);

// The `authfd` cookie value for a local time: (year - 1970) * 31536000000 +
// month * 2678400000 + day * 86400000 + hour * 3600000 + minute * 60000 +
// second * 1000 + millisecond.
// Whether FB_UZP holds an account of access type `type` with exactly this
// login whose stored digest (in either letter case) is that of `password`.
// Throws what the database throws.
bool operator_exists(Attachment& db, const std::string& login, const std::string& password, int type);

int64_t newauthfd(std::chrono::local_time<std::chrono::milliseconds> t);
// The same for the local time of `now`.
int64_t newauthfd(std::chrono::system_clock::time_point now);

// What a page answers.
struct WebAnswer {
  unsigned status = 200;
  std::string content_type = std::string(kHtmlType);
  std::string body;
  // An HTML page body (from "<body>" on) that goes into the page frame.
  bool framed = false;
  // What a framed page adds to the frame's head (its own scripts).
  std::string head{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Set-Cookie values.
  std::vector<std::string> cookies{};
};

// A page of the table: the request and the page header (status boxes and
// menu bar) that its body puts after "<body>".
using WebPage = std::function<WebAnswer(const WebRequest& request, const std::string& header)>;

struct WebAdminDeps {
  std::filesystem::path program_folder{};
  Logs& logs;
  // Private connections for the login check.
  MainDb db;
  std::function<bool()> DBPasswordWrong = [] { return false; };
  std::function<bool()> DBConnectionLost = [] { return false; };
  std::function<std::string()> FirebirdVersionWarning = [] { return std::string(); };
  std::function<bool()> FirebirdTooOld = [] { return false; };
  // The password page: whether the database takes the password, and keeping
  // it for the next start.
  std::function<bool(const std::string& password)> accepts_password = [](const std::string&) { return false; };
  std::function<void(const std::string& password)> store_password = [](const std::string&) {};
  // The pause after a failed login; it ends early when `stop` is requested.
  std::function<void(std::chrono::milliseconds, const std::stop_token& stop)> pause{};
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::chrono::milliseconds kFailedLoginPause{3000};

class WebAdmin {
 public:
  explicit WebAdmin(WebAdminDeps deps);

  // Adds a row to the table of paths, matched exactly and in the order added.
  // A page that takes uploads names its own body limit (0: the server's);
  // it also gets the requests whose body was refused or ended short.
  void add_page(std::string path, WebPage page, uint64_t body_limit = 0);

  // The body limit of a request for `target` (path and query as sent).
  uint64_t body_limit_of(std::string_view target) const;

  // Answers one request of the HTTP server.
  void handle(const HttpRequest& request, const std::string& peer, HttpResponder& out);
  // The same for a request whose body was refused or ended short: answered
  // by a page with a body limit of its own, else dropped unanswered.
  void handle_incomplete(const HttpRequest& request, const std::string& peer, HttpResponder& out);
  // The same without the HTTP layer.
  WebAnswer answer(const WebRequest& request, const std::stop_token& stop = {});

  // The status boxes and the menu bar.
  std::string page_header() const;
  // The page frame around a page body, with `head` added to its head.
  std::string framed(const std::string& body, const std::string& head = {}) const;

  Logs& logs() { return deps_.logs; }

 private:
  enum class Login { ok, none, failed };
  Login check_login(const WebRequest& request);
  WebAnswer challenge(bool new_cookie) const;
  WebAnswer static_file(const std::string& path) const;
  WebAnswer password_page(const WebRequest& request);
  std::optional<std::string> top_html() const;

  struct Page {
    std::string path;
    WebPage page;
    uint64_t body_limit = 0;
  };
  const Page* page_of(std::string_view path) const;
  void respond(const HttpRequest& request, WebRequest web, HttpResponder& out);

  WebAdminDeps deps_;
  std::vector<Page> pages_;
  // One password attempt at a time.
  std::mutex password_mutex_;
};

// A file sent whole as an attachment named after it, with the content type
// of its extension; 404 when it cannot be read.
WebAnswer attachment_file(const std::filesystem::path& file);

// The static file answer for a document path under /webinc of
// `program_folder`: the file as an attachment, or 404 when it is missing or
// the path leaves the folder.
WebAnswer webinc_file(const std::filesystem::path& program_folder, std::string_view path);

// The interface as a server of the service.
class WebAdminServer : public ServiceServer {
 public:
  WebAdminServer(WebAdminDeps deps, std::string address, uint16_t port);

  void activate() override { http_.start(); }
  void deactivate() noexcept override { http_.stop(); }
  bool active() const override { return http_.running(); }

  WebAdmin& admin() { return admin_; }
  uint16_t port() const { return http_.port(); }

 private:
  WebAdmin admin_;
  HttpServer http_;
};

// The deps of the running service: its folder, logs, connections, status
// values and password store.
WebAdminDeps web_admin_deps(ZUDOZirove& service);

}  // namespace orvalis
