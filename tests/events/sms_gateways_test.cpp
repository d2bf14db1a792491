/*
 * Sends notifications through http_sms_attempt to a fake HTTP gateway and compares in full the
 * request that arrives, the log lines, the way the attempt ends and the count of sent messages.
 * GatewayAttempt keeps the log folder, the counter and the context of an attempt, while hosts_for
 * points a single service at the fake. The constants pair raw values with their escaped forms:
 * tests pass in the first and expect the second on the wire. Host settings, request building and
 * the two encoders are also tested directly, without a gateway.
 */
#include "events/sms_gateways.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/logs.h"
#include "fake_http_gateway.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using testing::FakeHttpGateway;

// A login, a password and a text that break a query unless every value is
// escaped: "&", "+", "#", "?", blanks and Cyrillic.
const SmsAccount kAccount{.act = 0, .usr = "юзер&1", .pas = "p+ss w?rd#", .sdr = "Orv Alis", .smpp = ""};
constexpr std::string_view kText = "Проход: A&B + C #1?";
constexpr std::string_view kRecipient = "+7(916)123-45-67";

// Expected forms are written out by hand rather than computed with the encoder, so a fault in the
// encoder can't hide in both sides of a comparison. A blank must become %20 and a plus sign %2B.
constexpr std::string_view kLogin = "%D1%8E%D0%B7%D0%B5%D1%80%261";
// The same login in CP1251, one byte per Cyrillic letter, as service 2 expects it. The message of
// that service stays in UTF-8.
constexpr std::string_view kLoginCp1251 = "%FE%E7%E5%F0%261";
constexpr std::string_view kPassword = "p%2Bss%20w%3Frd%23";
constexpr std::string_view kSender = "Orv%20Alis";
constexpr std::string_view kTextEncoded = "%D0%9F%D1%80%D0%BE%D1%85%D0%BE%D0%B4%3A%20A%26B%20%2B%20C%20%231%3F";
constexpr std::string_view kNumber = "79161234567";

constexpr std::string_view kNow = "18.12.2026 2:30:00";
constexpr std::string_view kEventTime = "18.12.2026 2:29:55";
const std::string kRule(63, '_');

