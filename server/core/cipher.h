#pragma once
// Packet cipher: RC6 (20 rounds, 128-bit key) over independent 16-byte blocks
// of a packet's hex text, and the installation's packet key (the machine key)
// derived from the machine id at start-up.
//
// Hex input may be either case; a pair that is not hex still makes some byte
// (its hex_to_int64 value modulo 256), so malformed packets never throw here:
// the caller's checksum test rejects them. Every call keys its own cipher
// object, so the routines may run on any number of threads at once.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/build_config.h"

namespace orvalis {

using PacketKey = std::array<uint8_t, 16>;

// Byte i is the i-th pair of digits of `hex` (hex_to_int64 modulo 256); a pair
// beyond the end of the text gives 0.
PacketKey packet_key_from_hex(std::string_view hex);

// Takes the hex text of an enciphered packet as received (marker "24" first,
// not examined) and returns the plain packet's hex text with "23" in front, cut
// to the length its bytes 2-3 give when the text is that long, else whole.
// Empty text or the marker alone gives the empty text.
std::string rc6_decrypt_frame(std::string_view packet_hex, const PacketKey& key);

// With `marker` set: `hex` is a plain packet beginning with "23"; returns the
// enciphered packet beginning with "24". With `marker` clear: enciphers the
// whole text and returns the blocks only. The last block is filled with random
// bytes.
std::string rc6_encrypt_hex(std::string_view hex, const PacketKey& key, bool marker);

using LogLine = std::function<void(std::string_view)>;

// Derives the machine key from the machine id file. A missing or empty file
// gives the fallback digits (not enciphered) and the log line
// "Security key error!". `builtin_key_a` is 32 hex digits.
PacketKey machine_key_init(const LogLine& log,
                           const std::string& machine_id_path = build::machine_id_path,
                           std::string_view builtin_key_a = build::builtin_key_a,
                           std::string_view fallback_digits = build::fallback_machine_id);

}  // namespace orvalis
