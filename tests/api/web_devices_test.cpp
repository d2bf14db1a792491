// The device pages on their own: the multipart parser, the device table
// (sorting, marks, cells, escaping), the actions and what they send, the
// version query's poll on virtual time, the upload's checks and the
// progress answers.
#include "api/web_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/web_pages.h"
#include "controllers/protocol/commands.h"
#include "core/files.h"
#include "core/helpers.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Entries = std::vector<std::string>;

// A controller's state: a new entry changed as the case says.
TDvs dvs(const std::function<void(TDvs&)>& change) {
  // A case sets just the fields it is about. The rest keep the defaults of TDvs, so a changed
  // default can show up in many expected rows.
  TDvs d;
  change(d);
  return d;
}

// The length is given because the first byte is NUL: without it the string would end there and be
// empty. 2 bytes + CR LF + "--x" + CR LF + FF + two CR LF + "end" makes 17, and the count must
// follow any change to the literal.
const std::string kBinary = std::string("\x00\x01\r\n--x\r\n\xff\r\n\r\nend", 17);

// ---------------------------------------------------------------- multipart

TEST(MultipartParser, TakesOnePartByteForByte) {
  // The expected outcome of one call: the header entries as "name=value", the content, and the
  // returned rest of the request. When nothing can be parsed, the three are empty.
  struct Case {
    const char* name;
    std::string request;
    Entries header;
    std::string data;
    std::string rest;
  };
  // The odd spaces are deliberate: one before a colon, two after the other, one at the line's end.
  // The expected entries have none of them, so both the name and the value must be trimmed.
  const std::string part = "--b\r\nContent-Disposition : form-data; name=\"f\"\r\nContent-Type:  x/y \r\n\r\n";
  const std::vector<Case> cases = {
      {"CR LF, NUL and a near-delimiter inside the content", part + kBinary + "\r\n--b--\r\n",
       {"Content-Disposition=form-data; name=\"f\"", "Content-Type=x/y"}, kBinary, "--b--\r\n"},
      {"the rest starts with the next delimiter", "--b\r\nA: 1\r\n\r\none\r\n--b\r\nB: 2\r\n\r\ntwo\r\n--b--\r\n",
       {"A=1"}, "one", "--b\r\nB: 2\r\n\r\ntwo\r\n--b--\r\n"},
      {"a header line without colon stays", "--b\r\nplain\r\nA:1\r\n\r\nx\r\n--b--", {"plain", "A=1"}, "x", "--b--"},
      {"no blank line: all header", "--b\r\nA: 1\r\n--b--", {"A=1"}, "", "--b--"},
      {"a preamble before the delimiter", "x--b\r\nA: 1\r\n\r\none\r\n--b--\r\n", {}, "", ""},
      {"no closing delimiter", "--b\r\nA: 1\r\n\r\none\r\n--b\r\n", {}, "", ""},
      {"the closing delimiter first", "--b--\r\n", {}, "", ""},
      {"empty", "", {}, "", ""},
  };
  // The parser's steps can be followed in the second case. "--b" is consumed together with its
  // header and content, the CR LF before the next delimiter belongs to neither, and the returned
  // text starts at that delimiter, ready for another call.
  for (const Case& c : cases) {
    // Both outputs start with old text, so the failing cases also prove that a failed parse
    // empties them instead of leaving what an earlier part put there.
    Entries header{"old"};
    std::string data = "old";
    EXPECT_EQ(ReadMultipartRequest("--b", c.request, header, data), c.rest) << c.name;
    EXPECT_EQ(header, c.header) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
}

// The split at ";" takes no notice of quotes: filename="a;b.fwm" falls apart into filename with
// the value "a, quote included, and a nameless-value entry b.fwm". With true, quotes go only where
// the piece has them at both ends, as in "firmware". A piece without "=" gets an empty value.
TEST(MultipartParser, HeaderParametersKeepOrDropQuotes) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(header_parameters("multipart/form-data; boundary=\"q b\";x", false),
            (P{{"multipart/form-data", ""}, {"boundary", "\"q b\""}, {"x", ""}}));
  EXPECT_EQ(header_parameters("form-data; name=\"firmware\";  filename=\"a;b.fwm\"", true),
            (P{{"form-data", ""}, {"name", "firmware"}, {"filename", "\"a"}, {"b.fwm\"", ""}}));
}

// Both "/" and "\" end a folder, whatever the server's platform, because a browser may send a
// Windows path. What is left after the last of them must be a real name: "dir/" leaves nothing and
// "dir\.." leaves "..", so both give no value.
TEST(MultipartParser, FileNamesLoseTheirFolders) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"new.fwm", "new.fwm"},   {"a/b/new.fwm", "new.fwm"}, {"C:\\fw\\new.fwm", "new.fwm"},
      {"../../new.fwm", "new.fwm"}, {"", std::nullopt},     {".", std::nullopt},
      {"..", std::nullopt},     {"dir/", std::nullopt},     {"dir\\..", std::nullopt},
      {"a/.", std::nullopt},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(plain_file_name(name), plain) << name;
}

