/*
 * Carries a command payload to a controller over whichever path fits it. The device cache comes
 * first, since it may change the id and the payload, and the later choices use the changed ones.
 * IP mode means the GPRS connection or a UDP datagram; otherwise the gateways get a text line, and
 * what is left becomes a raw Ethernet frame on the chosen adapter. The datagram calls share one
 * lazily opened socket, while raw frames open their adapter anew. Log lines are built from masked
 * copies, so masking never touches what is sent.
 */
#include "controllers/sender.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdio>

#include "controllers/protocol/commands.h"
#include "controllers/protocol/raw_frame.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

constexpr std::string_view kCipherKeyOnPrefix = "9B00010101";
// Where the payload starts in a framed packet: after the marker and length.
constexpr size_t kFramedPayloadAt = 6;
constexpr std::string_view kZeroMac = "000000000000";
constexpr std::string_view kAdapterOpenFailed = "ОШИБКА: Ошибка открытия сетевого интерфейса.";
constexpr std::string_view kFrameSendFailed = "ОШИБКА: Ошибка отправки сетевого пакета.";

// The view borrows the vector's memory, so the vector has to outlive the write that uses it.
std::string_view as_chars(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string channel_two_id(std::string_view id) {
  // Unsigned arithmetic and the 48-bit mask keep the result at 12 digits: 00000000000A gives
  // 000000000009, and an id of zero wraps to FFFFFFFFFFFF.
  const auto value = static_cast<uint64_t>(hex_to_int64(id)) - 1;
  char out[16];
  std::snprintf(out, sizeof out, "%012llX", static_cast<unsigned long long>(value & 0xFFFFFFFFFFFFULL));
  return out;
}

std::string network_log_time(const LocalClock& clock) {
  using namespace std::chrono;
  // The clock is read once and split into day and remainder, so date and time cannot come from
  // different sides of midnight. 7 March 2025, 14:05:09.042 gives "250307-140509.042".
  const auto now = clock.now();
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char out[32];
  std::snprintf(out, sizeof out, "%02d%02u%02u-%02d%02d%02d.%03d",
                static_cast<int>(date.year()) % 100, static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return out;
}

std::string network_log_payload(std::string_view payload_hex) {
  std::string shown(payload_hex);
  if (payload_hex.starts_with(kCipherKeyOnPrefix)) {
    for (size_t i = kCipherKeyOnPrefix.size(); i < shown.size(); ++i) shown[i] = '*';
  }
  return shown;
}

std::string network_log_packet(std::string_view packet_hex) {
  // "23" is the plain marker '#' in hex; an enciphered packet has no readable payload to mask. The
  // size test also keeps substr from throwing on a packet cut short.
  if (!packet_hex.starts_with("23") || packet_hex.size() < kFramedPayloadAt) return std::string(packet_hex);
  return std::string(packet_hex.substr(0, kFramedPayloadAt)) +
         network_log_payload(packet_hex.substr(kFramedPayloadAt));
}

Sender::Sender(SendPaths paths, CipherSetting cipher, Logs& logs,
               std::chrono::milliseconds tcp_write_limit, LocalClock clock)
    : paths_(paths),
      cipher_(cipher),
      logs_(logs),
      tcp_write_limit_(tcp_write_limit),
      clock_(std::move(clock)) {}

void Sender::send_to_dvs(std::string_view device_id, std::string_view payload_hex, bool to_all_gateways,
                         uint16_t port, bool flip, bool force_udp) {
  if (device_id.empty()) return;
  std::string id(device_id);
  std::string payload(payload_hex);

  const std::optional<TDvs> dvs = paths_.cache.find(id);
  if (dvs) {
    // A controller with two channels answers on the id of its first one.
    std::string_view channel;
    // The id is changed before any path is chosen, so the GPRS lookup, the gateway list and the
    // raw frame's MAC all use the first channel's id. For tpn 2, an id ending in 0A is sent to 09
    // with channel "02".
    if (dvs->tpn == 1) {
      channel = "01";
    } else if (dvs->tpn == 2) {
      channel = "02";
      id = channel_two_id(id);
    }
    const std::optional<uint8_t> command = PacketView(payload).byte_at(1);
    // The channel overwrites the payload's second byte, which is why four hex digits must be
    // there.
    if (!channel.empty() && command && takes_channel_byte(*command) && payload.size() >= 4) {
      payload.replace(2, 2, channel);
    }
  }

  // GPRS falls through to UDP only when no connection is registered; any other write result ends
  // the send, so the command is not sent twice. In the UDP call below, passing the setting itself
  // as flip cancels it: with encryption on, flip is true too, the two are equal and the packet
  // goes out plain.
  if (dvs && dvs->nmode == 1) {
    if (is_dvs_gsm(id) && !force_udp) {
      const auto bytes = hex_to_bytes(packet_text(payload, enciphered(flip), cipher_.machinekey));
      if (paths_.gsm_clients.write(id, as_chars(bytes), tcp_write_limit_) !=
          GsmClients::WriteResult::NotRegistered) {
        return;
      }
    }
    // Controllers of the older family never take an enciphered packet.
    send_udp_packet(dvs->ip_lb7, payload, dvs->port, is_dvs_3c(id) ? cipher_.EncryptionOn.load() : flip);
    return;
  }

  // Reached by controllers outside IP mode and by ids the cache does not know. The gateway line
  // holds the id and the bare payload, neither framed nor enciphered here.
  if (to_all_gateways || paths_.gateway_dvs.contains(id)) {
    paths_.gateway_clients.write_line_to_all(id + "|" + payload, tcp_write_limit_);
    return;
  }
  const std::string packet =
      packet_text(payload, packet_enciphered_for(id, cipher_.EncryptionOn, flip), cipher_.machinekey);
  NetAdapters* adapters = paths_.adapters;
  // Without a usable adapter the command is dropped with no log line.
  if (adapters == nullptr || !adapters->PcapUsable()) return;
  const ChosenAdapter& adapter = adapters->chosen_locked();
  if (!raw_frames_address(adapter.NetInterfaceIp)) return;
  if (logs_.NetworkLogOn()) {
    logs_.tonetworklog("[" + network_log_time(clock_) + "] > [SRW][" + id + "][" + packet.substr(0, 2) + "] " +
                       network_log_packet(packet));
  }
  const std::string address = dvs && !dvs->ip_lb7.empty() ? dvs->ip_lb7 : raw_mode_address(id);
  try {
    switch (send_raw_frame(adapter.NetInterfaceId, adapter.NetInterfaceIp, id, ip_to_digits(address), packet,
                           port)) {
      case RawSend::open_failed:
        logs_.MainLog(kAdapterOpenFailed);
        break;
      case RawSend::mac_failed:
        logs_.MainLog(kFrameSendFailed);
        break;
      case RawSend::sent:
        break;
    }
  } catch (const RawFrameRefused& e) {
    log_refused(id, e);
  }
}

void Sender::send_raw_to_all_adapters(std::string_view dst_mac_hex12, std::string_view dst_ip_digits12,
                                      std::string_view framed_packet_hex, uint16_t port) {
  NetAdapters* adapters = paths_.adapters;
  if (adapters == nullptr || !adapters->PcapUsable()) return;
  for (const netid& adapter : adapters->NetInterfaces_locked()) {
    // An adapter skipped here, or one that fails to open below, does not stop the others; only a
    // refused frame ends the loop.
    if (!raw_frames_address(adapter.ip)) continue;
    try {
      (void)send_raw_frame(adapter.id, adapter.ip, dst_mac_hex12, dst_ip_digits12, framed_packet_hex, port);
    } catch (const RawFrameRefused& e) {
      // The same packet to the same destination fails on every adapter alike.
      log_refused(dst_mac_hex12, e);
      return;
    }
  }
}

Sender::RawSend Sender::send_raw_frame(const std::string& adapter_id, std::string_view adapter_ip,
                                       std::string_view dst_mac_hex, std::string_view dst_ip_digits,
                                       std::string_view packet_hex, uint16_t port) {
  // Built first, from a stand-in source MAC, so that a frame that cannot be
  // built opens no adapter; the MAC is outside both checksums.
  std::vector<uint8_t> frame =
      build_raw_udp_frame(dst_mac_hex, kZeroMac, dst_ip_digits, ip_to_digits(adapter_ip), packet_hex, port);
  // Opened and closed for every frame: a frame goes out on the adapter as it
  // is now, whatever happened to it since the last one.
  const std::unique_ptr<CaptureAdapter> opened = paths_.adapters->library().open(adapter_id);
  if (!opened) return RawSend::open_failed;
  const AdapterMac mac = opened->mac();
  if (!mac.error.empty()) return RawSend::mac_failed;
  // Offset 6 is the source MAC field, still zero until now. The adapter closes when the pointer
  // goes out of scope, on the early returns as well.
  std::copy(mac.bytes.begin(), mac.bytes.end(), frame.begin() + 6);
  // A frame the adapter does not take is lost like a datagram that does not
  // arrive; the controller's silence shows it.
  (void)opened->send(frame);
  return RawSend::sent;
}

void Sender::log_refused(std::string_view to, const std::exception& e) {
  logs_.MainLog("ОШИБКА: Сетевой кадр для " + std::string(to) + " не отправлен: " + e.what());
}

void Sender::send_udp_packet(std::string_view ip, std::string_view payload_hex, uint16_t port, bool flip) {
  // Logged before framing, so the line shows the payload, with its command byte repeated in
  // brackets, whatever form goes on the wire.
  if (logs_.NetworkLogOn()) {
    logs_.tonetworklog("[" + network_log_time(clock_) + "] > [SUP][" + std::string(ip) + "][" +
                       std::string(payload_hex.substr(0, 2)) + "] " + network_log_payload(payload_hex));
  }
  send_datagram(ip, hex_to_bytes(packet_text(payload_hex, enciphered(flip), cipher_.machinekey)), port, false);
}

void Sender::send_udp_broadcast(std::string_view ip, std::string_view framed_hex, uint16_t port) {
  send_datagram(ip, hex_to_bytes(framed_hex), port, true);
}

void Sender::send_datagram(std::string_view ip, const std::vector<uint8_t>& bytes, uint16_t port, bool broadcast) {
  namespace net = boost::asio;
  // One error code runs through the whole chain: each step is taken only while it is clear, so the
  // first failure skips the rest. The address must be dotted IPv4 text, as no name is looked up
  // here.
  boost::system::error_code ec;
  const auto address = net::ip::make_address_v4(std::string(ip), ec);
  if (!ec && !udp_client_) {
    udp_client_.emplace(io_);
    udp_client_->open(net::ip::udp::v4(), ec);
  }
  // The system refuses a datagram to a broadcast address unless the socket has this option.
  if (!ec && broadcast) udp_client_->set_option(net::socket_base::broadcast(true), ec);
  if (!ec) udp_client_->send_to(net::buffer(bytes), net::ip::udp::endpoint(address, port), 0, ec);
  // The other sends of the client never address a whole segment.
  if (!ec && broadcast) udp_client_->set_option(net::socket_base::broadcast(false), ec);
  // Dropping the socket makes the next send open a new one. It also covers a failed broadcast,
  // where the step that turns the option off was skipped: the permission goes away with the
  // socket.
  if (ec) udp_client_.reset();
}

}  // namespace orvalis
