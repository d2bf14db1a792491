#pragma once
// The Hikvision family's worker over the terminals' HTTP interface
// (THikvisionISAPIExecThread's job): each command sends its ISAPI requests
// through isapirequest, may read the person, key and biometric tables, and
// completes its task. Every task ends with a result: "ok" (with params where
// the command gives some), "process" reports while a full synchronisation
// runs, or "lib_error_ISAPI: " and the reason. A refused request is
// "lib_error_ISAPI: (code:N) " and the terminal's answer.
//
// The request bodies are written here member by member, since their order,
// their types and the few blanks they keep are what the terminal expects;
// every text value goes through the JSON encoder for its escapes.

#include <stop_token>
#include <string>
#include <string_view>

#include "terminals/family_threads.h"

namespace orvalis {

// The card number as the terminal takes it: left-padded with "0" to 10
// characters; "0" stays "0", longer texts stay as they are.
std::string isapi_card_number(std::string_view text);

// `today` is yyyy-mm-dd.
std::string isapi_user_info(std::string_view uid, std::string_view name, std::string_view today);
std::string isapi_card_info(std::string_view uid, std::string_view card_number);
// All persons when `uid` is empty.
std::string isapi_person_deletion(std::string_view uid);
std::string isapi_face_record(std::string_view uid);
// `template_text` is UTF-8.
std::string isapi_finger_record(std::string_view uid, int finger, std::string_view template_text);

std::string isapi_time_body(std::string_view local_time, std::string_view zone_offset);
std::string isapi_finger_capture(std::string_view finger_no);
std::string isapi_face_capture();

// The time zone's standard offset `utc_minus_local` (minutes) as the terminal
// reads it after "CST": -330 is "-5:30:00", 300 is "+5:00:00".
std::string isapi_zone_offset(long utc_minus_local);

// The finger numbers the capture takes: decimal digits only, 1 to 10.
bool is_isapi_finger_no(std::string_view text);

class IsapiWorker : public TerminalWorker {
 public:
  void run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) override;
};

}  // namespace orvalis
