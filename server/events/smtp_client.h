#pragma once
// A small SMTP client on Asio and OpenSSL for the e-mail sender. It is ours
// rather than a library's because the sender's log lines need what a
// library's one-call send hides: whether the log-in went through, whether
// authentication was done, the server's last reply, and a recipient's refusal
// left for DATA to report.
//
// Contract: login() answers false when no session could be set up (no
// connection, a refused greeting, EHLO and HELO refused, STARTTLS refused);
// mail_from(), rcpt_to() and data() answer whether the server accepted. Any
// other failure after the connection stands (the peer closing, a time-out, a
// reply that is no SMTP reply, a TLS handshake or certificate that fails, the
// stop request) throws SmtpError with a one-line reason. quit() never throws.
//
// Every step has a time limit and every reply a size bound, so a silent or
// endless server cannot hold the sender; the stop request ends a step at
// once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SmtpSettings {
  std::string host;
  std::string port;  // decimal
  std::string user;  // empty: no authentication
  std::string password;
  bool auto_tls = true;   // STARTTLS when the server offers it
  bool full_ssl = false;  // TLS from the start of the connection
  // The server's certificate is checked against the trusted authorities
  // and the host name, unless this allows any certificate.
  bool allow_self_signed = false;
  // Trusted authorities: a PEM file; empty: the system's store.
  std::string trust_file;
  std::chrono::milliseconds step_limit{std::chrono::minutes(5)};
};

class SmtpClient {
 public:
  // The longest reply line taken, and the most lines of one reply.
  static constexpr size_t kMaxReplyLine = 4096;
  static constexpr size_t kMaxReplyLines = 128;

  SmtpClient(SmtpSettings settings, std::stop_token stop);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Connects (dropping a session still open), takes the greeting, EHLO (HELO
  // when refused), TLS as the settings ask, then AUTH PLAIN or LOGIN as the
  // server offers when a user name is set.
  bool login();
  // Whether the last login() authenticated.
  bool auth_done() const { return auth_done_; }
  // MAIL FROM, with the size of the message when the server takes SIZE.
  bool mail_from(std::string_view from, size_t size);
  bool rcpt_to(std::string_view to);
  // DATA, the message (CR LF lines) dot-stuffed, and its end.
  bool data(std::string_view message);
  // QUIT and close, when connected.
  void quit() noexcept;
  // The last line of the server's last reply ("535 5.7.8 ..."); empty
  // before any.
  const std::string& last_reply() const { return last_reply_; }

 private:
  struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // texts after the code
  };

  bool connect();
  void handshake();
  Reply command(std::string_view line);
  Reply read_reply();
  std::string read_line();
  void write(std::string_view bytes);
  std::string client_name();
  bool ehlo();
  // The parameters of an EHLO keyword (upper case; empty when it has none).
  std::optional<std::string> capability(std::string_view keyword) const;
  bool authenticate();
  void close() noexcept;
  // Runs the io_context until the operation started before has set `done`;
  // false when the step limit passed first (the connection is then closed).
  // Throws on the stop request.
  bool run(const bool& done);
  [[noreturn]] void fail(std::string_view what, const boost::system::error_code& ec);

  SmtpSettings settings_;
  std::stop_token stop_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_context_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  bool tls_ = false;
  std::string rx_;
  std::vector<std::string> capabilities_;  // EHLO lines after the first
  bool size_extension_ = false;
  bool auth_done_ = false;
  std::string last_reply_;
};

}  // namespace orvalis
