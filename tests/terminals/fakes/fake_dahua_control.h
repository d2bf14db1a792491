#pragma once
// The control entry points of the fake Dahua library, which a test reaches
// through dlsym on the same file the service loads (one instance per
// process). The fake keeps one line per call it received, and one line per
// record that broke the layout.

#include <cstddef>
#include <cstdint>

extern "C" {
// Forgets calls, errors, scripts, sessions and held logins.
using FakeDahuaResetFn = void (*)();
// `fn(context)` is called at the start of every access service call, outside
// the fake's lock; nullptr: nothing.
using FakeDahuaObserveFn = void (*)(void (*fn)(void*), void* context);
// What CLIENT_Init returns from now on.
using FakeDahuaSetInitFn = void (*)(int result);
// The next `times` calls of `call` ("Login", "User", "Card", "Face",
// "Remove", "ClearAll", "DevConfig", "Control", "QueryTime", "SetupTime")
// whose key matches `key` fail with `failcode` in the output record (access
// services) and `last_error` from CLIENT_GetLastError. The key is the user id
// (User, Card, Face, Remove) or "ip:port" (Login); "" matches any.
using FakeDahuaFailFn = void (*)(const char* call, const char* key, int times, int32_t failcode,
                                 uint32_t last_error);
// While on, each login waits (after it is recorded) until it is turned off.
using FakeDahuaHoldFn = void (*)(int on);
// Calls recorded whose line begins with `prefix`.
using FakeDahuaCountFn = int (*)(const char* prefix);
// The recorded call lines (or layout errors), each ended by "\n"; the full
// length is returned, at most `size` bytes are copied.
using FakeDahuaTextFn = size_t (*)(char* buffer, size_t size);
// Sessions logged in and not logged out.
using FakeDahuaOpenSessionsFn = int (*)();
// The 212 bytes GetDevConfig hands back, and the six values of QueryDeviceTime.
using FakeDahuaSetDeviceFn = void (*)(const uint8_t* attributes);
using FakeDahuaSetTimeFn = void (*)(const int32_t* six);
}
