/*
 * Checks how message queues are kept in files between a stop of the service and its next start.
 * The first tests cover the format: `save_queue_file` writes one entry per line in Windows-1251,
 * and `load_queue_file` reads that back as well as other line ends and Unicode files. The later
 * tests cover the rules around it: loading leaves the file in place until `remove_queue_file` is
 * called, and saving at the stop happens at most once, tracked by a flag that the caller owns.
 */
#include "core/queue_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Entries = std::vector<std::string>;

// The temporary stream is closed at the end of the statement, so the bytes can be read once `put`
// returns.
void put(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

std::string get(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t entries_in(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// "Привет" in Windows-1251.
const std::string kPrivetCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";

// CR LF, LF and CR each end a line. A line end closes an entry and opens no further one, so three
// lines give three entries with or without the last line end, while "\r\n" alone gives one empty
// entry.
TEST(QueueFile, LoadSplitsLinesAndDecodes) {
  TempDir dir;
  const fs::path file = dir.path() / "sms_queue";
  struct Case {
    std::string bytes;
    Entries entries;
  };
  // A byte order mark selects UTF-8 or UTF-16, and bytes without one are read as Windows-1251. The
  // `s` suffix on the UTF-16 rows is needed because a plain literal would end at its first zero
  // byte.
  const Case cases[] = {
      {"a\r\nb\r\nc\r\n", {"a", "b", "c"}},
      {"a\r\nb\r\nc", {"a", "b", "c"}},  // last line without its line end
      {"a\nb\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},  // an empty line in the middle is an entry
      {"\r\n", {""}},
      {"", {}},
      {kPrivetCp1251 + "|1\r\n", {"Привет|1"}},
      {"\xEF\xBB\xBF" "Привет\r\nb", {"Привет", "b"}},
      {"\xFF\xFE" "\x1F\x04\x40\x04\r\0\n\0x\0"s, {"Пр", "x"}},  // UTF-16 LE
      {"\xFE\xFF" "\x04\x1F\0\r\0\n"s, {"П"}},                   // UTF-16 BE
  };
  for (const auto& c : cases) {
    put(file, c.bytes);
    // Comparing optionals keeps an empty file, which gives an empty list, apart from a failed
    // read, which gives nullopt.
    EXPECT_EQ(load_queue_file(file), std::optional<Entries>(c.entries)) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(load_queue_file(dir.path() / "absent"), std::nullopt);
  EXPECT_EQ(load_queue_file(dir.path()), std::nullopt);  // a folder cannot be read as a file
}

TEST(QueueFile, SaveWritesCp1251LinesEndingInCrLf) {
  TempDir dir;
  const fs::path file = dir.path() / "mail_queue";
  // The "\\r\\n" here is four visible characters, backslashes included, and not a line break, so
  // the entry stays on one line of the file and comes back as one entry.
  const Entries entries = {"ivanov@example.org|1|Вход: Иванов\\r\\nДверь 1|Иванов Иван|0F0518080309",
                           "79161234567|2|Привет|TEST|0F0518080309"};
  ASSERT_TRUE(save_queue_file(file, entries));
  EXPECT_EQ(get(file),
            "ivanov@example.org|1|\xC2\xF5\xEE\xE4: \xC8\xE2\xE0\xED\xEE\xE2\\r\\n\xC4\xE2\xE5\xF0\xFC 1|"
            "\xC8\xE2\xE0\xED\xEE\xE2 \xC8\xE2\xE0\xED|0F0518080309\r\n"
            "79161234567|2|" + kPrivetCp1251 + "|TEST|0F0518080309\r\n");
  EXPECT_EQ(load_queue_file(file), entries);
  // Exactly read and write for the owner; a single bit for group or others fails the comparison.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Replacing it leaves no temporary file behind; a character CP1251 lacks becomes "?".
  ASSERT_TRUE(save_queue_file(file, {"a☺b"}));
  EXPECT_EQ(get(file), "a?b\r\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // A missing folder is not created; the save reports false.
  EXPECT_FALSE(save_queue_file(dir.path() / "missing" / "mail_queue", entries));
}

class QueueAtStart : public ::testing::Test {
 protected:
  TempDir dir;
  // The name is spelled out instead of taken from `kSmsQueueFile`, so a change of that constant
  // shows up as a failure.
  fs::path file = dir.path() / "sms_queue";
};

TEST_F(QueueAtStart, LoadsUnlessSwitchedOffAndLeavesTheFile) {
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    bool queue_off;
    std::optional<Entries> queue;  // none: nothing loaded
  };
  const Case cases[] = {
      {"three lines", "one\r\ntwo\r\nthree\r\n", false, Entries{"one", "two", "three"}},
      {"switched off", "one\r\ntwo\r\nthree\r\n", true, std::nullopt},
      {"empty file", "", false, Entries{}},
      {"no file", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.bytes) put(file, *c.bytes);
    EXPECT_EQ(load_queue_at_start(dir.path(), kSmsQueueFile, c.queue_off), c.queue) << c.what;
    // The start that loaded it may still fail: the file goes only when the service says so.
    ASSERT_EQ(fs::exists(file), c.bytes.has_value()) << c.what;
    if (c.bytes) {
      EXPECT_EQ(get(file), *c.bytes) << c.what;
    }
  }
  put(file, "one\r\n");
  // Removal is a separate step after loading, and a second call on a missing file is harmless.
  remove_queue_file(dir.path(), kSmsQueueFile);
  EXPECT_FALSE(fs::exists(file));
  remove_queue_file(dir.path(), kSmsQueueFile);  // already gone: nothing to do
}

// A folder stands in the file's place, so reading fails. The answer is nullopt, as for a missing
// file, and the content stays untouched.
TEST_F(QueueAtStart, KeepsAFileItCannotRead) {
  fs::create_directory(file);
  fs::create_directory(file / "inside");
  EXPECT_EQ(load_queue_at_start(dir.path(), kSmsQueueFile, false), std::nullopt);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
}

// `saved` is read and set: true on entry prevents the write, and it is true afterwards in each
// case, also when the queue was empty or switched off and no file was made.
TEST(QueueAtStop, SavesOnceWhenNotEmptyAndNotSwitchedOff) {
  struct Case {
    const char* what;
    Entries queue;
    bool queue_off;
    bool saved_before;
    std::optional<std::string> file;  // none: no file written
  };
  const Case cases[] = {
      {"two messages", {"sms one", "sms two"}, false, false, "sms one\r\nsms two\r\n"},
      {"empty queue", {}, false, false, std::nullopt},
      {"switched off", {"sms one"}, true, false, std::nullopt},
      {"already saved", {"sms one"}, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a file from an earlier one cannot pass for its result.
    TempDir dir;
    bool saved = c.saved_before;
    save_queue_at_stop(dir.path(), kSmsQueueFile, c.queue, c.queue_off, saved);
    EXPECT_TRUE(saved) << c.what;
    const fs::path file = dir.path() / "sms_queue";
    ASSERT_EQ(fs::exists(file), c.file.has_value()) << c.what;
    if (c.file) {
      EXPECT_EQ(get(file), *c.file) << c.what;
    }
  }

  // A folder that cannot take the file: the stop goes on as if it had been written.
  TempDir dir;
  bool saved = false;
  // The flag is set even though the write fails, so a second call with the same flag would not try
  // again.
  save_queue_at_stop(dir.path() / "missing", kMailQueueFile, {"mail"}, false, saved);
  EXPECT_TRUE(saved);
}

}  // namespace
}  // namespace orvalis
