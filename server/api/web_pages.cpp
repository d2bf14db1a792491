/*
 * Builds the monitoring pages of the administration interface as HTML or JSON and registers them
 * by path. Control starts in monitor_sources, which wraps the running service in callbacks.
 * add_monitoring_pages stores these behind one shared pointer, and a request handler calls the
 * callbacks it needs when a request arrives. The plain values they return go to a builder function
 * that only assembles text, so the builders hold no state and take no service locks. Text from
 * sessions, devices and the database is escaped inside the builders, just before it is joined to
 * markup or JSON.
 */
#include "api/web_pages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "controllers/link.h"
#include "core/backups.h"
#include "core/fb.h"
#include "core/helpers.h"
#include "sync/supervisor.h"

namespace orvalis {
namespace {

constexpr std::string_view kTable = "<table cellpadding=\"5\" cellspacing=\"0\">";

// Adds the surrounding quotes itself, so the result is a complete JSON string and callers must not
// quote it again.
std::string json_text(std::string_view text) { return "\"" + json_escape(text, false) + "\""; }
std::string json_time(WallTime t) { return json_text(iso_local_text(to_local_time(t))); }

// The value goes in as it is, because some callers pass text they have already assembled. A caller
// with foreign text must run html_escape first; numbers and fixed literals need none. The same
// holds for cells below.
std::string row(std::string_view label, const std::string& value) {
  return "<tr><td>" + std::string(label) + "</td><td>" + value + "</td></tr>";
}
std::string section(std::string_view title) { return "<tr><th colspan=\"2\">" + std::string(title) + "</th></tr>"; }
std::string cells(std::initializer_list<std::string> values) {
  std::string r = "<tr>";
  for (const std::string& v : values) r += "<td>" + v + "</td>";
  return r + "</tr>";
}
std::string heads(std::initializer_list<std::string_view> names) {
  std::string r = "<tr>";
  for (std::string_view n : names) r += "<th>" + std::string(n) + "</th>";
  return r + "</tr>";
}

// Two digits are the minimum width, not a limit: 5 gives "05" and 0x1FF gives "1FF".
std::string hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

// The results are fixed literals, which is why usrs_page puts them into a cell unescaped. A code
// without a case of its own still yields a readable word.
std::string access_type_text(int type) {
  switch (type) {
    case 1: return "Администратор";
    case 2: return "Кадровик";
    case 3: return "Наблюдатель";
    case 4: return "Аналитик";
    case 50: return "QELRepeater";
    default: return "неизвестно";
  }
}

std::string yes_no(bool b) { return b ? "True" : "False"; }

// One downloadable log. The table of these is both the content of the list page and the complete
// set of names logs_answer accepts, so adding an entry also opens that file for download.
struct LogFile {
  std::string_view name;
  std::string_view description;
};
// In the order of the list page.
constexpr LogFile kLogFiles[] = {
    {"mail_notifications.log", "журнал рассылки e-mail уведомлений"},
    {"sms_notifications.log", "журнал рассылки SMS уведомлений"},
    {"system.log", "системный журнал"},
};

WebAnswer page(std::string body) { return {.body = std::move(body), .framed = true}; }
WebAnswer json(std::string body) { return {.content_type = std::string(kJsonType), .body = std::move(body)}; }

}  // namespace

std::string html_time(WallTime t) { return html_escape(short_date_long_time(t)); }

// Keeps what follows the first blank, so a text such as "01.02.2024 13:05:09" becomes "13:05:09".
// A text without a blank is kept whole. Cutting comes before escaping, so an entity can't be
// split.
std::string html_time_of_day(WallTime t) {
  const std::string both = short_date_long_time(t);
  const size_t blank = both.find(' ');
  return html_escape(blank == std::string::npos ? both : both.substr(blank + 1));
}

// Picks the unit by dividing by powers of 1024 and writes a decimal comma. The comparison is
// strict, so 1024 stays "1024 Bytes", while 1536 moves up one unit and becomes "1,5 KB".
std::string formatsize(uint64_t bytes) {
  static constexpr std::string_view units[] = {"Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB"};
  size_t i = 0;
  while (i + 1 < std::size(units) && static_cast<long double>(bytes) > std::pow(1024.0L, i + 1)) ++i;
  // Working in whole hundredths does the rounding once, before the digits are split: 1536 bytes
  // give 1.5, then 150, then 1 and a rest of 50.
  const long double value = static_cast<long double>(bytes) / std::pow(1024.0L, i);
  // At most two decimals, none shown when they are zero.
  const auto hundredths = static_cast<uint64_t>(std::llround(value * 100));
  std::string text = std::to_string(hundredths / 100);
  if (const uint64_t rest = hundredths % 100; rest != 0) {
    // The tens digit is written even when it is zero, since it holds the place: a rest of 5 gives
    // ",05", 50 gives ",5" and 25 gives ",25".
    text += "," + std::to_string(rest / 10);
    if (rest % 10 != 0) text += std::to_string(rest % 10);
  }
  return text + " " + std::string(units[i]);
}

// Formats days:hours:minutes, with only the minutes padded. 1565 minutes are 1 day (1440), 1565 /
// 60 = 26 hours, which is 2 past the day, and 5 minutes, so the text is "1:2:05". Seconds are cut
// off, not rounded.
std::string uptime_text(WallTime start, WallTime now) {
  using namespace std::chrono;
  // The wall clock can be set back after the start, which would make the difference negative; it
  // is then shown as zero.
  const int64_t minutes = std::max<int64_t>(0, duration_cast<std::chrono::minutes>(now - start).count());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%lld:%.2lld", static_cast<long long>(minutes / 1440),
                static_cast<long long>(minutes / 60 % 24), static_cast<long long>(minutes % 60));
  return buf;
}

