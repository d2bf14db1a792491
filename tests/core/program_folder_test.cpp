/*
 * Checks how the program's folder is found: from the last `--home` option, or from the place of
 * the executable without one.
 */
#include "core/program_folder.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvalis {
namespace {

TEST(ProgramFolder, HomeOptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> home;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--console"}, std::nullopt},
      {{"--home", "/srv/acs"}, "/srv/acs"},
      {{"--home=/srv/acs"}, "/srv/acs"},
      {{"--console", "--home", "/a", "--home=/b"}, "/b"},  // the last one wins
  };
  for (const auto& c : cases) {
    auto got = home_option(c.args);
    ASSERT_EQ(got.has_value(), c.home.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.home);
    }
  }
  // The value can be missing in three ways: no next argument, nothing after the equals sign, or an
  // empty next argument.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--home"}, {"--home="}, {"--home", ""}}) {
    EXPECT_THROW(home_option(bad), std::invalid_argument);
  }
}

TEST(ProgramFolder, DefaultsToTheExecutablesFolder) {
  std::vector<std::string> none;
  auto folder = program_folder(none);
  // Holds only while the test executable is named core_tests.
  EXPECT_TRUE(std::filesystem::exists(folder / "core_tests"));
  std::vector<std::string> rel{"--home", "some/where"};
  // A relative home is resolved against the current directory.
  EXPECT_EQ(program_folder(rel), (std::filesystem::current_path() / "some/where").lexically_normal());
}

}  // namespace
}  // namespace orvalis
