/*
 * Keeps the list of logged-in clients and decides who may join it. A login passes the
 * administrator and address rules and then adds or renews an entry; each admitted request
 * refreshes its entry, and entries leave by request or by expiry. One mutex guards the list:
 * public methods take it, and the _locked helpers rely on their caller holding it. Expiry goes by
 * the steady clock, while the wall clock supplies the other times of an entry.
 */
#include "api/sessions.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/helpers.h"

namespace orvalis {

ApiSessions::ApiSessions(SteadyClock steady, WallClock wall) : steady_(std::move(steady)), wall_(std::move(wall)) {}

ApiSessions::LoginResult ApiSessions::login(const LoginRequest& request, SessionRules rules) {
  const auto seen = steady_();
  const auto now = wall_();
  std::lock_guard lock(sessions_mutex_);
  if (!rules.AdminMonopolyOff && request.accesstype == kAdministrator && !sessions_.empty()) {
    // An administrator may join only sessions of repeaters; the address rule
    // is not applied then.
    const bool only_repeaters =
        std::all_of(sessions_.begin(), sessions_.end(), [](const user& s) { return s.accesstype == kRepeater; });
    if (!only_repeaters) return {.error = "monopoly2"};
  } else {
    // The first conflicting session decides, and for one session the address rule comes before the
    // monopoly. While an administrator is logged in, only a repeater may still join, unless
    // AdminMonopolyOff is set.
    for (const user& s : sessions_) {
      if (s.ip == request.ip && !rules.ShareIp) return {.error = "ip error"};
      if (s.accesstype == kAdministrator && !rules.AdminMonopolyOff && request.accesstype != kRepeater) {
        return {.error = "monopoly"};
      }
    }
  }

  std::string key;
  try {
    // The lock is held from this check until the key is stored, so two logins cannot end up with
    // the same key.
    do key = new_guid_hex();
    while (key_in_use_locked(key));
  } catch (const std::exception&) {
    return {.error = "unknown command #1001"};
  }
  const auto same = std::find_if(sessions_.begin(), sessions_.end(), [&](const user& s) {
    return s.login == request.login && s.clientunique == request.uniqueid && s.ip == request.ip;
  });
  if (same != sessions_.end()) {
    // The new key replaces the old one, which is unknown from now on.
    same->key = key;
    same->etime = now;
    same->clientversion = request.clientversion;
  } else {
    sessions_.push_back(user{.login = request.login,
                             .ip = request.ip,
                             .accesstype = request.accesstype,
                             .leven = now,
                             .etime = now,
                             .key = key,
                             .clientguid = request.client,
                             .clientversion = request.clientversion,
                             .clientunique = request.uniqueid,
                             .seen = seen});
  }
  return {.key = std::move(key)};
}

ApiSessions::KeyCheck ApiSessions::admit(std::string_view key, std::string_view ip, user* session) {
  const auto seen = steady_();
  const auto now = wall_();
  std::lock_guard lock(sessions_mutex_);
  // The comparison is exact; check_access() lowers the key's case beforehand.
  const auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const user& s) { return s.key == key; });
  if (it == sessions_.end()) return KeyCheck::unknown_key;
  // A known key from another address leaves the entry's times as they were.
  if (it->ip != ip) return KeyCheck::other_address;
  it->leven = now;
  it->seen = seen;
  // Copied under the lock, so the request keeps its own state even if the session ends meanwhile.
  if (session) *session = *it;
  return KeyCheck::admitted;
}

// Removes at most one session, the first match.
bool ApiSessions::bye(const SessionOwner& owner, std::string_view uniqueid) {
  std::lock_guard lock(sessions_mutex_);
  for (size_t i = 0; i < sessions_.size(); ++i) {
    const user& s = sessions_[i];
    const bool own_key = !owner.key.empty() && s.key == owner.key;
    // An empty `uniqueid` must not match, or it would pick a session of the same owner that gave
    // none.
    const bool own_instance =
        !uniqueid.empty() && s.clientunique == uniqueid && s.login == owner.login && s.ip == owner.ip;
    if (own_key || own_instance) {
      remove_locked(i);
      return true;
    }
  }
  return false;
}

size_t ApiSessions::expire(std::chrono::seconds lifetime) {
  const auto now = steady_();
  std::lock_guard lock(sessions_mutex_);
  size_t removed = 0;
  for (size_t i = 0; i < sessions_.size();) {
    // A session idle for exactly `lifetime` stays; one without an address goes at once.
    if (now - sessions_[i].seen > lifetime || sessions_[i].ip.empty()) {
      remove_locked(i);  // the last one moved here is looked at next
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

std::vector<user> ApiSessions::list() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_;
}

bool ApiSessions::empty() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.empty();
}

size_t ApiSessions::size() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

// The last entry fills the gap, so order is not kept: removing index 1 of A, B, C, D leaves A, D,
// C. The test avoids moving the last entry onto itself.
void ApiSessions::remove_locked(size_t index) {
  if (index + 1 != sessions_.size()) sessions_[index] = std::move(sessions_.back());
  sessions_.pop_back();
}

bool ApiSessions::key_in_use_locked(std::string_view key) const {
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const user& s) { return s.key == key; });
}

}  // namespace orvalis
