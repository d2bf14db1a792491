#pragma once
// A user name of its own for one test (the prefix and the test program's
// process id), free when the test begins; whatever the test makes of it, the
// user and its group, is deleted at the end. Making users needs root.

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace orvalis::testing {

class ThrowawayUser {
 public:
  explicit ThrowawayUser(const std::string& prefix) : name_(prefix + std::to_string(::getpid())) {}
  ~ThrowawayUser() {
    if (::getpwnam(name_.c_str()) != nullptr) run("/usr/sbin/userdel");
    if (::getgrnam(name_.c_str()) != nullptr) run("/usr/sbin/groupdel");
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  const std::string& name() const { return name_; }
  bool exists() const { return ::getpwnam(name_.c_str()) != nullptr; }

 private:
  void run(const char* program) const {
    std::vector<char*> argv = {const_cast<char*>(program), const_cast<char*>(name_.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
  }

  std::string name_;
};

}  // namespace orvalis::testing
