/*
 * Checks the writers of `Logs` by calling them on a temporary folder and comparing the bytes that
 * reach each file. The fixture gives `Logs` a clock that reads `now_`, so a test sets the time by
 * assigning that field and knows the stamp in advance. Tests that cover several writers go through
 * `NamedWriter` entries, which pair a log file with the call that fills it, and `appended`
 * isolates what one call added. The other tests delete a log between writes, switch one off, put
 * the folder out of reach and write from two threads at once.
 */
#include "core/logs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local_clock.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using testing::local_time;

// Binary mode keeps "\r\n" as it was written. A file that does not exist reads as an empty string,
// because the stream fails to open and the iterators meet at once; `appended` relies on this
// before a log has its first line.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LogsTest : public ::testing::Test {
 protected:
  // The clock lambda captures the fixture, not a time, so a later change of `now_` reaches a
  // `Logs` that already exists. The fixture has to outlive the object returned.
  Logs make_logs(bool thread_log_on = true, bool network_log_on = true) {
    return Logs(folder_, thread_log_on, network_log_on, [this] { return now_; });
  }

  // What `write` appended to `name`.
  template <typename Write>
  std::string appended(const std::string& name, Write write) {
    const std::string before = read_file(folder_ / name);
    write();
    // The old content is cut off by its length alone, so `write` may only add to the file. If the
    // file became shorter, `substr` would throw std::out_of_range.
    return read_file(folder_ / name).substr(before.size());
  }

  TempDir dir_;
  // Has to stay below `dir_`: members are initialized in declaration order, and this one calls
  // into it.
  const fs::path& folder_ = dir_.path();
  // The parts with one digit show the padding: the stamp for this moment is "07.03.2026 9:05:01",
  // with day, month, minute and second filled up to two digits and the hour left as it is.
  system_clock::time_point now_ = local_time(2026, 3, 7, 9, 5, 1);
};

using Writer = void (*)(Logs&, std::string_view);

struct NamedWriter {
  const char* name;
  const char* file;
  // A plain function pointer, so only a lambda without captures fits; the `Logs` to write to comes
  // in as an argument.
  Writer write;
};

const NamedWriter kMain{"MainLog", "system.log", [](Logs& l, std::string_view t) { l.MainLog(t); }};
const NamedWriter kWebSocket{"WebSocketLog", "websocket.log",
                             [](Logs& l, std::string_view t) { l.WebSocketLog(t); }};
const NamedWriter kThread{"ThreadLog", "threads.log",
                          [](Logs& l, std::string_view t) { l.ThreadLog(t); }};
const NamedWriter kNetwork{"tonetworklog", "network.log",
                           [](Logs& l, std::string_view t) { l.tonetworklog(t); }};
// Writes to the same file as `kDebugBare`; only the flag passed to `tomdebuglog` decides whether
// the text gets a stamp.
const NamedWriter kDebugStamped{"tomdebuglog stamped", "mdebug.log",
                                [](Logs& l, std::string_view t) { l.tomdebuglog(t, true); }};
const NamedWriter kDebugBare{"tomdebuglog bare", "mdebug.log",
                             [](Logs& l, std::string_view t) { l.tomdebuglog(t, false); }};
const NamedWriter kSms{"tosmslog", "sms_notifications.log",
                       [](Logs& l, std::string_view t) { l.tosmslog(t); }};
const NamedWriter kMail{"tomaillog", "mail_notifications.log",
                        [](Logs& l, std::string_view t) { l.tomaillog(t); }};
// The fixed address lands in brackets of its own directly behind the stamp, with the blank only
// after both.
const NamedWriter kCommander{"tocommanderlog", "commander.log",
                             [](Logs& l, std::string_view t) { l.tocommanderlog("10.0.0.7", t); }};
const NamedWriter kSql{"FIBSQLMonitor1SQL", "sql.log",
                       [](Logs& l, std::string_view t) { l.FIBSQLMonitor1SQL(t); }};

