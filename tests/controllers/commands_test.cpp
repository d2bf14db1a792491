/*
 * Checks the hex text exchanged with controllers in both directions. The first half compares the
 * payload builders with literal strings, so a moved byte or a changed byte order shows up as a
 * plain text difference. The second half frames a made-up reply, wraps it in a PacketView and asks
 * the reply functions for the code, id, status and chunk fields, ending with the table that sorts
 * reply codes by how they are handled. The tests share constants and one small helper but no
 * changing state, so their order does not matter.
 */
#include "controllers/protocol/commands.h"

#include <cryptopp/rc6.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvalis {
namespace {

// Byte order is day, month, year less 2000, hour, minute, second: 0E 05 18 is 14, 5, 24. The
// builders copy these digits in unchanged.
constexpr std::string_view kClock = "0E05180D0709";  // 14 May 2024 13:07:09
constexpr std::string_view kStamp = "1C52";

// Gen1 and Gen2 differ in more than the command byte. An empty alarm list becomes six FF bytes for
// Gen1 but leaves just the head 3F0001 for Gen2. A Gen1 key to delete is padded on the left to six
// bytes, so "123456" goes out as 000000123456.
TEST(CommandsBuild, GivesExactPayloads) {
  using G = Generation;
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // Byte order differs by command. Read events has a one-byte field that stops at 75, then the
  // full number in three bytes, high byte first: 70000 is 0x011170, giving 4B 011170. The firmware
  // rows write their 32-bit numbers low byte first, so 0x08004FFF becomes FF4F0008. An empty stamp
  // shortens the payload by two bytes and leaves no filler.
  const Case cases[] = {
      {"zone gen1", zone_members_payload(G::Gen1, "000B3C000001000B3C000002", kStamp),
       "2200000B3C000001000B3C0000021C52"},
      {"zone gen1 alone", zone_members_payload(G::Gen1, "", kStamp), "22001C52"},
      {"zone gen2", zone_members_payload(G::Gen2, "C0A8010501", kStamp), "240001C0A80105011C52"},
      {"alarm gen1", alarm_links_payload(G::Gen1, "000B3C000001"), "2F00000B3C000001"},
      {"alarm gen1 none", alarm_links_payload(G::Gen1, ""), "2F00FFFFFFFFFFFF"},
      {"alarm gen2", alarm_links_payload(G::Gen2, "C0A8010501"), "3F0001C0A8010501"},
      {"alarm gen2 none", alarm_links_payload(G::Gen2, ""), "3F0001"},
      {"keys gen1", key_records_payload(G::Gen1, "AABBCC", kStamp), "C1A1AABBCC1C52"},
      {"keys gen2", key_records_payload(G::Gen2, "AABBCC", kStamp), "C20003AABBCC1C52"},
      {"delete key gen1", delete_key_payload(G::Gen1, "123456"), "C600000000123456"},
      {"delete key gen2", delete_key_payload(G::Gen2, "0807060504030201"),
       "C700020807060504030201"},
      {"delete all gen1", delete_all_keys_payload(G::Gen1, kStamp), "C600FFFFFFFFFFFF1C52"},
      {"delete all gen2", delete_all_keys_payload(G::Gen2, kStamp), "C70002FFFFFFFFFFFFFFFF1C52"},
      {"settings block gen1", settings_block_payload(G::Gen1, "0102", kStamp), "2B0001021C52"},
      {"settings block gen2", settings_block_payload(G::Gen2, "0102", kStamp), "7B0001021C52"},
      {"confirm gen1, no stamp", confirm_payload(G::Gen1, 1, ""), "CF01"},
      {"confirm gen2", confirm_payload(G::Gen2, 2, kStamp), "CF0001021C52"},
      {"push button", push_button_payload(kStamp), "03001C52"},
      {"push button, no stamp", push_button_payload(""), "0300"},
      {"read events 0", read_events_payload(0, kStamp), "0400000000001C52"},
      {"read events 74", read_events_payload(74, kStamp), "04004A00004A1C52"},
      {"read events 75", read_events_payload(75, kStamp), "04004B00004B1C52"},
      {"read events 70000", read_events_payload(70000, kStamp), "04004B0111701C52"},
      {"virtual pass start", std::string(VIRTUAL_PASS_START), "36413341375832134B"},
      {"virtual pass answer", virtual_pass_answer_payload("00112233445566778899AABBCCDDEEFF", 1),
       "08000200112233445566778899AABBCCDDEEFF0100000000221E"},
      {"schedule", write_schedule_payload(3, "AABB", kStamp), "090003AABB1C52"},
      {"trigger", trigger_payload(0x10, "CCDD", kStamp), "0A0010CCDD1C52"},
      {"settings", settings_payload(kClock, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF}, kStamp),
       "0B000E05180D0709010203040506070809FF1C52"},
      {"settings first step", settings_first_step_payload(kClock, "AABBCC", "C0A80105"),
       "0B000E05180D0709AABBCCC0A80105"},
      {"settings clock 0B3C", settings_clock_payload(kClock, "0102030405060708090A", "C0A80105"),
       "0B010E05180D07090102030405060708090AC0A80105"},
      {"status", status_payload(kClock, kStamp), "0E000E05180D07091C52"},
      {"status, no stamp", status_payload(kClock, ""), "0E000E05180D0709"},
      {"set status closed", set_status_payload(2), "1B0002"},
      {"secure on", set_secure_payload(true), "1C000101"},
      {"secure off", set_secure_payload(false), "1C000100"},
      {"set mode", set_mode_payload(0x1F), "3B001F"},
      {"clear re-entry", clear_reentry_payload(kStamp), "4500FFFFFFFFFFFF1C52"},
      {"settings 4B", settings_4b_payload("AABB"), "4B0001AABB"},
      {"net params", set_netparam_payload("192.168.1.5", "255.255.255.0", "192.168.1.1"),
       "5B0001C0A80105FFFFFF00C0A80101"},
      {"settings 8B form 3", settings_8b_payload(3, "AA"), "8B0003AA"},
      {"settings 8B form 6", settings_8b_payload(6, "AABBCCDD"), "8B0006AABBCCDD"},
      {"cipher off", cipher_key_off_payload(), "9B0001000000000000000000000000000000000000"},
      {"firmware block", fw_block_payload(2, 0x00012345, "FFEE"),
       "A50201452301"
       "00FFEE"},
      {"firmware finish", fw_finish_payload(1, "00001000", 0x08004000, 0x08004FFF, 0xDEADBEEF),
       "BF000100001000"
       "00400008"
       "FF4F0008"
       "EFBEADDE"},
      {"gsm params", set_gsmparam_payload("0102", "AABB", kStamp), "AB00020102AABB1C52"},
      {"version", get_version_payload(kStamp), "BB001C52"},
      {"set clock", set_clock_payload(kClock), "C000010E05180D0709"},
      {"host users first", host_users_payload(true, "0001"), "C30001010001"},
      {"host users later", host_users_payload(false, "0002"), "C30001000002"},
      {"beep", beep_payload(kStamp), "CC001C52"},
      {"restart", restart_payload(false), "DC000100"},
      {"boot loader", restart_payload(true), "DC000101"},
      {"identify", identify_payload(), "DF0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The family is read from the controller id: 3C as its third byte gives Gen1, 3D and 3B give Gen2.
// For Gen1 the confirm payload leaves out the 00 01 that Gen2 has between CF and the decision
// byte.
TEST(CommandsBuild, FormFollowsTheFamily) {
  EXPECT_EQ(generation_of("000B3C0A0B0C"), Generation::Gen1);
  EXPECT_EQ(generation_of("000B3D000011"), Generation::Gen2);
  EXPECT_EQ(generation_of("000B3B000011"), Generation::Gen2);
  EXPECT_EQ(confirm_payload(generation_of("000B3C0A0B0C"), 1, ""), "CF01");
}

// The machine key travels as one RC6 block encrypted under the built-in key. Decrypting it here
// with Crypto++ directly, rather than with a helper of the builder, also pins down the byte order
// of key and block.
TEST(CommandsBuild, CipherKeyOnWrapsTheMachineKey) {
  const PacketKey machinekey = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  const PacketKey builtin = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  EXPECT_EQ(machinekey_hex(machinekey), "0102030405060708090A0B0C0D0E0F10");

  const std::string payload = cipher_key_on_payload(machinekey, bytes_to_hex(builtin));
  // 21 bytes: five of header and sixteen of wrapped key. ASSERT stops the test on another length,
  // because ProcessBlock below works on sixteen bytes in place and would run past a shorter
  // vector.
  ASSERT_EQ(payload.size(), 42u);
  EXPECT_EQ(payload.substr(0, 10), "9B00010101");

  // The controller unwraps the block with the built-in key.
  std::vector<uint8_t> block = hex_to_bytes(payload.substr(10));
  CryptoPP::RC6::Decryption rc6(builtin.data(), builtin.size());
  rc6.ProcessBlock(block.data());
  EXPECT_EQ(bytes_to_hex(block), machinekey_hex(machinekey));
}

// The result goes by the code, not by the family: of the zone codes 22 takes no channel byte and
// 24 does, while both alarm codes, 2F and 3F, take none. A new command has to be sorted into one
// of the lists by itself.
TEST(CommandsBuild, ChannelByteCodes) {
  for (uint8_t code : {0x08, 0x03, 0x04, 0x05, 0x06, 0x0B, 0x2B, 0x7B, 0x8B, 0x4B,
                       0x09, 0x0A, 0x24, 0xC1, 0xC3, 0xC6, 0xC2, 0xC7, 0x1B, 0xCF}) {
    EXPECT_TRUE(takes_channel_byte(code)) << command_hex(code);
  }
  for (uint8_t code :
       {0x00, 0x0E, 0x22, 0x2F, 0x3B, 0x3F, 0x45, 0x5B, 0xBB, 0xC0, 0xCC, 0xDC, 0xDF}) {
    EXPECT_FALSE(takes_channel_byte(code)) << command_hex(code);
  }
}

// A packet from controller `id` with command `code`, sub 00 and `data` after
// the id, framed as it arrives.
std::string reply(uint8_t code, std::string_view id, std::string_view data) {
  // frame_payload puts 23 and a two-byte length in front and a check byte behind. Counted in
  // characters from 1, the code is then at 7-8, the sub at 9-10, the id at 11-22, and the data
  // starts at 23.
  return frame_payload(command_hex(code) + "00" + std::string(id) + std::string(data));
}

constexpr std::string_view kId = "000B3D000011";

// The status is the first byte after the id. The two key deletes pass with 00 as well as F0; for
// the other codes tried, 00, 01 and 0F all count as refusals.
TEST(CommandsReply, StatusByteAcceptsOnlyF0ExceptForKeyDeletes) {
  struct Case {
    uint8_t code;
    std::string status;
    bool accepted;
  };
  const Case cases[] = {
      {CMD_WRITE_SCHEDULE, "F0", true}, {CMD_WRITE_SCHEDULE, "00", false},
      {CMD_WRITE_KEYS, "F0", true},     {CMD_WRITE_KEYS, "01", false},
      {CMD_DELETE_KEYS, "00", true},    {CMD_DELETE_KEYS8, "00", true},
      {CMD_DELETE_KEYS, "F0", true},    {CMD_SET_STATUS, "00", false},
      {CMD_SET_MODE, "F0", true},       {CMD_SET_NETPARAM, "00", false},
      {CMD_SET_GSMPARAM, "00", false},  {CMD_CLEAR_REENTRY, "00", false},
      {CMD_CLEAR_REENTRY, "F0", true},  {CMD_FW_BLOCK, "0F", false},
  };
  for (const auto& c : cases) {
    const std::string packet = reply(c.code, kId, c.status);
    const PacketView p(packet);
    EXPECT_EQ(reply_command(p), c.code);
    EXPECT_EQ(reply_device_id(p), kId);
    EXPECT_EQ(reply_status(p), c.status);
    EXPECT_EQ(reply_accepted(p), c.accepted) << command_hex(c.code) << " " << c.status;
  }
}

// Code 08 has its phase byte before the id, so reply_device_id must look at the code first.
// Reading characters 11-22 here would give 01000B3D0000, the phase followed by a cut-off id.
TEST(CommandsReply, VirtualPassNamesItsSenderAfterThePhase) {
  // Phase 01 with the challenge, then the id at 13-24.
  const std::string packet = frame_payload("080001" + std::string(kId) + "1122334455667788");
  const PacketView p(packet);
  EXPECT_EQ(reply_device_id(p), kId);
  EXPECT_EQ(virtual_pass_phase(p), 0x01);
  EXPECT_EQ(virtual_pass_challenge(p), "1122334455667788");
  // Any other code names it at 11-22.
  const std::string other = reply(CMD_STATUS, kId, "00");
  EXPECT_EQ(reply_device_id(PacketView(other)), kId);
}

// The sub of a chunk tells two things at once: the key size, and whether more chunks follow or
// this was the last. For 08, DD and 00 both flags are false, so "not last" must not be taken to
// mean "more follow". The 0003 after the id is the chunk number, high byte first.
TEST(CommandsReply, EventChunks) {
  struct Case {
    std::string sub;
    int key_size;
    bool more;
    bool last;
  };
  const Case cases[] = {
      {"F0", 6, true, false},  {"F8", 8, true, false},  {"0F", 6, false, true},
      {"8F", 8, false, true},  {"08", 8, false, false}, {"DD", 8, false, false},
      {"00", 6, false, false},
  };
  for (const auto& c : cases) {
    const std::string packet = frame_payload("04" + c.sub + std::string(kId) + "0003AABB");
    const PacketView p(packet);
    const uint8_t sub = reply_sub(p).value();
    EXPECT_EQ(events_chunk_number(p), 3) << c.sub;
    EXPECT_EQ(p.chars(CHUNK_RECORDS_POS, 4), "AABB") << c.sub;
    EXPECT_EQ(chunk_key_size(sub), c.key_size) << c.sub;
    EXPECT_EQ(chunk_more_follow(sub), c.more) << c.sub;
    EXPECT_EQ(chunk_is_last(sub), c.last) << c.sub;
  }
}

// A pushed event accepts fewer subs than a chunk does: F0 means 6-byte keys in the table above but
// gives no size here, so a caller must be ready for an empty result.
TEST(CommandsReply, PushedEventKeySize) {
  EXPECT_EQ(event_key_size(0x00), 6);
  EXPECT_EQ(event_key_size(0x08), 8);
  EXPECT_EQ(event_key_size(0xDD), 8);
  EXPECT_EQ(event_key_size(0xF0), std::nullopt);
}

// The length counts the whole frame: 1 start byte, 2 of length, code and sub, 6 of id, 2 of
// version and 1 check byte make 14, or 0E.
TEST(CommandsReply, LengthLowByte) {
  const std::string packet = reply(CMD_GET_VERSION, kId, "1203");
  EXPECT_EQ(reply_length_low(PacketView(packet)), 0x0E);
  EXPECT_EQ(PacketView(packet).chars(VERSION_BYTES_POS, 4), "1203");
}

TEST(CommandsReply, ShortPacketHasNoFields) {
  // Seven bytes, the least a receiver takes, in a heap block of exactly that
  // size so that AddressSanitizer sees any read past it.
  const std::string text = "230007C600010F";
  // Fourteen characters with no closing zero, as size() does not count one. A std::string would
  // keep its terminator behind the text and could hide a read one character too far.
  const auto block = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), block.get());
  const PacketView p(std::string_view(block.get(), text.size()));

  EXPECT_EQ(reply_command(p), CMD_DELETE_KEYS);
  EXPECT_EQ(reply_device_id(p), std::nullopt);
  EXPECT_EQ(reply_status(p), std::nullopt);
  EXPECT_EQ(events_chunk_number(p), std::nullopt);
  EXPECT_EQ(virtual_pass_challenge(p), std::nullopt);
  EXPECT_TRUE(reply_accepted(p));  // C6 counts as accepted whatever it holds

  // The same short shape with code 09, which needs a real F0, so a missing status counts as a
  // refusal. Both texts end in a byte that brings the sum to 0 modulo 256. In hex,
  // 23+00+07+09+00+01 is 34, and 34+CC is 100.
  const std::string ack = "230007090001CC";
  const auto ack_block = std::make_unique<char[]>(ack.size());
  std::copy(ack.begin(), ack.end(), ack_block.get());
  EXPECT_FALSE(reply_accepted(PacketView(std::string_view(ack_block.get(), ack.size()))));
}

// Several codes may share one kind of handling: zone replies 22 and 24 are both upload
// acknowledgements. A code with no rule, such as 77, comes back as None instead of failing.
// known_only is a separate choice for a new code; it is false for VirtualPass, Status, Restart,
// Identify, Broadcast and None, and true for the other kinds.
TEST(CommandsReply, HandlingByCode) {
  using H = ReplyHandling;
  struct Case {
    uint8_t code;
    H handling;
    bool known_only;
  };
  const Case cases[] = {
      {0x00, H::Event, true},
      {0x04, H::EventChunk, true},
      {0x06, H::EventChunk, true},
      {0x08, H::VirtualPass, false},
      {0x09, H::UploadAck, true},
      {0x0A, H::UploadAck, true},
      {0x22, H::UploadAck, true},
      {0x24, H::UploadAck, true},
      {0x2F, H::UploadAck, true},
      {0x3F, H::UploadAck, true},
      {0xC1, H::UploadAck, true},
      {0xC2, H::UploadAck, true},
      {0xC3, H::UploadAck, true},
      {0xC6, H::UploadAck, true},
      {0xC7, H::UploadAck, true},
      {0x0B, H::SettingsStep, true},
      {0x2B, H::SettingsStep, true},
      {0x4B, H::SettingsStep, true},
      {0x7B, H::SettingsStep, true},
      {0x8B, H::SettingsStep, true},
      {0x0E, H::Status, false},
      {0x1B, H::SetStatus, true},
      {0x3B, H::WttConfirm, true},
      {0x5B, H::WttConfirm, true},
      {0xAB, H::WttConfirm, true},
      {0x45, H::ClearReentry, true},
      {0xA5, H::Firmware, true},
      {0xAD, H::Firmware, true},
      {0xBF, H::Firmware, true},
      {0xDC, H::Restart, false},
      {0xBB, H::Version, true},
      {0xCF, H::Confirm, true},
      {0xDF, H::Identify, false},
      {0xFD, H::Broadcast, false},
      // Nothing beyond the last-packet time.
      {0x03, H::None, false},
      {0x05, H::None, false},
      {0x1C, H::None, false},
      {0x9B, H::None, false},
      {0xBE, H::None, false},
      {0xC0, H::None, false},
      {0xCC, H::None, false},
      {0xDA, H::None, false},
      {0x77, H::None, false},
  };
  for (const auto& c : cases) {
    const CommandHandling h = reply_handling(c.code);
    EXPECT_EQ(h.handling, c.handling) << command_hex(c.code);
    EXPECT_EQ(h.known_only, c.known_only) << command_hex(c.code);
  }
}

}  // namespace
}  // namespace orvalis
