#pragma once
// A terminal's HTTP interface played on loopback: it records every request
// as it came (method, target, headers, body bytes) and answers from a script
// of replies, one per request in order; when the script is used up it gives
// the default reply. A reply may also be no answer at all: the connection is
// closed once the request has been read.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvalis::testing {

struct FakeReply {
  int status = 200;
  std::string body{};
  bool no_answer = false;  // close without a word
  // Header lines sent first, before Content-Length and Connection.
  std::vector<std::string> headers{};
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> lines;              // header lines as sent, in order
  std::string body;

  std::string header(const std::string& name) const {
    const auto h = headers.find(name);
    return h == headers.end() ? std::string() : h->second;
  }
};

class FakeHttpTerminal {
 public:
  explicit FakeHttpTerminal(const std::string& address = "127.0.0.1")
      : acceptor_(io_, {boost::asio::ip::make_address(address), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeHttpTerminal() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    io_.stop();
    thread_.join();
  }
  FakeHttpTerminal(const FakeHttpTerminal&) = delete;
  FakeHttpTerminal& operator=(const FakeHttpTerminal&) = delete;

  uint16_t port() const { return port_; }

  void script(std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  void set_default(FakeReply reply) {
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
  }
  // Asked first with each request, in the fake's thread: a reply it gives
  // is sent instead of the script's next one (which stays for later).
  void respond(std::function<std::optional<FakeReply>(const RecordedRequest&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // Called in the fake's thread with each request before it is answered
  // (to look at the client's state at that moment, or to stop it).
  void observe(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t unused_replies() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    replies_.clear();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(socket);
      accept();
    });
  }

  // One request per connection, read and answered in the I/O thread: the
  // clients under test make one request at a time.
  void serve(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    std::string data;
    size_t head_end = std::string::npos;
    char buf[4096];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      data.append(buf, n);
    }
    RecordedRequest r = parse_head(data.substr(0, head_end));
    const size_t length = std::stoul(r.header("content-length").empty() ? "0" : r.header("content-length"));
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
      const size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      body.append(buf, n);
    }
    r.body = std::move(body);
    FakeReply reply;
    std::function<void(const RecordedRequest&)> observer;
    std::function<std::optional<FakeReply>(const RecordedRequest&)> responder;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
      responder = responder_;
    }
    if (observer) observer(r);
    std::optional<FakeReply> own;
    if (responder) own = responder(r);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
      if (own) {
        reply = std::move(*own);
      } else if (replies_.empty()) {
        reply = default_;
      } else {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (!reply.no_answer) {
      std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      for (const std::string& line : reply.headers) answer += line + "\r\n";
      answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
      boost::asio::write(socket, boost::asio::buffer(answer), ec);
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  static RecordedRequest parse_head(const std::string& head) {
    RecordedRequest r;
    size_t at = head.find("\r\n");
    const std::string first = head.substr(0, at);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (at != std::string::npos) {
      const size_t from = at + 2;
      at = head.find("\r\n", from);
      const std::string line = head.substr(from, at == std::string::npos ? std::string::npos : at - from);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      r.lines.push_back(line);
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers[name] = line.substr(v);
    }
    return r;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;

  mutable std::mutex mutex_;
  std::deque<FakeReply> replies_;
  FakeReply default_{};
  std::function<void(const RecordedRequest&)> observer_;
  std::function<std::optional<FakeReply>(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> requests_;
};

// A loopback port that nothing listens on: bound, never listening, so no
// other test can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() : socket_(io_, boost::asio::ip::tcp::v4()) {
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace orvalis::testing
