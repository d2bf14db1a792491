/*
 * Turns the text files of the program folder into typed values. Settings pass from IniFile through
 * parse_int_setting or an exact comparison with "1", so a malformed number falls back to its
 * default instead of stopping the start. load_start_settings gathers them into one StartSettings
 * and may write the database folder back. The two other files skip IniFile: they are read whole,
 * converted to UTF-8 text, split by text_lines and cut at the equals sign.
 */
#include "core/settings.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/ansi.h"
#include "core/helpers.h"
#include "core/passcrypt.h"

namespace orvalis {
namespace {

constexpr std::string_view kMain = "main";

// An empty file gives an empty string, not nullopt. read_irename relies on the difference: an
// empty file yields the default captions, a missing one yields nullopt.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;  // a folder of that name, an I/O error: as if absent
  }
}

// Lines end at CR LF, LF or a lone CR.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Empty lines are kept, but a
  // line end at the very end of the text adds no further line: "a\r\nb\r" gives "a" and "b".
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos) stop = text.size();
    lines.push_back(text.substr(pos, stop - pos));
    // Steps over the CR of a CR LF pair, so that the LF does not count as a second, empty line.
    if (stop < text.size() && text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ++stop;
    pos = stop + 1;
  }
  return lines;
}

// The first `count` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls just
    // before a lead byte and never splits a character. With a count of 2, a two-byte letter, a
    // digit and another letter are cut after 3 bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == count) return text.substr(0, i);
  }
  return text;
}

// Gives 10 to 15 for letters even when the caller reads decimal; parse_int_setting refuses those
// by comparing the digit with its base.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

IniFile settings_file(const std::filesystem::path& program_folder) {
  return IniFile(program_folder / "settings.ini", 0600);
}

std::string readsetting(const IniFile& ini, std::string_view section, std::string_view key,
                        std::string_view def) {
  return ini.read(section, key, def);
}

void writesetting(const IniFile& ini, std::string_view section, std::string_view key,
                  std::string_view value) {
  ini.write(section, key, value);
}

void deletesetting(const IniFile& ini, std::string_view section, std::string_view key) noexcept {
  ini.remove(section, key);
}

// Not helpers.h str_to_int64_def: settings take a sign and leading blanks and
// are 32 bits wide.
int32_t parse_int_setting(std::string_view text, int32_t def) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string_view rest = text.substr(i);
  int base = 10;
  if (rest.starts_with("$") || rest.starts_with("x") || rest.starts_with("X")) {
    base = 16;
    rest.remove_prefix(1);
  } else if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    rest.remove_prefix(2);
  }
  // Reached with nothing left for empty text, a lone sign or a bare prefix such as "$" or "0x".
  if (rest.empty()) return def;
  // Hexadecimal gives the 32 bits as written ("$FFFFFFFF" is -1); decimal
  // must lie within the signed range.
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull;
  uint64_t value = 0;
  for (char c : rest) {
    int d = hex_digit(c);
    // Any other character rejects the whole text, a trailing blank included: "12 " gives the
    // default, not 12.
    if (d < 0 || d >= base) return def;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit, so value stays below 2^32 before the next multiplication and the
    // 64-bit arithmetic cannot overflow, however long the text is.
    if (value > limit) return def;
  }
  auto bits = static_cast<uint32_t>(value);
  // Negating as unsigned is defined for every value. "-2147483648" has the bits 0x80000000, which
  // negate to themselves and convert to the lowest int32_t; "-$FFFFFFFF" gives 1.
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

bool read_switch(const IniFile& ini, std::string_view section, std::string_view key) {
  // No number is parsed here: "01", "true" and an absent key all mean off.
  return ini.read(section, key, "") == "1";
}

int32_t read_int(const IniFile& ini, std::string_view section, std::string_view key, int32_t def) {
  // An absent key reads as empty text, which parse_int_setting turns into the default just like a
  // malformed number.
  return parse_int_setting(ini.read(section, key, ""), def);
}

uint16_t read_word(const IniFile& ini, std::string_view section, std::string_view key, uint16_t def) {
  // Keeps the low 16 bits: 70000 becomes 4464 and -1 becomes 65535.
  return static_cast<uint16_t>(read_int(ini, section, key, def));
}

std::string read_backup_path(const IniFile& ini) {
  std::string path = ini.read(kMain, "BACKUP_path", "");
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so an
  // unreachable path is cleared like a missing one.
  if (!path.empty() && !std::filesystem::is_directory(path, ec)) path.clear();
  return path;
}