// A multipart body of these parts (each: header lines, content), as a
// browser writes it.
std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
  // The CR LF after the content belongs to the delimiter that follows, not to the file. The parser
  // has to take it off again, or the saved data would be two bytes longer than what was sent.
  std::string body;
  for (const auto& [head, content] : parts) body += "--" + boundary + "\r\n" + head + "\r\n\r\n" + content + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

// Passing false for typed leaves out the Content-Type line, for the case in which a part without
// one is not accepted as a firmware file.
std::string file_head(const std::string& name, const std::string& filename, bool typed = true) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"" +
         (typed ? "\r\nContent-Type: application/octet-stream" : "");
}

TEST(MultipartParser, FindsTheFirmwareFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;
    std::optional<std::string> file;  // the file name taken; none: no part
    std::string data = kBinary;
  };
  // An ordinary form field ahead of the file, which the search has to step over to reach the
  // firmware part.
  const std::pair<std::string, std::string> hidden{"Content-Disposition: form-data; name=\"dvs\"", "000B3A000031"};
  const std::vector<Case> cases = {
      {"beside other fields", {hidden, {file_head("firmware", "new.fwm"), kBinary}}, "new.fwm"},
      {"names with folders", {{file_head("firmware", "C:\\fw\\new.fwm"), kBinary}}, "new.fwm"},
      {"upper-case extension", {{file_head("firmware", "new.FWM"), kBinary}}, std::nullopt},
      {"another extension", {{file_head("firmware", "new.bin"), kBinary}}, std::nullopt},
      {"another field", {{file_head("other", "new.fwm"), kBinary}}, std::nullopt},
      {"no content type", {{file_head("firmware", "new.fwm", false), kBinary}}, std::nullopt},
      {"no content", {{file_head("firmware", "new.fwm"), ""}}, std::nullopt},
      {"the last fitting part", {{file_head("firmware", "a.fwm"), "one"}, {file_head("firmware", "b.fwm"), "two"}},
       "b.fwm", "two"},
  };
  for (const Case& c : cases) {
    const auto part = firmware_part("----Wb1", multipart("----Wb1", c.parts));
    // This has to be an ASSERT: the lines below dereference both optionals, which is valid only
    // once they are known to agree.
    ASSERT_EQ(part.has_value(), c.file.has_value()) << c.name;
    if (!part) continue;
    EXPECT_EQ(part->file_name, *c.file) << c.name;
    EXPECT_EQ(part->data, c.data) << c.name;
  }
}

// ---------------------------------------------------------------- the pages

constexpr char kDvs[] = "000B3A000031";
constexpr char kOld[] = "000B3C000032";  // the older family
// A fixed server start, 14 May 2024 13:00 UTC, with the present fixed at 13:07:09.042. Stamps and
// times on the pages therefore come out the same on each run, and the tests can compute them in
// advance.
const auto kStart = std::chrono::sys_days{std::chrono::year{2024} / 5 / 14} + 13h;
const auto kWall = kStart + 7min + 9s + 42ms;

// One packet handed to the send callback. The defaulted comparison lets a test compare the whole
// list at once, so an extra packet or a wrong order fails as well.
struct Sent {
  std::string id;
  std::string payload;
  bool operator==(const Sent&) const = default;
};

// Holds the state that the pages read and change, and stands in for the services around them. The
// callbacks write down what they were asked and give the answer a test has put in a member. Tests
// set members first, make a request through pages(), then look at the recorded calls and the
// cache.
class DevicePagesTest : public ::testing::Test {
 protected:
  // Builds the dependencies anew on each call, with callbacks that point back into the fixture.
  // They read members such as gprs_ or start_result_ when they are called, so a test may change
  // those at any time before the request.
  DevicePagesDeps deps() {
    return {
        .cache = cache_,
        .send =
            [this](std::string_view id, std::string_view payload) {
              // Pairs with the lock in sent(). The arguments are views, so they are copied into
              // strings here to outlive the call.
              std::lock_guard lock(mutex_);
              sent_.push_back({std::string(id), std::string(payload)});
              if (on_send_) on_send_(std::string(id), std::string(payload));
            },
        .makeaction = [this](std::string_view dvs, std::string_view com) {
          // Controller and command are joined with ":" so that a test can compare the recorded
          // calls as plain strings.
          actions_.push_back(std::string(dvs) + ":" + std::string(com));
          return action_answer_;
        },
        .MaxUpdateId = [] { return int64_t{100}; },
        .StartTime = kStart,
        .gprs_clients = [this] { return gprs_; },
        .bus_adapters = [this] { return bus_; },
        .firmware = firmware_,
        .start_update = [this](std::string_view file, std::string_view device) {
          // Recorded before the answer is given, so a start that is turned down as busy still
          // leaves an entry in started_.
          started_.push_back(std::string(file) + ":" + std::string(device));
          return start_result_;
        },
        .webtemp = dir_.path(),
        .clock = {.wall = [] { return kWall; }, .utc_offset = [](auto) { return std::chrono::seconds(0); }},
        .steady = [this] { return now_; },
        .pause = [this](std::chrono::milliseconds d, const std::stop_token&) {
          // Nothing sleeps: the wait just moves the clock that .steady reads, so a poll runs
          // through its time at once. The counter goes up before the callback runs, which means
          // on_pause_ sees 1 during the first pause.
          now_ += d;
          ++pauses_;
          if (on_pause_) on_pause_();
        },
        .upload_name = [] { return std::string("upload-1.fwm"); },
    };
  }
  // A new object for each request. Whatever has to last from one request to the next must
  // therefore live in the fixture, above all in cache_ and firmware_.
  DevicePages pages() { return DevicePages(deps()); }

