#pragma once
// The twelve HTTP SMS gateway services: one attempt at one recipient is one
// HTTP request to the service the account's act names, and the service's
// answer judged as delivered, refused for good, or worth another attempt.
//
// The request and the judgement are plain functions without I/O, so that the
// exact bytes and every answer case can be checked on their own; the attempt
// binds them to libcurl.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/ini.h"
#include "events/sms_delivery.h"

namespace orvalis {

// The first and last act that name an HTTP gateway service.
inline constexpr int kFirstSmsGateway = 1;
inline constexpr int kLastSmsGateway = 12;
// The service whose message text is itself the whole request URL.
inline constexpr int kSmsUrlGateway = 5;

// Where each service is reached: a host ("sms.example.net", "127.0.0.1:8080")
// or a base URL with its scheme ("https://sms.example.net"); plain HTTP when
// no scheme is given. Empty: the service is not configured.
struct SmsGatewayHosts {
  std::array<std::string, kLastSmsGateway> host;  // host[act - 1]

  // The host of service `act`; empty for an act that names no service.
  std::string_view of(int act) const;
};

// [sms] gateway1 .. gateway12 of settings.ini; each empty when absent.
SmsGatewayHosts read_sms_gateway_hosts(const IniFile& settings);

// One request to a gateway service.
struct SmsGatewayRequest {
  std::string url;
  bool post = false;          // else GET without a body
  std::string body;           // the POST body
  std::string content_type;   // of the POST body
  std::string user;           // Basic authentication when not empty
  std::string password;
  bool gzip_answer = false;   // the answer body is gzip data
};

// The request of service `act` for one recipient, or nullopt when the act
// names no service or its host is not configured (nothing is sent then).
// `number` is the recipient's digits; `text` the message text (for service 5
// the URL to ask for, used as it is).
std::optional<SmsGatewayRequest> sms_gateway_request(int act, const SmsAccount& account,
                                                     const SmsGatewayHosts& hosts, std::string_view number,
                                                     std::string_view text);

// What an answer body (as text) says.
struct SmsGatewayVerdict {
  std::string error;         // empty: delivered
  std::string success_note;  // appended to the success line
};

// Judges the answer body of service `act`; an empty body is always an error.
SmsGatewayVerdict sms_gateway_judge(int act, std::string_view body);

// Whether service `act` refuses a recipient for good on this error text
// (no further attempt), rather than leaving it to the sender's retry rule.
bool sms_gateway_gives_up(int act, std::string_view error);

// Percent-encodes every byte outside the unreserved characters (letters,
// digits, "-", ".", "_", "~"): the form every parameter value takes.
std::string sms_param_encode(std::string_view value);

// A URL made whole for the HTTP client: scheme, userinfo, host and port kept;
// in the path, query and fragment every byte that may not stand there (blank,
// quotes, angle brackets, bytes from 128 up, ...) percent-encoded, while the
// characters that give the URL its shape ("/", "?", "&", "=", ...) and an
// escape already written ("%" and two hex digits) stay. For service 5, whose
// message text is the URL.
std::string sms_url_encode_whole(std::string_view url);

// The HTTP client's time-out of one attempt.
inline constexpr std::chrono::milliseconds kSmsGatewayTimeout{5000};

// One attempt at one recipient through service account.act, with its log
// lines; raises the sent count on delivery (except through service 5).
// Ends `failed` where the sender's retry rule decides what follows.
SmsAttemptEnd http_sms_attempt(const SmsAccount& account, const SmsGatewayHosts& hosts, const SmsAttempt& attempt,
                               const SmsPathContext& ctx,
                               std::chrono::milliseconds timeout = kSmsGatewayTimeout);

}  // namespace orvalis
