/*
 * Tests the database layer from the choice of the client library to the connections that threads
 * hold, mostly against a real Firebird server with temporary databases. The library tests need
 * only temporary folders with made-up files and links. DbConnectionsTest gives each test two
 * databases, a log folder and timers that run only when fired by hand, so a failure can be
 * followed through the exception, the last error, the log and the reconnect it arms. The
 * ThreadConnection tests count connects and releases, one of them on a clock moved by hand. The
 * last tests write captions from an ini file into a table.
 */
#include "core/db_connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/ansi.h"
#include "core/build_config.h"
#include "fb_test_db.h"
#include "tcp_proxy.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fb_client;
using testing::fb_password;
using testing::TestDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These numbers also stand as literal text in the expected log lines further down, so both places
// must agree.
constexpr int64_t kLoginRefused = 335544472;
constexpr int64_t kNetworkError = 335544721;

// Owns a new folder and deletes it with its contents at the end. Keep one object per folder: the
// destructor of a copy would remove the folder while the other still uses it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X in place with a unique ending, so the template must be a
    // writable string; the name is valid only after the call succeeds.
    std::string pattern = (fs::temp_directory_path() / "orvalis-dbc-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    // The overload with an error code does not throw for file system errors, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& file, std::string_view bytes) {
  // The stream closes when the function returns, so the bytes are in the file before a caller has
  // it read.
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The lines of a log file without their time stamps.
std::vector<std::string> log_lines(const fs::path& file) {
  // A file that does not exist reads as empty text and gives no lines, which is why tests can ask
  // for an empty log when nothing was written.
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by CR LF counts as a line; an unfinished rest at the end is dropped.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    // The first "] " ends the stamp, so "[stamp] text" becomes "text". Later brackets in the
    // message stay, and a line without "] " is kept whole.
    const size_t stamp_end = line.find("] ");
    lines.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
  }
  return lines;
}

// An ELF header: class, byte order and machine; the rest zero.
std::string elf_header(unsigned char cls, unsigned char data, uint16_t machine) {
  std::string h(64, '\0');
  h[0] = 0x7F;
  h[1] = 'E';
  h[2] = 'L';
  h[3] = 'F';
  // Class 1 is 32-bit and 2 is 64-bit; byte order 1 is little-endian and 2 is big-endian.
  h[4] = static_cast<char>(cls);
  h[5] = static_cast<char>(data);
  h[6] = 1;
  const char lo = static_cast<char>(machine & 0xFF);
  const char hi = static_cast<char>(machine >> 8);
  // The machine number is stored in the byte order the header declares: 62 with order 1 becomes 3E
  // 00, and 21 with order 2 becomes 00 15.
  h[18] = data == 1 ? lo : hi;
  h[19] = data == 1 ? hi : lo;
  return h;
}

const fs::path kRealLibrary = fs::path(build::firebird_dir) / "libfbclient.so.2";

TEST(DbConnectionString, FollowsAddressAndPort) {
  struct Case {
    std::string ip;
    uint16_t port;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"srv", 3051, "/data", "srv/3051:/data/CBASE.FDB"},
      {"srv", 0, "/data", "srv:/data/CBASE.FDB"},
      {"", 3051, "/data", "127.0.0.1/3051:/data/CBASE.FDB"},
      {"", 0, "/data", "/data/CBASE.FDB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_connection_string(c.ip, c.port, c.path, "CBASE.FDB"), c.want) << c.ip << " " << c.port;
  }
}

TEST(ClientLibrary, ElfMachine) {
  TempFolder dir;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no such file
    int want;
  };
  // 0 stands for a file that is missing, too short, not ELF or of an unknown class, 1 for 32-bit,
  // 2 for the little-endian 64-bit headers and 3 for the big-endian one. The literal of "short" is
  // split after \x7F because the E would otherwise be read as part of the hex escape; its length
  // of 6 ends it before the machine number.
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"text", std::string("not a library at all, just some text\n"), 0},
      {"short", std::string("\x7F" "ELF\x02\x01", 6), 0},
      {"x86-32", elf_header(1, 1, 3), 1},
      {"x86-64", elf_header(2, 1, 62), 2},
      {"aarch64", elf_header(2, 1, 183), 2},
      {"ppc64-be", elf_header(2, 2, 21), 3},
      {"bad-class", elf_header(7, 1, 62), 0},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.name;
    if (c.bytes) write_file(file, *c.bytes);
    EXPECT_EQ(elf_machine(file), c.want) << c.name;
  }
  EXPECT_EQ(elf_machine(kRealLibrary), 2);
}

