/*
 * Checks the table of API sessions: who may log in beside whom, how a key admits later requests,
 * and how a session ends by expiry or by bye. The fixture gives the table two clocks that stand
 * still until advance() moves them, so idle times are exact and no test sleeps. Tests fill the
 * table through open(), which switches the login rules off, and call login() directly where the
 * rules themselves are tested. The order of the list matters, since the rules go through it and a
 * removal changes it.
 */
#include "api/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Neither an administrator nor a repeater, so both the monopoly and the address rules apply to it.
constexpr int kOperator = 2;

class ApiSessionsTest : public ::testing::Test {
 protected:
  // Atomic because the table may read the clocks from several threads, as in the concurrent login
  // test. Both must stay declared before sessions_, whose lambdas read them.
  std::atomic<SteadyTime> steady_now_{SteadyTime{} + 1000h};
  std::atomic<WallTime> wall_now_{WallTime{} + 1000h};
  ApiSessions sessions_{[this] { return steady_now_.load(); }, [this] { return wall_now_.load(); }};

  // Moves both clocks by the same step, so the idle time and the times shown in a session agree.
  void advance(std::chrono::seconds d) {
    steady_now_ = steady_now_.load() + d;
    wall_now_ = wall_now_.load() + d;
  }

  // The empty default for unique means that no client instance is named, so such logins are not
  // matched as repeats.
  static LoginRequest request(int type, std::string ip, std::string login = "u", std::string unique = "") {
    return {.login = std::move(login),
            .ip = std::move(ip),
            .accesstype = type,
            .client = "5040d69a4d7c4bf18e44146c444768e1",
            .clientversion = "1.0",
            .uniqueid = std::move(unique)};
  }

  // A session made without any rule in the way.
  std::string open(int type, std::string ip, std::string login = "u", std::string unique = "") {
    // With these rules off, an administrator or a shared address does not refuse the session. A
    // repeated login, address and instance would still rekey the old session and not add one.
    const auto r = sessions_.login(request(type, std::move(ip), std::move(login), std::move(unique)),
                                   {.AdminMonopolyOff = true, .ShareIp = true});
    EXPECT_EQ(r.error, "");
    return r.key;
  }

  // Keys in the table's own order, which the removal test depends on.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const user& s : sessions_.list()) out.push_back(s.key);
    return out;
  }
};

