#pragma once
// Passage confirmations and virtual passes: the two exchanges in which someone
// outside a controller takes part in a passage.
//
// Confirmation: a controller set to ask before it lets a key through sends a
// CF request. The request gets a new confirmation id (128 bits from the
// system's cryptographic source, 32 lower-case hex digits), is kept in
// ConfirmHashes (one open request per controller), is announced to the
// confirmation host by one UDP datagram and to every logged-in WebSocket
// client that takes confirmations. An operator's decision names the
// controller and the id; it is sent to the controller only when that id is
// the controller's open request, and sending it spends the request. The id is
// the only thing that authorises a decision (the decision commands need no
// login of their own), so a spent request is removed rather than marked, and
// a text that is not a well-formed id matches nothing: there is no id that
// every spent request shares.
//
// Virtual pass: a WebSocket client presents a key to a controller without a
// card. The controller answers with a challenge; the server answers it with
// one RC6 block under the key it shares with the controllers, and the
// controller's verdict ends the use.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/link.h"
#include "controllers/protocol/packet.h"
#include "core/seams.h"

namespace orvalis {

class ZUDOZirove;
struct DispatcherShared;

inline constexpr uint16_t CONFIRM_NOTICE_PORT = 7769;
// How long a virtual pass waits for the controller's verdict.
inline constexpr std::chrono::milliseconds VIRTUAL_PASS_WAIT{2000};

// ---------------------------------------------------------------- registries

// One open confirmation request of a controller.
struct TConfHash {
  std::string hash;                   // the confirmation id
  std::chrono::local_seconds time{};  // the passage time as the controller stamped it
  uint16_t wait = 0;

  bool operator==(const TConfHash&) const = default;
};

// ConfirmHashes under ConfirmHashesLock, by device id.
class ConfirmHashes {
 public:
  // The controller's open request; a new one replaces the old one.
  void open(std::string device_id, TConfHash request);
  // True, once, when `cid` is the id of the controller's open request: the
  // request is then spent (gone). False for any other id, an id that is not
  // 32 lower-case hex digits, and a controller with no open request.
  bool spend(std::string_view device_id, std::string_view cid);
  // The controller left the cache: its request goes with it.
  void forget(std::string_view device_id);
  std::optional<TConfHash> find(std::string_view device_id) const;
  size_t size() const;
  void clear();

 private:
  mutable std::mutex ConfirmHashesLock;
  std::map<std::string, TConfHash, std::less<>> hashes_;
};

// One pending virtual pass of a controller.
struct TVkey {
  std::string key;     // the key number as the client wrote it: decimal, or hex after "$"
  uint8_t orient = 0;  // direction 1 or 2
  std::string result;  // empty while pending, then "ok" or "error"
};

// VirtualKeys under VirtualKeysLock, by device id: at most one pending use
// per controller.
class VirtualKeys {
 public:
  // False, and nothing changes, when the controller has one pending.
  bool add(std::string device_id, TVkey vkey);
  void remove(std::string_view device_id);
  std::optional<TVkey> find(std::string_view device_id) const;
  // The controller's verdict; false when no use is pending there.
  bool set_result(std::string_view device_id, std::string result);
  // The entry's result once it is not empty, or "" when `deadline` passed
  // first or the entry went.
  std::string wait_result(std::string_view device_id, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex VirtualKeysLock;
  mutable std::condition_variable changed_;
  std::map<std::string, TVkey, std::less<>> keys_;
};

// ---------------------------------------------------------------- codec

// The fields of a CF request. The 8-byte key layout applies to sub 08, the
// 6-byte one to every other sub.
struct ConfirmRequest {
  std::chrono::local_seconds time{};  // YY MM DD hh mm ss at 27-38
  uint8_t oldwait = 0;                // 23-24
  uint8_t reader = 0;                 // the byte at 25-26 halved, rounded down
  uint64_t key = 0;                   // 39-50 or 39-54
  uint8_t direction = 0;              // 51-52 or 55-56
  uint16_t wait = 0;                  // 53-56 or 57-60
};

// Nothing when the packet is too short for its layout, a field is not hex,
// or the date or time cannot be.
std::optional<ConfirmRequest> parse_confirm_request(std::string_view packet);

// The datagram to the confirmation host: "confirm" + `number` as 4
// upper-case hex digits + device id + the whole packet + "|" + id.
std::string confirm_notice(uint16_t number, std::string_view device_id, std::string_view packet,
                           std::string_view cid);

// The WebSocket message, one line: {"type":"confirm", "version":1, "time":...,
// "dvs":...,"reader":...,"oldwait":...,"wait":...,"key":...,"direction":...,
// "cid":...}; every value but version a string of decimal digits or the
// device id and the id, which are hex and need no escaping.
std::string confirm_ws_message(const ConfirmRequest& request, std::string_view device_id, std::string_view cid);

// 32 lower-case hex digits: the form of every id this module makes.
bool is_confirmation_id(std::string_view text);

// The decision as a byte: a number from 0 to 255 (as str_to_int64_def reads
// it); anything else, the empty text included, is 2.
uint8_t decision_byte(std::string_view decision);

// The 16-byte block that answers a virtual pass's challenge: the 8-byte
// challenge (16 hex digits) followed by the key number, least significant
// byte first, enciphered with RC6 under `key_b`. A key that is not a number
// counts as 0. 32 upper-case hex digits.
std::string virtual_pass_block(std::string_view challenge_hex, std::string_view key, const PacketKey& key_b);

// ---------------------------------------------------------------- handlings

struct PassageDeps {
  ConfirmHashes& hashes;
  VirtualKeys& virtual_keys;
  // send_to_dvs under SendLock.
  ControllerSend send;
  // The WebSocket clients; none: no message goes out.
  WsClientRegistry* ws = nullptr;
  // The confirmation host (ConfirmHost under SharedStateLock). Empty
  // function or empty text: no notice.
  std::function<std::string()> confirm_host = {};
  // Sends one datagram; throws when it cannot. Empty: no notice.
  std::function<void(const std::string& host, uint16_t port, std::string_view text)> send_notice = {};
  uint16_t notice_port = CONFIRM_NOTICE_PORT;
  PacketKey builtin_key_b{};
  // The stamp a decision from the JSON API carries.
  LocalClock clock = {};
  // The 4-digit number of a notice: 0 to 65533, at random.
  std::function<uint16_t()> notice_number = {};
};

class PassageConfirmations {
 public:
  explicit PassageConfirmations(PassageDeps deps);

