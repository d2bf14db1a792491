/*
 * Carries out one Uface terminal task, from its command name to its result. UfaceWorker::run
 * builds a UfaceTask on the stack, whose run() picks the command. The short commands send one
 * request, have uface_reply judge the answer and end in finish or fail. addface first reads a
 * photo from the database, and fullsync goes through persons and then photos, reporting its
 * counters on the way. Texts leave as CP1251 form values, and answers are turned back to UTF-8
 * before they are parsed.
 */
#include "terminals/uface_worker.h"

#include <algorithm>
#include <vector>

#include "api/base64.h"
#include "core/ansi.h"
#include "terminals/task_results.h"
#include "terminals/terminal_db.h"

namespace orvalis {
namespace {

constexpr std::string_view kPrefix = "uface_error: ";
constexpr std::string_view kSuccess = "LAN_SUS-0";

constexpr std::string_view kFaceQuery = "SELECT face,act FROM UFACE_FACES WHERE userid=:user AND act=1";
// The WHERE conditions on b drop keys without a matching fb_tdg row, so the left join acts as an
// inner one. The order keeps the rows of one userid together, lowest key id first.
constexpr std::string_view kPersonsQuery =
    "select a.id, b.userid from fb_key a left join fb_tdg b ON (a.guid=b.userid) where b.td in (SELECT c.ob FROM "
    "fb_odo2 c WHERE c.kont=:mac) AND a.flag3=0 AND b.flag1=a.dn order by b.userid, a.id";
constexpr std::string_view kActiveFacesQuery = "select userid from UFACE_FACES where act=1";
constexpr std::string_view kSyncFaceQuery = "SELECT face FROM UFACE_FACES WHERE userid=:user AND act=1";

// A form value: the text's CP1251 bytes, percent-encoded.
std::string field(std::string_view text) { return form_value(utf8_to_cp1251(text)); }

// A task's body values: each command takes them only from a body of exactly
// its number of lines; otherwise they go out empty.
struct Values {
  std::string password;
  std::string line3;
  std::string line4;
};
// A body of 2 lines asked for as 3 gives three empty strings, the password included. is_uface_id
// accepts an empty text, so a wrong line count does not by itself end in "invalid parameters".
Values values_of(const TerminalJob& job, size_t lines) {
  if (job.body_lines != lines) return {};
  return {.password = job.user_password,
          .line3 = lines > 2 ? job.param3 : std::string(),
          .line4 = lines > 3 ? job.param4 : std::string()};
}

// The persons' progress, by the stage the synchronisation has reached.
struct Counters {
  uint64_t listed = 0;       // 1 and 4
  uint64_t created = 0;      // 2
  uint64_t refused = 0;      // 3
  uint64_t ready = 0;        // 5
  uint64_t not_created = 0;  // 6
  uint64_t face_rows = 0;    // 7
  uint64_t faces_sent = 0;   // 8
  uint64_t faces_failed = 0; // 9
  bool counted = false;      // counters 4 to 6 are set

  // The three renderings give the first 3, the first 6 or all 9 counters in the numbered order, so
  // a counter keeps its position from one report to the next.
  std::string persons() const { return hex_counters({listed, created, refused}); }
  std::string after_count() const {
    return hex_counters({listed, created, refused, listed, ready, not_created});
  }
  std::string all() const {
    return hex_counters({listed, created, refused, counted ? listed : 0, ready, not_created, face_rows, faces_sent,
                         faces_failed});
  }
};

// A person only moves forward through these states. One the terminal refused stays fresh, and
// since only has_face leads to an upload, no photo is sent for them.
enum class PersonState { fresh, created, counted, has_face };

struct SyncEntry {
  SyncPerson person;
  PersonState state = PersonState::fresh;
};

class UfaceTask {
 public:
  // Job, services and stop token are kept as references and must outlive the task.
  UfaceTask(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop)
      : job_(job), services_(services), stop_(stop), reports_(services.Tasks, job.guid, kPrefix) {}

  void run() {
    const std::string& c = job_.command;
    if (c == "gettime" || c == "settime") return fail("do not support");
    if (c == "getdvsstatus") return getdvsstatus();
    if (c == "restart") return single("/restartDevice", "pass=" + field(values_of(job_, 2).password));
    if (c == "clearall") {
      return single("/person/delete", "pass=" + field(values_of(job_, 2).password) + "&id=-1");
    }
    if (c == "clearuser") {
      const Values v = values_of(job_, 3);
      if (!is_uface_id(v.line3)) return fail("invalid parameters");
      return single("/person/delete", "pass=" + field(v.password) + "&id=" + field(v.line3));
    }
    if (c == "adduser") {
      const Values v = values_of(job_, 4);
      if (!is_uface_id(v.line3) || !is_uface_id(v.line4)) return fail("invalid parameters");
      return single("/person/create", person_form(v.password, v.line3, v.line4));
    }
    if (c == "addface") return addface();
    if (c == "fullsync") return fullsync();
    // The API also queues commands the terminal has no operation for.
    fail("do not support");
  }

