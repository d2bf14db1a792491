/*
 * Checks and converts the texts of a request: a check reports a bad text by false or nullopt, and
 * the caller decides whether to refuse it with invalid_parameters().
 */
#include <charconv>

#include <boost/asio/ip/address_v4.hpp>

#include "api/base64.h"
#include "api/commands.h"
#include "core/ansi.h"

namespace orvalis::commands {

void invalid_parameters() { throw ApiError("invalid parameters"); }

bool hex_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
}

bool device_id(std::string_view text) { return text.size() == 12 && hex_digits(text); }

// The whole text must be the number: "-12" gives -12, while "", "+5", " 5", "12a" and values
// beyond int64_t give nullopt.
std::optional<int64_t> decimal(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both bounds are allowed values.
std::optional<int64_t> decimal_in(std::string_view text, int64_t low, int64_t high) {
  const std::optional<int64_t> value = decimal(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

bool ipv4(const std::string& text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(text, ec);
  return !ec;
}

// The limit counts decoded bytes, two digits each; an empty text is refused by hex_digits.
bool client_hex(std::string_view text) {
  return text.size() % 2 == 0 && text.size() / 2 <= kMaxClientPayloadBytes && hex_digits(text);
}

std::string base64_text(std::string_view base64) { return cp1251_to_utf8(base64decode(base64)); }

jsonanswer task_answer(const std::string& id) { return {.answer = "task", .params = id}; }

}  // namespace orvalis::commands
