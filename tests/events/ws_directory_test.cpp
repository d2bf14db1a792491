// The directory queries of the WebSocket feed end to end: a real WebSocket
// client on loopback logs in against an installation's databases holding a
// small directory, and reads the answers byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "api/digest.h"
#include "base64_encode.h"
#include "events/ws_commands.h"
#include "events/ws_server.h"
#include "installation_db.h"
#include "ws_test_client.h"

namespace orvalis {
namespace {

using testing::TestClient;

// The three ids ascend as strings and are registered, cached and expected in this order, so
// kAllDevices can be compared as one text. All begin with "00112233", so a match on a prefix alone
// would let one id pass for another.
const std::string kDoor = "001122334455";
const std::string kStore = "0011223344AA";
const std::string kYard = "00112233FFFF";
// A photo with the bytes a text would lose.
const std::string kPhoto = std::string("\x00\x01\xFF\xD8photo\"\n", 11);

// `value` goes in as it is, so a caller passes finished JSON, an object or an array, with its own
// escapes.
std::string answer(int atype, const std::string& value) {
  return R"({"type":"answer","success":1,"atype":)" + std::to_string(atype) + R"(,"answer":)" + value + "}";
}
std::string error(int code) { return R"({"type":"answer","success":0,"error":)" + std::to_string(code) + "}"; }
// `params` is raw text that brings its own leading comma: command("getdevice", param1("X")) gives
// {"command":"getdevice","param1":"X"}. Further members are joined on in the same way.
std::string command(const std::string& name, const std::string& params = "") {
  return R"({"command":")" + name + "\"" + params + "}";
}
// Nothing is escaped here, so a test can put an escape sequence of its own on the wire, as the key
// 5\" does in KeysAndTheirSlots. Numbers travel as JSON strings too.
std::string param1(const std::string& value) { return R"(,"param1":")" + value + "\""; }

struct Account {
  const char* login;
  int type;
  const char* dlist;  // nullptr: NULL
};
// One operator for each form a controller list can take: NULL for types 1 and 2, two ids, one id,
// and an empty text. Only type 1 gets the password from "getdb"; the list decides what
// "getdevices" and "getdevice" show.
const Account kAccounts[] = {
    {"admin", 1, nullptr},
    {"hr", 2, "001122334455,0011223344AA"},
    {"analyst", 4, ""},
    {"yard", 4, "00112233FFFF"},
    {"nolist", 2, nullptr},
};

class WsDirectory : public ::testing::Test {
 protected:
  // Operators and directory go into the main database, the photo into the second one, and the
  // controllers' live state into the cache. The server starts last, so the first client already
  // finds all of it.
  void SetUp() override {
    Attachment db = installation_.main();
    for (const Account& a : kAccounts) {
      testing::add_operator(db, a.login, password_digest("pw"), a.type, a.dlist);
    }
    fill_directory(db);
    Attachment second = installation_.second();
    second.autocommit("INSERT INTO uph (userid,photo) VALUES (1,:p)", {{"p", Blob{kPhoto}}});

    // The door sets nearly every field, while the other two leave some at the defaults of TDvs.
    // Those defaults show up in the expected answers: status 255, "ror" 0, port 7715 and empty
    // texts.
    TDvs door;
    door.dname = "Main \"door\"";
    door.status = 1;
    door.vor = 2;
    door.ip_lb7 = "127.0.0.2";
    door.fwv = "3.1";
    cache_.insert_or_assign(kDoor, door);
    TDvs store;
    store.dname = "Склад";
    store.ip_lb7 = "127.0.0.3";
    store.port = 7716;
    cache_.insert_or_assign(kStore, store);
    TDvs yard;
    yard.fwv = "2\"b";  // what a controller reports is no trusted text
    cache_.insert_or_assign(kYard, yard);
    // 3050 is the one port tried here for which "getdb" leaves out its "port" member; 3051 and 0
    // are both reported.
    start(3050);
  }

  void TearDown() override { stop(); }

