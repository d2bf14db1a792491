#include "controllers/dispatcher.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <optional>
#include <utility>

#include "controllers/link.h"
#include "controllers/pending_replies.h"
#include "controllers/protocol/commands.h"
#include "controllers/status_reports.h"
#include "core/service.h"

namespace orvalis {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- figures

UdpStatistics::UdpStatistics(Time start) {
  stats_.UdpQueueSizeMaxTime = start;
  stats_.UdpProcessTimeMaxAt = start;
}

void UdpStatistics::queue_left(int32_t left, Time now) {
  std::lock_guard lock(UdpStatsLock);
  if (left > stats_.UdpQueueSizeMax) {
    stats_.UdpQueueSizeMax = left;
    stats_.UdpQueueSizeMaxTime = now;
  }
}

void UdpStatistics::count_processed() {
  std::lock_guard lock(UdpStatsLock);
  ++stats_.UdpProcessed;
}

void UdpStatistics::handled(int64_t elapsed_ms, uint8_t code, Time now) {
  std::lock_guard lock(UdpStatsLock);
  if (elapsed_ms > stats_.UdpProcessTimeMax) {
    stats_.UdpProcessTimeMax = elapsed_ms;
    stats_.UdpProcessTimeMaxAt = now;
    stats_.UdpProcessTimeMaxCmd = code;
  }
  // The count includes the packets that were never timed, as the monitoring
  // pages have always shown it.
  const int64_t n = stats_.UdpProcessed;
  if (n > 0) stats_.UdpProcessTimeCma = (elapsed_ms + (n - 1) * stats_.UdpProcessTimeCma) / n;
}

UdpStats UdpStatistics::snapshot() const {
  std::lock_guard lock(UdpStatsLock);
  return stats_;
}

// ---------------------------------------------------------------- reply slots

void ComAnswerSlots::arm(std::string_view clIP, uint8_t cmnd, std::string mac, Time deadline) {
  std::lock_guard lock(ComAnswerLock);
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const getcmansw& s) { return s.clIP == clIP; });
  if (it == slots_.end()) {
    it = slots_.emplace(slots_.end());
    it->clIP = std::string(clIP);
  }
  it->cmnd = cmnd;
  it->answ.clear();
  it->mac = std::move(mac);
  it->time = deadline;
}

std::string ComAnswerSlots::answer(std::string_view clIP) const {
  std::lock_guard lock(ComAnswerLock);
  for (const getcmansw& s : slots_) {
    if (s.clIP == clIP) return s.answ;
  }
  return {};
}

