#pragma once
// The employee page: an employee logs in with the web login and password of
// his or her FB_USR row and sees his or her own passages of one chosen day
// (date and time, controller, event, reader), nothing else.
//
// Every request is judged anew, no session is kept:
// - anything but a POST carrying usr, pss and seldate (dd-mm-yyyy) gets the
//   login page at once;
// - a seldate that is no date at all fails the request (status 500); a day
//   beyond the end of its month counts as a failed login;
// - no database connection: the request ends without a page;
// - a failed login waits 10 s, then gets the login page again without a
//   word; a stop of the server cuts the wait short and ends the request
//   without a page;
// - otherwise the day's events of that employee, in the order the database
//   gives them.
// Texts from the database (controller names and ids) are HTML-escaped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_service_server.h"
#include "api/json_api.h"
#include "core/fb.h"

namespace orvalis {

// Employees' browsers, a few at a time; a failed login holds its connection
// for the 10 s wait.
inline constexpr HttpLimits kEmployeePageLimits{
    .head_timeout = std::chrono::seconds(10),
    .request_timeout = std::chrono::seconds(30),
    // A day's events of one person: some KB.
    .write_timeout = std::chrono::seconds(30),
    // A browser's head, with whatever cookies other pages of the host set.
    .header_limit = 16 * 1024,
    // The form has three short fields.
    .body_limit = 8 * 1024,
    .max_connections = 128,
    // An office behind one address.
    .max_connections_per_address = 32,
};

inline constexpr std::chrono::milliseconds kEmployeeFailedLoginWait{10000};

// The three fields of a query, from the request's parameters ("name=value",
// query fields, then form fields): a parameter ending in "=" is skipped, the
// value of another is what follows its name up to a further "=", and a later
// one replaces an earlier one of the same name.
struct EmployeeQuery {
  std::string usr;
  std::string pss;
  std::string seldate;
};
EmployeeQuery employee_query(const std::vector<std::string>& params);

// The day that day, month and year (decimal texts) name. Nothing for a day
// beyond the end of that month (29 in February of a year that is not a leap
// year, 31 in April); throws std::invalid_argument when the parts form no
// date in another way (not numbers, month outside 1..12, day 0, year outside
// 1..9999).
std::optional<std::chrono::year_month_day> employee_day(std::string_view day, std::string_view month,
                                                        std::string_view year);

// One row of the day's events: FB_EVN joined with the controller's FB_DVS
// row (`name` empty and `vor` 0 when it has none).
struct EmployeeEvent {
  DbTimestamp dt{};
  int32_t evn = 0;
  int32_t evnh = 0;
  std::string dvs{};
  std::string name{};
  int32_t vor = 0;
};

// The event and reader cells of an event, by its codes and the door
// orientation of its controller.
struct PassageCells {
  std::string event;
  std::string reader;
};
PassageCells passage_cells(int32_t evnh, int32_t evn, int32_t vor);

// The result page of `events`: the page's opening, the table and its
// closing.
std::string employee_day_page(const std::vector<EmployeeEvent>& events);
// The whole login page.
std::string employee_login_page();
// The opening of a result page, up to the open cell that holds the table,
// and its closing.
std::string employee_page_top();
std::string employee_page_bottom();

struct EmployeePageDeps {
  // Private connections to the main database.
  MainDb db;
  // The wait after a failed login; false when `stop` ended it early.
  // Empty: pause_unless_stopped.
  std::function<bool(std::chrono::milliseconds, const std::stop_token& stop)> pause{};
  std::chrono::milliseconds failed_login_wait = kEmployeeFailedLoginWait;
};

class EmployeePage {
 public:
  explicit EmployeePage(EmployeePageDeps deps);

  // Answers one request; the server's stop cuts a failed login's wait short.
  void IdHTTPServer1CommandGet(const HttpRequest& request, HttpResponder& out);

 private:
  // The employee's id, or nothing when no FB_USR row has that login and
  // password.
  static std::optional<int64_t> employee_id(Attachment& db, const std::string& usr, const std::string& pss);
  static std::vector<EmployeeEvent> day_events(Attachment& db, int64_t usr, std::chrono::year_month_day day);
  void failed_login(HttpResponder& out, unsigned version) const;

  EmployeePageDeps deps_;
};

// The page on an HTTP server of the service, listening at each activation on
// the port `port` gives then; failures of the server itself go to `MainLog`.
std::unique_ptr<HttpServiceServer> make_employee_page_server(EmployeePageDeps deps, HttpServiceServer::PortSource port,
                                                             HttpServer::Log MainLog, std::string address = "0.0.0.0");

}  // namespace orvalis
