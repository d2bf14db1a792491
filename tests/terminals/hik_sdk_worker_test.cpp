// The Hikvision SDK worker against a fake network library of the tests' own
// (fakes/fake_hik_sdk.cpp), loaded from the program folder as the real one
// would be: the load codes, every command's texts and records, the captures,
// the cards, faces and fingerprints of a real installation, and the full
// synchronisation with its progress. Waits run on virtual time.
#include "terminals/hik_sdk_worker.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_hik_sdk.h"
#include "hik_bytes.h"
#include "local_clock.h"
#include "terminal_worker_fixture.h"

namespace orvalis {
namespace {

using testing::Bytes;
using testing::FakeHikDelivery;
using testing::FakeHikReply;
using testing::FakeHikState;
using testing::le32;
using testing::Outcome;
using testing::text;
using namespace std::chrono_literals;

// User and password on two lines. The commands below append further parameters after another
// "\r\n", and the number of lines matters: CommandsSendTheirRecords shows that a body of
// unexpected length leaves the credentials blank.
const std::string kLogin2 = "admin\r\npw";
const std::string kUnknown = "lib_error: Unknown error";

// A status word as the callback gets it: type 0 and four bytes, lowest first. In the cases below
// 1000 stands for an exchange that ended and 1002 for one that failed, after which the command
// reports the library's error code.
FakeHikDelivery status(int32_t word) { return {.type = 0, .bytes = le32(uint32_t(word))}; }
// A data record of type 2, zero except for the given fields, which must lie within `size`.
FakeHikDelivery data(size_t size, std::vector<testing::Field> fields) {
  Bytes b(size, 0);
  for (const auto& f : fields) std::copy(f.bytes.begin(), f.bytes.end(), b.begin() + f.at);
  return {.type = 2, .bytes = std::move(b)};
}
FakeHikDelivery face_verdict(uint8_t n) { return data(716, {{36, {n}}}); }
// Byte 36 is the answer of the reader and byte 550 that of the whole exchange. A fingerprint
// counts as accepted with 1 and 1; with the default 0 in the second, a 1 in the first gives no
// result yet and the wait goes on.
FakeHikDelivery finger_verdict(uint8_t reader, uint8_t overall = 0) {
  return data(612, {{36, {reader}}, {550, {overall}}});
}

// The fake library installed in a program folder of its own; the test holds
// its own handle, so the worker's loads and releases share the fake's state.
class InstalledFake {
 public:
  // The symlink gives the fake the name and folder under which the worker looks for the real
  // library. The dynamic loader recognises one file behind several links, so installations of the
  // same fake, and the worker's own load, share a single state. That is why the constructor resets
  // it, and why a test's settings go in afterwards.
  InstalledFake(const std::filesystem::path& folder, const char* library) {
    std::filesystem::create_directories(folder / "hikvisionlibx64");
    file_ = folder / "hikvisionlibx64" / "libhcnetsdk.so";
    std::filesystem::create_symlink(library, file_);
    handle_ = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    state_ = reinterpret_cast<testing::FakeHikStateFn*>(dlsym(handle_, "fake_hik_state"))();
    state_->reset();
  }
  ~InstalledFake() { dlclose(handle_); }
  FakeHikState& state() { return *state_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  void* handle_ = nullptr;
  FakeHikState* state_ = nullptr;
};

class HikSdkWorkerTest : public testing::TerminalWorkerTest {
 protected:
  // `dir` belongs to the base class and exists by now. `installed` must come before `sdk`, which
  // refers into the loaded library; the order is that of the member declarations, not of this
  // list.
  HikSdkWorkerTest() : installed(dir.path(), ORV_FAKE_HIK_SDK), sdk(installed.state()) {}

  // family_end runs before the check, so that whatever the fake notes while the library is being
  // released is counted too.
  void TearDown() override {
    worker.family_end(services);
    EXPECT_TRUE(sdk.problems.empty()) << ::testing::PrintToString(sdk.problems);
  }

  // A steady clock that stands still until somebody sleeps, and a wall clock fixed on 29 February
  // 2024, 13:45:07. A wait of 20 seconds thus takes no real time, and its length can be read from
  // `now_ms`.
  HikSdkWorker::Clocks clocks() {
    return {.steady = {.now = [this] { return std::chrono::steady_clock::time_point(now_ms.load() * 1ms); },
                       .sleep =
                           [this](const std::stop_token& token, std::chrono::milliseconds d) {
                             // The time moves before the stop is checked, so the sleep that
                             // reaches `stop_at_ms` is the one that requests the stop and returns
                             // false. With -1 no stop is requested.
                             now_ms += d.count();
                             if (stop_at_ms >= 0 && now_ms >= stop_at_ms) stop.request_stop();
                             return !token.stop_requested();
                           }},
            .wall = [] { return testing::local_time(2024, 2, 29, 13, 45, 7); }};
  }

