/*
 * Carries one terminal task from its command text to its stored result. IsapiWorker::run makes an
 * IsapiTask for the job, and dispatch picks a method by the command; that method reads the
 * database if it must, sends its HTTP requests one after another and reports through finish or
 * fail. The bodies come from the free functions further down, which only build text. A refused
 * request becomes a fail text where it happens, a failed db_step travels up as DbFailed, and other
 * exceptions end in IsapiWorker::run. The full synchronisation instead counts refusals in its own
 * counters and goes on.
 */
#include "terminals/isapi_worker.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ansi.h"
#include "terminals/hik_queries.h"
#include "terminals/isapi_client.h"
#include "terminals/task_results.h"
#include "terminals/terminal_db.h"

namespace orvalis {
namespace {

// Used twice: the report object gets it, and IsapiWorker::run puts it by hand before the text of
// an exception, so both kinds of failure begin alike.
constexpr std::string_view kPrefix = "lib_error_ISAPI: ";
// Begins with a blank because it is appended directly to an element's name.
constexpr std::string_view kXmlns = R"( version="2.0" xmlns="http://www.isapi.org/ver20/XMLSchema")";

constexpr std::string_view kUserInfoUri = "/ISAPI/AccessControl/UserInfo/Record?format=json";
constexpr std::string_view kCardInfoUri = "/ISAPI/AccessControl/CardInfo/SetUp?format=json";
constexpr std::string_view kDeleteUri = "/ISAPI/AccessControl/UserInfoDetail/Delete?format=json";
constexpr std::string_view kFaceUri = "/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json";
constexpr std::string_view kFingerUri = "/ISAPI/AccessControl/FingerPrint/SetUp?format=json";
constexpr std::string_view kCapabilitiesUri = "/ISAPI/AccessControl/capabilities";

constexpr std::string_view kNameQuery = "SELECT lname,fname FROM fb_usr WHERE id=:user";
constexpr std::string_view kKeyOwnerQuery = "SELECT guid FROM fb_key WHERE id=:card";
// One row for each key and matching fb_tdg row. The conditions on b drop keys for which the first
// left join found nothing, while a key whose person has no fb_usr row stays, with null names.
constexpr std::string_view kPersonsQuery =
    "select a.id, b.userid, d.lname, d.fname FROM fb_key a LEFT JOIN fb_tdg b ON (a.guid=b.userid) LEFT JOIN fb_usr "
    "d ON (d.id=a.guid) WHERE b.td in (SELECT c.ob FROM fb_odo2 c WHERE c.kont=:mac) AND a.flag3=0 AND "
    "b.flag1=a.dn order by b.userid, a.id";

// The result already has its quotes, so the body builders add none around it. dump throws on text
// that is not valid UTF-8, which is why database and terminal bytes are converted from CP1251
// first.
std::string json_text(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills our own struct; plain localtime would hand out one static buffer shared by all threads.
  localtime_r(&now, &local);
  return local;
}

std::string format_time(const char* format, const std::tm& t) {
  char buf[64];
  // strftime returns the length without the closing zero, and 0 when the text does not fit, so a
  // result too long for the buffer becomes an empty string.
  return std::string(buf, std::strftime(buf, sizeof buf, format, &t));
}

std::string today() { return format_time("%Y-%m-%d", local_now()); }

// A database step failed: the task ends with the connection-error text.
struct DbFailed {};

// Runs `step` in a read-only transaction on a connection of its own. Both are closed before the
// caller goes on, so no connection is held while the terminal is asked; the step must therefore
// return values that own their data. Every std::exception, also one from the step's own code,
// becomes DbFailed, which is not a std::exception and so passes handlers for that type until
// IsapiTask::run catches it.
template <typename Step>
auto db_step(const TerminalDatabases& databases, StepConnection::Database which, Step step) {
  try {
    StepConnection connection(databases, which);
    Transaction tr(connection.db(), Transaction::Access::read_only);
    return step(tr);
  } catch (const std::exception&) {
    throw DbFailed{};
  }
}

// One active fingerprint template: its number and its text (the blob's bytes
// taken as CP1251 characters).
struct Finger {
  int number = 0;
  std::string data;  // UTF-8
};
std::vector<Finger> read_fingers(Transaction& tr, std::string_view user) {
  std::vector<Finger> rows;
  Statement q(tr, hik_queries::kFingers);
  q.set("user", std::string(user));
  for (q.execute(); q.fetch();) {
    // Column 0 is the template and column 1 its number; a null number becomes 0, which is outside
    // the 1 to 10 that addfinger has slots for.
    rows.push_back({.number = q.is_null(1) ? 0 : q.get_int32(1), .data = cp1251_to_utf8(q.get_text(0))});
  }
  return rows;
}

class IsapiTask {
 public:
  IsapiTask(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop)
      : job_(job), services_(services), stop_(stop), reports_(services.Tasks, job.guid, kPrefix) {}

