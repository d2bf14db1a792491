#pragma once
// The network adapters that raw Ethernet frames go out on: the list of the
// computer's IPv4 adapters (NetInterfaces), the one chosen by [main]
// `interface`, whether the capture library may be used at all (PcapUsable),
// and the adapter held in promiscuous mode while the service runs.
//
// The list and the chosen adapter are read by the senders under SendLock, so
// a new list replaces the old one under SendLock too: a sender sees either the
// old adapters or the new ones, never a list half rebuilt. The device listing,
// the settings write and the promiscuous handle stay outside SendLock; updates
// run one at a time under a lock of their own, taken before SendLock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture.h"
#include "core/ini.h"
#include "core/logs.h"

namespace orvalis {

// One listed adapter.
struct netid {
  std::string name;  // "[" + ip + "] " + description: what the settings page shows
  std::string id;    // the capture library's device name
  std::string ip;    // the adapter's first IPv4 address, dotted
};

// The chosen adapter; id and ip are empty while no adapter is listed.
struct ChosenAdapter {
  int32_t NetInterfaceIndex = 0;
  std::string NetInterfaceId;
  std::string NetInterfaceIp;
};

// An adapter address that raw frames may go out from: "0.0.0.0" has no
// address, and neither has the empty text of an empty adapter list.
bool raw_frames_address(std::string_view ip);

// The listed adapters of the devices, in their order: each device's first
// IPv4 address; a device without one is left out. The description is the
// library's own, or the device name when it has none.
std::vector<netid> list_adapters(const std::vector<CaptureDevice>& devices);

// The index of the last adapter whose id is `wanted`, 0 when none is.
int32_t choose_adapter(const std::vector<netid>& adapters, std::string_view wanted);

class NetAdapters {
 public:
  NetAdapters(std::shared_ptr<CaptureLibrary> library, std::mutex& SendLock, Logs& logs);
  ~NetAdapters();
  NetAdapters(const NetAdapters&) = delete;
  NetAdapters& operator=(const NetAdapters&) = delete;

  // Start-up: decides PcapUsable, logging why when it is not, and when it is,
  // runs network_update. Returns PcapUsable.
  bool start(const IniFile& settings, bool PromiscuousMode);

  // Lists the adapters again and chooses the one [main] `interface` names
  // (the first when it names none; an empty setting is given the first
  // one's id). With PromiscuousMode the chosen adapter is (re)opened and held.
  // A failed listing leaves the list empty and the chosen adapter as it was.
  void network_update(const IniFile& settings, bool PromiscuousMode);

  // The service's stop: the promiscuous handle is closed.
  void close_promiscuous() noexcept;

  bool PcapUsable() const { return PcapUsable_; }
  CaptureLibrary& library() { return *library_; }
  bool promiscuous_open() const;

  // Callers hold SendLock.
  const std::vector<netid>& NetInterfaces_locked() const { return NetInterfaces_; }
  const ChosenAdapter& chosen_locked() const { return chosen_; }

  // Copies taken under SendLock, for display.
  std::vector<netid> NetInterfaces() const;
  ChosenAdapter chosen() const;

 private:
  std::shared_ptr<CaptureLibrary> library_;
  Logs& logs_;
  std::atomic<bool> PcapUsable_{false};

  // Orders updates and guards PcapHandle_; taken before SendLock.
  mutable std::mutex update_mutex_;
  std::unique_ptr<CaptureAdapter> PcapHandle_;

  std::mutex& SendLock_;
  std::vector<netid> NetInterfaces_;
  ChosenAdapter chosen_;
};

}  // namespace orvalis