  Outcome run(const std::string& command, const std::string& body, const std::string& ip = "127.0.0.9") {
    return TerminalWorkerTest::run(worker, command, body, ip, 8000);
  }
  void load() { ASSERT_EQ(run("initlib", ""), (Outcome{"ok", ""})); }
  // After a task: no login and no remote configuration left open.
  void expect_closed(const std::string& what) {
    std::lock_guard lock(sdk.m);
    EXPECT_TRUE(sdk.users.empty()) << what << ": still logged in";
    EXPECT_TRUE(sdk.configs.empty()) << what << ": a remote configuration left open";
  }
  std::string log_text() {
    std::ifstream in(dir.path() / "Hikvision.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::atomic<int64_t> now_ms{0};
  std::atomic<int64_t> stop_at_ms{-1};
  // Destroyed in reverse order: the worker goes first, while the handle in `installed` still keeps
  // the library in memory.
  InstalledFake installed;
  FakeHikState& sdk;
  HikSdkWorker worker{dir.path(), clocks()};
};

// Takes five fresh workers through one load each. The outcome kept in last_load_result also
// decides the answer to later commands: after a failure they repeat the text of the load.
TEST_F(HikSdkWorkerTest, LoadCodesAndTheTextsOfTheLibraryState) {
  // Never tried: every command but initlib gets the unknown state.
  EXPECT_EQ(run("gettime", kLogin2), (Outcome{kUnknown, ""}));
  EXPECT_EQ(worker.last_load_result(), -1);

  struct Case {
    const char* what;
    std::function<void(FakeHikState&)> setup;
    const char* library;  // nullptr: no file in the folder
    int32_t code;
    std::string text;
  };
  const TempDir other;
  // The two versions lie on either side of the limit: 0x0005FFFF is the last value below
  // 0x00060000, which the log calls 6.0 and which is accepted. The first text contains "0/"
  // because the folders are named after the case's position.
  const Case cases[] = {
      {"no library", nullptr, nullptr, 5001,
       "lib_error: Failed to load " + (other.path() / "0/hikvisionlibx64/libhcnetsdk.so").string()},
      {"an entry point missing", nullptr, ORV_FAKE_HIK_SDK_PARTIAL, 5002, "lib_error: Some functions failed to load"},
      {"old version", [](FakeHikState& s) { s.version = 0x0005FFFF; }, ORV_FAKE_HIK_SDK, 5003,
       "lib_error: Wrong HCNetSDK.dll version"},
      {"Init fails", [](FakeHikState& s) { s.init = 0; }, ORV_FAKE_HIK_SDK, 5004, "lib_error: Initialization failed"},
      {"version 6.0", [](FakeHikState& s) { s.version = 0x00060000; }, ORV_FAKE_HIK_SDK, 0, "ok"},
  };
  const std::filesystem::path folder_before = std::filesystem::current_path();
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path folder = other.path() / std::to_string(n++);
    std::filesystem::create_directories(folder);
    // Empty for the first case, whose folder then has no library. Being declared before `w`, it
    // outlives the worker, which may hold the library until its end.
    std::optional<InstalledFake> fake;
    if (c.library) fake.emplace(folder, c.library);
    if (fake && c.setup) c.setup(fake->state());
    HikSdkWorker w(folder, clocks());
    EXPECT_EQ(TerminalWorkerTest::run(w, "initlib", ""), (Outcome{c.text, ""})) << c.what;
    EXPECT_EQ(w.last_load_result(), c.code) << c.what;
    EXPECT_EQ(w.loaded(), c.code == 0) << c.what;
    if (c.code != 0) {
      // The text of the failed load answers `restart` as well, and the command stops there without
      // a call to the terminal.
      EXPECT_EQ(TerminalWorkerTest::run(w, "restart", kLogin2), (Outcome{c.text, ""})) << c.what;
      if (fake) {
        EXPECT_EQ(fake->state().names(), std::vector<std::string>{}) << c.what << ": no terminal call";
      }
    } else {
      // A second initlib answers "ok" from the loaded state; a second initialisation would raise
      // `inits` to 2. The matching cleanup comes with family_end.
      EXPECT_EQ(TerminalWorkerTest::run(w, "initlib", ""), (Outcome{"ok", ""})) << "loaded once";
      EXPECT_EQ(fake->state().inits, 1);
      w.family_end(services);
      EXPECT_EQ(fake->state().cleanups, 1) << c.what;
    }
  }
  EXPECT_EQ(std::filesystem::current_path(), folder_before) << "loading never changes the process's folder";
  EXPECT_NE(log_text().find(other.path().string() + "/4/hikvisionlibx64/libhcnetsdk.so (version 6.0) successfully "
                                                     "initialized"),
            std::string::npos)
      << log_text();
}

// Follows the switch in fb_min from 0 to 1 and calls the steps of a family thread by hand:
// family_start, tasks, then family_idle, which is where a load is attempted.
TEST_F(HikSdkWorkerTest, TheModuleSwitchLoadsTheLibraryBetweenTurnsEveryTwentySeconds) {
  {
    Attachment cbase = installation().main();
    cbase.autocommit("INSERT INTO fb_min (name,act) VALUES ('hikvision',0)");
  }
  worker.family_start(services, fields);
  worker.family_idle(services, fields);
  EXPECT_EQ(worker.last_load_result(), -1) << "act 0: never loaded by itself";

  {
    Attachment cbase = installation().main();
    cbase.autocommit("UPDATE fb_min SET act=1 WHERE name='hikvision'");
  }
  sdk.init = 0;
  worker.family_start(services, fields);
  // A task of the first turn comes before the first attempt.
  EXPECT_EQ(run("gettime", kLogin2), (Outcome{kUnknown, ""}));
  worker.family_idle(services, fields);
  EXPECT_EQ(worker.last_load_result(), 5004);
  EXPECT_EQ(run("gettime", kLogin2), (Outcome{"lib_error: Initialization failed", ""}));

  sdk.init = 1;
  // The failed attempt was made at 0 on the virtual clock, so 19999 is the last millisecond
  // without a new one and 20000 the first with it. `inits` then counts both attempts.
  now_ms = 19999;
  worker.family_idle(services, fields);
  EXPECT_FALSE(worker.loaded()) << "the next attempt waits 20 s";
  now_ms = 20000;
  worker.family_idle(services, fields);
  EXPECT_TRUE(worker.loaded());
  EXPECT_EQ(sdk.inits, 2);

  // A failed read of the switch leaves it off.
  fields.databases = testing::no_databases();
  // Needs a worker of its own, as the first one is loaded by now and would not show whether the
  // switch was read.
  HikSdkWorker w(dir.path(), clocks());
  w.family_start(services, fields);
  w.family_idle(services, fields);
  EXPECT_EQ(w.last_load_result(), -1);
}

// Scripts the library's replies for one command at a time and checks the texts that reach the
// task. A call without a script succeeds but delivers nothing, so a command that waits for a
// callback then ends with "(timeout)".
TEST_F(HikSdkWorkerTest, DeviceCommandsGiveTheirTexts) {
  load();
  const Bytes params = testing::device_params("SN-77", 1u << 24 | 2u << 16 | 3, 20u << 16 | 5u << 8 | 1, 1u << 16, "K1T");
  const std::string finger_doc = "<AcsAbility><x isSupportFingerData=\"true\"/></AcsAbility>";
  Bytes time;
  for (int v : {2024, 3, 5, 7, 8, 9}) {
    const Bytes b = le32(uint32_t(v));
    time.insert(time.end(), b.begin(), b.end());
  }
  // The error codes differ from case to case, so the number in the text proves which call it came
  // from.
  const std::string refused = "lib_error: connection not established (code:";

  struct Case {
    std::string command;
    std::string body;
    std::vector<std::pair<std::string, FakeHikReply>> script;
    Outcome outcome;
  };
  // Three points are easy to misread. A clearcard for "0" removes the cards through RemoteControl,
  // while "00" is the card 0000000000 and is deleted through SendRemoteConfig. Error 1921 on
  // clearface for one card counts as success. And of the result of SendRemoteConfig just the low
  // byte matters: 0x101 counts as sent, 2 does not.
  const Case cases[] = {
      {"gettime", kLogin2, {{"Login_V40", {.result = -1, .error = 7}}}, {refused + "7)", ""}},
      {"gettime", kLogin2, {{"GetDVRConfig", {.out = time}}}, {"ok", "05.03.2024 07:08:09"}},
      {"gettime", kLogin2, {{"GetDVRConfig", {.result = 0, .error = 10}}}, {refused + "10)", ""}},
      {"settime", kLogin2, {}, {"ok", ""}},
      {"settime", kLogin2, {{"SetDVRConfig", {.result = 0, .error = 11}}}, {refused + "11)", ""}},
      {"restart", kLogin2, {}, {"ok", ""}},
      {"restart", kLogin2, {{"RebootDVR", {.result = 0, .error = 12}}}, {refused + "12)", ""}},
      {"getdvsability", kLogin2, {{"GetDeviceAbility", {.out = text(finger_doc)}}}, {"ok", finger_doc}},
      {"getdvsability", kLogin2, {{"GetDeviceAbility", {.result = 0, .error = 13}}}, {refused + "13)", ""}},
      {"getdvsstatus", kLogin2,
       {{"GetDeviceAbility", {.out = text(finger_doc)}}, {"GetDVRConfig", {.out = params}}},
       {"ok", "SN-77\r\nK1T\r\nV1.2.3 build 200501\r\nV1.0\r\n1"}},
      // The ability read fails, the parameters do not: "ok", flag 0.
      {"getdvsstatus", kLogin2,
       {{"GetDeviceAbility", {.result = 0, .error = 14}}, {"GetDVRConfig", {.out = params}}},
       {"ok", "SN-77\r\nK1T\r\nV1.2.3 build 200501\r\nV1.0\r\n0"}},
      {"getdvsstatus", kLogin2, {{"GetDVRConfig", {.result = 0, .error = 15}}}, {refused + "15)", ""}},
      {"getacscfg", kLogin2, {{"GetDVRConfig", {.result = 0, .error = 16}}}, {refused + "16)", ""}},
      {"clearcard", kLogin2 + "\r\n0", {}, {"ok", ""}},
      {"clearcard", kLogin2 + "\r\n0", {{"RemoteControl", {.result = 0, .error = 17}}}, {refused + "17)", ""}},
      {"clearface", kLogin2 + "\r\n0", {}, {"ok", ""}},
      {"clearface", kLogin2 + "\r\n123", {{"RemoteControl", {.result = 0, .error = 1921}}}, {"ok", ""}},
      {"clearface", kLogin2 + "\r\n123", {{"RemoteControl", {.result = 0, .error = 18}}}, {refused + "18)", ""}},
      {"clearfinger", kLogin2 + "\r\n0", {{"StartRemoteConfig", {.deliveries = {status(1000)}}}}, {"ok", ""}},
      {"clearfinger", kLogin2 + "\r\n5",
       {{"StartRemoteConfig", {.error = 19, .deliveries = {status(1002)}}}}, {refused + "19)", ""}},
      {"clearfinger", kLogin2 + "\r\n5", {{"StartRemoteConfig", {.result = -1, .error = 20}}}, {refused + "20)", ""}},
      {"clearfinger", kLogin2 + "\r\n5", {}, {"lib_error: connection not established (timeout)", ""}},
      {"addcard", kLogin2 + "\r\n123\r\nIvan", {{"SendRemoteConfig", {.deliveries = {status(1000)}}}}, {"ok", ""}},
      {"addcard", kLogin2 + "\r\n123\r\nIvan",
       {{"SendRemoteConfig", {.result = 0x101, .deliveries = {status(1000)}}}}, {"ok", ""}},
      {"addcard", kLogin2 + "\r\n123\r\nIvan",
       {{"SendRemoteConfig", {.error = 21, .deliveries = {status(1003)}}}},
       {"lib_error: card send error CB (code:21)", ""}},
      {"addcard", kLogin2 + "\r\n123\r\nIvan", {}, {"lib_error: card send error CB (timeout)", ""}},
      // Only a result byte of 1 counts as sent.
      {"addcard", kLogin2 + "\r\n123\r\nIvan", {{"SendRemoteConfig", {.result = 2, .error = 22}}},
       {"lib_error: card send error (code:22)", ""}},
      {"addcard", kLogin2 + "\r\n123\r\nIvan", {{"StartRemoteConfig", {.result = -1, .error = 23}}},
       {refused + "23)", ""}},
      {"clearcard", kLogin2 + "\r\n00", {{"SendRemoteConfig", {.deliveries = {status(1000)}}}}, {"ok", ""}},
      {"clearcard", kLogin2 + "\r\n00", {{"SendRemoteConfig", {.error = 24, .deliveries = {status(1002)}}}},
       {"lib_error: card send error CB (code:24)", ""}},
      {"clearuser", kLogin2 + "\r\n5", {}, {"lib_error: do not support", ""}},
  };
  for (const Case& c : cases) {
    // Drops the replies left over from the case before, which would otherwise answer this one.
    sdk.reset();
    for (const auto& [name, reply] : c.script) sdk.script(name, reply);
    EXPECT_EQ(run(c.command, c.body), c.outcome) << c.command << " " << c.body;
    expect_closed(c.command);
  }
  EXPECT_NE(log_text().find("] login sucsess\r\n"), std::string::npos) << "gettime notes its login";
}

TEST_F(HikSdkWorkerTest, CommandsSendTheirRecords) {
  load();
  struct Case {
    std::string command;
    std::string body;
    std::string call;
    uint32_t command_code;
    int32_t channel;
    std::vector<testing::Field> fields;  // what the record holds; nothing: not checked
    size_t size;
  };
  // settime sends the fixture's fixed wall clock. The 39 bytes of the ability request are the text
  // without a closing zero. For getfinger the third line of the body goes to byte 5: "258" is
  // 0x102 and leaves its low byte 2, while "x" and 4294967298, which is 2^32 + 2, fall back to 7.
  const Case cases[] = {
      {"settime", kLogin2, "SetDVRConfig", 119, 0,
       {{0, le32(2024)}, {4, le32(2)}, {8, le32(29)}, {12, le32(13)}, {16, le32(45)}, {20, le32(7)}}, 24},
      {"gettime", kLogin2, "GetDVRConfig", 118, 0, {}, 0},
      {"getacscfg", kLogin2, "GetDVRConfig", 2123, 0, {}, 0},
      {"getdvsstatus", kLogin2, "GetDVRConfig", 1100, -1, {}, 0},
      {"getdvsability", kLogin2, "GetDeviceAbility", 2049, 0,
       {{0, text("<AcsAbility version=\"2.0\"></AcsAbility>")}}, 39},
      {"clearcard", kLogin2 + "\r\n0", "RemoteControl", 2118, 0, {{0, le32(40)}, {4, le32(4096)}}, 40},
      {"clearface", kLogin2 + "\r\n0", "RemoteControl", 2509, 0, {{0, le32(660)}, {4, {1}}, {8, le32(1)}, {12, {1}}},
       660},
      {"clearface", kLogin2 + "\r\n77", "RemoteControl", 2509, 0,
       {{0, le32(660)}, {8, text("0000000077")}, {40, {1}}, {552, {1}}}, 660},
      {"clearfinger", kLogin2 + "\r\n77", "StartRemoteConfig", 2517, 0,
       {{0, le32(660)}, {8, text("0000000077")}, {40, {1}}, {552, Bytes(10, 1)}}, 660},
      {"getface", kLogin2, "StartRemoteConfig", 2510, 0, {{0, le32(132)}}, 132},
      {"getfinger", kLogin2 + "\r\n3", "StartRemoteConfig", 2504, 0, {{0, le32(132)}, {5, {3}}}, 132},
      {"getfinger", kLogin2 + "\r\nx", "StartRemoteConfig", 2504, 0, {{0, le32(132)}, {5, {7}}}, 132},
      {"getfinger", kLogin2 + "\r\n258", "StartRemoteConfig", 2504, 0, {{0, le32(132)}, {5, {2}}}, 132},
      {"getfinger", kLogin2 + "\r\n4294967298", "StartRemoteConfig", 2504, 0, {{0, le32(132)}, {5, {7}}}, 132},
      {"addcard", kLogin2 + "\r\n123\r\nIvan", "StartRemoteConfig", 2179, 0, {{0, le32(40)}, {4, le32(1)}}, 40},
      {"clearcard", kLogin2 + "\r\n123", "StartRemoteConfig", 2179, 0, {{0, le32(40)}, {4, le32(1)}, {8, {1}}}, 40},
  };
  for (const Case& c : cases) {
    sdk.reset();
    // The outcome is left aside: without scripted deliveries some of these commands run into their
    // timeout, which takes virtual time alone. What counts is the single call they made.
    run(c.command, c.body);
    const std::vector<testing::FakeHikCall> calls = sdk.calls_of(c.call);
    ASSERT_EQ(calls.size(), 1u) << c.command << " " << c.body;
    EXPECT_EQ(calls[0].command, c.command_code) << c.command;
    EXPECT_EQ(calls[0].channel, c.channel) << c.command;
    if (c.size) testing::expect_layout(calls[0].record, c.size, c.fields, c.command + " " + c.body);
  }

  // The login record, with the credentials only from a body of the expected length.
  struct Login {
    std::string command;
    std::string body;
    std::string user;
    std::string password;
  };
  // gettime expects two lines, getfinger three and addcard four. With a different number the login
  // is still tried, but user and password stay empty, so the fields at 132 and 196 have to be
  // zero.
  const Login logins[] = {
      {"gettime", kLogin2, "admin", "pw"},
      {"gettime", kLogin2 + "\r\n1", "", ""},
      {"getfinger", kLogin2, "", ""},
      {"getfinger", kLogin2 + "\r\n1", "admin", "pw"},
      {"addcard", kLogin2 + "\r\n1", "", ""},
  };
  for (const Login& l : logins) {
    sdk.reset();
    run(l.command, l.body);
    const std::vector<testing::FakeHikCall> calls = sdk.calls_of("Login_V40");
    ASSERT_EQ(calls.size(), 1u) << l.command;
    std::vector<testing::Field> fields = {{0, text("127.0.0.9")}, {130, testing::le16(8000)}};
    if (!l.user.empty()) fields.insert(fields.end(), {{132, text(l.user)}, {196, text(l.password)}});
    testing::expect_layout(calls[0].record, 416, fields, l.command + " " + l.body);
  }

  // The card of addcard and of a deletion.
  sdk.reset();
  sdk.script("SendRemoteConfig", {.deliveries = {status(1000)}});
  ASSERT_EQ(run("addcard", kLogin2 + "\r\n12345678901\r\nIvan"), (Outcome{"ok", ""}));
  const std::vector<testing::FakeHikCall> sends = sdk.calls_of("SendRemoteConfig");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].command, 3u);
  EXPECT_EQ(Bytes(sends[0].record.begin() + 8, sends[0].record.begin() + 20), testing::text0("12345678901"));
  EXPECT_EQ(Bytes(sends[0].record.begin() + 2552, sends[0].record.begin() + 2557), testing::text0("Ivan"));
  EXPECT_EQ(testing::le32(uint32_t(hik_i32(sends[0].record, 4))), le32(0x47FFF));

