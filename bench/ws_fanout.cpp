// WebSocket fan-out: how many controller events per second the running
// service delivers to every one of many logged-in WebSocket clients, how long
// an event takes from its datagram to a client, and what a client that stops
// reading does to the others and to itself.
//
// The run makes a fresh installation (both databases, brought up to date) in a
// temporary folder, registers K fake controllers on 127.0.0.2, 127.0.0.3, ...
// in FB_DVS, adds an operator account to FB_UZP, names free ports for the UDP
// reader and the event server in settings.ini and starts the Orvalis binary on
// that folder. Then C clients connect to the event server and log in with the
// account's password digest; the first to log in (so the first in the
// service's client table) is the stalled one: it connects with a 4 KiB
// receive window and after the welcome it never reads again. The others read
// everything; after the welcome each reads its socket in large pieces and
// splits them into frames itself, checking that every frame is one whole
// unmasked text message.
//
// Steps. The fakes then send pushed event packets (command 00, one 8-byte-key
// record each) at a rising rate, each rate for a few seconds, taking turns, so
// that event n of the run comes from controller n mod K with index n div K + 1
// and card code card(controller, index): the "dvs" and "id" members of the
// message a client receives name the event, and "key" must agree. After the
// last datagram of a step the run waits until every reading client has every
// event of the step, or the grace period has passed; an event some reading
// client has not got by then counts as lost. Readers the service dropped
// during a step are replaced by new logged-in clients before the next one, so
// that every step begins with C - 1 readers; a stalled client the service has
// closed is replaced as well, so that each step shows it meet its bound.
//
// Per step it prints the offered rate, the events per second that reached all
// reading clients (events complete at every reader over the time from the
// step's first datagram to the last completion), the time from the datagram to
// a client's receipt over every receipt by the end of the step (p50, p99,
// max), the lost events, the readers the service dropped, the processor time
// of the service, of its busiest thread and of this program (percent of one
// core over the step and its wait), and the state of the stalled client's
// connection as the kernel shows it (/proc/net/tcp: the service's end is
// closed once it leaves ESTABLISHED). At the end the stalled client reads what
// its socket holds, to see whether the service closed it (end of stream or
// reset) or not.
//
// After the steps it sets the step of 2500 events/s against its target (no
// reader dropped, nothing lost, p99 at most 50 ms, the stalled client closed
// by the service). The exit status is 3 when a client got a malformed frame,
// an event the run did not send, a wrong key or an event twice; 1 when the
// run failed, 2 on bad arguments, 0 otherwise.
//
// The receipt times are taken by this program's client threads, so they
// include the clients' own queueing: with half a million messages a second
// the clients share the machine with the service.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/digest.h"
#include "bench_support.h"
#include "controllers/protocol/packet.h"
#include "core/fb.h"
#include "fb_test_db.h"

namespace orvalis {
namespace {

using namespace bench;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr auto kListenLimit = 30s;   // the event server accepts connections after the start-up
constexpr auto kLoginLimit = 120s;   // every client logged in
constexpr auto kDrainSilence = 10s;  // the stalled client's socket gives nothing more
constexpr size_t kLoginWindow = 16;  // logins on their way at once
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr std::string_view kWelcome = R"({"type":"answer","success":1,"atype":0,"answer":"welcome"})";
// What the service must carry: this rate to every reader, none dropped,
// nothing lost, with this p99 from datagram to receipt; meanwhile the
// stalled client is dropped by the bound of its queue.
constexpr int kTargetRate = 2500;
constexpr int kStalledReceiveBuffer = 4096;
constexpr double kTargetP99Ms = 50.0;

struct Options {
  int clients = 200;
  int controllers = 20;
  std::vector<int> rates = {100, 200, 500, 1000, 2000, 2500, 5000};
  int step_seconds = 3;
  int grace_seconds = 5;
  // Reading 500,000 messages a second takes the clients about as much
  // processor time as the service; with fewer threads they set the pace.
  int threads = 8;
  bool keep = false;
  std::string binary = ORV_ORVALIS_BIN;
};

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: ws_fanout [-c CLIENTS] [-k CONTROLLERS] [--rates R1,R2,...] [-d SECONDS] [--grace SECONDS]\n"
               "                 [-t THREADS] [--keep] [--binary PATH]\n"
               "  -c  WebSocket clients, the stalled one included (default 200, 2 to 1000)\n"
               "  -k  fake controllers (default 20, at most 250)\n"
               "  --rates  events per second of the steps (default 100,200,500,1000,2000,2500,5000)\n"
               "  -d  seconds each step sends (default 3)\n"
               "  --grace  seconds after a step's last datagram before what has not arrived is lost (default 5)\n"
               "  -t  threads of the clients (default 8)\n"
               "  --keep    leave the program folder and its databases for a look afterwards\n"
               "  --binary  the Orvalis executable (default: the one built beside this program)\n"
               "The database password is ISC_PASSWORD, else masterkey.\n"
               "Exit status: 0 when every message was a whole text frame holding an event of the run, at most\n"
               "once per client and with its own key; 3 when not; 1 when the run failed; 2 on bad arguments.\n");
}