  // Turns DbFailed into the task's result. Anything else thrown passes through to
  // IsapiWorker::run.
  void run() {
    try {
      dispatch();
    } catch (const DbFailed&) {
      fail("database connection error)");
    }
  }

 private:
  // Each match returns at once, so the last line is reached only when no command fitted. A new
  // command's method must itself report a final result on every path.
  void dispatch() {
    const std::string& c = job_.command;
    if (c == "getdvsability") return getdvsability();
    if (c == "restart") return single("PUT", "/ISAPI/System/Reboot", "{}");
    if (c == "getdvsstatus") return getdvsstatus();
    if (c == "addcard") return addcard();
    if (c == "clearcard") return clearcard();
    if (c == "clearuser") return single("PUT", kDeleteUri, isapi_person_deletion(all_or(job_.param3)));
    // Nothing is sent to the terminal for these three; the task simply completes.
    if (c == "clearface" || c == "clearfinger" || c == "initlib") return finish("ok");
    if (c == "addface") return addface();
    if (c == "addfinger") return addfinger();
    if (c == "getacscfg") return fail("(code:0) under construction");
    if (c == "settime") return settime();
    if (c == "gettime") return gettime();
    if (c == "getfinger") return getfinger();
    if (c == "getface") return getface();
    if (c == "fullsync") return fullsync();
    // An unknown command is not this family's: the frame's text, so no client waits for ever.
    fail("do not support");
  }

  // The client writes "0" for everyone, while isapi_person_deletion expects an empty uid for the
  // same.
  static std::string all_or(const std::string& id) { return id == "0" ? std::string() : id; }

  void finish(std::string_view result, std::string_view params = {}) { reports_.finish(result, params); }
  void fail(std::string_view reason) { reports_.fail(reason); }
  // With status 403, for example, the reason is "(code:403) " and the answer's text. A 500 can
  // also come from isapirequest itself, when the terminal gave no answer at all.
  void refused(const hikisapianswer& a) {
    fail("(code:" + std::to_string(a.code) + ") " + cp1251_to_utf8(a.text));
  }

  // Adds the job's address and login, so callers name only what differs. The designated
  // initialisers must keep the order in which IsapiCall declares its fields.
  hikisapianswer request(std::string_view method, std::string_view uri, std::string body = {},
                         std::chrono::milliseconds timeout = kIsapiTimeout, std::string jpeg = {}) const {
    return isapirequest({.ip = job_.ip,
                         .port = job_.port,
                         .uri = std::string(uri),
                         .user = job_.user_login,
                         .password = job_.user_password,
                         .method = std::string(method),
                         .body = std::move(body),
                         .jpeg = std::move(jpeg),
                         .timeout = timeout});
  }

  // For commands that are one request: the status alone decides, and the text of a 200 answer is
  // not looked at.
  void single(std::string_view method, std::string_view uri, std::string body) {
    const hikisapianswer a = request(method, uri, std::move(body));
    if (a.code != 200) return refused(a);
    finish("ok");
  }

