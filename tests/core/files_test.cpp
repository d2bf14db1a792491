/*
 * Checks atomic file replacement and whole-file reading against real files in a fresh temporary
 * folder. A write goes first to a temporary file beside the target, which then takes the target's
 * place, so the tests compare the bytes read back, the permission bits and the names left in the
 * folder. Failures are judged by the step that failed, its error and the temporary path it
 * reports.
 */
#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "file_modes.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// The iteration order is unspecified, so comparing the result with a list works only while a
// single name is expected.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

// Must build the same name as the writer: the whole target name plus the process id, so "target"
// in process 123 gives "target.123.tmp". If the two differed, the leftover planted by a test would
// survive the write and the check of the names would fail.
fs::path temp_name(const fs::path& file) {
  fs::path tmp = file;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  return tmp;
}

// "written", or the failed step and its reason, for readable test output.
std::string outcome(const std::optional<WriteFailure>& failure) {
  if (!failure) return "written";
  return "step " + std::to_string(failure->step) + ": " + failure->error.message();
}

TEST(WriteFileAtomically, ModeOfANewAndOfAReplacedFile) {
  struct Case {
    const char* what;
    std::optional<mode_t> existing;  // none: no file yet
    bool keep_existing_mode;
    mode_t mode;
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {"new file kept: mode less the umask", std::nullopt, true, 0666, 027, 0640},
      {"replaced file kept: its own mode", 0604, true, 0666, 022, 0604},
      {"new file: exactly the mode, whatever the umask", std::nullopt, false, 0644, 077, 0644},
      {"replaced file: the mode, not its own", 0600, false, 0644, 022, 0644},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "target";
    if (c.existing) {
      put(file, "old");
      // Set explicitly, because a file made by put takes its mode from the umask the tests run
      // under.
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
    }
    {
      // 0666 under umask 027 leaves 0640. The third case expects 0644 under 077, where creation
      // alone would leave 0600, so the writer has to set the mode itself.
      ScopedUmask mask(c.umask);
      EXPECT_EQ(outcome(write_file_atomically(file, "new", c.mode, c.keep_existing_mode)), "written") << c.what;
    }
    EXPECT_EQ(read_file_bytes(file), "new") << c.what;
    EXPECT_EQ(mode_of(file), c.expected) << c.what;
  }
}

TEST(WriteFileAtomically, ReplacesATemporaryFileLeftByAnEarlierProcess) {
  TempDir dir;
  const fs::path file = dir.path() / "target";
  put(temp_name(file), "half of an earlier write");
  // Read-only even for its owner: merely reopening the leftover for writing would fail for an
  // ordinary user.
  ASSERT_EQ(::chmod(temp_name(file).c_str(), 0400), 0);

  EXPECT_EQ(outcome(write_file_atomically(file, "whole", 0600, false)), "written");
  EXPECT_EQ(read_file_bytes(file), "whole");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomically, FailureNamesTheStepAndLeavesNoTemporaryFile) {
  TempDir dir;
  // A folder that does not exist: nothing can be created in it.
  const fs::path nowhere = dir.path() / "missing" / "target";
  auto failure = write_file_atomically(nowhere, "x", 0600, false);
  // Stops the test here on success, since the next lines dereference the optional.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, WriteFailure::create);
  EXPECT_EQ(failure->error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(failure->temp_file, temp_name(nowhere));

  // A folder in the file's place cannot be renamed over.
  const fs::path file = dir.path() / "target";
  fs::create_directories(file / "inside");
  failure = write_file_atomically(file, "x", 0600, false);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, WriteFailure::replace);
  // The replace step comes after the temporary file is written, so the writer has to delete that
  // file itself.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(file / "inside"));
}

TEST(ReadFileBytes, ReadsAFileLargerThanOneBufferWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "big";
  std::string bytes;
  // 251 is prime, so the pattern does not line up with power-of-two buffers: a lost or repeated
  // 4096-byte block would shift it by 80 and show.
  for (int i = 0; i < 200'000; ++i) bytes += static_cast<char>(i % 251);  // NUL bytes too
  ASSERT_EQ(outcome(write_file_atomically(file, bytes, 0600, false)), "written");
  EXPECT_EQ(read_file_bytes(file), bytes);
}

}  // namespace
}  // namespace orvalis
