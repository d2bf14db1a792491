/*
 * Sends one SMS attempt over HTTP and turns the service's answer into an attempt end.
 * http_sms_attempt runs the chain: it builds the request from the act and the account, fetches the
 * answer with libcurl, inflates it when the request says so, and has the text judged. Each failure
 * before the judgement leaves an empty body, so the judge needs just one case for them. An empty
 * error text means delivered; any other error is logged and then sorted into given up or failed.
 * Nothing is kept between attempts: each fetch makes and frees its own curl handle.
 */
#include "events/sms_gateways.h"

#include <curl/curl.h>
#include <zlib.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/digest.h"
#include "core/ansi.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

// Larger answers are no answer of an SMS gateway; they end as an empty body.
constexpr size_t kAnswerLimit = 1 << 20;

// The one error text for an answer that did not arrive, was too long, did not inflate or was
// empty, and for a request that could not be built.
constexpr std::string_view kEmptyAnswer = "Пустой ответ";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_hex_digit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

// Takes an unsigned byte and compares plain ASCII ranges, so bytes from 128 up, the parts of a
// UTF-8 letter, are refused whatever the locale.
bool is_unreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == '_' || b == '~';
}

// Every byte that `keep` refuses as "%" and two upper-case hex digits; with
// `keep_escapes`, a "%" followed by two hex digits stays as the escape it is.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep, bool keep_escapes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the text never has to be reallocated while it
  // grows.
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters for bytes from 128 up: as a negative char, b >> 4 would index before the
    // start of the hex table.
    const auto b = static_cast<unsigned char>(text[i]);
    // Only the "%" is decided here; its two digits pass on the next rounds because `keep` accepts
    // digits and letters. With keep_escapes "%41" stays "%41", while "50%" becomes "50%25", as no
    // two digits follow. Without it "%41" becomes "%2541".
    const bool escape_written =
        keep_escapes && b == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2]);
    if (keep(b) || escape_written) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

// Characters that may stand in a URL's path as they are: the unreserved ones,
// the sub-delimiters, ":", "@" and "/"; the query and the fragment also take "?".
bool is_path_char(unsigned char b) {
  // "%", "?" and "#" are left out on purpose: a "%" gets through only as a written escape, and the
  // other two would start the query or the fragment.
  static constexpr std::string_view extra = "!$&'()*+,;=:@/";
  return is_unreserved(b) || extra.find(static_cast<char>(b)) != std::string_view::npos;
}
bool is_query_char(unsigned char b) { return is_path_char(b) || b == '?'; }

// The host setting as a base URL without a trailing "/": http when it names
// no scheme.
std::string base_url(std::string_view host) {
  std::string base = trim(host);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return base;
  if (!contains(base, "://")) base.insert(0, "http://");
  return base;
}

// The services asked with GET: the path and the query's parameters in order.
enum class Value { login, password, password_md5, sender, number, text, one };
// One row describes one service completely. A row with fewer than six parameters leaves the rest
// value-initialised, and their empty names mark the end.
struct GetService {
  int act;
  std::string_view path;
  std::array<std::pair<std::string_view, Value>, 6> params;  // ends at the first empty name
};
// Services 2 and 5 have no row because sms_gateway_request builds them itself. The row of service
// 3 has no login or password, since those travel as Basic authentication. A new GET service needs
// a row here, a case in sms_gateway_judge and, if it refuses for good, one in
// sms_gateway_gives_up.
constexpr GetService kGetServices[] = {
    {1, "/api/dnevnik_api/send",
     {{{"user", Value::login}, {"password", Value::password}, {"recipient", Value::number},
       {"sender", Value::sender}, {"message", Value::text}}}},
    {3, "/send/", {{{"phone", Value::number}, {"sender", Value::sender}, {"text", Value::text}}}},
    {4, "/send/",
     {{{"to", Value::number}, {"from", Value::sender}, {"text", Value::text}, {"user", Value::login},
       {"password", Value::password_md5}}}},
    {6, "/lcabApi/sendSms.php",
     {{{"login", Value::login}, {"password", Value::password}, {"source", Value::sender}, {"txt", Value::text},
       {"to", Value::number}}}},
    {7, "/messages/v2/send/",
     {{{"login", Value::login}, {"password", Value::password}, {"sender", Value::sender}, {"text", Value::text},
       {"phone", Value::number}}}},
    {8, "/multi.php",
     {{{"login", Value::login}, {"password", Value::password}, {"originator", Value::sender}, {"rus", Value::one},
       {"message", Value::text}, {"phones", Value::number}}}},
    {9, "/get/",
     {{{"user", Value::login}, {"pwd", Value::password}, {"sadr", Value::sender}, {"dadr", Value::number},
       {"text", Value::text}}}},
    {10, "/send/",
     {{{"login", Value::login}, {"password", Value::password}, {"phone", Value::number}, {"text", Value::text},
       {"sender", Value::sender}}}},
    {11, "/sendsms.cgi",
     {{{"http_username", Value::login}, {"http_password", Value::password}, {"phone_list", Value::number},
       {"fromphone", Value::sender}, {"message", Value::text}}}},
    {12, "/rest/sms/send/json",
     {{{"u", Value::login}, {"p", Value::password}, {"s", Value::sender}, {"d", Value::number},
       {"t", Value::text}}}},
};

