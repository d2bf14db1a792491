// The administration pages in a real browser (headless Chromium): after the
// login every page loads with no script error, the auto-refresh box works,
// and a script hidden in a name shows as text. A screenshot of each page is
// kept under the build folder (web-screenshots/).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/digest.h"
#include "api/web_admin.h"
#include "api/web_pages.h"
#include "chromium.h"
#include "fb_test_db.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::kChromium;
using testing::run_chromium;

constexpr char kInjected[] = "<script>window.pwned=1</script>";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class WebBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::chromium_installed()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    Attachment db = db_.connect();
    db.autocommit("CREATE TABLE FB_UZP (U_LOGIN VARCHAR(50), U_PASS VARCHAR(50), U_TYPE SMALLINT)");
    db.autocommit("INSERT INTO FB_UZP (U_LOGIN, U_PASS, U_TYPE) VALUES ('admin', :p, 1)",
                  {{"p", password_digest("secret")}});
    // Our top.html, with a recorder of script errors before it and, after
    // it, a check of the auto-refresh box once the page has loaded.
    const std::string top = read_file(std::filesystem::path(ORV_SCRIPTS_DIR) / ".." / "server" / "resources" / "web" /
                                      "top.html");
    ASSERT_FALSE(top.empty());
    std::filesystem::create_directory(dir_.path() / "webinc");
    std::ofstream(dir_.path() / "webinc" / "top.html")
        << "<script>window.errs=[];window.addEventListener('error',function(e){window.errs.push(String(e.message));});"
           "</script>"
        << top
        << "<script>window.addEventListener('load',function(){var r=[];var cb=document.getElementById('reloadCB');"
           "if(cb){cb.click();r.push('on='+(autoRefreshTimer!==null)+sessionStorage.getItem('autoRefresh'));"
           "cb.click();r.push('off='+(autoRefreshTimer===null)+sessionStorage.getItem('autoRefresh'));}"
           "document.documentElement.setAttribute('data-test','errors='+window.errs.length+'['+window.errs.join('|')+"
           "'] pwned='+(window.pwned||0)+' '+r.join(' '));});</script>";
    std::ofstream(dir_.path() / "system.log") << "line\n";

    WebAdminDeps deps{.program_folder = dir_.path(),
                      .logs = logs_,
                      .db = {.open = [this] { return std::make_unique<Attachment>(db_.connect()); },
                             .release = [](std::unique_ptr<Attachment> a) { a.reset(); }}};
    server_ = std::make_unique<WebAdminServer>(std::move(deps), "127.0.0.1", 0);
    const auto now = std::chrono::system_clock::now();
    add_monitoring_pages(
        server_->admin(),
        {.info = [now] { return InfoValues{.programVersion = "1.0 x64", .currentTime = now, .startTime = now}; },
         .devices = [] { return std::vector<std::pair<std::string, TDvs>>{}; },
         .sessions =
             [now] {
               return std::vector<user>{{.login = kInjected, .ip = "10.0.0.9", .accesstype = 1, .leven = now,
                                         .etime = now, .clientversion = kInjected}};
             },
         .ws = [now] { return WsServerState{.running = true, .port = 7712, .clients = {{.Index = 1, .Ip = "10.0.0.2", .ConTime = now, .login = kInjected}}}; },
         .UpdTPSection = [] { return 3; },
         .upload_slots =
             [now] {
               return std::vector<UploadSlotRow>{{.slot = 0, .dvs = kInjected, .starttime = now, .waserror = kInjected}};
             },
         .program_folder = dir_.path()});
    server_->activate();
    shots_ = std::filesystem::current_path() / "web-screenshots";
    std::filesystem::create_directories(shots_);
  }

  std::string url(const std::string& path) const {
    return "http://admin:secret@127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::vector<std::string> base() const {
    return {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile_.path().string()};
  }

  testing::TestDb db_;
  TempDir dir_;
  TempDir profile_;
  Logs logs_{dir_.path(), false, false};
  std::unique_ptr<WebAdminServer> server_;
  std::filesystem::path shots_;
};

TEST_F(WebBrowserTest, EveryPageRunsItsScriptsAndShowsInjectedTextAsText) {
  struct Page {
    const char* path;
    const char* shot;
    bool refresh_box;
  };
  for (const Page& p : {Page{"/", "info", true}, Page{"/usrs", "usrs", true}, Page{"/debug", "debug", false},
                        Page{"/threads", "threads", false}, Page{"/logs", "logs", false}}) {
    std::vector<std::string> args = base();
    args.push_back("--dump-dom");
    args.push_back(url(p.path));
    const std::string dom = testing::run_chromium(args);
    ASSERT_THAT(dom, HasSubstr("<div id=\"menu\">")) << p.path << "\n" << dom;
    const std::string marks = std::string("data-test=\"errors=0[] pwned=0") +
                              (p.refresh_box ? " on=true1 off=true0\"" : " \"");
    EXPECT_THAT(dom, HasSubstr(marks)) << p.path << "\n" << dom;
    EXPECT_THAT(dom, Not(HasSubstr(kInjected))) << p.path;

    args = base();
    args.push_back("--window-size=1280,900");
    args.push_back("--screenshot=" + (shots_ / (std::string(p.shot) + ".png")).string());
    args.push_back(url(p.path));
    testing::run_chromium(args);
    EXPECT_TRUE(std::filesystem::exists(shots_ / (std::string(p.shot) + ".png"))) << p.path;
  }
  // The injected names are on the pages, as text.
  std::vector<std::string> args = base();
  args.push_back("--dump-dom");
  args.push_back(url("/usrs"));
  EXPECT_THAT(testing::run_chromium(args), HasSubstr("&lt;script&gt;window.pwned=1&lt;/script&gt;"));
}

}  // namespace
}  // namespace orvalis
