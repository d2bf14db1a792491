/*
 * Carries out one terminal job on the calling thread: the command text picks a handler, the
 * handler talks to the terminal through exchange, and what comes back is reported through
 * reports_. A failed check reports the failure itself, so a handler just returns after it. adduser
 * and fullsync read the databases before they send anything. fullsync alone reports more than
 * once, with counters that it shares with sync_one by reference.
 */
#include "terminals/tank_worker.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ansi.h"
#include "terminals/tank_documents.h"
#include "terminals/task_results.h"
#include "terminals/terminal_db.h"
#include "terminals/terminal_http.h"

namespace orvalis {
namespace {

// Goes in front of each reason given to fail; "ok" and "process" are reported without it.
constexpr std::string_view kPrefix = "tank_error: ";
constexpr std::string_view kDbError = "database connection error)";

constexpr std::string_view kPhotoQuery = "SELECT face FROM TANK_FACES WHERE userid=:user AND act=1";
// read_sync_persons relies on this column order and on the sorting: rows of one user must be
// adjacent for repeats to be dropped, and the lowest a.id must come first to be the key that is
// kept.
constexpr std::string_view kUsersQuery =
    "select a.id, b.userid, d.lname, d.fname FROM fb_key a LEFT JOIN fb_tdg b ON (a.guid=b.userid) LEFT JOIN "
    "fb_usr d ON (d.id=a.guid) WHERE b.td in (SELECT c.ob FROM fb_odo2 c WHERE c.kont=:mac) AND a.flag3=0 AND "
    "b.flag1=a.dn order by b.userid, a.id";
constexpr std::string_view kPhotoUsersQuery = "SELECT userid FROM TANK_FACES where act=1";

// A person to synchronise; has_photo is set in a later step, from the other database.
struct SyncUser {
  SyncPerson person;
  bool has_photo = false;
};

// Holds references to the job, the services and the stop token, so it must not outlive the call
// that made it.
class TankTask {
 public:
  TankTask(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop)
      : job_(job), services_(services), stop_(stop), reports_(services.Tasks, job.guid, kPrefix) {}

  // Commands are compared exactly, case included, and every match returns, so only an unmatched
  // one reaches the last line.
  void run() {
    const std::string& c = job_.command;
    if (c == "getdvsability") return getdvsability();
    if (c == "getdvsstatus") return getdvsstatus();
    if (c == "gettime") return gettime();
    if (c == "restart") return restart();
    if (c == "clearall") return clearall();
    if (c == "clearuser") return clearuser();
    if (c == "adduser") return adduser();
    if (c == "fullsync") return fullsync();
    // settime, addcard, addface and anything else: no operation on the terminal.
    fail("do not support");
  }

 private:
  void finish(std::string_view result, std::string_view params = {}) { reports_.finish(result, params); }
  void fail(std::string_view reason) { reports_.fail(reason); }
  void log(const std::string& text) {
    if (job_.fields.debuglog) services_.logs.totanklog(text, job_.guid, job_.ip, job_.port);
  }

  // The status and the body as text (one CP1251 character per byte).
  TerminalAnswer exchange(std::string_view method, std::string_view path, std::chrono::milliseconds timeout,
                      std::string document = {}) const {
    // The address is pasted into the URL, so it is checked first. The empty answer returned here
    // has a status other than 200, which callers handle like a failed connection.
    if (!is_dotted_ipv4(job_.ip)) return {};
    TerminalAnswer answer = http_exchange({.method = std::string(method),
                                       .url = terminal_url(job_.ip, job_.port, path),
                                       .content_type = "application/xml",
                                       .body = std::move(document),
                                       .timeout = timeout,
                                       .auth = TerminalAuth::basic,
                                       .user = job_.user_login,
                                       .password = job_.user_password});
    // Tag searches and logging then work on UTF-8; base64_ansi turns the text back into CP1251
    // when it is reported.
    answer.body = cp1251_to_utf8(answer.body);
    return answer;
  }
  // False after completing the task with the connection-error text.
  bool answered(const TerminalAnswer& answer) {
    if (answer.status == 200) return true;
    fail("connection not established (code:" + std::to_string(answer.status) + ")");
    return false;
  }

  void getdvsability() {
    log("GETDVSABILITY");
    const TerminalAnswer a = exchange("GET", "/GetDeviceInfo", kTankReadTimeout);
    // The whole answer is passed on as params, without looking into it.
    if (answered(a)) finish("ok", a.body);
  }