// Accepts a number only when it is the whole trimmed text: " 12 " gives 12, while "12abc", "+12",
// an empty text and a value beyond 64 bits give nullopt.
std::optional<int64_t> read_integer(std::string_view text) {
  const std::string t = trim(text);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return value;
}

std::string judge_service1(std::string_view body) {
  const auto n = read_integer(body);
  // An answer that is no number, or lies outside 32 bits, is treated as -1, so an HTML error page
  // is reported as an error. An integer without a case below, such as 12345, yields the empty text
  // that means delivered.
  const int64_t code = n && *n >= INT32_MIN && *n <= INT32_MAX ? *n : -1;
  switch (code) {
    case -1: return "недостаточно средств";
    case -2: return "неправильный логин или пароль (ошибка при аутентификации)";
    case -3: return "отсутствует текст сообщения";
    case -4: return "некорректное значение номера получателя";
    case -5: return "некорректное значение адреса отправителя";
    case -6: return "отсутствует логин";
    case -7: return "отсутствует пароль";
    case -10: return "сервис временно недоступен";
    case -11: return "некорректное значение ID сообщения";
    default: return {};
  }
}

// Delivery is the absence of an "<errors>" element, or an empty one. The text between the tags is
// returned unchanged, because sms_gateway_gives_up searches it for an error number.
std::string judge_service2(std::string_view body) {
  constexpr std::string_view open = "<errors>", close = "</errors>";
  const size_t from = body.find(open);
  if (from == std::string_view::npos) return {};
  const std::string_view rest = body.substr(from + open.size());
  // When the closing tag is missing, find returns npos and substr takes everything up to the end.
  return std::string(rest.substr(0, rest.find(close)));
}

// The "code" member of a flat JSON object, read the way the service's
// answers have always been read: braces and blanks dropped, split at ",",
// the value after the first ":" kept as written (quotes and all).
std::string judge_service6(std::string_view body) {
  // Example: {"code": 1, "id": 7} flattens to "code":1,"id":7 and its first piece has the value 1,
  // which is delivered. With "code":"1" the value keeps its quotes, differs from 1 and becomes the
  // error text.
  std::string flat;
  for (char ch : trim(body)) {
    if (ch != '{' && ch != '}' && ch != ' ') flat += ch;
  }
  std::string_view rest = flat;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    // Position 1 skips the opening quote, and the size test makes sure four characters follow it.
    // The first piece that matches decides; later ones are not read.
    if (piece.size() >= 5 && piece.substr(1, 4) == "code") {
      const size_t colon = piece.find(':');
      const std::string_view value = colon == std::string_view::npos ? std::string_view() : piece.substr(colon + 1);
      if (value == "1") return {};
      // An empty value cannot be returned as it is, since an empty error would read as delivered;
      // the whole body stands in for it. The same goes for an answer without a code member.
      return value.empty() ? std::string(body) : std::string(value);
    }
    if (comma == std::string_view::npos) return std::string(body);
    rest.remove_prefix(comma + 1);
  }
}

