/*
 * Turns result and params into Base64 of their CP1251 bytes and hands both to the task registry in
 * one call.
 */
#include "terminals/task_results.h"

#include "api/base64.h"
#include "core/ansi.h"

namespace orvalis {

std::string base64_ansi(std::string_view text) {
  return base64encode(utf8_to_cp1251(text));
}

void settaskresult(TaskRegistry& Tasks, const std::string& guid, std::string_view result, std::string_view params) {
  (void)Tasks.complete(guid, base64_ansi(result), base64_ansi(params));
}

}  // namespace orvalis
