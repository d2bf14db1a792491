#pragma once
// STOMP 1.2 frames without sockets: the encoder for what the broker client
// sends, a parser that takes the broker's bytes as they come, the broker
// address as the settings give it, and the routing key of an event. Debian
// has no maintained C++ STOMP client, so the little the publisher needs is
// written here.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalis {

inline constexpr uint16_t kStompDefaultPort = 61613;

// A failure of the exchange with the broker: the address, the connection, a
// frame, or an ERROR frame of the broker. The publisher logs it and goes on.
class StompError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The broker answered a frame with ERROR: the frame it refused is lost, the
// connection is over.
class StompRefused : public StompError {
 public:
  using StompError::StompError;
};

struct StompFrame {
  std::string command{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // The first header of that name (a repeated header counts once, the first
  // time), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The frame's bytes: command, headers, a blank line, the body and NUL. A
// body gets a content-length header. Header names and values are escaped,
// except in CONNECT frames, which take them literally; there a line break or
// NUL in a value (a login, a passcode) would start a header of its own, so it
// is refused with StompError.
std::string encode_stomp_frame(const StompFrame& frame);

// Takes the broker's bytes in pieces of any size and gives whole frames.
// Line ends between frames (heart-beats) are skipped. Throws StompError on a
// malformed frame, an undefined escape, or a frame larger than `max_frame`
// bytes (a broker that never ends its frame must not grow the buffer
// without bound).
class StompParser {
 public:
  explicit StompParser(size_t max_frame = 1 << 20) : max_frame_(max_frame) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole frame, or nothing until more bytes come.
  std::optional<StompFrame> next();

 private:
  size_t max_frame_;
  std::string buffer_;
};

// host and port of the broker setting: "host", "host:port", "[v6]:port" or
// an IPv6 address alone, with an optional "stomp://" or "tcp://" in front
// and blanks or a trailing "/" around; the port is 61613 when not given.
// Throws StompError for an empty host or a port that is not 1 to 65535.
struct BrokerAddress {
  std::string host;
  uint16_t port = kStompDefaultPort;
  std::string text() const;  // host:port, as logs show it
};
BrokerAddress parse_broker_address(std::string_view setting);

// The routing key: prefix, device id, group, event, key and suffix joined by
// dots, the key code as a signed 64-bit number (a key with its highest bit
// set is negative), doubled dots collapsed and one dot cut from each end, so
// empty parts leave no empty segment.
std::string broker_routing_key(std::string_view prefix, std::string_view dvs, uint8_t evnh, uint8_t evn,
                               uint64_t key, std::string_view suffix);

// The topic the broker keeps under that routing key.
std::string broker_destination(std::string_view routing_key);

}  // namespace orvalis
