// The settings page on a service started in this process over an
// installation of its own on the real database server: what the page shows,
// what a save of its own form changes (and what it leaves), the accounts'
// rewrites, servers moved to new ports on loopback, and the database password
// changed on a throwaway user of the server.
#include "api/web_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>

#include "api/digest.h"
#include "body_thread.h"
#include "chromium.h"
#include "core/files.h"
#include "core/passcrypt.h"
#include "fb_throwaway_user.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "link_parts.h"
#include "orvalis_process.h"
#include "raw_http.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Slot = ZUDOZirove::ServerSlot;
using Form = std::map<std::string, std::string>;

constexpr char kPhrase[] = "settings test phrase";
constexpr char kDefaultPass[] = "built-in-default";

void wait_for_stop(const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

// The fields a browser sends for the page's form: text, number, hidden and
// password boxes with their values, ticked check boxes, the selected option
// of each select; disabled ones are not sent.
std::string html_unescape(std::string text) {
  for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""},
                                  std::pair{"&#39;", "'"}, std::pair{"&amp;", "&"}}) {
    for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; ++at) {
      text.replace(at, std::string_view(entity).size(), c);
    }
  }
  return text;
}

Form browser_form(const std::string& page) {
  Form form;
  auto attr = [](const std::string& tag, const std::string& name) -> std::optional<std::string> {
    const std::regex re("\\s" + name + "(=\"([^\"]*)\")?[\\s>]");
    std::smatch m;
    if (!std::regex_search(tag, m, re)) return std::nullopt;
    return html_unescape(m[2].str());
  };
  const std::regex input("<input[^>]*>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), input); it != std::sregex_iterator(); ++it) {
    const std::string tag = it->str();
    const auto name = attr(tag, "name");
    if (!name || attr(tag, "disabled")) continue;
    if (attr(tag, "type") == "checkbox" && !attr(tag, "checked")) continue;
    if (attr(tag, "type") == "submit") continue;
    form[*name] = attr(tag, "value").value_or("");
  }
  const std::regex select("<select name=\"([^\"]+)\"[^>]*>(.*?)</select>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), select); it != std::sregex_iterator(); ++it) {
    const std::string options = (*it)[2].str();
    std::smatch m;
    if (std::regex_search(options, m, std::regex("<option value=\"([^\"]*)\" selected>"))) {
      form[(*it)[1].str()] = m[1].str();
    } else if (std::regex_search(options, m, std::regex("<option value=\"([^\"]*)\""))) {
      form[(*it)[1].str()] = m[1].str();
    }
  }
  return form;
}

using testing::reachable;

