#pragma once
// One STOMP 1.2 connection to the broker on Boost.Asio, blocking with a
// deadline on every step, for the publisher thread (and the tests'
// subscribers). Heart-beats are off: the publisher finds a connection that
// died while idle by its next send and makes a new one.
//
// Every failure throws StompError (StompRefused when the broker answered with
// ERROR); the connection is closed then and not used again. Not thread-safe,
// except cancel().

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "events/stomp_frame.h"

namespace orvalis {

struct StompMessage {
  std::string destination;
  std::string body;
};

class StompConnection {
 public:
  explicit StompConnection(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~StompConnection();
  StompConnection(const StompConnection&) = delete;
  StompConnection& operator=(const StompConnection&) = delete;

  // CONNECT with login and passcode (heart-beats off), then waits for
  // CONNECTED.
  void connect(const BrokerAddress& address, std::string_view login, std::string_view passcode);
  bool connected() const;

  // SENDs the messages in one write, each asking for a receipt, and reads the
  // receipts in order. Returns how many the broker took before a failure and
  // the failure, if any; the connection is closed after a failure. The
  // broker handles the frames of one connection in order, so the first
  // message without a receipt is the one that failed, and the ones after it
  // never reached a destination.
  struct Outcome {
    size_t delivered = 0;
    std::exception_ptr failure;  // StompRefused: the broker refused message `delivered`
  };
  Outcome publish(std::span<const StompMessage> messages);

  // DISCONNECT without waiting for its receipt, then closes; also after
  // cancel(), which it clears. Never throws.
  void disconnect() noexcept;

  // Lower steps, for subscribers.
  void send_frame(const StompFrame& frame);
  // The next frame, or StompError when none comes within the time-out (the
  // connection stays open then); an ERROR frame throws StompRefused.
  StompFrame read_frame();
  StompFrame read_frame(std::chrono::milliseconds timeout);

  // Ends the step in progress at once (from another thread: the stop).
  void cancel();

 private:
  template <typename Start>
  void run(Start&& start, std::string_view step, std::chrono::milliseconds timeout);
  void connect_once(const BrokerAddress& address, std::string_view login, std::string_view passcode);
  void close() noexcept;

  std::chrono::milliseconds timeout_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;  // broker addresses given by name
  StompParser parser_;
  std::string where_;  // host:port, for the failures' texts
  uint64_t receipts_ = 0;
  std::atomic<bool> cancelled_{false};
};

}  // namespace orvalis
