/*
 * Polls a device over a serial port by request and reply, sends its state to clients as UDP
 * datagrams and copies its log records into a database table. Each pass of the loop in Execute
 * runs cycle: a status exchange, a notice if one is due, a pause, then one step of the log copy.
 * Commands go through exchange, which clears the reply fields, sends, waits and closes the port
 * again. Two fields carry the outcome into later cycles: com_ok_ turns false on a port failure and
 * sends the next cycle through reopen, and r_ holds the position of the log copy.
 */
#include "controllers/unitronik.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <exception>

#include "controllers/protocol/packet.h"
#include "controllers/protocol/unitronik.h"
#include "core/fb.h"
#include "core/service.h"

namespace orvalis {

TUnitronikThread::TUnitronikThread(UnitronikDeps deps)
    : ServiceThread("TUnitronikThread"), deps_(std::move(deps)) {}

TUnitronikThread::~TUnitronikThread() {
  // The body uses this object's members: it ends before they go.
  Terminate();
  WaitFor();
}

void TUnitronikThread::Execute(std::stop_token stop) {
  log_thread_start(deps_.db, *this);
  rcv_buf_.clear();
  rcv_str_.clear();
  rcv_err_.clear();
  // False sends the first cycle through reopen, which tests the port before any command is
  // written.
  com_ok_ = false;
  // Empty makes the first log step read the position from the table again.
  r_.reset();
  while (!stop.stop_requested()) cycle(stop);
  ComPort.close();
}

bool TUnitronikThread::sleep(const std::stop_token& stop, std::chrono::milliseconds d) {
  if (deps_.clock.sleep) return deps_.clock.sleep(stop, d);
  return Pause(stop, d);
}

// The port's open and write return something true on failure, hence the inverted look of the
// tests.
bool TUnitronikThread::SendCommand(std::string_view hex) {
  const std::vector<uint8_t> frame = unitronik_frame(hex);
  if (!ComPort.is_open() && ComPort.open(com_port_device(deps_.comport, deps_.comdir))) {
    com_ok_ = false;
    return false;
  }
  if (ComPort.write(frame)) {
    com_ok_ = false;
    return false;
  }
  return true;
}

// A bad or very short reply also counts as replied, which ends the wait; exchange then judges it
// by rcv_err_. Up to two bytes leave both buffers empty.
void TUnitronikThread::ComPortRxChar(std::span<const uint8_t> reply) {
  replied_ = true;
  rcv_err_ = unitronik_verdict(reply);
  if (reply.size() <= 2) {
    rcv_buf_.clear();
    rcv_str_.clear();
    return;
  }
  rcv_buf_.assign(reply.begin(), reply.end());
  rcv_str_ = bytes_to_hex(reply);
}

void TUnitronikThread::ComPortError() { com_ok_ = false; }

// Example: bytes found at the third check and none at the fourth make the reply whole at the
// fourth. At the deadline whatever has been gathered is handed on, even if bytes are still coming.
// Silence leaves replied_ false but com_ok_ true, so a mute device does not cause the reopen
// back-off.
void TUnitronikThread::wait_for_reply(const std::stop_token& stop) {
  // The device answers in one go; a reply is whole once a check finds no
  // more bytes than the one before (10 ms is ten characters' time at 9600
  // baud).
  const auto deadline = deps_.clock.now() + kReplyWait;
  std::vector<uint8_t> gathered;
  std::vector<uint8_t> chunk;
  while (com_ok_ && !replied_) {
    if (ComPort.read_waiting(chunk)) {
      ComPortError();
      break;
    }
    const bool quiet = chunk.empty();
    gathered.insert(gathered.end(), chunk.begin(), chunk.end());
    const bool late = deps_.clock.now() >= deadline;
    if (!gathered.empty() && (quiet || late)) {
      ComPortRxChar(gathered);
      break;
    }
    if (late || !sleep(stop, kReplyPoll)) break;
  }
}

// Nothing is returned alike for a port failure, silence, a stop during the wait and a reply with a
// bad verdict; callers cannot tell these apart.
std::optional<std::vector<uint8_t>> TUnitronikThread::exchange(const std::stop_token& stop, std::string_view hex) {
  rcv_buf_.clear();
  rcv_str_.clear();
  rcv_err_.clear();
  replied_ = false;
  if (SendCommand(hex)) wait_for_reply(stop);
  ComPort.close();
  if (!replied_ || !rcv_err_.empty()) return std::nullopt;
  return rcv_buf_;
}

bool TUnitronikThread::reopen(const std::stop_token& stop) {
  ComPort.close();
  com_ok_ = true;
  if (ComPort.open(com_port_device(deps_.comport, deps_.comdir))) {
    com_ok_ = false;
    // Waits 10 s as 100 sleeps of 100 ms, so a stop is noticed within one step.
    for (auto waited = std::chrono::milliseconds(0); waited < kReopenWait; waited += kReopenStep) {
      if (!sleep(stop, kReopenStep)) break;
    }
    return false;
  }
  // Opened only as a test; SendCommand opens the port again for the real exchange.
  ComPort.close();
  return true;
}

void TUnitronikThread::cycle(const std::stop_token& stop) {
  if (!com_ok_ && !reopen(stop)) return;
  const std::optional<std::vector<uint8_t>> status = exchange(stop, UNITRONIK_STATUS);
  // A stop during the exchange also yields no status, which must not be reported to the clients as
  // a change.
  if (stop.stop_requested()) return;
  notice_step(stop, status);
  if (stop.stop_requested() || !sleep(stop, kPause)) return;
  event_log_step(stop);
}

// No status is kept as an empty text. last_s_ starts without a value, so the first cycle counts as
// changed even then. With an unchanged status after a notice, the counter runs 1, 2, 3 in silence
// and the fourth cycle passes the check.
void TUnitronikThread::notice_step(const std::stop_token& stop, const std::optional<std::vector<uint8_t>>& status) {
  const std::string s = status ? bytes_to_hex(*status) : std::string();
  const bool changed = last_s_ != s;
  last_s_ = s;
  ++cycles_since_notice_;
  if (!changed && cycles_since_notice_ < kNoticeCycles) return;
  std::string code;
  switch (unitronik_notice(status ? std::span<const uint8_t>(*status) : std::span<const uint8_t>())) {
    case UnitronikNotice::offline:
      code = "11";
      break;
    case UnitronikNotice::busy:
      // The counter is not reset here, so once it has reached kNoticeCycles each further cycle
      // looks again until a notice goes out.
      return;
    case UnitronikNotice::follow_up: {
      const auto reply = exchange(stop, UNITRONIK_FOLLOW_UP);
      code = reply ? bytes_to_hex(*reply) : "u55";
      break;
    }
    case UnitronikNotice::idle:
      code = "22";
      break;
  }
  cycles_since_notice_ = 0;
  send_notice(code);
}

void TUnitronikThread::send_notice(std::string_view code) {
  if (!deps_.session_ips) return;
  const std::string datagram = "u" + std::string(code);
  namespace ip = boost::asio::ip;
  for (const std::string& address : deps_.session_ips()) {
    boost::system::error_code ec;
    const ip::address to = ip::make_address(address, ec);
    // An address that does not parse is skipped, and the others still get the notice.
    if (ec) continue;
    ip::udp::socket& socket = to.is_v4() ? udp4_ : udp6_;
    // Opened at the first address of its family and kept open for later notices.
    if (!socket.is_open()) socket.open(to.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
    if (ec) continue;
    // Fire and forget: a client that is not listening misses this one.
    socket.send_to(boost::asio::buffer(datagram), ip::udp::endpoint(to, deps_.notice_port), 0, ec);
  }
}

void TUnitronikThread::event_log_step(const std::stop_token& stop) {
  if (!r_) {
    try {
      r_ = with_own_connection(deps_.db, [](Attachment& db) {
        Transaction tr(db, Transaction::Access::read_only);
        Statement q(tr, "select max(id) as maxid from UNITRONIK_LOGS");
        q.execute();
        int max_id = 0;
        // max() over an empty table gives one row holding null, which leaves 0.
        if (q.fetch() && !q.is_null(0)) max_id = q.get_int32(0);
        tr.commit();
        // Record numbers start at 1; a table holding none of them starts the
        // copy at the first.
        return std::max(max_id, 0);
      });
    } catch (const std::exception&) {
      // Read again in the next cycle; the connection's failure is logged
      // where it happened.
    }
    return;
  }
  const auto count_reply = exchange(stop, UNITRONIK_LOG_COUNT);
  if (!count_reply || stop.stop_requested()) return;
  const std::optional<uint16_t> n = unitronik_record_count(*count_reply);
  // One record per cycle: with r_ at 41 and a count of 45, record 42 is asked for now and 45 three
  // cycles later. The last test keeps next at or below 32767, so the cast to uint16_t loses
  // nothing.
  if (!n || *n <= *r_ || *r_ >= kLastRecord) return;
  const int next = *r_ + 1;
  const auto record_reply = exchange(stop, unitronik_record_command(static_cast<uint16_t>(next)));
  if (!record_reply) return;
  const UnitronikRecordReply record = unitronik_record(*record_reply);
  if (!record.valid) return;
  // An empty record is not stored but still moves r_ on; otherwise the copy would ask for it for
  // ever.
  if (!record.empty) {
    const UnitronikRecord& e = record.record;
    try {
      with_own_connection(deps_.db, [&](Attachment& db) {
        db.autocommit("INSERT INTO UNITRONIK_LOGS (id,data,uid,wid,evn,shl) VALUES (:id,:data,:uid,:wid,:evn,:shl)",
                      {{"id", next},
                       {"data", e.data ? DbValue(*e.data) : DbValue()},
                       {"uid", static_cast<int32_t>(e.uid)},
                       {"wid", static_cast<int32_t>(e.wid)},
                       {"evn", static_cast<int32_t>(e.evn)},
                       {"shl", static_cast<int32_t>(e.shl)}});
      });
    } catch (const std::exception&) {
      // The same record is asked for again in the next cycle.
      return;
    }
  }
  // Reached only after the insert went through or for an empty record, so a failed step leaves r_
  // in place and is repeated.
  r_ = next;
}

// The notice port and the clock keep their defaults. session_ips is called anew for each notice,
// so it must stay callable as long as the thread runs.
std::unique_ptr<TUnitronikThread> make_unitronik_thread(ZUDOZirove& service,
                                                        std::function<std::vector<std::string>()> session_ips) {
  return std::make_unique<TUnitronikThread>(UnitronikDeps{.db = upkeep_deps(service),
                                                          .session_ips = std::move(session_ips),
                                                          .comport = service.settings().UnitronikComPort,
                                                          .comdir = service.settings().ComDir});
}

}  // namespace orvalis
