#pragma once
// Firmware containers as the maker builds them, with substitution strings of
// the tests' own, the worked example's image and the payloads a controller
// gets for it, and a controller on loopback that answers the upload's
// packets as its script says.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controllers/firmware.h"
#include "controllers/protocol/packet.h"
#include "link_fakes.h"

namespace orvalis::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kHex = "0123456789ABCDEF";

// Substitution strings of the tests' own: set k maps by rotations of the
// hex digits, one forward and one backward, so every set differs.
inline FwmSubstitutions test_substitutions() {
  FwmSubstitutions subs;
  for (size_t k = 0; k < 10; ++k) {
    for (size_t i = 0; i < 16; ++i) {
      subs.sets[k][0] += kHex[(i + 3 * k + 1) % 16];
      subs.sets[k][1] += kHex[(16 + 5 * k + 7 - i) % 16];
    }
  }
  return subs;
}

inline std::string substitutions_text(const FwmSubstitutions& subs) {
  std::string text;
  for (const auto& set : subs.sets) text += set[0] + "," + set[1] + ",";
  text.pop_back();
  return text;
}

// The maker's side: the byte that descrambles to `plain` at position j.
inline Bytes scramble(const Bytes& plain, const FwmSubstitutions& subs) {
  Bytes out;
  for (size_t j = 0; j < plain.size(); ++j) {
    const auto& set = subs.sets[j % 10];
    const auto high = static_cast<uint8_t>(kHex.find(set[0][plain[j] & 0x0F]));
    const auto low = static_cast<uint8_t>(kHex.find(set[1][plain[j] >> 4]));
    out.push_back(static_cast<uint8_t>((high << 4) | low));
  }
  return out;
}

inline void put_be32(Bytes& b, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<uint8_t>(v >> shift));
}

inline Bytes md5_bytes(const Bytes& b) { return hex_to_bytes(md5_hex(b)); }

// A module as the maker writes it; the fields are the header words.
struct ModuleSpec {
  uint32_t format = 1;
  uint32_t header_digits = 56;
  uint32_t a = 0;         // finish word 2
  uint32_t b = 0;         // reserved
  uint32_t c = 0xC0DE0001;  // finish word 1
  uint32_t family = 0;    // D
  uint32_t start = 0x1000;  // F
  uint32_t modif = 4;     // M
  Bytes image = Bytes(300, 0x5A);
  bool bad_digest = false;
  // Header bytes actually written when they differ from what L says (0:
  // as L says): a header that claims more than the module holds.
  size_t header_bytes = 0;
};

inline Bytes build_module(const ModuleSpec& m, const FwmSubstitutions& subs) {
  Bytes area;
  for (uint32_t word : {m.format, m.header_digits, m.a, m.b, m.c, m.family, 0u, m.start, m.modif}) put_be32(area, word);
  // The unused rest of the header; the words above stay whatever L says.
  area.resize(std::max(area.size(), m.header_bytes ? m.header_bytes : 8 + m.header_digits / 2), 0xEE);
  area.insert(area.end(), m.image.begin(), m.image.end());
  const std::string text = bytes_to_hex(area);
  Bytes module = md5_bytes(Bytes(text.begin(), text.end()));
  if (m.bad_digest) module[0] ^= 1;
  const Bytes scrambled = scramble(area, subs);
  module.insert(module.end(), scrambled.begin(), scrambled.end());
  return module;
}

struct ContainerSpec {
  uint8_t version = 1;
  std::vector<ModuleSpec> modules;
  size_t extra_bytes = 0;  // appended after the sizes were counted
  bool bad_digest = false;
};

