#pragma once
// The Unitronik device on a serial port of the server PC. One thread polls it
// about once a second, tells every logged-in JSON API client its state with a
// short UDP notice, and copies its event log, one record per cycle, into
// UNITRONIK_LOGS.
//
// The port is open only during an exchange. The thread alone uses the port
// and the fields its replies fill: it reads the port itself while it waits,
// so no other thread ever touches them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/serial_port.h"
#include "core/service_thread.h"
#include "core/upkeep.h"

namespace orvalis {

class ZUDOZirove;

struct UnitronikClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Sleeps unless the stop comes first; false when it did. Empty: a real
  // sleep that the stop cuts short.
  std::function<bool(const std::stop_token&, std::chrono::milliseconds)> sleep = {};
};

struct UnitronikDeps {
  // Connections of the thread's own to the main database, one for each read
  // or insert, and threads.log.
  UpkeepDeps db;
  // The addresses (user.ip) of the JSON API's sessions, copied as they are
  // now.
  std::function<std::vector<std::string>()> session_ips;
  // [unitronik] comport, and the folder of the COM<n> links.
  int comport = 0;
  std::filesystem::path comdir = "/dev";
  // Where the clients listen for the notices.
  uint16_t notice_port = 7763;
  UnitronikClock clock = {};
};

class TUnitronikThread final : public ServiceThread {
 public:
  static constexpr unsigned kBaud = 9600;
  static constexpr std::chrono::milliseconds kReplyWait{1000};
  static constexpr std::chrono::milliseconds kReplyPoll{10};
  static constexpr std::chrono::milliseconds kPause{900};
  static constexpr std::chrono::milliseconds kReopenWait{10000};
  static constexpr std::chrono::milliseconds kReopenStep{100};
  // A status notice goes out at least this often, in cycles.
  static constexpr int kNoticeCycles = 4;
  // The highest record number UNITRONIK_LOGS (SMALLINT ids) can hold: the
  // copy ends there instead of storing a wrong id.
  static constexpr int kLastRecord = 32767;

  explicit TUnitronikThread(UnitronikDeps deps);
  ~TUnitronikThread() override;

  // One cycle: reopen after a port failure, status poll and notice, pause,
  // one step of the event log copy. Returns early once the stop is asked.
  void cycle(const std::stop_token& stop);

  // The last record number stored or skipped; nothing until it has been read
  // from the table.
  std::optional<int> last_record() const { return r_; }

 protected:
  void Execute(std::stop_token stop) override;

 private:
  // Turns the hex command into a frame and writes it, opening the port
  // first; false, with com_ok cleared, when that fails.
  bool SendCommand(std::string_view hex);
  // A whole reply came.
  void ComPortRxChar(std::span<const uint8_t> reply);
  // The line reported an error.
  void ComPortError();
  // Sends, waits for the reply and closes the port; the reply when it is
  // good.
  std::optional<std::vector<uint8_t>> exchange(const std::stop_token& stop, std::string_view hex);
  void wait_for_reply(const std::stop_token& stop);
  // False when the port cannot be opened (after the back-off, or the stop).
  bool reopen(const std::stop_token& stop);
  void notice_step(const std::stop_token& stop, const std::optional<std::vector<uint8_t>>& status);
  void send_notice(std::string_view code);
  void event_log_step(const std::stop_token& stop);
  bool sleep(const std::stop_token& stop, std::chrono::milliseconds d);

  const UnitronikDeps deps_;
  SerialPort ComPort{kBaud};
  bool com_ok_ = false;
  // The last reply: bytes, upper-case hex, verdict (empty: good).
  std::vector<uint8_t> rcv_buf_;
  std::string rcv_str_;
  std::string rcv_err_;
  bool replied_ = false;
  // r: the last record number copied; nothing while unknown.
  std::optional<int> r_;
  // The previous cycle's status text; nothing before the first.
  std::optional<std::string> last_s_;
  int cycles_since_notice_ = 0;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket udp4_{io_};
  boost::asio::ip::udp::socket udp6_{io_};
};

// The thread of the running service for [unitronik] comport, with its
// notices to the sessions `session_ips` lists.
std::unique_ptr<TUnitronikThread> make_unitronik_thread(ZUDOZirove& service,
                                                        std::function<std::vector<std::string>()> session_ips);

}  // namespace orvalis