  // A number longer than its field is refused before the terminal is asked.
  sdk.reset();
  // 33 digits exceed the 32 of the field. The check on `names()` below covers both commands and
  // includes the login, which is not made either.
  EXPECT_EQ(run("addcard", kLogin2 + "\r\n" + std::string(33, '1') + "\r\nIvan"),
            (Outcome{"lib_error: card number too long", ""}));
  EXPECT_EQ(run("clearface", kLogin2 + "\r\n" + std::string(33, '1')),
            (Outcome{"lib_error: card number too long", ""}));
  EXPECT_TRUE(sdk.names().empty());
}

TEST_F(HikSdkWorkerTest, AccessConfigurationIsItsBytesInHex) {
  load();
  Bytes config(1880);
  // Byte i holds i * 7 modulo 256, so a shifted or swapped byte changes the hex. 1878 * 7 is
  // 13146, which leaves 90 or 5A; the next byte is 7 more, 61. Two digits for each of 1880 bytes
  // give 3760.
  for (size_t i = 0; i < config.size(); ++i) config[i] = uint8_t(i * 7);
  sdk.script("GetDVRConfig", {.out = config});
  const Outcome o = run("getacscfg", kLogin2);
  EXPECT_EQ(o.result, "ok");
  ASSERT_EQ(o.params.size(), 3760u);
  EXPECT_EQ(o.params.substr(0, 8), "00070E15");
  EXPECT_EQ(o.params.substr(3756), "5A61") << "bytes 1878 and 1879";
  EXPECT_EQ(o.params.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(HikSdkWorkerTest, CaptureOutcomesAreWrittenOnce) {
  load();
  // A picture of four bytes: the length at 32 and, through `pointer_at`, the address of the bytes
  // at 40, as the mailbox expects a face.
  FakeHikDelivery picture = data(176, {{32, le32(4)}});
  picture.pointee = {0xFF, 0xD8, 0x00, 0x7F};
  picture.pointer_at = 40;
  Bytes area(768, 0);
  // The first and last byte are marked, so the hex shows that the area is passed on whole: 8
  // digits of length, 12, then 766 zero bytes as 1532 digits, and 34. The stated 600 does not
  // shorten it.
  area[0] = 0x12;
  area[767] = 0x34;
  FakeHikDelivery finger = data(856, {{4, le32(600)}, {8, area}});
  const std::string finger_hex = "00000258" + std::string("12") + std::string(1532, '0') + "34";

  struct Case {
    std::string command;
    std::vector<FakeHikDelivery> deliveries;
    uint32_t error;
    int64_t stop_at;
    Outcome outcome;
    int64_t waited;  // virtual ms the wait took
  };
  // Status 1000 without a picture means that the exchange finished but brought nothing, and an
  // empty data record before it changes nothing. 1002 reports the error code at once. With no
  // callback the wait gives up after 20000 ms, or at 5000 when the stop comes first.
  const Case cases[] = {
      {"getface", {picture}, 0, -1, {"ok", "00000004FFD8007F"}, 0},
      {"getface", {data(176, {}), status(1000)}, 0, -1, {"lib_error: get face error CB (face pic is empty)", ""}, 0},
      {"getface", {status(1002)}, 41, -1, {"lib_error: get face error (code:41)", ""}, 0},
      {"getface", {}, 0, -1, {"lib_error: get face error CB (timeout)", ""}, 20000},
      {"getface", {}, 0, 5000, {"lib_error: server terminated", ""}, 5000},
      {"getfinger", {finger}, 0, -1, {"ok", finger_hex}, 0},
      {"getfinger", {status(1000)}, 0, -1, {"lib_error: get fingerprint error CB (face pic is empty)", ""}, 0},
      {"getfinger", {status(1002)}, 42, -1, {"lib_error: get face error (code:42)", ""}, 0},
      {"getfinger", {}, 0, -1, {"lib_error: get fingerprint error CB (timeout)", ""}, 20000},
  };
  for (const Case& c : cases) {
    sdk.reset();
    // A stop source cannot be taken back once it has been triggered, so each case gets a new one.
    stop = std::stop_source();
    now_ms = 0;
    stop_at_ms = c.stop_at;
    sdk.script("StartRemoteConfig", {.error = c.error, .deliveries = c.deliveries});
    std::vector<Outcome> before_stop;
    // Called with the name at each library call; here it keeps what the task holds at the moment
    // the remote configuration is closed. One empty entry is expected: a result stored earlier
    // would let the client read it while the exchange is still open.
    sdk.observe = [&](const std::string& name) {
      if (name == "StopRemoteConfig") before_stop.push_back(current(last_id));
    };
    const std::string body = c.command == "getfinger" ? kLogin2 + "\r\n1" : kLogin2;
    EXPECT_EQ(run(c.command, body), c.outcome) << c.command << " " << c.outcome.result;
    EXPECT_EQ(before_stop, std::vector<Outcome>{Outcome{}}) << "nothing is stored before the end";
    EXPECT_EQ(now_ms.load(), c.waited) << c.outcome.result;
    expect_closed(c.command);
  }
  stop_at_ms = -1;
  stop = std::stop_source();
}

class HikSdkDatabaseTest : public HikSdkWorkerTest {
 protected:
  // An empty blob is stored as NULL rather than as a blob of no bytes, and `act` 0 marks a row the
  // commands must pass over.
  void add_finger(int64_t user, const std::string& blob, int fingernum, int act = 1) {
    Attachment gbase = installation().second();
    gbase.autocommit("INSERT INTO HIKVISION_FINGERS (userid,finger,fingernum,act) VALUES (:u,:f,:n,:a)",
                     {{"u", user}, {"f", blob.empty() ? DbValue() : DbValue(Blob{blob})}, {"n", fingernum},
                      {"a", act}});
  }
  // Puts the stated length in front, highest byte first. It is a separate argument so that a test
  // can state more bytes than it supplies.
  static std::string blob(uint32_t length, const std::string& bytes) {
    std::string b = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    return b + bytes;
  }
};

TEST_F(HikSdkDatabaseTest, AddFaceSendsTheStoredPictureAndReadsTheVerdict) {
  installation();
  load();
  const std::string jpeg = testing::make_jpeg(16, 16);
  {
    Attachment gbase = installation().second();
    testing::add_face(gbase, "HIKVISION_FACES", 42, jpeg);
    testing::add_face(gbase, "HIKVISION_FACES", 43, "old", /*act=*/0);
  }
  const std::string body = kLogin2 + "\r\n123\r\n42";

  struct Case {
    std::string body;
    std::vector<std::pair<std::string, FakeHikReply>> script;
    Outcome outcome;
  };
  // The texts tell the failures apart: "send error (code" is a send call that failed, "send error
  // CB (code" a failure reported through the callback, and "connection not established" a remote
  // configuration that did not start.
  const Case cases[] = {
      {kLogin2 + "\r\n123", {}, {"lib_error: unknown face UID", ""}},
      {kLogin2 + "\r\n123\r\n43", {}, {"lib_error: face not found", ""}},
      {body, {{"SendRemoteConfig", {.deliveries = {face_verdict(1)}}}}, {"ok", ""}},
      {body, {{"SendRemoteConfig", {.deliveries = {face_verdict(4)}}}},
       {"lib_error: face send error CB (the face picture already exist)", ""}},
      {body, {{"SendRemoteConfig", {.error = 51, .deliveries = {status(1002)}}}},
       {"lib_error: face send error CB (code:51)", ""}},
      {body, {}, {"lib_error: face send error CB (timeout)", ""}},
      {body, {{"SendRemoteConfig", {.result = 0, .error = 52}}}, {"lib_error: face send error (code:52)", ""}},
      {body, {{"StartRemoteConfig", {.result = -1, .error = 53}}},
       {"lib_error: connection not established (code:53)", ""}},
  };
  for (const Case& c : cases) {
    sdk.reset();
    for (const auto& [name, reply] : c.script) sdk.script(name, reply);
    EXPECT_EQ(run("addface", c.body), c.outcome) << c.body;
    expect_closed(c.body);
  }
  // No login for the cases that end on the database.
  sdk.reset();
  run("addface", kLogin2 + "\r\n123\r\n43");
  EXPECT_TRUE(sdk.names().empty());

  sdk.reset();
  sdk.script("SendRemoteConfig", {.deliveries = {face_verdict(1)}});
  ASSERT_EQ(run("addface", body), (Outcome{"ok", ""}));
  const auto start = sdk.calls_of("StartRemoteConfig");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].command, 2508u);
  testing::expect_layout(start[0].record, 680, {{0, le32(680)}, {548, le32(1)}}, "hikfacecond");
  const auto sends = sdk.calls_of("SendRemoteConfig");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].command, 9u);
  EXPECT_EQ(sends[0].pointee, text(jpeg)) << "the record points at the picture while it is sent";
  Bytes record = sends[0].record;
  // The address differs from run to run, so it is blanked before the layout is compared; what it
  // pointed at has been checked above. The number at 4 is card 123, not user 42, who serves to
  // find the picture.
  std::fill(record.begin() + 40, record.begin() + 48, 0);
  testing::expect_layout(record, 688,
                         {{0, le32(688)}, {4, text("0000000123")}, {36, le32(uint32_t(jpeg.size()))}, {48, {1}},
                          {560, {1, 1}}},
                         "hikface");

