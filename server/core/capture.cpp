/*
 * Puts libpcap behind the CaptureLibrary interface and reads MAC addresses from the kernel. A
 * listed device's name goes to open(), which hands the resulting handle and that name to an
 * adapter. Frames then leave through the handle, while the MAC is looked up by name with an ioctl,
 * independently of libpcap.
 */
#include "core/capture.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace orvalis {
namespace {

// Limits how much of each captured packet is kept; it does not shorten frames that are sent.
constexpr int kSnapLength = 100;
constexpr int kReadTimeoutMs = 1000;

class PcapAdapter final : public CaptureAdapter {
 public:
  // Takes ownership of a non-null handle; copying is deleted because two owners would close it
  // twice.
  PcapAdapter(pcap_t* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  ~PcapAdapter() override { pcap_close(handle_); }
  PcapAdapter(const PcapAdapter&) = delete;
  PcapAdapter& operator=(const PcapAdapter&) = delete;

  AdapterMac mac() override { return interface_mac(name_); }
  bool send(std::span<const uint8_t> frame) override {
    return pcap_sendpacket(handle_, frame.data(), static_cast<int>(frame.size())) == 0;
  }

 private:
  pcap_t* handle_;
  std::string name_;
};

class PcapLibrary final : public CaptureLibrary {
 public:
  // Linked into the program, so always there; what the process may do with
  // it shows when an adapter is opened.
  bool available() const override { return true; }

  std::optional<std::vector<CaptureDevice>> find_all_devices() override {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    if (pcap_findalldevs(&all, error) != 0) return std::nullopt;
    // Frees the list on every exit, exceptions included, so names and addresses are copied out
    // before returning.
    std::unique_ptr<pcap_if_t, void (*)(pcap_if_t*)> guard(all, pcap_freealldevs);
    std::vector<CaptureDevice> devices;
    for (const pcap_if_t* d = all; d != nullptr; d = d->next) {
      CaptureDevice device{
          .name = d->name ? d->name : "", .description = d->description ? d->description : "", .addresses = {}};
      for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
        if (a->addr == nullptr) continue;
        CaptureAddress address{.family = a->addr->sa_family, .ipv4 = {}};
        if (address.family == AF_INET) {
          sockaddr_in in{};
          std::memcpy(&in, a->addr, sizeof in);
          std::memcpy(address.ipv4.data(), &in.sin_addr.s_addr, 4);  // network order: first octet first
        }
        // Other families are listed too, with ipv4 left at zeros, so check family before reading
        // it.
        device.addresses.push_back(address);
      }
      devices.push_back(std::move(device));
    }
    return devices;
  }

  std::unique_ptr<CaptureAdapter> open(const std::string& name) override {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_open_live(name.c_str(), kSnapLength, 1, kReadTimeoutMs, error);
    if (handle == nullptr) return nullptr;
    return std::make_unique<PcapAdapter>(handle, name);
  }
};

}  // namespace

AdapterMac interface_mac(std::string_view name) {
  AdapterMac failed{.bytes = {}, .error = std::string(kAdapterMacError)};
  ifreq request{};
  // Leaves room for the terminating zero: with Linux's 16-byte field, 15 characters fit and 16 are
  // refused.
  if (name.empty() || name.size() >= sizeof request.ifr_name) return failed;
  std::copy(name.begin(), name.end(), request.ifr_name);
  // The socket only gives the ioctl a descriptor to work on; nothing is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed;
  const int result = ::ioctl(fd, SIOCGIFHWADDR, &request);
  ::close(fd);
  if (result != 0) return failed;
  const auto family = request.ifr_hwaddr.sa_family;
  // Other link types may have addresses that are not six bytes long. Loopback normally gives six
  // zeros with an empty error, so only the error text tells failure.
  if (family != ARPHRD_ETHER && family != ARPHRD_LOOPBACK) return failed;
  AdapterMac mac;
  std::memcpy(mac.bytes.data(), request.ifr_hwaddr.sa_data, mac.bytes.size());
  return mac;
}

std::shared_ptr<CaptureLibrary> make_pcap_library() { return std::make_shared<PcapLibrary>(); }

}  // namespace orvalis
