// The adapters' ports end to end over pseudo-terminals: fake adapters (a hub,
// a single controller) on the master sides, a fake sysfs tree that lists the
// slave sides, the real port code on the main loop.
#include "controllers/bus_adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "controllers/dispatcher.h"
#include "fake_bus_adapter.h"
#include "installation_db.h"
#include "orvalis_process.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono;
using testing::bus_hex32;
using testing::bus_wire;
using testing::eventually;
using testing::FakeBusAdapter;
using testing::tlv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kHub = 0x11223344;
constexpr uint32_t kA = 0x0A0B0C0D, kB = 0x0A0B0C0E, kC = 0x0A0B0C0F;

// 2024-03-01 10:20:30, on a clock that runs on UTC.
const system_clock::time_point kWall = sys_days(year{2024} / March / 1) + hours(10) + minutes(20) + seconds(30);

// A device-list frame's payload with one plain entry per serial.
std::string list_of(std::initializer_list<uint32_t> serials, uint8_t first_address = 1) {
  std::string p = "0D01";
  for (uint32_t s : serials) p += tlv(0x0B, "01" + testing::bus_hex8(first_address++) + bus_hex32(s));
  return p;
}

// A notification from controller `serial`: event type, key.
std::string notify(const std::string& type, uint32_t serial, const std::string& key = "11223344") {
  return bus_wire("0001" + tlv(0x05, type) + tlv(0xFD, bus_hex32(serial)) + tlv(0x02, key));
}

class BusAdaptersTest : public ::testing::Test {
 protected:
  BusAdaptersTest() { loop_.start(); }

  BusDeps deps() {
    return BusDeps{
        .main_loop = loop_,
        .cache = cache_,
        .EventQueue = events_,
        .DvsPacketList = packets_,
        .locator = std::make_unique<SysfsPortLocator>(sysfs_.sysfs(), sysfs_.dev()),
        .clock = {.wall = [] { return kWall; }, .utc_offset = [](system_clock::time_point) { return seconds(0); }},
        // A loaded machine may take its time to schedule the fake.
        .probe_wait = milliseconds(2000),
    };
  }

  void cache(uint32_t serial, uint8_t status = DVS_STATUS_OFFLINE, int64_t last_evn_id_dvs = 0) {
    TDvs d;
    d.CAN = 1;
    d.status = status;
    d.last_evn_id = last_evn_id_dvs;
    d.last_evn_id_dvs = last_evn_id_dvs;
    cache_.insert_or_assign(bus_device_id(serial), d);
  }
  int status(uint32_t serial) const { return cache_.find(bus_device_id(serial)).value().status; }
  bool statuses(std::initializer_list<uint32_t> serials, int wanted) const {
    for (uint32_t s : serials) {
      if (status(s) != wanted) return false;
    }
    return true;
  }

  // Plugs a fake in as ttyACM<n>.
  void plug(FakeBusAdapter& fake, int n) { sysfs_.add("ttyACM" + std::to_string(n), fake.slave_path()); }
  void pull(FakeBusAdapter& fake, int n) {
    sysfs_.remove("ttyACM" + std::to_string(n));
    fake.unplug();
  }

  // Plugs `hub` in as ttyACM0 and runs a pass; true once the hub has
  // listed `controllers`.
  bool hub_listed(FakeBusAdapter& hub, uint8_t controllers) {
    plug(hub, 0);
    adapters_->connect_pass();
    return eventually([&] { return devcount(kHub) == controllers; }, 10s);
  }

  std::optional<TComConnect> record_of(uint32_t serial) const {
    for (const auto& r : adapters_->snapshot()) {
      if (r.serial == serial) return r;
    }
    return std::nullopt;
  }
  uint8_t devcount(uint32_t serial) const {
    const auto r = record_of(serial);
    return r ? r->devcount : 0;
  }

  MainLoop loop_;
  DeviceCache cache_;
  StringList events_, packets_;
  testing::FakeSysfs sysfs_;
  std::unique_ptr<BusAdapters> adapters_ = std::make_unique<BusAdapters>(deps());
};

