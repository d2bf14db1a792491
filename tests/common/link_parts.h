#pragma once
// What a controller link needs of the service, for the tests that build a
// link of their own: logs in a temporary folder, the send lock, the lists,
// the cipher setting and a main loop, with a fixed wall clock.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/dispatcher.h"
#include "controllers/link.h"
#include "controllers/pending_replies.h"
#include "core/files.h"
#include "temp_dir.h"

namespace orvalis::testing {

inline const std::chrono::system_clock::time_point kLinkNow =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 14} + std::chrono::hours(13) + std::chrono::minutes(7) +
    std::chrono::seconds(9) + std::chrono::milliseconds(42);
inline const PacketKey kLinkKey = packet_key_from_hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
inline constexpr std::string_view kLinkBuiltinKeyA = "00112233445566778899AABBCCDDEEFF";

struct LinkParts {
  // A link on these parts; writes to modems and gateways give up after
  // `write_limit`.
  std::unique_ptr<ControllerLink> make_link(std::chrono::milliseconds write_limit,
                                            std::function<bool()> gprs_ready = [] { return true; }) {
    return std::make_unique<ControllerLink>(LinkDeps{
        .logs = logs,
        .SendLock = SendLock,
        .DvsPacketList = DvsPacketList,
        .EventQueue = EventQueue,
        .IpTable = IpTable,
        .main_loop = loop,
        .cipher = CipherSetting{encryption, key},
        .builtin_key_a = std::string(kLinkBuiltinKeyA),
        .tcp_write_limit = write_limit,
        .clock = clock,
        .gprs_ready = std::move(gprs_ready),
    });
  }
  // send_to_dvs of `link` under SendLock, as the service's dispatcher sends.
  std::function<void(std::string_view, std::string_view, bool)> send_to_dvs(ControllerLink& link) {
    return [this, &link](std::string_view id, std::string_view payload, bool to_all_gateways) {
      std::lock_guard lock(SendLock);
      link.sender().send_to_dvs(id, payload, to_all_gateways, DVS_DEFAULT_PORT, false, false);
    };
  }
  // A dispatcher of `link`'s cache on these parts and `shared`, whose replies
  // to pending operations and status reports go to `replies`.
  std::unique_ptr<PacketDispatcher> make_dispatcher(ControllerLink& link, DispatcherShared& shared,
                                                    ThreadConnection::Connect connect,
                                                    std::shared_ptr<PendingReplies> replies) {
    DispatcherContext ctx{
        .logs = logs,
        .DvsPacketList = DvsPacketList,
        .cache = link.cache(),
        .UpdateThreadPool = shared.UpdateThreadPool,
        .stats = shared.stats,
        .com_answer_slots = shared.com_answer_slots,
        .connect = std::move(connect),
    };
    ctx.hooks.pending_reply = [replies](const DispatchedPacket& p) {
      return replies->handle(p.packet, p.sender, p.known, p.conn);
    };
    ctx.hooks.status_report_taken = [replies](const DispatchedPacket& p) {
      return replies->hold_status_report(p.packet, p.known);
    };
    ctx.clock = clock;
    return std::make_unique<PacketDispatcher>(std::move(ctx));
  }

  std::string log_file(const char* name) const { return read_file_bytes(dir.path() / name).value_or(""); }

  TempDir dir;
  Logs logs{dir.path(), false, false, [] { return kLinkNow; }};
  std::mutex SendLock;
  StringList DvsPacketList;
  StringList EventQueue;
  std::vector<ipt> IpTable;
  std::atomic<bool> encryption{false};
  PacketKey key = kLinkKey;
  LocalClock clock{.wall = [] { return kLinkNow; }, .utc_offset = [](auto) { return std::chrono::seconds(0); }};
  MainLoop loop;
};

}  // namespace orvalis::testing