  static void fill_directory(Attachment& db) {
    // The access schemes are expected to name controllers as registered here, such as
    // dev_001122334455, whereas "getdevices" gives the names held in the cache.
    for (const std::string& id : {kDoor, kStore, kYard}) testing::register_dvs(db, id);
    // The column names and the answer's members do not line up: lname comes out as "sname" and
    // sname as "pname", so user 1 answers with "Lee" and "M". dop1 to dop4 become "sv1" to "sv4",
    // with NULL as an empty text. pht only says that a photo is expected; user 3 has it set
    // without a row in the second database.
    const char* users[] = {
        "INSERT INTO fb_usr (id,fname,lname,sname,dop1,dop2,dop3,dop4,pht) VALUES "
        "(1,'Ann \"A\"','Lee','M','d1',NULL,'','d4',1)",
        "INSERT INTO fb_usr (id,fname,lname,sname,pht) VALUES (2,'Иван','Петров','',0)",
        "INSERT INTO fb_usr (id,fname,lname,sname,pht) VALUES (3,'Bo','Nil','',1)",  // no photo row
    };
    for (const char* sql : users) db.autocommit(sql);
    // Key holders: 5001 was user 1's, then is user 2's from 2099 on.
    const char* holders[] = {
        "INSERT INTO fb_key_h (id,usr,att) VALUES (5001,1,'2020-01-01 10:00:00')",
        "INSERT INTO fb_key_h (id,usr,att) VALUES (5001,2,'2099-01-01 10:00:00')",
        "INSERT INTO fb_key_h (id,usr,att) VALUES (5002,2,'2021-01-01 10:00:00')",
        "INSERT INTO fb_key_h (id,usr,att) VALUES (5003,0,'2021-01-01 10:00:00')",
        "INSERT INTO fb_key_h (id,usr,att) VALUES (5004,3,'2021-01-01 10:00:00')",
        "INSERT INTO fb_key_h (id,usr,att) VALUES (5005,99,'2021-01-01 10:00:00')",
    };
    // Each key leads to a different outcome: 5001 to user 1, as the 2099 row still lies ahead;
    // 5002 to a user without a photo; 5003 to user 0, who is nobody; 5004 to a user whose photo
    // row is absent; 5005 to user 99, who has no fb_usr row.
    for (const char* sql : holders) db.autocommit(sql);
    // User 1: keys in slots 1 and 3; user 4: slot 2, a corrupt and a
    // negative slot; user 5: an expiry time past the day.
    const char* keys[] = {
        "INSERT INTO fb_key (id,cid,guid,dn,flag2,flag3,fblock,flag4,expd,expt) "
        "VALUES (5001,NULL,1,0,0,2,0,0,'1900-01-01',0)",
        "INSERT INTO fb_key (id,cid,guid,dn,flag2,flag3,fblock,flag4,expd,expt,descr) "
        "VALUES (5011,77,1,3,1,1,2,1,'2024-03-01',1050,'Front \"desk\"')",
        "INSERT INTO fb_key (id,guid,dn,flag3,expd,expt) VALUES (5040,4,2,0,'1900-01-01',0)",
        "INSERT INTO fb_key (id,guid,dn,flag3,expd,expt) VALUES (5041,4,32767,0,'1900-01-01',0)",
        "INSERT INTO fb_key (id,guid,dn,flag3,expd,expt) VALUES (5042,4,-3,0,'1900-01-01',0)",
        "INSERT INTO fb_key (id,guid,dn,expd,expt) VALUES (5050,5,1,'2024-03-01',1500)",
    };
    // guid is the user, dn the slot, and expt the minutes into the day of expd: 1050 is 17 * 60 +
    // 30, so 17:30, while 1500 lies beyond the 1440 minutes of a day. The only flag set on 5001 is
    // flag3, with the value 2, which "getkeyinfo" reports as a guest key and "getuseraccess" does
    // not; the value 1 on key 5011 counts as guest in both.
    for (const char* sql : keys) db.autocommit(sql);
    const char* schemes[] = {
        "INSERT INTO fb_odo (id,name,flag1,flag2) VALUES (10,'Staff',1,0)",
        "INSERT INTO fb_odo (id,name,flag1,flag2) VALUES (11,'Admin',0,1)",
        "INSERT INTO fb_odo (id,name,flag1,flag2) VALUES (12,'Night',2,NULL)",
        "INSERT INTO fb_odo2 (ob,kont) VALUES (10,'001122334455')",
        "INSERT INTO fb_odo2 (ob,kont) VALUES (10,'0011223344AA')",
        "INSERT INTO fb_odo2 (ob,kont) VALUES (11,'001122334455')",
        "INSERT INTO fb_tdg (userid,td,gyear1,graph1,gyear2,graph2,flag1) VALUES (1,10,2024,100,2025,101,1)",
        "INSERT INTO fb_tdg (userid,td,gyear1,graph1,gyear2,graph2,flag1) VALUES (1,11,2024,8888,NULL,NULL,0)",
        "INSERT INTO fb_tdg (userid,td,gyear1,graph1,flag1) VALUES (1,12,2024,100,2)",
        "INSERT INTO fb_tdg (userid,td,gyear1,graph1,flag1) VALUES (1,10,2024,100,3)",
        "INSERT INTO fb_tdg (userid,td,gyear1,graph1,flag1) VALUES (1,11,2024,100,7)",
    };
    // In fb_tdg, flag1 is the key slot an assignment belongs to. The row with 0 is expected in
    // slot 1 beside the row with 1, which is why slot 1 lists both Staff and Admin. In fb_odo only
    // the value 1 reads as true; the 2 and the NULL of Night both read as false.
    for (const char* sql : schemes) db.autocommit(sql);
  }