TEST(SysfsPortLocator, FindsTheAdaptersPortsByTheirUsbDevice) {
  testing::FakeSysfs sys;
  sys.add("ttyUSB1", "/dev/null");
  sys.add("ttyACM0", "/dev/null", "0483", "5740");
  sys.add("ttyACM2", "/dev/null", "0483", "5741");  // another product of the maker
  sys.add("ttyACM3", "/dev/null", "1d6b", "5740");
  sys.add("ttyS0", "/dev/null");                    // no USB serial port name
  SysfsPortLocator locator(sys.sysfs(), sys.dev());
  EXPECT_THAT(locator.ListPorts(), ElementsAre(FoundPort{0, (sys.dev() / "ttyACM0").string()},
                                               FoundPort{1, (sys.dev() / "ttyUSB1").string()}));
  sys.remove("ttyACM0");
  EXPECT_THAT(locator.ListPorts(), ElementsAre(FoundPort{1, (sys.dev() / "ttyUSB1").string()}));
  EXPECT_THAT(SysfsPortLocator("/nonexistent", "/dev").ListPorts(), IsEmpty());
}

TEST_F(BusAdaptersTest, AHubIsIdentifiedListedAndDroppedWhenUnplugged) {
  cache(kA);
  cache(kB);
  cache(kC);
  FakeBusAdapter hub("0301", kHub);
  // Two plain entries in frames of their own, then a typed one.
  hub.set_device_list({list_of({kA}), list_of({kB}, 2), "0D01" + tlv(0x0C, "0203" "3412" "00" + bus_hex32(kC))});
  plug(hub, 0);

  adapters_->connect_pass();
  ASSERT_TRUE(hub.wait_for("23050D0124"));
  EXPECT_EQ(hub.frames().front(), "2305FF0124");
  ASSERT_TRUE(eventually([&] { return statuses({kA, kB, kC}, DVS_STATUS_BUS_FOUND); }, 10s));
  const auto r = record_of(kHub).value();
  EXPECT_EQ(r.hubmode, 1);
  EXPECT_EQ(r.updatetable, 1);
  EXPECT_EQ(r.comportnum, 0);
  EXPECT_EQ(r.devcount, 3);
  EXPECT_EQ(r.time, kWall);
  EXPECT_THAT(std::vector<uint32_t>(r.dev_serial.begin(), r.dev_serial.begin() + 3), ElementsAre(kA, kB, kC));
  EXPECT_THAT(std::vector<uint16_t>(r.dev_tip.begin(), r.dev_tip.begin() + 3), ElementsAre(0x0101, 0x0101, 0x1234));
  EXPECT_EQ(r.dev_segment[2], 2);
  EXPECT_EQ(r.dev_busaddr[2], 3);
  EXPECT_TRUE(adapters_->controller_known(kB));
  EXPECT_FALSE(adapters_->controller_known(kHub));  // the hub itself is no controller
  EXPECT_TRUE(adapters_->PortKnown((sysfs_.dev() / "ttyACM0").string()));

  // The next pass finds it known and leaves it be.
  adapters_->connect_pass();
  EXPECT_EQ(hub.count("2305FF0124"), 1u);

  pull(hub, 0);
  adapters_->connect_pass();
  EXPECT_THAT(adapters_->snapshot(), IsEmpty());
  EXPECT_TRUE(statuses({kA, kB, kC}, DVS_STATUS_BUS_GONE));
  EXPECT_FALSE(adapters_->controller_known(kB));
}

TEST_F(BusAdaptersTest, ASingleAdapterIsItsControllerAndGetsPlainFrames) {
  cache(kA);
  FakeBusAdapter single("0001", kA);
  single.on_frame([](const std::string& frame) -> std::vector<std::string> {
    if (frame == "2305070124") return {bus_wire("0701" + tlv(0x04, "0000") + tlv(0xFD, bus_hex32(kA)))};
    return {};
  });
  plug(single, 3);
  adapters_->connect_pass();
  const auto r = record_of(kA).value();
  EXPECT_EQ(r.hubmode, 0);
  EXPECT_EQ(r.devcount, 1);
  EXPECT_EQ(r.dev_serial[0], kA);
  EXPECT_EQ(r.comportnum, 3);
  EXPECT_EQ(status(kA), DVS_STATUS_BUS_FOUND);
  EXPECT_FALSE(single.wait_for("23050D0124", 1, 0s));  // no list asked of a single controller

  EXPECT_EQ(adapters_->SendToComPort("0701", 2s, kA), "04020000FD04" + bus_hex32(kA));
  // Held by no port: empty, without a frame.
  EXPECT_EQ(adapters_->SendToComPort("0701", 2s, kB), "");
  EXPECT_EQ(single.count("2305070124"), 1u);
}

