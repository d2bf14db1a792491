/*
 * Builds the byte records passed to the vendor library and decodes the records and callback
 * buffers that come back. Small writers place numbers low byte first and texts at fixed offsets in
 * a zero-filled vector. Builder functions fill the part that stays the same, and the hik_set_
 * functions then replace the part for one card, face or finger, so a record can be reused in a
 * loop. HikMailbox is the part with shared state: callbacks store a status and a text in it, read
 * according to the operation named by the last reset.
 */
#include "terminals/hik_sdk_records.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>

#include "core/ansi.h"

namespace orvalis {
namespace {

namespace abi = hik_abi;

// These number writers go through at(), so an offset outside the record throws instead of writing
// past its end.
void put_u8(HikRecord& r, size_t at, uint8_t v) { r.at(at) = v; }
void put_u16(HikRecord& r, size_t at, uint16_t v) {
  r.at(at) = static_cast<uint8_t>(v);
  r.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
// Takes 64 bits so that sizes and unsigned lengths can be passed without a cast; the low 32 bits
// are stored, and -1 becomes four FF bytes.
void put_i32(HikRecord& r, size_t at, int64_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (size_t i = 0; i < 4; ++i) r.at(at + i) = static_cast<uint8_t>(u >> (8 * i));
}
void put_u64(HikRecord& r, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) r.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
// The field holds exactly `bytes` (cut to `field`), then zeros.
void put_text(HikRecord& r, size_t at, size_t field, std::string_view bytes) {
  // The whole field is cleared first, because records are reused: a short name written after a
  // long one would otherwise keep the tail of the long one. The iterators are unchecked, so the
  // field must lie inside the record.
  std::fill(r.begin() + static_cast<ptrdiff_t>(at), r.begin() + static_cast<ptrdiff_t>(at + field), 0);
  const size_t n = std::min(bytes.size(), field);
  std::memcpy(r.data() + at, bytes.data(), n);
}
// For the records that begin with their own size. The login and time records do not, and are built
// without this function.
HikRecord sized(size_t size) {
  HikRecord r(size, 0);
  put_i32(r, 0, static_cast<int64_t>(size));
  return r;
}
// A time of the card's validity block.
void put_card_time(HikRecord& r, size_t at, const std::tm& t) {
  // std::tm counts years from 1900 and months from 0, hence the two corrections.
  put_u16(r, at, static_cast<uint16_t>(t.tm_year + 1900));
  put_u8(r, at + 2, static_cast<uint8_t>(t.tm_mon + 1));
  put_u8(r, at + 3, static_cast<uint8_t>(t.tm_mday));
  put_u8(r, at + 4, static_cast<uint8_t>(t.tm_hour));
  put_u8(r, at + 5, static_cast<uint8_t>(t.tm_min));
  put_u8(r, at + 6, static_cast<uint8_t>(t.tm_sec));
}

// Ten years on; the 29th of February becomes the 28th.
std::tm ten_years_after(std::tm t) {
  // For example, 29.02.2024 becomes 28.02.2034, as 2034 has no 29th. Other dates keep their day
  // and month.
  t.tm_year += 10;
  if (t.tm_mon == 1 && t.tm_mday == 29) {
    const int y = t.tm_year + 1900;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (!leap) t.tm_mday = 28;
  }
  return t;
}

// The text must be a number to its last character: "12" gives 12, while "12x", an empty text or a
// value beyond 32 bits gives 0.
int32_t number_of(std::string_view text) {
  int32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The text of `n` in a table by number; nothing for a number it has no text for.
std::optional<std::string_view> listed(std::span<const std::string_view> texts, int32_t n) {
  if (n < 0 || n >= int32_t(texts.size()) || texts[size_t(n)].empty()) return std::nullopt;
  return texts[size_t(n)];
}

// A zero-terminated text at `at`, read no further than the record's end.
std::string text_at(const HikRecord& r, size_t at) {
  // The offset is tested first so that the subtraction below cannot wrap round to a huge length.
  if (at >= r.size()) return {};
  const char* p = reinterpret_cast<const char*>(r.data() + at);
  return std::string(p, strnlen(p, r.size() - at));
}

}  // namespace

// The lowest byte comes first: E8 07 00 00 reads as 2024. The bytes are joined unsigned, so a top
// bit that is set gives a negative number without shifting a signed value.
int32_t hik_i32(const HikRecord& r, size_t at) {
  if (at + 4 > r.size()) return 0;
  uint32_t u = 0;
  for (size_t i = 0; i < 4; ++i) u |= static_cast<uint32_t>(r[at + i]) << (8 * i);
  return static_cast<int32_t>(u);
}

HikRecord hik_login_record(std::string_view ip, uint16_t port, std::string_view user, std::string_view password) {
  namespace l = abi::login;
  HikRecord r(l::kSize, 0);
  // The record starts as zeros and the text gets one byte less than the field, so the last byte
  // stays zero even for a text that was cut.
  put_text(r, l::kAddress, l::kAddressField - 1, utf8_to_cp1251(ip));
  put_u16(r, l::kPort, port);
  put_text(r, l::kUser, l::kTextField - 1, utf8_to_cp1251(user));
  put_text(r, l::kPassword, l::kTextField - 1, utf8_to_cp1251(password));
  return r;
}

std::optional<std::string> hik_card_number(std::string_view number) {
  // The length is measured after the conversion, in the bytes that go into the field. "12345"
  // becomes "0000012345", a longer number is left unpadded, and an empty one becomes ten zeros.
  std::string text = utf8_to_cp1251(number);
  if (text.size() < 10) text.insert(0, 10 - text.size(), '0');
  if (text.size() > abi::kCardNumberField) return std::nullopt;
  return text;
}

HikRecord hik_capture_cond(uint8_t finger_number) {
  HikRecord r = sized(abi::capturecond::kSize);
  put_u8(r, abi::capturecond::kFingerNumber, finger_number);
  return r;
}

HikRecord hik_card_cond(int32_t count, bool deleting) {
  HikRecord r = sized(abi::cardcond::kSize);
  put_i32(r, abi::cardcond::kCount, count);
  put_u8(r, abi::cardcond::kDeleting, deleting ? 1 : 0);
  return r;
}

// Deletion uses the same record as writing: the mask is 1 instead of kWriteMask and the first
// kValid byte is 0, while the rights, validity and groups are filled alike. Number and name are
// still blank here and come from hik_set_card.
HikRecord hik_card(bool deleting, const std::tm& now) {
  namespace c = abi::card;
  HikRecord r = sized(c::kSize);
  put_i32(r, c::kMask, deleting ? 1 : c::kWriteMask);
  put_u8(r, c::kValid, deleting ? 0 : 1);
  put_u8(r, c::kValid + 1, 1);
  put_u8(r, c::kValid + 2, 1);
  put_u8(r, c::kDoorRights, 1);
  put_u8(r, c::kValidity, 1);
  put_card_time(r, c::kValidFrom, now);
  put_card_time(r, c::kValidTo, ten_years_after(now));
  put_u8(r, c::kGroups, 1);
  // Four 16-bit words a door: the first word of doors 1 to 4 is 1.
  for (size_t door = 0; door < 4; ++door) put_u16(r, c::kPlans + door * 8, 1);
  put_u16(r, c::kWord1, 1);
  put_u16(r, c::kWord2, 1);
  put_u8(r, c::kByte3, 2);
  return r;
}

// Touches just the number and name, so one hik_card record can serve a whole list. put_text cuts
// without a word, which is why the number must already have passed hik_card_number.
void hik_set_card(HikRecord& card, std::string_view number, std::string_view name) {
  put_text(card, abi::card::kNumber, abi::kCardNumberField, number);
  put_text(card, abi::card::kName, abi::card::kNameField, utf8_to_cp1251(name));
}

HikRecord hik_card_clear() {
  HikRecord r = sized(abi::cardclear::kSize);
  put_i32(r, abi::cardclear::kMode, abi::cardclear::kAll);
  return r;
}

HikRecord hik_face_cond(int32_t count) {
  HikRecord r = sized(abi::facecond::kSize);
  put_i32(r, abi::facecond::kCount, count);
  return r;
}

HikRecord hik_face() {
  namespace f = abi::face;
  HikRecord r = sized(f::kSize);
  put_u8(r, f::kReaders, 1);
  put_u8(r, f::kFaceNumber, 1);
  put_u8(r, f::kDataType, 1);
  return r;
}

void hik_set_face(HikRecord& face, std::string_view number, const std::string& picture) {
  namespace f = abi::face;
  put_text(face, f::kNumber, abi::kCardNumberField, number);
  put_i32(face, f::kLength, static_cast<int64_t>(picture.size()));
  // The address is stored, not the picture itself. Changing or moving the string after this call
  // can leave the record pointing at freed memory.
  put_u64(face, f::kPicture, reinterpret_cast<uintptr_t>(picture.data()));
}

HikRecord hik_finger_cond(int32_t count) {
  HikRecord r = sized(abi::fingercond::kSize);
  put_i32(r, abi::fingercond::kCount, count);
  put_u8(r, abi::fingercond::kByte1, 1);
  return r;
}

HikRecord hik_finger() {
  HikRecord r = sized(abi::finger::kSize);
  put_u8(r, abi::finger::kReaders, 1);
  return r;
}

std::optional<HikTemplate> hik_template(std::string_view blob, int32_t fingernum) {
  // Without four bytes there is no length to read, and substr(4) below would throw. Exactly four
  // bytes pass and give empty template bytes.
  if (blob.size() < 4) return std::nullopt;
  const auto byte = [&blob](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(blob[i])); };
  // The stored length has its highest byte first, unlike the numbers in the records: 00 00 02 00
  // is 512. hik_set_finger later writes it low byte first.
  const uint32_t stated = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  constexpr size_t field = abi::finger::kTemplateField;
  return HikTemplate{.finger = static_cast<uint8_t>(fingernum),
                     .length = std::min<uint32_t>(stated, field),
                     .bytes = std::string(blob.substr(4, field))};
}

void hik_set_finger(HikRecord& finger, std::string_view number, const HikTemplate& t) {
  namespace f = abi::finger;
  put_text(finger, f::kNumber, abi::kCardNumberField, number);
  put_i32(finger, f::kLength, t.length);
  put_u8(finger, f::kFingerNumber, t.finger);
  put_text(finger, f::kTemplate, f::kTemplateField, t.bytes);
}

namespace {
// Without a number the mode byte is 1 and a reader is named, which addresses every user. With one
// the mode stays 0 from the zero fill and the card number selects the user; then either all finger
// slots or the single face slot are marked.
HikRecord deletion(std::optional<std::string_view> number, bool fingers) {
  namespace d = abi::deletion;
  HikRecord r = sized(d::kSize);
  if (!number) {
    put_u8(r, d::kMode, 1);
    put_i32(r, d::kReaderNumber, 1);
    put_u8(r, d::kReaderOn, 1);
    return r;
  }
  put_text(r, d::kNumber, abi::kCardNumberField, *number);
  put_u8(r, d::kReaders, 1);
  if (fingers) {
    for (size_t i = 0; i < d::kFingerCount; ++i) put_u8(r, d::kFingerNumbers + i, 1);
  } else {
    put_u8(r, d::kFaceNumber, 1);
  }
  return r;
}
}  // namespace

HikRecord hik_face_delete(std::optional<std::string_view> number) { return deletion(number, false); }
HikRecord hik_finger_delete(std::optional<std::string_view> number) { return deletion(number, true); }

HikRecord hik_time(const std::tm& t) {
  // Six 32-bit words from the year at offset 0 to the second at offset 20. The year takes the
  // place where other records hold their size, so sized() is not used.
  HikRecord r(abi::kTimeSize, 0);
  const int values[] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  for (size_t i = 0; i < 6; ++i) put_i32(r, 4 * i, values[i]);
  return r;
}

std::string hik_time_text(const HikRecord& r) {
  char buf[64];
  // The words are read out of order to put the day first: offset 8 is the day, 4 the month and 0
  // the year. Absurd values from a terminal are cut at the buffer's end by snprintf.
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", hik_i32(r, 8), hik_i32(r, 4), hik_i32(r, 0),
                hik_i32(r, 12), hik_i32(r, 16), hik_i32(r, 20));
  return buf;
}

std::string hik_device_lines(const HikRecord& p, std::string_view flag) {
  namespace d = abi::devparams;
  // The words are unpacked as unsigned so that the shifts bring in zeros. A version word
  // 0x05020003 with build 0x00140305 gives "V5.2.3 build 200305", and a second version word
  // 0x00010002 gives "V1.2".
  const auto version = static_cast<uint32_t>(hik_i32(p, d::kSoftwareVersion));
  const auto build = static_cast<uint32_t>(hik_i32(p, d::kBuildDate));
  const auto second = static_cast<uint32_t>(hik_i32(p, d::kSecondVersion));
  const std::string software = "V" + std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF) +
                               "." + std::to_string(version & 0xFFFF) + " build " + two(int(build >> 16)) +
                               two(int((build >> 8) & 0xFF)) + two(int(build & 0xFF));
  const std::string hardware = "V" + std::to_string(second >> 16) + "." + std::to_string(second & 0xFFFF);
  // The terminal's texts are ANSI; a serial or model without its zero ends
  // at the record's end.
  return cp1251_to_utf8(text_at(p, d::kSerial)) + "\r\n" + cp1251_to_utf8(text_at(p, d::kModel)) + "\r\n" + software +
         "\r\n" + hardware + "\r\n" + std::string(flag);
}