  // Builds the whole feed afresh, so a test may call it again with another port while the
  // databases and the cache stay as they are. The table comes first because the command API refers
  // to it, and the server last because its callback uses the API.
  void start(uint16_t db_port) {
    stop();
    clients_ = std::make_unique<WsClients>();
    api_ = std::make_unique<WsCommandApi>(
        *clients_,
        MainDb{.open = [this]() -> std::unique_ptr<Attachment> {
                 // The flags are looked at on every open, so a test can take a database away in
                 // the middle of a session without a restart.
                 if (main_down_) return nullptr;
                 return std::make_unique<Attachment>(installation_.main());
               },
               .release = [](std::unique_ptr<Attachment> db) { db.reset(); }},
        WsCommandLogs{}, WsRequestLimits{.workers = 2});
    // The commands are in place before the server takes its first connection. The password
    // contains a quote, so an answer that failed to escape it would not match.
    ws_commands::add_directory_commands(
        *api_, {.cache = cache_,
                .second_db = {.open = [this]() -> std::unique_ptr<Attachment> {
                                if (second_down_) return nullptr;
                                // The main database has no photo table: every read fails.
                                if (second_broken_) return std::make_unique<Attachment>(installation_.main());
                                return std::make_unique<Attachment>(installation_.second());
                              },
                              .release = [](std::unique_ptr<Attachment> db) { db.reset(); }},
                .FirebirdVersion = [] { return std::string("3.0.11"); },
                .DBPath = "/srv/orvalis/",
                .DBPort = db_port,
                .DBPassword = [] { return std::string("mast\"er"); }});
    // Port 0 lets the system pick a free one; client() asks the server which it got.
    server_ = std::make_unique<WsServer>(*clients_, WsServerOptions{.address = "127.0.0.1", .port = 0},
                                         [this](int32_t index, std::string text) { api_->handle(index, std::move(text)); },
                                         nullptr);
    server_->activate();
    clients_->set_running(true);
  }

  // Does nothing when no server is there, as on the first start(). Otherwise the server goes quiet
  // before the API stops, so no request reaches an API that has stopped, and the objects are then
  // destroyed in the reverse order of their making, since each refers to those made before it.
  void stop() {
    if (!server_) return;
    clients_->set_running(false);
    server_->deactivate();
    api_->stop();
    server_.reset();
    api_.reset();
    clients_.reset();
  }

