#pragma once
// Cutting the byte streams of the link's TCP connections into their units,
// without sockets: controller packets on a GPRS modem's connection, text lines
// on a gateway's.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/cipher.h"

namespace orvalis {

// Controller packets (marker, length, payload, checksum) out of a TCP stream.
// TCP keeps no message bounds: one read may end inside a packet or hold
// several, so the bytes wait here until a whole packet is in.
//
// A plain packet ('#') is cut at its length field. An enciphered one ('$')
// carries its length inside the cipher text: its first block is deciphered
// to read it, and the packet is the marker and the whole 16-byte blocks that
// length needs. Bytes before a marker are skipped; so is a marker whose length
// is not that of a packet, or whose enciphered packet does not pass its
// checksum, and the search goes on from the next byte: after garbage the
// stream falls back in step at the next packet.
class PacketStream {
 public:
  // Controller packets are well under 2 KB; a length field above this is
  // taken as garbage rather than waited for.
  static constexpr size_t kMaxPacket = 8192;
  // The smallest packet the receivers take; they ignore anything shorter.
  static constexpr size_t kMinPacket = 7;

  explicit PacketStream(const PacketKey& key) : key_(key) {}

  // Takes the bytes of one read; appends every packet they complete to
  // `packets`, as the upper-case hex text of its bytes on the wire.
  void feed(std::span<const uint8_t> bytes, std::vector<std::string>& packets);

  // Bytes kept for a packet not yet whole; never more than the wire size of
  // the largest packet.
  size_t buffered() const { return buffer_.size(); }

 private:
  // The wire size of the packet at the front of the buffer; 0 when more bytes
  // are needed to tell, -1 when the front byte starts no packet.
  long front_packet_size() const;

  const PacketKey& key_;
  std::vector<uint8_t> buffer_;
};

// Text lines out of a TCP stream: a line ends at LF, and a CR just before the
// LF is dropped. A line that has grown past `max_line` bytes without its LF
// makes the stream overflow: the connection is to be closed.
class LineStream {
 public:
  explicit LineStream(size_t max_line) : max_line_(max_line) {}

  // Appends every line the bytes complete to `lines`; false once the pending
  // line is longer than the bound (the lines before it are still given).
  bool feed(std::span<const uint8_t> bytes, std::vector<std::string>& lines);

  size_t buffered() const { return pending_.size(); }

 private:
  const size_t max_line_;
  std::string pending_;
};

}  // namespace orvalis