  void getdvsstatus() {
    log("GETDVSSTATUS");
    const TerminalAnswer a = exchange("GET", "/GetDeviceInfo", kTankReadTimeout);
    if (!answered(a)) return;
    // Only the serial number's tag decides whether the answer is usable. Any other element that is
    // missing leaves its line empty, so params always has five lines, the last being "2".
    if (a.body.find("<sn type") == std::string::npos) return fail("incorrect answer");
    finish("ok", tank_element_text(a.body, "<sn type=\"string\">", "</sn>") + "\r\n" +
                     tank_element_text(a.body, "<model type=\"string\">", "</model>") + "\r\n" +
                     tank_element_text(a.body, "<softwareVersion type=\"string\">", "</softwareVersion>") +
                     "\r\n" +
                     tank_element_text(a.body, "<hardwareVersion type=\"string\">", "</hardwareVersion>") +
                     "\r\n2");
  }

  void gettime() {
    log("GETTIME");
    const TerminalAnswer a = exchange("GET", "/GetDateAndTime", kTankReadTimeout);
    if (!answered(a)) return;
    if (a.body.find("<currentTime type") == std::string::npos) return fail("incorrect answer");
    finish("ok", tank_element_text(a.body, "<currentTime type=\"string\">", "</currentTime>"));
  }

  void restart() {
    log("RESTART");
    // The task is already completed with the error when answered returns false, so nothing is left
    // to do in that case.
    if (answered(exchange("GET", "/Reboot", kTankReadTimeout))) finish("ok");
  }

  void clearall() {
    log("CLEARALL");
    if (answered(exchange("POST", "/DeleteTargetFace", kTankWriteTimeout, tank_clear_all_document()))) {
      finish("ok");
    }
  }

  void clearuser() {
    const std::string line = "CLEARUSER Usr=" + job_.param3;
    log(line);
    const TerminalAnswer a =
        exchange("POST", "/DeleteTargetFace", kTankWriteTimeout, tank_clear_user_document(job_.param3));
    if (!answered(a)) return;
    // Status 200 is not enough here: the body must also contain the success mark, otherwise the
    // whole body becomes the reason of the failure.
    if (a.body.find("status=\"success\"") != std::string::npos) {
      log(line + " SUCCSESS");
      finish("ok");
    } else {
      log(line + " FAILED");
      fail(a.body);
    }
  }

  // The photo of `user` on an open GBASE transaction; nothing when there is
  // no active one or it cannot be decoded (which is logged with `line`).
  std::optional<TankPhoto> photo_of(Transaction& tr, const std::string& user, const std::string& line) {
    // No row is returned silently, while a photo that cannot be decoded is logged; the caller sees
    // the same empty result for both.
    const std::optional<std::string> jpeg = first_face(tr, kPhotoQuery, user);
    if (!jpeg) return std::nullopt;
    std::string error;
    std::optional<TankPhoto> photo = tank_photo(*jpeg, &error);
    if (!photo) log(line + " error:" + error);
    return photo;
  }

  void adduser() {
    const std::string line = "ADDUSER Usr=" + job_.param3;
    log(line + " Key=" + job_.param4);
    std::optional<TankPhoto> photo;
    // The block ends before the request is sent, so no database connection is held while the
    // terminal answers. The transaction is declared after the connection and is therefore
    // destroyed before it.
    try {
      StepConnection gbase(job_.fields.databases, StepConnection::Database::gbase);
      Transaction tr(gbase.db(), Transaction::Access::read_only);
      photo = photo_of(tr, job_.param3, line);
    } catch (const std::exception&) {
      log("ADDUSER database connection error");
      return fail(kDbError);
    }
    if (!photo) {
      log(line + " error: photo not found");
      return fail("photo not found");
    }
    const TerminalAnswer a = exchange("POST", "/AddTargetFace", kTankWriteTimeout,
                                  tank_add_document(job_.param3, job_.param4, *photo));
    if (!answered(a)) return;
    // The status is compared as text. An answer without the element gives an empty string, which
    // counts as a failure.
    const std::string status = tank_element_text(a.body, "<status type=\"int32\">", "</status>");
    if (status == "0") {
      log(line + " SUCCSESS");
      finish("ok");
    } else {
      log(line + " FAILED code:" + status);
      fail(status);
    }
  }

