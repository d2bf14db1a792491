// The administration interface on a real service that started in the
// wrong-password mode: the password page tries the password on the real
// database server and keeps an accepted one in settings.ini for the next
// start, or removes it for the built-in default.
#include <gtest/gtest.h>

#include <fstream>

#include "api/web_admin.h"
#include "core/files.h"
#include "core/passcrypt.h"
#include "installation_db.h"
#include "orvalis_process.h"
#include "raw_http.h"

namespace orvalis {
namespace {

constexpr char kPhrase[] = "web test phrase";

std::string post(uint16_t port, const std::string& form) {
  testing::RawClient client(port);
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(form.size()) + "\r\n\r\n" + form);
  const std::string reply = client.read_all();
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(end + 4);
}

std::string url_encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

TEST(WebAdminService, ThePasswordPageKeepsTheServersPasswordForTheNextStart) {
  testing::OrvalisHome home;
  testing::Installation installation{home.db_dir()};
  home.write_settings("");
  const IniFile ini(home.path() / "settings.ini");
  std::ofstream(home.path() / "machine-id") << "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";

  // Starts the service, which meets a refused password, posts `form` to its
  // password page, and stops it again; gives the page.
  auto attempt = [&](const std::string& default_db_pass, const std::string& form) {
    ServiceOptions options;
    options.program_folder = home.path();
    options.machine_id_path = (home.path() / "machine-id").string();
    options.sleep = [](std::chrono::milliseconds) {};
    options.dbpass_phrase = kPhrase;
    options.default_db_pass = default_db_pass;
    ServiceParts parts;
    WebAdminServer* web = nullptr;
    parts.IdHTTPServer2 = [&web](ZUDOZirove& service) -> std::unique_ptr<ServiceServer> {
      auto server = std::make_unique<WebAdminServer>(web_admin_deps(service), "127.0.0.1", 0);
      web = server.get();
      return server;
    };
    ZUDOZirove service(std::move(options), std::move(parts));
    EXPECT_TRUE(service.ServiceStart()) << read_file_bytes(home.path() / "system.log").value_or("");
    EXPECT_TRUE(service.DBPasswordWrong());
    if (!web || !web->active()) {
      ADD_FAILURE() << "no web server";
      return std::string();
    }
    std::string page = post(web->port(), form);
    EXPECT_TRUE(service.DBPasswordWrong()) << "a new password counts from the next start";
    service.ServiceStop();
    return page;
  };
  const std::string asked = "<p>Укажите пароль от базы данных:</p>";
  const std::string accepted = "<p>Перезапустите службу для вступления изменений в силу</p>";
  const std::string real = "adbpass=" + url_encoded(testing::fb_password());

  ini.write("main", "DB_pass", "not-the-password");
  EXPECT_NE(attempt("some default", "adbpass=still-wrong").find(asked), std::string::npos);
  EXPECT_EQ(ini.read("main", "DB_cryptpass", "<none>"), "<none>");

  // The server's password, other than the built-in default: kept enciphered.
  EXPECT_NE(attempt("some default", real).find(accepted), std::string::npos);
  EXPECT_EQ(decrypt_db_password(ini.read("main", "DB_cryptpass", ""), kPhrase), testing::fb_password());

  // The built-in default removes the key, so that the default applies.
  ini.write("main", "DB_cryptpass", encrypt_db_password("not-the-password", kPhrase));
  EXPECT_NE(attempt(testing::fb_password(), real).find(accepted), std::string::npos);
  EXPECT_EQ(ini.read("main", "DB_cryptpass", "<none>"), "<none>");
}

}  // namespace
}  // namespace orvalis
