// Event ingest: how many pushed controller events per second the running
// service puts into the event journal, how long one takes from its datagram to
// its committed row, and how that rate compares with what a bare database
// client inserts on the same Firebird server.
//
// The run makes a fresh installation (both databases, brought up to date) in a
// temporary folder, registers K fake controllers on 127.0.0.2, 127.0.0.3, ...
// each with a UDP socket of its own whose port FB_DVS names (so that anything
// the service sends them arrives), and starts the Orvalis binary on that
// folder. Then, one after another on the same database server, each writing
// as many events as the service load will, one packet of R records per
// transaction, on one connection (as the dispatcher does):
//   1. a bare client inserts the FB_EVN rows;
//   2. the journal's own store path (StoreEvents) runs in this process, for a
//      controller of its own: the database work the service does per packet,
//      without the way through UDP, the reader and the dispatcher;
//   3. every fake controller pushes `count` event packets of R records with
//      running indexes from 1 to the service.
// Afterwards the service is stopped and the journal checked: every event of
// every controller exactly once, and last_evn_id at the last index.
//
// Pacing. The service stores a pushed packet only when its first index is the
// controller's last stored index + 1, and it answers no pushed event. Packets
// of one controller reach the journal in the order they were sent (one
// socket, loopback, one reader, one dispatcher), so a controller may have
// several packets on their way; it keeps at most `window` packets sent but not
// yet seen in the journal, which bounds the service's queue (and the kernel's
// receive buffer) at K x window datagrams. A datagram lost anyway would leave
// all later packets of its controller unstored; a controller that sees no
// progress for a while sends its unseen packets again (the service skips what
// it already has), and the run reports how many it resent.
//
// Seeing a commit. The service answers no pushed event, so a second
// connection reads every controller's FB_DVS.last_evn_id each millisecond:
// the journal commits a packet's rows together with the new last_evn_id, so
// the value there tells which rows are committed. The poll runs during the
// bare client's inserts too, so both rates carry the same load.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/event_journal.h"
#include "controllers/protocol/packet.h"
#include "core/db_update.h"
#include "core/fb.h"
#include "core/files.h"
#include "core/sql_script.h"
#include "fb_test_db.h"

extern char** environ;

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollEvery = 1ms;
constexpr auto kResendAfter = 5s;     // a controller without progress sends its unseen packets again
constexpr auto kStallLimit = 20s;     // no progress at all: the service stores nothing
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 30s;
// The rows of the two in-process loads; no fake controller has these ids.
constexpr const char* kRawDvs = "000B3A000000";
constexpr const char* kJournalDvs = "000B3AFFFFFF";

constexpr std::string_view kInsertSql =
    "INSERT INTO fb_evn (dt,dvs,evn,evnh,uid,idh,usr,ekey,ekeyh) "
    "VALUES (:dt,:dvs,:evn,:evnh,:uid,:idh,:usr,:ekey,:ekeyh)";

struct Options {
  int controllers = 20;
  int records = 5;
  int count = 500;  // packets per controller
  int window = 4;   // packets per controller sent but not yet seen committed
  int rounds = 5;
  bool keep = false;
  std::string binary = ORV_ORVALIS_BIN;
};

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: event_ingest [-k CONTROLLERS] [-r RECORDS] [-n PACKETS] [-w WINDOW] [--rounds N]\n"
               "                    [--keep] [--binary PATH]\n"
               "  -k  fake controllers (default 20, at most 250)\n"
               "  -r  event records per packet (default 5, at most 1000)\n"
               "  -n  packets each controller sends (default 500)\n"
               "  -w  packets a controller has on their way at most (default 4)\n"
               "  --rounds  the three loads take turns in this many rounds (default 5)\n"
               "  --keep    leave the program folder and its databases for a look afterwards\n"
               "  --binary  the Orvalis executable (default: the one built beside this program)\n"
               "The database password is ISC_PASSWORD, else masterkey.\n");
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  auto number = [&](int& i, int low, int high, int& into) {
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(argv[++i], &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    into = static_cast<int>(v);
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    bool ok = true;
    if (a == "-k" || a == "--controllers") {
      ok = number(i, 1, 250, o.controllers);
    } else if (a == "-r" || a == "--records") {
      ok = number(i, 1, 1000, o.records);
    } else if (a == "-n" || a == "--count") {
      ok = number(i, 1, 10'000'000, o.count);
    } else if (a == "-w" || a == "--window") {
      ok = number(i, 1, 1000, o.window);
    } else if (a == "--rounds") {
      ok = number(i, 1, 1000, o.rounds);
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--binary" && i + 1 < argc) {
      o.binary = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      std::exit(0);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "event_ingest: bad argument near \"%s\"\n", argv[i]);
      usage(stderr);
      return std::nullopt;
    }
  }
  return o;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string read_text(const fs::path& p) { return read_file_bytes(p).value_or(""); }

