// The link built from a running service: its UDP reader as the service's
// server, reading the service's encryption setting and machine key, and
// queuing into the service's lists.
#include "controllers/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "controllers/protocol/commands.h"
#include "core/service.h"
#include "core/sql_script.h"
#include "fb_test_db.h"
#include "link_fakes.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeController;

class LinkOfTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::make_server_writable_dir();
    const fs::path db_dir = home_ / "DB";
    fs::create_directory(db_dir);
    testing::give_to_server(db_dir);
    create_installation_databases(testing::fb_client(), db_dir.string(),
                                  fs::path(ORV_SCRIPTS_DIR) / ".." / "server" / "resources" / "sql",
                                  testing::fb_user(), testing::fb_password());
    std::ofstream(home_ / "machine-id") << "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
    std::ofstream(home_ / "settings.ini", std::ios::binary)
        << "[main]\r\nDB_path=" << db_dir.string() << "\r\nDB_pass=" << testing::fb_password()
        << "\r\nencryption=1\r\ninterface=lo\r\n";  // raw frames never reach a real network card
  }

  void TearDown() override {
    service_.reset();
    link_.reset();
    for (const char* name : {"CBASE.FDB", "GBASE.FDB"}) {
      try {
        Attachment(testing::fb_client(), (home_ / "DB" / name).string(), testing::fb_user(),
                   testing::fb_password())
            .drop_database();
      } catch (...) {
      }
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Starts the service with the link's reader on a free loopback port.
  void start() {
    ServiceOptions options;
    options.program_folder = home_;
    options.machine_id_path = (home_ / "machine-id").string();
    options.sleep = [](std::chrono::milliseconds) {};
    options.stop_pause = 0ms;
    ServiceParts parts;
    parts.IdUDPServer1 = [this](ZUDOZirove&) -> std::unique_ptr<ServiceServer> {
      auto reader = link_->make_udp_reader(0, "127.0.0.1");
      reader_ = reader.get();
      return reader;
    };
    service_ = std::make_unique<ZUDOZirove>(std::move(options), std::move(parts));
    link_ = std::make_unique<ControllerLink>(*service_);
    ASSERT_TRUE(service_->ServiceStart());
    ASSERT_NE(reader_, nullptr);
    ASSERT_TRUE(reader_->active());
    port_ = reader_->local_port();
  }

  void put(const std::string& id, const FakeController& at) {
    TDvs dvs;
    dvs.ip_lb7 = at.ip();
    dvs.port = at.port();
    dvs.nmode = 1;
    link_->cache().insert_or_assign(id, dvs);
  }

  fs::path home_;
  // The link outlives the service's servers.
  std::unique_ptr<ControllerLink> link_;
  std::unique_ptr<ZUDOZirove> service_;
  UdpReader* reader_ = nullptr;
  uint16_t port_ = 0;
  FakeController dvs2_{"127.0.0.2"};
};

const std::string kEvent =
    frame_payload("0008000B3D000001" "0E05180D0709" "0102030405060708" "0001" "00000005");
const std::string kOldEvent =
    frame_payload("0008000B3C000002" "0E05180D0709" "0102030405060708" "0001" "00000006");

// One start per test program run: the service's stop shuts the database
// client library down for the whole process.
TEST_F(LinkOfTheService, ReadsAndSendsWithTheServicesSettingsKeyAndLists) {
  start();
  put("000B3D000001", dvs2_);

  // A plain packet is answered with the key, plain, and dropped.
  dvs2_.send_hex(port_, kEvent);
  const auto reply = dvs2_.receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("2300199B00010101")) << *reply;
  EXPECT_TRUE(packet_checksum_ok(*reply));

  // Its enciphered form is taken, and so is a plain one of the older family.
  dvs2_.send_hex(port_, rc6_encrypt_hex(kEvent, service_->machinekey(), true));
  dvs2_.send_hex(port_, kOldEvent);
  EXPECT_EQ(service_->DvsPacketList.wait_pop_front({}, 10s), kEvent + "|127.0.0.2");
  EXPECT_EQ(service_->DvsPacketList.wait_pop_front({}, 10s), kOldEvent + "|127.0.0.2");
  EXPECT_EQ(service_->EventQueue.pop_front(), kEvent) << "the plain one was not queued";
  EXPECT_EQ(service_->EventQueue.pop_front(), kOldEvent);
  EXPECT_NE(link_->UdpLastTime.load(), std::chrono::system_clock::time_point{});

  {
    std::lock_guard lock(service_->SendLock);
    link_->sender().send_to_dvs("000B3D000001", "CC000102", false, DVS_DEFAULT_PORT, false, false);
  }
  const auto sent = dvs2_.receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(decipher_packet(*sent, service_->machinekey()), frame_payload("CC000102"));

  EXPECT_TRUE(service_->ServiceStop());
  EXPECT_FALSE(reader_->active());
}

}  // namespace
}  // namespace orvalis
