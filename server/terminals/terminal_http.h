#pragma once
// The HTTP client of the terminal families: one request, one answer, on a
// fresh connection each time. A request that gets no HTTP answer at all (no
// connection, a time-out, a connection closed before the answer) counts as
// status 500, which is how the families report an unreachable terminal. The
// answer body is kept byte for byte.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

enum class TerminalAuth { none, basic, digest };

struct TerminalRequest {
  std::string method = "GET";  // "GET", "POST", "PUT"
  std::string url{};
  // Header lines sent in this order after Host; a line names a header the
  // library would send itself (User-Agent, Accept) in its place.
  std::vector<std::string> headers{};
  std::string content_type{};  // sent when not empty, after `headers`
  std::string body{};          // sent with POST, and with any other verb when not empty
  std::chrono::milliseconds timeout{3000};
  TerminalAuth auth = TerminalAuth::none;
  std::string user{};
  std::string password{};
};

struct TerminalAnswer {
  static constexpr int kNoAnswer = 500;
  int status = kNoAnswer;
  std::string body{};  // raw bytes
  // The answer's header lines as received, in order, without the status
  // line and the line ends.
  std::vector<std::string> header_lines{};
};

// Never throws for a failure of the exchange: that is status 500.
TerminalAnswer http_exchange(const TerminalRequest& request);

// A terminal address as the families accept it: four decimal numbers of
// 0-255 joined by dots, nothing else (no host names, no port, no blanks).
bool is_dotted_ipv4(std::string_view address);

// "http://" + address + ":" + port + path.
std::string terminal_url(std::string_view ip, unsigned port, std::string_view path);

// A form value as application/x-www-form-urlencoded carries it: letters,
// digits and "-._~" as they are, every other byte as "%XX".
std::string form_value(std::string_view bytes);

}  // namespace orvalis
