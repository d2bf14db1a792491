#pragma once
// A capture library that plays the adapters for the tests: a listing of
// devices as the test writes it, adapters that fail to open or to give their
// MAC on request, and a record of every frame sent and of the adapters open.
// Follows the real library's contract: a failed open gives null, a failed
// listing nullopt, and a listing may throw.

#include <sys/socket.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capture.h"

namespace orvalis::testing {

inline CaptureAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {.family = AF_INET, .ipv4 = {a, b, c, d}};
}
inline CaptureAddress ipv6() { return {.family = AF_INET6, .ipv4 = {}}; }

class FakeCaptureLibrary : public CaptureLibrary {
 public:
  struct Frame {
    std::string adapter;
    std::vector<uint8_t> bytes;
  };

  bool available() const override { return is_available; }

  std::optional<std::vector<CaptureDevice>> find_all_devices() override {
    if (listing_throws) throw std::runtime_error("listing failed");
    if (listing_fails) return std::nullopt;
    return devices;
  }

  std::unique_ptr<CaptureAdapter> open(const std::string& name) override {
    opens.push_back(name);
    if (unopenable.contains(name)) return nullptr;
    return std::make_unique<Adapter>(*this, name);
  }

  // The MAC each adapter gives: its entry in `macs`, else 02 00 00 00 00 01.
  AdapterMac mac_of(const std::string& name) const {
    if (no_mac.contains(name)) return {.bytes = {}, .error = std::string(kAdapterMacError)};
    auto it = macs.find(name);
    return it != macs.end() ? it->second : AdapterMac{.bytes = {0x02, 0, 0, 0, 0, 0x01}, .error = {}};
  }

  bool is_available = true;
  bool listing_fails = false;
  bool listing_throws = false;
  std::vector<CaptureDevice> devices;
  std::set<std::string> unopenable;
  std::set<std::string> no_mac;
  std::map<std::string, AdapterMac> macs;

  std::vector<std::string> opens;  // every open asked for, in order
  int open_now = 0;                // adapters open at this moment
  std::vector<Frame> sent;

 private:
  class Adapter : public CaptureAdapter {
   public:
    Adapter(FakeCaptureLibrary& library, std::string name) : library_(library), name_(std::move(name)) {
      ++library_.open_now;
    }
    ~Adapter() override { --library_.open_now; }
    AdapterMac mac() override { return library_.mac_of(name_); }
    bool send(std::span<const uint8_t> frame) override {
      library_.sent.push_back({name_, {frame.begin(), frame.end()}});
      return true;
    }

   private:
    FakeCaptureLibrary& library_;
    std::string name_;
  };
};

}  // namespace orvalis::testing
