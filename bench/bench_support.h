#pragma once
// What the benchmarks that drive the running service share: a fresh
// installation on the local Firebird server, fake controllers on loopback
// registered in FB_DVS, the Orvalis process started on the installation's
// folder, pushed event packets, loopback sockets and the figures.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/fb.h"
#include "core/files.h"

namespace orvalis::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kStartLimit{60};
inline constexpr std::chrono::seconds kStopLimit{30};

double ms(Clock::duration d);
double seconds(Clock::duration d);

std::string read_text(const std::filesystem::path& p);
// The first three figures of /proc/loadavg: how busy the machine was.
std::string load_average();
// The last `lines` lines of a text, for a failure report.
std::string tail(const std::string& text, int lines);

// ---------------------------------------------------------------- addresses

sockaddr_in loopback(uint32_t host, uint16_t port);
std::string dotted(uint32_t host);
// A UDP socket bound to host:port (port 0: a free one), non-blocking.
std::unique_ptr<FileDescriptor> bound_udp(uint32_t host, uint16_t port);
uint16_t local_port(const FileDescriptor& fd);
// Ports nobody uses right now, for the service's servers. The service
// reports no port it took itself, so the run picks one and names it.
uint16_t free_udp_port();
uint16_t free_tcp_port();

// ---------------------------------------------------------------- packets

// One 8-byte-key event record (group 01, event 02), dated `t`.
std::string record_hex(const std::tm& t, uint64_t key, uint32_t index);
std::tm local_now();
// Card codes: one range per controller, none 0 (so the journal looks up the
// holder, as it does for a real passage).
uint64_t card(int controller, int64_t index);
// Packet `p` (0-based) of a controller: a pushed event (command 00, sub 08)
// with records p*R+1 .. p*R+R, as hex text.
std::string event_packet(const std::string& id, int controller, int64_t p, int records);

// ---------------------------------------------------------------- installation

// Both databases of a new installation in a folder of its own that the
// database server can write, brought up to date as a start of the service
// would, so that FB_DVS has every column before the controllers go in.
class Installation {
 public:
  // `keep`: leave the folder and the databases for a look afterwards.
  explicit Installation(bool keep);
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  Attachment connect() const;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& db_dir() const { return db_dir_; }

 private:
  bool keep_;
  std::filesystem::path home_;
  std::filesystem::path db_dir_;
};

struct FakeController {
  std::string id;  // 000B3A + 6 hex digits
  uint32_t host;   // 127.0.0.2, 127.0.0.3, ...
  std::unique_ptr<FileDescriptor> socket;
  uint16_t port;
};

// Controllers 000B3A000001, 000B3A000002, ... each on a UDP socket of its own.
std::vector<FakeController> make_controllers(int count);

// A controller row with no fake behind it: at 127.0.0.1 on the default port.
struct LocalRow {
  std::string id;
  std::string name;
};

// FB_DVS rows in IP mode at the fakes' addresses and ports, nothing stored
// yet; then the `local` rows; one transaction.
void register_controllers(Attachment& db, const std::vector<FakeController>& fakes,
                          const std::vector<LocalRow>& local = {});

// ---------------------------------------------------------------- the service

// `Orvalis --console --home <home>`; its stdout is dropped, its stderr goes
// to stderr.txt in the folder. Killed if still running at the end.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& binary, const std::filesystem::path& home);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // True once system.log holds `text`; false when the process ended or the
  // time ran out first.
  bool wait_for_log(const std::string& text, Clock::duration limit);
  // SIGTERM, then its exit status; SIGKILL when it does not end in time.
  std::string stop();
  std::string log() const;
  std::string errors() const;
  // 0 once it has ended.
  pid_t pid() const { return pid_; }

 private:
  bool reap(int flags);

  std::filesystem::path home_;
  pid_t pid_ = 0;
  int status_ = 0;
};

// ---------------------------------------------------------------- figures

struct Percentiles {
  double mean = 0, p50 = 0, p99 = 0, max = 0;
};

// In milliseconds; all zero for no values.
Percentiles percentiles(std::vector<Clock::duration> v);

}  // namespace orvalis::bench
