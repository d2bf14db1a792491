/*
 * Pins down how the text files of the program folder become start-up values: settings.ini, the
 * sender address table and the property captions. Most tests write a file into a temporary folder,
 * run a reader on that folder and compare the result, often row by row from a table of cases.
 * Loading can also change the disk, since a missing or blank database folder is written back, so
 * several tests look at the file afterwards as well. Pure functions on text or tables are checked
 * without a folder.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/ansi.h"
#include "core/passcrypt.h"
#include "file_modes.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::string_literals;

constexpr const char* kPhrase = "madeup-phrase7";  // 14 characters, like the build's
constexpr const char* kDefaultPass = "made-up-default";

// Googletest builds a new fixture for each test, so files left by one test are not seen by the
// next. Cases inside one test do share the folder, and every put replaces the whole file.
class SettingsTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before a
  // reader opens the file. Binary mode keeps line ends and encodings just as the case spells them.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
  StartSettings load(const std::string& settings_ini) {
    put("settings.ini", settings_ini);
    return load_start_settings(dir.path(), kPhrase, kDefaultPass);
  }
  // The marker default tells a key that is absent from one that is there with an empty value.
  std::string stored(const char* section, const char* key) {
    return readsetting(settings_file(dir.path()), section, key, "<absent>");
  }

  TempDir dir;
};

TEST(SettingValues, IntegerForms) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // Blanks may lead a number but not follow it. Hexadecimal takes all 32 bits and wraps into the
  // sign, so $FFFFFFFF is -1, while a decimal must fit the signed range: 2147483648 is refused and
  // gives the default, -99, which no valid row uses.
  const Case cases[] = {
      {"42", 42},          {" 42", 42},          {"   -5", -5},       {"+7", 7},
      {"01", 1},           {"$1F", 31},          {"x1f", 31},        {"X1F", 31},
      {"0x1F", 31},        {"0X1f", 31},         {"-$10", -16},      {"$FFFFFFFF", -1},
      {"2147483647", 2147483647},                {"-2147483648", INT32_MIN},
      {"70000", 70000},
      // not a number: the default
      {"", -99},           {"abc", -99},         {"42 ", -99},       {"4 2", -99},
      {"1.5", -99},        {"$", -99},           {"0x", -99},        {"-", -99},
      {"$1G", -99},        {"2147483648", -99},  {"-2147483649", -99}, {"$100000000", -99},
      {"true", -99},       {"--1", -99},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int_setting(c.text, -99), c.expected) << '"' << c.text << '"';
}

TEST_F(SettingsTest, SwitchesAreOnOnlyForExactlyOne) {
  struct Case {
    const char* line;
    bool on;
  };
  // Blanks around a bare value are dropped, but quotes keep those inside them: " 1" stays two
  // characters long and is not equal to "1". An empty line stands for a key that is absent.
  const Case cases[] = {
      {"encryption=1", true},       {"encryption = 1 ", true},  {"encryption=\"1\"", true},
      {"encryption=true", false},   {"encryption=01", false},   {"encryption=\" 1\"", false},
      {"encryption=yes", false},    {"encryption=", false},     {"", false},
  };
  for (const auto& c : cases) {
    // DB_path is given in each case so that loading has no reason to write the file.
    EXPECT_EQ(load("[main]\nDB_path=/db\n"s + c.line + "\n").EncryptionOn, c.on) << c.line;
  }
}

TEST_F(SettingsTest, StartUpRulesOfSingleKeys) {
  using Field = std::function<int64_t(const StartSettings&)>;
  // Each reader widens its field to int64_t, so ports, limits and the bool of MailSmsQueueOff fit
  // one table and one comparison.
  const Field gateway = [](const StartSettings& s) { return s.GatewayPort; };
  const Field limit = [](const StartSettings& s) { return s.BackupLimit; };
  const Field webgui = [](const StartSettings& s) { return s.WebGuiPort; };
  const Field gsm = [](const StartSettings& s) { return s.GsmComPort; };
  const Field dbport = [](const StartSettings& s) { return s.DBPort; };
  const Field dbtimeout = [](const StartSettings& s) { return s.DBTimeout; };
  const Field queueoff = [](const StartSettings& s) { return s.MailSmsQueueOff; };
  const Field lifetime = [](const StartSettings& s) { return s.UserLifetime; };
  const Field fullupload = [](const StartSettings& s) { return s.FullUploadMinute; };
  struct Case {
    const char* line;
    // Only refers to one of the readers above, which therefore have to outlive the table.
    const Field& field;
    int64_t expected;
  };
  // The cut to 16 bits comes before the range check. A gateway of 67536 turns into 2000 and is
  // kept, where checking first would give 2555; a BACKUP_limit of 65541 turns into 5 and passes
  // the limit of 1000. For the gateway, 0 and 2000 to 2999 are kept and other numbers become 2555,
  // but text that is no number gives 0.
  const Case cases[] = {
      {"gateway=80", gateway, 2555},
      {"gateway=2500", gateway, 2500},
      {"gateway=0", gateway, 0},
      {"gateway=2000", gateway, 2000},
      {"gateway=2999", gateway, 2999},
      {"gateway=3000", gateway, 2555},
      {"gateway=67536", gateway, 2000},  // 16 bits: 67536 - 65536
      {"gateway=abc", gateway, 0},
      {"BACKUP_limit=1001", limit, 0},
      {"BACKUP_limit=-1", limit, 0},  // 65535 as 16 bits
      {"BACKUP_limit=1000", limit, 1000},
      {"BACKUP_limit=65541", limit, 5},
      {"webgui=70000", webgui, 4464},
      {"webgui=abc", webgui, 8075},
      {"", webgui, 8075},
      {"", gsm, 1},
      {"GSMPort=$10", gsm, 16},
      {"DB_port=\" 3051 \"", dbport, 3051},  // trimmed before it is read as a number
      {"DB_port=x", dbport, 0},
      {"", dbtimeout, 20},
      {"DB_timeout=3", dbtimeout, 3},
      {"DB_timeout=0", dbtimeout, 0},
      {"DB_timeout=soon", dbtimeout, 20},
      {"mailsmsqueueoff=01", queueoff, 1},  // a number, not a switch
      {"mailsmsqueueoff=2", queueoff, 0},
      {"userlifetime=bad", lifetime, 30},
      {"fulluploadontime=", fullupload, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field(load("[main]\nDB_path=/db\n"s + c.line + "\n")), c.expected) << c.line;
  }
}

TEST_F(SettingsTest, MissingSettingsFileGivesEveryDefault) {
  // Fields not set here are expected at the struct's own defaults. Just these two depend on the
  // arguments of the call.
  StartSettings expected;
  expected.DBPath = (dir.path() / "DB").string();
  expected.DBPassword = kDefaultPass;
  EXPECT_EQ(load_start_settings(dir.path(), kPhrase, kDefaultPass), expected);
  // The database folder is the one setting written back.
  EXPECT_EQ(stored("main", "DB_path"), expected.DBPath);
}

TEST_F(SettingsTest, EmptyDatabaseFolderIsReplacedAndWrittenBack) {
  struct Case {
    const char* line;
    bool written_back;
    std::string path;  // empty: the default folder
  };
  // A value of nothing but blanks counts as empty, because the path is trimmed before the check.
  const Case cases[] = {
      {"DB_path=", true, ""},
      {"DB_path=\"   \"", true, ""},
      {"; no DB_path", true, ""},
      {"DB_path=\" /srv/db \"", false, "/srv/db"},
  };
  for (const auto& c : cases) {
    const std::string before = "; keep me\n[main]\n"s + c.line + "\nweb=81\n[logs]\nthreads=1\n";
    const std::string expected = c.path.empty() ? (dir.path() / "DB").string() : c.path;
    // The installer reads the same folder without writing anything.
    put("settings.ini", before);
    // Runs before load, which would put a folder into the file and hide what this reader makes of
    // the blank one.
    EXPECT_EQ(database_folder(settings_file(dir.path()), dir.path()), expected) << c.line;
    StartSettings s = load(before);
    EXPECT_EQ(s.DBPath, expected) << c.line;
    // In the last row the file still holds the path with its blanks, so it differs from the
    // trimmed result, which shows that a usable setting is not rewritten.
    EXPECT_EQ(stored("main", "DB_path") == expected, c.written_back) << c.line;
    // The write-back must leave the other keys and sections as they were.
    EXPECT_EQ(stored("main", "web"), "81") << c.line;
    EXPECT_EQ(stored("logs", "threads"), "1") << c.line;
  }
}

// settings.ini holds the database password: one that a write creates is
// readable by its owner alone, whatever the umask. One that is there keeps
// the mode it has, which its owner may have chosen for other programs.
TEST_F(SettingsTest, ASettingsFileMadeByAWriteIsTheOwnersAlone) {
  const auto file = dir.path() / "settings.ini";
  {
    ScopedUmask mask(022);
    load_start_settings(dir.path(), kPhrase, kDefaultPass);  // writes the database folder back
    ASSERT_TRUE(std::filesystem::exists(file));
    // A mask of 022 alone would let group and others read the file, so 0600 has to come from the
    // writer and not from the umask.
    EXPECT_EQ(mode_of(file), 0600u);

    std::filesystem::permissions(file, std::filesystem::perms(0640));
    writesetting(settings_file(dir.path()), "main", "DB_pass", "secret");
    EXPECT_EQ(mode_of(file), 0640u);
  }
  // Other files of the program folder are no secret.
  ScopedUmask mask(022);
  // This file takes the ordinary mode under the mask: 0666 without 022 is 0644.
  IniFile(dir.path() / "iptable.ini").write("main", "k", "v");
  EXPECT_EQ(mode_of(dir.path() / "iptable.ini"), 0644u);
}

TEST_F(SettingsTest, BackupFolderMustExist) {
  std::filesystem::create_directory(dir.path() / "bk");
  const std::string there = (dir.path() / "bk").string();
  EXPECT_EQ(load("[main]\nDB_path=/db\nBACKUP_path=" + there + "\n").BackupPath, there);
  EXPECT_EQ(load("[main]\nDB_path=/db\nBACKUP_path=" + there + "-gone\n").BackupPath, "");
  // settings.ini still names the missing folder from the load above, so the direct reader is held
  // to the same rule.
  EXPECT_EQ(read_backup_path(settings_file(dir.path())), "");
}

TEST_F(SettingsTest, DatabasePassword) {
  // Encrypted once and reused, as the same text is both the input of a row and the DBCryptPass
  // expected back.
  const std::string crypt = encrypt_db_password("Секрет-1", kPhrase);
  ASSERT_FALSE(crypt.empty());
  struct Case {
    std::string lines;
    std::string password;
    std::string cryptpass;
  };
  // The order of precedence: a filled DB_cryptpass wins over DB_pass, and an empty one falls
  // through to it. A DB_pass that is present but empty stays an empty password; only an absent key
  // brings in the default.
  const Case cases[] = {
      {"DB_cryptpass=" + crypt + "\nDB_pass=ignored\n", "Секрет-1", crypt},
      {"DB_cryptpass=\nDB_pass=plain\n", "plain", ""},
      {"DB_pass=\n", "", ""},
      {"", kDefaultPass, ""},
  };
  for (const auto& c : cases) {
    StartSettings s = load("[main]\nDB_path=/db\n" + c.lines);
    EXPECT_EQ(s.DBPassword, c.password) << c.lines;
    EXPECT_EQ(s.DBCryptPass, c.cryptpass) << c.lines;
  }
  // Another phrase deciphers to some wrong password, without failing.
  put("settings.ini", "[main]\nDB_path=/db\nDB_cryptpass=" + crypt + "\n");
  // A wrong phrase cannot be noticed by an error, so all that can be checked is that the password
  // differs.
  EXPECT_NE(load_start_settings(dir.path(), "other-phrase14", kDefaultPass).DBPassword, "Секрет-1");
}

TEST(StartSettingsFile, EveryKeyOfAFullFile) {
  // Filled by hand with what the fixture file should yield. The comparison takes the struct as a
  // whole, so a new key in the fixture needs its field here too.
  StartSettings e;
  e.StartDebug = e.NetworkLogOn = e.ThreadLogOn = e.SqlLogOn = e.PromiscuousMode = true;
  e.RabbitUser = "guest";
  e.RabbitPassword = "guest pass";
  e.RabbitKeySuffix = ".sfx";
  e.RabbitKeyPrefix = "pfx.";
  e.RabbitServer = "127.0.0.1";
  e.StartDelay = 1500;
  e.FullUploadMinute = 150;
  e.AdminMonopolyOff = 1;
  e.MailSmsQueueOff = true;
  e.ShareIp = true;
  e.UserLifetime = 600;
  // A backup folder that does not exist is read as empty, so the fixture names the one folder sure
  // to be on the machine.
  e.BackupPath = "/";
  e.BackupLimit = 7;
  e.DBPath = "/srv/orvalis/db";
  e.DBIp = "10.1.2.3";
  e.DBPort = 3051;
  e.DBTimeout = 7;
  e.DBPassword = "plainpass";
  e.WebPort = 8080;
  e.WebGuiPort = 8090;
  e.WebCommanderPort = 8091;
  e.GatewayPort = 2100;
  e.GsmComPort = 4;
  e.EncryptionOn = true;
  e.Interface = "eth1";
  e.ConfirmHost = "10.0.0.9";
  e.UnitronikComPort = 3;
  e.ComDir = "/srv/orvalis/com";
  e.NoticeExpTime = 90;
  e.HikvisionDebugLog = e.TankDebugLog = e.DahuaDebugLog = true;
  EXPECT_EQ(load_start_settings(ORV_FIXTURES_DIR "/settings/full", kPhrase, kDefaultPass), e);
}

TEST_F(SettingsTest, HikvisionDebugLogIsReadOnlyWithoutTheSdk) {
  EXPECT_TRUE(load("[main]\nDB_path=/db\n[hikvision]\nhcnetsdk=0\ndebuglog=1\n").HikvisionDebugLog);
  // With hcnetsdk=1 the same debuglog=1 is passed over, so the flag keeps its default.
  StartSettings sdk = load("[main]\nDB_path=/db\n[hikvision]\nhcnetsdk=1\ndebuglog=1\n");
  EXPECT_TRUE(sdk.UseHcNetSdk);
  EXPECT_FALSE(sdk.HikvisionDebugLog);
}

TEST_F(SettingsTest, KeysOfOtherReaders) {
  // Made while there is no settings.ini and used again after one is written. The later values show
  // that the object reads the file on use and does not hold on to what was there at construction.
  const IniFile ini = settings_file(dir.path());
  EXPECT_EQ(read_sms_error_try(ini), 65500);
  EXPECT_EQ(read_gsm_baud_rate(ini), 115200);
  EXPECT_EQ(read_mail_full_ssl_off(ini), 0);
  EXPECT_EQ(read_mail_attempts(ini), 60);
  EXPECT_EQ(read_notice_exptime(ini), -1);
  EXPECT_EQ(read_backup_limit(ini), 0);

  put("settings.ini",
      "[main]\nsmserrortry=3\nGSMBR=9600\nBACKUP_limit=1500\n[mail]\nFullSSLOff=01\nattempts=x\n"
      "[notice]\nexptime=15\n");
  EXPECT_EQ(read_sms_error_try(ini), 3);
  EXPECT_EQ(read_gsm_baud_rate(ini), 9600);
  EXPECT_EQ(read_mail_full_ssl_off(ini), 1);
  EXPECT_EQ(read_mail_attempts(ini), 60);
  EXPECT_EQ(read_notice_exptime(ini), 15);
  // 1500 is above the limit of 1000 and gives 0, as it does through load_start_settings.
  EXPECT_EQ(read_backup_limit(ini), 0);
}

TEST_F(SettingsTest, SettingRoutines) {
  const IniFile ini = settings_file(dir.path());
  EXPECT_EQ(readsetting(ini, "main", "webgui", "8075"), "8075");
  writesetting(ini, "main", "webgui", "9000");
  writesetting(ini, "main", "interface", "");
  // Section and key are found whatever their case.
  EXPECT_EQ(readsetting(ini, "Main", "WEBGUI", ""), "9000");
  // A stored empty value is an answer of its own; the default is for absent keys only.
  EXPECT_EQ(readsetting(ini, "main", "interface", "none"), "");
  deletesetting(ini, "main", "webgui");
  EXPECT_EQ(readsetting(ini, "main", "webgui", "8075"), "8075");
  // The folder itself is missing here, so a write has nowhere to go and throws, while a delete has
  // nothing to remove and stays quiet.
  EXPECT_THROW(writesetting(settings_file(dir.path() / "missing"), "main", "k", "v"), SettingsFileError);
  EXPECT_NO_THROW(deletesetting(settings_file(dir.path() / "missing"), "main", "k"));
}

TEST_F(SettingsTest, SenderAddressTable) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> records;
  };
  // The UTF-16 row needs the s suffix, as a plain literal would end at its first zero byte. It is
  // also split into pieces on purpose: joined, \xFE would swallow the 1 after it, and \0 followed
  // by 2 would be read as the single octal escape \02.
  const Case cases[] = {
      {"blanks trimmed, a line without = skipped",
       "  10.0.0.5 =  192.168.1.9 \r\n10.0.0.5\r\n\r\n", {{"10.0.0.5", "192.168.1.9"}}},
      {"split at the first =, duplicates kept in order", "a=b=c\na=d\n", {{"a", "b=c"}, {"a", "d"}}},
      {"empty sides still count", "=x\ny=\n", {{"", "x"}, {"y", ""}}},
      {"UTF-16 file", "\xFF\xFE" "1\0=\0" "2\0\r\0\n\0"s, {{"1", "2"}}},
      {"CP1251 file", "\xC0=b\n", {{"А", "b"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    put("iptable.ini", c.bytes);
    std::vector<std::pair<std::string, std::string>> got;
    // Copied into pairs so that the rows can be compared, and in file order, which matters because
    // the first match wins in map_sender.
    for (const auto& r : load_iptable(dir.path())) got.emplace_back(r.ipin, r.ipreal);
    EXPECT_EQ(got, c.records) << c.what;
  }
  std::filesystem::remove(dir.path() / "iptable.ini");
  // A missing table reads like an empty one and is no error.
  EXPECT_TRUE(load_iptable(dir.path()).empty());
}

TEST(SenderAddressTable, FirstMatchWins) {
  const std::vector<ipt> table = {
      {"10.0.0.5", "192.168.1.9"}, {"10.0.0.5", "192.168.1.10"}, {"10.0.0.6", "1.1.1.1"}};
  EXPECT_EQ(map_sender(table, "10.0.0.5"), "192.168.1.9");
  EXPECT_EQ(map_sender(table, "10.0.0.6"), "1.1.1.1");
  // An address without a record comes back unchanged, so an empty table maps nothing.
  EXPECT_EQ(map_sender(table, "10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(map_sender({}, "10.0.0.5"), "10.0.0.5");
}

TEST_F(SettingsTest, PropertyCaptions) {
  const std::string d1 = "Свойство #1", d2 = "Свойство #2";
  const std::string d3 = "Свойство #3", d4 = "Свойство #4";
  std::string long_line = "sv3=";
  for (int i = 0; i < 100; ++i) long_line += "Я";
  std::string cut;
  // The limit of 80 characters covers the whole line, name included: "sv3=" takes 4, which leaves
  // 76 of the 100 letters.
  for (int i = 0; i < 76; ++i) cut += "Я";
  struct Case {
    const char* what;
    std::string text;  // UTF-8; the file holds it in CP1251
    std::array<std::string, 4> captions;
  };
  // A line without "=" is skipped, so the bare sv1 at the end of its row leaves B standing,
  // whereas "sv4=" does count and puts the default back.
  const Case cases[] = {
      {"empty file: every default", "", {d1, d2, d3, d4}},
      {"text up to a second =", "sv2=Отдел=Склад\n", {d1, "Отдел", d3, d4}},
      {"name is case-sensitive", "SV2=Отдел\n", {d1, d2, d3, d4}},
      {"name is not trimmed", "sv2 =Отдел\n", {d1, d2, d3, d4}},
      {"empty caption gives the default", "sv2=\n", {d1, d2, d3, d4}},
      {"a later line overrides", "sv1=A\r\nsv1=B\r\nsv1\r\n", {"B", d2, d3, d4}},
      {"a later empty caption falls back too", "sv4=X\nsv4=\n", {d1, d2, d3, d4}},
      {"blanks of a caption stay", "sv1= a b \n", {" a b ", d2, d3, d4}},
      {"only 80 characters count", long_line + "\n", {d1, d2, cut, d4}},
      {"other names are ignored", "sv5=x\nsv=y\n", {d1, d2, d3, d4}},
  };
  for (const auto& c : cases) {
    // The limit counts characters of the CP1251 file, where each of these letters is one byte; in
    // UTF-8 it would be two.
    put("irename.ini", utf8_to_cp1251(c.text));
    auto got = read_irename(dir.path());
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.captions) << c.what;
  }
  std::filesystem::remove(dir.path() / "irename.ini");
  // No value at all tells the caller that the file could not be read, unlike an empty file, which
  // gives four defaults.
  EXPECT_FALSE(read_irename(dir.path()).has_value());
  std::filesystem::create_directory(dir.path() / "irename.ini");
  EXPECT_FALSE(read_irename(dir.path()).has_value()) << "a folder cannot be opened as the file";
}

}  // namespace
}  // namespace orvalis
