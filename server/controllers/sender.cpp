#include "controllers/sender.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdio>

#include "controllers/protocol/commands.h"
#include "core/helpers.h"

namespace orvalis {
namespace {

constexpr std::string_view kCipherKeyOnPrefix = "9B00010101";

std::string_view as_chars(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string channel_two_id(std::string_view id) {
  const auto value = static_cast<uint64_t>(hex_to_int64(id)) - 1;
  char out[16];
  std::snprintf(out, sizeof out, "%012llX", static_cast<unsigned long long>(value & 0xFFFFFFFFFFFFULL));
  return out;
}

std::string network_log_time(const LocalClock& clock) {
  using namespace std::chrono;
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

Sender::Sender(SendPaths paths, CipherSetting cipher, Logs& logs,
               std::chrono::milliseconds tcp_write_limit, LocalClock clock)
    : paths_(paths),
      cipher_(cipher),
      logs_(logs),
      tcp_write_limit_(tcp_write_limit),
      clock_(std::move(clock)) {}

void Sender::send_to_dvs(std::string_view device_id, std::string_view payload_hex, bool to_all_gateways,
                         [[maybe_unused]] uint16_t port, bool flip, bool force_udp) {
  if (device_id.empty()) return;
  std::string id(device_id);
  std::string payload(payload_hex);

  const std::optional<TDvs> dvs = paths_.cache.find(id);
  if (dvs) {
    // A controller with two channels answers on the id of its first one.
    std::string_view channel;
    if (dvs->tpn == 1) {
      channel = "01";
    } else if (dvs->tpn == 2) {
      channel = "02";
      id = channel_two_id(id);
    }
    const std::optional<uint8_t> command = PacketView(payload).byte_at(1);
    if (!channel.empty() && command && takes_channel_byte(*command) && payload.size() >= 4) {
      payload.replace(2, 2, channel);
    }
  }

  if (dvs && dvs->nmode == 1) {
    if (is_dvs_gsm(id) && !force_udp) {
      const auto bytes = hex_to_bytes(packet_text(payload, enciphered(flip), cipher_.machinekey));
      if (paths_.gsm_clients.write(id, as_chars(bytes), tcp_write_limit_) !=
          GsmClients::WriteResult::NotRegistered) {
        return;
      }
    }
    // Controllers of the older family never take an enciphered packet.
    send_udp_packet(dvs->ip_lb7, payload, dvs->port, is_dvs_3c(id) ? cipher_.EncryptionOn : flip);
    return;
  }

  if (to_all_gateways || paths_.gateway_dvs.contains(id)) {
    paths_.gateway_clients.write_line_to_all(id + "|" + payload, tcp_write_limit_);
    return;
  }
  // Raw Ethernet frames are not sent yet, as on a machine without a usable
  // capture adapter: a controller reached only that way gets nothing, and
  // nothing is logged. Anyone can make the service answer an unknown id (the
  // cipher handshake), so a line here would be a line per outside datagram.
}

void Sender::send_udp_packet(std::string_view ip, std::string_view payload_hex, uint16_t port, bool flip) {
  namespace net = boost::asio;
  if (logs_.NetworkLogOn()) {
    logs_.tonetworklog("[" + network_log_time(clock_) + "] > [SUP][" + std::string(ip) + "][" +
                       std::string(payload_hex.substr(0, 2)) + "] " + network_log_payload(payload_hex));
  }
  const auto bytes = hex_to_bytes(packet_text(payload_hex, enciphered(flip), cipher_.machinekey));

  boost::system::error_code ec;
  const auto address = net::ip::make_address_v4(std::string(ip), ec);
  if (!ec && !udp_client_) {
    udp_client_.emplace(io_);
    udp_client_->open(net::ip::udp::v4(), ec);
  }
  if (!ec) udp_client_->send_to(net::buffer(bytes), net::ip::udp::endpoint(address, port), 0, ec);
  if (ec) udp_client_.reset();
}

void Sender::send_udp_broadcast(std::string_view ip, std::string_view framed_hex, uint16_t port) {
  namespace net = boost::asio;
  const auto bytes = hex_to_bytes(framed_hex);
  boost::system::error_code ec;
  const auto address = net::ip::make_address_v4(std::string(ip), ec);
  if (!ec && !udp_client_) {
    udp_client_.emplace(io_);
    udp_client_->open(net::ip::udp::v4(), ec);
  }
  if (!ec) udp_client_->set_option(net::socket_base::broadcast(true), ec);
  if (!ec) udp_client_->send_to(net::buffer(bytes), net::ip::udp::endpoint(address, port), 0, ec);
  // The other sends of the client never address a whole segment.
  if (!ec) udp_client_->set_option(net::socket_base::broadcast(false), ec);
  if (ec) udp_client_.reset();
}

}  // namespace orvalis
