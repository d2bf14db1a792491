/*
 * Runs two exchanges between controllers and people outside them, on two locked maps keyed by
 * device id. confirm_request stores a fresh id and announces it; decide later trades that id for
 * one decision packet. use_key adds a pending entry, sends the start and blocks, while
 * virtual_pass answers the controller's challenge and stores the verdict that wakes it. The two
 * must therefore run on different threads: a use_key that holds up the handling of packets would
 * wait out its limit.
 */
#include "controllers/confirmations.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <random>
#include <utility>

#include "controllers/dispatcher.h"
#include "controllers/protocol/commands.h"
#include "core/helpers.h"
#include "core/service.h"

namespace orvalis {

using namespace std::chrono;

// ---------------------------------------------------------------- registries

void ConfirmHashes::open(std::string device_id, TConfHash request) {
  std::lock_guard lock(ConfirmHashesLock);
  // Once replaced, the earlier id matches nothing, so a late decision on the older request is
  // refused.
  hashes_.insert_or_assign(std::move(device_id), std::move(request));
}

bool ConfirmHashes::spend(std::string_view device_id, std::string_view cid) {
  if (!is_confirmation_id(cid)) return false;
  // Lookup, comparison and removal share one lock, so of two decisions that arrive together with
  // the same id only one gets true. A wrong id leaves the request open for the right one.
  std::lock_guard lock(ConfirmHashesLock);
  const auto it = hashes_.find(device_id);
  if (it == hashes_.end() || it->second.hash != cid) return false;
  hashes_.erase(it);
  return true;
}

void ConfirmHashes::forget(std::string_view device_id) {
  std::lock_guard lock(ConfirmHashesLock);
  if (const auto it = hashes_.find(device_id); it != hashes_.end()) hashes_.erase(it);
}

std::optional<TConfHash> ConfirmHashes::find(std::string_view device_id) const {
  std::lock_guard lock(ConfirmHashesLock);
  const auto it = hashes_.find(device_id);
  if (it == hashes_.end()) return std::nullopt;
  return it->second;
}

size_t ConfirmHashes::size() const {
  std::lock_guard lock(ConfirmHashesLock);
  return hashes_.size();
}

void ConfirmHashes::clear() {
  std::lock_guard lock(ConfirmHashesLock);
  hashes_.clear();
}

bool VirtualKeys::add(std::string device_id, TVkey vkey) {
  std::lock_guard lock(VirtualKeysLock);
  // try_emplace leaves a pending entry as it is, so a second use cannot swap the key while the
  // first still waits for its challenge.
  return keys_.try_emplace(std::move(device_id), std::move(vkey)).second;
}

void VirtualKeys::remove(std::string_view device_id) {
  {
    std::lock_guard lock(VirtualKeysLock);
    if (const auto it = keys_.find(device_id); it != keys_.end()) keys_.erase(it);
  }
  // Wakes a waiter whose entry has just gone, so that it returns "" now and not at its deadline.
  changed_.notify_all();
}

std::optional<TVkey> VirtualKeys::find(std::string_view device_id) const {
  std::lock_guard lock(VirtualKeysLock);
  const auto it = keys_.find(device_id);
  if (it == keys_.end()) return std::nullopt;
  // A copy, so the caller can encipher and send without holding the lock.
  return it->second;
}

bool VirtualKeys::set_result(std::string_view device_id, std::string result) {
  {
    std::lock_guard lock(VirtualKeysLock);
    const auto it = keys_.find(device_id);
    if (it == keys_.end()) return false;
    it->second.result = std::move(result);
  }
  changed_.notify_all();
  return true;
}

std::string VirtualKeys::wait_result(std::string_view device_id, steady_clock::time_point deadline) const {
  std::unique_lock lock(VirtualKeysLock);
  std::string result;
  // The condition is tested before the first sleep, so a verdict stored before the wait began is
  // not missed. One condition variable serves all controllers: a wake-up may be meant for another,
  // and the entry is looked up afresh each time because it may have been erased meanwhile.
  changed_.wait_until(lock, deadline, [&] {
    const auto it = keys_.find(device_id);
    if (it == keys_.end()) return true;
    result = it->second.result;
    return !result.empty();
  });
  return result;
}

// ---------------------------------------------------------------- codec

namespace {

// Character positions of the two layouts.
struct ConfirmLayout {
  size_t key_chars, direction, wait;
};
// Both layouts start the key at 39, so the direction follows at 39 + 12 = 51 or 39 + 16 = 55, and
// the wait two characters later. The three numbers of a layout must change together.
constexpr ConfirmLayout kLayout6{12, 51, 53};
constexpr ConfirmLayout kLayout8{16, 55, 57};
constexpr uint8_t kSub8ByteKeys = 0x08;

constexpr size_t kOldWaitPos = 23;
constexpr size_t kReaderPos = 25;
constexpr size_t kTimePos = 27;
constexpr size_t kKeyPos = 39;

constexpr size_t kChallengePos = 25;
constexpr size_t kChallengeChars = 16;
constexpr uint8_t kPhaseChallenge = 0x01;
constexpr uint8_t kPhaseAccepted = 0x02;

constexpr uint8_t kDecisionNotANumber = 2;
constexpr uint16_t kNoticeNumberMax = 65533;

// Keeps the last two digits only: 7 gives "07", 123 gives "23".
std::string two_digits(unsigned value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// Fills from the right and cuts what does not fit: 26 in 4 digits is "001A".
std::string hex_digits(uint64_t value, int count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(count), '0');
  for (int i = count - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[value & 0x0F];
    value >>= 4;
  }
  return out;
}

uint16_t random_notice_number() {
  // One generator per thread, so drawing needs no lock. It numbers notices only; confirmation ids
  // come from new_guid_hex.
  thread_local std::mt19937 draw{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, kNoticeNumberMax)(draw));
}

}  // namespace

