// The real Orvalis binary started and stopped against the test Firebird server.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/ansi.h"
#include "core/build_config.h"
#include "core/ini.h"
#include "core/settings.h"
#include "core/systemd.h"
#include "core/sql_script.h"
#include "fb_test_db.h"
#include "file_modes.h"
#include "orvalis_process.h"
#include "tcp_proxy.h"
#include "throwaway_user.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh program folder with its own databases made by the creation scripts.
class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    create_installation_databases(testing::fb_client(), home_.db_dir().string(),
                                  fs::path(ORV_SCRIPTS_DIR) / ".." / "server" / "resources" / "sql",
                                  testing::fb_user(), testing::fb_password());
  }
  void TearDown() override {
    orvalis_.kill();
    for (const char* name : {"CBASE.FDB", "GBASE.FDB"}) {
      try {
        Attachment db(testing::fb_client(), (home_.db_dir() / name).string(), testing::fb_user(), testing::fb_password());
        db.drop_database();
      } catch (...) {
      }
    }
  }

  void write_settings(const std::string& extra) {
    // Ports 0: the servers take any free port, so runs side by side do not clash.
    home_.write_settings("udpport=0\r\njsonport=0\r\n" + extra);
  }

  std::string log() const { return orvalis_.log(); }

  testing::OrvalisHome home_;
  testing::OrvalisProcess orvalis_{home_.path()};
};

// The port of the test database server.
constexpr uint16_t kFirebirdPort = 3050;

std::vector<std::string> log_texts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto close = line.find("] ");
    texts.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return texts;
}

// A socket of `type` bound to a free loopback port, which `port` gets; -1
// when that failed.
int bound_loopback_socket(int type, uint16_t& port) {
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return s;
}

std::vector<std::string> checkpoints_in(const std::vector<std::string>& texts) {
  std::vector<std::string> checkpoints;
  for (const auto& t : texts) {
    if (t.size() == 4 && t[0] == 'D') checkpoints.push_back(t);
  }
  return checkpoints;
}

TEST_F(ServiceE2E, StartsAndStopsCleanly) {
  write_settings("");
  // Two queued messages of the last run, one in Cyrillic.
  const std::string sms = utf8_to_cp1251("79001234567|Дверь открыта") + "\r\n79007654321|x\r\n";
  { std::ofstream(home_.path() / "sms_queue", std::ios::binary) << sms; }
  fs::create_directory(home_.path() / "webinc");  // the web interface's files are installed
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << log();
  EXPECT_FALSE(fs::exists(home_.path() / "sms_queue"));  // loaded and deleted
  EXPECT_TRUE(fs::is_directory(home_.path() / "webtemp"));
  EXPECT_EQ(orvalis_.stop(), 0);
  ASSERT_TRUE(WIFEXITED(orvalis_.exit_status()));
  EXPECT_EQ(WEXITSTATUS(orvalis_.exit_status()), 0);

  const auto texts = log_texts(log());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Запуск службы");
  EXPECT_EQ(texts.back(), "Остановка службы");
  const std::vector<std::string> checkpoints = checkpoints_in(texts);
  std::vector<std::string> expected;
  for (int i = 1; i <= 30; ++i) {
    if (i == 5) continue;
    char buf[16];
    std::snprintf(buf, sizeof buf, "D%03d", i);
    expected.push_back(buf);
  }
  EXPECT_EQ(checkpoints, expected);
  // The queue went back to its file at the stop, byte for byte.
  EXPECT_EQ(read_file(home_.path() / "sms_queue"), sms);
  EXPECT_EQ(read_file(home_.path() / "stderr.txt"), "");
}