std::string_view hik_biometrics_flag(std::string_view abilities) {
  // The document is searched for two marker texts and not parsed, so a marker counts wherever it
  // stands.
  const bool finger = abilities.find("isSupportFingerData") != std::string_view::npos;
  const bool face = abilities.find("<FaceParam>") != std::string_view::npos;
  if (finger && !face) return "1";
  if (face && !finger) return "2";
  return "0";
}

std::string hik_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A char may be signed; without the cast a byte such as 0xFF would index before the digit
    // table. 0x3F gives "3F".
    const auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// The text is the verdict byte that deliver wrote as a decimal number for "addface". "1" becomes
// "ok", "3" gives the text about full memory, and "25", past the table, is reported as unknown
// with the number kept.
std::string hik_face_status_text(std::string_view text) {
  static constexpr std::string_view kTexts[] = {
      "failed",
      "",
      "try again or poor face picture quality",
      "memory is full",
      "the face picture already exist",
      "invalid face ID",
      "modeling failed",
      "access control permission not applied",
      "",
      "the proportion of the pupillary distance is small",
      "the picture size is less than 1KB",
      "invalid picture format",
      "the picture size is too large",
      "the picture size is too small",
      "picture information verification failed",
      "picture decoding failed",
      "face picture verification failed",
      "face scoring failed",
  };
  const int32_t n = number_of(text);
  if (n == 1) return "ok";
  const std::optional<std::string_view> known = listed(kTexts, n);
  return "lib_error: face send error CB (" + (known ? std::string(*known) : "unknown error: " + std::string(text)) +
         ")";
}

