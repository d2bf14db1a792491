#pragma once
// Whole-file reads and writes at the POSIX level, for the files the service
// keeps beside the program and the unit file it installs.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvalis {

// Owns an open file descriptor (or -1) and closes it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const noexcept { return fd_; }
  // For a caller that closes it itself, to see whether the close failed.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `data`, resuming after short and interrupted writes. False,
// with errno set, when a write fails.
bool write_all(int fd, std::string_view data) noexcept;

// The file's bytes, or nullopt when it cannot be opened or read (absent, a
// folder, an I/O error). Throws only when out of memory.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Why write_file_atomically failed; its temporary file is gone by then.
struct WriteFailure {
  enum Step { create, write, replace };
  Step step;  // creating the temporary file, writing it, or renaming it
  std::error_code error;
  std::filesystem::path temp_file;
};

// Replaces `path` by a file holding `data`: written to "<path>.<pid>.tmp",
// flushed to disk and renamed over `path`, so that a reader or a crash sees
// the old file or the new one, never a part of one. A temporary file of that
// name left by an earlier process is removed first. With `keep_existing_mode`
// an existing file's permissions carry over and a new file gets `mode` less
// the umask; without it the file gets exactly `mode`. Empty on success.
std::optional<WriteFailure> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                  mode_t mode, bool keep_existing_mode);

}  // namespace orvalis
