/*
 * Builds the surroundings of a benchmark run and takes them down again: the databases, the
 * loopback sockets that act as controllers, the service as a child process, and the figures
 * printed at the end. An Installation comes first, because the controllers are registered through
 * its connection and the service runs in its folder. The port the kernel gives each fake goes into
 * FB_DVS, and event_packet numbers its records to follow on from the last_evn_id of 0 stored
 * there. ServiceProcess keeps its state in pid_ and status_, and reap is where an ended child is
 * recorded.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "controllers/device_cache.h"
#include "controllers/protocol/packet.h"
#include "core/db_update.h"
#include "core/sql_script.h"
#include "fb_test_db.h"

extern char** environ;

namespace orvalis::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A file that cannot be read gives an empty text, so polling a log that does not exist yet simply
// finds nothing.
std::string read_text(const fs::path& p) { return read_file_bytes(p).value_or(""); }

std::string load_average() {
  const std::string text = read_text("/proc/loadavg");
  size_t end = 0;
  // Each search starts one past the previous space, so "0.52 0.58 0.59 1/467 9" is cut at position
  // 14, before the fourth field. With no text, find gives npos and the result is empty.
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = text.find(' ', end + 1);
  return text.substr(0, end);
}

std::string tail(const std::string& text, int lines) {
  size_t pos = text.size();
  while (lines-- > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

// ---------------------------------------------------------------- addresses

sockaddr_in loopback(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

std::string dotted(uint32_t host) {
  return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
         std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF);
}

namespace {

std::unique_ptr<FileDescriptor> bound_socket(int type, uint32_t host, uint16_t port) {
  // Non-blocking lets a caller drain the socket with recv until it fails; close-on-exec keeps the
  // fakes' sockets out of the spawned service.
  auto fd = std::make_unique<FileDescriptor>(socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd->get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const sockaddr_in a = loopback(host, port);
  if (bind(fd->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind " + dotted(host) + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

std::unique_ptr<FileDescriptor> bound_udp(uint32_t host, uint16_t port) {
  return bound_socket(SOCK_DGRAM, host, port);
}

// Asks the kernel for the bound port, which is the only way to learn it after a bind to port 0.
uint16_t local_port(const FileDescriptor& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  }
  return ntohs(a.sin_port);
}

// The temporary socket lasts until the end of this expression, so the port is only found here, not
// reserved. Binding to INADDR_ANY asks for a port that is free on all local addresses.
uint16_t free_udp_port() { return local_port(*bound_udp(INADDR_ANY, 0)); }

uint16_t free_tcp_port() { return local_port(*bound_socket(SOCK_STREAM, INADDR_ANY, 0)); }

// ---------------------------------------------------------------- packets

std::string record_hex(const std::tm& t, uint64_t key, uint32_t index) {
  char buf[64];
  // Date and time fields are plain hex, not decimal digits: 1 March 2024, 20:20:30 becomes 010318
  // 14141E. A record is 40 hex digits, so it fits the buffer with its terminator.
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X%016llX%02X%02X%08X", t.tm_mday, t.tm_mon + 1,
                t.tm_year - 100, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned long long>(key), 1,
                2, index);
  return buf;
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

uint64_t card(int controller, int64_t index) {
  // The low 24 bits belong to the index, so the ranges stay apart while indexes are below
  // 16777216. Controller 1 with index 5 gives 0x0000010001000005.
  return 0x0000010000000000ULL + (static_cast<uint64_t>(controller) << 24) + static_cast<uint64_t>(index);
}

std::string event_packet(const std::string& id, int controller, int64_t p, int records) {
  const std::tm t = local_now();
  std::string payload = "0008" + id;
  for (int r = 1; r <= records; ++r) {
    // Indexes run on without a gap from packet to packet: with 5 records, packet 0 holds 1 to 5
    // and packet 2 holds 11 to 15.
    const int64_t index = p * records + r;
    payload += record_hex(t, card(controller, index), static_cast<uint32_t>(index));
  }
  return frame_payload(payload);
}

// ---------------------------------------------------------------- installation

Installation::Installation(bool keep) : keep_(keep) {
  home_ = testing::make_server_writable_dir();
  db_dir_ = home_ / "DB";
  fs::create_directory(db_dir_);
  // Done before the databases are created, because the server process writes their files into this
  // folder.
  testing::give_to_server(db_dir_);
  create_installation_databases(testing::fb_client(), db_dir_.string(), ORV_SQL_DIR, testing::fb_user(),
                                testing::fb_password());
  DbUpdateContext up;
  up.make_db1 = [this] { return std::make_unique<Attachment>(connect()); };
  up.make_db2 = [this] {
    return std::make_unique<Attachment>(testing::fb_client(), second_database_name(db_dir_.string()),
                                        testing::fb_user(), testing::fb_password());
  };
  up.log = [](const std::string&) {};
  db_update(up);
}

Installation::~Installation() {
  if (keep_) return;
  for (const std::string& name : {main_database_name(db_dir_.string()), second_database_name(db_dir_.string())}) {
    // Each database has its own try, so a failure with one does not keep the other from being
    // dropped, and no exception leaves the destructor.
    try {
      Attachment(testing::fb_client(), name, testing::fb_user(), testing::fb_password()).drop_database();
    } catch (...) {
    }
  }
  std::error_code ec;
  fs::remove_all(home_, ec);
}

Attachment Installation::connect() const {
  return Attachment(testing::fb_client(), main_database_name(db_dir_.string()), testing::fb_user(),
                    testing::fb_password());
}

std::vector<FakeController> make_controllers(int count) {
  std::vector<FakeController> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "000B3A%06X", i + 1);
    const uint32_t host = 0x7F000002u + static_cast<uint32_t>(i);
    auto fd = bound_udp(host, 0);
    // Read before the push_back, since moving fd into the controller leaves it null.
    const uint16_t port = local_port(*fd);
    out.push_back({id, host, std::move(fd), port});
  }
  return out;
}

void register_controllers(Attachment& db, const std::vector<FakeController>& fakes,
                          const std::vector<LocalRow>& local) {
  Transaction tr(db);
  // One statement serves both loops; all four parameters are set before each execute, so no value
  // carries over from the row before. last_evn_id starts at 0, which makes 1 the first index the
  // service will store.
  Statement q(tr,
              "INSERT INTO fb_dvs (id,name,stat,vtype,vor,vgk,vbk,vti,vto,vtc,vbt,last_upd_id,wint,last_evn_id,"
              "vsd,flag1,flag2,ip,remote,cfr_b,cfr_b2,cfr_td,cfr_td2,cfr_t,cfr_t1,cfr_t2,cfr_a1,cfr_a2,vot,"
              "falarm,flag9,tpn,nmode,port,tdf) VALUES (:id,:name,0,1,1,0,0,5,0,0,0,0,0,0,1,0,0,:ip,0,0,0,0,0,0,"
              "0,0,0,0,0,0,0,0,1,:port,0)");
  for (const auto& f : fakes) {
    q.set("id", f.id).set("name", "bench " + f.id).set("ip", ip_to_hex(dotted(f.host)));
    q.set("port", int32_t{f.port});
    q.execute();
  }
  for (const auto& row : local) {
    q.set("id", row.id).set("name", row.name).set("ip", ip_to_hex("127.0.0.1"));
    q.set("port", int32_t{DVS_DEFAULT_PORT});
    q.execute();
  }
  tr.commit();
}

// ---------------------------------------------------------------- the service

ServiceProcess::ServiceProcess(const std::string& binary, const fs::path& home) : home_(home) {
  const std::string h = home.string();
  const std::string err = (home / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("--console"),
                             const_cast<char*>("--home"), const_cast<char*>(h.c_str()), nullptr};
  const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
}

ServiceProcess::~ServiceProcess() {
  // A pid of 0 must not reach kill, which would then signal the benchmark's own process group. The
  // waitpid afterwards collects the child so that no zombie stays behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ServiceProcess::wait_for_log(const std::string& text, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    // The log is read once more after the child has ended, because it may have written the text
    // between the last look and its exit.
    if (reap(WNOHANG)) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ServiceProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopLimit;
    while (!reap(WNOHANG) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reap(0);
      return "killed: it did not stop within " + std::to_string(kStopLimit.count()) + " s";
    }
  }
  // When the child had already ended, for instance during wait_for_log, the steps above are
  // skipped and status_ still holds what reap stored then.
  if (WIFEXITED(status_)) return "exit code " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "ended by signal " + std::to_string(WTERMSIG(status_));
  return "ended";
}

std::string ServiceProcess::log() const { return read_text(home_ / "system.log"); }
std::string ServiceProcess::errors() const { return read_text(home_ / "stderr.txt"); }

bool ServiceProcess::reap(int flags) {
  if (pid_ <= 0) return true;
  // With WNOHANG, waitpid gives 0 while the child runs and -1 on an error; both count as not
  // ended.
  if (waitpid(pid_, &status_, flags) != pid_) return false;
  // Clearing the pid keeps later calls from signalling or waiting for a number the system may have
  // given to another process.
  pid_ = 0;
  return true;
}

// ---------------------------------------------------------------- figures

Percentiles percentiles(std::vector<Clock::duration> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (const auto& d : v) sum += ms(d);
  p.mean = sum / static_cast<double>(v.size());
  auto at = [&](double q) {
    // Picks the nearest measured value and does not interpolate: for 100 values, p50 is at 49.5 +
    // 0.5 = index 50 and p99 at 98.01 + 0.5, cut to index 98.
    const auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return ms(v[std::min(i, v.size() - 1)]);
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = ms(v.back());
  return p;
}

}  // namespace orvalis::bench
