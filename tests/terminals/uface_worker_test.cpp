// The Uface worker against a fake terminal on loopback: the request bytes of
// every command, the result of every answer case, the photos and the full
// synchronisation from a real installation.
#include "terminals/uface_worker.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base64_encode.h"
#include "terminal_worker_fixture.h"

namespace orvalis {
namespace {

using testing::FakeReply;
using testing::Outcome;
using testing::RecordedRequest;

const std::string kOk = R"({"code":"LAN_SUS-0","msg":"ok"})";
const std::string kForm = "application/x-www-form-urlencoded";
// The worker's JSON is compared as text, so the order of members counts as well as their values.
// EachCommandSendsItsRequestAndGivesItsResult holds the same record percent-encoded in person42; a
// change to one needs the same change in the other.
const std::string kPerson42 =
    R"({"id":"42","name":"42","idcardNum":"1001","iDNumber":"","facePermission":2,"idCardPermission":2,)"
    R"("faceAndCardPermission":1,"iDPermission":2,"tag":"","phone":""})";

// The form's fields as a standard decoder gives them.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  const auto decode = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // The second hex digit must still lie inside the string: "%2F" at its end is decoded (0 + 2
      // < 3), while a cut-off "%2" is copied as it stands.
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        // A bare plus sign stands for a space in a form, so a plus in base64 text survives this
        // decoder only when it was sent as %2B.
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  size_t at = 0;
  // With "<=" an empty body still gives one empty field, and a trailing "&" gives an empty last
  // one, so a stray separator shows up in the field count. After the last field, at is body.size()
  // + 1 and the loop ends.
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    const std::string part = body.substr(at, end - at);
    const size_t eq = part.find('=');
    // The split comes before the decoding and at the first "=", so an encoded "&" or "=" inside a
    // value stays part of that value. A part without "=" becomes a name with an empty value.
    fields.emplace_back(decode(part.substr(0, eq)), eq == std::string::npos ? "" : decode(part.substr(eq + 1)));
    at = end + 1;
  }
  return fields;
}

class UfaceWorkerTest : public testing::TerminalWorkerTest {
 protected:
  UfaceWorker worker;
  // Hides the base class's run, which takes the worker as well, hence the qualified call inside.
  // Port 0 is passed on and selects the port of the fake terminal.
  Outcome run(const std::string& command, const std::string& body, const std::string& ip = "127.0.0.1",
              uint16_t port = 0) {
    return TerminalWorkerTest::run(worker, command, body, ip, port);
  }
};

