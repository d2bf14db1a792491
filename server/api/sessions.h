#pragma once
// Sessions of the JSON command API. A client program logs in once and then
// sends the session's access key with every command; a session ends when its
// client says "bye" or when it has been idle longer than the user lifetime
// (the status watchdog calls expire()).

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// fb_uzp.u_type values the session rules know.
inline constexpr int kAdministrator = 1;
// The one type that may share the server with an administrator.
inline constexpr int kRepeater = 50;

// One session.
struct user {
  std::string login{};  // account name as the client sent it
  std::string ip{};     // address the client logged in from
  int accesstype = 0;
  std::chrono::system_clock::time_point leven{};  // last admitted request
  std::chrono::system_clock::time_point etime{};  // current key issued
  std::string key{};  // 32 lower-case hex digits
  std::string clientguid{};
  std::string clientversion{};
  std::string clientunique{};  // one running instance of the client
  // The idle time is measured on the steady clock, so a clock change neither
  // ends sessions early nor keeps them alive.
  std::chrono::steady_clock::time_point seen{};
};

// Rules of concurrent sessions, from the settings.
struct SessionRules {
  bool AdminMonopolyOff = false;  // administrators do not keep others out
  bool ShareIp = false;           // several sessions may come from one address
};

struct LoginRequest {
  std::string login{};
  std::string ip{};
  int accesstype = 0;  // of the account, already checked to be at least 1
  std::string client{};
  std::string clientversion{};
  std::string uniqueid{};
};

// Who sends a request that may end a session.
struct SessionOwner {
  std::string key{};    // the access key it was admitted with; empty when admitted by account
  std::string login{};  // the account name it gave, or its session's
  std::string ip{};
};

class ApiSessions {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit ApiSessions(SteadyClock steady = std::chrono::steady_clock::now,
                       WallClock wall = std::chrono::system_clock::now);
  ApiSessions(const ApiSessions&) = delete;
  ApiSessions& operator=(const ApiSessions&) = delete;

  struct LoginResult {
    std::string key{};    // set when admitted
    std::string error{};  // else the refusal: "monopoly2", "ip error" or "monopoly"
  };
  // Applies the session rules and issues a key, as one step, so two logins at
  // once cannot both pass the address rule. A repeated login of the same
  // client instance (login, uniqueid and address equal) re-keys its session.
  LoginResult login(const LoginRequest& request, SessionRules rules);

  enum class KeyCheck { admitted, unknown_key, other_address };
  // Finds the session of `key` (lower case). When it belongs to `ip` its last
  // use becomes now and `session`, if given, receives a copy.
  KeyCheck admit(std::string_view key, std::string_view ip, user* session = nullptr);

  // Ends the first session, in list order, that has the owner's key, or whose
  // clientunique is `uniqueid` (not empty) and whose login and address are the
  // owner's. No one ends a session that is not theirs. False when none matched.
  bool bye(const SessionOwner& owner, std::string_view uniqueid);

  // Ends the sessions idle for more than `lifetime`, and any without an
  // address. Returns how many ended.
  size_t expire(std::chrono::seconds lifetime);

  std::vector<user> list() const;
  bool empty() const;
  size_t size() const;

 private:
  // Removal moves the last session into the gap.
  void remove_locked(size_t index);
  bool key_in_use_locked(std::string_view key) const;

  const SteadyClock steady_;
  const WallClock wall_;

  mutable std::mutex sessions_mutex_;
  std::vector<user> sessions_;
};

}  // namespace orvalis