  void getdvsability() {
    const hikisapianswer caps = request("GET", kCapabilitiesUri);
    if (caps.code != 200) return refused(caps);
    // Converted before the insertion below, since `max` is UTF-8 text too.
    std::string x = cp1251_to_utf8(caps.text);
    // This second answer is optional: when it is refused, is not JSON or lacks maxRecordNum, `max`
    // stays empty and the capabilities are returned unchanged.
    const hikisapianswer card = request("GET", "/ISAPI/AccessControl/CardInfo/capabilities");
    std::string max;
    if (card.code == 200) {
      // Without exceptions a malformed text gives a discarded value, for which is_object() is
      // false.
      const nlohmann::json j = nlohmann::json::parse(cp1251_to_utf8(card.text), nullptr, /*allow_exceptions=*/false);
      if (j.is_object() && j.contains("CardInfo") && j["CardInfo"].is_object() &&
          j["CardInfo"].contains("maxRecordNum")) {
        const nlohmann::json& m = j["CardInfo"]["maxRecordNum"];
        // dump() would keep the quotes of a JSON string, so a string is read directly; the number
        // 3000 is dumped as 3000.
        max = m.is_string() ? m.get<std::string>() : m.dump();
      }
    }
    if (!max.empty()) {
      constexpr std::string_view kEnd = "</AccessControl>";
      const std::string with = "<maxCardNum>" + max + "</maxCardNum></AccessControl>";
      // The inserted text ends with kEnd itself. The search must go on behind it, or it would find
      // the same closing tag again and never end.
      for (size_t at = x.find(kEnd); at != std::string::npos; at = x.find(kEnd, at + with.size())) {
        x.replace(at, kEnd.size(), with);
      }
    }
    finish("ok", x);
  }

  // The flag is "1" for fingerprint capture alone, "2" for face capture alone, "0" for both and
  // empty for neither. A refused capabilities request also leaves it empty; only the device
  // information is required.
  void getdvsstatus() {
    std::string flag;
    const hikisapianswer caps = request("GET", kCapabilitiesUri);
    if (caps.code == 200) {
      if (caps.text.find("<isSupportCaptureFingerPrint>true</isSupportCaptureFingerPrint>") != std::string::npos) {
        flag = "1";
      }
      if (caps.text.find("<isSupportCaptureFace>true</isSupportCaptureFace>") != std::string::npos) {
        flag = flag.empty() ? "2" : "0";
      }
    }
    const hikisapianswer info = request("GET", "/ISAPI/System/DeviceInfo");
    if (info.code != 200) return refused(info);
    std::string params;
    // A missing tag still adds its line break, so each value keeps its line and the flag stays on
    // the fifth.
    for (const char* tag : {"serialNumber", "model", "encoderVersion", "firmwareVersion"}) {
      params += cp1251_to_utf8(isapitagvalue(info.text, tag)) + "\r\n";
    }
    finish("ok", params + flag);
  }

  // Sends the person and then the card; the first refusal or no answer.
  std::optional<hikisapianswer> add_person(const std::string& uid, const std::string& name, const std::string& key) {
    // The card record names its person by employeeNo, so the person goes first, and a refused
    // person means that no card is sent.
    const hikisapianswer person = request("POST", kUserInfoUri, isapi_user_info(uid, name, today()));
    if (person.code != 200) return person;
    // Nothing is taken back when the card is refused: the person sent just before is left as it
    // is.
    const hikisapianswer card = request("PUT", kCardInfoUri, isapi_card_info(uid, isapi_card_number(key)));
    if (card.code != 200) return card;
    return std::nullopt;
  }

  // param4 is the person and param3 the key. The name is read first, so an unknown person ends the
  // task before the terminal is asked.
  void addcard() {
    const std::optional<std::string> name =
        db_step(job_.fields.databases, StepConnection::Database::cbase, [this](Transaction& tr) {
          Statement q(tr, kNameQuery);
          q.set("user", job_.param4);
          q.execute();
          // No row gives nullopt and "user not found"; a row always gives a name, even if its text
          // is empty.
          if (!q.fetch()) return std::optional<std::string>();
          return std::optional<std::string>(person_name(q.get_text(0), q.get_text(1)));
        });
    if (!name) return fail("user not found");
    if (const auto refusal = add_person(job_.param4, *name, job_.param3)) return refused(*refusal);
    finish("ok");
  }

