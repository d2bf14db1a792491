/*
 * Compares the info, device, user, debug, thread and log pages, and their JSON forms, with exact
 * expected text. The functions under test take plain values or a folder and return text or an
 * answer, so no server or database is needed. Times are built from local calendar time, which
 * keeps the expected strings the same in whatever zone the tests run. Hostile texts with quotes
 * and tags are put into the fields to check the escaping, which differs between HTML and JSON. The
 * thread and log tests work on temporary folders that they fill themselves.
 */
#include "api/web_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>

#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A wall time for a local calendar time.
WallTime local(local_seconds t) {
  // The day is split off first, and what remains is the time within it.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> time(t - day);
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4.
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(time.hours().count());
  tm.tm_min = static_cast<int>(time.minutes().count());
  tm.tm_sec = static_cast<int>(time.seconds().count());
  // Leaves it to mktime to find out whether summer time applies. A fixed 0 would shift the result
  // by an hour in zones that have it in May.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// The single-digit hour, minute and second show the padding: JSON writes 08:05:09, the pages write
// 8:05:09. The second time is 1 day, 2 hours, 5 minutes and 1 second later, which the info page
// gives as an uptime of 1:2:05.
const WallTime kT1 = local(local_days(2024y / May / 14) + 8h + 5min + 9s);
const WallTime kT2 = local(local_days(2024y / May / 15) + 10h + 10min + 10s);

// One set of values for both the JSON and the page test. The version contains quotes, which must
// be escaped differently in the two.
InfoValues fixture_info() {
  InfoValues v;
  v.programVersion = "3.2.1 сборка 0 x64";
  v.firebirdVersion = "LI-V3.0.11 \"Firebird\" 3.0";
  v.currentTime = kT2;
  v.startTime = kT1;
  v.encryption = true;
  v.smsQueueSize = 2;
  v.smsSentSuccess = 7;
  v.emailQueueSize = 3;
  v.emailSentSuccess = 9;
  v.gatewayConn = 1;
  v.firebirdConn = 12;
  v.poolSyncSizeNow = 4;
  v.poolSyncSizeMax = 6;
  v.udpLastTime = kT2;
  v.udpQueueSizeNow = 5;
  // The command 0xB4 and the time of the longest processing appear on the page, as [15.05.2024
  // 10:10:10][B4], but have no key in the JSON.
  v.udp = {.UdpQueueSizeMax = 40,
           .UdpQueueSizeMaxTime = kT1,
           .UdpProcessed = 1000,
           .UdpProcessTimeMax = 250,
           .UdpProcessTimeMaxAt = kT2,
           .UdpProcessTimeMaxCmd = 0xB4,
           .UdpProcessTimeCma = 3};
  // This is 2 to the power of 32, one more than 32 bits can hold; a narrower type on the way would
  // turn it into 0.
  v.maxUpdateId = 4294967296;
  return v;
}

TEST(WebPages, InfoJsonIsByteForByteWithTheCyrillicLetterInTwoKeys) {
  // The bytes D0 A1 are the UTF-8 form of the Cyrillic letter that looks like a Latin C. Clients
  // look the keys up by these bytes, so replacing them with the Latin letter would break the
  // match.
  const std::string expected =
      "{\"programVersion\":\"3.2.1 сборка 0 x64\",\"firebirdVersion\":\"LI-V3.0.11 \\\"Firebird\\\" 3.0\","
      "\"currentTime\":\"2024-05-15T10:10:10\",\"startTime\":\"2024-05-14T08:05:09\",\"encryption\":true,"
      "\"smsQueueSize\":2,\"smsSentSuccess\":7,\"emailQueueSize\":3,\"emailSentSuccess\":9,"
      "\"gateway\xD0\xA1onn\":1,\"firebird\xD0\xA1onn\":12,\"poolSyncSizeNow\":4,\"poolSyncSizeMax\":6,"
      "\"udpLastTime\":\"2024-05-15T10:10:10\",\"udpQueueSizeNow\":5,\"udpQueueSizeMax\":40,"
      "\"udpQueueSizeMaxTime\":\"2024-05-14T08:05:09\",\"udpProcessed\":1000,\"udpProcessTimeMax\":250,"
      "\"udpProcessTimeCma\":3,\"maxUpdateId\":4294967296}";
  EXPECT_EQ(info_json(fixture_info()), expected);
  // Parses the expected text itself, to make sure that the comparison above is not with invalid
  // JSON.
  EXPECT_EQ(nlohmann::json::parse(expected)["maxUpdateId"], 4294967296LL);

  // The database server could not be asked: 0 here, a dash on the page.
  InfoValues down = fixture_info();
  down.firebirdConn.reset();
  EXPECT_THAT(info_json(down), HasSubstr(",\"firebird\xD0\xA1onn\":0,"));
  EXPECT_THAT(info_page(down, "H"), HasSubstr("<tr><td>Подключений к БД</td><td>-</td></tr>"));
}

TEST(WebPages, InfoPageShowsEveryRowInItsSection) {
  const std::string page = info_page(fixture_info(), "<div id=\"menu\"></div>");
  // A match at position 0 means that the page begins with this text, the header passed in coming
  // right after the body tag.
  EXPECT_EQ(page.rfind("<body><div id=\"menu\"></div><h1>КЕЛ Контроль доступа - Сервер</h1><input type=\"checkbox\" "
                       "onclick=\"toggleAutoRefresh(this);\" id=\"reloadCB\">Обновлять каждые 20 секунд",
                       0),
            0u);
  // The first piece ties a section heading to its first row, and the last one ties the final row
  // to the end of the body. The pieces between may stand anywhere on the page.
  for (const char* row : {
           "<tr><th colspan=\"2\">Информация</th></tr><tr><td>Версия сервера</td><td>3.2.1 сборка 0 x64</td></tr>",
           "<td>Версия сервера Firebird</td><td>LI-V3.0.11 &quot;Firebird&quot; 3.0</td>",
           "<td>Время запуска</td><td>14.05.2024 8:05:09</td>",
           "<td>Время работы (д:ч:мм)</td><td>1:2:05</td>",
           "<td>Шифрование</td><td>включено</td>",
           "<td>UDP пакетов в очереди (max)</td><td>40 [14.05.2024 8:05:09]</td>",
           "<td>Время обработки UDP пакета (max)</td><td>250 [15.05.2024 10:10:10][B4]</td>",
           "<td>ID обновления (max)</td><td>4294967296</td></tr>"
           "</table>&nbsp;<a href=\"/json/info\">список в формате JSON</a><p>&nbsp;</p></body>",
       }) {
    EXPECT_THAT(page, HasSubstr(row));
  }
}

TEST(WebPages, DevicesJson) {
  EXPECT_EQ(devices_json({}), "[]");
  // The full entry, in IP mode with an address. The two copies below each lack one of these
  // conditions, and both must then give an empty address and port 0, although port 7716 is still
  // set in them.
  TDvs ip;
  ip.dname = "Door \"A\" <script>";
  ip.ip_lb7 = "10.0.0.7";
  ip.nmode = 1;
  ip.port = 7716;
  ip.status = 1;
  ip.lpack_lb3 = kT1;
  ip.version_lb6 = "0102";
  ip.tdf = -3;
  ip.kcap = 2000;
  ip.last_upd_id = 5000000000;
  ip.last_evn_id = 12;
  ip.last_evn_id_dvs = 13;
  ip.lasttimesync = kT2;
  TDvs raw = ip;
  raw.nmode = 0;
  TDvs no_address = ip;
  no_address.ip_lb7 = "";
  // The part that the three entries share, since they differ in their address alone.
  const std::string tail =
      ",\"status\":1,\"lastpackettime\":\"2024-05-14T08:05:09\",\"version\":\"0102\",\"timediff\":-3,"
      "\"capacity\":2000,\"lastupdid\":5000000000,\"lastevnid\":12,\"lastevndvsid\":13,"
      "\"lasttimesync\":\"2024-05-15T10:10:10\"}";
  const std::string json = devices_json({{"0BAD00000001", ip}, {"0BAD00000002", raw}, {"0BAD00000003", no_address}});
  EXPECT_EQ(json,
            "[{\"name\":\"Door \\\"A\\\" <script>\",\"mac\":\"0BAD00000001\",\"ip\":\"10.0.0.7\",\"port\":7716" + tail +
                ",{\"name\":\"Door \\\"A\\\" <script>\",\"mac\":\"0BAD00000002\",\"ip\":\"\",\"port\":0" + tail +
                ",{\"name\":\"Door \\\"A\\\" <script>\",\"mac\":\"0BAD00000003\",\"ip\":\"\",\"port\":0" + tail + "]");
  EXPECT_EQ(nlohmann::json::parse(json)[0]["name"], "Door \"A\" <script>");
}

TEST(WebPages, UsersJsonAndPage) {
  EXPECT_EQ(users_json({}), "[]");
  // The two times differ so that a swap would show: etime comes out as logintime and leven as
  // activitytime. On the page the activity is a time of day only, while the login has its date.
  user u{.login = "op\"<b>", .ip = "10.0.0.9", .accesstype = 50, .leven = kT2, .etime = kT1,
         .clientversion = "<i>1.2</i>", .clientunique = "u-1"};
  // A type with no name of its own, shown as unknown; 50 has one.
  user other = u;
  other.accesstype = 7;
  // The "</" of the version is written as "<\/". A JSON reader gets the same string, but the text
  // can no longer close a tag when it stands inside a page.
  EXPECT_EQ(users_json({u}),
            "[{\"login\":\"op\\\"<b>\",\"ip\":\"10.0.0.9\",\"accesstype\":50,\"logintime\":\"2024-05-14T08:05:09\","
            "\"activitytime\":\"2024-05-15T10:10:10\",\"version\":\"<i>1.2<\\/i>\",\"uniqueid\":\"u-1\"}]");

  const std::string page = usrs_page(
      {u, other}, {.running = true, .port = 7712, .clients = {{.Index = 3, .Ip = "10.0.0.10", .ConTime = kT1, .login = "<script>x</script>"}}},
      "H");
  EXPECT_THAT(page, HasSubstr("<tr><td>10.0.0.9</td><td>op&quot;&lt;b&gt;</td><td>QELRepeater</td><td>10:10:10</td>"
                              "<td>14.05.2024 8:05:09</td><td>&lt;i&gt;1.2&lt;/i&gt;</td></tr>"));
  EXPECT_THAT(page, HasSubstr("<td>неизвестно</td>"));
  EXPECT_THAT(page, HasSubstr("</table>&nbsp;<a href=\"/json/users\">список в формате JSON</a><p>&nbsp;</p>"
                              "<p>Сервер событий: запущен, порт 7712</p>"));
  EXPECT_THAT(page, HasSubstr("<tr><td>10.0.0.10</td><td>&lt;script&gt;x&lt;/script&gt;</td><td>14.05.2024 8:05:09</td>"
                              "<td>3</td></tr></table></body>"));
  // The markup came in through the client's login, so no unescaped copy of it may be left anywhere
  // on the page.
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  // Default values describe an event server that is not running, and then the page gives no port.
  EXPECT_THAT(usrs_page({}, {}, "H"), HasSubstr("<p>Сервер событий: отключен</p>"));
}

TEST(WebPages, DebugAndThreadPages) {
  // The three flags are not all equal, and the row shows them as False, True, True in the order
  // idle, fullup, active.
  const std::string debug = debug_page(
      72, {{.slot = 4, .dvs = "0BAD00000001", .starttime = kT1, .idle = false, .fullup = true, .active = true,
            .waitcom = "B4", .waserror = "<err>"}},
      "H");
  EXPECT_THAT(debug, HasSubstr("<body>H<h1>Debug</h1><p>UpdTPSection=72</p>"));
  EXPECT_THAT(debug, HasSubstr("<tr><td>4</td><td>0BAD00000001</td><td>14.05.2024 8:05:09</td><td>False</td>"
                               "<td>True</td><td>True</td><td>B4</td><td>&lt;err&gt;</td></tr></table></body>"));

  TempDir tasks;
  // Created out of order and with one name that is no number. That one is skipped and the rest are
  // sorted by value: as text, 120 would come before 77 and 9.
  for (const char* name : {"120", "9", "77", "not-a-thread"}) std::filesystem::create_directory(tasks.path() / name);
  EXPECT_EQ(threads_page(tasks.path(), "H"),
            "<body>H<h1>Threads</h1><table cellpadding=\"5\" cellspacing=\"0\"><tr><td>9</td></tr><tr><td>77</td></tr>"
            "<tr><td>120</td></tr></table></body>");
  // A folder that does not exist gives an empty table, not an error.
  EXPECT_EQ(threads_page(tasks.path() / "gone", "H"),
            "<body>H<h1>Threads</h1><table cellpadding=\"5\" cellspacing=\"0\"></table></body>");
}

TEST(WebPages, FormatSizeAndUptime) {
  // The next unit starts above 1024, not at it: 1024 stays in bytes and 1025 becomes 1 KB. Two
  // decimals are kept, with a comma, and zeros at the end are dropped: 1100 / 1024 = 1.074 gives
  // 1,07 and 1126 / 1024 = 1.0996 gives 1,1.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 Bytes"},        {1024, "1024 Bytes"},   {1025, "1 KB"},          {1536, "1,5 KB"},
      {1048576, "1024 KB"},  {1048577, "1 MB"},      {1100, "1,07 KB"},       {1126, "1,1 KB"},
      {5ULL << 40, "5 TB"},  {UINT64_MAX, "16 EB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(formatsize(bytes), text) << bytes;

  const WallTime start = kT1;
  // Days, hours and two-digit minutes, with the seconds cut off rather than rounded: 23:59:59
  // stays 0:23:59. A clock set back behind the start gives zero, not a negative time.
  const std::pair<WallTime::duration, const char*> uptimes[] = {
      {0s, "0:0:00"}, {59s, "0:0:00"}, {26h + 5min, "1:2:05"}, {23h + 59min + 59s, "0:23:59"}, {-5min, "0:0:00"},
  };
  for (const auto& [d, text] : uptimes) EXPECT_EQ(uptime_text(start, start + d), text) << text;
}

TEST(WebPages, LogsSendOnlyTheirOwnFiles) {
  TempDir dir;
  // The sizes lie on both sides of a unit change, so the list shows 1 MB for this file and 1024 KB
  // for the next, which is one byte smaller.
  std::ofstream(dir.path() / "system.log") << std::string(1048577, 'x');
  std::ofstream(dir.path() / "sms_notifications.log") << std::string(1048576, 'y');
  // This file and the next lie in the same folder but are not among the logs on offer: they must
  // be neither sent nor listed.
  std::ofstream(dir.path() / "settings.ini") << "secret";
  std::ofstream(dir.path() / "mdebug.log") << "other";

  const WebAnswer file = logs_answer(dir.path(), "system.log", "H");
  EXPECT_EQ(file.status, 200u);
  EXPECT_FALSE(file.framed);
  EXPECT_EQ(file.body.size(), 1048577u);
  EXPECT_EQ(file.content_type, "text/plain; charset=utf-8");

  // The list has the files present in the folder that belong to the known logs, in order of name.
  // A log that has not been written yet has no row.
  const std::string list =
      "<body>H<h1>Журналы</h1><table cellpadding=\"5\" cellspacing=\"0\"><tr><th>Файл</th><th>Описание</th>"
      "<th>Размер</th></tr><tr><td><a href=\"/logs?logfile=sms_notifications.log\">sms_notifications.log</a></td>"
      "<td>журнал рассылки SMS уведомлений</td><td align=\"right\">1024 KB</td></tr><tr><td><a "
      "href=\"/logs?logfile=system.log\">system.log</a></td><td>системный журнал</td><td align=\"right\">1 MB</td>"
      "</tr></table></body>";
  // The name has to match exactly. Paths, other files, a log that is not there, capitals and a
  // trailing space all end in the same list, with no hint of whether such a file exists.
  for (const char* other : {"", "..\\settings.ini", "../settings.ini", "settings.ini", "mdebug.log",
                            "mail_notifications.log", "SYSTEM.LOG", "system.log "}) {
    const WebAnswer a = logs_answer(dir.path(), other, "H");
    EXPECT_TRUE(a.framed) << other;
    EXPECT_EQ(a.body, list) << other;
  }
}

}  // namespace
}  // namespace orvalis
