#pragma once
// The Hikvision terminals' HTTP interface (ISAPI): one request with HTTP
// Digest authentication, and the small readers of its answers.
//
// A request goes out first without credentials. A 401 answer is walked
// header line by header line; each Digest challenge met on the way is
// answered by a repeat of the request with the fixed header set and our own
// Authorization line (MD5, the offered qop, nonce count 1, a fresh cnonce).
// The walk goes on over the latest answer's lines from the next position, so
// a repeat that is refused again is answered once more when its own answer
// carries a challenge further down. Nonces are never reused.
//
// The terminal is asked for an uncompressed answer (Accept-Encoding:
// identity): answers are read as they arrive and never expanded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

inline constexpr std::chrono::milliseconds kIsapiTimeout{5000};
inline constexpr std::chrono::milliseconds kIsapiFingerCaptureTimeout{12000};
inline constexpr std::chrono::milliseconds kIsapiFaceCaptureTimeout{9000};

// The result of one request: the final answer's status and raw body bytes.
// `code` 500: no answer at all (or an address that is not a dotted IPv4
// address, which is never asked); 0: a 401 without a Digest challenge.
struct hikisapianswer {
  int code = 0;
  std::string text{};
};

struct IsapiCall {
  std::string ip{};
  uint16_t port = 0;
  std::string uri{};       // path with query
  std::string user{};      // UTF-8; sent and digested in CP1251
  std::string password{};  // UTF-8
  // "GET", "PUT", "POST", or "FACE": a multipart POST of `body` (the face
  // record) and `jpeg`.
  std::string method = "GET";
  std::string body{};  // UTF-8
  std::string jpeg{};  // bytes
  std::chrono::milliseconds timeout = kIsapiTimeout;
};

hikisapianswer isapirequest(const IsapiCall& call);

// The fixed header lines of an authenticated request, in their order
// (Authorization not included).
const std::vector<std::string>& isapi_fixed_headers();

// The parameters of a Digest challenge line ("WWW-Authenticate: Digest ...").
struct IsapiChallenge {
  std::string realm;
  std::string nonce;
  std::string qop;
  std::string opaque;  // read, never sent
};
IsapiChallenge isapi_parse_challenge(std::string_view line);

// Lower-case MD5 hex of the bytes.
std::string isapi_md5(std::string_view bytes);

// The cnonce of a request made at `local_seconds`: the local clock's seconds
// since 1970-01-01 00:00 (local time counted as if it were UTC).
std::string isapi_cnonce(int64_t local_seconds);

// "Authorization: Digest username=..." for `verb` ("POST" for a face upload)
// and `uri`. `user` and `password` are CP1251 bytes.
std::string isapi_authorization(const IsapiChallenge& challenge, std::string_view user, std::string_view password,
                                std::string_view verb, std::string_view uri, std::string_view cnonce);

// The multipart face upload: the face record (CP1251 bytes) and the photo.
std::string isapi_face_multipart(std::string_view boundary, std::string_view record, std::string_view jpeg);
// 8 upper-case hex digits of a random number below 2147483647, then
// "_hikvision_boundary".
std::string isapi_boundary();

// The text between the first "<tag>" and the first "</tag>"; empty when
// either is missing or the closing one comes first.
std::string isapitagvalue(std::string_view text, std::string_view tag);

std::string stripquotes(std::string_view text);

// The date and time at the start of `text` (yyyy-mm-ddThh:nn:ss) read by
// fixed positions; a zone suffix is ignored. Shorter than 19 characters:
// 2000-01-01 00:00:00; a part that is not a number takes its default (year
// 1900, month and day 1, the rest 0). Throws std::invalid_argument for an
// impossible date or time.
struct IsapiTime {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const IsapiTime&) const = default;
};
IsapiTime isapiparsetime(std::string_view text);

// Exactly "yyyy-mm-ddThh:nn:ss" (with any suffix) naming a real date and time.
bool isapi_is_well_formed_time(std::string_view text);

// The JPEG of a multipart capture answer as 8 upper-case hex digits of its
// length followed by its bytes as upper-case hex; empty when none is found.
std::string isapijpeghex(std::string_view answer);

// Bytes as upper-case hex, two digits each.
std::string isapi_hex(std::string_view bytes);

}  // namespace orvalis