  fields.databases = testing::no_databases();
  EXPECT_EQ(run("addface", body), (Outcome{"lib_error: database connection error)", ""}));
}

TEST_F(HikSdkDatabaseTest, AddFingerSendsEachTemplateUntilOneIsRefused) {
  installation();
  load();
  // Six rows, of which three can be sent: fingers 1 to 3 of user 42. Finger 4 has no template, 5
  // is shorter than the four bytes of its length, and user 43's row is not in use.
  add_finger(42, blob(5, "\x01\x02\x03"), 1);                  // shorter than stated
  add_finger(42, blob(1000, std::string(1000, '\x7E')), 2);  // longer than a record carries
  add_finger(42, blob(3, "abc"), 3);
  add_finger(42, "", 4);                                      // no template: left out
  add_finger(42, "\x01\x02", 5);                              // too short for its length: left out
  add_finger(43, blob(3, "abc"), 1, /*act=*/0);
  const std::string body = kLogin2 + "\r\n77\r\n42";

  struct Case {
    std::string body;
    std::vector<FakeHikReply> sends;
    Outcome outcome;
    size_t sent;
  };
  // The templates go one after the other, and the first failure ends the command: in the fourth
  // case the second is refused with 5, the third is not sent and `sent` stays at 2.
  const Case cases[] = {
      {kLogin2 + "\r\n77", {}, {"lib_error: unknown fingers UID", ""}, 0},
      {kLogin2 + "\r\n77\r\n43", {}, {"lib_error: fingers not found", ""}, 0},
      {body,
       {{.deliveries = {finger_verdict(1, 1)}}, {.deliveries = {finger_verdict(1, 1)}},
        {.deliveries = {finger_verdict(1, 1)}}},
       {"ok", ""}, 3},
      {body, {{.deliveries = {finger_verdict(1, 1)}}, {.deliveries = {finger_verdict(5)}}},
       {"lib_error: finger #2 send error CB (the fingerprint already exists)", ""}, 2},
      // Reader 1 done but the whole not: no text, the wait runs out.
      {body, {{.deliveries = {finger_verdict(1, 0)}}}, {"lib_error: finger #1 send error CB (timeout)", ""}, 1},
      {body, {{.error = 61, .deliveries = {status(1001)}}}, {"lib_error: finger #1 send error CB (code:61)", ""}, 1},
      {body, {{.result = 0, .error = 62}}, {"lib_error: finger #1 send error (code:62)", ""}, 1},
  };
  for (const Case& c : cases) {
    sdk.reset();
    for (const FakeHikReply& r : c.sends) sdk.script("SendRemoteConfig", r);
    EXPECT_EQ(run("addfinger", c.body), c.outcome) << c.outcome.result;
    EXPECT_EQ(sdk.calls_of("SendRemoteConfig").size(), c.sent) << c.outcome.result;
    expect_closed(c.outcome.result);
  }

  sdk.reset();
  for (int i = 0; i < 3; ++i) sdk.script("SendRemoteConfig", {.deliveries = {finger_verdict(1, 1)}});
  ASSERT_EQ(run("addfinger", body), (Outcome{"ok", ""}));
  const auto start = sdk.calls_of("StartRemoteConfig");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].command, 2151u);
  // The count at 548 is 3, the templates that can be sent, not the five rows of the user.
  testing::expect_layout(start[0].record, 580, {{0, le32(580)}, {548, le32(3)}, {553, {1}}}, "hikfingercond");
  const auto sends = sdk.calls_of("SendRemoteConfig");
  ASSERT_EQ(sends.size(), 3u);
  const std::vector<testing::Field> common = {{0, le32(1416)}, {4, text("0000000077")}, {40, {1}}};
  // The first keeps its stated length of 5 with three bytes behind it, and the second is cut from
  // 1000 to 768, both in the length and in the bytes.
  const struct {
    uint32_t length;
    uint8_t finger;
    Bytes bytes;
  } want[] = {{5, 1, {1, 2, 3}}, {768, 2, Bytes(768, 0x7E)}, {3, 3, text("abc")}};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<testing::Field> f = common;
    f.insert(f.end(), {{36, le32(want[i].length)}, {552, {want[i].finger}}, {584, want[i].bytes}});
    testing::expect_layout(sends[i].record, 1416, f, "hikfinger " + std::to_string(i));
  }
}