std::string gzip(std::string_view data) {
  // Zeroed allocator fields make zlib use its own allocation functions.
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound is asked for after the stream is set up, since it depends on those settings. A
  // buffer of this size lets one deflate call with Z_FINISH complete the whole stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  // The cast only satisfies zlib's non-const pointer type; deflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Drops the unused tail of the buffer, which would otherwise follow the gzip trailer as zero
  // bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Takes views so that literals, constants and strings can be mixed in one call; operator+ does not
// readily join a string with a string_view.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// One attempt against a fake gateway, with the real SMS log in a folder of
// its own.
class GatewayAttempt {
 public:
  // Works on a copy of the account, so the shared kAccount keeps its own act. The log and the
  // counter belong to the object and add up if run is called again, which is why the tests make a
  // new object for each attempt.
  SmsAttemptEnd run(int act, const SmsGatewayHosts& hosts, std::string_view text, std::string_view label = "SMS",
                    const SmsAccount& account = kAccount) {
    SmsAccount a = account;
    a.act = static_cast<uint8_t>(act);
    const SmsAttempt attempt{
        .label = label, .person = "Иванов И.", .recipient = kRecipient, .text = text, .event_time = kEventTime};
    return http_sms_attempt(a, hosts, attempt, ctx_);
  }

  // The lines of sms_notifications.log, each as written (without CR LF).
  std::vector<std::string> lines() const {
    // Binary mode keeps the CR LF pairs as they are on disk; text mode could turn them into a bare
    // LF on Windows, and the search below would miss them.
    std::ifstream in(dir_.path() / "sms_notifications.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::vector<std::string> out;
    // The loop ends once from reaches the end of the text, so a final CR LF adds no empty line,
    // while an empty line in the middle is kept.
    for (size_t from = 0; from < text.size();) {
      const size_t end = text.find("\r\n", from);
      if (end == std::string::npos) {
        // The marker makes an unterminated last line differ from the expected one, so a missing
        // line end fails the comparison instead of passing unseen.
        out.push_back(text.substr(from) + "<no CR LF>");
        break;
      }
      out.push_back(text.substr(from, end - from));
      from = end + 2;
    }
    return out;
  }

  int sent() const { return sent_; }

 private:
  // Member order matters here: the folder has to exist before logs_ is built on its path, and it
  // is destroyed after logs_.
  TempDir dir_;
  Logs logs_{dir_.path(), false, false};
  int sent_ = 0;
  std::stop_source stop_;
  // The callbacks hold this, so a copied or moved object would still log and count through the
  // first one. Nothing requests a stop on stop_, so these attempts run to their own end.
  SmsPathContext ctx_{.log = [this](std::string_view line) { logs_.tosmslog(line); },
                      .now_text = [] { return std::string(kNow); },
                      .count_sent = [this] { ++sent_; },
                      .stop = stop_.get_token()};
};

SmsGatewayHosts hosts_for(int act, std::string host) {
  SmsGatewayHosts hosts;
  // Service numbers start at 1 and array slots at 0. Without the range check, act 0 would turn
  // into a huge index; a number outside the range leaves every host unset instead.
  if (act >= kFirstSmsGateway && act <= kLastSmsGateway) hosts.host[static_cast<size_t>(act - 1)] = std::move(host);
  return hosts;
}

// The label is fixed as SMS, so the test that uses T_SMS has to build its own prefix.
std::string line(std::string_view text) { return cat({"[SMS][", kNow, "] ", text}); }
const std::string kStart = line("START [Иванов И.;+7(916)123-45-67;18.12.2026 2:29:55]");

// What libcurl puts around the request line and the body.
std::string get_request(std::string_view target, const FakeHttpGateway& fake, std::string_view auth = "") {
  std::string r = cat({"GET ", target, " HTTP/1.1\r\nHost: ", fake.host(), "\r\n"});
  // The Authorization header sits between Host and Accept. Requests are compared as whole strings,
  // so the order of the headers counts as much as their text.
  if (!auth.empty()) r += cat({"Authorization: Basic ", auth, "\r\n"});
  return r + "Accept: */*\r\n\r\n";
}

TEST(SmsGatewayRequests, EachServiceAsksInItsOwnWordsWithEveryValueEscaped) {
  struct Case {
    int act;
    std::string target;  // the request target, or the body of service 2
  };
  const std::string n(kNumber), l(kLogin), p(kPassword), s(kSender), t(kTextEncoded);
  // The order of the parameters is part of what is checked. Service 3 has no login or password in
  // its target, because they travel in the Authorization header. Service 4 sends 32 hexadecimal
  // digits where others send the escaped password. Service 5 takes its URL from the text and has
  // its own test.
  const Case cases[] = {
      {1, "/api/dnevnik_api/send?user=" + l + "&password=" + p + "&recipient=" + n + "&sender=" + s + "&message=" + t},
      {2, cat({"user=", kLoginCp1251, "&pass=", kPassword, "&action=post_sms&message=", kTextEncoded, "&target=",
               kNumber, "&sender=", kSender})},
      {3, "/send/?phone=" + n + "&sender=" + s + "&text=" + t},
      {4, "/send/?to=" + n + "&from=" + s + "&text=" + t + "&user=" + l + "&password=38E75D8F68809D756AA087E1D6E360C0"},
      {6, "/lcabApi/sendSms.php?login=" + l + "&password=" + p + "&source=" + s + "&txt=" + t + "&to=" + n},
      {7, "/messages/v2/send/?login=" + l + "&password=" + p + "&sender=" + s + "&text=" + t + "&phone=" + n},
      {8, "/multi.php?login=" + l + "&password=" + p + "&originator=" + s + "&rus=1&message=" + t + "&phones=" + n},
      {9, "/get/?user=" + l + "&pwd=" + p + "&sadr=" + s + "&dadr=" + n + "&text=" + t},
      {10, "/send/?login=" + l + "&password=" + p + "&phone=" + n + "&text=" + t + "&sender=" + s},
      {11, "/sendsms.cgi?http_username=" + l + "&http_password=" + p + "&phone_list=" + n + "&fromphone=" + s +
               "&message=" + t},
      {12, "/rest/sms/send/json?u=" + l + "&p=" + p + "&s=" + s + "&d=" + n + "&t=" + t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("service " + std::to_string(c.act));
    // The answer's content plays no part in this test, as only the request is examined; each
    // service gets a fake and a log of its own.
    FakeHttpGateway fake({FakeHttpGateway::answer("x")});
    GatewayAttempt attempt;
    attempt.run(c.act, hosts_for(c.act, fake.host()), kText);
    const auto got = fake.requests();
    // Stops here if the request count is wrong, since got[0] would be out of range on an empty
    // list.
    ASSERT_EQ(got.size(), 1u);
    if (c.act == 2) {
      // Service 2 alone posts a form. Content-Length counts the body after escaping, so it is
      // taken from the expected body itself.
      EXPECT_EQ(got[0], cat({"POST /public/http/ HTTP/1.1\r\nHost: ", fake.host(),
                             "\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ",
                             std::to_string(c.target.size()), "\r\n\r\n", c.target}));
    } else if (c.act == 3) {
      // "юзер&1:p+ss w?rd#" in Base64
      EXPECT_EQ(got[0], get_request(c.target, fake, "0Y7Qt9C10YAmMTpwK3NzIHc/cmQj"));
    } else {
      EXPECT_EQ(got[0], get_request(c.target, fake));
    }
  }
}

TEST(SmsGatewayRequests, ServiceFiveAsksForTheTextAsItsUrl) {
  FakeHttpGateway fake({FakeHttpGateway::answer("OK")});
  GatewayAttempt attempt;
  const std::string url = "http://" + fake.host() + "/hook?to=79161234567&msg=A%20B";
  // No host is configured: the destination comes from the text alone. Its %20 arrives unchanged,
  // which shows that an escape already present is not escaped again as %2520.
  attempt.run(kSmsUrlGateway, {}, url);
  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], get_request("/hook?to=79161234567&msg=A%20B", fake));
}

TEST(SmsGatewayRequests, HostSettingMayCarryAScheme) {
  const struct {
    std::string host, url_start;
  } cases[] = {
      {"sms.example.test", "http://sms.example.test/send/?"},
      {"sms.example.test:8080/", "http://sms.example.test:8080/send/?"},
      {"https://sms.example.test", "https://sms.example.test/send/?"},
      {" https://sms.example.test/base/ ", "https://sms.example.test/base/send/?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto req = sms_gateway_request(3, kAccount, hosts_for(3, c.host), kNumber, kText);
    ASSERT_TRUE(req);
    // Only the start of the URL is compared; the parameters after the question mark are covered by
    // the tests of whole requests.
    EXPECT_EQ(req->url.substr(0, c.url_start.size()), c.url_start);
  }
}

TEST(SmsGatewayRequests, HostsAreReadOnePerServiceNumber) {
  TempDir dir;
  const IniFile ini(dir.path() / "settings.ini");
  ini.write("sms", "gateway1", "one.example.test");
  // Different letter case in both section and key, which the reader has to treat as the same names
  // as in the line above.
  ini.write("SMS", "Gateway12", "https://twelve.example.test");
  ini.write("sms", "gateway13", "thirteen.example.test");
  const SmsGatewayHosts hosts = read_sms_gateway_hosts(ini);
  EXPECT_EQ(hosts.of(1), "one.example.test");
  EXPECT_EQ(hosts.of(12), "https://twelve.example.test");
  // Numbers 5 and 11 were simply not written. Numbers 0, 13, 14 and 255 have no host of their own
  // and must give an empty string, even though a gateway13 key is present.
  for (int act : {0, 2, 5, 11, 13, 14, 255}) EXPECT_EQ(hosts.of(act), "") << act;
}

// Every answer case: the line that judges it, how the attempt ends and
// whether it counts as sent.
TEST(SmsGatewayAnswers, EachServiceJudgesItsAnswer) {
  struct Case {
    int act;
    std::string body;
    std::string verdict_line;  // after "[SMS][<now>] "
    SmsAttemptEnd end;
  };
  using enum SmsAttemptEnd;
  // Starts with the two gzip signature bytes, so it passes for gzip at first sight and fails only
  // when it is unpacked.
  const std::string invalid_gzip = "\x1f\x8b not gzip";
  // Logged answers lose their outer blanks and line ends. For service 1, 99999999999 does not fit
  // a 32-bit integer and so reads as -1, like the HTML page. Service 2 treats plain, broken and
  // truncated gzip alike, as an empty answer. Service 6 wants the number 1: the string "1" is
  // refused and logged with its quotes, and a missing or empty code puts the whole answer in the
  // log. Service 12 also logs the whole answer for a state it has no message for, such as -9.
  const Case cases[] = {
      // a message id, and codes outside the error list, are deliveries
      {1, "12345", "SUCCESS!", delivered},
      {1, "0", "SUCCESS!", delivered},
      {1, "-8", "SUCCESS!", delivered},
      {1, "-9", "SUCCESS!", delivered},
      {1, "12345\r\n", "SUCCESS!", delivered},
      // what is no integer reads as -1
      {1, "<html><body>Bad gateway</body></html>", "недостаточно средств", failed},
      {1, "99999999999", "недостаточно средств", failed},
      {1, "-2", "неправильный логин или пароль (ошибка при аутентификации)", failed},
      {1, "-3", "отсутствует текст сообщения", failed},
      {1, "-4", "некорректное значение номера получателя", failed},
      {1, "-5", "некорректное значение адреса отправителя", failed},
      {1, "-6", "отсутствует логин", failed},
      {1, "-7", "отсутствует пароль", failed},
      {1, "-10", "сервис временно недоступен", failed},
      {1, "-11", "некорректное значение ID сообщения", failed},
      // service 2 answers in gzip
      {2, gzip("<response><errors>-20167: too many</errors></response>"), "-20167: too many", failed},
      {2, gzip("<response><errors>wrong sender</errors></response>"), "wrong sender", given_up},
      {2, gzip("<response><msg_id>88</msg_id></response>"), "SUCCESS!", delivered},
      {2, "<response><msg_id>88</msg_id></response>", "Пустой ответ", given_up},
      {2, invalid_gzip, "Пустой ответ", given_up},
      {2, gzip("<response><msg_id>88</msg_id></response>").substr(0, 20), "Пустой ответ", given_up},
      {3, "status=accepted", "SUCCESS!", delivered},
      {3, " denied \r\n", "denied", failed},
      {3, "\xCE\xF8\xE8\xE1\xEA\xE0", "Ошибка", failed},  // CP1251
      {3, "Ошибка", "Ошибка", failed},                    // UTF-8
      {4, "accepted", "SUCCESS!", delivered},
      {4, "error: destination barred", "error: destination barred", given_up},
      {4, "error: in blacklist", "error: in blacklist", given_up},
      {4, "error: no funds", "error: no funds", failed},
      {5, "OK", "OK", delivered},
      {6, R"({"code":1,"id":7})", "SUCCESS!", delivered},
      {6, "{ \"id\": 7, \"code\": 1 }\n", "SUCCESS!", delivered},
      {6, R"({"code":"1","id":7})", R"("1")", given_up},
      {6, R"({"code":5})", "5", given_up},
      {6, R"({"id":7})", R"({"id":7})", given_up},
      {6, R"({"code":,"id":7})", R"({"code":,"id":7})", given_up},
      {7, "accepted;4512\n", "SUCCESS! (accepted;4512)", delivered},
      {7, "rejected;7", "rejected;7", given_up},
      {8, "<xml><result>OK</result></xml>", "SUCCESS!", delivered},
      {8, "<xml><result>ERROR</result></xml>\n", "<xml><result>ERROR</result></xml>", given_up},
      {9, "17", "SUCCESS!", delivered},
      {9, "0", "0", given_up},
      {9, "-3", "-3", given_up},
      {10, "accepted", "SUCCESS! (accepted)", delivered},
      {10, "refused", "refused", failed},
      {11, "id=5&error_num=0", "SUCCESS!", delivered},
      {11, "error_num=3\n", "error_num=3", failed},
      {12, R"({"state":"0","id":"9"})", "SUCCESS!", delivered},
      {12, R"({"state":"-1"})", "Ошибка авторизации", failed},
      {12, R"({"state":"-50"})", "Внутренняя ошибка сервера (50)", failed},
      {12, R"({"state":"-51"})", "Внутренняя ошибка сервера (51)", failed},
      {12, R"({"state":"-52"})", "Внутренняя ошибка сервера (52)", failed},
      {12, R"({"state":"-9"} )", R"({"state":"-9"})", failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("service " + std::to_string(c.act) + " answering " + c.body);
    FakeHttpGateway fake({FakeHttpGateway::answer(c.body)});
    GatewayAttempt attempt;
    const std::string url = "http://" + fake.host() + "/hook";
    // Service 5 needs a URL as its text, while the others get the host through the settings and
    // kText as the message.
    const SmsAttemptEnd end = attempt.run(c.act, hosts_for(c.act, fake.host()), c.act == 5 ? url : kText);
    EXPECT_EQ(end, c.end);
    // The whole log is compared, so an extra line fails the case just as a wrong verdict does.
    EXPECT_EQ(attempt.lines(), (std::vector<std::string>{kRule, kStart, line(c.verdict_line)}));
    // A delivery through service 5 does not raise the sent counter, although the attempt ends as
    // delivered.
    EXPECT_EQ(attempt.sent(), c.end == delivered && c.act != kSmsUrlGateway ? 1 : 0);
  }
}

// No answer at all, and attempts that send nothing: "Пустой ответ", then the
// service's rule.
TEST(SmsGatewayAnswers, NoAnswerIsAnEmptyBody) {
  struct Case {
    std::string what;
    int act;
    bool configured;
    FakeHttpGateway::Answer answer;
    size_t requests;
    SmsAttemptEnd end;
  };
  using enum SmsAttemptEnd;
  // The three cases that expect no request hold an answer that service 1 would take as a delivery,
  // so a request sent by mistake would not look like an empty answer. The same empty body ends
  // differently by service: 2 and 9 give up, while 1, 5 and 12 fail.
  const Case cases[] = {
      {"closed without answer", 1, true, FakeHttpGateway::silence(), 1, failed},
      {"closed without answer", 9, true, FakeHttpGateway::silence(), 1, given_up},
      {"closed without answer", 2, true, FakeHttpGateway::silence(), 1, given_up},
      {"an empty body", 5, true, FakeHttpGateway::answer(""), 1, failed},
      {"an empty body", 12, true, FakeHttpGateway::answer(""), 1, failed},
      {"host not configured", 1, false, FakeHttpGateway::answer("12345"), 0, failed},
      {"act above 13", 14, true, FakeHttpGateway::answer("12345"), 0, failed},
      {"act 0", 0, true, FakeHttpGateway::answer("12345"), 0, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ", service " + std::to_string(c.act));
    FakeHttpGateway fake({c.answer});
    GatewayAttempt attempt;
    const std::string url = "http://" + fake.host() + "/hook";
    // For act 0 and 14, hosts_for leaves the hosts empty even though the case is marked as
    // configured.
    const auto hosts = c.configured ? hosts_for(c.act, fake.host()) : SmsGatewayHosts{};
    EXPECT_EQ(attempt.run(c.act, hosts, c.act == 5 ? url : kText), c.end);
    EXPECT_EQ(attempt.lines(), (std::vector<std::string>{kRule, kStart, line("Пустой ответ")}));
    EXPECT_EQ(fake.requests().size(), c.requests);
    EXPECT_EQ(attempt.sent(), 0);
  }
}

TEST(SmsGatewayAnswers, ServiceFiveNamesTestMessagesInTheLog) {
  FakeHttpGateway fake({FakeHttpGateway::answer("OK")});
  GatewayAttempt attempt;
  EXPECT_EQ(attempt.run(kSmsUrlGateway, {}, "http://" + fake.host() + "/hook", "T_SMS"), SmsAttemptEnd::delivered);
  const std::string head = cat({"[T_SMS][", kNow, "] "});
  // With the T_SMS label the log gains a rule and a line reading HTTP ahead of the usual three
  // lines. The SMS label adds neither, as the service 5 case in the answer table shows.
  EXPECT_EQ(attempt.lines(), (std::vector<std::string>{kRule, head + "HTTP", kRule,
                                                       head + "START [Иванов И.;+7(916)123-45-67;18.12.2026 2:29:55]",
                                                       head + "OK"}));
  EXPECT_EQ(attempt.sent(), 0);
}

TEST(SmsGatewayAnswers, ServiceFiveAsksNothingButHttp) {
  TempDir dir;
  const std::string target = (dir.path() / "secret").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // attempt. Service 5 logs the body it receives, so a file that was read would show up as
  // "accepted" in the last line.
  std::ofstream(target) << "accepted";
  GatewayAttempt attempt;
  EXPECT_EQ(attempt.run(kSmsUrlGateway, {}, "file://" + target), SmsAttemptEnd::failed);
  EXPECT_EQ(attempt.lines().back(), line("Пустой ответ"));
}

TEST(SmsGatewayEncoding, ParameterValuesKeepOnlyUnreservedCharacters) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a&b+c#d?e=f g%h/i@j:k;l,m'n\r\n", "a%26b%2Bc%23d%3Fe%3Df%20g%25h%2Fi%40j%3Ak%3Bl%2Cm%27n%0D%0A"},
      {"я", "%D1%8F"},
  };
  // Escaping works byte by byte, so я gives two escapes, and the percent sign is escaped as well:
  // a value that is already encoded would be encoded twice. Printing the input names the failing
  // case.
  for (const auto& c : cases) EXPECT_EQ(sms_param_encode(c.in), c.out) << c.in;
}

TEST(SmsGatewayEncoding, WholeUrlKeepsItsShapeAndEscapesTheRest) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"http://h.test/send?to=7916&msg=A B", "http://h.test/send?to=7916&msg=A%20B"},
      {"https://u:pw@h.test:81/a b/c?x=Проход", "https://u:pw@h.test:81/a%20b/c?x=%D0%9F%D1%80%D0%BE%D1%85%D0%BE%D0%B4"},
      {"http://h.test/p?x=50%25&y=%zz&z=100%", "http://h.test/p?x=50%25&y=%25zz&z=100%25"},
      {"http://h.test/p?q=\"<a>\"|{}^`\\", "http://h.test/p?q=%22%3Ca%3E%22%7C%7B%7D%5E%60%5C"},
      {"http://h.test/p?a=1?b#frag ment#2", "http://h.test/p?a=1?b#frag%20ment%232"},
      {"http://h.test", "http://h.test"},
      {"http://h.test?x=a b", "http://h.test?x=a%20b"},
      {"h.test/a b", "h.test/a%20b"},
      {"", ""},
  };
  // Separators such as & and = stay, unlike in a parameter value. A percent sign is kept when two
  // hex digits follow, so 50%25 is unchanged, while %zz becomes %25zz and a final 100% becomes
  // 100%25. The first # opens the fragment and stays; a second one becomes %23.
  for (const auto& c : cases) EXPECT_EQ(sms_url_encode_whole(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvalis
