/*
 * Speaks the client side of an SMTP session over a plain or TLS connection. login opens the
 * connection and brings it to the point where mail can be handed over; then come mail_from,
 * rcpt_to for each recipient, data, and quit at the end. Each network step starts an asynchronous
 * operation and lets run drive it until it is done, its time is up or a stop is requested. A
 * server's refusal comes back as false, while a broken, silent or malformed conversation throws
 * SmtpError. Bytes received beyond the current line wait in rx_ for the next read.
 */
#include "events/smtp_client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>

#include "events/mail_message.h"

namespace orvalis {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// toupper is undefined for negative values, hence the detour through unsigned char.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool is_ip_address(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

SmtpClient::SmtpClient(SmtpSettings settings, std::stop_token stop)
    : settings_(std::move(settings)), stop_(std::move(stop)), tls_context_(asio::ssl::context::tls_client) {
  // With these versions switched off, TLS 1.2 is the oldest that can be agreed on.
  tls_context_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
  error_code ec;
  // A trust file replaces the system's authorities; it does not add to them.
  if (settings_.trust_file.empty()) {
    tls_context_.set_default_verify_paths(ec);
  } else {
    tls_context_.load_verify_file(settings_.trust_file, ec);
  }
  // Without trusted authorities every check fails, which the handshake
  // reports; nothing else to do here.
  tls_context_.set_verify_mode(settings_.allow_self_signed ? asio::ssl::verify_none : asio::ssl::verify_peer);
}

SmtpClient::~SmtpClient() { close(); }

// `done` is the caller's local variable, set by the operation's handler. Returns true once it is
// set, false when the time ran out, and throws at a stop. The limit applies to each call, so a
// whole session may take many times step_limit.
bool SmtpClient::run(const bool& done) {
  // A context that ran out of work or was stopped stays stopped, and run_for would return at once
  // without this.
  io_.restart();
  {
    // A stop already requested stops the context at once.
    std::stop_callback on_stop(stop_, [this] { io_.stop(); });
    io_.run_for(settings_.step_limit);
  }
  if (done) return true;
  // Closing cancels the operation; its handler still has to run.
  close();
  // The handler writes to variables on the caller's stack, so it must finish before this returns
  // or throws. The stop callback is already gone here and cannot cut this second run short.
  io_.restart();
  io_.run();
  if (stop_.stop_requested()) throw SmtpError("the service stops");
  return false;
}

// Does not return. The three ways a lost connection can show up, with or without TLS, are given
// one common wording.
void SmtpClient::fail(std::string_view what, const error_code& ec) {
  std::string reason = ec.message();
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
    reason = "connection closed by the server";
  }
  throw SmtpError(std::string(what) + ": " + reason);
}

// Closes the socket but keeps the stream object, because a cancelled handler may still have to
// run; connect replaces it later.
void SmtpClient::close() noexcept {
  if (!stream_) return;
  error_code ignored;
  stream_->lowest_layer().close(ignored);
}

// Usable again after an earlier session, whose socket, handlers, unread bytes and TLS flag are
// cleared first. Name lookup and connecting get one time limit each, and failing either gives
// false.
bool SmtpClient::connect() {
  close();
  stream_.reset();
  io_.restart();
  io_.run();  // handlers of the closed session
  rx_.clear();
  tls_ = false;
  // Built as a TLS stream even for plain sessions, which use only its inner socket, so STARTTLS
  // can encrypt the same connection later.
  stream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(io_, tls_context_);

  tcp::resolver resolver(io_);
  error_code ec;
  tcp::resolver::results_type endpoints;
  bool done = false;
  resolver.async_resolve(settings_.host, settings_.port,
                         [&](const error_code& e, tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           done = true;
                         });
  if (!run(done)) {
    resolver.cancel();
    return false;
  }
  if (ec) return false;
  done = false;
  // Tries the resolved endpoints in turn until one accepts; the single time limit covers them all.
  asio::async_connect(stream_->lowest_layer(), endpoints, [&](const error_code& e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  return run(done) && !ec;
}

void SmtpClient::handshake() {
  if (!settings_.allow_self_signed) {
    // Ties the certificate to the configured host: a valid one issued for another name is refused.
    stream_->set_verify_callback(asio::ssl::host_name_verification(settings_.host));
  }
  // The name the server picks its certificate by; an address is no name.
  if (!is_ip_address(settings_.host)) SSL_set_tlsext_host_name(stream_->native_handle(), settings_.host.c_str());
  error_code ec;
  bool done = false;
  stream_->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
    ec = e;
    done = true;
  });
  if (!run(done)) throw SmtpError("TLS handshake: no answer in time");
  if (ec) fail("TLS handshake", ec);
  // Set only after success, since from here on write and read_line go through the encrypted layer.
  tls_ = true;
}