uint16_t read_backup_limit(const IniFile& ini) {
  uint16_t limit = read_word(ini, kMain, "BACKUP_limit", 0);
  // The test sees the value already reduced to 16 bits: -1 arrives as 65535 and gives 0, while
  // 65546 arrives as 10 and is kept.
  return limit > 1000 ? 0 : limit;
}

int32_t read_notice_exptime(const IniFile& ini) { return read_int(ini, "notice", "exptime", -1); }
int32_t read_sms_error_try(const IniFile& ini) { return read_int(ini, kMain, "smserrortry", 65500); }
int32_t read_gsm_baud_rate(const IniFile& ini) { return read_int(ini, kMain, "GSMBR", 115200); }
int32_t read_mail_full_ssl_off(const IniFile& ini) { return read_int(ini, "mail", "FullSSLOff", 0); }
int32_t read_mail_attempts(const IniFile& ini) { return read_int(ini, "mail", "attempts", 60); }
bool read_mail_allow_self_signed(const IniFile& ini) { return read_switch(ini, "mail", "allowselfsigned"); }

std::filesystem::path database_folder(const IniFile& ini, const std::filesystem::path& program_folder) {
  // Trimming makes a value of blanks count as unset. load_start_settings applies the same test to
  // decide whether to write the key, so the two must stay alike.
  std::string set = trim(ini.read(kMain, "DB_path", ""));
  return set.empty() ? program_folder / "DB" : std::filesystem::path(set);
}

StartSettings load_start_settings(const std::filesystem::path& program_folder,
                                  std::string_view dbpass_phrase, std::string_view default_db_pass) {
  const IniFile ini = settings_file(program_folder);
  StartSettings s;
  s.StartDebug = read_switch(ini, kMain, "startdebug");
  s.NetworkLogOn = read_switch(ini, "logs", "networklog");
  s.ThreadLogOn = read_switch(ini, "logs", "threads");
  s.SqlLogOn = read_switch(ini, "logs", "sqllog");
  s.PromiscuousMode = read_switch(ini, kMain, "promiscuousmode");
  s.RabbitUser = ini.read("RabbitMQ", "user", "");
  s.RabbitPassword = ini.read("RabbitMQ", "password", "");
  s.RabbitKeySuffix = ini.read("RabbitMQ", "routing_key_suffix", "");
  s.RabbitKeyPrefix = ini.read("RabbitMQ", "routing_key_prefix", "");
  s.RabbitServer = ini.read("RabbitMQ", "server", "");
  s.UseHcNetSdk = read_switch(ini, "hikvision", "hcnetsdk");
  s.StartDelay = read_int(ini, kMain, "startdelay", 0);
  s.FullUploadMinute = read_int(ini, kMain, "fulluploadontime", -1);
  s.AdminMonopolyOff = read_int(ini, kMain, "adminmonopolyoff", 0);
  // Compared as a number, so "01" or "$1" also turns it on, unlike the switches read with
  // read_switch.
  s.MailSmsQueueOff = read_int(ini, kMain, "mailsmsqueueoff", 0) == 1;
  s.ShareIp = read_switch(ini, "cheats", "shareip");
  s.UserLifetime = read_int(ini, kMain, "userlifetime", 30);
  s.BackupPath = read_backup_path(ini);
  s.BackupLimit = read_backup_limit(ini);

  // Taken separately because database_folder returns a usable path either way and does not tell
  // whether it came from the key.
  const bool db_path_set = !trim(ini.read(kMain, "DB_path", "")).empty();
  s.DBPath = database_folder(ini, program_folder).string();
  // Once stored, the path counts as set, so later starts use it even if the program folder
  // differs.
  if (!db_path_set) ini.write(kMain, "DB_path", s.DBPath);
  s.DBIp = trim(ini.read(kMain, "DB_ip", ""));
  // Trimmed first because parse_int_setting refuses trailing blanks. Text that is no number gives
  // 0.
  s.DBPort = static_cast<uint16_t>(parse_int_setting(trim(ini.read(kMain, "DB_port", "")), 0));
  s.DBTimeout = read_int(ini, kMain, "DB_timeout", 20);
  std::string crypt = ini.read(kMain, "DB_cryptpass", "");
  // An encrypted password takes precedence, and DB_pass is then not read at all. The text is
  // decrypted before it is moved into DBCryptPass, since the move gives up its content.
  if (!crypt.empty()) {
    s.DBPassword = decrypt_db_password(crypt, dbpass_phrase);
    s.DBCryptPass = std::move(crypt);
  } else {
    s.DBPassword = ini.read(kMain, "DB_pass", default_db_pass);
  }

  s.WebPort = read_word(ini, kMain, "web", 0);
  s.WebGuiPort = read_word(ini, kMain, "webgui", 8075);
  s.WebCommanderPort = read_word(ini, kMain, "webcommander", 0);
  s.GatewayPort = read_word(ini, kMain, "gateway", 0);
  // Zero stays zero and keeps the gateway off; any other port outside 2000 to 2999 is replaced, so
  // 8080 becomes 2555.
  if (s.GatewayPort != 0 && (s.GatewayPort < 2000 || s.GatewayPort > 2999)) s.GatewayPort = 2555;
  s.GsmComPort = read_word(ini, kMain, "GSMPort", 1);
  s.EncryptionOn = read_switch(ini, kMain, "encryption");
  s.Interface = ini.read(kMain, "interface", "");
  s.ConfirmHost = ini.read(kMain, "confirm", "127.0.0.1");
  s.UdpPort = read_word(ini, kMain, "udpport", 7714);
  s.GprsPort = read_word(ini, kMain, "gprsport", 7724);
  s.JsonPort = read_word(ini, kMain, "jsonport", 7713);
  s.WsPort = read_word(ini, kMain, "wsport", 7712);
  s.WsMaxClients = read_int(ini, kMain, "wsmaxclients", 1000);
  s.WsMaxPerAddress = read_int(ini, kMain, "wsmaxperip", 32);
  s.UnitronikComPort = read_int(ini, "unitronik", "comport", 0);
  s.ComDir = ini.read(kMain, "comdir", "/dev");
  s.BusSysfsRoot = ini.read(kMain, "bussysfs", "/sys");
  s.BusDevRoot = ini.read(kMain, "busdev", "/dev");
  s.NoticeExpTime = read_notice_exptime(ini);
  // Depends on UseHcNetSdk having been read above. With the SDK on, the key is ignored and the
  // flag keeps its default, false.
  if (!s.UseHcNetSdk) s.HikvisionDebugLog = read_switch(ini, "hikvision", "debuglog");
  s.TankDebugLog = read_switch(ini, "tank", "debuglog");
  s.DahuaDebugLog = read_switch(ini, "dahua", "debuglog");
  return s;
}