class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(home_.path() / "machine-id") << "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
    Attachment db = installation_.main();
    db.autocommit("INSERT INTO FB_UZP (U_LOGIN, U_PASS, U_TYPE) VALUES ('admin', :p, 1)",
                  {{"p", password_digest("secret")}});
    db.autocommit("DELETE FROM Z_SMS_ASSISTENT");
    db.autocommit("INSERT INTO Z_SMS_ASSISTENT (usr,pas,sdr,act,smpp) VALUES ('smsuser','stored-sms-pass','Sender',13,"
                  "'10.0.0.5|2775')");
    db.autocommit("DELETE FROM FB_EML");
    db.autocommit("INSERT INTO FB_EML (server,username,pass,port,frm,act,AutoTLS,FullSSL) VALUES "
                  "('smtp.example.org','mailer','stored-smtp-pass',587,'door@example.org',0,1,0)");
  }

  // Starts the service with `settings` and the page on a WebAdmin of its own.
  void start(const std::string& settings) {
    home_.write_settings(settings);
    ::chmod((home_.path() / "settings.ini").c_str(), 0600);
    ServiceOptions options;
    options.program_folder = home_.path();
    options.machine_id_path = (home_.path() / "machine-id").string();
    options.sleep = [](std::chrono::milliseconds) {};
    options.dbpass_phrase = kPhrase;
    options.default_db_pass = kDefaultPass;
    ServiceParts parts;
    parts.TSendSMSThread = [this](ZUDOZirove&) -> std::unique_ptr<ServiceThread> {
      ++sms_senders_;
      return std::make_unique<testing::BodyThread>(wait_for_stop, "TSendSMSThread");
    };
    parts.TUnitronikThread = [this](ZUDOZirove&) -> std::unique_ptr<ServiceThread> {
      return std::make_unique<testing::BodyThread>(
          [this](std::stop_token stop) {
            wait_for_stop(stop);
            unitronik_ended_ = true;
          },
          "TUnitronikThread");
    };
    // A stand-in for the employee page: a real HTTP server on its slot's port.
    parts.IdHTTPServer1 = [](ZUDOZirove& service) -> std::unique_ptr<ServiceServer> {
      struct Page : ServiceServer {
        explicit Page(uint16_t port)
            : http({.address = "127.0.0.1", .port = port, .limits = kWebAdminLimits},
                   [](const HttpRequest&, const std::string&, HttpResponder& out) { out.write_json("{\"page\":1}"); },
                   [](std::string_view) {}) {}
        void activate() override { http.start(); }
        void deactivate() noexcept override { http.stop(); }
        bool active() const override { return http.running(); }
        HttpServer http;
      };
      return std::make_unique<Page>(service.server_port(Slot::HTTP1));
    };
    parts.IdTCPServer2 = [this](ZUDOZirove& service) -> std::unique_ptr<ServiceServer> {
      return link_->make_gateway_server({.address = "127.0.0.1", .port = service.server_port(Slot::TCP2)});
    };
    link_ = link_parts_.make_link(std::chrono::milliseconds(500));
    service_ = std::make_unique<ZUDOZirove>(std::move(options), std::move(parts));
    ASSERT_TRUE(service_->ServiceStart()) << read_file_bytes(home_.path() / "system.log").value_or("");
    web_ = std::make_unique<WebAdminServer>(web_admin_deps(*service_), "127.0.0.1", 0);
    SettingsPageDeps deps{.service = *service_,
                          .api_sessions = [this] { return api_sessions_.load(); },
                          .DBPassword = [this] { return db_password_; },
                          .set_DBPassword = [this](const std::string& p) { db_password_ = p; },
                          .change_password =
                              [this](const std::string& old, const std::string& next) {
                                ServiceManager svc(testing::fb_client(), "localhost", fb_user_->name(), old);
                                svc.set_user_password(fb_user_->name(), next);
                              },
                          .test_connection =
                              [this](const std::string& password) {
                                Attachment(testing::fb_client(), test_database_, fb_user_->name(), password)
                                    .disconnect();
                              },
                          .newauthfd = [] { return int64_t{1734567890123}; }};
    add_settings_page(web_->admin(), std::move(deps));
  }

  void TearDown() override {
    // The page's server goes first, as in the service: a request the browser
    // still sends must not meet the database connections being taken down.
    if (web_) web_->deactivate();
    if (service_) {
      EXPECT_TRUE(service_->ServiceStop());
    }
  }

  WebAnswer request(bool post, const Form& form) {
    WebRequest r;
    r.post = post;
    r.path = "/settings";
    r.cookies = {{"authfd", "1734567890123"}};
    r.user = "admin";
    r.password = "secret";
    for (const auto& [name, value] : form) r.params.push_back(name + "=" + value);
    return web_->admin().answer(r);
  }
  std::string page() { return request(false, {}).body; }
  // The page's own form as a browser sends it, with `changes` made.
  std::string save(const Form& changes) {
    Form form = browser_form(page());
    for (const auto& [name, value] : changes) form[name] = value;
    return request(true, form).body;
  }

  std::string ini(const char* key, const char* section = "main") const {
    return IniFile(home_.path() / "settings.ini").read(section, key, "(none)");
  }
  testing::TextRows rows(const char* sql) {
    Attachment db = installation_.main();
    return testing::text_rows(db, sql);
  }

  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::LinkParts link_parts_;
  std::unique_ptr<ControllerLink> link_;
  std::unique_ptr<ZUDOZirove> service_;
  std::unique_ptr<WebAdminServer> web_;
  std::atomic<int> sms_senders_{0};
  std::atomic<bool> unitronik_ended_{false};
  std::atomic<size_t> api_sessions_{0};
  std::string db_password_ = "first-pw";
  std::string test_database_ = main_database_name("localhost:" + home_.db_dir().string());
  std::unique_ptr<testing::FbThrowawayUser> fb_user_;
};

