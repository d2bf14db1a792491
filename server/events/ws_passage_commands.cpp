// The commands that take part in a passage at a controller: the operator's
// decision on a passage put up for confirmation.

#include <stdexcept>
#include <string>

#include "events/ws_commands.h"

namespace orvalis::ws_commands {
namespace {

constexpr int kErrParamEmpty = 1006;

// A member that may come as a string or as a number: its text, empty when
// absent. Another type fails the request like any text member that is not a
// string.
std::string text_or_number(const WsRequest& request, std::string_view member) {
  const auto it = request.body().find(member);
  if (it == request.body().end()) return {};
  if (it->is_number()) return it->dump();
  return request.text(member);
}

}  // namespace

void confirm(WsRequest& request, PassageConfirmations& passages) {
  const std::string device_id = request.text("param1");
  const std::string decision = text_or_number(request, "param2");
  const std::string cid = request.text("param3");
  if (device_id.empty() || decision.empty() || cid.empty()) return request.fail(kErrParamEmpty);
  // The answer does not tell whether the id matched: a decision that comes
  // late, twice or with a wrong id is answered alike.
  request.answer_ok();
  (void)passages.decide(device_id, decision, cid, /*stamped=*/false);
}

void add_passage_commands(WsCommandApi& api, PassageConfirmations& passages) {
  api.add_command("confirm", [&passages](WsRequest& request) { confirm(request, passages); });
}

}  // namespace orvalis::ws_commands
