#pragma once
// A vendor's network library loaded at run time. The terminal families that
// speak through a vendor library load it by absolute path (never by changing
// the process's folder: the service is multi-threaded) and bind every entry
// point they need before the first call, so a missing symbol is found at load
// time and not in the middle of a task.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

namespace orvalis {

class VendorLibrary {
 public:
  VendorLibrary() = default;
  VendorLibrary(const VendorLibrary&) = delete;
  VendorLibrary& operator=(const VendorLibrary&) = delete;
  VendorLibrary(VendorLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  VendorLibrary& operator=(VendorLibrary&& other) noexcept;
  ~VendorLibrary() { close(); }

  // Loads `file` (an absolute path). False, with `error()` telling why, when
  // the file is missing or the loader refuses it. The library's own
  // dependencies are found through its run path, as the vendor ships them
  // side by side in its folder.
  bool open(const std::filesystem::path& file);
  void close();
  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

  // The address of `name`, or null when the library lacks it.
  void* symbol(const char* name) const;

  // Binds each pointer to its entry point, in the order given. True only when
  // every one was found; the first missing name is in `missing()`. Pointers of
  // missing names are left null.
  template <class... Fn>
  bool bind(std::pair<Fn**, const char*>... entries) {
    missing_.clear();
    bool all = true;
    (bind_one(*entries.first, entries.second, all), ...);
    return all;
  }
  const std::string& missing() const { return missing_; }

 private:
  template <class Fn>
  void bind_one(Fn*& out, const char* name, bool& all) {
    out = reinterpret_cast<Fn*>(symbol(name));
    if (!out && all) {
      all = false;
      missing_ = name;
    }
  }

  void* handle_ = nullptr;
  std::string error_;
  std::string missing_;
};

}  // namespace orvalis
