/*
 * Loads the Dahua library at run time, binds its entry points to function pointers, and provides
 * byte records with fields at explicit offsets. Loading goes in a fixed order of open, bind and
 * Init; a failure after the opening closes the library again, and the returned code can be turned
 * into text.
 */
#include "terminals/dahua_sdk.h"

#include <array>
#include <ctime>
#include <system_error>

#include "core/ansi.h"

namespace orvalis {

namespace fs = std::filesystem;

fs::path DahuaSdk::folder(const fs::path& program_folder) {
  fs::path dahua = program_folder / "dahualibx64";
  std::error_code ec;
  // The error_code overload makes an unreadable path count as absent instead of throwing. The
  // fallback folder is not checked here, so its absence shows only when the library is opened.
  if (fs::is_directory(dahua, ec)) return dahua;
  return program_folder / "vekrumlibx64";
}

bool DahuaSdk::bind() {
  using dahua_abi::kEntryPoints;
  // The index alone ties a pointer to its entry name. Reordering kEntryPoints without these pairs
  // would put a function behind a pointer of another signature.
  return library_.bind(std::pair{&Init, kEntryPoints[0]}, std::pair{&Cleanup, kEntryPoints[1]},
                       std::pair{&unused_[0], kEntryPoints[2]},
                       std::pair{&LoginWithHighLevelSecurity, kEntryPoints[3]},
                       std::pair{&GetLastError, kEntryPoints[4]}, std::pair{&Logout, kEntryPoints[5]},
                       std::pair{&unused_[1], kEntryPoints[6]}, std::pair{&unused_[2], kEntryPoints[7]},
                       std::pair{&unused_[3], kEntryPoints[8]},
                       std::pair{&OperateAccessUserService, kEntryPoints[9]},
                       std::pair{&OperateAccessFaceService, kEntryPoints[10]},
                       std::pair{&OperateAccessCardService, kEntryPoints[11]},
                       std::pair{&unused_[4], kEntryPoints[12]}, std::pair{&unused_[5], kEntryPoints[13]},
                       std::pair{&unused_[6], kEntryPoints[14]}, std::pair{&QueryDeviceTime, kEntryPoints[15]},
                       std::pair{&SetupDeviceTime, kEntryPoints[16]}, std::pair{&GetDevConfig, kEntryPoints[17]},
                       std::pair{&unused_[7], kEntryPoints[18]}, std::pair{&ControlDevice, kEntryPoints[19]});
}

int DahuaSdk::load(const fs::path& program_folder) {
  // A repeated load first cleans up the earlier one, while its Cleanup pointer is still valid.
  unload();
  file_ = folder(fs::absolute(program_folder)) / dahua_abi::kLibraryFile;
  if (!library_.open(file_)) return kDahuaNotLoaded;
  if (!bind()) {
    library_.close();
    return kDahuaMissingEntry;
  }
  // Only the low byte of the result counts: 0x1200 is a failure, 0x1201 a success.
  if ((Init(nullptr, 0) & 0xFF) == 0) {
    library_.close();
    return kDahuaInitFailed;
  }
  initialised_ = true;
  return kDahuaLoaded;
}

void DahuaSdk::unload() {
  // Cleanup runs only after a successful Init, and before the close, because its code lives in the
  // library.
  if (initialised_) Cleanup();
  initialised_ = false;
  library_.close();
}

std::string dahua_load_failure(int code, const fs::path& file) {
  switch (code) {
    case kDahuaNotLoaded: return "lib_error: Failed to load " + file.string();
    case kDahuaMissingEntry: return "lib_error: Some functions failed to load";
    case kDahuaInitFailed: return "lib_error: Initialization failed";
    default: return "lib_error: Unknown error";
  }
}

std::string dahua_failcode_name(int32_t code) {
  static constexpr std::array<const char*, 28> kNames = {
      "NOERROR",
      "UNKNOWN",
      "INVALID_PARAM",
      "INVALID_PASSWORD",
      "INVALID_FP",
      "INVALID_FACE",
      "INVALID_CARD",
      "INVALID_USER",
      "FAILED_GET_SUBSERVICE",
      "FAILED_GET_METHOD",
      "FAILED_GET_SUBCAPS",
      "ERROR_INSERT_LIMIT",
      "ERROR_MAX_INSERT_RATE",
      "FAILED_ERASE_FP",
      "FAILED_ERASE_FACE",
      "FAILED_ERASE_CARD",
      "NO_RECORD",
      "NOMORE_RECORD",
      "RECORD_ALREADY_EXISTS",
      "MAX_FP_PERUSER",
      "MAX_CARD_PERUSER",
      "EXCEED_MAX_PHOTOSIZE",
      "INVALID_USERID",
      "EXTRACTFEATURE_FAIL",
      "PHOTO_EXIST",
      "PHOTO_OVERFLOW",
      "INVALID_PHOTO_FORMAT",
      "EXCEED_ADMINISTRATOR_LIMIT",
  };
  // Code 3 gives NET_EM_FAILCODE_INVALID_PASSWORD, while -1 and 28 lie outside the table and come
  // back as plain decimals.
  if (code < 0 || static_cast<size_t>(code) >= kNames.size()) return std::to_string(code);
  return std::string("NET_EM_FAILCODE_") + kNames[static_cast<size_t>(code)];
}

void DahuaRecord::put_i32(size_t offset, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  // Lowest byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01. The
  // unsigned copy keeps the shifts well defined for negative values.
  for (size_t i = 0; i < 4; ++i) bytes_.at(offset + i) = static_cast<uint8_t>(u >> (8 * i));
}

int32_t DahuaRecord::get_i32(size_t offset) const {
  uint32_t u = 0;
  for (size_t i = 0; i < 4; ++i) u |= static_cast<uint32_t>(bytes_.at(offset + i)) << (8 * i);
  return static_cast<int32_t>(u);
}

// Stores only the number, as eight bytes; the object pointed to must stay alive and in place for
// as long as the record is used.
void DahuaRecord::put_address(size_t offset, const void* address) {
  const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
  for (size_t i = 0; i < 8; ++i) bytes_.at(offset + i) = static_cast<uint8_t>(u >> (8 * i));
}

void DahuaRecord::put_text(size_t offset, size_t width, std::string_view text) {
  // A width of 0 is refused because width - 1 below would wrap round to a huge size.
  if (width == 0 || offset + width > bytes_.size()) throw std::out_of_range("record field out of range");
  const std::string ansi = utf8_to_cp1251(text);
  // Keeps one byte for the closing zero: "ABCDE" in a width of 4 is stored as "ABC" and a zero.
  // Cutting after the conversion cannot split a character, since cp1251 uses one byte for each.
  const size_t n = std::min(ansi.size(), width - 1);
  std::memset(bytes_.data() + offset, 0, width);
  std::memcpy(bytes_.data() + offset, ansi.data(), n);
}

std::string DahuaRecord::get_text(size_t offset, size_t end) const {
  end = std::min(end, bytes_.size());
  std::string out;
  // Stops at the first zero or at end, so a field filled without a closing zero does not run into
  // the next one.
  for (size_t i = offset; i < end && bytes_[i] != 0; ++i) out += static_cast<char>(bytes_[i]);
  return cp1251_to_utf8(out);
}

void DahuaRecord::put_time(size_t offset, int year, int month, int day, int hour, int minute, int second) {
  const int values[6] = {year, month, day, hour, minute, second};
  // Six consecutive 32-bit fields, so the hour lands at offset + 12.
  for (size_t i = 0; i < 6; ++i) put_i32(offset + 4 * i, values[i]);
}

DahuaRecord dahua_local_time_record() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  DahuaRecord r(dahua_abi::TimeRecord::kSize);
  // std::tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2 and is
  // stored as 2024 and 3.
  r.put_time(0, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return r;
}

}  // namespace orvalis