std::vector<ipt> load_iptable(const std::filesystem::path& program_folder) {
  std::vector<ipt> table;
  auto bytes = read_file_bytes(program_folder / "iptable.ini");
  if (!bytes) return table;
  const std::string text = decode_text_file(*bytes);
  for (std::string_view line : text_lines(text)) {
    size_t eq = line.find('=');
    // Lines without an equals sign, such as blank ones or section headings, are skipped. The first
    // sign splits the line; further ones stay in ipreal.
    if (eq == std::string_view::npos) continue;
    table.push_back({trim(line.substr(0, eq)), trim(line.substr(eq + 1))});
  }
  return table;
}

std::string map_sender(const std::vector<ipt>& table, std::string_view ip) {
  for (const auto& entry : table) {
    // The addresses are compared as text, and the result is not looked up again: with records a=b
    // and b=c, a maps to b.
    if (entry.ipin == ip) return entry.ipreal;
  }
  return std::string(ip);
}

std::optional<std::array<std::string, 4>> read_irename(const std::filesystem::path& program_folder) {
  auto bytes = read_file_bytes(program_folder / "irename.ini");
  if (!bytes) return std::nullopt;
  std::array<std::string, 4> captions;
  // Converted before the lines are cut, so that first_chars counts characters of valid UTF-8.
  const std::string text = cp1251_to_utf8(*bytes);
  for (std::string_view line : text_lines(text)) {
    // The limit covers the whole line, name and equals sign included: after "sv1=" 76 characters
    // remain for the caption.
    line = first_chars(line, 80);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    std::string_view caption = line.substr(eq + 1);
    // The caption ends at a second equals sign: "sv1=Floor=2" gives "Floor". Without one, find
    // returns npos and the caption stays whole.
    caption = caption.substr(0, caption.find('='));
    for (size_t n = 0; n < captions.size(); ++n) {
      // The name must match exactly, without blanks around it. Of repeated names the last one
      // wins, unlike in map_sender.
      if (name == "sv" + std::to_string(n + 1)) captions[n] = caption;
    }
  }
  for (size_t n = 0; n < captions.size(); ++n) {
    // Also covers a name given with an empty caption, so none of the four is returned empty.
    if (captions[n].empty()) captions[n] = "Свойство #" + std::to_string(n + 1);
  }
  return captions;
}

}  // namespace orvalis
