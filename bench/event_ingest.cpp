// Event ingest: how many pushed controller events per second the running
// service puts into the event journal, how long one takes from its datagram to
// its committed row, and how that rate compares with what a bare database
// client inserts on the same Firebird server.
//
// The run makes a fresh installation (both databases, brought up to date) in a
// temporary folder, registers K fake controllers on 127.0.0.2, 127.0.0.3, ...
// each with a UDP socket of its own whose port FB_DVS names (so that anything
// the service sends them arrives), and starts the Orvalis binary on that
// folder. Then, one after another on the same database server and each on
// one connection (as the dispatcher has), four loads write as many events as
// the service load will:
//   1. a bare client inserts the FB_EVN rows, one packet of R records per
//      transaction;
//   2. the journal's own store path (StoreEvents) runs in this process, for a
//      controller of its own, one packet per transaction: the database work
//      the service does per packet, without the way through UDP, the reader
//      and the dispatcher, and without sharing a commit among packets;
//   3. every fake controller pushes `count` event packets of R records with
//      running indexes from 1 to the service;
//   4. the bare client again, now committing as many rows per transaction as
//      the service did on average in this round's third load (its commits
//      counted afterwards by the transaction numbers of its rows): the rate
//      the service is measured against, as both then share their commits
//      alike.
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

#include <sys/socket.h>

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
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "controllers/device_cache.h"
#include "controllers/event_journal.h"
#include "controllers/protocol/packet.h"
#include "core/fb.h"
#include "fb_test_db.h"

