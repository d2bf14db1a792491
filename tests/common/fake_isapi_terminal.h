#pragma once
// A Hikvision terminal's HTTP interface on loopback, with its Digest
// authentication: a request without credentials gets a 401 with a fresh
// challenge; a repeat is checked (the header lines in their order, the nonce
// just issued, the MD5 response recomputed from the known password) and then
// answered from the script, or refused with 401 when the check fails. What
// the check found wrong is kept for the test to look at.

#include <gtest/gtest.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_http_terminal.h"

namespace orvalis::testing {

inline std::string md5_hex(const std::string& bytes) {
  CryptoPP::Weak::MD5 md5;
  CryptoPP::byte d[CryptoPP::Weak::MD5::DIGESTSIZE];
  md5.CalculateDigest(d, reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const CryptoPP::byte b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The parameters of an Authorization line, quotes removed.
inline std::map<std::string, std::string> digest_params(const std::string& value) {
  std::map<std::string, std::string> params;
  size_t at = value.find(' ');
  while (at != std::string::npos && at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == ',')) ++at;
    const size_t eq = value.find('=', at);
    if (eq == std::string::npos) break;
    const std::string name = value.substr(at, eq - at);
    size_t end;
    std::string v;
    if (eq + 1 < value.size() && value[eq + 1] == '"') {
      end = value.find('"', eq + 2);
      v = value.substr(eq + 2, end - eq - 2);
      if (end != std::string::npos) ++end;
    } else {
      end = value.find(',', eq + 1);
      v = value.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    }
    params[name] = v;
    at = end;
  }
  return params;
}

class FakeIsapiTerminal {
 public:
  static constexpr const char* kRealm = "DS-K1T341";

  FakeIsapiTerminal(std::string user = "admin", std::string password = "Pass-12345")
      : user_(std::move(user)), password_(std::move(password)) {
    http.respond([this](const RecordedRequest& r) { return answer(r); });
  }

  FakeHttpTerminal http;
  uint16_t port() const { return http.port(); }
  // Off: any client's Digest repeat is taken, whatever its other headers.
  bool check_headers = true;

  // Asked with each request that passed the check, in the fake's thread: a
  // reply it gives is sent instead of the script's next one.
  void then(std::function<std::optional<FakeReply>(const RecordedRequest&)> hook) {
    std::lock_guard lock(mutex_);
    then_ = std::move(hook);
  }

  // What the checks of the repeats found wrong, one line each.
  std::vector<std::string> problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  // The requests that passed the check (those the script answered).
  std::vector<RecordedRequest> accepted() const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : http.requests()) {
      if (!r.header("authorization").empty()) out.push_back(r);
    }
    return out;
  }

 private:
  std::optional<FakeReply> answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string auth = r.header("authorization");
    if (auth.empty()) {
      if (check_headers && (!r.header("accept-encoding").empty() || !r.header("user-agent").empty())) {
        problems_.push_back("the first request carries the fixed headers");
      }
      const std::string nonce = md5_hex("nonce" + std::to_string(++nonces_));
      issued_.insert(nonce);
      return FakeReply{.status = 401,
                       .body = "<ResponseStatus>unauthorized</ResponseStatus>",
                       .headers = {"Date: Thu, 17 Dec 2026 10:00:00 GMT",
                                   "WWW-Authenticate: Digest qop=\"auth\", realm=\"" + std::string(kRealm) +
                                       "\", nonce=\"" + nonce + "\", stale=\"FALSE\", opaque=\"0a1b\""}};
    }
    const std::vector<std::string> expected = {
        "Connection: keep-alive",
        "User-Agent: Mozilla/5.0 (X11; Linux i686; rv:9.0) Gecko/20100101 Firefox/9.0",
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "Accept-Language: en-us,en;q=0.5",
        "Accept-Encoding: identity",
        "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7",
    };
    bool order_ok = r.lines.size() >= 8 && r.lines[0].rfind("Host: ", 0) == 0 &&
                    r.lines[7].rfind("Authorization: Digest username=", 0) == 0;
    for (size_t i = 0; order_ok && i < expected.size(); ++i) order_ok = r.lines[i + 1] == expected[i];
    for (size_t i = 8; order_ok && i < r.lines.size(); ++i) {
      order_ok = r.lines[i].rfind("Content-Type: ", 0) == 0 || r.lines[i].rfind("Content-Length: ", 0) == 0;
    }
    if (check_headers && !order_ok) problems_.push_back("header lines out of order: " + ::testing::PrintToString(r.lines));

    std::map<std::string, std::string> p = digest_params(auth);
    const std::string verb = r.method;
    const std::string ha1 = md5_hex(p["username"] + ":" + kRealm + ":" + password_);
    const std::string ha2 = md5_hex(verb + ":" + r.target);
    const std::string response =
        md5_hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
    const bool fresh = issued_.erase(p["nonce"]) == 1;
    if (!fresh) problems_.push_back("nonce not issued or used twice: " + p["nonce"]);
    const bool ok = fresh && p["username"] == user_ && p["realm"] == kRealm && p["uri"] == r.target &&
                    p["qop"] == "auth" && p["nc"] == "00000001" && p["response"] == response;
    if (!ok) return FakeReply{.status = 401, .body = "<ResponseStatus>bad credentials</ResponseStatus>"};
    return then_ ? then_(r) : std::nullopt;
  }

  const std::string user_;
  const std::string password_;
  mutable std::mutex mutex_;
  int nonces_ = 0;
  std::set<std::string> issued_;
  std::vector<std::string> problems_;
  std::function<std::optional<FakeReply>(const RecordedRequest&)> then_;
};

}  // namespace orvalis::testing