class HikSdkSyncTest : public HikSdkDatabaseTest {
 protected:
  // Users 100, 200, 300 and 400 reach controller AABBCCDDEEFF (keys 5001,
  // 6001, 7001, 8001). Faces: 100 a picture, 200 an empty one, 300 an old
  // one. Fingerprints: 100 two, 300 one, 400 one.
  void SetUp() override {
    {
      Attachment cbase = installation().main();
      testing::admit_sync_persons(cbase);
      Attachment gbase = installation().second();
      testing::add_face(gbase, "HIKVISION_FACES", 100, testing::make_jpeg(8, 8));
      testing::add_face(gbase, "HIKVISION_FACES", 200, "");
      testing::add_face(gbase, "HIKVISION_FACES", 300, "old", /*act=*/0);
    }
    add_finger(100, blob(3, "abc"), 1);
    add_finger(100, blob(3, "def"), 2);
    add_finger(300, blob(3, "ghi"), 1);
    add_finger(400, blob(3, "jkl"), 6);
    load();
    watch();
  }
  void watch() {
    sdk.reset();
    // Samples the stored result at each library call, which is how the progress becomes visible
    // from outside. Nothing is kept before the first result, and neighbours that are equal are
    // merged, so `seen` lists the changes in order.
    sdk.observe = [this](const std::string&) {
      const Outcome now = current(last_id);
      if (!now.result.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
    };
  }
  Outcome sync(const std::string& mac = "AABBCCDDEEFF") {
    seen.clear();
    return run("fullsync", kLogin2 + "\r\n" + mac);
  }
  std::vector<Outcome> seen;  // the task's result at each library call, repeats left out
};

// The progress text is built from groups of three four-digit numbers: how many there are, how many
// were accepted, how many were not. Cards come first, then faces, then fingerprints. A group is
// added with zeros when its phase opens, so the text grows from 12 to 24 to 36 characters.
TEST_F(HikSdkSyncTest, ProgressOfEachScriptedOutcome) {
  const FakeHikReply card_ok{.deliveries = {status(1000)}};
  const FakeHikReply finger_ok{.deliveries = {finger_verdict(1, 1)}};
  // Already visible at the first library call: four users found, no card sent.
  const Outcome listed{"process", "000400000000"};

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, FakeHikReply>> script;
    std::vector<Outcome> seen;
    Outcome end;
    std::vector<std::string> card_numbers;  // sent, in order
  };
  // In the first case "000400040000000200010001" reads as 4 cards, all accepted, and 2 faces, one
  // accepted and one not: user 200's empty picture counts as refused without being sent. Status
  // 1001 is taken as success for a card but as failure for a fingerprint, which gives 0003 and
  // 0001 at the end.
  const Case cases[] = {
      {"everything accepted",
       {{"SendRemoteConfig", card_ok}, {"SendRemoteConfig", {.deliveries = {status(1001)}}},
        {"SendRemoteConfig", card_ok}, {"SendRemoteConfig", card_ok},
        {"SendRemoteConfig", {.deliveries = {face_verdict(1)}}},
        {"SendRemoteConfig", finger_ok}, {"SendRemoteConfig", finger_ok},
        {"SendRemoteConfig", {.deliveries = {status(1001)}}}, {"SendRemoteConfig", finger_ok}},
       {listed,
        {"process", "000400010000"},
        {"process", "000400020000"},
        {"process", "000400030000"},
        {"process", "000400040000"},
        {"process", "000400040000000000000000"},  // two faces to send; 200's is empty
        {"process", "000400040000000200010001"},
        {"process", "000400040000000200010001000000000000"},
        {"process", "000400040000000200010001000400010000"},
        {"process", "000400040000000200010001000400020000"},
        {"process", "000400040000000200010001000400020001"},
        {"process", "000400040000000200010001000400030001"},
        {"ok", "000400040000000200010001000400030001"}},
       {"ok", "000400040000000200010001000400030001"},
       {"0000005001", "0000006001", "0000007001", "0000008001", "0000005001", "0000005001", "0000005001",
        "0000007001", "0000008001"}},
      {"cards of 100 and 300 refused: nothing else sent for them",
       {{"SendRemoteConfig", {.deliveries = {status(1003)}}}, {"SendRemoteConfig", card_ok},
        {"SendRemoteConfig", {.result = 0}}, {"SendRemoteConfig", card_ok}, {"SendRemoteConfig", finger_ok}},
       {listed,
        {"process", "000400000001"},
        {"process", "000400010001"},
        {"process", "000400010002"},
        {"process", "000400020002"},
        {"process", "000400020002000000000000"},
        {"process", "000400020002000100000001"},  // 200's picture is empty
        {"process", "000400020002000100000001000000000000"},  // one fingerprint to send, of user 400
        {"process", "000400020002000100000001000100010000"},
        {"ok", "000400020002000100000001000100010000"}},
       {"ok", "000400020002000100000001000100010000"},
       {"0000005001", "0000006001", "0000007001", "0000008001", "0000008001"}},
      {"the card phase fails to start",
       {{"StartRemoteConfig", {.result = -1, .error = 70}}},
       {listed, {"ok", "000400000000000000000000000000000000"}},
       {"ok", "000400000000000000000000000000000000"},
       {}},
      {"the face and fingerprint phases fail to start",
       {{"SendRemoteConfig", card_ok}, {"SendRemoteConfig", card_ok}, {"SendRemoteConfig", card_ok},
        {"SendRemoteConfig", card_ok}, {"StartRemoteConfig", {}}, {"StartRemoteConfig", {.result = -1, .error = 71}},
        {"StartRemoteConfig", {.result = -1, .error = 72}}},
       {listed,
        {"process", "000400010000"},
        {"process", "000400020000"},
        {"process", "000400030000"},
        {"process", "000400040000"},
        {"process", "000400040000000000000000"},
        {"process", "000400040000000200000000000000000000"},
        // The failed start of the last phase is overwritten by the end.
        {"ok", "000400040000000200000000000400000000"}},
       {"ok", "000400040000000200000000000400000000"},
       {"0000005001", "0000006001", "0000007001", "0000008001"}},
  };
  for (const Case& c : cases) {
    watch();
    for (const auto& [name, reply] : c.script) sdk.script(name, reply);
    EXPECT_EQ(sync(), c.end) << c.what;
    // The final "ok" can appear in `seen` because it is stored before the last library call, while
    // the connection is still being closed.
    EXPECT_EQ(seen, c.seen) << c.what;
    std::vector<std::string> numbers;
    // The numbers show the order across the phases and, for refused cards, that no face or
    // fingerprint of that user followed. The record's size tells a card from the other two.
    for (const auto& s : sdk.calls_of("SendRemoteConfig")) {
      const size_t at = s.record.size() == 2708 ? 8 : 4;  // cards carry it at 8, faces and fingers at 4
      numbers.emplace_back(s.record.begin() + at, s.record.begin() + at + 10);
    }
    EXPECT_EQ(numbers, c.card_numbers) << c.what;
    expect_closed(c.what);
  }
}

