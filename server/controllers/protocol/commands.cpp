/*
 * Composes the hex text of commands for the controllers and reads the fields of their replies.
 * generation_of maps a device id to Gen1 or Gen2, and the builders that take a Generation pick the
 * code and layout of that form. Ready-made hex such as blocks, keys, clocks and stamps is joined
 * as given, so its length and byte order are the caller's task. On the way back, reply_command
 * reads the code, reply_handling turns it into a route, and the other readers take fields at fixed
 * positions. Nothing here keeps state between calls.
 */
#include "controllers/protocol/commands.h"

#include <algorithm>

namespace orvalis {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

std::string hex_byte(uint8_t b) { return {kHexDigits[b >> 4], kHexDigits[b & 0x0F]}; }

// Least significant byte first, as the firmware commands want addresses.
std::string hex_le32(uint32_t v) {
  // 0x08001000 comes out as 00100008.
  std::string out;
  for (int i = 0; i < 4; ++i) out += hex_byte(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Most significant byte first, the low three bytes.
std::string hex_be24(uint32_t v) {
  return hex_byte(static_cast<uint8_t>(v >> 16)) + hex_byte(static_cast<uint8_t>(v >> 8)) +
         hex_byte(static_cast<uint8_t>(v));
}

// The views may point at temporaries such as hex_byte results; those live until the calling
// expression ends, and by then the text has been copied.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

std::string command_hex(uint8_t code) { return hex_byte(code); }

bool takes_channel_byte(uint8_t code) {
  // A code missing from this list gets false, so a new command that needs the byte has to be added
  // here.
  static constexpr uint8_t kCodes[] = {0x08, 0x03, 0x04, 0x05, 0x06, 0x0B, 0x2B, 0x7B, 0x8B, 0x4B,
                                       0x09, 0x0A, 0x24, 0xC1, 0xC3, 0xC6, 0xC2, 0xC7, 0x1B, 0xCF};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Every id that is_dvs_3c does not recognise counts as Gen2.
Generation generation_of(std::string_view device_id) {
  return is_dvs_3c(device_id) ? Generation::Gen1 : Generation::Gen2;
}

std::string zone_members_payload(Generation gen, std::string_view entries_hex,
                                 std::string_view stamp) {
  return cat({gen == Generation::Gen1 ? "2200" : "240001", entries_hex, stamp});
}

std::string alarm_links_payload(Generation gen, std::string_view entries_hex) {
  if (gen == Generation::Gen2) return cat({"3F0001", entries_hex});
  // The older form has no empty list: "no links" is one all-FF id.
  return cat({"2F00", entries_hex.empty() ? "FFFFFFFFFFFF" : entries_hex});
}

std::string key_records_payload(Generation gen, std::string_view records_hex,
                                std::string_view stamp) {
  return cat({gen == Generation::Gen1 ? "C1A1" : "C20003", records_hex, stamp});
}

// Gen1 has three zero bytes ahead of the key, so a 3-byte key fills the same six bytes that
// delete_all_keys_payload sets to FF. Unlike that command, this one carries no stamp.
std::string delete_key_payload(Generation gen, std::string_view key_hex) {
  return cat({gen == Generation::Gen1 ? "C600000000" : "C70002", key_hex});
}

std::string delete_all_keys_payload(Generation gen, std::string_view stamp) {
  return cat({gen == Generation::Gen1 ? "C600FFFFFFFFFFFF" : "C70002FFFFFFFFFFFFFFFF", stamp});
}

std::string settings_block_payload(Generation gen, std::string_view block_hex,
                                   std::string_view stamp) {
  return cat({gen == Generation::Gen1 ? "2B00" : "7B00", block_hex, stamp});
}

std::string confirm_payload(Generation gen, uint8_t decision, std::string_view stamp) {
  return cat({gen == Generation::Gen1 ? "CF" : "CF0001", hex_byte(decision), stamp});
}

std::string push_button_payload(std::string_view stamp) { return cat({"0300", stamp}); }

std::string read_events_payload(uint32_t count, std::string_view stamp) {
  // The count byte cannot say more than 74; above it is 4B and only the
  // 3-byte count tells.
  const uint8_t count_byte = count <= 74 ? static_cast<uint8_t>(count) : 0x4B;
  // Count 10 gives 04000A00000A, count 300 gives 04004B00012C, each followed by the stamp.
  return cat({"0400", hex_byte(count_byte), hex_be24(count), stamp});
}

std::string virtual_pass_answer_payload(std::string_view cipher_block_hex, uint8_t direction) {
  return cat({"080002", cipher_block_hex, hex_byte(direction), "00000000221E"});
}

std::string write_schedule_payload(uint8_t schedule_id, std::string_view data_hex,
                                   std::string_view stamp) {
  return cat({"0900", hex_byte(schedule_id), data_hex, stamp});
}

std::string trigger_payload(uint8_t trigger_id, std::string_view data_hex, std::string_view stamp) {
  return cat({"0A00", hex_byte(trigger_id), data_hex, stamp});
}

std::string settings_payload(std::string_view clock, const std::array<uint8_t, 10>& settings,
                             std::string_view stamp) {
  std::string out = cat({"0B00", clock});
  for (uint8_t b : settings) out += hex_byte(b);
  out += stamp;
  return out;
}

// Shares 0B00 with settings_payload but takes the block as ready hex and ends in an address where
// that one has a stamp. A reply of code 0B is routed as SettingsStep whichever was sent.
std::string settings_first_step_payload(std::string_view clock, std::string_view block_hex,
                                        std::string_view address_hex) {
  return cat({"0B00", clock, block_hex, address_hex});
}

std::string settings_clock_payload(std::string_view clock, std::string_view settings_hex,
                                   std::string_view address_hex) {
  return cat({"0B01", clock, settings_hex, address_hex});
}

std::string status_payload(std::string_view clock, std::string_view stamp) {
  return cat({"0E00", clock, stamp});
}

std::string set_status_payload(uint8_t status) { return "1B00" + hex_byte(status); }

std::string set_secure_payload(bool on) { return on ? "1C000101" : "1C000100"; }

std::string set_mode_payload(uint8_t mode) { return "3B00" + hex_byte(mode); }

std::string clear_reentry_payload(std::string_view stamp) {
  return cat({"4500FFFFFFFFFFFF", stamp});
}

std::string settings_4b_payload(std::string_view block_hex) { return cat({"4B0001", block_hex}); }

std::string set_netparam_payload(std::string_view ip, std::string_view mask,
                                 std::string_view gateway) {
  return cat({"5B0001", ip_to_hex(ip), ip_to_hex(mask), ip_to_hex(gateway)});
}

std::string settings_8b_payload(uint8_t form, std::string_view block_hex) {
  return cat({"8B00", hex_byte(form), block_hex});
}

std::string machinekey_hex(const PacketKey& machinekey) { return bytes_to_hex(machinekey); }

std::string cipher_key_on_payload(const PacketKey& machinekey, std::string_view builtin_key_a) {
  // 16 bytes are exactly one block: no random fill, the same text every time.
  return "9B00010101" +
         rc6_encrypt_hex(machinekey_hex(machinekey), packet_key_from_hex(builtin_key_a), false);
}

// 36 zeros are 18 bytes, as many as the 0101 and the 16-byte block in cipher_key_on_payload, so
// both forms have the same length.
std::string cipher_key_off_payload() { return "9B0001" + std::string(36, '0'); }

std::string fw_block_payload(uint8_t mode, uint32_t address, std::string_view data_hex) {
  return cat({"A5", hex_byte(mode), "01", hex_le32(address), data_hex});
}

// size_hex goes in as given, so the caller settles its byte order; the addresses and the checksum
// are turned least significant byte first here.
std::string fw_finish_payload(uint8_t form, std::string_view size_hex, uint32_t start_address,
                              uint32_t last_address, uint32_t checksum) {
  return cat({"BF00", hex_byte(form), size_hex, hex_le32(start_address), hex_le32(last_address),
              hex_le32(checksum)});
}

// The third value goes out ahead of the second. All parameters have the same type, so a swapped
// call would still compile.
std::string set_gsmparam_payload(std::string_view third_hex, std::string_view second_hex,
                                 std::string_view stamp) {
  return cat({"AB0002", third_hex, second_hex, stamp});
}

std::string get_version_payload(std::string_view stamp) { return cat({"BB00", stamp}); }

std::string set_clock_payload(std::string_view clock) { return cat({"C00001", clock}); }

// Only the first block is marked 01: a list sent in three blocks starts them with C3000101,
// C3000100, C3000100.
std::string host_users_payload(bool first_block, std::string_view entries_hex) {
  return cat({first_block ? "C3000101" : "C3000100", entries_hex});
}

std::string beep_payload(std::string_view stamp) { return cat({"CC00", stamp}); }

std::string restart_payload(bool boot_loader) { return boot_loader ? "DC000101" : "DC000100"; }

std::string identify_payload() { return "DF0001"; }

// Positions count hex digits from 1, marker included. In 23001E0008 followed by the id, digits 3-6
// are the length, 7-8 the command 00, 9-10 the sub byte 08 and 11-22 the id.
std::optional<uint8_t> reply_command(const PacketView& p) { return p.byte_at(7); }

std::optional<uint8_t> reply_sub(const PacketView& p) { return p.byte_at(9); }

std::optional<uint8_t> reply_length_low(const PacketView& p) { return p.byte_at(5); }

std::optional<std::string_view> reply_device_id(const PacketView& p) {
  // A virtual-pass answer puts its phase byte in front of the id.
  return p.chars(reply_command(p) == CMD_VIRTUAL_PASS ? 13 : 11, 12);
}

// Follows the 12-digit id that starts at 11. It does not fit a virtual-pass answer, whose id runs
// to 24, or an event chunk, which has its number at 23.
std::optional<std::string_view> reply_status(const PacketView& p) { return p.chars(23, 2); }

// The two delete codes count as accepted whatever their status says. For the others a missing
// status compares unequal to STATUS_ACCEPTED and gives false.
bool reply_accepted(const PacketView& p) {
  const auto code = reply_command(p);
  if (code == CMD_DELETE_KEYS || code == CMD_DELETE_KEYS8) return true;
  return reply_status(p) == STATUS_ACCEPTED;
}

std::optional<uint8_t> virtual_pass_phase(const PacketView& p) { return p.byte_at(11); }

// The phase byte moves the id to 13-24, so the 8-byte challenge starts at 25; use it only on a
// virtual-pass answer.
std::optional<std::string_view> virtual_pass_challenge(const PacketView& p) {
  return p.chars(25, 16);
}

// An unknown sub byte yields nothing here, whereas chunk_key_size falls back to 6.
std::optional<int> event_key_size(uint8_t sub) {
  switch (sub) {
    case 0x00:
      return 6;
    case 0x08:
    case 0xDD:
      return 8;
    default:
      return std::nullopt;
  }
}

std::optional<uint16_t> events_chunk_number(const PacketView& p) {
  auto n = p.number(23, 4);
  if (!n) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

int chunk_key_size(uint8_t sub) {
  return sub == 0x08 || sub == 0xF8 || sub == 0x8F || sub == 0xDD ? 8 : 6;
}

// F0 and F8 announce more chunks, 0F and 8F end the series. For other sub bytes, such as 08, both
// this and chunk_is_last are false, so false here does not mean the last chunk.
bool chunk_more_follow(uint8_t sub) { return sub == 0xF0 || sub == 0xF8; }

bool chunk_is_last(uint8_t sub) { return sub == 0x0F || sub == 0x8F; }

CommandHandling reply_handling(uint8_t code) {
  using H = ReplyHandling;
  // Codes of both generations share a route, as 22 with 24, 2F with 3F, C1 with C2 and C6 with C7.
  // A new command whose reply needs handling must get a case here, or it falls to the default.
  switch (code) {
    case 0x00:
      return {H::Event, true};
    case 0x04:
    case 0x06:
      return {H::EventChunk, true};
    case 0x08:
      return {H::VirtualPass, false};
    case 0x09:
    case 0x0A:
    case 0x22:
    case 0x24:
    case 0x2F:
    case 0x3F:
    case 0xC1:
    case 0xC2:
    case 0xC3:
    case 0xC6:
    case 0xC7:
      return {H::UploadAck, true};
    case 0x0B:
    case 0x2B:
    case 0x4B:
    case 0x7B:
    case 0x8B:
      return {H::SettingsStep, true};
    case 0x0E:
      return {H::Status, false};
    case 0x1B:
      return {H::SetStatus, true};
    case 0x3B:
    case 0x5B:
    case 0xAB:
      return {H::WttConfirm, true};
    case 0x45:
      return {H::ClearReentry, true};
    case 0xA5:
    case 0xAD:
    case 0xBF:
      return {H::Firmware, true};
    case 0xDC:
      return {H::Restart, false};
    case 0xBB:
      return {H::Version, true};
    case 0xCF:
      return {H::Confirm, true};
    case 0xDF:
      return {H::Identify, false};
    case 0xFD:
      return {H::Broadcast, false};
    default:
      // 03 05 1C 9B BE C0 CC DA and every unknown code: nothing beyond the
      // last-packet time.
      return {};
  }
}

}  // namespace orvalis
