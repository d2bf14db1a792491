#pragma once
// The controllers' command set: codes, the payloads the server sends (command,
// sub, data as hex text, unframed: the senders frame them) and the fields of
// the packets the controllers send back.
//
// Arguments named `stamp` and `clock` are the hex texts of packet_stamp and
// time_hex (the upload workers pass a stamp of their own), appended as given;
// an empty stamp leaves it out, for the senders that send a form without one.
// Arguments ending in `_hex` and the client blocks are passed through
// unchanged: whoever takes them from a client checks them first
// (is_hex_bytes).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/protocol/packet.h"
#include "core/build_config.h"
#include "core/cipher.h"

namespace orvalis {

inline constexpr uint8_t CMD_EVENT = 0x00;
inline constexpr uint8_t CMD_PUSH_BUTTON = 0x03;
inline constexpr uint8_t CMD_READ_EVENTS = 0x04;
inline constexpr uint8_t CMD_READ_EVENTS_ALT = 0x06;
inline constexpr uint8_t CMD_VIRTUAL_PASS = 0x08;
inline constexpr uint8_t CMD_WRITE_SCHEDULE = 0x09;
inline constexpr uint8_t CMD_TRIGGER = 0x0A;
inline constexpr uint8_t CMD_SETTINGS = 0x0B;
inline constexpr uint8_t CMD_STATUS = 0x0E;
inline constexpr uint8_t CMD_SET_STATUS = 0x1B;
inline constexpr uint8_t CMD_SET_SECURE = 0x1C;
inline constexpr uint8_t CMD_WRITE_ZONE = 0x22;
inline constexpr uint8_t CMD_WRITE_ZONE2 = 0x24;
inline constexpr uint8_t CMD_SETTINGS_2B = 0x2B;
inline constexpr uint8_t CMD_WRITE_ALARM_LINKS = 0x2F;
inline constexpr uint8_t CMD_SET_MODE = 0x3B;
inline constexpr uint8_t CMD_WRITE_ALARM_LINKS2 = 0x3F;
inline constexpr uint8_t CMD_CLEAR_REENTRY = 0x45;
inline constexpr uint8_t CMD_SETTINGS_4B = 0x4B;
inline constexpr uint8_t CMD_SET_NETPARAM = 0x5B;
inline constexpr uint8_t CMD_SETTINGS_7B = 0x7B;
inline constexpr uint8_t CMD_SETTINGS_8B = 0x8B;
inline constexpr uint8_t CMD_CIPHER_KEY = 0x9B;
inline constexpr uint8_t CMD_FW_BLOCK = 0xA5;
inline constexpr uint8_t CMD_SET_GSMPARAM = 0xAB;
inline constexpr uint8_t CMD_FW_BLOCK_ERROR = 0xAD;
inline constexpr uint8_t CMD_GET_VERSION = 0xBB;
inline constexpr uint8_t CMD_FW_STATUS = 0xBE;
inline constexpr uint8_t CMD_FW_FINISH = 0xBF;
inline constexpr uint8_t CMD_SET_CLOCK = 0xC0;
inline constexpr uint8_t CMD_WRITE_KEYS = 0xC1;
inline constexpr uint8_t CMD_WRITE_KEYS8 = 0xC2;
inline constexpr uint8_t CMD_WRITE_HOST_USERS = 0xC3;
inline constexpr uint8_t CMD_DELETE_KEYS = 0xC6;
inline constexpr uint8_t CMD_DELETE_KEYS8 = 0xC7;
inline constexpr uint8_t CMD_BEEP = 0xCC;
inline constexpr uint8_t CMD_CONFIRM = 0xCF;
inline constexpr uint8_t CMD_STORED_REPLY = 0xDA;
inline constexpr uint8_t CMD_RESTART = 0xDC;
inline constexpr uint8_t CMD_IDENTIFY = 0xDF;
inline constexpr uint8_t CMD_BROADCAST_REPLY = 0xFD;

// The code as two upper-case hex digits, the form the upload handshake and the
// logs compare.
std::string command_hex(uint8_t code);

// Commands whose sub byte send_to_dvs replaces by the channel byte for a
// controller on channel 1 or 2.
bool takes_channel_byte(uint8_t code);

// ---------------------------------------------------------------- family forms

// Gen1 is the older form that DVS_3C controllers understand, Gen2 every other
// family's (the upload workers' "generation").
enum class Generation : uint8_t { Gen1 = 1, Gen2 = 2 };
Generation generation_of(std::string_view device_id);

// 22 "2200" + ids / 24 "240001" + ip and channel entries.
std::string zone_members_payload(Generation gen, std::string_view entries_hex,
                                 std::string_view stamp);
// 2F "2F00" + ids, "FFFFFFFFFFFF" when there are none / 3F "3F0001" + entries.
std::string alarm_links_payload(Generation gen, std::string_view entries_hex);
// C1 "C1A1" + 6-byte key records / C2 "C20003" + 8-byte key records.
std::string key_records_payload(Generation gen, std::string_view records_hex,
                                std::string_view stamp);
// One key: C6 "C600000000" + the key as given / C7 "C70002" + the 8-byte key,
// least significant byte first.
std::string delete_key_payload(Generation gen, std::string_view key_hex);
// Every key: C6 "C600FFFFFFFFFFFF" / C7 "C70002FFFFFFFFFFFFFFFF", + stamp.
std::string delete_all_keys_payload(Generation gen, std::string_view stamp);
// Settings block of a settings write: 2B "2B00" / 7B "7B00", + block + stamp.
std::string settings_block_payload(Generation gen, std::string_view block_hex,
                                   std::string_view stamp);
// Passage decision: "CF" / "CF0001", + decision byte + stamp.
std::string confirm_payload(Generation gen, uint8_t decision, std::string_view stamp);

// ---------------------------------------------------------------- other commands

std::string push_button_payload(std::string_view stamp);  // "0300" + stamp
// "0400" + count (1 byte) + count (3 bytes) when the count is at most 74,
// "04004B" + count (3 bytes) above; + stamp.
std::string read_events_payload(uint32_t count, std::string_view stamp);

// The start of a virtual pass (not an 08 packet itself).
inline constexpr std::string_view VIRTUAL_PASS_START = "36413341375832134B";
// "080002" + the 16-byte cipher block + direction + "00000000221E".
std::string virtual_pass_answer_payload(std::string_view cipher_block_hex, uint8_t direction);

// "0900" + schedule id + data + stamp.
std::string write_schedule_payload(uint8_t schedule_id, std::string_view data_hex,
                                   std::string_view stamp);
// "0A00" + trigger id + data + stamp.
std::string trigger_payload(uint8_t trigger_id, std::string_view data_hex, std::string_view stamp);

// "0B00" + clock + the ten setting bytes vtype vor vbt vgk vbk wint flag2 vti
// vto vtc + stamp.
std::string settings_payload(std::string_view clock, const std::array<uint8_t, 10>& settings,
                             std::string_view stamp);
// First step of a settings write: "0B00" + clock + client block + new address.
std::string settings_first_step_payload(std::string_view clock, std::string_view block_hex,
                                        std::string_view address_hex);
// For ids whose characters 3-6 are 0B3C: "0B01" + clock + the ten setting
// bytes as hex + the address as 8 hex digits.
std::string settings_clock_payload(std::string_view clock, std::string_view settings_hex,
                                   std::string_view address_hex);

// "0E00" + clock + stamp: sets the clock and asks for a status.
std::string status_payload(std::string_view clock, std::string_view stamp);

// "1B00" + status (00 control, 01 open, 02 closed).
std::string set_status_payload(uint8_t status);
// "1C000101" on, "1C000100" off.
std::string set_secure_payload(bool on);
// "3B00" + mode.
std::string set_mode_payload(uint8_t mode);
// "4500FFFFFFFFFFFF" + stamp.
std::string clear_reentry_payload(std::string_view stamp);
// "4B0001" + block.
std::string settings_4b_payload(std::string_view block_hex);
// "5B0001" + IP + mask + gateway, each dotted text as 4 bytes (ip_to_hex).
std::string set_netparam_payload(std::string_view ip, std::string_view mask,
                                 std::string_view gateway);
// "8B00" + form (03, 05, 06 or 07) + block.
std::string settings_8b_payload(uint8_t form, std::string_view block_hex);

// 32 upper-case hex digits of the machine key, first byte first.
std::string machinekey_hex(const PacketKey& machinekey);
// Cipher on: "9B00010101" + the machine key enciphered with the built-in key
// (32 hex digits of that key).
std::string cipher_key_on_payload(const PacketKey& machinekey,
                                  std::string_view builtin_key_a = build::builtin_key_a);
// Cipher off: "9B0001" + 18 zero bytes.
std::string cipher_key_off_payload();

// "A5" + mode (00 write, 01 erase 4 KB first, 02 erase 64 KB first) + "01" +
// address (least significant byte first) + the 128 data bytes.
std::string fw_block_payload(uint8_t mode, uint32_t address, std::string_view data_hex);
// "BF00" + form (01 or 02) + the size as 8 hex digits + start address, last
// address and checksum (4 bytes each, least significant first).
std::string fw_finish_payload(uint8_t form, std::string_view size_hex, uint32_t start_address,
                              uint32_t last_address, uint32_t checksum);
// "AB0002" + the client's third parameter + its second + stamp.
std::string set_gsmparam_payload(std::string_view third_hex, std::string_view second_hex,
                                 std::string_view stamp);
// "BB00" + stamp.
std::string get_version_payload(std::string_view stamp);
// "C00001" + clock.
std::string set_clock_payload(std::string_view clock);
// "C3000101" for the first block, "C3000100" for a later one, + entries.
std::string host_users_payload(bool first_block, std::string_view entries_hex);
// "CC00" + stamp.
std::string beep_payload(std::string_view stamp);
// "DC000100" restart, "DC000101" restart into the boot loader.
std::string restart_payload(bool boot_loader);
// "DF0001".
std::string identify_payload();

// ---------------------------------------------------------------- replies
// Positions are 1-based characters of the plain packet's hex text. Every
// reader answers nullopt (or false) for a packet too short for its field.

inline constexpr size_t EVENT_RECORDS_POS = 23;  // 00: records of a pushed event
inline constexpr size_t CHUNK_RECORDS_POS = 27;  // 04, 06: records of a chunk
inline constexpr size_t VERSION_BYTES_POS = 23;  // BB: version bytes
inline constexpr std::string_view STATUS_ACCEPTED = "F0";

std::optional<uint8_t> reply_command(const PacketView& p);  // 7-8
std::optional<uint8_t> reply_sub(const PacketView& p);      // 9-10
// Low byte of the length field (5-6), which some handlings test.
std::optional<uint8_t> reply_length_low(const PacketView& p);
// The sender: 11-22, or 13-24 for CMD_VIRTUAL_PASS.
std::optional<std::string_view> reply_device_id(const PacketView& p);
// The status byte as text (23-24).
std::optional<std::string_view> reply_status(const PacketView& p);
// The controller accepted: status byte "F0"; C6 and C7 acknowledgements
// always count as accepted.
bool reply_accepted(const PacketView& p);

// CMD_VIRTUAL_PASS: phase byte (11-12: 01 challenge, 02 accepted, other
// refused) and the 8-byte challenge (25-40).
std::optional<uint8_t> virtual_pass_phase(const PacketView& p);
std::optional<std::string_view> virtual_pass_challenge(const PacketView& p);

// CMD_EVENT: key size by the sub byte (00: 6, 08 or DD: 8), nullopt for any
// other sub byte.
std::optional<int> event_key_size(uint8_t sub);
// CMD_READ_EVENTS chunks: the chunk number (23-26) and what the sub byte says.
std::optional<uint16_t> events_chunk_number(const PacketView& p);
int chunk_key_size(uint8_t sub);      // 8 for 08, F8, 8F, DD; else 6
bool chunk_more_follow(uint8_t sub);  // F0, F8
bool chunk_is_last(uint8_t sub);      // 0F, 8F

// What the dispatcher does with a controller's packet of a given code.
enum class ReplyHandling {
  None,          // only the last-packet time
  Event,         // 00
  EventChunk,    // 04, 06
  VirtualPass,   // 08
  UploadAck,     // 09 0A 22 24 2F 3F C1 C2 C3 C6 C7
  SettingsStep,  // 0B 2B 4B 7B 8B
  Status,        // 0E
  SetStatus,     // 1B
  WttConfirm,    // 3B 5B AB
  ClearReentry,  // 45
  Firmware,      // A5 AD BF
  Restart,       // DC
  Version,       // BB
  Confirm,       // CF
  Identify,      // DF
  Broadcast,     // FD
};
struct CommandHandling {
  ReplyHandling handling = ReplyHandling::None;
  bool known_only = false;  // only for a controller in the device cache
};
CommandHandling reply_handling(uint8_t code);

}  // namespace orvalis