// The bytes are not copied. That holds because run does not return before the handler has run, so
// even the temporary string made in command lives long enough.
void SmtpClient::write(std::string_view bytes) {
  error_code ec;
  bool done = false;
  auto handler = [&](const error_code& e, size_t) {
    ec = e;
    done = true;
  };
  if (tls_) {
    asio::async_write(*stream_, asio::buffer(bytes), handler);
  } else {
    asio::async_write(stream_->next_layer(), asio::buffer(bytes), handler);
  }
  if (!run(done)) throw SmtpError("write: no answer in time");
  if (ec) fail("write", ec);
}

// A read may bring in more than one line. With "250 A\r\n250 B" in rx_, n is 7: the line is "250
// A", and "250 B" stays for the next call.
std::string SmtpClient::read_line() {
  error_code ec;
  bool done = false;
  size_t n = 0;
  auto handler = [&](const error_code& e, size_t got) {
    ec = e;
    n = got;
    done = true;
  };
  // The limit makes a line without an end fail with not_found instead of growing rx_ without
  // bound.
  auto buffer = asio::dynamic_buffer(rx_, kMaxReplyLine);
  if (tls_) {
    asio::async_read_until(*stream_, buffer, "\r\n", handler);
  } else {
    asio::async_read_until(stream_->next_layer(), buffer, "\r\n", handler);
  }
  if (!run(done)) throw SmtpError("reply: no answer in time");
  if (ec == asio::error::not_found) throw SmtpError("reply: line too long");
  if (ec) fail("reply", ec);
  std::string line = rx_.substr(0, n - 2);
  rx_.erase(0, n);
  return line;
}

// Collects lines until one has a blank, or nothing, after its code; "-" announces another. "250-A"
// and "250 B" give code 250 with the lines "A" and "B". The code must be the same on each line.
SmtpClient::Reply SmtpClient::read_reply() {
  Reply reply;
  for (;;) {
    const std::string line = read_line();
    const bool coded = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) {
                         return c >= '0' && c <= '9';
                       });
    if (!coded || (line.size() > 3 && line[3] != '-' && line[3] != ' ')) {
      throw SmtpError("reply: not an SMTP reply");
    }
    // Cannot throw: the three characters were checked to be digits.
    const int code = std::stoi(line.substr(0, 3));
    if (!reply.lines.empty() && code != reply.code) throw SmtpError("reply: not an SMTP reply");
    reply.code = code;
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (line.size() == 3 || line[3] == ' ') {
      last_reply_ = line;
      return reply;
    }
    // Tested after the final-line check, so a reply of exactly kMaxReplyLines lines is still
    // accepted.
    if (reply.lines.size() >= kMaxReplyLines) throw SmtpError("reply: too many lines");
  }
}

// Sends one command and waits for its whole reply, which keeps replies matched to commands.
SmtpClient::Reply SmtpClient::command(std::string_view line) {
  write(std::string(line) + "\r\n");
  return read_reply();
}

std::string SmtpClient::client_name() {
  // Its address on this connection, which needs no DNS.
  error_code ec;
  const tcp::endpoint local = stream_->lowest_layer().local_endpoint(ec);
  if (ec) return "[127.0.0.1]";
  const std::string address = local.address().to_string();
  // SMTP writes an address used as a name in brackets, with the tag "IPv6:" for version 6.
  return local.address().is_v6() ? "[IPv6:" + address + "]" : "[" + address + "]";
}

// The old list is cleared first, so a refusal leaves no capabilities from before.
bool SmtpClient::ehlo() {
  capabilities_.clear();
  const Reply r = command("EHLO " + client_name());
  if (r.code != 250) return false;
  // The first line is the greeting, not a capability. read_reply returns at least one line, so
  // begin() + 1 is valid.
  capabilities_.assign(r.lines.begin() + 1, r.lines.end());
  return true;
}

// The keyword must be given in capitals. For "AUTH", the line "AUTH PLAIN LOGIN" gives "PLAIN
// LOGIN", a bare "AUTH" gives an empty string, and "AUTHX" does not match. The parameters come
// back in capitals too.
std::optional<std::string> SmtpClient::capability(std::string_view keyword) const {
  for (const std::string& line : capabilities_) {
    const std::string u = upper(line);
    if (u == keyword) return std::string();
    if (u.starts_with(keyword) && (u[keyword.size()] == ' ' || u[keyword.size()] == '=')) {
      return u.substr(keyword.size() + 1);
    }
  }
  return std::nullopt;
}

