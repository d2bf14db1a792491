// One SMPP attempt against a fake centre on loopback: every answer the client
// judges, answers that come in pieces or never, and a centre that is away.
#include "events/smpp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_smpp_centre.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::FakeSmppCentre;
using Reply = FakeSmppCentre::Reply;

struct Outcome {
  SmsAttemptEnd end;
  std::vector<std::string> lines;
  int sent = 0;
};

// The callbacks write into the local out by reference, so they are good only while smpp_attempt
// runs. With the clock frozen at NOW, log lines can be compared whole.
Outcome attempt(const std::string& smpp, const SmppOptions& options = {}, std::stop_token stop = {}) {
  Outcome out;
  const SmsAccount account{.act = 13, .usr = "ab", .pas = "cd", .sdr = "Orv", .smpp = smpp};
  const SmsAttempt a{.label = "SMS", .person = "P", .recipient = "+79161234567", .text = "Hi", .event_time = "T"};
  const SmsPathContext ctx{.log = [&out](std::string_view l) { out.lines.emplace_back(l); },
                           .now_text = [] { return std::string("NOW"); },
                           .count_sent = [&out] { ++out.sent; },
                           .stop = stop};
  out.end = smpp_attempt(account, a, ctx, options);
  return out;
}

// The address and port come first of six fields; with one field fewer the settings are rejected,
// as a later test shows.
std::string settings(const FakeSmppCentre& centre) {
  return "127.0.0.1|" + std::to_string(centre.port()) + "|0|5|1|1";
}

// Most significant octet first, as SMPP orders its integers: 0x7FFFFFFF becomes 7F FF FF FF.
std::string be32(uint32_t v) {
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
  return out;
}

TEST(SmppAttempt, EachAnswerIsJudgedAsThePartSays) {
  // The explicit length keeps the closing NUL as a fifth octet; built from the bare literal, the
  // string would stop at four.
  const std::string id42("id42\0", 5);
  struct Case {
    std::string what;
    std::function<Reply(const std::string& pdu)> bind, submit;
    SmsAttemptEnd end;
    std::string last_line;
  };
  const auto ok = [](const std::string& body) {
    return [body](const std::string& pdu) { return Reply{{FakeSmppCentre::response(pdu, 0, body)}}; };
  };
  const auto status = [](uint32_t s) {
    return [s](const std::string& pdu) { return Reply{{FakeSmppCentre::response(pdu, s)}}; };
  };
  // Log lines give statuses in decimal, so 0x0D reads 13 and 0x45 reads 69, while 0x100 has a
  // lowest octet of 0 and passes. An answer without a body is the 16-octet header alone, which
  // leaves the id empty and a blank at the end of the line. With id42 the answer has 16 + 5 = 21
  // octets, so a cut at 18 loses three of them.
  const Case cases[] = {
      {"delivered", ok("SMSC\0"), ok(id42), SmsAttemptEnd::delivered, "[SMS][NOW] SUCCESS! id42"},
      {"an answer of exactly 16 octets", ok(""), ok(""), SmsAttemptEnd::delivered, "[SMS][NOW] SUCCESS! "},
      {"bind refused", status(0x0D), ok(id42), SmsAttemptEnd::failed, "[SMS][NOW] ERROR: SMPP Bind error 13"},
      {"only the status's lowest octet counts", status(0x100), ok(id42), SmsAttemptEnd::delivered,
       "[SMS][NOW] SUCCESS! id42"},
      {"bind answer of 12 octets",
       [](const std::string& pdu) { return Reply{{FakeSmppCentre::response(pdu, 0).substr(0, 12)}, true}; },
       ok(id42), SmsAttemptEnd::failed, "[SMS][NOW] ERROR: SMPP Bind answer error"},
      {"submit refused", ok(""), status(0x45), SmsAttemptEnd::failed, "[SMS][NOW] ERROR: SMPP Submit error 69"},
      {"submit answer cut short",
       [](const std::string& pdu) { return Reply{{FakeSmppCentre::response(pdu, 0)}}; },
       [&](const std::string& pdu) { return Reply{{FakeSmppCentre::response(pdu, 0, id42).substr(0, 18)}, true}; },
       SmsAttemptEnd::failed, "[SMS][NOW] ERROR: SMPP Submit answer error"},
      {"an answer in pieces is one PDU", ok(""),
       [&](const std::string& pdu) {
         // The 21 octets go out as 3, 14 and 4: the first cut falls inside the length field, the
         // second one octet into the body.
         const std::string r = FakeSmppCentre::response(pdu, 0, id42);
         return Reply{{r.substr(0, 3), r.substr(3, 14), r.substr(17)}};
       },
       SmsAttemptEnd::delivered, "[SMS][NOW] SUCCESS! id42"},
      {"a length beyond any answer",
       [](const std::string& pdu) { return Reply{{be32(0x7FFFFFFF) + FakeSmppCentre::response(pdu, 0).substr(4)}}; },
       ok(id42), SmsAttemptEnd::failed, "[SMS][NOW] ERROR: SMPP Bind answer error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSmppCentre centre([&c](const std::string& pdu, size_t) -> Reply {
      // Octets 4 to 7 hold the command id: 9 is bind_transceiver, 4 is submit_sm. Other commands,
      // such as the closing unbind, get no answer octets.
      switch (FakeSmppCentre::get32(pdu, 4)) {
        case 9: return c.bind(pdu);
        case 4: return c.submit(pdu);
        default: return {{}, true};
      }
    });
    const Outcome out = attempt(settings(centre));
    EXPECT_EQ(out.end, c.end);
    // Rule, START and verdict make three lines at least; the assertion also keeps the indexing
    // below in range.
    ASSERT_GE(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[0], std::string(63, '_'));
    EXPECT_EQ(out.lines[1], "[SMS][NOW] START [P;+79161234567;T]");
    EXPECT_EQ(out.lines.back(), c.last_line);
    EXPECT_EQ(out.sent, c.end == SmsAttemptEnd::delivered ? 1 : 0);
    if (c.end == SmsAttemptEnd::delivered) {
      // The attempt can return before the centre has recorded the unbind, so the third PDU is
      // awaited for up to 500 times 10 ms, or 5 s.
      for (int i = 0; i < 500 && centre.pdus().size() < 3; ++i) std::this_thread::sleep_for(10ms);
      const std::vector<std::string> pdus = centre.pdus();
      ASSERT_EQ(pdus.size(), 3u);
      EXPECT_EQ(pdus[0], smpp_bind_transceiver("ab", "cd"));
      EXPECT_EQ(pdus[2], smpp_unbind());
    }
  }
}

