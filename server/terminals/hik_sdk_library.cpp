/*
 * Brings the vendor's shared library into the process and turns its exported functions into
 * callable pointers. A load opens the file, binds the pointers, runs Init and checks the version,
 * in that order, because each step needs the one before. A step that fails undoes what was done
 * and returns its own code, which state_text turns into the text a task reports. The flag
 * initialised_ is the one record of success, and unload relies on it.
 */
#include "terminals/hik_sdk_library.h"

#include <utility>

#include "terminals/terminal_logs.h"

namespace orvalis {

HikSdkLibrary::HikSdkLibrary(const std::filesystem::path& program_folder)
    // Made absolute once, at the start: the loader is never given a name it
    // would look for along its own paths.
    : file_(std::filesystem::absolute(program_folder / "hikvisionlibx64" / "libhcnetsdk.so")) {}

bool HikSdkLibrary::bind() {
  // Members and table entries are paired by position, so a change of order in kEntryPoints must be
  // made here too; otherwise a pointer would call a function with another signature.
  const auto& n = hik_abi::kEntryPoints;
  return library_.bind(std::pair{&Init, n[0]}, std::pair{&GetSDKVersion, n[1]}, std::pair{&GetSDKBuildVersion, n[2]},
                       std::pair{&Cleanup, n[3]}, std::pair{&Login_V40, n[4]}, std::pair{&Login_V30, n[5]},
                       std::pair{&Logout, n[6]}, std::pair{&GetLastError, n[7]}, std::pair{&GetDVRConfig, n[8]},
                       std::pair{&RebootDVR, n[9]}, std::pair{&GetDeviceAbility, n[10]},
                       std::pair{&RemoteControl, n[11]}, std::pair{&StartRemoteConfig, n[12]},
                       std::pair{&SendRemoteConfig, n[13]}, std::pair{&StopRemoteConfig, n[14]},
                       std::pair{&SetDVRConfig, n[15]});
}

int32_t HikSdkLibrary::load(TerminalLogs& logs) {
  if (initialised_) return kLoaded;
  if (!library_.open(file_)) return kNotFound;
  if (!bind()) {
    library_.close();
    return kMissingEntry;
  }
  // When Init returns false there is nothing to clean up, so the file is just closed.
  if (!Init()) {
    library_.close();
    return kInitFailed;
  }
  const uint32_t version = GetSDKVersion();
  // The high half is the major number and the low half the minor: 0x00060001 gives 6 and 1.
  const uint32_t major = version >> 16;
  const uint32_t minor = version & 0xFFFF;
  if (major < 6) {
    // Init succeeded, so the library is told to let go of what it set up.
    Cleanup();
    library_.close();
    return kOldVersion;
  }
  initialised_ = true;
  logs.tohikvisionlog(file_.string() + " (version " + std::to_string(major) + "." + std::to_string(minor) +
                      ") successfully initialized");
  return kLoaded;
}

void HikSdkLibrary::unload() {
  // Cleanup lives inside the library, so it must run before the close. Clearing the flag keeps a
  // second unload, such as the destructor's, from calling it again.
  if (initialised_) Cleanup();
  initialised_ = false;
  library_.close();
}

std::string HikSdkLibrary::state_text(int32_t code) const {
  switch (code) {
    case kNotFound: return "lib_error: Failed to load " + file_.string();
    case kMissingEntry: return "lib_error: Some functions failed to load";
    case kOldVersion: return "lib_error: Wrong HCNetSDK.dll version";
    case kInitFailed: return "lib_error: Initialization failed";
    default: return "lib_error: Unknown error";
  }
}

}  // namespace orvalis
