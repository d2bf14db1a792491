/*
 * Builds a complete mail as one string: headers, then a multipart body with a single
 * quoted-printable text part. build_mail_message checks both addresses first and throws before
 * composing anything; the other functions each encode one piece for it. The encoders keep their
 * output lines within 76 characters, break lines with CRLF, and accept broken UTF-8 without
 * failing.
 */
#include "events/mail_message.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <cstdio>
#include <ctime>
#include <random>

namespace orvalis {

namespace {

constexpr size_t kMaxLine = 76;
constexpr char kHex[] = "0123456789ABCDEF";

// The length of the UTF-8 sequence that starts with `lead` (1 for a byte
// that starts none, so broken text still moves on).
size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // 0xF5 to 0xFF also get here, as the test above let them by, and count as single bytes.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Quoted-printable of one line without its line break.
void qp_line(std::string& out, std::string_view line) {
  size_t column = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    // A blank or tab at the end of a line is escaped, because mail transport may strip trailing
    // white space. "=" is escaped as it introduces the escapes themselves.
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
    const size_t width = literal ? 1 : 3;
    // Room is kept for the "=" of a soft break, except for the line's last
    // piece, which may fill the line.
    if (column + width > (last ? kMaxLine : kMaxLine - 1)) {
      // At column 73 an escape would end at 76. In mid-line that exceeds 75 and moves to the next
      // line; as the last piece it stays.
      out += "=\r\n";
      column = 0;
    }
    if (literal) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      // The high half comes first: byte 0xD0 becomes "=D0".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    column += width;
  }
}

std::string boundary() {
  // "=_" cannot occur in quoted-printable text, so the body never holds it.
  std::random_device rd;
  // Two draws fill the upper and lower 32 bits. The result is 26 characters long, within the 70
  // that MIME allows a boundary.
  const uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char buf[40];
  std::snprintf(buf, sizeof buf, "=_orvalis_%016llX", static_cast<unsigned long long>(r));
  return buf;
}

}  // namespace

std::string mail_base64(std::string_view bytes) {
  std::string out;
  // The source pumps everything inside its constructor, so out is complete on the next line, and
  // it owns and deletes the attached encoder and sink. The false turns off the encoder's line
  // breaks, which would split a header word.
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(), true,
                                new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

void check_mail_address(std::string_view address, std::string_view what) {
  bool usable = !address.empty();
  for (char c : address) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '<' || c == '>') usable = false;
  }
  if (!usable) throw MailAddressError("unusable " + std::string(what) + " address");
}

std::string quoted_printable(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    // CR, LF and CRLF each end a line and come out as CRLF. The last line gets no break, so the
    // caller adds its own.
    const size_t end = text.find_first_of("\r\n", start);
    qp_line(out, text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += "\r\n";
    // In "a\r\nb" the break is found at 1 and the next line starts at 3. CRLF has to be skipped as
    // a pair, or it would yield an extra empty line.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

std::string encoded_header_text(std::string_view text) {
  // Plain text holding "=?" is encoded too, since a reader could take it for an encoded word.
  bool plain = text.find("=?") == std::string_view::npos;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) plain = false;
  }
  if (plain) return std::string(text);
  // 39 bytes give 52 characters of Base64: with "=?UTF-8?B?" and "?=" a word
  // stays within a 76-character line even behind "Subject: ".
  constexpr size_t kChunk = 39;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      const size_t n = utf8_sequence_length(static_cast<unsigned char>(text[end]));
      // Characters stay whole, because each encoded word is decoded by itself. With two-byte
      // letters 19 fit (38 bytes), and the 20th would make 40.
      if (end + n - i > kChunk) break;
      end += n;
    }
    if (end == i) end = std::min(text.size(), i + kChunk);
    // The line break and space fold the header; readers drop white space between adjacent encoded
    // words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + mail_base64(text.substr(i, end - i)) + "?=";
    // A sequence cut short at the end of the text can put end past its size; substr clamps the
    // length and the loop stops.
    i = end;
  }
  return out;
}

std::string mail_date(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // The offset is added before the split into day and clock, so the date and weekday are local as
  // well.
  const auto local = floor<seconds>(t) + utc_offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> clock{local - day};
  const weekday wd{day};
  // The sign is taken off before dividing: -12600 seconds are -210 minutes, printed as "-0330".
  const long offset_minutes = static_cast<long>(utc_offset.count() / 60);
  const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %u %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
                offset_minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  return buf;
}

std::string build_mail_message(const MailMessage& m) {
  check_mail_address(m.from, "sender");
  check_mail_address(m.to, "recipient");
  const std::string b = boundary();
  std::string out;
  out += "From: " + m.from + "\r\n";
  out += "To: " + m.to + "\r\n";
  out += "Subject: " + encoded_header_text(m.subject) + "\r\n";
  out += "Date: " + mail_date(m.date, m.utc_offset) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  // The boundary contains "=", so the parameter must be quoted.
  out += "Content-Type: multipart/alternative;\r\n boundary=\"" + b + "\"\r\n";
  out += "\r\n";
  out += "--" + b + "\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "Content-Disposition: inline\r\n";
  out += "\r\n";
  // This CRLF belongs to the closing boundary, which must start on a line of its own.
  out += quoted_printable(m.text) + "\r\n";
  out += "--" + b + "--\r\n";
  return out;
}

}  // namespace orvalis
