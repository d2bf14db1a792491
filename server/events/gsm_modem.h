#pragma once
// The GSM modem path of the SMS sender: a modem on a serial port, spoken to
// with the AT commands of PDU mode. One attempt sets PDU mode, announces the
// PDU's length and sends the PDU; each step is judged on what the modem sent
// since that step's command was written, so a reply that comes in pieces is
// still seen once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "controllers/serial_port.h"

namespace orvalis {

// The modem's line speed for a [main] GSMBR value: 9600, 14400, 19200,
// 38400, 56000 and 57600 as they are, anything else 115200.
unsigned gsm_speed(int32_t gsmbr);

// The SMS-SUBMIT PDU for the recipient and the text, as upper-case hex text,
// without the service-centre octet: 0100, the number's length, 91, its
// semi-octets, 0008, the length of the UCS-2 text in octets, the text. The
// text is used as given (the caller cuts it).
std::string sms_pdu(std::string_view recipient, std::string_view text);

// A dialogue step: 4 "AT+CMGF=0", 5 "AT+CMGS=<n>", 6 the PDU.
enum class ModemStage : uint8_t { none = 0, pdu_mode = 4, length = 5, pdu = 6 };

// Whether `gathered`, all the modem sent since the step's command, answers
// it: "OK" for steps 4 and 6, anything for step 5 (its prompt).
bool modem_reply_seen(ModemStage stage, std::string_view gathered);

class GsmModem {
 public:
  struct Deps {
    std::filesystem::path device;  // the COM port's device
    std::string port_name;         // "COM<n>", for the log
    unsigned speed = 115200;
    std::function<void(std::string_view)> log;  // sms_notifications.log
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  };
  static constexpr std::chrono::milliseconds kStepLimit{3000};
  static constexpr std::chrono::milliseconds kPduLimit{15000};

  explicit GsmModem(Deps deps);

  bool open();
  void close() noexcept { port_.close(); }
  bool is_open() const { return port_.is_open(); }
  const std::string& port_name() const { return deps_.port_name; }
  unsigned speed() const { return deps_.speed; }

  // Steps 4, 5 and 6 for one recipient, each logged with `prefix`
  // ("[<label>][<now>] " as the caller's clock gives it). True when the
  // modem took the PDU; false at the first step without its reply, after
  // "ERROR!" was logged.
  bool send(std::string_view recipient, std::string_view text, const std::function<std::string()>& prefix,
            const std::stop_token& stop);

 private:
  // Writes `command` and waits up to `limit` for its reply.
  bool step(ModemStage stage, std::string_view command, std::chrono::milliseconds limit, const std::stop_token& stop);
  // Reads what waits and logs it; false when the line reported an error.
  bool take_waiting(std::string& into);

  Deps deps_;
  SerialPort port_;
};

}  // namespace orvalis