// Installed, the service runs as a system user of its own. On the folder the
// installer gave that user, the databases' folder left to the database
// server, it starts completely, writes its files and stops cleanly.
TEST_F(ServiceE2E, RunsAsItsOwnUserOnTheFolderTheInstallerGaveIt) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  testing::ThrowawayUser user("orvs");
  write_settings("");
  const std::string sms = "79001234567|x\r\n";
  { std::ofstream(home_.path() / "sms_queue", std::ios::binary) << sms; }
  fs::create_directory(home_.path() / "webinc");
  const ServiceAccount account = ensure_service_user(user.name());
  give_program_folder(home_.path(), account, {database_folder(settings_file(home_.path()), home_.path())});

  testing::OrvalisProcess service(home_.path(), {"/usr/bin/setpriv", "--reuid=" + user.name(),
                                                 "--regid=" + user.name(), "--init-groups", "--"});
  service.start();
  ASSERT_TRUE(service.wait_for_log("D030")) << service.log() << service.errors();
  EXPECT_EQ(service.stop(), 0);
  const auto texts = log_texts(service.log());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Остановка службы");
  EXPECT_EQ(read_file(home_.path() / "sms_queue"), sms);
  EXPECT_EQ(service.errors(), "");
  struct stat st {};
  ASSERT_EQ(stat((home_.path() / "system.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account.uid);
}

// Queued messages of the last run are loaded at start; when the start then
// fails (the controller port is taken) the files keep them.
TEST_F(ServiceE2E, AStartThatFailsLeavesTheQueueFilesAsTheyWere) {
  uint16_t port = 0;
  const int taken = bound_loopback_socket(SOCK_DGRAM, port);
  ASSERT_GE(taken, 0);
  home_.write_settings("udpport=" + std::to_string(port) + "\r\njsonport=0\r\n");
  const std::string sms = utf8_to_cp1251("79001234567|2|Дверь открыта|Иванов|0F0518080309") + "\r\n";
  const std::string mail = "a@example.org|2|x|y|0F0518080309\r\nb@example.org|2|x|y|0F0518080309\r\n";
  { std::ofstream(home_.path() / "sms_queue", std::ios::binary) << sms; }
  { std::ofstream(home_.path() / "mail_queue", std::ios::binary) << mail; }

  orvalis_.start();
  const int status = orvalis_.wait_exit();
  close(taken);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto checkpoints = checkpoints_in(log_texts(log()));
  ASSERT_FALSE(checkpoints.empty());
  EXPECT_EQ(checkpoints.back(), "D026") << "the start was to fail at the controller port:\n" << log();
  EXPECT_EQ(read_file(home_.path() / "sms_queue"), sms);
  EXPECT_EQ(read_file(home_.path() / "mail_queue"), mail);
  // The failure's record, and nothing about threads left behind.
  EXPECT_EQ(read_file(home_.path() / "stderr.txt"), "Orvalis: start-up failed: bind: Address already in use\n");
}

// On a program folder without settings.ini the service writes one (with the
// database folder it chose). The file holds the database password, so it is
// its owner's alone, whatever the umask the service was started with.
TEST_F(ServiceE2E, TheSettingsFileTheServiceMakesIsTheOwnersAlone) {
  const fs::path file = home_.path() / "settings.ini";
  ASSERT_FALSE(fs::exists(file));
  {
    ScopedUmask mask(022);  // the program inherits it
    orvalis_.start();
  }
  ASSERT_TRUE(orvalis_.wait_until([&] { return fs::exists(file); })) << log();
  orvalis_.stop();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(IniFile(file).read("main", "DB_path", "?"), home_.db_dir().string());
}

// The main database takes the password and the second one refuses it: the
// start fails at the second connect, with the connect failure's text.
TEST_F(ServiceE2E, APasswordTheSecondDatabaseRefusesFailsItsConnect) {
  // The server is reached through a relay that gives the second database's
  // connections a login name the server does not know.
  testing::TcpProxy relay(kFirebirdPort, testing::TcpProxy::Rewrite{.marker = "GBASE.FDB", .from = "SYSDBA", .to = "SYSDBX"});
  write_settings("DB_ip=127.0.0.1\r\nDB_port=" + std::to_string(relay.port()) + "\r\n");
  orvalis_.start();
  const int status = orvalis_.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_GE(relay.rewritten(), 1);

  const auto texts = log_texts(log());
  EXPECT_EQ(checkpoints_in(texts), (std::vector<std::string>{"D001", "D002", "D003", "D004", "D006", "D007", "D008"}))
      << log();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.back().starts_with(
      "ОШИБКА: Невозможно соединиться с базой данных. Приложение будет закрыто. Код ошибки: 335544472 "
      "Причина ошибки: "))
      << log();
  EXPECT_EQ(log().find("ОШИБКА: Firebird error #335544472"), std::string::npos) << log();
  EXPECT_EQ(IniFile(home_.path() / "settings.ini").read("main", "DB_path", "?"), home_.db_dir().string());
}

TEST_F(ServiceE2E, WrongPasswordKeepsTheServiceUpUntilStopped) {
  write_settings("");
  IniFile(home_.path() / "settings.ini").write("main", "DB_pass", "not-the-password");
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("неверный пароль")) << log();
  EXPECT_GT(orvalis_.pid(), 0) << "the service must keep running in the wrong-password mode";
  EXPECT_EQ(orvalis_.stop(), 0);
  const auto texts = log_texts(log());
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.back(), "Остановка службы");
  EXPECT_NE(texts[texts.size() - 2].find("неверный пароль"), std::string::npos);
  EXPECT_EQ(read_file(home_.path() / "stderr.txt"), "");
}

TEST_F(ServiceE2E, UnreachableServerFailsTheStartAndKeepsTheDatabasePath) {
  // A loopback port that nothing listens on.
  uint16_t port = 0;
  const int s = bound_loopback_socket(SOCK_STREAM, port);
  ASSERT_GE(s, 0);
  close(s);

  write_settings("DB_ip=127.0.0.1\r\nDB_port=" + std::to_string(port) + "\r\n");
  orvalis_.start();
  const int status = orvalis_.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(log().find("Невозможно соединиться с базой данных. Приложение будет закрыто."), std::string::npos)
      << log();
  EXPECT_EQ(IniFile(home_.path() / "settings.ini").read("main", "DB_path", "?"), home_.db_dir().string());
}

}  // namespace
}  // namespace orvalis