// The first folder that has the file decides. A library of the wrong kind in the program folder is
// reported and not passed over, even if the Firebird folder has a good one. A text file gets the
// same message as a 32-bit library.
TEST(ClientLibrary, ChoosesProgramFolderFirstAndWants64Bit) {
  enum class Lib { none, real, elf32, text };
  struct Case {
    const char* name;
    Lib program;
    Lib firebird;
    bool found_in_program;  // else in the Firebird folder, when found
    const char* message;    // nullptr: a library is chosen
  };
  const char* kNeed64 = "ОШИБКА: Требуется 64-разрядная библиотека fbclient.dll";
  const char* kNotFound = "ОШИБКА: Библиотека fbclient.dll не найдена.";
  const Case cases[] = {
      {"program folder", Lib::real, Lib::real, true, nullptr},
      {"firebird folder", Lib::none, Lib::real, false, nullptr},
      {"32-bit beats a good one further on", Lib::elf32, Lib::real, false, kNeed64},
      {"text file", Lib::text, Lib::none, false, kNeed64},
      {"32-bit in firebird folder", Lib::none, Lib::elf32, false, kNeed64},
      {"nowhere", Lib::none, Lib::none, false, kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each case, so the log read below holds the lines of this case alone. They
    // are declared before logs and so outlive it.
    TempFolder program, firebird;
    auto place = [](Lib lib, const fs::path& folder) {
      const fs::path file = folder / "libfbclient.so.2";
      switch (lib) {
        case Lib::none: break;
        // A link is enough for the real library, and the path expected below is that of the link,
        // not of its target.
        case Lib::real: fs::create_symlink(kRealLibrary, file); break;
        case Lib::elf32: write_file(file, elf_header(1, 1, 3)); break;
        case Lib::text: write_file(file, "libfbclient\n"); break;
      }
    };
    place(c.program, program.path());
    place(c.firebird, firebird.path());
    Logs logs(program.path(), false, false);
    const auto chosen = choose_fbclient(program.path(), firebird.path(), logs);
    if (c.message) {
      EXPECT_FALSE(chosen);
      EXPECT_THAT(log_lines(program.path() / "system.log"), ElementsAre(c.message));
    } else {
      ASSERT_TRUE(chosen);
      EXPECT_EQ(*chosen, (c.found_in_program ? program.path() : firebird.path()) / "libfbclient.so.2");
      // A successful choice writes nothing, so the log file must not even come into being.
      EXPECT_FALSE(fs::exists(program.path() / "system.log"));
    }
  }
}

TEST(ClientLibrary, FirebirdDirSetting) {
  TempFolder dir;
  // The ini object is made before the file exists: the first call must give the built-in folder,
  // and the second must see the file written in between.
  const IniFile ini(dir.path() / "settings.ini");
  EXPECT_EQ(firebird_dir(ini), fs::path(build::firebird_dir));
  write_file(ini.path(), "[main]\r\nfirebirddir=/opt/firebird/lib\r\n");
  EXPECT_EQ(firebird_dir(ini), fs::path("/opt/firebird/lib"));
}

TEST(ClientLibrary, VersionFromResolvedName) {
  TempFolder dir;
  const fs::path& d = dir.path();
  write_file(d / "libfour.so.1.2.3.4", "x");
  // The target is relative, so it is looked up in the folder of the link.
  fs::create_symlink("libfour.so.1.2.3.4", d / "libfour.so.1");
  write_file(d / "libthree.so.3.0.11", "x");
  fs::create_symlink("libthree.so.3.0.11", d / "libthree.so.3");
  write_file(d / "libone.so.2", "x");
  write_file(d / "libodd.so.5.1rc2", "x");
  write_file(d / "Orvalis", "x");
  struct Case {
    const char* name;
    const char* text;
    const char* version;
  };
  const Case cases[] = {
      {"libfour.so.1", "1.2.3 сборка 4", "1.2.3"},
      {"libthree.so.3", "3.0.11 сборка 0", "3.0.11"},
      {"libone.so.2", "2.0.0 сборка 0", "2.0.0"},
      {"libodd.so.5.1rc2", "5.0.0 сборка 0", "5.0.0"},
      {"Orvalis", "", ""},
      {"missing.so.1", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_text(d / c.name), c.text) << c.name;
    EXPECT_EQ(file_version(d / c.name), c.version) << c.name;
  }
  EXPECT_THAT(version_text(kRealLibrary), ::testing::MatchesRegex("3\\.[0-9]+\\.[0-9]+ сборка 0"));
}

// The main thread's timers, fired by hand.
class ManualScheduler {
 public:
  DbConnections::Scheduler function() {
    return [this](std::chrono::milliseconds delay, std::function<void()> task) {
      std::lock_guard lock(mutex_);
      pending_.push_back({delay, std::move(task)});
    };
  }
  // The delays of the tasks not yet fired, in the order they were asked for.
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& p : pending_) out.push_back(p.first);
    return out;
  }
  void fire_all() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
    {
      // The tasks are taken out under the lock but run without it. A failing reconnect asks for a
      // new timer from inside its task, which locks mutex_ again and would deadlock if it were
      // still held. The new timer waits for the next fire_all.
      std::lock_guard lock(mutex_);
      due.swap(pending_);
    }
    for (auto& p : due) p.second();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending_;
};

