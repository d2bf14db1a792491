// GsmClients, GatewayClients and the connection they write to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "controllers/gateway_clients.h"
#include "controllers/gsm_clients.h"
#include "link_fakes.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::TcpPair;

// A fixed origin passed as "now", so ages and expiry follow from the arguments and no test has to
// sleep.
const auto kT0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);

// The counter is advanced in place and its new value is the tag. 0x7FFFFFFE is the last one and is
// followed by 1, so 0 is never handed out and can mark a connection without a tag.
TEST(ConnTag, RunsFromOneToTheLastBelowTheHighBitThenWraps) {
  struct Case {
    uint32_t counter, tag;
  } cases[] = {{0, 1}, {1, 2}, {0x7FFFFFFD, 0x7FFFFFFE}, {0x7FFFFFFE, 1}};
  for (auto c : cases) {
    uint32_t counter = c.counter;
    EXPECT_EQ(next_conn_tag(counter), c.tag) << c.counter;
    EXPECT_EQ(counter, c.tag);
  }
}

TEST(TcpPeer, WriteReachesThePeerAndFailsOnceClosed) {
  TcpPair pair = TcpPair::make();
  EXPECT_TRUE(pair.server->write("hello", 1s));
  EXPECT_EQ(pair.remote_read(5), "hello");
  pair.server->close();
  EXPECT_FALSE(pair.server->connected());
  EXPECT_FALSE(pair.server->write("again", 1s));
  EXPECT_TRUE(pair.remote_sees_end());
}

