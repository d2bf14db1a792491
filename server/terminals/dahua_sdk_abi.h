#pragma once
// The C interface of the Dahua network library as the service uses it: the
// entry points with what they take, and the records as byte layouts. A record
// is a zeroed byte array of its size with fields at fixed offsets; integers
// are little-endian, 32-bit signed unless said, addresses 64-bit.
//
// Booleans come back as an int of which only the low byte counts.

#include <cstddef>
#include <cstdint>

namespace orvalis::dahua_abi {

extern "C" {
using InitFn = int (*)(void* disconnect_callback, int64_t user_data);
using CleanupFn = void (*)();
using LoginWithHighLevelSecurityFn = int64_t (*)(void* login_in, void* login_out);
using GetLastErrorFn = uint32_t (*)();
using LogoutFn = int (*)(int64_t login);
// User, face and card services: (login, operation, input, output, wait ms).
using OperateAccessServiceFn = int (*)(int64_t login, int32_t operation, void* in, void* out, int32_t wait_ms);
using QueryDeviceTimeFn = int (*)(int64_t login, void* time, int32_t wait_ms);
using SetupDeviceTimeFn = int (*)(int64_t login, void* time);
using GetDevConfigFn = int (*)(int64_t login, uint32_t command, int32_t channel, void* buffer, uint32_t buffer_size,
                               uint32_t* returned, int32_t wait_ms);
using ControlDeviceFn = int (*)(int64_t login, int32_t control_type, void* parameter, int32_t wait_ms);
// Entry points that must be there but are never called.
using UnusedFn = void (*)();
}

// The library's file in its folder.
inline constexpr const char* kLibraryFile = "libdhnetsdk.so";

// Entry point names in binding order.
inline constexpr const char* kEntryPoints[20] = {
    "CLIENT_Init",
    "CLIENT_Cleanup",
    "CLIENT_GetSDKVersion",
    "CLIENT_LoginWithHighLevelSecurity",
    "CLIENT_GetLastError",
    "CLIENT_Logout",
    "CLIENT_StartFindUserInfo",
    "CLIENT_DoFindUserInfo",
    "CLIENT_StopFindUserInfo",
    "CLIENT_OperateAccessUserService",
    "CLIENT_OperateAccessFaceService",
    "CLIENT_OperateAccessCardService",
    "CLIENT_StartFindCardInfo",
    "CLIENT_DoFindCardInfo",
    "CLIENT_StopFindCardInfo",
    "CLIENT_QueryDeviceTime",
    "CLIENT_SetupDeviceTime",
    "CLIENT_GetDevConfig",
    "CLIENT_LoginEx2",
    "CLIENT_ControlDevice",
};

// Login input: size, address, port, user name, password, a zero field.
struct LoginIn {
  static constexpr size_t kSize = 216;
  static constexpr size_t kIp = 4, kIpWidth = 64;
  static constexpr size_t kPort = 68;
  static constexpr size_t kUser = 72, kUserWidth = 64;
  static constexpr size_t kPassword = 136, kPasswordWidth = 64;
};
struct LoginOut {
  static constexpr size_t kSize = 248;
};

// Device attributes, filled by the library.
struct DeviceAttributes {
  static constexpr size_t kSize = 212;
  static constexpr size_t kVersionA = 4, kBuildA = 8, kVersionB = 28, kBuildB = 32;
  static constexpr size_t kSerial = 100, kModel = 149;
};
inline constexpr uint32_t kDevConfigDeviceAttributes = 1;

// Six 32-bit values: year, month, day, hour, minute, second.
struct TimeRecord {
  static constexpr size_t kSize = 24;
};

// Input of an access service: size, item count, address of the item record.
struct ServiceIn {
  static constexpr size_t kSize = 16;
  static constexpr size_t kCount = 4, kItem = 8;
};
// Output of an access service: size (16 or 24), result count, address of one
// 32-bit failure code.
struct ServiceOut {
  static constexpr size_t kShortSize = 16, kLongSize = 24;
  static constexpr size_t kCount = 4, kFailCode = 8;
};

// Both clear-all records hold only their size.
struct ClearAll {
  static constexpr size_t kSize = 4;
};

struct RemoveIn {
  static constexpr size_t kSize = 3208;
  static constexpr size_t kCount = 4, kIds = 8, kIdWidth = 32;
};

struct UserRecord {
  static constexpr size_t kSize = 6784;
  static constexpr size_t kId = 0, kName = 32, kIdWidth = 32;
  static constexpr size_t kValue72 = 72;    // 200
  static constexpr size_t kValue172 = 172;  // 1
  static constexpr size_t kStart = 952, kEnd = 976;
};

struct CardRecord {
  static constexpr size_t kSize = 4180;
  static constexpr size_t kNumber = 0, kUser = 32, kWidth = 32;
};

struct FaceRecord {
  static constexpr size_t kSize = 43208;
  static constexpr size_t kUser = 0, kUserWidth = 32;
  static constexpr size_t kPhotoCount = 41076;  // 1
  static constexpr size_t kLength = 41080, kLengthAgain = 41100;
  static constexpr size_t kBuffers = 41120, kBufferCount = 5;
  static constexpr size_t kBufferSize = 102400;
};

// Operations of the access services.
inline constexpr int32_t kAccessInsert = 0;
inline constexpr int32_t kAccessRemove = 2;
inline constexpr int32_t kAccessClear = 3;
inline constexpr int32_t kFaceInsert = 2;
inline constexpr int32_t kControlReboot = 0;

inline bool succeeded(int result) { return (result & 0xFF) == 1; }

}  // namespace orvalis::dahua_abi
