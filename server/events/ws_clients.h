#pragma once
// The WebSocket event server's client table. One record per open connection;
// the events thread, the command API, the packet dispatcher and the pages
// read and write the records only through this class, under its one lock.
//
// A connection is held by shared pointer, so a record's connection stays a
// valid object for as long as anyone uses it, even while the peer goes away;
// the server's "do not tear down while walking" guarantee needs no lock of
// its own. Sends only queue the text on the connection (each connection
// writes through its own queue), so holding the table lock across a send
// never waits on the network. A message that goes to many connections is
// built once and shared by all of their queues.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/seams.h"

namespace orvalis {

inline constexpr uint16_t kWsCloseNormal = 1000;
inline constexpr std::string_view kWsCloseReason = "closing connection";

// The bytes of one message, shared by every connection that sends it.
using WsText = std::shared_ptr<const std::string>;
inline WsText make_ws_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// One accepted connection of the event server.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The running number the server gave the connection.
  virtual int32_t index() const = 0;
  virtual std::string peer_address() const = 0;
  // Queue one whole text (or binary) message. False when the connection is
  // closed or closing; a connection whose queue outgrows its bound, or whose
  // write stalls past its time-out, closes itself. The queue keeps `text`
  // itself, so one message queued on many connections is one copy.
  virtual bool send_text(WsText text) = 0;
  bool send_text(std::string text) { return send_text(make_ws_text(std::move(text))); }
  virtual bool send_binary(std::string bytes) = 0;
  // Starts the closing handshake, which the server bounds; never throws.
  virtual void close(uint16_t code, std::string_view reason) noexcept = 0;
  // Sends the close frame and lets the connection go without waiting for
  // the peer's answer; never throws. For peers that are not expected to
  // answer.
  virtual void abort(uint16_t code, std::string_view reason) noexcept = 0;
  // False once the connection closes or has closed.
  virtual bool open() const = 0;
};

// Times of the client table: the wall clock for what is shown, the steady
// clock for every elapsed-time decision. Tests replace both.
struct WsClock {
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

struct wsclient {
  std::shared_ptr<WsConnection> Data;
  int32_t Index = 0;
  std::string Ip;
  std::chrono::system_clock::time_point ConTime;  // shown
  std::chrono::steady_clock::time_point ConTick;  // the same moment, for elapsed times
  std::string login;                               // empty: not logged in
  uint16_t sendeventsdelay = 0;
  bool confirm = false;
  std::string indvs;
  std::string outdvs;
  std::string inevn;
  std::string outevn;
  uint8_t hb = 60;
  bool unicodeescape = false;
  uint8_t accesstype = 0;
  // The controller list of an operator limited to one (FB_UZP u_dlist), read
  // on its first use in the session; empty: every controller.
  std::optional<std::string> dlist;
  std::chrono::steady_clock::time_point lastpacket;
};

// The access types whose operators read and act on the controllers of their
// own list only.
inline bool limited_access(uint8_t accesstype) { return accesstype == 2 || accesstype == 4; }
// The access type that may read the database password.
inline constexpr uint8_t kFullAccess = 1;

// Whether the controller list `dlist` lets its operator use controller `id`:
// an empty list lets every one, otherwise the id must occur in it.
inline bool dlist_allows(std::string_view dlist, std::string_view id) {
  return dlist.empty() || (!id.empty() && dlist.find(id) != std::string_view::npos);
}

class WsClients final : public WsClientRegistry {
 public:
  explicit WsClients(WsClock clock = {}) : clock_(std::move(clock)) {}

  const WsClock& clock() const { return clock_; }

  // Connect handler: appends a record with the defaults of a new session.
  void add(std::shared_ptr<WsConnection> connection);
  // Disconnect handler: the last record takes the place of the removed one.
  void remove(int32_t index);

  // Runs `f(wsclient&)` on the first record of `index` under the lock;
  // false when there is none. `f` must not block.
  template <class F>
  bool with_client(int32_t index, F&& f) {
    std::lock_guard lock(mutex_);
    for (auto& c : clients_) {
      if (c.Index == index) {
        f(c);
        return true;
      }
    }
    return false;
  }
  // Visits every record, first to last (or last to first), under the lock.
  // `f` returns false to end the walk.
  template <class F>
  void for_each(F&& f) {
    std::lock_guard lock(mutex_);
    for (auto& c : clients_) {
      if (!f(c)) break;
    }
  }
  template <class F>
  void for_each_reverse(F&& f) {
    std::lock_guard lock(mutex_);
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      if (!f(*it)) break;
    }
  }

  // Sends a text message to the connection of `index` and sets its
  // lastpacket; nothing when the record has gone. Failures are swallowed.
  void wssendtext(int32_t index, std::string text);
  // The same with a binary message; lastpacket stays.
  void wssendstream(int32_t index, std::string bytes);
  // Closes the connection of `index` with 1000 "closing connection".
  void close_client(int32_t index);
  // End of the events thread: closes every connection and empties the table.
  void close_all_and_clear();

  size_t size() const;
  void set_running(bool running);

  // WsClientRegistry
  bool WsServerRunning() const override;
  std::vector<WsClientInfo> clients() const override;
  void send_to_confirming(std::string_view message) override;

 private:
  WsClock clock_;
  mutable std::mutex mutex_;  // WsClientsLock
  std::vector<wsclient> clients_;
  bool running_ = false;  // WsServerRunning, under mutex_
};

}  // namespace orvalis
