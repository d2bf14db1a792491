// The server information request over a real loopback connection: the bytes
// the API receives, and what the agent makes of an answer, a closed
// connection, a silent API and no API at all.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_json_api.h"
#include "server_info.h"

namespace orvadock {
namespace {

using namespace std::chrono_literals;
using testing::FakeJsonApi;

const std::string kAnswer =
    R"({"success":1,"server_version":"2.4 build 310 x64","server_time":"2024-05-14T08:30:00","server_uptime_min":1501,)"
    R"("fb_version":"LI-V3.0.11.33703 Firebird 3.0","queue_size":0,"last_packet_time":"2024-05-14T08:29:58"})";

TEST(TrayInfoRequest, SendsTheCommandAndReadsTheAnswer) {
  FakeJsonApi api(FakeJsonApi::Mode::kAnswer, FakeJsonApi::http_answer(kAnswer));
  HttpInfoSource source(api.url());
  EXPECT_EQ(info_box_text(source.request()),
            "Версия сервера: 2.4 build 310 x64\r\nВерсия сервера Firebird: LI-V3.0.11.33703 Firebird 3.0\r\n"
            "Время работы (д.чч.мм): 1:01:01");
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_EQ(r.rfind("POST / HTTP/1.1\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nContent-Length: 27\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), R"({"command":"getserverinfo"})");
}

TEST(TrayInfoRequest, FailuresGiveNoAnswer) {
  {
    FakeJsonApi api(FakeJsonApi::Mode::kClose);
    HttpInfoSource source(api.url());
    EXPECT_EQ(source.request(), std::nullopt) << "closed without an answer";
    EXPECT_EQ(info_box_text(source.request()), kInfoFailedText);
  }
  {
    // The real time-out is 5 s; a silent API is cut off at whatever it is.
    FakeJsonApi api(FakeJsonApi::Mode::kSilent);
    HttpInfoSource source(api.url(), 200ms);
    EXPECT_EQ(source.request(), std::nullopt) << "silent";
    EXPECT_EQ(api.requests().size(), 1u);
  }
  {
    uint16_t free_port = 0;
    { FakeJsonApi gone(FakeJsonApi::Mode::kClose); free_port = gone.port(); }
    HttpInfoSource source("http://127.0.0.1:" + std::to_string(free_port));
    EXPECT_EQ(source.request(), std::nullopt) << "nothing listening";
  }
  {
    // An answer far beyond any real one is not read to its end.
    FakeJsonApi api(FakeJsonApi::Mode::kAnswer,
                    FakeJsonApi::http_answer(std::string(HttpInfoSource::kMaxAnswer + 1, ' ') + kAnswer));
    HttpInfoSource source(api.url());
    EXPECT_EQ(source.request(), std::nullopt) << "oversized";
  }
  {
    // An error status with a body is still an answer: its text decides.
    FakeJsonApi api(FakeJsonApi::Mode::kAnswer,
                    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: close\r\n\r\nerror");
    HttpInfoSource source(api.url());
    EXPECT_EQ(source.request(), std::optional<std::string>("error"));
  }
}

}  // namespace
}  // namespace orvadock
