// The real Orvalis binary started and stopped against the test Firebird server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/ansi.h"
#include "core/build_config.h"
#include "core/ini.h"
#include "core/sql_script.h"
#include "fb_test_db.h"

extern char** environ;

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
    home_ = testing::make_server_writable_dir();
    db_dir_ = home_ / "DB";
    fs::create_directory(db_dir_);
    testing::give_to_server(db_dir_);
    create_installation_databases(testing::fb_client(), db_dir_.string(),
                                  fs::path(ORV_SCRIPTS_DIR) / ".." / "server" / "resources" / "sql",
                                  testing::fb_user(), testing::fb_password());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const char* name : {"CBASE.FDB", "GBASE.FDB"}) {
      try {
        Attachment db(testing::fb_client(), (db_dir_ / name).string(), testing::fb_user(), testing::fb_password());
        db.drop_database();
      } catch (...) {
      }
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void write_settings(const std::string& extra) {
    std::ofstream out(home_ / "settings.ini", std::ios::binary);
    // Ports 0: the servers take any free port, so runs side by side do not clash.
    out << "[main]\r\nstartdebug=1\r\nudpport=0\r\njsonport=0\r\nDB_path=" << db_dir_.string() << "\r\nDB_pass=" << testing::fb_password()
        << "\r\n" << extra;
  }

  void start() {
    const std::string bin = ORV_ORVALIS_BIN;
    const std::string home = home_.string();
    const std::string err = (home_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("--console"),
                               const_cast<char*>("--home"), const_cast<char*>(home.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Waits until system.log holds `text`, or the process has ended.
  bool wait_for_log(const std::string& text, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = status;
        pid_ = 0;
        return log().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // SIGTERM, then the exit status.
  int stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      return wait_exit();
    }
    return exit_status_;
  }
  int wait_exit() {
    if (pid_ > 0) {
      waitpid(pid_, &exit_status_, 0);
      pid_ = 0;
    }
    return exit_status_;
  }

  std::string log() const { return read_file(home_ / "system.log"); }

  fs::path home_;
  fs::path db_dir_;
  pid_t pid_ = 0;
  int exit_status_ = -1;
};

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

TEST_F(ServiceE2E, StartsAndStopsCleanly) {
  write_settings("");
  // Two queued messages of the last run, one in Cyrillic.
  const std::string sms = utf8_to_cp1251("79001234567|Дверь открыта") + "\r\n79007654321|x\r\n";
  { std::ofstream(home_ / "sms_queue", std::ios::binary) << sms; }
  fs::create_directory(home_ / "webinc");  // the web interface's files are installed
  start();
  ASSERT_TRUE(wait_for_log("D030")) << log();
  EXPECT_FALSE(fs::exists(home_ / "sms_queue"));  // loaded and deleted
  EXPECT_TRUE(fs::is_directory(home_ / "webtemp"));
  EXPECT_EQ(stop(), 0);
  ASSERT_TRUE(WIFEXITED(exit_status_));
  EXPECT_EQ(WEXITSTATUS(exit_status_), 0);

  const auto texts = log_texts(log());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Запуск службы");
  EXPECT_EQ(texts.back(), "Остановка службы");
  std::vector<std::string> checkpoints;
  for (const auto& t : texts) {
    if (t.size() == 4 && t[0] == 'D') checkpoints.push_back(t);
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 30; ++i) {
    if (i == 5) continue;
    char buf[8];
    std::snprintf(buf, sizeof buf, "D%03d", i);
    expected.push_back(buf);
  }
  EXPECT_EQ(checkpoints, expected);
  // The queue went back to its file at the stop, byte for byte.
  EXPECT_EQ(read_file(home_ / "sms_queue"), sms);
  EXPECT_EQ(read_file(home_ / "stderr.txt"), "");
}

TEST_F(ServiceE2E, WrongPasswordKeepsTheServiceUpUntilStopped) {
  write_settings("");
  IniFile(home_ / "settings.ini").write("main", "DB_pass", "not-the-password");
  start();
  ASSERT_TRUE(wait_for_log("неверный пароль")) << log();
  EXPECT_GT(pid_, 0) << "the service must keep running in the wrong-password mode";
  EXPECT_EQ(stop(), 0);
  const auto texts = log_texts(log());
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.back(), "Остановка службы");
  EXPECT_NE(texts[texts.size() - 2].find("неверный пароль"), std::string::npos);
  EXPECT_EQ(read_file(home_ / "stderr.txt"), "");
}

TEST_F(ServiceE2E, UnreachableServerFailsTheStartAndKeepsTheDatabasePath) {
  // A loopback port that nothing listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  close(s);

  write_settings("DB_ip=127.0.0.1\r\nDB_port=" + std::to_string(port) + "\r\n");
  start();
  const int status = wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(log().find("Невозможно соединиться с базой данных. Приложение будет закрыто."), std::string::npos)
      << log();
  EXPECT_EQ(IniFile(home_ / "settings.ini").read("main", "DB_path", "?"), db_dir_.string());
}

}  // namespace
}  // namespace orvalis
