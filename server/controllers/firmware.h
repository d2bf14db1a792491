#pragma once
// Firmware upload: a firmware container (FWM) for one controller is checked,
// the module for the controller's hardware modification is descrambled and
// written to the controller in 128-byte blocks, each acknowledged through
// FirmwareAck (the packet dispatcher sets it from the controller's replies),
// and the write is closed with a checksum. Progress and result are published
// in FirmwareState for the web pages and the JSON API.
//
// The container lives in the program's webtemp folder; the upload takes a
// plain file name there and deletes the file when it ends, so no outside
// name reaches a file elsewhere.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/link.h"
#include "controllers/pending.h"
#include "core/service_thread.h"

namespace orvalis {

class ZUDOZirove;

// ---------------------------------------------------------------- the container

// The ten pairs of substitution strings that descramble a module; each
// string is a permutation of the 16 upper-case hex digits. They are the
// firmware maker's and a setting of the build, never part of the source.
struct FwmSubstitutions {
  std::array<std::array<std::string, 2>, 10> sets;
};

// The 20 strings separated by commas, in set order (first, second of set 0,
// then set 1, ...). Nothing when the text is not 20 permutations.
std::optional<FwmSubstitutions> fwm_substitutions(std::string_view text);

// Descrambles the bytes of a module's scrambled area; `bytes` starts at the
// area's first byte.
std::vector<uint8_t> fwm_descramble(std::span<const uint8_t> bytes, const FwmSubstitutions& subs);

// The upper-case hex text of the MD5 digest of `bytes`.
std::string md5_hex(std::span<const uint8_t> bytes);

// The module chosen for a controller, descrambled, its header read.
struct FwmModule {
  uint32_t finish2 = 0;  // A
  uint32_t finish1 = 0;  // C
  uint32_t start = 0;    // F: where the image goes in the controller
  std::vector<uint8_t> image;
};

// Reads and checks the container at `path` for the controller `device`
// whose hardware modification is `modif` (0: unknown, taken from the family).
// Answers the module, or the result text that ends the upload.
std::variant<FwmModule, std::string> read_fwm(const std::filesystem::path& path, std::string_view device,
                                              uint8_t modif, const FwmSubstitutions* subs);

// ---------------------------------------------------------------- the write

inline constexpr size_t FW_BLOCK_SIZE = 128;
inline constexpr uint8_t FW_MODE_WRITE = 0x00;
inline constexpr uint8_t FW_MODE_ERASE_4K = 0x01;
inline constexpr uint8_t FW_MODE_ERASE_64K = 0x02;

// One CMD_FW_BLOCK as it goes to the controller.
struct FwBlock {
  uint8_t mode = FW_MODE_WRITE;
  uint32_t address = 0;
  std::array<uint8_t, FW_BLOCK_SIZE> data{};
  bool image = true;  // false for the FF blocks that fill the last sector
  bool operator==(const FwBlock&) const = default;
};

// The blocks that write `image` at `start`, in order: the image's blocks
// (the last one padded with FF) with the sector erases they need, then the
// fill blocks.
std::vector<FwBlock> plan_fw_blocks(std::span<const uint8_t> image, uint32_t start);

// The image summed as 32-bit words, least significant byte first, into 64
// bits and folded twice to 32.
uint32_t fw_checksum(std::span<const uint8_t> image);

// "A5" + mode + "01" + address (least significant byte first) + data.
std::string fw_block_payload(const FwBlock& block);
// "BF0001" + C, or "BF0002" + A when C is 0, + start, last address and
// checksum (each least significant byte first).
std::string fw_finish_payload(const FwmModule& module);

// ---------------------------------------------------------------- the thread

// Result texts of the acknowledgement handshake.
inline constexpr std::string_view FW_RESULT_TIMEOUT = "Превышен интервал ожидания для запроса.";
inline constexpr std::string_view FW_RESULT_REFUSED = "Контроллер вернул код ошибки - 2";
inline constexpr std::string_view FW_RESULT_CHECKSUM = "Ошибка контрольной суммы.";

struct FirmwareDeps {
  FirmwareState& firmware;
  DeviceCache& cache;
  // send_to_dvs on port 7715 under SendLock.
  ControllerSend send;
  // threads.log. Empty: nothing is logged.
  std::function<void(std::string_view)> ThreadLog = {};
  // The substitution strings; nothing: no container can be read.
  std::optional<FwmSubstitutions> substitutions = {};
  ThreadClock clock = {};
  std::chrono::milliseconds block_wait{10000};
  std::chrono::milliseconds finish_wait{5000};
  std::chrono::milliseconds poll{5};
};

// Writes one container to one controller. The upload's state was taken by
// FirmwareUploads::start (FirmwareState::begin) before the thread starts.
class TFWThread final : public ServiceThread {
 public:
  // A block not acknowledged in time is sent again this many times.
  static constexpr int kTimeoutResends = 3;
  // A block answered neither with acceptance nor refusal (a restart, a
  // stray acknowledgement state) is sent again at most this many times, so
  // a controller that keeps doing so cannot hold the upload for ever.
  static constexpr int kOtherResends = 3;

  TFWThread(const FirmwareDeps& deps, std::filesystem::path filename, std::string device);

  const std::filesystem::path filename;
  const std::string device;

 protected:
  void Execute(std::stop_token stop) override;

 private:
  // Empty: success.
  std::string upload(const std::stop_token& stop);
  std::string write(const std::stop_token& stop, const FwmModule& module);
  // Sends one block until it is acknowledged; empty, or the result text.
  std::string send_block(const std::stop_token& stop, const FwBlock& block, size_t acked, size_t blocks);
  std::string finish(const std::stop_token& stop, const FwmModule& module);
  // Polls FirmwareAck every `poll` while it is 1, for up to `limit`; the
  // last state seen.
  int32_t await_ack(const std::stop_token& stop, std::chrono::milliseconds limit);
  bool sleep(const std::stop_token& stop, std::chrono::milliseconds d);
  void send(std::string_view payload);

  const FirmwareDeps& deps_;
};

// How a request to start an upload ended.
enum class FirmwareStart {
  started,
  busy,      // an upload runs; nothing was started
  bad_name,  // the file name or the device id is not acceptable
};

// The entry point of the web pages: at most one upload at a time, of a file
// in `webtemp`.
class FirmwareUploads {
 public:
  FirmwareUploads(FirmwareDeps deps, std::filesystem::path webtemp);
  // Stops a running upload and waits for it.
  ~FirmwareUploads();
  FirmwareUploads(const FirmwareUploads&) = delete;
  FirmwareUploads& operator=(const FirmwareUploads&) = delete;

  // Starts the upload of webtemp/`file_name` (a plain name, no folders) to
  // the controller `device` (12 hex digits).
  FirmwareStart start(std::string_view file_name, std::string_view device);

  // Waits for the running upload to end; true when none runs (any more).
  bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  const std::filesystem::path& webtemp() const { return webtemp_; }

 private:
  FirmwareDeps deps_;
  const std::filesystem::path webtemp_;
  std::mutex mutex_;
  // Shared with a wait in progress, so a start may replace it meanwhile.
  std::shared_ptr<TFWThread> thread_;
};

// The uploads of the running service: its webtemp, its threads.log and the
// substitution strings of the build, sending through the link.
std::unique_ptr<FirmwareUploads> make_firmware_uploads(ZUDOZirove& service, ControllerLink& link,
                                                       FirmwareState& firmware);

}  // namespace orvalis
