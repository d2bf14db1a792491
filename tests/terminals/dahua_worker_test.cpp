// The Dahua family against a fake network library built from the service's
// own interface header: loading, the commands' records and texts, the full
// synchronisation from a real installation, and the scheduler with its pool.
#include "terminals/dahua_worker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ansi.h"
#include "core/terminal_tables.h"
#include "dahua_fixture.h"
#include "terminal_worker_fixture.h"

namespace orvalis {
namespace {

using testing::FakeDahua;
using testing::Outcome;
using testing::wait_until;
using Lines = std::vector<std::string>;

constexpr uint16_t kPort = 37777;

// Binary mode keeps the carriage returns that the log checks look for. A file that does not exist
// reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The local year, because the expected end of a user's validity is counted from it; tm_year counts
// from 1900.
int current_year() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t.tm_year + 1900;
}

std::string user_line(const std::string& handle, int wait, const std::string& id) {
  return "User " + handle + " op=0 wait=" + std::to_string(wait) + " id=" + id + " name=" + id +
         " until=" + std::to_string(current_year() + 20) + ".12.31 23:59:59 from+20";
}

// The photo as the fake shows it: length and FNV-1a hash of its bytes.
std::string photo_tag(const std::string& photo) {
  // The cast to an unsigned byte matters: a char above 0x7F could otherwise be sign-extended and
  // change the upper bits of the hash too. An empty photo keeps the start value and gives
  // "0:811C9DC5".
  uint32_t h = 2166136261u;
  for (const char c : photo) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zu:%08X", photo.size(), h);
  return buf;
}

// Stores the low byte first, whatever the byte order of the host: 3 << 16 | 1 at offset 4 becomes
// 01 00 03 00. The four bytes must lie inside the record, since nothing here checks it.
void put32(std::vector<uint8_t>& r, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) r[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Adds no closing zero and does not grow the record, so the text must fit between the offset and
// the end.
void put_bytes(std::vector<uint8_t>& r, size_t off, const std::string& s) {
  std::copy(s.begin(), s.end(), r.begin() + static_cast<std::ptrdiff_t>(off));
}

TEST(DahuaSdkTest, LoadResultsAndTheirTexts) {
  FakeDahua& fake = FakeDahua::get();
  struct Case {
    std::string name;
    std::string folder;  // where the library is put; empty: nowhere
    std::string library;
    // What the fake's Init returns. Its low byte decides: 0x202 ends in 02 and counts as success,
    // 0x100 ends in 00 and counts as failure.
    int init;
    int code;
  };
  const Case cases[] = {
      {"dahua folder", "dahualibx64", ORV_FAKE_DAHUA_LIB, 1, kDahuaLoaded},
      {"fallback folder", "vekrumlibx64", ORV_FAKE_DAHUA_LIB, 1, kDahuaLoaded},
      {"Init any non-zero byte", "dahualibx64", ORV_FAKE_DAHUA_LIB, 0x202, kDahuaLoaded},
      {"no library", "", "", 1, kDahuaNotLoaded},
      {"one entry point missing", "dahualibx64", ORV_FAKE_DAHUA_MISSING_LIB, 1, kDahuaMissingEntry},
      {"Init fails", "dahualibx64", ORV_FAKE_DAHUA_LIB, 0, kDahuaInitFailed},
      {"Init's low byte is zero", "dahualibx64", ORV_FAKE_DAHUA_LIB, 0x100, kDahuaInitFailed},
  };
  const std::filesystem::path cwd = std::filesystem::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is one instance for the whole process, so the calls and settings of the case before
    // must be cleared first.
    fake.reset();
    fake.set_init(c.init);
    TempDir dir;
    if (!c.folder.empty()) FakeDahua::install(dir.path(), c.folder, c.library);
    {
      // The inner scope ends the object before the counts below are read, so a Cleanup made by its
      // destructor is already among them.
      DahuaSdk sdk;
      EXPECT_EQ(sdk.load(dir.path()), c.code);
      EXPECT_EQ(sdk.loaded(), c.code == kDahuaLoaded);
      // Loading must leave the working directory of the process as it was.
      EXPECT_EQ(std::filesystem::current_path(), cwd);
      // When neither folder holds the library, the path reported is that of the fallback folder,
      // and the failure text names this path.
      const std::string folder = c.folder.empty() ? "vekrumlibx64" : c.folder;
      EXPECT_EQ(sdk.file(), dir.path() / folder / "libdhnetsdk.so");
    }
    // Cleanup only after a successful Init.
    const int inits = c.library == ORV_FAKE_DAHUA_LIB ? 1 : 0;
    EXPECT_EQ(fake.count("Init"), inits);
    EXPECT_EQ(fake.count("Cleanup"), c.code == kDahuaLoaded ? 1 : 0);
  }
  // Of the failure texts, the one for a library that did not load names the file; the others
  // ignore the path. A code outside the known ones gives "Unknown error".
  EXPECT_EQ(dahua_load_failure(kDahuaNotLoaded, "/opt/orv/vekrumlibx64/libdhnetsdk.so"),
            "lib_error: Failed to load /opt/orv/vekrumlibx64/libdhnetsdk.so");
  EXPECT_EQ(dahua_load_failure(kDahuaMissingEntry, {}), "lib_error: Some functions failed to load");
  EXPECT_EQ(dahua_load_failure(kDahuaInitFailed, {}), "lib_error: Initialization failed");
  EXPECT_EQ(dahua_load_failure(-1, {}), "lib_error: Unknown error");
}

// The names end at code 27. A code past it, or a negative one, is shown as its number, so a newer
// device's code still reaches the log.
TEST(DahuaSdkTest, FailureCodeNames) {
  EXPECT_EQ(dahua_failcode_name(0), "NET_EM_FAILCODE_NOERROR");
  EXPECT_EQ(dahua_failcode_name(6), "NET_EM_FAILCODE_INVALID_CARD");
  EXPECT_EQ(dahua_failcode_name(21), "NET_EM_FAILCODE_EXCEED_MAX_PHOTOSIZE");
  EXPECT_EQ(dahua_failcode_name(27), "NET_EM_FAILCODE_EXCEED_ADMINISTRATOR_LIMIT");
  EXPECT_EQ(dahua_failcode_name(28), "28");
  EXPECT_EQ(dahua_failcode_name(-1), "-1");
}

// The field under test is 8 bytes at offset 4 of a 16-byte record: at most 7 bytes of text, then
// zeros up to the field's end. The text is converted to CP1251 before it is cut. The last case
// shows it: eight Cyrillic letters take 16 bytes in UTF-8 but 8 in CP1251, so seven whole letters
// remain.
TEST(DahuaSdkTest, TextFieldsAlwaysEndInAZero) {
  struct Case {
    std::string text;
    std::string stored;
  };
  const Case cases[] = {
      {"", ""},
      {"42", "42"},
      {std::string(7, '7'), std::string(7, '7')},
      {std::string(8, '8'), std::string(7, '8')},
      {std::string(20, 'x'), std::string(7, 'x')},
      {"Иван", utf8_to_cp1251("Иван")},
      {"ИвановИв", utf8_to_cp1251("ИвановИ")},
  };
  for (const Case& c : cases) {
    DahuaRecord r(16);
    // The filler makes two mistakes visible: a field tail left unzeroed, and a write past either
    // edge, at bytes 3 and 12.
    std::fill(r.data(), r.data() + r.size(), 0xEE);
    r.put_text(4, 8, c.text);
    const std::string field(reinterpret_cast<const char*>(r.data()) + 4, 8);
    EXPECT_EQ(field, c.stored + std::string(8 - c.stored.size(), '\0')) << c.text;
    EXPECT_EQ(r.data()[3], 0xEE);
    EXPECT_EQ(r.data()[12], 0xEE);
  }
}

// A worker with the fake library already loaded. Commands go in either as the family thread would
// ask them (answer) or as a pool worker would run them (run), both on the test's own thread. After
// each test no session may be open and the fake may have noted no misuse.
class DahuaWorkerTest : public testing::TerminalWorkerTest {
 protected:
  FakeDahua& sdk = FakeDahua::get();
  DahuaWorker worker{dir.path()};

