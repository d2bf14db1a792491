#pragma once
// What the SMS sender hands to each of its delivery paths (GSM modem, SMPP
// centre, HTTP gateway services), and the phone-number and text helpers the
// paths share.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvalis {

// The SMS account: the first row of Z_SMS_ASSISTENT with act > 0; without one
// act is 0 and the texts are empty.
struct SmsAccount {
  uint8_t act = 0;  // 1..12 an HTTP gateway service, 13 the SMPP centre
  std::string usr;  // login
  std::string pas;  // password
  std::string sdr;  // sender name or number
  std::string smpp; // SMPP settings, "|"-separated
};

// How one attempt at one recipient ended.
enum class SmsAttemptEnd {
  delivered,  // the recipient is finished
  given_up,   // the recipient is finished without delivery
  failed,     // the sender's retry rule decides whether another attempt follows
};

// One attempt at one recipient.
struct SmsAttempt {
  std::string_view label;       // "SMS", "M_SMS" or "T_SMS"
  std::string_view person;
  std::string_view recipient;   // as the entry names it
  std::string_view text;        // the entry's text; for service 5 already encoded as a URL
  std::string_view event_time;  // written as the log lines write times
};

// What a path uses of the sender.
struct SmsPathContext {
  std::function<void(std::string_view)> log;  // a line of sms_notifications.log
  std::function<std::string()> now_text;      // the current time as the log lines write it
  std::function<void()> count_sent;           // SmsSentCount + 1
  std::stop_token stop;                       // the sender's stop request
};

// True when the number, without "+", "-", "(" and ")", reads as a 64-bit
// integer above 0; a blank inside makes it invalid.
bool phonevalid(std::string_view number);
// The number without "+", "-", "(" and ")", trimmed of blanks.
std::string phonedigits(std::string_view number);
// How many characters are left after removing "+", "-", "(" and ")"
// (untrimmed), as two upper-case hex digits.
std::string phonelenhex(std::string_view number);
// The number without "+", "-", "(" and ")", an "F" appended when its length
// is odd, the two characters of every pair swapped, trimmed: 12345 -> 2143F5.
std::string phonesemioctets(std::string_view number);
// The UTF-8 text trimmed of blanks, each UTF-16 code unit as four upper-case
// hex digits, high byte first: "A" -> 0041.
std::string ucs2hex(std::string_view text);
// The first 70 UTF-16 code units of the UTF-8 text (all of it when shorter);
// a surrogate pair that would be split is left out whole.
std::string smstextcut(std::string_view text);
// The number of UTF-16 code units of a UTF-8 text.
size_t utf16_length(std::string_view text);

}  // namespace orvalis
