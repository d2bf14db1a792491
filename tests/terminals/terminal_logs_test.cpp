/*
 * Checks the text that TerminalLogs writes for each terminal family, byte for byte. The fixture
 * gives the logger a temporary directory and a clock that stands still, so the stamp is known in
 * advance. Each test logs through the family methods and reads the files back, while the last one
 * writes from several threads at once.
 */
#include "terminals/terminal_logs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace orvalis {
namespace {

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps CR LF as written, so the checks see the real line ends on any platform.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// 2024-03-05 07:08:09 local time.
std::chrono::system_clock::time_point fixed_time() {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // Lets mktime work out whether summer time applies, so the hour stays 7 in any time zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class TerminalLogsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared before logs, whose clock returns it.
  const std::chrono::system_clock::time_point now = fixed_time();
  TerminalLogs logs{dir.path(), [this] { return now; }};

  std::string file(const char* name) { return read_file(dir.path() / name); }
};

TEST_F(TerminalLogsTest, LineForms) {
  logs.tohikvisionlog("  sdk loaded \r\n");
  logs.tohikvisionisapilog("start thread [0][gettime][10.0.0.1]");
  // Each CR and each LF inside a text becomes one space, so "a\r\nb" ends up with two.
  logs.todahualog("a\r\nb\nc");
  // The address block needs both an address and a non-zero port; if either is missing, it is left
  // out whole.
  logs.totanklog("answer 200", "0123abcd", "10.0.0.2", 8090);
  logs.totanklog("no address", "0123abcd", "", 8090);
  logs.totanklog("no port", "0123abcd", "10.0.0.2", 0);
  // An address from a request cannot forge a line of its own.
  logs.totanklog("forged", "0123abcd", "10.0.0.2\r\n[01.01.2024 0:00:00][x]\n", 80);

  EXPECT_EQ(file("Hikvision.log"), "[05.03.2024 7:08:09] sdk loaded\r\n");
  EXPECT_EQ(file("HikvisionISAPI.log"), "[05.03.2024 7:08:09] start thread [0][gettime][10.0.0.1]\r\n");
  EXPECT_EQ(file("dahua.log"), "[05.03.2024 7:08:09] a  b c\r\n");
  EXPECT_EQ(file("Tank.log"),
            "[05.03.2024 7:08:09][0123abcd][10.0.0.2:8090] answer 200\r\n"
            "[05.03.2024 7:08:09][0123abcd] no address\r\n"
            "[05.03.2024 7:08:09][0123abcd] no port\r\n"
            "[05.03.2024 7:08:09][0123abcd][10.0.0.2  [01.01.2024 0:00:00][x] :80] forged\r\n");
}

TEST_F(TerminalLogsTest, BlankTextsWriteNothing) {
  for (const char* text : {"", "   ", "\r\n", " \r\n\t "}) {
    logs.tohikvisionlog(text);
    logs.totanklog(text, "g", "10.0.0.2", 80);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Hikvision.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Tank.log"));
}

TEST_F(TerminalLogsTest, TextIsWrittenAsUtf8) {
  logs.todahualog("ошибка");
  EXPECT_EQ(file("dahua.log"), "[05.03.2024 7:08:09] ошибка\r\n");
}

TEST_F(TerminalLogsTest, WritersOnManyThreadsKeepLinesWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        // Threads 0 and 2 share one file, 1 and 3 the other, so each file has two competing
        // writers.
        if (t % 2 == 0) {
          logs.tohikvisionlog(std::string(100, static_cast<char>('a' + t)));
        } else {
          logs.tohikvisionisapilog(std::string(100, static_cast<char>('a' + t)));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const char* name : {"Hikvision.log", "HikvisionISAPI.log"}) {
    std::istringstream in(file(name));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      // getline removes the LF but leaves the CR, which is the extra 1. Mixed lines would change a
      // length or the count, which must be 2 * 50 = 100 in each file.
      EXPECT_EQ(line.size(), std::string("[05.03.2024 7:08:09] ").size() + 100 + 1) << name;
    }
    EXPECT_EQ(count, kThreads / 2 * kLines) << name;
  }
}

}  // namespace
}  // namespace orvalis