TEST(SmppAttempt, UnusableSettingsAndAnAbsentCentreFail) {
  EXPECT_EQ(attempt("127.0.0.1|2775|0|5|1").lines.back(), "[SMS][NOW] ERROR: SMPP incorrect settings!");
  EXPECT_EQ(attempt("").end, SmsAttemptEnd::failed);
  // A port nobody listens on: the centre's own port, once it is gone.
  uint16_t port = 0;
  {
    FakeSmppCentre gone([](const std::string&, size_t) { return Reply{}; });
    port = gone.port();
  }
  const Outcome out = attempt("127.0.0.1|" + std::to_string(port) + "|0|5|1|1");
  EXPECT_EQ(out.end, SmsAttemptEnd::failed);
  EXPECT_EQ(out.lines.back(), "[SMS][NOW] ERROR: SMPP connection error 127.0.0.1:" + std::to_string(port));
}

TEST(SmppAttempt, ACentreThatNeverAnswersEndsTheAttemptAtItsTimeLimitOrAtTheStop) {
  FakeSmppCentre mute([](const std::string&, size_t) { return Reply{}; });
  const Outcome timed_out = attempt(settings(mute), {.timeout = 200ms});
  EXPECT_EQ(timed_out.end, SmsAttemptEnd::failed);
  EXPECT_EQ(timed_out.lines.back(), "[SMS][NOW] ERROR: SMPP Bind answer error");

  std::stop_source stop;
  // Both attempts share one centre, whose list already holds the first attempt's bind, so the stop
  // waits for a second PDU. Declared after stop and mute, the thread is joined before either is
  // destroyed.
  std::jthread stopper([&stop, &mute] {
    while (mute.pdus().size() < 2) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  // The limit of 600 s is far beyond the test's normal run, so a prompt end here comes from the
  // stop and not from the timeout.
  const Outcome stopped = attempt(settings(mute), {.timeout = 600s}, stop.get_token());
  EXPECT_EQ(stopped.end, SmsAttemptEnd::failed);
}

}  // namespace
}  // namespace orvalis
