/*
 * Turns a recipient and a text into a PDU and plays it to a serial modem in steps, each of which
 * must succeed before the next is written. send prepares the commands, step writes one and polls
 * for its reply, take_waiting collects and logs the bytes, and modem_reply_seen judges them. The
 * port has to be open before send, and the waits for replies end at a limit or at the stop token.
 */
#include "events/gsm_modem.h"

#include <cstdio>
#include <vector>

#include "events/sms_delivery.h"

namespace orvalis {

unsigned gsm_speed(int32_t gsmbr) {
  switch (gsmbr) {
    case 9600:
    case 14400:
    case 19200:
    case 38400:
    case 56000:
    case 57600: return static_cast<unsigned>(gsmbr);
    default: return 115200;
  }
}

std::string sms_pdu(std::string_view recipient, std::string_view text) {
  const std::string user_data = ucs2hex(text);
  char udl[8];
  // Two hex digits make one octet: 8 digits of user data give "04". The mask keeps the field at
  // two digits, so the count is right only up to 255 octets.
  std::snprintf(udl, sizeof udl, "%02X", static_cast<unsigned>((user_data.size() / 2) & 0xFF));
  return "0100" + phonelenhex(recipient) + "91" + phonesemioctets(recipient) + "0008" + udl + user_data;
}

bool modem_reply_seen(ModemStage stage, std::string_view gathered) {
  switch (stage) {
    case ModemStage::pdu_mode:
    case ModemStage::pdu: return gathered.find("OK") != std::string_view::npos;
    case ModemStage::length: return !gathered.empty();
    case ModemStage::none: return false;
  }
  return false;
}

// port_ reads the speed from the member deps_, which is declared before it and so already filled.
GsmModem::GsmModem(Deps deps) : deps_(std::move(deps)), port_(deps_.speed) {}

bool GsmModem::open() { return !port_.open(deps_.device); }

bool GsmModem::send(std::string_view recipient, std::string_view text, const std::function<std::string()>& prefix,
                    const std::stop_token& stop) {
  const std::string pdu = sms_pdu(recipient, text);
  // Counts octets, not characters: a PDU of 34 hex digits is announced as 17. The "00" put in
  // front at the last step is not included.
  const std::string length = std::to_string(pdu.size() / 2);
  struct Step {
    ModemStage stage;
    std::string shown;    // after "=>" in the log
    std::string command;  // as written
    std::chrono::milliseconds limit;
  };
  // The order matters: the PDU may follow only after the modem's prompt. Ctrl-Z (0x1A) ends the
  // PDU instead of a line break.
  const Step steps[] = {
      {ModemStage::pdu_mode, "AT+CMGF=0", "AT+CMGF=0\r\n", kStepLimit},
      {ModemStage::length, "AT+CMGS=" + length, "AT+CMGS=" + length + "\r\n", kStepLimit},
      // The modem takes the service centre it holds: "00" before the PDU.
      {ModemStage::pdu, "SMS", "00" + pdu + '\x1A', kPduLimit},
  };
  for (const Step& s : steps) {
    deps_.log(prefix() + "=>" + s.shown);
    if (!step(s.stage, s.command, s.limit, stop)) {
      deps_.log(prefix() + "ERROR!");
      return false;
    }
  }
  return true;
}

bool GsmModem::step(ModemStage stage, std::string_view command, std::chrono::milliseconds limit,
                    const std::stop_token& stop) {
  // What came before the command answers something else.
  std::string gathered;
  if (!take_waiting(gathered)) return false;
  // take_waiting has already logged these bytes, so they stay visible in the log though the step
  // ignores them.
  gathered.clear();
  // Timed from before the write: a reply may come before write returns.
  const auto start = deps_.now();
  const auto* bytes = reinterpret_cast<const uint8_t*>(command.data());
  if (port_.write({bytes, command.size()})) {
    deps_.log("An I/O error occured during communication with the device.");
    return false;
  }
  for (;;) {
    // Reading comes before the stop and limit checks, so a reply that arrived during the last wait
    // still counts. The text accumulates: "O" and then "K" is seen as "OK".
    if (!take_waiting(gathered)) return false;
    if (modem_reply_seen(stage, gathered)) return true;
    if (stop.stop_requested() || deps_.now() - start >= limit) return false;
    port_.wait_readable(std::chrono::milliseconds(100));
  }
}

bool GsmModem::take_waiting(std::string& into) {
  std::vector<uint8_t> bytes;
  const std::error_code ec = port_.read_waiting(bytes);
  // Handled before the error check, so bytes that came ahead of a line error still reach the log.
  if (!bytes.empty()) {
    const std::string text(bytes.begin(), bytes.end());
    deps_.log(text);
    into += text;
  }
  if (ec) {
    deps_.log("An I/O error occured during communication with the device.");
    return false;
  }
  return true;
}

}  // namespace orvalis
