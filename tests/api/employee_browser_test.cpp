// The employee page in a real browser (headless Chromium, driven as a user
// drives it): the date box shows today, the calendar opens on a click with
// its month names and Monday-first weeks, the arrows and the "today" line
// work, a picked day fills the box, and the submitted form shows the table
// of that day. A screenshot of the calendar and of the result is kept under
// the build folder (web-screenshots/).
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "api/base64.h"
#include "api/digest.h"
#include "api/employee_page.h"
#include "headless_chromium.h"
#include "installation_db.h"

namespace orvalis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Today as the page writes it, dd-mm-yyyy.
std::string today_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d-%m-%Y", &local);
  return buf;
}

class EmployeeBrowserTest : public testing::WithInstallation<> {
 protected:
  void SetUp() override {
    if (access(testing::kChromium, X_OK) != 0) {
      GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    }
    Attachment db = installation_->main();
    db.autocommit("DELETE FROM fb_evn");
    db.autocommit("DELETE FROM fb_usr");
    db.autocommit("DELETE FROM fb_dvs");
    db.autocommit("INSERT INTO fb_usr (id, fname, web_login, web_pass) VALUES (5, 'x', 'kuznetsova', :p)",
                  {{"p", password_digest("пароль")}});
    testing::register_dvs(db, "00AA3D000102");
    db.autocommit("UPDATE fb_dvs SET name='<img src=x onerror=window.pwned=1>', vor=2 WHERE id='00AA3D000102'");
    db.autocommit(
        "INSERT INTO fb_evn (dt, dvs, evn, evnh, usr, idh) VALUES ('2024-02-29 07:58:12', '00AA3D000102', 2, 0, 5, 1)");
    db.autocommit(
        "INSERT INTO fb_evn (dt, dvs, evn, evnh, usr, idh) VALUES ('2024-02-28 07:58:12', '00AA3D000102', 2, 0, 5, 2)");
    server_ = make_employee_page_server(
        {.db = {.open = [] { return std::make_unique<Attachment>(installation_->main()); },
                .release = [](std::unique_ptr<Attachment> a) { a.reset(); }}},
        [] { return uint16_t{0}; }, [](std::string_view line) { ADD_FAILURE() << line; }, "127.0.0.1");
    server_->activate();
    shots_ = std::filesystem::current_path() / "web-screenshots";
    std::filesystem::create_directories(shots_);
  }

  void keep_screenshot(testing::HeadlessChromium& browser, const std::string& name) {
    std::ofstream(shots_ / name, std::ios::binary) << base64decode(browser.screenshot_base64());
    EXPECT_TRUE(std::filesystem::file_size(shots_ / name) > 0) << name;
  }

  std::unique_ptr<HttpServiceServer> server_;
  std::filesystem::path shots_;
};

TEST_F(EmployeeBrowserTest, AnEmployeePicksADayInTheCalendarAndReadsItsPassages) {
  testing::HeadlessChromium browser;
  browser.open("http://127.0.0.1:" + std::to_string(server_->port()) + "/");
  const std::string today = today_text();
  EXPECT_EQ(browser.eval("document.getElementById('seldate').value"), today);
  EXPECT_EQ(browser.eval("document.getElementById('seldate').readOnly"), true);

  // The calendar opens on the month of the day in the box.
  browser.eval("document.getElementById('seldate').click()");
  EXPECT_EQ(browser.eval("getComputedStyle(document.getElementById('calendar')).display"), "block");
  EXPECT_EQ(browser.eval("document.getElementById('calToday').textContent"), "Сегодня: " + today);

  // Back to February 2024 with the arrow: weeks begin on Monday, and the
  // 1st, a Thursday, is the fourth cell of its row.
  ASSERT_EQ(browser.eval("(function(){for(var i=0;i<1200&&document.getElementById('calTitle').textContent!=="
                         "'Февраль 2024';i++)document.getElementById('calPrev').click();"
                         "return document.getElementById('calTitle').textContent;})()"),
            "Февраль 2024");
  EXPECT_EQ(browser.eval("Array.from(document.querySelectorAll('#calendar tr')[0].cells).map(c=>c.textContent).join(' ')"),
            "Пн Вт Ср Чт Пт Сб Вс");
  EXPECT_EQ(browser.eval("Array.from(document.querySelectorAll('#calendar tr')[1].cells).map(c=>c.textContent).join(',')"),
            ",,,1,2,3,4");
  EXPECT_EQ(browser.eval("document.querySelectorAll('#calendar td.day').length"), 29);
  // Forward to September, whose name is the calendar's own.
  EXPECT_EQ(browser.eval("(function(){for(var i=0;i<7;i++)document.getElementById('calNext').click();"
                         "return document.getElementById('calTitle').textContent;})()"),
            "Сентрябрь 2024");
  // The "today" line picks today and closes the calendar.
  browser.eval("document.getElementById('seldate').value='01-09-2024'");
  browser.eval("document.getElementById('calToday').click()");
  EXPECT_EQ(browser.eval("document.getElementById('seldate').value"), today);
  EXPECT_EQ(browser.eval("getComputedStyle(document.getElementById('calendar')).display"), "none");

  // Pick 29 February 2024.
  browser.eval("document.getElementById('seldate').click()");
  browser.eval("(function(){for(var i=0;i<1200&&document.getElementById('calTitle').textContent!=='Февраль 2024';"
               "i++)document.getElementById('calPrev').click();})()");
  keep_screenshot(browser, "employee-calendar.png");
  browser.eval("document.querySelector('#calendar td[data-day=\"29-02-2024\"]').click()");
  EXPECT_EQ(browser.eval("document.getElementById('seldate').value"), "29-02-2024");
  EXPECT_EQ(browser.eval("getComputedStyle(document.getElementById('calendar')).display"), "none");
  EXPECT_THAT(browser.script_errors(), IsEmpty());

  // Log in (the login in another letter case) and submit.
  browser.eval("document.getElementById('usr').value='Kuznetsova'");
  browser.eval("document.getElementById('pss').value='пароль'");
  browser.eval("document.getElementById('signIn').click()");
  ASSERT_TRUE(browser.wait_for("document.readyState==='complete' && document.querySelector('td.main')!==null"));
  const nlohmann::json rows = browser.eval(
      "Array.from(document.querySelectorAll('td.main table tr')).map(r=>Array.from(r.cells).map(c=>c.textContent))");
  EXPECT_EQ(rows, nlohmann::json::parse(R"([["Дата и время","Контроллер","Событие","Считыватель"],)"
                                        R"(["29.02.2024 7:58:12","<img src=x onerror=window.pwned=1>",)"
                                        R"("доступ разрешен","выход"]])"));
  EXPECT_EQ(browser.eval("window.pwned === undefined"), true);
  EXPECT_EQ(browser.eval("document.title"), "КЕЛ Контроль доступа");
  EXPECT_THAT(browser.script_errors(), IsEmpty());
  keep_screenshot(browser, "employee-day.png");

  // "новый запрос" leads back to the login page.
  browser.eval("document.querySelector('td.main a').click()");
  ASSERT_TRUE(browser.wait_for("document.readyState==='complete' && document.getElementById('seldate')!==null"));
  EXPECT_EQ(browser.eval("document.getElementById('seldate').value"), today);
}

}  // namespace
}  // namespace orvalis
