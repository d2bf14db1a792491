#include "core/systemd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string get(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string exec_start_line(const std::string& unit) {
  for (const auto& l : lines_of(unit)) {
    if (l.rfind("ExecStart=", 0) == 0) return l;
  }
  return {};
}

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs a program with its output in `output`; the exit status, or -1.
int run(std::vector<std::string> args, const fs::path& output) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SystemdUnit, HasTheServiceLines) {
  const auto lines = lines_of(systemd_unit_text("/opt/orvalis/Orvalis", ""));
  const char* expected[] = {
      "# КЕЛ Контроль доступа - Сервер",
      "[Unit]",
      "Description=QEL Server",
      "After=firebird3.0.service",
      "Wants=firebird3.0.service",
      "[Service]",
      "Type=notify",
      "ExecStart=/opt/orvalis/Orvalis",
      "Restart=no",
      "TimeoutStopSec=60",
      "KillMode=mixed",
      "[Install]",
      "WantedBy=multi-user.target",
  };
  for (const char* line : expected) {
    EXPECT_THAT(lines, ::testing::Contains(std::string(line))) << line;
  }
  EXPECT_EQ(lines.front(), expected[0]);
  // A second ExecStart= or Type= would be a different service.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("ExecStart=", 0) == 0; }),
            1);
}

TEST(SystemdUnit, ExecStartWordsAreQuotedAndEscaped) {
  struct Case {
    fs::path executable;
    fs::path home;
    std::string exec_start;
  };
  const Case cases[] = {
      {"/opt/orvalis/Orvalis", "", "ExecStart=/opt/orvalis/Orvalis"},
      {"/opt/orvalis/Orvalis", "/srv/acs", "ExecStart=/opt/orvalis/Orvalis --home /srv/acs"},
      {"/opt/QEL Server/Orvalis", "/srv/my acs",
       R"(ExecStart="/opt/QEL Server/Orvalis" --home "/srv/my acs")"},
      // "%" is a specifier everywhere; "$" a variable only in the arguments.
      {"/opt/100%/$x/Orvalis", "/srv/$HOME%h", "ExecStart=/opt/100%%/$x/Orvalis --home /srv/$$HOME%%h"},
      {R"(/opt/a"b\c/Orvalis)", "/srv/it's", R"(ExecStart="/opt/a\"b\\c/Orvalis" --home "/srv/it's")"},
      {"/opt/orvalis/./bin/../Orvalis", "/srv/acs/", "ExecStart=/opt/orvalis/Orvalis --home /srv/acs/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec_start_line(systemd_unit_text(c.executable, c.home)), c.exec_start) << c.executable;
  }
  // A relative path is taken from the current folder: systemd needs an absolute one.
  EXPECT_EQ(exec_start_line(systemd_unit_text("bin/Orvalis", "")),
            "ExecStart=" + (fs::current_path() / "bin/Orvalis").string());
  EXPECT_THROW(systemd_unit_text("/opt/a\nb/Orvalis", ""), std::invalid_argument);
  EXPECT_THROW(systemd_unit_text("/opt/Orvalis", "/srv/a\tb"), std::invalid_argument);
}

class SystemdInstall : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path unit_file = dir.path() / "QELServer.service";
  fs::path calls = dir.path() / "calls";

  // A stand-in for systemctl that records its arguments, one call a line.
  fs::path fake_systemctl(int exit_status) {
    fs::path script = dir.path() / "systemctl";
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\nexit " << exit_status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
};