bool ComAnswerSlots::fill(std::string_view mac, uint8_t cmnd, std::string_view packet, Time now) {
  std::lock_guard lock(ComAnswerLock);
  for (getcmansw& s : slots_) {
    if (s.cmnd == cmnd && s.answ.empty() && s.mac == mac && s.time > now) {
      s.answ = std::string(packet);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- dispatcher

namespace {

// A pushed event shorter than this holds no whole record.
constexpr size_t kEventMinChars = 58;
constexpr size_t kIndexPos6 = 51;  // first record's index behind a 6-byte key
constexpr size_t kIndexPos8 = 55;  // behind an 8-byte key
constexpr uint8_t kSubStoredDirectly = 0xDD;
// Bounds the rows a failed commit takes back and the wait of the first packet
// of a long burst.
constexpr size_t kBatchPackets = 100;

// `count` characters from 1-based `first`, as many as there are.
std::string_view clipped(std::string_view text, size_t first, size_t count) {
  if (first - 1 >= text.size()) return {};
  return text.substr(first - 1, count);
}

// UpdTPSection for the acknowledgement of each upload command.
std::optional<uint8_t> ack_checkpoint(uint8_t code) {
  switch (code) {
    case CMD_TRIGGER: return 9;
    case CMD_WRITE_SCHEDULE: return 10;
    case CMD_WRITE_ZONE: return 11;
    case CMD_WRITE_ZONE2: return 12;
    case CMD_WRITE_ALARM_LINKS: return 13;
    case CMD_WRITE_ALARM_LINKS2: return 14;
    case CMD_WRITE_HOST_USERS: return 15;
    case CMD_WRITE_KEYS: return 16;
    case CMD_WRITE_KEYS8: return 17;
    case CMD_DELETE_KEYS: return 18;
    case CMD_DELETE_KEYS8: return 19;
    default: return std::nullopt;
  }
}

// UpdTPSection along the delivery of one downloaded chunk.
struct ChunkCheckpoints {
  uint8_t matched, last, more, failed;
};
constexpr ChunkCheckpoints kReadEventsPoints{5, 6, 7, 8};
constexpr ChunkCheckpoints kReadEventsAltPoints{1, 2, 3, 4};

bool run(const PacketHandling& handling, const DispatchedPacket& p) { return handling ? handling(p) : true; }

}  // namespace

PacketDispatcher::PacketDispatcher(DispatcherContext ctx)
    : ctx_(std::move(ctx)),
      udptdb_(ctx_.connect, ctx_.release, ctx_.connect_retry, ctx_.steady),
      conn_{udptdb_},
      batch_(conn_, ctx_.cache) {}

PacketDispatcher::~PacketDispatcher() { disconnect(); }

void PacketDispatcher::connect() {
  if (!ctx_.connect) return;
  try {
    (void)udptdb_.get();
  } catch (...) {
    // Logged where it failed; the first handling that writes tries again.
  }
}

void PacketDispatcher::disconnect() {
  commit_batch();
  udptdb_.drop();
}

bool PacketDispatcher::take_one(std::stop_token stop, std::chrono::milliseconds limit) {
  auto entry = ctx_.DvsPacketList.wait_pop_front(std::move(stop), limit);
  if (!entry) return false;
  const size_t left = ctx_.DvsPacketList.size();
  if (left > 0) ctx_.stats.queue_left(static_cast<int32_t>(left), ctx_.clock.wall());
  dispatch(*entry);
  return true;
}

void PacketDispatcher::dispatch(std::string_view entry) noexcept {
  try {
    const size_t bar = entry.find('|');
    const std::string_view packet = bar == std::string_view::npos ? std::string_view() : entry.substr(0, bar);
    const std::string_view sender = bar == std::string_view::npos ? entry : entry.substr(bar + 1);
    const PacketView view(packet);
    // No code, no handling: an empty or broken entry ends here.
    const auto code = reply_command(view);
    if (!code) return;
    const std::string_view id = *code == CMD_VIRTUAL_PASS ? clipped(packet, 13, 12) : clipped(packet, 11, 12);

    if (ctx_.logs.NetworkLogOn()) {
      ctx_.logs.tonetworklog("[" + network_log_time(ctx_.clock) + "] < [" + std::string(sender) + "][" +
                             std::string(id) + "][" + std::string(packet.substr(6, 2)) + "] " +
                             std::string(packet));
    }
    ctx_.stats.count_processed();
    const auto started = ctx_.steady();

    const auto now = ctx_.clock.wall();
    const bool known = ctx_.cache.update(id, [&](TDvs& d) { d.lpack_lb3 = now; });

    ctx_.com_answer_slots.fill(id, *code, packet, started);

    // Pushed events share one transaction while more packets wait; anything
    // else sees the journal and last_evn_id as committed.
    const bool batched = reply_handling(*code).handling == ReplyHandling::Event;
    if (!batched) commit_batch();
    const DispatchedPacket p{packet, sender, id, *code, known, conn_};
    const bool handled = handle(p);
    if (batch_.packets() >= kBatchPackets || ctx_.DvsPacketList.empty()) commit_batch();
    if (!handled) return;

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.steady() - started);
    ctx_.stats.handled(elapsed.count(), *code, ctx_.clock.wall());
  } catch (...) {
    // The packet is lost; the next one must not be.
  }
}

bool PacketDispatcher::handle(const DispatchedPacket& p) {
  const CommandHandling h = reply_handling(p.code);
  if (h.known_only && !p.known) return false;
  const DispatchHooks& hooks = ctx_.hooks;
  switch (h.handling) {
    case ReplyHandling::Event: return new_event(p);
    case ReplyHandling::EventChunk: return event_chunk(p);
    case ReplyHandling::UploadAck: return upload_ack(p);
    case ReplyHandling::Status: return status(p);
    case ReplyHandling::VirtualPass: return run(hooks.virtual_pass, p);
    case ReplyHandling::Confirm: return run(hooks.confirm_request, p);
    case ReplyHandling::SettingsStep:
    case ReplyHandling::SetStatus:
    case ReplyHandling::WttConfirm:
    case ReplyHandling::ClearReentry:
    case ReplyHandling::Firmware:
    case ReplyHandling::Restart:
    case ReplyHandling::Version:
    case ReplyHandling::Identify:
    case ReplyHandling::Broadcast: return run(hooks.pending_reply, p);
    case ReplyHandling::None:
      // BE and DA of a known controller have nothing to do and are timed;
      // a code without any handling ends before the timing.
      return (p.code == CMD_FW_STATUS || p.code == CMD_STORED_REPLY) && p.known;
  }
  return false;
}

bool PacketDispatcher::new_event(const DispatchedPacket& p) {
  if (p.packet.size() < kEventMinChars) return false;
  const PacketView view(p.packet);
  const auto sub = reply_sub(view);
  const auto key_size = sub ? event_key_size(*sub) : std::nullopt;
  if (!key_size) return true;
  if (*sub == kSubStoredDirectly) {
    (void)batch_.store(p.packet, p.device_id);
    return true;
  }
  const auto first = view.number(*key_size == 8 ? kIndexPos8 : kIndexPos6, 8);
  if (!first) return false;
  const auto index = static_cast<int64_t>(*first);
  // Only the record that follows the stored ones is taken from a push; after
  // a gap the download fetches the missing records in order.
  const auto last = batch_.last_evn_id(p.device_id);
  if (!last || *last + 1 != index) return true;
  (void)batch_.store(p.packet, p.device_id);
  // The cache learns the controller's newest index only once last_evn_id has
  // caught up with it (or the batch has failed and left it behind): an
  // index above a last_evn_id that the open batch has not yet raised would
  // send the supervisor after events that are on their way in.
  reported_.insert_or_assign(std::string(p.device_id), index);
  if (batch_.packets() == 0) raise_reported();
  return true;
}

void PacketDispatcher::commit_batch() {
  (void)batch_.commit();
  raise_reported();
}

void PacketDispatcher::raise_reported() {
  for (const auto& [id, index] : reported_) {
    ctx_.cache.update(id, [index](TDvs& d) { d.last_evn_id_dvs = index; });
  }
  reported_.clear();
}

bool PacketDispatcher::event_chunk(const DispatchedPacket& p) {
  const ChunkCheckpoints& points = p.code == CMD_READ_EVENTS_ALT ? kReadEventsAltPoints : kReadEventsPoints;
  const std::string code = command_hex(p.code);
  const PacketView view(p.packet);
  const auto chunk = events_chunk_number(view);
  const auto sub = reply_sub(view);
  if (!chunk || !sub) return false;
  UpdateSlots& pool = ctx_.UpdateThreadPool;
  const auto slot = pool.chunk_waiter(p.device_id, code, *chunk, points.matched);
  if (!slot) return true;

  const StoreResult result = StoreEvents(conn_, ctx_.cache, p.packet, p.device_id);
  if (result != StoreResult::Stored) {
    // Above every chunk number, so the worker tells it from the next chunk.
    pool.set_chunk_flag(*slot, p.device_id, code, WAITFLAG_CHUNK_FAILED + static_cast<uint32_t>(result),
                        points.failed);
  } else if (chunk_is_last(*sub)) {
    pool.set_chunk_flag(*slot, p.device_id, code, WAITFLAG_CHUNKS_DONE, points.last);
  } else if (chunk_more_follow(*sub)) {
    pool.set_chunk_flag(*slot, p.device_id, code, static_cast<uint32_t>(*chunk) + 1, points.more);
  }
  return true;
}

bool PacketDispatcher::upload_ack(const DispatchedPacket& p) {
  const auto checkpoint = ack_checkpoint(p.code);
  if (!checkpoint) return true;
  const uint32_t flag = reply_accepted(PacketView(p.packet)) ? WAITFLAG_ACCEPTED : WAITFLAG_REFUSED;
  ctx_.UpdateThreadPool.acknowledge(p.device_id, command_hex(p.code), flag, *checkpoint);
  return true;
}

bool PacketDispatcher::status(const DispatchedPacket& p) {
  const auto sub = reply_sub(PacketView(p.packet));
  if (!sub) return false;
  if (*sub == STATUS_SUB_CLOCK_ANSWER) {
    StatusClockAnswer(ctx_.cache, p.device_id, ctx_.clock);
    return run(ctx_.hooks.pending_reply, p);
  }
  if (*sub != STATUS_SUB_REPORT) return true;
  if (ctx_.hooks.status_report_taken && ctx_.hooks.status_report_taken(p)) return true;
  StatusReportContext report{
      .conn = conn_,
      .cache = ctx_.cache,
      .logs = ctx_.logs,
      .send_forced_udp = ctx_.send_forced_udp,
      .clock = ctx_.clock,
  };
  const StatusReportResult result = ApplyStatusReport(report, p.packet, p.device_id);
  return result != StatusReportResult::Dropped && result != StatusReportResult::NotCached;
}

// ---------------------------------------------------------------- thread

namespace {

// The list wakes the thread for every new entry and for the stop; this only
// bounds a wait in which neither came.
constexpr std::chrono::milliseconds kIdleWake = 1000ms;

}  // namespace

TUDPMainThread::TUDPMainThread(DispatcherContext ctx)
    : ServiceThread("TUDPMainThread"), logs_(ctx.logs), dispatcher_(std::move(ctx)) {}

TUDPMainThread::~TUDPMainThread() {
  Terminate();
  WaitFor();
}

void TUDPMainThread::Execute(std::stop_token stop) {
  logs_.ThreadLog("[" + ClassName() + "][" + std::to_string(ThreadId()) + "]");
  dispatcher_.connect();
  while (!stop.stop_requested()) dispatcher_.take_one(stop, kIdleWake);
  dispatcher_.disconnect();
}

std::unique_ptr<TUDPMainThread> make_udp_main_thread(ZUDOZirove& service, ControllerLink& link,
                                                     DispatcherShared& shared, std::function<void()> device_find,
                                                     PassageConfirmations* passages) {
  DbConnections* db = service.db();
  auto send_to_dvs = [&link](std::string_view id, std::string_view payload, bool to_all_gateways,
                             bool force_udp) {
    std::lock_guard lock(link.SendLock());
    link.sender().send_to_dvs(id, payload, to_all_gateways, DVS_DEFAULT_PORT, false, force_udp);
  };
  auto replies = std::make_shared<PendingReplies>(PendingReplyDeps{
      .pending = shared.pending,
      .cache = link.cache(),
      .tasks = service.Tasks,
      .logs = service.logs(),
      .send_to_dvs =
          [send_to_dvs](std::string_view id, std::string_view payload, bool to_all_gateways) {
            send_to_dvs(id, payload, to_all_gateways, false);
          },
      // The link's UDP client serves the search probes too: on the wire
      // they are the same datagrams.
      .send_probe =
          [&link](std::string_view ip, uint16_t port, std::string_view payload) {
            std::lock_guard lock(link.SendLock());
            link.sender().send_udp_packet(ip, payload, port, false);
          },
      .device_find = std::move(device_find),
      .pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  });
  DispatchHooks hooks{
      .virtual_pass = passages == nullptr ? PacketHandling{}
                                          : [passages](const DispatchedPacket& p) {
                                              return passages->virtual_pass(p.packet, p.device_id);
                                            },
      .confirm_request = passages == nullptr ? PacketHandling{}
                                             : [passages](const DispatchedPacket& p) {
                                                 return passages->confirm_request(p.packet, p.device_id);
                                               },
      .pending_reply = [replies](const DispatchedPacket& p) {
        return replies->handle(p.packet, p.sender, p.known, p.conn);
      },
      .status_report_taken = [replies](const DispatchedPacket& p) {
        return replies->hold_status_report(p.packet, p.known);
      },
  };
  DispatcherContext ctx{
      .logs = service.logs(),
      .DvsPacketList = service.DvsPacketList,
      .cache = link.cache(),
      .UpdateThreadPool = shared.UpdateThreadPool,
      .stats = shared.stats,
      .com_answer_slots = shared.com_answer_slots,
      .connect = own_connect(db),
      .release = own_release(db),
      .send_forced_udp =
          [send_to_dvs](std::string_view id, std::string_view payload) {
            send_to_dvs(id, payload, false, true);
          },
      .hooks = std::move(hooks),
  };
  return std::make_unique<TUDPMainThread>(std::move(ctx));
}

}  // namespace orvalis
