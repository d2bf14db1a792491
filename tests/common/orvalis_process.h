#pragma once
// The Orvalis program itself, run in the console from a program folder of its
// own, for the tests that need the whole service.

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fb_test_db.h"

extern char** environ;

namespace orvalis::testing {

// Waits until `done` holds, checking every 20 ms, for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A program folder with DB/ for the databases, both writable by the database
// server; removed with all it holds.
class OrvalisHome {
 public:
  OrvalisHome() : path_(make_server_writable_dir()), db_dir_(path_ / "DB") {
    std::filesystem::create_directory(db_dir_);
    give_to_server(db_dir_);
  }
  ~OrvalisHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  OrvalisHome(const OrvalisHome&) = delete;
  OrvalisHome& operator=(const OrvalisHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& db_dir() const { return db_dir_; }

  // settings.ini with the databases in DB/, debug log on, and `extra`
  // ("key=value\r\n" lines) of [main].
  // The GPRS server listens from the start on a fixed port unless told
  // otherwise: a port of the system's choice keeps programs of tests that run
  // at once out of each other's way.
  // Raw frames go out on the loopback adapter unless told otherwise: with no
  // setting the service would choose the first adapter, a real network card.
  // The SMS sender has no modem port unless told otherwise: by default it
  // would open the machine's first serial port.
  void write_settings(const std::string& extra) const {
    const std::string gprs = extra.find("gprsport=") == std::string::npos ? "gprsport=0\r\n" : "";
    const std::string adapter = extra.find("interface=") == std::string::npos ? "interface=lo\r\n" : "";
    const std::string modem = extra.find("GSMPort=") == std::string::npos ? "GSMPort=0\r\n" : "";
    std::ofstream(path_ / "settings.ini", std::ios::binary)
        << "[main]\r\nstartdebug=1\r\nDB_path=" << db_dir_.string() << "\r\nDB_pass=" << fb_password() << "\r\n"
        << gprs << adapter << modem << extra;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path db_dir_;
};

// The program started with --console --home on a folder; its stderr goes to
// stderr.txt there. A program still running at the end is killed. `launcher`
// is a program and its arguments that execute the service in their place
// (setpriv, to run it as another user, say): the process stays the same.
class OrvalisProcess {
 public:
  // By default the program runs without CAP_NET_RAW, so that whatever its
  // settings say it cannot put a raw frame on any of this machine's adapters.
  explicit OrvalisProcess(std::filesystem::path home,
                          std::vector<std::string> launcher = {"/usr/bin/setpriv", "--bounding-set=-net_raw", "--"})
      : home_(std::move(home)), launcher_(std::move(launcher)) {}
  ~OrvalisProcess() { kill(); }
  OrvalisProcess(const OrvalisProcess&) = delete;
  OrvalisProcess& operator=(const OrvalisProcess&) = delete;

  void start() {
    const std::string bin = ORV_ORVALIS_BIN;
    const std::string home = home_.string();
    const std::string err = (home_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& word : launcher_) argv.push_back(const_cast<char*>(word.c_str()));
    for (const char* word : {bin.c_str(), "--console", "--home", home.c_str()}) argv.push_back(const_cast<char*>(word));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
  }

  // Waits until system.log holds `text`, or the program has ended.
  // The limits are generous: a start on a fresh database, with the suite's
  // other tests and the database server busy beside it, can take over a minute.
  bool wait_for_log(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(180)) {
    return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }

  // Waits until `done` holds, or the program has ended; `done` once more
  // then gives the answer.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = status;
        pid_ = 0;
        return done();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM, then the wait status.
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      return wait_exit();
    }
    return exit_status_;
  }

  // SIGTERM, then the wait status once the program has ended; nothing when
  // it is still running after `limit` (the destructor then kills it).
  std::optional<int> stop_within(std::chrono::seconds limit) {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &exit_status_, WNOHANG) == pid_) {
        pid_ = 0;
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Ends a program still running at once, as a test that failed halfway must.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  // The wait status once the program has ended on its own.
  int wait_exit() {
    if (pid_ > 0) {
      waitpid(pid_, &exit_status_, 0);
      pid_ = 0;
    }
    return exit_status_;
  }

  // 0 once the program has ended.
  pid_t pid() const { return pid_; }
  int exit_status() const { return exit_status_; }

  std::string log() const { return read(home_ / "system.log"); }
  std::string errors() const { return read(home_ / "stderr.txt"); }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path home_;
  std::vector<std::string> launcher_;
  pid_t pid_ = 0;
  int exit_status_ = -1;
};

}  // namespace orvalis::testing
