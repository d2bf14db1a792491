// The device pages behind the real administration server, logged in against
// the real database server, sending through a real controller link to a
// controller on loopback that answers over UDP: the version query, the
// actions, firmware uploads that reach the controller as the upload's
// blocks (over raw HTTP and through the form in headless Chromium), the one
// update at a time, and bodies that are too large or end short.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/digest.h"
#include "api/web_admin.h"
#include "api/web_devices.h"
#include "base64_encode.h"
#include "chromium.h"
#include "core/files.h"
#include "fb_test_db.h"
#include "fwm_fixture.h"
#include "link_fakes.h"
#include "link_parts.h"
#include "pending_dispatch.h"
#include "raw_http.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDvs[] = "000B3A000031";
constexpr char kLogin[] = "Cookie: authfd=1234567890123\r\nAuthorization: Basic ";
constexpr char kBoundary[] = "----WebKitFormBoundaryq1w2e3";

// The form's body as a browser sends it: the hidden id, the file, the button.
std::string upload_body(const std::string& file_name, const std::string& content) {
  const std::string b = kBoundary;
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"dvs\"\r\n\r\n" + kDvs + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"startupdate\"\r\n\r\nНачать обновление\r\n--" + b + "--\r\n";
}

class DevicePagesLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = db_.connect();
    db.autocommit("CREATE TABLE FB_UZP (U_LOGIN VARCHAR(50), U_PASS VARCHAR(50), U_TYPE SMALLINT)");
    db.autocommit("INSERT INTO FB_UZP (U_LOGIN, U_PASS, U_TYPE) VALUES ('admin', :p, 1)",
                  {{"p", password_digest("secret")}});
    fs::create_directory(dir_.path() / "webinc");
    fs::create_directory(webtemp_);
    std::ofstream(dir_.path() / "webinc" / "top.html") << "<html><head>";

    parts_.loop.start();
    reader_ = link_->make_udp_reader(0, "127.0.0.1");
    TDvs d;
    d.dname = "Вход <script>window.pwned=1</script>";
    d.ip_lb7 = controller_.udp().ip();
    d.port = controller_.udp().port();
    d.nmode = 1;
    d.modif = 4;
    d.status = 0;
    link_->cache().insert_or_assign(kDvs, d);
    reader_->activate();
    dispatch_.start();

    uploads_ = std::make_unique<FirmwareUploads>(FirmwareDeps{.firmware = dispatch_.pending.firmware,
                                                              .cache = link_->cache(),
                                                              .send = send_through_link(*link_),
                                                              .substitutions = subs_},
                                                 webtemp_);
    WebAdminDeps deps{.program_folder = dir_.path(),
                      .logs = parts_.logs,
                      .db = {.open = [this] { return std::make_unique<Attachment>(db_.connect()); },
                             .release = [](std::unique_ptr<Attachment> a) { a.reset(); }}};
    server_ = std::make_unique<WebAdminServer>(std::move(deps), "127.0.0.1", 0);
    add_device_pages(server_->admin(),
                     {.cache = link_->cache(),
                      .send = send_through_link(*link_),
                      .makeaction =
                          [this](std::string_view dvs, std::string_view com) {
                            std::lock_guard lock(mutex_);
                            commands_.push_back(std::string(dvs) + ":" + std::string(com));
                            return "ran " + std::string(com);
                          },
                      .MaxUpdateId = [] { return int64_t{0}; },
                      .firmware = dispatch_.pending.firmware,
                      .start_update = [this](std::string_view file, std::string_view device) {
                        return uploads_->start(file, device);
                      },
                      .webtemp = webtemp_});
    server_->activate();
    ASSERT_TRUE(server_->active());
  }
  void TearDown() override {
    controller_.stop();
    server_.reset();
    uploads_.reset();
    dispatch_.stop();
    if (reader_) reader_->deactivate();
    parts_.loop.stop();
  }

  // A request of a logged-in administrator: the request line and any
  // further header lines, then the body.
  testing::HttpReply call(const std::string& line, const std::string& head = "", const std::string& body = "") {
    testing::RawClient client(server_->port());
    client.send(line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kLogin + testing::b64("admin:secret") + "\r\n" + head +
                "\r\n" + body);
    return testing::parse_reply(client.read_all(60s));
  }
  testing::HttpReply upload(const std::string& body) {
    return call(std::string("POST /updatedvs?dvs=") + kDvs,
                "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                body);
  }
  std::string container() const {
    const testing::Bytes bytes = testing::build_container({.modules = testing::two_modules(testing::example_image())}, subs_);
    return std::string(bytes.begin(), bytes.end());
  }
  // Acknowledges every block and the finish.
  std::string accept(const std::string& payload) const { return controller_.reply(payload.substr(0, 2)); }
  size_t files_in_webtemp() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(webtemp_), fs::directory_iterator()));
  }

  testing::TestDb db_;
  TempDir dir_;
  const fs::path webtemp_ = dir_.path() / "webtemp";
  const FwmSubstitutions subs_ = testing::test_substitutions();
  testing::LinkParts parts_;
  std::unique_ptr<ControllerLink> link_ = parts_.make_link(1s);
  std::unique_ptr<UdpReader> reader_;
  testing::PendingDispatch dispatch_{parts_, *link_};
  testing::ScriptedController controller_{kDvs, "127.0.0.41"};
  std::unique_ptr<FirmwareUploads> uploads_;
  std::unique_ptr<WebAdminServer> server_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

