#include "core/systemd.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "core/files.h"

extern char** environ;

namespace orvalis {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// One word of an ExecStart= line. "%" starts a specifier everywhere, so it is
// doubled; "$" starts a variable only in the arguments, never in the program's
// path. Words with blanks, quotes or backslashes are double-quoted, and inside
// the quotes backslash and double quote are escaped.
std::string exec_word(const fs::path& path, bool is_argument) {
  const std::string& text = path.native();
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      throw std::invalid_argument("the path \"" + text + "\" contains a control character");
    }
  }
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$' && is_argument) {
      out += "$$";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (text.find_first_of(" \t\"'\\") != std::string::npos) out = '"' + out + '"';
  return out;
}

// Writes the file beside its final place and renames it there, so systemd
// never reads half a unit.
void replace_file(const fs::path& path, const std::string& data, mode_t mode) {
  if (auto failure = write_file_atomically(path, data, mode, false)) {
    const std::string reason = failure->error.message();
    if (failure->step == WriteFailure::create) {
      throw ServiceInstallError("cannot create " + failure->temp_file.string() + ": " + reason);
    }
    const std::string what = failure->step == WriteFailure::write ? "write" : "replace";
    throw ServiceInstallError("cannot " + what + " " + path.string() + ": " + reason);
  }
}

// Runs a program with a fixed argument list, without a shell, and waits for
// it. `name` stands for the program in messages.
void run_program(const fs::path& program, std::string_view name, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string command(name);
  for (size_t i = 1; i < args.size(); ++i) command += " " + args[i];

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    throw ServiceInstallError("cannot run " + program.string() + ": " + errno_text(err));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw ServiceInstallError(command + ": " + errno_text(errno));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) {
    throw ServiceInstallError(command + " failed with exit status " + std::to_string(WEXITSTATUS(status)));
  }
  throw ServiceInstallError(command + " ended by signal " + std::to_string(WTERMSIG(status)));
}

void systemctl(const fs::path& program, std::vector<std::string> args) {
  run_program(program, "systemctl", std::move(args));
}

