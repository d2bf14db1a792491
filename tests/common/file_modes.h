#pragma once
// File permissions in tests: the mode bits of a file, and a umask set for one
// test and put back afterwards.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace orvalis {

// The permission bits (with set-id and sticky), 0 when the file is not there.
inline mode_t mode_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace orvalis
