// The running program with one controller played on loopback: it gets its
// clock and settings right after start-up, and once it has been silent for
// more than a minute the watchdog journals it offline.
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "controllers/protocol/packet.h"
#include "installation_db.h"
#include "link_fakes.h"
#include "orvalis_process.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using testing::eventually;

constexpr const char* kDvs = "000B3A000031";

class WatchdogEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Attachment db = installation_.main();
    testing::register_dvs(db, kDvs);
    db.autocommit(
        "UPDATE fb_dvs SET port=:port,vtype=17,vor=2,vbt=19,vgk=20,vbk=21,wint=22,flag2=23,vti=24,vto=25,vtc=26,"
        "tdf=NULL WHERE id=:id",
        {{"port", dvs_.port()}, {"id", kDvs}});
    home_.write_settings("udpport=" + std::to_string(testing::free_port(SOCK_DGRAM)) + "\r\njsonport=0\r\nwsport=0\r\n");
  }

  int64_t offline_rows() {
    Attachment db = installation_.main();
    Transaction tr(db);
    Statement q(tr, "SELECT COUNT(*) FROM fb_evn WHERE dvs=:dvs AND evn=101 AND evnh=101");
    q.set("dvs", kDvs);
    q.execute();
    const int64_t n = q.fetch() ? q.get_int64(0) : -1;
    tr.commit();
    return n;
  }

  testing::OrvalisHome home_;
  testing::Installation installation_{home_.db_dir()};
  testing::OrvalisProcess orvalis_{home_.path()};
  testing::FakeController dvs_{"127.0.0.2"};
};

// The one test that waits for the real minute of silence.
TEST_F(WatchdogEndToEnd, TheSettingsPushFollowsStartUpAndASilentControllerIsJournalledOffline) {
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  const auto packet = dvs_.receive(1s);
  ASSERT_TRUE(packet) << orvalis_.log();
  // "0B00", the local clock (no offset), the ten settings bytes, a stamp.
  ASSERT_EQ(packet->size(), 2u + 4u + 40u + 2u) << *packet;
  const std::string payload = packet->substr(6, 40);
  EXPECT_EQ(*packet, frame_payload(payload));
  EXPECT_EQ(payload.substr(0, 4), "0B00");
  EXPECT_EQ(payload.substr(16, 20), "1102131415161718191A");
  bool clock_now = false;
  for (int back = -1; back <= 3 && !clock_now; ++back) {
    const LocalClock then{.wall = [back] { return system_clock::now() - seconds(back); }};
    clock_now = payload.substr(4, 12) == time_hex(0, then);
  }
  EXPECT_TRUE(clock_now) << payload;

  // The controller says nothing more.
  ASSERT_TRUE(eventually([&] { return offline_rows() > 0; }, 90s)) << orvalis_.log();
  EXPECT_EQ(offline_rows(), 1);
  {
    Attachment db = installation_.main();
    EXPECT_EQ(testing::dvs_number(db, kDvs, "stat"), 3);
  }
  const int status = orvalis_.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(orvalis_.errors(), "");
}

}  // namespace
}  // namespace orvalis
