#pragma once
// The Uface family's worker: form requests to the terminal's HTTP interface,
// carrying the terminal's password, answered with JSON. The family thread
// (TUfaceThread) runs one task at a time and every task ends with a result:
// "ok" (with params where the command gives some), or "uface_error: " and
// the reason.
//
// Answer check of every request, in this order: a status other than 200 (no
// answer counts as 500) is "connection not established (code:N)"; a body
// without "LAN_", or one that is not a JSON object, is "incorrect answer";
// a `code` other than "LAN_SUS-0" is that code (empty when absent).
//
// What goes into a request from outside is checked first: the terminal
// address must be a dotted IPv4 address (else the connection-error text with
// 500), person ids and card numbers decimal digits ("invalid parameters"
// otherwise). Every form value is percent-encoded and the person record is
// JSON with its texts escaped, so no value can add form fields or members.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "terminals/family_threads.h"
#include "terminals/terminal_http.h"

namespace orvalis {

inline constexpr std::chrono::milliseconds kUfaceTimeout{3000};
// addface refuses larger photos; the full synchronisation sends any size.
inline constexpr size_t kUfaceMaxFace = 102400;

// The person record: id and name are the person id, the card number, and the
// fixed permissions, members in the terminal's order and no white space.
std::string uface_person_record(std::string_view id, std::string_view card);

// Empty or decimal digits only.
bool is_uface_id(std::string_view text);

// The checked answer: on success the parsed object, else the text that
// follows the family prefix in the task's result.
struct UfaceReply {
  bool ok = false;
  std::string error{};
  nlohmann::json answer{};
};
UfaceReply uface_reply(const TerminalAnswer& answer);

class UfaceWorker : public TerminalWorker {
 public:
  void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) override;
};

}  // namespace orvalis
