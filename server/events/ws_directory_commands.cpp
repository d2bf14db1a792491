// The read-only commands of the WebSocket feed: who holds a key, the holder's
// photo, a key's properties and access schemes, the users, the access
// schemes with their controllers, the controllers the server knows, and the
// database's connection data. Each reads what it needs on the request's own
// connections and never writes.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/base64.h"
#include "core/helpers.h"
#include "events/ws_commands.h"

namespace orvalis::ws_commands {
namespace {

constexpr int kAtypeUserByKey = 101;
constexpr int kAtypeUserPhoto = 201;
constexpr int kAtypeUserAccess = 230;
constexpr int kAtypeDb = 401;
constexpr int kAtypeAccessSchemes = 420;
constexpr int kAtypeAccessScheme = 421;
constexpr int kAtypePhotoByKey = 601;
constexpr int kAtypeUsers = 701;
constexpr int kAtypeKeyInfo = 801;
constexpr int kAtypeDevices = 901;
constexpr int kAtypeDevice = 902;

constexpr uint16_t kDefaultDbPort = 3050;
// A person carries a handful of keys; a slot number above this is a corrupt
// row, skipped like a negative one.
constexpr int64_t kMaxKeySlot = 255;
// "photo": "2" asks for the photo as one binary message.
constexpr std::string_view kBinaryPhoto = "2";

// One JSON object or array of an answer, built as text so that the members
// keep their order. Names, descriptions and paths go through the caller's
// escaping (str); ids, numbers, dates and Base64 go as they are (plain),
// unless one holds what would break the answer.
class Json {
 public:
  explicit Json(const WsRequest& request, char open = '{') : request_(&request), text_(1, open) {}