// A database connection count that could not be read appears here as 0, so a JSON client can't
// tell it from a true zero; info_page shows "-" instead. The time and command of the slowest UDP
// packet are left to the HTML page.
std::string info_json(const InfoValues& v) {
  const auto n = [](int64_t x) { return std::to_string(x); };
  // The "С" of the two connection keys is the Cyrillic capital Es: clients
  // look the keys up with that letter.
  return "{\"programVersion\":" + json_text(v.programVersion) + ",\"firebirdVersion\":" + json_text(v.firebirdVersion) +
         ",\"currentTime\":" + json_time(v.currentTime) + ",\"startTime\":" + json_time(v.startTime) +
         ",\"encryption\":" + (v.encryption ? "true" : "false") + ",\"smsQueueSize\":" + n(v.smsQueueSize) +
         ",\"smsSentSuccess\":" + n(v.smsSentSuccess) + ",\"emailQueueSize\":" + n(v.emailQueueSize) +
         ",\"emailSentSuccess\":" + n(v.emailSentSuccess) + ",\"gateway\u0421onn\":" + n(v.gatewayConn) +
         ",\"firebird\u0421onn\":" + n(v.firebirdConn.value_or(0)) + ",\"poolSyncSizeNow\":" + n(v.poolSyncSizeNow) +
         ",\"poolSyncSizeMax\":" + n(v.poolSyncSizeMax) + ",\"udpLastTime\":" + json_time(v.udpLastTime) +
         ",\"udpQueueSizeNow\":" + n(v.udpQueueSizeNow) + ",\"udpQueueSizeMax\":" + n(v.udp.UdpQueueSizeMax) +
         ",\"udpQueueSizeMaxTime\":" + json_time(v.udp.UdpQueueSizeMaxTime) + ",\"udpProcessed\":" +
         n(v.udp.UdpProcessed) + ",\"udpProcessTimeMax\":" + n(v.udp.UdpProcessTimeMax) +
         ",\"udpProcessTimeCma\":" + n(v.udp.UdpProcessTimeCma) + ",\"maxUpdateId\":" + n(v.maxUpdateId) + "}";
}