TEST_F(ApiSessionsTest, LoginAppendsASessionWithANewKey) {
  const auto r = sessions_.login(request(kOperator, "10.0.0.5", "Oper", "inst-1"), {});
  ASSERT_EQ(r.error, "");
  // The key is 32 lower-case hex digits.
  ASSERT_EQ(r.key.size(), 32u);
  EXPECT_EQ(r.key.find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto list = sessions_.list();
  ASSERT_EQ(list.size(), 1u);
  const user& s = list[0];
  EXPECT_EQ(s.login, "Oper");
  EXPECT_EQ(s.ip, "10.0.0.5");
  EXPECT_EQ(s.accesstype, kOperator);
  EXPECT_EQ(s.key, r.key);
  EXPECT_EQ(s.clientguid, "5040d69a4d7c4bf18e44146c444768e1");
  EXPECT_EQ(s.clientversion, "1.0");
  EXPECT_EQ(s.clientunique, "inst-1");
  // At login the last use and the login time are the same moment; they part once the session is
  // used or rekeyed.
  EXPECT_EQ(s.leven, wall_now_.load());
  EXPECT_EQ(s.etime, wall_now_.load());
}

// A user is refused with "monopoly" beside an administrator, an administrator with "monopoly2"
// beside anyone but repeaters, and a shared address gives "ip error". The first session in the
// list that breaks a rule decides the error.
TEST_F(ApiSessionsTest, SessionRulesDecideInListOrder) {
  struct Existing {
    int type;
    const char* ip;
  };
  struct Case {
    const char* what;
    std::vector<Existing> existing;
    int type;
    const char* ip;
    SessionRules rules;
    const char* error;
  };
  // The two "decides" cases hold the same sessions in opposite order: the new user at address 2
  // meets the administrator first and gets "monopoly", or meets the user at its own address first
  // and gets "ip error". Repeaters escape the monopoly but not the address rule.
  const Case cases[] = {
      {"first session", {}, kAdministrator, "1", {}, ""},
      {"user beside admin", {{kAdministrator, "1"}}, kOperator, "2", {}, "monopoly"},
      {"repeater beside admin", {{kAdministrator, "1"}}, kRepeater, "2", {}, ""},
      {"admin beside admin", {{kAdministrator, "1"}}, kAdministrator, "2", {}, "monopoly2"},
      {"admin beside user", {{kOperator, "2"}}, kAdministrator, "3", {}, "monopoly2"},
      {"admin beside repeaters only, address rule skipped",
       {{kRepeater, "2"}, {kRepeater, "3"}}, kAdministrator, "2", {}, ""},
      {"admin beside user, monopoly off", {{kOperator, "2"}}, kAdministrator, "3", {.AdminMonopolyOff = true}, ""},
      {"user beside admin, monopoly off", {{kAdministrator, "1"}}, kOperator, "2", {.AdminMonopolyOff = true}, ""},
      {"same address", {{kOperator, "1"}}, kOperator, "1", {}, "ip error"},
      {"same address shared", {{kOperator, "1"}}, kOperator, "1", {.ShareIp = true}, ""},
      {"admin first decides", {{kAdministrator, "1"}, {kOperator, "2"}}, kOperator, "2", {}, "monopoly"},
      {"address first decides", {{kOperator, "2"}, {kAdministrator, "1"}}, kOperator, "2", {}, "ip error"},
      {"repeater same address as admin", {{kAdministrator, "1"}}, kRepeater, "1", {}, "ip error"},
  };
  for (const Case& c : cases) {
    ApiSessions sessions;
    for (const Existing& e : c.existing) {
      // Set up with the rules off, as some of these combinations could not otherwise log in
      // together.
      ASSERT_EQ(sessions.login(request(e.type, e.ip), {.AdminMonopolyOff = true, .ShareIp = true}).error, "");
    }
    const auto r = sessions.login(request(c.type, c.ip, "new"), c.rules);
    EXPECT_EQ(r.error, c.error) << c.what;
    // A key comes exactly when there is no error, and a refused login adds no session.
    EXPECT_EQ(r.key.empty(), *c.error != '\0') << c.what;
    EXPECT_EQ(sessions.size(), c.existing.size() + (*c.error ? 0 : 1)) << c.what;
  }
}

// The same login, address and instance count as one client coming back: its session gets a new key
// in place, and the old key stops working.
TEST_F(ApiSessionsTest, RepeatedLoginOfOneInstanceRekeysItsSession) {
  const std::string first = open(kOperator, "1", "oper", "inst");
  advance(5s);
  const WallTime logged_in = wall_now_.load() - 5s;
  LoginRequest again = request(kOperator, "1", "oper", "inst");
  again.clientversion = "2.0";
  const auto r = sessions_.login(again, {.ShareIp = true});
  ASSERT_EQ(r.error, "");
  EXPECT_NE(r.key, first);

  const auto list = sessions_.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, r.key);
  EXPECT_EQ(list[0].clientversion, "2.0");
  EXPECT_EQ(list[0].etime, wall_now_.load());
  // Rekeying renews etime but leaves leven at the first login, five seconds back.
  EXPECT_EQ(list[0].leven, logged_in);
  EXPECT_EQ(sessions_.admit(first, "1"), ApiSessions::KeyCheck::unknown_key);

  // Another instance, login or address is a session of its own.
  open(kOperator, "1", "oper", "other");
  // Logins are compared by case, so "OPER" is another client than "oper".
  open(kOperator, "1", "OPER", "inst");
  open(kOperator, "2", "oper", "inst");
  EXPECT_EQ(sessions_.size(), 4u);
}

TEST_F(ApiSessionsTest, AdmitChecksTheAddressAndRefreshesTheSession) {
  const std::string key = open(kOperator, "10.0.0.1");
  advance(20s);

  EXPECT_EQ(sessions_.admit("00000000000000000000000000000000", "10.0.0.1"), ApiSessions::KeyCheck::unknown_key);
  EXPECT_EQ(sessions_.admit(key, "10.0.0.2"), ApiSessions::KeyCheck::other_address);
  // A refused request, even with a real key, must not keep the session alive.
  EXPECT_EQ(sessions_.list()[0].leven, wall_now_.load() - 20s);

  user seen;
  // The copy handed out is taken after the refresh, so it already shows the new time.
  EXPECT_EQ(sessions_.admit(key, "10.0.0.1", &seen), ApiSessions::KeyCheck::admitted);
  EXPECT_EQ(seen.key, key);
  EXPECT_EQ(seen.leven, wall_now_.load());
  EXPECT_EQ(sessions_.list()[0].leven, wall_now_.load());
}

