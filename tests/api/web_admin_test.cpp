#include "api/web_admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base64_encode.h"
#include "api/digest.h"
#include "api/web_pages.h"
#include "core/helpers.h"
#include "core/passcrypt.h"
#include "core/settings.h"
#include "fb_test_db.h"
#include "operator_client.h"
#include "file_modes.h"
#include "raw_http.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kTop[] = "<!DOCTYPE html><html><head><title>t</title>";

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string cookie{};  // the Cookie header's value; empty: none
  std::string user{};    // Basic credentials; empty: none
  std::string password{};
  std::string body{};  // a url-encoded form
};

class WebAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = db_.connect();
    // Stored digests come in either case.
    testing::create_uzp(db, {{"admin", "secret", 1, true}, {"Иван", "пароль", 1}, {"remote", "rc-pass", 3}});
    std::filesystem::create_directory(dir_.path() / "webinc");
    std::ofstream(dir_.path() / "webinc" / "top.html") << kTop;
  }

  void start(const std::function<void(WebAdmin&)>& add = {}) {
    WebAdminDeps deps{
        .program_folder = dir_.path(),
        .logs = logs_,
        .db = {.open = [this]() -> std::unique_ptr<Attachment> {
                 if (db_down_) return nullptr;
                 return std::make_unique<Attachment>(db_.connect());
               },
               .release = [](std::unique_ptr<Attachment> db) { db.reset(); }},
        .DBPasswordWrong = [this] { return password_wrong_.load(); },
        .DBConnectionLost = [this] { return connection_lost_.load(); },
        .FirebirdVersionWarning = [this] { return version_warning_; },
        .FirebirdTooOld = [this] { return too_old_.load(); },
        .accepts_password = [this](const std::string& p) { return p == "right pass" || p == kDefaultPass; },
        .store_password =
            [this](const std::string& p) {
              const IniFile ini = settings_file(dir_.path());
              if (p == kDefaultPass) {
                deletesetting(ini, "main", "DB_cryptpass");
              } else {
                writesetting(ini, "main", "DB_cryptpass", encrypt_db_password(p, kPhrase));
              }
            },
        .pause = [this](std::chrono::milliseconds d, const std::stop_token&) { pauses_.push_back(d); }};
    server_ = std::make_unique<WebAdminServer>(std::move(deps), "127.0.0.1", 0);
    if (add) add(server_->admin());
    server_->activate();
    ASSERT_TRUE(server_->active());
  }

  testing::HttpReply call(const Call& c) {
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!c.cookie.empty()) request += "Cookie: " + c.cookie + "\r\n";
    if (!c.user.empty()) request += "Authorization: Basic " + testing::b64(c.user + ":" + c.password) + "\r\n";
    if (c.method == "POST") {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(c.body.size()) + "\r\n";
    }
    request += "\r\n" + c.body;
    testing::RawClient client(server_->port());
    client.send(request);
    return testing::parse_reply(client.read_all());
  }

  // A request of a logged-in administrator.
  testing::HttpReply get(const std::string& target) {
    return call({.target = target, .cookie = "authfd=1234567890123", .user = "admin", .password = "secret"});
  }

  static constexpr char kPhrase[] = "test phrase";
  static constexpr char kDefaultPass[] = "factory pass";

  TempDir dir_;
  testing::TestDb db_;
  Logs logs_{dir_.path(), false, false};
  std::atomic<bool> db_down_{false};
  std::atomic<bool> password_wrong_{false};
  std::atomic<bool> connection_lost_{false};
  std::atomic<bool> too_old_{false};
  std::string version_warning_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::unique_ptr<WebAdminServer> server_;
};

const std::regex kNewCookie("authfd=[0-9]{13}; Path=/; HttpOnly; SameSite=Strict");