bool parse_int(std::string_view text, int low, int high, int& into) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  into = v;
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    bool ok = true;
    if ((a == "-c" || a == "--clients") && has_value) {
      ok = parse_int(argv[++i], 2, 1000, o.clients);
    } else if ((a == "-k" || a == "--controllers") && has_value) {
      ok = parse_int(argv[++i], 1, 250, o.controllers);
    } else if (a == "--rates" && has_value) {
      o.rates.clear();
      std::string_view list = argv[++i];
      while (ok && !list.empty()) {
        const size_t comma = list.find(',');
        int rate = 0;
        ok = parse_int(list.substr(0, comma), 1, 1'000'000, rate);
        o.rates.push_back(rate);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
      ok = ok && !o.rates.empty();
    } else if ((a == "-d" || a == "--seconds") && has_value) {
      ok = parse_int(argv[++i], 1, 3600, o.step_seconds);
    } else if (a == "--grace" && has_value) {
      ok = parse_int(argv[++i], 0, 3600, o.grace_seconds);
    } else if ((a == "-t" || a == "--threads") && has_value) {
      ok = parse_int(argv[++i], 1, 64, o.threads);
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--binary" && has_value) {
      o.binary = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      std::exit(0);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "ws_fanout: bad argument near \"%s\"\n", argv[i]);
      usage(stderr);
      return std::nullopt;
    }
  }
  return o;
}

int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Clock::time_point from_ticks(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// ---------------------------------------------------------------- the events

struct Step {
  int rate;
  int64_t first;  // event numbers [first, first + count)
  int64_t count;
};

// Every event of the run by its number: when its datagram left, how many
// reading clients have it, and when the last of them got it. Written by the
// sender and the client threads.
class Ledger {
 public:
  Ledger(int64_t events, int controllers, int readers)
      : sent_(static_cast<size_t>(events)),
        receipts_(static_cast<size_t>(events)),
        complete_(static_cast<size_t>(events)),
        controllers_(controllers),
        readers_(readers) {}

  int64_t events() const { return static_cast<int64_t>(sent_.size()); }
  int controller_of(int64_t n) const { return static_cast<int>(n % controllers_); }
  int64_t index_of(int64_t n) const { return n / controllers_ + 1; }
  // The event number of a controller's index; -1 when the run sends no such event.
  int64_t number(int controller, int64_t index) const {
    if (controller < 0 || controller >= controllers_ || index < 1) return -1;
    const int64_t n = (index - 1) * controllers_ + controller;
    return n < events() ? n : -1;
  }

  void sent(int64_t n, Clock::time_point at) { sent_[static_cast<size_t>(n)].store(ticks(at), std::memory_order_release); }
  // 0: not sent.
  int64_t sent_ticks(int64_t n) const { return sent_[static_cast<size_t>(n)].load(std::memory_order_acquire); }

  void received(int64_t n, Clock::time_point at) {
    if (receipts_[static_cast<size_t>(n)].fetch_add(1, std::memory_order_acq_rel) + 1 == readers_) {
      complete_[static_cast<size_t>(n)].store(ticks(at), std::memory_order_release);
    }
  }
  // 0: some reading client does not have it yet.
  int64_t complete_ticks(int64_t n) const {
    return complete_[static_cast<size_t>(n)].load(std::memory_order_acquire);
  }

 private:
  std::vector<std::atomic<int64_t>> sent_;
  std::vector<std::atomic<int>> receipts_;
  std::vector<std::atomic<int64_t>> complete_;
  const int controllers_;
  const int readers_;
};

// What the clients saw that is not an event of the run.
struct Oddities {
  std::atomic<int64_t> other_messages{0};  // heartbeats, anything not an event
  std::atomic<int64_t> unknown{0};         // an event the run did not send (yet)
  std::atomic<int64_t> wrong_key{0};       // "key" does not belong to "dvs" and "id"
  std::atomic<int64_t> duplicates{0};      // a client got an event twice
  std::atomic<int64_t> malformed{0};       // a frame that is not one whole unmasked text message
};

// A frame from the service at the start of `bytes`; nothing while it has not
// all arrived.
struct Frame {
  bool fin = false;
  bool masked = false;
  uint8_t opcode = 0;
  std::string_view payload;
  size_t size = 0;  // of the whole frame
};

std::optional<Frame> next_frame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  Frame f;
  f.fin = (byte(0) & 0x80) != 0;
  f.opcode = byte(0) & 0x0F;
  f.masked = (byte(1) & 0x80) != 0;
  uint64_t length = byte(1) & 0x7F;
  size_t head = 2;
  const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (bytes.size() < head + extra) return std::nullopt;
  if (extra > 0) {
    length = 0;
    for (size_t i = 0; i < extra; ++i) length = (length << 8) | byte(head + i);
    head += extra;
  }
  if (f.masked) head += 4;
  if (bytes.size() < head || bytes.size() - head < length) return std::nullopt;
  f.payload = bytes.substr(head, static_cast<size_t>(length));
  f.size = head + static_cast<size_t>(length);
  return f;
}

