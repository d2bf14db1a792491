// The ISAPI client: the Digest walk against a terminal that checks it, the
// answer cases, the multipart face upload and the answer readers.
#include "terminals/isapi_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_isapi_terminal.h"

namespace orvalis {
namespace {

using testing::FakeReply;
using testing::RecordedRequest;

// Builds a call to a fake terminal on loopback at the port that the fake reports. The password is
// fixed, so a test that wants a refusal changes what the terminal expects, not the call. The
// picture is left unset; the face upload test fills it in afterwards.
IsapiCall call_to(uint16_t port, std::string method, std::string uri, std::string body = {}) {
  return {.ip = "127.0.0.1",
          .port = port,
          .uri = std::move(uri),
          .user = "admin",
          .password = "Pass-12345",
          .method = std::move(method),
          .body = std::move(body)};
}

// Only the final answer is scripted here: the terminal sends the 401 challenge itself and checks
// the repeat, which is why one scripted reply goes with two recorded requests.
TEST(IsapiClientTest, DigestWalkAnswersTheChallengeWithTheFixedHeaders) {
  testing::FakeIsapiTerminal terminal;
  struct Case {
    std::string method;
    std::string uri;
    std::string body;
    std::string content_type;
  };
  // The content type follows the body, not the uri: a body starting with a brace goes out as JSON,
  // one starting with an angle bracket as XML, other text as a form, and an empty one with no
  // type. The last case has format=json in its uri and is still sent as a form.
  const Case cases[] = {
      {"GET", "/ISAPI/System/time", "", ""},
      {"PUT", "/ISAPI/System/Reboot", "{}", "application/json"},
      {"POST", "/ISAPI/AccessControl/CaptureFingerPrint", "<a>\xD0\x96</a>", "application/xml"},
      {"POST", "/ISAPI/x?format=json", "plain", "application/x-www-form-urlencoded"},
  };
  for (const Case& c : cases) {
    // The terminal serves all the cases, so its record has to be emptied first or the count of two
    // below would include earlier requests.
    terminal.http.clear();
    // The length is given because the text holds a zero byte: six letters, the zero and 0xFF make
    // 8. Without it the string would end after "answer" and the test would not show that binary
    // answers survive.
    terminal.http.script({{.status = 200, .body = std::string("answer\0\xFF", 8)}});
    const hikisapianswer a = isapirequest(call_to(terminal.port(), c.method, c.uri, c.body));
    EXPECT_EQ(a.code, 200) << c.method << " " << c.uri;
    EXPECT_EQ(a.text, std::string("answer\0\xFF", 8));
    const std::vector<RecordedRequest> r = terminal.http.requests();
    // An ASSERT, since r[0] is read further down and must exist.
    ASSERT_EQ(r.size(), 2u) << "one challenge, one repeat";
    for (const RecordedRequest& q : r) {
      EXPECT_EQ(q.method, c.method);
      EXPECT_EQ(q.target, c.uri);
      EXPECT_EQ(q.body, c.body);
      EXPECT_EQ(q.header("content-type"), c.content_type);
      EXPECT_EQ(q.header("cookie"), "");
    }
    // The first request already carries the full body and its type; only the credentials wait for
    // the challenge.
    EXPECT_EQ(r[0].header("authorization"), "");
  }
  EXPECT_TRUE(terminal.problems().empty()) << ::testing::PrintToString(terminal.problems());
}

TEST(IsapiClientTest, AnswerCasesGiveTheirCodes) {
  testing::FakeIsapiTerminal wrong_password("admin", "other");
  hikisapianswer a = isapirequest(call_to(wrong_password.port(), "GET", "/ISAPI/System/DeviceInfo"));
  EXPECT_EQ(a.code, 401);
  EXPECT_EQ(a.text, "<ResponseStatus>bad credentials</ResponseStatus>");
  // The refused repeat ends the walk. Its 401 and its body are handed back as they are, with no
  // third try.
  EXPECT_EQ(wrong_password.http.requests().size(), 2u);

  // The script lists the replies in the order they are given; requests is how many the client must
  // have sent by the end.
  struct Case {
    std::string name;
    std::vector<FakeReply> script;
    int code;
    std::string text;
    size_t requests;
  };
  const std::string digest = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"";
  // A position in the header lines is carried over from one reply to the next. In "later
  // challenge" the digest line comes first in reply one and second in reply two, so it is still
  // ahead and gets answered: 3 requests. In "earlier challenge" it moves from second to first, so
  // it is already behind and the second 401 is the result: 2 requests. A 401 that offers only
  // Basic gives code 0 and drops its body, while a missing reply gives 500.
  const Case cases[] = {
      {"no challenge needed", {{.status = 200, .body = "<a/>"}}, 200, "<a/>", 1},
      {"empty body", {{.status = 200}}, 200, "", 1},
      {"refused without 401", {{.status = 403, .body = "no"}}, 403, "no", 1},
      {"401 without a challenge", {{.status = 401, .body = "x", .headers = {"WWW-Authenticate: Basic realm=\"r\""}}},
       0, "", 1},
      {"no answer", {{.no_answer = true}}, 500, "", 1},
      {"repeat not answered", {{.status = 401, .headers = {digest}}, {.no_answer = true}}, 500, "", 2},
      // Two challenges: the first is answered; after a successful repeat the
      // walk goes on over the repeat's lines, where there is none.
      {"two challenges, accepted", {{.status = 401, .headers = {digest, digest}}, {.status = 200, .body = "ok"}}, 200,
       "ok", 2},
      // Refused again with a challenge further down: answered once more.
      {"refused again, later challenge",
       {{.status = 401, .headers = {digest, "X-A: 1", "X-B: 2"}},
        {.status = 401, .body = "again", .headers = {"X-A: 1", digest}},
        {.status = 200, .body = "ok"}},
       200, "ok", 3},
      // Refused again with its challenge at a position already passed.
      {"refused again, earlier challenge",
       {{.status = 401, .headers = {"X-A: 1", digest}}, {.status = 401, .body = "again", .headers = {digest}}}, 401,
       "again", 2},
  };
  for (const Case& c : cases) {
    testing::FakeHttpTerminal fake;
    fake.script(c.script);
    a = isapirequest(call_to(fake.port(), "GET", "/ISAPI/System/time"));
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
  }

  // A refused connection gives the same 500 as a terminal that accepts the request and stays
  // silent.
  const testing::ClosedPort closed;
  EXPECT_EQ(isapirequest(call_to(closed.port(), "GET", "/")).code, 500);
}

TEST(IsapiClientTest, OnlyDottedIpv4AddressesAreAsked) {
  testing::FakeHttpTerminal fake;
  for (const std::string ip : {"localhost", "127.0.0.1:1/x?", "127.0.0.1@10.0.0.1", ""}) {
    IsapiCall c = call_to(fake.port(), "GET", "/ISAPI/System/time");
    c.ip = ip;
    const hikisapianswer a = isapirequest(c);
    EXPECT_EQ(a.code, 500) << ip;
    EXPECT_EQ(a.text, "");
  }
  // The code alone would not prove the point, because a failed connection also gives 500. The
  // empty record shows that even "localhost", which could reach this fake, was not asked.
  EXPECT_TRUE(fake.requests().empty());
}

// FACE is a method name for the client only: the request goes out as a POST, with the JSON body as
// the first part and the picture as the second.
TEST(IsapiClientTest, FaceUploadIsAMultipartPostWithAFreshBoundary) {
  testing::FakeIsapiTerminal terminal;
  terminal.http.script({{.status = 200, .body = "{}"}});
  // The 11 bytes include a zero and a line break followed by two dashes, which looks like the
  // start of a boundary line. The picture must pass through unchanged all the same.
  const std::string jpeg("\xFF\xD8\xFF\xE0\0\r\n--\xFF\xD9", 11);
  IsapiCall c = call_to(terminal.port(), "FACE", "/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json",
                        R"({"FPID":"7"})");
  c.jpeg = jpeg;
  EXPECT_EQ(isapirequest(c).code, 200);
  EXPECT_TRUE(terminal.problems().empty()) << ::testing::PrintToString(terminal.problems());
  const std::vector<RecordedRequest> r = terminal.http.requests();
  ASSERT_EQ(r.size(), 2u);
  std::vector<std::string> boundaries;
  for (const RecordedRequest& q : r) {
    EXPECT_EQ(q.method, "POST");
    const std::string type = q.header("content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    // Checked with ASSERT because the substr after it would throw on a type shorter than the
    // prefix.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string b = type.substr(prefix.size());
    ASSERT_EQ(b.size(), 8u + std::string("_hikvision_boundary").size()) << b;
    EXPECT_EQ(b.substr(8), "_hikvision_boundary");
    EXPECT_EQ(b.substr(0, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos) << b;
    // Each body is compared using the boundary from its own header, so header and body have to
    // agree within one request.
    EXPECT_EQ(q.body, "--" + b +
                          "\r\nContent-Disposition: form-data; name=\"FaceDataRecord\"\r\nContent-Type: "
                          "application/json\r\n\r\n{\"FPID\":\"7\"}\r\n--" +
                          b + "\r\nContent-Disposition: form-data; name=\"FaceImage\"\r\nContent-Type: image/jpeg\r\n\r\n" +
                          jpeg + "\r\n--" + b + "--\r\n");
    boundaries.push_back(b);
  }
  // The body is built anew for the repeat, so the two requests of one call differ in their
  // boundary.
  EXPECT_NE(boundaries[0], boundaries[1]);
}

TEST(IsapiClientTest, AuthorizationLineOfAKnownChallenge) {
  // The worked example of the Digest standard (RFC 2617, 3.5).
  const IsapiChallenge c = isapi_parse_challenge(
      "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  EXPECT_EQ(c.realm, "testrealm@host.com");
  // The quoted list is cut at its comma, leaving "auth with an open quote, and removing the quotes
  // gives auth.
  EXPECT_EQ(c.qop, "auth") << "a comma inside quotes splits too";
  EXPECT_EQ(c.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  EXPECT_EQ(c.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
  // The client nonce is passed in rather than made inside, which keeps the response hash
  // reproducible.
  EXPECT_EQ(isapi_authorization(c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b"),
            "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, nc=00000001, "
            "cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\"");
  // The client nonce is the MD5 of the number written in decimal, here of the text "0".
  EXPECT_EQ(isapi_cnonce(0), "cfcd208495d565ef66e7dff9f98764da");
  EXPECT_EQ(isapi_cnonce(1700000000), testing::md5_hex("1700000000"));
  // Names are case-sensitive; upper-case ones are not read.
  const IsapiChallenge upper = isapi_parse_challenge("WWW-Authenticate: DIGEST REALM=\"a\", nonce=b, qop=auth");
  EXPECT_EQ(upper.realm, "");
  EXPECT_EQ(upper.nonce, "b");
  EXPECT_EQ(upper.qop, "auth");
}

// The opening tag is matched literally, so one with attributes is not found. The first pair wins,
// and a missing or misplaced closing tag gives an empty value.
TEST(IsapiClientTest, TagValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a><model>DS-K</model></a>", "DS-K"},
      {"<model></model>", ""},
      {"</model>x<model>", ""},
      {"<model>x", ""},
      {"<model a=\"1\">x</model>", ""},
      {"<model>1</model><model>2</model>", "1"},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(isapitagvalue(text, "model"), value) << text;
  // Every double quote goes, the inner ones as well as the outer pair.
  EXPECT_EQ(stripquotes("\"a\"b\"\""), "ab");
}

// Fields are taken from fixed columns, and the offset after the seconds is not applied:
// 10:20:30+03:00 stays 10:20:30. A text under 19 characters gives 2000-01-01 as a whole. In a
// longer one, each unreadable field falls back alone: year to 1900, month and day to 1, clock
// parts to 0. Separators matter only to the well-formed check.
TEST(IsapiClientTest, TimesAreReadByPosition) {
  struct Case {
    std::string text;
    IsapiTime time;
    bool well_formed;
  };
  const Case cases[] = {
      {"2024-05-14T10:20:30+03:00", {2024, 5, 14, 10, 20, 30}, true},
      {"2024-05-14T10:20:30", {2024, 5, 14, 10, 20, 30}, true},
      {"2024-05-14T10:20:3", {2000, 1, 1, 0, 0, 0}, false},
      {"", {2000, 1, 1, 0, 0, 0}, false},
      {"abcd-05-14T10:20:30", {1900, 5, 14, 10, 20, 30}, false},
      {"2024-xx-yyTaa:bb:cc", {2024, 1, 1, 0, 0, 0}, false},
      {"2024/05/14 10:20:30", {2024, 5, 14, 10, 20, 30}, false},
      {"2024-02-29T23:59:59", {2024, 2, 29, 23, 59, 59}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isapiparsetime(c.text), c.time) << c.text;
    EXPECT_EQ(isapi_is_well_formed_time(c.text), c.well_formed) << c.text;
  }
  // Readable digits that form no real date or hour throw instead of falling back. The well-formed
  // check returns false for them without throwing, so it can be asked first.
  for (const std::string impossible : {"2024-13-01T00:00:00", "2023-02-29T00:00:00", "2024-05-14T24:00:00"}) {
    EXPECT_THROW(isapiparsetime(impossible), std::invalid_argument) << impossible;
    EXPECT_FALSE(isapi_is_well_formed_time(impossible)) << impossible;
  }
}

TEST(IsapiClientTest, JpegOfACaptureAnswerAsLengthPrefixedHex) {
  const std::string jpeg("\xFF\xD8\x01\xFF\xD9", 5);
  // Builds a two-part answer in which only the picture's type and length lines vary.
  const auto answer = [&jpeg](const std::string& type_line, const std::string& length_line) {
    return "--MIME_boundary\r\nContent-Type: application/xml\r\n\r\n<x/>\r\n--MIME_boundary\r\n" + type_line +
           "\r\n" + length_line + "\r\n\r\n" + jpeg + "\r\n--MIME_boundary--\r\n";
  };
  // The result is the length as 8 hex digits, then the bytes: 5 gives 00000005 and FFD801FFD9.
  // Both header lines must have no space after the colon, and nothing may precede the first dash.
  // A length beyond the text gives an empty result, whereas a length of 0 is valid and gives
  // 00000000.
  const std::pair<std::string, std::string> cases[] = {
      {answer("Content-Type:image/jpeg", "Content-Length:5"), "00000005FFD801FFD9"},
      {answer("Content-Type: image/jpeg", "Content-Length:5"), ""},
      {answer("Content-Type:image/jpeg", "Content-Length: 5"), ""},
      {answer("Content-Type:image/jpeg", "Content-Length:"), ""},
      {answer("Content-Type:image/jpeg", "Content-Length:99"), ""},
      {"x" + answer("Content-Type:image/jpeg", "Content-Length:5"), ""},
      {"\r\n" + answer("Content-Type:image/jpeg", "Content-Length:5"), ""},
      // The answer's last byte is never part of the picture.
      {"-b\r\nContent-Type:image/jpeg\r\nContent-Length:2\r\n\r\nAB", ""},
      {"-b\r\nContent-Type:image/jpeg\r\nContent-Length:2\r\n\r\nAB-", "000000024142"},
      {"-b\r\nContent-Type:image/jpeg\r\nContent-Length:0\r\n\r\n-", "00000000"},
  };
  for (const auto& [text, hex] : cases) EXPECT_EQ(isapijpeghex(text), hex) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace orvalis