TEST_F(WebAdminTest, RequestsWithoutAUsableCookieGetTheChallengeAndANewCookie) {
  start();
  const Call cases[] = {
      {},                                                                   // first visit
      {.user = "admin", .password = "secret"},                              // credentials, no cookie
      {.cookie = "authfd=1234567890", .user = "admin", .password = "secret"},  // 10 characters
      {.cookie = "other=1234567890123", .user = "admin", .password = "secret"},
      {.cookie = "authfd=1234567890123"},  // cookie, no credentials
  };
  for (const Call& c : cases) {
    const testing::HttpReply r = call(c);
    EXPECT_EQ(r.status, 401) << c.cookie;
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"QEL Access control\"") << c.cookie;
    EXPECT_EQ(r.header("Server"), "Apache");
    const auto cookies = r.all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u) << c.cookie;
    EXPECT_TRUE(std::regex_match(cookies[0], kNewCookie)) << cookies[0];
  }
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(WebAdminTest, OnlyAdministratorsWithTheRightPasswordGetIn) {
  start();
  struct Case {
    const char* user;
    const char* password;
    bool in;
  };
  const Case cases[] = {
      {"admin", "secret", true},   // digest stored in lower case
      {"Иван", "пароль", true},    // digest of the CP1251 bytes
      {"admin", "Secret", false},
      {"Admin", "secret", false},  // the login's case counts
      {"remote", "rc-pass", false},  // not an administrator
      {"nobody", "secret", false},
  };
  for (const Case& c : cases) {
    pauses_.clear();
    const testing::HttpReply r = call({.target = "/json/users", .cookie = "authfd=1234567890123", .user = c.user, .password = c.password});
    if (c.in) {
      EXPECT_EQ(r.status, 302) << c.user;  // no page there yet: to "/"
      EXPECT_TRUE(pauses_.empty()) << c.user;
    } else {
      EXPECT_EQ(r.status, 401) << c.user;
      EXPECT_TRUE(r.all("Set-Cookie").empty()) << c.user;
      EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{3000ms}) << c.user;
    }
  }
}

