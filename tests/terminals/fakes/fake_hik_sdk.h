#pragma once
// The control side of the fake Hikvision library (fake_hik_sdk.cpp), a shared
// library built from the service's own view of the library's ABI. A test
// reaches its state through `fake_hik_state`, found with dlsym in the very
// copy the worker loads.
//
// Each entry point answers with the next reply scripted for it, or with
// success (user id 1, handle 1, true). Every call is recorded with the bytes
// of the records it was given, and the fake checks what it can of every
// record on its own: the size argument against the record's own size field
// and the size that goes with its command, the handles and user ids against
// the open ones. What it finds wrong goes to `problems`.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "terminals/hik_sdk_abi.h"

namespace orvalis::testing {

// One buffer handed to the configuration's callback.
struct FakeHikDelivery {
  uint32_t type = 0;
  std::vector<uint8_t> bytes{};
  // When not empty: the fake keeps these bytes and writes their address into
  // `bytes` at `pointer_at` (a face capture's picture).
  std::vector<uint8_t> pointee{};
  size_t pointer_at = 0;
};

struct FakeHikReply {
  int32_t result = 1;               // Bool, user id or handle
  uint32_t error = 0;               // what GetLastError gives afterwards
  std::vector<uint8_t> out{};       // copied into the call's out buffer
  std::vector<FakeHikDelivery> deliveries{};  // from a thread of the fake, before the call returns
  std::function<void()> then{};     // run on the caller's thread last (a test's stop request)
};

struct FakeHikCall {
  std::string name{};               // without the "NET_DVR_" prefix
  int64_t target = 0;               // user id or handle
  uint32_t command = 0;             // command, ability or data type
  int32_t channel = 0;
  std::vector<uint8_t> record{};    // the record (login record for Login_V40)
  std::vector<uint8_t> pointee{};   // a face record's picture, read at the send
};

struct FakeHikState {
  std::mutex m;
  int32_t init = 1;
  uint32_t version = 0x00060002;
  std::map<std::string, std::deque<FakeHikReply>> replies;
  std::vector<FakeHikCall> calls;
  std::vector<std::string> problems;
  uint32_t last_error = 0;
  int32_t next_user = 1;
  int32_t next_handle = 1;
  std::vector<int32_t> users;       // logged in
  std::vector<int32_t> configs;     // started, not stopped
  int inits = 0;
  int cleanups = 0;
  // Called on the caller's thread as each entry point (but Init, the version,
  // Cleanup and GetLastError) is entered, with its name.
  std::function<void(const std::string&)> observe{};

  void reset() {
    std::lock_guard lock(m);
    init = 1;
    version = 0x00060002;
    replies.clear();
    calls.clear();
    problems.clear();
    last_error = 0;
    users.clear();
    configs.clear();
    inits = cleanups = 0;
    observe = nullptr;
  }
  void script(const std::string& name, FakeHikReply reply) {
    std::lock_guard lock(m);
    replies[name].push_back(std::move(reply));
  }
  std::vector<FakeHikCall> calls_of(const std::string& name) {
    std::lock_guard lock(m);
    std::vector<FakeHikCall> out;
    for (const FakeHikCall& c : calls) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const FakeHikCall& c : calls) out.push_back(c.name);
    return out;
  }
};

using FakeHikStateFn = FakeHikState*();

}  // namespace orvalis::testing
