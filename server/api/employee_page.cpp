/*
 * Serves a web page where an employee enters login, password and date and gets the passage events
 * of that day as an HTML table. IdHTTPServer1CommandGet leads each request through splitting the
 * form, checking the date, finding the account, reading the events and building the page.
 * Incomplete forms return to the login page at once, whereas a failed login or a day the month
 * does not have gets there only after a pause. The database lease covers just the two queries.
 */
#include "api/employee_page.h"

#include <boost/beast/http/field.hpp>

#include <stdexcept>
#include <utility>

#include "api/digest.h"
#include "api/web_admin.h"
#include "core/helpers.h"
#include "core/resources.h"

namespace orvalis {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono;

constexpr std::string_view kNewQuery = "<p><a href=\"/\">новый запрос</a></p>";
constexpr std::string_view kColumns[] = {"Дата и время", "Контроллер", "Событие", "Считыватель"};

// A missing name throws, so a page is never sent with a part silently left out.
std::string_view page_resource(std::string_view name) {
  for (const auto& [n, data] : employee_page_resources()) {
    if (n == name) return data;
  }
  throw std::logic_error("the program lacks its page " + std::string(name));
}

// A decimal number of at most 9 digits, nothing else.
int32_t decimal(std::string_view text) {
  // Nine digits keep the value at 999999999 or less, so the int32_t sum below cannot overflow.
  // Signs and blanks are refused like any other character.
  if (text.empty() || text.size() > 9) throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
  int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
    value = value * 10 + (c - '0');
  }
  return value;
}

// The reader a code pair comes from, 1 or 2, and its cell by the door's
// orientation: reader 1 is the entry of a door of orientation 1, the exit of
// one of orientation 2.
std::string reader_cell(int reader, int32_t vor) {
  if (vor == 1) return reader == 1 ? "вход" : "выход";
  if (vor == 2) return reader == 1 ? "выход" : "вход";
  return reader == 1 ? "счит. 1" : "счит. 2";
}

// The refusal texts of evnh 1, 2, 5, 6, 7 and 8 with evn 2 or 4.
std::string_view refusal_text(int32_t evnh) {
  switch (evnh) {
    case 1: return "отказ в доступе (ключ)";
    case 2: return "неизвестный ключ";
    case 5: return "отказ в доступе (график)";
    case 6: return "отказ в доступе (режим)";
    case 7: return "отказ в доступе (повторный проход)";
    case 8: return "отказ в доступе (лимит проходов)";
    // The empty text makes passage_cells leave both cells blank.
    default: return "";
  }
}

void send_page(HttpResponder& out, unsigned version, std::string page) {
  http::response<http::string_body> res{http::status::ok, version};
  res.set(http::field::server, "Apache");
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(page);
  out.write_response(std::move(res));
}

}  // namespace

EmployeeQuery employee_query(const std::vector<std::string>& params) {
  EmployeeQuery q;
  for (const std::string& p : params) {
    // A field without a value is skipped and its member stays empty, which later brings back the
    // login page. If a name occurs twice, the later value wins.
    if (p.ends_with('=')) continue;
    const size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = p.substr(0, eq);
    // Without a second '=' find returns npos, the count reaches far past the end and substr takes
    // all the rest.
    std::string value = p.substr(eq + 1, p.find('=', eq + 1) - eq - 1);
    if (name == "usr") {
      q.usr = std::move(value);
    } else if (name == "pss") {
      q.pss = std::move(value);
    } else if (name == "seldate") {
      q.seldate = std::move(value);
    }
  }
  return q;
}

// Fails in two ways that the caller treats differently. Text that is no number, a month or year
// out of range or day 0 throws; a day past the end of its month returns nullopt. So 29-02-2024 is
// a date, 29-02-2023 gives nullopt and 01-13-2024 throws.
std::optional<year_month_day> employee_day(std::string_view day, std::string_view month, std::string_view year_text) {
  const int32_t d = decimal(day);
  const int32_t m = decimal(month);
  const int32_t y = decimal(year_text);
  if (m < 1 || m > 12 || d < 1 || y < 1 || y > 9999) {
    throw std::invalid_argument("'" + std::string(day) + "-" + std::string(month) + "-" + std::string(year_text) +
                                "' is not a valid date");
  }
  const year_month_day_last last{year{y} / std::chrono::month{static_cast<unsigned>(m)} / std::chrono::last};
  if (static_cast<unsigned>(d) > static_cast<unsigned>(last.day())) return std::nullopt;
  return year{y} / std::chrono::month{static_cast<unsigned>(m)} / std::chrono::day{static_cast<unsigned>(d)};
}

