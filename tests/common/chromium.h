#pragma once
// Headless Chromium for the tests of the web pages: runs the browser with
// arguments of the test's choosing, at most 90 s, and gives what it wrote to
// its output (the page's DOM with --dump-dom). Tests skip when it is not
// installed. headless_chromium.h drives one over its debugging protocol
// instead, for tests that act in a page.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace orvalis::testing {

inline constexpr char kChromium[] = "/usr/bin/chromium";

inline bool chromium_installed() { return ::access(kChromium, X_OK) == 0; }

inline std::string run_chromium(const std::vector<std::string>& args) {
  // Everything the child needs is made before the fork: the test process has
  // threads, and the child may only exec.
  std::vector<std::string> words = {"timeout", "90", kChromium};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execvp("timeout", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  std::array<char, 4096> buf;
  for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) > 0;) text.append(buf.data(), static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

}  // namespace orvalis::testing
