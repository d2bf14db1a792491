#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace orvalis {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

std::optional<WriteFailure> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                  mode_t mode, bool keep_existing_mode) {
  // Atomic writes of this process are serialised, so the process id makes the
  // temporary name unique; one with the same name is a leftover of an earlier
  // process.
  static std::mutex writers;
  std::lock_guard lock(writers);

  std::filesystem::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  auto failure = [&](WriteFailure::Step step, bool remove_tmp) {
    const int err = errno;
    if (remove_tmp) ::unlink(tmp.c_str());
    return WriteFailure{step, std::error_code(err, std::system_category()), tmp};
  };

  // The temporary file is made readable by its owner alone until it has its
  // final mode, so that nobody opens it on the way and reads what follows:
  // the text may be a secret that the file it replaces keeps to its owner.
  struct stat old {};
  const bool has_old = keep_existing_mode && ::stat(path.c_str(), &old) == 0;
  const bool final_at_creation = keep_existing_mode && !has_old;  // mode less the umask
  const mode_t create_mode = final_at_creation ? mode : 0600;
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  if (raw < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  }
  if (raw < 0) return failure(WriteFailure::create, false);
  FileDescriptor fd(raw);

  if (has_old) {
    // Best effort: a file system without modes still takes the text.
    ::fchmod(fd.get(), old.st_mode & 07777);
  } else if (!final_at_creation && ::fchmod(fd.get(), mode) != 0) {
    return failure(WriteFailure::write, true);
  }
  if (!write_all(fd.get(), data) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    return failure(WriteFailure::write, true);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failure(WriteFailure::replace, true);
  return std::nullopt;
}

}  // namespace orvalis