std::optional<ConfirmRequest> parse_confirm_request(std::string_view packet) {
  const PacketView p(packet);
  const auto sub = reply_sub(p);
  if (!sub) return std::nullopt;
  const ConfirmLayout& layout = *sub == kSub8ByteKeys ? kLayout8 : kLayout6;

  std::array<uint8_t, 6> t{};
  for (size_t i = 0; i < t.size(); ++i) {
    const auto b = p.byte_at(kTimePos + 2 * i);
    if (!b) return std::nullopt;
    t[i] = *b;
  }
  // The bytes are plain binary, not decimal digits: 1A is 26 and gives the year 2026. ok() knows
  // the lengths of months and leap years, so 30 February is refused, as is month 0.
  const year_month_day date{year{2000 + t[0]}, month{t[1]}, day{t[2]}};
  if (!date.ok() || t[3] > 23 || t[4] > 59 || t[5] > 59) return std::nullopt;

  const auto oldwait = p.byte_at(kOldWaitPos);
  const auto reader = p.byte_at(kReaderPos);
  const auto key = p.number(kKeyPos, layout.key_chars);
  const auto direction = p.byte_at(layout.direction);
  const auto wait = p.number(layout.wait, 4);
  if (!oldwait || !reader || !key || !direction || !wait) return std::nullopt;

  ConfirmRequest r;
  r.time = local_days{date} + hours{t[3]} + minutes{t[4]} + seconds{t[5]};
  r.oldwait = *oldwait;
  // The lowest bit is dropped: bytes 02 and 03 both give reader 1.
  r.reader = static_cast<uint8_t>(*reader / 2);
  r.key = *key;
  r.direction = *direction;
  // Four hex digits reach 65535 at most, so the cast loses nothing.
  r.wait = static_cast<uint16_t>(*wait);
  return r;
}

std::string confirm_notice(uint16_t number, std::string_view device_id, std::string_view packet,
                           std::string_view cid) {
  std::string out = "confirm" + hex_digits(number, 4);
  out.append(device_id).append(packet).append("|").append(cid);
  return out;
}