  // Logs in with the digest that SetUp stored and reads the welcome, so the next message on this
  // connection answers the test's own command. `more` is raw JSON for further login members and
  // starts with a comma.
  std::unique_ptr<TestClient> client(const std::string& login = "admin", const std::string& more = "") {
    auto c = std::make_unique<TestClient>(server_->port());
    EXPECT_FALSE(c->handshake());
    c->send(R"({"command":"login","user":")" + login + R"(","password":")" + password_digest("pw") + "\"" + more +
            "}");
    EXPECT_EQ(c->read().text, R"({"type":"answer","success":1,"atype":0,"answer":"welcome"})");
    return c;
  }

  // Pairs one request with the next message, which holds only while each request gets exactly one
  // answer. A binary message counts as a failure, so raw photos are read without this helper.
  std::string ask(TestClient& c, const std::string& text) {
    c.send(text);
    const testing::Received r = c.read();
    EXPECT_FALSE(r.ec) << text;
    EXPECT_FALSE(r.binary) << text;
    return r.text;
  }

  struct Case {
    std::string request;
    std::string answer;
  };
  // The requests run one after another in a single session, so whatever an earlier one left in the
  // session still applies to the later ones.
  void expect_answers(TestClient& c, const std::vector<Case>& cases) {
    for (const Case& k : cases) EXPECT_EQ(ask(c, k.request), k.answer) << k.request;
  }

  // Declared before the server and the API, whose callbacks open databases through it, and
  // therefore destroyed after them.
  testing::Installation installation_;
  DeviceCache cache_;
  // Atomic because the test's thread sets them while the openers may run on the API's worker
  // threads.
  std::atomic<bool> main_down_{false};
  std::atomic<bool> second_down_{false};
  std::atomic<bool> second_broken_{false};
  std::unique_ptr<WsClients> clients_;
  std::unique_ptr<WsCommandApi> api_;
  std::unique_ptr<WsServer> server_;
};

// "size" counts the bytes of the photo itself, 11, not the 16 characters of its base64 text, and
// is sent as a string.
const std::string kPhotoObject = R"({"size":"11","data":")" + testing::b64(kPhoto) + R"("})";
// What "getuserbykey" gives for a user without a photo; "getuserphoto" answers error 1001 for the
// same user.
const std::string kNoPhoto = R"({"size":"0","data":""})";
// The user texts stop after "photo": so that each test can append what it expects there: the photo
// object, true or false, and the closing brace.
const std::string kUser1 = R"({"uid":"1","fname":"Ann \"A\"","sname":"Lee","pname":"M","sv1":"d1","sv2":"","sv3":"",)"
                           R"("sv4":"d4","photo":)";
const std::string kUser2 = R"({"uid":"2","fname":"Иван","sname":"Петров","pname":"","sv1":"","sv2":"","sv3":"",)"
                           R"("sv4":"","photo":)";
const std::string kUser3 = R"({"uid":"3","fname":"Bo","sname":"Nil","pname":"","sv1":"","sv2":"","sv3":"",)"
                           R"("sv4":"","photo":)";

