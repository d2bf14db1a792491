#pragma once
// The Unitronik device's serial protocol, without I/O: frames, the reply
// check and the event log record.
//
// A frame on the line (both directions) is the message bytes followed by one
// CRC-8/MAXIM byte over them. Commands are held as hex text. Bytes of a reply
// are numbered from 0; its last byte is the CRC.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fb.h"

namespace orvalis {

// Commands, before the CRC byte.
inline constexpr std::string_view UNITRONIK_STATUS = "0100020000";
inline constexpr std::string_view UNITRONIK_FOLLOW_UP = "010003000100";
inline constexpr std::string_view UNITRONIK_LOG_COUNT = "0100020105";
// Followed by the record number, 4 hex digits.
inline constexpr std::string_view UNITRONIK_LOG_RECORD = "0100040104";

// The Dallas/Maxim 1-Wire CRC: reflected polynomial 0x8C, initial value 0, no
// final XOR. Written here because no package of the stack has this variant.
uint8_t crc8_maxim(std::span<const uint8_t> bytes);

// The bytes of the hex command followed by their CRC byte.
std::vector<uint8_t> unitronik_frame(std::string_view command_hex);

// "0100040104" + `record` as 4 hex digits, most significant first.
std::string unitronik_record_command(uint16_t record);

// The verdict on a whole reply; empty when the reply is good. Checked in
// this order: 2 bytes or fewer "LENGTH ERROR"; a CRC byte that does not match
// "CRC ERROR"; an error reply (byte 2 = 3) with a non-zero code in byte 5:
// 1 "CRC ERROR", 2 "UNKNOWN COMMAND", 3 "ACCESS ERROR", any other
// "UNKNOWN ERROR [code]". A reply too short to hold byte 5 carries no error
// code.
std::string unitronik_verdict(std::span<const uint8_t> reply);

// What the status poll's reply (empty: none good) makes the clients hear.
enum class UnitronikNotice {
  offline,    // shorter than 14 bytes, or no reply: code "11"
  busy,       // byte 3 or 4 non-zero: no notice this time
  follow_up,  // byte 5 non-zero: the code comes from the follow-up request
  idle,       // otherwise: code "22"
};
UnitronikNotice unitronik_notice(std::span<const uint8_t> status_reply);

// The record count of a good count reply: bytes 5-6, most significant first;
// nothing unless the reply is exactly 8 bytes.
std::optional<uint16_t> unitronik_record_count(std::span<const uint8_t> reply);

// One event log record as UNITRONIK_LOGS keeps it.
struct UnitronikRecord {
  // Nothing when the device's date and time are not a real moment.
  std::optional<DbTimestamp> data;
  // The columns are SMALLINT: the two 16-bit values are stored as their
  // two's complement, so no value is refused and none is lost.
  int16_t uid = 0;
  int16_t wid = 0;
  uint8_t evn = 0;
  uint8_t shl = 0;
  bool operator==(const UnitronikRecord&) const = default;
};

struct UnitronikRecordReply {
  bool valid = false;  // exactly 20 bytes
  bool empty = false;  // bytes 8-12 all 0: nothing to store
  UnitronikRecord record{};
};
// A good record reply: date year 2000 + byte 7, month 8, day 9, hour 10,
// minute 11, second 12; uid bytes 13-14, wid 15-16 (most significant first);
// evn byte 17, shl byte 18.
UnitronikRecordReply unitronik_record(std::span<const uint8_t> reply);

}  // namespace orvalis
