// The commands that take part in a passage at a controller: the operator's
// decision on a passage put up for confirmation, a key presented without a
// card, and the door mode.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "controllers/device_cache.h"
#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"
#include "core/fb.h"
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
constexpr int kErrVirtualDevice = 1019;
constexpr int kErrNoDatabase = 1028;
constexpr int kErrSchemeCheck = 1029;

// The mode word that asks for the scheme check before a virtual pass.
constexpr std::string_view kSchemeCheckMode = "prisyaj";
// A controller name prefix that reads as a number above this is not a site
// prefix.
constexpr uint64_t kMaxNumericPrefix = 999;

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

// The site prefix of a controller name: the part before its first "-";
// empty when there is none.
std::string name_prefix(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  const std::string prefix(name.substr(0, dash));
  const uint64_t number = str_to_int64_def(prefix, UINT64_MAX);
  if (number != UINT64_MAX && number > kMaxNumericPrefix) return {};
  return prefix;
}

// 0 when the key holds an access scheme whose name begins with the
// controller's site prefix and a hyphen, else the error to answer.
int scheme_check(WsRequest& request, std::string_view device_id, std::string_view key) {
  Attachment* db = request.main_db();
  if (db == nullptr) return kErrNoDatabase;
  try {
    Transaction tr(*db);
    Statement name(tr, "SELECT name FROM fb_dvs WHERE id=:dvs");
    name.set("dvs", std::string(device_id));
    name.execute();
    const std::string prefix = name.fetch() ? name_prefix(name.get_text(0)) : std::string();
    if (prefix.empty()) return kErrSchemeCheck;
    Statement scheme(tr,
                     "SELECT FIRST 1 1 FROM fb_key k "
                     "JOIN fb_tdg t ON t.userid = k.guid AND t.flag1 = k.dn "
                     "JOIN fb_odo o ON o.id = t.td "
                     "WHERE k.id = :key AND o.name STARTING WITH :prefix");
    scheme.set("key", static_cast<int64_t>(str_to_int64_def(key, 0)));
    scheme.set("prefix", prefix + "-");
    scheme.execute();
    const bool found = scheme.fetch();
    tr.commit();
    return found ? 0 : kErrSchemeCheck;
  } catch (const DbError&) {
    return kErrSchemeCheck;
  }
}

}  // namespace

std::string virtual_pass_event(std::string_view device_id, const LocalClock& clock, uint64_t key,
                               uint8_t direction, int64_t last_event_index) {
  char tail[32];
  std::snprintf(tail, sizeof tail, "%016llX00%02X%08X", static_cast<unsigned long long>(key),
                static_cast<unsigned>(direction * 2 + 1), static_cast<uint32_t>(last_event_index + 1));
  return "23001E0008" + std::string(device_id) + time_hex(0, clock) + tail + "CC";
}

void setvirtualpass(WsRequest& request, const DeviceCache& cache, const VirtualPassQueues& queues) {
  const std::string device_id = request.text("param1");
  const std::string orient = text_or_number(request, "param2");
  const std::string key = text_or_number(request, "param3");
  const std::string mode = request.text("param4");
  if (device_id.size() != 12 || orient.empty() || key.empty()) return request.fail(kErrParamMissing);
  if (device_id.substr(2, 4) == "0BFC") return request.fail(kErrVirtualDevice);
  if (!request.may_use_device(device_id)) return request.fail(kErrNoDevice);
  const std::optional<TDvs> dvs = cache.find(device_id);
  if (dvs && mode == kSchemeCheckMode) {
    if (const int error = scheme_check(request, device_id, key); error != 0) return request.fail(error);
  }
  if (!dvs) return request.fail(kErrNoDevice);
  const uint64_t key_id = str_to_int64_def(key, 0);
  if (key_id == 0) return request.fail(kErrBadKey);
  const uint8_t dir = direction(orient);
  if (dir == 0) return request.fail(kErrBadValue);
  std::string event = virtual_pass_event(device_id, queues.clock, key_id, dir, dvs->last_evn_id_dvs);
  queues.EventQueue.push_back(event);
  // The dispatcher takes it as an event packet of no real sender.
  queues.DvsPacketList.push_back(std::move(event) + "|255.255.255.255");
  request.answer_ok();
}

void usekeybyid(WsRequest& request, PassageConfirmations& passages, const DeviceCache& cache) {
  const std::string device_id = request.text("param1");
  const std::string orient = text_or_number(request, "param2");
  const std::string key = text_or_number(request, "param3");
  if (device_id.empty() || orient.empty() || key.empty()) return request.fail(kErrParamMissing);
  if (!request.may_use_device(device_id) || !cache.contains(device_id)) return request.fail(kErrNoDevice);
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
  if (!request.may_use_device(device_id)) return request.fail(kErrNoDevice);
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
  if (!request.may_use_device(device_id)) return request.fail(kErrNoDevice);
  // The answer does not tell whether the id matched: a decision that comes
  // late, twice or with a wrong id is answered alike.
  request.answer_ok();
  (void)passages.decide(device_id, decision, cid, /*stamped=*/false);
}

void add_passage_commands(WsCommandApi& api, PassageConfirmations& passages, const DeviceCache* cache,
                          const VirtualPassQueues* queues) {
  api.add_command("confirm", [&passages](WsRequest& request) { confirm(request, passages); });
  if (cache == nullptr) return;
  api.add_command("usekeybyid",
                  [&passages, cache](WsRequest& request) { usekeybyid(request, passages, *cache); });
  api.add_command("setdevicemode",
                  [&passages, cache](WsRequest& request) { setdevicemode(request, passages, *cache); });
  if (queues == nullptr) return;
  api.add_command("setvirtualpass",
                  [cache, queues = *queues](WsRequest& request) { setvirtualpass(request, *cache, queues); });
}

}  // namespace orvalis::ws_commands
