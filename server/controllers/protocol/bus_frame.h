#pragma once
// The frames of the USB serial adapters (a single controller, or the hub of a
// CAN bus) and their TLV records, with no port in sight.
//
// On the line one frame is
//   23 | length (whole frame, marker and end byte included) | cmd | sub | records | 24
// with no checksum. Inside the service a frame, a payload (cmd, sub, records)
// or a record value is upper-case hex text, two digits a byte.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

inline constexpr uint8_t BUS_FRAME_END = 0x24;  // '$'
// Marker, length, cmd, sub byte and end byte: the shortest frame.
inline constexpr size_t BUS_FRAME_MIN = 5;
// The device tables of a hub record.
inline constexpr size_t BUS_MAX_DEVICES = 64;

// The bus commands the receiver tells apart; every other one is a reply to
// a caller.
inline constexpr uint8_t BUS_NOTIFY = 0x00;
inline constexpr uint8_t BUS_DEVICE_LIST = 0x0D;
inline constexpr uint8_t BUS_IDENTIFY = 0xFF;
// Sets the door mode of a controller on a bus: "0A010701" + mode, one
// TLV_DOOR_MODE record.
inline constexpr uint8_t BUS_SET_DOOR_MODE = 0x0A;

// TLV tags.
inline constexpr uint8_t TLV_KEY = 0x02;
inline constexpr uint8_t TLV_DEVICE_INFO = 0x03;
inline constexpr uint8_t TLV_STATUS = 0x04;
inline constexpr uint8_t TLV_EVENT = 0x05;
inline constexpr uint8_t TLV_SPECIAL_KEY = 0x06;
inline constexpr uint8_t TLV_DOOR_MODE = 0x07;
inline constexpr uint8_t TLV_KEY_BLOCK = 0x08;
inline constexpr uint8_t TLV_BUS_DEVICE = 0x0B;
inline constexpr uint8_t TLV_BUS_DEVICE_TYPED = 0x0C;
inline constexpr uint8_t TLV_SERIAL = 0xFD;
inline constexpr uint8_t TLV_KIND = 0xFF;

// TLV_KIND of a hub in the identify answer.
inline constexpr std::string_view BUS_KIND_HUB = "0301";
// TLV_EVENT of a hub whose device table changed.
inline constexpr std::string_view BUS_EVENT_TABLE_CHANGED = "0113";
// Device type of a TLV_BUS_DEVICE entry, which names none.
inline constexpr uint16_t BUS_DEVICE_TYPE_DEFAULT = 0x0101;

// "23" + length + payload + "24"; the length byte counts the payload bytes + 3.
std::string bus_frame(std::string_view payload_hex);
// The payload with TLV_SERIAL ("FD04" + 8 hex digits of `serial`) inserted
// after cmd and sub byte: how a command goes to a controller behind a hub.
std::string bus_hub_payload(std::string_view payload_hex, uint32_t serial);
// 8 upper-case hex digits.
std::string bus_serial_hex(uint32_t serial);
// The BUS_SET_DOOR_MODE payload: mode 1 access control, 2 open, 3 closed.
std::string bus_door_mode_payload(uint8_t mode);
// "00CA" + the serial: the device id of a controller on a bus adapter.
std::string bus_device_id(uint32_t serial);
// The bus serial in a device id: characters 5-12 read as hex.
uint32_t bus_serial_of(std::string_view device_id);

// The values of the records tagged `tag` in `hex`, in order, as hex text. The
// scan starts at the first byte, or with `fromheader` after the first 4 bytes
// of a whole frame (marker, length, cmd, sub). Outside a record a tag byte 00
// is skipped; after a tag, 00 bytes are skipped up to a non-zero length; a
// record cut short by the end of the text ends the scan and yields nothing.
std::vector<std::string> tlv_values(uint8_t tag, std::string_view hex, bool fromheader);
// The first of them; empty when there is none.
std::string tlv_value(uint8_t tag, std::string_view hex, bool fromheader);

// The controller event code (evnh then evn, 4 hex digits) of a notification's
// TLV_EVENT value: its first byte is the event, its second the group. Nothing
// for an event the controllers' journal has no code for.
std::optional<std::string> can_event_code(std::string_view eventtype);

// One entry of a hub's device list.
struct BusDeviceEntry {
  uint8_t segment = 0;
  uint8_t busaddr = 0;
  uint16_t tip = BUS_DEVICE_TYPE_DEFAULT;
  uint32_t serial = 0;
};
// The entries of a device-list payload: every TLV_BUS_DEVICE entry, then
// every TLV_BUS_DEVICE_TYPED one. A value too short for its layout is
// skipped.
std::vector<BusDeviceEntry> bus_device_entries(std::string_view records_hex);

// The event packet that stands for a controller notification, in the layout
// of a controller's own pushed event (8-byte key): marker, the fixed length
// field 001E, command 00, sub 08, the device id, the local time as plain
// bytes (day month year-2000 hour minute second), the key (TLV_KEY padded to
// 8 bytes, then most significant first), the code, the index and the fixed
// last byte CC.
std::string bus_event_frame(std::string_view device_id, std::chrono::local_seconds time,
                            std::string_view key_value, std::string_view code, uint32_t index);

// Cuts the frames out of what one adapter port receives, across reads: a
// serial read may end inside a frame. A partial frame that no byte has
// followed for `stale_after` is dropped before new bytes are taken, so a
// frame cut off by a line fault does not swallow the next one.
//
// Bytes that do not begin with the marker are dropped up to the end of what
// was received so far, and so is everything from a length byte below 5,
// which cannot hold a frame (parsing there would not advance).
class BusFrameReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStaleAfter{100};

  explicit BusFrameReader(std::chrono::milliseconds stale_after = kStaleAfter) : stale_after_(stale_after) {}

  // The payloads (hex of cmd, sub and records) of the frames completed by
  // `bytes`, received at `now`, in order.
  std::vector<std::string> feed(std::span<const uint8_t> bytes, Clock::time_point now);
  // Bytes held of a frame not yet complete.
  size_t pending() const { return buffer_.size(); }

 private:
  std::chrono::milliseconds stale_after_;
  std::vector<uint8_t> buffer_;
  Clock::time_point last_;
};

}  // namespace orvalis