PassageCells passage_cells(int32_t evnh, int32_t evn, int32_t vor) {
  // For these two codes evn is the number of passages left and not an event code, so they must be
  // handled before evn is interpreted. Code 119 belongs to reader 1 and 102 to reader 2.
  if (evnh == 119 || evnh == 102) {
    return {"осталось проходов: " + std::to_string(evn), reader_cell(evnh == 119 ? 1 : 2, vor)};
  }
  if (evnh == 111 && evn == 111) return {"отказ в доступе (лимит мест)", ""};
  // Codes 2 and 3 come from reader 1, 4 and 5 from reader 2; the odd ones are passages, the even
  // ones access decisions. With evnh 0, evn 5 and vor 1 the cells are "проход" and "выход". With
  // evnh 5, evn 2 and vor 2 they are the schedule refusal and again "выход".
  const int reader = evn == 2 || evn == 3 ? 1 : evn == 4 || evn == 5 ? 2 : 0;
  if (reader == 0) return {};
  const bool passage = evn == 3 || evn == 5;
  if (evnh == 0) return {passage ? "проход" : "доступ разрешен", reader_cell(reader, vor)};
  // Refusals exist only for the even codes, so a passage with a nonzero evnh yields empty cells.
  const std::string_view refusal = passage ? std::string_view() : refusal_text(evnh);
  if (refusal.empty()) return {};
  return {std::string(refusal), reader_cell(reader, vor)};
}

// Both pages share their head.
std::string employee_login_page() {
  return std::string(page_resource("head.html")) + std::string(page_resource("login.html"));
}
std::string employee_page_top() {
  return std::string(page_resource("head.html")) + std::string(page_resource("wtop.html"));
}
std::string employee_page_bottom() { return std::string(page_resource("wbottom.html")); }

std::string employee_day_page(const std::vector<EmployeeEvent>& events) {
  std::string page = employee_page_top();
  page += kNewQuery;
  page += "<table border=\"1\" cellpadding=\"5\" cellspacing=\"0\"><tr>";
  for (const std::string_view title : kColumns) {
    page += "<td align=\"center\" bgcolor=\"#F5F5F5\"><b>" + std::string(title) + "</b></td>";
  }
  page += "</tr>";
  for (const EmployeeEvent& e : events) {
    // An event whose codes have no text still gets its row, with date and controller but two blank
    // cells.
    const PassageCells cells = passage_cells(e.evnh, e.evn, e.vor);
    page += "<tr><td>" + html_escape(short_date_long_time(floor<seconds>(e.dt))) + "</td>";
    // An event without a controller name shows the controller's id. Names and ids come from the
    // database and are escaped, while the cells of passage_cells hold only fixed texts and
    // numbers.
    page += "<td>" + html_escape(e.name.empty() ? e.dvs : e.name) + "</td>";
    page += "<td>" + cells.event + "</td>";
    page += "<td>" + cells.reader + "</td></tr>";
  }
  page += "</table>";
  page += kNewQuery;
  page += employee_page_bottom();
  return page;
}

EmployeePage::EmployeePage(EmployeePageDeps deps) : deps_(std::move(deps)) {
  // A caller may supply its own pause; without one the call in failed_login would hit an empty
  // function.
  if (!deps_.pause) deps_.pause = pause_unless_stopped;
}

// Returns the id of the first matching account, or nothing. The login is compared without regard
// to case. Only the stored digest needs upper(), since password_digest already returns upper-case
// hex.
std::optional<int64_t> EmployeePage::employee_id(Attachment& db, const std::string& usr, const std::string& pss) {
  Transaction tr(db);
  // Plain equality: a login is never a pattern.
  Statement q(tr, "SELECT id FROM fb_usr WHERE upper(web_login)=upper(:lg) AND upper(web_pass)=:ps");
  q.set("lg", usr).set("ps", password_digest(pss));
  q.execute();
  std::optional<int64_t> id;
  // A null id counts as no match.
  if (q.fetch() && !q.is_null(0)) id = q.get_int64(0);
  tr.commit();
  return id;
}

