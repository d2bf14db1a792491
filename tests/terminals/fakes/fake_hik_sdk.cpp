// A Hikvision network library of the tests' own, built from the service's
// header of the library's ABI: it plays the terminal as fake_hik_sdk.h says.
// FAKE_HIK_WITHOUT_SET_CONFIG builds a variant that lacks one entry point.
#include "fake_hik_sdk.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

namespace abi = orvalis::hik_abi;
using orvalis::testing::FakeHikCall;
using orvalis::testing::FakeHikReply;
using orvalis::testing::FakeHikState;

FakeHikState& state() {
  static FakeHikState s;
  return s;
}

abi::ConfigCallback g_callback = nullptr;
void* g_user_data = nullptr;

int32_t i32(const void* p) {
  int32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// The next reply of `name` (success when none is scripted); records the call.
FakeHikReply take(const std::string& name, FakeHikCall call) {
  FakeHikState& s = state();
  std::function<void(const std::string&)> observe;
  {
    std::lock_guard lock(s.m);
    observe = s.observe;
  }
  if (observe) observe(name);
  std::lock_guard lock(s.m);
  call.name = name;
  s.calls.push_back(std::move(call));
  FakeHikReply reply;
  auto it = s.replies.find(name);
  if (it != s.replies.end() && !it->second.empty()) {
    reply = std::move(it->second.front());
    it->second.pop_front();
  }
  s.last_error = reply.error;
  return reply;
}

void problem(std::string text) {
  std::lock_guard lock(state().m);
  state().problems.push_back(std::move(text));
}

// The record's own size field must match the size given and the command's.
void check_sized(const char* what, const void* record, uint32_t size, size_t expected) {
  if (record == nullptr) return problem(std::string(what) + ": no record");
  if (size != expected) problem(std::string(what) + ": size " + std::to_string(size));
  if (static_cast<uint32_t>(i32(record)) != size) problem(std::string(what) + ": size field differs from size");
}

bool listed(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

void check_user(int32_t user) {
  bool known;
  {
    std::lock_guard lock(state().m);
    known = listed(state().users, user);
  }
  if (!known) problem("call with user id " + std::to_string(user) + " not logged in");
}

// Deliveries from a thread of the library, as the real one calls back.
void deliver(FakeHikReply& reply) {
  for (auto& d : reply.deliveries) {
    if (!d.pointee.empty()) {
      const uint64_t address = reinterpret_cast<uintptr_t>(d.pointee.data());
      std::memcpy(d.bytes.data() + d.pointer_at, &address, 8);
    }
  }
  if (reply.deliveries.empty() || g_callback == nullptr) return;
  std::thread([&reply] {
    for (auto& d : reply.deliveries) {
      g_callback(d.type, d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), g_user_data);
    }
  }).join();
}

abi::Bool finish(FakeHikReply& reply, void* out = nullptr, size_t out_size = 0) {
  if (out != nullptr && !reply.out.empty()) std::memcpy(out, reply.out.data(), std::min(out_size, reply.out.size()));
  deliver(reply);
  if (reply.then) reply.then();
  return reply.result;
}

std::vector<uint8_t> bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return p ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
}

size_t condition_size(uint32_t command) {
  switch (command) {
    case abi::kCardConfig: return abi::cardcond::kSize;
    case abi::kFaceConfig: return abi::facecond::kSize;
    case abi::kFingerConfig: return abi::fingercond::kSize;
    case abi::kDeleteFingers: return abi::deletion::kSize;
    case abi::kCaptureFace:
    case abi::kCaptureFinger: return abi::capturecond::kSize;
    default: return 0;
  }
}

// The command of each open handle, to tell the record a send must carry.
std::map<int32_t, uint32_t> g_config_commands;

}  // namespace