TEST_F(LogsTest, EachWriterFormsItsLine) {
  const std::string stamp = "[07.03.2026 9:05:01] ";
  const std::string cyrillic = "\xD0\x9E\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0";
  struct Case {
    NamedWriter writer;
    std::string text;
    std::string line;  // what lands in the file; empty = nothing
  };
  // The table shows different treatments. `MainLog`, `WebSocketLog` and `tocommanderlog` trim the
  // text and turn each CR or LF inside it into one space, so "a\r\nb" becomes "a  b" with two.
  // `tomdebuglog` trims too but keeps inner line breaks. `tonetworklog` trims nothing and adds a
  // line end even to empty text, and `FIBSQLMonitor1SQL` writes the bytes exactly as given. For
  // the writers that trim, a text with nothing left writes nothing.
  const Case cases[] = {
      {kMain, "started", stamp + "started\r\n"},
      {kMain, "   ", ""},
      {kMain, "\r\n\r\n", ""},
      {kMain, "", ""},
      {kMain, "a\r\nb", stamp + "a  b\r\n"},
      {kMain, "  padded \t", stamp + "padded\r\n"},
      {kMain, "\x01x\ny\r", stamp + "x y\r\n"},
      {kMain, cyrillic, stamp + cyrillic + "\r\n"},  // UTF-8 as is, no signature
      {kWebSocket, " client\r\nleft ", stamp + "client  left\r\n"},
      {kWebSocket, "\r\n", ""},
      {kThread, "[TBackupThread][1234]", stamp + "[TBackupThread][1234]\r\n"},
      {kThread, " \n ", ""},
      {kNetwork, "  7714 <- 0A0B \r\n", "  7714 <- 0A0B \r\n\r\n"},
      {kNetwork, "", "\r\n"},
      {kDebugStamped, " published\r\nagain ", stamp + "published\r\nagain\r\n"},
      {kDebugBare, " published\r\nagain ", "published\r\nagain\r\n"},
      {kDebugBare, "", ""},
      {kDebugStamped, " \r\n ", ""},
      {kSms, " OK\r\n\r\n", "OK\r\n"},
      {kSms, "\r\n", ""},
      {kMail, cyrillic + " \r\n", cyrillic + "\r\n"},
      {kMail, " ", ""},
      {kCommander, " DVS=00AA3D000102&ACTION=open\r\n", "[07.03.2026 9:05:01][10.0.0.7] DVS=00AA3D000102&ACTION=open\r\n"},
      {kCommander, "a\rb\nc", "[07.03.2026 9:05:01][10.0.0.7] a b c\r\n"},
      {kCommander, " \r\n", ""},
      {kSql, "[Start transaction]\r\n  ", "[Start transaction]\r\n  "},
      {kSql, "no line end", "no line end"},
  };
  // One object and one folder serve the whole table, so the files grow from case to case and only
  // the added piece is compared.
  Logs logs = make_logs();
  for (const auto& c : cases) {
    EXPECT_EQ(appended(c.writer.file, [&] { c.writer.write(logs, c.text); }), c.line)
        << c.writer.name << " given \"" << c.text << "\"";
  }
}

// The time is left out only when all of it is zero, the fraction of a second included. With a
// fraction of 1 the stamp already reads "0:00:00", although the fraction itself is not printed.
TEST_F(LogsTest, StampLeavesOutTheTimeOnlyAtExactMidnight) {
  struct Case {
    system_clock::time_point at;
    std::string stamp;
  };
  const Case cases[] = {
      {local_time(2026, 3, 7, 0, 0, 0), "[07.03.2026] "},
      {local_time(2026, 3, 7, 0, 0, 0, 1), "[07.03.2026 0:00:00] "},
      {local_time(2026, 3, 7, 0, 0, 1), "[07.03.2026 0:00:01] "},
      {local_time(2026, 3, 7, 0, 1, 0), "[07.03.2026 0:01:00] "},
      {local_time(2025, 12, 31, 23, 59, 59, 999), "[31.12.2025 23:59:59] "},
      {local_time(2026, 10, 1, 12, 30, 0), "[01.10.2026 12:30:00] "},
  };
  Logs logs = make_logs();
  for (const auto& c : cases) {
    now_ = c.at;
    EXPECT_EQ(appended("system.log", [&] { logs.MainLog("x"); }), c.stamp + "x\r\n");
  }
}

TEST_F(LogsTest, DeletedLogIsCreatedAgainByTheNextLine) {
  Logs logs = make_logs();
  logs.MainLog("first");
  // Deleting the file between two writes of the same object means the second write must open it by
  // name again; a handle kept open would go on writing to the deleted file.
  ASSERT_TRUE(fs::remove(folder_ / "system.log"));
  logs.MainLog("second");
  EXPECT_EQ(read_file(folder_ / "system.log"), "[07.03.2026 9:05:01] second\r\n");
}

