#include "core/queue_files.h"

#include <system_error>

#include "core/ansi.h"
#include "core/files.h"

namespace orvalis {
namespace fs = std::filesystem;

std::optional<std::vector<std::string>> load_queue_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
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
    return !write_file_atomically(path, data, 0600, false);
  } catch (const std::exception&) {
    return false;  // out of memory, or the code page converter could not be opened
  }
}

std::optional<std::vector<std::string>> load_queue_at_start(const fs::path& folder, std::string_view name,
                                                            bool queue_off) {
  if (queue_off) return std::nullopt;
  const fs::path file = folder / name;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return load_queue_file(file);
}

void remove_queue_file(const fs::path& folder, std::string_view name) noexcept {
  try {
    std::error_code ec;
    fs::remove(folder / name, ec);
  } catch (const std::exception&) {
    // building the path failed; the file stays
  }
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