  // The terminal is told to delete the card's owner, not the single card, so the key's id is first
  // resolved to the person. "0" means everyone and needs no database.
  void clearcard() {
    if (job_.param3 == "0") return single("PUT", kDeleteUri, isapi_person_deletion(""));
    const std::optional<std::string> owner =
        db_step(job_.fields.databases, StepConnection::Database::cbase, [this](Transaction& tr) {
          Statement q(tr, kKeyOwnerQuery);
          q.set("card", job_.param3);
          q.execute();
          if (!q.fetch()) return std::optional<std::string>();
          return std::optional<std::string>(q.get_text(0));
        });
    if (!owner) return fail("user not found");
    single("PUT", kDeleteUri, isapi_person_deletion(*owner));
  }

  void addface() {
    const std::string& uid = job_.param4;
    if (uid.empty()) return fail("unknown face UID");
    const std::optional<std::string> face =
        db_step(job_.fields.databases, StepConnection::Database::gbase,
                [&uid](Transaction& tr) { return first_face(tr, hik_queries::kFace, uid); });
    if (!face) return fail("face not found");
    // The method "FACE" makes isapirequest send the record and the photo as one multipart POST.
    // The default timeout is written out only because the photo is the parameter after it.
    const hikisapianswer a = request("FACE", kFaceUri, isapi_face_record(uid), kIsapiTimeout, *face);
    if (a.code != 200) return refused(a);
    finish("ok");
  }

  void addfinger() {
    const std::string& uid = job_.param4;
    if (uid.empty()) return fail("unknown fingers UID");
    const std::vector<Finger> rows = db_step(job_.fields.databases, StepConnection::Database::gbase,
                                             [&uid](Transaction& tr) { return read_fingers(tr, uid); });
    if (rows.empty()) return fail("fingers not found");
    // Every row counts here, but only an uploaded slot takes one off. A row with a number outside
    // 1 to 10, with empty data or with a number used twice thus leaves a remainder: fingers 1, 2
    // and 2 give three rows, two uploads and "upload finger error" at the end.
    size_t left = rows.size();
    std::array<std::string, 10> slots{};
    for (const Finger& f : rows) {
      // Of several rows with one number the last stays. The slots also fix the upload order to 1
      // to 10, whatever order the rows came in.
      if (f.number >= 1 && f.number <= 10) slots[f.number - 1] = f.data;
    }
    for (int number = 1; number <= 10; ++number) {
      const std::string& data = slots[number - 1];
      if (data.empty()) continue;
      // Logged with an empty template, so the log shows the record without the fingerprint.
      services_.logs.tohikvisionisapilog(isapi_finger_record(uid, number, ""));
      const hikisapianswer a = request("POST", kFingerUri, isapi_finger_record(uid, number, data));
      // The first refusal ends the task; fingers sent before it are not withdrawn.
      if (a.code != 200) {
        return fail("upload finger #" + std::to_string(number) + " (code:" + std::to_string(a.code) + ") " +
                    cp1251_to_utf8(a.text));
      }
      --left;
    }
    if (left != 0) return fail("upload finger error");
    finish("ok");
  }

  void settime() {
    // Sets the global `timezone`, which localtime_r is not required to do. It holds seconds of UTC
    // minus local standard time: for a zone 5:30 ahead it is -19800, and divided by 60 gives the
    // -330 that isapi_zone_offset expects.
    tzset();
    const std::string now = format_time("%Y-%m-%dT%H:%M:%S", local_now());
    single("PUT", "/ISAPI/System/time", isapi_time_body(now, isapi_zone_offset(timezone / 60)));
  }

  void gettime() {
    const hikisapianswer a = request("GET", "/ISAPI/System/time");
    if (a.code != 200) return refused(a);
    const std::string local = isapitagvalue(a.text, "localTime");
    // No time, or no real one, is an answer the terminal should not give.
    if (!isapi_is_well_formed_time(local)) return fail("(code:200) incorrect answer");
    const IsapiTime t = isapiparsetime(local);
    char text[32];
    // 2024-03-05T07:08:09 becomes "05.03.2024 07:08:09". The check above must come first, because
    // isapiparsetime fills a short text with defaults and throws on an impossible date.
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour, t.minute,
                  t.second);
    finish("ok", text);
  }