TEST_F(BusAdaptersTest, AHubGetsTheSerialInsertedForItsControllersAndPlainFramesForItself) {
  FakeBusAdapter hub("0301", kHub);
  hub.set_device_list({list_of({kA})});
  hub.on_frame([](const std::string& frame) -> std::vector<std::string> {
    if (frame == "230B0701FD04" + bus_hex32(kA) + "24") {
      // A reply without records first: it carries nothing, the caller waits on.
      return {bus_wire("0701"), bus_wire("0701" + tlv(0x04, "0100") + tlv(0xFD, bus_hex32(kA)))};
    }
    return {};
  });
  ASSERT_TRUE(hub_listed(hub, 1));

  EXPECT_EQ(adapters_->SendToComPort("0701", 2s, kA), "04020100FD04" + bus_hex32(kA));
  EXPECT_TRUE(hub.wait_for("230B0701FD040A0B0C0D24", 1, 0s));
}

TEST_F(BusAdaptersTest, TheHubAddressedByItsOwnSerialAnswersWithoutASerial) {
  FakeBusAdapter hub("0301", kHub);
  plug(hub, 0);
  adapters_->connect_pass();
  ASSERT_TRUE(hub.wait_for("23050D0124"));
  // The version request is the identify probe's frame: the fake answers it
  // as a probe first, with its serial, which is not the reply awaited.
  std::future<std::string> answer =
      std::async(std::launch::async, [&] { return adapters_->SendToComPort("FF01", 5s, kHub); });
  ASSERT_TRUE(hub.wait_for("2305FF0124", 2));
  hub.send(bus_wire("FF01" + tlv(0x01, "0203")));
  EXPECT_EQ(answer.get(), "01020203");
}

// Each caller waits for its own reply: replies that come in another order,
// and one nobody waits for, go where they belong.
TEST_F(BusAdaptersTest, ConcurrentCallersOnOnePortGetTheirOwnReplies) {
  FakeBusAdapter hub("0301", kHub);
  hub.set_device_list({list_of({kA, kB})});
  ASSERT_TRUE(hub_listed(hub, 2));

  const std::string to_a = "230B0701FD04" + bus_hex32(kA) + "24";
  const std::string to_b = "230B0701FD04" + bus_hex32(kB) + "24";
  auto a = std::async(std::launch::async, [&] { return adapters_->SendToComPort("0701", 10s, kA); });
  auto b = std::async(std::launch::async, [&] { return adapters_->SendToComPort("0701", 10s, kB); });
  ASSERT_TRUE(hub.wait_for(to_a));
  ASSERT_TRUE(hub.wait_for(to_b));
  // B's reply first, a reply to a command nobody sent, then A's.
  hub.send(bus_wire("0701" + tlv(0x04, "0200") + tlv(0xFD, bus_hex32(kB))) +
           bus_wire("0601" + tlv(0x04, "0000") + tlv(0xFD, bus_hex32(kA))) +
           bus_wire("0701" + tlv(0x04, "0100") + tlv(0xFD, bus_hex32(kA))));
  EXPECT_EQ(a.get(), "04020100FD04" + bus_hex32(kA));
  EXPECT_EQ(b.get(), "04020200FD04" + bus_hex32(kB));
}

// A caller whose adapter goes away is not left waiting for a reply that can
// no longer come (were it left, this test would wait out the hour).
TEST_F(BusAdaptersTest, UnpluggingEndsTheWaitsOfTheAdaptersCallers) {
  FakeBusAdapter hub("0301", kHub);
  hub.set_device_list({list_of({kA})});
  ASSERT_TRUE(hub_listed(hub, 1));
  auto waiting = std::async(std::launch::async, [&] { return adapters_->SendToComPort("0701", hours(1), kA); });
  ASSERT_TRUE(hub.wait_for("230B0701FD04" + bus_hex32(kA) + "24"));
  pull(hub, 0);
  adapters_->connect_pass();
  EXPECT_EQ(waiting.get(), "");
}

