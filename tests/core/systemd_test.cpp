#include "core/systemd.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

#include "file_modes.h"
#include "temp_dir.h"
#include "throwaway_user.h"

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
      // Its own user, in the group of the serial adapters, with raw frames
      // as the one privilege beyond it.
      "User=orvalis",
      "SupplementaryGroups=dialout",
      "AmbientCapabilities=CAP_NET_RAW",
      "CapabilityBoundingSet=CAP_NET_RAW",
      "Restart=no",
      "TimeoutStartSec=infinity",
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
  for (const char* once : {"ExecStart=", "Type=", "User=", "Group=", "AmbientCapabilities=", "CapabilityBoundingSet="}) {
    EXPECT_LE(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(once, 0) == 0; }), 1)
        << once;
  }

  // Another user name goes where the service's own stands; one that is not
  // a plain name could carry more into the unit.
  EXPECT_THAT(lines_of(systemd_unit_text("/opt/orvalis/Orvalis", "", "orv_test-1")),
              ::testing::Contains(std::string("User=orv_test-1")));
  for (const char* bad : {"", "root\nUser=root", "Orvalis", "1st", "-x", "a b", "x$y",
                          "a-name-longer-than-thirty-two-chars"}) {
    EXPECT_THROW(systemd_unit_text("/opt/orvalis/Orvalis", "", bad), std::invalid_argument) << bad;
  }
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

// ---- the service's user ----

// Tests that make users or hand files to other users need root.
bool is_root() { return ::geteuid() == 0; }

// The service's user under a name of the test's own.
class ServiceUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_root() || access(std::string(kUseradd).c_str(), X_OK) != 0) GTEST_SKIP() << "needs root and useradd";
  }

  // A stand-in for useradd that makes no user and exits with `exit_status`.
  fs::path fake_useradd(int exit_status) {
    fs::path script = dir.path() / "useradd";
    std::ofstream(script) << "#!/bin/sh\nexit " << exit_status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  TempDir dir;
  testing::ThrowawayUser user{"orvt"};
  const std::string& name = user.name();
};

TEST_F(ServiceUser, IsMadeOnceAsASystemUserWithoutHomeOrLogin) {
  ASSERT_EQ(getpwnam(name.c_str()), nullptr) << "a user " << name << " is left from an earlier run";
  const ServiceAccount made = ensure_service_user(name);
  const passwd* entry = getpwnam(name.c_str());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->pw_uid, made.uid);
  EXPECT_EQ(entry->pw_gid, made.gid);
  EXPECT_LT(entry->pw_uid, 1000u) << "not in the system range";
  EXPECT_STREQ(entry->pw_shell, "/usr/sbin/nologin");
  EXPECT_FALSE(fs::exists(entry->pw_dir)) << entry->pw_dir;
  const group* own = getgrgid(made.gid);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::string(own->gr_name), name);

  // A second install takes the user that is there: useradd is not run again.
  const ServiceAccount again = ensure_service_user(name, fake_useradd(9));
  EXPECT_EQ(again.uid, made.uid);
  EXPECT_EQ(again.gid, made.gid);
}

TEST_F(ServiceUser, AUserThatCannotBeMadeFailsTheInstall) {
  struct Case {
    std::string user;
    int useradd_exit;
    std::string said;
  };
  const Case cases[] = {
      {name, 9, "useradd --system"},         // and the exit status below
      {name, 0, "useradd made no user " + name},
      {"root;x", 0, "not a plain user name"},  // never reaches useradd
  };
  for (const auto& c : cases) {
    try {
      ensure_service_user(c.user, fake_useradd(c.useradd_exit));
      ADD_FAILURE() << c.said << ": no failure";
    } catch (const ServiceInstallError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.said));
      if (c.useradd_exit != 0) {
        EXPECT_THAT(e.what(), HasSubstr("failed with exit status 9"));
      }
    }
  }
  EXPECT_EQ(getpwnam(name.c_str()), nullptr);
}

std::pair<uid_t, gid_t> owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {-1, -1};
  return {st.st_uid, st.st_gid};
}

// The service writes its program folder, so the folder and what it holds
// go to its user; the database folder stays with the database server's user,
// who can still reach it, and the program file with root. Links are not
// followed out of the folder.
TEST(ProgramFolderOwner, GoesToTheServiceUserButTheDatabasesAndTheProgramStay) {
  if (!is_root()) GTEST_SKIP() << "needs root";
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "webinc" / "css");
  fs::create_directories(home / "data" / "DB");
  std::ofstream(home / "settings.ini") << "[main]\n";
  std::ofstream(home / "system.log") << "";
  std::ofstream(home / "webinc" / "css" / "main.css") << "";
  std::ofstream(home / "data" / "DB" / "CBASE.FDB") << "";
  std::ofstream(home / "Orvalis") << "";
  std::ofstream(dir.path() / "outside") << "";
  fs::create_symlink(dir.path() / "outside", home / "link");
  const std::pair<uid_t, gid_t> server{4242, 4343}, root{0, 0}, service{54321, 54322};
  for (const auto& p : {home / "data" / "DB", home / "data" / "DB" / "CBASE.FDB"}) {
    ASSERT_EQ(chown(p.c_str(), server.first, server.second), 0);
  }
  // Folders only their owner may enter: until now the server's user.
  for (const auto& p : {home, home / "data", home / "webinc"}) {
    ASSERT_EQ(chown(p.c_str(), server.first, server.second), 0);
    ASSERT_EQ(chmod(p.c_str(), 0700), 0);
  }

  // The database folder as the settings may spell it.
  give_program_folder(home, {service.first, service.second},
                      {home / "webinc" / ".." / "data" / "DB", home / "Orvalis"});

  const std::pair<fs::path, std::pair<uid_t, gid_t>> expected[] = {
      {home, service},
      {home / "settings.ini", service},
      {home / "system.log", service},
      {home / "webinc", service},
      {home / "webinc" / "css" / "main.css", service},
      {home / "data", service},
      {home / "data" / "DB", server},
      {home / "data" / "DB" / "CBASE.FDB", server},
      {home / "Orvalis", root},
      {home / "link", root},
      {dir.path() / "outside", root},
  };
  for (const auto& [path, owner] : expected) EXPECT_EQ(owner_of(path), owner) << path;
  // Others may pass through to the databases, and only there.
  EXPECT_EQ(mode_of(home), 0701u);
  EXPECT_EQ(mode_of(home / "data"), 0701u);
  EXPECT_EQ(mode_of(home / "webinc"), 0700u);

  // A folder not made yet is made for the service.
  give_program_folder(dir.path() / "new" / "home", {service.first, service.second}, {});
  EXPECT_EQ(owner_of(dir.path() / "new" / "home"), service);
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
