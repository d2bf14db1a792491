#pragma once
// What the service expects of the Hikvision network library: its entry
// points (C linkage, the platform's default calling convention), the
// callback of a remote configuration, and the byte layout of every record
// that passes between the two. Records are byte arrays the program builds at
// the offsets below; nothing here depends on a structure's packing.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvalis::hik_abi {

// A Boolean result is true when non-zero. A send counts as made only when
// the low byte of its result is 1.
using Bool = int32_t;

// Buffer type 0 carries a status word, 2 a data record; others tell progress.
using ConfigCallback = void (*)(uint32_t buffer_type, void* buffer, uint32_t length, void* user_data);

using InitFn = Bool();
using GetSDKVersionFn = uint32_t();  // high 16 bits major, low 16 bits minor
using UnusedFn = void();             // bound so that a library lacking them is refused, never called
using CleanupFn = Bool();
using Login_V40Fn = int32_t(void* login, void* device_info);  // user id, -1 on failure
using LogoutFn = Bool(int32_t user);
using GetLastErrorFn = uint32_t();
using GetDVRConfigFn = Bool(int32_t user, uint32_t command, int32_t channel, void* out, uint32_t out_size,
                            uint32_t* returned);
using RebootDVRFn = Bool(int32_t user);
using GetDeviceAbilityFn = Bool(int32_t user, uint32_t ability_type, char* in, uint32_t in_length, char* out,
                                uint32_t out_size);
using RemoteControlFn = Bool(int32_t user, uint32_t command, void* record, uint32_t size);
using StartRemoteConfigFn = int32_t(int32_t user, uint32_t command, void* condition, uint32_t size,
                                    ConfigCallback callback, void* user_data);  // handle, -1 on failure
using SendRemoteConfigFn = Bool(int32_t handle, uint32_t data_type, char* record, uint32_t size);
using StopRemoteConfigFn = Bool(int32_t handle);
using SetDVRConfigFn = Bool(int32_t user, uint32_t command, int32_t channel, void* record, uint32_t size);

// The entry points, in the order they are bound.
inline constexpr std::array<const char*, 16> kEntryPoints = {
    "NET_DVR_Init",           "NET_DVR_GetSDKVersion",    "NET_DVR_GetSDKBuildVersion", "NET_DVR_Cleanup",
    "NET_DVR_Login_V40",      "NET_DVR_Login_V30",        "NET_DVR_Logout",             "NET_DVR_GetLastError",
    "NET_DVR_GetDVRConfig",   "NET_DVR_RebootDVR",        "NET_DVR_GetDeviceAbility",   "NET_DVR_RemoteControl",
    "NET_DVR_StartRemoteConfig", "NET_DVR_SendRemoteConfig", "NET_DVR_StopRemoteConfig", "NET_DVR_SetDVRConfig"};

// Commands.
inline constexpr uint32_t kGetTime = 118;
inline constexpr uint32_t kSetTime = 119;
inline constexpr uint32_t kGetDeviceParams = 1100;
inline constexpr uint32_t kGetAcsConfig = 2123;
inline constexpr uint32_t kAcsAbility = 2049;        // ability type
inline constexpr uint32_t kClearAllCards = 2118;     // remote control
inline constexpr uint32_t kDeleteFaces = 2509;       // remote control
inline constexpr uint32_t kCardConfig = 2179;        // remote configuration
inline constexpr uint32_t kFaceConfig = 2508;
inline constexpr uint32_t kFingerConfig = 2151;
inline constexpr uint32_t kDeleteFingers = 2517;
inline constexpr uint32_t kCaptureFinger = 2504;
inline constexpr uint32_t kCaptureFace = 2510;
inline constexpr uint32_t kSendCard = 3;              // send data types
inline constexpr uint32_t kSendFinger = 3;
inline constexpr uint32_t kSendFace = 9;
inline constexpr uint32_t kErrorNoFaces = 1921;       // face deletion: nothing to delete

