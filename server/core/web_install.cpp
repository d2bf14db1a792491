#include <system_error>

#include "core/files.h"
#include "core/resources.h"

namespace orvalis {

void install_web_resources(const std::filesystem::path& program_folder) {
  const std::filesystem::path webinc = program_folder / "webinc";
  std::filesystem::create_directories(webinc);
  for (const auto& [name, data] : web_resources()) {
    // The pages are no secret: readable by all, as the folder's other files.
    if (const auto failure = write_file_atomically(webinc / name, data, 0644, false)) {
      throw std::filesystem::filesystem_error("cannot write", webinc / name, failure->error);
    }
  }
}

}  // namespace orvalis