TEST_F(WebAdminTest, WithTheDatabaseDownALoginCountsAsNoneWithoutPause) {
  start();
  db_down_ = true;
  const testing::HttpReply r = get("/");
  EXPECT_EQ(r.status, 401);
  ASSERT_EQ(r.all("Set-Cookie").size(), 1u);
  EXPECT_TRUE(std::regex_match(r.all("Set-Cookie")[0], kNewCookie));
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(WebAdminTest, PathsMatchExactlyAndTheRestGoesToTheStart) {
  start([](WebAdmin& admin) {
    admin.add_page("/settings", [](const WebRequest& r, const std::string&) {
      return WebAnswer{.body = "settings " + r.param("a") + "|" + r.param("b") + "|" + r.param("none")};
    });
  });
  EXPECT_EQ(get("/settings?a=1%202&b=%D0%AF+x").body, "settings 1 2|Я x|");
  for (const char* other : {"/Settings", "/settings/", "/nowhere", "/exit/"}) {
    const testing::HttpReply r = get(other);
    EXPECT_EQ(r.status, 302) << other;
    EXPECT_EQ(r.header("Location"), "/") << other;
  }
}

TEST_F(WebAdminTest, ExitEndsTheLoginAndTheNextRequestStartsANewOne) {
  start();
  const testing::HttpReply out = get("/exit");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "Сеанс завершен");
  EXPECT_EQ(out.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(out.all("Set-Cookie"), std::vector<std::string>{"authfd=0; Path=/; HttpOnly; SameSite=Strict"});

  const testing::HttpReply next = call({.cookie = "authfd=0", .user = "admin", .password = "secret"});
  EXPECT_EQ(next.status, 401);
  ASSERT_EQ(next.all("Set-Cookie").size(), 1u);
  EXPECT_TRUE(std::regex_match(next.all("Set-Cookie")[0], kNewCookie));
}

TEST_F(WebAdminTest, StaticFilesComeOnlyFromTheFolder) {
  start();
  std::ofstream(dir_.path() / "settings.ini") << "[main]\r\nDB_path=/db\r\n";
  std::ofstream(dir_.path() / "webinc" / "app.js") << "var x = 1;";
  std::filesystem::create_directory(dir_.path() / "webincX");
  std::ofstream(dir_.path() / "webincX" / "a.js") << "outside";
  std::filesystem::create_symlink(dir_.path() / "settings.ini", dir_.path() / "webinc" / "link.ini");

  const testing::HttpReply js = get("/webinc/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "var x = 1;");
  EXPECT_EQ(js.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(js.header("Content-Disposition"), "attachment; filename=\"app.js\";");
  EXPECT_EQ(get("/webinc//app.js").body, "var x = 1;");

  for (const char* outside : {"/webinc/missing.js", "/webinc/../settings.ini", "/webinc/%2e%2e/settings.ini",
                              "/webinc/..%5Csettings.ini", "/webinc\\..\\settings.ini", "/webincX/a.js",
                              "/webinc/link.ini", "/webinc", "/webinc/"}) {
    const testing::HttpReply r = get(outside);
    EXPECT_EQ(r.status, 404) << outside;
    EXPECT_EQ(r.body, "") << outside;
  }
  // Static files want a login too.
  EXPECT_EQ(call({.target = "/webinc/app.js"}).status, 401);
}

TEST_F(WebAdminTest, ThePageFrameShowsTheStatusBoxesInOrderThenTheMenu) {
  start([](WebAdmin& admin) {
    admin.add_page("/", [](const WebRequest&, const std::string& header) {
      return WebAnswer{.body = "<body>" + header + "<h1>x</h1></body>", .framed = true};
    });
  });
  const std::string menu =
      "<div id=\"menu\"><a href=\"/\">Главная</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a href=\"/usrs\">Пользователи</a>"
      "&nbsp;&nbsp;|&nbsp;&nbsp;<a href=\"/dvs\">Устройства</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a href=\"/settings\">"
      "Настройки</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a href=\"/logs\">Журналы</a>&nbsp;&nbsp;|&nbsp;&nbsp;"
      "<a href=\"/exit\">Выход</a></div>";
  EXPECT_EQ(get("/").body, std::string(kTop) + "</head><body>" + menu + "<h1>x</h1></body></html>");

  connection_lost_ = true;
  too_old_ = true;
  version_warning_ = "Версия <1.5>";
  EXPECT_EQ(get("/").body, std::string(kTop) +
                               "</head><body><div class=\"errorbox\">Потеряна связь с сервером БД</div>"
                               "<div class=\"warningbox\">Версия &lt;1.5&gt;</div>"
                               "<div class=\"warningbox\">Рекомендуется обновить сервер БД Firebird до версии 2.5</div>" +
                               menu + "<h1>x</h1></body></html>");

  std::filesystem::remove(dir_.path() / "webinc" / "top.html");
  EXPECT_THAT(get("/").body, MatchesRegex("<html><head></head><body>.*</body></html>"));
}

TEST_F(WebAdminTest, TheWrongPasswordModeOffersThePasswordPageAndKeepsTheAcceptedOne) {
  password_wrong_ = true;
  start();
  const std::string form =
      "<html><head>" + std::string(kTop) +
      "</head><body><h1>Подключение к базе данных</h1><p>Укажите пароль от базы данных:</p><form method=\"post\">"
      "<input type=\"text\" name=\"adbpass\">&nbsp;<input type=\"submit\" name=\"execadbpass\" value=\"Выполнить\">"
      "</form></body></html>";
  const std::string done = "<html><head>" + std::string(kTop) +
                           "</head><body><h1>Подключение к базе данных</h1><p>Перезапустите службу для вступления "
                           "изменений в силу</p></body></html>";
  const IniFile ini = settings_file(dir_.path());

  EXPECT_EQ(call({}).body, form);  // no login asked
  EXPECT_EQ(call({.target = "/settings"}).body, form);
  EXPECT_EQ(call({.target = "/webinc/top.html"}).body, kTop);
  EXPECT_EQ(call({.method = "POST", .body = "adbpass=&execadbpass=x"}).body, form);
  EXPECT_EQ(call({.method = "POST", .body = "adbpass=wrong"}).body, form);
  EXPECT_EQ(ini.read("main", "DB_cryptpass", "<none>"), "<none>");
  // A GET does not set it.
  EXPECT_EQ(call({.target = "/?adbpass=right+pass"}).body, form);

  EXPECT_EQ(call({.method = "POST", .body = "adbpass=right+pass&execadbpass=%D0%92"}).body, done);
  EXPECT_EQ(decrypt_db_password(ini.read("main", "DB_cryptpass", ""), kPhrase), "right pass");
  // It holds the password now: made for its owner alone.
  EXPECT_EQ(mode_of(dir_.path() / "settings.ini"), 0600u);

  EXPECT_EQ(call({.method = "POST", .body = "adbpass=factory+pass"}).body, done);
  EXPECT_EQ(ini.read("main", "DB_cryptpass", "<none>"), "<none>");
}

TEST_F(WebAdminTest, OversizedRequestsAreDroppedUnanswered) {
  start();
  for (const std::string& request :
       {"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(20000, 'a') + "\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'a')}) {
    testing::RawClient client(server_->port());
    client.send(request);
    EXPECT_EQ(client.read_all(), "");
  }
}

TEST(WebAdmin, NewAuthfdCountsFromTheClock) {
  using namespace std::chrono;
  const auto t = local_days(2024y / May / 14) + 8h + 5min + 9s + 123ms;
  EXPECT_EQ(newauthfd(t), 54LL * 31536000000 + 5LL * 2678400000 + 14LL * 86400000 + 8LL * 3600000 + 5LL * 60000 +
                              9LL * 1000 + 123);
  EXPECT_EQ(std::to_string(newauthfd(t)).size(), 13u);
}

}  // namespace
}  // namespace orvalis
