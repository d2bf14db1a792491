#pragma once
// The TCP server of the GPRS controllers (DVS_GSM): each modem keeps one
// connection open to it. A connection is registered in GsmClients, first as
// "NEW" and, from its first accepted packet on, under its controller's id, so
// that the sender writes that controller's commands into it. Packets read
// from it are handed on as the UDP reader hands on its datagrams (without the
// address mapping and the last-packet time); the cipher handshake's answers
// go straight back into the connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "controllers/device_cache.h"
#include "controllers/gsm_clients.h"
#include "controllers/sender.h"
#include "controllers/tcp_server.h"
#include "core/string_list.h"

namespace orvalis {

inline constexpr uint16_t GPRS_SERVER_PORT = 7724;

// What the server works with; everything outlives the server.
struct GprsServerContext {
  DeviceCache& cache;
  GsmClients& gsm_clients;
  StringList& EventQueue;
  StringList& DvsPacketList;
  CipherSetting cipher;
  std::string builtin_key_a;
  // Longest a handshake answer may take to write.
  std::chrono::milliseconds write_limit{3000};
  // False while the service cannot serve a modem yet (start-up has not made
  // its shared state, or runs without its database): connections are closed
  // as they come.
  std::function<bool()> ready = [] { return true; };
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> steady = [] {
    return std::chrono::steady_clock::now();
  };
};

// Its stop closes every modem's connection, and their entries leave
// GsmClients.
class GprsServer final : public TcpServiceServer {
 public:
  GprsServer(GprsServerContext ctx, TcpServerOptions options);
  ~GprsServer() override;

 private:
  class Session;
  std::unique_ptr<TcpSession> make_session(const std::shared_ptr<TcpPeer>& peer);
  GprsServerContext ctx_;
};

}  // namespace orvalis
