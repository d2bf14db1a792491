/*
 * Turns queued notification jobs into lines for the SMS and mail queues, and checks the helpers
 * that do the parts of this work: address checks, recipient splitting, line building and schedule
 * lookup. Most tests call `turn` by hand, which looks at one job and says what became of it, so
 * that delays and passes over the queue can be followed step by step with a set clock. The first
 * fixture makes an unexpected database request fail the test, while the second has a real database
 * for key owners and schedules. One test runs the actual thread, which works until it meets the
 * stop job.
 */
#include "events/sms_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/queue_files.h"
#include "notify_test_fixtures.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace notify_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kA = "0A1B2C3D4E01";
constexpr const char* kKey = "00000000001A2B3C";
// The number that `kKey` spells in hexadecimal. Key rows are stored under it, so the two must
// change together or an event no longer finds its owner.
constexpr int64_t kKeyId = 0x1A2B3C;
using Turn = TSMSThread::Turn;

TEST(NotifyAddresses, EmailinvalidRejectsWhatCannotBeAnAddress) {
  struct Case {
    std::string_view address;
    bool invalid;
  };
  const Case cases[] = {
      {"user@example.com", false},
      {"a@b.c", false},
      {"first.last@mail.example.ru", false},
      {"a@b.c.", false},  // only the domain's first "." is looked at
      {"", true},
      {"   ", true},
      {"user@examplecom", true},  // no "." in the domain
      {"@example.com", true},
      {"user@", true},
      {"user@exa@mple.com", true},
      {"user@.example.com", true},
      {"user@example.", true},
      {"user@x", true},
      {"us er@example.com", true},
      {" user@example.com", true},
      {"user@example.com ", true},
      {"user?@example.com", true},
      {"[user]@example.com", true},
      {"(user)@example.com", true},
      {"user:x@example.com", true},
      {"userexample.com", true},
  };
  for (const Case& c : cases) EXPECT_EQ(emailinvalid(c.address), c.invalid) << "'" << c.address << "'";
}

TEST(NotifyMessages, RecipientsSplitIntoPhonesAndAddresses) {
  struct Case {
    std::string_view recipients;
    std::string sms, mail;
  };
  // Commas and line breaks both separate entries, blanks are removed, and empty entries vanish. An
  // entry with "@" is an address or nothing: "bad@x" is dropped and does not fall through to the
  // phones. The literal with \x01 is split in two because a hex escape takes in every hex digit
  // that follows, so the "00" would become part of it.
  const Case cases[] = {
      {"+79001112233", "+79001112233", ""},
      {"+7 900 111 22 33, user@example.com", "+79001112233", "user@example.com"},
      {"a@b.ru,bad@x,+7900,c@d.ru,,8800", "+7900,8800", "a@b.ru,c@d.ru"},
      {"", "", ""},
      {"not-a-phone", "not-a-phone", ""},  // phone numbers are taken unchecked
      // A list typed one per line.
      {"+7900\r\n+7901\nuser@example.com\r", "+7900,+7901", "user@example.com"},
      // What could break a queue line is no recipient.
      {"+7900|111, a|b@example.com, +7902\t", "+7902", ""},
      {"+79\x01" "00,+7903\x7F", "", ""},
  };
  for (const Case& c : cases) {
    const SplitRecipients r = split_recipients(c.recipients);
    EXPECT_EQ(r.sms, c.sms) << c.recipients;
    EXPECT_EQ(r.mail, c.mail) << c.recipients;
  }
  // Line breaks are treated by field. In the message text "\r\n", "\n" and "\r" each become one
  // written-out \r\n, which can be turned back into a break later. In the other fields each break
  // character and each "|" becomes a single space, so "+7900|x\r\n" ends in two spaces.
  EXPECT_EQ(ntfmessage("+7900,+7901", '2', "Вход\r\nдверь\nА\rБ", "Иванов Пётр", "0F0518080309"),
            "+7900,+7901|2|Вход\\r\\nдверь\\r\\nА\\r\\nБ|Иванов Пётр|0F0518080309");
  // No field can end its line or part it in more fields.
  EXPECT_EQ(ntfmessage("+7900|x\r\n", '1', "a|b\r\nc", "Ив|анов\r\nП", "0F05\n18|"),
            "+7900 x  |1|a b\\r\\nc|Ив анов  П|0F05 18 ");
}