namespace orvalis {
namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr auto kPollEvery = 1ms;
constexpr auto kResendAfter = 5s;     // a controller without progress sends its unseen packets again
constexpr auto kStallLimit = 20s;     // no progress at all: the service stores nothing
// The rows of the three in-process loads; no fake controller has these ids.
constexpr const char* kRawDvs = "000B3A000000";
constexpr const char* kMatchedDvs = "000B3AFFFFFE";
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
               "  --rounds  the four loads take turns in this many rounds (default 5)\n"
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
      // One read-only transaction and one statement for every poll: read
      // committed, it sees each commit at the next execute. A transaction and
      // a prepare per poll would add their own work on the server, hundreds
      // of times a second, beside the loads the poll watches.
      Transaction tr(db_, Transaction::Access::read_only);
      Statement q(tr, "SELECT id, last_evn_id FROM fb_dvs");
      std::vector<std::pair<std::string, int64_t>> rows;
      while (!stop.stop_requested()) {
        const auto started = Clock::now();
        rows.clear();
        for (q.execute(); q.fetch();) rows.emplace_back(q.get_text(0), q.get_int64(1));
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

// ---------------------------------------------------------------- keeping alive

// While the in-process loads run, the fakes are silent, and a controller that
// stays silent for a minute is marked offline by the service's watchdog, which
// writes its FB_DVS row (racing the journal's last_evn_id update of the same
// row) and a journal row of its own. So while on, every fake sends a packet
// the service takes without any work (a firmware status) every few seconds.
// Off while the fakes push: any packet but an event ends the open batch.
class KeepAlive {
 public:
  KeepAlive(const std::vector<FakeController>& fakes, uint16_t service_port)
      : fakes_(fakes), to_(loopback(INADDR_LOOPBACK, service_port)),
        thread_([this](std::stop_token stop) { run(stop); }) {}

  void on(bool on) { on_.store(on); }

 private:
  static constexpr auto kEvery = 10s;

  void run(std::stop_token stop) {
    auto last = Clock::now() - kEvery;
    while (!stop.stop_requested()) {
      if (on_.load() && Clock::now() - last >= kEvery) {
        for (const auto& f : fakes_) {
          const auto bytes = hex_to_bytes(frame_payload("BE00" + f.id));
          (void)sendto(f.socket->get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                       sizeof to_);
        }
        last = Clock::now();
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  const std::vector<FakeController>& fakes_;
  const sockaddr_in to_;
  std::atomic<bool> on_{false};
  std::jthread thread_;  // last: it uses the members above
};

// ---------------------------------------------------------------- the loads

DbTimestamp timestamp(const std::tm& t) {
  using namespace std::chrono;
  return DbTimestamp(local_days(year{t.tm_year + 1900} / month{static_cast<unsigned>(t.tm_mon + 1)} /
                                day{static_cast<unsigned>(t.tm_mday)})) +
         hours(t.tm_hour) + minutes(t.tm_min) + std::chrono::seconds(t.tm_sec);
}

// The bare client: the rows of packets [first, end) of `dvs` (`records`
// each), with the values the journal writes, `per_commit` rows to a
// transaction on average: the k-th commit comes after row floor(k x
// per_commit), so a fractional average is kept over the whole stretch.
// Returns the time taken.
Clock::duration raw_inserts(Attachment& db, const char* dvs, int64_t first, int64_t end, int records,
                            double per_commit) {
  const DbTimestamp dt = timestamp(local_now());
  const int64_t rows = (end - first) * records;
  const auto start = Clock::now();
  int64_t done = 0;
  for (int64_t commits = 1; done < rows; ++commits) {
    const int64_t upto = std::min(rows, std::max(done + 1, static_cast<int64_t>(per_commit * commits)));
    Transaction tr(db);
    Statement q(tr, kInsertSql);
    for (; done < upto; ++done) {
      const int64_t index = first * records + done + 1;
      const auto key = static_cast<int64_t>(card(0, index));
      char ekeyh[17];
      std::snprintf(ekeyh, sizeof ekeyh, "%016llX", static_cast<unsigned long long>(key));
      q.set("dt", dt).set("dvs", dvs).set("evn", int32_t{2}).set("evnh", int32_t{1});
      q.set("uid", std::string_view(ekeyh).substr(4)).set("idh", index).set("usr", int64_t{0});
      q.set("ekey", key).set("ekeyh", std::string_view(ekeyh));
      q.execute();
    }
    tr.commit();
  }
  return Clock::now() - start;
}

// The service's commits of one round: its rows with indexes [low, high] of
// the fake controllers, and the transactions that inserted them. A row
// version carries the number of the transaction that wrote it, and journal
// rows are never changed afterwards, so the distinct numbers count the
// service's commits without asking anything of the service.
struct Commits {
  int64_t rows = 0;
  int64_t transactions = 0;
};

Commits service_commits(Attachment& db, int64_t low, int64_t high) {
  Commits out;
  Transaction tr(db);
  Statement q(tr,
              "SELECT COUNT(*), COUNT(DISTINCT e.RDB$RECORD_VERSION) FROM fb_evn e "
              "JOIN fb_dvs d ON d.id = e.dvs WHERE d.id <> :journal AND e.idh BETWEEN :low AND :high");
  q.set("journal", kJournalDvs).set("low", low).set("high", high);
  q.execute();
  if (q.fetch()) out = {q.get_int64(0), q.get_int64(1)};
  tr.commit();
  return out;
}

// The service's store path without the service: the journal's StoreEvents
// called in this process on a connection of its own, for packets [first, end)
// of kJournalDvs. Its rate against the bare client's is the database work the
// journal adds; the service's rate against it is what the way through UDP,
// the reader and the dispatcher costs.
struct InProcessJournal {
  explicit InProcessJournal(const Installation& inst)
      : db([&inst] { return std::make_unique<Attachment>(inst.connect()); }) {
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

  ThreadConnection db;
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
  int64_t raw_rows = 0, matched_rows = 0, journal_rows = 0;  // of the in-process loads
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
  out.matched_rows = counts[kMatchedDvs].rows;
  out.journal_rows = counts[kJournalDvs].rows;
  return out;
}

// ---------------------------------------------------------------- the run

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
    register_controllers(db, fakes, {{kJournalDvs, "bench journal"}});
    // The service's watchdog marks a controller that stays silent offline by
    // writing its FB_DVS row, which would collide with the in-process
    // journal's last_evn_id update of the same row; a row that is offline
    // already is left alone.
    db.autocommit("UPDATE fb_dvs SET stat=3 WHERE id=:id", {{"id", kJournalDvs}});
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
  KeepAlive keep_alive(fakes, udp_port);
  Attachment raw_db = inst.connect();
  InProcessJournal journal(inst);

  // The loads take turns, so that a change in what else the machine does
  // falls on all four alike.
  Clock::duration raw_elapsed{}, matched_elapsed{}, journal_elapsed{};
  Commits commits;
  LoadFigures load;
  const int rounds = std::min(o.rounds, o.count);
  for (int round = 0; round < rounds && load.complete; ++round) {
    const int first = static_cast<int>(static_cast<int64_t>(o.count) * round / rounds);
    const int end = static_cast<int>(static_cast<int64_t>(o.count) * (round + 1) / rounds);
    const int64_t k = o.controllers;
    keep_alive.on(true);
    raw_elapsed += raw_inserts(raw_db, kRawDvs, first * k, end * k, o.records, o.records);
    journal_elapsed += journal.store(first * k, end * k, o.records);
    keep_alive.on(false);
    push_events(fakes, board, udp_port, o, first, end, load);
    keep_alive.on(true);
    if (!load.complete) break;
    const Commits c = service_commits(raw_db, static_cast<int64_t>(first) * o.records + 1,
                                      static_cast<int64_t>(end) * o.records);
    commits.rows += c.rows;
    commits.transactions += c.transactions;
    const double per_commit = c.transactions > 0 ? static_cast<double>(c.rows) / c.transactions : o.records;
    matched_elapsed += raw_inserts(raw_db, kMatchedDvs, first * k, end * k, o.records, per_commit);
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
  const double per_commit =
      commits.transactions > 0 ? static_cast<double>(commits.rows) / commits.transactions : 0.0;
  const double matched_rate =
      matched_elapsed > Clock::duration::zero() ? static_cast<double>(events) / seconds(matched_elapsed) : 0.0;
  std::printf("bare client, the service's transactions: %lld events in %.2f s = %.0f events/s "
              "(%.1f rows per transaction, as the service's %lld rows in %lld transactions)\n",
              static_cast<long long>(events), seconds(matched_elapsed), matched_rate, per_commit,
              static_cast<long long>(commits.rows), static_cast<long long>(commits.transactions));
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
  const double fair = matched_rate > 0 ? rate / matched_rate : 0.0;
  std::printf("ratio service/bare client with the service's transactions: %.2f (target 0.70: %s)\n", fair,
              fair >= 0.7 ? "met" : "missed");
  std::printf("datagrams resent: %lld, datagrams from the service: %lld\n", static_cast<long long>(load.resent),
              static_cast<long long>(load.from_service));
  if (!poll_failure.empty()) std::printf("poller failed: %s\n", poll_failure.c_str());

  poller.stop();
  const std::string ended = service.stop();
  std::printf("service stopped: %s; load average %s\n", ended.c_str(), load_average().c_str());

  const JournalCheck check = check_journal(inst, fakes, per_controller);
  std::printf("journal check: %s (lost %lld, duplicated %lld, other rows %lld, "
              "controllers with last_evn_id other than %lld: %lld); rows of the bare client %lld and %lld, of "
              "the journal in this process %lld\n",
              check.ok() ? "every event exactly once" : "FAILED", static_cast<long long>(check.lost),
              static_cast<long long>(check.duplicated), static_cast<long long>(check.strays),
              static_cast<long long>(per_controller), static_cast<long long>(check.wrong_last),
              static_cast<long long>(check.raw_rows), static_cast<long long>(check.matched_rows),
              static_cast<long long>(check.journal_rows));
  if (!load.complete || !check.ok()) {
    std::fprintf(stderr, "--- system.log (last lines)\n%s\n--- stderr\n%s\n", tail(service.log(), 20).c_str(),
                 service.errors().c_str());
    return 1;
  }
  return check.raw_rows == events && check.matched_rows == events && check.journal_rows == events ? 0 : 1;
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
