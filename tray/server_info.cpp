/*
 * Asks the local JSON API for the server's details and turns the answer into text for the
 * operator. Every stage absorbs failure: a failed transfer gives no body, a missing or malformed
 * body gives default values, and those defaults select the failure text. A caller can therefore
 * chain request() and info_box_text() without checks between them. Each request uses its own curl
 * handle, so none depends on an earlier one.
 */
#include "server_info.h"

#include <curl/curl.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/helpers.h"

namespace orvadock {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// libcurl may call this several times for one answer, so the limit applies to the running total.
// With 60000 bytes held and 6000 arriving, 66000 exceeds 65536 and the whole request fails rather
// than giving a cut-off body.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Returning less than given makes libcurl fail the transfer.
  if (body->size() + n > HttpInfoSource::kMaxAnswer) return 0;
  body->append(data, n);
  return n;
}

}  // namespace

std::string local_url(uint16_t port) { return "http://localhost:" + std::to_string(port); }

HttpInfoSource::HttpInfoSource(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout) {}

std::optional<std::string> HttpInfoSource::request() {
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  const std::string content_type = "Content-Type: " + std::string(kJsonContentType);
  // libcurl keeps only a pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, CurlListDeleter> headers(curl_slist_append(nullptr, content_type.c_str()));
  if (!headers) return std::nullopt;
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // This option also makes the request a POST. libcurl does not copy the data, which is fine for a
  // constant that lives as long as the program.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, kServerInfoRequest.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(kServerInfoRequest.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Keeps libcurl from using signals for its time-outs, which matters because the request runs on
  // a worker thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The API is on this machine: no proxy of the desktop session may sit between.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // An HTTP error status still counts as a completed transfer here; its body goes to the parser
  // like any other.
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  return body;
}

ServerInfo read_server_info(const std::optional<std::string>& body) {
  ServerInfo info;
  if (!body) return info;
  // With exceptions off, bad JSON yields a discarded value, which the object check below turns
  // into the defaults.
  const auto json = nlohmann::json::parse(orvalis::trim(*body), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return info;
  const auto integer = [&](const char* key, int64_t& out) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  const auto text = [&](const char* key, std::string& out) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_string()) out = it->get<std::string>();
  };
  integer("success", info.success);
  text("server_version", info.server_version);
  text("fb_version", info.fb_version);
  integer("server_uptime_min", info.server_uptime_min);
  text("last_packet_time", info.last_packet_time);
  return info;
}

std::string uptime_text(int64_t minutes) {
  char buf[64];
  // Days are not padded, hours and minutes take two digits. 3000 minutes: 3000 / 1440 = 2, the
  // remaining 120 / 60 = 2, 3000 % 60 = 0, giving "2:02:00".
  std::snprintf(buf, sizeof buf, "%" PRId64 ":%.2" PRId64 ":%.2" PRId64, minutes / 1440, (minutes % 1440) / 60,
                minutes % 60);
  return buf;
}

std::string info_box_text(const std::optional<std::string>& body) {
  const ServerInfo info = read_server_info(body);
  // The version is required even when success is 1. A missing Firebird version only leaves its
  // line without a value.
  if (info.success != 1 || info.server_version.empty()) return std::string(kInfoFailedText);
  return "Версия сервера: " + info.server_version + "\r\n" + "Версия сервера Firebird: " + info.fb_version +
         "\r\n" + "Время работы (д.чч.мм): " + uptime_text(info.server_uptime_min);
}

}  // namespace orvadock
