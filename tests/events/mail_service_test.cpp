// The e-mail path of the running program: a passage that an e-mail rule
// takes arrives at the SMTP server as one message that Python's email
// package reads back to its subject, body and recipient.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "controllers/protocol/packet.h"
#include "core/fb.h"
#include "core/files.h"
#include "event_service.h"
#include "link_fakes.h"
#include "smtp_server.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::hex_digits;
const std::string& kDvs = testing::kServiceDvs;

// A pushed event of kDvs: 2024-03-01 20:20:30, group `evnh`, code `evn`.
std::string pushed(const std::string& key, int evn, uint32_t index, int evnh = 1) {
  return frame_payload("0008" + kDvs + "01031814141E" + key + hex_digits(evnh, 2) + hex_digits(evn, 2) +
                       hex_digits(index, 8));
}

class MailService : public testing::EventService {};

TEST_F(MailService, APassageOfAnEmailRuleArrivesAsOneMessage) {
  TempDir dir;
  testing::SmtpServer server(dir.path(), {.user = "orvalis", .password = "пароль"});
  {
    Attachment db = installation_.main();
    db.autocommit(
        "INSERT INTO fb_ntf (dvs,evn,dir,frm,mst,smstxt,emltxt,dly,rgm,ozp) "
        "VALUES (:dvs,0,3,0,'boss@example.com, guard@example.com','','Проход разрешён\r\nПроходная',0,1,0)",
        {{"dvs", kDvs}});
    db.autocommit("DELETE FROM fb_eml");
    db.autocommit(
        "INSERT INTO fb_eml (server,username,pass,port,frm,act,AutoTLS,FullSSL) "
        "VALUES ('127.0.0.1','orvalis','пароль',:port,'orvalis@example.com',1,1,0)",
        {{"port", server.port()}});
  }
  home_.write_settings(port_settings());
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  // Access granted: the first passage is stored before the device cache
  // holds the controller and matches no rule; the second one does.
  ASSERT_TRUE(send_until_stored(pushed("0000000000000001", 2, 1), 1)) << orvalis_.log();
  controller_.send_hex(udp_port_, pushed("0000000000000001", 2, 2, 0));

  const auto got = server.wait_messages(2, 180s);
  ASSERT_EQ(got.size(), 2u) << orvalis_.log();
  for (size_t i = 0; i < 2; ++i) {
    const std::string to = i == 0 ? "boss@example.com" : "guard@example.com";
    EXPECT_EQ(got[i]["rcpt_tos"], nlohmann::json::array({to}));
    EXPECT_EQ(got[i]["to"], to);
    EXPECT_EQ(got[i]["from"], "orvalis@example.com");
    EXPECT_EQ(got[i]["login"], "orvalis");
    EXPECT_EQ(got[i]["subject"], "СКУД уведомление");
    EXPECT_EQ(got[i]["body"], "Проход разрешён\r\nПроходная");
  }
  ASSERT_EQ(orvalis_.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "mail_queue"));
  const std::string log = read_file_bytes(home_.path() / "mail_notifications.log").value_or("");
  EXPECT_THAT(log, ::testing::HasSubstr("[M_MAIL]["));
  EXPECT_THAT(log, ::testing::HasSubstr("] START [;boss@example.com;01.03.2024 20:20:30](1)\r\n"));
  size_t successes = 0;
  for (size_t at = log.find("] SUCCESS!\r\n"); at != std::string::npos; at = log.find("] SUCCESS!\r\n", at + 1)) ++successes;
  EXPECT_EQ(successes, 2u) << log;
}

}  // namespace
}  // namespace orvalis
