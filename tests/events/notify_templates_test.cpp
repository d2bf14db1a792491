/*
 * Checks how the templates of a notification become SMS and mail text. rule_job packs a controller
 * frame, a kind and two templates into a job, fill_templates reads the frame and, where needed,
 * the owner's database rows, and the tests compare the texts, person and recipients it returns.
 * The first tests use no database and pass connections that fail the test when called. The later
 * ones run on an installation whose tables the base SetUp empties, so rows must be added after it
 * has run. The last suite also stores passages and checks the list of people inside.
 */
#include "events/notify_templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "notify_test_fixtures.h"

namespace orvalis {
namespace {

using namespace notify_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kA = "0A1B2C3D4E01";
constexpr const char* kB = "0A1B2C3D4E02";
constexpr const char* kC = "0A1B2C3D4E03";
constexpr const char* kKey = "00000000001A2B3C";  // 1715004
// The same number that kKey spells in hex. add_key stores it as the row id, so a frame carrying
// kKey leads to that row.
constexpr int64_t kKeyId = 0x1A2B3C;

// The connections of a filler that must not reach the database.
TemplateConnections no_database() {
  // ADD_FAILURE is not fatal, so it may stand in a function that returns a value: the test is
  // marked as failed and the caller gets a default DbLease.
  return {.connect_retry = [] {
            ADD_FAILURE() << "owner lookup";
            return DbLease();
          },
          .connect_once = [] {
            ADD_FAILURE() << "report";
            return DbLease();
          }};
}

// With from 0 the rule has no owner field; 1 to 5 choose which field of the owner supplies the
// recipients. kind, from and vor are cut to one byte, so they must lie within 0 to 255. The fixed
// dvsname is what the tests expect for <%dv>.
NotifyJob rule_job(std::string frame, int kind, std::string sms, std::string mail, int from = 0, int vor = 1) {
  NotifyJob j;
  j.eventframe = std::move(frame);
  j.evnid = static_cast<uint8_t>(kind);
  j.smstext = std::move(sms);
  j.mailtext = std::move(mail);
  j.from = static_cast<uint8_t>(from);
  j.vor = static_cast<uint8_t>(vor);
  j.dvsname = "Главный вход";
  return j;
}

TEST(NotifyTemplates, DirectionByKindOrientationAndEventByte) {
  struct Case {
    int kind, vor;
    const char* byte;
    std::string_view dir;
  };
  // The byte alone does not give the direction: at orientation 1 the byte 02 means inwards for
  // kind 0 but outwards for kind 1. Orientations 0 and 3, and kinds 8 and 15, give an empty text.
  const Case cases[] = {
      {0, 1, "02", "вход"}, {0, 1, "04", "выход"}, {1, 2, "05", "вход"}, {1, 2, "03", "выход"},
      {1, 1, "03", "вход"}, {1, 1, "02", "выход"}, {7, 2, "04", "вход"}, {7, 2, "02", "выход"},
      {0, 0, "02", ""},     {0, 3, "04", ""},      {8, 1, "02", ""},     {15, 1, "01", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(direction_text(c.kind, c.vor, c.byte), c.dir) << c.kind << c.vor << c.byte;
}

TEST(NotifyTemplates, PlaceholdersAreReplacedWithoutRegardToCase) {
  const auto replaced = [](std::string text, std::string_view pattern, std::string_view value) {
    replace_all_ci(text, pattern, value);
    return text;
  };
  EXPECT_EQ(replaced("a <%LN> b <%Ln> c <%ln>", "<%ln>", "X"), "a X b X c X");
  // The value contains the pattern itself, so a search that started again inside the inserted text
  // would not end.
  EXPECT_EQ(replaced("<%ln><%ln>", "<%ln>", "<%ln><%ln>"), "<%ln><%ln><%ln><%ln>");  // not searched again
  // The pattern may be the upper-case side too, and the multi-byte UTF-8 text around the match
  // must come through unchanged.
  EXPECT_EQ(replaced("Иван <%fn>", "<%FN>", "Пётр"), "Иван Пётр");
  EXPECT_EQ(replaced("nothing", "<%ln>", "X"), "nothing");
  // A text shorter than the pattern must not be read past its end.
  EXPECT_EQ(replaced("<%l", "<%ln>", "X"), "<%l");
}

TEST(NotifyTemplates, ReportTagTakesEveryIdOfItsList) {
  const auto ids = [](std::string_view tag) { return report_tag_ids(tag); };
  // A tag without a list is valid and adds no controllers; the report then covers the one that
  // sent the event.
  EXPECT_THAT(ids("<%report_whoisinside>"), IsEmpty());
  EXPECT_THAT(ids("<%report_whoisinside:0A1B2C3D4E02>"), ElementsAre(kB));
  // An id directly followed by "," counts too.
  EXPECT_THAT(ids("<%report_whoisinside:0A1B2C3D4E02,0A1B2C3D4E03>"), ElementsAre(kB, kC));
  EXPECT_THAT(ids("<%report_whoisinside:0A1B2C3D4E02;0A1B2C3D4E03>"), ElementsAre(kB, kC));
  EXPECT_THAT(ids("<%report_whoisinside:0A1B2C3D4E02:0A1B2C3D4E03"), ElementsAre(kB, kC));  // up to the end
  // An entry that is not twelve characters long is skipped, and the scan goes on to the next one.
  EXPECT_THAT(ids("<%report_whoisinside:SHORT,0A1B2C3D4E03>"), ElementsAre(kC));
  // The first ">" ends the tag, so an id in the text after it does not count.
  EXPECT_THAT(ids("<%report_whoisinside:0A1B2C3D4E02>0A1B2C3D4E03"), ElementsAre(kB));
}

TEST(NotifyTemplates, EventTimesAndNamesWithoutAnOwnerLookup) {
  // Kind 15 (break-in) without an owner field: no lookup at all.
  const std::string frame =
      frame8(kA, {.day = 15, .month = 5, .year = 24, .hour = 8, .minute = 3, .second = 9}, kKey, 0, 1);
  // The bars keep neighbouring values apart, so that an empty one is visible as two bars in a row.
  // The mixed case of the last two placeholders is deliberate input.
  const std::string all = "<%te>|<%ut>|<%th>|<%tm>|<%ts>|<%de>|<%ev>|<%dr>|<%dv>|<%ky>|<%ln>|<%SA>|<%Bl>";
  const auto filled = fill_templates(rule_job(frame, 15, all, "M " + all), no_database());
  ASSERT_TRUE(filled);
  // 2024-05-15 08:03:09 read as UTC: 1715760189.
  const std::string expected = "08:03:09|1715760189|8|3|9|15.05.24|ВЗЛОМ||Главный вход|0|||";
  // <%te> pads its parts, while <%th>, <%tm> and <%ts> give 8, 3 and 9. <%ky> is 0 although the
  // frame carries kKey, because no owner lookup took place.
  EXPECT_EQ(filled->sms, expected);
  EXPECT_EQ(filled->mail, "M " + expected);
  EXPECT_EQ(filled->person, "");
  EXPECT_EQ(filled->owner_recipients, "");

  // Two-digit forms keep their zeros; the kind of a passage brings its direction.
  const std::string late =
      frame8(kA, {.day = 1, .month = 12, .year = 9, .hour = 23, .minute = 59, .second = 58}, kKey, 0, 4);
  const auto passage = fill_templates(rule_job(late, 9, "<%te> <%de> <%th>:<%tm> <%dr> <%ev>", ""), no_database());
  ASSERT_TRUE(passage);
  // Kind 9 has no direction here, so <%dr> is empty and leaves two spaces in a row.
  EXPECT_EQ(passage->sms, "23:59:58 01.12.09 23:59  нажата кнопка (программно)");
}

TEST(NotifyTemplates, AnEventTimeThatDoesNotExistFails) {
  // Fields not named keep the defaults of At, so each entry breaks the date or time in one place;
  // for example, month 13 is paired with day 15.
  for (const At& t : {At{.day = 31, .month = 2}, At{.day = 0}, At{.month = 13}, At{.hour = 24}, At{.minute = 60}}) {
    EXPECT_THROW(notify_event_time(frame8(kA, t, kKey, 0, 1)), std::runtime_error) << time_text(t);
  }
  // The time stands at characters 22 to 33 of a frame, counted from 0, and this one ends after 12.
  EXPECT_THROW(notify_event_time("AA0020000800"), std::runtime_error);
}

class NotifyTemplatesDb : public NotifyDbTest {
 protected:
  // Each call opens a separate connection to the same main database, so the lookup sees the test's
  // rows only once they are committed, which is why the helpers use autocommit.
  TemplateConnections connections() {
    return {.connect_retry = [] { return connect_main()("TSMSThread"); },
            .connect_once = [] { return connect_main()("TSMSThread"); }};
  }
};

TEST_F(NotifyTemplatesDb, OwnerFieldsFillThePlaceholders) {
  add_person(db(), {.balance = 12.5});
  add_key(db(), kKeyId, 1);
  const std::string frame = frame8(kA, {}, kKey, 0, 2);
  const std::string owner = "<%LN> <%fn> <%sn> <%s1> <%s2> <%s3> <%s4> <%tn> <%bl> <%sa> <%ky> <%dr>";
  for (int from : {1, 2, 3, 4, 5}) {
    const auto filled = fill_templates(rule_job(frame, 0, owner, "mail " + owner, from), connections());
    ASSERT_TRUE(filled);
    // The two spaces after the mail address come from the empty third extra field. The balance
    // 12.5 is shown with two decimals, and event byte 02 at orientation 1 gives the direction.
    const std::string expected =
        "Иванов Пётр Сергеевич +79005556677 petr@example.ru  d4 T-17 12.50 +79990001122 1715004 вход";
    EXPECT_EQ(filled->sms, expected);
    EXPECT_EQ(filled->mail, "mail " + expected);
    EXPECT_EQ(filled->person, "Иванов Пётр");
    // Indexed by from: 1 to 4 take dop1 to dop4 and 5 takes dist_des. Entry 0 just fills the
    // place, as the loop starts at 1, and dop3 is empty in this person's row.
    const char* recipients[] = {"", "+79005556677", "petr@example.ru", "", "d4", "+79990001122"};
    EXPECT_EQ(filled->owner_recipients, recipients[from]) << from;
  }
  // A passage kind looks the owner up without an owner field; recipients stay empty.
  const auto no_field = fill_templates(rule_job(frame, 0, "<%ln>", ""), connections());
  ASSERT_TRUE(no_field);
  EXPECT_EQ(no_field->sms, "Иванов");
  EXPECT_EQ(no_field->owner_recipients, "");
}

TEST_F(NotifyTemplatesDb, AnUnknownKeyEmptiesTheOwnerButShowsTheKeyNumber) {
  // Kind 7 with owner field 1: the lookup runs and finds no row.
  const auto filled =
      fill_templates(rule_job(frame8(kA, {}, "FFFFFFFFFFFFFFFF", 2, 4), 7, "<%ln>|<%fn>|<%ky>", "", 1), connections());
  ASSERT_TRUE(filled);
  // The number comes from the frame and is read as unsigned: sixteen F digits are 2^64 - 1, where
  // a signed reading would give -1.
  EXPECT_EQ(filled->sms, "||18446744073709551615");
  EXPECT_EQ(filled->person, "");
  EXPECT_EQ(filled->owner_recipients, "");

  // A 6-byte key reads its twelve digits.
  add_person(db(), {});
  add_key(db(), kKeyId, 1);
  const auto six =
      fill_templates(rule_job(frame6(kA, {}, "0000001A2B3C", 0, 2), 0, "<%ky> <%ln> <%dr>", ""), connections());
  ASSERT_TRUE(six);
  EXPECT_EQ(six->sms, "1715004 Иванов вход");
}

TEST_F(NotifyTemplatesDb, DistributionSwitchesWithholdTheOwnersRecipients) {
  struct Case {
    std::optional<int32_t> dist_act;
    std::optional<DbTimestamp> dist_dat;
    At event;
    std::string recipients;
  };
  const auto ts = [](int y, unsigned m, unsigned d, int h, int mi) {
    return DbTimestamp(local(y, m, d, h, mi, 0));
  };
  // dist_act withholds when it is 1, not when it is 0 or NULL. dist_dat is compared by day: with
  // 14 May 12:00 stored, an event on 14 May at 23:59 still has recipients, and one on 15 May has
  // none.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}, "+79005556677"},
      {1, std::nullopt, {}, ""},
      {0, std::nullopt, {}, "+79005556677"},
      {std::nullopt, ts(2024, 5, 14, 12, 0), {.day = 15, .month = 5}, ""},
      {std::nullopt, ts(2024, 5, 14, 12, 0), {.day = 14, .month = 5, .hour = 23, .minute = 59}, "+79005556677"},
      {std::nullopt, ts(1899, 12, 30, 0, 0), {}, "+79005556677"},  // the zero date: not set
  };
  int64_t id = 1;
  for (const Case& c : cases) {
    ++id;
    add_person(db(), {.id = id, .dist_act = c.dist_act, .dist_dat = c.dist_dat});
    add_key(db(), id * 1000, id);
    // Every case has its own person and key, since earlier rows stay in the tables. Id 2, for
    // instance, owns key 2000, written as 00000000000007D0.
    const std::string frame = frame8(kA, c.event, hex(static_cast<uint64_t>(id * 1000), 16), 0, 2);
    const auto filled = fill_templates(rule_job(frame, 0, "", "", 1), connections());
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->owner_recipients, c.recipients) << id;
    EXPECT_EQ(filled->person, "Иванов Пётр") << id;  // filled in whatever the switches say
  }
}

class NotifyReport : public NotifyTemplatesDb {
 protected:
  void add_user(int64_t id, const std::string& lname) {
    add_person(db(), {.id = id, .lname = lname, .fname = "И", .sname = "О"});
  }
  // All passages fall on 15 May 2024 between 09:00 and 10:00, before the default event time of
  // 10:00, so minute alone decides which is the latest.
  void pass(int64_t usr, const char* dvs, int minute, int evn, int evnh = 0) {
    db().autocommit("INSERT INTO fb_evn (dt,dvs,evn,evnh,usr) VALUES (:dt,:dvs,:evn,:evnh,:usr)",
                    {{"dt", DbTimestamp(local(2024, 5, 15, 9, minute, 0))},
                     {"dvs", dvs},
                     {"evn", evn},
                     {"evnh", evnh},
                     {"usr", usr}});
  }
  void SetUp() override {
    // Must come first: it opens the connection that db() returns and clears the rows of the
    // previous test.
    NotifyTemplatesDb::SetUp();
    add_user(1, "Петров");  // last in at A
    add_user(2, "Сидоров");  // in at A, then out at B
    add_user(3, "Козлов");  // last in at C
    add_user(4, "Белов");  // in at A, then a refused try (evnh 5) later: still counts
    pass(1, kA, 1, 3);
    pass(2, kA, 1, 3);
    pass(2, kB, 5, 5);
    pass(3, kC, 2, 3);
    pass(4, kA, 3, 3);
    pass(4, kA, 8, 3, 5);
    pass(0, kA, 9, 3);  // no user
  }
  std::string mail(const std::string& tmpl, int vor = 1) {
    const auto filled =
        fill_templates(rule_job(frame8(kA, {}, kKey, 0x0A, 0x08), 9, tmpl, tmpl, 0, vor), connections());
    EXPECT_TRUE(filled);
    // An ASSERT macro cannot be used in a function returning a value, so this return keeps an
    // empty result from being dereferenced.
    if (!filled) return {};
    EXPECT_EQ(filled->sms, tmpl) << "the SMS template keeps the tag";
    return filled->mail;
  }
};

// Sidorov shows the effect of the list: with A alone his latest passage is inwards, while adding B
// brings in his later exit and drops him. The upper-case tag stays in the text, so unlike the
// placeholders this tag is matched with regard to case. Names are expected in alphabetical order.
TEST_F(NotifyReport, ListsThePeopleWhoseLatestPassageWasInwards) {
  // Four characters, backslash r backslash n, and not a real line break: the mail text carries the
  // escape as written.
  const std::string br = "\\r\\n";
  // Only the job's own controller: the exit at B is not seen.
  EXPECT_EQ(mail("Итог:<%report_whoisinside>."),
            "Итог:" + br + "Внутри 3 чел." + br + "Белов И О" + br + "Петров И О" + br + "Сидоров И О" + br + ".");
  // The controllers named in the tag are covered too, the first of a "," list included.
  EXPECT_EQ(mail("<%REPORT_WHOISINSIDE:X><%report_whoisinside:0A1B2C3D4E02,0A1B2C3D4E03>"),
            "<%REPORT_WHOISINSIDE:X>" + br + "Внутри 3 чел." + br + "Белов И О" + br + "Козлов И О" + br +
                "Петров И О" + br);
  // Orientation 2 counts the 05 passages as inwards.
  EXPECT_EQ(mail("<%report_whoisinside:0A1B2C3D4E02>", 2), br + "Внутри 1 чел." + br + "Сидоров И О" + br);
}

}  // namespace
}  // namespace orvalis
