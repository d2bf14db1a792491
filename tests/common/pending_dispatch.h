#pragma once
// The packet dispatcher of a test's own link with the real handling of the
// replies to pending operations, on a thread of its own: what a thread that
// sends a command and waits for the controller's reply needs around it. The
// replies reach it through the link's UDP reader, as in the service.

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "controllers/dispatcher.h"
#include "controllers/link.h"
#include "controllers/pending.h"
#include "controllers/pending_replies.h"
#include "core/fb.h"
#include "core/tasks.h"
#include "link_parts.h"

namespace orvalis::testing {

struct PendingDispatch {
  PendingDispatch(LinkParts& parts, ControllerLink& link)
      : replies{PendingReplyDeps{.pending = pending, .cache = link.cache(), .tasks = tasks, .logs = parts.logs,
                                 .send_to_dvs = {}, .send_probe = {}, .device_find = {},
                                 .pause = [](std::chrono::milliseconds) {}}},
        dispatcher{DispatcherContext{
            .logs = parts.logs,
            .DvsPacketList = parts.DvsPacketList,
            .cache = link.cache(),
            .UpdateThreadPool = slots,
            .stats = stats,
            .com_answer_slots = answers,
            .connect = []() -> std::unique_ptr<Attachment> { throw DbError(0, "no database for the dispatcher"); },
            .hooks = {.virtual_pass = {},
                      .confirm_request = {},
                      .pending_reply = [this](const DispatchedPacket& p) {
                        return replies.handle(p.packet, p.sender, p.known, p.conn);
                      },
                      .status_report_taken = {}},
        }} {}

  void start() {
    thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) dispatcher.take_one(stop, std::chrono::milliseconds(50));
    });
  }
  void stop() { thread = {}; }

  PendingOperations pending;
  TaskRegistry tasks;
  PendingReplies replies;
  UpdateSlots slots;
  UdpStatistics stats;
  ComAnswerSlots answers;
  PacketDispatcher dispatcher;
  std::jthread thread;  // last: it uses everything above
};

}  // namespace orvalis::testing