bool SmtpClient::authenticate() {
  const std::optional<std::string> offered = capability("AUTH");
  if (!offered) return false;
  // Blanks at both ends let the first and last mechanism be found as whole words, so "XPLAIN" is
  // not taken for "PLAIN".
  const std::string mechanisms = " " + *offered + " ";
  if (mechanisms.find(" PLAIN ") != std::string::npos) {
    // The PLAIN token is NUL, user, NUL, password. The NULs are built as one-character strings
    // because a "\0" literal would add nothing.
    const std::string token = std::string(1, '\0') + settings_.user + std::string(1, '\0') + settings_.password;
    return command("AUTH PLAIN " + mail_base64(token)).code == 235;
  }
  if (mechanisms.find(" LOGIN ") != std::string::npos) {
    // LOGIN asks for the user and the password in separate steps: 334 asks for the next one, 235
    // confirms the login.
    if (command("AUTH LOGIN").code != 334) return false;
    if (command(mail_base64(settings_.user)).code != 334) return false;
    return command(mail_base64(settings_.password)).code == 235;
  }
  return false;
}

// The order follows the protocol: with full_ssl the handshake comes before the greeting, with
// STARTTLS after the first EHLO. A server that knows only HELO leaves the capability list empty,
// so neither AUTH nor SIZE is used.
bool SmtpClient::login() {
  auth_done_ = false;
  size_extension_ = false;
  capabilities_.clear();
  if (!connect()) return false;
  if (settings_.full_ssl) handshake();
  if (read_reply().code != 220) return false;
  const bool esmtp = ehlo();
  if (!esmtp && command("HELO " + client_name()).code != 250) return false;
  if (esmtp && settings_.auto_tls && !settings_.full_ssl && capability("STARTTLS")) {
    if (command("STARTTLS").code != 220) return false;
    // Bytes that came before the handshake could be a third party's
    // commands slipped in ahead of the encryption.
    if (!rx_.empty()) throw SmtpError("STARTTLS: data before the TLS handshake");
    handshake();
    // What the server offers may change once the connection is encrypted, so the list is fetched
    // again.
    if (!ehlo()) return false;
  }
  // A failed authentication does not fail the login; auth_done_ keeps the result.
  if (!settings_.user.empty()) auth_done_ = authenticate();
  size_extension_ = capability("SIZE").has_value();
  return true;
}

// Begins a message. The address is checked before it goes into the command line; where the server
// offers SIZE, a size of 1200 adds " SIZE=1200", so the server can refuse before the transfer.
bool SmtpClient::mail_from(std::string_view from, size_t size) {
  check_mail_address(from, "sender");
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (size_extension_) line += " SIZE=" + std::to_string(size);
  return command(line).code == 250;
}

bool SmtpClient::rcpt_to(std::string_view to) {
  check_mail_address(to, "recipient");
  const int code = command("RCPT TO:<" + std::string(to) + ">").code;
  // 251 also accepts the recipient: the server will forward the message.
  return code == 250 || code == 251;
}

// Must follow an accepted sender and recipient. The text ".a\r\nb" is sent as "..a\r\nb\r\n.\r\n";
// the server takes the extra dot off again.
bool SmtpClient::data(std::string_view message) {
  if (command("DATA").code != 354) return false;
  // A line that starts with "." gets another in front, so that no line of
  // the message reads as its end.
  std::string stuffed;
  stuffed.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') stuffed += '.';
    stuffed += c;
    line_start = c == '\n';
  }
  // The closing dot must stand alone on its line, so an unfinished last line is ended first. An
  // empty message is sent as the closing dot alone.
  if (!stuffed.empty() && !stuffed.ends_with("\r\n")) stuffed += "\r\n";
  stuffed += ".\r\n";
  write(stuffed);
  // The 354 above only allowed the transfer; this second reply tells whether the message was
  // taken.
  return read_reply().code == 250;
}

void SmtpClient::quit() noexcept {
  // A step that ran out of time has closed the socket already, and nothing can be sent on it then.
  if (!stream_ || !stream_->lowest_layer().is_open()) return;
  try {
    (void)command("QUIT");
  } catch (...) {
    // The session ends all the same.
  }
  close();
}

}  // namespace orvalis