// Gives the first column of the first row. A database error leaves as an exception, which the
// tests with killed connections rely on. The statement is declared after its transaction, so it is
// destroyed first.
int64_t single_int(Attachment& db, std::string_view sql) {
  Transaction tr(db);
  Statement q(tr, sql);
  q.execute();
  EXPECT_TRUE(q.fetch()) << sql;
  return q.get_int64(0);
}

// Each test gets new databases, an empty log and no pending timers. The folder is declared before
// logs, which writes into it. The objects from make() refer to logs and the scheduler, so tests
// keep them in local variables that end before these members do.
class DbConnectionsTest : public ::testing::Test {
 protected:
  std::unique_ptr<DbConnections> make(std::string cbase, std::string gbase,
                                      std::string password = fb_password(), CallLimits limits = {}) {
    // Here cbase and gbase are the parameters, which hide the databases of the same names; the
    // overload without arguments passes the connection strings of those members.
    return std::make_unique<DbConnections>(fb_client(),
                                           DbConnections::Params{kRealLibrary.string(), std::move(cbase),
                                                                 std::move(gbase), std::move(password), limits},
                                           logs, scheduler.function());
  }
  std::unique_ptr<DbConnections> make() { return make(cbase.database(), gbase.database()); }

  std::vector<std::string> log() { return log_lines(folder.path() / "system.log"); }

