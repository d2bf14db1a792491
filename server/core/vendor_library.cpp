#include "core/vendor_library.h"

#include <dlfcn.h>

namespace orvalis {

VendorLibrary& VendorLibrary::operator=(VendorLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool VendorLibrary::open(const std::filesystem::path& file) {
  close();
  error_.clear();
  if (!file.is_absolute()) {
    // A relative name would be searched along the loader's paths and the
    // process's folder: refuse it rather than load something unexpected.
    error_ = file.string() + ": not an absolute path";
    return false;
  }
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error_ = why ? why : file.string() + ": cannot be loaded";
    return false;
  }
  return true;
}

void VendorLibrary::close() {
  if (handle_) dlclose(std::exchange(handle_, nullptr));
}

void* VendorLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace orvalis
