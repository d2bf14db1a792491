// Program entry of the service.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/program_folder.h"

// Resolves the program folder from the arguments after the program name; a standard exception is
// printed and gives exit code 2.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    auto folder = orvalis::program_folder(args);
    (void)folder;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Orvalis: %s\n", e.what());
    return 2;
  }
  return 0;
}