  // Makes a GET request the way the pages expect it, with the raw query and its pieces split at
  // "&". "x=1&sortby=mac" gives "x=1" and "sortby=mac"; an empty query gives no pieces. Nothing is
  // percent-decoded, so tests write the characters as they are.
  static WebRequest get(const std::string& query) {
    WebRequest r;
    r.query = query;
    for (size_t from = 0; from < query.size();) {
      const size_t amp = query.find('&', from);
      r.params.push_back(query.substr(from, amp - from));
      // Needed before the step below: npos + 1 wraps to 0, and the loop would start again from the
      // front without end.
      if (amp == std::string::npos) break;
      from = amp + 1;
    }
    return r;
  }
  std::string body(const WebRequest& r) { return pages().dvs(r, "<header>").body; }
  // The device ids of the table rows, in page order.
  std::vector<std::string> order(const std::string& query) {
    // Table rows are found by "<tr><td>"; header rows use "<th>" and are passed over. The id
    // starts 8 characters on, after that tag pair, and is taken as 12 characters. Rows of the GPRS
    // and bus tables would match too, so this suits pages without those.
    std::vector<std::string> ids;
    const std::string page = body(get(query));
    for (size_t at = page.find("<tr><td>"); at != std::string::npos; at = page.find("<tr><td>", at + 1)) {
      ids.push_back(page.substr(at + 8, 12));
    }
    return ids;
  }
  void add(const std::string& id, TDvs d) { cache_.insert_or_assign(id, std::move(d)); }
  // Gives out a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Shared with the pages rather than copied by them: the tests see here what an action changed,
  // and a pending query sees what a test puts in meanwhile.
  DeviceCache cache_;
  FirmwareState firmware_;
  // The folder for uploads. The tests look into it to see which file was written, and under which
  // name.
  TempDir dir_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::function<void(const std::string&, const std::string&)> on_send_;
  std::vector<std::string> actions_;
  // What the console callback returns. Left empty, it makes the page answer "@".
  std::string action_answer_;
  std::vector<GprsRow> gprs_;
  std::vector<TComConnect> bus_;
  std::vector<std::string> started_;
  // What the start callback returns. A test sets it to busy to play an update that got in between
  // the page's own check and the start.
  FirmwareStart start_result_ = FirmwareStart::started;
  // Virtual time; it moves only when the pages ask for a pause.
  std::chrono::steady_clock::time_point now_{};
  int pauses_ = 0;
  std::function<void()> on_pause_;
};

TEST_F(DevicePagesTest, SortsByNameUnlessTheQueryAsksForMacOrIp) {
  add("000B3A0000A2", dvs([](TDvs& d) { d.dname = "beta"; d.ip_lb7 = "10.0.0.10"; }));
  add("000B3A0000A1", dvs([](TDvs& d) { d.dname = "Gamma"; d.ip_lb7 = "10.0.0.9"; }));
  add("000B3A0000A3", dvs([](TDvs& d) { d.dname = "Alpha"; d.ip_lb7 = "10.0.0.100"; }));
  add("000B3A0000a0", dvs([](TDvs& d) { d.dname = "_under"; d.ip_lb7 = "9.0.0.1"; }));
  // Latin letters ignore case ("_" stands after the capitals); the rest
  // goes by character code, so IP addresses sort as text.
  EXPECT_THAT(order(""), ElementsAre("000B3A0000A3", "000B3A0000A2", "000B3A0000A1", "000B3A0000a0"));
  EXPECT_THAT(order("sortby=ip"), ElementsAre("000B3A0000A2", "000B3A0000A3", "000B3A0000A1", "000B3A0000a0"));
  // The id ending in "a0" tells the two ways of comparing apart: by character code the small "a"
  // would put it last, while ignoring case puts it first.
  EXPECT_THAT(order("x=1&sortby=mac"), ElementsAre("000B3A0000a0", "000B3A0000A1", "000B3A0000A2", "000B3A0000A3"));
  // With the parameter given twice, the first one decides.
  EXPECT_THAT(order("sortby=mac&sortby=ip"), ElementsAre("000B3A0000a0", "000B3A0000A1", "000B3A0000A2", "000B3A0000A3"));
}