// The uptime is computed from the currentTime in the same values, not from a new clock reading, so
// it agrees with the system time shown two rows above it.
std::string info_page(const InfoValues& v, const std::string& header) {
  const auto n = [](int64_t x) { return std::to_string(x); };
  std::string b = "<body>" + header + "<h1>КЕЛ Контроль доступа - Сервер</h1>" + std::string(kAutoRefresh) +
                  std::string(kTable);
  b += section("Информация");
  b += row("Версия сервера", html_escape(v.programVersion));
  b += row("Версия сервера Firebird", html_escape(v.firebirdVersion));
  b += row("Системное время", html_time(v.currentTime));
  b += row("Время запуска", html_time(v.startTime));
  b += row("Время работы (д:ч:мм)", uptime_text(v.startTime, v.currentTime));
  b += row("Шифрование", v.encryption ? "включено" : "отключено");
  b += section("Рассылка уведомлений");
  b += row("Размер очереди SMS", n(v.smsQueueSize));
  b += row("Всего успешно отправлено SMS", n(v.smsSentSuccess));
  b += row("Размер очереди E-mail", n(v.emailQueueSize));
  b += row("Всего успешно отправлено E-mail", n(v.emailSentSuccess));
  b += section("КЕЛ Шлюз");
  b += row("Подключений", n(v.gatewayConn));
  b += section("БД Firebird");
  b += row("Подключений к БД", v.firebirdConn ? n(*v.firebirdConn) : "-");
  b += section("Пул синхронизации");
  b += row("Используется сейчас", n(v.poolSyncSizeNow));
  b += row("Максимальное использование", n(v.poolSyncSizeMax));
  b += section("Прочее");
  b += row("Время последнего UDP пакета", html_time(v.udpLastTime));
  b += row("UDP пакетов в очереди", n(v.udpQueueSizeNow));
  b += row("UDP пакетов в очереди (max)", n(v.udp.UdpQueueSizeMax) + " [" + html_time(v.udp.UdpQueueSizeMaxTime) + "]");
  b += row("UDP пакетов обработано", n(v.udp.UdpProcessed));
  // The longest processing time is followed by two bracketed notes: when it was measured, and the
  // command of that packet in hexadecimal.
  b += row("Время обработки UDP пакета (max)", n(v.udp.UdpProcessTimeMax) + " [" +
                                                   html_time(v.udp.UdpProcessTimeMaxAt) + "][" +
                                                   hex2(v.udp.UdpProcessTimeMaxCmd) + "]");
  b += row("Время обработки UDP пакета (CMA)", n(v.udp.UdpProcessTimeCma));
  b += row("ID обновления (max)", n(v.maxUpdateId));
  b += "</table>&nbsp;<a href=\"/json/info\">список в формате JSON</a><p>&nbsp;</p></body>";
  return b;
}

// Writes an array with one object per pair. The first element of the pair is the device id and is
// sent as "mac"; an empty list gives "[]".
std::string devices_json(const std::vector<std::pair<std::string, TDvs>>& devices) {
  std::string out = "[";
  for (const auto& [id, d] : devices) {
    // The text holds just the opening bracket until the first object is added, so a length above 1
    // means a comma is due.
    if (out.size() > 1) out += ",";
    // Address and port are reported together or not at all: without a stored address, or in
    // another nmode, the client gets an empty string and port 0.
    const bool ip_mode = !d.ip_lb7.empty() && d.nmode == 1;
    out += "{\"name\":" + json_text(d.dname) + ",\"mac\":" + json_text(id) +
           ",\"ip\":" + json_text(ip_mode ? d.ip_lb7 : "") + ",\"port\":" + std::to_string(ip_mode ? d.port : 0) +
           ",\"status\":" + std::to_string(d.status) + ",\"lastpackettime\":" + json_time(d.lpack_lb3) +
           ",\"version\":" + json_text(d.version_lb6) + ",\"timediff\":" + std::to_string(d.tdf) +
           ",\"capacity\":" + std::to_string(d.kcap) + ",\"lastupdid\":" + std::to_string(d.last_upd_id) +
           ",\"lastevnid\":" + std::to_string(d.last_evn_id) + ",\"lastevndvsid\":" + std::to_string(d.last_evn_id_dvs) +
           ",\"lasttimesync\":" + json_time(d.lasttimesync) + "}";
  }
  return out + "]";
}