std::string confirm_ws_message(const ConfirmRequest& r, std::string_view device_id, std::string_view cid) {
  const year_month_day date{floor<days>(r.time)};
  const hh_mm_ss clock{r.time - floor<days>(r.time)};
  // The year needs no padding for a parsed request, whose year lies between 2000 and 2255. A
  // result looks like 2026-03-09T07:05:00.
  const std::string time = std::to_string(static_cast<int>(date.year())) + "-" +
                           two_digits(static_cast<unsigned>(date.month())) + "-" +
                           two_digits(static_cast<unsigned>(date.day())) + "T" +
                           two_digits(static_cast<unsigned>(clock.hours().count())) + ":" +
                           two_digits(static_cast<unsigned>(clock.minutes().count())) + ":" +
                           two_digits(static_cast<unsigned>(clock.seconds().count()));
  const auto member = [](std::string_view name, std::string_view value) {
    return "\"" + std::string(name) + "\":\"" + std::string(value) + "\"";
  };
  // Built by hand: the clients read the blanks after the first two members
  // and the order of the members as they are.
  return "{" + member("type", "confirm") + ", \"version\":1, " + member("time", time) + "," +
         member("dvs", device_id) + "," + member("reader", std::to_string(r.reader)) + "," +
         member("oldwait", std::to_string(r.oldwait)) + "," + member("wait", std::to_string(r.wait)) + "," +
         member("key", std::to_string(r.key)) + "," + member("direction", std::to_string(r.direction)) + "," +
         member("cid", cid) + "}";
}

bool is_confirmation_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    // Upper-case digits are refused, so a client must return the id exactly as it was announced.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

uint8_t decision_byte(std::string_view decision) {
  // Held unsigned, so a negative number becomes a huge one and falls to 2 as well: "1" gives 1,
  // "300" and "-1" give 2.
  const uint64_t value = str_to_int64_def(decision, kDecisionNotANumber);
  // A decision is one byte on the wire; a wider number would make the frame
  // longer than the controller reads it.
  return value <= 0xFF ? static_cast<uint8_t>(value) : kDecisionNotANumber;
}

std::string virtual_pass_block(std::string_view challenge_hex, std::string_view key, const PacketKey& key_b) {
  // Key "258" is 0000000000000102 in 16 digits and 0201000000000000 once reversed. With the 16
  // digits of the challenge that makes 32, exactly one RC6 block.
  const std::string reversed_key = reverse_hex_bytes(hex_digits(str_to_int64_def(key, 0), 16));
  return rc6_encrypt_hex(std::string(challenge_hex) + reversed_key, key_b, false);
}

// ---------------------------------------------------------------- handlings

PassageConfirmations::PassageConfirmations(PassageDeps deps) : deps_(std::move(deps)) {
  // Filled in here so that confirm_request can call it without a test.
  if (!deps_.notice_number) deps_.notice_number = random_notice_number;
}

bool PassageConfirmations::confirm_request(std::string_view packet, std::string_view device_id) {
  const std::string host = deps_.confirm_host ? deps_.confirm_host() : std::string();
  const auto request = parse_confirm_request(packet);
  if (!request) return false;
  const std::string cid = new_guid_hex();
  // Opened before anyone is told, because a decision can come back as soon as the notice is out
  // and must find its request.
  deps_.hashes.open(std::string(device_id), TConfHash{.hash = cid, .time = request->time, .wait = request->wait});

  if (!host.empty() && deps_.send_notice) {
    // If this throws, the request opened above stays open until it is spent, replaced or
    // forgotten.
    deps_.send_notice(host, deps_.notice_port, confirm_notice(deps_.notice_number(), device_id, packet, cid));
  }
  if (deps_.ws != nullptr && deps_.ws->WsServerRunning()) {
    deps_.ws->send_to_confirming(confirm_ws_message(*request, device_id, cid));
  }
  return true;
}

bool PassageConfirmations::virtual_pass(std::string_view packet, std::string_view device_id) {
  const PacketView p(packet);
  const auto phase = virtual_pass_phase(p);
  const auto vkey = deps_.virtual_keys.find(device_id);
  // Counts as handled: the packet was readable, there is just no use to serve.
  if (!vkey) return true;
  if (phase == kPhaseChallenge) {
    const auto challenge = p.chars(kChallengePos, kChallengeChars);
    // The pending use is left in place, so its waiter runs on to its deadline unless another
    // packet brings a verdict.
    if (!challenge || !is_hex_bytes(*challenge)) return false;
    const std::string block = virtual_pass_block(*challenge, vkey->key, deps_.builtin_key_b);
    // Direction 1 or 2 goes out as 0 or 1.
    if (deps_.send) deps_.send(device_id, virtual_pass_answer_payload(block, static_cast<uint8_t>(vkey->orient - 1)));
    return true;
  }
  deps_.virtual_keys.set_result(device_id, phase == kPhaseAccepted ? "ok" : "error");
  return true;
}

