// The ISAPI worker against a terminal on loopback that checks its Digest
// authentication: the request bodies of every command byte for byte, the
// result of every answer case, the database readers over a real
// installation, the time commands in several time zones, and the full
// synchronisation with its progress and counters.
#include "terminals/isapi_worker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_isapi_terminal.h"
#include "scoped_tz.h"
#include "terminal_worker_fixture.h"

namespace orvalis {
namespace {

using testing::FakeReply;
using testing::Outcome;
using testing::RecordedRequest;

// The first fields of a command body, separated by CRLF. Commands that take arguments append them
// after another CRLF, so a third field follows this constant directly, and a fourth is reached by
// leaving the third empty.
const std::string kCreds = "admin\r\nPass-12345";
// Starts with a space so that it can be glued straight to an element name, as in "<Time" + kXmlns.
// The request bodies are compared byte for byte, so the attribute order counts as well.
const std::string kXmlns = R"( version="2.0" xmlns="http://www.isapi.org/ver20/XMLSchema")";
// These targets keep their query string, because the recorded target of a request is compared and
// matched as a whole.
const std::string kUserInfoUri = "/ISAPI/AccessControl/UserInfo/Record?format=json";
const std::string kCardInfoUri = "/ISAPI/AccessControl/CardInfo/SetUp?format=json";
const std::string kDeleteUri = "/ISAPI/AccessControl/UserInfoDetail/Delete?format=json";
const std::string kFaceUri = "/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json";
const std::string kFingerUri = "/ISAPI/AccessControl/FingerPrint/SetUp?format=json";

// The date in the zone of the process, since user_info() expects a person's validity to begin on
// the local day at midnight. The text takes ten characters and a terminator, which fit in the
// buffer.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

// Both arguments are inserted as they are, without JSON escaping, so a uid or name with a quote or
// backslash would not give valid JSON here.
std::string user_info(const std::string& uid, const std::string& name) {
  return R"({"UserInfo":{"employeeNo":")" + uid + R"(","name":")" + name +
         R"(","userType":"normal","Valid":{"enable":true,"beginTime":")" + today() +
         R"(T00:00:00","endTime":"2037-12-31T23:59:59","timeType":"local"},"doorRight":"1",)"
         R"("RightPlan":[{"doorNo":1,"planTemplateNo":"1"}]}})";
}
// The card number has to be passed in the form the worker sends. It pads to ten digits, so 123 is
// expected as 0000000123, while "0" stays "0" and a longer number is left uncut.
std::string card_info(const std::string& uid, const std::string& card) {
  return R"({"CardInfo":{"cardType":"normalCard","employeeNo":")" + uid + R"(","cardNo":")" + card + R"("}})";
}
// The space after "enableCardReader": belongs to the expected bytes, and the finger number goes
// out unquoted while checkEmployeeNo is a quoted "false". With empty data the result is the form
// in which the record appears in the log.
std::string finger_record(const std::string& uid, int number, const std::string& data) {
  return R"({"FingerPrintCfg":{"employeeNo":")" + uid + R"(","enableCardReader": [1],"fingerPrintID":)" +
         std::to_string(number) + R"(,"fingerType":"normalFP","fingerData":")" + data +
         R"(","checkEmployeeNo":"false"}})";
}
// The uid fills both FPID and name, because a face upload carries no person's name. The birth date
// is the same for each record.
std::string face_record(const std::string& uid) {
  return R"({"faceLibType":"blackFD","FDID":"1","FPID":")" + uid + R"(","name":")" + uid +
         R"(","bornTime":"1990-01-01"})";
}

// The JSON record and the photo of a multipart face upload.
std::pair<std::string, std::string> face_parts(const RecordedRequest& r) {
  // Relies on the boundary being the last parameter of the header and unquoted, as everything
  // after "boundary=" (nine characters) is taken for it. The positions found below are not
  // checked, so the request has to be a two-part upload.
  const std::string type = r.header("content-type");
  const std::string b = type.substr(type.find("boundary=") + 9);
  const std::string head_end = "\r\n\r\n";
  // The first blank line ends the headers of the first part, and the 4 skips its two CRLFs. The
  // CRLF before a boundary belongs to the delimiter and not to the content, so the record ends in
  // front of it.
  const size_t record_from = r.body.find(head_end) + 4;
  const size_t record_to = r.body.find("\r\n--" + b, record_from);
  const size_t photo_from = r.body.find(head_end, record_to) + 4;
  // Searched from the end for the closing delimiter, so line breaks inside the binary photo do not
  // cut it short. An empty photo gives an empty string.
  const size_t photo_to = r.body.rfind("\r\n--" + b + "--\r\n");
  return {r.body.substr(record_from, record_to - record_from), r.body.substr(photo_from, photo_to - photo_from)};
}


class IsapiWorkerTest : public testing::TerminalWorkerTest {
 protected:
  IsapiWorker worker;
  testing::FakeIsapiTerminal terminal;

