#pragma once
// The settings page "/settings" of the administration interface: one form
// with the settings an administrator changes while the service runs, and
// their save.
//
// A POST that carries `postform` saves, in this order: the SMS gateway
// account (Z_SMS_ASSISTENT, on every save) and the SMTP account (FB_EML, when
// a value changed), the broker account, the cipher switch, the capture
// adapter, the confirmation host, the GSM modem's port, the backup folder and
// limit, a new SMS sender (which reads the account just written), the ports
// of the employee page, the remote control and the gateway server (each
// moved at once), and the database password. Any request then shows the page
// with the values in force.
//
// Each account is rewritten (delete, then insert) in one transaction: a
// failing insert leaves the account as it was. Stored passwords never leave
// the service: their boxes are sent empty, and an empty box keeps the stored
// password. Every text shown is HTML-escaped. Saves run one at a time; a step
// that fails ends the request with the server's error answer and leaves the
// steps before it in force.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/sessions.h"
#include "api/web_admin.h"
#include "core/service.h"

namespace orvalis {

// The SMPP column of Z_SMS_ASSISTENT: ip|port|snpi|ston|dnpi|dton|rd. A
// missing or non-numeric part shows its default; numbers are 16-bit.
struct SmppFields {
  std::string ip{};
  uint16_t port = 3700;
  uint16_t snpi = 0;
  uint16_t ston = 5;
  uint16_t dnpi = 1;
  uint16_t dton = 1;
  uint16_t rd = 0;
};
SmppFields smpp_fields(std::string_view smpp);

// The first row of Z_SMS_ASSISTENT; all empty and act 0 when there is none.
struct SmsGatewayAccount {
  std::string usr{};
  std::string pas{};
  std::string sdr{};
  int32_t act = 0;
  std::string smpp{};
};

// What the page shows.
struct SettingsView {
  std::string DBPath{};
  bool PcapUsable = false;
  std::vector<std::string> adapter_names{};  // NetInterfaces, by index
  int32_t NetInterfaceIndex = 0;
  bool PromiscuousMode = false;
  std::string BackupPath{};
  uint16_t BackupLimit = 0;
  bool EncryptionOn = false;
  uint16_t GsmComPort = 1;
  uint16_t WebPort = 0;
  uint16_t WebCommanderPort = 0;
  std::string ConfirmHost{};
  SmtpAccount smtp{};
  SmsGatewayAccount sms{};
  BrokerSettings broker{};
};

// The page body (from "<body" on); `error`, when not empty, heads the form in
// the error box. `postform` is the hidden field's value.
std::string settings_page(const SettingsView& view, const std::string& header, const std::string& error,
                          const std::string& postform);

// The gateway server's port as a save sets it: a port other than 0 outside
// 2000..2999 becomes 2555.
uint16_t gateway_port(int32_t port);

// The checks of a database password change before anything is changed, in
// their order; the message of the first that fails, or none.
std::optional<std::string> password_change_refusal(const std::string& current, const std::string& pass_old,
                                                   const std::string& pass_new, const std::string& pass_new2,
                                                   size_t api_sessions);

struct SettingsPageDeps {
  ZUDOZirove& service;
  // The JSON API sessions now; the password is not changed while one exists.
  std::function<size_t()> api_sessions = [] { return size_t{0}; };
  // The password the service connects to the database with, and its change
  // for every later connection.
  std::function<std::string()> DBPassword{};
  std::function<void(const std::string& password)> set_DBPassword{};
  // Changes the database administrator's password on the server from `old`
  // to `next`; throws DbError with the server's reason.
  std::function<void(const std::string& old, const std::string& next)> change_password{};
  // Whether a new connection with `password` opens; throws DbError when not.
  std::function<void(const std::string& password)> test_connection{};
  // The hidden field's value.
  std::function<int64_t()> newauthfd{};
};

// The deps of the running service: the password is changed through the
// database server's services interface, as the user the service connects
// as, and the test connection is a private connection to the main database.
SettingsPageDeps settings_page_deps(ZUDOZirove& service, ApiSessions& sessions);

// Adds "/settings" to the table.
void add_settings_page(WebAdmin& admin, SettingsPageDeps deps);

}  // namespace orvalis