// Times from the start: busy is used at 20 s, and at 31 s idle is over its 30 s while busy has
// waited 11. At 61 s busy has waited 41 and goes too.
TEST_F(ApiSessionsTest, IdleSessionsExpireAndUseKeepsThemAlive) {
  const std::string idle = open(kOperator, "1");
  const std::string busy = open(kOperator, "2");
  advance(20s);
  ASSERT_EQ(sessions_.admit(busy, "2"), ApiSessions::KeyCheck::admitted);
  advance(10s);  // idle for exactly the lifetime: kept
  EXPECT_EQ(sessions_.expire(30s), 0u);
  advance(1s);
  EXPECT_EQ(sessions_.expire(30s), 1u);
  EXPECT_EQ(keys(), std::vector<std::string>{busy});
  advance(30s);
  EXPECT_EQ(sessions_.expire(30s), 1u);
  EXPECT_TRUE(sessions_.empty());

  // A session without an address goes at once.
  open(kOperator, "");
  // No time has passed here; the missing address alone ends the session.
  EXPECT_EQ(sessions_.expire(30s), 1u);
}

TEST_F(ApiSessionsTest, RemovalMovesTheLastSessionIntoTheGap) {
  const std::string a = open(kOperator, "1", "a");
  const std::string b = open(kOperator, "2", "b");
  const std::string c = open(kOperator, "3", "c");
  const std::string d = open(kOperator, "4", "d");
  ASSERT_TRUE(sessions_.bye({.key = b, .login = "b", .ip = "2"}, ""));
  // d takes b's place, so the list is not in login order after a removal.
  EXPECT_EQ(keys(), (std::vector<std::string>{a, d, c}));
}

// A caller ends a session by its key, or by naming the instance while its login and address both
// match; the caller's own session must survive either way.
TEST_F(ApiSessionsTest, ByeEndsOnlyASessionOfTheCaller) {
  struct Case {
    const char* what;
    SessionOwner owner;
    const char* uniqueid;
    bool ends_other;
  };
  // The other client: login "other", address 2, instance "B".
  const Case cases[] = {
      {"its own key", {.key = "KEY", .login = "other", .ip = "2"}, "", true},
      {"same login, address and instance", {.login = "other", .ip = "2"}, "B", true},
      {"someone else naming the instance", {.login = "me", .ip = "1"}, "B", false},
      {"same login from another address", {.login = "other", .ip = "1"}, "B", false},
      {"same address, another login", {.login = "me", .ip = "2"}, "B", false},
      {"no key, no instance", {.login = "other", .ip = "2"}, "", false},
  };
  for (const Case& c : cases) {
    ApiSessions sessions;
    const auto mine = sessions.login(request(kOperator, "1", "me", "A"), {});
    const auto other = sessions.login(request(kOperator, "2", "other", "B"), {});
    SessionOwner owner = c.owner;
    // Keys are made at login, so the table holds a marker that is replaced by the real key here.
    if (owner.key == "KEY") owner.key = other.key;
    EXPECT_EQ(sessions.bye(owner, c.uniqueid), c.ends_other) << c.what;
    EXPECT_EQ(sessions.admit(other.key, "2") == ApiSessions::KeyCheck::admitted, !c.ends_other) << c.what;
    EXPECT_EQ(sessions.admit(mine.key, "1"), ApiSessions::KeyCheck::admitted) << c.what;
  }
}

// The address check and the append must be one step under concurrent logins, or several clients
// could find the address free.
TEST_F(ApiSessionsTest, ConcurrentLoginsFromOneAddressAdmitOne) {
  constexpr int kClients = 8;
  std::atomic<int> admitted{0};
  {
    // The inner block ends by joining the threads, so the counts below are read after the last
    // login. The logins differ, so none is taken for a repeat.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        if (sessions_.login(request(kOperator, "1", "u" + std::to_string(i)), {}).error.empty()) ++admitted;
      });
    }
  }
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(sessions_.size(), 1u);
}

}  // namespace
}  // namespace orvalis
