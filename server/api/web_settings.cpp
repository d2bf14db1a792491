/*
 * Turns the settings form into changes to the running service and its stored configuration, then
 * renders the form again from the values now held. A request reaches one shared page object, which
 * saves under a mutex when the form was posted, copies the current state into a view struct and
 * passes that to a renderer that touches neither service nor database. The save steps and the
 * renderer are tied together by the form's field names, so a field renamed in one must be renamed
 * in the other. The service is reached through a set of replaceable functions for the password
 * change and directly for everything else.
 */
#include "api/web_settings.h"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <utility>

#include "controllers/protocol/packet.h"
#include "core/backups.h"
#include "core/helpers.h"
#include "core/settings.h"

namespace orvalis {

namespace {

// A form number: the whole text a decimal integer of 32 bits, else `def`.
int32_t form_number(std::string_view text, int32_t def) {
  // std::from_chars accepts a minus sign but no plus sign, so one leading plus is dropped first:
  // "+25" reads as 25.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must stop exactly at the end of the text, so "25 " and "25px" give `def`. A number too
  // large for 32 bits sets `ec` and gives `def` as well.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return def;
  return value;
}

// A port from the form: a number of 0..65535, else `def`.
uint16_t form_port(std::string_view text, uint16_t def) {
  // -1 stands for "not a number", so unreadable text and negative numbers take the same branch.
  // "0" is a valid port and is returned as 0, while "70000" gives `def`.
  const int32_t n = form_number(text, -1);
  return n < 0 || n > 65535 ? def : static_cast<uint16_t>(n);
}

// Short name for the escaping applied to values that come from settings, the database or the
// system. Labels, hints and field names are literals of this file and go out unescaped.
std::string e(std::string_view text) { return html_escape(text); }

std::string section(std::string_view title) {
  return "<tr><th colspan=\"2\">" + std::string(title) + "</th></tr>";
}

// `label` and `input` are inserted as finished HTML, so a value must be escaped before it gets
// here, as text_box() does. `cls` marks the SMS rows as "sms_t1" or "sms_t2"; without it the row
// has no class attribute.
std::string row(std::string_view label, const std::string& input, std::string_view cls = {}) {
  std::string r = cls.empty() ? "<tr>" : "<tr class=\"" + std::string(cls) + "\">";
  return r + "<td>" + std::string(label) + "</td><td>" + input + "</td></tr>";
}

// `extra` is raw attribute text and needs its own leading space, as in " disabled", because it
// directly follows the closing quote of the value.
std::string text_box(std::string_view name, std::string_view value, std::string_view extra = {}) {
  return "<input type=\"text\" name=\"" + std::string(name) + "\" value=\"" + e(value) + "\"" +
         std::string(extra) + ">";
}

// Stored passwords are never sent: the box is always empty.
std::string password_box(std::string_view name, std::string_view extra = {}) {
  return "<input type=\"password\" name=\"" + std::string(name) + "\" value=\"\"" + std::string(extra) + ">";
}

// `min` and `max` only guide the browser. A posted number can lie outside them, so a range that
// must hold has to be enforced in the save step.
std::string number_box(std::string_view name, int64_t value, int64_t min, int64_t max) {
  return "<input type=\"number\" name=\"" + std::string(name) + "\" min=\"" + std::to_string(min) + "\" max=\"" +
         std::to_string(max) + "\" value=\"" + std::to_string(value) + "\">";
}

// A browser sends nothing for a cleared box, which is why the save steps read these fields with 0
// as the default.
std::string check_box(std::string_view name, bool ticked) {
  return "<input type=\"checkbox\" name=\"" + std::string(name) + "\" value=\"1\"" + (ticked ? " checked" : "") +
         ">";
}

std::string hint(std::string_view text) { return " <span class=\"hint\">" + std::string(text) + "</span>"; }

// The SMS providers of the select, in its order.
std::vector<std::pair<int, std::string>> sms_providers() {
  // The first member of each pair is the option's value and is what ends up in the `act` column.
  // The codes run from 0 to 13 without a gap; code 3, for example, is shown as "HTTP-шлюз 3".
  std::vector<std::pair<int, std::string>> p = {{0, "не использовать"}};
  for (int act = 1; act <= 12; ++act) {
    p.emplace_back(act, act == 5 ? "HTTP-запрос" : "HTTP-шлюз " + std::to_string(act));
  }
  p.emplace_back(13, "SMPP");
  return p;
}

// A private connection to the main database, let go under DBConnectLock
// however the request ends.
class PrivateDb {
 public:
  // `db_` stays null when the service has no DbConnections object, so callers test get() before
  // using the connection.
  explicit PrivateDb(ZUDOZirove& service) : service_(service) {
    if (DbConnections* db = service.db()) db_ = db->make_db1("HTTPServer2");
  }
  ~PrivateDb() { close(); }
  PrivateDb(const PrivateDb&) = delete;
  PrivateDb& operator=(const PrivateDb&) = delete;

