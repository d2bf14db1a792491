/*
 * Uploads a firmware container to one controller and builds what goes over the link.
 * FirmwareUploads::start claims FirmwareState for the device and starts a TFWThread, which gets
 * the module from read_fwm, sends the blocks of plan_fw_blocks one at a time and closes with
 * fw_finish_payload. Each block waits for its acknowledgement in FirmwareState, which the thread
 * resets before sending and then polls. An empty string means success between these steps; other
 * text is the result handed to FirmwareState::finish. That call must come last, since it lets the
 * next upload begin.
 */
#include "controllers/firmware.h"

// Crypto++ offers MD5 under the name Weak only when this macro is defined before md5.h is
// included.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "controllers/protocol/packet.h"
#include "controllers/watchdog.h"
#include "core/build_config.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/service.h"

namespace orvalis {

using std::chrono::milliseconds;

namespace {

// In ascending character order, which two users rely on: a digit's index is its value, and a
// sorted permutation compares equal to the whole string.
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Container layout.
constexpr size_t kDigestAt = 1;
constexpr size_t kDigestSize = 16;
constexpr size_t kCountAt = 17;
constexpr size_t kSizesAt = 18;
// Module layout: its digest, then the scrambled area whose first 40 bytes
// (descrambled) are the descriptor.
constexpr size_t kModuleDigestSize = 16;
constexpr size_t kDescriptorSize = 40;
// 56 digits are 28 bytes. With the 8 bytes ahead of them the header ends at offset 36, just past
// the last word ModuleHeader::read takes (32 to 35).
constexpr uint32_t kMinHeaderDigits = 56;

// The span is indexed without a bounds check, so the caller must make sure that at + 4 bytes
// exist.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

// Four bytes, least significant first, as hex.
std::string le32_hex(uint32_t v) {
  // Shifting instead of copying memory keeps the order independent of the host: 0x00012080 gives
  // 80200100.
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  return bytes_to_hex(b);
}

std::string be32_hex(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  return bytes_to_hex(b);
}

std::string hex2(uint8_t v) { return bytes_to_hex(std::span<const uint8_t>(&v, 1)); }

std::array<uint8_t, kDigestSize> md5(std::span<const uint8_t> bytes) {
  std::array<uint8_t, kDigestSize> digest{};
  CryptoPP::Weak::MD5().CalculateDigest(digest.data(), bytes.data(), bytes.size());
  return digest;
}

// With the length fixed at 16, a repeated digit would push out another one, so the sorted text
// could not match. Lower-case digits fail too.
bool is_permutation_of_hex(std::string_view s) {
  if (s.size() != kHexDigits.size()) return false;
  std::string sorted(s);
  std::sort(sorted.begin(), sorted.end());
  return sorted == kHexDigits;
}

// Characters 5-6 of the device id: its family.
std::string_view family(std::string_view device) { return device.size() >= 6 ? device.substr(4, 2) : ""; }

const std::string kFwm = "Ошибка FWM: ";
const std::string kFormat = "Неверный формат файла: ";

// The module header words, at their positions in the descrambled area.
struct ModuleHeader {
  // Big-endian words in the file. The order here is that of the initializer in read, which skips
  // the word at offset 24, so a new field has to be added in both places.
  uint32_t format, header_digits, finish2, reserved, finish1, family, start, modif;
  static ModuleHeader read(std::span<const uint8_t> d) {
    return {be32(d, 0), be32(d, 4), be32(d, 8), be32(d, 12), be32(d, 16), be32(d, 20), be32(d, 28), be32(d, 32)};
  }
};

// Checks of the chosen module, in their order; empty when it passes.
std::string check_module(const ModuleHeader& h, std::span<const uint8_t> digest, std::span<const uint8_t> area,
                         std::string_view device, uint8_t modif) {
  if (h.format != 1) return kFormat + "код 1";
  // Keeps the image offset computed in read_fwm behind the header words already read.
  if (h.header_digits < kMinHeaderDigits) return kFormat + "код 2";
  // Together the next three checks let through only headers where exactly one of finish1 and
  // finish2 is non-zero and reserved is zero. fw_finish_payload depends on this when it picks its
  // command.
  if (h.finish1 != 0 && (h.finish2 != 0 || h.reserved != 0)) return kFormat + "код 3";
  if (h.finish2 != 0 && h.reserved != 0) return kFormat + "код 4";
  if (h.finish2 == 0 && h.finish1 == 0) return kFormat + "код 5";
  // The module digest covers the hex text of the descrambled area, not its bytes, so the area is
  // turned into text before hashing.
  const std::string text = bytes_to_hex(area);
  const auto actual = md5(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!std::equal(actual.begin(), actual.end(), digest.begin(), digest.end())) return kFormat + "CRC";
  // From 4 up the modification must match exactly. Below 4 only the family is compared: 1 wants a
  // "3B" device, 2 wants "3A", and other family values are accepted for any device.
  if (modif >= 4) {
    if (h.modif != modif) return "Данная модификация прошивки не предназначена для выбранного контроллера";
  } else if ((h.family == 1 && family(device) != "3B") || (h.family == 2 && family(device) != "3A")) {
    return "Данная прошивка не предназначена для выбранного контроллера";
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- the container

std::optional<FwmSubstitutions> fwm_substitutions(std::string_view text) {
  FwmSubstitutions subs;
  size_t n = 0;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view one = text.substr(0, comma);
    // The count is tested before the store, so a 21st string is refused instead of being written
    // past the ten sets. Empty text fails here as well, as it is no permutation.
    if (n == 20 || !is_permutation_of_hex(one)) return std::nullopt;
    // String n goes to set n / 2, place n % 2: string 7 becomes the second of set 3.
    subs.sets[n / 2][n % 2] = std::string(one);
    ++n;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (n != 20) return std::nullopt;
  return subs;
}

std::vector<uint8_t> fwm_descramble(std::span<const uint8_t> bytes, const FwmSubstitutions& subs) {
  std::vector<uint8_t> out(bytes.size());
  for (size_t j = 0; j < bytes.size(); ++j) {
    // The set depends on the position alone and repeats every ten bytes, so decoding must begin at
    // the start of the scrambled area. A later start would pick the wrong sets.
    const auto& set = subs.sets[j % 10];
    const auto high = static_cast<uint8_t>(set[0].find(kHexDigits[bytes[j] >> 4]));
    const auto low = static_cast<uint8_t>(set[1].find(kHexDigits[bytes[j] & 0x0F]));
    // The halves change places: the index found for the high digit becomes the low half. If both
    // strings were in plain order, 0xA5 would come out as 0x5A.
    out[j] = static_cast<uint8_t>((low << 4) | high);
  }
  return out;
}

std::string md5_hex(std::span<const uint8_t> bytes) { return bytes_to_hex(md5(bytes)); }

std::variant<FwmModule, std::string> read_fwm(const std::filesystem::path& path, std::string_view device,
                                              uint8_t modif, const FwmSubstitutions* subs) {
  // Only a regular file: a link could lead out of the folder.
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as a link here and is refused. With an
  // error in ec the type is not regular either, and nothing is thrown.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return kFwm + "Файл не найден";
  // An unknown modification is derived from the device's family. For other families it stays 0 and
  // the upload ends here, since no module could be chosen.
  if (modif == 0) {
    if (family(device) == "3B") modif = 5;
    if (family(device) == "3A") modif = 4;
  }
  if (modif == 0) return kFwm + "Модификация = 0";
  const std::optional<std::string> content = read_file_bytes(path);
  // The fixed part, 18 bytes up to the size table, has to be there before the version and count
  // bytes are read.
  if (!content || content->size() < kSizesAt || !subs) return kFwm + "Общая ошибка";
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(content->data()), content->size());

  if (file[0] != 1) return kFwm + "Версия контейнера = " + std::to_string(file[0]);
  const size_t count = file[kCountAt];
  if (count < 2) return kFwm + "Число МП = " + std::to_string(count);
  // The size table needs four bytes per module: with 2 modules the file must have at least 26
  // bytes before be32 may read it.
  if (file.size() < kSizesAt + 4 * count) return kFwm + "Общая ошибка";
  std::vector<uint64_t> sizes;
  uint64_t expected = kSizesAt + 4 * count;
  for (size_t i = 0; i < count; ++i) {
    sizes.push_back(be32(file, kSizesAt + 4 * i));
    expected += sizes.back();
  }
  // The sum is 64-bit, and at most 255 sizes of 32 bits cannot overflow it. Exact equality is what
  // lets the scan below cut each module out with subspan without going past the end.
  if (file.size() != expected) return kFwm + "Размер = " + std::to_string(expected);
  std::vector<uint8_t> zeroed(file.begin(), file.end());
  // The stored digest was taken with its own 16 bytes set to zero, so the copy is blanked the same
  // way before hashing.
  std::fill_n(zeroed.begin() + kDigestAt, kDigestSize, uint8_t{0});
  const auto digest = md5(zeroed);
  if (!std::equal(digest.begin(), digest.end(), file.begin() + kDigestAt)) return kFwm + "CRC не совпадает";

  // The scan reads only each module's descriptor.
  size_t at = kSizesAt + 4 * count;
  std::optional<std::span<const uint8_t>> chosen;
  for (uint64_t size : sizes) {
    const auto module = file.subspan(at, size);
    at += size;
    // subspan has no bounds check of its own, so a module under 56 bytes (digest and descriptor)
    // must be refused first.
    if (module.size() < kModuleDigestSize + kDescriptorSize) return kFwm + "Общая ошибка";
    const auto descriptor = fwm_descramble(module.subspan(kModuleDigestSize, kDescriptorSize), *subs);
    // The first match wins; modules after it are not looked at.
    if (ModuleHeader::read(descriptor).modif == modif) {
      chosen = module;
      break;
    }
  }
  if (!chosen) return kFwm + "Модификация не найдена (" + std::to_string(modif) + ")";

  const auto digest_stored = chosen->first(kModuleDigestSize);
  // Decoded again from the area's first byte, this time whole, because the digest check and the
  // image need every byte.
  const std::vector<uint8_t> area = fwm_descramble(chosen->subspan(kModuleDigestSize), *subs);
  const ModuleHeader h = ModuleHeader::read(area);
  // These refusals are returned as they are, without the FWM prefix used by the other results.
  if (std::string refused = check_module(h, digest_stored, area, device, modif); !refused.empty()) return refused;
  // A header that runs past the module, or a module without an image,
  // leaves nothing to write.
  const uint64_t image_at = 8 + uint64_t{h.header_digits} / 2;
  // header_digits counts hex digits, two to a byte, and leaves out the first two words: 56 gives 8
  // + 28 = 36. The 64-bit sum keeps a huge count from wrapping to a small offset.
  if (image_at >= area.size()) return kFwm + "Ошибка извлечения";
  FwmModule m;
  m.finish2 = h.finish2;
  m.finish1 = h.finish1;
  m.start = h.start;
  m.image.assign(area.begin() + static_cast<ptrdiff_t>(image_at), area.end());
  return m;
}

// ---------------------------------------------------------------- the write

std::vector<FwBlock> plan_fw_blocks(std::span<const uint8_t> image, uint32_t start) {
  constexpr size_t kUnit = 4096;
  // Rounded up to whole 4 KB sectors, then split into large and small erases: 70000 bytes are 18
  // sectors, so q = 1 and r = 2.
  const size_t units = (image.size() + kUnit - 1) / kUnit;
  size_t q = units / 16;  // 64 KB sectors to erase
  size_t r = units % 16;  // 4 KB sectors to erase
  // Blocks left in the erased area, the current one included. An erase sets it to 512 (64 KB) or
  // 32 (4 KB) blocks of 128 bytes.
  int64_t countdown = 100;
  uint32_t address = start;
  std::vector<FwBlock> blocks;
  const size_t full = image.size() / FW_BLOCK_SIZE;

  const auto erase_64k = [&] {
    --q;
    countdown = 512;
    return FW_MODE_ERASE_64K;
  };
  const auto erase_4k = [&] {
    --r;
    countdown = 32;
    return FW_MODE_ERASE_4K;
  };
  for (size_t i = 0; i < full; ++i) {
    --countdown;
    uint8_t mode = FW_MODE_WRITE;
    if (i == 0) {
      if (q > 0) {
        mode = erase_64k();
      } else if (r > 0) {
        mode = erase_4k();
      }
    } else if (i % 32 == 0 && countdown == 0) {
      if (q > 0 && i % 512 == 0) {
        mode = erase_64k();
      } else if (q == 0 && r > 0) {
        mode = erase_4k();
      }
    }
    FwBlock b{.mode = mode, .address = address};
    std::copy_n(image.begin() + static_cast<ptrdiff_t>(i * FW_BLOCK_SIZE), FW_BLOCK_SIZE, b.data.begin());
    blocks.push_back(b);
    address += FW_BLOCK_SIZE;
  }
  if (const size_t rest = image.size() % FW_BLOCK_SIZE; rest != 0) {
    // An erase still owed here means no full block opened the last sector, so the tail carries it.
    // 4196 bytes make 32 full blocks, which use one of two small erases, and a 100-byte tail that
    // takes the other.
    FwBlock b{.mode = q > 0 ? FW_MODE_ERASE_64K : r > 0 ? FW_MODE_ERASE_4K : FW_MODE_WRITE, .address = address};
    b.data.fill(0xFF);
    std::copy_n(image.begin() + static_cast<ptrdiff_t>(full * FW_BLOCK_SIZE), rest, b.data.begin());
    blocks.push_back(b);
    --countdown;
  }
  // The fill stays at the next unwritten address, so it never writes over
  // a block of the image.
  for (; countdown > 1; --countdown) {
    FwBlock b{.mode = FW_MODE_WRITE, .address = address, .image = false};
    b.data.fill(0xFF);
    blocks.push_back(b);
  }
  return blocks;
}

uint32_t fw_checksum(std::span<const uint8_t> image) {
  uint64_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 4) {
    uint32_t word = 0;
    // A short last word is filled up with zero bytes: 01 02 03 04 05 sums as 0x04030201 +
    // 0x00000005 = 0x04030206.
    for (size_t k = 0; k < 4 && i + k < image.size(); ++k) word |= uint32_t{image[i + k]} << (8 * k);
    sum += word;
  }
  // One fold can carry again, hence two: 0x1FFFFFFFF folds to 0x100000000 and then to 1.
  for (int fold = 0; fold < 2; ++fold) sum = (sum >> 32) + (sum & 0xFFFFFFFFu);
  return static_cast<uint32_t>(sum);
}

std::string fw_block_payload(const FwBlock& block) {
  return "A5" + hex2(block.mode) + "01" + le32_hex(block.address) + bytes_to_hex(block.data);
}

std::string fw_finish_payload(const FwmModule& module) {
  const std::string head = module.finish1 != 0 ? "BF0001" + be32_hex(module.finish1) : "BF0002" + be32_hex(module.finish2);
  // Address of the last image byte, inclusive and without the padding: 300 bytes at 0x1000 end at
  // 0x112B. The image must not be empty, which read_fwm ensures.
  const auto last = static_cast<uint32_t>(module.start + module.image.size() - 1);
  return head + le32_hex(module.start) + le32_hex(last) + le32_hex(fw_checksum(module.image));
}

// ---------------------------------------------------------------- the thread

TFWThread::TFWThread(const FirmwareDeps& deps, std::filesystem::path filename_, std::string device_)
    : ServiceThread("TFWThread"), filename(std::move(filename_)), device(std::move(device_)), deps_(deps) {}

bool TFWThread::sleep(const std::stop_token& stop, milliseconds d) {
  // A false return means the pause was cut short by a stop, and await_ack then gives up polling.
  return deps_.clock.sleep ? deps_.clock.sleep(stop, d) : Pause(stop, d);
}

void TFWThread::send(std::string_view payload) { deps_.send(device, payload); }

void TFWThread::Execute(std::stop_token stop) {
  if (deps_.ThreadLog) deps_.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  std::string result;
  try {
    // Standard exceptions are turned into a result text, so the cleanup and finish below still run
    // and the state does not stay claimed.
    result = upload(stop);
  } catch (const std::exception&) {
    result = kFwm + "Общая ошибка";
  }
  // The file goes and the mark comes off before the upload is seen to end:
  // the next upload may start at once, with a file of the same name.
  std::error_code ec;
  std::filesystem::remove(filename, ec);
  // The watchdog may have dropped the controller meanwhile, or the sync
  // stopped it: only the mark of the update itself is taken back.
  deps_.cache.update(device, [](TDvs& d) {
    if (d.flag == DVS_FLAG_FIRMWARE) d.flag = 0;
  });
  deps_.firmware.finish(std::move(result));
}

std::string TFWThread::upload(const std::stop_token& stop) {
  uint8_t modif = 0;
  // The mark is set and the modification read in one update. If the callback does not run, modif
  // stays 0 and read_fwm falls back on the family.
  deps_.cache.update(device, [&](TDvs& d) {
    d.flag = DVS_FLAG_FIRMWARE;
    modif = d.modif;
  });
  auto module = read_fwm(filename, device, modif, deps_.substitutions ? &*deps_.substitutions : nullptr);
  if (auto* refused = std::get_if<std::string>(&module)) return std::move(*refused);
  const FwmModule& m = std::get<FwmModule>(module);
  if (std::string failed = write(stop, m); !failed.empty()) return failed;
  return finish(stop, m);
}

std::string TFWThread::write(const std::stop_token& stop, const FwmModule& module) {
  const std::vector<FwBlock> blocks = plan_fw_blocks(module.image, module.start);
  // Fill blocks are left out of the total, so progress reaches 100 with the last image block and
  // stays there during the fill. The total is never 0, as read_fwm refuses an empty image, and
  // send_block can divide by it.
  const size_t image_blocks = static_cast<size_t>(std::count_if(blocks.begin(), blocks.end(), [](const FwBlock& b) {
    return b.image;
  }));
  size_t acked = 0;
  for (const FwBlock& b : blocks) {
    if (std::string failed = send_block(stop, b, acked, image_blocks); !failed.empty()) return failed;
    if (b.image) ++acked;
  }
  return {};
}

std::string TFWThread::send_block(const std::stop_token& stop, const FwBlock& block, size_t acked, size_t blocks) {
  const std::string payload = fw_block_payload(block);
  int timeouts = 0;
  int others = 0;
  for (;;) {
    // Set before the send, so whoever sees the block sees its progress.
    deps_.firmware.set_progress(static_cast<uint8_t>(acked * 100 / blocks));
    // Reset before sending: the previous block's acceptance would otherwise count for this one,
    // and a reset after sending could wipe out a quick reply.
    deps_.firmware.set_ack(FirmwareState::kAckWaiting);
    send(payload);
    const int32_t state = await_ack(stop, deps_.block_wait);
    // Looked at before the answer, so a stop ends the upload even if this block was accepted.
    if (stop.stop_requested()) return std::string(FW_RESULT_TIMEOUT);
    if (state == FirmwareState::kAckAccepted) return {};
    if (state == FirmwareState::kAckRefused) return std::string(FW_RESULT_REFUSED);
    // Silence and unexpected answers have separate counters of three resends each. Steady silence
    // ends after the fourth send, about 40 seconds at the default wait; a mix of both ends at the
    // seventh send at the latest.
    if (state == FirmwareState::kAckWaiting ? ++timeouts > kTimeoutResends : ++others > kOtherResends) {
      return std::string(FW_RESULT_TIMEOUT);
    }
  }
}

int32_t TFWThread::await_ack(const std::stop_token& stop, milliseconds limit) {
  const auto deadline = deps_.clock.now() + limit;
  for (;;) {
    // Read before the deadline is tested, so an answer that arrives during the last pause still
    // counts.
    const int32_t state = deps_.firmware.ack();
    // Every answer ends the wait: a refusal or a restart needs no more time
    // to be acted on.
    if (state != FirmwareState::kAckWaiting || deps_.clock.now() >= deadline) return state;
    if (!sleep(stop, deps_.poll)) return state;
  }
}

std::string TFWThread::finish(const std::stop_token& stop, const FwmModule& module) {
  // The closing command is sent once, with no resends. A refusal here is reported as a checksum
  // error, unlike the refusal of a block.
  deps_.firmware.set_ack(FirmwareState::kAckWaiting);
  send(fw_finish_payload(module));
  const int32_t state = await_ack(stop, deps_.finish_wait);
  // Leaves the state out of waiting, whatever the answer was.
  deps_.firmware.set_ack(FirmwareState::kAckAccepted);
  deps_.firmware.set_progress(100);
  if (state == FirmwareState::kAckWaiting) return std::string(FW_RESULT_TIMEOUT);
  if (state == FirmwareState::kAckRefused) return std::string(FW_RESULT_CHECKSUM);
  return {};
}

// ---------------------------------------------------------------- the uploads

FirmwareUploads::FirmwareUploads(FirmwareDeps deps, std::filesystem::path webtemp)
    : deps_(std::move(deps)), webtemp_(std::move(webtemp)) {}

FirmwareUploads::~FirmwareUploads() {
  // The thread keeps a reference to deps_, so it has to end before the members are destroyed.
  std::lock_guard lock(mutex_);
  if (thread_) {
    thread_->Terminate();
    thread_->WaitFor();
  }
}

FirmwareStart FirmwareUploads::start(std::string_view file_name, std::string_view device) {
  // A plain name of a file in webtemp: no folder, no way up, nothing hidden
  // behind an empty name.
  const std::filesystem::path name(file_name);
  // A zero byte is refused because file system calls end a name there, and would open another name
  // than the one checked.
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name.find('\0') != std::string_view::npos ||
      name == "." || name == ".." || device.size() != 12 || !is_hex_bytes(device)) {
    return FirmwareStart::bad_name;
  }
  std::string id(device);
  // Upper case is needed further on: family compares against "3A" and "3B", and the same id is the
  // key for the cache and the state.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

