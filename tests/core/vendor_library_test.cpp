/*
 * Loads a small fake shared library, fills typed function pointers from it by name, and checks how
 * loading, binding and ownership of the handle fail or end. Names can be found only between a
 * successful open and a close, and a move takes the handle along.
 */
#include "core/vendor_library.h"

#include <gtest/gtest.h>

namespace orvalis {
namespace {

using AnswerFn = int();
using TwiceFn = int(int);

TEST(VendorLibrary, BindsEveryEntryPointOrNamesTheFirstMissing) {
  VendorLibrary lib;
  ASSERT_TRUE(lib.open(ORV_FAKE_VENDOR_LIB)) << lib.error();

  AnswerFn* answer = nullptr;
  TwiceFn* twice = nullptr;
  ASSERT_TRUE(lib.bind(std::pair{&answer, "fake_answer"}, std::pair{&twice, "fake_twice"}));
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(twice(21), 42);

  AnswerFn* gone = nullptr;
  AnswerFn* also_gone = nullptr;
  // Two of the four names are missing; missing() keeps the first of them in argument order.
  EXPECT_FALSE(lib.bind(std::pair{&answer, "fake_answer"}, std::pair{&gone, "fake_gone"},
                        std::pair{&also_gone, "fake_also_gone"}, std::pair{&twice, "fake_twice"}));
  EXPECT_EQ(lib.missing(), "fake_gone");
  EXPECT_EQ(gone, nullptr);
  EXPECT_NE(twice, nullptr) << "names after a missing one are still bound";
}

TEST(VendorLibrary, RefusesWhatItCannotLoad) {
  struct Case {
    const char* name;
    std::filesystem::path file;
  };
  // The system loader would normally find a bare libc.so.6 on its search path, so the second case
  // shows that relative paths are refused.
  const Case cases[] = {
      {"missing file", "/nonexistent/folder/libvendor.so"},
      {"relative path", "libc.so.6"},
      {"not a library", ORV_TESTS_DIR "/core/fakes/fake_vendor_lib.cpp"},
  };
  for (const auto& c : cases) {
    VendorLibrary lib;
    EXPECT_FALSE(lib.open(c.file)) << c.name;
    EXPECT_FALSE(lib.loaded()) << c.name;
    EXPECT_FALSE(lib.error().empty()) << c.name;
    // Binding without a loaded library must answer false like a missing name.
    AnswerFn* answer = nullptr;
    EXPECT_FALSE(lib.bind(std::pair{&answer, "fake_answer"})) << c.name;
  }
}

TEST(VendorLibrary, MovesAndClosesItsHandle) {
  VendorLibrary a;
  ASSERT_TRUE(a.open(ORV_FAKE_VENDOR_LIB));
  VendorLibrary b = std::move(a);
  EXPECT_FALSE(a.loaded());
  EXPECT_TRUE(b.loaded());
  EXPECT_NE(b.symbol("fake_answer"), nullptr);
  b.close();
  EXPECT_EQ(b.symbol("fake_answer"), nullptr);
}

}  // namespace
}  // namespace orvalis