// Our top.html between a recorder of script errors and alerts (kept for the
// tab) and `driver`, which plays the administrator on each page once it has
// loaded, then marks the page with what it saw.
std::string driven_top(const std::string& driver) {
  const std::string top =
      read_file_bytes(fs::path(ORV_SCRIPTS_DIR) / ".." / "server" / "resources" / "web" / "top.html").value_or("");
  EXPECT_FALSE(top.empty());
  return "<script>window.errs=[];window.addEventListener('error',function(e){errs.push(String(e.message));});"
         "window.alert=function(m){var a=JSON.parse(sessionStorage.getItem('alerts')||'[]');a.push(String(m));"
         "sessionStorage.setItem('alerts',JSON.stringify(a));};</script>" +
         top + "<script>window.addEventListener('load',function(){var step=sessionStorage.getItem('step')||'';" +
         driver +
         "document.documentElement.setAttribute('data-test','path='+location.pathname+' step='+"
         "sessionStorage.getItem('step')+' errors='+errs.length+'['+errs.join('|')+'] pwned='+(window.pwned||0)+"
         "' alerts='+(sessionStorage.getItem('alerts')||''));});</script>";
}

std::vector<std::string> chromium_base(const TempDir& profile) {
  return {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile.path().string()};
}

TEST_F(DevicePagesLinkTest, TheVersionAndTheActionsReachTheController) {
  controller_.start(reader_->local_port(), [this](const std::string& payload, size_t) -> std::string {
    // The version reply: major 1, minor 2, build 3, in a packet of 16 bytes.
    if (payload.starts_with("BB00")) return "BB00" + std::string(kDvs) + "12030000";
    return {};
  });
  const testing::HttpReply version = call(std::string("GET /getfwv?dvs=") + kDvs);
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "1.2.3 mod.4");
  EXPECT_EQ(call("GET /getfwv?dvs=12345").body, "Error");

  const testing::HttpReply beep = call(std::string("GET /dvsaction?dvs=") + kDvs + "&act=2");
  EXPECT_EQ(beep.body, "@");
  EXPECT_THAT(beep.head, HasSubstr("Content-Type: text/plain; charset=utf-8"));
  EXPECT_EQ(call(std::string("GET /dvsaction?dvs=") + kDvs + "&act=5").body, "send");
  EXPECT_EQ(call(std::string("GET /dvsaction?dvs=") + kDvs + "&act=3&com=%D1%8F%20x").body, "ran я x");
  ASSERT_TRUE(testing::wait_until([&] { return controller_.received().size() >= 3; }));
  const auto received = controller_.received();
  EXPECT_TRUE(received[0].starts_with("BB00")) << received[0];
  EXPECT_TRUE(received[1].starts_with("CC00") && received[1].size() == 8) << received[1];
  EXPECT_EQ(received[2], "DC000100");
}

TEST_F(DevicePagesLinkTest, AnUploadedFileReachesTheControllerAsTheUploadsBlocks) {
  controller_.start(reader_->local_port(), [this](const std::string& payload, size_t) { return accept(payload); });
  const testing::HttpReply r = upload(upload_body("C:\\firmware\\new.fwm", container()));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<progress id=\"progressbar\" value=\"0\" max=\"100\"></progress>"));
  ASSERT_TRUE(uploads_->wait(60s));
  EXPECT_EQ(controller_.received(), testing::example_payloads());
  EXPECT_EQ(call(std::string("GET /updateinfo?dvs=") + kDvs).body, "100");
  // The update has taken its file away; the client's name was never a file.
  EXPECT_EQ(files_in_webtemp(), 0u);
}