  // Kills the attachment `victim` from outside, as an administrator would.
  void kill(Attachment& victim) {
    // The victim itself has to tell its id, so it must still work at this point. Firebird closes
    // an attachment when its row is deleted from MON$ATTACHMENTS; the count of 1 shows that the
    // row was found. The victim notices only at its next call.
    const int64_t id = single_int(victim, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    Attachment admin = cbase.connect();
    ASSERT_EQ(admin.autocommit("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :id", {{"id", id}}), 1u);
  }

  TestDb cbase;
  TestDb gbase;
  TempFolder folder;
  Logs logs{folder.path(), false, false};
  ManualScheduler scheduler;
};

TEST_F(DbConnectionsTest, OpensBothAndHandsOutPrivateConnections) {
  auto db = make();
  // Before open() the callback must not run at all; false is the only sign.
  EXPECT_FALSE(db->with_main([](Attachment&) { FAIL() << "used before open"; }));
  const auto opened = db->open();
  ASSERT_EQ(opened.failed, DbConnections::OpenFailure::none) << opened.message;
  EXPECT_EQ(db->CBaseFileName(), cbase.file());
  EXPECT_EQ(db->DBUser(), "SYSDBA");

  int64_t one = 0;
  EXPECT_TRUE(db->with_main([&](Attachment& a) { one = single_int(a, "SELECT 1 FROM RDB$DATABASE"); }));
  EXPECT_EQ(one, 1);
  std::string gbase_file;
  EXPECT_TRUE(db->with_gbase([&](Attachment& a) {
    Transaction tr(a);
    // The server names the file behind the connection, which proves that with_gbase does not hand
    // out the CBASE connection.
    Statement q(tr, "SELECT MON$DATABASE_NAME FROM MON$DATABASE");
    q.execute();
    ASSERT_TRUE(q.fetch());
    gbase_file = q.get_text(0);
  }));
  EXPECT_EQ(gbase_file, gbase.file());

  auto private1 = db->make_db1("HTTPServer");
  auto private2 = db->make_db2();
  ASSERT_TRUE(private1);
  ASSERT_TRUE(private2);
  // Counting the connection's own row gives 1 and shows that the private connection can run a
  // query.
  EXPECT_EQ(single_int(*private1, "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION"), 1);
  db->release(std::move(private1));
  db->release(std::move(private2));
  EXPECT_TRUE(log().empty());
}

TEST_F(DbConnectionsTest, BarePathGoesThroughTheLocalServer) {
  // The names are plain file paths without a host. Firebird fills MON$REMOTE_PROTOCOL only for
  // attachments that come through a server, so an empty text would mean that this process had
  // opened the file itself.
  auto db = make(cbase.file(), gbase.file());
  ASSERT_EQ(db->open().failed, DbConnections::OpenFailure::none);
  std::string protocol;
  ASSERT_TRUE(db->with_main([&](Attachment& a) {
    Transaction tr(a);
    Statement q(tr, "SELECT MON$REMOTE_PROTOCOL FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    q.execute();
    ASSERT_TRUE(q.fetch());
    protocol = q.get_text(0);
  }));
  EXPECT_FALSE(protocol.empty()) << "opened by an embedded engine";
}

// A refused login gives nullptr instead of an exception and leaves two lines: the general one with
// code and text, then one naming the call that failed. It is no lost connection, so no timer is
// armed.
TEST_F(DbConnectionsTest, RefusedPasswordIsLoggedTwiceAndRecorded) {
  auto db = make(cbase.database(), gbase.database(), "not-the-password");
  const auto opened = db->open();
  EXPECT_EQ(opened.failed, DbConnections::OpenFailure::cbase);
  EXPECT_EQ(opened.code, DbConnections::login_refused);
  EXPECT_EQ(db->last_db_error().LastDBErrorCode, kLoginRefused);
  // Removes what open() logged, so that the exact lists below hold the lines of one call each.
  std::filesystem::remove(folder.path() / "system.log");

  EXPECT_EQ(db->make_db1("UPDATENTF"), nullptr);
  const auto error = db->last_db_error();
  EXPECT_EQ(error.LastDBErrorCode, kLoginRefused);
  EXPECT_FALSE(error.LastDBErrorText.empty());
  // The server's message can span several lines; it must be joined into one, because a log entry
  // is a single line.
  EXPECT_THAT(error.LastDBErrorText, ::testing::Not(HasSubstr("\n")));
  EXPECT_THAT(log(), ElementsAre("DB ERROR: [335544472][" + error.LastDBErrorText + "]",
                                 "ОШИБКА: Ошибка подключения make_db1 CBASE (UPDATENTF): " + error.LastDBErrorText));

  std::filesystem::remove(folder.path() / "system.log");
  EXPECT_EQ(db->make_db2(), nullptr);
  // The text of the earlier error is compared again, since the same refusal must produce the same
  // words for GBASE.
  EXPECT_THAT(log(), ElementsAre(StartsWith("DB ERROR: [335544472]["),
                                 "ОШИБКА: Невозможно соединиться с базой данных make_db2 GBASE (" +
                                     error.LastDBErrorText + ")."));
  EXPECT_FALSE(db->DBConnectionLost());
  EXPECT_TRUE(scheduler.delays().empty());
}

// The database password page tries a password on the service's connection
// settings; the one in use stays as it was.
TEST_F(DbConnectionsTest, TellsWhetherTheServerTakesAPassword) {
  // The object starts with a wrong password and is never opened, so a yes can only come from the
  // password passed in.
  auto db = make(cbase.database(), gbase.database(), "not-the-password");
  EXPECT_FALSE(db->accepts_password("still-not-it"));
  EXPECT_TRUE(db->accepts_password(fb_password()));
  EXPECT_EQ(db->DBPassword(), "not-the-password");
}

TEST_F(DbConnectionsTest, GbaseFailureIsReportedAsSuch) {
  // CBASE opens and only the second file is missing, so the result must name gbase as the part
  // that failed and carry the same code as the last error.
  auto db = make(cbase.database(), "localhost:" + (cbase.folder() / "NO_SUCH.FDB").string());
  const auto opened = db->open();
  EXPECT_EQ(opened.failed, DbConnections::OpenFailure::gbase);
  EXPECT_NE(opened.code, 0);
  EXPECT_EQ(opened.code, db->last_db_error().LastDBErrorCode);
  EXPECT_FALSE(db->with_gbase([](Attachment&) {}));
}

// A port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The port stays 0 in the zeroed address, so the system picks a free one, and getsockname then
    // writes the chosen number back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters: each call needs the success of the one before, and || stops at the first
    // failure.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  // The socket stays open as long as the object lives, so no other program can take the port and
  // start answering on it.
  ~RefusingPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A server that cannot be reached gives a network error, which would count as a loss on an open
// connection. Here none was open yet, so neither make_db1 nor open() may arm the timer.
TEST_F(DbConnectionsTest, ServerDownBeforeStartArmsNoReconnect) {
  RefusingPort down;
  const std::string name = db_connection_string("127.0.0.1", down.port(), cbase.folder().string(), "CBASE.FDB");
  auto db = make(name, name);
  EXPECT_EQ(db->make_db1("device_add"), nullptr);
  const auto error = db->last_db_error();
  EXPECT_EQ(error.LastDBErrorCode, kNetworkError);
  EXPECT_THAT(log(), ElementsAre("DB ERROR: [335544721][" + error.LastDBErrorText + "]",
                                 "ОШИБКА: Ошибка подключения make_db1 CBASE (device_add): " + error.LastDBErrorText));
  EXPECT_EQ(db->open().failed, DbConnections::OpenFailure::cbase);
  // Nothing was open, so nothing is lost and nothing to restore.
  EXPECT_FALSE(db->DBConnectionLost());
  EXPECT_TRUE(scheduler.delays().empty());
}

TEST_F(DbConnectionsTest, LostMainConnectionIsRestoredByTheTimer) {
  auto db = make();
  ASSERT_EQ(db->open().failed, DbConnections::OpenFailure::none);
  auto bystander = db->make_db1("HTTPServer");
  ASSERT_TRUE(bystander);

  // The error meets the hook while this thread holds the main connection.
  ASSERT_TRUE(db->with_main([&](Attachment& main) {
    // The loss is noticed by the query below, inside the callback. An error hook that waited for
    // the main connection to come free would hang here.
    kill(main);
    try {
      single_int(main, "SELECT 1 FROM RDB$DATABASE");
      ADD_FAILURE() << "the killed connection still works";
    } catch (const DbError& e) {
      EXPECT_TRUE(is_connection_lost(e.code())) << e.code() << " " << e.what();
    }
  }));
  EXPECT_TRUE(db->DBConnectionLost());
  EXPECT_TRUE(is_connection_lost(db->last_db_error().LastDBErrorCode));
  // The loss has armed exactly one timer; until it succeeds, with_main refuses and does not run
  // the callback.
  EXPECT_THAT(scheduler.delays(), ElementsAre(DbConnections::reconnect_interval));
  EXPECT_FALSE(db->with_main([](Attachment&) { ADD_FAILURE() << "lost connection handed out"; }));

  // A second loss, on a private connection, changes nothing.
  auto victim = db->make_db1("HTTPServer2");
  ASSERT_TRUE(victim);
  // This loss comes while a reconnect is already pending, so the number of timers must stay at 1.
  kill(*victim);
  EXPECT_THROW(single_int(*victim, "SELECT 1 FROM RDB$DATABASE"), DbError);
  db->release(std::move(victim));
  EXPECT_TRUE(db->DBConnectionLost());
  EXPECT_EQ(scheduler.delays().size(), 1u);

  // A failing attempt tries again after the same interval.
  db->set_DBPassword("not-the-password");
  scheduler.fire_all();
  EXPECT_TRUE(db->DBConnectionLost());
  EXPECT_EQ(db->last_db_error().LastDBErrorCode, kLoginRefused);
  EXPECT_THAT(scheduler.delays(), ElementsAre(DbConnections::reconnect_interval));

  // With the right password the attempt succeeds, clears the lost state and leaves no timer
  // behind.
  db->set_DBPassword(fb_password());
  scheduler.fire_all();
  EXPECT_FALSE(db->DBConnectionLost());
  EXPECT_TRUE(scheduler.delays().empty());
  int64_t one = 0;
  EXPECT_TRUE(db->with_main([&](Attachment& a) { one = single_int(a, "SELECT 1 FROM RDB$DATABASE"); }));
  EXPECT_EQ(one, 1);
  // Private connections are the caller's and stay as they were.
  EXPECT_EQ(single_int(*bystander, "SELECT 1 FROM RDB$DATABASE"), 1);
  db->release(std::move(bystander));

  // Restored means armed again for the next loss.
  ASSERT_TRUE(db->with_main([&](Attachment& main) {
    // Had the first restore left the old state in place, this second loss would arm nothing.
    kill(main);
    EXPECT_THROW(single_int(main, "SELECT 1 FROM RDB$DATABASE"), DbError);
  }));
  EXPECT_TRUE(db->DBConnectionLost());
  EXPECT_EQ(scheduler.delays().size(), 1u);
}

// Four threads insert through the shared connection while each causes errors on its own one, and a
// fifth keeps reading the error state. No row and no log line may go missing.
TEST_F(DbConnectionsTest, ThreadsShareTheMainConnection) {
  auto db = make();
  ASSERT_EQ(db->open().failed, DbConnections::OpenFailure::none);
  ASSERT_TRUE(db->with_main([](Attachment& a) { a.autocommit("CREATE TABLE T (K INTEGER)"); }));

  constexpr int kThreads = 4;
  constexpr int kRows = 15;
  // The reader runs until the writers have been joined, so its reads overlap with their errors.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)db->last_db_error();
      (void)db->DBConnectionLost();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = db->make_db1("HTTPServer");
      ASSERT_TRUE(own);
      for (int i = 0; i < kRows; ++i) {
        EXPECT_TRUE(db->with_main([&](Attachment& a) {
          // The keys are distinct because kRows is below 100: thread 0 writes 0 to 14, thread 1
          // writes 100 to 114. A lost or doubled insert would show in the distinct count of 60.
          a.autocommit("INSERT INTO T (K) VALUES (:k)", {{"k", t * 100 + i}});
        }));
        // Errors on several threads at once all pass the hook.
        EXPECT_THROW(own->autocommit("INSERT INTO NO_SUCH (K) VALUES (1)"), DbError);
      }
      db->release(std::move(own));
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  int64_t rows = 0;
  ASSERT_TRUE(db->with_main([&](Attachment& a) { rows = single_int(a, "SELECT COUNT(DISTINCT K) FROM T"); }));
  EXPECT_EQ(rows, kThreads * kRows);
  // One line for each failed statement, 4 * 15 = 60. A bad table name is an ordinary error and
  // must not count as a lost connection.
  EXPECT_EQ(log().size(), static_cast<size_t>(kThreads * kRows));
  EXPECT_FALSE(db->DBConnectionLost());
}

// ---- a thread's own connection ----

TEST(DbCallLimits, FollowTheTimeOut) {
  // Zero or less gives the default limits. Otherwise deadline and connect equal the time-out,
  // while the grace is 2 s for 2 s but only 5 s for 20 s.
  EXPECT_EQ(db_call_limits(0s), CallLimits{});
  EXPECT_EQ(db_call_limits(-1s), CallLimits{});
  EXPECT_EQ(db_call_limits(2s), (CallLimits{.deadline = 2s, .grace = 2s, .connect = 2s}));
  EXPECT_EQ(db_call_limits(20s), (CallLimits{.deadline = 20s, .grace = 5s, .connect = 20s}));
}

TEST(ThreadConnection, ConnectsWhenNeededAndWaitsOutTheRetryIntervalOfAFailure) {
  TestDb db;
  int connects = 0, releases = 0;
  bool fail = false;
  // The clock stands still unless the test moves it, so the 3 s retry interval is checked to the
  // millisecond without waiting.
  std::chrono::steady_clock::time_point now{};
  // The four arguments are how to connect, how to give a connection back, the retry interval and
  // the clock.
  ThreadConnection conn(
      [&] {
        ++connects;
        return fail ? testing::connect_nowhere() : std::make_unique<Attachment>(db.connect());
      },
      [&](std::unique_ptr<Attachment> a) {
        ++releases;
        a.reset();
      },
      3s, [&] { return now; });
  // Making the object does not connect; the first get() does, and further calls return the same
  // attachment.
  EXPECT_FALSE(conn.connected());
  Attachment& first = conn.get();
  EXPECT_EQ(&conn.get(), &first);
  EXPECT_EQ(connects, 1);
  // Gives the attachment to the release function, after which the reference first must not be
  // used.
  conn.drop();
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(conn.connected());

  // The first get() tries and fails, which makes 2 connects. At 2999 ms the next one throws
  // without trying; at 3000 ms a connect is made again.
  fail = true;
  EXPECT_THROW(conn.get(), DbError);
  now += 2999ms;
  EXPECT_THROW(conn.get(), DbError);
  EXPECT_EQ(connects, 2) << "not tried again within the interval";
  now += 1ms;
  fail = false;
  EXPECT_EQ(single_int(conn.get(), "SELECT 1 FROM RDB$DATABASE"), 1);
  EXPECT_EQ(connects, 3);

  // A failed statement lets the connection go; the next get() connects again.
  std::vector<std::string> failures;
  // Instead of throwing, autocommit passes the error to the callback and returns false.
  EXPECT_FALSE(conn.autocommit("INSERT INTO NO_SUCH (K) VALUES (1)", {},
                               [&](const std::exception& e) { failures.emplace_back(e.what()); }));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("NO_SUCH"));
  EXPECT_FALSE(conn.connected());
  // The clock has not moved since the last connect, yet this one is made at once: the interval
  // holds only after a failed connect, not after a dropped connection.
  EXPECT_TRUE(conn.autocommit("CREATE TABLE T (K INTEGER)", {}, [](const std::exception&) {}));
  EXPECT_EQ(connects, 4);

  // A connection killed on the server is replaced by the next get().
  const int64_t id = single_int(conn.get(), "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  db.connect().autocommit("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :id", {{"id", id}});
  // The loss shows at the first use. That call still fails, and the statement is not repeated on a
  // new connection; the caller has to ask again.
  EXPECT_THROW(single_int(conn.get(), "SELECT 1 FROM RDB$DATABASE"), DbError);
  EXPECT_FALSE(conn.connected());
  EXPECT_EQ(single_int(conn.get(), "SELECT 1 FROM RDB$DATABASE"), 1);
  EXPECT_EQ(connects, 5);

  // At the stop the connection there is still used, but none is made.
  conn.interrupt();
  EXPECT_EQ(single_int(conn.get(), "SELECT 1 FROM RDB$DATABASE"), 1);
  conn.drop();
  // Nothing is left to reuse after the drop, so get() throws, and the count of 5 shows that no
  // connect was tried.
  EXPECT_THROW(conn.get(), DbError);
  EXPECT_EQ(connects, 5);
}

// Without a connect function get() throws the usual database error. A function that returns null
// breaks its contract and gives a logic_error, which handlers for DbError do not catch.
TEST(ThreadConnection, AConnectThatGivesNothingIsAMistake) {
  ThreadConnection none;
  EXPECT_THROW(none.get(), DbError);
  ThreadConnection nothing([] { return std::unique_ptr<Attachment>(); });
  EXPECT_THROW(nothing.get(), std::logic_error);
}

TEST_F(DbConnectionsTest, OwnConnectionsCarryTheLimitsAndThrowWhenTheyFail) {
  // Stands between client and server, so the test can freeze the traffic without stopping the
  // server.
  testing::TcpProxy proxy(3050);
  const std::string name = db_connection_string("", proxy.port(), cbase.folder().string(), "TEST.FDB");
  auto db = make(name, name, fb_password(), {.deadline = 1s, .grace = 1s, .connect = 2s});
  // The two functions get a plain pointer to db, so db must outlive conn; declaring it first
  // ensures that. Open() is not needed for connections made this way.
  ThreadConnection conn(own_connect(db.get()), own_release(db.get()));
  EXPECT_EQ(single_int(conn.get(), "SELECT 1 FROM RDB$DATABASE"), 1);

  // The server never answers, so it is the 1 s deadline that ends the query. The error must count
  // as a lost connection, or conn would keep a dead attachment.
  proxy.stall();
  try {
    single_int(conn.get(), "SELECT 1 FROM RDB$DATABASE");
    ADD_FAILURE() << "answered over a stalled network";
  } catch (const DbError& e) {
    EXPECT_TRUE(is_connection_lost(e.code())) << e.code() << " " << e.what();
  }
  EXPECT_FALSE(conn.connected());
  EXPECT_THROW(conn.get(), DbError) << "the connect gives up";
  EXPECT_THAT(log(), ::testing::Contains(StartsWith("DB ERROR: [")));

  proxy.resume();
  EXPECT_EQ(single_int(conn.get(), "SELECT 1 FROM RDB$DATABASE"), 1);
  // Making the function from a null pointer is allowed; calling it is what throws.
  EXPECT_THROW(own_connect(nullptr)(), DbError);
}

// The attachment is opened from test_db, which is declared before it and so is destroyed after it.
class SvrenameTest : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> rows() {
    Transaction tr(db);
    // Sorted by par, so that the rows can be compared as a list whatever order they were written
    // in.
    Statement q(tr, "SELECT par, val FROM FB_INM ORDER BY par");
    q.execute();
    std::vector<std::pair<std::string, std::string>> out;
    while (q.fetch()) out.emplace_back(q.get_text(0), q.get_text(1));
    return out;
  }

  TestDb test_db;
  Attachment db = test_db.connect();
  TempFolder program;
};

// Without a file the table stays as it is. Any file, even an empty one, sets all four captions,
// with a default where its key is missing. Of "sv2=Отдел=Склад" only the part between the two
// equals signs is taken.
TEST_F(SvrenameTest, WritesTheCaptionsOfIrenameIni) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const Rows untouched = {{"sv1", "старое"}};
  struct Case {
    const char* name;
    std::optional<std::string> file;  // UTF-8, stored as CP1251; nullopt: no file
    Rows want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, untouched},
      {"empty file", "",
       {{"sv1", "Свойство #1"}, {"sv2", "Свойство #2"}, {"sv3", "Свойство #3"}, {"sv4", "Свойство #4"}}},
      {"second part only", "sv2=Отдел=Склад\r\nsv4=Табельный номер\r\n",
       {{"sv1", "Свойство #1"}, {"sv2", "Отдел"}, {"sv3", "Свойство #3"}, {"sv4", "Табельный номер"}}},
  };
  db.autocommit("CREATE TABLE FB_INM (PAR VARCHAR(50),VAL VARCHAR(50))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with one old row, which shows both that sv1 is replaced and that the
    // missing sv2 to sv4 are added.
    db.autocommit("DELETE FROM FB_INM");
    db.autocommit("INSERT INTO FB_INM (par,val) VALUES ('sv1', :v)", {{"v", "старое"}});
    fs::remove(program.path() / "irename.ini");
    // The file is stored in CP1251 while the expected rows are UTF-8, so the conversion is tested
    // as well.
    if (c.file) write_file(program.path() / "irename.ini", utf8_to_cp1251(*c.file));
    svrename(db, program.path());
    EXPECT_EQ(rows(), c.want);
  }
}

TEST_F(SvrenameTest, FailureIsSwallowed) {
  // The file has to exist: without it svrename leaves the table alone and the missing table would
  // not be noticed.
  write_file(program.path() / "irename.ini", "sv1=a\r\n");
  EXPECT_NO_THROW(svrename(db, program.path()));  // no FB_INM
}

}  // namespace
}  // namespace orvalis