TEST_F(DevicePagesTest, EachCellShowsWhatTheControllerStateSays) {
  const std::string nbsp = "<td>&nbsp;</td>";
  // Made with the page's own helper, so this test checks when a time is shown, not how it is
  // written.
  const std::string time_of_day = "<td>" + html_time_of_day(kStart + 2s) + "</td>";
  struct Case {
    const char* name;
    std::string id;
    TDvs d;
    std::string cells;  // from the status cell to the error cell
  };
  // The cells run: status, time of the last packet, version, address, mark, error. A packet time
  // shows from 2 s after the start on: 1.9 s gives a blank, 2 s a time. Version digits are read as
  // hex, so "001A" is 1.10. The mark appears when last_upd_id 99 is behind the 100 of MaxUpdateId,
  // when the controller's event id 5 is ahead of the stored 4, or when rel is 1, but not with
  // status 3.
  const std::vector<Case> cases = {
      {"nothing since the start", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart + 1900ms; d.status = 0; }),
       "<td>контроль</td>" + nbsp + nbsp + nbsp + nbsp + nbsp},
      {"a packet 2 s after the start", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart + 2s; d.status = 1; }),
       "<td>открыт</td>" + time_of_day + nbsp + nbsp + nbsp + nbsp},
      {"version 0012", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.version_lb6 = "0012"; d.status = 2; }),
       "<td>закрыт</td>" + nbsp + "<td>1.2</td>" + nbsp + nbsp + nbsp},
      {"version 001A", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.version_lb6 = "001A"; d.status = 4; }),
       "<td>геркон разомкнут</td>" + nbsp + "<td>1.10</td>" + nbsp + nbsp + nbsp},
      {"IP mode", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.ip_lb7 = "10.0.0.5"; d.status = 5; d.nmode = 1; d.port = 7716; }),
       "<td>включен</td>" + nbsp + nbsp + "<td>10.0.0.5:7716</td>" + nbsp + nbsp},
      {"not IP mode", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.ip_lb7 = "10.0.0.5"; d.status = 9; d.nmode = 0; }),
       "<td>неизвестно</td>" + nbsp + nbsp + nbsp + nbsp + nbsp},
      {"updates due", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.status = 0; d.last_upd_id = 99; }),
       "<td>контроль</td>" + nbsp + nbsp + nbsp + "<td>*</td>" + nbsp},
      {"updates up to date", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.status = 0; d.last_upd_id = 100; }), 
       "<td>контроль</td>" + nbsp + nbsp + nbsp + nbsp + nbsp},
      {"events to fetch", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.status = 0; d.last_evn_id = 4; d.last_evn_id_dvs = 5; }),
       "<td>контроль</td>" + nbsp + nbsp + nbsp + "<td>*</td>" + nbsp},
      {"full upload asked", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.status = 0; d.rel = 1; }),
       "<td>контроль</td>" + nbsp + nbsp + nbsp + "<td>*</td>" + nbsp},
      {"full upload running", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.status = 0; d.rel = 2; }),
       "<td>контроль</td>" + nbsp + nbsp + nbsp + nbsp + nbsp},
      {"disconnected: never a mark", kDvs, dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.status = 3; d.last_upd_id = 1; d.rel = 1; }),
       "<td class=\"off\">отключен</td>" + nbsp + nbsp + nbsp + nbsp + nbsp},
      {"an error, escaped", kDvs,
       dvs([](TDvs& d) { d.lpack_lb3 = kStart; d.status = 0; d.lasterror = "<b>&"; d.lasterrortime = kStart; }),
       "<td>контроль</td>" + nbsp + nbsp + nbsp + nbsp + "<td class=\"off\">&lt;b&gt;&amp; " + html_time(kStart) +
           "</td>"},
  };
  for (const Case& c : cases) {
    // The cache is emptied first so that the page holds the row of this case alone.
    cache_.clear();
    add(c.id, c.d);
    // The pattern runs without a gap from the id to the select, so an additional, missing or
    // swapped cell breaks the match. The empty second cell is the name, which these entries do not
    // set.
    EXPECT_THAT(body(get("")), HasSubstr("<tr><td>" + c.id + "</td><td></td>" + c.cells + "<td><select"))
        << c.name;
  }
}

// The id's first digits decide: rows whose ids start with 00CA or 000BFC close with a blank cell
// where the others have the list of actions.
TEST_F(DevicePagesTest, BusAndVirtualControllersHaveNoActionSelect) {
  add(kDvs, dvs([](TDvs& d) { d.dname = "a"; }));
  add("00CA00000101", dvs([](TDvs& d) { d.dname = "b"; }));
  add("000BFC000001", dvs([](TDvs& d) { d.dname = "c"; }));
  const std::string page = body(get(""));
  EXPECT_THAT(page, HasSubstr("<td>" + std::string(kDvs) + "</td><td>a</td>"));
  EXPECT_THAT(page, HasSubstr(
                        "<td><select onchange=\"setaction(this,'000B3A000031')\"><option value=\"0\">выберите действие"
                        "</option><option value=\"1\">обновить микропрограмму</option><option value=\"2\">сменить "
                        "хозяина контроллера</option><option value=\"3\">тестовый сигнал</option><option value=\"5\">"
                        "очистить поле \"Ошибка\"</option><option value=\"6\">перезагрузить контроллер</option>"
                        "<option value=\"4\">выполнить...</option></select></td></tr>"));
  for (const char* id : {"00CA00000101", "000BFC000001"}) {
    const size_t row = page.find(std::string("<tr><td>") + id);
    // Stops here if the row is missing, since the search below needs a valid position to start
    // from.
    ASSERT_NE(row, std::string::npos);
    // The blank cell is 15 characters long and "</tr>" is 5, so stepping back 15 from the row's
    // end and taking 20 yields exactly the last cell with the end of the row.
    EXPECT_EQ(page.substr(page.find("</tr>", row) - 15, 20), "<td>&nbsp;</td></tr>") << id;
  }
  // First and last occurrence are the same place, so the page has a single select, the one matched
  // in full above.
  EXPECT_EQ(page.find("<select"), page.rfind("<select"));
}

