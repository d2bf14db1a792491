#include "terminals/terminal_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace orvalis {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init is not thread-safe: it runs once, before the first handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Keeps the header lines of the latest answer: a status line starts a new
// answer (an interim one is replaced by the final one).
size_t append_header(char* data, size_t size, size_t count, void* out) {
  auto& lines = *static_cast<std::vector<std::string>*>(out);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    lines.clear();
  } else if (!line.empty()) {
    lines.push_back(std::move(line));
  }
  return size * count;
}

// Gives up with no answer at the first option the library refuses.
void set(CURL* c, CURLoption option, auto value) {
  if (curl_easy_setopt(c, option, value) != CURLE_OK) throw std::runtime_error("curl option refused");
}

}  // namespace

TerminalAnswer http_exchange(const TerminalRequest& request) {
  global_init();
  CurlHandle curl(curl_easy_init());
  if (!curl) return {};
  TerminalAnswer answer;
  HeaderList headers;
  try {
    CURL* c = curl.get();
    set(c, CURLOPT_URL, request.url.c_str());
    set(c, CURLOPT_NOSIGNAL, 1L);  // time-outs from worker threads
    set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Only the address that was asked for: no proxy from the environment.
    set(c, CURLOPT_NOPROXY, "*");
    set(c, CURLOPT_PROTOCOLS_STR, "http");
    set(c, CURLOPT_WRITEFUNCTION, append_body);
    set(c, CURLOPT_WRITEDATA, &answer.body);
    set(c, CURLOPT_HEADERFUNCTION, append_header);
    set(c, CURLOPT_HEADERDATA, &answer.header_lines);
    if (request.method == "POST" || !request.body.empty()) {
      set(c, CURLOPT_POST, 1L);
      set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "GET" && request.method != "POST") {
      set(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    const auto add_header = [&headers](const std::string& line) {
      curl_slist* more = curl_slist_append(headers.get(), line.c_str());
      if (!more) throw std::runtime_error("no memory for a header");
      (void)headers.release();
      headers.reset(more);
    };
    // A terminal answers a POST at once; no waiting for "100 Continue".
    add_header("Expect:");
    for (const std::string& line : request.headers) add_header(line);
    if (!request.content_type.empty()) add_header("Content-Type: " + request.content_type);
    set(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.auth != TerminalAuth::none) {
      set(c, CURLOPT_HTTPAUTH, request.auth == TerminalAuth::basic ? CURLAUTH_BASIC : CURLAUTH_DIGEST);
      set(c, CURLOPT_USERNAME, request.user.c_str());
      set(c, CURLOPT_PASSWORD, request.password.c_str());
    }
    if (curl_easy_perform(c) != CURLE_OK) return {};
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) return {};
    answer.status = static_cast<int>(status);
  } catch (const std::exception&) {
    return {};
  }
  return answer;
}

bool is_dotted_ipv4(std::string_view address) {
  // inet_pton takes exactly four dotted decimal numbers and nothing around them.
  if (address.empty() || address.size() > 15) return false;
  // Only digits and dots: inet_pton would stop at an embedded NUL.
  if (address.find_first_not_of("0123456789.") != std::string_view::npos) return false;
  const std::string text(address);
  in_addr out{};
  return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

std::string terminal_url(std::string_view ip, unsigned port, std::string_view path) {
  return "http://" + std::string(ip) + ":" + std::to_string(port) + std::string(path);
}

std::string form_value(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

}  // namespace orvalis