// The marks include the opening brace, so "state" must be the first member, written without
// blanks. They also include the closing quote, so "-5" does not match the mark for "-50". A body
// with none of the marks comes back trimmed as the error.
std::string judge_service12(std::string_view body) {
  if (contains(body, R"({"state":"0")")) return {};
  static constexpr std::pair<std::string_view, std::string_view> known[] = {
      {R"({"state":"-1")", "Ошибка авторизации"},
      {R"({"state":"-50")", "Внутренняя ошибка сервера (50)"},
      {R"({"state":"-51")", "Внутренняя ошибка сервера (51)"},
      {R"({"state":"-52")", "Внутренняя ошибка сервера (52)"},
  };
  for (const auto& [mark, text] : known) {
    if (contains(body, mark)) return std::string(text);
  }
  return trim(body);
}

// --- the HTTP client ---

struct CurlDeleter {
  // Frees the handle on every return path of fetch, the early ones included.
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What fetch shares with its two callbacks during one transfer. It lives on fetch's stack, and
// `stop` must be set before the transfer starts because on_progress dereferences it without a
// test.
struct Transfer {
  std::string body;
  bool too_long = false;
  const std::stop_token* stop = nullptr;
};

// libcurl calls this once for each piece that arrives, so the pieces are joined here. Returning a
// count other than n makes curl_easy_perform fail.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Tested before the append, so the body never grows past the limit: exactly 1048576 bytes still
  // pass, one more ends the transfer. For a gzip answer this counts the compressed bytes; gunzip
  // limits the inflated ones.
  if (t.body.size() + n > kAnswerLimit) {
    t.too_long = true;
    return 0;  // ends the transfer with an error
  }
  t.body.append(data, n);
  return n;
}

// Also called while no data flows, so a stop request ends a silent connection without waiting for
// the time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.stop->stop_requested() ? 1 : 0;  // non-zero aborts
}

// The answer body, or empty text after any failure (no answer, a network
// failure, the time-out, the stop request).
std::string fetch(const SmsGatewayRequest& req, std::chrono::milliseconds timeout, const std::stop_token& stop) {
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return {};
  Transfer t{.body = {}, .too_long = false, .stop = &stop};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // The URL of service 5 comes from a notification template: nothing but
  // HTTP(S), no redirect elsewhere, no proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer is therefore not followed; its own body is what gets judged.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The transfer runs on a thread of a larger process; without this libcurl may use signals for
  // time-outs, which act on the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, connecting included, not just the wait for the first byte.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // The progress callback is off by default; without this line on_progress would not run and a
  // stop request would go unnoticed during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!req.user.empty() || !req.password.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  if (req.post) {
    const std::string type = "Content-Type: " + req.content_type;
    // The list copies the header line, so `type` may end with this block. libcurl keeps only a
    // pointer to the list, which is why `headers` is declared outside and lives until the transfer
    // is over.
    headers.reset(curl_slist_append(nullptr, type.c_str()));
    if (!headers) return {};
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy these bytes; they stay valid because the caller's request outlives
    // this call. The option also turns the request into a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // A transfer that breaks off drops what has arrived, so half an answer is never judged. The HTTP
  // status is not looked at: the body of a 404 or 500 goes to the judge like any other.
  if (curl_easy_perform(c) != CURLE_OK) return {};
  return std::move(t.body);
}