// The two command families refuse with different codes. For photos, a number that is zero,
// negative, unreadable or absent gives 1005, and a holder or photo that cannot be found gives
// 1001. "getuserbykey" uses 1004 and 1007 for the like cases, and a user without a photo is no
// error there.
TEST_F(WsDirectory, PhotosAndHolders) {
  auto c = client();
  expect_answers(
      *c,
      {
          {command("getuserphotobykey", param1("5001")), answer(601, kPhotoObject)},
          {command("getuserphoto", param1("1")), answer(201, kPhotoObject)},
          {command("GetUserPhotoById", param1("1")), answer(201, kPhotoObject)},
          {command("getuserphotobykey", param1("0")), error(1005)},
          {command("getuserphotobykey", param1("key")), error(1005)},
          {command("getuserphotobykey"), error(1005)},
          {command("getuserphotobykey", param1("5009")), error(1001)},  // no holder row
          {command("getuserphotobykey", param1("5003")), error(1001)},  // a row naming nobody
          {command("getuserphotobykey", param1("5002")), error(1001)},  // a holder without photo
          {command("getuserphoto", param1("0")), error(1005)},
          {command("getuserphoto", param1("-5")), error(1005)},
          {command("getuserphoto", param1("$1")), error(1005)},
          {command("getuserphoto", param1("2")), error(1001)},
          // The holder at its latest assignment before now; the photo object
          // only unless "param2" is "0".
          {command("getuserbykey", param1("5001")), answer(101, kUser1 + kPhotoObject + "}")},
          {command("getuserbykey", param1("5001") + R"(,"param2":"0")"), answer(101, kUser1 + "true}")},
          {command("getuserbykey", param1("5002")), answer(101, kUser2 + kNoPhoto + "}")},
          {command("getuserbykey", param1("5002") + R"(,"param2":"0")"), answer(101, kUser2 + "false}")},
          {command("getuserbykey", param1("5004")), answer(101, kUser3 + kNoPhoto + "}")},
          {command("getuserbykey", param1("5005")), error(1007)},
          {command("getuserbykey", param1("5003")), error(1007)},
          {command("getuserbykey", param1("0")), error(1004)},
          {command("getuserbykey"), error(1004)},
      });

  // As one binary message, and no JSON answer after it.
  for (const std::string& text : {command("getuserphoto", param1("1") + R"(,"param2":"2")"),
                                  command("getuserphotobykey", param1("5001") + R"(,"param2":"2")")}) {
    // A stray JSON answer would be read in place of the next reply, by the second round or by the
    // ask() after the loop, and fail there.
    c->send(text);
    const testing::Received r = c->read();
    EXPECT_TRUE(r.binary) << text;
    EXPECT_EQ(r.text, kPhoto) << text;
  }
  // An error stays a JSON text even when raw bytes were asked for; ask() would fail on a binary
  // message.
  EXPECT_EQ(ask(*c, command("getuserphoto", param1("2") + R"(,"param2":"2")")), error(1001));
}

