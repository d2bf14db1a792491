#pragma once
// The controller link's state and its parts: the device cache, the lists of
// GPRS connections and gateways, the sender and the UDP reader. The service
// makes one before it starts and hands its servers and threads to the
// service's parts; the link outlives the service object's servers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/gateway_clients.h"
#include "controllers/gateway_server.h"
#include "controllers/gprs_server.h"
#include "controllers/gsm_clients.h"
#include "controllers/protocol/packet.h"
#include "controllers/sender.h"
#include "controllers/udp_reader.h"
#include "core/build_config.h"
#include "core/logs.h"
#include "core/main_loop.h"
#include "core/settings.h"
#include "core/string_list.h"

namespace orvalis {

class ZUDOZirove;

// What the link takes from the service; all of it outlives the link's use.
struct LinkDeps {
  Logs& logs;
  std::mutex& SendLock;
  StringList& DvsPacketList;
  StringList& EventQueue;
  const std::vector<ipt>& IpTable;
  MainLoop& main_loop;
  CipherSetting cipher;
  std::string builtin_key_a = std::string(build::builtin_key_a);
  uint16_t controller_port = DVS_DEFAULT_PORT;
  // Longest a write to a GPRS modem or a gateway may take under SendLock.
  std::chrono::milliseconds tcp_write_limit{3000};
  LocalClock clock = {};
  // The GPRS connections, when the service shares them (its status
  // watchdog expires them); otherwise the link keeps its own.
  std::shared_ptr<GsmClients> gsm_clients = {};
  // The capture adapters of raw frames; none: no raw frame is sent.
  NetAdapters* adapters = nullptr;
  // False while the service cannot serve a GPRS modem yet.
  std::function<bool()> gprs_ready = [] { return true; };
};

class ControllerLink {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit ControllerLink(LinkDeps deps);
  // The link of the running service: its logs, locks, lists and cipher.
  explicit ControllerLink(ZUDOZirove& service, std::shared_ptr<GsmClients> gsm_clients = {});
  ControllerLink(const ControllerLink&) = delete;
  ControllerLink& operator=(const ControllerLink&) = delete;

  DeviceCache& cache() { return cache_; }
  GatewayDvsList& gateway_dvs() { return gateway_dvs_; }
  GsmClients& gsm_clients() { return *gsm_clients_; }
  GatewayClients& gateway_clients() { return gateway_clients_; }
  // Callers hold SendLock around its calls.
  Sender& sender() { return sender_; }
  std::mutex& SendLock() { return deps_.SendLock; }

  // The UDP server of the controllers' packets.
  std::unique_ptr<UdpReader> make_udp_reader(uint16_t port = UDP_SERVER_PORT,
                                             std::string bind_address = "0.0.0.0");
  // The TCP server of the GPRS modems.
  std::unique_ptr<GprsServer> make_gprs_server(TcpServerOptions options);
  // The TCP server of the gateways.
  std::unique_ptr<GatewayServer> make_gateway_server(TcpServerOptions options);
  // "bye" to the gateways in their slots, at the service's stop.
  void say_bye_to_gateways();

  // Time of the last packet the UDP reader queued (the zero time: none yet).
  std::atomic<Time> UdpLastTime{};

 private:
  LinkDeps deps_;
  DeviceCache cache_;
  GatewayDvsList gateway_dvs_;
  std::shared_ptr<GsmClients> gsm_clients_;
  GatewayClients gateway_clients_;
  Sender sender_;
};

// Sends a payload (command, sub, data as hex text, unframed) to a controller.
using ControllerSend = std::function<void(std::string_view device_id, std::string_view payload)>;

// send_to_dvs of the link under its SendLock: port 7715, no gateway
// broadcast, the cipher as set, no forced UDP.
ControllerSend send_through_link(ControllerLink& link);

}  // namespace orvalis