// The value of "name":"..." in a message, or nothing.
std::optional<std::string_view> member(std::string_view text, std::string_view quoted_name) {
  const size_t at = text.find(quoted_name);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t begin = at + quoted_name.size();
  const size_t end = text.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(begin, end - begin);
}

template <class T>
std::optional<T> number_of(std::optional<std::string_view> text, int base = 10) {
  if (!text || text->empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v, base);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------- the clients

struct ClientShared {
  ClientShared(tcp::endpoint server_, std::string login_, Ledger& ledger_, const std::vector<Step>& steps_,
               Oddities& odd_)
      : server(server_),
        host("127.0.0.1:" + std::to_string(server_.port())),
        login(std::move(login_)),
        ledger(ledger_),
        steps(steps_),
        odd(odd_) {}

  const tcp::endpoint server;
  const std::string host;  // of the handshake
  const std::string login;
  Ledger& ledger;
  const std::vector<Step>& steps;
  Oddities& odd;
  std::atomic<int> readers_open{0};

  std::mutex mutex;
  std::condition_variable changed;
  int logins_done = 0;  // succeeded or failed
  int logins_failed = 0;
  std::string first_failure;

  void login_finished(const std::string& failure) {
    std::lock_guard lock(mutex);
    ++logins_done;
    if (!failure.empty()) {
      ++logins_failed;
      if (first_failure.empty()) first_failure = failure;
    }
    changed.notify_all();
  }
};

// One WebSocket client: connects, logs in, and then reads every message (or,
// stalled, none). Its handlers run one at a time on its strand.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(net::io_context& io, ClientShared& shared, bool stalled)
      : ws_(net::make_strand(io)), shared_(shared), stalled_(stalled),
        seen_(static_cast<size_t>(shared.ledger.events()), false), latencies_(shared.steps.size()) {}

  void start() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->connect(); });
  }

  // Its connection failed or the service closed it; then end_reason() says how.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  const std::string& end_reason() const { return end_reason_; }

  // Moves the times from datagram to receipt of the events of step `s` that
  // it has got so far to the end of `into`; any that come later are dropped.
  void take_latencies(size_t s, std::vector<Clock::duration>& into) {
    std::lock_guard lock(latencies_mutex_);
    into.insert(into.end(), latencies_[s].begin(), latencies_[s].end());
    latencies_[s] = {};
    taken_ = s + 1;
  }

  // Of the stalled client, after the login: its port and its socket.
  uint16_t local_port() const { return local_port_; }
  int native_socket() { return beast::get_lowest_layer(ws_).socket().native_handle(); }

 private:
  void connect() {
    if (stalled_) {
      // A small window, so that the service's socket stops taking its data
      // after some hundred kilobytes and its queue meets its bound within a
      // few seconds of events, not after megabytes.
      auto& socket = beast::get_lowest_layer(ws_).socket();
      beast::error_code ec;
      socket.open(tcp::v4(), ec);
      if (!ec) socket.set_option(net::socket_base::receive_buffer_size(kStalledReceiveBuffer), ec);
      if (ec) return fail("socket", ec);
    }
    beast::get_lowest_layer(ws_).expires_after(30s);
    beast::get_lowest_layer(ws_).async_connect(shared_.server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail("connect", ec);
      self->local_port_ = beast::get_lowest_layer(self->ws_).socket().local_endpoint().port();
      // From here the WebSocket stream's own time-outs apply: a bound on the
      // handshake, none on an idle connection.
      beast::get_lowest_layer(self->ws_).expires_never();
      self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      self->ws_.async_handshake(self->shared_.host, "/", [self](beast::error_code ec2) {
        if (ec2) return self->fail("handshake", ec2);
        self->send_login();
      });
    });
  }

  void send_login() {
    ws_.text(true);
    ws_.async_write(net::buffer(shared_.login), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail("login", ec);
      self->ws_.async_read(self->buffer_, [self](beast::error_code ec2, size_t) { self->on_welcome(ec2); });
    });
  }

  void on_welcome(beast::error_code ec) {
    if (ec) return fail("login answer", ec);
    const std::string answer = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (answer != kWelcome) return fail("login answer", {}, answer);
    shared_.login_finished("");
    if (stalled_) return;  // never reads again
    shared_.readers_open.fetch_add(1);
    read_next();
  }

  // After the welcome a reader takes what has arrived on its socket in one
  // read and splits it into frames itself: a message through the WebSocket
  // stream costs the client about as much as it costs the service, and with
  // 199 readers the clients, not the service, would set the pace. Nothing
  // else is sent to it before the events, so the stream holds nothing unread.
  void read_next() {
    if (filled_ == in_.size()) in_.resize(in_.size() * 2);  // a frame longer than the buffer
    beast::get_lowest_layer(ws_).async_read_some(
        net::buffer(in_.data() + filled_, in_.size() - filled_),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_read(ec, n); });
  }

  void on_read(beast::error_code ec, size_t n) {
    const auto now = Clock::now();
    filled_ += n;
    size_t at = 0;
    while (const auto f = next_frame(std::string_view(in_.data() + at, filled_ - at))) {
      at += f->size;
      if (f->opcode == 0x8) {
        const std::string_view why = f->payload.size() > 2 ? f->payload.substr(2) : std::string_view();
        return end("closed by the service (" + std::string(why) + ")");
      }
      if (!f->fin || f->masked || f->opcode != 0x1) {
        shared_.odd.malformed.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      count(f->payload, now);
    }
    std::memmove(in_.data(), in_.data() + at, filled_ - at);
    filled_ -= at;
    if (ec) return end(ec.message());
    read_next();
  }

  void end(std::string why) {
    end_reason_ = std::move(why);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    closed_.store(true, std::memory_order_release);
    shared_.readers_open.fetch_sub(1);
  }

  void count(std::string_view text, Clock::time_point now) {
    if (!text.starts_with(R"({"type":"event",)")) {
      shared_.odd.other_messages.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const auto dvs = member(text, R"("dvs":")");
    const auto index = number_of<int64_t>(member(text, R"("id":")"));
    const auto key = number_of<uint64_t>(member(text, R"("key":")"));
    std::optional<int> controller;
    if (dvs && dvs->size() == 12 && dvs->starts_with("000B3A")) controller = number_of<int>(dvs->substr(6), 16);
    const int64_t n = controller && index ? shared_.ledger.number(*controller - 1, *index) : -1;
    const int64_t sent = n >= 0 ? shared_.ledger.sent_ticks(n) : 0;
    if (sent == 0) {
      shared_.odd.unknown.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (key != card(*controller - 1, *index)) shared_.odd.wrong_key.fetch_add(1, std::memory_order_relaxed);
    if (seen_[static_cast<size_t>(n)]) {
      shared_.odd.duplicates.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    seen_[static_cast<size_t>(n)] = true;
    shared_.ledger.received(n, now);
    size_t s = 0;
    while (s + 1 < shared_.steps.size() && n >= shared_.steps[s + 1].first) ++s;
    std::lock_guard lock(latencies_mutex_);
    if (s >= taken_) latencies_[s].push_back(now - from_ticks(sent));
  }

  void fail(const char* what, beast::error_code ec, const std::string& answer = {}) {
    end_reason_ = std::string(what) + ": " + (ec ? ec.message() : "unexpected \"" + answer + "\"");
    closed_.store(true, std::memory_order_release);
    shared_.login_finished(end_reason_);
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;  // until the welcome
  std::vector<char> in_ = std::vector<char>(256 * 1024);  // then what the socket gave, not yet a whole frame
  size_t filled_ = 0;
  ClientShared& shared_;
  const bool stalled_;
  uint16_t local_port_ = 0;
  std::atomic<bool> closed_{false};
  std::string end_reason_;
  std::vector<bool> seen_;
  // By step; the main thread takes each when its step is over.
  std::mutex latencies_mutex_;
  std::vector<std::vector<Clock::duration>> latencies_;
  size_t taken_ = 0;  // steps taken
};

// Puts a new client in each of `slots` of `clients` and logs it in, a few
// logins on their way at a time; slot 0 is the stalled client, which logs in
// alone, so that it is the first in the service's client table. Empty when
// every one logged in; otherwise why not.
std::string log_in(net::io_context& io, ClientShared& shared, std::vector<std::shared_ptr<Client>>& clients,
                   const std::vector<size_t>& slots) {
  {
    std::lock_guard lock(shared.mutex);
    shared.logins_done = 0;
    shared.logins_failed = 0;
    shared.first_failure.clear();
  }
  const auto deadline = Clock::now() + kLoginLimit;
  int started = 0;
  for (const size_t slot : slots) {
    clients[slot] = std::make_shared<Client>(io, shared, slot == 0);
    clients[slot]->start();
    ++started;
    const int window = slot == 0 ? 1 : static_cast<int>(kLoginWindow);
    std::unique_lock lock(shared.mutex);
    if (!shared.changed.wait_until(lock, deadline, [&] { return started - shared.logins_done < window; })) break;
    if (shared.logins_failed > 0) break;
  }
  std::unique_lock lock(shared.mutex);
  const bool in_time = shared.changed.wait_until(lock, deadline, [&] { return shared.logins_done == started; });
  if (shared.logins_failed > 0) {
    return std::to_string(shared.logins_failed) + " of " + std::to_string(slots.size()) +
           " logins failed, the first: " + shared.first_failure;
  }
  if (!in_time || started != static_cast<int>(slots.size())) {
    return std::to_string(shared.logins_done) + " of " + std::to_string(slots.size()) + " clients logged in in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLoginLimit).count()) + " s";
  }
  return "";
}

// ---------------------------------------------------------------- observations

// The processor time of a process so far: this one (getrusage) or another
// (/proc/<pid>/stat, utime and stime).
Clock::duration own_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto tv = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// The processor time in a /proc/.../stat text (utime and stime), and the
// name of the process or thread.
std::pair<std::string, Clock::duration> cpu_of(const std::string& stat) {
  const size_t open = stat.find('(');
  const size_t paren = stat.rfind(')');
  if (open == std::string::npos || paren == std::string::npos || paren + 2 > stat.size()) return {};
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields 3 to 13 come first; 14 and 15 are utime and stime.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  const double per_tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {stat.substr(open + 1, paren - open - 1),
          std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(static_cast<double>(utime + stime) * per_tick))};
}

Clock::duration process_cpu(pid_t pid) { return cpu_of(read_text("/proc/" + std::to_string(pid) + "/stat")).second; }

// Every thread of a process: its id, name and processor time so far.
struct ThreadCpu {
  std::string tid, name;
  Clock::duration cpu;
};

std::vector<ThreadCpu> threads_cpu(pid_t pid) {
  std::vector<ThreadCpu> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto [name, cpu] = cpu_of(read_text(task.path() / "stat"));
    out.push_back({task.path().filename().string(), std::move(name), cpu});
  }
  return out;
}

// The thread that used the most processor time between two readings.
std::string busiest(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after,
                    Clock::duration wall) {
  const ThreadCpu* top = nullptr;
  Clock::duration most{};
  for (const auto& t : after) {
    Clock::duration used = t.cpu;
    for (const auto& b : before) {
      if (b.tid == t.tid) used -= b.cpu;
    }
    if (top == nullptr || used > most) {
      top = &t;
      most = used;
    }
  }
  if (top == nullptr) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%s %.0f%%", top->name.c_str(), 100.0 * seconds(most) / seconds(wall));
  return text;
}

// The stalled client's connection as the kernel sees it: the service's end
// (local port wsport, remote port the client's) and the client's end.
std::string connection_state(uint16_t service_port, uint16_t client_port) {
  static const char* const kStates[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",   "FIN_WAIT1",
                                        "FIN_WAIT2",  "TIME_WAIT",   "CLOSE",     "CLOSE_WAIT", "LAST_ACK",
                                        "LISTEN",     "CLOSING"};
  std::optional<unsigned> service_state;
  unsigned long service_unsent = 0, client_unread = 0;
  bool client_found = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues;
      if (!(f >> slot >> local >> remote >> state >> queues)) continue;
      const auto port_of = [](const std::string& address) {
        return static_cast<uint16_t>(std::strtoul(address.substr(address.rfind(':') + 1).c_str(), nullptr, 16));
      };
      const unsigned long tx = std::strtoul(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
      const unsigned long rx = std::strtoul(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
      if (port_of(local) == service_port && port_of(remote) == client_port) {
        service_state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
        service_unsent = tx;
      } else if (port_of(local) == client_port && port_of(remote) == service_port) {
        client_found = true;
        client_unread = rx;
      }
    }
  }
  const std::string unread = client_found ? ", " + std::to_string(client_unread / 1024) + " KiB unread" : "";
  if (!service_state) return "closed (service end gone" + unread + ")";
  const std::string name = *service_state < std::size(kStates) ? kStates[*service_state] : "?";
  const std::string unsent = ", " + std::to_string(service_unsent / 1024) + " KiB unsent";
  if (*service_state == 1) return "open" + unread + unsent;
  return "closed (service end " + name + unread + unsent + ")";
}

// Reads what the stalled client's socket holds until the stream ends, the
// connection is reset, or nothing comes for kDrainSilence.
std::string drain(int fd) {
  std::vector<char> buf(1 << 16);
  int64_t bytes = 0;
  auto last = Clock::now();
  const auto kb = [&] { return std::to_string(bytes / 1024) + " KiB"; };
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) return std::string("poll failed: ") + std::strerror(errno);
    if (ready > 0) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0) return "end of stream after " + kb() + ": the service closed it";
      if (n < 0 && errno == ECONNRESET) return "reset after " + kb() + ": the service closed it";
      if (n < 0 && errno != EAGAIN && errno != EINTR) return "read failed after " + kb() + ": " + std::strerror(errno);
      if (n > 0) {
        bytes += n;
        last = Clock::now();
      }
    }
    if (Clock::now() - last > kDrainSilence) {
      return "still open: " + kb() + " read, then nothing for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDrainSilence).count()) + " s";
    }
  }
}

