#pragma once
// The TCP connections of GPRS controllers (DVS_GSM, third id byte 3D): each
// modem keeps one connection open to the server, and commands for its
// controller are written into it. Also the connection object that the link's
// TCP servers hand to their registries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/seams.h"

namespace orvalis {

// One accepted TCP connection as seen by the threads that write into it. The
// server's own thread reads through fd(); any thread may write or close.
class TcpPeer {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Takes ownership of a connected stream socket, accepted at `accepted_at`.
  TcpPeer(int fd, std::string address, Time accepted_at = std::chrono::system_clock::now());
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  int fd() const { return fd_.get(); }
  // Peer address, dotted IPv4.
  const std::string& address() const { return address_; }
  Time accepted_at() const { return accepted_at_; }

  // The connection's tag in GsmClients; 0 before it has one.
  uint32_t tag() const { return tag_.load(); }
  void set_tag(uint32_t tag) { tag_.store(tag); }

  // Writes all of `bytes`. False when the write fails, the connection is
  // closed, or the peer has not taken the bytes within `limit`: a modem or
  // gateway that stops reading must not hold its caller (who has SendLock)
  // for longer than that. Writes from several threads go one after another.
  bool write(std::string_view bytes, std::chrono::milliseconds limit);

  // Shuts the connection down both ways: a read blocked on it returns and
  // later writes fail. The descriptor itself stays until the object goes, so
  // a thread still using fd() never meets a reused number.
  void close() noexcept;
  bool connected() const { return !closed_.load(); }

 private:
  FileDescriptor fd_;
  const std::string address_;
  const Time accepted_at_;
  std::atomic<uint32_t> tag_{0};
  std::atomic<bool> closed_{false};
  std::mutex write_lock_;
};

// One registered GPRS connection.
struct TGSMclient {
  using Time = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  std::string clIP;              // peer address
  std::shared_ptr<TcpPeer> Con;  // commands are written here
  SteadyTime lasttime;           // registration, renewed by every accepted packet
  Time contime;                  // when the connection was accepted (shown)
};

// The key of the one connection not yet identified by a packet.
inline constexpr std::string_view GSM_NEW_KEY = "NEW";

// Advances the connection-tag counter: 1 .. 0x7FFFFFFE, then 1 again; never 0
// (no tag) and never 0x7FFFFFFF.
uint32_t next_conn_tag(uint32_t& counter);

// Key ("NEW" or the 12-hex device id) -> TGSMclient, under GsmClientsLock.
// The lock is a leaf below SendLock; connections are written and waited for
// outside it, so a stalled modem holds up only the one write to it.
class GsmClients final : public GprsRegistry {
 public:
  using Time = TGSMclient::Time;
  using SteadyTime = TGSMclient::SteadyTime;

  // A modem connected: registers it under "NEW" with a fresh tag. False,
  // with nothing registered and no tag given, while "NEW" is taken: the
  // caller closes the connection.
  bool register_new(const std::shared_ptr<TcpPeer>& con, SteadyTime now);

  // An accepted packet from `con` names controller `id`: an entry under the
  // id is pointed at `con` (when it carries another tag) and renewed, and a
  // "NEW" entry of this connection goes, so that it does not keep other
  // modems out; otherwise the "NEW" entry of this connection is moved under
  // the id. A connection that has lost its entry (a silent spell, a failed
  // write) is registered under the id anew. A connection without a tag
  // (refused) registers nothing.
  void identify(std::string_view id, const std::shared_ptr<TcpPeer>& con, SteadyTime now);

  // Entries whose last accepted packet is `limit` or more before `now` go,
  // and their connections are closed: a modem only learns that it is no
  // longer heard by losing its connection, and then connects anew.
  size_t expire_silent(SteadyTime now, std::chrono::seconds limit) override;

  // The connection with this tag closed: the first entry carrying it goes.
  void disconnect(uint32_t tag);

  // The controller now talks UDP: closes its connection and removes its
  // entry. False when it had none.
  bool drop(std::string_view id);

  enum class WriteResult { NotRegistered, Written, Failed };
  // Writes `bytes` into the id's connection. A write that fails or runs out
  // of `limit` closes the connection and removes the entry (unless it was
  // re-pointed at another connection meanwhile): the next command goes by UDP.
  WriteResult write(std::string_view id, std::string_view bytes, std::chrono::milliseconds limit);

  bool contains(std::string_view key) const;
  std::vector<std::pair<std::string, TGSMclient>> snapshot() const;  // in key order

 private:
  mutable std::mutex GsmClientsLock;
  std::map<std::string, TGSMclient, std::less<>> clients_;
  uint32_t ConnTagCounter = 0;
};

}  // namespace orvalis