extern "C" {

orvalis::testing::FakeHikState* fake_hik_state() { return &state(); }

abi::Bool NET_DVR_Init() {
  std::lock_guard lock(state().m);
  ++state().inits;
  return state().init;
}

uint32_t NET_DVR_GetSDKVersion() {
  std::lock_guard lock(state().m);
  return state().version;
}

void NET_DVR_GetSDKBuildVersion() { problem("GetSDKBuildVersion called"); }
void NET_DVR_Login_V30() { problem("Login_V30 called"); }

abi::Bool NET_DVR_Cleanup() {
  std::lock_guard lock(state().m);
  ++state().cleanups;
  return 1;
}

int32_t NET_DVR_Login_V40(void* login, void* device_info) {
  FakeHikReply reply = take("Login_V40", {.record = bytes(login, abi::login::kSize)});
  if (device_info) std::memset(device_info, 0x5A, abi::kDeviceInfoSize);  // the whole record is ours to fill
  if (reply.result == 1) {
    std::lock_guard lock(state().m);
    reply.result = state().next_user++;
    state().users.push_back(reply.result);
  }
  return finish(reply);
}

abi::Bool NET_DVR_Logout(int32_t user) {
  check_user(user);
  {
    std::lock_guard lock(state().m);
    std::erase(state().users, user);
  }
  FakeHikReply reply = take("Logout", {.target = user});
  return finish(reply);
}

uint32_t NET_DVR_GetLastError() {
  std::lock_guard lock(state().m);
  return state().last_error;
}

abi::Bool NET_DVR_GetDVRConfig(int32_t user, uint32_t command, int32_t channel, void* out, uint32_t out_size,
                               uint32_t* returned) {
  check_user(user);
  FakeHikReply reply = take("GetDVRConfig", {.target = user, .command = command, .channel = channel});
  const size_t want = command == abi::kGetTime            ? abi::kTimeSize
                      : command == abi::kGetDeviceParams ? abi::devparams::kSize
                                                          : abi::kAcsConfigSize;
  if (out_size != want) problem("GetDVRConfig " + std::to_string(command) + ": size " + std::to_string(out_size));
  if (returned) *returned = static_cast<uint32_t>(std::min<size_t>(out_size, reply.out.size()));
  return finish(reply, out, out_size);
}

abi::Bool NET_DVR_RebootDVR(int32_t user) {
  check_user(user);
  FakeHikReply reply = take("RebootDVR", {.target = user});
  return finish(reply);
}

abi::Bool NET_DVR_GetDeviceAbility(int32_t user, uint32_t type, char* in, uint32_t in_length, char* out,
                                   uint32_t out_size) {
  check_user(user);
  FakeHikReply reply = take("GetDeviceAbility", {.target = user, .command = type, .record = bytes(in, in_length)});
  if (out_size != abi::kAbilityAnswerSize) problem("GetDeviceAbility: answer size " + std::to_string(out_size));
  return finish(reply, out, out_size);
}

abi::Bool NET_DVR_RemoteControl(int32_t user, uint32_t command, void* record, uint32_t size) {
  check_user(user);
  check_sized("RemoteControl", record, size,
              command == abi::kClearAllCards ? abi::cardclear::kSize : abi::deletion::kSize);
  FakeHikReply reply = take("RemoteControl", {.target = user, .command = command, .record = bytes(record, size)});
  return finish(reply);
}

int32_t NET_DVR_StartRemoteConfig(int32_t user, uint32_t command, void* condition, uint32_t size,
                                  abi::ConfigCallback callback, void* user_data) {
  check_user(user);
  check_sized("StartRemoteConfig", condition, size, condition_size(command));
  if (callback == nullptr) problem("StartRemoteConfig without a callback");
  FakeHikReply reply =
      take("StartRemoteConfig", {.target = user, .command = command, .record = bytes(condition, size)});
  g_callback = callback;
  g_user_data = user_data;
  if (reply.result == 1) {
    std::lock_guard lock(state().m);
    reply.result = state().next_handle++;
    state().configs.push_back(reply.result);
    g_config_commands[reply.result] = command;
  }
  return finish(reply);
}

abi::Bool NET_DVR_SendRemoteConfig(int32_t handle, uint32_t data_type, char* record, uint32_t size) {
  uint32_t command = 0;
  {
    std::lock_guard lock(state().m);
    if (!listed(state().configs, handle)) state().problems.push_back("send on a handle not open");
    command = g_config_commands[handle];
  }
  const size_t want = command == abi::kCardConfig   ? abi::card::kSize
                      : command == abi::kFaceConfig ? abi::face::kSize
                                                    : abi::finger::kSize;
  const uint32_t type = command == abi::kFaceConfig ? abi::kSendFace : abi::kSendCard;
  if (data_type != type) problem("send of data type " + std::to_string(data_type));
  check_sized("SendRemoteConfig", record, size, want);
  FakeHikCall call{.target = handle, .command = data_type, .record = bytes(record, size)};
  if (command == abi::kFaceConfig && record != nullptr && size == abi::face::kSize) {
    // The picture is read now, through the record's pointer.
    const auto length = static_cast<size_t>(i32(record + abi::face::kLength));
    uint64_t address = 0;
    std::memcpy(&address, record + abi::face::kPicture, 8);
    if (length > 0) call.pointee = bytes(reinterpret_cast<const void*>(address), length);
  }
  FakeHikReply reply = take("SendRemoteConfig", std::move(call));
  return finish(reply);
}

abi::Bool NET_DVR_StopRemoteConfig(int32_t handle) {
  {
    std::lock_guard lock(state().m);
    if (!listed(state().configs, handle)) state().problems.push_back("stop of a handle not open");
    std::erase(state().configs, handle);
  }
  FakeHikReply reply = take("StopRemoteConfig", {.target = handle});
  return finish(reply);
}

#ifndef FAKE_HIK_WITHOUT_SET_CONFIG
abi::Bool NET_DVR_SetDVRConfig(int32_t user, uint32_t command, int32_t channel, void* record, uint32_t size) {
  check_user(user);
  if (size != abi::kTimeSize) problem("SetDVRConfig: size " + std::to_string(size));
  FakeHikReply reply =
      take("SetDVRConfig", {.target = user, .command = command, .channel = channel, .record = bytes(record, size)});
  return finish(reply);
}
#endif

}  // extern "C"