TEST(NotifyMessages, ScheduleModesReadTheMinuteBit) {
  // The map has 16 hex digits for each of 24 hours: eight bytes of eight minutes, highest bit
  // first, with the last four bits of an hour unused. For 23:59, 59 / 8 is byte 7, hence offset 23
  // * 16 + 14, and the remainder 3 selects the bit 0x10.
  std::string fork(384, '0');
  fork.replace(8 * 16, 2, "80");  // 08:00 only
  fork.replace(23 * 16 + 14, 2, "10");  // 23:56-23:63: 23:59 is bit 4
  struct Case {
    int rgm;
    std::string_view fork;
    unsigned h, m;
    bool sends;
  };
  // Mode 2 sends inside the marked minutes and mode 3 outside them. An empty map marks nothing, so
  // mode 2 stays silent and mode 3 sends; a map that is too short, like "80", also keeps mode 2
  // silent. Modes 0 and 1 send without a map.
  const Case cases[] = {
      {0, "", 8, 0, true},      {1, "", 8, 1, true},       {2, fork, 8, 0, true},   {2, fork, 8, 1, false},
      {3, fork, 8, 0, false},   {3, fork, 8, 1, true},     {2, fork, 23, 59, true}, {2, fork, 23, 58, false},
      {2, "", 8, 0, false},     {3, "", 8, 0, true},       {4, fork, 8, 1, true},   {2, "80", 8, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schedule_sends(c.rgm, c.fork, c.h, c.m), c.sends) << c.rgm << " " << c.h << ":" << c.m;
  }
}

class NotifySmsThread : public ::testing::Test {
 protected:
  SmsThreadDeps deps(NotifyConnect connect = {}) {
    // A test that passes no connection function states that its jobs need no database, and any
    // request for one is then reported as a failure.
    if (!connect) {
      connect = [](std::string_view) {
        ADD_FAILURE() << "no database expected";
        return DbLease();
      };
    }
    return SmsThreadDeps{.jobs = jobs_,
                         .SmsQueue = sms_,
                         .MailQueue = mail_,
                         .logs = logs_,
                         .connect = std::move(connect),
                         .clock = clock_.clock(),
                         .pause = [this](const std::stop_token&, std::chrono::milliseconds d) {
                           // The duration is recorded before the comparison, so with a limit of 2
                           // the third pause is the first to return false, which tells the thread
                           // to stop.
                           pauses_.push_back(d);
                           return pauses_.size() <= pause_limit_;
                         }};
  }

  // A break-in job (kind 15): filled without the database.
  NotifyJob break_in(int32_t queued_second, int32_t delay, At at = {.hour = 8, .minute = 3, .second = 9}) {
    // `queued_second` counts from local midnight and decides together with `delay` when the job is
    // due. The time in `at` goes into the frame and appears in the message, so the two can differ
    // freely.
    NotifyJob j;
    j.eventframe = frame8(kA, at, kKey, 0, 1);
    j.queued_second = queued_second;
    j.dvsname = "Склад";
    j.vor = 1;
    j.master = "+79001112233";
    j.smstext = "<%ev> <%dv> <%te>";
    j.mailtext = "mail";
    j.rgm = 1;
    j.delay = delay;
    j.evnid = 15;
    return j;
  }