TEST(TcpPeer, WriteToAPeerThatStoppedReadingGivesUpAtTheLimit) {
  TcpPair pair = TcpPair::make();
  pair.stall_remote();
  const auto start = std::chrono::steady_clock::now();
  // With the remote end stalled, the time limit has to end this write. The 5 s bound below is far
  // above 100 ms, so it catches a hanging write without failing on a busy machine.
  EXPECT_FALSE(pair.server->write(std::string(1000, 'y'), 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Connections that have not named themselves share one entry, "NEW". register_new fails while it
// is taken, and identify moves the connection to its controller's id.
TEST(GsmClients, OneUnidentifiedConnectionAtATime) {
  GsmClients gsm;
  TcpPair first = TcpPair::make(), second = TcpPair::make(), third = TcpPair::make();
  ASSERT_TRUE(gsm.register_new(first.server, kT0));
  EXPECT_EQ(first.server->tag(), 1u);
  EXPECT_FALSE(gsm.register_new(second.server, kT0));
  EXPECT_EQ(second.server->tag(), 0u) << "a refused connection gets no tag";

  // The first packet names the controller; "NEW" is free again.
  gsm.identify("000B3D00AA01", first.server, kT0 + 5s);
  EXPECT_FALSE(gsm.contains(GSM_NEW_KEY));
  ASSERT_TRUE(gsm.register_new(third.server, kT0 + 6s));
  // Tag 2 rather than 3: the refused second connection did not use up a number.
  EXPECT_EQ(third.server->tag(), 2u);

  const auto entries = gsm.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "000B3D00AA01");
  EXPECT_EQ(entries[0].second.Con, first.server);
  EXPECT_EQ(entries[0].second.clIP, "127.0.0.1");
  // contime is the connection's own accept time, not the kT0 given to register_new; lasttime is
  // the time given to identify.
  EXPECT_EQ(entries[0].second.contime, first.server->accepted_at());
  EXPECT_EQ(entries[0].second.lasttime, kT0 + 5s);
  EXPECT_EQ(entries[1].first, "NEW");

  // A refused connection never registers, whatever it names.
  gsm.identify("000B3D00BB02", second.server, kT0);
  EXPECT_FALSE(gsm.contains("000B3D00BB02"));
}

TEST(GsmClients, AReconnectedControllerTakesItsEntryAndFreesNew) {
  GsmClients gsm;
  TcpPair old_con = TcpPair::make(), new_con = TcpPair::make(), other = TcpPair::make();
  ASSERT_TRUE(gsm.register_new(old_con.server, kT0));
  gsm.identify("000B3D00AA01", old_con.server, kT0);
  ASSERT_TRUE(gsm.register_new(new_con.server, kT0 + 10s));
  // The id already has an entry, so identify puts the new connection into it and removes "NEW"
  // instead of leaving two entries.
  gsm.identify("000B3D00AA01", new_con.server, kT0 + 11s);

  const auto entries = gsm.snapshot();
  ASSERT_EQ(entries.size(), 1u) << "the new connection's NEW entry went with its first packet";
  EXPECT_EQ(entries[0].second.Con, new_con.server);
  EXPECT_EQ(entries[0].second.lasttime, kT0 + 11s);
  EXPECT_TRUE(gsm.register_new(other.server, kT0 + 12s)) << "another modem is not kept out";

  // Entries are removed by the tag of the connection they hold, so the unrelated one waiting under
  // "NEW" stays.
  gsm.disconnect(new_con.server->tag());
  EXPECT_FALSE(gsm.contains("000B3D00AA01"));
  EXPECT_TRUE(gsm.contains(GSM_NEW_KEY));
  // Tag 0 belongs to refused connections and must match no entry.
  gsm.disconnect(0);
  EXPECT_EQ(gsm.snapshot().size(), 1u);
}

TEST(GsmClients, AnOpenConnectionThatLostItsEntryIsRegisteredAgainByItsNextPacket) {
  GsmClients gsm;
  TcpPair old_con = TcpPair::make(), new_con = TcpPair::make();
  ASSERT_TRUE(gsm.register_new(old_con.server, kT0));
  gsm.identify("000B3D00AA01", old_con.server, kT0);
  // The modem came again on a new connection, which then broke; the old one
  // turned out to be alive all along.
  ASSERT_TRUE(gsm.register_new(new_con.server, kT0 + 1s));
  gsm.identify("000B3D00AA01", new_con.server, kT0 + 2s);
  // This removes the id's only entry, since old_con lost its place when new_con identified itself.
  // old_con is still open and keeps its tag, unlike a refused connection.
  gsm.disconnect(new_con.server->tag());
  ASSERT_FALSE(gsm.contains("000B3D00AA01"));

  gsm.identify("000B3D00AA01", old_con.server, kT0 + 3s);
  const auto entries = gsm.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "000B3D00AA01");
  EXPECT_EQ(entries[0].second.Con, old_con.server);
  EXPECT_EQ(entries[0].second.contime, old_con.server->accepted_at());
  EXPECT_EQ(entries[0].second.lasttime, kT0 + 3s);

  // Not once the connection is closed.
  gsm.disconnect(old_con.server->tag());
  // Removing the entry alone would not keep it out, as the packet above has shown; closing the
  // connection makes identify ignore it.
  old_con.server->close();
  gsm.identify("000B3D00AA01", old_con.server, kT0 + 4s);
  EXPECT_FALSE(gsm.contains("000B3D00AA01"));
}

TEST(GsmClients, SilentEntriesExpireAndTheirConnectionsClose) {
  GsmClients gsm;
  GprsRegistry& registry = gsm;
  TcpPair silent = TcpPair::make(), fresh = TcpPair::make(), waiting = TcpPair::make();
  ASSERT_TRUE(gsm.register_new(silent.server, kT0));
  gsm.identify("000B3D00AA01", silent.server, kT0);
  ASSERT_TRUE(gsm.register_new(fresh.server, kT0 + 1s));
  gsm.identify("000B3D00AA02", fresh.server, kT0 + 30s);
  ASSERT_TRUE(gsm.register_new(waiting.server, kT0 + 2s));  // "NEW", never speaks

  // Ages are now 60 s for silent, 30 s for fresh and 58 s for waiting, which counts from its
  // registration as it never identified itself. All are under the 61 s limit.
  EXPECT_EQ(registry.expire_silent(kT0 + 60s, 61s), 0u);
  EXPECT_EQ(registry.expire_silent(kT0 + 62s, 61s), 1u) << "61 s or more since its last packet";
  EXPECT_FALSE(gsm.contains("000B3D00AA01"));
  EXPECT_TRUE(silent.remote_sees_end());
  EXPECT_TRUE(gsm.contains(GSM_NEW_KEY)) << "connected 60 s ago";

  // waiting is now exactly 61 s old, and reaching the limit already counts as expired. fresh is 33
  // s old and stays.
  EXPECT_EQ(registry.expire_silent(kT0 + 63s, 61s), 1u);
  EXPECT_FALSE(gsm.contains(GSM_NEW_KEY));
  EXPECT_TRUE(waiting.remote_sees_end());
  EXPECT_TRUE(gsm.contains("000B3D00AA02"));
  EXPECT_TRUE(fresh.server->connected());
}

TEST(GsmClients, WriteReachesTheConnectionOrDropsItWhenItFails) {
  GsmClients gsm;
  TcpPair modem = TcpPair::make();
  EXPECT_EQ(gsm.write("000B3D00AA01", "x", 1s), GsmClients::WriteResult::NotRegistered);
  ASSERT_TRUE(gsm.register_new(modem.server, kT0));
  gsm.identify("000B3D00AA01", modem.server, kT0);

  EXPECT_EQ(gsm.write("000B3D00AA01", "abc", 1s), GsmClients::WriteResult::Written);
  EXPECT_EQ(modem.remote_read(3), "abc");

  modem.stall_remote();
  // A failed write removes the entry and closes the connection, so the next write finds no entry
  // instead of waiting on the same modem again.
  EXPECT_EQ(gsm.write("000B3D00AA01", "abc", 50ms), GsmClients::WriteResult::Failed);
  EXPECT_FALSE(gsm.contains("000B3D00AA01"));
  EXPECT_FALSE(modem.server->connected());
  EXPECT_EQ(gsm.write("000B3D00AA01", "abc", 1s), GsmClients::WriteResult::NotRegistered);
}

TEST(GsmClients, DropClosesTheConnection) {
  GsmClients gsm;
  TcpPair modem = TcpPair::make();
  ASSERT_TRUE(gsm.register_new(modem.server, kT0));
  gsm.identify("000B3D00AA01", modem.server, kT0);
  EXPECT_TRUE(gsm.drop("000B3D00AA01"));
  EXPECT_FALSE(gsm.drop("000B3D00AA01"));
  EXPECT_TRUE(modem.remote_sees_end());
}

// attach returns a slot number from 1 to 20, or 0 when all are taken, while snapshot is indexed
// from 0.
TEST(GatewayClients, TwentySlotsFirstFreeFirst) {
  GatewayClients gateways;
  std::vector<TcpPair> pairs;
  for (int i = 0; i < 21; ++i) pairs.push_back(TcpPair::make());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(gateways.attach(pairs[i].server), i + 1);
  EXPECT_EQ(gateways.attach(pairs[20].server), 0) << "the 21st gets no slot";
  EXPECT_EQ(gateways.used(), 20);

  // pairs[4] holds slot 5, which is snapshot index 4. It is the only gap, so the next attach must
  // return 5.
  gateways.detach(*pairs[4].server);
  EXPECT_EQ(gateways.used(), 19);
  EXPECT_FALSE(gateways.snapshot()[4].Used);
  EXPECT_EQ(gateways.attach(pairs[20].server), 5);
}

TEST(GatewayClients, LinesGoToEveryOpenSlotAndAFailedOneIsFreed) {
  GatewayClients gateways;
  TcpPair good = TcpPair::make(), stalled = TcpPair::make(), closed = TcpPair::make(),
          unslotted = TcpPair::make();
  ASSERT_EQ(gateways.attach(good.server), 1);
  ASSERT_EQ(gateways.attach(stalled.server), 2);
  ASSERT_EQ(gateways.attach(closed.server), 3);
  stalled.stall_remote();
  // Closed but not detached, so slot 3 still counts as used when the line is sent.
  closed.server->close();

  gateways.write_line_to_all("000B3C000001|CC000102", 50ms);
  // 21 characters of text plus the CR and LF that write_line_to_all appends make 23.
  EXPECT_EQ(good.remote_read(23), "000B3C000001|CC000102\r\n");
  const auto slots = gateways.snapshot();
  EXPECT_TRUE(slots[0].Used);
  EXPECT_FALSE(slots[1].Used) << "the stalled gateway's slot is freed";
  EXPECT_EQ(slots[1].clIP, "");
  EXPECT_EQ(slots[1].Con, nullptr);
  EXPECT_TRUE(slots[2].Used) << "a closed connection is skipped, not written";
  EXPECT_EQ(unslotted.remote_read(1, 100ms), "");
}

}  // namespace
}  // namespace orvalis
