/*
 * Checks how a terminal task's outcome is recorded and how a request body becomes a job.
 * settaskresult puts result and params into the registry entry as Base64 of CP1251 text, so the
 * tests read the entry back with find and either decode it or compare it with base64_ansi. Time
 * comes from a field that the tests move by hand. The terminal_job cases need no registry.
 */
#include "terminals/task_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/base64.h"
#include "core/ansi.h"
#include "terminals/family_threads.h"

namespace orvalis {
namespace {

TEST(TaskResults, Base64OfTheCp1251Bytes) {
  struct Case {
    std::string text;
    std::string base64;
  };
  const Case cases[] = {
      {"", ""},
      {"ok", "b2s="},
      {"abc", "YWJj"},
      {"tank_error: No free threads", "dGFua19lcnJvcjogTm8gZnJlZSB0aHJlYWRz"},
      {"Ошибка", "zvjo4erg"},  // CP1251 CE F8 E8 E1 EA E0
      {"€ №", "iCC5"},         // 88 20 B9
      {"日", "Pw=="},          // not in CP1251: "?"
  };
  for (const Case& c : cases) EXPECT_EQ(base64_ansi(c.text), c.base64) << c.text;
  // Long texts stay on one line.
  std::string long_base64;
  // "eHh4" is the Base64 of three x, so 40 repeats match 120 x: 160 signs without padding.
  for (int i = 0; i < 40; ++i) long_base64 += "eHh4";
  EXPECT_EQ(base64_ansi(std::string(120, 'x')), long_base64);
}

class SetTaskResult : public ::testing::Test {
 protected:
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::from_time_t(1'700'000'000);
  // The second clock reads wall at each call, so a test shifts the time by adding to the field.
  // wall is declared first and so has its value before the registry is built.
  TaskRegistry tasks{std::chrono::steady_clock::now, [this] { return wall; }};
};

TEST_F(SetTaskResult, StoresBothFieldsInBase64AndCompletes) {
  const std::string id = tasks.new_task(0);
  // Moves the clock after creation, so stoptime can equal wall only if it is taken when the result
  // is stored.
  wall += std::chrono::seconds(5);
  settaskresult(tasks, id, "lib_error: Устройство занято", "a|b");
  const TTask task = *tasks.find(id);
  EXPECT_TRUE(task.complete);
  EXPECT_EQ(task.stoptime, wall);
  EXPECT_EQ(cp1251_to_utf8(base64decode(task.result)), "lib_error: Устройство занято");
  EXPECT_EQ(task.params, base64_ansi("a|b"));
}

TEST_F(SetTaskResult, ProgressReportCompletesAndTheFinalCallReplacesIt) {
  const std::string id = tasks.new_task(0);
  // An interim "process" report already sets complete, so that flag does not mean the work is
  // over. The later call must still overwrite result, params and stoptime.
  settaskresult(tasks, id, "process", "10\r\n0\r\n0");
  EXPECT_TRUE(tasks.find(id)->complete);
  EXPECT_EQ(tasks.find(id)->result, base64_ansi("process"));
  wall += std::chrono::seconds(30);
  settaskresult(tasks, id, "ok", "10\r\n9\r\n1");
  const TTask task = *tasks.find(id);
  EXPECT_EQ(task.result, base64_ansi("ok"));
  EXPECT_EQ(task.params, base64_ansi("10\r\n9\r\n1"));
  EXPECT_EQ(task.stoptime, wall);
}

TEST_F(SetTaskResult, UnknownIdChangesNothing) {
  const std::string id = tasks.new_task(0);
  settaskresult(tasks, "00000000000000000000000000000000", "ok", "");
  EXPECT_FALSE(tasks.find(id)->complete);
  EXPECT_EQ(tasks.size(), 1u);
}

TEST(TerminalJob, BodyLinesGiveLoginPasswordAndParameters) {
  struct Case {
    std::string body;
    std::vector<std::string> want;  // login, password, param3, param4
  };
  // CR LF, a lone LF and a lone CR each end a line. "admin\r\n" is still one line, while
  // "admin\r\n\r\n" has an empty second one and so keeps the login. Lines after the fourth are
  // dropped.
  const Case cases[] = {
      {"", {"", "", "", ""}},
      {"admin", {"", "", "", ""}},  // a single line counts as no credentials
      {"admin\r\n", {"", "", "", ""}},
      {"admin\r\npass", {"admin", "pass", "", ""}},
      {"admin\r\npass\r\n", {"admin", "pass", "", ""}},
      {"admin\npass\rp3", {"admin", "pass", "p3", ""}},
      {"admin\r\npass\r\np3\r\np4", {"admin", "pass", "p3", "p4"}},
      {"admin\r\npass\r\np3\r\np4\r\nextra", {"admin", "pass", "p3", "p4"}},
      {"\r\npass", {"", "pass", "", ""}},
      {"admin\r\n\r\n", {"admin", "", "", ""}},
  };
  const TerminalFields fields{.db_name = "c", .dbg_name = "g", .db_lib = "l", .db_pass = "p", .debuglog = true};
  for (const Case& c : cases) {
    const TerminalTask task{.guid = "id", .ip = "10.0.0.1", .port = 37777, .command = "gettime", .body = c.body,
                            .sn = "SN1"};
    const TerminalJob job = terminal_job(task, fields);
    EXPECT_EQ((std::vector<std::string>{job.user_login, job.user_password, job.param3, job.param4}), c.want)
        << testing::PrintToString(c.body);
    EXPECT_EQ(job.guid, "id");
    EXPECT_EQ(job.ip, "10.0.0.1");
    EXPECT_EQ(job.port, 37777);
    EXPECT_EQ(job.command, "gettime");
    EXPECT_EQ(job.terminal_sn, "SN1");
    EXPECT_EQ(job.fields.db_name, "c");
    EXPECT_TRUE(job.fields.debuglog);
  }
}

}  // namespace
}  // namespace orvalis
