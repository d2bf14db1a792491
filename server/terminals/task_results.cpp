#include "terminals/task_results.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include "core/ansi.h"

namespace orvalis {

std::string base64_ansi(std::string_view text) {
  const std::string bytes = utf8_to_cp1251(text);
  std::string out;
  CryptoPP::StringSource source(
      bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), /*insertLineBreaks=*/false));
  return out;
}

void settaskresult(TaskRegistry& Tasks, const std::string& guid, std::string_view result, std::string_view params) {
  (void)Tasks.complete(guid, base64_ansi(result), base64_ansi(params));
}

}  // namespace orvalis