TEST_F(UfaceWorkerTest, EachCommandSendsItsRequestAndGivesItsResult) {
  struct Case {
    std::string command;
    std::string body;
    std::string reply;
    std::string method;
    std::string target;
    std::string request_body;  // raw bytes
    Outcome outcome;
  };
  // The expected params list deviceKey, SDKVersion and version from this answer, with the worker's
  // own "UFACE" in second place and "2" at the end, joined by CR LF.
  const std::string info =
      R"({"code":"LAN_SUS-0","data":{"deviceKey":"84E0F42","SDKVersion":"1.41","version":"GD-V3.27"}})";
  // kPerson42 after percent-encoding, for example %7B for the opening brace and %22 for each
  // quote. It is matched byte by byte, so an equivalent encoding that a decoder would accept still
  // fails here.
  const std::string person42 =
      "pass=pw&person=%7B%22id%22%3A%2242%22%2C%22name%22%3A%2242%22%2C%22idcardNum%22%3A%221001%22%2C"
      "%22iDNumber%22%3A%22%22%2C%22facePermission%22%3A2%2C%22idCardPermission%22%3A2%2C"
      "%22faceAndCardPermission%22%3A1%2C%22iDPermission%22%3A2%2C%22tag%22%3A%22%22%2C%22phone%22%3A%22%22%7D";
  // Command bodies are lines separated by CR LF: login, password, then the command's own values.
  // Note that clearall deletes with id=-1, which is why a user id must not be able to carry that
  // value into clearuser.
  const Case cases[] = {
      {"getdvsstatus", "adm\r\npw", info, "GET", "/device/information?pass=pw", "",
       {"ok", "84E0F42\r\nUFACE\r\n1.41\r\nGD-V3.27\r\n2"}},
      {"restart", "adm\r\npw", kOk, "POST", "/restartDevice", "pass=pw", {"ok", ""}},
      // A body of the wrong length: the password goes out empty.
      {"restart", "adm\r\npw\r\n7", kOk, "POST", "/restartDevice", "pass=", {"ok", ""}},
      {"clearall", "adm\r\npw", kOk, "POST", "/person/delete", "pass=pw&id=-1", {"ok", ""}},
      {"clearuser", "adm\r\npw\r\n42", kOk, "POST", "/person/delete", "pass=pw&id=42", {"ok", ""}},
      {"clearuser", "adm\r\npw", kOk, "POST", "/person/delete", "pass=&id=", {"ok", ""}},
      {"adduser", "adm\r\npw\r\n42\r\n1001", kOk, "POST", "/person/create", person42, {"ok", ""}},
      // Form values are percent-encoded: a password cannot add fields.
      {"restart", "adm\r\np&id=-1 +%", kOk, "POST", "/restartDevice", "pass=p%26id%3D-1%20%2B%25", {"ok", ""}},
  };
  for (const Case& c : cases) {
    // Drops the requests of the case before, so that the count of one below belongs to this case
    // alone.
    fake.clear();
    fake.script({{.body = c.reply}});
    EXPECT_EQ(run(c.command, c.body), c.outcome) << c.command << " " << c.body;
    const std::vector<RecordedRequest> requests = fake.requests();
    // ASSERT rather than EXPECT: without a request, the index 0 used below would be out of range.
    ASSERT_EQ(requests.size(), 1u) << c.command;
    EXPECT_EQ(requests[0].method, c.method) << c.command;
    EXPECT_EQ(requests[0].target, c.target) << c.command;
    EXPECT_EQ(requests[0].body, c.request_body) << c.command << " " << c.body;
    EXPECT_EQ(requests[0].header("content-type"), c.method == "POST" ? kForm : "") << c.command;
    EXPECT_EQ(requests[0].header("authorization"), "") << "the login never goes to the terminal";
  }
}

// Complements the raw comparison by checking what a receiver gets after decoding, here with a
// space in the password.
TEST_F(UfaceWorkerTest, PersonRecordDecodesToTheOrderedJson) {
  fake.script({{.body = kOk}});
  ASSERT_EQ(run("adduser", "adm\r\np w\r\n42\r\n1001"), (Outcome{"ok", ""}));
  const auto fields = form_fields(fake.requests().at(0).body);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], std::make_pair(std::string("pass"), std::string("p w")));
  EXPECT_EQ(fields[1], std::make_pair(std::string("person"), kPerson42));
}

// The status is judged before the body: a 404 with a success body still fails. Then the body must
// be a JSON object, so the success code inside plain text or an array does not count. Another code
// is passed on in the error text, and a missing one leaves that text empty after the colon. No
// answer at all is reported as code 500.
TEST_F(UfaceWorkerTest, AnswerCasesOfASingleRequest) {
  struct Case {
    FakeReply reply;
    std::string result;
  };
  const Case cases[] = {
      {{.body = kOk}, "ok"},
      {{.status = 404, .body = kOk}, "uface_error: connection not established (code:404)"},
      {{.no_answer = true}, "uface_error: connection not established (code:500)"},
      {{.body = "<html>busy</html>"}, "uface_error: incorrect answer"},
      {{.body = "LAN_SUS-0 but no JSON"}, "uface_error: incorrect answer"},
      {{.body = R"(["LAN_SUS-0"])"}, "uface_error: incorrect answer"},
      {{.body = R"({"code":"LAN_EXP-3001","msg":"exists"})"}, "uface_error: LAN_EXP-3001"},
      {{.body = R"({"msg":"LAN_"})"}, "uface_error: "},
  };
  for (const Case& c : cases) {
    fake.script({c.reply});
    EXPECT_EQ(run("clearall", "adm\r\npw"), (Outcome{c.result, ""})) << c.reply.status << " " << c.reply.body;
  }
}

