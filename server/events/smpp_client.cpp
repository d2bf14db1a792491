/*
 * Sends one SMS by building SMPP requests as byte strings and exchanging them over a short-lived
 * TCP connection. smpp_attempt runs the sequence: parse the settings, connect, bind, submit, log
 * the message id, unbind. Bind and submit must each be answered with a zero status octet before
 * the next step. Connection turns asynchronous network steps into blocking calls that end at a
 * deadline or at the stop, so the attempt runs wholly on the caller's thread. Failures of these
 * steps are logged and come back as SmsAttemptEnd::failed.
 */
#include "events/smpp_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <stop_token>
#include <vector>

#include "core/ansi.h"
#include "core/helpers.h"
#include "events/deadline_step.h"

namespace orvalis {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr uint32_t kBindTransceiver = 0x00000009;
constexpr uint32_t kSubmitSm = 0x00000004;
constexpr uint32_t kUnbind = 0x00000006;
constexpr size_t kHeader = 16;
// Even, so that a cut at this size falls between two UTF-16 units.
constexpr size_t kMaxShortMessage = 254;

// Most significant octet first: 0x00000004 goes out as 00 00 00 04.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Needs at least four octets. The cast keeps octets from 0x80 up from being sign-extended into the
// higher bits.
uint32_t get32(std::string_view in) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// The header, with command_length filled in once the body is there.
std::string pdu(uint32_t command_id, uint32_t sequence, std::string_view body) {
  std::string out;
  // command_length counts the header too: a request without a body says 16.
  put32(out, static_cast<uint32_t>(kHeader + body.size()));
  put32(out, command_id);
  // command_status, which is zero in requests.
  put32(out, 0);
  put32(out, sequence);
  out += body;
  return out;
}

// The zero is added even to an empty text, since it is what tells the receiver where the next
// field starts.
void c_octets(std::string& out, std::string_view utf8) {
  out += utf8_to_cp1251(utf8);
  out += '\0';
}

// The whole field must be a number: "37a", " 37", "+37" and an empty field give nothing, while
// "-1" is accepted.
std::optional<int64_t> decimal(std::string_view field) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return v;
}

// The default stands in only for a field that is not a number. A number too large is cut to its
// low octet: "257" gives 1, "-1" gives 255.
uint8_t octet(std::string_view field, uint8_t def) {
  const auto v = decimal(field);
  return v ? static_cast<uint8_t>(*v & 0xFF) : def;
}

// Takes upper-case digits only, which is what ucs2hex writes; 'a' would come out as 42.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// One TCP connection whose every step ends by its deadline or at the stop.
class Connection {
 public:
  Connection(const SmppOptions& options, const std::stop_token& stop)
      : options_(options), stop_(stop), socket_(io_), resolver_(io_), on_stop_(stop, [this] { io_.stop(); }) {}
  ~Connection() { close(); }