// The list of a user's keys runs from slot 1 up to the highest slot holding a usable key, with a
// placeholder for each gap. User 1 has keys in 1 and 3 and so gets three entries; user 4 has one
// in 2 and gets two.
TEST_F(WsDirectory, KeysAndTheirSlots) {
  auto c = client();
  // Key 5001 has the date 1900-01-01 and time 0 in its row, which come out as the end of 2099. Its
  // control key is NULL there and is sent as "0".
  const std::string slot1 = R"({"key":"5001","guest":false,"system":false,"blocked":false,"repass":false,)"
                            R"("expire":"2099-12-31T23:59:59","controlkey":"0","accessschemes":[)"
                            R"({"id":"10","name":"Staff","year1":"2024","schedule1":"100","year2":"2025","schedule2":"101"},)"
                            R"({"id":"11","name":"Admin","year1":"2024","schedule1":"8888","year2":"","schedule2":""}]})";
  // A slot without a key has an empty "controlkey", not "0", and the date 1899-12-30. It still
  // lists the scheme assigned to it.
  const std::string slot2 = R"({"key":"","guest":false,"system":false,"blocked":false,"repass":false,)"
                            R"("expire":"1899-12-30T00:00:00","controlkey":"","accessschemes":[)"
                            R"({"id":"12","name":"Night","year1":"2024","schedule1":"100","year2":"","schedule2":""}]})";
  const std::string slot3 = R"({"key":"5011","guest":true,"system":true,"blocked":true,"repass":true,)"
                            R"("expire":"2024-03-01T17:30:00","controlkey":"77","accessschemes":[)"
                            R"({"id":"10","name":"Staff","year1":"2024","schedule1":"100","year2":"","schedule2":""}]})";
  const std::string empty_slot1 = R"({"key":"","guest":false,"system":false,"blocked":false,"repass":false,)"
                                  R"("expire":"1899-12-30T00:00:00","controlkey":"","accessschemes":[]})";
  const std::string user4_slot2 = R"({"key":"5040","guest":false,"system":false,"blocked":false,"repass":false,)"
                                  R"("expire":"2099-12-31T23:59:59","controlkey":"0","accessschemes":[]})";
  // Key 5050, with its time of 1500 minutes, fails in both commands: 1013 from "getkeyinfo", and
  // 1009 from "getuseraccess", where the one bad key costs user 5 the whole list. A user without
  // keys, such as 2, gets an empty list and no error. A blank before the number is accepted and
  // sent back.
  expect_answers(
      *c,
      {
          {command("getkeyinfo", param1("5001")),
           answer(801, R"({"key":"5001","guest":true,"system":false,"blocked":false,"repass":false,)"
                       R"("expire":"2099-12-31T23:59:59","controlkey":"0","comment":""})")},
          {command("getkeyinfo", param1("5011")),
           answer(801, R"({"key":"5011","guest":true,"system":true,"blocked":true,"repass":true,)"
                       R"("expire":"2024-03-01T17:30:00","controlkey":"77","comment":"Front \"desk\""})")},
          // The key as the client wrote it, escaped.
          {command("getkeyinfo", param1(" 5001")),
           answer(801, R"({"key":" 5001","guest":true,"system":false,"blocked":false,"repass":false,)"
                       R"("expire":"2099-12-31T23:59:59","controlkey":"0","comment":""})")},
          {command("getkeyinfo", param1("5050")), error(1013)},
          {command("getkeyinfo", param1("5\\\"")), error(1013)},
          {command("getkeyinfo", param1("6000")), error(1014)},
          {command("getkeyinfo"), error(1011)},
          // Slot 2 has no key but an assignment; slot 7's assignment has no key slot.
          {command("getuseraccess", param1("1")), answer(230, "[" + slot1 + "," + slot2 + "," + slot3 + "]")},
          {command("GetUserAccessById", param1("1")), answer(230, "[" + slot1 + "," + slot2 + "," + slot3 + "]")},
          // A corrupt and a negative slot are skipped.
          {command("getuseraccess", param1("4")), answer(230, "[" + empty_slot1 + "," + user4_slot2 + "]")},
          {command("getuseraccess", param1("2")), answer(230, "[]")},
          {command("getuseraccess", param1("5")), error(1009)},
          {command("getuseraccess", param1("one")), error(1009)},
          {command("getuseraccess"), error(1008)},
      });
}

TEST_F(WsDirectory, UsersAndAccessSchemes) {
  auto c = client();
  // These texts start after the "id", because the list gives every scheme its id while the answer
  // for a single scheme has none. The same text thus serves both.
  const std::string staff = R"("name":"Staff","flag1":true,"flag2":false,"devices":[)"
                            R"({"id":"001122334455","name":"dev_001122334455"},)"
                            R"({"id":"0011223344AA","name":"dev_0011223344AA"}]})";
  const std::string admin = R"("name":"Admin","flag1":false,"flag2":true,"devices":[)"
                            R"({"id":"001122334455","name":"dev_001122334455"}]})";
  const std::string night = R"("name":"Night","flag1":false,"flag2":false,"devices":[]})";
  // "getusers" reports the photo by the user's pht column, so user 3 reads true here although
  // "getuserbykey" finds no bytes for that user.
  expect_answers(
      *c,
      {
          {command("getusers"), answer(701, "[" + kUser1 + "true}," + kUser2 + "false}," + kUser3 + "true}]")},
          {command("getaccessschemes"),
           answer(420, R"([{"id":"10",)" + staff + R"(,{"id":"11",)" + admin + R"(,{"id":"12",)" + night + "]")},
          {command("getaccessscheme", param1("10")), answer(421, "{" + staff)},
          {command("getaccessschemebyid", param1("12")), answer(421, "{" + night)},
          {command("getaccessscheme", param1("99")), error(1005)},
          {command("getaccessscheme", param1("ten")), error(1009)},
          {command("getaccessscheme"), error(1008)},
      });

  // With "escapeunicode" the names go as \u sequences.
  auto ascii = client("analyst", R"(,"escapeunicode":true)");
  // The option is given at login. The other tests expect this same name as plain UTF-8, and the
  // hexadecimal digits of the sequences are upper case.
  EXPECT_EQ(ask(*ascii, command("getuserbykey", param1("5002") + R"(,"param2":"0")")),
            answer(101, R"({"uid":"2","fname":"\u0418\u0432\u0430\u043D","sname":"\u041F\u0435\u0442\u0440\u043E\u0432",)"
                        R"("pname":"","sv1":"","sv2":"","sv3":"","sv4":"","photo":false})"));
}

