#pragma once
// The settings files of the program folder: settings.ini (every setting of the
// service), iptable.ini (sender addresses of controllers to replace) and
// irename.ini (captions of the four user properties).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_config.h"
#include "core/ini.h"

namespace orvalis {

// settings.ini of the program folder. It holds the database password, so a
// write that creates it makes it readable by its owner alone.
IniFile settings_file(const std::filesystem::path& program_folder);

// Never fails: an absent file or key gives `def`.
std::string readsetting(const IniFile& ini, std::string_view section, std::string_view key,
                        std::string_view def);
// An empty value keeps the key with an empty value. Throws SettingsFileError.
void writesetting(const IniFile& ini, std::string_view section, std::string_view key,
                  std::string_view value);
// Never fails.
void deletesetting(const IniFile& ini, std::string_view section, std::string_view key) noexcept;

// Value forms.

// Signed 32-bit decimal, or hexadecimal after "$", "x" or "0x"; leading blanks
// and a sign are allowed. Anything else, including empty text, gives `def`.
int32_t parse_int_setting(std::string_view text, int32_t def);

// On only when the value is exactly "1".
bool read_switch(const IniFile& ini, std::string_view section, std::string_view key);
int32_t read_int(const IniFile& ini, std::string_view section, std::string_view key, int32_t def);
// A 16-bit setting: the number modulo 65536.
uint16_t read_word(const IniFile& ini, std::string_view section, std::string_view key, uint16_t def);

// The databases' folder: [main] DB_path, or <program folder>/DB when that is
// empty. Never fails.
std::filesystem::path database_folder(const IniFile& ini, const std::filesystem::path& program_folder);

// Keys that are read again after start-up.

// [main] BACKUP_path; empty when it names no existing folder.
std::string read_backup_path(const IniFile& ini);
// [main] BACKUP_limit, backup sets kept (0 = all); above 1000 gives 0.
uint16_t read_backup_limit(const IniFile& ini);
// [notice] exptime, minutes after which a queued notification is dropped; -1 never.
int32_t read_notice_exptime(const IniFile& ini);
// [main] smserrortry.
int32_t read_sms_error_try(const IniFile& ini);
// [main] GSMBR, baud rate of the GSM modem.
int32_t read_gsm_baud_rate(const IniFile& ini);
// [mail] FullSSLOff, read as a number ("01" counts as 1).
int32_t read_mail_full_ssl_off(const IniFile& ini);
// [mail] attempts.
int32_t read_mail_attempts(const IniFile& ini);
// [mail] allowselfsigned: "1" lets the e-mail sender take any certificate of
// the SMTP server; otherwise the certificate must be trusted by the system's
// store and name the server.
bool read_mail_allow_self_signed(const IniFile& ini);

// What start-up takes from settings.ini, in the order it reads the keys.
struct StartSettings {
  bool StartDebug = false;
  bool NetworkLogOn = false;
  bool ThreadLogOn = false;
  bool SqlLogOn = false;
  bool PromiscuousMode = false;
  std::string RabbitUser;
  std::string RabbitPassword;
  std::string RabbitKeySuffix;
  std::string RabbitKeyPrefix;
  std::string RabbitServer;  // empty: nothing is published
  bool UseHcNetSdk = false;
  int32_t StartDelay = 0;          // milliseconds
  int32_t FullUploadMinute = -1;   // hour * 60 + minute; -1 never
  int32_t AdminMonopolyOff = 0;
  bool MailSmsQueueOff = false;
  bool ShareIp = false;
  int32_t UserLifetime = 30;  // seconds
  std::string BackupPath;
  uint16_t BackupLimit = 0;
  std::string DBPath;
  std::string DBIp;     // empty: the local server
  uint16_t DBPort = 0;  // 0: the server's default port
  // [main] DB_timeout: seconds that a database call of the service's own
  // connections (its two, and those of its long-lived threads) may take
  // before it is cancelled, and a connect may wait for the server; 0 or
  // less: no bound.
  int32_t DBTimeout = 20;
  std::string DBCryptPass;
  std::string DBPassword;
  uint16_t WebPort = 0;  // employee page; 0 off
  uint16_t WebGuiPort = 8075;
  uint16_t WebCommanderPort = 0;  // 0 off
  uint16_t GatewayPort = 0;       // 0 off
  uint16_t GsmComPort = 1;
  bool EncryptionOn = false;
  std::string Interface;
  std::string ConfirmHost = "127.0.0.1";
  uint16_t UdpPort = 7714;    // [main] udpport: the UDP packet reader's port
  uint16_t GprsPort = 7724;   // [main] gprsport: the GPRS modems' TCP server's port
  uint16_t JsonPort = 7713;   // [main] jsonport: the JSON command API's port
  uint16_t WsPort = 7712;     // [main] wsport: the WebSocket event server's port
  int32_t WsMaxClients = 1000;  // [main] wsmaxclients: its simultaneous connections
  int32_t WsMaxPerAddress = 32;  // [main] wsmaxperip: of those, from one address
  int32_t UnitronikComPort = 0;
  // [main] comdir: the folder of the COM<n> links that name the serial
  // ports by their COM numbers.
  std::string ComDir = "/dev";
  // Where the USB bus adapters' ports are looked for: the sysfs tree and the
  // device folder ([main] bussysfs, busdev).
  std::string BusSysfsRoot = "/sys";
  std::string BusDevRoot = "/dev";
  int32_t NoticeExpTime = -1;  // minutes; -1 never
  bool HikvisionDebugLog = false;
  bool TankDebugLog = false;
  bool DahuaDebugLog = false;

  bool operator==(const StartSettings&) const = default;
};

// Reads settings.ini of the program folder. An empty [main] DB_path is
// replaced by <program folder>/DB, which is written back to the key (so this
// throws SettingsFileError when that write fails). `dbpass_phrase` keys
// DB_cryptpass; `default_db_pass` is the password when neither DB_cryptpass
// nor DB_pass is set.
StartSettings load_start_settings(const std::filesystem::path& program_folder,
                                  std::string_view dbpass_phrase = build::dbpass_phrase,
                                  std::string_view default_db_pass = build::default_db_pass);

// iptable.ini: sender addresses of controllers replaced by the UDP reader.
struct ipt {
  std::string ipin;
  std::string ipreal;
};

// The records in file order, duplicates kept; empty without the file.
std::vector<ipt> load_iptable(const std::filesystem::path& program_folder);

// The `ipreal` of the first record whose `ipin` is `ip`, else `ip`.
std::string map_sender(const std::vector<ipt>& table, std::string_view ip);

// irename.ini: the captions of user properties sv1..sv4, defaults filled in;
// nullopt when the file cannot be opened.
std::optional<std::array<std::string, 4>> read_irename(const std::filesystem::path& program_folder);

}  // namespace orvalis