  bool connect(const std::string& host, uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code literal_error;
    const asio::ip::address ip = asio::ip::make_address(host, literal_error);
    if (!literal_error) {
      // A literal address needs no name lookup, so the resolver step and its time are skipped.
      endpoints.emplace_back(ip, port);
    } else {
      tcp::resolver::results_type results;
      const bool resolved = run([&](auto handler) {
        // The resolver's handler gets the results as well as the error, so this wrapper stores
        // them and passes on only the error. `results` is captured by reference and must outlive
        // the step.
        resolver_.async_resolve(host, std::to_string(port),
                                [&results, handler](boost::system::error_code ec, tcp::resolver::results_type r) {
                                  results = std::move(r);
                                  handler(ec);
                                });
      });
      if (!resolved) return false;
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    // Tries the endpoints in turn until one accepts; a single timeout covers all of them, apart
    // from the one for the name lookup.
    return run([&](auto handler) { asio::async_connect(socket_, endpoints, handler); });
  }

  // Succeeds once all octets are written. They are not copied, so `bytes` must stay valid until
  // run returns.
  bool write(std::string_view bytes) {
    return run([&](auto handler) { asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), handler); });
  }

  // One PDU: its header, then as many octets as its command_length says.
  // Nothing when the connection ends, the time runs out or the length is
  // out of bounds.
  std::optional<std::string> read_pdu() {
    std::string in(kHeader, '\0');
    if (!run([&](auto handler) { asio::async_read(socket_, asio::buffer(in.data(), kHeader), handler); })) {
      return std::nullopt;
    }
    const uint32_t length = get32(in);
    // Checked before the resize: the upper bound limits what the peer can make us allocate, and
    // the lower one keeps length - kHeader from wrapping around.
    if (length < kHeader || length > options_.max_pdu) return std::nullopt;
    in.resize(length);
    // A PDU that is only a header is already complete, so there is no second read.
    if (length > kHeader &&
        !run([&](auto handler) { asio::async_read(socket_, asio::buffer(in.data() + kHeader, length - kHeader), handler); })) {
      return std::nullopt;
    }
    return in;
  }

  // May be called repeatedly, as run, smpp_attempt and the destructor all do; errors of an already
  // closed socket are ignored.
  void close() noexcept {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // Runs one asynchronous step; false when it failed, timed out or was
  // stopped.
  template <typename Start>
  bool run(Start&& start) {
    // An io_context that was stopped or ran out of work runs nothing more until it is restarted,
    // so each step begins with this.
    io_.restart();
    // After the restart: a stop that came before it is seen here, one that
    // comes later stops the run.
    if (stop_.stop_requested()) return false;
    // The step may be a lookup or a socket operation, so running out of time cancels both.
    const std::optional<boost::system::error_code> ec = run_deadline_step(io_, start, options_.timeout, [this] {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      resolver_.cancel();
    });
    // No error code means the step did not finish. The connection is then closed, because a
    // half-done read or write leaves it at an unknown place in the stream.
    if (!ec) close();
    return ec && !*ec;
  }

  // Held by reference: the caller's options must outlive the connection.
  const SmppOptions& options_;
  const std::stop_token stop_;
  asio::io_context io_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  // Declared last, so it is destroyed first: its destructor waits for a callback running on
  // another thread while io_ still exists.
  std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace

std::optional<SmppSettings> parse_smpp_settings(std::string_view settings) {
  if (settings.empty()) return std::nullopt;
  const std::vector<std::string_view> f = split_fields(settings, '|');
  if (f.size() < 6) return std::nullopt;
  SmppSettings s;
  s.host = std::string(f[0]);
  const auto port = decimal(f[1]);
  // The range is checked before narrowing, so 70000 gives 3700 and not 4464.
  s.port = port && *port >= 0 && *port <= 65535 ? static_cast<uint16_t>(*port) : 3700;
  s.source_npi = octet(f[2], 0);
  s.source_ton = octet(f[3], 5);
  s.dest_npi = octet(f[4], 1);
  s.dest_ton = octet(f[5], 1);
  s.registered_delivery = f.size() > 6 ? octet(f[6], 0) : 0;
  return s;
}

std::string smpp_bind_transceiver(std::string_view system_id, std::string_view password) {
  std::string body;
  c_octets(body, system_id);
  c_octets(body, password);
  // The explicit length keeps the final zero, which a view made from the literal alone would leave
  // out.
  body += std::string_view("tcp\0", 4);  // system_type
  body += '\x34';                         // interface_version 3.4
  body += std::string_view("\0\0\0", 3);  // addr_ton, addr_npi, address_range
  return pdu(kBindTransceiver, 1, body);
}

std::string smpp_short_message(std::string_view text) {
  const std::string hex = ucs2hex(text);
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
  }
  if (out.size() > kMaxShortMessage) {
    out.resize(kMaxShortMessage);
    // A high surrogate whose low half was cut off goes too.
    const auto high = static_cast<unsigned char>(out[out.size() - 2]);
    if (high >= 0xD8 && high <= 0xDB) out.resize(out.size() - 2);
  }
  return out;
}