  std::string system_log() const {
    std::ifstream in(dir_.path() / "system.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir_;
  Logs logs_{dir_.path(), false, false};
  NotifyJobQueue jobs_;
  StringList sms_, mail_;
  TestClock clock_{local(2024, 5, 15, 10, 0, 0)};
  std::vector<std::chrono::milliseconds> pauses_;
  size_t pause_limit_ = 1000;
};

TEST_F(NotifySmsThread, ATestJobGoesToBothQueuesWithItsBlanksRemoved) {
  TSMSThread t(deps());
  ASSERT_TRUE(jobs_.add_test_job("+7 900 111 22 33, user@example.com, bad@x", "Проверка\r\nсвязи"));
  // "bad@x" reaches neither queue. A test job has no event frame, so the last field comes from the
  // clock: 0F 05 18 0A 00 00 is 15 May 2024, 10:00:00, one hex byte for each part.
  EXPECT_EQ(t.turn({}), Turn::processed_test);
  EXPECT_EQ(jobs_.size(), 0u);
  EXPECT_THAT(sms_.snapshot(), ElementsAre("+79001112233|3|Проверка\\r\\nсвязи|TEST|0F05180A0000"));
  EXPECT_THAT(mail_.snapshot(), ElementsAre("user@example.com|3|Проверка\\r\\nсвязи|TEST|0F05180A0000"));
  EXPECT_EQ(t.turn({}), Turn::idle);
}

TEST_F(NotifySmsThread, ADelayedJobIsSentInTheFirstTurnAfterItsDelay) {
  TSMSThread t(deps());
  jobs_.push_back(break_in(36000, 30));
  clock_.set(local(2024, 5, 15, 10, 0, 0));
  EXPECT_EQ(t.turn({}), Turn::idle);
  // The delay has to be exceeded, not just reached: 36000 + 30 is 10:00:30, where the job still
  // waits, and one second later it goes out.
  clock_.set(local(2024, 5, 15, 10, 0, 30));
  EXPECT_EQ(t.turn({}), Turn::idle);
  EXPECT_THAT(sms_.snapshot(), IsEmpty());
  clock_.set(local(2024, 5, 15, 10, 0, 31));
  EXPECT_EQ(t.turn({}), Turn::processed_rule);
  EXPECT_EQ(jobs_.size(), 0u);
  EXPECT_THAT(sms_.snapshot(), ElementsAre("+79001112233|2|ВЗЛОМ Склад 08:03:09||0F0518080309"));
  EXPECT_THAT(mail_.snapshot(), IsEmpty());

  // Queued at 23:59:50 with delay 30: just after midnight it is sent at once.
  jobs_.push_back(break_in(86390, 30));
  // The clock now reads second 5 of the day, which is below 86390. Only 15 of the 30 seconds have
  // passed, but a queue time that lies ahead of the clock counts as due, so a job cannot hang
  // until the next evening.
  clock_.set(local(2024, 5, 16, 0, 0, 5));
  EXPECT_EQ(t.turn({}), Turn::processed_rule);
  EXPECT_EQ(sms_.size(), 2u);
}

TEST_F(NotifySmsThread, APassOverJobsNotYetDueEndsInAPauseAndShutdownEndsTheThread) {
  TSMSThread t(deps());
  jobs_.push_back(break_in(36000, 30));
  jobs_.push_back(break_in(36000, 60));
  jobs_.push_back(break_in(36000, 90));
  clock_.set(local(2024, 5, 15, 10, 0, 10));
  EXPECT_EQ(t.turn({}), Turn::not_due);
  EXPECT_EQ(t.turn({}), Turn::not_due);
  // A turn that finds its job not due moves on to the next one. `idle` is returned when the index
  // wraps to the first job, so the thread rests once per pass and not after each job.
  EXPECT_EQ(t.turn({}), Turn::idle);  // back at the first: the thread pauses
  EXPECT_EQ(t.turn({}), Turn::not_due);
  // Shutdown while the index points past the first job.
  jobs_.reset_to_stop();
  // The index pointed at the second job, but the queue now holds the stop job alone. This turn
  // merely brings the index back to 0, and the stop job is read in the next one.
  EXPECT_EQ(t.turn({}), Turn::idle);
  EXPECT_EQ(t.turn({}), Turn::stop);
  EXPECT_THAT(sms_.snapshot(), IsEmpty());
}

TEST_F(NotifySmsThread, AJobThatFailsIsLoggedAndDroppedAndTheNextOneIsSent) {
  TSMSThread t(deps());
  jobs_.push_back(break_in(0, 0, {.day = 31, .month = 2}));  // 31 February
  jobs_.push_back(break_in(0, 0));
  // A job that fails still counts as processed and leaves the queue; otherwise it would be tried
  // again on each pass. The log keeps its frame, so the lost event can be identified.
  EXPECT_EQ(t.turn({}), Turn::processed_rule);
  EXPECT_EQ(jobs_.size(), 1u);
  EXPECT_THAT(system_log(), HasSubstr("[TSMSThread] notification dropped: "));
  EXPECT_THAT(system_log(), HasSubstr(frame8(kA, {.day = 31, .month = 2}, kKey, 0, 1)));
  EXPECT_EQ(t.turn({}), Turn::processed_rule);
  EXPECT_EQ(sms_.size(), 1u);
}

TEST_F(NotifySmsThread, WithoutAScheduleIdModeTwoDropsAndModeThreeSends) {
  TSMSThread t(deps());
  NotifyJob inside = break_in(0, 0);
  inside.rgm = 2;
  NotifyJob outside = break_in(0, 0);
  outside.rgm = 3;
  jobs_.push_back(inside);
  // With no schedule id there is no minute map, so nothing lies inside the schedule. No connection
  // is requested either, as `deps()` would fail the test.
  EXPECT_EQ(t.turn({}), Turn::dropped);
  EXPECT_THAT(sms_.snapshot(), IsEmpty());
  jobs_.push_back(outside);
  EXPECT_EQ(t.turn({}), Turn::processed_rule);
  EXPECT_EQ(sms_.size(), 1u);
}

TEST_F(NotifySmsThread, TheDatabaseIsWaitedForUntilTheThreadIsToldToStop) {
  int tries = 0;
  pause_limit_ = 2;
  TSMSThread t(deps([&](std::string_view tag) {
    EXPECT_EQ(tag, "TSMSThread");
    ++tries;
    return DbLease();
  }));
  NotifyJob passage = break_in(0, 0);
  passage.evnid = 0;  // a passage kind looks the owner up
  jobs_.push_back(passage);
  // The owner lookup needs a connection, and each empty lease is followed by a pause of
  // `kConnectRetry`. Two pauses allow another try and the third does not, which makes three tries
  // and three pauses before the turn gives up with `stop`.
  EXPECT_EQ(t.turn({}), Turn::stop);
  EXPECT_EQ(tries, 3);
  EXPECT_THAT(pauses_, ElementsAre(TSMSThread::kConnectRetry, TSMSThread::kConnectRetry, TSMSThread::kConnectRetry));
  EXPECT_THAT(sms_.snapshot(), IsEmpty());
}

TEST_F(NotifySmsThread, TheThreadDeliversUntilTheStopJob) {
  // The fixture's pause returns at once and writes to `pauses_`, which does not suit a running
  // thread, so it is replaced before the deps are moved into `t`.
  SmsThreadDeps d = deps();
  // Short real pauses, so the thread turns quickly; the test itself waits on the queue.
  d.pause = [](const std::stop_token& stop, std::chrono::milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !stop.stop_requested();
  };
  TSMSThread t(std::move(d));
  t.Start();
  jobs_.add_test_job("+7900", "first");
  jobs_.push_back(break_in(0, 0));
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    if (auto line = sms_.wait_pop_front({}, std::chrono::seconds(20))) got.push_back(*line);
  }
  EXPECT_THAT(got, ElementsAre("+7900|3|first|TEST|0F05180A0000",
                               "+79001112233|2|ВЗЛОМ Склад 08:03:09||0F0518080309"));
  // Both lines were taken from the queue before this, because the stop job replaces whatever is
  // still pending and could have discarded a job not yet handled.
  jobs_.reset_to_stop();
  EXPECT_TRUE(t.WaitFor(std::chrono::seconds(20)));
}

class NotifySmsThreadDb : public NotifyDbTest {
 protected:
  SmsThreadDeps deps() {
    return SmsThreadDeps{.jobs = jobs_,
                         .SmsQueue = sms_,
                         .MailQueue = mail_,
                         .logs = logs_,
                         .connect = connect_main(),
                         .clock = clock_.clock(),
                         .pause = [](const std::stop_token&, std::chrono::milliseconds) { return true; }};
  }
  NotifyJob passage(At at, int from, std::string master) {
    NotifyJob j;
    // Code 0002 on orientation 1 is an entry, which is why the direction placeholder comes out as
    // "вход" in the expected messages.
    j.eventframe = frame8(kA, at, kKey, 0, 2);
    j.dvsname = "Проходная";
    j.vor = 1;
    j.from = static_cast<uint8_t>(from);
    j.master = std::move(master);
    j.smstext = "<%ln> <%dr>";
    j.mailtext = "<%fn>\r\n<%dv>";
    j.rgm = 1;
    j.evnid = 0;
    return j;
  }