bool PassageConfirmations::decide(std::string_view device_id, std::string_view decision, std::string_view cid,
                                  bool stamped) {
  // Spent before the send, so two operators cannot both get a decision through. The request does
  // not come back if the send fails.
  if (!deps_.hashes.spend(device_id, cid)) return false;
  const std::string stamp = stamped ? packet_stamp(deps_.clock) : std::string();
  if (deps_.send) deps_.send(device_id, confirm_payload(generation_of(device_id), decision_byte(decision), stamp));
  return true;
}

PassageConfirmations::KeyUse PassageConfirmations::use_key(std::string_view device_id, std::string key,
                                                           uint8_t orient, milliseconds limit) {
  // The entry must exist before the start goes out: the controller's answer may be handled while
  // send is still running, and without an entry it would be ignored.
  if (!deps_.virtual_keys.add(std::string(device_id), TVkey{.key = std::move(key), .orient = orient, .result = {}})) {
    return KeyUse::Pending;
  }
  std::string result;
  try {
    if (deps_.send) deps_.send(device_id, VIRTUAL_PASS_START);
    // The limit starts once send has returned, so time spent sending does not shorten the wait.
    result = deps_.virtual_keys.wait_result(device_id, steady_clock::now() + limit);
  } catch (...) {
    // An entry left behind would make later uses at this controller return Pending.
    deps_.virtual_keys.remove(device_id);
    throw;
  }
  deps_.virtual_keys.remove(device_id);
  if (result == "ok") return KeyUse::Passed;
  if (result == "error") return KeyUse::Refused;
  // An empty result means that the time ran out or the entry was removed meanwhile. A verdict that
  // comes after the removal finds no entry and is dropped.
  return KeyUse::NoVerdict;
}

// ---------------------------------------------------------------- the service's

struct ConfirmNoticeClient::Socket {
  // Declared before the socket, which is built on it and must be destroyed first. The context is
  // never run, as the sends here are synchronous.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket{io};
};

ConfirmNoticeClient::ConfirmNoticeClient() : socket_(std::make_unique<Socket>()) {}
// Defined here, where Socket is complete, because unique_ptr needs the full type to delete it.
ConfirmNoticeClient::~ConfirmNoticeClient() = default;

void ConfirmNoticeClient::send(const std::string& host, uint16_t port, std::string_view text) {
  namespace ip = boost::asio::ip;
  // Callers on different threads share one socket, so opening and sending are done by one at a
  // time.
  std::lock_guard lock(mutex_);
  ip::udp::socket& socket = socket_->socket;
  // Opened at the first notice and kept for later ones.
  if (!socket.is_open()) socket.open(ip::udp::v4());
  const ip::udp::endpoint to(ip::make_address_v4(host), port);
  socket.send_to(boost::asio::buffer(text.data(), text.size()), to);
}

std::unique_ptr<PassageConfirmations> make_passage_confirmations(ZUDOZirove& service, ControllerLink& link,
                                                                 DispatcherShared& shared) {
  // Shared because std::function needs a callable that can be copied, which a captured unique_ptr
  // would prevent. The closure keeps the client alive.
  auto notices = std::make_shared<ConfirmNoticeClient>();
  // The registries and the service are held by reference and the WebSocket registry by a pointer
  // read once, now. It must already be set up, and all of them must outlive the result.
  return std::make_unique<PassageConfirmations>(PassageDeps{
      .hashes = shared.confirm_hashes,
      .virtual_keys = shared.virtual_keys,
      .send = send_through_link(link),
      .ws = service.parts().ws_clients.get(),
      .confirm_host =
          [&service] {
            // The host is copied out under the lock, which is released before any notice is sent.
            std::lock_guard lock(service.SharedStateLock);
            return service.ConfirmHost;
          },
      .send_notice = [notices](const std::string& host, uint16_t port,
                               std::string_view text) { notices->send(host, port, text); },
      .builtin_key_b = packet_key_from_hex(service.builtin_key_b()),
  });
}

}  // namespace orvalis
