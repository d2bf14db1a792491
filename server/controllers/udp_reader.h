#pragma once
// The UDP server on port 7714 that receives every datagram the controllers
// send over the local network. It runs on the service's main loop, so
// datagrams are handled one at a time and never beside the service's timers.
// Each one is checked, deciphered when it came enciphered, put through the
// cipher handshake that keeps the controllers' cipher in line with the
// setting, and handed on: every accepted packet to DvsPacketList (for the
// packet dispatcher), new-event packets to EventQueue as well.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/gsm_clients.h"
#include "controllers/intake.h"
#include "controllers/sender.h"
#include "core/logs.h"
#include "core/main_loop.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/string_list.h"

namespace orvalis {

inline constexpr uint16_t UDP_SERVER_PORT = 7714;

// What the reader works with; everything outlives the reader.
struct UdpReaderContext {
  using Time = std::chrono::system_clock::time_point;

  MainLoop& main_loop;
  Logs& logs;
  std::mutex& SendLock;
  Sender& sender;
  DeviceCache& cache;
  GsmClients& gsm_clients;
  StringList& EventQueue;
  StringList& DvsPacketList;
  // Read without a lock: loaded at start, never changed afterwards.
  const std::vector<ipt>& IpTable;
  // Time of the last packet queued here, for the status pages.
  std::atomic<Time>& UdpLastTime;
  CipherSetting cipher;
  std::string builtin_key_a;
  uint16_t controller_port = DVS_DEFAULT_PORT;  // port argument of the handshake replies
  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };
};

class UdpReader final : public ServiceServer {
 public:
  // Listens on bind_address:port once activated; port 0 takes a free one
  // (see local_port()).
  UdpReader(UdpReaderContext ctx, uint16_t port = UDP_SERVER_PORT,
            std::string bind_address = "0.0.0.0");
  ~UdpReader() override;
  UdpReader(const UdpReader&) = delete;
  UdpReader& operator=(const UdpReader&) = delete;

  // Opens and binds the socket on the main loop, which must be running;
  // throws with the reason when it cannot.
  void activate() override;
  void deactivate() noexcept override;
  bool active() const override { return active_.load(); }
  uint16_t local_port() const { return local_port_.load(); }

  // The work for one datagram; `peer` is the sender's dotted IPv4 address.
  // Runs on the main loop.
  void on_datagram(std::span<const uint8_t> bytes, const std::string& peer) noexcept;

 private:
  struct State;
  static void receive(const std::shared_ptr<State>& state, uint64_t generation);
  void handle(std::span<const uint8_t> bytes, const std::string& peer);
  void answer_cipher_key(std::string_view id, Handshake::Verdict verdict);

  UdpReaderContext ctx_;
  const uint16_t port_;
  const std::string bind_address_;
  std::shared_ptr<State> state_;
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> local_port_{0};
};

}  // namespace orvalis
