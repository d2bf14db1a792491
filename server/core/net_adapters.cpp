/*
 * Lists the IPv4 network adapters a capture library reports, picks the one named in the settings
 * and, in promiscuous mode, opens it for capture. start probes the library and then runs
 * network_update, which does the listing, choosing and opening and can be called again to refresh.
 * The adapter list and the choice are guarded by SendLock_, a mutex the caller supplies; the
 * capture handle is guarded by update_mutex_.
 */
#include "core/net_adapters.h"

#include <netinet/in.h>

#include <exception>

#include "core/helpers.h"

namespace orvalis {
namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kInterfaceKey = "interface";
constexpr std::string_view kLibraryNotReady = "Библиотека WinPcap не инициализирована.";
constexpr std::string_view kNoAdapters = "ОШИБКА: Сетевые интерфейсы не найдены.";

std::string dotted(const std::array<uint8_t, 4>& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

bool raw_frames_address(std::string_view ip) { return !ip.empty() && ip != "0.0.0.0"; }

std::vector<netid> list_adapters(const std::vector<CaptureDevice>& devices) {
  std::vector<netid> adapters;
  for (const CaptureDevice& device : devices) {
    for (const CaptureAddress& address : device.addresses) {
      if (address.family != AF_INET) continue;
      const std::string id = trim(device.name);
      const std::string description = trim(device.description);
      const std::string ip = dotted(address.ipv4);
      adapters.push_back({.name = "[" + ip + "] " + (description.empty() ? id : description), .id = id, .ip = ip});
      break;
    }
  }
  return adapters;
}

// Falls back to 0 when nothing matches, and also for an empty list, so a caller must check for
// entries before indexing. Of several equal ids the last one wins.
int32_t choose_adapter(const std::vector<netid>& adapters, std::string_view wanted) {
  int32_t index = 0;
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i].id == wanted) index = static_cast<int32_t>(i);
  }
  return index;
}

NetAdapters::NetAdapters(std::shared_ptr<CaptureLibrary> library, std::mutex& SendLock, Logs& logs)
    : library_(std::move(library)), logs_(logs), SendLock_(SendLock) {}

NetAdapters::~NetAdapters() { close_promiscuous(); }

bool NetAdapters::start(const IniFile& settings, bool PromiscuousMode) {
  bool usable = false;
  if (!library_->available()) {
    logs_.MainLog(kLibraryNotReady);
  } else {
    try {
      // Only a missing result counts as unusable here; a result holding an empty list still lets
      // start go on to network_update.
      usable = library_->find_all_devices().has_value();
      if (!usable) logs_.MainLog(kNoAdapters);
    } catch (const std::exception&) {
      logs_.MainLog(kLibraryNotReady);
    }
  }
  PcapUsable_ = usable;
  if (usable) network_update(settings, PromiscuousMode);
  return usable;
}

void NetAdapters::network_update(const IniFile& settings, bool PromiscuousMode) {
  // Held for the whole update, so refreshes run one after another. SendLock_ is taken inside it
  // and only briefly; taking the two in the opposite order elsewhere could deadlock.
  std::lock_guard update(update_mutex_);
  std::optional<std::vector<CaptureDevice>> devices;
  try {
    devices = library_->find_all_devices();
  } catch (const std::exception&) {
  }
  // When the listing fails only the list is emptied: the earlier choice and an open capture handle
  // stay as they are.
  if (!devices) {
    std::lock_guard lock(SendLock_);
    NetInterfaces_.clear();
    return;
  }
  std::vector<netid> adapters = list_adapters(*devices);
  const std::string wanted = settings.read(kMain, kInterfaceKey, "");
  ChosenAdapter chosen;
  if (!wanted.empty()) chosen.NetInterfaceIndex = choose_adapter(adapters, wanted);
  if (!adapters.empty()) {
    chosen.NetInterfaceId = adapters[chosen.NetInterfaceIndex].id;
    chosen.NetInterfaceIp = adapters[chosen.NetInterfaceIndex].ip;
  }
  // Worked out before the list is moved away below. A configured name that matches no adapter is
  // not overwritten, so it is found again once that adapter returns.
  const bool write_choice = wanted.empty() && !adapters.empty();
  {
    std::lock_guard lock(SendLock_);
    NetInterfaces_ = std::move(adapters);
    chosen_ = chosen;
  }
  // The file is written after SendLock_ is released, so slow disk access does not hold up its
  // other users. A failed write is logged, and the choice stays in force in memory.
  if (write_choice) {
    try {
      settings.write(kMain, kInterfaceKey, chosen.NetInterfaceId);
    } catch (const std::exception& e) {
      logs_.MainLog(std::string("ОШИБКА: ") + e.what());
    }
  }
  if (PromiscuousMode && raw_frames_address(chosen.NetInterfaceIp)) {
    // The old handle is let go before the new one is opened, so the two never exist side by side,
    // even for the same adapter.
    PcapHandle_.reset();
    PcapHandle_ = library_->open(chosen.NetInterfaceId);
    logs_.MainLog((PcapHandle_ ? "promiscuous mode enabled for " : "promiscuous mode is not enabled for ") +
                  chosen.NetInterfaceIp);
  }
}

void NetAdapters::close_promiscuous() noexcept {
  // Waits for a running update to finish, so the handle is not released while network_update is
  // replacing it.
  std::lock_guard update(update_mutex_);
  PcapHandle_.reset();
}

bool NetAdapters::promiscuous_open() const {
  std::lock_guard update(update_mutex_);
  return PcapHandle_ != nullptr;
}

std::vector<netid> NetAdapters::NetInterfaces() const {
  std::lock_guard lock(SendLock_);
  return NetInterfaces_;
}

ChosenAdapter NetAdapters::chosen() const {
  std::lock_guard lock(SendLock_);
  return chosen_;
}

}  // namespace orvalis
