/*
 * Turns STOMP frames into bytes and back, parses the broker address and builds topic names. Bytes
 * given to feed() pile up in buffer_, and next() cuts one frame off its front or leaves a partial
 * one there for a later call. After next() throws, the bad bytes are still in buffer_, so the
 * parser has to be replaced rather than asked again. Encoder and parser share literal_headers(),
 * so both agree on when header text is escaped.
 */
#include "events/stomp_frame.h"

#include <charconv>

#include "core/helpers.h"

namespace orvalis {

namespace {

// CONNECT and CONNECTED take their header values literally.
bool literal_headers(std::string_view command) { return command == "CONNECT" || command == "CONNECTED"; }

// It makes one pass over the source, so the backslashes it adds are not escaped again: "a:b"
// becomes "a\cb", and one backslash becomes two.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case ':': out += "\\c"; break;
      default: out += c;
    }
  }
}

void append_literal(std::string& out, std::string_view text) {
  // The length 3 is given because the NUL would end a plain C string and drop out of the set.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw StompError("a login or passcode of the broker holds a line break");
  }
  out += text;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw StompError("the broker sent a header that ends in an escape");
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'c': out += ':'; break;
      default: throw StompError("the broker sent an undefined escape in a header");
    }
  }
  return out;
}

// One line of a frame head, without its LF and an optional CR before it.
std::string_view head_line(std::string_view head, size_t& pos) {
  // `head` ends in a LF, since next() cuts it just after one, so a LF is found as long as `pos`
  // lies inside it.
  const size_t end = head.find('\n', pos);
  std::string_view line = head.substr(pos, end - pos);
  pos = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string_view> StompFrame::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string encode_stomp_frame(const StompFrame& frame) {
  const bool literal = literal_headers(frame.command);
  std::string out = frame.command + "\n";
  for (const auto& [name, value] : frame.headers) {
    if (literal) {
      append_literal(out, name);
      out += ':';
      append_literal(out, value);
    } else {
      append_escaped(out, name);
      out += ':';
      append_escaped(out, value);
    }
    out += '\n';
  }
  // The length counts bytes and lets a body hold a NUL, which would otherwise end the frame for
  // the reader.
  if (!frame.body.empty()) out += "content-length:" + std::to_string(frame.body.size()) + "\n";
  out += '\n';
  out += frame.body;
  out += '\0';
  return out;
}

std::optional<StompFrame> StompParser::next() {
  // Heart-beats and the optional line ends after a frame's NUL.
  size_t start = buffer_.find_first_not_of("\r\n");
  if (start == std::string::npos) {
    buffer_.clear();
    return std::nullopt;
  }
  buffer_.erase(0, start);

  // The blank line may end in LF or CR LF. The earlier match wins, so a body that holds the other
  // form does not move the boundary.
  const size_t blank = [&] {
    const size_t lf = buffer_.find("\n\n");
    const size_t crlf = buffer_.find("\n\r\n");
    return std::min(lf, crlf);
  }();
  if (blank == std::string::npos) {
    if (buffer_.size() > max_frame_) throw StompError("the broker sent a frame head beyond the limit");
    return std::nullopt;
  }
  // For "RECEIPT", "receipt-id:7" and a blank line, all with plain LFs, `blank` is 20, so the head
  // is 21 bytes with its last LF and the body starts at 22.
  const size_t body_at = blank + (buffer_.compare(blank, 2, "\n\n") == 0 ? 2 : 3);
  const std::string_view head = std::string_view(buffer_).substr(0, blank + 1);

  StompFrame frame;
  size_t pos = 0;
  frame.command = std::string(head_line(head, pos));
  if (frame.command.empty()) throw StompError("the broker sent a frame without a command");
  const bool literal = literal_headers(frame.command);
  while (pos < head.size()) {
    const std::string_view line = head_line(head, pos);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw StompError("the broker sent a header without a colon");
    std::string name = literal ? std::string(line.substr(0, colon)) : unescape(line.substr(0, colon));
    std::string value = literal ? std::string(line.substr(colon + 1)) : unescape(line.substr(colon + 1));
    frame.headers.emplace_back(std::move(name), std::move(value));
  }

  size_t body_end = 0;
  if (const auto length = frame.header("content-length")) {
    size_t n = 0;
    const auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec != std::errc() || p != length->data() + length->size()) {
      throw StompError("the broker sent a content-length that is not a number");
    }
    // This comes before the sum below, so a huge length is refused before it is added to anything
    // or waited for.
    if (n > max_frame_) throw StompError("the broker sent a frame beyond the limit");
    // The one byte more is the NUL after the body. Until it is there the frame stays in the
    // buffer, and the next call parses the head again.
    if (buffer_.size() < body_at + n + 1) return std::nullopt;
    if (buffer_[body_at + n] != '\0') throw StompError("the broker sent a body longer than its content-length");
    body_end = body_at + n;
  } else {
    body_end = buffer_.find('\0', body_at);
    if (body_end == std::string::npos) {
      if (buffer_.size() > max_frame_) throw StompError("the broker sent a frame beyond the limit");
      return std::nullopt;
    }
  }
  frame.body = buffer_.substr(body_at, body_end - body_at);
  buffer_.erase(0, body_end + 1);
  return frame;
}

