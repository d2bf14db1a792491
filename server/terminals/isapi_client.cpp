/*
 * Sends one request to a terminal over HTTP and, when the answer is 401 with a Digest challenge,
 * sends it again with an MD5 authorization. isapirequest drives this: request_of builds each
 * message, isapi_parse_challenge reads the challenge from the answer's header lines, and
 * isapi_authorization turns it into the header of the repeated request. The remaining functions
 * work on text alone: they build the multipart body for a face picture and take tags, times and
 * pictures out of answers. No state is kept between requests except a random generator per thread.
 */
#include "terminals/isapi_client.h"

// Must stand before the include: md5.h declares the CryptoPP::Weak namespace used below only when
// this is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

#include "core/ansi.h"
#include "terminals/terminal_http.h"

namespace orvalis {
namespace {

// Compared with an upper-cased line start, so it has to stay in capitals.
constexpr std::string_view kChallenge = "WWW-AUTHENTICATE: DIGEST";
constexpr size_t kChallengeMax = 400;
// Each challenge is answered once, so the count stays at 1. The same text goes into the hash and
// into the header.
constexpr std::string_view kNonceCount = "00000001";

std::string trim(std::string_view s) {
  // The cast keeps bytes from 0x80 up, such as Cyrillic letters in cp1251, from counting as
  // negative and being trimmed. CR, LF and tabs go along with spaces.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The local clock's seconds since 1970 as if local time were UTC.
int64_t local_seconds_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // At UTC+3, for example, 1000 becomes 1000 + 10800 = 11800.
  return static_cast<int64_t>(now) + local.tm_gmtoff;
}

// The request as it goes out: the verb, the body and its content type.
TerminalRequest request_of(const IsapiCall& call, std::chrono::milliseconds timeout) {
  TerminalRequest r{.url = terminal_url(call.ip, call.port, call.uri), .timeout = timeout};
  // FACE is no HTTP verb; it marks a picture upload, which goes out as a multipart POST with the
  // record in cp1251. Other bodies are sent byte for byte.
  if (call.method == "FACE") {
    const std::string boundary = isapi_boundary();
    r.method = "POST";
    r.content_type = "multipart/form-data; boundary=" + boundary;
    r.body = isapi_face_multipart(boundary, utf8_to_cp1251(call.body), call.jpeg);
  } else {
    r.method = call.method;
    // A body given with any other verb is dropped. The content type follows from the very first
    // byte, so a body with leading white space gets none here.
    if ((call.method == "POST" || call.method == "PUT") && !call.body.empty()) {
      r.body = call.body;
      if (call.body.front() == '{') r.content_type = "application/json";
      if (call.body.front() == '<') r.content_type = "application/xml";
    }
  }
  return r;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Built once and shared by reference; a caller that adds a header must work on its own copy, as
// isapirequest does.
const std::vector<std::string>& isapi_fixed_headers() {
  // The terminal must not compress: answers are read as they arrive.
  static const std::vector<std::string> headers = {
      "Connection: keep-alive",
      "User-Agent: Mozilla/5.0 (X11; Linux i686; rv:9.0) Gecko/20100101 Firefox/9.0",
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
      "Accept-Language: en-us,en;q=0.5",
      "Accept-Encoding: identity",
      "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7",
  };
  return headers;
}

hikisapianswer isapirequest(const IsapiCall& call) {
  // The address goes into the URL: nothing but a dotted IPv4 address is asked.
  if (!is_dotted_ipv4(call.ip)) return {.code = TerminalAnswer::kNoAnswer};
  // The first try carries no authorization, since the realm and nonce come only with the 401. Any
  // other status is final.
  const TerminalAnswer first = http_exchange(request_of(call, call.timeout));
  if (first.status != 401) return {.code = first.status, .text = first.body};

  hikisapianswer result;
  // The hash covers the verb actually sent, so FACE has to be hashed as POST or the terminal's own
  // calculation would differ.
  const std::string verb = call.method == "FACE" ? "POST" : call.method;
  const std::string user = utf8_to_cp1251(call.user);
  const std::string password = utf8_to_cp1251(call.password);
  std::vector<std::string> latest = first.header_lines;
  const size_t n = latest.size();
  // The index runs on while the lines under it are replaced by those of the newest answer; n,
  // taken from the first answer, bounds the number of repeats. With the challenge at index 3 of
  // both answers, the second answer is read from index 4 on, so a refused password is not tried
  // again.
  for (size_t i = 0; i < n && i < latest.size(); ++i) {
    const std::string& line = latest[i];
    if (line.size() < kChallenge.size() || upper(line.substr(0, kChallenge.size())) != kChallenge) continue;
    const IsapiChallenge challenge = isapi_parse_challenge(line);
    // Built anew, so a face upload gets a fresh boundary in both its content type and its body.
    TerminalRequest repeat = request_of(call, call.timeout);
    repeat.headers = isapi_fixed_headers();
    repeat.headers.push_back(
        isapi_authorization(challenge, user, password, verb, call.uri, isapi_cnonce(local_seconds_now())));
    TerminalAnswer answer = http_exchange(repeat);
    result = {.code = answer.status, .text = std::move(answer.body)};
    // Ends the life of the line reference above; the challenge holds its own copies of the values.
    latest = std::move(answer.header_lines);
  }
  return result;
}

IsapiChallenge isapi_parse_challenge(std::string_view line) {
  IsapiChallenge c;
  const std::string rest = line.size() > kChallenge.size() ? trim(line.substr(kChallenge.size(), kChallengeMax)) : "";
  size_t at = 0;
  // Splits at every comma, even inside quotes: qop="auth,auth-int" gives the item qop="auth, hence
  // the value auth, and a remainder that matches no key. The offsets passed to value skip the key
  // and its equals sign.
  while (at <= rest.size()) {
    size_t end = rest.find(',', at);
    if (end == std::string::npos) end = rest.size();
    const std::string item = trim(std::string_view(rest).substr(at, end - at));
    const auto value = [&item](size_t from) { return stripquotes(item.size() > from ? item.substr(from) : ""); };
    if (item.rfind("realm", 0) == 0) {
      c.realm = value(6);
    } else if (item.rfind("nonce", 0) == 0) {
      c.nonce = value(6);
    } else if (item.rfind("qop", 0) == 0) {
      c.qop = value(4);
    } else if (item.rfind("opaque", 0) == 0) {
      c.opaque = value(7);
    }
    at = end + 1;
  }
  return c;
}

// The digits must be lower case: Digest hashes the hex text of the two inner hashes, not their
// bytes.
std::string isapi_md5(std::string_view bytes) {
  CryptoPP::Weak::MD5 md5;
  CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  md5.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const CryptoPP::byte b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return hex;
}

std::string isapi_cnonce(int64_t local_seconds) { return isapi_md5(std::to_string(local_seconds)); }

// Nonce, count, cnonce and qop appear in the header exactly as hashed, so the terminal can
// recompute the response. Credentials must arrive already in the encoding to be hashed.
std::string isapi_authorization(const IsapiChallenge& challenge, std::string_view user, std::string_view password,
                                std::string_view verb, std::string_view uri, std::string_view cnonce) {
  const std::string u(user);
  const std::string ha1 = isapi_md5(u + ":" + challenge.realm + ":" + std::string(password));
  const std::string ha2 = isapi_md5(std::string(verb) + ":" + std::string(uri));
  const std::string response = isapi_md5(ha1 + ":" + challenge.nonce + ":" + std::string(kNonceCount) + ":" +
                                         std::string(cnonce) + ":" + challenge.qop + ":" + ha2);
  return "Authorization: Digest username=\"" + u + "\", realm=\"" + challenge.realm + "\", nonce=\"" +
         challenge.nonce + "\", uri=\"" + std::string(uri) + "\", qop=" + challenge.qop +
         ", nc=" + std::string(kNonceCount) + ", cnonce=\"" + std::string(cnonce) + "\", response=\"" + response +
         "\"";
}

std::string isapi_face_multipart(std::string_view boundary, std::string_view record, std::string_view jpeg) {
  const std::string b(boundary);
  std::string body = "--" + b + "\r\n";
  body += "Content-Disposition: form-data; name=\"FaceDataRecord\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  body += record;
  body += "\r\n--" + b + "\r\n";
  body += "Content-Disposition: form-data; name=\"FaceImage\"\r\n";
  body += "Content-Type: image/jpeg\r\n\r\n";
  body += jpeg;
  // The line break before a delimiter belongs to the delimiter, not to the picture; the two
  // trailing dashes close the whole body.
  body += "\r\n--" + b + "--\r\n";
  return body;
}

std::string isapi_boundary() {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> below(0, 2147483646u);
  // Eight digits and the terminating zero; smaller numbers are padded, so 255 gives 000000FF.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", below(random));
  return std::string(hex) + "_hikvision_boundary";
}

// Takes the first opening and the first closing tag, each searched from the start. In <a>12</a>
// they lie at 0 and 5, leaving 5 - 0 - 3 = 2 characters. A missing tag, a closing tag that comes
// first and an empty element all give an empty string; a tag with attributes is not found.
std::string isapitagvalue(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t from = text.find(open);
  const size_t to = text.find(close);
  if (from == std::string_view::npos || to == std::string_view::npos || to < from + open.size()) return {};
  return std::string(text.substr(from + open.size(), to - from - open.size()));
}

std::string stripquotes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

// Lenient about form, strict about range: short text gives a default IsapiTime, a part that is not
// all digits takes its default, and separators are not looked at. Text after the 19th character is
// ignored.
IsapiTime isapiparsetime(std::string_view text) {
  if (text.size() < 19) return {};
  const auto part = [&text](size_t from, size_t len, int def) {
    const std::string_view s = text.substr(from, len);
    return digits(s) ? std::stoi(std::string(s)) : def;
  };
  const IsapiTime t{.year = part(0, 4, 1900),
                    .month = part(5, 2, 1),
                    .day = part(8, 2, 1),
                    .hour = part(11, 2, 0),
                    .minute = part(14, 2, 0),
                    .second = part(17, 2, 0)};
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  // The month is tested before it indexes kDays. 2024-02-29 passes with 28 + 1 days, while
  // 2023-02-29 throws.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0) || t.hour > 23 || t.minute > 59 || t.second > 59) {
    throw std::invalid_argument("incorrect time " + std::string(text.substr(0, 19)));
  }
  return t;
}

bool isapi_is_well_formed_time(std::string_view text) {
  if (text.size() < 19) return false;
  for (const size_t at : {0u, 5u, 8u, 11u, 14u, 17u}) {
    if (!digits(text.substr(at, at == 0 ? 4 : 2))) return false;
  }
  // Separators are checked here because isapiparsetime would accept any character in their place;
  // the call below then adds only the range check.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  try {
    (void)isapiparsetime(text);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

std::string isapijpeghex(std::string_view answer) {
  if (answer.empty() || answer.front() != '-') return {};
  const size_t boundary_end = answer.find("\r\n");
  if (boundary_end == std::string_view::npos || boundary_end == 0) return {};
  size_t at = answer.find("Content-Type:image/jpeg");
  if (at == std::string_view::npos) return {};
  constexpr std::string_view kLength = "Content-Length:";
  // Searched from the picture's type line on, so the length of an earlier part is not taken.
  at = answer.find(kLength, at);
  if (at == std::string_view::npos) return {};
  at += kLength.size();
  const size_t digits_from = at;
  while (at < answer.size() && answer[at] >= '0' && answer[at] <= '9') ++at;
  // Nine digits at most keep stoull from overflowing.
  if (at == digits_from || at - digits_from > 9) return {};
  const uint64_t length = std::stoull(std::string(answer.substr(digits_from, at - digits_from)));
  // Steps over the two line breaks between the number and the picture, so the length must be the
  // part's last header. With the picture at 100 and a length of 5, the answer needs at least 106
  // bytes.
  at += 4;
  // The answer's last byte is never part of the picture.
  if (answer.size() < 1 || at > answer.size() - 1 || answer.size() - 1 - at < length) return {};
  // At most nine digits give eight hex digits; the room is for what the
  // compiler cannot know.
  char head[17];
  std::snprintf(head, sizeof head, "%08llX", static_cast<unsigned long long>(length));
  // The length leads, then the bytes: FF D8 FF gives 00000003FFD8FF.
  return head + isapi_hex(answer.substr(at, length));
}

std::string isapi_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // Without the cast, a byte from 0x80 up could be negative and index outside the table.
    const auto b = static_cast<unsigned char>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace orvalis
