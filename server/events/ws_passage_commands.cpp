// The commands that take part in a passage at a controller: the operator's
// decision on a passage put up for confirmation, a key presented without a
// card, and the door mode.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "controllers/device_cache.h"
#include "controllers/protocol/commands.h"
#include "core/helpers.h"
#include "events/ws_commands.h"

namespace orvalis::ws_commands {
namespace {

constexpr int kErrParamEmpty = 1006;
constexpr int kErrParamMissing = 1004;
constexpr int kErrNoDevice = 1008;
constexpr int kErrBadKey = 1010;
constexpr int kErrBadValue = 1012;
constexpr int kErrKeyUsePending = 1014;
constexpr int kErrNoVerdict = 1016;
constexpr int kErrKeyRefused = 1018;

// A member that may come as a string or as a number: its text, empty when
// absent. Another type fails the request like any text member that is not a
// string.
std::string text_or_number(const WsRequest& request, std::string_view member) {
  const auto it = request.body().find(member);
  if (it == request.body().end()) return {};
  if (it->is_number()) return it->dump();
  return request.text(member);
}

// The direction of a pass, 1 or 2; 0 for anything else.
uint8_t direction(std::string_view text) {
  const uint64_t value = str_to_int64_def(text, 0);
  return value == 1 || value == 2 ? static_cast<uint8_t>(value) : 0;
}

}  // namespace

void usekeybyid(WsRequest& request, PassageConfirmations& passages, const DeviceCache& cache) {
  const std::string device_id = request.text("param1");
  const std::string orient = text_or_number(request, "param2");
  const std::string key = text_or_number(request, "param3");
  if (device_id.empty() || orient.empty() || key.empty()) return request.fail(kErrParamMissing);
  if (!cache.contains(device_id)) return request.fail(kErrNoDevice);
  if (str_to_int64_def(key, 0) == 0) return request.fail(kErrBadKey);
  const uint8_t dir = direction(orient);
  if (dir == 0) return request.fail(kErrBadValue);
  switch (passages.use_key(device_id, key, dir)) {
    case PassageConfirmations::KeyUse::Passed:
      return request.answer_ok();
    case PassageConfirmations::KeyUse::Refused:
      return request.fail(kErrKeyRefused);
    case PassageConfirmations::KeyUse::NoVerdict:
      return request.fail(kErrNoVerdict);
    case PassageConfirmations::KeyUse::Pending:
      return request.fail(kErrKeyUsePending);
  }
}

void setdevicemode(WsRequest& request, PassageConfirmations& passages, const DeviceCache& cache) {
  const std::string device_id = request.text("param1");
  const std::string mode_text = text_or_number(request, "param2");
  if (device_id.empty() || mode_text.empty()) return request.fail(kErrParamMissing);
  const std::optional<TDvs> dvs = cache.find(device_id);
  // A controller on a USB adapter bus takes no door mode over the link.
  if (!dvs || dvs->CAN != 0) return request.fail(kErrNoDevice);
  // 0 normal control, 1 open, 2 closed.
  const uint64_t mode = str_to_int64_def(mode_text, 50);
  if (mode > 2) return request.fail(kErrBadValue);
  char payload[8];
  std::snprintf(payload, sizeof payload, "%02X%02X%02X", CMD_SET_STATUS, 0, static_cast<unsigned>(mode));
  passages.send(device_id, payload);
  // The status before the change: the cache learns the new one from the
  // controller's next status report.
  request.answer(kAtypePlain, std::to_string(dvs->status));
}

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

void add_passage_commands(WsCommandApi& api, PassageConfirmations& passages, const DeviceCache* cache) {
  api.add_command("confirm", [&passages](WsRequest& request) { confirm(request, passages); });
  if (cache == nullptr) return;
  api.add_command("usekeybyid",
                  [&passages, cache](WsRequest& request) { usekeybyid(request, passages, *cache); });
  api.add_command("setdevicemode",
                  [&passages, cache](WsRequest& request) { setdevicemode(request, passages, *cache); });
}

}  // namespace orvalis::ws_commands
