#pragma once
// Sending commands to the controllers: send_to_dvs finds the path to a known
// controller by its id (UDP, its GPRS connection, the gateways, a raw Ethernet
// frame on the chosen adapter), send_udp_packet sends one framed packet to an
// address and port, and send_raw_to_all_adapters puts one packet on every
// adapter as a raw frame.
//
// Every caller holds the service's SendLock around these calls: it guards the
// UDP client socket and orders the sends of all threads. Inside, the device
// cache's lock and GsmClientsLock are taken one after the other, never nested.
// The adapters are read under SendLock too; their list is replaced under it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "controllers/device_cache.h"
#include "controllers/gateway_clients.h"
#include "controllers/gsm_clients.h"
#include "controllers/protocol/packet.h"
#include "core/cipher.h"
#include "core/logs.h"
#include "core/net_adapters.h"

namespace orvalis {

// The cipher the service runs with. The key is filled in by start-up before
// anything sends or receives and never changes afterwards, so it is read
// without a lock; the switch may be turned while the service runs, and each
// packet follows it as it is when the packet is made.
struct CipherSetting {
  CipherSetting(const std::atomic<bool>& on, const PacketKey& key) : EncryptionOn(on), machinekey(key) {}
  // A plain bool would bind a temporary switch that is gone before the
  // first packet is made.
  CipherSetting(std::atomic<bool>&&, const PacketKey&) = delete;
  CipherSetting(const std::atomic<bool>&, PacketKey&&) = delete;

  const std::atomic<bool>& EncryptionOn;
  const PacketKey& machinekey;
};

// Where send_to_dvs looks for a path to a controller.
struct SendPaths {
  DeviceCache& cache;
  GatewayDvsList& gateway_dvs;
  GsmClients& gsm_clients;
  GatewayClients& gateway_clients;
  // The capture adapters for raw frames; none: raw frames are never sent.
  NetAdapters* adapters;
};

// The device id of the controller that carries channel 2 of `id`: the id
// minus one, 12 upper-case hex digits.
std::string channel_two_id(std::string_view id);

// "yymmdd-hhnnss.zzz" of the local time: the stamp of network.log lines.
std::string network_log_time(const LocalClock& clock);

// The payload as network.log shows it: the machine key inside a cipher-key
// "on" payload is masked. The wire form is left as it is: the controllers
// need it and read it with the built-in key.
std::string network_log_payload(std::string_view payload_hex);
// The same for a packet as sent (framed; an enciphered one shows as it is).
std::string network_log_packet(std::string_view packet_hex);

class Sender {
 public:
  Sender(SendPaths paths, CipherSetting cipher, Logs& logs,
         std::chrono::milliseconds tcp_write_limit, LocalClock clock = {});
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends `payload_hex` (command, sub, data; unframed) to the controller
  // `device_id`. `port` is the controllers' UDP port (raw frames address it;
  // IP-mode controllers use the port of their cache entry). `flip` sends the
  // packet in the form opposite to the encryption setting; `force_udp` keeps
  // a GPRS controller's packet off its TCP connection; `to_all_gateways`
  // sends a command for a controller not in IP mode to every gateway.
  // Failures are absorbed.
  void send_to_dvs(std::string_view device_id, std::string_view payload_hex, bool to_all_gateways,
                   uint16_t port, bool flip, bool force_udp);

  // Frames `payload_hex`, enciphers it when the setting differs from `flip`,
  // and sends it as one datagram to ip:port. A failed send loses the packet
  // and renews the socket.
  void send_udp_packet(std::string_view ip, std::string_view payload_hex, uint16_t port, bool flip);

  // Sends `framed_packet_hex` as a raw frame to the MAC `dst_mac_hex12` and
  // the address `dst_ip_digits12` (ip_to_digits) on every listed adapter
  // whose address is not "0.0.0.0", in list order, from that adapter's MAC
  // and address. An adapter that cannot be opened or whose MAC cannot be read
  // is skipped. Nothing is sent unless PcapUsable. A packet that no frame can
  // carry is logged and not sent.
  void send_raw_to_all_adapters(std::string_view dst_mac_hex12, std::string_view dst_ip_digits12,
                                std::string_view framed_packet_hex, uint16_t port);

  // Sends the framed `framed_hex` as it is, as one datagram to ip:port, with
  // broadcasting allowed for this send only (255.255.255.255 reaches every
  // controller of the local segment). A failed send loses the packet and
  // renews the socket.
  void send_udp_broadcast(std::string_view ip, std::string_view framed_hex, uint16_t port);

 private:
  // One datagram from the client socket, broadcasting allowed for it alone
  // when `broadcast`; a failed send loses it and renews the socket.
  void send_datagram(std::string_view ip, const std::vector<uint8_t>& bytes, uint16_t port, bool broadcast);
  enum class RawSend { sent, open_failed, mac_failed };
  // One raw frame on the adapter `adapter_id`: opened, its MAC read, the
  // frame sent, closed. Throws RawFrameRefused before opening anything when
  // the frame cannot be built.
  RawSend send_raw_frame(const std::string& adapter_id, std::string_view adapter_ip, std::string_view dst_mac_hex,
                         std::string_view dst_ip_digits, std::string_view packet_hex, uint16_t port);
  void log_refused(std::string_view to, const std::exception& e);

  bool enciphered(bool flip) const { return packet_enciphered(cipher_.EncryptionOn, flip); }

  SendPaths paths_;
  CipherSetting cipher_;
  Logs& logs_;
  const std::chrono::milliseconds tcp_write_limit_;
  const LocalClock clock_;
  // The UDP client socket; made on the first send and after a failed one.
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::udp::socket> udp_client_;
};

}  // namespace orvalis