TEST_F(WsDirectory, DatabaseConnectionDataAndItsPassword) {
  // The slashes of the path are expected as \/, so this text differs from the path given to the
  // API.
  const std::string full = R"({"version":"3.0.11","path":"\/srv\/orvalis\/","user":"SYSDBA","password":"mast\"er"})";
  const std::string hidden = R"({"version":"3.0.11","path":"\/srv\/orvalis\/","user":"SYSDBA","password":""})";
  // Only an administrator reads the password.
  EXPECT_EQ(ask(*client("admin"), command("getdb")), answer(401, full));
  for (const char* login : {"hr", "analyst", "nolist"}) {
    // Other operators get the same answer with an empty password, not an error. The temporary
    // client lives until the end of the statement, so its connection is open while the answer is
    // read.
    EXPECT_EQ(ask(*client(login), command("getdb")), answer(401, hidden)) << login;
  }
  struct Port {
    uint16_t port;
    std::string member;
  };
  for (const Port& p : {Port{3051, R"("port":3051,)"}, Port{0, R"("port":0,)"}}) {
    // The port is fixed when the commands are added, so each value needs the feed rebuilt and a
    // new client.
    start(p.port);
    EXPECT_EQ(ask(*client("admin"), command("getdb")),
              answer(401, R"({"version":"3.0.11","path":"\/srv\/orvalis\/",)" + p.member +
                              R"("user":"SYSDBA","password":"mast\"er"})"));
  }
}

// Controller objects without their "id" (and its comma).
const std::string kDoorMembers = R"("name":"Main \"door\"","status":"1","ror":"2","ip":"127.0.0.2","port":"7715",)"
                                 R"("firmware":"3.1"})";
const std::string kStoreMembers =
    R"("name":"Склад","status":"255","ror":"0","ip":"127.0.0.3","port":"7716","firmware":""})";
const std::string kYardMembers = R"("name":"","status":"255","ror":"0","ip":"","port":"7715","firmware":"2\"b"})";
// The ids are added here and not in the texts above, as a single controller is answered without
// its "id".
const std::string kAllDevices = R"([{"id":"001122334455",)" + kDoorMembers + R"(,{"id":"0011223344AA",)" +
                                kStoreMembers + R"(,{"id":"00112233FFFF",)" + kYardMembers + "]";