// Here etime is the login time and leven the last activity, the same meaning usrs_page gives them
// in its columns.
std::string users_json(const std::vector<user>& sessions) {
  std::string out = "[";
  for (const user& u : sessions) {
    if (out.size() > 1) out += ",";
    out += "{\"login\":" + json_text(u.login) + ",\"ip\":" + json_text(u.ip) +
           ",\"accesstype\":" + std::to_string(u.accesstype) + ",\"logintime\":" + json_time(u.etime) +
           ",\"activitytime\":" + json_time(u.leven) + ",\"version\":" + json_text(u.clientversion) +
           ",\"uniqueid\":" + json_text(u.clientunique) + "}";
  }
  return out + "]";
}

// Shows two separate tables: the API sessions, then the clients of the event server. The second
// table is written even when the event server is not running, and then holds whatever clients the
// state carries.
std::string usrs_page(const std::vector<user>& sessions, const WsServerState& ws, const std::string& header) {
  std::string b = "<body>" + header + "<h1>Пользователи</h1>" + std::string(kAutoRefresh) + std::string(kTable) +
                  "<tr><th width=\"135\">IP</th><th width=\"145\">Логин</th><th>Права</th><th>Активность</th>"
                  "<th>Подключен</th><th>Версия</th></tr>";
  for (const user& u : sessions) {
    b += cells({html_escape(u.ip), html_escape(u.login), access_type_text(u.accesstype), html_time_of_day(u.leven),
                html_time(u.etime), html_escape(u.clientversion)});
  }
  b += "</table>&nbsp;<a href=\"/json/users\">список в формате JSON</a><p>&nbsp;</p>";
  b += ws.running ? "<p>Сервер событий: запущен, порт " + std::to_string(ws.port) + "</p>"
                  : std::string("<p>Сервер событий: отключен</p>");
  b += std::string(kTable) + heads({"IP", "Логин", "Подключен", "ID"});
  for (const WsClientInfo& c : ws.clients) {
    b += cells({html_escape(c.Ip), html_escape(c.login), html_time(c.ConTime), std::to_string(c.Index)});
  }
  return b + "</table></body>";
}

std::string debug_page(int UpdTPSection, const std::vector<UploadSlotRow>& rows, const std::string& header) {
  std::string b = "<body>" + header + "<h1>Debug</h1><p>UpdTPSection=" + std::to_string(UpdTPSection) + "</p>" +
                  std::string(kTable) +
                  heads({"#", "dvs", "starttime", "idle", "fullup", "active", "waitcom", "error"});
  for (const UploadSlotRow& r : rows) {
    b += cells({std::to_string(r.slot), html_escape(r.dvs), html_time(r.starttime), yes_no(r.idle), yes_no(r.fullup),
                yes_no(r.active), html_escape(r.waitcom), html_escape(r.waserror)});
  }
  return b + "</table></body>";
}

// Lists the entries of the folder whose entire name is a decimal integer, whether they are files
// or folders. The contents are not opened.
std::string threads_page(const std::filesystem::path& task_folder, const std::string& header) {
  std::vector<long long> ids;
  std::error_code ec;
  // The error code overloads report failure without throwing. A folder that is missing or can't be
  // read ends the loop at once and gives an empty table; an error midway keeps the ids found so
  // far.
  for (std::filesystem::directory_iterator it(task_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    long long id = 0;
    const auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), id);
    // Parsing must succeed and also consume the whole name: "12" is listed, while "12a" parses as
    // 12 but stops early and is skipped. A number too large for long long is skipped as well.
    if (err == std::errc() && p == name.data() + name.size()) ids.push_back(id);
  }
  // Directory order is unspecified. Sorting the numbers rather than the names puts 9 before 10.
  std::sort(ids.begin(), ids.end());
  std::string b = "<body>" + header + "<h1>Threads</h1>" + std::string(kTable);
  for (const long long id : ids) b += "<tr><td>" + std::to_string(id) + "</td></tr>";
  return b + "</table></body>";
}

