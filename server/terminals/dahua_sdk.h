#pragma once
// The Dahua network library as the service holds it: found beside the program,
// loaded by absolute path, its entry points bound and the library initialised
// in one step; the records the workers fill for it; and the failure texts
// made from its error numbers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vendor_library.h"
#include "terminals/dahua_sdk_abi.h"

namespace orvalis {

// Results of a load.
inline constexpr int kDahuaLoaded = 0;
inline constexpr int kDahuaNotLoaded = 5001;
inline constexpr int kDahuaMissingEntry = 5002;
inline constexpr int kDahuaInitFailed = 5004;

class DahuaSdk {
 public:
  DahuaSdk() = default;
  DahuaSdk(const DahuaSdk&) = delete;
  DahuaSdk& operator=(const DahuaSdk&) = delete;
  ~DahuaSdk() { unload(); }

  // The library's folder: "dahualibx64" beside the program, or
  // "vekrumlibx64" when that is missing.
  static std::filesystem::path folder(const std::filesystem::path& program_folder);

  // Loads, binds and initialises the library of `program_folder`; one of the
  // results above. On anything but kDahuaLoaded nothing stays loaded.
  int load(const std::filesystem::path& program_folder);
  // Cleanup when initialised, then the library is let go.
  void unload();
  bool loaded() const { return initialised_; }
  // The file the last load tried.
  const std::filesystem::path& file() const { return file_; }

  // Entry points; valid while loaded().
  dahua_abi::InitFn Init = nullptr;
  dahua_abi::CleanupFn Cleanup = nullptr;
  dahua_abi::LoginWithHighLevelSecurityFn LoginWithHighLevelSecurity = nullptr;
  dahua_abi::GetLastErrorFn GetLastError = nullptr;
  dahua_abi::LogoutFn Logout = nullptr;
  dahua_abi::OperateAccessServiceFn OperateAccessUserService = nullptr;
  dahua_abi::OperateAccessServiceFn OperateAccessFaceService = nullptr;
  dahua_abi::OperateAccessServiceFn OperateAccessCardService = nullptr;
  dahua_abi::QueryDeviceTimeFn QueryDeviceTime = nullptr;
  dahua_abi::SetupDeviceTimeFn SetupDeviceTime = nullptr;
  dahua_abi::GetDevConfigFn GetDevConfig = nullptr;
  dahua_abi::ControlDeviceFn ControlDevice = nullptr;

  // The library's last error with bit 31 inverted, as the texts show it.
  uint32_t error_number() const { return GetLastError() ^ 0x80000000u; }

 private:
  bool bind();

  VendorLibrary library_;
  std::filesystem::path file_;
  bool initialised_ = false;
  dahua_abi::UnusedFn unused_[8] = {};
};

// The task result of the last load result (-1: never tried); `file` is the
// library file that was tried.
std::string dahua_load_failure(int code, const std::filesystem::path& file);

// "NET_EM_FAILCODE_..." of a failure code; a code without a name is shown as
// its number.
std::string dahua_failcode_name(int32_t code);

// A record of the library: zeroed bytes with fields at offsets.
class DahuaRecord {
 public:
  explicit DahuaRecord(size_t size) : bytes_(size, 0) {}
  // Every record begins with its size.
  static DahuaRecord sized(size_t size) {
    DahuaRecord r(size);
    r.put_i32(0, static_cast<int32_t>(size));
    return r;
  }

  void put_i32(size_t offset, int32_t value);
  int32_t get_i32(size_t offset) const;
  void put_address(size_t offset, const void* address);
  // The text's CP1251 bytes, cut to width - 1 so the field always ends in a
  // zero; the rest of the field is zeroed.
  void put_text(size_t offset, size_t width, std::string_view text);
  // The zero-terminated text at `offset`, read no further than `end`.
  std::string get_text(size_t offset, size_t end) const;
  // Six 32-bit values of a time record.
  void put_time(size_t offset, int year, int month, int day, int hour, int minute, int second);

  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// A time record of the server's local date and time now.
DahuaRecord dahua_local_time_record();

}  // namespace orvalis