inline Bytes build_container(const ContainerSpec& c, const FwmSubstitutions& subs) {
  Bytes file{c.version};
  file.resize(17, 0);
  file.push_back(static_cast<uint8_t>(c.modules.size()));
  std::vector<Bytes> modules;
  for (const ModuleSpec& m : c.modules) modules.push_back(build_module(m, subs));
  for (const Bytes& m : modules) put_be32(file, static_cast<uint32_t>(m.size()));
  for (const Bytes& m : modules) file.insert(file.end(), m.begin(), m.end());
  file.resize(file.size() + c.extra_bytes, 0);
  const Bytes digest = md5_bytes(file);
  std::copy(digest.begin(), digest.end(), file.begin() + 1);
  if (c.bad_digest) file[1] ^= 1;
  return file;
}

// Two modules, for modifications 4 and 5, each with its own image.
inline std::vector<ModuleSpec> two_modules(Bytes image4 = Bytes(300, 0x44), Bytes image5 = Bytes(200, 0x55)) {
  ModuleSpec m4{.modif = 4, .image = std::move(image4)};
  ModuleSpec m5{.modif = 5, .image = std::move(image5)};
  return {m4, m5};
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The image of the worked example: 1000 bytes, i x 7 + 3.
inline Bytes example_image() {
  Bytes image;
  for (size_t i = 0; i < 1000; ++i) image.push_back(static_cast<uint8_t>(i * 7 + 3));
  return image;
}

inline std::string block_hex(const Bytes& image, size_t from, size_t count) {
  Bytes data(image.begin() + static_cast<ptrdiff_t>(from), image.begin() + static_cast<ptrdiff_t>(from + count));
  data.resize(FW_BLOCK_SIZE, 0xFF);
  return bytes_to_hex(data);
}

// What a controller gets for the example at 0x1000, spelled out.
inline std::vector<std::string> example_payloads() {
  const Bytes image = example_image();
  std::vector<std::string> p;
  p.push_back("A50101" "00100000" + block_hex(image, 0, 128));  // erases the 4 KB sector
  const char* addresses[] = {"80100000", "00110000", "80110000", "00120000", "80120000", "00130000"};
  for (size_t i = 0; i < 6; ++i) p.push_back(std::string("A50001") + addresses[i] + block_hex(image, 128 * (i + 1), 128));
  p.push_back("A50001" "80130000" + block_hex(image, 896, 104));
  for (int i = 0; i < 24; ++i) p.push_back("A50001" "80130000" + std::string(256, 'F'));
  // C, start, last address 0x13E7, checksum.
  p.push_back("BF0001" "C0DE0001" "00100000" "E7130000" "B48D6237");
  return p;
}

// A controller on its own loopback address that reads the packets the link
// sends it and answers over UDP to the service's reader, as the script says.
class ScriptedController {
 public:
  // The reply payload (unframed) to one received payload; empty: silence.
  using Script = std::function<std::string(const std::string& payload, size_t index)>;

  ScriptedController(std::string id, std::string ip) : id_(std::move(id)), udp_(std::move(ip)) {}
  ~ScriptedController() { stop(); }

  const FakeController& udp() const { return udp_; }
  // Starts answering, with nothing received yet.
  void start(uint16_t server_port, Script script) {
    script_ = std::move(script);
    received_.clear();
    thread_ = std::jthread([this, server_port](std::stop_token stop) { loop(stop, server_port); });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // A reply of this controller: code, sub 00, its id, status.
  std::string reply(const std::string& code, const std::string& status = "F0") const {
    return code + "00" + id_ + status;
  }

 private:
  void loop(const std::stop_token& stop, uint16_t server_port) {
    while (!stop.stop_requested()) {
      const auto packet = udp_.receive(std::chrono::milliseconds(50));
      // Plain: "23", the length, the payload, the checksum.
      if (!packet || packet->size() < 10 || !packet->starts_with("23") || !packet_checksum_ok(*packet)) continue;
      const std::string payload = packet->substr(6, packet->size() - 8);
      size_t index;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(payload);
        index = received_.size() - 1;
      }
      const std::string answer = script_(payload, index);
      if (!answer.empty()) udp_.send_hex(server_port, frame_payload(answer));
    }
  }

  const std::string id_;
  FakeController udp_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::jthread thread_;
};

}  // namespace orvalis::testing