// A name that useradd takes as it is and that needs no quoting in a unit.
bool is_plain_user_name(std::string_view name) {
  if (name.empty() || name.size() > 32 || name[0] == '-' || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

std::optional<ServiceAccount> find_user(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return ServiceAccount{found->pw_uid, found->pw_gid};
}

void give(const fs::path& path, const ServiceAccount& account) {
  if (::lchown(path.c_str(), account.uid, account.gid) != 0) {
    throw ServiceInstallError("cannot give " + path.string() + " to the service's user: " + errno_text(errno));
  }
}

}  // namespace

bool systemd_is_running() {
  std::error_code ec;
  return fs::is_directory("/run/systemd/system", ec);
}

std::string systemd_unit_text(const fs::path& executable, const fs::path& home, std::string_view user) {
  if (!is_plain_user_name(user)) throw std::invalid_argument("\"" + std::string(user) + "\" is not a plain user name");
  std::string exec = exec_word(fs::absolute(executable).lexically_normal(), false);
  if (!home.empty()) exec += " --home " + exec_word(fs::absolute(home).lexically_normal(), true);

  return "# КЕЛ Контроль доступа - Сервер\n"
         "[Unit]\n"
         "Description=QEL Server\n"
         "After=firebird3.0.service\n"
         "Wants=firebird3.0.service\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exec + "\n"
         "User=" + std::string(user) + "\n"
         // USB serial adapters belong to this group.
         "SupplementaryGroups=dialout\n"
         // Raw Ethernet frames are the one thing beyond an ordinary user's reach.
         "AmbientCapabilities=CAP_NET_RAW\n"
         "CapabilityBoundingSet=CAP_NET_RAW\n"
         "Restart=no\n"
         // Start-up may run a long schema upgrade; killing it half-way helps nobody.
         "TimeoutStartSec=infinity\n"
         // The stop saves the queues and joins every thread, each with a bounded wait.
         "TimeoutStopSec=60\n"
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void install_service(const fs::path& unit_dir, const fs::path& executable, const fs::path& home,
                     bool run_systemctl, const fs::path& systemctl_program, std::string_view user) {
  std::string text;
  try {
    text = systemd_unit_text(executable, home, user);
  } catch (const std::invalid_argument& e) {
    throw ServiceInstallError(e.what());
  }
  replace_file(unit_dir / kUnitFileName, text, 0644);
  if (run_systemctl) {
    systemctl(systemctl_program, {"daemon-reload"});
    systemctl(systemctl_program, {"enable", std::string(kServiceName)});
  }
}

void uninstall_service(const fs::path& unit_dir, bool run_systemctl, const fs::path& systemctl_program) {
  const fs::path file = unit_dir / kUnitFileName;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    throw ServiceInstallError("service " + std::string(kServiceName) + " is not installed: " + file.string() +
                              " does not exist");
  }
  if (run_systemctl) systemctl(systemctl_program, {"disable", std::string(kServiceName)});
  if (!fs::remove(file, ec) && ec) {
    throw ServiceInstallError("cannot remove " + file.string() + ": " + ec.message());
  }
  if (run_systemctl) systemctl(systemctl_program, {"daemon-reload"});
}

ServiceAccount ensure_service_user(std::string_view user, const fs::path& useradd) {
  if (!is_plain_user_name(user)) {
    throw ServiceInstallError("\"" + std::string(user) + "\" is not a plain user name");
  }
  const std::string name(user);
  if (auto found = find_user(name)) return *found;
  run_program(useradd, "useradd",
              {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
               "/usr/sbin/nologin", "--comment", "QEL Server", name});
  if (auto made = find_user(name)) return *made;
  throw ServiceInstallError("useradd made no user " + name);
}

void give_program_folder(const fs::path& folder, const ServiceAccount& account, const std::vector<fs::path>& keep) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw ServiceInstallError("cannot make " + folder.string() + ": " + ec.message());
  // Walked without following links, the entries' paths are as canonical as
  // the folder's, so the kept ones are found by comparing paths.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) throw ServiceInstallError("cannot reach " + folder.string() + ": " + ec.message());
  std::vector<fs::path> kept;
  for (const auto& k : keep) kept.push_back(fs::weakly_canonical(fs::absolute(k), ec));
  auto is_kept = [&](const fs::path& p) { return std::find(kept.begin(), kept.end(), p) != kept.end(); };

  if (is_kept(root)) return;
  give(root, account);
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_symlink(ec)) continue;
    if (is_kept(p)) {
      it.disable_recursion_pending();
      continue;
    }
    give(p, account);
  }
  if (ec) throw ServiceInstallError("cannot go through " + root.string() + ": " + ec.message());

  // A kept folder inside, such as the databases', stays within reach of its
  // own user: the folders on the way let others pass (not list) whatever
  // their new owner's mode, as the database server must.
  for (const auto& k : kept) {
    const fs::path inside = k.lexically_relative(root);
    if (inside.empty() || inside == "." || *inside.begin() == ".." || !fs::is_directory(k, ec)) continue;
    for (fs::path dir = k.parent_path();; dir = dir.parent_path()) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH) &&
          ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0) {
        throw ServiceInstallError("cannot open the way to " + k.string() + " through " + dir.string() + ": " +
                                  errno_text(errno));
      }
      if (dir == root) break;
    }
  }
}

// Written here rather than linking libsystemd for one datagram.
bool notify_systemd(std::string_view state) noexcept {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr) return false;
  std::string_view name(env);
  // A path socket needs room for its closing NUL; an abstract one ("@name")
  // is sent without it.
  const bool abstract = !name.empty() && name[0] == '@';
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (abstract ? name.size() > sizeof addr.sun_path : name.size() >= sizeof addr.sun_path) return false;
  if (!abstract && (name.empty() || name[0] != '/')) return false;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (abstract) addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));

  FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), len);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace orvalis
