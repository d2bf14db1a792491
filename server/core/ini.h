#pragma once
// INI files as the Windows profile functions read and write them, which the
// files of the program folder (and the programs that share them) rely on:
// section and key names compare without regard to case, blanks around a value
// and one pair of enclosing quotes are dropped, an absent file or key gives the
// caller's default. Nothing is cached: every call reads the file again, so a
// change by another program or thread shows at the next read.

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalis {

// A settings file could not be written.
class SettingsFileError : public std::runtime_error {
 public:
  SettingsFileError(const std::filesystem::path& file, const std::string& reason);
  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  std::filesystem::path file_;
};

class IniFile {
 public:
  // Longest value a read returns, in characters; the rest is cut off.
  static constexpr size_t max_value_chars = 2047;

  // A file that a write creates gets `new_file_mode` less the umask; one that
  // is there keeps its mode, which its owner may have chosen for the other
  // programs that read it.
  explicit IniFile(std::filesystem::path path, mode_t new_file_mode = 0666)
      : path_(std::move(path)), new_file_mode_(new_file_mode) {}

  const std::filesystem::path& path() const noexcept { return path_; }

  // The value, or `def` when the file, the section or the key is absent.
  // A key present with an empty value reads as empty text, not as `def`.
  std::string read(std::string_view section, std::string_view key, std::string_view def) const;

  // Sets the key, creating the file, the section and the key as needed; every
  // other line stays as it was. The file is replaced atomically and written
  // as UTF-8. Throws SettingsFileError when the file cannot be written.
  void write(std::string_view section, std::string_view key, std::string_view value) const;

  // Removes the key when it is there. Never fails.
  void remove(std::string_view section, std::string_view key) const noexcept;

 private:
  std::filesystem::path path_;
  mode_t new_file_mode_;
};

}  // namespace orvalis