std::string BrokerAddress::text() const {
  // The brackets keep the port apart: "::1" with port 61613 gives "[::1]:61613", which
  // parse_broker_address() reads back.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

BrokerAddress parse_broker_address(std::string_view setting) {
  const std::string trimmed = trim(setting);
  // `s` and `port` are views into `trimmed`, so it must outlive them.
  std::string_view s = trimmed;
  for (const std::string_view scheme : {"stomp://", "tcp://"}) {
    if (s.size() >= scheme.size() && iequals(s.substr(0, scheme.size()), scheme)) s.remove_prefix(scheme.size());
  }
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);

  BrokerAddress a;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) throw StompError("broker address without its closing bracket: " + trimmed);
    a.host = std::string(s.substr(1, close - 1));
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw StompError("broker address with text after its bracket: " + trimmed);
      port = rest.substr(1);
    }
  } else if (const size_t colon = s.find(':'); colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon separates a port; two or more, as in "::1", make an address without one.
    a.host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  } else {
    a.host = std::string(s);  // a name, an IPv4 address or an IPv6 address alone
  }
  if (a.host.empty()) throw StompError("broker address without a host: " + trimmed);
  // A null pointer means that no port was written, and the default stays. "broker:" gives an empty
  // view that still points into the text, so it is refused.
  if (port.data() != nullptr) {
    unsigned n = 0;
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || n == 0 || n > 65535) {
      throw StompError("broker address with a port that is not 1 to 65535: " + trimmed);
    }
    a.port = static_cast<uint16_t>(n);
  }
  return a;
}

std::string broker_routing_key(std::string_view prefix, std::string_view dvs, uint8_t evnh, uint8_t evn,
                               uint64_t key, std::string_view suffix) {
  // For "ev", "D1", 2, 5, a key with all bits set and an empty suffix this gives "ev.D1.2.5.-1.",
  // and "ev.D1.2.5.-1" once the last dot is cut.
  std::string text = std::string(prefix) + "." + std::string(dvs) + "." + std::to_string(evnh) + "." +
                     std::to_string(evn) + "." + std::to_string(static_cast<int64_t>(key)) + "." +
                     std::string(suffix);
  // Every run of dots becomes one, as repeated replacing of ".." would leave it.
  std::string collapsed;
  collapsed.reserve(text.size());
  for (const char c : text) {
    if (c == '.' && !collapsed.empty() && collapsed.back() == '.') continue;
    collapsed += c;
  }
  // After the collapsing at most one dot is left at either end, so a single cut is enough.
  if (!collapsed.empty() && collapsed.front() == '.') collapsed.erase(0, 1);
  if (!collapsed.empty() && collapsed.back() == '.') collapsed.pop_back();
  return collapsed;
}

std::string broker_destination(std::string_view routing_key) { return "/topic/" + std::string(routing_key); }

}  // namespace orvalis
