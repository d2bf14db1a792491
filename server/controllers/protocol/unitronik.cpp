/*
 * Turns command text into frames for the device and replies into values, as functions that share
 * no state. A request goes from hex text to bytes and gets its CRC last. A reply belongs in
 * unitronik_verdict first, because the decoders after it look at length and fields but not at the
 * CRC. A good verdict does not promise the length a decoder needs, so each decoder tests that
 * itself.
 */
#include "controllers/protocol/unitronik.h"

#include <chrono>
#include <cstdio>

#include "controllers/protocol/packet.h"

namespace orvalis {

uint8_t crc8_maxim(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    // Bits leave at the low end, and a 1 that leaves folds in the polynomial: the single byte 01
    // runs through 8C, 46, 23, 9D, C2, 61, BC and ends as 5E.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
  }
  return crc;
}

std::vector<uint8_t> unitronik_frame(std::string_view command_hex) {
  std::vector<uint8_t> bytes = hex_to_bytes(command_hex);
  bytes.push_back(crc8_maxim(bytes));
  return bytes;
}

std::string unitronik_record_command(uint16_t record) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(record));
  return std::string(UNITRONIK_LOG_RECORD) + digits;
}

std::string unitronik_verdict(std::span<const uint8_t> reply) {
  if (reply.size() <= 2) return "LENGTH ERROR";
  if (crc8_maxim(reply.first(reply.size() - 1)) != reply.back()) return "CRC ERROR";
  if (reply[2] != 3 || reply.size() <= 5) return "";
  switch (reply[5]) {
    case 0: return "";
    case 1: return "CRC ERROR";
    case 2: return "UNKNOWN COMMAND";
    case 3: return "ACCESS ERROR";
    default: return "UNKNOWN ERROR [" + std::to_string(reply[5]) + "]";
  }
}

UnitronikNotice unitronik_notice(std::span<const uint8_t> status_reply) {
  if (status_reply.size() < 14) return UnitronikNotice::offline;
  // Busy is tested before byte 5, so it wins when both are set.
  if (status_reply[3] != 0 || status_reply[4] != 0) return UnitronikNotice::busy;
  if (status_reply[5] != 0) return UnitronikNotice::follow_up;
  return UnitronikNotice::idle;
}

std::optional<uint16_t> unitronik_record_count(std::span<const uint8_t> reply) {
  if (reply.size() != 8) return std::nullopt;
  return static_cast<uint16_t>(reply[5] << 8 | reply[6]);
}

UnitronikRecordReply unitronik_record(std::span<const uint8_t> reply) {
  UnitronikRecordReply out;
  if (reply.size() != 20) return out;
  out.valid = true;
  // The year in byte 7 is not tested: a year with zero month, day and time still counts as empty.
  out.empty = reply[8] == 0 && reply[9] == 0 && reply[10] == 0 && reply[11] == 0 && reply[12] == 0;
  if (out.empty) return out;
  using namespace std::chrono;
  const year_month_day day{year(2000 + reply[7]), month(reply[8]), std::chrono::day(reply[9])};
  // A date such as 30 February leaves data unset, while the fields below are still filled in.
  if (day.ok() && reply[10] < 24 && reply[11] < 60 && reply[12] < 60) {
    out.record.data = DbTimestamp(local_days(day) + hours(reply[10]) + minutes(reply[11]) + seconds(reply[12]));
  }
  out.record.uid = static_cast<int16_t>(reply[13] << 8 | reply[14]);
  out.record.wid = static_cast<int16_t>(reply[15] << 8 | reply[16]);
  out.record.evn = reply[17];
  out.record.shl = reply[18];
  return out;
}

}  // namespace orvalis