// The page shows the values in force, stored passwords never, and texts from
// the database as text.
TEST_F(SettingsPageTest, ThePageShowsTheValuesInForceAndNoStoredPassword) {
  {
    Attachment db = installation_.main();
    db.autocommit("UPDATE Z_SMS_ASSISTENT SET usr='<script>x()</script>'");
  }
  start("confirm=10.1.2.3\r\nencryption=1\r\n[RabbitMQ]\r\nserver=broker.local\r\npassword=stored-broker-pass\r\n");
  const std::string p = page();
  EXPECT_THAT(p, HasSubstr("<body onload=\"smschng();\">"));
  EXPECT_THAT(p, HasSubstr("<h1>Настройки</h1>"));
  EXPECT_THAT(p, Not(HasSubstr("Ошибка:")));
  for (const char* secret : {"stored-sms-pass", "stored-smtp-pass", "stored-broker-pass"}) {
    EXPECT_THAT(p, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(p, Not(HasSubstr("<script>x()")));
  EXPECT_THAT(p, HasSubstr("value=\"&lt;script&gt;x()&lt;/script&gt;\""));
  const Form f = browser_form(p);
  const Form expected = {
      {"adb_limit", "0"}, {"adb_path", ""}, {"confirm_ip", "10.1.2.3"}, {"cryptography", "1"},
      {"pass_new", ""}, {"pass_new2", ""}, {"pass_old", ""}, {"port_com", "0"},
      {"port_webc", "0"}, {"port_webm", "8075"}, {"port_webs", "0"}, {"postform", "1734567890123"},
      {"rabbit_keyp", ""}, {"rabbit_keys", ""}, {"rabbit_pass", ""}, {"rabbit_server", "broker.local"},
      {"rabbit_user", ""}, {"smtp_AutoTLS", "1"}, {"smtp_mail", "door@example.org"}, {"smtp_pass", ""},
      {"smtp_port", "587"}, {"smtp_server", "smtp.example.org"}, {"smtp_user", "mailer"},
      {"sms_login", "<script>x()</script>"}, {"sms_name", "Sender"}, {"sms_pass", ""}, {"sms_provider", "13"},
      // An address and a port stored: the other numbers show their defaults.
      {"sms_smpp_dnpi", "1"}, {"sms_smpp_dton", "1"}, {"sms_smpp_ip", "10.0.0.5"}, {"sms_smpp_port", "2775"},
      {"sms_smpp_rd", "0"}, {"sms_smpp_snpi", "0"}, {"sms_smpp_ston", "5"},
  };
  Form shown = f;
  shown.erase("net_interface");  // there only when the capture library can be used here
  EXPECT_EQ(shown, expected);
}

// Saving the page as it is: the SMS account is written again with the same
// values (its password kept), the SMTP account is left alone, the SMS sender
// is replaced, the Unitronik thread keeps running, and no setting changes.
TEST_F(SettingsPageTest, SavingTheUnchangedPageChangesNothingButTheSmsSender) {
  start("[unitronik]\r\ncomport=1\r\n");
  const auto eml_before = rows("SELECT * FROM FB_EML");
  const std::string ini_before = read_file_bytes(home_.path() / "settings.ini").value_or("");
  ASSERT_EQ(sms_senders_, 1);
  const std::string after = save({});
  EXPECT_THAT(after, HasSubstr("<h1>Настройки</h1>"));
  EXPECT_EQ(rows("SELECT usr,pas,sdr,act,smpp FROM Z_SMS_ASSISTENT"),
            (testing::TextRows{{"smsuser", "stored-sms-pass", "Sender", "13", "10.0.0.5|2775|0|5|1|1|0"}}));
  EXPECT_EQ(rows("SELECT * FROM FB_EML"), eml_before);
  EXPECT_EQ(read_file_bytes(home_.path() / "settings.ini").value_or(""), ini_before);
  EXPECT_EQ(sms_senders_, 2);
  EXPECT_FALSE(unitronik_ended_);
}

// One field changed at a time on the page's own form: what the service then
// holds and what settings.ini says. settings.ini keeps its mode 0600.
TEST_F(SettingsPageTest, EachChangedFieldTakesEffectAndIsWritten) {
  start("");
  const std::filesystem::path backup = home_.path() / "backups";
  std::filesystem::create_directory(backup);
  struct Case {
    const char* what;
    Form changes;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"ticking the cipher",
       {{"cryptography", "1"}},
       [&] {
         EXPECT_TRUE(service_->EncryptionOn);
         EXPECT_EQ(ini("encryption"), "1");
       }},
      {"unticking it",
       {{"cryptography", ""}},
       [&] {
         EXPECT_FALSE(service_->EncryptionOn);
         EXPECT_EQ(ini("encryption"), "0");
       }},
      {"a backup limit above 1000", {{"adb_limit", "1500"}}, [&] { EXPECT_EQ(ini("BACKUP_limit"), "0"); }},
      {"a backup limit", {{"adb_limit", "12"}}, [&] { EXPECT_EQ(service_->backups.BackupLimit(), 12); }},
      {"a negative backup limit",
       {{"adb_limit", "-3"}},
       [&] {
         EXPECT_EQ(service_->backups.BackupLimit(), 0);
         EXPECT_EQ(ini("BACKUP_limit"), "0");
       }},
      {"a backup folder with trailing slashes",
       {{"adb_path", backup.string() + "//"}},
       [&] {
         EXPECT_EQ(service_->backups.BackupPath(), backup.string());
         EXPECT_EQ(ini("BACKUP_path"), backup.string());
       }},
      {"a folder that is not there keeps the old one, written again",
       {{"adb_path", "/nonexistent/folder"}},
       [&] {
         EXPECT_EQ(service_->backups.BackupPath(), backup.string());
         EXPECT_EQ(ini("BACKUP_path"), backup.string());
       }},
      {"the GSM port with a gateway provider chosen", {{"port_com", "7"}, {"sms_provider", "1"}},
       [&] { EXPECT_EQ(ini("GSMPort"), "0"); }},
      {"the GSM port with the modem chosen",
       {{"port_com", "7"}, {"sms_provider", "0"}},
       [&] {
         EXPECT_EQ(service_->GsmComPort, 7);
         EXPECT_EQ(ini("GSMPort"), "7");
       }},
      {"a confirmation host ending in 0", {{"confirm_ip", "10.0.0.0"}}, [&] { EXPECT_EQ(ini("confirm"), "(none)"); }},
      {"a confirmation host past 255", {{"confirm_ip", "256.1.1.1"}}, [&] { EXPECT_EQ(ini("confirm"), "(none)"); }},
      {"a confirmation host",
       {{"confirm_ip", "10.0.0.7"}},
       [&] {
         std::lock_guard lock(service_->SharedStateLock);
         EXPECT_EQ(service_->ConfirmHost, "10.0.0.7");
         EXPECT_EQ(ini("confirm"), "10.0.0.7");
       }},
      {"the broker, its password kept when the box is empty",
       {{"rabbit_server", "broker.local"}, {"rabbit_pass", "broker-pass"}, {"rabbit_keyp", "pre."}},
       [&] {
         EXPECT_EQ(service_->rabbit_settings().RabbitPassword, "broker-pass");
         EXPECT_EQ(ini("server", "RabbitMQ"), "broker.local");
         EXPECT_EQ(ini("routing_key_prefix", "RabbitMQ"), "pre.");
       }},
      {"the broker again with an empty password box",
       {{"rabbit_user", "guest"}},
       [&] {
         EXPECT_EQ(service_->rabbit_settings().RabbitPassword, "broker-pass");
         EXPECT_EQ(service_->rabbit_settings().RabbitUser, "guest");
         EXPECT_EQ(ini("password", "RabbitMQ"), "broker-pass");
       }},
      {"a new SMTP server keeps the stored password",
       {{"smtp_server", "mail.example.org"}, {"smtp_port", "x"}},
       [&] {
         EXPECT_EQ(rows("SELECT server,username,pass,port,frm,act,AutoTLS,FullSSL FROM FB_EML"),
                   (testing::TextRows{
                       {"mail.example.org", "mailer", "stored-smtp-pass", "25", "door@example.org", "0", "1", "0"}}));
       }},
      {"an emptied SMTP server",
       {{"smtp_server", ""}},
       [&] {
         EXPECT_TRUE(rows("SELECT * FROM FB_EML").empty());
         const Form shown = browser_form(page());
         EXPECT_EQ(shown.at("smtp_port"), "25");
         EXPECT_EQ(shown.at("smtp_AutoTLS"), "1");
         EXPECT_EQ(shown.at("smtp_FullSSL"), "1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    save(c.changes);
    c.check();
    struct stat st{};
    ASSERT_EQ(::stat((home_.path() / "settings.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
}

// A failing insert of either account leaves the stored account as it was,
// and the request ends with the server's error answer.
TEST_F(SettingsPageTest, AFailingAccountInsertKeepsTheOldAccount) {
  start("");
  const auto sms = rows("SELECT * FROM Z_SMS_ASSISTENT");
  const auto eml = rows("SELECT * FROM FB_EML");
  const std::string too_long(300, 'x');
  auto post = [&](const char* field, const std::string& value) {
    Form form = browser_form(page());
    form[field] = value;
    EXPECT_THROW(request(true, form), DbError) << field;
  };
  post("sms_login", too_long);
  EXPECT_EQ(rows("SELECT * FROM Z_SMS_ASSISTENT"), sms);
  EXPECT_EQ(rows("SELECT * FROM FB_EML"), eml);
  // The SMS account, rewritten first, is in its own transaction.
  post("smtp_server", too_long);
  EXPECT_EQ(rows("SELECT * FROM FB_EML"), eml);
  std::lock_guard lock(service_->SharedStateLock);
  EXPECT_EQ(service_->Smtp.SmtpServer, "smtp.example.org");
}

// Ports: a client reaches the employee page on its new port at once, 0 stops
// it, a port taken by someone else leaves it stopped with 0, and a client
// that sends a gateway port of 1500 gets the gateway server on 2555.
TEST_F(SettingsPageTest, PortsMoveTheirServersAtOnce) {
  const uint16_t first = testing::free_port(SOCK_STREAM);
  start("web=" + std::to_string(first) + "\r\n");
  ASSERT_TRUE(reachable(first));
  const uint16_t second = testing::free_port(SOCK_STREAM);
  save({{"port_webs", std::to_string(second)}});
  EXPECT_TRUE(reachable(second));
  EXPECT_FALSE(reachable(first));
  EXPECT_EQ(ini("web"), std::to_string(second));
  testing::RawClient client(second);
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(client.read_all(), HasSubstr("{\"page\":1}"));

  FileDescriptor taken(::socket(AF_INET, SOCK_STREAM, 0));
  const uint16_t taken_port = testing::listen_on_loopback(taken.get(), 1);
  save({{"port_webs", std::to_string(taken_port)}});
  EXPECT_EQ(ini("web"), "0");
  EXPECT_EQ(browser_form(page()).at("port_webs"), "0");
  EXPECT_FALSE(reachable(second));

  save({{"port_webs", std::to_string(first)}});
  EXPECT_TRUE(reachable(first));
  save({{"port_webs", "0"}});
  EXPECT_FALSE(reachable(first));
  EXPECT_EQ(ini("web"), "0");

  if (reachable(2555)) GTEST_SKIP() << "port 2555 is in use on this machine";
  save({{"port_gate", "1500"}});
  EXPECT_EQ(ini("gateway"), "2555");
  EXPECT_EQ(service_->server_port(Slot::TCP2), 2555);
  EXPECT_TRUE(reachable(2555));
  // The page's own form has no gateway field: a save leaves the server be.
  save({});
  EXPECT_TRUE(reachable(2555));
}

// In a real browser: the page runs its scripts without an error, the
// provider select shows the rows of the chosen provider, and the body the
// browser makes of the filled-in form (its own encoding of this form's
// fields) is saved when posted: the empty password box keeps the stored
// password. A screenshot of the page is kept under the build folder
// (web-screenshots/settings.png).
TEST_F(SettingsPageTest, ABrowserShowsThePageAndItsFormIsSaved) {
  if (!testing::chromium_installed()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  start("");
  std::ifstream top_in(std::filesystem::path(ORV_SCRIPTS_DIR) / ".." / "server" / "resources" / "web" / "top.html");
  const std::string top((std::istreambuf_iterator<char>(top_in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(top.empty());
  std::filesystem::create_directory(home_.path() / "webinc");
  // Our top.html between a recorder of script errors and, once the page has
  // loaded, a step that notes which SMS rows show for three providers, fills
  // in the confirmation host and an SMPP address, and writes the form's
  // url-encoded body as the browser would post it.
  std::ofstream(home_.path() / "webinc" / "top.html")
      << "<script>window.errs=[];window.addEventListener('error',function(e){window.errs.push(String(e.message));});"
         "</script>"
      << top
      << "<script>window.addEventListener('load',function(){"
         "function shown(c){return document.getElementsByClassName(c)[0].style.display!=='none';}"
         "var sel=document.getElementsByName('sms_provider')[0];var r=[];"
         "sel.value='0';smschng();r.push('p0='+shown('sms_t1')+shown('sms_t2'));"
         "sel.value='3';smschng();r.push('p3='+shown('sms_t1')+shown('sms_t2'));"
         "sel.value='13';smschng();r.push('p13='+shown('sms_t1')+shown('sms_t2'));"
         "var form=document.querySelector('input[type=submit]').form;"
         "form.elements['confirm_ip'].value='10.9.8.7';form.elements['sms_smpp_ip'].value='10.0.0.9';"
         "document.documentElement.setAttribute('data-test',r.join(' ')+' errors='+window.errs.length+'['+"
         "window.errs.join('|')+']');"
         "document.documentElement.setAttribute('data-form',new URLSearchParams(new FormData(form)).toString());"
         "});</script>";
  web_->activate();
  const std::string url = "http://admin:secret@127.0.0.1:" + std::to_string(web_->port()) + "/settings";
  TempDir profile;
  const std::string dom = testing::run_chromium({"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                                 "--user-data-dir=" + profile.path().string(), "--dump-dom", url});
  EXPECT_THAT(dom, HasSubstr("data-test=\"p0=falsefalse p3=truefalse p13=falsetrue errors=0[]\"")) << dom;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("data-form=\"([^\"]*)\""))) << dom;
  const std::string body = html_unescape(m[1].str());
  EXPECT_THAT(body, HasSubstr("postform=1734567890123"));
  EXPECT_FALSE(std::regex_search(body, std::regex("(^|&)db_path="))) << body;  // disabled

  testing::RawClient client(web_->port());
  client.send("POST /settings HTTP/1.1\r\nHost: x\r\nCookie: authfd=1734567890123\r\n"
              "Authorization: Basic YWRtaW46c2VjcmV0\r\n"  // admin:secret
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_THAT(client.read_all(), HasSubstr("<h1>Настройки</h1>"));
  EXPECT_EQ(ini("confirm"), "10.9.8.7");
  EXPECT_EQ(rows("SELECT usr,pas,sdr,act,smpp FROM Z_SMS_ASSISTENT"),
            (testing::TextRows{{"smsuser", "stored-sms-pass", "Sender", "13", "10.0.0.9|2775|0|5|1|1|0"}}));

  const std::filesystem::path shots = std::filesystem::current_path() / "web-screenshots";
  std::filesystem::create_directories(shots);
  TempDir second;
  testing::run_chromium({"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--user-data-dir=" + second.path().string(), "--window-size=1280,1800",
                         "--screenshot=" + (shots / "settings.png").string(), url});
  EXPECT_TRUE(std::filesystem::exists(shots / "settings.png"));
}

TEST(SettingsPageRules, GatewayPortsAndPasswordChecks) {
  for (const auto& [sent, port] : std::vector<std::pair<int32_t, uint16_t>>{
           {0, 0}, {1500, 2555}, {1999, 2555}, {2000, 2000}, {2999, 2999}, {3000, 2555}, {65535, 2555}}) {
    EXPECT_EQ(gateway_port(sent), port) << sent;
  }
  struct Case {
    const char* old_pass;
    const char* next;
    const char* confirm;
    size_t sessions;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"wrong", "abc", "abc", 0, "Неверный старый пароль."},
      {"cur", "a b", "a b", 0, "Недопустимые символы в новом пароле."},
      {"cur", "пароль", "пароль", 0, "Недопустимые символы в новом пароле."},
      {"cur", "abc", "abd", 0, "Новый пароль и подтверждение нового пароля не совпадают."},
      {"cur", "ab", "ab", 0, "Пароль менее 3 символов недопустим."},
      {"cur", "abc", "abc", 1, "Смена пароля БД при подключенных пользователях невозможна."},
      {"cur", "a'\"~", "a'\"~", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(password_change_refusal("cur", c.old_pass, c.next, c.confirm, c.sessions), c.refusal) << c.next;
  }
}

TEST(SettingsPageRules, SmppColumnShowsDefaultsForMissingParts) {
  auto fields = [](const SmppFields& f) {
    return std::vector<std::string>{f.ip, std::to_string(f.port), std::to_string(f.snpi), std::to_string(f.ston),
                                    std::to_string(f.dnpi), std::to_string(f.dton), std::to_string(f.rd)};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(fields(smpp_fields("")), (V{"", "3700", "0", "5", "1", "1", "0"}));
  EXPECT_EQ(fields(smpp_fields("10.0.0.5|2775")), (V{"10.0.0.5", "2775", "0", "5", "1", "1", "0"}));
  EXPECT_EQ(fields(smpp_fields("h|x|1|2|3|4|5")), (V{"h", "3700", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(fields(smpp_fields("h|70000|-1")), (V{"h", "4464", "65535", "5", "1", "1", "0"}));
}

// The password is changed on the server (a throwaway user stands in for the
// administrator): each refusal is shown and changes nothing; a change the
// server makes is kept by the service and for the next start, even when the
// test connection then fails; a change the server refuses is reported and
// changes nothing; the built-in default removes the stored one.
TEST_F(SettingsPageTest, TheDatabasePasswordChangesOnTheServer) {
  start("");
  fb_user_ = std::make_unique<testing::FbThrowawayUser>(test_database_, "first-pw");
  auto change = [&](const std::string& old, const std::string& next, const std::string& confirm) {
    return save({{"pass_old", old}, {"pass_new", next}, {"pass_new2", confirm}});
  };
  auto error_box = [](const std::string& message) {
    return "<td style=\"background:#FFC1C1;\">Ошибка: " + message + "</td>";
  };
  auto stored = [&] {
    const std::string s = ini("DB_cryptpass");
    return s == "(none)" ? s : decrypt_db_password(s, kPhrase);
  };

  EXPECT_THAT(change("first-pw", "ab", "ab"), HasSubstr(error_box("Пароль менее 3 символов недопустим.")));
  EXPECT_THAT(change("first-pw", "a b", "a b"), HasSubstr(error_box("Недопустимые символы в новом пароле.")));
  api_sessions_ = 1;
  EXPECT_THAT(change("first-pw", "abc", "abc"),
              HasSubstr(error_box("Смена пароля БД при подключенных пользователях невозможна.")));
  api_sessions_ = 0;
  EXPECT_TRUE(fb_user_->logs_in_with("first-pw"));
  EXPECT_EQ(stored(), "(none)");

  const std::string next = "n3w'pw\"x";
  const std::string shown = change("first-pw", next, next);
  EXPECT_THAT(shown, Not(HasSubstr("Ошибка:")));
  EXPECT_TRUE(fb_user_->logs_in_with(next));
  EXPECT_EQ(db_password_, next);
  EXPECT_EQ(stored(), next);
  // Client programs that ask the JSON API for it get the new stored form.
  EXPECT_EQ(service_->DBCryptPass(), ini("DB_cryptpass"));

  // The test connection fails (no such database): the new password stays.
  test_database_ = "localhost:/nonexistent/CBASE.FDB";
  EXPECT_THAT(change(next, "third-pw", "third-pw"),
              HasSubstr("Ошибка: Пароль БД изменён, но проверочное подключение к БД не установлено. ["));
  EXPECT_TRUE(fb_user_->logs_in_with("third-pw"));
  EXPECT_EQ(db_password_, "third-pw");
  EXPECT_EQ(stored(), "third-pw");

  // The service's password is not the server's: the server refuses.
  db_password_ = "out-of-step";
  EXPECT_THAT(change("out-of-step", "fourth-pw", "fourth-pw"), HasSubstr(error_box("Ошибка смены пароля БД. [335544472]")));
  EXPECT_EQ(db_password_, "out-of-step");
  EXPECT_TRUE(fb_user_->logs_in_with("third-pw"));

  db_password_ = "third-pw";
  test_database_ = main_database_name("localhost:" + home_.db_dir().string());
  EXPECT_THAT(change("third-pw", kDefaultPass, kDefaultPass), Not(HasSubstr("Ошибка:")));
  EXPECT_EQ(stored(), "(none)");
  EXPECT_EQ(service_->DBCryptPass(), "");
  EXPECT_TRUE(fb_user_->logs_in_with(kDefaultPass));
}

}  // namespace
}  // namespace orvalis