TEST_F(HikSdkSyncTest, NoUsersOrNoDatabaseEndBeforeTheLogin) {
  // No user for the controller is a success with nothing to do: nine groups of 0000, and not even
  // a login.
  EXPECT_EQ(sync("FFFFFFFFFFFF"), (Outcome{"ok", std::string(36, '0')}));
  EXPECT_TRUE(sdk.names().empty());
  fields.databases = testing::no_databases();
  EXPECT_EQ(sync(), (Outcome{"lib_error: database connection error)", ""}));
  EXPECT_TRUE(sdk.names().empty());
}

TEST_F(HikSdkSyncTest, AStopEndsTheSynchronisationWithEverythingClosed) {
  // One reply for two sends: the first card is accepted at once, the second gets no answer and
  // waits until the clock reaches 3000.
  sdk.script("SendRemoteConfig", {.deliveries = {status(1000)}});
  stop_at_ms = 3000;  // during the second card's wait
  EXPECT_EQ(sync(), (Outcome{"lib_error: server terminated", ""}));
  EXPECT_EQ(sdk.calls_of("SendRemoteConfig").size(), 2u) << "nothing is sent after the stop";
  // One start means the card phase alone was opened. It and the login are still closed, although
  // the stop has been requested.
  EXPECT_EQ(sdk.calls_of("StartRemoteConfig").size(), 1u);
  EXPECT_EQ(sdk.calls_of("StopRemoteConfig").size(), 1u);
  EXPECT_EQ(sdk.calls_of("Logout").size(), 1u);
  expect_closed("stopped");
  stop_at_ms = -1;
  stop = std::stop_source();
}