TEST_F(DevicePagesLinkTest, TwoUploadsTogetherStartOneUpdate) {
  // The controller holds back its first acknowledgement until both uploads
  // are answered, so the first update still runs when the second comes.
  std::promise<void> both_answered;
  std::shared_future<void> release = both_answered.get_future().share();
  controller_.start(reader_->local_port(), [this, release](const std::string& payload, size_t index) {
    if (index == 0) release.wait();
    return accept(payload);
  });
  const std::string body = upload_body("new.fwm", container());
  std::vector<std::future<testing::HttpReply>> replies;
  for (int i = 0; i < 2; ++i) replies.push_back(std::async(std::launch::async, [&] { return upload(body); }));
  std::vector<unsigned> statuses;
  for (auto& r : replies) statuses.push_back(r.get().status);
  both_answered.set_value();
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre(200u, 302u));
  ASSERT_TRUE(uploads_->wait(60s));
  EXPECT_EQ(controller_.received(), testing::example_payloads());
  // The refused upload's file went with its refusal.
  EXPECT_EQ(files_in_webtemp(), 0u);
}

TEST_F(DevicePagesLinkTest, BodiesOverTheCapOrShortOfTheirLengthAreSentBackToTheDevicePage) {
  const std::string type = "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n";
  const std::string target = std::string("POST /updatedvs?dvs=") + kDvs;
  // Over the cap: answered from the head alone.
  const testing::HttpReply big = call(target, type + "Content-Length: " + std::to_string(kFirmwareBodyLimit + 1) + "\r\n");
  EXPECT_EQ(big.status, 302);
  EXPECT_THAT(big.head, HasSubstr("Location: /dvs"));
  // ... and only to an administrator.
  {
    testing::RawClient client(server_->port());
    client.send(target + " HTTP/1.1\r\n" + type + "Content-Length: " + std::to_string(kFirmwareBodyLimit + 1) +
                "\r\n\r\n");
    EXPECT_EQ(testing::parse_reply(client.read_all()).status, 401);
  }
  // Short of its length, the client done sending.
  {
    const std::string body = upload_body("new.fwm", container());
    testing::RawClient client(server_->port());
    client.send(target + " HTTP/1.1\r\n" + kLogin + testing::b64("admin:secret") + "\r\n" + type +
                "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body);
    ::shutdown(client.fd(), SHUT_WR);
    const testing::HttpReply r = testing::parse_reply(client.read_all());
    EXPECT_EQ(r.status, 302);
    EXPECT_THAT(r.head, HasSubstr("Location: /dvs"));
  }
  // Any other page keeps the server's own bound: dropped unanswered.
  {
    testing::RawClient client(server_->port());
    client.send("POST /dvsaction HTTP/1.1\r\n" + std::string(kLogin) + testing::b64("admin:secret") +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(kWebAdminLimits.body_limit + 1) + "\r\n\r\n");
    EXPECT_EQ(client.read_all(), "");
  }
  EXPECT_FALSE(dispatch_.pending.firmware.snapshot().FirmwareRunning);
  EXPECT_EQ(dispatch_.pending.firmware.snapshot().FirmwareLastDvs, "");
  EXPECT_EQ(files_in_webtemp(), 0u);
}

// The administrator's way in the browser: on the device page the action
// "update firmware", on the upload page a file in the form, then the progress
// page until the update has ended, and back to the device page.
TEST_F(DevicePagesLinkTest, InTheBrowserAFileUploadedThroughTheFormReachesTheController) {
  if (access(testing::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  std::ofstream(dir_.path() / "webinc" / "top.html") << driven_top(
      "var sel=document.querySelector('select');var file=document.getElementsByName('firmware')[0];"
      "if(location.hash=='#drive'&&step==''&&sel){sessionStorage.setItem('step','chosen');sel.value='1';"
      "sel.dispatchEvent(new Event('change'));}"
      "else if(file&&step=='chosen'){sessionStorage.setItem('step','sent');var dt=new DataTransfer();"
      "dt.items.add(new File([Uint8Array.from(atob('" +
      testing::b64(container()) +
      "'),function(c){return c.charCodeAt(0);})],'new.fwm'));file.files=dt.files;"
      "document.getElementsByName('startupdate')[0].click();}");
  controller_.start(reader_->local_port(), [this](const std::string& payload, size_t) { return accept(payload); });
  TempDir profile;
  const std::string site = "http://admin:secret@127.0.0.1:" + std::to_string(server_->port());
  const std::vector<std::string> base = chromium_base(profile);
  // The pages as the administrator sees them, kept under the build folder.
  const fs::path shots = fs::current_path() / "web-screenshots";
  fs::create_directories(shots);
  for (const auto& [path, shot] : {std::pair<std::string, std::string>{"/dvs", "dvs.png"},
                                   {std::string("/updatedvs?dvs=") + kDvs, "updatedvs.png"}}) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--window-size=1280,900", "--screenshot=" + (shots / shot).string(), site + path});
    testing::run_chromium(args);
    EXPECT_TRUE(fs::exists(shots / shot)) << path;
  }
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--virtual-time-budget=600000", "--dump-dom", site + "/dvs#drive"});
  const std::string dom = testing::run_chromium(args);
  ASSERT_TRUE(uploads_->wait(60s));
  EXPECT_EQ(controller_.received(), testing::example_payloads());
  EXPECT_THAT(dom, HasSubstr("data-test=\"path=/dvs step=sent errors=0[] pwned=0 alerts=[&quot;Микропрограмма "
                             "обновлена!&quot;]\""))
      << dom;
  EXPECT_THAT(dom, HasSubstr("Вход &lt;script&gt;"));
}

// Each choice of the action menu reaches the controller as its action: the
// clock and status, the test signal, the console command asked for, the
// error field cleared (the page then shows it empty), the restart.
TEST_F(DevicePagesLinkTest, InTheBrowserEachActionChoiceDoesItsAction) {
  if (access(testing::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  link_->cache().update(kDvs, [](TDvs& d) {
    d.lasterror = "old fault";
    d.lasterrortime = std::chrono::system_clock::now();
  });
  // Every choice but clearing the error at once, then that one (its page
  // reloads) when their answers are in.
  std::ofstream(dir_.path() / "webinc" / "top.html") << driven_top(
      "var sel=document.querySelector('select');"
      "if(step==''&&sel){sessionStorage.setItem('step','chosen');window.prompt=function(){return 'showinfo';};"
      "var sent=[];var realFetch=window.fetch;window.fetch=function(u,o){var p=realFetch(u,o);sent.push(p);return p;};"
      "['2','3','6','4'].forEach(function(v){sel.value=v;sel.dispatchEvent(new Event('change'));});"
      "Promise.allSettled(sent).then(function(){sessionStorage.setItem('step','cleared');sel.value='5';"
      "sel.dispatchEvent(new Event('change'));});}");
  controller_.start(reader_->local_port(), [](const std::string&, size_t) { return std::string(); });
  TempDir profile;
  std::vector<std::string> args = chromium_base(profile);
  args.insert(args.end(), {"--virtual-time-budget=20000", "--dump-dom",
                           "http://admin:secret@127.0.0.1:" + std::to_string(server_->port()) + "/dvs"});
  const std::string dom = testing::run_chromium(args);
  // The answers with a text were shown, in the order they came.
  EXPECT_THAT(dom, HasSubstr("data-test=\"path=/dvs step=cleared errors=0[] pwned=0 alerts=[")) << dom;
  EXPECT_THAT(dom, HasSubstr("&quot;ran showinfo&quot;"));
  EXPECT_THAT(dom, HasSubstr("&quot;send&quot;"));
  EXPECT_THAT(dom, Not(HasSubstr("old fault")));
  ASSERT_TRUE(testing::wait_until([&] { return controller_.received().size() >= 3; }));
  std::vector<std::string> kinds;
  for (const std::string& p : controller_.received()) kinds.push_back(p.substr(0, 4) + ":" + std::to_string(p.size()));
  // Status with the clock (12 digits), the signal with its stamp, the restart.
  EXPECT_THAT(kinds, ::testing::UnorderedElementsAre("0E00:16", "CC00:8", "DC00:8"));
  std::lock_guard lock(mutex_);
  EXPECT_THAT(commands_, ::testing::ElementsAre(std::string(kDvs) + ":showinfo"));
  EXPECT_EQ(link_->cache().find(kDvs)->lasterror, "");
}

}  // namespace
}  // namespace orvalis
