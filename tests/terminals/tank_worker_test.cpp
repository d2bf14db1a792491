// The Tank worker against a fake terminal on loopback: the documents byte for
// byte, the result of every answer case, the photos and the full
// synchronisation from a real installation.
#include "terminals/tank_worker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base64_encode.h"
#include "terminal_worker_fixture.h"
#include "terminals/tank_documents.h"

namespace orvalis {
namespace {

using testing::FakeReply;
using testing::Outcome;
using testing::RecordedRequest;

// Login and password joined by a colon, as Basic authentication encodes them; they have to match
// the default command body of TankWorkerTest::run().
const std::string kAuth = "Basic " + testing::b64("adm:pw");
const std::string kDecl = R"(<?xml version="1.0" encoding="utf-8"?>)";
// The add document puts this xmlns before the version attribute and the delete documents put it
// after. Bodies are compared byte for byte, so the two forms cannot be merged into one constant.
const std::string kNs = "http://www.tank-terminal.invalid/ver10";
const std::string kDeleteTypes =
    "<types><deleteType><enum>byPersonID</enum><enum>byListType</enum><enum>byName</enum>"
    "<enum>byIdentifyNumber</enum></deleteType><listType><enum>strangerList</enum><enum>whiteList</enum>"
    "<enum>blackList</enum></listType></types>";
// Status 0 means the person was added. Any other number makes adduser fail with that number as its
// text.
const std::string kAdded = R"(<ResponseStatus><status type="int32">0</status></ResponseStatus>)";

// Builds the expected document from the photo itself: the size element holds the length of the
// JPEG before Base64, not of the encoded text. The space before the picture's CDATA and the
// spelling of the enum values are part of the expected bytes. Name and number are not split at
// "]]>", so they must not contain it.
std::string add_document(const std::string& name, const std::string& number, const std::string& jpeg, unsigned w,
                         unsigned h) {
  return kDecl + R"(<config xmlns=")" + kNs + R"(" version="1.0">)" +
         "<types><listType><enum>strangerList</enum><enum>whiteList</enum><enum>blackList</enum></listType>"
         "<sexType><enum>male</enum><enum>female</enum></sexType><formatType><enum>jpg</enum></formatType>"
         "<accessType><enum>FaceMatch</enum><enum>Password</enum><enum>SwipingCard</enum>"
         "<enum>MatchAndPass</enum><enum>MatchAndCard</enum><enum>MatchorCard</enum><enum>AllType</enum>"
         "<enum>DenideType</enum></accessType></types>"
         R"(<personInfo><listType type="listType">whiteList</listType><name type="string" maxLen="127">)"
         "<![CDATA[" + name + "]]></name>" +
         R"(<sex type="sexType">male</sex><age type="uint32">0</age>)"
         R"(<identifyNumber type="string" maxLen="127"><![CDATA[)" + number + "]]></identifyNumber>" +
         R"(<telephone type="string" maxLen="63"><![CDATA[]]></telephone>)"
         R"(<comment type="string" maxLen="63"><![CDATA[]]></comment>)"
         R"(<password type="string" maxLen="31"><![CDATA[]]></password>)"
         R"(<accessType type="accessType">AllType</accessType></personInfo>)"
         R"(<faceImgs type="list" maxCount="5" count="1"><item>)"
         R"(<pictureData type="string" maxLen="95576"> <![CDATA[)" + testing::b64(jpeg) + "]]></pictureData>" +
         R"(<pictureNum type="uint32">1</pictureNum><width type="uint32">)" + std::to_string(w) + "</width>" +
         R"(<height type="uint32">)" + std::to_string(h) + "</height>" +
         R"(<format type="formatType">jpg</format><size type="uint32">)" + std::to_string(jpeg.size()) +
         "</size></item></faceImgs></config>";
}

TEST(TankDocumentsTest, ElementTextOfAnAnswer) {
  struct Case {
    std::string answer;
    std::string text;
  };
  // The start tag is searched for literally, attribute included, so the same element with
  // type="int" is not found.
  const std::string s = R"(<sn type="string">)";
  // Spaces are trimmed both around a CDATA section and inside it, so "[ SN 2 ]" gives "SN 2". A
  // section without its end is returned as plain text, and an end tag that comes before the start
  // tag gives an empty result.
  const Case cases[] = {
      {R"(<a><sn type="string">SN-1</sn></a>)", "SN-1"},
      {R"(<sn type="string">  <![CDATA[ SN 2 ]]>  </sn>)", "SN 2"},
      {R"(<sn type="string"> plain  </sn>)", "plain"},
      {R"(<sn type="int">x</sn>)", ""},                          // another start tag
      {R"(<sn type="string">no end)", ""},                        // no end tag
      {R"(</sn><sn type="string">late</sn>)", ""},               // the first end tag comes before
      {R"(<sn type="string"><![CDATA[open only</sn>)", "<![CDATA[open only"},
  };
  for (const Case& c : cases) EXPECT_EQ(tank_element_text(c.answer, s, "</sn>"), c.text) << c.answer;
}

TEST(TankDocumentsTest, CdataKeepsAnyTextInside) {
  EXPECT_EQ(cdata(""), "<![CDATA[]]>");
  EXPECT_EQ(cdata("Иванов"), "<![CDATA[Иванов]]>");
  // A section cannot contain "]]>", so it is split after the two brackets: the first section ends
  // with "a]]" and the next begins with ">". A reader that joins the sections gets the original
  // text back. Two such sequences give three sections, as in the next check.
  EXPECT_EQ(cdata("a]]><x/>b"), "<![CDATA[a]]]]><![CDATA[><x/>b]]>");
  EXPECT_EQ(cdata("]]>]]>"), "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>");
}

TEST(TankDocumentsTest, JpegSizeAndCorruptFiles) {
  // Width and height differ, so swapping them would be noticed.
  const std::string jpeg = testing::make_jpeg(33, 17);
  const auto size = jpeg_size(jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 33u);
  EXPECT_EQ(size->height, 17u);
  // An empty string, plain text, a real JPEG cut after 20 bytes and a four-byte one without an
  // image. Each must give no size and a message, with the failure returned and not ending the
  // process.
  for (const std::string& bad : {std::string(), std::string("not a jpeg at all"), jpeg.substr(0, 20),
                                std::string("\xFF\xD8\xFF\xD9", 4)}) {
    std::string error;
    EXPECT_FALSE(jpeg_size(bad, &error)) << bad.size();
    EXPECT_FALSE(error.empty()) << bad.size();
  }
}

class TankWorkerTest : public testing::TerminalWorkerTest {
 protected:
  TankWorker worker;
  // Leaving out the port sends the command to the fake terminal of the base fixture; a test passes
  // a port only to reach a closed one.
  Outcome run(const std::string& command, const std::string& body = "adm\r\npw", const std::string& ip = "127.0.0.1",
              uint16_t port = 0) {
    return TerminalWorkerTest::run(worker, command, body, ip, port);
  }
  std::string tank_log() const {
    // Returns the whole log, or an empty string if the worker has not written one.
    std::ifstream in(dir.path() / "Tank.log", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

TEST_F(TankWorkerTest, EachCommandSendsItsRequestAndGivesItsResult) {
  struct Case {
    std::string command;
    std::string body;
    std::string reply;
    std::string method;
    std::string target;
    std::string document;
    Outcome outcome;
  };
  // The serial number has spaces inside its CDATA, which must be gone from the result.
  const std::string info =
      R"(<DeviceInfo><sn type="string"><![CDATA[ TK-0042 ]]></sn><model type="string">FR-7</model>)"
      R"(<softwareVersion type="string">2.1</softwareVersion><hardwareVersion type="string">B</hardwareVersion>)"
      "</DeviceInfo>";
  // The commands judge the answer differently. Restart and clearall accept any successful HTTP
  // answer, getdvsstatus fails when none of its elements is found but leaves single missing ones
  // empty, and clearuser needs status="success" and otherwise returns the answer as the error
  // text. The two delete documents also differ in one attribute, deleteType against queryType,
  // which the comparison covers.
  const Case cases[] = {
      {"getdvsability", "adm\r\npw", "<anything/>", "GET", "/GetDeviceInfo", "", {"ok", "<anything/>"}},
      {"getdvsstatus", "adm\r\npw", info, "GET", "/GetDeviceInfo", "", {"ok", "TK-0042\r\nFR-7\r\n2.1\r\nB\r\n2"}},
      {"getdvsstatus", "adm\r\npw", R"(<sn type="string">S</sn>)", "GET", "/GetDeviceInfo", "",
       {"ok", "S\r\n\r\n\r\n\r\n2"}},
      {"getdvsstatus", "adm\r\npw", "<DeviceInfo/>", "GET", "/GetDeviceInfo", "",
       {"tank_error: incorrect answer", ""}},
      {"gettime", "adm\r\npw", R"(<currentTime type="string">2026-01-02T03:04:05</currentTime>)", "GET",
       "/GetDateAndTime", "", {"ok", "2026-01-02T03:04:05"}},
      {"gettime", "adm\r\npw", "<time/>", "GET", "/GetDateAndTime", "", {"tank_error: incorrect answer", ""}},
      {"restart", "adm\r\npw", "whatever", "GET", "/Reboot", "", {"ok", ""}},
      {"clearall", "adm\r\npw", "whatever", "POST", "/DeleteTargetFace",
       kDecl + R"(<config version="1.0" xmlns=")" + kNs + R"(">)" + kDeleteTypes +
           R"(<deleteAction><deleteType type="deleteType">byListType</deleteType>)"
           R"(<listType type="listType">whiteList</listType></deleteAction></config>)",
       {"ok", ""}},
      {"clearuser", "adm\r\npw\r\n1]]><x/>", R"(<r status="success"/>)", "POST", "/DeleteTargetFace",
       kDecl + R"(<config version="1.0" xmlns=")" + kNs + R"(">)" + kDeleteTypes +
           R"(<deleteAction><deleteType type="queryType">byName</deleteType>)"
           R"(<name type="string"><![CDATA[1]]]]><![CDATA[><x/>]]></name></deleteAction></config>)",
       {"ok", ""}},
      // The answer's bytes are CP1251 text; the name goes out in UTF-8.
      {"clearuser", "adm\r\npw\r\nИванов", "<r status=\"failed\">\xED\xE5\xF2</r>", "POST", "/DeleteTargetFace",
       kDecl + R"(<config version="1.0" xmlns=")" + kNs + R"(">)" + kDeleteTypes +
           R"(<deleteAction><deleteType type="queryType">byName</deleteType>)"
           R"(<name type="string"><![CDATA[Иванов]]></name></deleteAction></config>)",
       {R"(tank_error: <r status="failed">нет</r>)", ""}},
  };
  for (const Case& c : cases) {
    fake.clear();
    fake.script({{.body = c.reply}});
    EXPECT_EQ(run(c.command, c.body), c.outcome) << c.command << " " << c.reply;
    const std::vector<RecordedRequest> requests = fake.requests();
    // Exactly one request: the credentials go with the first one, without waiting for a challenge.
    // It is an ASSERT because requests[0] is read below.
    ASSERT_EQ(requests.size(), 1u) << c.command;
    EXPECT_EQ(requests[0].method, c.method) << c.command;
    EXPECT_EQ(requests[0].target, c.target) << c.command;
    EXPECT_EQ(requests[0].body, c.document) << c.command;
    EXPECT_EQ(requests[0].header("authorization"), kAuth) << c.command;
    EXPECT_EQ(requests[0].header("content-type"), "application/xml") << c.command;
  }
}

TEST_F(TankWorkerTest, AnswerWithoutSuccessIsTheConnectionErrorText) {
  const testing::ClosedPort closed;
  for (const std::string command : {"getdvsability", "getdvsstatus", "gettime", "restart", "clearall"}) {
    // The first two runs use up these replies in order, the 401 and then the missing answer, which
    // is reported as code 500. The third run goes to the closed port, so nothing is left over for
    // the next command.
    fake.script({{.status = 401, .body = "denied"}, {.no_answer = true}});
    EXPECT_EQ(run(command), (Outcome{"tank_error: connection not established (code:401)", ""})) << command;
    EXPECT_EQ(run(command), (Outcome{"tank_error: connection not established (code:500)", ""})) << command;
    EXPECT_EQ(run(command, "adm\r\npw", "127.0.0.1", closed.port()),
              (Outcome{"tank_error: connection not established (code:500)", ""}))
        << command;
  }
}

TEST_F(TankWorkerTest, AddressThatIsNotDottedIpv4IsNeverAsked) {
  // Only four plain decimal parts count as an address. "127.1" is refused although some resolvers
  // read it as loopback, and so are a port, a path or a leading space, which would otherwise end
  // up in the request's URL.
  for (const std::string ip : {"localhost", "127.0.0.1/x", "127.0.0.1:80", "127.1", " 127.0.0.1", ""}) {
    EXPECT_EQ(run("getdvsstatus", "adm\r\npw", ip), (Outcome{"tank_error: connection not established (code:500)", ""}))
        << ip;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TankWorkerTest, CommandsWithoutAnOperationComplete) {
  // Names that other workers know, such as addcard, get the same answer here as a made-up one, and
  // the terminal is not asked.
  for (const std::string command : {"settime", "addcard", "addface", "nonsense"}) {
    EXPECT_EQ(run(command), (Outcome{"tank_error: do not support", ""})) << command;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TankWorkerTest, AddUserSendsThePhotoAndReadsTheStatus) {
  const std::string jpeg = testing::make_jpeg(40, 30);
  {
    Attachment gbase = installation().second();
    // User 10 has a usable photo, 11 an active row that is not a JPEG and 12 a good but inactive
    // one. User 13 has no row.
    testing::add_face(gbase, "TANK_FACES", 10, jpeg);
    testing::add_face(gbase, "TANK_FACES", 11, "corrupt: not a JPEG file");
    testing::add_face(gbase, "TANK_FACES", 12, jpeg, /*act=*/0);
  }
  fields.debuglog = true;
  struct Case {
    std::string user;
    std::vector<FakeReply> replies;
    Outcome outcome;
    size_t requests;
  };
  // The status is trimmed, so " 4 " is reported as 4, and an answer without a status element
  // leaves the text after the colon empty. The three users without a usable photo get the same
  // result and cause no request.
  const Case cases[] = {
      {"10", {{.body = kAdded}}, {"ok", ""}, 1},
      {"10", {{.body = R"(<status type="int32"> 4 </status>)"}}, {"tank_error: 4", ""}, 1},
      {"10", {{.body = "<nothing/>"}}, {"tank_error: ", ""}, 1},
      {"10", {{.status = 403}}, {"tank_error: connection not established (code:403)", ""}, 1},
      {"11", {}, {"tank_error: photo not found", ""}, 0},
      {"12", {}, {"tank_error: photo not found", ""}, 0},
      {"13", {}, {"tank_error: photo not found", ""}, 0},
  };
  for (const Case& c : cases) {
    fake.clear();
    fake.script(c.replies);
    EXPECT_EQ(run("adduser", "adm\r\npw\r\n" + c.user + "\r\n77"), c.outcome) << c.user;
    const std::vector<RecordedRequest> r = fake.requests();
    ASSERT_EQ(r.size(), c.requests) << c.user;
    // Without a request there is no r[0] to look at.
    if (c.requests == 0) continue;
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].target, "/AddTargetFace");
    EXPECT_EQ(r[0].body, add_document(c.user, "77", jpeg, 40, 30));
  }
  const std::string log = tank_log();
  // User 11 leaves two lines, the decoder's reason and then "photo not found", while the command's
  // result carries only the second. The lines are matched exactly as the worker writes them.
  for (const std::string line : {"ADDUSER Usr=10 Key=77", "ADDUSER Usr=10 SUCCSESS", "ADDUSER Usr=10 FAILED code:4",
                                 "ADDUSER Usr=11 error:Not a JPEG file", "ADDUSER Usr=11 error: photo not found"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(TankWorkerTest, DatabaseFailureIsTheConnectionErrorText) {
  // Both commands have to read the database before they can send anything, so the terminal must
  // see no request.
  fields.databases = testing::no_databases();
  EXPECT_EQ(run("adduser", "adm\r\npw\r\n10\r\n77"), (Outcome{"tank_error: database connection error)", ""}));
  EXPECT_EQ(run("fullsync", "adm\r\npw\r\nAABBCCDDEEFF"), (Outcome{"tank_error: database connection error)", ""}));
  EXPECT_TRUE(fake.requests().empty());
}

// The persons of admit_sync_persons, with photos: user 100 a photo; 200 a
// photo the terminal refuses; 300 one libjpeg cannot read (failed, not
// sent); 400 none (not counted); 500 a photo (left out with their visitor key).
class TankFullSyncTest : public TankWorkerTest {
 protected:
  void SetUp() override {
    Attachment cbase = installation().main();
    testing::admit_sync_persons(cbase);
  }
  // Kept out of SetUp() so that one test can run the synchronisation with users who have no
  // photos.
  void add_photos() {
    Attachment gbase = installation().second();
    testing::add_face(gbase, "TANK_FACES", 100, jpeg);
    testing::add_face(gbase, "TANK_FACES", 200, jpeg);
    // The first 30 bytes only, so the row exists and is counted in the total but cannot be
    // decoded.
    testing::add_face(gbase, "TANK_FACES", 300, jpeg.substr(0, 30));
    testing::add_face(gbase, "TANK_FACES", 500, jpeg);
  }
  const std::string jpeg = testing::make_jpeg(16, 24);
};

TEST_F(TankFullSyncTest, LoadsEachUserWithAPhotoWithItsProgress) {
  add_photos();
  // Two replies are enough for three counted users, since the photo of user 300 fails before
  // anything is sent.
  fake.script({{.body = kAdded}, {.body = R"(<status type="int32">1</status>)"}});
  watch_progress();
  // Three counters of four digits: 3 users with a photo, 1 loaded, 2 failed. The failures are user
  // 200, refused with status 1, and user 300 with the unreadable photo.
  EXPECT_EQ(run("fullsync", "adm\r\npw\r\nAABBCCDDEEFF"), (Outcome{"ok", "000300010002"}));
  const std::vector<RecordedRequest> r = fake.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].body, add_document("100", "5001", jpeg, 16, 24));
  EXPECT_EQ(r[1].body, add_document("200", "6001", jpeg, 16, 24));
  // Sampled when each request arrives, so the second entry shows user 100 as loaded. The two
  // failures come later and appear only in the result.
  const std::vector<Outcome> expected = {{"process", "000300000000"}, {"process", "000300010000"}};
  EXPECT_EQ(progress(), expected);
}

TEST_F(TankFullSyncTest, WithoutUsersOrPhotosItEndsWithZeros) {
  // The first controller has no users and the second has users without photos. Both end as ok with
  // zero counters, so users without a photo are not counted as failed.
  EXPECT_EQ(run("fullsync", "adm\r\npw\r\n0000000000AA"), (Outcome{"ok", "000000000000"}));
  EXPECT_EQ(run("fullsync", "adm\r\npw\r\nAABBCCDDEEFF"), (Outcome{"ok", "000000000000"}));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TankFullSyncTest, StopEndsTheRunAfterTheCurrentUser) {
  add_photos();
  // Each upload would succeed, so a run that ignored the stop would go on to user 200 and show a
  // second request.
  fake.set_default({.body = kAdded});
  // The stop comes while the first user's request is being handled. That upload is finished, and
  // the run then ends with the termination text in place of its counters.
  fake.observe([this](const RecordedRequest&) { stop.request_stop(); });
  EXPECT_EQ(run("fullsync", "adm\r\npw\r\nAABBCCDDEEFF"), (Outcome{"tank_error: server terminated", ""}));
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace orvalis