// The first three figures of /proc/loadavg: how busy the machine was.
std::string load_average() {
  const std::string text = read_text("/proc/loadavg");
  size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = text.find(' ', end + 1);
  return text.substr(0, end);
}

// The last `lines` lines of a text, for a failure report.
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

// A UDP socket bound to host:port (port 0: a free one).
std::unique_ptr<FileDescriptor> bound_udp(uint32_t host, uint16_t port) {
  auto fd = std::make_unique<FileDescriptor>(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd->get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const sockaddr_in a = loopback(host, port);
  if (bind(fd->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind " + dotted(host) + ": " + std::strerror(errno));
  }
  return fd;
}

uint16_t local_port(const FileDescriptor& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  }
  return ntohs(a.sin_port);
}

// A UDP port nobody uses right now, for the service's reader. The service
// reports no port it took itself, so the run picks one and names it.
uint16_t free_udp_port() {
  return local_port(*bound_udp(INADDR_ANY, 0));
}

// ---------------------------------------------------------------- packets

// One 8-byte-key event record, dated now.
std::string record_hex(const std::tm& t, uint64_t key, uint32_t index) {
  char buf[64];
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

// Card codes: one range per controller, none 0 (so the journal looks up the
// holder, as it does for a real passage).
uint64_t card(int controller, int64_t index) {
  return 0x0000010000000000ULL + (static_cast<uint64_t>(controller) << 24) + static_cast<uint64_t>(index);
}

// Packet `p` (0-based) of a controller: a pushed event (command 00, sub 08)
// with records p*R+1 .. p*R+R.
std::string event_packet(const std::string& id, int controller, int64_t p, int records) {
  const std::tm t = local_now();
  std::string payload = "0008" + id;
  for (int r = 1; r <= records; ++r) {
    const int64_t index = p * records + r;
    payload += record_hex(t, card(controller, index), static_cast<uint32_t>(index));
  }
  return frame_payload(payload);
}

// ---------------------------------------------------------------- installation

// Both databases of a new installation in a folder of its own that the
// database server can write, brought up to date as a start of the service
// would, so that FB_DVS has every column before the controllers go in.
class Installation {
 public:
  explicit Installation(bool keep) : keep_(keep) {
    home_ = testing::make_server_writable_dir();
    db_dir_ = home_ / "DB";
    fs::create_directory(db_dir_);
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

  ~Installation() {
    if (keep_) return;
    for (const std::string& name : {main_database_name(db_dir_.string()), second_database_name(db_dir_.string())}) {
      try {
        Attachment(testing::fb_client(), name, testing::fb_user(), testing::fb_password()).drop_database();
      } catch (...) {
      }
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  Attachment connect() const {
    return Attachment(testing::fb_client(), main_database_name(db_dir_.string()), testing::fb_user(),
                      testing::fb_password());
  }

  const fs::path& home() const { return home_; }
  const fs::path& db_dir() const { return db_dir_; }

 private:
  bool keep_;
  fs::path home_;
  fs::path db_dir_;
};

struct FakeController {
  std::string id;  // 000B3A + 6 hex digits
  uint32_t host;   // 127.0.0.2, 127.0.0.3, ...
  std::unique_ptr<FileDescriptor> socket;
  uint16_t port;
};

std::vector<FakeController> make_controllers(int count) {
  std::vector<FakeController> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "000B3A%06X", i + 1);
    const uint32_t host = 0x7F000002u + static_cast<uint32_t>(i);
    auto fd = bound_udp(host, 0);
    const uint16_t port = local_port(*fd);
    out.push_back({id, host, std::move(fd), port});
  }
  return out;
}

// FB_DVS rows in IP mode at the fakes' addresses and ports, nothing stored yet.
// kJournalDvs too, for the in-process journal load.
void register_controllers(Attachment& db, const std::vector<FakeController>& fakes) {
  Transaction tr(db);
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
  q.set("id", kJournalDvs).set("name", "bench journal").set("ip", ip_to_hex("127.0.0.1"));
  q.set("port", int32_t{DVS_DEFAULT_PORT});
  q.execute();
  tr.commit();
}

// ---------------------------------------------------------------- the service

class ServiceProcess {
 public:
  ServiceProcess(const std::string& binary, const fs::path& home) : home_(home) {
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
    if (rc != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
  }

  ~ServiceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // True once system.log holds `text`; false when the process ended or the
  // time ran out first.
  bool wait_for_log(const std::string& text, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      if (reap(WNOHANG)) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // SIGTERM, then its exit status; SIGKILL when it does not end in time.
  std::string stop() {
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
    if (WIFEXITED(status_)) return "exit code " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "ended by signal " + std::to_string(WTERMSIG(status_));
    return "ended";
  }

  std::string log() const { return read_text(home_ / "system.log"); }
  std::string errors() const { return read_text(home_ / "stderr.txt"); }

 private:
  bool reap(int flags) {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, flags) != pid_) return false;
    pid_ = 0;
    return true;
  }

  fs::path home_;
  pid_t pid_ = 0;
  int status_ = 0;
};

// ---------------------------------------------------------------- commits seen

// What the poller has seen of each controller's events, and the send times of
// their packets: shared by the sender (main thread) and the poller.
class Board {
 public:
  Board(const std::vector<FakeController>& fakes, int packets, int records)
      : packets_(packets), records_(records) {
    for (size_t c = 0; c < fakes.size(); ++c) {
      index_of_.emplace(fakes[c].id, static_cast<int>(c));
      Ctl ctl;
      ctl.sent_at.resize(static_cast<size_t>(packets));
      ctl_.push_back(std::move(ctl));
    }
  }

  // The poller: FB_DVS.last_evn_id of `id` as committed by `at`.
  void seen(const std::string& id, int64_t last, Clock::time_point at) {
    const auto it = index_of_.find(id);
    if (it == index_of_.end()) return;
    Ctl& c = ctl_[static_cast<size_t>(it->second)];
    if (last <= c.upto) return;
    c.upto = last;
    c.last_progress = at;
    last_progress_ = at;
    ++generation_;
    while (c.done < packets_ && c.upto >= static_cast<int64_t>(c.done + 1) * records_) {
      latencies_.push_back(at - c.sent_at[static_cast<size_t>(c.done)]);
      ++c.done;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // after a poll that brought progress

  struct Ctl {
    std::vector<Clock::time_point> sent_at;  // first send of each packet
    int64_t upto = 0;                        // last index committed
    int done = 0;                            // packets committed
    Clock::time_point last_progress;         // or the last send into an idle window, or a resend
  };
  std::vector<Ctl> ctl_;
  std::vector<Clock::duration> latencies_;
  Clock::time_point last_progress_ = Clock::now();
  uint64_t generation_ = 0;  // counts the progress seen

 private:
  int packets_;
  int records_;
  std::unordered_map<std::string, int> index_of_;
};

// Reads every controller's FB_DVS.last_evn_id every kPollEvery, on a
// connection of its own. The journal writes a packet's rows and the new
// last_evn_id in one transaction, so a value seen here means that the rows up
// to it are committed; the one row per controller changes atomically, which a
// scan of the new FB_EVN rows does not give (a read-committed scan can pass a
// row just before its transaction commits and see the next one just after).
class Poller {
 public:
  Poller(const Installation& inst, Board& board)
      : db_(inst.connect()), thread_([this, &board](std::stop_token stop) { run(stop, board); }) {}
  ~Poller() { stop(); }

  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string failure() {
    std::lock_guard lock(failure_mutex_);
    return failure_;
  }
  // The mean time from one poll to the next so far.
  double poll_period_ms() const {
    const int64_t n = polls_.load();
    return n > 0 ? ms(Clock::now() - started_) / static_cast<double>(n) : 0.0;
  }

 private:
  void run(std::stop_token stop, Board& board) {
    try {
      std::vector<std::pair<std::string, int64_t>> rows;
      while (!stop.stop_requested()) {
        const auto started = Clock::now();
        rows.clear();
        {
          Transaction tr(db_);
          Statement q(tr, "SELECT id, last_evn_id FROM fb_dvs");
          for (q.execute(); q.fetch();) rows.emplace_back(q.get_text(0), q.get_int64(1));
          tr.commit();
        }
        const auto at = Clock::now();
        {
          std::lock_guard lock(board.mutex_);
          const uint64_t before = board.generation_;
          for (const auto& [id, last] : rows) board.seen(id, last, at);
          if (board.generation_ != before) board.changed_.notify_all();
        }
        polls_.fetch_add(1);
        std::this_thread::sleep_until(started + kPollEvery);
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(failure_mutex_);
      failure_ = e.what();
    }
  }

  Attachment db_;
  const Clock::time_point started_ = Clock::now();
  std::mutex failure_mutex_;
  std::string failure_;
  std::atomic<int64_t> polls_{0};
  std::jthread thread_;  // last: it uses the members above
};

// ---------------------------------------------------------------- the loads

DbTimestamp timestamp(const std::tm& t) {
  using namespace std::chrono;
  return DbTimestamp(local_days(year{t.tm_year + 1900} / month{static_cast<unsigned>(t.tm_mon + 1)} /
                                day{static_cast<unsigned>(t.tm_mday)})) +
         hours(t.tm_hour) + minutes(t.tm_min) + std::chrono::seconds(t.tm_sec);
}

// The bare client: packets [first, end) of kRawDvs, each a transaction of
// `records` inserts with the values the journal writes. Returns the time taken.
Clock::duration raw_inserts(Attachment& db, int64_t first, int64_t end, int records) {
  const DbTimestamp dt = timestamp(local_now());
  const auto start = Clock::now();
  for (int64_t p = first; p < end; ++p) {
    Transaction tr(db);
    Statement q(tr, kInsertSql);
    for (int r = 1; r <= records; ++r) {
      const int64_t index = p * records + r;
      const auto key = static_cast<int64_t>(card(0, index));
      char ekeyh[17];
      std::snprintf(ekeyh, sizeof ekeyh, "%016llX", static_cast<unsigned long long>(key));
      q.set("dt", dt).set("dvs", kRawDvs).set("evn", int32_t{2}).set("evnh", int32_t{1});
      q.set("uid", std::string_view(ekeyh).substr(4)).set("idh", index).set("usr", int64_t{0});
      q.set("ekey", key).set("ekeyh", std::string_view(ekeyh));
      q.execute();
    }
    tr.commit();
  }
  return Clock::now() - start;
}

// The service's store path without the service: the journal's StoreEvents
// called in this process on a connection of its own, for packets [first, end)
// of kJournalDvs. Its rate against the bare client's is the database work the
// journal adds; the service's rate against it is what the way through UDP,
// the reader and the dispatcher costs.
struct InProcessJournal {
  explicit InProcessJournal(const Installation& inst) : db(std::make_unique<Attachment>(inst.connect())) {
    TDvs dvs;
    dvs.last_evn_id = 0;
    cache.insert_or_assign(kJournalDvs, dvs);
  }

  Clock::duration store(int64_t first, int64_t end, int records) {
    const auto start = Clock::now();
    for (int64_t p = first; p < end; ++p) {
      const std::string packet = event_packet(kJournalDvs, 0, p, records);
      const StoreResult r = StoreEvents(conn, cache, packet, kJournalDvs);
      if (r != StoreResult::Stored) {
        throw std::runtime_error("the journal did not store packet " + std::to_string(p) + ": result " +
                                 std::to_string(static_cast<int>(r)));
      }
    }
    return Clock::now() - start;
  }

  std::unique_ptr<Attachment> db;
  JournalDb conn{db};
  DeviceCache cache;
};

struct LoadFigures {
  Clock::duration elapsed{};  // first datagram sent to last row seen, summed over the rounds
  int64_t resent = 0;         // datagrams sent again after no progress
  int64_t from_service = 0;   // datagrams the fakes received
  bool complete = true;
};

// Every fake sends its packets [first, end), at most `window` unseen at a
// time, until all are seen committed or the service stalls.
void push_events(std::vector<FakeController>& fakes, Board& board, uint16_t service_port, const Options& o,
                 int first, int end, LoadFigures& f) {
  const sockaddr_in to = loopback(INADDR_LOOPBACK, service_port);
  std::vector<int> next(fakes.size(), first);
  const auto start = Clock::now();
  {
    std::lock_guard lock(board.mutex_);
    board.last_progress_ = start;
  }
  auto send = [&](size_t c, int p) {
    const auto bytes = hex_to_bytes(event_packet(fakes[c].id, static_cast<int>(c), p, o.records));
    if (sendto(fakes[c].socket->get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }
  };
  uint8_t sink[2048];
  uint64_t generation = 0;
  for (;;) {
    {
      std::lock_guard lock(board.mutex_);
      generation = board.generation_;
    }
    bool all_done = true;
    for (size_t c = 0; c < fakes.size(); ++c) {
      int done = 0;
      std::vector<int> again;
      {
        std::lock_guard lock(board.mutex_);
        Board::Ctl& ctl = board.ctl_[c];
        done = ctl.done;
        const auto now = Clock::now();
        if (done < next[c] && now - ctl.last_progress > kResendAfter) {
          for (int p = done; p < next[c]; ++p) again.push_back(p);
          ctl.last_progress = now;
        }
        for (int p = next[c]; p < end && p - done < o.window; ++p) {
          if (p == done) ctl.last_progress = now;
          ctl.sent_at[static_cast<size_t>(p)] = now;
        }
      }
      for (int p : again) send(c, p);
      f.resent += static_cast<int64_t>(again.size());
      for (; next[c] < end && next[c] - done < o.window; ++next[c]) send(c, next[c]);
      if (done < end) all_done = false;
      while (recv(fakes[c].socket->get(), sink, sizeof sink, 0) > 0) ++f.from_service;
    }
    std::unique_lock lock(board.mutex_);
    const bool stalled = Clock::now() - board.last_progress_ > kStallLimit;
    if (all_done || stalled) {
      f.elapsed += board.last_progress_ - start;
      f.complete = all_done;
      return;
    }
    // Woken by the poller's progress; the time-out serves the resends.
    board.changed_.wait_for(lock, 50ms, [&] { return board.generation_ != generation; });
  }
}

// ---------------------------------------------------------------- the check

struct JournalCheck {
  int64_t lost = 0, duplicated = 0, strays = 0, wrong_last = 0;
  int64_t raw_rows = 0, journal_rows = 0;  // of the two in-process loads
  bool ok() const { return lost == 0 && duplicated == 0 && strays == 0 && wrong_last == 0; }
};

JournalCheck check_journal(const Installation& inst, const std::vector<FakeController>& fakes, int64_t per_controller) {
  JournalCheck out;
  struct Counts {
    int64_t rows = 0, in_range = 0, distinct = 0;
  };
  std::unordered_map<std::string, Counts> counts;
  std::unordered_map<std::string, int64_t> last;
  Attachment db = inst.connect();
  Transaction tr(db);
  {
    Statement q(tr,
                "SELECT dvs, COUNT(*), SUM(CASE WHEN idh BETWEEN 1 AND :n THEN 1 ELSE 0 END), "
                "COUNT(DISTINCT CASE WHEN idh BETWEEN 1 AND :n THEN idh END) FROM fb_evn GROUP BY dvs");
    q.set("n", per_controller);
    for (q.execute(); q.fetch();) counts[q.get_text(0)] = {q.get_int64(1), q.get_int64(2), q.get_int64(3)};
  }
  {
    Statement q(tr, "SELECT id, last_evn_id FROM fb_dvs");
    for (q.execute(); q.fetch();) last[q.get_text(0)] = q.get_int64(1);
  }
  tr.commit();
  for (const auto& f : fakes) {
    const Counts c = counts[f.id];
    out.lost += per_controller - c.distinct;
    out.duplicated += c.in_range - c.distinct;
    out.strays += c.rows - c.in_range;
    if (last[f.id] != per_controller) ++out.wrong_last;
  }
  out.raw_rows = counts[kRawDvs].rows;
  out.journal_rows = counts[kJournalDvs].rows;
  return out;
}

// ---------------------------------------------------------------- the run

struct Percentiles {
  double mean = 0, p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<Clock::duration> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (const auto& d : v) sum += ms(d);
  p.mean = sum / static_cast<double>(v.size());
  auto at = [&](double q) {
    const auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return ms(v[std::min(i, v.size() - 1)]);
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = ms(v.back());
  return p;
}

int run(const Options& o) {
  const int64_t per_controller = static_cast<int64_t>(o.count) * o.records;
  const int64_t packets = static_cast<int64_t>(o.count) * o.controllers;
  const int64_t events = packets * o.records;
  std::printf("event ingest: %d controllers x %d packets x %d records = %lld events, window %d, %d rounds, "
              "nproc %u, load average %s\n",
              o.controllers, o.count, o.records, static_cast<long long>(events), o.window,
              std::min(o.rounds, o.count), std::thread::hardware_concurrency(), load_average().c_str());
  std::fflush(stdout);

  Installation inst(o.keep);
  if (o.keep) std::printf("program folder: %s (kept)\n", inst.home().c_str());
  auto fakes = make_controllers(o.controllers);
  {
    Attachment db = inst.connect();
    register_controllers(db, fakes);
  }
  const uint16_t udp_port = free_udp_port();
  {
    std::ofstream ini(inst.home() / "settings.ini", std::ios::binary);
    ini << "[main]\r\nstartdebug=1\r\nudpport=" << udp_port << "\r\njsonport=0\r\nDB_path=" << inst.db_dir().string()
        << "\r\nDB_pass=" << testing::fb_password() << "\r\n";
  }

  ServiceProcess service(o.binary, inst.home());
  if (!service.wait_for_log("D030", kStartLimit)) {
    std::fprintf(stderr, "the service did not finish its start-up\n--- system.log\n%s\n--- stderr\n%s\n",
                 tail(service.log(), 30).c_str(), service.errors().c_str());
    return 1;
  }

  Board board(fakes, o.count, o.records);
  Poller poller(inst, board);
  Attachment raw_db = inst.connect();
  InProcessJournal journal(inst);

  // The loads take turns, so that a change in what else the machine does
  // falls on all three alike.
  Clock::duration raw_elapsed{}, journal_elapsed{};
  LoadFigures load;
  const int rounds = std::min(o.rounds, o.count);
  for (int round = 0; round < rounds && load.complete; ++round) {
    const int first = static_cast<int>(static_cast<int64_t>(o.count) * round / rounds);
    const int end = static_cast<int>(static_cast<int64_t>(o.count) * (round + 1) / rounds);
    const int64_t k = o.controllers;
    raw_elapsed += raw_inserts(raw_db, first * k, end * k, o.records);
    journal_elapsed += journal.store(first * k, end * k, o.records);
    push_events(fakes, board, udp_port, o, first, end, load);
  }
  int64_t stored = 0;
  {
    std::lock_guard lock(board.mutex_);
    for (const auto& c : board.ctl_) stored += c.upto;
  }

  const double raw_rate = static_cast<double>(events) / seconds(raw_elapsed);
  std::printf("bare client : %lld events in %.2f s = %.0f events/s (%.3f ms per transaction of %d rows)\n",
              static_cast<long long>(events), seconds(raw_elapsed), raw_rate,
              ms(raw_elapsed) / static_cast<double>(packets), o.records);
  const double journal_rate = static_cast<double>(events) / seconds(journal_elapsed);
  std::printf("journal     : %lld events in %.2f s = %.0f events/s (%.3f ms per packet: its store path in this "
              "process)\n",
              static_cast<long long>(events), seconds(journal_elapsed), journal_rate,
              ms(journal_elapsed) / static_cast<double>(packets));
  const std::string poll_failure = poller.failure();
  const double rate = load.elapsed > Clock::duration::zero()
                          ? static_cast<double>(stored) / seconds(load.elapsed)
                          : 0.0;
  Percentiles lat;
  {
    std::lock_guard lock(board.mutex_);
    lat = percentiles(board.latencies_);
  }
  std::printf("service     : %lld events in %.2f s = %.0f events/s (%.0f packets/s)%s\n",
              static_cast<long long>(stored), seconds(load.elapsed), rate, rate / o.records,
              load.complete ? "" : "  INCOMPLETE: the service stopped storing");
  std::printf("sent->committed per packet: mean %.1f ms, p50 %.1f ms, p99 %.1f ms, max %.1f ms "
              "(FB_DVS polled every %.2f ms)\n",
              lat.mean, lat.p50, lat.p99, lat.max,
              poller.poll_period_ms());
  const double ratio = raw_rate > 0 ? rate / raw_rate : 0.0;
  std::printf("ratio service/bare client: %.2f (target 0.80: %s); journal/bare client %.2f, service/journal %.2f\n",
              ratio, ratio >= 0.8 ? "met" : "missed", journal_rate / raw_rate, rate / journal_rate);
  std::printf("datagrams resent: %lld, datagrams from the service: %lld\n", static_cast<long long>(load.resent),
              static_cast<long long>(load.from_service));
  if (!poll_failure.empty()) std::printf("poller failed: %s\n", poll_failure.c_str());

  poller.stop();
  const std::string ended = service.stop();
  std::printf("service stopped: %s; load average %s\n", ended.c_str(), load_average().c_str());

  const JournalCheck check = check_journal(inst, fakes, per_controller);
  std::printf("journal check: %s (lost %lld, duplicated %lld, other rows %lld, "
              "controllers with last_evn_id other than %lld: %lld); rows of the bare client %lld, of the "
              "journal in this process %lld\n",
              check.ok() ? "every event exactly once" : "FAILED", static_cast<long long>(check.lost),
              static_cast<long long>(check.duplicated), static_cast<long long>(check.strays),
              static_cast<long long>(per_controller), static_cast<long long>(check.wrong_last),
              static_cast<long long>(check.raw_rows), static_cast<long long>(check.journal_rows));
  if (!load.complete || !check.ok()) {
    std::fprintf(stderr, "--- system.log (last lines)\n%s\n--- stderr\n%s\n", tail(service.log(), 20).c_str(),
                 service.errors().c_str());
    return 1;
  }
  return check.raw_rows == events && check.journal_rows == events ? 0 : 1;
}

}  // namespace
}  // namespace orvalis

int main(int argc, char** argv) {
  const auto options = orvalis::parse(argc, argv);
  if (!options) return 2;
  try {
    return orvalis::run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "event_ingest: %s\n", e.what());
    return 1;
  }
}