std::vector<EmployeeEvent> EmployeePage::day_events(Attachment& db, int64_t usr, year_month_day day) {
  const local_days chosen{day};
  // Event times have whole seconds: from 00:00:00 to 23:59:59 of the day.
  const DbTimestamp after = chosen - days(1) + hours(23) + minutes(59) + seconds(59);
  const DbTimestamp before = chosen + days(1);
  Transaction tr(db);
  Statement q(tr,
              "SELECT a.dt,a.evn,a.evnh,a.ekey,a.dvs,c.name,c.vor FROM fb_evn a left join fb_dvs c on (a.dvs=c.id) "
              "WHERE a.dt>:dtt AND a.dt<:dtt2 AND a.usr=:usr");
  q.set("dtt", after).set("dtt2", before).set("usr", usr);
  q.execute();
  std::vector<EmployeeEvent> events;
  while (q.fetch()) {
    // The numbers follow the order of the SELECT list. Column 3, ekey, is not read, hence the step
    // from 2 to 4; a change to the list shifts them.
    events.push_back({.dt = q.get_timestamp(0),
                      .evn = q.get_int32(1),
                      .evnh = q.get_int32(2),
                      .dvs = q.get_text(4),
                      .name = q.get_text(5),
                      .vor = q.get_int32(6)});
  }
  tr.commit();
  return events;
}

// Wrong credentials and an impossible day both end here, with the same wait and the same page.
void EmployeePage::failed_login(HttpResponder& out, unsigned version) const {
  // A stop ends the request without a page.
  if (!deps_.pause(deps_.failed_login_wait, out.stop_token())) return out.close();
  send_page(out, version, employee_login_page());
}

void EmployeePage::IdHTTPServer1CommandGet(const HttpRequest& request, HttpResponder& out) {
  const unsigned version = request.version();
  if (request.method() != http::verb::post) return send_page(out, version, employee_login_page());
  const EmployeeQuery q = employee_query(parse_web_request(request).params);
  // Day, month and year, in this order.
  std::vector<std::string_view> date;
  if (!q.seldate.empty()) date = split_at(q.seldate, '-');
  // Pads missing parts with empty views, which the next check turns into the login page, and cuts
  // anything past the third. The views point into q.seldate, so q must outlive them.
  date.resize(3);
  if (q.usr.empty() || q.pss.empty() || date[0].empty() || date[1].empty() || date[2].empty()) {
    return send_page(out, version, employee_login_page());
  }
  // Malformed date text throws out of this handler here, before a database connection is taken.
  const std::optional<year_month_day> chosen = employee_day(date[0], date[1], date[2]);
  if (!chosen) return failed_login(out, version);

  std::optional<int64_t> id;
  std::vector<EmployeeEvent> events;
  {
    const MainDbLease db(deps_.db);
    // Without a connection the request is closed with no page at all.
    if (!db.get()) return out.close();
    id = employee_id(*db.get(), q.usr, q.pss);
    if (id) events = day_events(*db.get(), *id, *chosen);
  }
  // The connection is gone before the wait.
  if (!id) return failed_login(out, version);
  send_page(out, version, employee_day_page(events));
}

std::unique_ptr<HttpServiceServer> make_employee_page_server(EmployeePageDeps deps, HttpServiceServer::PortSource port,
                                                             HttpServer::Log MainLog, std::string address) {
  // The handler holds the page through a shared pointer, so the page lives as long as the server
  // keeps the handler.
  auto page = std::make_shared<EmployeePage>(std::move(deps));
  return std::make_unique<HttpServiceServer>(
      std::move(address), std::move(port), kEmployeePageLimits,
      [page](const HttpRequest& request, const std::string&, HttpResponder& out) {
        page->IdHTTPServer1CommandGet(request, out);
      },
      std::move(MainLog));
}

}  // namespace orvalis
