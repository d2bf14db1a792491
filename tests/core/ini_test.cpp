/*
 * Exercises reading, writing and removing INI keys against real files. The tests put raw bytes on
 * disk and, after a change, compare the raw bytes again, so encodings, line ends and untouched
 * lines are covered as well as values. The file also changes behind the object's back, so a read
 * must reflect the disk and not an earlier state. A read that finds nothing returns the caller's
 * default, a failed write throws, and a removal with nothing to remove changes nothing.
 */
#include "core/ini.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::string_literals;

void put(const std::filesystem::path& file, const std::string& bytes) {
  // Opening truncates the old content, and the temporary stream closes at the end of the
  // statement, so the bytes are written out before the next read.
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string get(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class IniTest : public ::testing::Test {
 protected:
  // The order of the members matters: file takes its path from dir, and ini is built from file.
  // Nothing creates settings.ini here, so each test starts without it.
  TempDir dir;
  std::filesystem::path file = dir.path() / "settings.ini";
  IniFile ini{file};
};

TEST_F(IniTest, ReadsValuesTheWayTheProfileFunctionsDo) {
  struct Case {
    const char* what;
    std::string content;
    const char* section;
    const char* key;
    std::string expected;
  };
  // "DEF" marks a key that was not found, which keeps it apart from a key with an empty value. The
  // search ends with the first matching section, even if a second one of the same name has the
  // key. The CP1251 bytes are not valid UTF-8, as 0xCE would need a continuation byte after it.
  // The UTF-16 row needs the s suffix to keep its NUL bytes; 2F 04 is U+042F, lowest byte first.
  const Case cases[] = {
      {"names ignore case", "[Main]\nDB_Path=x\n", "main", "db_path", "x"},
      {"blanks around name and value", "[main]\n  k  =   v w  \n", "main", "k", "v w"},
      {"blanks around the section name", "[ main ]\nk=v\n", "main", "k", "v"},
      {"double quotes keep inner blanks", "[main]\nk= \" v \" \n", "main", "k", " v "},
      {"single quotes", "[main]\nk='v'\n", "main", "k", "v"},
      {"only one pair of quotes", "[main]\nk=\"\"v\"\"\n", "main", "k", "\"v\""},
      {"quotes that do not match stay", "[main]\nk=\"v'\n", "main", "k", "\"v'"},
      {"a lone quote stays", "[main]\nk=\"\n", "main", "k", "\""},
      {"empty value is not the default", "[main]\nk=\n", "main", "k", ""},
      {"value holding =", "[main]\nk=a=b\n", "main", "k", "a=b"},
      {"absent key", "[main]\nother=1\n", "main", "k", "DEF"},
      {"absent section", "[logs]\nk=1\n", "main", "k", "DEF"},
      {"key of the next section", "[main]\n[logs]\nk=1\n", "main", "k", "DEF"},
      {"key before any section", "k=1\n[main]\n", "main", "k", "DEF"},
      {"line without =", "[main]\nk\n", "main", "k", "DEF"},
      {"comment line", "[main]\n;k=1\n  ; k=2\n", "main", "k", "DEF"},
      {"first of two keys", "[main]\nk=1\nK=2\n", "main", "k", "1"},
      {"first of two sections", "[main]\nx=1\n[MAIN]\nk=2\n", "main", "k", "DEF"},
      {"CR LF lines", "[main]\r\nk=v\r\nz=1\r\n", "main", "k", "v"},
      {"lone CR lines", "[main]\rk=v\rz=1", "main", "k", "v"},
      {"no final line end", "[main]\nk=v", "main", "k", "v"},
      {"UTF-8 text", "[main]\nk=Отдел\n", "main", "k", "Отдел"},
      {"CP1251 text", "[main]\nk=\xCE\xF2\xE4\xE5\xEB\n", "main", "k", "Отдел"},
      {"UTF-8 signature before the first section", "\xEF\xBB\xBF[main]\nk=v\n", "main", "k", "v"},
      {"UTF-16 LE file", "\xFF\xFE[\0m\0a\0i\0n\0]\0\n\0k\0=\0\x2F\x04\n\0"s, "main", "k", "Я"},
  };
  for (const auto& c : cases) {
    put(file, c.content);
    EXPECT_EQ(ini.read(c.section, c.key, "DEF"), c.expected) << c.what;
  }
}

TEST_F(IniTest, AbsentFileGivesTheDefault) {
  EXPECT_EQ(ini.read("main", "k", "DEF"), "DEF");
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(IniTest, ValuesAreCutAfter2047Characters) {
  // The quoted value is 2049 characters long with its quotes. They have to come off before the
  // cut: cutting first would leave one opening quote and 2046 letters.
  put(file, "[main]\nascii=" + std::string(3000, 'a') + "\ncyr=" + [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "Я";
    return s;
  }() + "\nexact=\"" + std::string(2047, 'b') + "\"\n");
  EXPECT_EQ(ini.read("main", "ascii", ""), std::string(2047, 'a'));
  std::string cyr = ini.read("main", "cyr", "");
  // The limit counts characters, not bytes: each letter here takes two bytes in UTF-8, so 2047 of
  // them make 4094.
  EXPECT_EQ(cyr.size(), 2047u * 2);  // whole characters, none split
  EXPECT_EQ(cyr.substr(cyr.size() - 2), "Я");
  EXPECT_EQ(ini.read("main", "exact", ""), std::string(2047, 'b'));
}

TEST_F(IniTest, EveryReadSeesTheFileAsItIsNow) {
  put(file, "[main]\nk=1\n");
  EXPECT_EQ(ini.read("main", "k", ""), "1");
  // Same size and written at nearly the same moment, so a cache that compared only size and
  // modification time could miss the change.
  put(file, "[main]\nk=2\n");
  EXPECT_EQ(ini.read("main", "k", ""), "2");
  std::filesystem::remove(file);
  EXPECT_EQ(ini.read("main", "k", "gone"), "gone");
}

TEST_F(IniTest, WritesChangeOnlyTheirOwnLine) {
  struct Case {
    const char* what;
    std::string before;  // empty: no file
    const char* section;
    const char* key;
    std::string value;
    std::string after;
  };
  // A new file gets CR LF, while an existing one keeps its own line ends. A replaced line keeps
  // the key's spelling but loses the blanks around "=". A new key goes before the blank lines that
  // close its section, not after them. The CP1251 file is converted whole, including lines the
  // write did not touch, so that it does not mix two encodings. CR and LF in a value become a
  // blank each, hence the two blanks after the 2.
  const Case cases[] = {
      {"missing file is created", "", "main", "k", "v", "[main]\r\nk=v\r\n"},
      {"existing key keeps its spelling, comments stay",
       "; top\n[Main]\nKey = old\n; note\nz=1\n", "main", "key", "new",
       "; top\n[Main]\nKey=new\n; note\nz=1\n"},
      {"new key goes to the end of its section",
       "[a]\nx=1\n\n[b]\ny=2\n", "A", "z", "3", "[a]\nx=1\nz=3\n\n[b]\ny=2\n"},
      {"new key in an empty last section", "[a]\n", "a", "z", "3", "[a]\nz=3\n"},
      {"new section after a last line without line end", "[a]\nx=1", "b", "y", "2",
       "[a]\nx=1\n[b]\ny=2\n"},
      {"empty value keeps the key", "[a]\nx=1\n", "a", "x", "", "[a]\nx=\n"},
      {"CR LF file stays CR LF", "[a]\r\nx=1\r\n", "a", "y", "2", "[a]\r\nx=1\r\ny=2\r\n"},
      {"first of two sections", "[a]\nx=1\n[a]\ny=2\n", "a", "y", "3", "[a]\nx=1\ny=3\n[a]\ny=2\n"},
      {"comment looking like the key stays", "[a]\n;x=1\n", "a", "x", "2", "[a]\n;x=1\nx=2\n"},
      {"CP1251 file is rewritten as UTF-8", "[a]\nn=\xCE\xF2\n", "a", "x", "Я", "[a]\nn=От\nx=Я\n"},
      {"a line break in a value cannot add a key", "[main]\nk=1\n", "main", "k",
       "2\r\n[main]\nDB_path=/x", "[main]\nk=2  [main] DB_path=/x\n"},
  };
  for (const auto& c : cases) {
    // Clears the result of the previous case; otherwise a row without initial content would start
    // from an existing file.
    std::filesystem::remove(file);
    if (!c.before.empty()) put(file, c.before);
    ini.write(c.section, c.key, c.value);
    EXPECT_EQ(get(file), c.after) << c.what;
  }
}

TEST_F(IniTest, WrittenValuesReadBack) {
  ini.write("main", "DB_path", "/srv/db");
  ini.write("RabbitMQ", "password", "pa=ss word");
  // By now [RabbitMQ] follows [main], so this key has to be inserted in the middle of the file
  // rather than appended.
  ini.write("main", "caption", "Свойство #1");
  EXPECT_EQ(ini.read("MAIN", "db_path", ""), "/srv/db");
  EXPECT_EQ(ini.read("rabbitmq", "PASSWORD", ""), "pa=ss word");
  EXPECT_EQ(ini.read("main", "caption", ""), "Свойство #1");
}

TEST_F(IniTest, WriteLeavesNoTemporaryFileAndKeepsThePermissions) {
  put(file, "[a]\nx=1\n");
  const auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Narrower than the 0644 a new file gets under the common umask 022, so a replacement that took
  // default permissions would show.
  std::filesystem::permissions(file, mode);
  ini.write("a", "x", "2");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, mode);
}

TEST_F(IniTest, RemoveTakesOutOnlyTheKey) {
  struct Case {
    const char* what;
    std::string before;
    const char* section;
    const char* key;
    std::string after;
  };
  // The line goes together with its line end, leaving no blank line behind, and a key of the same
  // name in another section stays. A section header remains even with no keys under it.
  const Case cases[] = {
      {"key removed, the rest stays", "; c\n[Main]\nx=1\nK=2\ny=3\n[b]\nk=4\n", "main", "k",
       "; c\n[Main]\nx=1\ny=3\n[b]\nk=4\n"},
      {"section stays when emptied", "[a]\nk=1\n", "a", "k", "[a]\n"},
      {"absent key", "[a]\nx=1\n", "a", "k", "[a]\nx=1\n"},
      {"absent section", "[a]\nk=1\n", "b", "k", "[a]\nk=1\n"},
  };
  for (const auto& c : cases) {
    put(file, c.before);
    ini.remove(c.section, c.key);
    EXPECT_EQ(get(file), c.after) << c.what;
  }
  std::filesystem::remove(file);
  ini.remove("a", "k");
  EXPECT_FALSE(std::filesystem::exists(file)) << "removing from a missing file creates nothing";
}

TEST_F(IniTest, UnwritableFileRaisesASettingsFileErrorNamingIt) {
  // The tests may run as root, which writes anywhere: a folder that does not
  // exist is unwritable for everyone.
  const auto missing = dir.path() / "no-such-folder" / "settings.ini";
  IniFile bad(missing);
  // Only SettingsFileError is caught: an error of another type leaves the test body and is
  // reported as a failure.
  try {
    bad.write("main", "k", "v");
    FAIL() << "no error";
  } catch (const SettingsFileError& e) {
    EXPECT_EQ(e.file(), missing);
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  // Only writing raises here: without a file there is no key to take out, and a read falls back to
  // the default.
  EXPECT_NO_THROW(bad.remove("main", "k"));
  EXPECT_EQ(bad.read("main", "k", "DEF"), "DEF");

  // A settings file that is not a file cannot be replaced either.
  std::filesystem::create_directory(file);
  EXPECT_THROW(ini.write("main", "k", "v"), SettingsFileError);
  EXPECT_NO_THROW(ini.remove("main", "k"));
}

TEST_F(IniTest, ConcurrentWritersLoseNoKey) {
  // A write rewrites the file around one changed line, so two overlapping writes without a lock
  // could each start from the same content and the later one would drop the other's key. Thread 2
  // with key 7 writes 207; with fewer than 100 keys per thread, no two values are equal.
  constexpr int threads = 4, keys = 10;
  std::vector<std::jthread> writers;
  for (int t = 0; t < threads; ++t) {
    // The threads share one IniFile object. t is captured by copy because the loop changes it
    // while earlier threads still run.
    writers.emplace_back([this, t] {
      for (int k = 0; k < keys; ++k) {
        ini.write("s" + std::to_string(t), "k" + std::to_string(k), std::to_string(t * 100 + k));
      }
    });
  }
  // Destroying a jthread joins it, so all writes are finished before the checks below read the
  // file.
  writers.clear();
  for (int t = 0; t < threads; ++t) {
    for (int k = 0; k < keys; ++k) {
      EXPECT_EQ(ini.read("s" + std::to_string(t), "k" + std::to_string(k), "lost"),
                std::to_string(t * 100 + k));
    }
  }
}

}  // namespace
}  // namespace orvalis