  std::lock_guard lock(mutex_);
  // Taken here, before the thread exists, so two requests cannot both start.
  if (!deps_.firmware.begin(id)) return FirmwareStart::busy;
  // begin succeeded, so the old thread has already called finish and only has to return; the wait
  // under the lock is short.
  if (thread_) thread_->WaitFor();  // the last one has finished its upload; let it go
  thread_ = std::make_shared<TFWThread>(deps_, webtemp_ / name, std::move(id));
  thread_->Start();
  return FirmwareStart::started;
}

bool FirmwareUploads::wait(milliseconds limit) {
  std::shared_ptr<TFWThread> running;
  {
    // Not held while waiting: a start meanwhile answers at once.
    std::lock_guard lock(mutex_);
    // The copy keeps the thread object alive even if a start replaces thread_ during the wait.
    running = thread_;
  }
  return !running || running->WaitFor(limit);
}

std::unique_ptr<FirmwareUploads> make_firmware_uploads(ZUDOZirove& service, ControllerLink& link,
                                                       FirmwareState& firmware) {
  // The state, the cache and the service are held by reference and must outlive the result. If the
  // build's strings do not parse, substitutions is empty and read_fwm refuses each container.
  return std::make_unique<FirmwareUploads>(
      FirmwareDeps{
          .firmware = firmware,
          .cache = link.cache(),
          .send = send_through_link(link),
          .ThreadLog = [&service](std::string_view line) { service.ThreadLog(line); },
          .substitutions = fwm_substitutions(build::fwm_substitutions),
      },
      service.program_folder() / "webtemp");
}

}  // namespace orvalis