TEST_F(SystemdInstall, WritesTheUnitAndUninstallRemovesIt) {
  install_service(dir.path(), "/opt/orvalis/Orvalis", "/srv/acs", false);
  EXPECT_EQ(get(unit_file), systemd_unit_text("/opt/orvalis/Orvalis", "/srv/acs"));
  EXPECT_EQ(fs::status(unit_file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Installing again replaces the unit and leaves no temporary file behind.
  install_service(dir.path(), "/opt/orvalis/Orvalis", "", false);
  EXPECT_EQ(get(unit_file), systemd_unit_text("/opt/orvalis/Orvalis", ""));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  uninstall_service(dir.path(), false);
  EXPECT_FALSE(fs::exists(unit_file));
  try {
    uninstall_service(dir.path(), false);
    ADD_FAILURE() << "uninstalling twice succeeded";
  } catch (const ServiceInstallError& e) {
    EXPECT_THAT(e.what(), HasSubstr("not installed"));
  }
  EXPECT_THROW(install_service(dir.path() / "missing", "/opt/orvalis/Orvalis", "", false), ServiceInstallError);
}

TEST_F(SystemdInstall, RunsSystemctlOnlyWhenAsked) {
  const fs::path systemctl = fake_systemctl(0);
  install_service(dir.path(), "/opt/orvalis/Orvalis", "", false, systemctl);
  uninstall_service(dir.path(), false, systemctl);
  EXPECT_FALSE(fs::exists(calls));

  install_service(dir.path(), "/opt/orvalis/Orvalis", "", true, systemctl);
  EXPECT_TRUE(fs::exists(unit_file));
  EXPECT_EQ(get(calls), "daemon-reload\nenable QELServer\n");
  fs::remove(calls);
  uninstall_service(dir.path(), true, systemctl);
  EXPECT_FALSE(fs::exists(unit_file));
  EXPECT_EQ(get(calls), "disable QELServer\ndaemon-reload\n");
}

TEST_F(SystemdInstall, ReportsAFailingSystemctl) {
  const fs::path failing = fake_systemctl(3);
  try {
    install_service(dir.path(), "/opt/orvalis/Orvalis", "", true, failing);
    ADD_FAILURE() << "install succeeded";
  } catch (const ServiceInstallError& e) {
    EXPECT_STREQ(e.what(), "systemctl daemon-reload failed with exit status 3");
  }
  // A refused disable keeps the unit, so the installation is not left half removed.
  EXPECT_THROW(uninstall_service(dir.path(), true, failing), ServiceInstallError);
  EXPECT_TRUE(fs::exists(unit_file));
  EXPECT_EQ(get(calls), "daemon-reload\ndisable QELServer\n");

  try {
    uninstall_service(dir.path(), true, dir.path() / "no-such-systemctl");
    ADD_FAILURE() << "uninstall succeeded";
  } catch (const ServiceInstallError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot run"));
  }
}

// systemd's own checker reads the unit the way the service manager will. The
// program sits in a folder whose name needs quoting and escaping, so the unit
// passes only when ExecStart= names the real file.
TEST_F(SystemdInstall, SystemdAnalyzeAcceptsTheUnit) {
  fs::path analyze;
  for (const char* p : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (access(p, X_OK) == 0) {
      analyze = p;
      break;
    }
  }
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";

  // "%n" would turn into the unit's name were it not escaped.
  const fs::path bin = dir.path() / "QEL %n $x";
  fs::create_directory(bin);
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), bin / "Orvalis");
  const fs::path units = dir.path() / "units";
  fs::create_directory(units);
  const fs::path output = dir.path() / "verify.out";

  // The check itself must be able to fail: a program that is not there is refused.
  install_service(units, bin / "Missing", "", false);
  run({analyze.string(), "verify", (units / "QELServer.service").string()}, output);
  ASSERT_THAT(get(output), HasSubstr("QELServer.service"));

  install_service(units, bin / "Orvalis", dir.path() / "my home", false);
  const int status = run({analyze.string(), "verify", (units / "QELServer.service").string()}, output);
  const std::string said = get(output);
  EXPECT_EQ(status, 0) << said;
  // Other units of the machine may draw remarks; none may be about ours. The
  // Firebird unit that After=/Wants= name need not exist.
  for (const auto& line : lines_of(said)) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("QELServer"))) << said;
  }
}

// Binds a datagram socket where the service manager would listen.
class NotifyListener {
 public:
  // `name` is a path, or "@name" for an abstract socket.
  explicit NotifyListener(const std::string& name) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      throw std::runtime_error("cannot bind " + name);
    }
  }
  ~NotifyListener() { close(fd_); }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // A local datagram is queued by the time sendto returns: no waiting.
  std::optional<std::string> take() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

TEST(SystemdNotify, SendsTheStateToTheNotifySocket) {
  TempDir dir;
  EnvGuard env("NOTIFY_SOCKET");
  const std::string names[] = {
      (dir.path() / "notify").string(),
      "@orvalis-test-notify-" + std::to_string(getpid()),
  };
  for (const auto& name : names) {
    NotifyListener listener(name);
    env.set(name);
    EXPECT_TRUE(notify_systemd("READY=1")) << name;
    EXPECT_EQ(listener.take(), "READY=1") << name;
    EXPECT_TRUE(notify_systemd("STOPPING=1")) << name;
    EXPECT_EQ(listener.take(), "STOPPING=1") << name;
    EXPECT_EQ(listener.take(), std::nullopt) << name;
  }
}

TEST(SystemdNotify, DoesNothingWithoutAUsableSocket) {
  TempDir dir;
  EnvGuard env("NOTIFY_SOCKET");
  env.unset();
  EXPECT_FALSE(notify_systemd("READY=1"));
  for (const std::string& name : {std::string(), std::string("relative/notify"), (dir.path() / "nobody").string(),
                                 "/" + std::string(200, 'x')}) {
    env.set(name);
    EXPECT_FALSE(notify_systemd("READY=1")) << name;
  }
}

}  // namespace
}  // namespace orvalis