// The network switch is checked only as a value that comes back; what `tonetworklog` does with it
// is not tested here.
TEST_F(LogsTest, SwitchesAreKeptAndThreadLogOffWritesNoFile) {
  Logs logs = make_logs(false, false);
  EXPECT_FALSE(logs.ThreadLogOn());
  EXPECT_FALSE(logs.NetworkLogOn());
  logs.ThreadLog("[TAsyncThread][77]");
  EXPECT_FALSE(fs::exists(folder_ / "threads.log"));

  Logs on = make_logs(true, true);
  EXPECT_TRUE(on.ThreadLogOn());
  EXPECT_TRUE(on.NetworkLogOn());
}

TEST_F(LogsTest, UnwritableFolderLosesLinesWithoutFailingTheCaller) {
  // Checked while compiling, because the loop below could not report it: an exception leaving a
  // noexcept function ends the program before EXPECT_NO_THROW sees it.
  static_assert(noexcept(std::declval<Logs&>().MainLog("")));
  static_assert(noexcept(std::declval<Logs&>().FIBSQLMonitor1SQL("")));
  // A regular file stands where a folder is needed, so nothing can be created beneath it, whatever
  // rights the user running the test has.
  const fs::path blocker = folder_ / "plain-file";
  std::ofstream(blocker) << "not a folder";
  Logs logs(blocker / "logs", true, true, [this] { return now_; });
  // Twice each: a failed write must also give its lock back.
  for (int round = 0; round < 2; ++round) {
    for (const auto& w : {kMain, kWebSocket, kThread, kNetwork, kDebugStamped, kSql}) {
      EXPECT_NO_THROW(w.write(logs, "line\r\n")) << w.name;
    }
  }
  // The function called directly reports the failure as false, which the writers above keep from
  // their callers.
  EXPECT_FALSE(append_to_log(blocker / "logs" / "system.log", "x"));
  EXPECT_EQ(read_file(blocker), "not a folder");
}

// Two threads write 400 numbered lines each through one `Logs`. Each line must come back whole,
// and the numbers of each thread must rise without a gap, so a lost, torn, doubled or reordered
// line fails the test.
TEST_F(LogsTest, ConcurrentWritersLoseAndTearNoLine) {
  constexpr int kLines = 400;
  const std::string padding(300, 'p');
  // Every writer puts these lines out unchanged apart from the stamp; the SQL
  // monitor alone gets its line end from its caller.
  for (const auto& w : {kMain, kThread, kNetwork, kDebugBare, kCommander, kSql}) {
    SCOPED_TRACE(w.name);
    fs::remove(folder_ / w.file);
    Logs logs = make_logs();
    const std::string_view file = w.file;
    const std::string line_end = file == "sql.log" ? "\r\n" : "";
    auto body = [&](char who) {
      for (int i = 0; i < kLines; ++i) {
        w.write(logs, std::string(1, who) + std::to_string(i) + padding + line_end);
      }
    };
    {
      // The closing brace joins both threads through the jthread destructors, so the file is
      // complete before it is read.
      std::jthread a(body, 'A');
      std::jthread b(body, 'B');
    }
    const bool stamped = file == "system.log" || file == "threads.log";
    const std::string prefix = stamped                     ? "[07.03.2026 9:05:01] "
                               : file == "commander.log" ? "[07.03.2026 9:05:01][10.0.0.7] "
                                                         : "";
    std::istringstream in(read_file(folder_ / w.file));
    // The number expected next from writer A and from writer B; the order between the two is left
    // open.
    int next[2] = {0, 0};
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      // `getline` removes the '\n' and leaves the '\r' at the end. The length check comes first
      // because the `substr` and index calls below need room for the prefix, the letter and the
      // padding.
      ASSERT_TRUE(line.size() > prefix.size() + padding.size() + 1 && line.back() == '\r') << line;
      ASSERT_EQ(line.substr(0, prefix.size()), prefix);
      std::string body_text = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      ASSERT_TRUE(body_text[0] == 'A' || body_text[0] == 'B') << line;
      ASSERT_EQ(body_text.substr(body_text.size() - padding.size()), padding) << line;
      int& expected = next[body_text[0] - 'A'];
      // The number is what lies between letter and padding: "A17" plus padding has 303 characters,
      // and 303 - 1 - 300 leaves the two of "17".
      ASSERT_EQ(body_text.substr(1, body_text.size() - 1 - padding.size()), std::to_string(expected))
          << line;
      ++expected;
    }
    EXPECT_EQ(count, 2 * kLines);
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
  }
}

}  // namespace
}  // namespace orvalis