  TempDir dir_;
  Logs logs_{dir_.path(), false, false};
  NotifyJobQueue jobs_;
  StringList sms_, mail_;
  TestClock clock_{local(2024, 5, 15, 10, 0, 0)};
};

TEST_F(NotifySmsThreadDb, ScheduleModesDropOrKeepAtMinuteBoundaries) {
  // Year schedule 7 of 2024: 15 May uses day pattern 3, whose 08:00-08:07
  // byte is 80: only 08:00 is inside. Every other day has pattern 0, which
  // does not exist.
  std::string prost(744, '0');
  // The year schedule has two hex digits per day and 31 places for every month, 12 * 62 = 744 in
  // all, so short months leave unused places. 15 May starts at 4 * 62 + 28 = 276, and its value 03
  // names the day pattern inserted below.
  prost.replace((5 - 1) * 62 + (15 - 1) * 2, 2, "03");
  std::string fork(384, '0');
  fork.replace(8 * 16, 2, "80");
  db().autocommit("INSERT INTO fb_gra_r (id,prost,vyear) VALUES (7,:p,2024)", {{"p", prost}});
  db().autocommit("INSERT INTO fb_trg_r (id2,fork) VALUES (3,:f)", {{"f", fork}});
  add_person(db(), {});
  add_key(db(), kKeyId, 1);

  struct Case {
    int rgm;
    At at;
    bool sent;
  };
  // The schedule is read at the time in the event frame, not at the clock, which stays at 10:00 on
  // 15 May throughout. A day whose pattern is absent and a year without a row both act as an empty
  // map: mode 2 drops the job, and mode 3 sends it on the 16th.
  const Case cases[] = {
      {2, {.hour = 8, .minute = 0}, true},
      {2, {.hour = 8, .minute = 1}, false},
      {3, {.hour = 8, .minute = 0}, false},
      {3, {.hour = 8, .minute = 1}, true},
      {2, {.hour = 7, .minute = 59}, false},
      {2, {.day = 16, .hour = 8}, false},           // no minute map
      {3, {.day = 16, .hour = 8}, true},
      {2, {.year = 25, .hour = 8}, false},          // no schedule for the year
      {4, {.hour = 8, .minute = 1}, true},
  };
  TSMSThread t(deps());
  for (const Case& c : cases) {
    sms_.clear();
    NotifyJob j = passage(c.at, 0, "+7900");
    j.rgm = static_cast<uint8_t>(c.rgm);
    j.graph = "7";
    jobs_.push_back(j);
    EXPECT_EQ(t.turn({}), c.sent ? Turn::processed_rule : Turn::dropped) << c.rgm << " " << time_text(c.at);
    EXPECT_EQ(sms_.size(), c.sent ? 1u : 0u) << c.rgm << " " << time_text(c.at);
  }
}

TEST_F(NotifySmsThreadDb, FixedAndOwnerRecipientsGoToTheirQueuesByteForByte) {
  add_person(db(), {.dop1 = "", .dop2 = "+79005556677, petr@example.ru"});
  add_key(db(), kKeyId, 1);
  TSMSThread t(deps());

  // An owner without recipients: the fixed list alone, kind 2.
  jobs_.push_back(passage({.hour = 8, .minute = 3, .second = 9}, 1, "boss@example.com, +79001112233"));
  EXPECT_EQ(t.turn({}), Turn::processed_rule);
  EXPECT_THAT(sms_.snapshot(), ElementsAre("+79001112233|2|Иванов вход|Иванов Пётр|0F0518080309"));
  EXPECT_THAT(mail_.snapshot(),
              ElementsAre("boss@example.com|2|Пётр\\r\\nПроходная|Иванов Пётр|0F0518080309"));

  // The owner's own recipients come first, kind 1.
  sms_.clear();
  mail_.clear();
  jobs_.push_back(passage({.hour = 8, .minute = 3, .second = 9}, 2, "boss@example.com,+79001112233"));
  EXPECT_EQ(t.turn({}), Turn::processed_rule);
  EXPECT_THAT(sms_.snapshot(), ElementsAre("+79005556677|1|Иванов вход|Иванов Пётр|0F0518080309",
                                           "+79001112233|2|Иванов вход|Иванов Пётр|0F0518080309"));
  EXPECT_THAT(mail_.snapshot(),
              ElementsAre("petr@example.ru|1|Пётр\\r\\nПроходная|Иванов Пётр|0F0518080309",
                          "boss@example.com|2|Пётр\\r\\nПроходная|Иванов Пётр|0F0518080309"));
}

// An owner's name and phone field typed with line breaks and "|": every
// queued message is still one line of five fields after the queue has been
// written to its file and read back, as at a restart.
TEST_F(NotifySmsThreadDb, AnOwnersLineBreaksAndBarsKeepEachQueueLineWholeAcrossARestart) {
  // The owner's name enters the line twice with different results. In the text its line break is
  // written out as \r\n, while in the name field it turns into two spaces, which with the space
  // between the names makes the three in `person`. Of the phone field, the entries containing "|"
  // are dropped and the other two remain.
  add_person(db(), {.lname = "Ива|нов\r\n",
                    .fname = "Пётр\nI",
                    .dop1 = "+79005556677\r\n+7900|111, petr|x@example.ru\npetr@example.ru"});
  add_key(db(), kKeyId, 1);
  TSMSThread t(deps());
  NotifyJob job = passage({.hour = 8, .minute = 3, .second = 9}, 1, "boss@example.com\r\n+79001112233");
  job.smstext = "<%ln>|<%dr>";
  jobs_.push_back(job);
  EXPECT_EQ(t.turn({}), Turn::processed_rule);

  const std::string person = "Ива нов   Пётр I";
  EXPECT_THAT(sms_.snapshot(), ElementsAre("+79005556677|1|Ива нов\\r\\n вход|" + person + "|0F0518080309",
                                           "+79001112233|2|Ива нов\\r\\n вход|" + person + "|0F0518080309"));
  EXPECT_THAT(mail_.snapshot(),
              ElementsAre("petr@example.ru|1|Пётр\\r\\nI\\r\\nПроходная|" + person + "|0F0518080309",
                          "boss@example.com|2|Пётр\\r\\nI\\r\\nПроходная|" + person + "|0F0518080309"));

  // Both queues go through the same file in turn, so the second save has to replace the first
  // one's lines; if they were added to, the comparison after loading would fail.
  for (StringList* queue : {&sms_, &mail_}) {
    const std::vector<std::string> lines = queue->snapshot();
    const auto file = dir_.path() / "queue";
    ASSERT_TRUE(save_queue_file(file, lines));
    EXPECT_EQ(load_queue_file(file), lines);
    for (const std::string& line : lines) EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 4) << line;
  }
}

}  // namespace
}  // namespace orvalis