  // Problems the terminal noted while talking to the worker fail the test here, even when each
  // outcome and body compared in the test itself was as expected.
  void TearDown() override {
    EXPECT_TRUE(terminal.problems().empty()) << ::testing::PrintToString(terminal.problems());
  }

  // Port 0 stands for this fixture's own terminal. A test passes another port to reach a terminal
  // with a different password, the plain fake of the base fixture, or a closed port.
  Outcome run(const std::string& command, const std::string& body, uint16_t port = 0) {
    return TerminalWorkerTest::run(worker, command, body, "127.0.0.1", port ? port : terminal.port());
  }
  // The requests the terminal accepted: method, target and body.
  std::vector<std::string> sent() const {
    // A request without a body still ends in the separating space, which is why the expected GET
    // lines in the tables end in a space too.
    std::vector<std::string> out;
    for (const RecordedRequest& r : terminal.accepted()) out.push_back(r.method + " " + r.target + " " + r.body);
    return out;
  }
  // Clears before scripting, so that replies left from an earlier case cannot answer the next
  // command and sent() lists just the requests made since this call.
  void answer(std::vector<FakeReply> replies) {
    terminal.http.clear();
    terminal.http.script(std::move(replies));
  }
};

// Each row runs one command against its scripted replies, then compares the outcome and the full
// list of requests, so a request too many, too few or out of order fails as well.
TEST_F(IsapiWorkerTest, CommandsSendTheirRequestsAndGiveTheirResults) {
  // In the replies, {{}} is one default reply, which the worker takes as success, while {} scripts
  // none and belongs to commands that are finished without asking the terminal.
  struct Case {
    std::string command;
    std::string body;
    std::vector<FakeReply> replies;
    std::vector<std::string> sent;
    Outcome outcome;
  };
  // The last field of getdvsstatus is derived from these flags: 0 when both captures are
  // supported, 1 for fingerprints alone, 2 for faces alone. When the capabilities request fails
  // with 404 the field is empty and the command still succeeds, but a failed DeviceInfo request
  // fails the command.
  const std::string caps =
      "<AccessControl><isSupportCaptureFingerPrint>true</isSupportCaptureFingerPrint><isSupportCaptureFace>true"
      "</isSupportCaptureFace></AccessControl>";
  const std::string info =
      "<DeviceInfo><serialNumber>DS-K1T0120241</serialNumber><model>DS-K1T341</model><encoderVersion>V1.0"
      "</encoderVersion><firmwareVersion>V3.2.30</firmwareVersion></DeviceInfo>";
  const std::string finger_caps = "<AccessControl><isSupportCaptureFingerPrint>true</isSupportCaptureFingerPrint>"
                                  "</AccessControl>";
  const std::string face_caps = "<AccessControl><isSupportCaptureFace>true</isSupportCaptureFace></AccessControl>";
  const std::string caps_get = "GET /ISAPI/AccessControl/capabilities ";
  const std::string info_get = "GET /ISAPI/System/DeviceInfo ";
  const std::string card_caps_get = "GET /ISAPI/AccessControl/CardInfo/capabilities ";
  // Left open after the start tag, so each case appends its finger number and the closing tags.
  // The number goes out as it was given: "07" keeps its zero.
  const std::string capture_body = "<CaptureFingerPrintCond" + kXmlns + "><fingerNo>";
  const std::string capture = "POST /ISAPI/AccessControl/CaptureFingerPrint " + capture_body;
  const std::string face_capture = "POST /ISAPI/AccessControl/CaptureFaceData <CaptureFaceDataCond" + kXmlns +
                                   "><dataType>binary</dataType></CaptureFaceDataCond>";
  // The photo is three bytes long, and getface returns it as its length in eight hex digits
  // followed by the bytes in hex, 00000003 and FFD801. It has no zero byte, since a literal
  // converted to std::string would end there.
  const std::string jpeg_answer =
      "--MIME_boundary\r\nContent-Type: application/json\r\n\r\n{}\r\n--MIME_boundary\r\nContent-Type:image/jpeg\r\n"
      "Content-Length:3\r\n\r\n\xFF\xD8\x01\r\n--MIME_boundary--\r\n";
  // The first rows show that getdvsability puts maxCardNum before the first closing AccessControl
  // tag only. If the card request fails or its answer is not JSON, the capabilities come back
  // without it and the result is still ok. The byte C6 is CP1251 and returns as the two UTF-8
  // bytes D0 96. A refused first request ends the command, so the card request is not sent.
  const Case cases[] = {
      {"getdvsability", kCreds,
       {{.body = "<AccessControl><a/></AccessControl><AccessControl/>"},
        {.body = R"({"CardInfo":{"maxRecordNum":3000}})"}},
       {caps_get, card_caps_get},
       {"ok", "<AccessControl><a/><maxCardNum>3000</maxCardNum></AccessControl><AccessControl/>"}},
      {"getdvsability", kCreds,
       {{.body = "<AccessControl/><x>\xC6</x>"}, {.status = 404, .body = R"({"CardInfo":{"maxRecordNum":1}})"}},
       {caps_get, card_caps_get},
       {"ok", "<AccessControl/><x>\xD0\x96</x>"}},
      {"getdvsability", kCreds, {{.body = "<AccessControl></AccessControl>"}, {.body = "not json"}},
       {caps_get, card_caps_get}, {"ok", "<AccessControl></AccessControl>"}},
      {"getdvsability", kCreds, {{.status = 403, .body = "<forbidden/>"}}, {caps_get},
       {"lib_error_ISAPI: (code:403) <forbidden/>", ""}},
      {"restart", kCreds, {{}}, {"PUT /ISAPI/System/Reboot {}"}, {"ok", ""}},
      {"getdvsstatus", kCreds, {{.body = caps}, {.body = info}}, {caps_get, info_get},
       {"ok", "DS-K1T0120241\r\nDS-K1T341\r\nV1.0\r\nV3.2.30\r\n0"}},
      {"getdvsstatus", kCreds, {{.body = finger_caps}, {.body = info}}, {caps_get, info_get},
       {"ok", "DS-K1T0120241\r\nDS-K1T341\r\nV1.0\r\nV3.2.30\r\n1"}},
      {"getdvsstatus", kCreds, {{.body = face_caps}, {.body = info}}, {caps_get, info_get},
       {"ok", "DS-K1T0120241\r\nDS-K1T341\r\nV1.0\r\nV3.2.30\r\n2"}},
      {"getdvsstatus", kCreds, {{.status = 404, .body = caps}, {.body = "<DeviceInfo/>"}}, {caps_get, info_get},
       {"ok", "\r\n\r\n\r\n\r\n"}},
      {"getdvsstatus", kCreds, {{.body = caps}, {.status = 503, .body = "busy"}}, {caps_get, info_get},
       {"lib_error_ISAPI: (code:503) busy", ""}},
      {"clearuser", kCreds + "\r\n0", {{}}, {"PUT " + kDeleteUri + R"( {"UserInfoDetail":{"mode": "all"}})"},
       {"ok", ""}},
      {"clearuser", kCreds + "\r\n4\"2", {{}},
       {"PUT " + kDeleteUri + R"( {"UserInfoDetail":{"mode": "byEmployeeNo","EmployeeNoList":[{"employeeNo":"4\"2"}]}})"},
       {"ok", ""}},
      {"clearuser", kCreds + "\r\n42", {{.status = 400, .body = "{\"statusCode\":4}"}},
       {"PUT " + kDeleteUri + R"( {"UserInfoDetail":{"mode": "byEmployeeNo","EmployeeNoList":[{"employeeNo":"42"}]}})"},
       {"lib_error_ISAPI: (code:400) {\"statusCode\":4}", ""}},
      {"clearface", kCreds, {}, {}, {"ok", ""}},
      {"clearfinger", kCreds, {}, {}, {"ok", ""}},
      {"initlib", "", {}, {}, {"ok", ""}},
      {"getacscfg", kCreds, {}, {}, {"lib_error_ISAPI: (code:0) under construction", ""}},
      {"gettime", kCreds, {{.body = "<Time><localTime>2024-05-14T10:20:30+03:00</localTime></Time>"}},
       {"GET /ISAPI/System/time "}, {"ok", "14.05.2024 10:20:30"}},
      {"gettime", kCreds, {{.body = "<Time><timeMode>NTP</timeMode></Time>"}}, {"GET /ISAPI/System/time "},
       {"lib_error_ISAPI: (code:200) incorrect answer", ""}},
      {"gettime", kCreds, {{.body = "<Time><localTime>2024-13-14T10:20:30</localTime></Time>"}},
       {"GET /ISAPI/System/time "}, {"lib_error_ISAPI: (code:200) incorrect answer", ""}},
      {"gettime", kCreds, {{.body = "<Time><localTime>2024-05-14 10:20</localTime></Time>"}},
       {"GET /ISAPI/System/time "}, {"lib_error_ISAPI: (code:200) incorrect answer", ""}},
      {"getfinger", kCreds + "\r\n07", {{.body = "<FingerPrintCaptureResult><fingerData>AB\x01\xFF</fingerData>"}},
       {capture + "07</fingerNo></CaptureFingerPrintCond>"}, {"ok", "414201FF"}},
      {"getfinger", kCreds + "\r\n10", {{.body = "<fingerData></fingerData>"}},
       {capture + "10</fingerNo></CaptureFingerPrintCond>"},
       {"lib_error_ISAPI: get finger error (finger data is empty)", ""}},
      {"getfinger", kCreds + "\r\n1", {{.status = 500, .body = ""}}, {capture + "1</fingerNo></CaptureFingerPrintCond>"},
       {"lib_error_ISAPI: (code:500) ", ""}},
      {"getface", kCreds, {{.body = jpeg_answer}}, {face_capture}, {"ok", "00000003FFD801"}},
      {"getface", kCreds, {{.body = "image/jpeg but Content-Type: image/jpeg\r\nContent-Length:3\r\n\r\nabc-"}},
       {face_capture}, {"lib_error_ISAPI: get face error (face pic is empty)", ""}},
      {"getface", kCreds, {{.body = "<CaptureFaceData><captureProgress>0</captureProgress></CaptureFaceData>"}},
       {face_capture}, {"lib_error_ISAPI: get face error (face not found)", ""}},
      {"getface", kCreds, {{.body = "<CaptureFaceData><captureProgress>50</captureProgress></CaptureFaceData>"}},
       {face_capture}, {"lib_error_ISAPI: (code:200) incorrect answer", ""}},
  };
  // The order matters: answer() empties the record of the previous row, and sent() is read only
  // after the command has run.
  for (const Case& c : cases) {
    answer(c.replies);
    EXPECT_EQ(run(c.command, c.body), c.outcome) << c.command << " " << c.body;
    EXPECT_EQ(sent(), c.sent) << c.command << " " << c.body;
  }
}

