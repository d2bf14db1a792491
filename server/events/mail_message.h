#pragma once
// The e-mail a notification goes out as: From, To, an encoded Subject, Date,
// and a multipart/alternative body holding one inline text/plain part in
// UTF-8, quoted-printable. Every line ends in CR LF and none is longer than
// 76 characters, so the message passes any relay unchanged.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalis {

// An address that cannot go into a header or an SMTP command as it is: it
// holds a line break, another control character, a blank or an angle bracket.
class MailAddressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws MailAddressError unless `address` is one word of printable
// characters without "<" and ">". `what` names it in the failure text.
void check_mail_address(std::string_view address, std::string_view what);

// Standard Base64 with "=" padding, on one line.
std::string mail_base64(std::string_view bytes);

// Quoted-printable of UTF-8 text. A CR LF, a lone CR or a lone LF of the text
// is a line break of the result (CR LF); lines are cut with soft breaks so
// that none is longer than 76 characters; a blank or tab before a line break
// is encoded.
std::string quoted_printable(std::string_view text);

// A header value as RFC 2047 encoded words ("=?UTF-8?B?...?="), folded with
// CR LF and a blank where more than one is needed; a character's bytes are
// never split. Plain ASCII text without "=?" is returned as it is.
std::string encoded_header_text(std::string_view text);

// "Fri, 18 Dec 2026 02:13:05 +0300": a local time and its offset from UTC.
std::string mail_date(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);

struct MailMessage {
  std::string from = {};
  std::string to = {};
  std::string subject = {};
  std::string text = {};  // UTF-8, line breaks as CR LF
  std::chrono::system_clock::time_point date = {};
  std::chrono::seconds utc_offset{0};
};

// The message as it goes after DATA (before dot-stuffing), ending in CR LF.
// Throws MailAddressError for an unusable From or To.
std::string build_mail_message(const MailMessage& m);

}  // namespace orvalis
