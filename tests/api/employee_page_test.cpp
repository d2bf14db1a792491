// The employee page on its HTTP server against an installation's database:
// which requests get the login page, a failed login's wait and what a stop
// does to it, dates that are no dates, and exactly the employee's events of
// the chosen day with the texts of their codes.
#include "api/employee_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "api/digest.h"
#include "installation_db.h"
#include "operator_client.h"
#include "raw_http.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Values go into the body as they stand, so a caller has to percent-encode whatever is special in
// a form: "iv%25" reaches the page as the login "iv%", and Cyrillic logins are passed as their
// encoded UTF-8 bytes.
std::string form(const std::string& usr, const std::string& pss, const std::string& seldate) {
  return "seldate=" + seldate + "&usr=" + usr + "&pss=" + pss + "&signIn=%D0%92%D1%8B%D0%BF%D0%BE%D0%BB%D0%BD%D0%B8%D1%82%D1%8C";
}

// The cells of each row of the result table but the header.
std::vector<std::vector<std::string>> table_rows(const std::string& page) {
  // The header's cells carry attributes, so "<tr><td>" cannot match there and the header stays out
  // of the result. The groups are lazy because the page may put rows next to each other without a
  // line break, and a greedy group would swallow the following rows.
  static const std::regex row("<tr><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td></tr>");
  std::vector<std::vector<std::string>> rows;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it) {
    // Group 0 is the whole match; the four cells are groups 1 to 4.
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
  }
  return rows;
}

// Built as local time without a time zone, so 0:00:00 is the start of the calendar day whatever
// zone the machine runs in.
DbTimestamp at(int y, unsigned m, unsigned d, int h, int min, int s) {
  return local_days{year{y} / month{m} / day{d}} + hours(h) + minutes(min) + seconds(s);
}