 private:
  void finish(std::string_view result, std::string_view params = {}) { reports_.finish(result, params); }
  void fail(std::string_view reason) { reports_.fail(reason); }
  // An intermediate result: fullsync reports "process" many times before its closing "ok" or
  // error.
  void progress(const std::string& counters) { finish("process", counters); }

  // The terminal's answer to a POST of `form` to `path`. An address that is
  // not a dotted IPv4 address is not asked: no answer.
  TerminalAnswer post(std::string_view path, std::string form) const {
    // The default answer has status 500, so uface_reply turns a refused address into "connection
    // not established (code:500)", the same text as for an unreachable terminal.
    if (!is_dotted_ipv4(job_.ip)) return {};
    return http_exchange({.method = "POST",
                          .url = terminal_url(job_.ip, job_.port, path),
                          .content_type = "application/x-www-form-urlencoded",
                          .body = std::move(form),
                          .timeout = kUfaceTimeout});
  }

  static std::string person_form(const std::string& password, std::string_view id, std::string_view card) {
    return "pass=" + field(password) + "&person=" + field(uface_person_record(id, card));
  }
  // The photo is stored under the person's own id, as personId and faceId are the same. Base64
  // text is plain ASCII and needs no CP1251 step, but it must be percent-encoded because a bare
  // "+" in a form value reads as a blank.
  static std::string face_form(const std::string& password, std::string_view id, std::string_view photo) {
    return "pass=" + field(password) + "&personId=" + field(id) + "&faceId=" + field(id) +
           "&imgBase64=" + form_value(base64encode(photo, 76));
  }

  void single(std::string_view path, std::string form) {
    const UfaceReply reply = uface_reply(post(path, std::move(form)));
    if (!reply.ok) return fail(reply.error);
    finish("ok");
  }

  void getdvsstatus() {
    const Values v = values_of(job_, 2);
    TerminalAnswer answer;
    // This GET does not go through post(), so it repeats the address check; a skipped request
    // leaves the default status 500.
    if (is_dotted_ipv4(job_.ip)) {
      answer = http_exchange({.method = "GET",
                              .url = terminal_url(job_.ip, job_.port, "/device/information?pass=") +
                                     field(v.password),
                              .timeout = kUfaceTimeout});
    }
    const UfaceReply reply = uface_reply(answer);
    if (!reply.ok) return fail(reply.error);
    const auto data = reply.answer.find("data");
    if (data == reply.answer.end() || !data->is_object()) return fail("incorrect answer");
    std::vector<std::string> lines;
    // The order matters, as the result below picks the values by index. One missing or non-text
    // member fails the whole command.
    for (const char* member : {"deviceKey", "SDKVersion", "version"}) {
      const auto m = data->find(member);
      if (m == data->end() || !m->is_string()) return fail("incorrect answer");
      lines.push_back(m->get<std::string>());
    }
    // Five lines: with deviceKey "K", SDKVersion "3" and version "7" the params are K, UFACE, 3, 7
    // and 2.
    finish("ok", lines[0] + "\r\nUFACE\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n2");
  }

  void addface() {
    const Values v = values_of(job_, 3);
    if (!is_uface_id(v.line3)) return fail("invalid parameters");
    std::optional<std::string> face;
    try {
      // Connection and transaction go out of scope before the photo is sent, so they do not span
      // the wait for the terminal.
      StepConnection gbase(job_.fields.databases, StepConnection::Database::gbase);
      Transaction tr(gbase.db(), Transaction::Access::read_only);
      face = first_face(tr, kFaceQuery, v.line3);
    } catch (const std::exception&) {
      return fail("database connection error)");
    }
    if (!face) return fail("face not found");
    // The limit applies to the raw photo, before base64 makes it longer: 102400 bytes pass, 102401
    // do not.
    if (face->size() > kUfaceMaxFace) return fail("face image is too large");
    single("/face/create", face_form(v.password, v.line3, *face));
  }

  // Reports the failure itself, so a caller that gets true must return without reporting another
  // result.
  bool stopped() {
    if (!stop_.stop_requested()) return false;
    fail("server terminated");
    return true;
  }

