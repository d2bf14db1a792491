#pragma once
// The server information the service's JSON API gives the tray agent: the
// request, the reading of its answer and the texts of the information box.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvadock {

// The request body and its content type.
inline constexpr std::string_view kServerInfoRequest = R"({"command":"getserverinfo"})";
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::chrono::milliseconds kServerInfoTimeout{5000};
inline constexpr uint16_t kJsonApiPort = 7713;
inline constexpr uint16_t kWebPort = 8075;

// "http://localhost:<port>", no path.
std::string local_url(uint16_t port);

class InfoSource {
 public:
  virtual ~InfoSource() = default;
  // The body of the API's answer; nothing when the request failed (no
  // connection, no answer within the time-out). Never throws.
  virtual std::optional<std::string> request() = 0;
};

// POSTs the request to `url` over HTTP with libcurl. An answer longer than
// kMaxAnswer counts as a failed request: the real one is a few hundred bytes.
class HttpInfoSource : public InfoSource {
 public:
  static constexpr size_t kMaxAnswer = 64 * 1024;
  HttpInfoSource(std::string url, std::chrono::milliseconds timeout = kServerInfoTimeout);
  std::optional<std::string> request() override;

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

// The members of the answer the agent reads. A member that is absent or of
// another type keeps its default; an answer that is not a JSON object leaves
// them all at their defaults (success 0).
struct ServerInfo {
  int64_t success = 0;
  std::string server_version;
  std::string fb_version;
  int64_t server_uptime_min = 0;
  std::string last_packet_time;
};
ServerInfo read_server_info(const std::optional<std::string>& body);

// "d:hh:nn" of minutes: 1501 gives "1:01:01".
std::string uptime_text(int64_t minutes);

inline constexpr std::string_view kInfoFailedText = "Не удалось получить информацию о сервере КЕЛ";

// The text of the information box for an answer (nothing: the request failed):
// version, Firebird version and uptime on three lines joined by CR LF, or the
// failure text when success is not 1 or the version is empty.
std::string info_box_text(const std::optional<std::string>& body);

}  // namespace orvadock
