#pragma once
// The program folder holds settings.ini, iptable.ini, irename.ini, the logs and
// the queue files. It is the executable's folder unless the command line names
// another with --home DIR, so tests and installations can place it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace orvalis {

// The folder that holds the running executable.
std::filesystem::path executable_folder();

// The folder named by "--home DIR" or "--home=DIR" among `args` (argv without
// argv[0]), or nothing. A "--home" without a value is an error.
std::optional<std::filesystem::path> home_option(std::span<const std::string> args);

// --home when given (made absolute), else the executable's folder.
std::filesystem::path program_folder(std::span<const std::string> args);

}  // namespace orvalis
