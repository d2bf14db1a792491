#pragma once
// The Hikvision network library as the worker loads it: by absolute path from
// the folder hikvisionlibx64 of the program folder, all 16 entry points bound
// in order, then Init and the version check. The result of a load is 0 or one
// of the codes below; a failed load leaves nothing loaded.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/vendor_library.h"
#include "terminals/hik_sdk_abi.h"

namespace orvalis {

class TerminalLogs;

class HikSdkLibrary {
 public:
  static constexpr int32_t kNeverTried = -1;
  static constexpr int32_t kLoaded = 0;
  static constexpr int32_t kNotFound = 5001;       // the file could not be loaded
  static constexpr int32_t kMissingEntry = 5002;   // an entry point is missing
  static constexpr int32_t kOldVersion = 5003;     // major version below 6
  static constexpr int32_t kInitFailed = 5004;     // Init returned false

  explicit HikSdkLibrary(const std::filesystem::path& program_folder);
  ~HikSdkLibrary() { unload(); }
  HikSdkLibrary(const HikSdkLibrary&) = delete;
  HikSdkLibrary& operator=(const HikSdkLibrary&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Loads, binds, initialises and checks the version; on success logs
  // "<file> (version M.m) successfully initialized" to Hikvision.log. A
  // loaded library is left as it is (0).
  int32_t load(TerminalLogs& logs);
  bool loaded() const { return initialised_; }
  // Cleanup when initialised, then the library is let go.
  void unload();

  // The task result of a sub-command while the library is not loaded, after
  // the load result `code`.
  std::string state_text(int32_t code) const;

  // The entry points; valid while loaded().
  hik_abi::InitFn* Init = nullptr;
  hik_abi::GetSDKVersionFn* GetSDKVersion = nullptr;
  hik_abi::UnusedFn* GetSDKBuildVersion = nullptr;
  hik_abi::CleanupFn* Cleanup = nullptr;
  hik_abi::Login_V40Fn* Login_V40 = nullptr;
  hik_abi::UnusedFn* Login_V30 = nullptr;
  hik_abi::LogoutFn* Logout = nullptr;
  hik_abi::GetLastErrorFn* GetLastError = nullptr;
  hik_abi::GetDVRConfigFn* GetDVRConfig = nullptr;
  hik_abi::RebootDVRFn* RebootDVR = nullptr;
  hik_abi::GetDeviceAbilityFn* GetDeviceAbility = nullptr;
  hik_abi::RemoteControlFn* RemoteControl = nullptr;
  hik_abi::StartRemoteConfigFn* StartRemoteConfig = nullptr;
  hik_abi::SendRemoteConfigFn* SendRemoteConfig = nullptr;
  hik_abi::StopRemoteConfigFn* StopRemoteConfig = nullptr;
  hik_abi::SetDVRConfigFn* SetDVRConfig = nullptr;

 private:
  bool bind();

  const std::filesystem::path file_;
  VendorLibrary library_;
  bool initialised_ = false;
};

}  // namespace orvalis
