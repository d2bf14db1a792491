#pragma once
// The SMPP path of the SMS sender (account act 13): one TCP connection per
// attempt carrying bind_transceiver, submit_sm and unbind as SMPP 3.4 PDUs.
// Each answer is read as exactly one PDU, framed by its command_length and
// bounded in size and time, so a slow or chatty centre can neither stall the
// sender nor have two answers read as one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "events/sms_delivery.h"

namespace orvalis {

// The account's "|"-separated SMPP settings: host, port (3700 when not a
// number), source NPI (0), source TON (5), destination NPI (1), destination
// TON (1), registered delivery (0, also when absent); the numbers in
// brackets stand for a field that is not a decimal number.
struct SmppSettings {
  std::string host;
  uint16_t port = 3700;
  uint8_t source_npi = 0;
  uint8_t source_ton = 5;
  uint8_t dest_npi = 1;
  uint8_t dest_ton = 1;
  uint8_t registered_delivery = 0;
};
// Nothing for empty settings or fewer than six fields.
std::optional<SmppSettings> parse_smpp_settings(std::string_view settings);

// The PDUs as sent, octet by octet. Texts are UTF-8 and go out in CP1251.
std::string smpp_bind_transceiver(std::string_view system_id, std::string_view password);
std::string smpp_submit_sm(const SmppSettings& settings, std::string_view source, std::string_view recipient,
                           std::string_view text);
std::string smpp_unbind();

// short_message of a text: the trimmed text in UTF-16, high byte first, cut
// to the 254 octets one sm_length can count (a surrogate pair is kept whole
// or left out).
std::string smpp_short_message(std::string_view text);

struct SmppOptions {
  // Each of connect, write and answer.
  std::chrono::milliseconds timeout{30000};
  // An answer longer than this is no answer to these requests.
  size_t max_pdu = 1024;
};

// One attempt at one recipient: delivered, or failed for the sender's retry
// rule. Every line goes to ctx.log.
SmsAttemptEnd smpp_attempt(const SmsAccount& account, const SmsAttempt& attempt, const SmsPathContext& ctx,
                           const SmppOptions& options = {});

}  // namespace orvalis