  Attachment* get() { return db_.get(); }
  // The early return lets the destructor run after an explicit close(), as happens in answer().
  void close() {
    if (!db_) return;
    if (DbConnections* db = service_.db()) {
      db->release(std::move(db_));
    } else {
      // With no DbConnections left to hand the connection back to, it is simply destroyed here.
      db_.reset();
    }
  }

 private:
  ZUDOZirove& service_;
  std::unique_ptr<Attachment> db_;
};

// Gives the first row fetched, or none when the table is empty; both callers turn none into a
// default account with act 0. The password is read too, because save_accounts() needs it when the
// password box comes back empty.
std::optional<SmsGatewayAccount> read_sms_account(Attachment& db) {
  Transaction tr(db);
  Statement q(tr, "SELECT * FROM Z_SMS_ASSISTENT");
  q.execute();
  std::optional<SmsGatewayAccount> account;
  if (q.fetch()) {
    account = SmsGatewayAccount{.usr = q.get_text("usr"),
                                .pas = q.get_text("pas"),
                                .sdr = q.get_text("sdr"),
                                .act = q.get_int32("act"),
                                .smpp = q.get_text("smpp")};
  }
  tr.commit();
  return account;
}

// One instance serves every request to the page, so `save_mutex_` is shared between them. Only
// saving takes that mutex; building the view relies on the service's own locking.
class SettingsPage {
 public:
  explicit SettingsPage(SettingsPageDeps deps) : deps_(std::move(deps)) {}

  WebAnswer answer(const WebRequest& request, const std::string& header) {
    std::string error;
    if (request.post && has_field(request, "postform")) {
      // The lock covers only the save and is released before the page is built, so showing the
      // form does not hold up another save.
      std::lock_guard lock(save_mutex_);
      error = save(request);
    }
    // Opened after the save, so the SMS account shown is the one just written. save_accounts()
    // uses a connection of its own, already closed by now.
    PrivateDb db(service());
    if (!db.get()) return {};
    SettingsView view = current_view();
    view.sms = read_sms_account(*db.get()).value_or(SmsGatewayAccount{});
    // Hands the connection back before the HTML is built, so it is not held longer than the one
    // query needs.
    db.close();
    return {.body = settings_page(view, header, error, std::to_string(deps_.newauthfd())), .framed = true};
  }

 private:
  ZUDOZirove& service() { return deps_.service; }
  const IniFile& ini() { return service().settings_ini(); }

  // Tells a field that was sent empty from one that was not sent at all. The character after the
  // name must be '=', so "port_gate2=1" does not count as "port_gate"; a bare name without '='
  // does count.
  static bool has_field(const WebRequest& request, std::string_view name) {
    for (const std::string& p : request.params) {
      if (p.size() > name.size() && p.compare(0, name.size(), name) == 0 && p[name.size()] == '=') return true;
      if (p == name) return true;
    }
    return false;
  }