// The success code alone is not enough: data must be present with its members, and a number for
// SDKVersion is refused like a missing one. The params stay empty, so no half-filled device line
// reaches the client.
TEST_F(UfaceWorkerTest, DeviceInformationWithoutItsMembersIsAnIncorrectAnswer) {
  for (const std::string body : {R"({"code":"LAN_SUS-0"})", R"({"code":"LAN_SUS-0","data":{"deviceKey":"K"}})",
                                  R"({"code":"LAN_SUS-0","data":{"deviceKey":"K","SDKVersion":1,"version":"v"}})"}) {
    fake.script({{.body = body}});
    EXPECT_EQ(run("getdvsstatus", "adm\r\npw"), (Outcome{"uface_error: incorrect answer", ""})) << body;
  }
}

TEST_F(UfaceWorkerTest, CommandsWithoutAnOperationCompleteWithoutARequest) {
  for (const std::string command : {"gettime", "settime", "getdvsability", "addcard", "nonsense"}) {
    EXPECT_EQ(run(command, "adm\r\npw"), (Outcome{"uface_error: do not support", ""})) << command;
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Ids and keys are checked before they are put into a form or JSON, where "&" or a quote would add
// fields. The terminal's host must be a plain numeric address: a name, an added port and path, or
// an "@" (in a URL, what precedes it is user information and the host follows) ends as a failed
// connection.
TEST_F(UfaceWorkerTest, UnsafeValuesAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string command;
    std::string body;
    std::string ip;
    std::string result;
  };
  const Case cases[] = {
      {"clearuser", "adm\r\npw\r\n1&id=-1", "127.0.0.1", "uface_error: invalid parameters"},
      {"adduser", "adm\r\npw\r\n42\r\n1\",\"x\":\"", "127.0.0.1", "uface_error: invalid parameters"},
      {"adduser", "adm\r\npw\r\n-42\r\n1", "127.0.0.1", "uface_error: invalid parameters"},
      {"addface", "adm\r\npw\r\n4 2", "127.0.0.1", "uface_error: invalid parameters"},
      {"restart", "adm\r\npw", "localhost", "uface_error: connection not established (code:500)"},
      {"restart", "adm\r\npw", "127.0.0.1:1/x?", "uface_error: connection not established (code:500)"},
      {"getdvsstatus", "adm\r\npw", "127.0.0.1@10.0.0.1", "uface_error: connection not established (code:500)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.command, c.body, c.ip), (Outcome{c.result, ""})) << c.command << " " << c.body << " " << c.ip;
  }
  EXPECT_TRUE(fake.requests().empty());
}

// A terminal that cannot be connected to gives the same text as one that takes the request and
// never answers.
TEST_F(UfaceWorkerTest, UnreachableTerminalIsStatus500) {
  const testing::ClosedPort closed;
  EXPECT_EQ(run("restart", "adm\r\npw", "127.0.0.1", closed.port()),
            (Outcome{"uface_error: connection not established (code:500)", ""}));
}

TEST_F(UfaceWorkerTest, AddFaceSendsTheActivePhotoUpToItsLimit) {
  {
    // The first call of installation() also points fields.databases at the new databases, so it
    // must come before the runs that read a photo. The block ends this attachment before the
    // worker opens its own.
    Attachment gbase = installation().second();
    // Users 7 and 8 sit on both sides of the limit: exactly kUfaceMaxFace bytes are sent, one byte
    // more is refused. User 9 has only an inactive row, which gives the same result as user 11,
    // who has none.
    testing::add_face(gbase, "UFACE_FACES", 7, std::string(kUfaceMaxFace, 'a'));
    testing::add_face(gbase, "UFACE_FACES", 8, std::string(kUfaceMaxFace + 1, 'b'));
    testing::add_face(gbase, "UFACE_FACES", 9, "old", /*act=*/0);
    testing::add_face(gbase, "UFACE_FACES", 10, "\xFF\xD8\xFF\xE0 photo bytes \x01\x02\x03");
  }
  // The terminal would accept anything, so the three refusals that follow come from the worker
  // itself.
  fake.set_default({.body = kOk});
  EXPECT_EQ(run("addface", "adm\r\npw\r\n8"), (Outcome{"uface_error: face image is too large", ""}));
  EXPECT_EQ(run("addface", "adm\r\npw\r\n9"), (Outcome{"uface_error: face not found", ""}));
  EXPECT_EQ(run("addface", "adm\r\npw\r\n11"), (Outcome{"uface_error: face not found", ""}));
  EXPECT_TRUE(fake.requests().empty());

  EXPECT_EQ(run("addface", "adm\r\npw\r\n10"), (Outcome{"ok", ""}));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/face/create");
  // Short photo: one line without a break; "+", "/" and "=" percent-encoded.
  EXPECT_EQ(fake.requests()[0].body,
            "pass=pw&personId=10&faceId=10&imgBase64=%2F9j%2F4CBwaG90byBieXRlcyABAgM%3D");

  EXPECT_EQ(run("addface", "adm\r\npw\r\n7"), (Outcome{"ok", ""}));
  // Requests pile up over the runs of this test: index 0 is the photo of user 10, index 1 that of
  // user 7.
  const auto fields = form_fields(fake.requests().at(1).body);
  ASSERT_EQ(fields.size(), 4u);
  const std::string& photo = fields[3].second;
  // 102400 bytes are 136536 signs: 1796 full lines of 76, each with CR LF,
  // and a short last line without.
  ASSERT_EQ(photo.size(), 136536u + 1796u * 2u);
  std::string signs;
  // A full line takes 78 characters, 76 signs and its CR LF. After 1796 of them the last line
  // starts at 140088 and holds 40 signs; 140088 + 76 lies beyond the size of 140128, so no break
  // is expected there.
  for (size_t at = 0; at < photo.size(); at += 78) {
    signs += photo.substr(at, 76);
    if (at + 76 < photo.size()) {
      EXPECT_EQ(photo.substr(at + 76, 2), "\r\n") << at;
    }
  }
  EXPECT_EQ(signs, testing::b64(std::string(kUfaceMaxFace, 'a')));
}

TEST_F(UfaceWorkerTest, DatabaseFailureIsTheConnectionErrorText) {
  // Replaces the factories directly. A first call of installation() after this line would
  // overwrite them with working ones.
  fields.databases = testing::no_databases();
  EXPECT_EQ(run("addface", "adm\r\npw\r\n7"), (Outcome{"uface_error: database connection error)", ""}));
  EXPECT_EQ(run("fullsync", "adm\r\npw\r\nAABBCCDDEEFF"), (Outcome{"uface_error: database connection error)", ""}));
  EXPECT_TRUE(fake.requests().empty());
}

// The persons of admit_sync_persons, with faces: user 100 an active face;
// 200 refused by the terminal, with an active face (counted, never sent);
// 300 an active face over the addface limit (sent anyway); 400 none; 500
// and 600 (not listed) a face each.
class UfaceFullSyncTest : public UfaceWorkerTest {
 protected:
  // Runs before each test of this fixture, and through installation() also gives the worker the
  // databases filled here.
  void SetUp() override {
    Attachment cbase = installation().main();
    testing::admit_sync_persons(cbase);
    Attachment gbase = installation().second();
    testing::add_face(gbase, "UFACE_FACES", 100, "face-100");
    testing::add_face(gbase, "UFACE_FACES", 200, "face-200");
    testing::add_face(gbase, "UFACE_FACES", 300, std::string(kUfaceMaxFace + 10, 'c'));
    testing::add_face(gbase, "UFACE_FACES", 500, "face-500");
    testing::add_face(gbase, "UFACE_FACES", 600, "face-600");
  }

  // The person record is the second field, after pass; at() throws on a shorter form instead of
  // reading past its end.
  static std::string person_of(const RecordedRequest& r) { return form_fields(r.body).at(1).second; }
  int fake_requests_seen_ = 0;
};

TEST_F(UfaceFullSyncTest, LoadsPersonsThenTheirFacesWithItsProgress) {
  const std::string refused = R"({"code":"LAN_EXP-3001"})";
  // One answer per expected request, in order: persons 100, 200, 300 and 400, then the faces of
  // 100 and 300. The second answer makes user 200 the refused one.
  fake.script({{.body = kOk}, {.body = refused}, {.body = kOk}, {.body = kOk}, {.body = kOk}, {.body = kOk}});
  watch_progress();
  // Four-digit counts: 4 persons, 3 loaded, 1 refused, that group a second time, then 3 faces
  // counted, 2 sent and 0 failed. The counted and sent faces differ by user 200, whose person
  // record was refused.
  EXPECT_EQ(run("fullsync", "adm\r\npw\r\nAABBCCDDEEFF"),
            (Outcome{"ok", "000400030001" "000400030001" "0003" "00020000"}));

  const std::vector<RecordedRequest> r = fake.requests();
  ASSERT_EQ(r.size(), 6u);
  // Persons are written as user/key and faces as the user alone. The loop below cuts at fixed
  // places, three digits of user and the key from index 4, so other test ids must keep that width.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"/person/create", "100/5001"}, {"/person/create", "200/6001"}, {"/person/create", "300/7001"},
      {"/person/create", "400/8001"}, {"/face/create", "100"},        {"/face/create", "300"}};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(r[i].target, sent[i].first) << i;
    const auto fields = form_fields(r[i].body);
    if (sent[i].first == "/person/create") {
      const std::string id = sent[i].second.substr(0, 3);
      const std::string key = sent[i].second.substr(4);
      EXPECT_EQ(person_of(r[i]), R"({"id":")" + id + R"(","name":")" + id + R"(","idcardNum":")" + key +
                                     R"(","iDNumber":"","facePermission":2,"idCardPermission":2,)"
                                     R"("faceAndCardPermission":1,"iDPermission":2,"tag":"","phone":""})");
    } else {
      ASSERT_EQ(fields.size(), 4u);
      EXPECT_EQ(fields[1].second, sent[i].second);
      EXPECT_EQ(fields[2].second, sent[i].second);
    }
  }
  EXPECT_EQ(form_fields(r[4].body)[3].second, testing::b64("face-100"));
  // No size limit here: 102410 bytes are 136548 signs, 1796 full lines.
  EXPECT_EQ(form_fields(r[5].body)[3].second.size(), 136548u + 1796u * 2u);

  // What the client saw when each request went out: the persons' stage,
  // then the count (with no face rows counted yet), then the faces.
  const std::vector<Outcome> seen = progress();
  // Each entry is taken as a request arrives, before its answer, so it counts only the requests
  // before it: the refusal of user 200 first shows in the third entry.
  const std::vector<Outcome> expected = {
      {"process", "000400000000"},
      {"process", "000400010000"},
      {"process", "000400010001"},
      {"process", "000400020001"},
      {"process", "000400030001" "000400030001"},
      {"process", "000400030001" "000400030001" "0003" "00010000"},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(UfaceFullSyncTest, ControllerWithoutKeysEndsAtOnce) {
  // The 36 zeros are nine four-digit counts, the same length as the params of a complete run (12 +
  // 12 + 4 + 8), so a client can read both alike.
  EXPECT_EQ(run("fullsync", "adm\r\npw\r\n0000000000AA"), (Outcome{"ok", std::string(36, '0')}));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(UfaceFullSyncTest, StopEndsTheRunAfterTheCurrentPerson) {
  fake.set_default({.body = kOk});
  fake.observe([this](const RecordedRequest&) {
    // The counter is compared before it grows, so the stop comes during the second request. That
    // request is still completed, no third one follows, and the final result carries the error
    // with empty params instead of the counts reached.
    if (fake_requests_seen_++ == 1) stop.request_stop();
  });
  EXPECT_EQ(run("fullsync", "adm\r\npw\r\nAABBCCDDEEFF"), (Outcome{"uface_error: server terminated", ""}));
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace orvalis