TEST_F(DevicePagesTest, TextsFromTheDatabaseAndClientsAreEscaped) {
  // The id is 12 characters long like a real one but carries both kinds of quote and a "<". It is
  // escaped twice, first for the script string and then for the attribute, which is why its double
  // quote ends up as \&quot;. Setting nmode to 1 makes the address show, with 7715 as the port
  // left at its default.
  add("0'B3A<00003\"", dvs([](TDvs& d) { d.dname = "<script>x</script>"; d.ip_lb7 = "<i>"; d.nmode = 1; }));
  // The key is in no cache entry, so this connection is listed on the page and its texts can be
  // checked there.
  gprs_ = {{.key = "<k>", .clIP = "<ip>", .contime = kStart, .tag = 7}};
  const std::string page = body(get(""));
  EXPECT_THAT(page, Not(HasSubstr("<script>x")));
  EXPECT_THAT(page, HasSubstr("<td>&lt;script&gt;x&lt;/script&gt;</td>"));
  EXPECT_THAT(page, HasSubstr("<td>&lt;i&gt;:7715</td>"));
  // The id reaches the script as a string it cannot leave.
  EXPECT_THAT(page, HasSubstr("setaction(this,'0\\u0027B3A&lt;00003\\&quot;')"));
  EXPECT_THAT(page, HasSubstr("<tr><td>&lt;k&gt;</td><td>&lt;ip&gt;</td>"));
}

TEST_F(DevicePagesTest, ListsUnregisteredGprsConnectionsAndBusAdapters) {
  add(kDvs, TDvs{});
  // With no connections and no adapters, the two sections are left out altogether, headings
  // included.
  EXPECT_THAT(body(get("")), Not(HasSubstr("GSM")));
  EXPECT_THAT(body(get("")), Not(HasSubstr("CAN")));
  // The first key is in the cache and must not be listed. The other two are unknown to the cache
  // and appear in the order given, the one that does not look like an id as well.
  gprs_ = {{.key = kDvs, .clIP = "10.1.1.1", .contime = kStart, .tag = 1},
           {.key = "NEW", .clIP = "10.1.1.2", .contime = kStart, .tag = 12},
           {.key = "000B3D000077", .clIP = "10.1.1.3", .contime = kStart, .tag = 13}};
  // With hubmode set, the count cell shows devcount and the time of its update, here 4 and one
  // second after the start.
  TComConnect hub;
  hub.hubmode = 1;
  hub.comportnum = 3;
  hub.devcount = 4;
  hub.time = kStart;
  hub.updatetime = kStart + 1s;
  // Leaves hubmode at its default. The row then has the other device type and a plain 1 as the
  // count, with no time beside it.
  TComConnect single;
  single.comportnum = 7;
  single.time = kStart + 2s;
  bus_ = {hub, single};
  const std::string page = body(get(""));
  // One unbroken piece from the end of the device table to the end of the body, so the order of
  // the sections is checked, and so is that nothing stands between or after them.
  EXPECT_THAT(page, HasSubstr(
                        "</table>&nbsp;<a href=\"/json/devices\">список в формате JSON</a><p>&nbsp;</p>"
                        "<p><strong>Не добавленные GSM устройства</strong></p><table><tr><th>MAC адрес</th>"
                        "<th>GPRS IP</th><th>Время подключения</th><th>TAG</th></tr><tr><td>NEW</td><td>10.1.1.2</td>"
                        "<td>" + html_time(kStart) + "</td><td>12</td></tr><tr><td>000B3D000077</td><td>10.1.1.3</td>"
                        "<td>" + html_time(kStart) + "</td><td>13</td></tr></table>"
                        "<p><strong>Устройства CAN</strong></p><table><tr><th>Порт</th><th>Тип устройства</th>"
                        "<th>Кол-во контроллеров</th><th>Время подключения</th></tr><tr><td>COM3</td>"
                        "<td>Ому VOD2OVE</td><td>4 (" + html_time(kStart + 1s) + ")</td><td>" + html_time(kStart) +
                        "</td></tr><tr><td>COM7</td><td>Ому CAN</td><td>1</td><td>" + html_time(kStart + 2s) +
                        "</td></tr></table></body>"));
  EXPECT_THAT(page, Not(HasSubstr("10.1.1.1")));
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // page begins with the text.
  EXPECT_EQ(page.rfind("<body><header><h1>Устройства</h1>" + std::string(kAutoRefresh) + "<table><tr><th>", 0), 0u);
}