  void getfinger() {
    // Must precede the request: the number goes into the XML unescaped, and this check lets only
    // digits through.
    if (!is_isapi_finger_no(job_.param3)) return fail("fingerNo incorrect");
    const hikisapianswer a = request("POST", "/ISAPI/AccessControl/CaptureFingerPrint",
                                     isapi_finger_capture(job_.param3), kIsapiFingerCaptureTimeout);
    if (a.code != 200) return refused(a);
    const std::string data = isapitagvalue(a.text, "fingerData");
    if (data.empty()) return fail("get finger error (finger data is empty)");
    // The element's text is encoded character by character, so "AB" becomes "4142".
    finish("ok", isapi_hex(data));
  }

  void getface() {
    const hikisapianswer a =
        request("POST", "/ISAPI/AccessControl/CaptureFaceData", isapi_face_capture(), kIsapiFaceCaptureTimeout);
    if (a.code != 200) return refused(a);
    // A photo anywhere in the answer decides first; the progress mark is looked at only in an
    // answer without one.
    if (a.text.find("image/jpeg") != std::string::npos) {
      const std::string hex = isapijpeghex(a.text);
      if (hex.empty()) return fail("get face error (face pic is empty)");
      return finish("ok", hex);
    }
    if (a.text.find("<captureProgress>0</captureProgress>") != std::string::npos) {
      return fail("get face error (face not found)");
    }
    fail("(code:200) incorrect answer");
  }

  // The full synchronisation's counters, in the order of the progress text.
  struct Counters {
    uint64_t persons = 0, loaded = 0, failed = 0;
    uint64_t faces = 0, faces_sent = 0, faces_failed = 0;
    uint64_t fingers = 0, fingers_sent = 0, fingers_failed = 0;

    // Still nine counters, the last three as zeros, so the text has the same fields as all().
    std::string upto6() const { return hex_counters({persons, loaded, failed, faces, faces_sent, faces_failed, 0, 0, 0}); }
    std::string all() const {
      return hex_counters(
          {persons, loaded, failed, faces, faces_sent, faces_failed, fingers, fingers_sent, fingers_failed});
    }
  };
  // Both states start at 0 and become 1 together once person and card are accepted. Each can reach
  // 2 only from 1, so faces and fingers are sent only for people the terminal took.
  struct Entry {
    SyncPerson person;
    int userstate = 0;    // 1 loaded, 2 loaded with an active face
    int fingerstate = 0;  // 1 loaded, 2 loaded with active templates
  };

  // Uses the same call as a final result, but "process" marks the task as still running.
  void progress(const std::string& counters) { finish("process", counters); }
  // When true, the task's final result is already written, so the caller must return without
  // reporting again.
  bool stopped() {
    if (!stop_.stop_requested()) return false;
    fail("server terminated");
    return true;
  }

  // Gives the first entry with this uid, or null. The pointer is into the vector, so entries must
  // not be added while it is in use.
  static Entry* find(std::vector<Entry>& entries, const std::string& uid) {
    const auto e = std::find_if(entries.begin(), entries.end(), [&uid](const Entry& x) { return x.person.uid == uid; });
    return e == entries.end() ? nullptr : &*e;
  }