// Gives the ending only; addfinger puts the finger's number in front. It tests for "1" before
// coming here, so this table serves failures: "4" gives " send error CB (memory full)".
std::string hik_finger_status_suffix(std::string_view text) {
  static constexpr std::string_view kTexts[] = {
      "failed",
      "",
      "offline",
      "try again or poor fingerprint quality",
      "memory full",
      "the fingerprint already exists",
      "the fingerprint ID already exist",
      "invalid fingerprint ID",
      "no need to configure",
      "this fingerprint type is not supported",
  };
  const std::optional<std::string_view> known = listed(kTexts, number_of(text));
  return " send error CB (" + (known ? std::string(*known) : "unknown error: " + std::string(text)) + ")";
}

// Must come before the send or start whose answer is awaited; after it, the fresh answer could be
// wiped. The operation name decides how deliver reads the data buffers that follow.
void HikMailbox::reset(std::string_view operation, bool keep_text) {
  std::lock_guard lock(HikConfigLock_);
  operation_ = operation;
  status_ = abi::kStatusNone;
  if (!keep_text) text_.clear();
}

// Status and text are taken under one lock, so they belong to the same moment. With clear_text the
// text is handed over once, while the status stays until the next reset.
HikMailbox::Snapshot HikMailbox::copy(bool clear_text) {
  std::lock_guard lock(HikConfigLock_);
  Snapshot s{.status = status_, .text = text_};
  if (clear_text) text_.clear();
  return s;
}