  // Fills everything except `sms`, which needs a database connection and is added by answer(). The
  // SMTP and broker passwords travel in the view, but settings_page() does not print them.
  SettingsView current_view() {
    ZUDOZirove& s = service();
    SettingsView v;
    v.DBPath = s.settings().DBPath;
    v.PcapUsable = s.adapters().PcapUsable();
    for (const netid& adapter : s.adapters().NetInterfaces()) v.adapter_names.push_back(adapter.name);
    v.NetInterfaceIndex = s.adapters().chosen().NetInterfaceIndex;
    v.PromiscuousMode = s.settings().PromiscuousMode;
    v.BackupPath = s.backups.BackupPath();
    v.BackupLimit = s.backups.BackupLimit();
    v.EncryptionOn = s.EncryptionOn;
    v.GsmComPort = s.GsmComPort;
    v.WebPort = s.server_port(ZUDOZirove::ServerSlot::HTTP1);
    v.WebCommanderPort = s.server_port(ZUDOZirove::ServerSlot::HTTP3);
    {
      // save_confirm_host() and save_accounts() replace these two members under the same lock, so
      // copying them here cannot catch a half-written value.
      std::lock_guard lock(s.SharedStateLock);
      v.ConfirmHost = s.ConfirmHost;
      v.smtp = s.Smtp;
    }
    v.broker = s.rabbit_settings();
    return v;
  }

  // The steps of a save in their order; the password change's message, if it
  // has one.
  std::string save(const WebRequest& r) {
    save_accounts(r);
    save_broker(r);
    save_cipher(r);
    save_adapter(r);
    save_confirm_host(r);
    save_gsm_port(r);
    save_backup(r);
    // The new sender reads the account written above. The Unitronik device
    // thread is left running: nothing of its own changes here.
    (void)service().restart_SendSMSThread();
    save_ports(r);
    const std::string pass_old = r.param("pass_old"), pass_new = r.param("pass_new"),
                      pass_new2 = r.param("pass_new2");
    // The password is changed only when all three boxes are filled; otherwise they are ignored
    // without a message. This step comes last, so a refusal here leaves the other settings of the
    // same form saved.
    if (!pass_old.empty() && !pass_new.empty() && !pass_new2.empty()) {
      return change_password(pass_old, pass_new, pass_new2);
    }
    return {};
  }

  // Each account's delete and insert commit together: a failing insert
  // leaves the stored account as it was, and the failure ends the request.
  void save_accounts(const WebRequest& r) {
    // One connection serves two separate transactions. The SMS account is committed before the
    // SMTP account is looked at, so a failure in the second does not undo the first.
    PrivateDb db(service());
    if (!db.get()) return;
    // Must be read before the DELETE below, since it supplies the old password when the password
    // box was left empty.
    const SmsGatewayAccount stored = read_sms_account(*db.get()).value_or(SmsGatewayAccount{});
    {
      // The seven parts are joined in the order smpp_fields() takes them apart, for example
      // "host|3700|0|5|1|1|0". Changing the order here means changing it there too.
      const std::string smpp = r.param("sms_smpp_ip") + "|" + r.param("sms_smpp_port") + "|" +
                               r.param("sms_smpp_snpi") + "|" + r.param("sms_smpp_ston") + "|" +
                               r.param("sms_smpp_dnpi") + "|" + r.param("sms_smpp_dton") + "|" +
                               r.param("sms_smpp_rd");
      const std::string pass = r.param("sms_pass");
      Transaction tr(*db.get());
      // Removes every row, so exactly one remains after the insert. That is what lets
      // read_sms_account() take the first row without any ordering.
      Statement(tr, "DELETE FROM Z_SMS_ASSISTENT").execute();
      Statement ins(tr, "INSERT INTO Z_SMS_ASSISTENT (usr,pas,sdr,act,smpp) VALUES (:v1,:v2,:v3,:v4,:v5)");
      ins.set("v1", r.param("sms_login"))
          .set("v2", pass.empty() ? stored.pas : pass)
          .set("v3", r.param("sms_name"))
          .set("v4", form_number(r.param("sms_provider"), 0))
          .set("v5", smpp);
      ins.execute();
      tr.commit();
    }
    // A copy is taken so that the lock is not held during the comparison and the database work
    // that follow.
    SmtpAccount current;
    {
      std::lock_guard lock(service().SharedStateLock);
      current = service().Smtp;
    }
    const std::string server = r.param("smtp_server"), port = r.param("smtp_port"), user = r.param("smtp_user"),
                      pass = r.param("smtp_pass"), from = r.param("smtp_mail");
    const int32_t auto_tls = form_number(r.param("smtp_AutoTLS"), 0);
    const int32_t full_ssl = form_number(r.param("smtp_FullSSL"), 0);
    // The port is compared as text, so "025" counts as a change from 25 although it stores the
    // same number. An empty password box is compared as the current password and therefore never
    // counts as a change.
    const bool changed = server != current.SmtpServer || port != std::to_string(current.SmtpPort) ||
                         user != current.SmtpUser || (pass.empty() ? current.SmtpPass : pass) != current.SmtpPass ||
                         auto_tls != (current.SmtpAutoTLS ? 1 : 0) || full_ssl != (current.SmtpFullSSL ? 1 : 0) ||
                         from != current.SmtpFrom;
    if (!changed) return;
    SmtpAccount next;  // an emptied server: no account, the defaults
    if (!server.empty()) {
      // A port that is not a number becomes 25.
      next = SmtpAccount{.SmtpServer = server,
                         .SmtpPort = form_number(port, 25),
                         .SmtpUser = user,
                         .SmtpPass = pass.empty() ? current.SmtpPass : pass,
                         .SmtpFrom = from,
                         .SmtpAutoTLS = auto_tls != 0,
                         .SmtpFullSSL = full_ssl != 0};
    }
    Transaction tr(*db.get());
    Statement(tr, "DELETE FROM FB_EML").execute();
    if (!server.empty()) {
      Statement ins(tr,
                    "INSERT INTO FB_EML (server,username,pass,port,frm,act,AutoTLS,FullSSL) "
                    "VALUES (:v1,:v2,:v3,:v4,:v5,0,:v6,:v7)");
      ins.set("v1", next.SmtpServer)
          .set("v2", next.SmtpUser)
          .set("v3", next.SmtpPass)
          .set("v4", next.SmtpPort)
          .set("v5", next.SmtpFrom)
          .set("v6", next.SmtpAutoTLS ? 1 : 0)
          .set("v7", next.SmtpFullSSL ? 1 : 0);
      ins.execute();
    }
    tr.commit();
    // The account in memory is replaced only after the commit. If the insert throws, the service
    // keeps the account that the table still holds.
    std::lock_guard lock(service().SharedStateLock);
    service().Smtp = std::move(next);
  }