// ---------------------------------------------------------------- the run

bool wait_for_listener(uint16_t port, ServiceProcess& service) {
  const auto deadline = Clock::now() + kListenLimit;
  while (Clock::now() < deadline) {
    net::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (!ec) return true;
    // The first letter is a Latin C, as the service writes it.
    if (service.log().find("ОШИБКА: Cервер событий") != std::string::npos) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void add_operator(const Installation& inst) {
  Attachment db = inst.connect();
  Transaction tr(db);
  Statement q(tr, "INSERT INTO fb_uzp (u_login, u_pass, u_type) VALUES (:login, :pass, 1)");
  q.set("login", std::string_view(kUser)).set("pass", password_digest(kPassword));
  q.execute();
  tr.commit();
}

struct StepFigures {
  int64_t sent = 0;
  Clock::duration sending{};   // first datagram to last
  int64_t complete = 0;        // at every reading client by the end
  Clock::duration delivering{};  // first datagram to the last completion
  int readers_open = 0;
  Percentiles latency;  // datagram to receipt, over every receipt by the end
  Clock::duration service_cpu{}, own_cpu{}, wall{};
  std::string busiest;  // the service's thread that used the most processor time
  std::string stalled;
};

// Sends the step's events at its rate, round the controllers, then waits for
// them to arrive at every reading client, at most the grace period.
StepFigures run_step(size_t s, std::vector<FakeController>& fakes, Ledger& ledger, ClientShared& shared,
                     const std::vector<std::shared_ptr<Client>>& clients, uint16_t udp_port, const Options& o,
                     pid_t service_pid, uint16_t ws_port) {
  const Step& step = shared.steps[s];
  StepFigures f;
  const sockaddr_in to = loopback(INADDR_LOOPBACK, udp_port);
  const auto cpu0 = process_cpu(service_pid);
  const auto threads0 = threads_cpu(service_pid);
  const auto own0 = own_cpu();
  const auto start = Clock::now();
  uint8_t sink[2048];
  auto last_drain = start;
  for (int64_t i = 0; i < step.count; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(i) / step.rate));
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    const int64_t n = step.first + i;
    const int c = ledger.controller_of(n);
    const auto bytes = hex_to_bytes(event_packet(fakes[static_cast<size_t>(c)].id, c, ledger.index_of(n) - 1, 1));
    for (;;) {
      const auto at = Clock::now();
      ledger.sent(n, at);
      if (sendto(fakes[static_cast<size_t>(c)].socket->get(), bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(bytes.size())) {
        if (i == step.count - 1) f.sending = at - start;
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
        throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
      }
      std::this_thread::sleep_for(100us);
    }
    ++f.sent;
    // Whatever the service sends the fakes is not looked at.
    if (Clock::now() - last_drain > 10ms) {
      for (auto& fake : fakes) {
        while (recv(fake.socket->get(), sink, sizeof sink, 0) > 0) {
        }
      }
      last_drain = Clock::now();
    }
  }
  const auto sent_all = Clock::now();
  const auto deadline = sent_all + std::chrono::seconds(o.grace_seconds);
  int64_t checked = step.first;  // events before it are complete
  const int64_t end = step.first + step.count;
  for (;;) {
    while (checked < end && ledger.complete_ticks(checked) != 0) ++checked;
    if (checked == end || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  f.wall = Clock::now() - start;
  f.service_cpu = process_cpu(service_pid) - cpu0;
  f.busiest = busiest(threads0, threads_cpu(service_pid), f.wall);
  f.own_cpu = own_cpu() - own0;
  int64_t last_complete = 0;
  for (int64_t n = step.first; n < end; ++n) {
    const int64_t t = ledger.complete_ticks(n);
    if (t == 0) continue;
    ++f.complete;
    last_complete = std::max(last_complete, t);
  }
  if (last_complete != 0) f.delivering = from_ticks(last_complete) - start;
  f.readers_open = shared.readers_open.load();
  f.stalled = connection_state(ws_port, clients.front()->local_port());
  std::vector<Clock::duration> latencies;
  for (const auto& c : clients) c->take_latencies(s, latencies);
  f.latency = percentiles(std::move(latencies));
  return f;
}

int run(const Options& o) {
  const int readers = o.clients - 1;
  std::vector<Step> steps;
  int64_t events = 0;
  for (int rate : o.rates) {
    const int64_t count = static_cast<int64_t>(rate) * o.step_seconds;
    steps.push_back({rate, events, count});
    events += count;
  }
  std::string rates;
  for (int rate : o.rates) rates += (rates.empty() ? "" : ",") + std::to_string(rate);
  std::printf("ws fan-out: %d clients (1 stalled, %d reading), %d controllers, steps of %s events/s x %d s, "
              "grace %d s, %d client threads; nproc %u, load average %s\n",
              o.clients, readers, o.controllers, rates.c_str(), o.step_seconds, o.grace_seconds, o.threads,
              std::thread::hardware_concurrency(), load_average().c_str());
  std::fflush(stdout);

  Installation inst(o.keep);
  if (o.keep) std::printf("program folder: %s (kept)\n", inst.home().c_str());
  auto fakes = make_controllers(o.controllers);
  {
    Attachment db = inst.connect();
    register_controllers(db, fakes);
  }
  add_operator(inst);
  const uint16_t udp_port = free_udp_port();
  const uint16_t ws_port = free_tcp_port();
  {
    std::ofstream ini(inst.home() / "settings.ini", std::ios::binary);
    // Every client comes from the one loopback address.
    ini << "[main]\r\nstartdebug=1\r\nudpport=" << udp_port << "\r\njsonport=0\r\nwsport=" << ws_port
        << "\r\nwsmaxperip=" << o.clients << "\r\nDB_path=" << inst.db_dir().string()
        << "\r\nDB_pass=" << testing::fb_password() << "\r\n";
  }

  ServiceProcess service(o.binary, inst.home());
  const auto failed = [&](const char* what) {
    std::fprintf(stderr, "%s\n--- system.log\n%s\n--- stderr\n%s\n", what, tail(service.log(), 30).c_str(),
                 service.errors().c_str());
    return 1;
  };
  if (!service.wait_for_log("D030", kStartLimit)) return failed("the service did not finish its start-up");
  if (!wait_for_listener(ws_port, service)) return failed("the event server does not accept connections");

  Ledger ledger(events, o.controllers, readers);
  Oddities odd;
  ClientShared shared(tcp::endpoint(net::ip::address_v4::loopback(), ws_port),
                      std::string(R"({"command":"login","user":")") + kUser + R"(","password":")" +
                          password_digest(kPassword) + R"("})",
                      ledger, steps, odd);

  net::io_context io;
  auto work = net::make_work_guard(io);
  std::vector<std::jthread> threads;
  for (int i = 0; i < o.threads; ++i) threads.emplace_back([&io] { io.run(); });
  // Stops the clients' threads on every way out; the clients go after them.
  std::vector<std::shared_ptr<Client>> clients(static_cast<size_t>(o.clients));
  std::vector<std::shared_ptr<Client>> dropped;  // readers the service closed, replaced
  std::vector<std::shared_ptr<Client>> dropped_stalled;
  struct Stopper {
    net::io_context& io;
    std::vector<std::jthread>& threads;
    ~Stopper() {
      io.stop();
      threads.clear();
    }
  } stopper{io, threads};

  std::vector<size_t> slots(clients.size());
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = i;
  const auto login_start = Clock::now();
  if (const std::string failure = log_in(io, shared, clients, slots); !failure.empty()) {
    std::fprintf(stderr, "login: %s\n", failure.c_str());
    return failed("not every client logged in");
  }
  std::printf("logged in: %d clients in %.2f s\n", o.clients, seconds(Clock::now() - login_start));

  std::printf("%9s %7s %11s %8s %6s %8s %8s %8s %7s %8s %-21s %6s  %s\n", "offered/s", "sent", "delivered/s",
              "complete", "lost", "p50 ms", "p99 ms", "max ms", "dropped", "service", "its busiest thread", "bench",
              "stalled client");
  std::optional<StepFigures> at_target;
  for (size_t s = 0; s < steps.size(); ++s) {
    // Each step begins with every reader connected: the ones the service
    // dropped in the step before are replaced; so is the stalled client once
    // the service has closed it, so that each step shows it meet its bound.
    slots.clear();
    if (connection_state(ws_port, clients.front()->local_port()).starts_with("closed")) {
      dropped_stalled.push_back(clients.front());
      slots.push_back(0);
    }
    for (size_t i = 1; i < clients.size(); ++i) {
      if (!clients[i]->closed()) continue;
      dropped.push_back(clients[i]);
      slots.push_back(i);
    }
    if (const std::string failure = log_in(io, shared, clients, slots); !failure.empty()) {
      std::fprintf(stderr, "login of the replacements: %s\n", failure.c_str());
      return failed("not every client logged in");
    }
    const StepFigures f = run_step(s, fakes, ledger, shared, clients, udp_port, o, service.pid(), ws_port);
    const double offered = f.sending > Clock::duration::zero()
                               ? static_cast<double>(f.sent - 1) / seconds(f.sending)
                               : static_cast<double>(steps[s].rate);
    const double delivered = f.delivering > Clock::duration::zero()
                                 ? static_cast<double>(f.complete) / seconds(f.delivering)
                                 : 0.0;
    std::printf("%9.0f %7lld %11.0f %8lld %6lld %8.1f %8.1f %8.1f %7d %7.0f%% %-21s %5.0f%%  %s\n", offered,
                static_cast<long long>(f.sent), delivered, static_cast<long long>(f.complete),
                static_cast<long long>(steps[s].count - f.complete), f.latency.p50, f.latency.p99, f.latency.max,
                readers - f.readers_open, 100.0 * seconds(f.service_cpu) / seconds(f.wall), f.busiest.c_str(),
                100.0 * seconds(f.own_cpu) / seconds(f.wall), f.stalled.c_str());
    std::fflush(stdout);
    if (steps[s].rate == kTargetRate) at_target = f;
  }
  if (at_target) {
    const StepFigures& f = *at_target;
    const int64_t lost = static_cast<int64_t>(kTargetRate) * o.step_seconds - f.complete;
    const int dropped_readers = readers - f.readers_open;
    const bool stalled_gone = f.stalled.starts_with("closed");
    const bool met = lost == 0 && dropped_readers == 0 && f.latency.p99 <= kTargetP99Ms && stalled_gone;
    std::printf("target at %d events/s: readers dropped %d (limit 0), lost %lld (limit 0), p99 %.1f ms (limit %.0f ms), "
                "stalled client %s (must be closed by the service): %s\n",
                kTargetRate, dropped_readers, static_cast<long long>(lost), f.latency.p99, kTargetP99Ms,
                stalled_gone ? "closed" : "open", met ? "met" : "NOT met");
  } else {
    std::printf("target at %d events/s: not measured (no step of that rate)\n", kTargetRate);
  }

  std::printf("stalled client: %s\n", drain(clients.front()->native_socket()).c_str());
  io.stop();
  threads.clear();
  std::printf("service stopped: %s; load average %s\n", service.stop().c_str(), load_average().c_str());

  for (size_t i = 1; i < clients.size(); ++i) {
    if (clients[i]->closed()) dropped.push_back(clients[i]);
  }
  std::printf("stalled clients closed by the service and replaced: %zu\n", dropped_stalled.size());
  std::printf("readers dropped by the service: %zu%s%s\n", dropped.size(), dropped.empty() ? "" : "; the first: ",
              dropped.empty() ? "" : dropped.front()->end_reason().c_str());
  const bool sound =
      odd.unknown.load() == 0 && odd.wrong_key.load() == 0 && odd.duplicates.load() == 0 && odd.malformed.load() == 0;
  std::printf("other messages %lld, unknown events %lld, wrong keys %lld, duplicates %lld, malformed frames %lld "
              "(limit 0 for all but the first): %s\n",
              static_cast<long long>(odd.other_messages.load()), static_cast<long long>(odd.unknown.load()),
              static_cast<long long>(odd.wrong_key.load()), static_cast<long long>(odd.duplicates.load()),
              static_cast<long long>(odd.malformed.load()), sound ? "held" : "FAILED");
  return sound ? 0 : 3;
}

}  // namespace
}  // namespace orvalis

int main(int argc, char** argv) {
  const auto options = orvalis::parse(argc, argv);
  if (!options) return 2;
  try {
    return orvalis::run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws_fanout: %s\n", e.what());
    return 1;
  }
}
