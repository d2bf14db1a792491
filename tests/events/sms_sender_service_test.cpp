// The running program with a notification rule and a GSM modem on a
// pseudo-terminal: a passage the rule takes goes out as one SMS, the queue
// is empty afterwards, and a restart sends nothing again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/files.h"
#include "event_service.h"
#include "events/gsm_modem.h"
#include "fake_gsm_modem.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
const std::string& kDvs = testing::kServiceDvs;
using testing::hex_digits;

std::string pushed(const std::string& key, int evn, uint32_t index, int evnh) {
  return frame_payload("0008" + kDvs + "01031814141E" + key + hex_digits(evnh, 2) + hex_digits(evn, 2) +
                       hex_digits(index, 8));
}

class SmsSenderService : public testing::EventService {
 protected:
  size_t count_in_smslog(const std::string& text) const {
    const std::string log = read_file_bytes(home_.path() / "sms_notifications.log").value_or("");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(SmsSenderService, APassageReachesTheModemOnceAndARestartSendsNothingAgain) {
  testing::FakeGsmModem modem([](const std::string& command, size_t) { return testing::FakeGsmModem::willing(command); });
  modem.link_as(home_.path(), 7);
  home_.write_settings(port_settings() + "GSMPort=7\r\ncomdir=" + home_.path().string() + "\r\n");
  {
    Attachment db = installation_.main();
    db.autocommit(
        "INSERT INTO fb_ntf (dvs,evn,dir,frm,mst,smstxt,emltxt,dly,rgm,ozp) "
        "VALUES (:dvs,0,3,0,'+79001112233','Проход','',0,1,0)",
        {{"dvs", kDvs}});
  }
  orvalis_.start();
  ASSERT_TRUE(orvalis_.wait_for_log("D030")) << orvalis_.log();
  // A passage the rule does not take until the device cache is loaded, then
  // one that it takes.
  ASSERT_TRUE(send_until_stored(pushed("0000000000000001", 2, 1, 1), 1)) << orvalis_.log();
  controller_.send_hex(udp_port_, pushed("0000000000000001", 2, 2, 0));
  ASSERT_TRUE(orvalis_.wait_until([&] { return count_in_smslog("SUCCESS!") == 1; }, 120s)) << orvalis_.log();
  ASSERT_EQ(orvalis_.stop(), 0) << orvalis_.errors();
  const std::string pdu = "00" + sms_pdu("+79001112233", "Проход") + "\x1A";
  EXPECT_EQ(modem.commands(), (std::vector<std::string>{
                                  "AT+CMGF=0\r\n", "AT+CMGS=" + std::to_string((pdu.size() - 3) / 2) + "\r\n", pdu}));
  EXPECT_EQ(count_in_smslog("[M_SMS]["), 5u) << "START, three commands and SUCCESS!";
  EXPECT_EQ(read_file_bytes(home_.path() / "sms_queue").value_or(""), "");

  // Started again, the sender opens the modem and finds nothing to send.
  testing::OrvalisProcess again(home_.path());
  again.start();
  ASSERT_TRUE(again.wait_until([&] { return count_in_smslog("MODEM READY") == 2; }, 120s)) << again.log();
  ASSERT_EQ(again.stop(), 0) << again.errors();
  EXPECT_EQ(modem.commands().size(), 3u);
  EXPECT_EQ(count_in_smslog("SUCCESS!"), 1u);
}

}  // namespace
}  // namespace orvalis
