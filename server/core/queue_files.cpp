#include "core/queue_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/ansi.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::optional<std::string> read_bytes(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // a folder of that name, an I/O error
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> load_queue_file(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  std::string text;
  try {
    text = decode_text_file(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;  // the code page converter could not be opened
  }
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string::npos) stop = text.size();
    entries.emplace_back(text, pos, stop - pos);
    if (stop + 1 < text.size() && text[stop] == '\r' && text[stop + 1] == '\n') ++stop;
    pos = stop + 1;
  }
  return entries;
}

bool save_queue_file(const fs::path& path, const std::vector<std::string>& entries) noexcept {
  try {
    std::string data;
    for (const auto& e : entries) {
      data += utf8_to_cp1251(e);
      data += "\r\n";
    }
    // Written beside the old file and renamed over it, so a crash leaves
    // either the old queue or the new one.
    std::string tmp = path.string() + ".XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    if (!write_all(fd.get(), data) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;  // out of memory, or the code page converter could not be opened
  }
}

std::vector<std::string> load_queue_at_start(const fs::path& folder, std::string_view name, bool queue_off) {
  if (queue_off) return {};
  const fs::path file = folder / name;
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  auto entries = load_queue_file(file);
  if (!entries) return {};
  // A file that stays behind would send its messages again at the next start;
  // there is nothing better to do about it than to go on.
  fs::remove(file, ec);
  return std::move(*entries);
}

void save_queue_at_stop(const fs::path& folder, std::string_view name, const std::vector<std::string>& queue,
                        bool queue_off, bool& saved) noexcept {
  if (saved) return;
  if (!queue.empty() && !queue_off) {
    try {
      save_queue_file(folder / name, queue);
    } catch (const std::exception&) {
      // building the path failed; the queue is lost as with a failed write
    }
  }
  saved = true;
}

}  // namespace orvalis