// A number has to consist of digits alone and lie from 1 to 10. Signs, spaces, hex and exponent
// forms are refused even where a lenient parser would read a valid 7 or 10 from them, and
// 99999999999 does not fit in 32 bits. The accepted forms "07", "10" and "1" are covered by the
// command table.
TEST_F(IsapiWorkerTest, FingerNumbersOtherThan1To10AreRefusedBeforeAnyRequest) {
  for (const std::string n : {"0", "11", "x", "", "+7", " 7", "7 ", "0x7", "1e1", "-1", "99999999999"}) {
    EXPECT_EQ(run("getfinger", kCreds + "\r\n" + n), (Outcome{"lib_error_ISAPI: fingerNo incorrect", ""})) << n;
  }
  // Looks at the raw requests and not just the accepted ones, so even an attempt that failed
  // authentication would be noticed.
  EXPECT_TRUE(terminal.http.requests().empty());
}

TEST_F(IsapiWorkerTest, RequestFailuresCarryTheirCodes) {
  // Three failures that must stay distinguishable: a refused password keeps the 401 and the
  // terminal's text, a bare 401 from the plain fake becomes code 0 without text, and a port nobody
  // listens on becomes code 500 without text.
  testing::FakeIsapiTerminal other_password("admin", "other");
  EXPECT_EQ(run("restart", kCreds, other_password.port()),
            (Outcome{"lib_error_ISAPI: (code:401) <ResponseStatus>bad credentials</ResponseStatus>", ""}));
  fake.script({{.status = 401, .body = "who?"}});
  EXPECT_EQ(run("restart", kCreds, fake.port()), (Outcome{"lib_error_ISAPI: (code:0) ", ""}));
  const testing::ClosedPort closed;
  EXPECT_EQ(run("restart", kCreds, closed.port()), (Outcome{"lib_error_ISAPI: (code:500) ", ""}));
}