  // Progress texts give the counters of the stages begun so far; a later
  // stage's are zeros or left out, as the client reads them.
  void fullsync() {
    std::vector<Entry> entries;
    {
      std::vector<SyncPerson> persons;
      // read_sync_persons takes the database itself, so this step cannot use db_step, which hands
      // over a transaction. The connection closes with the try block, before the first request.
      try {
        StepConnection cbase(job_.fields.databases, StepConnection::Database::cbase);
        persons = read_sync_persons(cbase.db(), kPersonsQuery, job_.param3);
      } catch (const std::exception&) {
        return fail("database connection error)");
      }
      for (SyncPerson& p : persons) entries.push_back({.person = std::move(p)});
    }
    Counters n{.persons = entries.size()};
    const auto persons_text = [&n] { return hex_counters({n.persons, n.loaded, n.failed}); };
    progress(persons_text());
    if (entries.empty()) return finish("ok", n.all());

    for (Entry& e : entries) {
      // A value means a refusal, so the true branch is the failure. It is counted and the loop
      // goes on, unlike in addcard.
      if (add_person(e.person.uid, e.person.name, e.person.key)) {
        ++n.failed;
      } else {
        ++n.loaded;
        e.userstate = e.fingerstate = 1;
      }
      progress(persons_text());
      // Asked after each person, so a stop waits for no more than the requests already begun for
      // that person.
      if (stopped()) return;
    }

    // Connection and transaction stay open through both stages, since photos and templates are
    // read person by person between the uploads. Any std::exception in here, not just one from the
    // database, ends with the connection text.
    try {
      StepConnection gbase(job_.fields.databases, StepConnection::Database::gbase);
      Transaction tr(gbase.db(), Transaction::Access::read_only);
      {
        Statement q(tr, hik_queries::kActiveFaces);
        for (q.execute(); q.fetch();) {
          Entry* e = find(entries, q.get_text(0));
          // Leaves out unknown and refused people, and a second row for the same uid finds state 2
          // and is not counted again.
          if (e && e->userstate == 1) {
            e->userstate = 2;
            ++n.faces;
          }
        }
      }
      // The faces are counted by now, but this report still gives zeros for them; their number
      // first shows after the first photo.
      progress(hex_counters({n.persons, n.loaded, n.failed}) + "000000000000");
      if (n.faces > 0) {
        for (const Entry& e : entries) {
          if (e.userstate != 2) continue;
          const std::string face = first_face(tr, hik_queries::kSyncFace, e.person.uid).value_or(std::string());
          // No row and an empty photo come out the same: a failure without a request.
          if (face.empty()) {
            ++n.faces_failed;
          } else if (request("FACE", kFaceUri, isapi_face_record(e.person.uid), kIsapiTimeout, face).code == 200) {
            ++n.faces_sent;
          } else {
            ++n.faces_failed;
          }
          progress(hex_counters({n.persons, n.loaded, n.failed, n.faces, n.faces_sent, n.faces_failed}));
          if (stopped()) return;
        }
      }

      {
        Statement q(tr, hik_queries::kFingerCounts);
        for (q.execute(); q.fetch();) {
          Entry* e = find(entries, q.get_text(0));
          if (e && e->fingerstate == 1) {
            e->fingerstate = 2;
            // The total comes from the query's counts: people with 2 and 3 templates give 5. Sent
            // and failed are counted later from the rows really read.
            n.fingers += static_cast<uint64_t>(q.get_int64(1));
          }
        }
      }
      if (n.fingers == 0) return finish("ok", n.upto6());
      progress(n.upto6());
      for (const Entry& e : entries) {
        if (e.fingerstate != 2) continue;
        // Unlike addfinger, rows are sent as they come, without slots, and a refusal does not end
        // the loop.
        for (const Finger& f : read_fingers(tr, e.person.uid)) {
          if (f.data.empty()) {
            ++n.fingers_failed;
          } else if (request("POST", kFingerUri, isapi_finger_record(e.person.uid, f.number, f.data)).code == 200) {
            ++n.fingers_sent;
          } else {
            ++n.fingers_failed;
          }
          progress(n.all());
          // The service's stop waits for this thread: the fingerprints end
          // with the stop as the other stages do.
          if (stopped()) return;
        }
      }
    } catch (const std::exception&) {
      return fail("database connection error)");
    }
    // "ok" means that the run reached its end; refused uploads show only in the failed counters.
    finish("ok", n.all());
  }

  // These three belong to the caller of IsapiWorker::run and must outlive the task object, which
  // exists only within that call.
  const TerminalJob& job_;
  const TerminalServices& services_;
  const std::stop_token& stop_;
  TaskReports reports_;
};

}  // namespace

std::string isapi_card_number(std::string_view text) {
  // The length test also keeps the unsigned subtraction below from wrapping. "1234567" gets three
  // zeros and becomes "0001234567"; an empty text becomes ten zeros.
  if (text == "0" || text.size() >= 10) return std::string(text);
  return std::string(10 - text.size(), '0') + std::string(text);
}