// An identify answer from another port during a probe does not identify the
// port being probed.
TEST_F(BusAdaptersTest, AProbeTakesItsAnswerOnlyFromThePortBeingProbed) {
  BusDeps quick = deps();
  quick.probe_wait = milliseconds(300);
  adapters_ = std::make_unique<BusAdapters>(std::move(quick));
  FakeBusAdapter hub("0301", kHub);
  FakeBusAdapter silent("0001", kA);
  // While the silent one is probed, the hub sends an identify answer (as to
  // a version request).
  silent.mute_probe([&] { hub.send(bus_wire("FF01" + tlv(0xFF, "0001") + tlv(0xFD, bus_hex32(kB)))); });
  plug(hub, 0);
  plug(silent, 1);
  adapters_->connect_pass();
  ASSERT_EQ(silent.count("2305FF0124"), 1u);
  const auto records = adapters_->snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].serial, kHub);
  EXPECT_FALSE(adapters_->controller_known(kB));
}

TEST_F(BusAdaptersTest, AHubListBeyondSixtyFourControllersKeepsTheFirstSixtyFour) {
  std::vector<std::string> frames;
  std::string p = "0D01";
  for (uint32_t i = 1; i <= 65; ++i) {
    p += tlv(0x0B, "0101" + bus_hex32(0x100 + i));
    if (i % 8 == 0 || i == 65) {
      frames.push_back(p);
      p = "0D01";
    }
  }
  cache(0x100 + 64);
  cache(0x100 + 65);
  FakeBusAdapter hub("0301", kHub);
  hub.set_device_list(frames);
  plug(hub, 0);
  adapters_->connect_pass();
  ASSERT_TRUE(eventually([&] { return status(0x100 + 64) == DVS_STATUS_BUS_FOUND; }, 10s));
  EXPECT_EQ(devcount(kHub), 64);
  EXPECT_TRUE(adapters_->controller_known(0x100 + 64));
  EXPECT_FALSE(adapters_->controller_known(0x100 + 65));
  EXPECT_EQ(status(0x100 + 65), DVS_STATUS_OFFLINE);

  // A second list without a reset in between finds the tables full.
  hub.send(bus_wire(list_of({0x999})) + bus_wire("0D01"));
  hub.send(notify("0113", 0) + "");  // and a reset asks for the list again
  ASSERT_TRUE(hub.wait_for("23050D0124", 2));
  ASSERT_TRUE(eventually([&] { return devcount(kHub) == 64; }, 10s));
  EXPECT_FALSE(adapters_->controller_known(0x999));
}

TEST_F(BusAdaptersTest, ANotificationBecomesOneEventInBothQueues) {
  cache(kA, DVS_STATUS_OFFLINE, 100);
  FakeBusAdapter hub("0301", kHub);
  hub.set_device_list({list_of({kA})});
  ASSERT_TRUE(hub_listed(hub, 1));

  // Dropped: no code, a controller that is not cached, a frame split in the
  // middle of its records that still arrives whole.
  hub.send(notify("0601", kA));
  hub.send(notify("0101", kB));
  const std::string wire = notify("0101", kA);
  hub.send(wire.substr(0, 14));
  std::this_thread::sleep_for(milliseconds(20));  // pacing only: the halves come in separate reads
  hub.send(wire.substr(14));
  ASSERT_TRUE(eventually([&] { return events_.size() == 1; }, 10s));
  const std::string frame = "23001E0008" "00CA0A0B0C0D" "0103180A141E" "0000000044332211" "0202" "00000065" "CC";
  EXPECT_THAT(events_.snapshot(), ElementsAre(frame));
  EXPECT_THAT(packets_.snapshot(), ElementsAre(frame + "|0.0.0.0"));
  EXPECT_EQ(cache_.find(bus_device_id(kA))->lpack_lb3, kWall);
}

TEST_F(BusAdaptersTest, ATableChangeResetsTheListAndControllersThatWentAreGone) {
  cache(kA);
  cache(kB);
  cache(kC);
  FakeBusAdapter hub("0301", kHub);
  hub.set_device_list({list_of({kA, kB})});
  plug(hub, 0);
  adapters_->connect_pass();
  ASSERT_TRUE(eventually([&] { return statuses({kA, kB}, DVS_STATUS_BUS_FOUND); }, 10s));

  hub.set_device_list({list_of({kB, kC})});
  hub.send(notify("0113", 0));
  ASSERT_TRUE(hub.wait_for("23050D0124", 2));
  ASSERT_TRUE(eventually([&] { return status(kA) == DVS_STATUS_BUS_GONE && status(kC) == DVS_STATUS_BUS_FOUND; }, 10s));
  EXPECT_EQ(status(kB), DVS_STATUS_BUS_FOUND);
  const auto r = record_of(kHub).value();
  EXPECT_EQ(r.devcount, 2);
  EXPECT_EQ(r.olddevsn[0], kA);
  EXPECT_EQ(r.olddevsn[1], kB);
  EXPECT_TRUE(events_.empty());
}

