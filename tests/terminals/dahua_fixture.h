#pragma once
// The fake Dahua library as the tests reach it (the same loaded instance the
// service binds), and a program folder that holds it where the service looks.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_dahua_control.h"

namespace orvalis::testing {

class FakeDahua {
 public:
  static FakeDahua& get() {
    static FakeDahua fake;
    return fake;
  }

  FakeDahuaResetFn reset = nullptr;
  FakeDahuaSetInitFn set_init = nullptr;
  FakeDahuaFailFn fail = nullptr;
  FakeDahuaHoldFn hold = nullptr;
  FakeDahuaCountFn count = nullptr;
  FakeDahuaOpenSessionsFn open_sessions = nullptr;
  FakeDahuaSetDeviceFn set_device = nullptr;
  FakeDahuaSetTimeFn set_time = nullptr;
  FakeDahuaObserveFn observe = nullptr;

  std::vector<std::string> calls() const { return lines(calls_); }
  std::vector<std::string> errors() const { return lines(errors_); }

  // Puts the library (by a link, so the service loads this same instance)
  // into `folder` of the program folder.
  static void install(const std::filesystem::path& program_folder, const std::string& folder = "dahualibx64",
                      const std::string& library = ORV_FAKE_DAHUA_LIB) {
    std::filesystem::create_directories(program_folder / folder);
    std::filesystem::create_symlink(library, program_folder / folder / "libdhnetsdk.so");
  }

 private:
  FakeDahua() {
    // Kept open for the whole process: the fake's state lives as long.
    handle_ = dlopen(ORV_FAKE_DAHUA_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
    bind(reset, "FAKE_Reset");
    bind(set_init, "FAKE_SetInit");
    bind(fail, "FAKE_Fail");
    bind(hold, "FAKE_Hold");
    bind(count, "FAKE_Count");
    bind(open_sessions, "FAKE_OpenSessions");
    bind(set_device, "FAKE_SetDevice");
    bind(set_time, "FAKE_SetTime");
    bind(observe, "FAKE_Observe");
    bind(calls_, "FAKE_Calls");
    bind(errors_, "FAKE_Errors");
  }
  template <class Fn>
  void bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (!fn) throw std::runtime_error(std::string("fake lacks ") + name);
  }
  static std::vector<std::string> lines(FakeDahuaTextFn fn) {
    const size_t n = fn(nullptr, 0);
    std::string text(n, '\0');
    fn(text.data(), n);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void* handle_ = nullptr;
  FakeDahuaTextFn calls_ = nullptr;
  FakeDahuaTextFn errors_ = nullptr;
};

}  // namespace orvalis::testing