  // Works on a copy of the settings. Each entry of the table links a member of that copy to its
  // form field and to its key in the "RabbitMQ" section, so a new setting needs one more line here
  // and an input on the page.
  void save_broker(const WebRequest& r) {
    BrokerSettings b = service().rabbit_settings();
    const std::pair<std::string*, std::pair<const char*, const char*>> fields[] = {
        {&b.RabbitServer, {"rabbit_server", "server"}},
        {&b.RabbitUser, {"rabbit_user", "user"}},
        {&b.RabbitPassword, {"rabbit_pass", "password"}},
        {&b.RabbitKeySuffix, {"rabbit_keys", "routing_key_suffix"}},
        {&b.RabbitKeyPrefix, {"rabbit_keyp", "routing_key_prefix"}},
    };
    for (const auto& [value, names] : fields) {
      const std::string sent = r.param(names.first);
      // The password is recognised by its address in the copy. Only there does an empty field mean
      // "keep"; emptying any other field clears that setting.
      if (value == &b.RabbitPassword && sent.empty()) continue;
      if (sent == *value) continue;
      *value = sent;
      writesetting(ini(), "RabbitMQ", names.second, sent);
    }
    // Hands over all fields together once the changed ones are in the ini file. It runs even when
    // nothing changed.
    service().set_rabbit_settings(std::move(b));
  }

  void save_cipher(const WebRequest& r) {
    const int32_t sent = form_number(r.param("cryptography"), 0);
    if (sent == (service().EncryptionOn ? 1 : 0)) return;
    // Only the low byte counts, both for the switch and for the stored text: 1 turns encryption on
    // and stores "1", while 256 has a low byte of 0, turns it off and stores "0".
    const uint8_t low = static_cast<uint8_t>(sent & 0xFF);
    service().EncryptionOn = low != 0;
    writesetting(ini(), "main", "encryption", std::to_string(low));
  }

