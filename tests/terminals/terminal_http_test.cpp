// The terminal families' HTTP client and its text helpers.
#include "terminals/terminal_http.h"

#include <gtest/gtest.h>

#include <string>

#include "api/base64.h"
#include "base64_encode.h"
#include "fake_http_terminal.h"
#include "fake_isapi_terminal.h"

namespace orvalis {
namespace {

using testing::FakeReply;

TEST(TerminalHttpTest, OnlyDottedIpv4AddressesAreTerminals) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},   {"192.168.10.200", true}, {"0.0.0.0", true},      {"255.255.255.255", true},
      {"256.1.1.1", false},  {"127.1", false},         {"localhost", false},   {"127.0.0.1:80", false},
      {"127.0.0.1/p", false}, {" 127.0.0.1", false},   {"127.0.0.1 ", false},  {"", false},
      {"::1", false},        {"1.2.3.4@5.6.7.8", false}, {"0x7f.0.0.1", false}, {std::string("1.2.3.4\0x", 9), false},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(is_dotted_ipv4(address), ok) << address;
}

TEST(TerminalHttpTest, FormValuesArePercentEncoded) {
  // A space becomes %20, not a plus sign, and hex digits are upper case. Bytes above 0x7F are
  // encoded one by one, without regard to a character set.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d+e%f", "a%20b%26c%3Dd%2Be%25f"},
      {"ab/+=\r\n", "ab%2F%2B%3D%0D%0A"},
      {"\xC0\xFF", "%C0%FF"},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(form_value(value), encoded) << value;
}

TEST(TerminalHttpTest, Base64WithAndWithoutLineBreaks) {
  std::string bytes;
  // 7 and 256 have no common factor, so the first 256 steps produce every byte value once, zero
  // included.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
  // The lengths sit around the line limit: 56 and 57 bytes both give 76 signs, one full line,
  // while 58 give 80, a full line and 4 more. Lengths 0 to 3 cover the empty text and each
  // padding.
  for (size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 114u, 300u}) {
    const std::string part = bytes.substr(0, n);
    const std::string plain = testing::b64(part);
    EXPECT_EQ(base64encode(part), plain) << n;
    // CR LF after every 76 signs, a full last line included.
    std::string lined;
    for (size_t at = 0; at < plain.size(); at += 76) {
      lined += plain.substr(at, 76);
      if (at + 76 <= plain.size()) lined += "\r\n";
    }
    EXPECT_EQ(base64encode(part, 76), lined) << n;
    // The decoder has to skip the CR LF pairs, or the round trip would not return the bytes.
    EXPECT_EQ(base64decode(base64encode(part, 76)), part) << n;
  }
}

TEST(TerminalHttpTest, ExchangeGivesStatusAndRawBodyOrNoAnswer) {
  testing::FakeHttpTerminal fake;
  // The length is given because the text starts with a zero byte. Zero, 0xFF and the final CR LF
  // must all arrive unchanged.
  const std::string raw("\x00\xFF<a>\r\n", 7);
  // The replies are used up in order, one for each request below: 201, 401, then a connection
  // without an answer.
  fake.script({{.status = 201, .body = raw}, {.status = 401, .body = "no"}, {.no_answer = true}});
  const TerminalRequest post{.method = "POST",
                             .url = terminal_url("127.0.0.1", fake.port(), "/p?x=1"),
                             .content_type = "application/xml",
                             .body = std::string("<d>\0</d>", 8),
                             .auth = TerminalAuth::basic,
                             .user = "adm",
                             .password = "p:w"};
  TerminalAnswer a = http_exchange(post);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, raw);
  // With only a URL set, the request must go out as a GET with no authorization or content type
  // header.
  a = http_exchange({.url = terminal_url("127.0.0.1", fake.port(), "/g")});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "no");
  EXPECT_EQ(http_exchange(post).status, TerminalAnswer::kNoAnswer);

  const auto r = fake.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].target, "/p?x=1");
  EXPECT_EQ(r[0].body, std::string("<d>\0</d>", 8));
  EXPECT_EQ(r[0].header("content-type"), "application/xml");
  // Basic joins login and password with a colon, and the password has one of its own. It stays
  // unescaped, because only the first colon separates the two.
  EXPECT_EQ(r[0].header("authorization"), "Basic " + testing::b64("adm:p:w"));
  EXPECT_EQ(r[1].method, "GET");
  EXPECT_EQ(r[1].header("authorization"), "");
  EXPECT_EQ(r[1].header("content-type"), "");

  const testing::ClosedPort closed;
  // Nothing listens on this port. The failed connection is reported as status 500, not as an
  // exception.
  EXPECT_EQ(http_exchange({.url = terminal_url("127.0.0.1", closed.port(), "/")}).status, 500);
}

TEST(TerminalHttpTest, DigestAuthenticationAnswersTheChallenge) {
  testing::FakeIsapiTerminal terminal("adm", "p:w");
  terminal.check_headers = false;
  terminal.http.set_default({.status = 200, .body = "fine", .headers = {"X-Mark: 1"}});
  for (const std::string method : {"GET", "POST", "PUT"}) {
    // Drops the earlier round's requests, so the count below is exactly two: the one answered with
    // the 401 challenge and the authenticated repeat.
    terminal.http.clear();
    const std::string body = method == "GET" ? "" : "<d>" + method + "</d>";
    const TerminalAnswer a = http_exchange({.method = method,
                                            .url = terminal_url("127.0.0.1", terminal.port(), "/ISAPI/x?y=1"),
                                            .content_type = body.empty() ? "" : "application/xml",
                                            .body = body,
                                            .auth = TerminalAuth::digest,
                                            .user = "adm",
                                            .password = "p:w"});
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.body, "fine");
    // The final answer's header lines, not those of the 401 before it.
    EXPECT_EQ(a.header_lines, (std::vector<std::string>{"X-Mark: 1", "Content-Length: 4", "Connection: close"}));
    const auto r = terminal.http.requests();
    ASSERT_EQ(r.size(), 2u) << method;
    for (const auto& q : r) EXPECT_EQ(q.method, method);
    // The probe before the challenge may go without its body; the
    // authenticated request carries it.
    EXPECT_EQ(r[1].body, body) << method;
  }
  EXPECT_TRUE(terminal.problems().empty()) << ::testing::PrintToString(terminal.problems());

  // This terminal expects another password, so the repeat is refused as well. The client must then
  // return the 401 to its caller and not keep trying.
  testing::FakeIsapiTerminal other("adm", "other");
  other.check_headers = false;
  EXPECT_EQ(http_exchange({.url = terminal_url("127.0.0.1", other.port(), "/"),
                           .auth = TerminalAuth::digest,
                           .user = "adm",
                           .password = "p:w"})
                .status,
            401);
}

}  // namespace
}  // namespace orvalis
