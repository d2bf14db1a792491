/*
 * Matches controller replies against the pending operations and turns a match into a task result,
 * a cache change, a database update or the next command. handle reads the command code and the
 * device id and passes the packet to the step that reply_handling selects; status reports go
 * through hold_status_report, which tells whether a report must be kept from being applied. A
 * device search spans several replies: a clock answer leads to an identification request, the
 * reply to that leads to a status probe, and the next clock answer reports the controller found.
 * The pending records hand out copies, so sends and task updates run with their mutexes free.
 */
#include "controllers/pending_replies.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "controllers/protocol/commands.h"

namespace orvalis {
namespace {

// A missing status compares unequal to STATUS_ACCEPTED, so it counts as not accepted.
bool accepted(std::optional<std::string_view> status) { return status == STATUS_ACCEPTED; }

std::string decimal(uint64_t v) { return std::to_string(v); }

// The version text of a BB reply; nothing when the packet is too short for
// the fields its form has.
std::optional<std::string> version_text(const PacketView& p, std::string_view id) {
  // d(n): one hex digit as a number; dd(n): the byte at n, n+1.
  const auto major = p.number(VERSION_BYTES_POS, 1);
  // Each position is a single hex digit printed in decimal, so the digits 1 and A give "1.10".
  const auto minor = p.number(VERSION_BYTES_POS + 1, 1);
  const auto length = reply_length_low(p);
  if (!major || !minor || !length) return std::nullopt;
  std::string text = decimal(*major) + "." + decimal(*minor);
  // For these ids the text ends here, so a packet without the later fields is still good enough.
  if (is_dvs_3c(id)) return text;

  // The length selects the layout: 0x10 adds a build number, 0x35 and 0x42 add build, eth and
  // possibly spi. Any other length gives major and minor alone.
  if (*length == 0x10) {
    const auto build = p.byte_at(25);
    if (!build) return std::nullopt;
    return text + "." + decimal(*build);
  }
  if (*length == 0x35 || *length == 0x42) {
    const auto build = p.byte_at(25);
    const auto eth = p.byte_at(27);
    const auto spi = p.chars(35, 8);
    if (!build || !eth || !spi) return std::nullopt;
    text += "." + decimal(*build) + " eth." + decimal(*eth);
    if (*spi != "FFFFFFFF") {
      // The minor byte comes before the major one: "0201" at position 35 gives minor 2 and major
      // 1, so " spi.1.2" is added.
      const auto spi_major = p.byte_at(37);
      const auto spi_minor = p.byte_at(35);
      if (!spi_major || !spi_minor) return std::nullopt;
      text += " spi." + decimal(*spi_major) + "." + decimal(*spi_minor);
    }
  }
  return text;
}

// FB_WTT rows that a confirmation marks done, by reply code.
const char* wtt_update_sql(uint8_t code) {
  // A code without a statement gives nullptr, which makes wtt_confirmed return false. The device
  // id is bound as :dev and never becomes part of the SQL text.
  switch (code) {
    case CMD_SET_MODE:
      return "UPDATE fb_wtt SET st=1 WHERE comm=59 and dev=:dev";
    case CMD_SET_NETPARAM:
      return "UPDATE fb_wtt SET st=1 WHERE comm=91 and dev=:dev";
    case CMD_SET_GSMPARAM:
      return "UPDATE fb_wtt SET st=1 WHERE comm=171 and dev=:dev";
    default:
      return nullptr;
  }
}

}  // namespace

PendingReplies::PendingReplies(PendingReplyDeps deps) : deps_(std::move(deps)) {
  // Calling an empty std::function throws, so a real sleep fills the gap. It blocks the thread
  // that handles the reply; a supplied pause is kept.
  if (!deps_.pause) deps_.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

bool PendingReplies::handle(std::string_view packet, std::string_view sender_ip, bool known,
                            JournalDb& conn) {
  const PacketView p(packet);
  const auto code = reply_command(p);
  const auto id = reply_device_id(p);
  // Nothing pending has been touched yet when an unreadable packet leaves here.
  if (!code || !id) return false;
  const CommandHandling how = reply_handling(*code);
  // Tested before the switch, so an unknown controller can't change pending state with a reply
  // kind reserved for known ones.
  if (how.known_only && !known) return false;

  switch (how.handling) {
    case ReplyHandling::SettingsStep:
      return settings_step(p, *id, *code);
    case ReplyHandling::Status:
      // Only the answer to a clock setting; status reports come through
      // hold_status_report.
      if (reply_sub(p) != 0x00) return true;
      // False from here can also mean a readable answer of a controller that is not the searched
      // one.
      return clock_answer(p, *id, sender_ip);
    case ReplyHandling::SetStatus:
      return set_status_confirmed(p, *id);
    case ReplyHandling::WttConfirm:
      return wtt_confirmed(p, *id, *code, conn);
    case ReplyHandling::ClearReentry:
      return reentry_cleared(p, *id);
    case ReplyHandling::Firmware:
    case ReplyHandling::Restart:
      return firmware_reply(p, *id, *code);
    case ReplyHandling::Version:
      return firmware_version(p, *id);
    case ReplyHandling::Identify:
      return identify_reply(*id);
    case ReplyHandling::Broadcast:
      return broadcast_reply(p, *id);
    default:
      return true;
  }
}

void PendingReplies::finish_task(const std::string& id, std::string_view result) {
  // The time is read before the update, so the callback only assigns. It does not look at
  // `complete`, so an earlier result is overwritten.
  const auto stopped = deps_.wall();
  deps_.tasks.update(id, [&](TTask& t) {
    t.result = result;
    t.complete = true;
    t.stoptime = stopped;
  });
}

// ---------------------------------------------------------------- settings write

bool PendingReplies::settings_step(const PacketView& p, std::string_view id, uint8_t code) {
  const auto status = reply_status(p);
  if (!status) return false;
  const auto now = deps_.now();

  if (accepted(status)) {
    if (auto step = deps_.pending.set_dvs.confirm(id, now)) {
      // A write without a task still runs through its steps; only the task's bookkeeping is
      // skipped.
      if (!step->guid.empty()) {
        const std::string code_hex = command_hex(code);
        const auto stopped = deps_.wall();
        // The task's params list the codes of the steps not yet confirmed.
        deps_.tasks.update(step->guid, [&](TTask& t) {
          // Codes come off the front in order: with params "A1B2", code A1 leaves "B2", and B2
          // then empties the list and completes the task. A repeated or out-of-order code doesn't
          // match the front and leaves the task as it is.
          if (t.complete || !t.params.starts_with(code_hex)) return;
          t.params.erase(0, code_hex.size());
          if (t.params.empty()) {
            t.result = "done";
            t.complete = true;
            t.stoptime = stopped;
          }
        });
      }
      // Sent after the task update, so the task already shows this step as confirmed when the next
      // reply arrives.
      if (!step->next_step.empty() && deps_.send_to_dvs) deps_.send_to_dvs(id, step->next_step, false);
    }
    if (code == CMD_SETTINGS) {
      // The cached address changes only after the controller has accepted the settings command
      // itself, not on the other steps of the write.
      if (auto ip = deps_.pending.set_dvs.take_new_ip(id)) {
        deps_.cache.update(id, [&](TDvs& d) { d.ip_lb7 = std::move(*ip); });
      }
    }
    return true;
  }

  if (auto guid = deps_.pending.set_dvs.refuse(id, now)) {
    // A task already done keeps what its client may have read.
    const auto stopped = deps_.wall();
    deps_.tasks.update(*guid, [&](TTask& t) {
      if (t.complete) return;
      t.result = "error";
      t.complete = true;
      t.stoptime = stopped;
    });
  }
  return true;
}

// ---------------------------------------------------------------- re-entry list

bool PendingReplies::reentry_cleared(const PacketView& p, std::string_view id) {
  const auto status = reply_status(p);
  if (!status) return false;
  // A refusal leaves the entry in the list, where a later confirmation inside the time window can
  // still complete it.
  if (!accepted(status)) return true;
  if (auto guid = deps_.pending.clear_reenter.take_confirmed(id, deps_.now())) finish_task(*guid, "done");
  return true;
}

// ---------------------------------------------------------------- firmware version

bool PendingReplies::firmware_version(const PacketView& p, std::string_view id) {
  auto text = version_text(p, id);
  // Leaving before take() keeps the query pending, so a later, complete reply can still answer it.
  if (!text) return false;
  // The cache goes first because its callback adds the modification to the text that the task gets
  // afterwards: "1.2.3" with modif 4 becomes "1.2.3 mod.4" in both places.
  deps_.cache.update(id, [&](TDvs& d) {
    *text += " mod." + decimal(d.modif);
    d.fwv = *text;
  });
  if (auto guid = deps_.pending.get_dvs_fw.take(id)) deps_.tasks.complete(*guid, "ok", *text);
  return true;
}

// ---------------------------------------------------------------- broadcast collections

bool PendingReplies::broadcast_reply(const PacketView& p, std::string_view id) {
  const auto sub = reply_sub(p);
  if (!sub) return false;
  // Sub-code 2 belongs to a change; every other value is treated as an answer to a find.
  const bool change = *sub == 0x02;
  const std::string task = deps_.pending.broadcasts.current(change ? BroadcastKind::Change : BroadcastKind::Find);
  if (task.empty()) return true;
  deps_.tasks.update(task, [&](TTask& t) {
    // The collection may end between reading its task id and this update; a completed task keeps
    // its result.
    if (t.complete) return;
    // A search lists each controller once; a change lists every answer.
    if (!change && t.result.find(id) != std::string::npos) return;
    // Packets P1 and P2 give "P1|P2|", so each packet ends with a bar, including the last.
    t.result.append(p.text());
    t.result += '|';
  });
  return true;
}

// ---------------------------------------------------------------- device search

std::string PendingReplies::status_probe() const {
  return status_payload(time_hex(0, deps_.clock), packet_stamp(deps_.clock));
}

void PendingReplies::send_search_command(const rsearchdvs& search, std::string_view id,
                                         std::string_view payload) {
  // The gateway route wins even when an address is set. Commands sent by id wait for
  // kSearchSendPause first, while a direct probe goes out at once. A callback that isn't set means
  // the command is dropped without an error.
  if (search.search_remote) {
    deps_.pause(kSearchSendPause);
    if (deps_.send_to_dvs) deps_.send_to_dvs(id, payload, true);
  } else if (!search.search_deviceip.empty()) {
    if (deps_.send_probe) deps_.send_probe(search.search_deviceip, search.search_deviceport, payload);
  } else {
    deps_.pause(kSearchSendPause);
    if (deps_.send_to_dvs) deps_.send_to_dvs(id, payload, false);
  }
}

bool PendingReplies::clock_answer(const PacketView& p, std::string_view id, std::string_view sender_ip) {
  const auto search = deps_.pending.search.count_clock_answer(id, sender_ip);
  if (!search) return false;

  // Counts 2 and 3 are further answers while the identification is still awaited, and above 4 the
  // controller was already reported found; they return true without any action.
  if (search->search_popytka == 1) {
    // The first answer: ask the controller to identify itself.
    if (search->search_fromip.empty() || !search->search_device || search->search_devicemac.empty()) {
      return true;
    }
    send_search_command(*search, id, identify_payload());
    // Noting the time after the send keeps the pause inside send_search_command out of the 40
    // seconds that status_report measures.
    const std::string task = deps_.pending.search.mark_identify_sent(deps_.now());
    if (!task.empty()) deps_.tasks.update(task, [](TTask& t) { t.result = "clearing"; });
  } else if (search->search_popytka == 4) {
    // The answer after the identification: the controller is found.
    deps_.pending.search.set_reply(std::string(p.text()));
    if (deps_.device_find) deps_.device_find();
  }
  return true;
}

bool PendingReplies::identify_reply(std::string_view id) {
  // The waiting addgprs request is asked first; a reply it takes does not move the search on.
  if (deps_.pending.gprs_reply.identified(id)) return true;
  if (auto search = deps_.pending.search.identified()) send_search_command(*search, id, status_probe());
  return true;
}

bool PendingReplies::hold_status_report(std::string_view packet, bool known) {
  const PacketView p(packet);
  const auto id = reply_device_id(p);
  // True means that the report must not be applied, and without an id there is no controller to
  // apply it to.
  if (!id) return true;
  // A missing status becomes empty text, which is not "00", so such a report of the controller
  // being identified is held.
  const auto check = deps_.pending.search.status_report(*id, reply_status(p).value_or(""), deps_.now());
  switch (check.fate) {
    case SearchState::ReportFate::Held:
      return true;
    case SearchState::ReportFate::Reprobed:
      send_search_command(check.search, *id, status_probe());
      return true;
    case SearchState::ReportFate::NotSearched:
      break;
  }
  // A known controller's report is released only after the search has had its say. An unknown one
  // can only serve a waiting addgprs request, and it is held whether or not the slot took it.
  if (known) return false;
  deps_.pending.gprs_reply.announced(*id, packet);
  return true;
}

// ---------------------------------------------------------------- confirmations

bool PendingReplies::set_status_confirmed(const PacketView& p, std::string_view id) {
  const auto status = reply_status(p);
  if (!status) return false;
  // After a refusal the entry stays, so contains() still shows the command as waiting.
  if (accepted(status)) deps_.pending.set_status.remove(id);
  return true;
}

bool PendingReplies::wtt_confirmed(const PacketView& p, std::string_view id, uint8_t code,
                                   JournalDb& conn) {
  const auto status = reply_status(p);
  const char* sql = wtt_update_sql(code);
  if (!status || !sql) return false;
  if (!accepted(status)) return true;
  (void)conn.db.autocommit(sql, {{"dev", id}}, [&](const std::exception& e) {
    deps_.logs.MainLog("[TUDPMainThread][0x" + command_hex(code) + "]" + e.what());
  });
  // A failed update is logged and the reply still counts as handled.
  return true;
}

// ---------------------------------------------------------------- firmware acknowledgements

bool PendingReplies::firmware_reply(const PacketView& p, std::string_view id, uint8_t code) {
  FirmwareState& fw = deps_.pending.firmware;
  // Handled before the status is read, because this reply needs none. The results of the ack calls
  // are ignored here and below: a reply of a controller that isn't being written changes nothing
  // but still counts as handled.
  if (code == CMD_FW_BLOCK_ERROR) {
    fw.raise_ack_from(id);
    return true;
  }
  const auto status = reply_status(p);
  if (!status) return false;
  if (code == CMD_RESTART) {
    // A refused restart leaves the acknowledgement value as it was.
    if (accepted(status)) fw.set_ack_from(id, FirmwareState::kAckRestarted);
  } else {
    fw.set_ack_from(id, accepted(status) ? FirmwareState::kAckAccepted : FirmwareState::kAckRefused);
  }
  return true;
}

}  // namespace orvalis