// The offset sent has the sign of a POSIX TZ string, positive to the west: IST-5:30 gives
// CST-5:30:00. The CST prefix is the same for each zone. Zones with summer time send their
// standard offset all year, so EST5EDT gives +5:00:00 in July too, while localTime follows the
// clock on the wall.
TEST_F(IsapiWorkerTest, SetTimeSendsTheLocalTimeAndTheStandardOffset) {
  struct Case {
    const char* tz;
    std::string zone;
  };
  const Case cases[] = {
      {"UTC0", "CST+0:00:00"},
      {"IST-5:30", "CST-5:30:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "CST+5:00:00"},
      {"MSK-3", "CST-3:00:00"},
      {"NPT-5:45", "CST-5:45:00"},
      {"NST3:30NDT,M3.2.0,M11.1.0", "CST+3:30:00"},
  };
  for (const Case& c : cases) {
    // Has to stay in scope to the end of the loop body, because the worker formats the local time
    // in this zone and mktime below must read it back in the same one.
    const testing::ScopedTz zone(c.tz);
    answer({{}});
    // The sent time has whole seconds, as these two readings have, so the comparisons at the end
    // include both bounds.
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(run("settime", kCreds), (Outcome{"ok", ""})) << c.tz;
    const std::time_t after = std::time(nullptr);
    const auto r = terminal.accepted();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method + " " + r[0].target, "PUT /ISAPI/System/time");
    EXPECT_EQ(r[0].header("content-type"), "application/xml");
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><Time)" + kXmlns +
                             "><timeMode>manual</timeMode><localTime>";
    const std::string tail = "</localTime><timeZone>" + c.zone + "</timeZone></Time>";
    // The 19 is the length of a time such as 2024-05-14T10:20:30. This is an ASSERT because the
    // substr calls below would throw on a body shorter than the expected head.
    ASSERT_EQ(r[0].body.size(), head.size() + 19 + tail.size()) << r[0].body;
    EXPECT_EQ(r[0].body.substr(0, head.size()), head);
    EXPECT_EQ(r[0].body.substr(head.size() + 19), tail) << c.tz;
    // The local time of the zone, between the clock before and after.
    std::tm sent{};
    ASSERT_NE(strptime(r[0].body.substr(head.size(), 19).c_str(), "%Y-%m-%dT%H:%M:%S", &sent), nullptr);
    // Leaves it to mktime to decide whether summer time applies. With the zero set by the
    // initialisation, a summer time in EST5EDT would be read as standard time and come out one
    // hour late.
    sent.tm_isdst = -1;
    const std::time_t at = std::mktime(&sent);
    EXPECT_GE(at, before) << c.tz;
    EXPECT_LE(at, after) << c.tz;
  }
}

