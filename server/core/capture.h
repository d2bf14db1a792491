#pragma once
// The packet-capture library as the service uses it: the list of network
// adapters, opening one for sending, sending a frame, and the adapter's MAC.
// CaptureLibrary is the seam: the service runs on libpcap (make_pcap_library),
// tests hand in a library of their own that plays the adapters.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// "Failed to get adaptor MAC": the error text of a MAC that cannot be read.
inline constexpr std::string_view kAdapterMacError = "Failed to get adaptor MAC";

// An adapter's MAC: the six bytes and an empty error, or six zero bytes and
// kAdapterMacError.
struct AdapterMac {
  std::array<uint8_t, 6> bytes{};
  std::string error;
};

// The MAC of the network interface `name`, read from the kernel
// (SIOCGIFHWADDR). Only Ethernet-like interfaces (loopback included) have one.
AdapterMac interface_mac(std::string_view name);

// One address of a listed device: its family (AF_INET, AF_INET6, ...) and,
// for AF_INET, the four bytes first octet first.
struct CaptureAddress {
  int family = 0;
  std::array<uint8_t, 4> ipv4{};
};

// A device as the library lists it.
struct CaptureDevice {
  std::string name;         // the library's device name ("eth0")
  std::string description;  // the library's own description; often empty
  std::vector<CaptureAddress> addresses;
};

// An adapter opened for sending; closed when destroyed.
class CaptureAdapter {
 public:
  virtual ~CaptureAdapter() = default;
  // The adapter's MAC (pcap_adapter_mac).
  virtual AdapterMac mac() = 0;
  // Sends one whole Ethernet frame; false when the library refused it.
  virtual bool send(std::span<const uint8_t> frame) = 0;
};

class CaptureLibrary {
 public:
  virtual ~CaptureLibrary() = default;
  // The library can be used at all (pcap_available).
  virtual bool available() const = 0;
  // The devices in the library's order (pcap_findalldevs); nullopt when the
  // library reports a failure. May throw when the call itself fails.
  virtual std::optional<std::vector<CaptureDevice>> find_all_devices() = 0;
  // Opens the device as every sender does: snapshot length 100, promiscuous,
  // read time-out 1000 ms. Null when it cannot be opened.
  virtual std::unique_ptr<CaptureAdapter> open(const std::string& name) = 0;
};

// libpcap, linked into the program.
std::shared_ptr<CaptureLibrary> make_pcap_library();

}  // namespace orvalis