// The number in act selects the answer and the packet. A request with an unknown or missing
// number, or with an id that is too short, gets an empty framed page and sends nothing.
TEST_F(DevicePagesTest, ActionsAnswerAndSendAsTheirNumberSays) {
  // The value 2 in tdf must come back in the packet of action 1, which carries time_hex(2). The
  // controller that is not in the cache gets the same packet with 0 instead.
  add(kDvs, dvs([](TDvs& d) { d.lasterror = "fault"; d.lasterrortime = kStart; d.tdf = 2; }));
  // The clock of the fixture stands still, so the stamp computed here equals the one the page puts
  // into its packet later.
  const std::string stamp = packet_stamp(deps().clock);
  const LocalClock clock = deps().clock;
  struct Case {
    std::string query;
    std::string answer;  // empty: the empty frame
    std::vector<Sent> sent;
  };
  const std::vector<Case> cases = {
      {"dvs=" + std::string(kDvs) + "&act=1", "@", {{kDvs, "0E00" + time_hex(2, clock)}}},
      {"dvs=000B3A000099&act=1", "@", {{"000B3A000099", "0E00" + time_hex(0, clock)}}},
      {"dvs=" + std::string(kDvs) + "&act=2", "@", {{kDvs, "CC00" + stamp}}},
      {"dvs=" + std::string(kDvs) + "&act=5", "send", {{kDvs, "DC000100"}}},
      {"dvs=" + std::string(kOld) + "&act=5", "not supported", {}},
      {"dvs=000&act=2", "", {}},
      {"dvs=" + std::string(kDvs) + "&act=9", "", {}},
      {"dvs=" + std::string(kDvs), "", {}},
  };
  for (const Case& c : cases) {
    // Starts each case with an empty list; otherwise the packets of the cases before would be
    // compared too.
    sent_.clear();
    const WebAnswer a = pages().dvsaction(get(c.query));
    // Short answers are meant for a script and go out bare as plain text. The empty one is
    // different: it is framed, so the frame is all that the browser gets.
    if (c.answer.empty()) {
      EXPECT_TRUE(a.framed) << c.query;
      EXPECT_EQ(a.body, "") << c.query;
    } else {
      EXPECT_FALSE(a.framed) << c.query;
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.query;
      EXPECT_EQ(a.body, c.answer) << c.query;
    }
    EXPECT_EQ(sent(), c.sent) << c.query;
  }

  // The service console: its answer, or "@" for none.
  action_answer_ = "Выполнено";
  // The command itself contains "=". It has to arrive whole as "set8byte=1", so the parameter may
  // be split at its first "=" only.
  EXPECT_EQ(pages().dvsaction(get("dvs=" + std::string(kDvs) + "&act=3&com=set8byte=1")).body, "Выполнено");
  action_answer_.clear();
  EXPECT_EQ(pages().dvsaction(get("dvs=" + std::string(kDvs) + "&act=3&com=nothing")).body, "@");
  EXPECT_THAT(actions_, ElementsAre(std::string(kDvs) + ":set8byte=1", std::string(kDvs) + ":nothing"));

  // Clearing the error field; an uncached id changes nothing.
  EXPECT_EQ(pages().dvsaction(get("dvs=" + std::string(kDvs) + "&act=4")).body, "@");
  EXPECT_EQ(pages().dvsaction(get("dvs=000B3A000099&act=4")).body, "@");
  // Reads the entry after the request: both the text and its time have to be reset, because the
  // error cell shows the two together.
  const TDvs d = *cache_.find(kDvs);
  EXPECT_EQ(d.lasterror, "");
  EXPECT_EQ(d.lasterrortime, TDvs::Time{});
  // Clearing must not create an entry, or a request with a made-up id would add a controller to
  // the table.
  EXPECT_FALSE(cache_.contains("000B3A000099"));
}

TEST_F(DevicePagesTest, TheVersionQueryPollsForThreeSeconds) {
  // A version left from an earlier query. If the page did not drop it before polling, it would
  // answer "stale" without a single pause.
  add(kDvs, dvs([](TDvs& d) { d.fwv = "stale"; }));
  // A version that comes at the n-th look, or never (0).
  for (const int at : {1, 5, 30, 0}) {
    pauses_ = 0;
    sent_.clear();
    // Plays the controller's reply arriving during a pause. With at as 0 it does nothing, because
    // pauses_ is at least 1 when this runs. It holds references to the loop's variable and so must
    // be replaced before it could run after the loop.
    on_pause_ = [&] {
      if (pauses_ == at) cache_.update(kDvs, [](TDvs& d) { d.fwv = "1.2.3 mod.4"; });
    };
    const WebAnswer a = pages().getfwv(get("dvs=" + std::string(kDvs)));
    EXPECT_EQ(a.body, at ? "1.2.3 mod.4" : "Timeout") << at;
    // The answer ends the poll at once: a version that comes in pause 5 means 5 pauses. One that
    // comes in pause 30 is still taken, so the cache is looked at once more after the last wait.
    EXPECT_EQ(pauses_, at ? at : 30) << at;
    // However long the poll takes, the question is sent once.
    EXPECT_EQ(sent(), (std::vector<Sent>{{kDvs, "BB00" + packet_stamp(deps().clock)}})) << at;
    // Puts an old value back, so the next round has to get rid of one as well.
    cache_.update(kDvs, [](TDvs& d) { d.fwv = "stale"; });
  }
  // The old value is not taken for the answer; an uncached controller is
  // asked all the same.
  on_pause_ = {};
  pauses_ = 0;
  EXPECT_EQ(pages().getfwv(get("dvs=000B3A000099")).body, "Timeout");
  EXPECT_EQ(pauses_, 30);
  // Ten characters are not a full id, and the answer is an error instead of a wait.
  EXPECT_EQ(pages().getfwv(get("dvs=000B3A0000")).body, "Error");
}