TEST_F(IsapiWorkerTest, AddCardReadsTheNameAndSendsPersonThenCard) {
  {
    // Person 43 has an empty first name and must be sent as "Ng" with no trailing space; person 42
    // shows the order, last name first, and a name in UTF-8. The inner block closes the connection
    // before the worker reads the rows.
    Attachment cbase = installation().main();
    cbase.autocommit("INSERT INTO fb_usr (id,lname,fname) VALUES (42,'Иванов','Пётр')");
    cbase.autocommit("INSERT INTO fb_usr (id,lname,fname) VALUES (43,'Ng','')");
  }
  struct Case {
    std::string body;
    std::vector<FakeReply> replies;
    std::vector<std::string> sent;
    Outcome outcome;
  };
  // Covers the three card forms, padded, "0" and longer than ten digits, then a refusal at each of
  // the two requests. An unknown person ends before any request, and a user id that is not a
  // number ends with the database error text.
  const Case cases[] = {
      {kCreds + "\r\n123\r\n42", {{}, {}},
       {"POST " + kUserInfoUri + " " + user_info("42", "Иванов Пётр"),
        "PUT " + kCardInfoUri + " " + card_info("42", "0000000123")},
       {"ok", ""}},
      {kCreds + "\r\n0\r\n43", {{}, {}},
       {"POST " + kUserInfoUri + " " + user_info("43", "Ng"), "PUT " + kCardInfoUri + " " + card_info("43", "0")},
       {"ok", ""}},
      {kCreds + "\r\n12345678901\r\n43", {{}, {}},
       {"POST " + kUserInfoUri + " " + user_info("43", "Ng"),
        "PUT " + kCardInfoUri + " " + card_info("43", "12345678901")},
       {"ok", ""}},
      // A refused person: the card is not written.
      {kCreds + "\r\n123\r\n42", {{.status = 400, .body = "employeeNoAlreadyExist"}},
       {"POST " + kUserInfoUri + " " + user_info("42", "Иванов Пётр")},
       {"lib_error_ISAPI: (code:400) employeeNoAlreadyExist", ""}},
      {kCreds + "\r\n123\r\n42", {{}, {.status = 400, .body = "cardNoAlreadyExist"}},
       {"POST " + kUserInfoUri + " " + user_info("42", "Иванов Пётр"),
        "PUT " + kCardInfoUri + " " + card_info("42", "0000000123")},
       {"lib_error_ISAPI: (code:400) cardNoAlreadyExist", ""}},
      {kCreds + "\r\n123\r\n44", {}, {}, {"lib_error_ISAPI: user not found", ""}},
      {kCreds + "\r\n123\r\nnot a number", {}, {}, {"lib_error_ISAPI: database connection error)", ""}},
  };
  for (const Case& c : cases) {
    answer(c.replies);
    EXPECT_EQ(run("addcard", c.body), c.outcome) << c.body;
    EXPECT_EQ(sent(), c.sent) << c.body;
    for (const RecordedRequest& r : terminal.accepted()) EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST_F(IsapiWorkerTest, ClearCardDeletesTheKeysOwner) {
  {
    Attachment cbase = installation().main();
    // Key 5001 belongs to user 100, and that owner, not the key number, is what the delete request
    // has to name. Key 5002 is not added, so its lookup finds nobody and nothing is sent.
    testing::add_key(cbase, 5001, 100, 7);
  }
  answer({{}});
  EXPECT_EQ(run("clearcard", kCreds + "\r\n5001"), (Outcome{"ok", ""}));
  EXPECT_EQ(sent(), std::vector<std::string>{"PUT " + kDeleteUri +
                                             R"( {"UserInfoDetail":{"mode": "byEmployeeNo","EmployeeNoList":[{"employeeNo":"100"}]}})"});
  answer({});
  EXPECT_EQ(run("clearcard", kCreds + "\r\n5002"), (Outcome{"lib_error_ISAPI: user not found", ""}));
  EXPECT_TRUE(sent().empty());

  // "0" deletes everybody without asking the database.
  fields.databases = testing::no_databases();
  answer({{}});
  EXPECT_EQ(run("clearcard", kCreds + "\r\n0"), (Outcome{"ok", ""}));
  EXPECT_EQ(sent(), std::vector<std::string>{"PUT " + kDeleteUri + R"( {"UserInfoDetail":{"mode": "all"}})"});
  // With no database available, each command that needs one ends with the same error text before
  // the terminal is asked. A clearcard with a real key number is among them, unlike the "0" above.
  answer({});
  EXPECT_EQ(run("clearcard", kCreds + "\r\n5001"), (Outcome{"lib_error_ISAPI: database connection error)", ""}));
  EXPECT_EQ(run("addface", kCreds + "\r\n\r\n7"), (Outcome{"lib_error_ISAPI: database connection error)", ""}));
  EXPECT_EQ(run("addfinger", kCreds + "\r\n\r\n7"), (Outcome{"lib_error_ISAPI: database connection error)", ""}));
  EXPECT_EQ(run("fullsync", kCreds + "\r\nAABBCCDDEEFF"),
            (Outcome{"lib_error_ISAPI: database connection error)", ""}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(IsapiWorkerTest, AddFaceUploadsTheActivePhoto) {
  const std::string photo = testing::make_jpeg(8, 8);
  {
    Attachment gbase = installation().second();
    // User 7 has an active photo, user 8 only an inactive one and user 9 an active row without
    // bytes. User 10 has no row and gets the same answer as user 8.
    testing::add_face(gbase, "HIKVISION_FACES", 7, photo);
    testing::add_face(gbase, "HIKVISION_FACES", 8, "old", /*act=*/0);
    testing::add_face(gbase, "HIKVISION_FACES", 9, "");
  }
  answer({});
  EXPECT_EQ(run("addface", kCreds), (Outcome{"lib_error_ISAPI: unknown face UID", ""}));
  EXPECT_EQ(run("addface", kCreds + "\r\n\r\n8"), (Outcome{"lib_error_ISAPI: face not found", ""}));
  EXPECT_EQ(run("addface", kCreds + "\r\n\r\n10"), (Outcome{"lib_error_ISAPI: face not found", ""}));
  EXPECT_TRUE(terminal.http.requests().empty());

  // An empty photo is still uploaded by addface and reported as ok, while the full synchronisation
  // counts such a photo as failed and does not send it.
  for (const auto& [uid, bytes] : {std::pair<std::string, std::string>{"7", photo}, {"9", ""}}) {
    answer({{.body = R"({"statusCode":1})"}});
    EXPECT_EQ(run("addface", kCreds + "\r\n\r\n" + uid), (Outcome{"ok", ""})) << uid;
    const auto r = terminal.accepted();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method + " " + r[0].target, "POST " + kFaceUri);
    EXPECT_EQ(face_parts(r[0]), std::make_pair(face_record(uid), bytes)) << uid;
  }
  answer({{.status = 400, .body = "faceLibraryFull"}});
  EXPECT_EQ(run("addface", kCreds + "\r\n\r\n7"), (Outcome{"lib_error_ISAPI: (code:400) faceLibraryFull", ""}));
}

TEST_F(IsapiWorkerTest, AddFingerUploadsEachNumberOnce) {
  {
    Attachment gbase = installation().second();
    // Writes rows straight to the table, so that a case can have duplicate numbers, numbers above
    // 10 and inactive templates.
    const auto finger = [&gbase](int user, const std::string& data, int number, int act = 1) {
      gbase.autocommit("INSERT INTO HIKVISION_FINGERS (userid,finger,fingernum,act) VALUES (:u,:f,:n,:a)",
                       {{"u", user}, {"f", Blob{data}}, {"n", number}, {"a", act}});
    };
    // Inserted with 5 before 2, so the expected order 2, 5 shows that uploads go by finger number.
    // The byte C6 in the template is CP1251 and goes out as the UTF-8 letter Ж.
    finger(1, "T5", 5);
    finger(1, "T2\xC6", 2);
    finger(1, "old", 3, /*act=*/0);
    finger(2, "T1", 1);
    finger(2, "T1-again", 1);
    finger(3, "T4", 4);
    finger(3, "T11", 11);
    finger(4, "T6", 6);
    finger(4, "T7", 7);
  }
  answer({});
  EXPECT_EQ(run("addfinger", kCreds), (Outcome{"lib_error_ISAPI: unknown fingers UID", ""}));
  EXPECT_EQ(run("addfinger", kCreds + "\r\n\r\n9"), (Outcome{"lib_error_ISAPI: fingers not found", ""}));
  EXPECT_TRUE(terminal.http.requests().empty());

  struct Case {
    std::string uid;
    std::vector<FakeReply> replies;
    std::vector<std::string> sent;
    Outcome outcome;
  };
  // User 2 has two templates for finger 1: only the later one is sent, and the command reports an
  // error although the terminal accepted it. User 3 gets the same error because finger 11 is left
  // out. A refusal by the terminal, as for user 4, names the finger and carries the code and text.
  const Case cases[] = {
      {"1", {{}, {}}, {"POST " + kFingerUri + " " + finger_record("1", 2, "T2Ж"), "POST " + kFingerUri + " " +
                                                                                     finger_record("1", 5, "T5")},
       {"ok", ""}},
      {"2", {{}}, {"POST " + kFingerUri + " " + finger_record("2", 1, "T1-again")},
       {"lib_error_ISAPI: upload finger error", ""}},
      {"3", {{}}, {"POST " + kFingerUri + " " + finger_record("3", 4, "T4")}, {"lib_error_ISAPI: upload finger error", ""}},
      {"4", {{}, {.status = 400, .body = "bad template"}},
       {"POST " + kFingerUri + " " + finger_record("4", 6, "T6"), "POST " + kFingerUri + " " + finger_record("4", 7, "T7")},
       {"lib_error_ISAPI: upload finger #7 (code:400) bad template", ""}},
  };
  for (const Case& c : cases) {
    answer(c.replies);
    EXPECT_EQ(run("addfinger", kCreds + "\r\n\r\n" + c.uid), c.outcome) << c.uid;
    EXPECT_EQ(sent(), c.sent) << c.uid;
  }
  // The log shows each record without its template.
  std::ifstream log(dir.path() / "HikvisionISAPI.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find(finger_record("1", 2, "")), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("T2"), std::string::npos) << text.str();
}

// The persons of admit_sync_persons with names, faces and fingerprints:
// 100 (three keys) an active face and templates 1 and 12; 200 refused by
// the terminal (its card), with a face and a template; 300 an active face
// with an empty photo and one template; 400 neither face nor template; 500
// and 600 (not listed) a face each.
class IsapiFullSyncTest : public IsapiWorkerTest {
 protected:
  // Only 100 and 300 are given names here; 200 and 400 are expected to be sent with an empty name
  // and not skipped.
  void SetUp() override {
    Attachment cbase = installation().main();
    testing::admit_sync_persons(cbase);
    cbase.autocommit("INSERT INTO fb_usr (id,lname,fname) VALUES (100,'Adams','Ann')");
    cbase.autocommit("INSERT INTO fb_usr (id,lname,fname) VALUES (300,'Cole','')");
    Attachment gbase = installation().second();
    testing::add_face(gbase, "HIKVISION_FACES", 100, "face-100");
    testing::add_face(gbase, "HIKVISION_FACES", 200, "face-200");
    testing::add_face(gbase, "HIKVISION_FACES", 300, "");
    testing::add_face(gbase, "HIKVISION_FACES", 500, "face-500");
    const auto finger = [&gbase](int user, const std::string& data, int number) {
      gbase.autocommit("INSERT INTO HIKVISION_FINGERS (userid,finger,fingernum,act) VALUES (:u,:f,:n,1)",
                       {{"u", user}, {"f", Blob{data}}, {"n", number}});
    };
    finger(100, "TPL-100-1", 1);
    finger(100, "TPL-100-12", 12);
    finger(200, "TPL-200", 1);
    finger(300, "TPL-300", 2);
  }

  // Refuses the card of person 200 and the template of finger 12; `stop_at`
  // requests the task's stop when its request comes.
  void refuse_some(std::string stop_at = {}) {
    // Requests that the handler below does not answer get this default reply, which the worker
    // takes as success.
    terminal.http.set_default({});
    // The handler runs after this function has returned, so stop_at is captured by value. The
    // quotes around 200 and the comma after 12 keep longer numbers with the same digits from
    // matching.
    terminal.then([this, stop_at](const RecordedRequest& r) -> std::optional<FakeReply> {
      // The stop is requested before the reply goes out, so the worker is still busy with that
      // item when it comes. Later requests to the same target ask again, which has no effect.
      if (!stop_at.empty() && r.target == stop_at) stop.request_stop();
      if (r.target == kCardInfoUri && r.body.find("\"employeeNo\":\"200\"") != std::string::npos) {
        return FakeReply{.status = 400, .body = "cardNoAlreadyExist"};
      }
      if (r.target == kFingerUri && r.body.find("\"fingerPrintID\":12,") != std::string::npos) {
        return FakeReply{.status = 400, .body = "bad template"};
      }
      return std::nullopt;
    });
  }

  // The accepted requests: method, target, and body, or the face record and
  // photo of a face upload.
  std::vector<std::string> uploads() const {
    std::vector<std::string> seen;
    for (const RecordedRequest& q : terminal.accepted()) {
      std::string what = q.method + " " + q.target;
      // A multipart body contains a boundary that the expected strings cannot know, so a face
      // upload is reduced to its record and photo.
      if (q.target == kFaceUri) {
        const auto [record, photo] = face_parts(q);
        what += " " + record + " " + photo;
      } else {
        what += " " + q.body;
      }
      seen.push_back(what);
    }
    return seen;
  }

  // The progress seen at the terminal's requests, each change once.
  std::vector<Outcome> changes() const {
    std::vector<Outcome> out;
    for (const Outcome& o : progress()) {
      // Only neighbouring repeats are dropped; a value that came back after a different one would
      // be listed again and fail the comparison.
      if (out.empty() || !(out.back() == o)) out.push_back(o);
    }
    return out;
  }

  // The order is part of the expectation: a person and then the card, one person after another.
  // Person 200 stays in the list because the refused card request was still made. The list is
  // built with the fixture, before SetUp() runs.
  const std::vector<std::string> persons_ = {
      "POST " + kUserInfoUri + " " + user_info("100", "Adams Ann"),
      "PUT " + kCardInfoUri + " " + card_info("100", "0000005001"),
      "POST " + kUserInfoUri + " " + user_info("200", ""),
      "PUT " + kCardInfoUri + " " + card_info("200", "0000006001"),
      "POST " + kUserInfoUri + " " + user_info("300", "Cole"),
      "PUT " + kCardInfoUri + " " + card_info("300", "0000007001"),
      "POST " + kUserInfoUri + " " + user_info("400", ""),
      "PUT " + kCardInfoUri + " " + card_info("400", "0000008001"),
  };
  const std::string face100_ = "POST " + kFaceUri + " " + face_record("100") + " face-100";
  // Nothing of user 200 appears, as a person whose card was refused gets neither face nor
  // templates. Finger 12 is sent here and left to the terminal to refuse, whereas addfinger does
  // not send number 11.
  const std::vector<std::string> fingers_ = {
      "POST " + kFingerUri + " " + finger_record("100", 1, "TPL-100-1"),
      "POST " + kFingerUri + " " + finger_record("100", 12, "TPL-100-12"),
      "POST " + kFingerUri + " " + finger_record("300", 2, "TPL-300"),
  };
};

TEST_F(IsapiFullSyncTest, LoadsPersonsFacesAndFingerprintsWithTheirProgress) {
  refuse_some();
  // Progress has to be sampled at the Digest terminal's server, the one this worker talks to.
  watch_progress(&terminal.http);
  // Persons 4, loaded 3, failed 1 (200's card); faces 2, sent 1, failed 1
  // (300's is empty); templates 3, sent 2, refused 1 (finger 12).
  EXPECT_EQ(run("fullsync", kCreds + "\r\nAABBCCDDEEFF"), (Outcome{"ok", "000400030001000200010001000300020001"}));
  std::vector<std::string> expected = persons_;
  expected.push_back(face100_);
  expected.insert(expected.end(), fingers_.begin(), fingers_.end());
  EXPECT_EQ(uploads(), expected);
  // Each stage adds three four-digit counters: total, loaded, failed. A sample is taken when a
  // request arrives, so it shows the state before that item is finished: 000400010001 is seen once
  // 200 has failed and 300 begins. The face and finger stages show zeros at their first request,
  // and the final 000300020001 is visible only in the result, as no request follows it.
  const std::vector<Outcome> progress = {
      {"process", "000400000000"},
      {"process", "000400010000"},
      {"process", "000400010001"},
      {"process", "000400020001"},
      {"process", "000400030001000000000000"},
      {"process", "000400030001000200010001000000000000"},
      {"process", "000400030001000200010001000300010000"},
      {"process", "000400030001000200010001000300010001"},
  };
  EXPECT_EQ(changes(), progress);
}

// A controller without keys ends with nine zero counters and sends nothing. One with a person but
// no biometrics still gives all 36 digits, with zeros for faces and templates.
TEST_F(IsapiFullSyncTest, ControllersWithoutKeysOrBiometrics) {
  refuse_some();
  EXPECT_EQ(run("fullsync", kCreds + "\r\nFFFFFFFFFFFF"), (Outcome{"ok", std::string(36, '0')}));
  EXPECT_TRUE(terminal.http.requests().empty());
  // User 600 of controller 001122334455 has neither face nor template.
  EXPECT_EQ(run("fullsync", kCreds + "\r\n001122334455"), (Outcome{"ok", "000100010000" + std::string(24, '0')}));
  EXPECT_EQ(uploads(), (std::vector<std::string>{"POST " + kUserInfoUri + " " + user_info("600", ""),
                                                 "PUT " + kCardInfoUri + " " + card_info("600", "0000009101")}));
}

TEST_F(IsapiFullSyncTest, AStopEndsEveryStageAfterItsCurrentItem) {
  struct Case {
    std::string stop_at;
    size_t uploads;
    Outcome outcome;
  };
  // The counts are positions in the full list of uploads: 2 is the first person with the card, 9
  // is the eight person and card requests plus one face, 10 adds the first template. A stop
  // therefore also keeps the following stages from starting.
  const Case cases[] = {
      // Asked during the first person: its card is still sent.
      {kCardInfoUri, 2, {"lib_error_ISAPI: server terminated", ""}},
      {kFaceUri, 9, {"lib_error_ISAPI: server terminated", ""}},
      {kFingerUri, 10, {"lib_error_ISAPI: server terminated", ""}},
  };
  for (const Case& c : cases) {
    // A stop source cannot be reset once a stop was requested, so each case needs a new one;
    // otherwise the second run would start already stopped.
    stop = std::stop_source();
    terminal.http.clear();
    refuse_some(c.stop_at);
    EXPECT_EQ(run("fullsync", kCreds + "\r\nAABBCCDDEEFF"), c.outcome) << c.stop_at;
    std::vector<std::string> all = persons_;
    all.push_back(face100_);
    all.insert(all.end(), fingers_.begin(), fingers_.end());
    // Cuts the complete list of twelve requests down to those made before the stop took effect.
    all.resize(c.uploads);
    EXPECT_EQ(uploads(), all) << c.stop_at;
  }
}

}  // namespace
}  // namespace orvalis
