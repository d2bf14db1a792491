#include "core/ini.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/ansi.h"
#include "core/files.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

// Read-modify-write of a file must not interleave with another writer of the
// same process, or one of two changes of different keys would be lost.
std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}

// The file's text as UTF-8; nullopt when the file does not exist. Any other
// failure to read it is raised, so that a writer never replaces a file it
// could not read with one that lacks the other keys.
std::optional<std::string> load_text(const std::filesystem::path& path) {
  std::optional<std::string> bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const std::exception& e) {
    throw SettingsFileError(path, std::string("cannot be read: ") + e.what());
  }
  if (!bytes) {
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
      return std::nullopt;
    }
    throw SettingsFileError(path, "cannot be read");
  }
  auto starts = [&](std::string_view sig) { return bytes->compare(0, sig.size(), sig) == 0; };
  if (starts("\xEF\xBB\xBF") || starts("\xFF\xFE") || starts("\xFE\xFF")) return decode_text_file(*bytes);
  return utf8_or_cp1251(*bytes);
}

// One line of the file: its text and the line end that followed it ("" for a
// last line without one). Writers put lines back exactly as they were read.
struct Line {
  std::string text;
  std::string end;
};

// Lines end at CR LF, LF or a lone CR, as the profile functions take them.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos) {
      lines.push_back({std::string(text.substr(pos)), ""});
      break;
    }
    size_t len = (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? 2 : 1;
    lines.push_back({std::string(text.substr(pos, stop - pos)), std::string(text.substr(stop, len))});
    pos = stop + len;
  }
  return lines;
}

// Name of a section header line, or nullopt for any other line.
std::optional<std::string> section_name(std::string_view line) {
  std::string t = trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  return trim(std::string_view(t).substr(1, close - 1));
}

bool is_comment(std::string_view line) {
  std::string t = trim(line);
  return !t.empty() && t.front() == ';';
}

// Key of a "key=value" line, or nullopt.
std::optional<std::string> key_name(std::string_view line) {
  if (is_comment(line)) return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(line.substr(0, eq));
}

// Lines [first, last) of the first section of that name; first is the header.
// Only the first section of a name counts, for reads and writes alike.
struct SectionRange {
  size_t first;
  size_t last;
};

std::optional<SectionRange> find_section(const std::vector<Line>& lines, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = section_name(lines[i].text);
    if (!name || !iequals(*name, section)) continue;
    size_t j = i + 1;
    while (j < lines.size() && !section_name(lines[j].text)) ++j;
    return SectionRange{i, j};
  }
  return std::nullopt;
}

std::optional<size_t> find_key(const std::vector<Line>& lines, SectionRange range, std::string_view key) {
  for (size_t i = range.first + 1; i < range.last; ++i) {
    auto name = key_name(lines[i].text);
    if (name && iequals(*name, key)) return i;
  }
  return std::nullopt;
}

std::string stored_value(std::string_view line) {
  std::string v = trim(line.substr(line.find('=') + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  // Cut after max_value_chars characters, never inside a UTF-8 sequence.
  size_t chars = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) continue;
    if (chars++ == IniFile::max_value_chars) {
      v.resize(i);
      break;
    }
  }
  return v;
}

// Writes the file beside the old one and renames it over it, so that a reader
// sees either the old file or the new one, never a part of it.
void replace_file(const std::filesystem::path& path, const std::vector<Line>& lines, mode_t new_file_mode) {
  std::string data;
  for (const auto& l : lines) data += l.text + l.end;
  if (auto failure = write_file_atomically(path, data, new_file_mode, true)) {
    static constexpr const char* what[] = {"cannot be created", "cannot be written", "cannot be replaced"};
    throw SettingsFileError(path, std::string(what[failure->step]) + ": " + failure->error.message());
  }
}

}  // namespace

SettingsFileError::SettingsFileError(const std::filesystem::path& file, const std::string& reason)
    : std::runtime_error("settings file " + file.string() + " " + reason), file_(file) {}

std::string IniFile::read(std::string_view section, std::string_view key, std::string_view def) const {
  std::optional<std::string> text;
  try {
    text = load_text(path_);
  } catch (const SettingsFileError&) {
    // A file that cannot be read behaves like an absent one.
  }
  if (!text) return std::string(def);
  auto lines = split_lines(*text);
  auto range = find_section(lines, section);
  if (!range) return std::string(def);
  auto at = find_key(lines, *range, key);
  if (!at) return std::string(def);
  return stored_value(lines[*at].text);
}

void IniFile::write(std::string_view section, std::string_view key, std::string_view value) const {
  // A line break in a value would start a line of its own: a value typed into
  // a web form could otherwise set any other key.
  const std::string safe_value = crlf_to_blanks(value);

  std::lock_guard lock(writer_mutex());
  auto lines = split_lines(load_text(path_).value_or(""));
  std::string eol = "\r\n";
  for (const auto& l : lines) {
    if (!l.end.empty()) {
      eol = l.end;
      break;
    }
  }
  auto insert_line = [&](size_t pos, std::string text) {
    if (pos > 0 && lines[pos - 1].end.empty()) lines[pos - 1].end = eol;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), Line{std::move(text), eol});
  };

  if (auto range = find_section(lines, section)) {
    if (auto at = find_key(lines, *range, key)) {
      // Keep the key as the file spells it.
      lines[*at].text = *key_name(lines[*at].text) + "=" + safe_value;
    } else {
      // After the last non-blank line of the section, before the blank lines
      // that separate it from the next one.
      size_t pos = range->last;
      while (pos > range->first + 1 && trim(lines[pos - 1].text).empty()) --pos;
      insert_line(pos, std::string(key) + "=" + safe_value);
    }
  } else {
    insert_line(lines.size(), "[" + std::string(section) + "]");
    insert_line(lines.size(), std::string(key) + "=" + safe_value);
  }
  replace_file(path_, lines, new_file_mode_);
}

void IniFile::remove(std::string_view section, std::string_view key) const noexcept {
  try {
    std::lock_guard lock(writer_mutex());
    auto text = load_text(path_);
    if (!text) return;
    auto lines = split_lines(*text);
    auto range = find_section(lines, section);
    if (!range) return;
    auto at = find_key(lines, *range, key);
    if (!at) return;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at));
    replace_file(path_, lines, new_file_mode_);
  } catch (...) {
    // Removing a key is best effort by contract.
  }
}

}  // namespace orvalis