TEST_F(DevicePagesTest, ProgressAnswersFollowTheFirmwareState) {
  const std::string other = "000B3A000099";
  // Each call makes new pages, so the answers can come only from firmware_.
  auto info = [&](const std::string& dvs) { return pages().updateinfo(get("dvs=" + dvs)).body; };
  EXPECT_EQ(info(kDvs), "stop");
  ASSERT_TRUE(firmware_.begin(kDvs));
  firmware_.set_progress(37);
  EXPECT_EQ(info(kDvs), "37");
  // Progress belongs to the controller being updated. For another id the answer is "stop", even
  // while the update runs.
  EXPECT_EQ(info(other), "stop");
  EXPECT_EQ(info("short"), "stop");
  firmware_.set_progress(100);
  // An empty text means that no error occurred. The 100 stays readable afterwards, so a page that
  // asks a little late still learns that the update is complete.
  firmware_.finish("");
  EXPECT_EQ(info(kDvs), "100");
  EXPECT_EQ(info(other), "stop");
  // A new turn can begin because finish() ended the last one. From here an error text takes the
  // place of the number 12.
  ASSERT_TRUE(firmware_.begin(kDvs));
  firmware_.set_progress(12);
  firmware_.finish("Контроллер вернул код ошибки - 2");
  EXPECT_EQ(info(kDvs), "ERROR: Контроллер вернул код ошибки - 2");
  // Begins after a failed run: the old error text must be gone, or the answer below would still
  // start with "ERROR".
  ASSERT_TRUE(firmware_.begin(kDvs));
  firmware_.finish("");
  EXPECT_EQ(info(kDvs), "stop");  // ended before 100 without a text
}

TEST_F(DevicePagesTest, TheUploadPageOffersTheFormToNewerFamiliesOnly) {
  add(kDvs, TDvs{});
  const WebAnswer page = pages().updatedvs(get("dvs=" + std::string(kDvs)), "<header>");
  EXPECT_TRUE(page.framed);
  EXPECT_THAT(page.body, HasSubstr("<body><header><h1>Обновление микропрограммы для контроллера 00:0B:3A:00:00:31</h1>"
                                   "<form method=\"post\" enctype=\"multipart/form-data\">"));
  EXPECT_THAT(page.body, HasSubstr("<input type=\"file\" name=\"firmware\" accept=\".fwm\">"));
  EXPECT_THAT(page.body, HasSubstr("<input type=\"submit\" name=\"startupdate\" value=\"Начать обновление\">"));
  EXPECT_THAT(page.body, HasSubstr("onclick=\"getfwv(this.form.dvs.value)\""));
  // An id of the older family gets the heading and nothing else. The header argument is empty
  // here, so the heading follows the body tag directly.
  EXPECT_EQ(pages().updatedvs(get("dvs=" + std::string(kOld)), "").body,
            "<body><h1>Обновление микропрограммы для контроллера 00:0B:3C:00:00:32</h1></body>");
  // A client's id is text on the page.
  EXPECT_THAT(pages().updatedvs(get("dvs=<b>\"x'yz</i>"), "").body,
              HasSubstr("value=\"&lt;b&gt;&quot;x&#39;yz&lt;/i&gt;\""));
  // The id made of markup above has twelve characters and gets a page. Here one has ten and the
  // other request has none, and both lead back to the device list.
  for (const std::string& q : {std::string("dvs=000B3A0000"), std::string("x=1")}) {
    const WebAnswer a = pages().updatedvs(get(q), "");
    EXPECT_EQ(a.status, 302u) << q;
    EXPECT_EQ(a.headers, (std::vector<std::pair<std::string, std::string>>{{"Location", "/dvs"}})) << q;
  }
}