// The person is valid from midnight of `today`: 2024-05-01 gives a beginTime of
// 2024-05-01T00:00:00.
std::string isapi_user_info(std::string_view uid, std::string_view name, std::string_view today) {
  return R"({"UserInfo":{"employeeNo":)" + json_text(uid) + R"(,"name":)" + json_text(name) +
         R"(,"userType":"normal","Valid":{"enable":true,"beginTime":)" + json_text(std::string(today) + "T00:00:00") +
         R"(,"endTime":"2037-12-31T23:59:59","timeType":"local"},"doorRight":"1",)"
         R"("RightPlan":[{"doorNo":1,"planTemplateNo":"1"}]}})";
}

std::string isapi_card_info(std::string_view uid, std::string_view card_number) {
  return R"({"CardInfo":{"cardType":"normalCard","employeeNo":)" + json_text(uid) + R"(,"cardNo":)" +
         json_text(card_number) + "}}";
}

std::string isapi_person_deletion(std::string_view uid) {
  if (uid.empty()) return R"({"UserInfoDetail":{"mode": "all"}})";
  return R"({"UserInfoDetail":{"mode": "byEmployeeNo","EmployeeNoList":[{"employeeNo":)" + json_text(uid) + "}]}}";
}

// The uid stands for both FPID and name, so addface needs nothing but the photo from the database.
std::string isapi_face_record(std::string_view uid) {
  return R"({"faceLibType":"blackFD","FDID":"1","FPID":)" + json_text(uid) + R"(,"name":)" + json_text(uid) +
         R"(,"bornTime":"1990-01-01"})";
}

// The finger goes out as a JSON number, while checkEmployeeNo is the text "false" and not a
// boolean.
std::string isapi_finger_record(std::string_view uid, int finger, std::string_view template_text) {
  return R"({"FingerPrintCfg":{"employeeNo":)" + json_text(uid) + R"(,"enableCardReader": [1],"fingerPrintID":)" +
         std::to_string(finger) + R"(,"fingerType":"normalFP","fingerData":)" + json_text(template_text) +
         R"(,"checkEmployeeNo":"false"}})";
}

// Neither argument is escaped for XML; settime passes only texts it has formatted itself.
std::string isapi_time_body(std::string_view local_time, std::string_view zone_offset) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><Time)" + std::string(kXmlns) + "><timeMode>manual</timeMode>" +
         "<localTime>" + std::string(local_time) + "</localTime><timeZone>CST" + std::string(zone_offset) +
         "</timeZone></Time>";
}

std::string isapi_finger_capture(std::string_view finger_no) {
  return "<CaptureFingerPrintCond" + std::string(kXmlns) + "><fingerNo>" + std::string(finger_no) +
         "</fingerNo></CaptureFingerPrintCond>";
}

std::string isapi_face_capture() {
  return "<CaptureFaceDataCond" + std::string(kXmlns) + "><dataType>binary</dataType></CaptureFaceDataCond>";
}

std::string isapi_zone_offset(long utc_minus_local) {
  // The sign is taken off before dividing, because the remainder would carry it too: -330 % 60 is
  // -30. With 330 the parts are 5 and 30, and the sign is put in front once. Zero gives
  // "+0:00:00".
  const long a = utc_minus_local < 0 ? -utc_minus_local : utc_minus_local;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%ld:%02ld:00", utc_minus_local < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

bool is_isapi_finger_no(std::string_view text) {
  // Eight digits fit in an int, so stoi cannot overflow, and the digit test keeps it from
  // throwing. Leading zeros pass: "07" is 7.
  if (text.empty() || text.size() > 8) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(std::string(text));
  return n >= 1 && n <= 10;
}

void IsapiWorker::run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) {
  try {
    IsapiTask(job, services, stop).run();
  } catch (const std::exception& e) {
    // Every task ends with a result, also after a failure nothing foresaw.
    settaskresult(services.Tasks, job.guid, std::string(kPrefix) + e.what(), "");
  }
}

}  // namespace orvalis
