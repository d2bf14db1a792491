#include "core/systemd.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

// Runs systemctl with a fixed argument list, without a shell, and waits for it.
void systemctl(const fs::path& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string command;
  for (size_t i = 1; i < args.size(); ++i) command += (i > 1 ? " " : "") + args[i];

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    throw ServiceInstallError("cannot run " + program.string() + ": " + errno_text(err));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw ServiceInstallError("systemctl " + command + ": " + errno_text(errno));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) {
    throw ServiceInstallError("systemctl " + command + " failed with exit status " +
                              std::to_string(WEXITSTATUS(status)));
  }
  throw ServiceInstallError("systemctl " + command + " ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

bool systemd_is_running() {
  std::error_code ec;
  return fs::is_directory("/run/systemd/system", ec);
}

std::string systemd_unit_text(const fs::path& executable, const fs::path& home) {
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
                     bool run_systemctl, const fs::path& systemctl_program) {
  std::string text;
  try {
    text = systemd_unit_text(executable, home);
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