  // The dispatcher's CF handling of a cached controller. False when the
  // packet cannot be read (dropped). A failing notice throws, before any
  // WebSocket client is told.
  bool confirm_request(std::string_view packet, std::string_view device_id);
  // The dispatcher's 08 handling: phase 01 answers the challenge, 02 is the
  // verdict "ok", any other "error". Nothing for a controller without a
  // pending use.
  bool virtual_pass(std::string_view packet, std::string_view device_id);

  // An operator's decision (JSON and WebSocket command "confirm"): true when
  // `cid` was the controller's open request, which is spent and whose
  // decision went out ("CF" / "CF0001" + the decision byte, + a stamp when
  // `stamped`). False, and nothing sent, otherwise.
  bool decide(std::string_view device_id, std::string_view decision, std::string_view cid, bool stamped);

  enum class KeyUse { Passed, Refused, NoVerdict, Pending };
  // A virtual pass: records the use, sends the start to the controller and
  // waits up to `limit` for the verdict; the use is gone afterwards.
  // Pending: another use was pending at that controller, nothing was sent.
  KeyUse use_key(std::string_view device_id, std::string key, uint8_t orient,
                 std::chrono::milliseconds limit = VIRTUAL_PASS_WAIT);

  // Sends `payload` to the controller the way the exchanges above do; the
  // outcome is not checked.
  void send(std::string_view device_id, std::string_view payload) const {
    if (deps_.send) deps_.send(device_id, payload);
  }

 private:
  PassageDeps deps_;
};

// The dispatcher's own UDP client for the notices: one datagram of text to
// an IPv4 address. Throws boost::system::system_error when the address is
// not one or the send fails.
class ConfirmNoticeClient {
 public:
  ConfirmNoticeClient();
  ~ConfirmNoticeClient();
  ConfirmNoticeClient(const ConfirmNoticeClient&) = delete;
  ConfirmNoticeClient& operator=(const ConfirmNoticeClient&) = delete;

  void send(const std::string& host, uint16_t port, std::string_view text);

 private:
  struct Socket;
  std::mutex mutex_;
  std::unique_ptr<Socket> socket_;
};

// The handlings of the running service: the link's sender, ConfirmHost, the
// service's WebSocket clients, a UDP client of its own for the notices and
// the service's virtual-pass key; the registries of `shared`.
std::unique_ptr<PassageConfirmations> make_passage_confirmations(ZUDOZirove& service, ControllerLink& link,
                                                                 DispatcherShared& shared);

}  // namespace orvalis
