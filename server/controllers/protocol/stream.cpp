#include "controllers/protocol/stream.h"

#include <algorithm>

#include "controllers/protocol/packet.h"

namespace orvalis {
namespace {

constexpr size_t kBlock = 16;

bool is_marker(uint8_t b) { return b == MARK_PLAIN || b == MARK_CIPHER; }

// Bytes on the wire of an enciphered packet whose plain form has `length`
// bytes: the marker in clear, the rest filled to whole blocks.
size_t enciphered_size(size_t length) { return 1 + (length - 1 + kBlock - 1) / kBlock * kBlock; }

bool plausible_length(size_t length) {
  return length >= PacketStream::kMinPacket && length <= PacketStream::kMaxPacket;
}

}  // namespace

long PacketStream::front_packet_size() const {
  const size_t avail = buffer_.size();
  if (buffer_[0] == MARK_PLAIN) {
    if (avail < 3) return 0;
    const size_t length = static_cast<size_t>(buffer_[1]) << 8 | buffer_[2];
    if (!plausible_length(length)) return -1;
    return avail >= length ? static_cast<long>(length) : 0;
  }
  // Enciphered: the length is in the first block.
  if (avail < 1 + kBlock) return 0;
  const std::string first = rc6_decrypt_frame(bytes_to_hex(std::span(buffer_.data(), 1 + kBlock)), key_);
  const auto length = PacketView(first).number(3, 4);
  if (!length || !plausible_length(*length)) return -1;
  const size_t size = enciphered_size(*length);
  if (avail < size) return 0;
  // A length that deciphered to something plausible by chance still fails
  // here, and the search goes on instead of swallowing the bytes after it.
  if (!decipher_packet(bytes_to_hex(std::span(buffer_.data(), size)), key_)) return -1;
  return static_cast<long>(size);
}

void PacketStream::feed(std::span<const uint8_t> bytes, std::vector<std::string>& packets) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  auto front = buffer_.begin();
  for (;;) {
    front = std::find_if(front, buffer_.end(), is_marker);
    if (front == buffer_.end()) break;
    buffer_.erase(buffer_.begin(), front);
    front = buffer_.begin();
    const long size = front_packet_size();
    if (size == 0) break;
    if (size < 0) {
      ++front;
      continue;
    }
    packets.push_back(bytes_to_hex(std::span(buffer_.data(), static_cast<size_t>(size))));
    front += size;
  }
  buffer_.erase(buffer_.begin(), front);
}

bool LineStream::feed(std::span<const uint8_t> bytes, std::vector<std::string>& lines) {
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  std::string_view rest(data, bytes.size());
  for (;;) {
    const size_t lf = rest.find('\n');
    const std::string_view part = rest.substr(0, lf);
    if (pending_.size() + part.size() > max_line_) {
      pending_.clear();
      pending_.shrink_to_fit();
      return false;
    }
    pending_.append(part);
    if (lf == std::string_view::npos) return true;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    lines.push_back(std::move(pending_));
    pending_.clear();
    rest.remove_prefix(lf + 1);
  }
}

}  // namespace orvalis