// Returns one log as a download when the requested name equals an entry of kLogFiles exactly, and
// otherwise the list page. The path is built from the table's own name, so the request's text only
// selects an entry and does not become part of a path.
WebAnswer logs_answer(const std::filesystem::path& program_folder, const std::string& logfile,
                      const std::string& header) {
  std::error_code ec;
  for (const LogFile& f : kLogFiles) {
    if (logfile != f.name) continue;
    WebAnswer file = attachment_file(program_folder / f.name);
    // On any other status the loop goes on, finds no second match, and the request ends at the
    // list page instead of an error answer.
    if (file.status == 200) {
      // The service writes its logs in UTF-8.
      file.content_type = "text/plain; charset=utf-8";
      return file;
    }
  }
  std::string b = "<body>" + header + "<h1>Журналы</h1>" + std::string(kTable) +
                  heads({"Файл", "Описание", "Размер"});
  for (const LogFile& f : kLogFiles) {
    const auto path = program_folder / f.name;
    // A log that has not been written yet gets no row, so the list offers only files present at
    // this moment.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // The file can disappear between the check above and the size query; the row is then left out.
    if (ec) continue;
    b += "<tr><td><a href=\"/logs?logfile=" + std::string(f.name) + "\">" + std::string(f.name) + "</a></td><td>" +
         std::string(f.description) + "</td><td align=\"right\">" + formatsize(size) + "</td></tr>";
  }
  return page(b + "</table></body>");
}

// The sources are read again on each request, so a reload shows current figures. The callbacks
// therefore have to stay callable for as long as the table can serve requests.
void add_monitoring_pages(WebAdmin& admin, MonitorSources s) {
  // The handlers share this one object instead of copying the callbacks and folder paths into each
  // closure; it lives until the last handler is destroyed.
  auto src = std::make_shared<MonitorSources>(std::move(s));
  admin.add_page("/json/info", [src](const WebRequest&, const std::string&) { return json(info_json(src->info())); });
  admin.add_page("/json/devices",
                 [src](const WebRequest&, const std::string&) { return json(devices_json(src->devices())); });
  admin.add_page("/json/users",
                 [src](const WebRequest&, const std::string&) { return json(users_json(src->sessions())); });
  admin.add_page("/usrs", [src](const WebRequest&, const std::string& header) {
    // Sessions and event server state are two separate readings, so a client connecting in between
    // may show up in only one of the tables.
    return page(usrs_page(src->sessions(), src->ws(), header));
  });
  admin.add_page("/debug", [src](const WebRequest&, const std::string& header) {
    return page(debug_page(src->UpdTPSection(), src->upload_slots(), header));
  });
  admin.add_page("/threads", [src](const WebRequest&, const std::string& header) {
    return page(threads_page(src->task_folder, header));
  });
  admin.add_page("/logs", [src](const WebRequest& request, const std::string& header) {
    return logs_answer(src->program_folder, request.param("logfile"), header);
  });
  admin.add_page("/", [src](const WebRequest&, const std::string& header) {
    return page(info_page(src->info(), header));
  });
}

