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

#include "controllers/link.h"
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
  std::string log_file(const char* name) const { return read_file_bytes(dir.path() / name).value_or(""); }

  TempDir dir;
  Logs logs{dir.path(), false, false, [] { return kLinkNow; }};
  std::mutex SendLock;
  StringList DvsPacketList;
  StringList EventQueue;
  std::vector<ipt> IpTable;
  bool encryption = false;
  PacketKey key = kLinkKey;
  LocalClock clock{.wall = [] { return kLinkNow; }, .utc_offset = [](auto) { return std::chrono::seconds(0); }};
  MainLoop loop;
};

}  // namespace orvalis::testing
