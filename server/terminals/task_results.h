#pragma once
// Completion of terminal tasks. Terminal task results travel to the client
// programs as Base64 of their CP1251 bytes, so a client decodes both fields
// and reads the bytes in that code page.

#include <string>
#include <string_view>
#include <utility>

#include "core/tasks.h"

namespace orvalis {

// Standard Base64 ("=" padding, no line breaks) of the text's CP1251 bytes;
// characters that CP1251 cannot hold become "?". Empty for an empty text.
std::string base64_ansi(std::string_view text);

// Completes the task `guid`: stop time now, complete, and params and result
// as base64_ansi, in one step under the registry's lock. Every call completes
// the task, progress reports ("process") included; a later call replaces
// them. An unknown id changes nothing.
void settaskresult(TaskRegistry& Tasks, const std::string& guid, std::string_view result, std::string_view params);

// The reports of one task in its family's words: results as they are,
// failures after the family's prefix, params empty.
class TaskReports {
 public:
  TaskReports(TaskRegistry& Tasks, std::string guid, std::string_view prefix)
      : Tasks_(Tasks), guid_(std::move(guid)), prefix_(prefix) {}
  void finish(std::string_view result, std::string_view params = {}) {
    settaskresult(Tasks_, guid_, result, params);
  }
  void fail(std::string_view reason) { finish(std::string(prefix_) + std::string(reason)); }

 private:
  TaskRegistry& Tasks_;
  const std::string guid_;
  const std::string_view prefix_;
};

}  // namespace orvalis
