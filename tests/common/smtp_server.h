// The scripted SMTP server of the e-mail sender's tests (tests/fakes/
// smtp_server.py, on aiosmtpd) as a child process on loopback, and the
// certificate its TLS variants present.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvalis::testing {

// A self-signed certificate for `name` (also valid as its own authority),
// made with the openssl tool into `dir`: cert.pem and key.pem.
inline void make_certificate(const std::filesystem::path& dir, const std::string& name) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                          " -addext subjectAltName=DNS:" + name + " -keyout '" + (dir / "key.pem").string() +
                          "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

struct SmtpServerOptions {
  std::string mode = "plain";  // plain, starttls, tls
  std::filesystem::path cert_dir = {};  // cert.pem and key.pem for the TLS modes
  std::string user = {};                // empty: no AUTH offered
  std::string password = {};
  std::vector<std::string> refuse = {};  // ehlo, helo, auth, mail, rcpt, data
};

class SmtpServer {
 public:
  SmtpServer(const std::filesystem::path& dir, const SmtpServerOptions& o) : out_(dir / "received.jsonl") {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(ORV_TESTS_DIR) + "/fakes/smtp_server.py",
                                     "--mode", o.mode, "--out", out_.string()};
    if (o.mode != "plain") {
      args.insert(args.end(), {"--cert", (o.cert_dir / "cert.pem").string(), "--key", (o.cert_dir / "key.pem").string()});
    }
    if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});
    for (const std::string& step : o.refuse) args.insert(args.end(), {"--refuse", step});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start the SMTP server");
    }
    // Its first line is the port.
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
      char buf[64];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    port_ = line.empty() ? 0 : std::atoi(line.c_str());
    if (port_ == 0) throw std::runtime_error("the SMTP server did not start");
  }
  ~SmtpServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }

  // The messages received so far, in order.
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Waits until `count` messages have arrived or `limit` has passed.
  std::vector<nlohmann::json> wait_messages(size_t count, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<nlohmann::json> got = messages();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = messages();
    }
    return got;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace orvalis::testing
