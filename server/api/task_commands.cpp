#include "api/commands.h"

namespace orvalis::commands {

void gettask(ApiCall& call) {
  const std::string id = call.text("param1");
  if (id.empty()) throw ApiError("invalid parameters");
  jsonanswer answer;
  // A collecting task hands over what it gathered and starts afresh, in one
  // step under the registry's lock, so a reply that arrives meanwhile comes
  // with this call or the next one.
  const bool known = call.context().Tasks.update(id, [&answer](TTask& task) {
    if (task.tip == 1) {
      answer.answer = "ok";
      answer.params = std::move(task.result);
      task.result.clear();
    } else {
      answer.answer = task.result;
      answer.params = task.params;
    }
  });
  if (!known) answer = {.answer = "unknown task"};
  call.answer(answer);
}

}  // namespace orvalis::commands
