/*
 * Builds the controller table, answers the requests behind its actions and takes firmware uploads.
 * The table is drawn from the controller cache, with GSM clients that have no row and the bus
 * adapters listed below it. Actions and version requests go out through deps_.send; getfwv then
 * waits until the cache entry has a version. An upload runs from updatedvs through upload and
 * firmware_part to a file that start_update takes over, after which the progress script asks
 * updateinfo once a second. The handlers are const and share the cache and the firmware state.
 */
#include "api/web_devices.h"

#include <algorithm>
#include <fstream>

#include "api/web_pages.h"
#include "controllers/device_actions.h"
#include "controllers/protocol/commands.h"
#include "core/helpers.h"
#include "sync/supervisor.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kNbsp = "<td>&nbsp;</td>";

WebAnswer text(std::string body) { return {.content_type = std::string(kTextType), .body = std::move(body)}; }
WebAnswer empty_frame() { return {.body = "", .framed = true}; }
WebAnswer to_device_page() {
  WebAnswer a{.status = 302, .body = ""};
  a.headers.emplace_back("Location", "/dvs");
  return a;
}

// A text for the inside of a single-quoted script string that itself stands
// in an HTML attribute: escaped for the script, then for the attribute.
std::string script_text(std::string_view s) {
  std::string js;
  for (const char c : json_escape(s, true)) {
    if (c == '\'') {
      js += "\\u0027";
    } else {
      js += c;
    }
  }
  return html_escape(js);
}

char upper_latin(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The order of the device table: Latin letters without regard to case,
// everything else by its code.
bool text_before(const std::string& a, const std::string& b) {
  // Compared as unsigned, since with a signed char the bytes of Cyrillic text are negative and
  // would sort ahead of Latin letters.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(upper_latin(x)) < static_cast<unsigned char>(upper_latin(y));
  });
}

// One row of the table before sorting.
struct TListItem {
  std::string mac;
  std::string name;
  std::string ip;
};

