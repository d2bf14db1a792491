/*
 * Runs a STOMP session over one TCP socket: connect() does the handshake, publish() sends a batch
 * and counts its receipts, disconnect() ends it. Each network wait goes through run(), which turns
 * an asynchronous Asio operation into a blocking call and puts the broker's address into the
 * failure text. Received bytes collect in parser_, and read_frame() takes frames from there before
 * it reads the socket again. The flag cancelled_ outlives the step it ended, so later steps fail
 * too until disconnect() clears it.
 */
#include "events/stomp_client.h"

#include "events/deadline_step.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

namespace orvalis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

StompConnection::StompConnection(std::chrono::milliseconds timeout)
    : timeout_(timeout), socket_(io_), resolver_(io_) {}

StompConnection::~StompConnection() { close(); }

bool StompConnection::connected() const { return socket_.is_open(); }

void StompConnection::cancel() {
  // The flag goes up before the stop, so a step woken by stop() already finds it and reports
  // "stopped" rather than "timed out".
  cancelled_ = true;
  io_.stop();
}

void StompConnection::close() noexcept {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Runs one asynchronous step to its end or its deadline. `start` begins it
// with a completion handler taking an error_code.
template <typename Start>
void StompConnection::run(Start&& start, std::string_view step, std::chrono::milliseconds timeout) {
  // The restart must come before the flag is read. The other way round, a cancel() falling between
  // the two would have its stop() wiped out by the restart, and the step would run on.
  io_.restart();
  if (cancelled_) {
    close();
    throw StompError("broker " + where_ + ": stopped");
  }
  // A read that timed out took nothing, so the connection stays usable for a
  // subscriber that waits again; every other caller closes it.
  const std::optional<boost::system::error_code> ec = run_deadline_step(io_, start, timeout, [this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    resolver_.cancel();
  });
  // No error code means the operation did not finish, because of the deadline or a stop. The
  // socket is left open here, unlike after an operation that ended in an error, below.
  if (!ec) {
    throw StompError("broker " + where_ + ": " + std::string(step) + (cancelled_ ? ": stopped" : ": timed out"));
  }
  if (*ec) {
    close();
    throw StompError("broker " + where_ + ": " + std::string(step) + ": " + ec->message());
  }
}

void StompConnection::connect(const BrokerAddress& address, std::string_view login, std::string_view passcode) {
  try {
    connect_once(address, login, passcode);
  } catch (...) {
    // run() leaves the socket open after a time-out, so a half-made session is closed here.
    // Rethrowing keeps the exception's type, so a caller can still tell StompRefused.
    close();
    throw;
  }
}

void StompConnection::connect_once(const BrokerAddress& address, std::string_view login, std::string_view passcode) {
  close();
  // Bytes left over from an earlier connection would otherwise be read as the start of this one's
  // first frame.
  parser_ = StompParser();
  where_ = address.text();
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal_error;
  const asio::ip::address ip = asio::ip::make_address(address.host, literal_error);
  if (!literal_error) {
    endpoints.emplace_back(ip, address.port);
  } else {
    tcp::resolver::results_type results;
    run(
        [&](auto handler) {
          resolver_.async_resolve(address.host, std::to_string(address.port),
                                 [&results, handler](boost::system::error_code ec, tcp::resolver::results_type r) mutable {
                                   results = std::move(r);
                                   handler(ec);
                                 });
        },
        "name lookup", timeout_);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  run([&](auto handler) { asio::async_connect(socket_, endpoints, handler); }, "connect", timeout_);
  socket_.set_option(tcp::no_delay(true));
  // The virtual host "/" is the broker's default one; a host name here would
  // name a virtual host of its own.
  send_frame({.command = "CONNECT",
              .headers = {{"accept-version", "1.2"},
                          {"host", "/"},
                          {"login", std::string(login)},
                          {"passcode", std::string(passcode)},
                          {"heart-beat", "0,0"}}});
  const StompFrame answer = read_frame();
  if (answer.command != "CONNECTED") {
    close();
    throw StompError("broker " + where_ + ": answered CONNECT with " + answer.command);
  }
}

void StompConnection::send_frame(const StompFrame& frame) {
  // asio::buffer() only points at `bytes`, so the string has to live until run() returns.
  const std::string bytes = encode_stomp_frame(frame);
  try {
    run([&](auto handler) { asio::async_write(socket_, asio::buffer(bytes), handler); }, "send", timeout_);
  } catch (...) {
    close();  // a frame sent in part spoils the connection
    throw;
  }
}

StompFrame StompConnection::read_frame() { return read_frame(timeout_); }

StompFrame StompConnection::read_frame(std::chrono::milliseconds timeout) {
  for (;;) {
    std::optional<StompFrame> frame;
    try {
      // One read can bring several frames, so the parser is asked first; reading first could wait
      // for bytes that have already come.
      frame = parser_.next();
    } catch (const StompError& e) {
      close();
      throw StompError("broker " + where_ + ": " + e.what());
    }
    if (frame) {
      if (frame->command == "ERROR") {
        close();
        throw StompRefused("broker " + where_ + ": " + std::string(frame->header("message").value_or("ERROR")));
      }
      return std::move(*frame);
    }
    char buf[8192];
    size_t n = 0;
    // The limit applies to each read, so a frame that arrives in pieces may take longer than
    // `timeout` in all.
    run(
        [&](auto handler) {
          socket_.async_read_some(asio::buffer(buf), [&n, handler](boost::system::error_code ec, size_t got) mutable {
            n = got;
            handler(ec);
          });
        },
        "read", timeout);
    parser_.feed(std::string_view(buf, n));
  }
}

StompConnection::Outcome StompConnection::publish(std::span<const StompMessage> messages) {
  Outcome outcome;
  try {
    if (!connected()) throw StompError("broker " + where_ + ": not connected");
    std::string bytes;
    // With receipts_ at 7 and three messages the ids are 8, 9 and 10, and `first` is 8; after one
    // receipt, first + delivered expects 9. A new connection does not reset the counter.
    const uint64_t first = receipts_ + 1;
    for (const StompMessage& m : messages) {
      bytes += encode_stomp_frame({.command = "SEND",
                                   .headers = {{"destination", m.destination},
                                               {"content-type", "text/plain;charset=utf-8"},
                                               {"receipt", std::to_string(++receipts_)}},
                                   .body = m.body});
    }
    run([&](auto handler) { asio::async_write(socket_, asio::buffer(bytes), handler); }, "send", timeout_);
    while (outcome.delivered < messages.size()) {
      const StompFrame f = read_frame();
      if (f.command != "RECEIPT") continue;
      if (f.header("receipt-id") != std::to_string(first + outcome.delivered)) {
        close();
        throw StompError("broker " + where_ + ": a receipt out of order");
      }
      ++outcome.delivered;
    }
  } catch (...) {
    // Receipts still outstanding would otherwise turn up in the next batch and fail its order
    // check.
    close();
    outcome.failure = std::current_exception();
  }
  return outcome;
}

void StompConnection::disconnect() noexcept {
  // After a stop, too: the frame is small and goes into the socket's buffer
  // at once, or not at all.
  cancelled_ = false;
  try {
    if (connected()) send_frame({.command = "DISCONNECT", .headers = {{"receipt", "bye"}}});
  } catch (...) {
    // Going anyway.
  }
  close();
}

}  // namespace orvalis