// gzip data inflated; nullopt when it is not gzip, is cut short, or would
// inflate beyond `limit` bytes.
std::optional<std::string> gunzip(std::string_view data, size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib demand a gzip header and trailer; raw deflate or zlib
  // data fails in inflate.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  std::vector<unsigned char> chunk(16384);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // The cast to 32 bits holds because the caller passes at most kAnswerLimit bytes.
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each round fills at most one 16384-byte chunk. The loop goes on only while rc is Z_OK, so the
  // error codes set by hand below serve just to end it; they also replace a Z_STREAM_END that came
  // with too much output.
  while (rc == Z_OK) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    // Tested after the append, so `out` can exceed the limit by up to one chunk before it is
    // refused. In the next test, free room in the chunk shows that no output is pending; with a
    // full chunk another round is needed even when the input is used up.
    if (out.size() > limit) rc = Z_MEM_ERROR;
    else if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;  // cut short
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

// The range test comes before the subtraction, so act 0 cannot become a huge index. The view
// points into this object and is valid only while the host strings stay unchanged.
std::string_view SmsGatewayHosts::of(int act) const {
  if (act < kFirstSmsGateway || act > kLastSmsGateway) return {};
  return host[static_cast<size_t>(act - 1)];
}

SmsGatewayHosts read_sms_gateway_hosts(const IniFile& settings) {
  SmsGatewayHosts hosts;
  for (int act = kFirstSmsGateway; act <= kLastSmsGateway; ++act) {
    hosts.host[static_cast<size_t>(act - 1)] = settings.read("sms", "gateway" + std::to_string(act), "");
  }
  return hosts;
}

// Escapes are not kept here, because a value is plain text: a blank becomes "%20", "+" becomes
// "%2B" and a "%" always becomes "%25".
std::string sms_param_encode(std::string_view value) { return percent_encode(value, is_unreserved, false); }

std::string sms_url_encode_whole(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  // The scheme and the authority (userinfo, host, port) stay as written.
  const size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0 &&
      rest.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
    // The search starts behind "://", whose own slashes would otherwise end the authority at once.
    const size_t authority_end = rest.find_first_of("/?#", scheme_end + 3);
    const size_t cut = authority_end == std::string_view::npos ? rest.size() : authority_end;
    out += rest.substr(0, cut);
    rest.remove_prefix(cut);
  }
  const size_t path_end = rest.find_first_of("?#");
  out += percent_encode(rest.substr(0, path_end), is_path_char, true);
  if (path_end == std::string_view::npos) return out;
  rest.remove_prefix(path_end);
  const size_t query_end = rest.find('#', 1);
  out += percent_encode(rest.substr(0, query_end), is_query_char, true);
  if (query_end == std::string_view::npos) return out;
  rest.remove_prefix(query_end);
  out += '#';
  out += percent_encode(rest.substr(1), is_query_char, true);
  return out;
}

std::optional<SmsGatewayRequest> sms_gateway_request(int act, const SmsAccount& account,
                                                     const SmsGatewayHosts& hosts, std::string_view number,
                                                     std::string_view text) {
  SmsGatewayRequest req;
  // Handled before the host lookup, as this service needs no host setting. The URL must arrive
  // already encoded; it is not changed here.
  if (act == kSmsUrlGateway) {
    if (text.empty()) return std::nullopt;
    req.url = std::string(text);
    return req;
  }
  const std::string base = base_url(hosts.of(act));
  if (base.empty()) return std::nullopt;
  if (act == 2) {
    // A form body: the login and the password as bytes of the ANSI code page,
    // the other values as UTF-8.
    req.url = base + "/public/http/";
    req.post = true;
    req.content_type = "application/x-www-form-urlencoded";
    // The code page changes the bytes that are escaped: "Я" in the login goes out as "%DF", the
    // same letter in the message as "%D0%AF".
    req.body = "user=" + sms_param_encode(utf8_to_cp1251(account.usr)) +
               "&pass=" + sms_param_encode(utf8_to_cp1251(account.pas)) + "&action=post_sms" +
               "&message=" + sms_param_encode(text) + "&target=" + sms_param_encode(number) +
               "&sender=" + sms_param_encode(account.sdr);
    // fetch does not inflate anything; this flag tells http_sms_attempt to do it.
    req.gzip_answer = true;
    return req;
  }
  const GetService* service = nullptr;
  for (const auto& s : kGetServices) {
    if (s.act == act) service = &s;
  }
  // Reached by an act in range that has neither a row nor a branch of its own.
  if (!service) return std::nullopt;
  req.url = base + std::string(service->path);
  char separator = '?';
  for (const auto& [name, value] : service->params) {
    if (name.empty()) break;
    std::string v;
    switch (value) {
      case Value::login: v = account.usr; break;
      case Value::password: v = account.pas; break;
      case Value::password_md5: v = password_digest(account.pas); break;
      case Value::sender: v = account.sdr; break;
      case Value::number: v = number; break;
      case Value::text: v = text; break;
      case Value::one: v = "1"; break;
    }
    req.url += separator;
    separator = '&';
    req.url += name;
    req.url += '=';
    // Only values are encoded. The parameter names go out as the table writes them, so they must
    // hold plain URL characters.
    req.url += sms_param_encode(v);
  }
  if (act == 3) {  // Basic authentication
    req.user = account.usr;
    req.password = account.pas;
  }
  return req;
}