// Follows an upload from the request to the started update. A refused one must leave no file
// behind, and the client's own file name must not turn up in the folder in any case.
TEST_F(DevicePagesTest, AnUploadIsCheckedSavedAndStarted) {
  add(kDvs, TDvs{});
  // The name carries a Windows path, so the good case also shows that neither the folders nor the
  // name reach the disk.
  const std::string good = multipart("----Wb1", {{file_head("firmware", "C:\\fw\\new.fwm"), kBinary}});
  // The defaults describe an upload that succeeds, apart from the body. A case names only what
  // differs, in the order of the members, as designated initializers require.
  struct Case {
    const char* name;
    std::string dvs = kDvs;
    std::string type = "multipart/form-data; boundary=----Wb1";
    std::string body;
    int64_t length = -1;  // the announced length; -1: the body's size, -2: none
    bool complete = true;
    bool running = false;
    FirmwareStart start = FirmwareStart::started;
    // What comes of it: the progress page, a redirect, or the upload page.
    enum { progress, redirect, form } result;
  };
  // With a quoted boundary the quotes stay part of it, so the delimiter looked for does not occur
  // in the body and no file is found. A length of one byte more than the body stands for a
  // transfer that was cut short. An uncached controller gets the form again, even with a good
  // file.
  const std::vector<Case> cases = {
      {.name = "a good upload", .body = good, .result = Case::progress},
      {.name = "a quoted boundary keeps its quotes", .type = "multipart/form-data; boundary=\"----Wb1\"",
       .body = good, .result = Case::redirect},
      {.name = "upper-case extension",
       .body = multipart("----Wb1", {{file_head("firmware", "new.FWM"), kBinary}}), .result = Case::redirect},
      {.name = "shorter than announced", .body = good, .length = static_cast<int64_t>(good.size()) + 1, .result = Case::redirect},
      {.name = "without a length", .body = good, .length = -2, .result = Case::redirect},
      {.name = "refused for its size", .body = "", .complete = false, .result = Case::redirect},
      {.name = "an update runs", .body = good, .running = true, .result = Case::redirect},
      {.name = "another took the turn", .body = good, .start = FirmwareStart::busy, .result = Case::redirect},
      {.name = "not cached", .dvs = "000B3A000099", .body = good, .result = Case::form},
      {.name = "not multipart", .type = "application/x-www-form-urlencoded", .body = "a=1", .result = Case::form},
  };
  for (const Case& c : cases) {
    started_.clear();
    std::error_code ec;
    // A file left by the case before would make a later check for its absence fail. The error code
    // keeps a failed removal from throwing.
    fs::remove(dir_.path() / "upload-1.fwm", ec);
    // Another controller takes the turn before the request, so the upload finds an update running.
    if (c.running) {
      ASSERT_TRUE(firmware_.begin("000B3A000077"));
    }
    start_result_ = c.start;
    WebRequest r = get("dvs=" + c.dvs);
    r.post = true;
    r.content_type = c.type;
    r.body = c.body;
    // For -2 the length stays unset, as in a request that did not announce one; for -1 it is the
    // true size.
    if (c.length != -2) r.content_length = c.length == -1 ? c.body.size() : static_cast<uint64_t>(c.length);
    r.body_complete = c.complete;
    const WebAnswer a = pages().updatedvs(r, "");
    // Gives the turn back, or the cases that follow would be refused as well.
    if (c.running) firmware_.finish("");
    switch (c.result) {
      case Case::progress:
        EXPECT_EQ(a.status, 200u) << c.name;
        EXPECT_THAT(a.body, HasSubstr("<body onLoad=\"update()\"><div class=\"progress-wrapper html5-progress-bar\">"
                                      "<div class=\"progress-bar-wrapper\"><progress id=\"progressbar\" value=\"0\" "
                                      "max=\"100\"></progress><span class=\"progress-value\">0%</span></div></div>"
                                      "</body>"))
            << c.name;
        // The page asks for the progress of the controller it was opened for, with the id encoded
        // for the address.
        EXPECT_THAT(a.head, HasSubstr("'/updateinfo?dvs=' + encodeURIComponent('000B3A000031')")) << c.name;
        // The update is started once, with the server's file name and the controller's id.
        EXPECT_THAT(started_, ElementsAre("upload-1.fwm:" + std::string(kDvs))) << c.name;
        // Byte for byte, under the server's name.
        EXPECT_EQ(read_file_bytes(dir_.path() / "upload-1.fwm"), kBinary) << c.name;
        break;
      case Case::redirect:
        EXPECT_EQ(a.status, 302u) << c.name;
        // Holds for the busy start too, where the file has been handed over by name already: when
        // the turn is lost, the upload is not left lying in the folder.
        EXPECT_FALSE(fs::exists(dir_.path() / "upload-1.fwm")) << c.name;
        break;
      case Case::form:
        EXPECT_THAT(a.body, HasSubstr("<h1>Обновление микропрограммы")) << c.name;
        // The upload page comes back without an update having been asked for.
        EXPECT_TRUE(started_.empty()) << c.name;
        break;
    }
    EXPECT_EQ(fs::exists(dir_.path() / "new.fwm"), false) << c.name;
  }
  // A write that fails ends in the redirect too.
  WebRequest r = get("dvs=" + std::string(kDvs));
  r.content_type = "multipart/form-data; boundary=----Wb1";
  r.body = good;
  r.content_length = good.size();
  // Uses its own dependencies instead of pages(), because just the upload folder has to differ.
  DevicePagesDeps d = deps();
  // The test does not create this folder, so there is no place for the file to go.
  d.webtemp = dir_.path() / "missing";
  started_.clear();
  EXPECT_EQ(DevicePages(std::move(d)).updatedvs(r, "").status, 302u);
  EXPECT_TRUE(started_.empty());
}

}  // namespace
}  // namespace orvalis