// The callbacks keep references to the service, link, dispatcher, sync and sessions, so those
// objects must outlive the result and the pages registered with it. Only the client registry is
// co-owned, through its shared pointer.
MonitorSources monitor_sources(ZUDOZirove& service, ControllerLink& link, DispatcherShared& dispatch,
                               SyncSubsystem& sync, ApiSessions& sessions,
                               std::shared_ptr<WsClientRegistry> ws_clients) {
  // One reading of the database server at a time.
  auto services_mutex = std::make_shared<std::mutex>();
  // Gives no value when there is no database connection object or the query fails. A failure is
  // logged and swallowed here, so the information page still appears with its other figures.
  auto attachments = [&service, services_mutex]() -> std::optional<int64_t> {
    DbConnections* db = service.db();
    if (!db) return std::nullopt;
    std::lock_guard lock(*services_mutex);
    try {
      ServiceManager svc(db->client(), server_of_connection(db->CBaseDBName()), db->DBUser(), db->DBPassword());
      return svc.attachments();
    } catch (const std::exception& e) {
      service.MainLog(std::string("ОШИБКА: WebGUI: число подключений к БД не получено: ") + e.what());
      return std::nullopt;
    }
  };
  return {
      .info =
          [&service, &link, &dispatch, &sync, attachments] {
            InfoValues v;
            v.programVersion = service.ProgramVersion + " x64";
            v.firebirdVersion = service.FirebirdVersion;
            v.currentTime = std::chrono::system_clock::now();
            v.startTime = service.StartTime;
            v.encryption = service.EncryptionOn;
            v.smsQueueSize = static_cast<int64_t>(service.SmsQueue.size());
            v.emailQueueSize = static_cast<int64_t>(service.MailQueue.size());
            {
              // Both sent counters are read under one lock. The block ends before attachments() is
              // called, so a slow database server does not keep the shared state locked.
              std::lock_guard lock(service.SharedStateLock);
              v.smsSentSuccess = service.SmsSentCount;
              v.emailSentSuccess = static_cast<int64_t>(service.EmailSentCount);
            }
            v.gatewayConn = link.gateway_clients().used();
            v.firebirdConn = attachments();
            v.poolSyncSizeNow = sync.figures().SyncPoolSizeNow();
            v.poolSyncSizeMax = sync.figures().SyncPoolSizeMax();
            v.udpLastTime = link.UdpLastTime.load();
            v.udpQueueSizeNow = static_cast<int64_t>(service.DvsPacketList.size());
            v.udp = dispatch.stats.snapshot();
            v.maxUpdateId = sync.figures().MaxUpdateId();
            return v;
          },
      .devices = [&link] { return link.cache().snapshot(); },
      .sessions = [&sessions] { return sessions.list(); },
      .ws =
          [&service, ws_clients] {
            WsServerState ws;
            // Without a registry the default state is returned, and the port and client list are
            // not filled in.
            if (!ws_clients) return ws;
            ws.running = ws_clients->WsServerRunning();
            ws.port = service.settings().WsPort;
            ws.clients = ws_clients->clients();
            return ws;
          },
      .UpdTPSection = [&dispatch] { return static_cast<int>(dispatch.UpdateThreadPool.UpdTPSection()); },
      .upload_slots =
          [&dispatch, &sync] {
            std::vector<UploadSlotRow> rows;
            // Slot start times are on the steady clock, which has no calendar date. Subtracting
            // the elapsed time from the wall clock converts them: a slot started 90 seconds ago,
            // seen at 12:01:30, shows 12:00:00. Reading both clocks once before the loop gives the
            // rows a common reference.
            const auto steady_now = std::chrono::steady_clock::now();
            const auto wall_now = std::chrono::system_clock::now();
            for (size_t i = 0; i < UPDATE_POOL_SIZE; ++i) {
              const UpdateThreadPool::SlotState s = sync.pool().state(i);
              // Unused slots are left out but the others keep their index, so the numbers on the
              // debug page can have gaps.
              if (!s.used) continue;
              // The waiting command comes from the dispatcher's slot and the rest from the sync
              // pool's state, joined by the same index. They are read one after the other, so a
              // row can mix two nearby moments.
              const UpdateSlot slot = dispatch.UpdateThreadPool.slot(i);
              rows.push_back({.slot = i,
                              .dvs = s.dvs,
                              .starttime = wall_now - std::chrono::duration_cast<WallTime::duration>(
                                                          steady_now - s.starttime),
                              .idle = s.idle,
                              .fullup = s.fullup,
                              .active = !s.idle,
                              .waitcom = slot.waitcom,
                              .waserror = s.waserror});
            }
            return rows;
          },
      .program_folder = service.program_folder(),
  };
}

}  // namespace orvalis