  void save_adapter(const WebRequest& r) {
    // 100 stands for "no adapter sent". The page leaves the select out when capture is not usable,
    // and then the stored adapter must stay as it is.
    const int32_t index = form_number(r.param("net_interface"), 100);
    if (index == 100) return;
    NetAdapters& adapters = service().adapters();
    if (index == adapters.chosen().NetInterfaceIndex) return;
    // The index is checked against the adapter list as it is now, which may be shorter than the
    // one the form was built from. The ini file gets the adapter's id, not its position in the
    // list.
    const std::vector<netid> list = adapters.NetInterfaces();
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return;
    writesetting(ini(), "main", "interface", list[static_cast<size_t>(index)].id);
    service().network_update();
  }

  void save_confirm_host(const WebRequest& r) {
    const std::string sent = r.param("confirm_ip");
    {
      std::lock_guard lock(service().SharedStateLock);
      // An unchanged or invalid address ends the step without a message and the old host stays.
      // Comparing and assigning under one lock keeps other users of the lock from getting in
      // between.
      if (sent == service().ConfirmHost || !ip_valid(sent)) return;
      service().ConfirmHost = sent;
    }
    writesetting(ini(), "main", "confirm", sent);
  }

  void save_gsm_port(const WebRequest& r) {
    const std::string sent = r.param("port_com");
    // The port is taken only when the form selects provider 0, "не использовать"; with any other
    // provider the field is ignored. Text that is not a port becomes 1.
    if (sent == std::to_string(service().GsmComPort) || r.param("sms_provider") != "0") return;
    const uint16_t port = form_port(sent, 1);
    service().GsmComPort = port;
    writesetting(ini(), "main", "GSMPort", std::to_string(port));
  }

  // Backups takes path and limit together, so each of the two checks passes the other value along
  // unchanged. The limit check uses `path` as the first check left it.
  void save_backup(const WebRequest& r) {
    Backups& backups = service().backups;
    std::string path = backups.BackupPath();
    uint16_t limit = backups.BackupLimit();
    if (const std::string sent = r.param("adb_path"); sent != path) {
      std::error_code ec;
      if (sent.empty()) {
        // With `ec` passed, a path that cannot be examined counts as "not a directory" instead of
        // throwing. Such a path is not taken: `path` keeps its old value, which is then set and
        // written again. For a real directory trailing slashes are cut, so "/srv/copies//" becomes
        // "/srv/copies", while "/" alone survives.
        path.clear();
      } else if (std::filesystem::is_directory(sent, ec)) {
        path = sent;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
      }
      backups.set(path, limit);
      writesetting(ini(), "main", "BACKUP_path", path);
    }
    if (const int32_t sent = form_number(r.param("adb_limit"), 0); sent != limit) {
      // Anything outside 0..1000 becomes 0, which the page explains as no limit: both 1500 and -1
      // give 0.
      limit = sent < 0 || sent > 1000 ? 0 : static_cast<uint16_t>(sent);
      backups.set(path, limit);
      writesetting(ini(), "main", "BACKUP_limit", std::to_string(limit));
    }
  }

  void save_ports(const WebRequest& r) {
    using Slot = ZUDOZirove::ServerSlot;
    // Ties a form field to the server it moves, to its key in the "main" section and to the port
    // used when the text is not a valid one. "70000" in "port_webs", for instance, gives 8050.
    struct Port {
      const char* field;
      Slot slot;
      const char* key;
      uint16_t fallback;
    };
    static constexpr Port ports[] = {
        {"port_webs", Slot::HTTP1, "web", 8050},
        {"port_webc", Slot::HTTP3, "webcommander", 8062},
        {"port_gate", Slot::TCP2, "gateway", 0},
    };
    for (const Port& p : ports) {
      const bool gateway = p.slot == Slot::TCP2;
      // The page's own form has no gateway field: only a client that sends
      // it moves the gateway server.
      if (gateway && !has_field(r, p.field)) continue;
      const std::string sent = r.param(p.field);
      // A server whose port was not edited is not restarted.
      if (sent == std::to_string(service().server_port(p.slot))) continue;
      uint16_t port = form_port(sent, p.fallback);
      // Applied after the text has become a number: 80 turns into 2555, while unreadable text has
      // already become 0 and stays 0.
      if (gateway) port = gateway_port(port);
      // The ini file gets the port that restart_server() returns, not the one asked for.
      const uint16_t now = service().restart_server(p.slot, port);
      writesetting(ini(), "main", p.key, std::to_string(now));
    }
  }