// Fixture with three employees and three controllers in the installation's database and the page's
// server on top. SetUp() does not start the server: a test calls start() itself, after adding its
// events or with its own dependencies. Unless a test supplies its own pause, the wait after a
// failed login is recorded instead of slept, so the tests can check its length without spending
// it.
class EmployeePageTest : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    Attachment db = installation_->main();
    // The tests compare complete lists of rows and insert fixed ids, so nothing the installation
    // already holds in these tables may remain.
    for (const char* table : {"fb_evn", "fb_usr", "fb_dvs"}) db.autocommit(std::string("DELETE FROM ") + table);
    struct Employee {
      int64_t id;
      const char* login;
      const char* password;
      bool lower;
    };
    // Stored digests come in either case; "iv%" is a login that looks like a
    // pattern.
    for (const Employee& e : {Employee{1, "Ivanov", "pass1", true}, Employee{2, "Петров", "пароль", false},
                              Employee{3, "iv%", "pass3", false}}) {
      // Only employee 1 gets a lower-case digest. All three log in successfully in the result
      // test, so a comparison that minded the digest's case would fail for at least one of them.
      db.autocommit("INSERT INTO fb_usr (id, fname, web_login, web_pass) VALUES (:id, 'x', :l, :p)",
                    {{"id", e.id}, {"l", std::string(e.login)}, {"p", testing::stored_digest(e.password, e.lower)}});
    }
    testing::register_dvs(db, "00AA3D000102");
    testing::register_dvs(db, "00AA3D000103");
    testing::register_dvs(db, "00AA3D000104");
    // Between them the controllers cover the orientations 1, 2 and 0 in vor, which choose the
    // reader's text, and three kinds of name: one with markup that has to be escaped, an empty one
    // for which the page shows the id, and a plain one.
    db.autocommit("UPDATE fb_dvs SET name='Вход <b>главный</b>', vor=1 WHERE id='00AA3D000102'");
    db.autocommit("UPDATE fb_dvs SET name='', vor=2 WHERE id='00AA3D000103'");
    db.autocommit("UPDATE fb_dvs SET name='Склад', vor=0 WHERE id='00AA3D000104'");
  }

  // Sets deps.db whatever the caller passed, but keeps a pause the caller supplied. It must run
  // before any request, since get() and post() read the port from the server made here.
  void start(EmployeePageDeps deps = {}) {
    deps.db = {.open = [this]() -> std::unique_ptr<Attachment> {
                 // Looked at on each open, so a test can take the database away after the server
                 // has started. The flag is atomic because the server may open the database on a
                 // thread other than the test's.
                 if (db_down_) return nullptr;
                 return std::make_unique<Attachment>(installation_->main());
               },
               .release = [](std::unique_ptr<Attachment> db) { db.reset(); }};
    if (!deps.pause) {
      // Returns at once and ignores the stop token. The result true stands for a wait that ran its
      // full length, after which the request goes on to the login page.
      deps.pause = [this](milliseconds wait, const std::stop_token&) {
        std::lock_guard lock(mutex_);
        pauses_.push_back(wait);
        return true;
      };
    }
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    server_ = make_employee_page_server(
        std::move(deps), [] { return uint16_t{0}; },
        [this](std::string_view line) {
          std::lock_guard lock(mutex_);
          server_log_.emplace_back(line);
        },
        "127.0.0.1");
    server_->activate();
    ASSERT_TRUE(server_->active());
  }

  // The codes are taken in the order evnh, evn, as in passage_cells(), while the SQL names evn
  // first. Both are plain ints, so swapping them would compile and quietly store another event.
  void add_event(DbTimestamp dt, const char* dvs, int evnh, int evn, int64_t usr) {
    Attachment db = installation_->main();
    db.autocommit("INSERT INTO fb_evn (dt, dvs, evn, evnh, usr, idh) VALUES (:dt, :dvs, :evn, :evnh, :usr, 1)",
                  {{"dt", dt}, {"dvs", std::string(dvs)}, {"evn", evn}, {"evnh", evnh}, {"usr", usr}});
  }

  testing::HttpReply get(const std::string& target) {
    return testing::parse_reply(testing::exchange(server_->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // Gives the reply unparsed, so that a test can tell a connection closed without a single byte,
  // which is "", from an answer with a status.
  std::string raw_post(const std::string& body) {
    return testing::exchange(server_->port(),
                             "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  testing::HttpReply post(const std::string& body) { return testing::parse_reply(raw_post(body)); }

  // A failure that the server logged and the test did not take out of server_log_ fails the test
  // here. The server is still up at this point, hence the lock.
  void TearDown() override {
    std::lock_guard lock(mutex_);
    EXPECT_THAT(server_log_, IsEmpty());
  }

  // Hands over the recorded waits and empties the record, so a call reports just the waits since
  // the previous one. Loops over several requests rely on this to count one wait per request.
  std::vector<milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    std::vector<milliseconds> out;
    out.swap(pauses_);
    return out;
  }

  std::atomic<bool> db_down_{false};
  std::mutex mutex_;
  std::vector<milliseconds> pauses_;
  // What the server logged of failed requests.
  std::vector<std::string> server_log_;
  // Declared last and therefore destroyed first, while the mutex, the flag and the vectors that
  // its callbacks use still exist.
  std::unique_ptr<HttpServiceServer> server_;
};

// Compares the whole body, so a page that hinted at the reason for a refusal would fail. The line
// breaks around the header texts make them match complete header lines.
void expect_login_page(const testing::HttpReply& r, const std::string& what) {
  EXPECT_EQ(r.status, 200) << what;
  EXPECT_THAT(r.head, HasSubstr("\r\nServer: Apache\r\n")) << what;
  EXPECT_THAT(r.head, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n")) << what;
  EXPECT_EQ(r.body, employee_login_page()) << what;
}

TEST_F(EmployeePageTest, AnythingButACompleteQueryGetsTheLoginPageAtOnce) {
  start();
  expect_login_page(get("/"), "GET /");
  // The fields are complete and correct but sit in the address of a GET, where they do not count
  // as a login.
  expect_login_page(get("/x?usr=Ivanov&pss=pass1&seldate=29-02-2024"), "GET with the fields");
  // A date with a part missing ("29-02") or empty ("29--2024") counts as an incomplete query and
  // gets the login page, whereas three filled parts that make no date end in an error, as a later
  // test shows.
  for (const std::string& body : {std::string(""), std::string("signIn=1"), form("Ivanov", "pass1", ""),
                                 form("", "pass1", "29-02-2024"), form("Ivanov", "", "29-02-2024"),
                                 form("Ivanov", "pass1", "29-02"), form("Ivanov", "pass1", "29--2024"),
                                 std::string("usr&pss&seldate")}) {
    expect_login_page(post(body), body);
  }
  // No login was tried, so there is nothing to wait for.
  EXPECT_THAT(pauses(), IsEmpty());
  // The page names itself and its fields.
  const std::string page = employee_login_page();
  for (const char* part : {"<title>КЕЛ Контроль доступа</title>", "name=\"seldate\"", "name=\"usr\"", "name=\"pss\"",
                           "name=\"signIn\" value=\"Выполнить\"", "Получить статистику на дату:", "Пользователь:",
                           "Пароль:", "'Сентрябрь'", "'Сегодня: '"}) {
    EXPECT_THAT(page, HasSubstr(part));
  }
}

// A date whose parts are in range but which the calendar lacks is treated like a wrong password:
// same wait, same page, although login and password are right.
TEST_F(EmployeePageTest, AFailedLoginWaitsThenGetsTheLoginPage) {
  start();
  const std::string cases[] = {
      form("Ivanov", "wrong", "29-02-2024"),
      form("Ivanov", "PASS1", "29-02-2024"),  // the password's case counts
      form("Nobody", "pass1", "29-02-2024"),
      form("iv%25", "pass1", "29-02-2024"),    // a pattern matches only itself
      form("Ivanov", "pass1", "31-04-2024"),  // April has 30 days
      form("Ivanov", "pass1", "29-02-2023"),  // not a leap year
  };
  for (const std::string& body : cases) {
    expect_login_page(post(body), body);
    // start() leaves failed_login_wait at its default, so this also pins the default at ten
    // seconds.
    EXPECT_THAT(pauses(), ElementsAre(milliseconds(10000))) << body;
  }
}

// The login is right in each case, so only the date can fail the request. These are parts that
// employee_day() answers with an exception, such as month 13 or "5x"; for 31-04 it returns an
// empty optional instead, and that leads to the wait above.
TEST_F(EmployeePageTest, ADateThatIsNoDateFailsTheRequest) {
  start();
  for (const char* seldate : {"aa-03-2024", "05-13-2024", "05-00-2024", "00-03-2024", "05-03-0", "5x-03-2024",
                              "05-03-2024x"}) {
    const testing::HttpReply r = post(form("Ivanov", "pass1", seldate));
    EXPECT_EQ(r.status, 500) << seldate;
    // Held to the end of this round only: the log callback takes the same mutex, so the next
    // request could not finish if the lock outlived the loop body.
    std::lock_guard lock(mutex_);
    ASSERT_EQ(server_log_.size(), 1u) << seldate;
    EXPECT_THAT(server_log_[0], HasSubstr("is not a valid")) << seldate;
    // Emptied so that the next round counts from zero and TearDown(), which expects no logged
    // lines, passes.
    server_log_.clear();
  }
  EXPECT_THAT(pauses(), IsEmpty());
}

TEST_F(EmployeePageTest, WithoutADatabaseTheRequestEndsWithoutAPage) {
  start();
  // Set after start(), so the server is up and the request gets as far as opening the database.
  // The query is complete, and the empty reply is thus neither the login page nor an error status.
  db_down_ = true;
  EXPECT_EQ(raw_post(form("Ivanov", "pass1", "29-02-2024")), "");
  EXPECT_THAT(pauses(), IsEmpty());
}

TEST_F(EmployeePageTest, AnOversizedRequestIsDroppedUnanswered) {
  start();
  // The login is right and the extra field only adds length, so it is the size of over 9000 bytes
  // that drops this request. The second request has a small body but a head of over 17000 bytes.
  EXPECT_EQ(raw_post(form("Ivanov", "pass1", "29-02-2024") + "&x=" + std::string(9000, 'x')), "");
  EXPECT_EQ(testing::exchange(server_->port(),
                              "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(17000, 'c') + "\r\n\r\n"),
            "");
  EXPECT_THAT(pauses(), IsEmpty());
}

TEST_F(EmployeePageTest, TheResultListsExactlyTheEmployeesEventsOfTheDay) {
  // The chosen day's first and last second, a controller without a name, one
  // no longer in FB_DVS, a name with markup, and the code pairs of the texts.
  add_event(at(2024, 2, 29, 0, 0, 0), "00AA3D000102", 0, 2, 1);
  // Orientation 2 turns the readers round: evn 5 is an entry here, while at the controller above,
  // with orientation 1, evn 2 is one. The controller has no name, so its id is shown.
  add_event(at(2024, 2, 29, 23, 59, 59), "00AA3D000103", 0, 5, 1);
  // Without a row in FB_DVS the id stands in for the name and the orientation counts as none, so
  // the reader is only numbered. With evnh 119 the evn is the number of passages left, here 3.
  add_event(at(2024, 2, 29, 12, 0, 0), "0000DEADBEEF", 119, 3, 1);
  add_event(at(2024, 2, 29, 12, 0, 1), "0000DEADBEEF", 1, 4, 1);
  add_event(at(2024, 2, 29, 13, 0, 0), "00AA3D000104", 111, 111, 1);
  add_event(at(2024, 2, 29, 14, 0, 0), "00AA3D000104", 7, 2, 1);
  // A pair of codes without a text still gives a row, with the last two cells empty.
  add_event(at(2024, 2, 29, 15, 0, 0), "00AA3D000102", 9, 9, 1);
  // Outside the day, or another employee's.
  add_event(at(2024, 2, 28, 23, 59, 59), "00AA3D000102", 0, 2, 1);
  // One second after the last event listed: midnight belongs to the day that it begins.
  add_event(at(2024, 3, 1, 0, 0, 0), "00AA3D000102", 0, 2, 1);
  // Must be missing from employee 1's list and is the single row of employee 2's further down.
  add_event(at(2024, 2, 29, 10, 0, 0), "00AA3D000102", 0, 2, 2);
  start();

  // The login in another letter case.
  const testing::HttpReply r = post(form("IVANOV", "pass1", "29-02-2024"));
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_THAT(r.head, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(pauses(), IsEmpty());
  // The hour has no leading zero, as in "0:00:00". The comparison below leaves the order of the
  // rows open but not their number.
  const std::vector<std::vector<std::string>> expected = {
      {"29.02.2024 0:00:00", "Вход &lt;b&gt;главный&lt;/b&gt;", "доступ разрешен", "вход"},
      {"29.02.2024 23:59:59", "00AA3D000103", "проход", "вход"},
      {"29.02.2024 12:00:00", "0000DEADBEEF", "осталось проходов: 3", "счит. 1"},
      {"29.02.2024 12:00:01", "0000DEADBEEF", "отказ в доступе (ключ)", "счит. 2"},
      {"29.02.2024 13:00:00", "Склад", "отказ в доступе (лимит мест)", ""},
      {"29.02.2024 14:00:00", "Склад", "отказ в доступе (повторный проход)", "счит. 1"},
      {"29.02.2024 15:00:00", "Вход &lt;b&gt;главный&lt;/b&gt;", "", ""},
  };
  EXPECT_THAT(table_rows(r.body), UnorderedElementsAreArray(expected)) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr("<b>главный")));

  // The page: the opening resource whole, the link, the header row, the
  // link again and the closing resource.
  const std::string top = employee_page_top();
  const std::string bottom = employee_page_bottom();
  EXPECT_TRUE(top.ends_with("<body bgcolor=\"#FFFFFF\">\n<table width=\"100%\" height=\"100%\" border=\"0\" "
                            "cellpadding=\"10\" cellspacing=\"0\">\n<tr><td class=\"main\" valign=\"top\">\n"));
  // Up to "<body>" the result page opens exactly like the login page, so a change to the head of
  // one has to be made in the other too.
  EXPECT_TRUE(top.starts_with(employee_login_page().substr(0, employee_login_page().find("<body>"))));
  EXPECT_EQ(bottom, "</td></tr>\n</table>\n</body>\n</html>\n");
  ASSERT_TRUE(r.body.starts_with(top));
  EXPECT_TRUE(r.body.ends_with("</table><p><a href=\"/\">новый запрос</a></p>" + bottom));
  EXPECT_THAT(r.body, HasSubstr(top + "<p><a href=\"/\">новый запрос</a></p><table border=\"1\" cellpadding=\"5\" "
                                      "cellspacing=\"0\"><tr><td align=\"center\" bgcolor=\"#F5F5F5\"><b>Дата и "
                                      "время</b></td><td align=\"center\" bgcolor=\"#F5F5F5\"><b>Контроллер</b></td>"
                                      "<td align=\"center\" bgcolor=\"#F5F5F5\"><b>Событие</b></td><td "
                                      "align=\"center\" bgcolor=\"#F5F5F5\"><b>Считыватель</b></td></tr>"));

  // A Cyrillic login in another case; a day without events has the header
  // row alone.
  const testing::HttpReply other = post(form("%D0%BF%D0%B5%D1%82%D1%80%D0%BE%D0%B2", "%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C", "29-02-2024"));
  EXPECT_THAT(table_rows(other.body),
              ElementsAre(std::vector<std::string>{"29.02.2024 10:00:00", "Вход &lt;b&gt;главный&lt;/b&gt;",
                                                   "доступ разрешен", "вход"}));
  // A day without events is a successful answer, not a failed query.
  const testing::HttpReply empty = post(form("Ivanov", "pass1", "01-03-2023"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_THAT(table_rows(empty.body), IsEmpty());
  EXPECT_THAT(empty.body, HasSubstr("<b>Считыватель</b></td></tr></table>"));
  // The literal login "iv%".
  EXPECT_EQ(post(form("iv%25", "pass3", "29-02-2024")).status, 200);
  // The login page also comes with status 200, so it is the absence of a wait that shows the three
  // logins since the last check succeeded, "iv%" among them.
  EXPECT_THAT(pauses(), IsEmpty());
}

TEST_F(EmployeePageTest, AStopDuringTheWaitEndsTheRequestWithoutAPage) {
  std::promise<void> waiting;
  // A wait far longer than any test: only the stop can end it.
  start({.db = {},
         .pause =
             [&waiting](milliseconds wait, const std::stop_token& stop) {
               // Signals before the wait begins, then runs the real pause, which the recording
               // stub replaces in the other tests. A promise can be set once only, which is enough
               // for the single request sent here.
               waiting.set_value();
               return pause_unless_stopped(wait, stop);
             },
         .failed_login_wait = hours(1)});
  // A client held open by hand, because the test has to act between sending the request and
  // reading its end.
  testing::RawClient client(server_->port());
  const std::string body = form("Ivanov", "wrong", "29-02-2024");
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  // The stop must find the request inside its wait; stopping sooner could end it before the login
  // was even checked. The limit of 30 seconds keeps a broken server from hanging the test.
  ASSERT_EQ(waiting.get_future().wait_for(seconds(30)), std::future_status::ready);
  server_->deactivate();
  EXPECT_EQ(client.read_all(), "");
}

TEST(EmployeePageTexts, EachCodePairHasItsEventAndReaderText) {
  struct Case {
    int evnh, evn;
    const char* event;
    const char* readers[3];  // for vor 1, 2 and 0
  };
  // The texts of reader 1 and reader 2 for orientations 1, 2 and none. The second orientation
  // swaps entry and exit, and without one the reader is only numbered.
  const char* r1[3] = {"вход", "выход", "счит. 1"};
  const char* r2[3] = {"выход", "вход", "счит. 2"};
  // An evn of 2 or 3 means reader 1, and 4 or 5 means reader 2. Refusals go with 2 and 4 alone, so
  // 1/3 and 1/5 have no text. With evnh 119 and 102 the evn is a count instead, and the evnh
  // itself tells the reader: 102/250 is reader 2 with 250 passages left.
  const Case cases[] = {
      {0, 2, "доступ разрешен", {r1[0], r1[1], r1[2]}},
      {0, 3, "проход", {r1[0], r1[1], r1[2]}},
      {1, 2, "отказ в доступе (ключ)", {r1[0], r1[1], r1[2]}},
      {2, 2, "неизвестный ключ", {r1[0], r1[1], r1[2]}},
      {5, 2, "отказ в доступе (график)", {r1[0], r1[1], r1[2]}},
      {6, 2, "отказ в доступе (режим)", {r1[0], r1[1], r1[2]}},
      {7, 2, "отказ в доступе (повторный проход)", {r1[0], r1[1], r1[2]}},
      {8, 2, "отказ в доступе (лимит проходов)", {r1[0], r1[1], r1[2]}},
      {119, 0, "осталось проходов: 0", {r1[0], r1[1], r1[2]}},
      {119, 3, "осталось проходов: 3", {r1[0], r1[1], r1[2]}},
      {0, 4, "доступ разрешен", {r2[0], r2[1], r2[2]}},
      {0, 5, "проход", {r2[0], r2[1], r2[2]}},
      {1, 4, "отказ в доступе (ключ)", {r2[0], r2[1], r2[2]}},
      {2, 4, "неизвестный ключ", {r2[0], r2[1], r2[2]}},
      {5, 4, "отказ в доступе (график)", {r2[0], r2[1], r2[2]}},
      {6, 4, "отказ в доступе (режим)", {r2[0], r2[1], r2[2]}},
      {7, 4, "отказ в доступе (повторный проход)", {r2[0], r2[1], r2[2]}},
      {8, 4, "отказ в доступе (лимит проходов)", {r2[0], r2[1], r2[2]}},
      {102, 250, "осталось проходов: 250", {r2[0], r2[1], r2[2]}},
      {111, 111, "отказ в доступе (лимит мест)", {"", "", ""}},
      // Every other pair: nothing.
      {1, 3, "", {"", "", ""}},
      {1, 5, "", {"", "", ""}},
      {3, 2, "", {"", "", ""}},
      {4, 4, "", {"", "", ""}},
      {0, 1, "", {"", "", ""}},
      {0, 6, "", {"", "", ""}},
      {111, 2, "", {"", "", ""}},
      {9, 2, "", {"", "", ""}},
  };
  for (const Case& c : cases) {
    for (int v = 0; v < 3; ++v) {
      // Turns the index into the orientation of that column: 0, 1, 2 become 1, 2, 0.
      const int32_t vor = v == 2 ? 0 : v + 1;
      const PassageCells cells = passage_cells(c.evnh, c.evn, vor);
      EXPECT_EQ(cells.event, c.event) << c.evnh << "/" << c.evn;
      EXPECT_EQ(cells.reader, c.readers[v]) << c.evnh << "/" << c.evn << " vor " << vor;
    }
  }
  // An orientation other than 1 and 2 counts as none.
  EXPECT_EQ(passage_cells(0, 2, 7).reader, "счит. 1");
}

TEST(EmployeePageTexts, QueryFieldsAndDays) {
  struct QueryCase {
    std::vector<std::string> params;
    EmployeeQuery q;
  };
  // The last value that is not empty wins, so "usr=z" replaces "usr=a" but "usr=" does not. A
  // value ends at a second "=", which makes "pss=b=c" give "b". Names are case-sensitive, and a
  // name without "=" leaves its field empty.
  const QueryCase queries[] = {
      {{"usr=a", "pss=b", "seldate=01-02-2024"}, {"a", "b", "01-02-2024"}},
      {{"usr=a", "usr=", "pss=b=c", "seldate"}, {"a", "b", ""}},  // "usr=" is skipped
      {{"usr=a", "usr=z", "USR=y", "signIn=x"}, {"z", "", ""}},
  };
  for (const QueryCase& c : queries) {
    const EmployeeQuery q = employee_query(c.params);
    EXPECT_EQ(q.usr, c.q.usr);
    EXPECT_EQ(q.pss, c.q.pss);
    EXPECT_EQ(q.seldate, c.q.seldate);
  }

  struct DayCase {
    const char *d, *m, *y;
    std::optional<year_month_day> day;
  };
  // An empty optional means that the month has no such day; 32 falls under this as well. The
  // century rule for leap years applies: 1900 has no 29 February, 2000 has one.
  const DayCase days[] = {
      {"29", "02", "2024", year{2024} / 2 / 29},
      {"5", "3", "2024", year{2024} / 3 / 5},
      {"31", "12", "9999", year{9999} / 12 / 31},
      {"30", "04", "2024", year{2024} / 4 / 30},
      {"31", "04", "2024", std::nullopt},
      {"29", "02", "2023", std::nullopt},
      {"29", "02", "1900", std::nullopt},
      {"29", "02", "2000", year{2000} / 2 / 29},
      {"32", "01", "2024", std::nullopt},
  };
  for (const DayCase& c : days) EXPECT_EQ(employee_day(c.d, c.m, c.y), c.day) << c.d << "-" << c.m << "-" << c.y;
  // Out of range are day 0, months 0 and 13 and years 0 and 10000. The parts must consist of
  // digits alone, so a sign or a blank on either side throws too.
  for (const auto& [d, m, y] : std::vector<std::array<const char*, 3>>{
           {"0", "1", "2024"}, {"1", "0", "2024"}, {"1", "13", "2024"}, {"1", "1", "0"}, {"1", "1", "10000"},
           {"x", "1", "2024"}, {"1", " 1", "2024"}, {"+1", "1", "2024"}, {"1", "1", "2024 "}}) {
    EXPECT_THROW(employee_day(d, m, y), std::invalid_argument) << d << "-" << m << "-" << y;
  }
}

}  // namespace
}  // namespace orvalis
