#pragma once
// The records the Hikvision SDK worker hands to the library, and what it
// reads from the library's records and callback buffers. Pure functions over
// bytes, at the offsets of hik_sdk_abi.h; every write is bounded by its field
// and every read by its buffer.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminals/hik_sdk_abi.h"

namespace orvalis {

using HikRecord = std::vector<uint8_t>;

// Little-endian integer of a record; 0 past its end.
int32_t hik_i32(const HikRecord& record, size_t offset);

// hiklogin: the terminal's address and port, and the login and password
// (empty when the body had another number of lines). Each text is cut to
// leave a zero byte at the end of its field.
HikRecord hik_login_record(std::string_view ip, uint16_t port, std::string_view user, std::string_view password);

// The card number text: padded on the left with "0" to 10 characters. Empty
// when it does not fit the 32-byte field: such a card is refused.
std::optional<std::string> hik_card_number(std::string_view number);

HikRecord hik_capture_cond(uint8_t finger_number);  // 0 for the face capture
HikRecord hik_card_cond(int32_t count, bool deleting);
// hikcard for writing or deleting; its validity runs from `now` for ten years.
HikRecord hik_card(bool deleting, const std::tm& now);
// Card number (a text of hik_card_number) and name into a hikcard: each field
// holds exactly the text, then zeros. The name goes as CP1251, cut at 32 bytes.
void hik_set_card(HikRecord& card, std::string_view number, std::string_view name);
HikRecord hik_card_clear();
HikRecord hik_face_cond(int32_t count);
HikRecord hik_face();
// Card number and picture into a hikface; the record points at `picture`,
// which must outlive every use of the record.
void hik_set_face(HikRecord& face, std::string_view number, const std::string& picture);
HikRecord hik_finger_cond(int32_t count);
HikRecord hik_finger();

// A stored fingerprint: a 4-byte big-endian length, then the template.
struct HikTemplate {
  uint8_t finger = 0;       // low byte of FINGERNUM
  uint32_t length = 0;      // at most 768
  std::string bytes{};      // at most 768
};
// Nothing for a blob of fewer than 4 bytes; the stated length is clamped to
// the 768 bytes a record carries.
std::optional<HikTemplate> hik_template(std::string_view blob, int32_t fingernum);
void hik_set_finger(HikRecord& finger, std::string_view number, const HikTemplate& t);

// hikfacedel and hikfingerdel: one card, or every user (no number).
HikRecord hik_face_delete(std::optional<std::string_view> number);
HikRecord hik_finger_delete(std::optional<std::string_view> number);

// hiktime from a local time, and the time text "dd.mm.yyyy hh:nn:ss" of one.
HikRecord hik_time(const std::tm& t);
std::string hik_time_text(const HikRecord& time);

// The five lines of getdvsstatus from hikdevparams and the biometrics flag.
std::string hik_device_lines(const HikRecord& params, std::string_view flag);
// "1" fingerprints only, "2" faces only, "0" both or neither.
std::string_view hik_biometrics_flag(std::string_view abilities);

// Upper-case hex, two digits a byte.
std::string hik_hex(std::string_view bytes);

// The texts of a terminal's verdict on a face and on a fingerprint; the
// number is the text read as a decimal number, 0 when it is none.
std::string hik_face_status_text(std::string_view text);
std::string hik_finger_status_suffix(std::string_view text);

// The remote-configuration mailbox: the library's threads report into it
// through hik_config_callback (user data: the mailbox), the worker resets and
// reads it. Every access takes its lock; nothing else is done under it.
class HikMailbox {
 public:
  struct Snapshot {
    int32_t status = 0;
    std::string text{};
  };
  // A new exchange named `operation`: status 0, and the text cleared unless
  // `keep_text`.
  void reset(std::string_view operation, bool keep_text = false);
  Snapshot copy(bool clear_text);

  // What the callback does with one buffer.
  void deliver(uint32_t buffer_type, const uint8_t* buffer, size_t length);

 private:
  mutable std::mutex HikConfigLock_;
  std::string operation_;
  int32_t status_ = 0;
  std::string text_;
};

extern "C" void hik_config_callback(uint32_t buffer_type, void* buffer, uint32_t length, void* user_data);

}  // namespace orvalis