  // The first reset clears what an earlier test left in the shared fake. The second removes the
  // Init made by initlib, so a test's list of calls starts with its own first command.
  void SetUp() override {
    sdk.reset();
    FakeDahua::install(dir.path());
    fields.debuglog = true;
    ASSERT_EQ(answer("initlib"), "ok");
    sdk.reset();
  }
  // Some tests have ended the worker already, so family_end must bear a second call. It comes
  // before the checks so that what it does to the library is judged too.
  void TearDown() override {
    worker.family_end(services);
    EXPECT_EQ(sdk.errors(), Lines{});
    EXPECT_EQ(sdk.open_sessions(), 0);
  }

  // What the family thread answers itself; empty when it would go to a worker.
  std::string answer(const std::string& command) {
    // A fresh task for each command, so that a result cannot be mistaken for that of an earlier
    // one.
    const std::string id = tasks.new_task(0);
    const TerminalJob job = terminal_job({.guid = id, .ip = "127.0.0.1", .port = kPort, .command = command}, fields);
    if (!worker.family_answer(job, services)) return "";
    return current(id).result;
  }

  // Returns when the command has ended, so the outcome is final. The id goes into last_id before
  // the run starts, because the observer of the full synchronisation looks the task up while calls
  // are still being made.
  Outcome run(const std::string& command, const std::string& body, const std::string& sn = "SN-7") {
    last_id = tasks.new_task(0);
    const TerminalJob job = terminal_job(
        {.guid = last_id, .ip = "127.0.0.1", .port = kPort, .command = command, .body = body, .sn = sn}, fields);
    worker.run(job, services, stop.get_token());
    return current(last_id);
  }
};

TEST_F(DahuaWorkerTest, EachCommandMakesItsCallAndGivesItsResult) {
  // The record the device returns. Each version word holds the major number in its upper half and
  // the minor in its lower, so 10 << 16 | 12 reads as 10.12. Each build date has the year in the
  // upper half, then a byte each for month and day: 2024, 5, 21 reads as 2024.5.21.
  std::vector<uint8_t> device(212, 0);
  put32(device, 4, 3u << 16 | 1);
  put32(device, 8, 2024u << 16 | 5u << 8 | 21);
  put32(device, 28, 10u << 16 | 12);
  put32(device, 32, 2023u << 16 | 12u << 8 | 1);
  put_bytes(device, 100, "SN-0001");
  put_bytes(device, 149, "ASI7213");
  // Serial and model fill their fields to the end of the record.
  std::vector<uint8_t> full(212, 0);
  // The serial has bytes 100 to 148 and the model bytes 149 to 211, the last of the 212. With no
  // zero in either, a reader that relied on one would run from the serial into the model, and from
  // the model past the record.
  put_bytes(full, 100, std::string(49, 'S'));
  put_bytes(full, 149, std::string(63, 'M'));

  const std::string login = "Login 127.0.0.1:37777 adm/pw";
  struct Case {
    std::string command;
    std::string body;
    const std::vector<uint8_t>* device;
    std::vector<int32_t> time;
    const char* fail;  // call of the fake that fails once
    // A fail code other than 0 takes precedence and is reported as FC with its name, or with its
    // number when it has none, as FC40. With 0 the library's error is reported instead: 0x80000007
    // gives 7, while a plain 5 has bit 31 set by the inversion and gives 2147483653.
    int32_t failcode;
    uint32_t error;
    Outcome outcome;
    Lines calls;
  };
  // Each row lists the whole exchange, so a missing Logout or an extra call fails it. Card numbers
  // go out in hexadecimal with at least eight digits: 1234567 becomes 0012D687, and 4294967296
  // needs nine, 100000000. Texts are cut to their field less the closing zero: 31 characters of a
  // user id, 63 of a password. A refused card number leaves the list empty, since it is checked
  // before the login. Times come back as day.month.year with the year padded to four digits.
  const Case cases[] = {
      {"getdvsstatus", "adm\npw", &device, {}, nullptr, 0, 0,
       {"ok", "SN-0001\r\nASI7213\r\n3.1 build 2024.5.21\r\n10.12 build 2023.12.1\r\n2"},
       {login, "DevConfig 1 cmd=1 ch=0 size=212 wait=1000", "Logout 1"}},
      {"getdvsstatus", "adm\npw", &full, {}, nullptr, 0, 0,
       {"ok", std::string(49, 'S') + "\r\n" + std::string(63, 'M') + "\r\n0.0 build 0.0.0\r\n0.0 build 0.0.0\r\n2"},
       {login, "DevConfig 1 cmd=1 ch=0 size=212 wait=1000", "Logout 1"}},
      // Bit 31 of the library's error is inverted.
      {"getdvsstatus", "adm\npw", &device, {}, "DevConfig", 0, 0x80000002u, {"lib_error: 2", ""},
       {login, "DevConfig 1 cmd=1 ch=0 size=212 wait=1000", "Logout 1"}},
      {"restart", "adm\npw", nullptr, {}, nullptr, 0, 0, {"ok", ""}, {login, "Control 1 type=0 wait=1000", "Logout 1"}},
      {"restart", "adm\npw", nullptr, {}, "Control", 0, 5, {"lib_error: 2147483653", ""},
       {login, "Control 1 type=0 wait=1000", "Logout 1"}},
      {"gettime", "adm\npw", nullptr, {2024, 3, 5, 7, 8, 9}, nullptr, 0, 0, {"ok", "05.03.2024 07:08:09"},
       {login, "QueryTime 1 wait=2000", "Logout 1"}},
      {"gettime", "adm\npw", nullptr, {812, 12, 25, 23, 59, 1}, nullptr, 0, 0, {"ok", "25.12.0812 23:59:01"},
       {login, "QueryTime 1 wait=2000", "Logout 1"}},
      {"settime", "adm\npw", nullptr, {}, nullptr, 0, 0, {"ok", ""}, {login, "SetupTime 1", "Logout 1"}},
      {"settime", "adm\npw", nullptr, {}, "SetupTime", 0, 0x80000010u, {"lib_error: 16", ""},
       {login, "SetupTime 1", "Logout 1"}},
      {"clearall", "adm\npw", nullptr, {}, nullptr, 0, 0, {"ok", ""},
       {login, "ClearAll 1 op=3 wait=9500", "Logout 1"}},
      {"clearall", "adm\npw", nullptr, {}, "ClearAll", 0, 0x80000009u, {"lib_error: 9", ""},
       {login, "ClearAll 1 op=3 wait=9500", "Logout 1"}},
      {"clearuser", "adm\npw\n42", nullptr, {}, nullptr, 0, 0, {"ok", ""},
       {login, "Remove 1 op=2 wait=5000 id=42", "Logout 1"}},
      {"clearuser", "adm\npw\n42", nullptr, {}, "Remove", 16, 0, {"lib_error: FCNET_EM_FAILCODE_NO_RECORD", ""},
       {login, "Remove 1 op=2 wait=5000 id=42", "Logout 1"}},
      {"clearuser", "adm\npw\n" + std::string(40, '9'), nullptr, {}, nullptr, 0, 0, {"ok", ""},
       {login, "Remove 1 op=2 wait=5000 id=" + std::string(31, '9'), "Logout 1"}},
      {"adduser", "adm\npw\n42", nullptr, {}, nullptr, 0, 0, {"ok", ""},
       {login, user_line("1", 5000, "42"), "Logout 1"}},
      {"adduser", "adm\npw\n42", nullptr, {}, "User", 0, 0x80000007u, {"lib_error: 7", ""},
       {login, user_line("1", 5000, "42"), "Logout 1"}},
      {"adduser", "adm\npw\n42", nullptr, {}, "User", 40, 0, {"lib_error: FC40", ""},
       {login, user_line("1", 5000, "42"), "Logout 1"}},
      {"addcard", "adm\npw\n42\n1234567", nullptr, {}, nullptr, 0, 0, {"ok", ""},
       {login, "Card 1 op=0 wait=5000 number=0012D687 user=42", "Logout 1"}},
      {"addcard", "adm\npw\n42\n4294967296", nullptr, {}, nullptr, 0, 0, {"ok", ""},
       {login, "Card 1 op=0 wait=5000 number=100000000 user=42", "Logout 1"}},
      {"addcard", "adm\npw\n42\n9223372036854775807", nullptr, {}, nullptr, 0, 0, {"ok", ""},
       {login, "Card 1 op=0 wait=5000 number=7FFFFFFFFFFFFFFF user=42", "Logout 1"}},
      {"addcard", "adm\npw\n42\n1234567", nullptr, {}, "Card", 6, 0, {"lib_error: FCNET_EM_FAILCODE_INVALID_CARD", ""},
       {login, "Card 1 op=0 wait=5000 number=0012D687 user=42", "Logout 1"}},
      // A card number that is no 64-bit number is not sent.
      {"addcard", "adm\npw\n42\nabc", nullptr, {}, nullptr, 0, 0, {"lib_error: invalid card number", ""}, {}},
      {"addcard", "adm\npw\n42\n-1", nullptr, {}, nullptr, 0, 0, {"lib_error: invalid card number", ""}, {}},
      {"addcard", "adm\npw\n42\n18446744073709551616", nullptr, {}, nullptr, 0, 0,
       {"lib_error: invalid card number", ""}, {}},
      {"addcard", "adm\npw\n42", nullptr, {}, nullptr, 0, 0, {"lib_error: invalid card number", ""}, {}},
      // A failed login ends the task; a one-line body logs in without name
      // and password; long and non-ASCII texts go in cut and in CP1251.
      {"restart", "adm\npw", nullptr, {}, "Login", 0, 0x80000003u,
       {"lib_error: Connection not established (code:3)", ""}, {login}},
      {"restart", "adm", nullptr, {}, nullptr, 0, 0, {"ok", ""},
       {"Login 127.0.0.1:37777 /", "Control 1 type=0 wait=1000", "Logout 1"}},
      {"restart", "Иван\n" + std::string(70, 'p'), nullptr, {}, nullptr, 0, 0, {"ok", ""},
       {"Login 127.0.0.1:37777 " + utf8_to_cp1251("Иван") + "/" + std::string(63, 'p'),
        "Control 1 type=0 wait=1000", "Logout 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    // Also drops a failure that the case before set up, so that it cannot hit this one.
    sdk.reset();
    if (c.device) sdk.set_device(c.device->data());
    if (!c.time.empty()) sdk.set_time(c.time.data());
    if (c.fail) sdk.fail(c.fail, "", 1, c.failcode, c.error);
    EXPECT_EQ(run(c.command, c.body), c.outcome);
    EXPECT_EQ(sdk.calls(), c.calls);
    EXPECT_EQ(sdk.errors(), Lines{});
    EXPECT_EQ(sdk.open_sessions(), 0);
  }
}

TEST_F(DahuaWorkerTest, DetailedLogNamesSessionsButNoPassword) {
  // The failure holds for one login: the first run gets session 0 and the second session 1.
  sdk.fail("Login", "", 1, 0, 0x80000001u);
  EXPECT_EQ(run("restart", "adm\nsecret-pw").result, "lib_error: Connection not established (code:1)");
  EXPECT_EQ(run("restart", "adm\nsecret-pw").result, "ok");
  const std::string log = read_file(dir.path() / "dahua.log");
  EXPECT_NE(log.find("] Login to 127.0.0.1:37777=0\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Login to 127.0.0.1:37777=1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Logout 1\r\n"), std::string::npos) << log;
  // A login that failed has no session, so nothing may be logged out for it.
  EXPECT_EQ(log.find("Logout 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-pw"), std::string::npos) << log;
}

TEST_F(DahuaWorkerTest, FamilyThreadAnswersInitlibUnknownCommandsAndCommandsWithoutLibrary) {
  EXPECT_EQ(answer("initlib"), "ok");
  EXPECT_EQ(sdk.count("Init"), 0);  // loaded already
  EXPECT_EQ(answer("getdvsability"), "lib_error: command not supported");
  // Command names are matched with their case: "Restart" is unknown, "restart" is handed to a
  // worker, which shows here as an empty answer.
  EXPECT_EQ(answer("Restart"), "lib_error: command not supported");
  EXPECT_EQ(answer("restart"), "");
  EXPECT_EQ(answer("fullsync"), "");

  worker.family_end(services);
  EXPECT_EQ(sdk.calls(), Lines{"Cleanup"});
  std::filesystem::remove_all(dir.path() / "dahualibx64");
  // A second worker over a program folder that no longer holds a library, to see the answers
  // before, during and after a load.
  DahuaWorker fresh(dir.path());
  auto fresh_answer = [&](const std::string& command) {
    const std::string id = tasks.new_task(0);
    EXPECT_TRUE(fresh.family_answer({.guid = id, .command = command}, services));
    return current(id).result;
  };
  // No load has been tried yet, so there is no reason to give and the text is the one for an
  // unknown code. After a failed initlib the later commands repeat that failure's text.
  EXPECT_EQ(fresh_answer("restart"), "lib_error: Unknown error");
  const std::string failed = "lib_error: Failed to load " + (dir.path() / "vekrumlibx64" / "libdhnetsdk.so").string();
  EXPECT_EQ(fresh_answer("initlib"), failed);
  EXPECT_EQ(fresh_answer("fullsync"), failed);
  // A failed initlib does not switch automatic loading on; the successful one further down does.
  EXPECT_FALSE(fresh.auto_loading());

  // (A folder name of its own: the loader knows the first library by its path.)
  FakeDahua::install(dir.path(), "vekrumlibx64", ORV_FAKE_DAHUA_MISSING_LIB);
  EXPECT_EQ(fresh_answer("initlib"), "lib_error: Some functions failed to load");
  // The incomplete library still lies in the fallback folder. That the answer changes to a failed
  // Init shows that the dahualibx64 folder is looked in first.
  FakeDahua::install(dir.path());
  sdk.set_init(0);
  EXPECT_EQ(fresh_answer("initlib"), "lib_error: Initialization failed");
  EXPECT_EQ(fresh_answer("gettime"), "lib_error: Initialization failed");
  sdk.set_init(1);
  EXPECT_EQ(fresh_answer("initlib"), "ok");
  EXPECT_TRUE(fresh.auto_loading());
  fresh.family_end(services);
  // A worker never runs a command it does not know, nor without library.
  EXPECT_EQ(run("getdvsability", "adm\npw").result, "lib_error: command not supported");
  EXPECT_EQ(run("restart", "adm\npw").result, "lib_error: Unknown error");
}

TEST_F(DahuaWorkerTest, AutomaticLoadFollowsFbMinAndTriesEveryTwentySeconds) {
  // The fixture's worker lets go of the library first, so that the counts of Init and Cleanup
  // below belong to the automatic one alone.
  worker.family_end(services);
  sdk.reset();
  std::filesystem::remove_all(dir.path() / "dahualibx64");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock is captured by reference: moving now forward is all it takes to let time pass for
  // the worker.
  DahuaWorker automatic(dir.path(), [&now] { return now; });
  Attachment cbase = installation().main();

  // No FB_MIN row, and act other than 1: no automatic load.
  for (const int act : {-1, 0, 2}) {
    // The row is removed in each round, so -1 tests a setting that does not exist and the other
    // values start from a clean table.
    cbase.autocommit("DELETE FROM fb_min WHERE name='dahua'");
    if (act >= 0) cbase.autocommit("INSERT INTO fb_min (name,act) VALUES ('dahua',:a)", {{"a", act}});
    automatic.family_start(services, fields);
    EXPECT_FALSE(automatic.auto_loading()) << act;
  }
  cbase.autocommit("UPDATE fb_min SET act=1 WHERE name='dahua'");
  automatic.family_start(services, fields);
  ASSERT_TRUE(automatic.auto_loading());

  // Collects every load attempt from the log, each cut at its carriage return. Comparing the whole
  // list shows attempts that should not have been made as well as missing ones.
  const auto sdkinit_lines = [&] {
    const std::string log = read_file(dir.path() / "dahua.log");
    Lines out;
    for (size_t at = log.find("SDKINIT="); at != std::string::npos; at = log.find("SDKINIT=", at + 1)) {
      out.push_back(log.substr(at, log.find('\r', at) - at));
    }
    return out;
  };
  automatic.family_idle(services, fields);  // due at once
  EXPECT_EQ(sdkinit_lines(), Lines{"SDKINIT=5001"});
  FakeDahua::install(dir.path());
  // The library is in place now, but the next attempt is due 20 seconds after the last. At 19
  // nothing may happen; one second more makes it exactly 20, and that is enough.
  now += std::chrono::seconds(19);
  automatic.family_idle(services, fields);
  EXPECT_FALSE(automatic.loaded());
  EXPECT_EQ(sdkinit_lines(), Lines{"SDKINIT=5001"});
  now += std::chrono::seconds(1);
  automatic.family_idle(services, fields);
  EXPECT_TRUE(automatic.loaded());
  EXPECT_EQ(sdkinit_lines(), (Lines{"SDKINIT=5001", "SDKINIT=0"}));
  // Once loaded, later idle rounds make no further attempt, however much time has passed.
  now += std::chrono::seconds(60);
  automatic.family_idle(services, fields);
  EXPECT_EQ(sdk.count("Init"), 1);
  automatic.family_end(services);
  EXPECT_EQ(sdk.count("Cleanup"), 1);

  // Without a database the setting reads as off.
  fields.databases = testing::no_databases();
  automatic.family_start(services, fields);
  EXPECT_FALSE(automatic.auto_loading());
}

TEST_F(DahuaWorkerTest, AddfaceSendsThePhotoUpToItsLimit) {
  testing::Installation& inst = installation();
  Attachment gbase = inst.second();
  std::string photo(102400, '\0');
  // The step of 7 runs through all 256 byte values, zero included, so a photo treated as text
  // would be cut short or changed and its tag would differ.
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 7 + 1);
  testing::add_face(gbase, "DAHUA_FACES", 42, photo);
  // One byte over the limit of 102400, so refused before any login. User 44 has an active but
  // empty photo, which this command does send; user 45 has a photo in an inactive row, which
  // counts as not found, just like user 46 with no row at all.
  testing::add_face(gbase, "DAHUA_FACES", 43, photo + "x");
  testing::add_face(gbase, "DAHUA_FACES", 44, "", 1);
  testing::add_face(gbase, "DAHUA_FACES", 45, "jpeg", 0);
  fields.db_name = "cbase-name";
  fields.dbg_name = "gbase-name";

  const std::string login = "Login 127.0.0.1:37777 adm/pw";
  struct Case {
    std::string user;
    int failcode;
    Outcome outcome;
    Lines calls;
  };
  const Case cases[] = {
      {"42", 0, {"ok", ""}, {login, "Face 1 op=2 wait=5000 user=42 photo=" + photo_tag(photo), "Logout 1"}},
      {"42", 21, {"lib_error: FCNET_EM_FAILCODE_EXCEED_MAX_PHOTOSIZE", ""},
       {login, "Face 1 op=2 wait=5000 user=42 photo=" + photo_tag(photo), "Logout 1"}},
      {"43", 0, {"lib_error: face image is too large", ""}, {}},
      {"44", 0, {"ok", ""}, {login, "Face 1 op=2 wait=5000 user=44 photo=" + photo_tag(""), "Logout 1"}},
      {"45", 0, {"lib_error: face not found", ""}, {}},
      {"46", 0, {"lib_error: face not found", ""}, {}},
      {"x", 0, {"lib_error: Unknown error in addface", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    sdk.reset();
    if (c.failcode) sdk.fail("Face", "", 1, c.failcode, 0);
    EXPECT_EQ(run("addface", "adm\npw\n" + c.user), c.outcome);
    EXPECT_EQ(sdk.calls(), c.calls);
  }

  // A database that cannot be reached is named with the failure's message.
  const TerminalDatabases reachable = fields.databases;
  // The failure comes from opening the second database, and the text puts that database's
  // configured name in front of the message. The full synchronisation below fails at the first
  // database and names that one.
  fields.databases.gbase = []() -> std::unique_ptr<Attachment> { throw std::runtime_error("no route"); };
  sdk.reset();
  EXPECT_EQ(run("addface", "adm\npw\n42").result, "lib_error: (gbase-name)no route");
  fields.databases = testing::no_databases();
  EXPECT_EQ(run("fullsync", "adm\npw\nAABBCCDDEEFF").result, "lib_error: (cbase-name)no connection");
  EXPECT_EQ(sdk.calls(), Lines{});
  fields.databases = reachable;
}

// The full synchronisation of controller AABBCCDDEEFF (users 100, 200, 300
// and 400; see admit_sync_persons).
class DahuaFullsyncTest : public DahuaWorkerTest {
 protected:
  // The worker of the base class has to be ready first, and the observer is set last, so that
  // progress records nothing of the preparation.
  void SetUp() override {
    DahuaWorkerTest::SetUp();
    testing::Installation& inst = installation();
    cbase = std::make_unique<Attachment>(inst.main());
    gbase = std::make_unique<Attachment>(inst.second());
    // The Dahua lookup makes the family's tables, DAHUA_LOGS with the second.
    (void)TerminalTables().lookup(*cbase, TerminalFamily::dahua, "127.0.0.1", kPort);
    (void)TerminalTables().lookup(*cbase, TerminalFamily::dahua, "127.0.0.1", kPort);
    testing::admit_sync_persons(*cbase);
    sdk.observe(&DahuaFullsyncTest::at_call, this);
  }
  // The observer goes first: the fake outlives this object and would otherwise keep a pointer to
  // it.
  void TearDown() override {
    sdk.observe(nullptr, nullptr);
    DahuaWorkerTest::TearDown();
  }

  // Static, with the fixture passed as a plain pointer, because the fake takes a function pointer.
  // It notes what the task shows at that moment and then lets the test step in, for instance to
  // ask for a stop in the middle of a run.
  static void at_call(void* self) {
    auto* t = static_cast<DahuaFullsyncTest*>(self);
    t->progress.push_back(t->current(t->last_id));
    if (t->on_call) t->on_call();
  }

  // DAHUA_LOGS rows as "operation result uid", in a fixed order.
  Lines log_rows(const std::string& guid) {
    Transaction tr(*cbase);
    Statement q(tr,
                "SELECT operation,result,uid,sn,dtime FROM dahua_logs WHERE task_id=:t ORDER BY operation,uid");
    q.set("t", guid);
    Lines out;
    for (q.execute(); q.fetch();) {
      EXPECT_EQ(q.get_text("sn"), "SN-7");
      EXPECT_FALSE(q.is_null("dtime"));
      out.push_back(q.get_text(0) + " " + q.get_text(1) + " " + q.get_text(2));
    }
    return out;
  }

  std::unique_ptr<Attachment> cbase;
  std::unique_ptr<Attachment> gbase;
  std::vector<Outcome> progress;
  std::function<void()> on_call;
};

TEST_F(DahuaFullsyncTest, LoadsUsersCardsAndFacesWithOneRetryEach) {
  const std::string small = testing::make_jpeg(8, 8);
  // User 100 has two active photo rows: both count as found, one is sent.
  gbase->autocommit("DROP INDEX DAHUA_FACES_IDX1");
  testing::add_face(*gbase, "DAHUA_FACES", 100, small);
  testing::add_face(*gbase, "DAHUA_FACES", 100, small);
  testing::add_face(*gbase, "DAHUA_FACES", 200, small);             // user not added
  testing::add_face(*gbase, "DAHUA_FACES", 300, "");                // empty
  testing::add_face(*gbase, "DAHUA_FACES", 400, std::string(102401, 'j'));  // too large
  testing::add_face(*gbase, "DAHUA_FACES", 999, small);             // not in the list
  testing::add_face(*gbase, "DAHUA_FACES", 600, small, 0);          // other controller, inactive

  // Two failures use up the first try and the retry, so user 200 stays out; the calls set to fail
  // once succeed on the retry.
  sdk.fail("User", "200", 2, 7, 0);              // fails twice
  sdk.fail("User", "300", 1, 18, 0);             // fails once
  sdk.fail("Card", "400", 1, 0, 0x80000004u);     // fails once
  sdk.fail("Face", "100", 1, 26, 0);             // fails once

  // Three groups of three counters: found, loaded, failed, for users, cards and faces. User 200
  // failed, and the card of that user counts as failed without being sent. Of the five photos
  // found one was loaded and two failed, the empty and the oversized one. The second row of user
  // 100 and the photo of user 200 count as found and nothing more.
  EXPECT_EQ(run("fullsync", "adm\npw\nAABBCCDDEEFF"),
            (Outcome{"ok", "0004" "0003" "0001" "0004" "0003" "0001" "0005" "0001" "0002"}));
  const std::string face = "Face 1 op=2 wait=10000 user=100 photo=" + photo_tag(small);
  // A retry follows its failed call at once, before the next user. Users all go before cards and
  // cards before faces, on one session. The number 00001F41 is card 8001 in hexadecimal.
  EXPECT_EQ(sdk.calls(), (Lines{"Login 127.0.0.1:37777 adm/pw",
                                user_line("1", 10000, "100"),
                                user_line("1", 10000, "200"),
                                user_line("1", 10000, "200"),
                                user_line("1", 10000, "300"),
                                user_line("1", 10000, "300"),
                                user_line("1", 10000, "400"),
                                "Card 1 op=0 wait=10000 number=00001389 user=100",
                                "Card 1 op=0 wait=10000 number=00001B59 user=300",
                                "Card 1 op=0 wait=10000 number=00001F41 user=400",
                                "Card 1 op=0 wait=10000 number=00001F41 user=400",
                                face,
                                face,
                                "Logout 1"}));
  // What the task showed as each call began.
  const Outcome start{"process", "000400000000"};
  // Twelve entries, one for each user, card and face call; login and logout add none. A retry
  // shows the same counters as the first try, because an item is counted when its outcome is
  // settled. Before the card of user 300 the card group already reads one loaded and one failed,
  // the latter for user 200. The face counters do not show until the end.
  EXPECT_EQ(progress, (std::vector<Outcome>{start,
                                            {"process", "000400010000"},
                                            {"process", "000400010000"},
                                            {"process", "000400010001"},
                                            {"process", "000400010001"},
                                            {"process", "000400020001"},
                                            {"process", "000400030001"},
                                            {"process", "000400030001" "000400010001"},
                                            {"process", "000400030001" "000400020001"},
                                            {"process", "000400030001" "000400020001"},
                                            {"process", "000400030001" "000400030001"},
                                            {"process", "000400030001" "000400030001"}}));
  // Operation 1000 is a user, 1001 a card and 1002 a face; the result is 1 for success. An item
  // has one row however many tries it took. User 200 has no card or face row, as neither was
  // tried, while the photos refused for their size are recorded as failed.
  EXPECT_EQ(log_rows(last_id), (Lines{"1000 1 100", "1000 0 200", "1000 1 300", "1000 1 400",
                                      "1001 1 100", "1001 1 300", "1001 1 400",
                                      "1002 1 100", "1002 0 300", "1002 0 400"}));
  // The number in square brackets is the user's place in the list, counted from 0, and stays the
  // same through all three phases: user 400 is [3] for the card and for the photo.
  const std::string log = read_file(dir.path() / "dahua.log");
  for (const char* line :
       {"] ========================== fullsync for AABBCCDDEEFF ==========================\r\n",
        "] (127.0.0.1:37777) users count for fullsync: 4\r\n",
        "] (127.0.0.1:37777)[1] add user 200 failed - REPEAT\r\n",
        "] (127.0.0.1:37777)[1] add user 200 FAILED: NET_EM_FAILCODE_INVALID_USER\r\n",
        "] (127.0.0.1:37777)[2] add user 300 failed - REPEAT\r\n",
        "] (127.0.0.1:37777)[2] add user 300 successfully\r\n",
        "] (127.0.0.1:37777)[3] add card 8001 for user 400 failed - REPEAT\r\n",
        "] (127.0.0.1:37777)[3] add card 8001 for user 400 successfully\r\n",
        "] (127.0.0.1:37777)[2] photo for user 300 size=0\r\n",
        "] (127.0.0.1:37777)[3] photo for user 400 size=102401\r\n",
        "] (127.0.0.1:37777)[0] upload photo for user 100 failed - REPEAT\r\n",
        "] (127.0.0.1:37777)[0] upload photo for user 100 successfully\r\n",
        "] (127.0.0.1:37777) fullsync finished\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(DahuaFullsyncTest, ReasonOfASecondFailureIsItsOwn) {
  // The first call's code must not stand for the second, which sets none.
  sdk.fail("User", "100", 1, 7, 0);
  // The two failures are used in turn. The first call sets fail code 7, the retry sets 0 with a
  // library error, so the log must say 9. If the code were not cleared between the calls, it would
  // name the reason for 7 again.
  sdk.fail("User", "100", 1, 0, 0x80000009u);
  EXPECT_EQ(run("fullsync", "adm\npw\nAABBCCDDEEFF").params, "000400030001" "000400030001" "000000000000");
  const std::string log = read_file(dir.path() / "dahua.log");
  EXPECT_NE(log.find("] (127.0.0.1:37777)[0] add user 100 FAILED: 9\r\n"), std::string::npos) << log;

  // Log rows that cannot be written stop nothing, but are named.
  cbase->autocommit("DROP TABLE DAHUA_LOGS");
  // Both failures are used up by now, so all four users and cards load, although no row can be
  // written.
  EXPECT_EQ(run("fullsync", "adm\npw\nAABBCCDDEEFF").params, "000400040000" "000400040000" "000000000000");
  const std::string system_log = read_file(dir.path() / "system.log");
  EXPECT_NE(system_log.find("DB ERROR: [TDahuaExecThread] DAHUA_LOGS "), std::string::npos) << system_log;
}

TEST_F(DahuaFullsyncTest, NoUsersNoLoginAndAStopInTheCardPhase) {
  // With an empty list the task ends well with all nine counters at zero, four digits each, which
  // makes the 36 characters.
  EXPECT_EQ(run("fullsync", "adm\npw\n0000000000AA"), (Outcome{"ok", std::string(36, '0')}));
  EXPECT_EQ(sdk.calls(), Lines{});

  sdk.fail("Login", "", 1, 0, 0x80000003u);
  // The full synchronisation has its own text for a failed login, with a small c where the single
  // commands have a capital one.
  EXPECT_EQ(run("fullsync", "adm\npw\nAABBCCDDEEFF").result, "lib_error: connection not established (code:3)");
  EXPECT_EQ(log_rows(last_id), Lines{});

  sdk.reset();
  // The observer is set anew after the reset, as the stop below depends on it.
  sdk.observe(&DahuaFullsyncTest::at_call, this);
  on_call = [this] {
    // Stays true through the later calls as well, which does no harm: asking again for a stop
    // changes nothing.
    if (sdk.count("User") == 4) stop.request_stop();
  };
  // The stop does not cut off work in hand: one card still goes out and gets its row, the other
  // three are left. The counters are emptied, but the session is closed properly.
  EXPECT_EQ(run("fullsync", "adm\npw\nAABBCCDDEEFF"), (Outcome{"lib_error: Server terminated", ""}));
  EXPECT_EQ(sdk.count("Card"), 1);
  EXPECT_EQ(sdk.calls().back(), "Logout 1");
  EXPECT_EQ(log_rows(last_id), (Lines{"1000 1 100", "1000 1 200", "1000 1 300", "1000 1 400", "1001 1 100"}));
}

TEST_F(DahuaFullsyncTest, AStopInTheFacePhaseKeepsItsLowerCaseText) {
  testing::add_face(*gbase, "DAHUA_FACES", 100, "jpeg");
  testing::add_face(*gbase, "DAHUA_FACES", 200, "jpeg");
  on_call = [this] {
    // The same way of stopping one phase later: all four cards are done, one face still goes out
    // and the second does not.
    if (sdk.count("Card") == 4) stop.request_stop();
  };
  EXPECT_EQ(run("fullsync", "adm\npw\nAABBCCDDEEFF"), (Outcome{"lib_error: server terminated", ""}));
  EXPECT_EQ(sdk.count("Face"), 1);
}

// The scheduler thread with its pool, against the fake library.
class DahuaThreadTest : public DahuaWorkerTest {
 protected:
  // Declared before the thread, which uses it, and so destroyed after it.
  TerminalTaskQueue queue;
  // The thread's own worker, apart from the fixture's, which is ended in SetUp so that the library
  // is loaded by one of them at a time.
  std::shared_ptr<DahuaWorker> shared = std::make_shared<DahuaWorker>(dir.path());
  std::unique_ptr<TDahuaThread> thread;

  void SetUp() override {
    DahuaWorkerTest::SetUp();
    worker.family_end(services);
    sdk.reset();
    thread = std::make_unique<TDahuaThread>(queue, services, fields, shared);
    thread->Start();
    // Goes through the queue, so it also proves that the thread runs. No reset follows, so the
    // fake's count of Init stands at 1 when a test begins.
    ASSERT_EQ(result_of(push(1, "initlib")), "ok");
  }
  void TearDown() override {
    // Held calls must be released before the thread is destroyed, or a test that failed halfway
    // would leave workers waiting in the fake and the thread waiting for them.
    sdk.hold(0);
    thread.reset();
    DahuaWorkerTest::TearDown();
  }

  std::string push(uint16_t port, const std::string& command = "restart") {
    const std::string id = tasks.new_task(0);
    queue.push_back({.guid = id, .ip = "127.0.0.1", .port = port, .command = command, .body = "adm\npw"});
    return id;
  }
  std::string result_of(const std::string& id) {
    // Another thread completes the task, so the result may be read only after waiting for its
    // complete mark.
    EXPECT_TRUE(wait_until([&] { return tasks.find(id)->complete; })) << id;
    return current(id).result;
  }
};

TEST_F(DahuaThreadTest, PoolRefusesABusyTerminalAndTheTwentyFirstAndReusesFinishedSlots) {
  // The held calls keep each worker busy for as long as the test needs, so that the pool stays
  // full while the refusals are checked.
  sdk.hold(1);
  std::vector<std::string> ids;
  for (uint16_t port = 1; port <= 20; ++port) ids.push_back(push(port));
  // Waits until all twenty are inside the library; before that a slot might still be free and the
  // refusals would depend on timing.
  ASSERT_TRUE(wait_until([&] { return sdk.count("Login") == 20; }));
  EXPECT_EQ(thread->running_workers(), 20u);
  struct Case {
    uint16_t port;
    std::string result;
  };
  // A terminal is known by address and port together: twenty ports of one address run side by
  // side. Port 20 is told that it is busy although no slot is free either, so that check comes
  // before the search for a slot.
  const Case cases[] = {
      {7, "lib_error: Device is already busy"},
      {21, "lib_error: No free threads"},
      {20, "lib_error: Device is already busy"},
  };
  for (const Case& c : cases) EXPECT_EQ(result_of(push(c.port)), c.result) << c.port;
  sdk.hold(0);
  for (const std::string& id : ids) EXPECT_EQ(result_of(id), "ok");
  // A task can be complete shortly before its worker counts as finished, so the slots are waited
  // for separately.
  ASSERT_TRUE(wait_until([&] { return thread->running_workers() == 0; }));
  // Finished workers give their slots to the next tasks, first slot first.
  EXPECT_EQ(result_of(push(7)), "ok");
  EXPECT_EQ(result_of(push(7)), "ok");
  // Twenty from the full pool and two after it; the three refused tasks logged in nowhere.
  EXPECT_EQ(sdk.count("Login"), 22);
  EXPECT_EQ(sdk.count("Logout"), 22);
  const std::string log = read_file(dir.path() / "dahua.log");
  size_t slot0 = 0;
  for (size_t at = log.find("] start thread [0][restart][127.0.0.1]"); at != std::string::npos;
       at = log.find("] start thread [0][restart][127.0.0.1]", at + 1)) {
    ++slot0;
  }
  // Slot 0 ran the first task of the full pool and both later ones, as it was free again each
  // time.
  EXPECT_EQ(slot0, 3u);
  EXPECT_NE(log.find("] start thread [19][restart][127.0.0.1]"), std::string::npos);
  EXPECT_EQ(result_of(push(3, "getdvsability")), "lib_error: command not supported");
  EXPECT_EQ(result_of(push(3, "initlib")), "ok");
  // The one Init is that of SetUp: a library that is loaded already is not initialised again.
  EXPECT_EQ(sdk.count("Init"), 1);
}

TEST_F(DahuaThreadTest, StopWaitsForTheWorkersBeforeCleanup) {
  sdk.hold(1);
  const std::string a = push(1, "gettime");
  const std::string b = push(2, "clearall");
  // Both workers must be inside a held call when the stop comes, otherwise they might end before
  // it and the test would show nothing.
  ASSERT_TRUE(wait_until([&] { return sdk.count("Login") == 2; }));
  thread->Terminate();
  // Released after Terminate, so that the thread is told to stop while its workers are still busy
  // and has to wait for them.
  sdk.hold(0);
  thread->WaitFor();
  EXPECT_TRUE(tasks.find(a)->complete);
  EXPECT_TRUE(tasks.find(b)->complete);
  const Lines calls = sdk.calls();
  ASSERT_FALSE(calls.empty());
  // Cleanup as the very last call means that no session was still in use when the library was shut
  // down; both logouts came before it.
  EXPECT_EQ(calls.back(), "Cleanup");
  EXPECT_EQ(sdk.count("Logout"), 2);
  EXPECT_EQ(sdk.count("Cleanup"), 1);
}

}  // namespace
}  // namespace orvalis