// ---- bus tasks ----

TEST_F(BusAdaptersTest, AQueuedBusTaskReachesTheControllerAndCompletesWithTheReply) {
  FakeBusAdapter hub("0301", kHub);
  hub.set_device_list({list_of({kA})});
  hub.on_frame([](const std::string& frame) -> std::vector<std::string> {
    if (frame == "230C1A02FD04" + bus_hex32(kA) + "FF24") {
      return {bus_wire("1A01" + tlv(0x04, "0000") + tlv(0xFD, bus_hex32(kA)))};
    }
    if (frame == "230E0A01FD04" + bus_hex32(kA) + "07010224") return {bus_wire("0A01" + tlv(0xFD, bus_hex32(kA)))};
    return {};
  });
  ASSERT_TRUE(hub_listed(hub, 1));

  CanTaskQueue queue;
  TaskRegistry tasks;
  TCANTasksThread thread({.queue = queue,
                          .Tasks = tasks,
                          .send = [this](std::string_view text, milliseconds timeout, uint32_t serial) {
                            return adapters_->SendToComPort(text, timeout, serial);
                          }});
  const std::string id = tasks.new_task(0);
  queue.push_back({.guid = "", .serial = kA, .body = "0701"});  // no task id: dropped unsent
  queue.push_back({.guid = id, .serial = kA, .command = 0x1A, .body = "1a02FF"});
  queue.push_back({.guid = "not-a-task", .serial = kA, .body = "0A01070102"});
  EXPECT_FALSE(thread.cycle());
  EXPECT_TRUE(thread.cycle());
  const TTask done = tasks.find(id).value();
  EXPECT_TRUE(done.complete);
  EXPECT_EQ(done.result, "ok");
  EXPECT_EQ(done.params, "04020000FD04" + bus_hex32(kA));
  // Sent and forgotten: no task to complete.
  EXPECT_TRUE(thread.cycle());
  EXPECT_TRUE(hub.wait_for("230E0A01FD04" + bus_hex32(kA) + "07010224", 1, 0s));
  EXPECT_EQ(hub.count("2305070124"), 0u);
  EXPECT_EQ(queue.size(), 0u);
}

// ---- with the database: the synthetic event through the dispatcher ----

class BusEventsJournal : public testing::WithInstallation<BusAdaptersTest> {};

TEST_F(BusEventsJournal, ANotificationIsJournalledOnceThroughTheDispatcher) {
  const std::string id = bus_device_id(kA);
  {
    Attachment admin = installation_->main();
    testing::register_dvs(admin, id, 100);
  }
  cache(kA, DVS_STATUS_OFFLINE, 100);
  FakeBusAdapter hub("0301", kHub);
  hub.set_device_list({list_of({kA})});
  ASSERT_TRUE(hub_listed(hub, 1));
  hub.send(notify("0201", kA, "0102030405060708"));
  ASSERT_TRUE(eventually([&] { return packets_.size() == 1; }, 10s));

  TempDir dir;
  Logs logs{dir.path(), false, false, [] { return kWall; }};
  UpdateSlots pool;
  UdpStatistics stats;
  ComAnswerSlots answers;
  PacketDispatcher dispatcher({.logs = logs,
                               .DvsPacketList = packets_,
                               .cache = cache_,
                               .UpdateThreadPool = pool,
                               .stats = stats,
                               .com_answer_slots = answers,
                               .connect = [] { return std::make_unique<Attachment>(installation_->main()); }});
  while (dispatcher.take_one({}, milliseconds(0))) {
  }
  dispatcher.disconnect();

  Attachment db = installation_->main();
  const auto rows = testing::text_rows(db, "SELECT idh, evnh, evn FROM fb_evn WHERE dvs=:dvs", {{"dvs", id}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "101");
  EXPECT_EQ(rows[0][1], "0");
  EXPECT_EQ(rows[0][2], "2");
  EXPECT_EQ(cache_.find(id)->last_evn_id, 101);
  EXPECT_EQ(cache_.find(id)->last_evn_id_dvs, 101);
}

}  // namespace
}  // namespace orvalis