std::string status_cell(uint8_t status) {
  switch (status) {
    case 0: return "<td>контроль</td>";
    case 1: return "<td>открыт</td>";
    case 2: return "<td>закрыт</td>";
    case 3: return "<td class=\"off\">отключен</td>";
    case 4: return "<td>геркон разомкнут</td>";
    case 5: return "<td>включен</td>";
    default: return "<td>неизвестно</td>";
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char u = upper_latin(c);
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// "0012" shows 1.2, "001A" 1.10; "0000" (no report yet) nothing.
std::string version_cell(const std::string& version) {
  // The third and fourth characters are one hex digit each; the first two are not shown. The size
  // test covers both indexes, and a character that is no hex digit leaves the cell empty.
  if (version == "0000" || version.size() < 4) return std::string(kNbsp);
  const int major = hex_digit(version[2]);
  const int minor = hex_digit(version[3]);
  if (major < 0 || minor < 0) return std::string(kNbsp);
  return "<td>" + std::to_string(major) + "." + std::to_string(minor) + "</td>";
}

// A controller that has sent nothing since the start still has the time its
// entry was made, about the start.
std::string packet_cell(Clock::time_point last, Clock::time_point start) {
  // Taken in either direction, because the entry may be made shortly before or after the start.
  // The cast drops fractions: 1.9 s counts as 1 and shows nothing, 2.0 s shows the time.
  const auto apart = last > start ? last - start : start - last;
  if (std::chrono::duration_cast<std::chrono::seconds>(apart) < 2s) return std::string(kNbsp);
  return "<td>" + html_time_of_day(last) + "</td>";
}

bool upload_due(const TDvs& d, int64_t MaxUpdateId) {
  // Three independent reasons. An id of 0 is not measured against MaxUpdateId: with a maximum of
  // 50, an id of 49 is due and 0 is not. A maximum of 0, which dvs() uses when it has no source,
  // rules the first reason out.
  return (d.last_upd_id > 0 && d.last_upd_id < MaxUpdateId) || d.last_evn_id < d.last_evn_id_dvs || d.rel == 1;
}

std::string action_select(std::string_view id) {
  // These values are not the act numbers of dvsaction: the test signal is 3 here and act 2 there.
  static constexpr std::pair<int, std::string_view> options[] = {
      {0, "выберите действие"},         {1, "обновить микропрограмму"},
      {2, "сменить хозяина контроллера"}, {3, "тестовый сигнал"},
      {5, "очистить поле \"Ошибка\""},   {6, "перезагрузить контроллер"},
      {4, "выполнить..."},
  };
  std::string s = "<select onchange=\"setaction(this,'" + script_text(id) + "')\">";
  for (const auto& [value, label] : options) {
    s += "<option value=\"" + std::to_string(value) + "\">" + std::string(label) + "</option>";
  }
  return s + "</select>";
}

// Adds nine cells in the order of the header row in dvs(); a cell left out would shift those after
// it, which is why a missing value still gets an empty cell.
std::string device_row(const std::string& id, const TDvs& d, int64_t MaxUpdateId, Clock::time_point start) {
  std::string r = "<tr><td>" + html_escape(id) + "</td><td>" + html_escape(d.dname) + "</td>";
  r += status_cell(d.status);
  r += packet_cell(d.lpack_lb3, start);
  r += version_cell(d.version_lb6);
  if (!d.ip_lb7.empty() && d.nmode == 1) {
    r += "<td>" + html_escape(d.ip_lb7) + ":" + std::to_string(d.port) + "</td>";
  } else {
    r += kNbsp;
  }
  r += d.status != DVS_STATUS_OFFLINE && upload_due(d, MaxUpdateId) ? "<td>*</td>" : std::string(kNbsp);
  if (!d.lasterror.empty()) {
    r += "<td class=\"off\">" + html_escape(d.lasterror) + " " + html_time(d.lasterrortime) + "</td>";
  } else {
    r += kNbsp;
  }
  if (is_dvs_can(id) || is_dvs_virtual(id)) return r + "<td>&nbsp;</td></tr>";
  return r + "<td>" + action_select(id) + "</td></tr>";
}

std::string gprs_rows(const std::vector<GprsRow>& clients, const std::string& shown) {
  std::string rows;
  for (const GprsRow& c : clients) {
    // shown has a line break after each id, so a key without one cannot match across the end of
    // one id and the start of the next. An empty key is found at position 0 and is left out.
    if (shown.find(c.key) != std::string::npos) continue;
    rows += "<tr><td>" + html_escape(c.key) + "</td><td>" + html_escape(c.clIP) + "</td><td>" + html_time(c.contime) +
            "</td><td>" + std::to_string(c.tag) + "</td></tr>";
  }
  if (rows.empty()) return {};
  return "<p><strong>Не добавленные GSM устройства</strong></p><table><tr><th>MAC адрес</th><th>GPRS IP</th>"
         "<th>Время подключения</th><th>TAG</th></tr>" +
         rows + "</table>";
}

std::string bus_rows(const std::vector<TComConnect>& ports) {
  std::string rows;
  for (const TComConnect& c : ports) {
    const std::string port = "<tr><td>COM" + std::to_string(c.comportnum) + "</td>";
    if (c.hubmode == 1) {
      rows += port + "<td>Ому VOD2OVE</td><td>" + std::to_string(c.devcount) + " (" + html_time(c.updatetime) +
              ")</td><td>" + html_time(c.time) + "</td></tr>";
    } else {
      rows += port + "<td>Ому CAN</td><td>1</td><td>" + html_time(c.time) + "</td></tr>";
    }
  }
  if (rows.empty()) return {};
  return "<p><strong>Устройства CAN</strong></p><table><tr><th>Порт</th><th>Тип устройства</th>"
         "<th>Кол-во контроллеров</th><th>Время подключения</th></tr>" +
         rows + "</table>";
}

// The strings tested here are the answers of updateinfo, so both have to change together. ERROR is
// looked for first, then stop and 100; other text is shown as the percentage. The request is
// synchronous, so a slow answer is handled before the next step starts. A request that throws is
// tried again at the next tick.
std::string progress_script(std::string_view dvs) {
  return "<script>\n"
         "var updateTimer = null;\n"
         "function showProgress(p) {\n"
         "  document.getElementById('progressbar').value = p;\n"
         "  var v = document.getElementsByClassName('progress-value');\n"
         "  for (var i = 0; i < v.length; i++) v[i].textContent = p + '%';\n"
         "}\n"
         "function updateStep() {\n"
         "  var r = new XMLHttpRequest();\n"
         "  r.open('GET', '/updateinfo?dvs=' + encodeURIComponent('" +
         script_text(dvs) +
         "'), false);\n"
         "  try { r.send(null); } catch (e) { return; }\n"
         "  if (r.status != 200) { alert(r.status + ' ' + r.statusText); return; }\n"
         "  var t = r.responseText;\n"
         "  if (t.indexOf('ERROR') >= 0) { clearInterval(updateTimer); alert(t); location.href = '/dvs'; }\n"
         "  else if (t == 'stop') { clearInterval(updateTimer); location.href = '/dvs'; }\n"
         "  else if (t == '100') {\n"
         "    clearInterval(updateTimer); showProgress('100');\n"
         "    alert('Микропрограмма обновлена!'); location.href = '/dvs';\n"
         "  } else showProgress(t);\n"
         "}\n"
         "function update() { updateTimer = setInterval(updateStep, 1000); }\n"
         "</script>";
}

// Header entries are looked up without regard to the case of their names.
const std::string* entry(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view name) {
  // The first match wins. The pointer leads into entries, so the caller has to keep that vector
  // alive and unchanged while using it.
  for (const auto& [n, v] : entries) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> header_entries(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return entries;
}

std::string trim_blanks(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

}  // namespace

// ---------------------------------------------------------------- multipart

std::string ReadMultipartRequest(std::string_view Boundary, std::string_view ARequest,
                                 std::vector<std::string>& AHeader, std::string& Data) {
  // Cuts the first part off ARequest: header lines go to AHeader as name=value, the content to
  // Data, and the text from the next boundary on is returned. With Boundary --b, the text --b CRLF
  // A: 1 CRLF CRLF xy CRLF --b-- CRLF gives A=1, xy and the rest --b-- CRLF. The outputs are
  // emptied first, so they hold nothing of an earlier part when the text is refused.
  AHeader.clear();
  Data.clear();
  const std::string closing = std::string(Boundary) + "--";
  const size_t closing_at = ARequest.find(closing);
  // A closing_at of 0 means that the parts are used up and the closing boundary is what is left.
  if (Boundary.empty() || ARequest.find(Boundary) != 0 || closing_at == std::string_view::npos || closing_at == 0) {
    return {};
  }
  std::string_view rest = ARequest.substr(std::min(ARequest.size(), Boundary.size() + kCrLf.size()));
  const size_t next = rest.find(Boundary);
  const std::string_view part = rest.substr(0, next == std::string_view::npos ? rest.size() : next);
  // The line break before the next boundary belongs to the boundary, not to the content; left in,
  // it would make an uploaded file two bytes longer.
  const std::string_view body = part.substr(0, part.size() >= kCrLf.size() ? part.size() - kCrLf.size() : 0);
  rest.remove_prefix(part.size());

  // Without an empty line the whole part counts as header and Data stays empty.
  const size_t blank = body.find("\r\n\r\n");
  const std::string_view head = body.substr(0, blank);
  if (blank != std::string_view::npos) Data = std::string(body.substr(blank + 4));
  // One entry per line, however the lines are broken.
  size_t from = 0;
  while (from < head.size()) {
    size_t end = head.find_first_of("\r\n", from);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(from, end - from);
    const size_t colon = line.find(':');
    AHeader.push_back(colon == std::string_view::npos
                          ? std::string(line)
                          : trim(line.substr(0, colon)) + "=" + trim(line.substr(colon + 1)));
    from = end + (head.compare(end, 2, kCrLf) == 0 ? 2 : 1);
  }
  // Returned as a copy, because firmware_part assigns it to the very string that ARequest views.
  return std::string(rest);
}

// Splits at semicolons and drops blanks before a name. With unquote, form-data; name="firmware";
// filename="a.fwm" gives form-data with an empty value, name with firmware and filename with
// a.fwm.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view text, bool unquote) {
  std::vector<std::pair<std::string, std::string>> params;
  for (;;) {
    const size_t semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    // For a piece of blanks alone find_first_not_of gives npos; min turns that into the whole
    // length, and the piece is skipped as empty.
    piece.remove_prefix(std::min(piece.size(), piece.find_first_not_of(" \t")));
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      std::string value = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
      if (unquote) {
        value = trim_blanks(value);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      }
      params.emplace_back(std::string(piece.substr(0, eq)), std::move(value));
    }
    if (semi == std::string_view::npos) return params;
    text.remove_prefix(semi + 1);
  }
}

std::optional<std::string> plain_file_name(std::string_view name) {
  // Both separators count whatever the platform, as the client may run another system: C:\fw\a.fwm
  // gives a.fwm. A name ending in a separator leaves nothing and is refused.
  const size_t folder = name.find_last_of("/\\");
  if (folder != std::string_view::npos) name.remove_prefix(folder + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<FirmwarePart> firmware_part(std::string_view boundary, std::string_view body) {
  const std::string delimiter = "--" + std::string(boundary);
  const size_t closing = delimiter.size() + 4;  // "--" + CR LF after the delimiter
  std::optional<FirmwarePart> found;
  std::string rest(body);
  std::vector<std::string> head;
  std::string data;
  // Text no longer than the closing delimiter holds no further part. A refused text comes back
  // empty, which ends the loop as well, and an accepted part makes rest shorter.
  while (rest.size() > closing) {
    rest = ReadMultipartRequest(delimiter, rest, head, data);
    const auto entries = header_entries(head);
    const std::string* disposition = entry(entries, "Content-Disposition");
    if (!disposition || !entry(entries, "Content-Type") || data.empty()) continue;
    const auto params = header_parameters(*disposition, true);
    const std::string* name = entry(params, "name");
    const std::string* file = entry(params, "filename");
    if (!name || *name != "firmware" || !file || !file->ends_with(".fwm")) continue;
    // A later matching part replaces an earlier one. data may be moved from, since the next call
    // clears it before use.
    if (std::optional<std::string> plain = plain_file_name(*file)) found = FirmwarePart{*plain, std::move(data)};
  }
  return found;
}

// ---------------------------------------------------------------- the pages

DevicePages::DevicePages(DevicePagesDeps deps) : deps_(std::move(deps)) {
  // A pause given in deps is kept. The result of the default wait is dropped because getfwv asks
  // the stop token itself.
  if (!deps_.pause) deps_.pause = [](std::chrono::milliseconds d, const std::stop_token& stop) {
    (void)pause_unless_stopped(d, stop);
  };
  if (!deps_.upload_name) deps_.upload_name = [] { return "upload-" + new_guid_hex() + ".fwm"; };
}

WebAnswer DevicePages::dvs(const WebRequest& request, const std::string& header) const {
  std::string b = "<body>" + header + "<h1>Устройства</h1>" + std::string(kAutoRefresh) +
                  "<table><tr><th><a href=\"/dvs?sortby=mac\">MAC адрес</a></th><th><a href=\"/dvs\">Наименование</a>"
                  "</th><th>Статус</th><th>Пакет</th><th>Версия</th><th><a href=\"/dvs?sortby=ip\">IP</a></th>"
                  "<th>S</th><th>Ошибка</th><th>Действие</th></tr>";
  const int64_t MaxUpdateId = deps_.MaxUpdateId ? deps_.MaxUpdateId() : 0;
  std::vector<TListItem> items;
  for (auto& [id, d] : deps_.cache.snapshot()) items.push_back({id, d.dname, d.ip_lb7});
  const std::string& query = request.query;
  // Searched in the raw query, mac before ip; without either the table is sorted by name. key
  // points to the member to compare.
  auto key = query.find("sortby=mac") != std::string::npos  ? &TListItem::mac
             : query.find("sortby=ip") != std::string::npos ? &TListItem::ip
                                                            : &TListItem::name;
  std::sort(items.begin(), items.end(),
            [key](const TListItem& a, const TListItem& b) { return text_before(a.*key, b.*key); });
  std::string shown;
  for (const TListItem& item : items) {
    // A controller dropped meanwhile is left out.
    const std::optional<TDvs> d = deps_.cache.find(item.mac);
    if (!d) continue;
    // Collects just the controllers that got a row, so gprs_rows can still list a GSM client whose
    // controller was dropped.
    shown += item.mac + "\n";
    b += device_row(item.mac, *d, MaxUpdateId, deps_.StartTime);
  }
  b += "</table>&nbsp;<a href=\"/json/devices\">список в формате JSON</a><p>&nbsp;</p>";
  b += gprs_rows(deps_.gprs_clients(), shown);
  b += bus_rows(deps_.bus_adapters());
  return {.body = b + "</body>", .framed = true};
}

// A wrong id length or an unknown act gives an empty page. The answer "@" means there is no text
// to report; it does not say that the controller reacted.
WebAnswer DevicePages::dvsaction(const WebRequest& request) const {
  const std::string dvs = request.param("dvs");
  if (dvs.size() != 12) return empty_frame();
  const std::string act = request.param("act");
  if (act == "1") {
    const std::optional<TDvs> d = deps_.cache.find(dvs);
    deps_.send(dvs, status_payload(time_hex(d ? d->tdf : 0, deps_.clock), ""));
    return text("@");
  }
  if (act == "2") {
    deps_.send(dvs, beep_payload(packet_stamp(deps_.clock)));
    return text("@");
  }
  if (act == "3") {
    std::string answer = deps_.makeaction ? deps_.makeaction(dvs, request.param("com")) : std::string();
    return text(answer.empty() ? "@" : std::move(answer));
  }
  if (act == "4") {
    deps_.cache.update(dvs, [](TDvs& d) {
      d.lasterror.clear();
      d.lasterrortime = {};
    });
    return text("@");
  }
  if (act == "5") {
    if (is_dvs_3c(dvs)) return text("not supported");
    deps_.send(dvs, restart_payload(false));
    return text(std::string(ACTION_SENT));
  }
  return empty_frame();
}

WebAnswer DevicePages::getfwv(const WebRequest& request) const {
  const std::string dvs = request.param("dvs");
  if (dvs.size() != 12) return text("Error");
  // The old version has to go before the request is sent. Otherwise the loop would take it for the
  // answer, and clearing after the send could wipe a quick reply.
  deps_.cache.update(dvs, [](TDvs& d) { d.fwv.clear(); });
  deps_.send(dvs, get_version_payload(packet_stamp(deps_.clock)));
  const auto sent = deps_.steady();
  // A round waits, then looks at the stop token, the cache and the time, in this order, so a
  // version that arrives during the last wait is still found. A stop is answered as Timeout too.
  // The request can last kVersionWait and about one kVersionPoll more.
  for (;;) {
    deps_.pause(kVersionPoll, request.stop);
    if (request.stop.stop_requested()) break;
    if (const std::optional<TDvs> d = deps_.cache.find(dvs); d && !d->fwv.empty()) return text(d->fwv);
    if (deps_.steady() - sent >= kVersionWait) break;
  }
  return text("Timeout");
}

WebAnswer DevicePages::updatedvs(const WebRequest& request, const std::string& header) const {
  const std::string dvs = request.param("dvs");
  // Turned away early while an update runs; start_update still decides later, since another one
  // can begin after this line.
  if (dvs.size() != 12 || deps_.firmware.running()) return to_device_page();
  const std::string type = request.content_type;
  if (deps_.cache.contains(dvs) && ifind(type, "multipart/form-data") != std::string::npos &&
      ifind(type, "boundary") != std::string::npos) {
    return upload(request, dvs);
  }
  std::string b = "<body>" + header + "<h1>Обновление микропрограммы для контроллера " +
                  html_escape(mac_with_colons(dvs)) + "</h1>";
  if (!is_dvs_3c(dvs)) {
    const std::string id = html_escape(dvs);
    // The form has no action, so the browser posts it to the address it came from and dvs is again
    // read from the query; request.param does not see multipart fields. The hidden field serves
    // the version button.
    b += "<form method=\"post\" enctype=\"multipart/form-data\"><input type=\"hidden\" name=\"dvs\" value=\"" + id +
         "\"><p><input type=\"button\" value=\"Получить текущую версию микропрограммы\" "
         "onclick=\"getfwv(this.form.dvs.value)\">&nbsp;<span id=\"fwv" +
         id +
         "\"></span></p><p><input type=\"file\" name=\"firmware\" accept=\".fwm\"></p>"
         "<p><input type=\"submit\" name=\"startupdate\" value=\"Начать обновление\"></p></form>";
  }
  return {.body = b + "</body>", .framed = true};
}

// Takes the file from the body to the updater. A missing Content-Length is refused like a wrong
// one, since an empty optional differs from every number.
WebAnswer DevicePages::upload(const WebRequest& request, const std::string& dvs) const {
  // Only a body that came whole, as long as announced, is looked at.
  if (!request.body_complete || request.content_length != request.body.size()) return to_device_page();
  std::string boundary;
  for (const auto& [name, value] : header_parameters(request.content_type, false)) {
    if (iequals(name, "boundary")) {
      boundary = value;
      break;
    }
  }
  const std::optional<FirmwarePart> part = firmware_part(boundary, request.body);
  if (!part) return to_device_page();

  const std::string name = deps_.upload_name();
  const std::filesystem::path file = deps_.webtemp / name;
  {
    // Closed before the check, because a failed final flush shows in the stream state only then.
    // The file also has to be complete before start_update is given its name.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(part->data.data(), static_cast<std::streamsize>(part->data.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      return to_device_page();
    }
  }
  if (deps_.start_update(name, dvs) != FirmwareStart::started) {
    // Another update took the turn meanwhile: this file has no reader.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return to_device_page();
  }
  return {.body = "<body onLoad=\"update()\"><div class=\"progress-wrapper html5-progress-bar\"><div "
                  "class=\"progress-bar-wrapper\"><progress id=\"progressbar\" value=\"0\" max=\"100\"></progress>"
                  "<span class=\"progress-value\">0%</span></div></div></body>",
          .framed = true,
          .head = progress_script(dvs)};
}

WebAnswer DevicePages::updateinfo(const WebRequest& request) const {
  const std::string dvs = request.param("dvs");
  if (dvs.size() != 12) return text("stop");
  // One copy is judged throughout, so the state cannot change between the tests below.
  const FirmwareState::Snapshot s = deps_.firmware.snapshot();
  if (s.FirmwareRunning && dvs == s.FirmwareDvs) return text(std::to_string(s.FirmwareProgress));
  // After the end, a result text is an error and goes ahead of the progress. An end without one at
  // less than 100 is answered stop, which takes the browser back to the table.
  if (!s.FirmwareRunning && dvs == s.FirmwareLastDvs) {
    if (!s.FirmwareResult.empty()) return text("ERROR: " + s.FirmwareResult);
    if (s.FirmwareProgress == 100) return text("100");
  }
  return text("stop");
}

// The handlers share one const object, which lives as long as one of them does. /updatedvs has a
// body limit of its own and so also gets requests whose body was refused or cut short; that is why
// upload checks for completeness.
void add_device_pages(WebAdmin& admin, DevicePagesDeps deps) {
  auto pages = std::make_shared<const DevicePages>(std::move(deps));
  admin.add_page("/dvs", [pages](const WebRequest& r, const std::string& header) { return pages->dvs(r, header); });
  admin.add_page("/dvsaction", [pages](const WebRequest& r, const std::string&) { return pages->dvsaction(r); });
  admin.add_page("/getfwv", [pages](const WebRequest& r, const std::string&) { return pages->getfwv(r); });
  admin.add_page(
      "/updatedvs", [pages](const WebRequest& r, const std::string& header) { return pages->updatedvs(r, header); },
      kFirmwareBodyLimit);
  admin.add_page("/updateinfo", [pages](const WebRequest& r, const std::string&) { return pages->updateinfo(r); });
}

// The functions keep references to link, sync, bus, actions and uploads, which therefore have to
// outlive the pages.
DevicePagesDeps device_pages_deps(ZUDOZirove& service, ControllerLink& link, PendingOperations& pending,
                                  SyncSubsystem& sync, BusAdapters& bus, DeviceActions& actions,
                                  FirmwareUploads& uploads) {
  return {
      .cache = link.cache(),
      .send = send_through_link(link),
      .makeaction = [&actions](std::string_view dvs, std::string_view com) { return actions.makeaction(dvs, com); },
      .MaxUpdateId = [&sync] { return sync.figures().MaxUpdateId(); },
      .StartTime = service.StartTime,
      .gprs_clients =
          [&link] {
            std::vector<GprsRow> rows;
            for (const auto& [key, c] : link.gsm_clients().snapshot()) {
              rows.push_back({.key = key, .clIP = c.clIP, .contime = c.contime, .tag = c.Con ? c.Con->tag() : 0});
            }
            return rows;
          },
      .bus_adapters = [&bus] { return bus.snapshot(); },
      .firmware = pending.firmware,
      .start_update = [&uploads](std::string_view file, std::string_view device) {
        return uploads.start(file, device);
      },
      .webtemp = uploads.webtemp(),
  };
}

}  // namespace orvalis