  // Returns the message for the error box, or an empty string on success. The order is check,
  // change on the server, take over in the service, test; a DbError from the server returns before
  // anything in the service has changed.
  std::string change_password(const std::string& pass_old, const std::string& pass_new,
                              const std::string& pass_new2) {
    // Read once, so the password that the old one is checked against is the same one used to log
    // in for the change.
    const std::string current = deps_.DBPassword();
    if (auto refusal = password_change_refusal(current, pass_old, pass_new, pass_new2, deps_.api_sessions())) {
      return *refusal;
    }
    try {
      deps_.change_password(current, pass_new);
    } catch (const DbError& e) {
      return "Ошибка смены пароля БД. [" + std::to_string(e.code()) + "]";
    }
    // The server has the new password now: the service takes it, for this
    // run and the next start, whatever the test connection says.
    deps_.set_DBPassword(pass_new);
    service().store_db_password(pass_new);
    try {
      // Has to follow set_DBPassword(), because the running service's test connects with the
      // password the service holds. A failure here is only reported; the new password stays in
      // force.
      deps_.test_connection(pass_new);
    } catch (const DbError& e) {
      return "Пароль БД изменён, но проверочное подключение к БД не установлено. [" + std::to_string(e.code()) + "]";
    }
    return {};
  }

  SettingsPageDeps deps_;
  // Saves run one at a time.
  std::mutex save_mutex_;
};

}  // namespace

// Starts from the defaults of SmppFields and overwrites them part by part. "host|abc|1" gives port
// 3700 because "abc" is no number, snpi 1 from the third part, and defaults for the four parts
// that are absent.
SmppFields smpp_fields(std::string_view smpp) {
  SmppFields f;
  const std::vector<std::string_view> parts = split_fields(smpp, '|');
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
  auto number = [&](size_t i, uint16_t def) {
    // The cast keeps the low 16 bits of a larger number, so 70000 shows as 4464.
    return static_cast<uint16_t>(form_number(part(i), def));
  };
  f.ip = std::string(part(0));
  f.port = number(1, f.port);
  f.snpi = number(2, f.snpi);
  f.ston = number(3, f.ston);
  f.dnpi = number(4, f.dnpi);
  f.dton = number(5, f.dton);
  f.rd = number(6, f.rd);
  return f;
}

// The result is 0 or lies in 2000..2999, so the cast loses nothing: 2100 stays 2100 and 3000
// becomes 2555.
uint16_t gateway_port(int32_t port) {
  if (port != 0 && (port < 2000 || port > 2999)) return 2555;
  return static_cast<uint16_t>(port);
}

std::optional<std::string> password_change_refusal(const std::string& current, const std::string& pass_old,
                                                   const std::string& pass_new, const std::string& pass_new2,
                                                   size_t api_sessions) {
  if (pass_old != current) return "Неверный старый пароль.";
  // Allows the visible ASCII characters only. A space is 32 and falls below the range; the bytes
  // of a Cyrillic letter in UTF-8 lie above it. An empty password passes this loop and is stopped
  // by a later check.
  for (const unsigned char c : pass_new) {
    if (c < 33 || c > 126) return "Недопустимые символы в новом пароле.";
  }
  if (pass_new != pass_new2) return "Новый пароль и подтверждение нового пароля не совпадают.";
  if (pass_new.size() < 3) return "Пароль менее 3 символов недопустим.";
  if (api_sessions != 0) return "Смена пароля БД при подключенных пользователях невозможна.";
  return std::nullopt;
}

// Works from its arguments alone. `header` is inserted as finished HTML, whereas `error` and
// `postform` are escaped here. The page calls the script function smschng() on load and again when
// another SMS provider is picked.
std::string settings_page(const SettingsView& v, const std::string& header, const std::string& error,
                          const std::string& postform) {
  std::string b = "<body onload=\"smschng();\">" + header + "<h1>Настройки</h1>";
  if (!error.empty()) {
    b += "<p><table cellpadding=\"20\" width=\"100%\"><tr><td style=\"background:#FFC1C1;\">Ошибка: " + e(error) +
         "</td></tr></table></p>";
  }
  b += "<table><form method=\"post\">";
  b += section("Основные");
  // Shown for information: browsers do not submit a disabled input, and no save step reads this
  // field.
  b += row("Путь к базе данных", text_box("db_path", v.DBPath, " disabled"));
  if (v.PcapUsable) {
    std::string select = "<select name=\"net_interface\">";
    for (size_t i = 0; i < v.adapter_names.size(); ++i) {
      // The option's value is the position in `adapter_names`, which save_adapter() looks up again
      // in the adapter list. If NetInterfaceIndex matches no position, no option is marked as
      // selected.
      select += "<option value=\"" + std::to_string(i) + "\"" +
                (static_cast<int32_t>(i) == v.NetInterfaceIndex ? " selected" : "") + ">" + e(v.adapter_names[i]) +
                "</option>";
    }
    select += "</select>";
    if (v.PromiscuousMode) select += "<br>promiscuous mode enabled";
    b += row("Сетевой интерфейс (для ОМУ v.1)", select);
  }
  b += row("Папка для резервирования БД", text_box("adb_path", v.BackupPath));
  b += row("Максимальное кол-во резервных копий БД",
           number_box("adb_limit", v.BackupLimit, 0, 1000) + hint("значение 0 = ограничений нет"));
  b += row("Шифрование", check_box("cryptography", v.EncryptionOn));
  b += section("Порты");
  b += row("COM-порт GSM модема:", number_box("port_com", v.GsmComPort, 1, 300));
  // Both bounds equal the value, so the browser accepts nothing but 8075, and no save step reads
  // the field.
  b += row("Порт веб-сервера управления", number_box("port_webm", 8075, 8075, 8075));
  b += row("Порт веб-сервера статистики",
           number_box("port_webs", v.WebPort, 0, 9999) + hint("значение 0 = веб-сервер отключен"));
  b += row("Порт веб-сервера коммандера",
           number_box("port_webc", v.WebCommanderPort, 0, 9999) + hint("значение 0 = веб-сервер отключен"));
  b += section("Смена пароля БД");
  b += row("Старый пароль", password_box("pass_old", " maxlength=\"20\""));
  b += row("Новый пароль", password_box("pass_new", " maxlength=\"20\"") + hint("максимум 20 символов"));
  b += row("Подтвердите новый пароль", password_box("pass_new2", " maxlength=\"20\"") + hint("максимум 20 символов"));
  b += section("КЕЛ Подтверждение доступа");
  b += row("IP-адрес", text_box("confirm_ip", v.ConfirmHost, " maxlength=\"15\""));
  b += section("Сервер исходящей почты (SMTP)");
  b += row("Сервер", text_box("smtp_server", v.smtp.SmtpServer));
  b += row("Порт", number_box("smtp_port", v.smtp.SmtpPort, 1, 65535));
  b += row("Пользователь", text_box("smtp_user", v.smtp.SmtpUser));
  b += row("Пароль", password_box("smtp_pass"));
  b += row("E-mail", text_box("smtp_mail", v.smtp.SmtpFrom));
  b += row("AutoTLS", check_box("smtp_AutoTLS", v.smtp.SmtpAutoTLS));
  b += row("FullSSL", check_box("smtp_FullSSL", v.smtp.SmtpFullSSL));
  b += section("SMS-шлюз");
  std::string providers = "<select name=\"sms_provider\" onchange=\"smschng();\">";
  for (const auto& [act, name] : sms_providers()) {
    providers += "<option value=\"" + std::to_string(act) + "\"" + (act == v.sms.act ? " selected" : "") + ">" +
                 name + "</option>";
  }
  b += row("Провайдер", providers + "</select>");
  b += row("Пользователь", text_box("sms_login", v.sms.usr), "sms_t1");
  b += row("Пароль", password_box("sms_pass"), "sms_t1");
  b += row("Адрес(имя) отправителя", text_box("sms_name", v.sms.sdr), "sms_t1");
  // Parts missing from the stored text appear in the form as their defaults, and the next save
  // writes them out in full.
  const SmppFields smpp = smpp_fields(v.sms.smpp);
  b += row("Адрес сервера SMPP", text_box("sms_smpp_ip", smpp.ip), "sms_t2");
  b += row("Порт SMPP сервера", number_box("sms_smpp_port", smpp.port, 1000, 65535), "sms_t2");
  b += row("Source address npi", number_box("sms_smpp_snpi", smpp.snpi, 0, 20), "sms_t2");
  b += row("Source address ton", number_box("sms_smpp_ston", smpp.ston, 0, 20), "sms_t2");
  b += row("Destination address npi", number_box("sms_smpp_dnpi", smpp.dnpi, 0, 20), "sms_t2");
  b += row("Destination address ton", number_box("sms_smpp_dton", smpp.dton, 0, 20), "sms_t2");
  b += row("Registered delivery", number_box("sms_smpp_rd", smpp.rd, 0, 255), "sms_t2");
  b += section("RabbitMQ");
  b += row("Сервер", text_box("rabbit_server", v.broker.RabbitServer));
  b += row("Пользователь", text_box("rabbit_user", v.broker.RabbitUser));
  b += row("Пароль", password_box("rabbit_pass"));
  b += row("Routing key suffix", text_box("rabbit_keys", v.broker.RabbitKeySuffix));
  b += row("Routing key prefix", text_box("rabbit_keyp", v.broker.RabbitKeyPrefix));
  // answer() runs a save only for a POST that carries this field.
  b += "</table><p><input type=\"hidden\" name=\"postform\" value=\"" + e(postform) +
       "\"><input type=\"submit\" value=\"Сохранить настройки\"></p></form></body>";
  return b;
}

// The functions keep references to `service` and `sessions`, so both must outlive the page that
// receives them.
SettingsPageDeps settings_page_deps(ZUDOZirove& service, ApiSessions& sessions) {
  return {
      .service = service,
      .api_sessions = [&sessions] { return sessions.size(); },
      .DBPassword =
          [&service] {
            std::lock_guard lock(service.SharedStateLock);
            // The password held by the connections object comes first, since a change at run time
            // is stored there. The one from the settings is used only while there is no such
            // object.
            return service.db() ? service.db()->DBPassword() : service.settings().DBPassword;
          },
      .set_DBPassword =
          [&service](const std::string& password) {
            std::lock_guard lock(service.SharedStateLock);
            if (DbConnections* db = service.db()) db->set_DBPassword(password);
          },
      .change_password =
          [&service](const std::string& old, const std::string& next) {
            DbConnections* db = service.db();
            // Code 0 marks an error raised here and not by the database server. change_password()
            // in the page catches it like any other DbError and shows "[0]".
            if (!db) throw DbError(0, "no database connection");
            // Logs in to the server's services interface with the old password, which still
            // applies at this point, and then changes the password of that same user.
            ServiceManager svc(db->client(), server_of_connection(db->CBaseDBName()), db->DBUser(), old);
            svc.set_user_password(db->DBUser(), next);
          },
      .test_connection =
          [&service](const std::string&) {
            // Connections take the password the service holds, which is the
            // new one by now.
            DbConnections* db = service.db();
            if (!db) throw DbError(0, "no database connection");
            std::unique_ptr<Attachment> test = db->make_db1("HTTPServer2");
            // make_db1() reports a failed connection with a null pointer, so the last recorded
            // database error is turned into the exception the page expects.
            if (!test) throw DbError(db->last_db_error().LastDBErrorCode, db->last_db_error().LastDBErrorText);
            db->release(std::move(test));
          },
      .newauthfd = [] { return newauthfd(std::chrono::system_clock::now()); },
  };
}

void add_settings_page(WebAdmin& admin, SettingsPageDeps deps) {
  // Only this function gets a substitute. The password functions must be set by the caller,
  // because calling an empty std::function throws std::bad_function_call.
  if (!deps.newauthfd) deps.newauthfd = [] { return newauthfd(std::chrono::system_clock::now()); };
  // The page contains a mutex and cannot be copied. Holding it by shared_ptr makes the handler
  // copyable, keeps the page alive as long as a handler exists and lets all copies share one save
  // mutex.
  auto page = std::make_shared<SettingsPage>(std::move(deps));
  admin.add_page("/settings", [page](const WebRequest& request, const std::string& header) {
    return page->answer(request, header);
  });
}

}  // namespace orvalis
