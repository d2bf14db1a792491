// Sync upload: how fast the upload workers push data to IP controllers, and
// how that compares with the bare round-trip rate of loopback UDP.
//
// Everything runs in this process on a fresh installation database: the real
// workers (UpdateThreadPool, full_upload_run, journal_run_of) on the real
// steady clock, the real sender (ControllerLink) sending UDP datagrams to
// fake controllers bound on 127.0.0.x, and the real packet dispatcher that
// hands the acknowledgements to the workers' slots. A fake controller answers
// every command with its acceptance at once, to a server socket on 127.0.0.1
// whose datagrams go to DvsPacketList and from there, on a thread of their
// own, through PacketDispatcher::take_one, as the service's reader does.
//
// Loads, each `rounds` times:
//   1. full upload of a controller holding 1,000 keys;
//   2. full upload of a controller holding 10,000 keys;
//   3. one journal row (a changed key) fanned out to 50 controllers, one
//      worker each, all at once.
// The limit: a bare UDP ping-pong between two loopback sockets, measured in
// the same run. Every acknowledged command is one round trip, so
// commands per second set against round trips per second says how much of
// the wire's rate the handshake uses.
//
// Each row is judged against its target: a full upload of 10,000 keys within
// 2 s, a full upload's commands at 20% of the round trips or more, the
// journal row at all fan-out controllers within 50 ms. The workers hand
// their database connections on as the service's do, so the first fan-out
// logs in and the later ones do not. The exit status says whether every
// upload completed as it should, not whether the targets were met.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controllers/device_cache.h"
#include "controllers/dispatcher.h"
#include "controllers/link.h"
#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"
#include "controllers/update_slots.h"
#include "core/fb.h"
#include "core/logs.h"
#include "core/main_loop.h"
#include "core/string_list.h"
#include "installation_db.h"
#include "sync/full_upload.h"
#include "sync/journal_run.h"
#include "sync/update_pool.h"
#include "sync/worker_connections.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A UDP socket bound on ip:0, closed at the end.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind " + ip + ": " + std::strerror(errno));
    }
    timeval tv{0, 100'000};  // lets the loops look at their stop
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int buf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = a;
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  const sockaddr_in& addr() const { return addr_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

// A controller that accepts every command at once, to the server socket.
class FakeController {
 public:
  FakeController(std::string dvs, std::string ip, const sockaddr_in& server)
      : dvs_(std::move(dvs)), ip_(std::move(ip)), socket_(ip_), server_(server) {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  const std::string& dvs() const { return dvs_; }
  const std::string& ip() const { return ip_; }
  uint16_t port() const { return socket_.port(); }
  uint64_t received() const { return received_.load(); }

 private:
  void loop(const std::stop_token& stop) {
    uint8_t buf[2048];
    while (!stop.stop_requested()) {
      const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
      if (n < 4) continue;
      received_.fetch_add(1);
      char code[3];
      std::snprintf(code, sizeof code, "%02X", buf[3]);
      const auto reply = hex_to_bytes(frame_payload(std::string(code) + "00" + dvs_ + "F0"));
      ::sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
               sizeof server_);
    }
  }

  const std::string dvs_;
  const std::string ip_;
  UdpSocket socket_;
  const sockaddr_in server_;
  std::atomic<uint64_t> received_{0};
  std::jthread thread_;  // last: it uses everything above
};

// Round trips per second of a bare UDP ping-pong on loopback.
double ping_pong_rate(int count) {
  UdpSocket a("127.0.0.1");
  UdpSocket b("127.0.0.1");
  std::jthread echo([&](std::stop_token stop) {
    uint8_t buf[256];
    sockaddr_in from{};
    while (!stop.stop_requested()) {
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(b.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(b.fd(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  // A packet of the size of an acknowledged key batch's answer.
  const auto packet = hex_to_bytes(frame_payload("C2000000000000000000F0"));
  uint8_t buf[256];
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    ::sendto(a.fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&b.addr()), sizeof(sockaddr_in));
    if (::recv(a.fd(), buf, sizeof buf, 0) <= 0) throw std::runtime_error("ping-pong lost a packet");
  }
  return count / seconds_since(t0);
}

struct Options {
  int rounds = 2;
  int fanout = 50;
  std::vector<int> key_counts = {1000, 10000};
};

std::string dvs_id(int n) {
  char out[16];
  std::snprintf(out, sizeof out, "000B3A%06X", static_cast<unsigned>(n) & 0xFFFFFFu);
  return out;
}

// One run of the pool: the workers for `fields`, slot i for fields[i], all at
// once; waits until every one is idle. Seconds.
struct PoolRun {
  Clock::time_point start, end;
};
PoolRun run_pool(UpdateThreadPool& pool, const std::vector<UpdateWorkerFields>& fields) {
  const auto t0 = Clock::now();
  for (size_t i = 0; i < fields.size(); ++i) pool.start(i, fields[i]);
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < fields.size() && all; ++i) all = pool.state(i).idle;
    if (all) break;
    std::this_thread::sleep_for(200us);
    if (seconds_since(t0) > 600) throw std::runtime_error("the workers did not finish in 10 minutes");
  }
  const auto t1 = Clock::now();
  for (size_t i = 0; i < fields.size(); ++i) pool.clear(i);
  return {t0, t1};
}

int run(const Options& o) {
  std::printf("nproc %u\n", std::thread::hardware_concurrency());
  const double rtt_rate = ping_pong_rate(20000);
  std::printf("bare UDP ping-pong on loopback: %.0f round trips/s (%.1f us each)\n", rtt_rate, 1e6 / rtt_rate);

  std::printf("making the installation database...\n");
  testing::Installation installation;
  const auto connect = [&installation] { return std::make_unique<Attachment>(installation.main()); };

  // ---- the server side: logs, link (cache and sender), dispatcher
  const auto dir = std::filesystem::temp_directory_path() / ("sync_upload_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct DirGone {
    std::filesystem::path p;
    ~DirGone() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } dir_gone{dir};
  Logs logs(dir, false, false);
  std::mutex send_lock;
  StringList packets;
  StringList event_queue;
  const std::vector<ipt> ip_table;
  MainLoop main_loop;
  const std::atomic<bool> encryption_on{false};
  const PacketKey machine_key{};
  ControllerLink link(LinkDeps{
      .logs = logs,
      .SendLock = send_lock,
      .DvsPacketList = packets,
      .EventQueue = event_queue,
      .IpTable = ip_table,
      .main_loop = main_loop,
      .cipher = CipherSetting{encryption_on, machine_key},
  });
  DeviceCache& cache = link.cache();
  UpdateSlots slots;
  UdpStatistics stats;
  ComAnswerSlots answers;
  PacketDispatcher dispatcher(DispatcherContext{
      .logs = logs,
      .DvsPacketList = packets,
      .cache = cache,
      .UpdateThreadPool = slots,
      .stats = stats,
      .com_answer_slots = answers,
      .connect = {},
  });

  // The server socket: datagrams to DvsPacketList as "hex|sender", and the
  // dispatcher's thread taking them off.
  UdpSocket server("127.0.0.1");
  std::jthread reader([&](std::stop_token stop) {
    uint8_t buf[2048];
    sockaddr_in from{};
    while (!stop.stop_requested()) {
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(server.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      packets.push_back(bytes_to_hex(std::span<const uint8_t>(buf, static_cast<size_t>(n))) + "|" + ip);
    }
  });
  std::jthread dispatching([&](std::stop_token stop) {
    while (!stop.stop_requested()) dispatcher.take_one(stop, 100ms);
  });

  // ---- the controllers and their data
  Attachment db = installation.main();
  db.autocommit("INSERT INTO fb_gra (id,id2,prost,vyear) VALUES (100,5,'FF00',2024)");
  auto add_dvs = [&](const std::string& id, const std::string& ip) {
    db.autocommit("INSERT INTO fb_dvs (id,name,ip,tpn,nmode,rel,last_upd_id) VALUES (:id,'dev',:ip,0,1,1,0)",
                  {{"id", id}, {"ip", ip_to_hex(ip)}});
  };
  // `count` keys in scheme `td`, users and key ids from `first`.
  auto add_keys = [&](int td, int64_t first, int count) {
    Transaction tr(db);
    {
      Statement key(tr,
                    "INSERT INTO fb_key (id,cid,guid,dn,fblock,expd,flag2,flag3,flag4,extcode) "
                    "VALUES (:id,0,:id,1,0,'1900-01-01',0,0,0,0)");
      Statement tdg(tr, "INSERT INTO fb_tdg (userid,td,gyear1,graph1,flag1) VALUES (:id,:td,2024,100,1)");
      for (int64_t id = first; id < first + count; ++id) {
        key.set("id", id).execute();
        tdg.set("id", id).set("td", td).execute();
      }
    }
    tr.commit();
  };
  std::vector<std::unique_ptr<FakeController>> fakes;
  auto add_fake = [&](const std::string& id, const std::string& ip) -> FakeController& {
    auto& f = *fakes.emplace_back(std::make_unique<FakeController>(id, ip, server.addr()));
    TDvs d;
    d.status = 0;
    d.rel = 1;
    d.nmode = 1;
    d.ip_lb7 = ip;
    d.port = f.port();
    cache.insert_or_assign(id, d);
    add_dvs(id, ip);
    return f;
  };

  struct FullCase {
    int keys;
    FakeController* fake;
  };
  std::vector<FullCase> full_cases;
  int64_t next_key = 1'000'000;
  for (size_t i = 0; i < o.key_counts.size(); ++i) {
    const std::string id = dvs_id(0xA00 + static_cast<int>(i));
    FakeController& f = add_fake(id, "127.0.0." + std::to_string(200 + i));
    const int td = 1000 + static_cast<int>(i);
    db.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (:ob,:k)", {{"ob", td}, {"k", id}});
    add_keys(td, next_key, o.key_counts[i]);
    next_key += o.key_counts[i];
    full_cases.push_back({o.key_counts[i], &f});
  }
  std::vector<FakeController*> fan;
  for (int i = 0; i < o.fanout; ++i) {
    const std::string id = dvs_id(0x100 + i);
    fan.push_back(&add_fake(id, "127.0.0." + std::to_string(2 + i)));
    db.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (30,:k)", {{"k", id}});
  }
  const int64_t fan_key = 9'000'000;
  add_keys(30, fan_key, 1);

  // What the fan-out's journal positions would cost committed one by one, on
  // one connection: the runs commit them in groups instead.
  {
    const auto t0 = Clock::now();
    for (FakeController* fake : fan) {
      db.autocommit("UPDATE fb_dvs SET last_upd_id=last_upd_id WHERE id=:id", {{"id", fake->dvs()}});
    }
    const double took = seconds_since(t0);
    std::printf("position updates of the %zu fan-out controllers, committed one by one: %.1f ms (%.2f ms each)\n",
                fan.size(), took * 1000, took * 1000 / static_cast<double>(fan.size()));
  }

  // ---- the workers
  std::atomic<uint64_t> sent{0};
  // Steady time of the first and the last send of a run, in ns; 0: none yet.
  std::atomic<int64_t> first_send{0};
  std::atomic<int64_t> last_send{0};
  const auto ns_now = [] { return static_cast<int64_t>(Clock::now().time_since_epoch().count()); };
  const ControllerSend to_link = send_through_link(link);
  // The workers hand their connections on, as the service's do.
  WorkerConnections connections(connect, {}, UPDATE_POOL_SIZE, 60s);
  JournalRunContext jctx{.connect = connections.connect(), .release = connections.release(), .cache = cache};
  UpdateThreadPool pool(UpdateWorkerContext{
      .slots = slots,
      .cache = cache,
      .logs = logs,
      .send =
          [&](std::string_view id, std::string_view payload) {
            sent.fetch_add(1);
            int64_t none = 0;
            const int64_t now = ns_now();
            first_send.compare_exchange_strong(none, now);
            last_send = now;
            to_link(id, payload);
          },
      .runs = UploadRuns{.full_upload = full_upload_run(FullUploadContext{
                             .cache = cache, .connect = connections.connect(), .release = connections.release()}),
                         .journal_run = journal_run_of(jctx)},
  });

  auto check_error = [&](const std::string& id) {
    const TDvs d = cache.find(id).value();
    if (!d.lasterror.empty()) throw std::runtime_error(id + " ended with " + d.lasterror);
    return d;
  };
  auto received = [&] {
    uint64_t n = 0;
    for (const auto& f : fakes) n += f->received();
    return n;
  };

  // seconds: the whole run; db read: from the start to the first packet
  // (connection and selections); wire: from the first packet to the end.
  // Targets: a full upload of 10,000 keys within 2 s; a full upload's wire
  // rate at least 20% of the round trips; one journal row to the fan-out
  // controllers within 50 ms.
  constexpr double kFullUploadLimit = 2.0;  // s, for 10,000 keys
  constexpr int kFullUploadLimitKeys = 10000;
  constexpr double kWireShare = 20.0;       // % of the bare round trips
  constexpr double kFanOutLimit = 0.050;    // s
  struct Target {
    std::string what;
    int met = 0;
    int tried = 0;
  };
  std::vector<Target> targets;
  auto judge = [&](const std::string& what, bool met) {
    auto it = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.what == what; });
    if (it == targets.end()) it = targets.insert(targets.end(), Target{what});
    ++it->tried;
    if (met) ++it->met;
    return what + (met ? ": met" : ": NOT met");
  };
  // wire pkt/s: packets over the wire time, which ends with the final
  // database update; cmd/s: one command after the other, from the first send
  // to the last, which is what the handshake allows ("of limit" is this one).
  std::printf("%-28s %5s %8s %8s %8s %8s %9s %11s %9s %9s  %s\n", "load", "round", "seconds", "db read", "wire",
              "packets", "answered", "wire pkt/s", "cmd/s", "of limit", "targets");
  enum class Load { FullUpload, FanOut };
  auto report = [&](Load kind, int keys, const std::string& load, int round, const PoolRun& r,
                    uint64_t packets_sent, uint64_t got) {
    const Clock::time_point first{Clock::duration(first_send.load())};
    const double total = std::chrono::duration<double>(r.end - r.start).count();
    const double read = std::chrono::duration<double>(first - r.start).count();
    const double wire = std::chrono::duration<double>(r.end - first).count();
    const double rate = static_cast<double>(packets_sent) / wire;
    const double sending = static_cast<double>(last_send.load() - first_send.load()) / 1e9;
    const double cadence = packets_sent > 1 ? static_cast<double>(packets_sent - 1) / sending : rate;
    const double share = 100.0 * cadence / rtt_rate;
    std::string verdicts;
    char what[96];
    if (kind == Load::FullUpload) {
      if (keys >= kFullUploadLimitKeys) {
        std::snprintf(what, sizeof what, "%d keys <= %.0f s", keys, kFullUploadLimit);
        verdicts += judge(what, total <= kFullUploadLimit) + "; ";
      }
      std::snprintf(what, sizeof what, "%d keys wire >= %.0f%% of limit", keys, kWireShare);
      verdicts += judge(what, share >= kWireShare);
    } else if (round == 1) {
      // The service keeps its worker connections; only the first fan-out
      // after its start logs them in.
      verdicts += "first fan-out: logs in the connections, not judged";
    } else {
      std::snprintf(what, sizeof what, "fan-out < %.0f ms", kFanOutLimit * 1000);
      verdicts += judge(what, total < kFanOutLimit);
    }
    std::printf("%-28s %5d %8.3f %8.3f %8.3f %8llu %9llu %11.1f %9.1f %8.2f%%  %s\n", load.c_str(), round, total,
                read, wire, static_cast<unsigned long long>(packets_sent), static_cast<unsigned long long>(got), rate,
                cadence, share, verdicts.c_str());
    std::fflush(stdout);
  };

  int64_t journal_id = 0;
  for (int round = 1; round <= o.rounds; ++round) {
    for (const FullCase& c : full_cases) {
      cache.update(c.fake->dvs(), [](TDvs& d) { d.rel = 1; });
      UpdateWorkerFields f;
      f.dvs = c.fake->dvs();
      f.gen = generation_of(f.dvs);
      f.key8 = f.gen == Generation::Gen2;
      f.fullup = true;
      f.delay = 0ms;
      f.lastupdid = journal_id;
      f.starttime = Clock::now();
      const uint64_t s0 = sent.load(), r0 = received();
      first_send = 0;
      last_send = 0;
      const PoolRun s = run_pool(pool, {f});
      const TDvs d = check_error(f.dvs);
      if (d.rel != 0) throw std::runtime_error("the full upload did not end with rel 0");
      report(Load::FullUpload, c.keys, "full upload, " + std::to_string(c.keys) + " keys", round, s,
             sent.load() - s0, received() - r0);
    }

    // One changed key, journalled once, for every fan-out controller.
    ++journal_id;
    db.autocommit("INSERT INTO fb_upd (id,type_upd,id_upd,flag_upd) VALUES (:id,3,:k,1)",
                  {{"id", journal_id}, {"k", std::to_string(fan_key)}});
    std::vector<UpdateWorkerFields> fields;
    for (FakeController* fake : fan) {
      UpdateWorkerFields f;
      f.dvs = fake->dvs();
      f.gen = generation_of(f.dvs);
      f.key8 = f.gen == Generation::Gen2;
      f.fullup = false;
      f.delay = 0ms;
      f.lastupdid = journal_id - 1;
      f.starttime = Clock::now();
      fields.push_back(f);
    }
    const uint64_t s0 = sent.load(), r0 = received();
    first_send = 0;
    last_send = 0;
    const PoolRun s = run_pool(pool, fields);
    for (FakeController* fake : fan) {
      const TDvs d = check_error(fake->dvs());
      if (d.last_upd_id != journal_id) throw std::runtime_error(fake->dvs() + " did not take the journal row");
    }
    report(Load::FanOut, 0, "journal row to " + std::to_string(o.fanout) + " ctrls", round, s, sent.load() - s0,
           received() - r0);
  }
  std::printf("limit: one acknowledged command is one round trip; \"of limit\" = cmd/s / round trips/s\n");
  std::printf("targets (the exit status says only whether every upload completed as it should):\n");
  for (const Target& t : targets) {
    std::printf("  %-40s met in %d of %d rounds\n", t.what.c_str(), t.met, t.tried);
  }
  return 0;
}

}  // namespace
}  // namespace orvalis

int main(int argc, char** argv) {
  orvalis::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::atoi(argv[++i]);
    } else if (a == "--fanout" && i + 1 < argc) {
      o.fanout = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: sync_upload [--rounds N] [--fanout K]\n"
                   "  --rounds  each load this many times (default 2)\n"
                   "  --fanout  controllers of the journal fan-out (default 50, at most 50)\n"
                   "The database password is ISC_PASSWORD, else masterkey.\n");
      return 2;
    }
  }
  if (o.rounds < 1 || o.fanout < 1 || o.fanout > 50) {
    std::fprintf(stderr, "sync_upload: bad option\n");
    return 2;
  }
  try {
    return orvalis::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_upload: %s\n", e.what());
    return 1;
  }
}
