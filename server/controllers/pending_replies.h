#pragma once
// What the packet dispatcher does with a controller's reply to an operation
// that waits for it: settings-write steps, the re-entry list, firmware
// version, broadcast collections, the device search and the addgprs mailbox,
// set-status and FB_WTT confirmations, firmware acknowledgements.
//
// Runs in the dispatcher's thread only, one packet at a time. It takes the
// records' own locks, the task registry's and the device cache's one after
// the other, never nested; sends and database work happen with none held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "controllers/device_cache.h"
#include "controllers/event_journal.h"
#include "controllers/pending.h"
#include "controllers/protocol/packet.h"
#include "core/logs.h"
#include "core/tasks.h"

namespace orvalis {

struct PendingReplyDeps {
  PendingOperations& pending;
  DeviceCache& cache;
  TaskRegistry& tasks;
  Logs& logs;
  // send_to_dvs to the controller on port 7715, no cipher flip, no forced
  // UDP, taking SendLock around it; `to_all_gateways` for a search through
  // the gateways.
  std::function<void(std::string_view id, std::string_view payload, bool to_all_gateways)> send_to_dvs;
  // The dispatcher's own UDP client: the payload framed, enciphered when
  // the service enciphers, to ip:port, with its network.log line; a failed
  // send renews the client.
  std::function<void(std::string_view ip, uint16_t port, std::string_view payload)> send_probe;
  // device_find run on the main loop; returns once it has run. What it
  // throws ends the packet's handling.
  std::function<void()> device_find;
  // The pause before a search command goes out through send_to_dvs. Empty:
  // the thread sleeps.
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<SteadyTime()> now = std::chrono::steady_clock::now;
  // Stamps the stoptime of the tasks completed here.
  std::function<std::chrono::system_clock::time_point()> wall = std::chrono::system_clock::now;
  // The clock and stamp of the search's "0E00".
  LocalClock clock = {};
};

class PendingReplies {
 public:
  static constexpr std::chrono::milliseconds kSearchSendPause{100};

  explicit PendingReplies(PendingReplyDeps deps);

  // Handles a reply of code 0B 2B 4B 7B 8B, 0E with sub 00, 1B, 3B 5B AB,
  // 45, A5 AD BF BE DA DC, BB, DF or FD; any other packet is left alone.
  // `packet` is the deciphered upper-case hex text, `sender_ip` where it came
  // from, `known` whether the controller is in the device cache (codes other
  // than 0E DC DF FD act only for a known one), `conn` the dispatcher's own
  // connection (the one its event journal uses), which the FB_WTT
  // confirmations open when it is closed and close after a failure. False
  // when the handling stopped at an early check: a controller not in the
  // cache, a packet too short for its fields, or a clock answer from a
  // controller that is not being searched.
  bool handle(std::string_view packet, std::string_view sender_ip, bool known, JournalDb& conn);

  // A status report (0E, sub 01), before it is applied: true when it must
  // not be, because the search is identifying this controller, or because
  // the controller is not in the cache (the report then only feeds the
  // addgprs mailbox), or because it is too short to name its sender.
  bool hold_status_report(std::string_view packet, bool known);

 private:
  bool settings_step(const PacketView& p, std::string_view id, uint8_t code);
  bool reentry_cleared(const PacketView& p, std::string_view id);
  bool firmware_version(const PacketView& p, std::string_view id);
  bool broadcast_reply(const PacketView& p, std::string_view id);
  bool clock_answer(const PacketView& p, std::string_view id, std::string_view sender_ip);
  bool identify_reply(std::string_view id);
  bool set_status_confirmed(const PacketView& p, std::string_view id);
  bool wtt_confirmed(const PacketView& p, std::string_view id, uint8_t code, JournalDb& conn);
  bool firmware_reply(const PacketView& p, std::string_view id, uint8_t code);

  void send_search_command(const rsearchdvs& search, std::string_view id, std::string_view payload);
  std::string status_probe() const;
  void finish_task(const std::string& id, std::string_view result);

  PendingReplyDeps deps_;
};

}  // namespace orvalis