// Status words (first 32-bit value of a status buffer).
inline constexpr int32_t kStatusNone = 0;
inline constexpr int32_t kStatusSuccess = 1000;
inline constexpr int32_t kStatusProcessing = 1001;
inline constexpr int32_t kStatusFailed = 1002;
inline constexpr int32_t kStatusException = 1003;
inline constexpr uint32_t kBufferStatus = 0;
inline constexpr uint32_t kBufferData = 2;

// Record sizes and the offsets the program writes or reads. Integers are
// little-endian; texts are one byte per character, zero-filled to the end of
// their field.
inline constexpr size_t kCardNumberField = 32;

namespace login {  // hiklogin
inline constexpr size_t kSize = 416, kAddress = 0, kAddressField = 129, kPort = 130, kUser = 132, kPassword = 196,
                        kTextField = 64;
}
inline constexpr size_t kDeviceInfoSize = 344;
inline constexpr size_t kTimeSize = 24;  // six Int32: year, month, day, hour, minute, second

namespace devparams {  // hikdevparams
inline constexpr size_t kSize = 184, kSerial = 44, kSoftwareVersion = 92, kBuildDate = 96, kSecondVersion = 112,
                        kModel = 140;
}
inline constexpr size_t kAcsConfigSize = 1880;
inline constexpr size_t kAbilityAnswerSize = 2097152;

namespace capturecond {  // hikcapturecond
inline constexpr size_t kSize = 132, kFingerNumber = 5;
}
namespace cardcond {  // hikcardcond
inline constexpr size_t kSize = 40, kCount = 4, kDeleting = 8;
}
namespace card {  // hikcard
inline constexpr size_t kSize = 2708, kMask = 4, kNumber = 8, kValid = 40, kDoorRights = 44, kValidity = 300,
                        kGroups = 352, kPlans = 488, kName = 2552, kNameField = 32, kWord1 = 2584, kWord2 = 2586,
                        kByte3 = 2588;
inline constexpr uint32_t kWriteMask = 0x47FFF;
// In the validity block: enabled flag at 0, start time at 4, end time at 12;
// a time is a 16-bit year, then month, day, hour, minute, second, and a zero.
inline constexpr size_t kValidFrom = kValidity + 4, kValidTo = kValidity + 12;
}  // namespace card
namespace cardclear {  // hikcardclear
inline constexpr size_t kSize = 40, kMode = 4;
inline constexpr int32_t kAll = 4096;
}
namespace facecond {  // hikfacecond
inline constexpr size_t kSize = 680, kCount = 548;
}
namespace face {  // hikface
inline constexpr size_t kSize = 688, kNumber = 4, kLength = 36, kPicture = 40, kReaders = 48, kFaceNumber = 560,
                        kDataType = 561;
}
namespace fingercond {  // hikfingercond
inline constexpr size_t kSize = 580, kCount = 548, kByte1 = 553;
}
namespace finger {  // hikfinger
inline constexpr size_t kSize = 1416, kNumber = 4, kLength = 36, kReaders = 40, kFingerNumber = 552, kTemplate = 584,
                        kTemplateField = 768;
}
namespace deletion {  // hikfacedel and hikfingerdel
inline constexpr size_t kSize = 660, kMode = 4, kNumber = 8, kReaders = 40, kReaderNumber = 8, kReaderOn = 12,
                        kFaceNumber = 552, kFingerNumbers = 552, kFingerCount = 10;
}
namespace facecapture {  // hikfacecapture
inline constexpr size_t kSize = 176, kLength = 32, kPicture = 40;
}
namespace fingercapture {  // hikfingercapture
inline constexpr size_t kSize = 856, kLength = 4, kTemplate = 8, kTemplateField = 768;
}
namespace facestatus {  // hikfacestatus
inline constexpr size_t kSize = 716, kReader = 36;
}
namespace fingerstatus {  // hikfingerstatus
inline constexpr size_t kSize = 612, kReader = 36, kOverall = 550;
}

}  // namespace orvalis::hik_abi