  void fullsync() {
    log("FULLSYNC");
    std::vector<SyncUser> users;
    try {
      // This connection is let go at the end of the block, before the one for the photos is
      // opened.
      StepConnection cbase(job_.fields.databases, StepConnection::Database::cbase);
      for (SyncPerson& p : read_sync_persons(cbase.db(), kUsersQuery, job_.param3)) {
        users.push_back({.person = std::move(p)});
      }
    } catch (const std::exception&) {
      log("FULLSYNC database connection error");
      return fail(kDbError);
    }
    log("FULLSYNC UsrCnt=" + std::to_string(users.size()));
    // With nobody to send, params is "000000000000" and the photo database is not opened.
    if (users.empty()) return finish("ok", hex_counters({0, 0, 0}));

    uint64_t with_photo = 0;
    uint64_t added = 0;
    uint64_t failed = 0;
    try {
      StepConnection gbase(job_.fields.databases, StepConnection::Database::gbase);
      Transaction tr(gbase.db(), Transaction::Access::read_only);
      {
        Statement q(tr, kPhotoUsersQuery);
        for (q.execute(); q.fetch();) {
          const std::string uid = q.get_text(0);
          // Each uid occurs once in users, so the search stops at the first match. A user with
          // several photo rows is counted once, because has_photo is already set at the second
          // row.
          for (SyncUser& u : users) {
            if (u.person.uid != uid) continue;
            if (!u.has_photo) {
              u.has_photo = true;
              ++with_photo;
            }
            break;
          }
        }
      }
      log("FULLSYNC UsrPhCnt=" + std::to_string(with_photo));
      // Tells the total before the first request: three users with a photo give "000300000000".
      if (with_photo > 0) finish("process", hex_counters({with_photo, added, failed}));
      for (const SyncUser& u : users) {
        if (!u.has_photo) continue;
        const std::string line = "FULLSYNC Usr=" + u.person.uid + " Key=" + u.person.key;
        log(line);
        // An exception here costs one user, not the run. A database failure is the exception to
        // that: it is passed on, ends the loop, and no later user is sent.
        try {
          sync_one(tr, u.person, line, added, failed);
        } catch (const DbError&) {
          throw;
        } catch (const std::exception& e) {
          // Anything else skips the user without counting them.
          log(line + " error:" + e.what());
        }
        // Sent after each user with a photo, also after one skipped by an exception.
        finish("process", hex_counters({with_photo, added, failed}));
        // The stop request is looked at between users only, so a request under way is finished and
        // its outcome reported first.
        if (stop_.stop_requested()) return fail("server terminated");
      }
    } catch (const std::exception&) {
      log("FULLSYNC database connection error");
      return fail(kDbError);
    }
    // Three users with a photo, two added and one failed, give "000300020001". Users skipped by an
    // exception are in the first number only, so the other two can add up to less.
    finish("ok", hex_counters({with_photo, added, failed}));
  }

  // Each normal return has raised exactly one of added and failed; an exception leaves both as
  // they were.
  void sync_one(Transaction& tr, const SyncPerson& person, const std::string& line, uint64_t& added,
                uint64_t& failed) {
    const std::optional<TankPhoto> photo = photo_of(tr, person.uid, line);
    if (!photo) {
      ++failed;
      return;
    }
    const TerminalAnswer a = exchange("POST", "/AddTargetFace", kTankSyncTimeout,
                                  tank_add_document(person.uid, person.key, *photo));
    // answered is not used here, because it would complete the whole task with an error; one
    // user's bad status only raises failed and the loop goes on.
    if (a.status != 200) {
      log(line + " FAILED hcode:" + std::to_string(a.status));
      ++failed;
      return;
    }
    const std::string status = tank_element_text(a.body, "<status type=\"int32\">", "</status>");
    if (status == "0") {
      log(line + " SUCCSESS");
      ++added;
    } else {
      log(line + " FAILED code:" + status);
      ++failed;
    }
  }

  const TerminalJob& job_;
  const TerminalServices& services_;
  const std::stop_token& stop_;
  TaskReports reports_;
};

}  // namespace

// A new TankTask for each job, so nothing carries over from one task to the next.
void TankWorker::run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) {
  TankTask(job, services, stop).run();
}

}  // namespace orvalis