// Runs the family once with a real thread and in real time: `w` is built without the test's
// clocks, so the waits below poll against a deadline.
TEST_F(HikSdkWorkerTest, TheFamilyThreadLoadsByItselfServesAndCleansUp) {
  {
    Attachment cbase = installation().main();
    cbase.autocommit("INSERT INTO fb_min (name,act) VALUES ('hikvision',1)");
  }
  // The family thread changes the counter, so it is read under the fake's lock.
  const auto inits = [this] {
    std::lock_guard lock(sdk.m);
    return sdk.inits;
  };
  auto w = std::make_shared<HikSdkWorker>(dir.path());
  TerminalTaskQueue queue;
  THikvisionThread thread(queue, services, fields, w);
  thread.Start();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (inits() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(inits(), 1) << "loaded at the end of an idle turn";

  const std::string id = tasks.new_task(0);
  queue.push_back({.guid = id, .ip = "127.0.0.9", .port = 8000, .command = "restart", .body = kLogin2});
  while (!current(id).result.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(current(id), (Outcome{"ok", ""}));
  thread.Terminate();
  // The thread must have ended before `cleanups` is read, because the release happens at the end
  // of its run. The fixture's own worker was not loaded here, so the 1 belongs to this thread's
  // worker.
  thread.WaitFor();
  std::lock_guard lock(sdk.m);
  EXPECT_EQ(sdk.cleanups, 1) << "the end of the run lets the library go";
}

}  // namespace
}  // namespace orvalis