  void fullsync() {
    const Values v = values_of(job_, 3);
    std::vector<SyncEntry> entries;
    try {
      StepConnection cbase(job_.fields.databases, StepConnection::Database::cbase);
      for (SyncPerson& p : read_sync_persons(cbase.db(), kPersonsQuery, v.line3)) {
        entries.push_back({.person = std::move(p)});
      }
    } catch (const std::exception&) {
      return fail("database connection error)");
    }
    Counters n{.listed = entries.size()};
    progress(n.persons());
    // Nobody to synchronise counts as success, with all nine counters zero.
    if (entries.empty()) return finish("ok", n.all());

    for (SyncEntry& e : entries) {
      // A refusal or a missing answer is counted and the loop goes on. The stop request is looked
      // at after each person, so a stop waits for at most the request under way.
      if (uface_reply(post("/person/create", person_form(v.password, e.person.uid, e.person.key))).ok) {
        ++n.created;
        e.state = PersonState::created;
      } else {
        ++n.refused;
      }
      progress(n.persons());
      if (stopped()) return;
    }

    n.counted = true;
    // With 5 persons of whom 2 were refused, ready becomes 3 and not_created 2.
    for (SyncEntry& e : entries) {
      if (e.state == PersonState::created) {
        e.state = PersonState::counted;
        ++n.ready;
      } else {
        ++n.not_created;
      }
    }
    progress(n.after_count());
    if (stopped()) return;

    try {
      // Unlike in addface, the transaction stays open during the uploads, because each photo is
      // read just before it is sent and only one is held at a time.
      StepConnection gbase(job_.fields.databases, StepConnection::Database::gbase);
      Transaction tr(gbase.db(), Transaction::Access::read_only);
      {
        Statement q(tr, kActiveFacesQuery);
        for (q.execute(); q.fetch();) {
          const std::string uid = q.get_text(0);
          const auto e = std::find_if(entries.begin(), entries.end(),
                                      [&uid](const SyncEntry& x) { return x.person.uid == uid; });
          if (e == entries.end()) continue;
          // Counts the active rows of all listed persons, refused ones too, so it can exceed the
          // number of uploads tried. A second row for the same person raises it again but leaves
          // the state as it is.
          ++n.face_rows;
          if (e->state == PersonState::counted) e->state = PersonState::has_face;
        }
      }
      if (n.face_rows == 0) {
        progress(n.all());
        return finish("ok", n.all());
      }

      for (const SyncEntry& e : entries) {
        if (e.state == PersonState::has_face) {
          const std::string face = first_face(tr, kSyncFaceQuery, e.person.uid).value_or(std::string());
          // A photo that is missing or empty by now counts as failed without a request.
          if (face.empty()) {
            ++n.faces_failed;
          } else if (uface_reply(post("/face/create", face_form(v.password, e.person.uid, face))).ok) {
            ++n.faces_sent;
          } else {
            ++n.faces_failed;
          }
          progress(n.all());
        }
        // Also checked after the last person, so a stop arriving then ends in "server terminated"
        // and not in "ok".
        if (stopped()) return;
      }
    } catch (const std::exception&) {
      return fail("database connection error)");
    }
    finish("ok", n.all());
  }

  const TerminalJob& job_;
  const TerminalServices& services_;
  const std::stop_token& stop_;
  TaskReports reports_;
};

}  // namespace

std::string uface_person_record(std::string_view id, std::string_view card) {
  // Written out rather than through a JSON object, which would sort the
  // members; the texts go through the JSON encoder for their escapes.
  const auto text = [](std::string_view s) { return nlohmann::json(std::string(s)).dump(); };
  return "{\"id\":" + text(id) + ",\"name\":" + text(id) + ",\"idcardNum\":" + text(card) +
         ",\"iDNumber\":\"\",\"facePermission\":2,\"idCardPermission\":2,\"faceAndCardPermission\":1,"
         "\"iDPermission\":2,\"tag\":\"\",\"phone\":\"\"}";
}

bool is_uface_id(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

UfaceReply uface_reply(const TerminalAnswer& answer) {
  if (answer.status != 200) {
    return {.error = "connection not established (code:" + std::to_string(answer.status) + ")"};
  }
  if (answer.body.find("LAN_") == std::string::npos) return {.error = "incorrect answer"};
  // Without exceptions a parse error yields a discarded value, which is no object and so falls
  // under the next check.
  nlohmann::json body = nlohmann::json::parse(cp1251_to_utf8(answer.body), nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return {.error = "incorrect answer"};
  std::string code;
  // A text code is taken without its quotes; any other type is written as JSON, so the number 5
  // becomes "5" and cannot match kSuccess.
  if (const auto c = body.find("code"); c != body.end()) code = c->is_string() ? c->get<std::string>() : c->dump();
  if (code != kSuccess) return {.error = code};
  return {.ok = true, .answer = std::move(body)};
}

void UfaceWorker::run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) {
  UfaceTask(job, services, stop).run();
}

}  // namespace orvalis