TEST_F(WsDirectory, ControllersAndTheOperatorsList) {
  const std::string& door = kDoorMembers;
  const std::string& store = kStoreMembers;
  const std::string& yard = kYardMembers;
  const std::string& all = kAllDevices;
  // Hides the fixture's Case within this test. `devices` is either a bare array or a complete
  // answer; the loop tells them apart by the first character.
  struct Case {
    const char* login;
    std::string devices;
    std::string door;  // getdevice of kDoor
    std::string yard;  // getdevice of kYard
  };
  const Case cases[] = {
      {"admin", all, answer(902, "{" + door), answer(902, "{" + yard)},
      {"analyst", all, answer(902, "{" + door), answer(902, "{" + yard)},  // an empty list is all
      {"nolist", all, answer(902, "{" + door), answer(902, "{" + yard)},   // and so is none
      {"hr", answer(901, R"([{"id":"001122334455",)" + door + R"(,{"id":"0011223344AA",)" + store + "]"),
       answer(902, "{" + door), error(1008)},
      {"yard", answer(901, R"([{"id":"00112233FFFF",)" + yard + "]"), error(1008), answer(902, "{" + yard)},
  };
  for (const Case& k : cases) {
    auto c = client(k.login);
    const std::string devices = k.devices.front() == '[' ? answer(901, k.devices) : k.devices;
    EXPECT_EQ(ask(*c, command("getdevices")), devices) << k.login;
    EXPECT_EQ(ask(*c, command("getdevice", param1(kDoor))), k.door) << k.login;
    EXPECT_EQ(ask(*c, command("getdevicebyid", param1(kYard))), k.yard) << k.login;
    // An unknown id gives the same 1008 as a controller outside the operator's list, so the answer
    // does not tell the two apart. The id must match exactly: a trailing blank is enough to miss.
    EXPECT_EQ(ask(*c, command("getdevice", param1("0011223344BB"))), error(1008)) << k.login;
    EXPECT_EQ(ask(*c, command("getdevice", param1("001122334455 "))), error(1008)) << k.login;
    EXPECT_EQ(ask(*c, command("getdevice")), error(1004)) << k.login;
  }
}

TEST_F(WsDirectory, UnreachableOrFailingDatabasesAnswerTheirCodes) {
  // Both log in while the main database can still be reached, since the operators are stored
  // there.
  auto admin = client("admin");
  auto hr = client("hr");
  main_down_ = true;
  second_down_ = true;
  // Each command has its own code for a database that cannot be opened, so these differ from the
  // codes for bad input or missing rows in the tests above.
  expect_answers(*admin, {
                             {command("getuserphotobykey", param1("5001")), error(1003)},
                             {command("getuserphoto", param1("1")), error(1003)},
                             {command("getkeyinfo", param1("5001")), error(1012)},
                             {command("getuseraccess", param1("1")), error(1008)},
                             {command("getaccessschemes"), error(1008)},
                             {command("getaccessscheme", param1("10")), error(1006)},
                             {command("getusers"), error(1008)},
                             {command("getuserbykey", param1("5001")), error(1008)},
                             // An administrator's list is not read.
                             {command("getdevices"), answer(901, kAllDevices)},
                         });
  // A limited operator's list cannot be read: nothing listed, nothing served.
  expect_answers(*hr, {
                          {command("getdevices"), error(1006)},
                          {command("getdevice", param1(kDoor)), error(1008)},
                      });
  main_down_ = false;
  // The user is now found in the main database, and the request fails only at the photo: 1018 when
  // the second database cannot be opened, and 1019 further down when it opens but the read fails.
  expect_answers(*admin, {{command("getuserbykey", param1("5001")), error(1018)}});
  second_down_ = false;
  second_broken_ = true;
  expect_answers(*admin, {
                             {command("getuserphotobykey", param1("5001")), error(1002)},
                             {command("getuserphoto", param1("1") + R"(,"param2":"2")"), error(1002)},
                             {command("getuserbykey", param1("5001")), error(1019)},
                             // No photo to read: none is.
                             {command("getuserbykey", param1("5002")), answer(101, kUser2 + kNoPhoto + "}")},
                         });
  // Read once, the list serves the session on.
  EXPECT_EQ(ask(*hr, command("getdevice", param1(kYard))), error(1008));
  // The request just before was refused, but it read the operator's list while the database was
  // reachable. With the database gone again, the door can be served only from that kept list;
  // before the list had been read, the same request gave 1008.
  main_down_ = true;
  EXPECT_EQ(ask(*hr, command("getdevice", param1(kDoor))), answer(902, "{" + kDoorMembers));
}

}  // namespace
}  // namespace orvalis