void HikMailbox::deliver(uint32_t type, const uint8_t* buffer, size_t length) {
  if (buffer == nullptr) return;
  // The copy holds exactly the bytes received, so hik_i32 cannot read past them, and it is made
  // before the lock is taken.
  const HikRecord r(buffer, buffer + length);
  std::lock_guard lock(HikConfigLock_);
  if (type == abi::kBufferStatus) {
    // A failure stays until the next reset: a later status must not hide it from the worker, which
    // looks only every few milliseconds.
    if (length < 4 || status_ == abi::kStatusFailed) return;
    status_ = hik_i32(r, 0);
    return;
  }
  if (type != abi::kBufferData) return;
  if (operation_ == "getface") {
    namespace c = abi::facecapture;
    if (length < c::kSize) return;
    const int32_t n = hik_i32(r, c::kLength);
    uint64_t address = 0;
    // The buffer carries the picture's address, so the bytes are read out here, during the
    // callback. The text is the length in eight hex digits and then the bytes: a picture of 3
    // bytes gives "00000003" and six more digits.
    std::memcpy(&address, buffer + c::kPicture, sizeof address);
    if (n <= 0 || address == 0) return;
    char head[16];
    std::snprintf(head, sizeof head, "%08X", static_cast<unsigned>(n));
    text_ = head + hik_hex(std::string_view(reinterpret_cast<const char*>(static_cast<uintptr_t>(address)), static_cast<size_t>(n)));
  } else if (operation_ == "getfinger") {
    namespace c = abi::fingercapture;
    if (length < c::kSize) return;
    const int32_t n = hik_i32(r, c::kLength);
    if (n <= 0) return;
    char head[16];
    std::snprintf(head, sizeof head, "%08X", static_cast<unsigned>(n));
    // The template is inside the buffer itself, and its whole fixed field is written out; the
    // first eight digits tell how much of it the terminal declared.
    text_ = head + hik_hex(std::string_view(reinterpret_cast<const char*>(buffer + c::kTemplate), c::kTemplateField));
  } else if (operation_ == "addface") {
    // Only a buffer of exactly the status record's size is read. Its reader byte goes on as a
    // decimal text, which wakes a wait that watches for text.
    if (length == abi::facestatus::kSize) text_ = std::to_string(buffer[abi::facestatus::kReader]);
  } else if (operation_ == "addfinger") {
    namespace s = abi::fingerstatus;
    if (length != s::kSize) return;
    // A reader byte other than 1 is an error number and is passed on. With 1 there, the text is
    // set only once the overall byte is 1 too; until then it stays as it was and the worker keeps
    // waiting.
    if (buffer[s::kReader] != 1) {
      text_ = std::to_string(buffer[s::kReader]);
    } else if (buffer[s::kOverall] == 1) {
      text_ = "1";
    }
  }
}

extern "C" void hik_config_callback(uint32_t buffer_type, void* buffer, uint32_t length, void* user_data) {
  // The library's thread: nothing may escape into it.
  try {
    if (user_data) static_cast<HikMailbox*>(user_data)->deliver(buffer_type, static_cast<const uint8_t*>(buffer), length);
  } catch (...) {
  }
}

}  // namespace orvalis
