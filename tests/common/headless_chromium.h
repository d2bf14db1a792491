#pragma once
// Headless Chromium driven over its DevTools protocol, for tests that act in
// a page as a user does (click, type, submit) and read what the page shows.
// The browser runs with a profile of its own and talks only on loopback; it
// is killed with the object. Every wait has a deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chromium.h"
#include "temp_dir.h"

extern char** environ;

namespace orvalis::testing {

class HeadlessChromium {
 public:
  HeadlessChromium() {
    try {
      start();
    } catch (...) {
      end();
      throw;
    }
  }

  ~HeadlessChromium() { end(); }
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens `url` and waits until it has loaded.
  void open(const std::string& url) {
    page("Page.navigate", {{"url", url}});
    if (!wait_for("document.readyState === 'complete' && location.href.startsWith(" + nlohmann::json(url).dump() + ")")) {
      throw std::runtime_error("the page did not load: " + url);
    }
  }

  // The value of a script expression (awaited when it is a promise).
  nlohmann::json eval(const std::string& expression) {
    const nlohmann::json r =
        page("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.contains("exceptionDetails")) throw std::runtime_error("script failed: " + r["exceptionDetails"].dump());
    return r.at("result").value("value", nlohmann::json());
  }

  // Waits until the expression is true, for at most `limit`.
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      try {
        if (eval(expression) == true) return true;
      } catch (const std::runtime_error&) {
        // A page that is going away answers nothing sensible.
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The script errors of the page on show.
  std::vector<std::string> script_errors() {
    return eval("window.__errors || ['no recorder']").get<std::vector<std::string>>();
  }

  // A PNG of the page on show.
  std::string screenshot_base64() { return page("Page.captureScreenshot").at("data").get<std::string>(); }

 private:
  void start() {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-extensions",
                                     "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile_.path().string(),
                                     "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A group of its own, so that its helper processes end with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (spawned != 0) {
      ::close(err[0]);
      throw std::runtime_error("cannot start chromium");
    }
    // "DevTools listening on ws://127.0.0.1:<port>/devtools/browser/<id>"
    const std::string endpoint = read_endpoint(err[0]);
    // What it writes later is read and dropped, so that it never blocks on
    // a full pipe nor dies of a closed one.
    drain_ = std::jthread([fd = err[0]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
    static const std::regex ws("ws://127\\.0\\.0\\.1:([0-9]+)(/devtools/browser/[^\\s]+)");
    std::smatch m;
    if (!std::regex_search(endpoint, m, ws)) throw std::runtime_error("chromium named no DevTools endpoint");
    const auto port = static_cast<uint16_t>(std::stoi(m[1]));
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), m[2].str());

    const nlohmann::json target = call("Target.createTarget", {{"url", "about:blank"}});
    const nlohmann::json attached =
        call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}});
    session_ = attached.at("sessionId").get<std::string>();
    page("Page.enable");
    // Script errors of every page are kept for the test to look at.
    page("Page.addScriptToEvaluateOnNewDocument",
         {{"source", "window.__errors=[];window.addEventListener('error',function(e){window.__errors.push(String(e.message));});"}});
  }


  void end() noexcept {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    // The pipe ends with the browser and its helpers.
    if (drain_.joinable()) drain_.join();
  }

  static std::string read_endpoint(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find("/devtools/browser/") == std::string::npos || text.find('\n', text.find("ws://")) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[1024];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  nlohmann::json page(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    return call(method, std::move(params), session_);
  }

  // Sends a command and reads until its answer; events in between are passed
  // over.
  nlohmann::json call(const std::string& method, nlohmann::json params, const std::string& session = "") {
    const int id = ++next_id_;
    nlohmann::json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    ws_.text(true);
    ws_.write(boost::asio::buffer(message.dump()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      boost::beast::flat_buffer buffer;
      std::optional<boost::system::error_code> result;
      ws_.async_read(buffer, [&result](boost::system::error_code ec, std::size_t) { result = ec; });
      io_.restart();
      io_.run_until(deadline);
      if (!result) {
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
        io_.restart();
        io_.run();
        throw std::runtime_error("chromium did not answer " + method);
      }
      if (*result) throw std::runtime_error("the DevTools connection failed: " + result->message());
      const nlohmann::json answer = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
      if (answer.value("id", 0) != id) continue;
      if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
      return answer.value("result", nlohmann::json::object());
    }
  }

  TempDir profile_;
  pid_t pid_ = 0;
  std::jthread drain_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  std::string session_;
  int next_id_ = 0;
};

}  // namespace orvalis::testing
