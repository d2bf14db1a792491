#pragma once
// Headless Chromium run once per page (its printed DOM or a screenshot);
// headless_chromium.h drives one over its debugging protocol instead.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace orvalis::testing {

inline constexpr char kChromium[] = "/usr/bin/chromium";

// Runs chromium with `args` and gives what it wrote to its output.
inline std::string run_chromium(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    static std::string timeout = "timeout", limit = "90", chromium = kChromium;
    argv.push_back(timeout.data());
    argv.push_back(limit.data());
    argv.push_back(chromium.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 2);
    execvp("timeout", argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  std::array<char, 4096> buf;
  for (ssize_t n; (n = read(out[0], buf.data(), buf.size())) > 0;) text.append(buf.data(), static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

}  // namespace orvalis::testing
