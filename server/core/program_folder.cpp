/*
 * Picks the program folder: the arguments are searched first, and the process's own /proc link is
 * read only when they name none.
 */
#include "core/program_folder.h"

#include <stdexcept>

namespace orvalis {

std::filesystem::path executable_folder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::optional<std::filesystem::path> home_option(std::span<const std::string> args) {
  static constexpr std::string_view flag = "--home";
  std::optional<std::filesystem::path> home;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == flag) {
      if (i + 1 >= args.size() || args[i + 1].empty()) throw std::invalid_argument("--home needs a folder");
      // Steps past the value so it is not read as an option; a later --home replaces an earlier
      // one.
      home = args[++i];
    } else if (a.starts_with("--home=")) {
      if (a.size() == flag.size() + 1) throw std::invalid_argument("--home needs a folder");
      home = a.substr(flag.size() + 1);
    }
  }
  return home;
}

std::filesystem::path program_folder(std::span<const std::string> args) {
  // Relative folders resolve against the current directory: ../data under /srv/app becomes
  // /srv/data.
  if (auto home = home_option(args)) return std::filesystem::absolute(*home).lexically_normal();
  return executable_folder();
}

}  // namespace orvalis