SmsGatewayVerdict sms_gateway_judge(int act, std::string_view body) {
  SmsGatewayVerdict v;
  // Has to come first: services 2 and 5 take the absence of an error mark as delivery, so an empty
  // body would pass as a sent message.
  if (body.empty()) {
    v.error = kEmptyAnswer;
    return v;
  }
  switch (act) {
    case 1: v.error = judge_service1(body); break;
    case 2: v.error = judge_service2(body); break;
    case 3:
    case 4:
      if (!contains(body, "accepted")) v.error = body;
      break;
    // Any answer that is not empty counts as delivered; http_sms_attempt writes it to the log.
    case 5: break;
    case 6: v.error = judge_service6(body); break;
    case 7:
    case 10:
      if (contains(body, "accepted")) v.success_note = "(" + trim(body) + ")";
      else v.error = body;
      break;
    case 8:
      if (!contains(body, "<result>OK</result>")) v.error = trim(body);
      break;
    case 9: {
      // A number from 1 up means delivered; "0", "-3" and text are errors.
      const auto n = read_integer(body);
      if (!n || *n < 1) v.error = trim(body);
      break;
    }
    case 11:
      if (!contains(body, "error_num=0")) v.error = trim(body);
      break;
    case 12: v.error = judge_service12(body); break;
    default: v.error = trim(body); break;  // no service answers for another act
  }
  return v;
}

// Service 2 gets another attempt only for the one error number, services 6 to 9 never. An empty
// answer follows the same rules, so for these services a network failure also ends the recipient.
// The default leaves the choice to the retry rule.
bool sms_gateway_gives_up(int act, std::string_view error) {
  switch (act) {
    case 2: return !contains(error, "-20167");
    case 4: return contains(error, "destination") || contains(error, "blacklist");
    case 6:
    case 7:
    case 8:
    case 9: return true;
    default: return false;
  }
}

SmsAttemptEnd http_sms_attempt(const SmsAccount& account, const SmsGatewayHosts& hosts, const SmsAttempt& attempt,
                               const SmsPathContext& ctx, std::chrono::milliseconds timeout) {
  const int act = account.act;
  const auto line = [&](std::string_view text) {
    std::string l = "[";
    l += attempt.label;
    l += "][";
    l += ctx.now_text();
    l += "] ";
    l += text;
    ctx.log(l);
  };
  const std::string rule(63, '_');
  if (act == kSmsUrlGateway && attempt.label == "T_SMS") {
    ctx.log(rule);
    line("HTTP");
  }
  ctx.log(rule);
  line("START [" + std::string(attempt.person) + ";" + std::string(attempt.recipient) + ";" +
       std::string(attempt.event_time) + "]");

  std::string body;
  // When no request can be built the body stays empty, and the attempt ends through the judge like
  // a lost answer, with its log line.
  if (const auto req = sms_gateway_request(act, account, hosts, phonedigits(attempt.recipient), attempt.text)) {
    body = fetch(*req, timeout, ctx.stop);
    // Data that does not inflate becomes an empty body.
    if (req->gzip_answer && !body.empty()) body = gunzip(body, kAnswerLimit).value_or(std::string());
  }
  // Must follow the inflating, since compressed bytes are not text yet.
  body = utf8_or_cp1251(body);

  const SmsGatewayVerdict verdict = sms_gateway_judge(act, body);
  // Only the logged line is trimmed; the give-up rule sees the error as the judge returned it.
  if (!verdict.error.empty()) {
    line(trim(verdict.error));
    return sms_gateway_gives_up(act, verdict.error) ? SmsAttemptEnd::given_up : SmsAttemptEnd::failed;
  }
  // Returns before the success line and the count, which this service does not take part in.
  if (act == kSmsUrlGateway) {
    line(body);
    return SmsAttemptEnd::delivered;
  }
  line("SUCCESS! " + verdict.success_note);
  ctx.count_sent();
  return SmsAttemptEnd::delivered;
}

}  // namespace orvalis