  Json& raw(std::string_view name, std::string_view json) {
    next();
    text_ += '"';
    text_ += name;
    text_ += "\":";
    text_ += json;
    return *this;
  }
  Json& str(std::string_view name, std::string_view value) { return raw(name, quoted(value)); }
  Json& plain(std::string_view name, std::string_view value) {
    const bool safe = std::none_of(value.begin(), value.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    return safe ? raw(name, "\"" + std::string(value) + "\"") : str(name, value);
  }
  Json& flag(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
  // An element of an array.
  Json& item(std::string_view json) {
    next();
    text_ += json;
    return *this;
  }
  std::string quoted(std::string_view value) const { return "\"" + request_->escape(value) + "\""; }
  std::string close() const { return text_ + (text_[0] == '[' ? ']' : '}'); }

 private:
  void next() {
    if (text_.size() > 1) text_ += ',';
  }
  const WsRequest* request_;
  std::string text_;
};

// A connection to the second database for one command, let go when it ends.
class SecondDb {
 public:
  explicit SecondDb(const MainDb& source) : source_(source) {
    try {
      if (source_.open) db_ = source_.open();
    } catch (const DbError&) {
      // Counts as no connection.
    }
  }
  ~SecondDb() {
    if (!db_ || !source_.release) return;
    try {
      source_.release(std::move(db_));
    } catch (...) {
      // Letting a connection go reports nothing to a request that is over.
    }
  }
  SecondDb(const SecondDb&) = delete;
  SecondDb& operator=(const SecondDb&) = delete;
  Attachment* get() const { return db_.get(); }

 private:
  const MainDb& source_;
  std::unique_ptr<Attachment> db_;
};

// A decimal 64-bit number; `def` when the text is not one.
int64_t decimal_int64(std::string_view text, int64_t def) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : def;
}

// A key id as the holder and photo commands read it; 0 when it is none.
int64_t key_number(std::string_view text) { return static_cast<int64_t>(str_to_int64_def(text, 0)); }

std::string text_or_zero(const Statement& q, int column) {
  std::string text = q.get_text(column);
  return text.empty() ? "0" : text;
}

// A key slot (FB_KEY dn, FB_TDG flag1): 0 and empty count as 1; nullopt for
// one outside 1..kMaxKeySlot.
std::optional<int64_t> key_slot(const Statement& q, int column) {
  const int64_t slot = q.is_null(column) ? 1 : q.get_int64(column);
  if (slot == 0) return 1;
  if (slot < 0 || slot > kMaxKeySlot) return std::nullopt;
  return slot;
}

// "expire" of a key from FB_KEY expd and expt (minutes after midnight): the
// key that never expires has 1 January 1900; nullopt when expt is no time of
// day.
std::optional<std::string> key_expiry(const Statement& q, int expd_column, int expt_column) {
  using namespace std::chrono;
  const year_month_day date = q.is_null(expd_column) ? 1899y / December / 30 : q.get_date(expd_column);
  if (date == 1900y / January / 1) return "2099-12-31T23:59:59";
  const int64_t minutes = q.get_int64(expt_column);
  if (minutes < 0 || minutes >= 24 * 60) return std::nullopt;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:00", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  return std::string(buf);
}

std::string photo_object(const WsRequest& request, std::string_view bytes) {
  return Json(request).plain("size", std::to_string(bytes.size())).plain("data", base64encode(bytes)).close();
}

std::string device_object(const WsRequest& request, const TDvs& dvs, const std::string* id) {
  Json o(request);
  if (id != nullptr) o.plain("id", *id);
  return o.str("name", dvs.dname)
      .plain("status", std::to_string(dvs.status))
      .plain("ror", std::to_string(dvs.vor))
      .plain("ip", dvs.ip_lb7)
      .plain("port", std::to_string(dvs.port))
      .plain("firmware", dvs.fwv)
      .close();
}

// The members of a user object up to "photo", from the columns id, fname,
// lname, sname, dop1..dop4 at `columns`.
Json user_members(const WsRequest& request, const Statement& q, const std::array<int, 8>& columns) {
  Json o(request);
  o.plain("uid", q.get_text(columns[0]))
      .str("fname", q.get_text(columns[1]))
      .str("sname", q.get_text(columns[2]))
      .str("pname", q.get_text(columns[3]));
  for (int n = 0; n < 4; ++n) o.str("sv" + std::to_string(n + 1), q.get_text(columns[4 + n]));
  return o;
}

// The photo of user `uid` in UPH; nullopt when there is none. Throws DbError.
std::optional<std::string> read_photo(Attachment& db, int64_t uid) {
  Transaction tr(db);
  Statement q(tr, "SELECT photo FROM uph WHERE userid=:st");
  q.set("st", uid);
  q.execute();
  std::optional<std::string> photo;
  if (q.fetch()) photo = q.get_text(0);
  tr.commit();
  return photo;
}

// The holder of key `key` at its latest assignment before now, as FB_KEY_H
// has it: 0 when the row names nobody, nullopt when there is no row. Throws
// DbError.
std::optional<int64_t> key_holder(Attachment& db, int64_t key, const LocalClock& clock) {
  Transaction tr(db);
  Statement q(tr, "SELECT FIRST 1 usr FROM fb_key_h WHERE id=:st AND att<:chd ORDER by att DESC");
  q.set("st", key).set("chd", std::chrono::time_point_cast<std::chrono::microseconds>(clock.now()));
  q.execute();
  std::optional<int64_t> holder;
  if (q.fetch()) holder = q.get_int64(0);
  tr.commit();
  return holder;
}

// Sends user `uid`'s photo, as an answer of `atype` or as one binary message
// when "param2" asks for it. Every case answers: 1003 no connection, 1001 no
// photo, 1002 a failed read or encoding.
void send_photo(WsRequest& request, const DirectorySources& sources, int64_t uid, bool binary, int atype) {
  SecondDb gbase(sources.second_db);
  if (gbase.get() == nullptr) return request.fail(1003);
  std::optional<std::string> photo;
  try {
    photo = read_photo(*gbase.get(), uid);
  } catch (const DbError&) {
    return request.fail(1002);
  }
  if (!photo) return request.fail(1001);
  if (binary) return request.clients().wssendstream(request.index(), std::move(*photo));
  std::string object;
  try {
    object = photo_object(request, *photo);
  } catch (const std::exception&) {
    return request.fail(1002);
  }
  request.answer(atype, object);
}

// ---------------------------------------------------------------- photos

void getuserphotobykey(WsRequest& request, const DirectorySources& sources) {
  const int64_t key = key_number(request.text("param1"));
  const bool binary = request.text("param2") == kBinaryPhoto;
  if (key == 0) return request.fail(1005);
  Attachment* db = request.main_db();
  if (db == nullptr) return request.fail(1003);
  std::optional<int64_t> holder;
  try {
    holder = key_holder(*db, key, sources.clock);
  } catch (const DbError&) {
  }
  // A key nobody holds has no photo either.
  if (!holder || *holder <= 0) return request.fail(1001);
  send_photo(request, sources, *holder, binary, kAtypePhotoByKey);
}

void getuserphoto(WsRequest& request, const DirectorySources& sources) {
  const int64_t uid = decimal_int64(request.text("param1"), 0);
  const bool binary = request.text("param2") == kBinaryPhoto;
  if (uid <= 0) return request.fail(1005);
  send_photo(request, sources, uid, binary, kAtypeUserPhoto);
}

// ---------------------------------------------------------------- database and controllers

void getdb(WsRequest& request, const DirectorySources& sources) {
  Json o(request);
  o.plain("version", sources.FirebirdVersion ? sources.FirebirdVersion() : std::string());
  o.str("path", sources.DBPath);
  if (sources.DBPort != kDefaultDbPort) o.raw("port", std::to_string(sources.DBPort));
  o.plain("user", "SYSDBA");
  // The server's administrator password: for administrators only.
  const bool full = request.accesstype() == kFullAccess;
  o.str("password", full && sources.DBPassword ? sources.DBPassword() : std::string());
  request.answer(kAtypeDb, o.close());
}

void getdevice(WsRequest& request, const DirectorySources& sources) {
  const std::string id = request.text("param1");
  if (id.empty()) return request.fail(1004);
  if (!request.may_use_device(id)) return request.fail(1008);
  const std::optional<TDvs> dvs = sources.cache.find(id);
  if (!dvs) return request.fail(1008);
  request.answer(kAtypeDevice, device_object(request, *dvs, nullptr));
}

void getdevices(WsRequest& request, const DirectorySources& sources) {
  std::string dlist;
  switch (request.device_list(dlist)) {
    case WsRequest::ListRead::ok:
      break;
    case WsRequest::ListRead::no_database:
      return request.fail(1006);
    case WsRequest::ListRead::failed:
      return request.fail(1009);
  }
  Json list(request, '[');
  for (const auto& [id, dvs] : sources.cache.snapshot()) {
    if (dlist_allows(dlist, id)) list.item(device_object(request, dvs, &id));
  }
  request.answer(kAtypeDevices, list.close());
}

// ---------------------------------------------------------------- keys

void getkeyinfo(WsRequest& request, const DirectorySources&) {
  const std::string key = request.text("param1");
  if (key.empty()) return request.fail(1011);
  Attachment* db = request.main_db();
  if (db == nullptr) return request.fail(1012);
  std::string object;
  try {
    Transaction tr(*db);
    Statement q(tr, "select dn,id,cid,flag3,flag2,fblock,flag4,expd,expt,descr from fb_key where id=:key");
    q.set("key", key);
    q.execute();
    if (!q.fetch()) return request.fail(1014);
    const std::optional<std::string> expire = key_expiry(q, 7, 8);
    if (!expire) return request.fail(1013);
    object = Json(request)
                 .str("key", key)
                 .flag("guest", q.get_int64(3) >= 1)
                 .flag("system", q.get_int64(4) >= 1)
                 .flag("blocked", q.get_int64(5) >= 1)
                 .flag("repass", q.get_int64(6) >= 1)
                 .plain("expire", *expire)
                 .plain("controlkey", text_or_zero(q, 2))
                 .str("comment", q.get_text(9))
                 .close();
    tr.commit();
  } catch (const DbError&) {
    return request.fail(1013);
  }
  request.answer(kAtypeKeyInfo, object);
}

void getuseraccess(WsRequest& request, const DirectorySources&) {
  const std::string user = request.text("param1");
  if (user.empty()) return request.fail(1008);
  Attachment* db = request.main_db();
  if (db == nullptr) return request.fail(1008);
  // Slot -> the key object's members before "accessschemes"; slot ->
  // its assignments. Sparse: only the slots rows name take room.
  std::map<int64_t, Json> keys;
  std::map<int64_t, Json> schemes;
  try {
    Transaction tr(*db);
    Statement k(tr, "select dn,id,cid,flag3,flag2,fblock,flag4,expd,expt from fb_key where guid=:user order by dn DESC");
    k.set("user", user);
    k.execute();
    while (k.fetch()) {
      const std::optional<int64_t> slot = key_slot(k, 0);
      if (!slot) continue;
      const std::optional<std::string> expire = key_expiry(k, 7, 8);
      if (!expire) return request.fail(1009);
      Json o(request);
      o.plain("key", text_or_zero(k, 1))
          .flag("guest", k.get_int64(3) == 1)
          .flag("system", k.get_int64(4) >= 1)
          .flag("blocked", k.get_int64(5) >= 1)
          .flag("repass", k.get_int64(6) >= 1)
          .plain("expire", *expire)
          .plain("controlkey", text_or_zero(k, 2));
      keys.insert_or_assign(*slot, std::move(o));
    }
    if (!keys.empty()) {
      Statement a(tr,
                  "select a.flag1,a.td,b.name,a.gyear1,a.graph1,a.gyear2,a.graph2 from fb_tdg a left join fb_odo b "
                  "ON (b.id=a.td)  where a.userid=:user order by a.flag1 desc, b.name");
      a.set("user", user);
      a.execute();
      while (a.fetch()) {
        const std::optional<int64_t> slot = key_slot(a, 0);
        if (!slot) continue;
        auto it = schemes.try_emplace(*slot, request, '[').first;
        it->second.item(Json(request)
                            .plain("id", a.get_text(1))
                            .str("name", a.get_text(2))
                            .plain("year1", a.get_text(3))
                            .plain("schedule1", a.get_text(4))
                            .plain("year2", a.get_text(5))
                            .plain("schedule2", a.get_text(6))
                            .close());
      }
    }
    tr.commit();
  } catch (const DbError&) {
    return request.fail(1009);
  }
  // Slots 1 up to the highest a key fills; one no key fills is listed empty.
  Json list(request, '[');
  const int64_t slots = keys.empty() ? 0 : keys.rbegin()->first;
  for (int64_t slot = 1; slot <= slots; ++slot) {
    const auto key = keys.find(slot);
    Json o = key != keys.end() ? key->second
                               : std::move(Json(request)
                                               .plain("key", "")
                                               .flag("guest", false)
                                               .flag("system", false)
                                               .flag("blocked", false)
                                               .flag("repass", false)
                                               .plain("expire", "1899-12-30T00:00:00")
                                               .plain("controlkey", ""));
    const auto assigned = schemes.find(slot);
    o.raw("accessschemes", assigned != schemes.end() ? assigned->second.close() : "[]");
    list.item(o.close());
  }
  request.answer(kAtypeUserAccess, list.close());
}

// ---------------------------------------------------------------- access schemes

constexpr std::string_view kSchemesSql =
    "SELECT a.id,a.name,a.flag1,a.flag2,b.kont,c.name FROM fb_odo a LEFT JOIN fb_odo2 b ON (b.ob=a.id) "
    "LEFT JOIN fb_dvs c ON (c.id=b.kont)";

// One scheme object as the rows of kSchemesSql build it.
struct SchemeObject {
  Json head;
  Json devices;
};

SchemeObject scheme_head(const WsRequest& request, const Statement& q, bool with_id) {
  SchemeObject s{Json(request), Json(request, '[')};
  if (with_id) s.head.plain("id", q.get_text(0));
  s.head.str("name", q.get_text(1)).flag("flag1", q.get_int64(2) == 1).flag("flag2", q.get_int64(3) == 1);
  return s;
}

void add_scheme_device(const WsRequest& request, SchemeObject& s, const Statement& q) {
  const std::string kont = q.get_text(4);
  if (!kont.empty()) s.devices.item(Json(request).plain("id", kont).str("name", q.get_text(5)).close());
}

std::string scheme_text(SchemeObject& s) { return s.head.raw("devices", s.devices.close()).close(); }

void getaccessschemes(WsRequest& request, const DirectorySources&) {
  Attachment* db = request.main_db();
  if (db == nullptr) return request.fail(1008);
  Json list(request, '[');
  try {
    Transaction tr(*db);
    Statement q(tr, std::string(kSchemesSql) + " ORDER by a.id");
    q.execute();
    std::optional<SchemeObject> current;
    std::string current_id;
    while (q.fetch()) {
      const std::string id = q.get_text(0);
      if (!current || id != current_id) {
        if (current) list.item(scheme_text(*current));
        current = scheme_head(request, q, true);
        current_id = id;
      }
      add_scheme_device(request, *current, q);
    }
    if (current) list.item(scheme_text(*current));
    tr.commit();
  } catch (const DbError&) {
    return request.fail(1009);
  }
  request.answer(kAtypeAccessSchemes, list.close());
}

void getaccessscheme(WsRequest& request, const DirectorySources&) {
  const std::string id = request.text("param1");
  if (id.empty()) return request.fail(1008);
  Attachment* db = request.main_db();
  if (db == nullptr) return request.fail(1006);
  std::optional<SchemeObject> scheme;
  try {
    Transaction tr(*db);
    Statement q(tr, std::string(kSchemesSql) + " WHERE a.id=:id");
    q.set("id", id);
    q.execute();
    while (q.fetch()) {
      if (!scheme) scheme = scheme_head(request, q, false);
      add_scheme_device(request, *scheme, q);
    }
    tr.commit();
  } catch (const DbError&) {
    return request.fail(1009);
  }
  if (!scheme) return request.fail(1005);
  request.answer(kAtypeAccessScheme, scheme_text(*scheme));
}

// ---------------------------------------------------------------- users

void getusers(WsRequest& request, const DirectorySources&) {
  Attachment* db = request.main_db();
  if (db == nullptr) return request.fail(1008);
  Json list(request, '[');
  try {
    Transaction tr(*db);
    Statement q(tr, "SELECT id,fname,lname,sname,pht,dop1,dop2,dop3,dop4 FROM fb_usr ORDER BY id");
    q.execute();
    while (q.fetch()) {
      list.item(user_members(request, q, {0, 1, 2, 3, 5, 6, 7, 8}).flag("photo", q.get_int64(4) == 1).close());
    }
    tr.commit();
  } catch (const DbError&) {
    return request.fail(1009);
  }
  request.answer(kAtypeUsers, list.close());
}

void getuserbykey(WsRequest& request, const DirectorySources& sources) {
  const int64_t key = key_number(request.text("param1"));
  const bool with_photo = request.text("param2") != "0";
  if (key == 0) return request.fail(1004);
  Attachment* db = request.main_db();
  if (db == nullptr) return request.fail(1008);
  std::optional<Json> user;
  int64_t uid = 0;
  bool has_photo = false;
  try {
    Transaction tr(*db);
    Statement q(tr,
                "SELECT id,fname,lname,sname,dop1,dop2,dop3,dop4,pht FROM fb_usr WHERE id=(SELECT FIRST 1 usr FROM "
                "fb_key_h WHERE id=:st AND att<:chd ORDER by att DESC)");
    q.set("st", key).set("chd", std::chrono::time_point_cast<std::chrono::microseconds>(sources.clock.now()));
    q.execute();
    if (q.fetch()) {
      user = user_members(request, q, {0, 1, 2, 3, 4, 5, 6, 7});
      uid = q.get_int64(0);
      has_photo = q.get_int64(8) == 1;
    }
    tr.commit();
  } catch (const DbError&) {
    return request.fail(1009);
  }
  if (!user) return request.fail(1007);
  if (!with_photo || uid <= 0) return request.answer(kAtypeUserByKey, user->flag("photo", has_photo).close());

  std::string photo;
  if (has_photo) {
    SecondDb gbase(sources.second_db);
    if (gbase.get() == nullptr) return request.fail(1018);
    std::optional<std::string> bytes;
    try {
      bytes = read_photo(*gbase.get(), uid);
    } catch (const DbError&) {
      return request.fail(1019);
    }
    try {
      photo = photo_object(request, bytes.value_or(std::string()));
    } catch (const std::exception&) {
      return request.fail(1020);
    }
  } else {
    photo = photo_object(request, {});
  }
  request.answer(kAtypeUserByKey, user->raw("photo", photo).close());
}

}  // namespace

void add_directory_commands(WsCommandApi& api, const DirectorySources& sources) {
  using Handler = void (*)(WsRequest&, const DirectorySources&);
  const std::pair<std::string_view, Handler> table[] = {
      {"getuserphotobykey", getuserphotobykey},
      {"getuserphoto", getuserphoto},
      {"getuserphotobyid", getuserphoto},
      {"getdb", getdb},
      {"getdevice", getdevice},
      {"getdevicebyid", getdevice},
      {"getkeyinfo", getkeyinfo},
      {"getuseraccess", getuseraccess},
      {"getuseraccessbyid", getuseraccess},
      {"getaccessschemes", getaccessschemes},
      {"getaccessscheme", getaccessscheme},
      {"getaccessschemebyid", getaccessscheme},
      {"getdevices", getdevices},
      {"getusers", getusers},
      {"getuserbykey", getuserbykey},
  };
  // The commands share one copy of what they read.
  auto shared = std::make_shared<const DirectorySources>(sources);
  for (const auto& [name, handler] : table) {
    api.add_command(std::string(name), [shared, handler](WsRequest& request) { handler(request, *shared); });
  }
}

}  // namespace orvalis::ws_commands