std::string smpp_submit_sm(const SmppSettings& settings, std::string_view source, std::string_view recipient,
                           std::string_view text) {
  const std::string message = smpp_short_message(text);
  std::string body;
  body += '\0';  // service_type
  // The PDU wants TON before NPI, the reverse of their order in the settings string.
  body += static_cast<char>(settings.source_ton);
  body += static_cast<char>(settings.source_npi);
  c_octets(body, source);
  body += static_cast<char>(settings.dest_ton);
  body += static_cast<char>(settings.dest_npi);
  c_octets(body, phonedigits(recipient));
  body += std::string_view("\0\0\0\0\0", 5);  // esm_class, protocol_id, priority_flag, schedule, validity
  body += static_cast<char>(settings.registered_delivery);
  body += '\0';    // replace_if_present_flag
  body += '\x08';  // data_coding: UCS2
  body += '\0';    // sm_default_msg_id
  // Fits in one octet because smpp_short_message never returns more than 254.
  body += static_cast<char>(message.size());
  body += message;
  return pdu(kSubmitSm, 2, body);
}

std::string smpp_unbind() { return pdu(kUnbind, 1, {}); }

SmsAttemptEnd smpp_attempt(const SmsAccount& account, const SmsAttempt& attempt, const SmsPathContext& ctx,
                           const SmppOptions& options) {
  const auto line = [&](std::string_view text) {
    ctx.log("[" + std::string(attempt.label) + "][" + ctx.now_text() + "] " + std::string(text));
  };
  ctx.log(std::string(63, '_'));
  line("START [" + std::string(attempt.person) + ";" + std::string(attempt.recipient) + ";" +
       std::string(attempt.event_time) + "]");
  const std::optional<SmppSettings> settings = parse_smpp_settings(account.smpp);
  if (!settings) {
    line("ERROR: SMPP incorrect settings!");
    return SmsAttemptEnd::failed;
  }
  Connection connection(options, ctx.stop);
  if (!connection.connect(settings->host, settings->port)) {
    line("ERROR: SMPP connection error " + settings->host + ":" + std::to_string(settings->port));
    return SmsAttemptEnd::failed;
  }
  // Sends a request and reads its answer; the answer on success.
  const auto exchange = [&](const std::string& request, std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> answer;
    if (connection.write(request)) answer = connection.read_pdu();
    if (!answer) {
      connection.close();
      line("ERROR: SMPP " + std::string(name) + " answer error");
      return std::nullopt;
    }
    // Only the lowest octet of command_status is looked at.
    const auto status = static_cast<unsigned char>((*answer)[11]);
    if (status != 0) {
      connection.close();
      line("ERROR: SMPP " + std::string(name) + " error " + std::to_string(status));
      return std::nullopt;
    }
    return answer;
  };
  if (!exchange(smpp_bind_transceiver(account.usr, account.pas), "Bind")) return SmsAttemptEnd::failed;
  const std::optional<std::string> submitted =
      exchange(smpp_submit_sm(*settings, account.sdr, attempt.recipient, attempt.text), "Submit");
  if (!submitted) return SmsAttemptEnd::failed;
  // message_id: the C-octet string after the header, without its zero.
  const std::string_view id = std::string_view(*submitted).substr(kHeader);
  line("SUCCESS! " + cp1251_to_utf8(id.substr(0, id.empty() ? 0 : id.size() - 1)));
  // Counted as soon as the submit is accepted. The unbind after it is sent without reading an
  // answer, and its failure does not change the result.
  ctx.count_sent();
  (void)connection.write(smpp_unbind());
  connection.close();
  return SmsAttemptEnd::delivered;
}

}  // namespace orvalis
