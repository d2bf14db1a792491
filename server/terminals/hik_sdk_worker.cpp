/*
 * Carries out the tasks for Hikvision terminals and keeps the vendor library loaded between them.
 * HikSdkWorker owns the library, the mailbox and the load state; run makes a HikTask over them for
 * one job, which picks a method by the command text. A method usually logs in, makes a direct call
 * or opens a remote configuration, waits on the mailbox that the library's callbacks fill, and
 * stores a result text. The mailbox is reset before each exchange, and scope objects stop the
 * configuration before the logout. The family_ methods decide when the library is loaded without a
 * task and when it is let go.
 */
#include "terminals/hik_sdk_worker.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ansi.h"
#include "core/helpers.h"
#include "terminals/hik_queries.h"
#include "terminals/task_results.h"
#include "terminals/terminal_db.h"

namespace orvalis {

namespace abi = hik_abi;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTerminated = "lib_error: server terminated";
constexpr std::string_view kDbError = "lib_error: database connection error)";
constexpr std::string_view kAbilityRequest = "<AcsAbility version=\"2.0\"></AcsAbility>";

constexpr std::string_view kModuleSwitch = "SELECT act FROM fb_min WHERE name='hikvision'";
// The order by user and then key puts the cards of one user side by side; mark_to_send later takes
// the first of them to carry the face and fingerprints.
constexpr std::string_view kPersonsQuery =
    "select a.id, b.userid from fb_key a left join fb_tdg b ON (a.guid=b.userid) where b.td in (SELECT c.ob FROM "
    "fb_odo2 c WHERE c.kont=:mac) AND a.flag3=0 AND b.flag1=a.dn order by b.userid, a.id";

// How an exchange waits for its answer.
struct Exchange {
  // An initializer_list does not own its values, so an Exchange is built in the call to wait() and
  // not kept beyond it.
  std::initializer_list<int32_t> ends;  // status words that end the wait
  bool watch_text;                      // a text ends the wait
  std::chrono::milliseconds timeout;
  bool capture = false;                 // the text is taken out as it is read
};
constexpr int32_t k1000 = abi::kStatusSuccess, k1001 = abi::kStatusProcessing, k1002 = abi::kStatusFailed,
                  k1003 = abi::kStatusException;

// A time-out has no flag of its own: callers recognise it by a status of 0 together with an empty
// text.
struct Answer {
  bool stopped = false;
  int32_t status = 0;
  std::string text{};
};

std::tm local_tm(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Line 3 of getfinger: a 32-bit decimal number, 7 when there is none.
uint8_t finger_number(std::string_view line) {
  // The number is cut to its low byte at the end, so 300 becomes 44. An empty line, trailing
  // characters or a value too large for 32 bits gives 7.
  const std::string text = trim(std::string(line));
  int32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) n = 7;
  return static_cast<uint8_t>(n);
}

// A sleep that a stop cuts short.
void pause(const std::stop_token& stop, std::chrono::milliseconds d) {
  // Nobody else can reach this mutex or condition, and the predicate is never true, so only the
  // time or the stop token ends the wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

// Only the low byte of the result counts: 0x101 is taken as sent, 0 and 2 are not.
bool sent(abi::Bool result) { return (static_cast<uint32_t>(result) & 0xFF) == 1; }

std::string capture_text(HikRecord& r) { return std::string(reinterpret_cast<const char*>(r.data()), r.size()); }

}  // namespace

// One task on the worker's library and mailbox.
class HikTask {
 public:
  // Everything is held by reference, so a task must not outlive the call that made it.
  HikTask(HikSdkWorker& worker, const TerminalJob& job, const TerminalServices& services,
          const std::stop_token& stop)
      : w_(worker), sdk_(worker.library_), job_(job), services_(services), stop_(stop) {}

  void run() {
    const std::string& c = job_.command;
    // Must stay ahead of the test for a loaded library: this is the command that loads it, and
    // behind the test it could never run.
    if (c == "initlib") return initlib();
    // The code kept from the last load attempt tells the client why the library is absent. Before
    // a first attempt it is kNeverTried, which gives the text for an unknown error.
    if (!sdk_.loaded()) return finish(sdk_.state_text(w_.last_result_));
    if (c == "getdvsability") return getdvsability();
    if (c == "addface") return addface();
    if (c == "addfinger") return addfinger();
    if (c == "addcard") return card(false);
    if (c == "clearcard") return clearcard();
    if (c == "clearface") return clearface();
    if (c == "clearfinger") return clearfinger();
    if (c == "settime") return settime();
    if (c == "fullsync") return fullsync();
    if (c == "getacscfg") return getacscfg();
    if (c == "gettime") return gettime();
    if (c == "getfinger") return capture(true);
    if (c == "getface") return capture(false);
    if (c == "restart") return restart();
    if (c == "getdvsstatus") return getdvsstatus();
    // A task its client would otherwise poll for ever.
    finish("lib_error: do not support");
  }

 private:
  // A terminal login for the task's span; logged out at its end.
  class Login {
   public:
    // `lines` is the body size the command expects. With another size the login is still tried,
    // but with empty name and password, so the terminal's refusal becomes the task's result.
    Login(HikSdkLibrary& sdk, const TerminalJob& job, size_t lines) : sdk_(sdk) {
      const bool body = job.body_lines == lines;
      HikRecord login = hik_login_record(job.ip, job.port, body ? job.user_login : std::string(),
                                         body ? job.user_password : std::string());
      HikRecord info(abi::kDeviceInfoSize, 0);
      user_ = sdk_.Login_V40(login.data(), info.data());
    }
    // Runs on every way out of a task method. A Config declared after the Login is destroyed
    // first, so the configuration is stopped while the user is still logged in.
    ~Login() {
      if (user_ != -1) sdk_.Logout(user_);
    }
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;
    bool ok() const { return user_ != -1; }
    int32_t id() const { return user_; }

   private:
    HikSdkLibrary& sdk_;
    int32_t user_ = -1;
  };

  // A remote configuration, stopped at the end of its scope.
  class Config {
   public:
    // The mailbox goes along as the callback's user data. It belongs to the worker and so outlives
    // the configuration. A handle of -1 means the library refused, and then there is nothing to
    // stop.
    Config(HikSdkLibrary& sdk, int32_t user, uint32_t command, HikRecord& condition, HikMailbox& mailbox)
        : sdk_(sdk),
          handle_(sdk.StartRemoteConfig(user, command, condition.data(), static_cast<uint32_t>(condition.size()),
                                        &hik_config_callback, &mailbox)) {}
    ~Config() {
      if (handle_ != -1) sdk_.StopRemoteConfig(handle_);
    }
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    bool ok() const { return handle_ != -1; }
    bool send(uint32_t data_type, HikRecord& record) {
      return sent(sdk_.SendRemoteConfig(handle_, data_type, reinterpret_cast<char*>(record.data()),
                                        static_cast<uint32_t>(record.size())));
    }

   private:
    HikSdkLibrary& sdk_;
    const int32_t handle_;
  };

  // Can be called more than once for a task; fullsync uses it with "process" to publish its
  // counters along the way.
  void finish(std::string_view result, std::string_view params = {}) {
    settaskresult(services_.Tasks, job_.guid, result, params);
  }
  // Asks for the error at the moment of the call. It has to come straight after the failed call
  // and before the scope objects stop or log out, as those are library calls too.
  std::string code_text() const {
    return "lib_error: connection not established (code:" + std::to_string(sdk_.GetLastError()) + ")";
  }
  // Logged in, or the task completed with the code text.
  bool logged_in(const Login& login) {
    // The failure is already stored when this returns false, so callers simply return.
    if (!login.ok()) finish(code_text());
    return login.ok();
  }
  // The card number of line 3, or the task refused: a number longer than
  // its field would be cut to another card's number.
  std::optional<std::string> card_number() {
    std::optional<std::string> number = hik_card_number(job_.param3);
    if (!number) finish("lib_error: card number too long");
    return number;
  }

  // Polls the mailbox until the exchange's end, a stop or its time-out.
  Answer wait(const Exchange& x) {
    const ThreadClock& clock = w_.clocks_.steady;
    const auto start = clock.now();
    for (;;) {
      HikMailbox::Snapshot s = w_.mailbox_.copy(x.capture);
      // A stop is tested first and wins even when an answer arrived in the same pass.
      if (stop_.stop_requested()) return {.stopped = true, .status = s.status, .text = std::move(s.text)};
      const bool ended = std::find(x.ends.begin(), x.ends.end(), s.status) != x.ends.end() ||
                         (x.watch_text && !s.text.empty()) || clock.now() - start >= x.timeout;
      if (ended) return {.status = s.status, .text = std::move(s.text)};
      // Between passes the worker sleeps, also while a status other than an
      // end value stands, rather than spin until the time-out.
      if (clock.sleep) {
        clock.sleep(stop_, 10ms);
      } else {
        pause(stop_, 10ms);
      }
    }
  }

  void initlib() {
    if (sdk_.loaded()) return finish("ok");
    // The code is kept even when the load fails, because the tasks that follow report it while the
    // library is absent.
    w_.last_result_ = sdk_.load(services_.logs);
    if (w_.last_result_ != HikSdkLibrary::kLoaded) return finish(sdk_.state_text(w_.last_result_));
    w_.auto_load_ = true;
    finish("ok");
  }

  // The ability document, or nothing when the terminal refused it.
  std::optional<std::string> abilities(const Login& login) {
    // The call takes a writable pointer, so the constant is copied into a string.
    std::string request(kAbilityRequest);
    std::vector<char> answer(abi::kAbilityAnswerSize, 0);
    if (!sdk_.GetDeviceAbility(login.id(), abi::kAcsAbility, request.data(), static_cast<uint32_t>(request.size()),
                               answer.data(), static_cast<uint32_t>(answer.size()))) {
      return std::nullopt;
    }
    // The answer need not end with a zero when it fills the buffer, so the length is searched only
    // within it.
    return cp1251_to_utf8(std::string_view(answer.data(), strnlen(answer.data(), answer.size())));
  }

  void getdvsability() {
    Login login(sdk_, job_, 2);
    if (!logged_in(login)) return;
    const std::optional<std::string> doc = abilities(login);
    if (!doc) return finish(code_text());
    finish("ok", *doc);
  }

  void getdvsstatus() {
    Login login(sdk_, job_, 2);
    if (!logged_in(login)) return;
    // A refused ability read is not reported: the parameter read that follows
    // gives the task's result either way.
    const std::string doc = abilities(login).value_or(std::string(kAbilityRequest));
    HikRecord params(abi::devparams::kSize, 0);
    uint32_t returned = 0;
    if (!sdk_.GetDVRConfig(login.id(), abi::kGetDeviceParams, -1, params.data(),
                           static_cast<uint32_t>(params.size()), &returned)) {
      return finish(code_text());
    }
    // After a refused ability read, doc is the request text, which holds neither marker, and the
    // flag line becomes "0".
    finish("ok", hik_device_lines(params, hik_biometrics_flag(doc)));
  }

  void getacscfg() {
    Login login(sdk_, job_, 2);
    if (!logged_in(login)) return;
    HikRecord config(abi::kAcsConfigSize, 0);
    uint32_t returned = 0;
    if (!sdk_.GetDVRConfig(login.id(), abi::kGetAcsConfig, 0, config.data(), static_cast<uint32_t>(config.size()),
                           &returned)) {
      return finish(code_text());
    }
    // The record is passed on undecoded, two hex digits a byte, for the client to interpret.
    finish("ok", hik_hex(capture_text(config)));
  }

  void gettime() {
    Login login(sdk_, job_, 2);
    if (!logged_in(login)) return;
    services_.logs.tohikvisionlog("login sucsess");
    HikRecord time(abi::kTimeSize, 0);
    uint32_t returned = 0;
    if (!sdk_.GetDVRConfig(login.id(), abi::kGetTime, 0, time.data(), static_cast<uint32_t>(time.size()),
                           &returned)) {
      return finish(code_text());
    }
    finish("ok", hik_time_text(time));
  }

  void settime() {
    Login login(sdk_, job_, 2);
    if (!logged_in(login)) return;
    // The clock is read after the login, so the time the login took does not make the terminal's
    // time late.
    HikRecord time = hik_time(local_tm(w_.clocks_.wall()));
    if (!sdk_.SetDVRConfig(login.id(), abi::kSetTime, 0, time.data(), static_cast<uint32_t>(time.size()))) {
      return finish(code_text());
    }
    finish("ok");
  }

  void restart() {
    Login login(sdk_, job_, 2);
    if (!logged_in(login)) return;
    // "ok" means that the terminal accepted the command; nothing here waits for it to come back.
    if (!sdk_.RebootDVR(login.id())) return finish(code_text());
    finish("ok");
  }

  // getfinger has a third body line with the finger number, getface has not, hence the 3 or 2
  // lines and the 0 in the condition.
  void capture(bool finger) {
    Login login(sdk_, job_, finger ? 3 : 2);
    if (!logged_in(login)) return;
    const std::string_view operation = finger ? "getfinger" : "getface";
    HikRecord condition = hik_capture_cond(finger ? finger_number(job_.param3) : 0);
    // Reset before the start, so that an answer that comes at once is kept.
    w_.mailbox_.reset(operation);
    // The outcome is taken while the configuration is open (the error code
    // is the exchange's), and stored once it is stopped.
    std::string result;
    std::string params;
    {
      Config config(sdk_, login.id(), finger ? abi::kCaptureFinger : abi::kCaptureFace, condition, w_.mailbox_);
      if (!config.ok()) return finish(code_text());
      // Text or status can end this wait, and capture empties the mailbox text as it is read, so a
      // picture is not left behind in the shared mailbox.
      Answer a = wait({.ends = {k1000, k1002}, .watch_text = true, .timeout = 20000ms, .capture = true});
      const std::string what = finger ? "lib_error: get fingerprint error CB (" : "lib_error: get face error CB (";
      if (a.stopped) {
        result = kTerminated;
      } else if (!a.text.empty()) {
        // The text is tested before the status: data that arrived is a success whatever status
        // stands beside it. A success status without text is an error, and status 0 means that
        // nothing came within 20 seconds.
        result = "ok";
        params = std::move(a.text);
      } else if (a.status == k1000) {
        result = what + "face pic is empty)";
      } else if (a.status != 0) {
        result = "lib_error: get face error (code:" + std::to_string(sdk_.GetLastError()) + ")";
      } else {
        result = what + "timeout)";
      }
    }
    finish(result, params);
  }

  // addcard, and the deletion of one card.
  void card(bool deleting) {
    const std::optional<std::string> number = card_number();
    if (!number) return;
    Login login(sdk_, job_, deleting ? 3 : 4);
    if (!logged_in(login)) return;
    HikRecord condition = hik_card_cond(1, deleting);
    Config config(sdk_, login.id(), abi::kCardConfig, condition, w_.mailbox_);
    if (!config.ok()) return finish(code_text());
    HikRecord record = hik_card(deleting, local_tm(w_.clocks_.wall()));
    hik_set_card(record, *number, deleting ? std::string_view() : std::string_view(job_.param4));
    // Placed after the configuration is open and before the send: a status that came from the
    // opening is dropped, and the card's own answer cannot be.
    w_.mailbox_.reset(deleting ? "delcard" : "addcard", /*keep_text=*/true);
    if (!config.send(abi::kSendCard, record)) {
      return finish("lib_error: card send error (code:" + std::to_string(sdk_.GetLastError()) + ")");
    }
    // A processing status does not end the wait. If it still stands after 5 seconds, the status is
    // not 0 and the task reports the error code instead of a time-out.
    const Answer a = wait({.ends = {k1000, k1002, k1003}, .watch_text = false, .timeout = 5000ms});
    if (a.stopped) return finish(kTerminated);
    if (a.status == k1000) return finish("ok");
    if (a.status == 0) return finish("lib_error: card send error CB (timeout)");
    finish("lib_error: card send error CB (code:" + std::to_string(sdk_.GetLastError()) + ")");
  }

  void clearcard() {
    // Only the exact text "0" means all cards; anything else is taken as one card's number.
    if (job_.param3 != "0") return card(true);
    Login login(sdk_, job_, 3);
    if (!logged_in(login)) return;
    HikRecord record = hik_card_clear();
    if (!sdk_.RemoteControl(login.id(), abi::kClearAllCards, record.data(), static_cast<uint32_t>(record.size()))) {
      return finish(code_text());
    }
    finish("ok");
  }

  // The deletion record of line 3: every user for "0", else one card.
  std::optional<HikRecord> deletion(bool fingers) {
    // An empty result means that card_number() has already stored the refusal, so the caller
    // returns without a result of its own.
    if (job_.param3 == "0") return fingers ? hik_finger_delete(std::nullopt) : hik_face_delete(std::nullopt);
    const std::optional<std::string> number = card_number();
    if (!number) return std::nullopt;
    return fingers ? hik_finger_delete(*number) : hik_face_delete(*number);
  }

  void clearface() {
    std::optional<HikRecord> record = deletion(false);
    if (!record) return;
    Login login(sdk_, job_, 3);
    if (!logged_in(login)) return;
    if (sdk_.RemoteControl(login.id(), abi::kDeleteFaces, record->data(), static_cast<uint32_t>(record->size()))) {
      return finish("ok");
    }
    // Read once into a variable, because the same code decides the case and appears in the text. A
    // terminal that has no faces to delete is already in the wanted state, so that error counts as
    // success.
    const uint32_t code = sdk_.GetLastError();
    if (code == abi::kErrorNoFaces) return finish("ok");
    finish("lib_error: connection not established (code:" + std::to_string(code) + ")");
  }

  void clearfinger() {
    std::optional<HikRecord> record = deletion(true);
    if (!record) return;
    Login login(sdk_, job_, 3);
    if (!logged_in(login)) return;
    // The deletion record is itself the condition of the configuration and nothing is sent
    // afterwards. The work begins with the start, so the mailbox has to be ready before it.
    w_.mailbox_.reset("clearfinger");
    Config config(sdk_, login.id(), abi::kDeleteFingers, *record, w_.mailbox_);
    if (!config.ok()) return finish(code_text());
    const Answer a = wait({.ends = {k1000, k1002}, .watch_text = true, .timeout = 5000ms});
    if (a.stopped) return finish(kTerminated);
    if (a.status == k1000) return finish("ok");
    if (a.status == k1002 || !a.text.empty()) return finish(code_text());
    // Also reached when some other status, such as processing, still stands after 5 seconds;
    // card() reports that case by its error code.
    finish("lib_error: connection not established (timeout)");
  }

  // The user id of line 4, when the body has its 4 lines.
  std::string body_uid() const { return job_.body_lines == 4 ? job_.param4 : std::string(); }

  void addface() {
    const std::string uid = body_uid();
    if (uid.empty()) return finish("lib_error: unknown face UID");
    std::optional<std::string> picture;
    // Connection and transaction end with this block, so the database is not held during the
    // exchange with the terminal. Everything that can fail locally is settled before the login.
    try {
      StepConnection gbase(job_.fields.databases, StepConnection::Database::gbase);
      Transaction tr(gbase.db(), Transaction::Access::read_only);
      picture = first_face(tr, hik_queries::kFace, uid);
    } catch (const std::exception&) {
      return finish(kDbError);
    }
    if (!picture) return finish("lib_error: face not found");
    const std::optional<std::string> number = card_number();
    if (!number) return;
    Login login(sdk_, job_, 4);
    if (!logged_in(login)) return;
    HikRecord condition = hik_face_cond(1);
    Config config(sdk_, login.id(), abi::kFaceConfig, condition, w_.mailbox_);
    if (!config.ok()) return finish(code_text());
    HikRecord record = hik_face();
    // The record points into `picture`, which is declared before the configuration and is
    // therefore destroyed after it.
    hik_set_face(record, *number, *picture);
    w_.mailbox_.reset("addface");
    if (!config.send(abi::kSendFace, record)) {
      return finish("lib_error: face send error (code:" + std::to_string(sdk_.GetLastError()) + ")");
    }
    // A success status alone does not end the wait, because the verdict comes as text from the
    // data buffer, "1" for an accepted face.
    const Answer a = wait({.ends = {k1002}, .watch_text = true, .timeout = 5000ms});
    if (a.stopped) return finish(kTerminated);
    if (!a.text.empty()) return finish(hik_face_status_text(a.text));
    if (a.status != 0) {
      return finish("lib_error: face send error CB (code:" + std::to_string(sdk_.GetLastError()) + ")");
    }
    finish("lib_error: face send error CB (timeout)");
  }

  // The fingerprint rows of `uid`, in the query's order; nothing for a row
  // whose blob is too short to hold its length.
  static std::vector<std::optional<HikTemplate>> read_templates(Transaction& tr, std::string_view uid) {
    // Unreadable rows keep their place as empty entries: fullsync counts them as failures, while
    // addfinger leaves them out.
    std::vector<std::optional<HikTemplate>> rows;
    Statement q(tr, hik_queries::kFingers);
    q.set("user", std::string(uid));
    for (q.execute(); q.fetch();) rows.push_back(hik_template(q.get_text(0), q.get_int32(1)));
    return rows;
  }

  void addfinger() {
    const std::string uid = body_uid();
    if (uid.empty()) return finish("lib_error: unknown fingers UID");
    std::vector<HikTemplate> list;
    try {
      StepConnection gbase(job_.fields.databases, StepConnection::Database::gbase);
      Transaction tr(gbase.db(), Transaction::Access::read_only);
      for (std::optional<HikTemplate>& t : read_templates(tr, uid)) {
        if (t) list.push_back(std::move(*t));
      }
    } catch (const std::exception&) {
      return finish(kDbError);
    }
    if (list.empty()) return finish("lib_error: fingers not found");
    const std::optional<std::string> number = card_number();
    if (!number) return;
    Login login(sdk_, job_, 4);
    if (!logged_in(login)) return;
    // All templates go through one configuration, so it is told their number up front; unreadable
    // rows are already left out of the list.
    HikRecord condition = hik_finger_cond(static_cast<int32_t>(list.size()));
    Config config(sdk_, login.id(), abi::kFingerConfig, condition, w_.mailbox_);
    if (!config.ok()) return finish(code_text());
    HikRecord record = hik_finger();
    for (const HikTemplate& t : list) {
      // The record is reused from finger to finger, and the reset below it removes the "1" of the
      // previous one, which would otherwise pass as this finger's answer.
      hik_set_finger(record, *number, t);
      w_.mailbox_.reset("addfinger");
      const std::string finger = "lib_error: finger #" + std::to_string(t.finger);
      if (!config.send(abi::kSendFinger, record)) {
        return finish(finger + " send error (code:" + std::to_string(sdk_.GetLastError()) + ")");
      }
      const Answer a = wait({.ends = {k1001}, .watch_text = true, .timeout = 8000ms});
      if (a.stopped) return finish(kTerminated);
      // Only "1" moves on to the next finger. The first other outcome ends the task with that
      // finger's number in the text, and the fingers sent before it are not taken back.
      if (a.text == "1") continue;
      if (!a.text.empty()) return finish(finger + hik_finger_status_suffix(a.text));
      if (a.status != 0) {
        return finish(finger + " send error CB (code:" + std::to_string(sdk_.GetLastError()) + ")");
      }
      return finish(finger + " send error CB (timeout)");
    }
    finish("ok");
  }

  void fullsync();

  HikSdkWorker& w_;
  HikSdkLibrary& sdk_;
  const TerminalJob& job_;
  const TerminalServices& services_;
  const std::stop_token& stop_;
};

namespace {

// One user of a full synchronisation.
struct SyncEntry {
  // The face and finger states move separately from none to written, when the card is accepted,
  // and from there to to_send, when the database has something for the user. Only to_send entries
  // are offered to the terminal.
  std::string number;  // card number text; empty when it does not fit its field
  std::string uid;
  enum class State { none, written, to_send } face = State::none, finger = State::none;
};

// Each phase publishes the counters known so far. The zeros that callers append stand for the rest
// at four digits a counter: 12 zeros for three, 36 for all nine.
struct SyncCounters {
  uint64_t users = 0, cards = 0, cards_failed = 0, faces = 0, faces_written = 0, faces_failed = 0, fingers = 0,
           fingers_written = 0, fingers_failed = 0;
  std::string upto3() const { return hex_counters({users, cards, cards_failed}); }
  std::string upto6() const {
    return hex_counters({users, cards, cards_failed, faces, faces_written, faces_failed});
  }
  std::string all() const {
    return hex_counters(
        {users, cards, cards_failed, faces, faces_written, faces_failed, fingers, fingers_written, fingers_failed});
  }
};

// Walks the rows of `query` (user id, then a count of rows when there is a
// second column): the first entry of each user whose card was written is to
// be sent. The sum of their counts.
uint64_t mark_to_send(Transaction& tr, std::string_view query, std::vector<SyncEntry>& entries,
                      SyncEntry::State SyncEntry::*state) {
  uint64_t to_send = 0;
  Statement q(tr, query);
  for (q.execute(); q.fetch();) {
    const std::string uid = q.get_text(0);
    const auto e = std::find_if(entries.begin(), entries.end(), [&uid](const SyncEntry& x) { return x.uid == uid; });
    // The state also guards against duplicates: a second row for the same user finds the entry
    // already at to_send and is neither marked nor counted again.
    if (e == entries.end() || (*e).*state != SyncEntry::State::written) continue;
    (*e).*state = SyncEntry::State::to_send;
    // With a count column the sum is of rows, not users: two users with 3 and 2 fingerprints give
    // 5, the number announced to the terminal.
    to_send += q.column_count() > 1 ? static_cast<uint64_t>(q.get_int64(1)) : 1;
  }
  return to_send;
}

}  // namespace

void HikTask::fullsync() {
  const std::string mac = job_.body_lines == 3 ? job_.param3 : std::string();
  std::vector<SyncEntry> entries;
  try {
    StepConnection cbase(job_.fields.databases, StepConnection::Database::cbase);
    for (SyncPerson& p : read_sync_persons(cbase.db(), kPersonsQuery, mac)) {
      // A number too long for its field keeps its entry with an empty text, so the person is still
      // counted, later as a failed card.
      entries.push_back({.number = hik_card_number(p.key).value_or(std::string()), .uid = std::move(p.uid)});
    }
  } catch (const std::exception&) {
    return finish(kDbError);
  }
  SyncCounters n{.users = entries.size()};
  const auto progress = [this](std::string_view params) { finish("process", params); };
  progress(hex_counters({n.users}) + "00000000");
  // With nobody to synchronise the terminal is not contacted at all, and all nine counters are
  // zero.
  if (entries.empty()) return finish("ok", std::string(36, '0'));

  Login login(sdk_, job_, 3);
  if (!logged_in(login)) return;

  // Cards. A stop ends the synchronisation: what is left is not sent.
  {
    HikRecord condition = hik_card_cond(static_cast<int32_t>(entries.size()), false);
    // The braces around this phase matter: they stop the card configuration before the one for
    // faces is opened on the same login.
    Config config(sdk_, login.id(), abi::kCardConfig, condition, w_.mailbox_);
    if (!config.ok()) {
      finish(code_text());
    } else {
      HikRecord record = hik_card(false, local_tm(w_.clocks_.wall()));
      for (SyncEntry& e : entries) {
        if (stop_.stop_requested()) return finish(kTerminated);
        bool written = false;
        if (!e.number.empty()) {
          // The name field gets the user id here, unlike in addcard, where the fourth body line
          // supplies it.
          hik_set_card(record, e.number, e.uid);
          w_.mailbox_.reset("addcard", /*keep_text=*/true);
          if (config.send(abi::kSendCard, record)) {
            const Answer a = wait({.ends = {k1000, k1001, k1002, k1003}, .watch_text = false, .timeout = 10000ms});
            if (a.stopped) return finish(kTerminated);
            // Processing counts as written in this loop, whereas card() goes on waiting for
            // success. A card that fails or times out is counted and the loop continues.
            written = a.status == k1000 || a.status == k1001;
          }
        }
        if (written) {
          ++n.cards;
          // Opens the way for mark_to_send: faces and fingerprints go only to users whose card the
          // terminal took.
          e.face = e.finger = SyncEntry::State::written;
        } else {
          ++n.cards_failed;
        }
        progress(n.upto3());
      }
    }
  }

  // Faces and fingerprints, over one connection to GBASE.FDB.
  try {
    StepConnection gbase(job_.fields.databases, StepConnection::Database::gbase);
    Transaction tr(gbase.db(), Transaction::Access::read_only);
    n.faces = mark_to_send(tr, hik_queries::kActiveFaces, entries, &SyncEntry::face);
    progress(n.upto3() + "000000000000");
    if (n.faces > 0) {
      HikRecord condition = hik_face_cond(static_cast<int32_t>(n.faces));
      Config config(sdk_, login.id(), abi::kFaceConfig, condition, w_.mailbox_);
      if (!config.ok()) {
        finish(code_text());
      } else {
        HikRecord record = hik_face();
        for (const SyncEntry& e : entries) {
          if (e.face != SyncEntry::State::to_send) continue;
          if (stop_.stop_requested()) return finish(kTerminated);
          // The string lives for one pass of the loop, long enough for the send and the wait that
          // use its address. A missing or empty picture counts as failed without being sent.
          const std::string picture = first_face(tr, hik_queries::kSyncFace, e.uid).value_or(std::string());
          bool written = false;
          if (!picture.empty()) {
            hik_set_face(record, e.number, picture);
            w_.mailbox_.reset("addface");
            if (config.send(abi::kSendFace, record)) {
              const Answer a = wait({.ends = {k1001, k1002}, .watch_text = true, .timeout = 5000ms});
              if (a.stopped) return finish(kTerminated);
              // A status can end the wait, but only the text "1" proves that the face was stored,
              // so a status alone counts as a failure.
              written = a.text == "1";
            }
          }
          // Exactly one of the two counters grows for each marked user, so progress can be read as
          // their sum against n.faces.
          ++(written ? n.faces_written : n.faces_failed);
          progress(n.upto6());
        }
      }
    }

    n.fingers = mark_to_send(tr, hik_queries::kFingerCounts, entries, &SyncEntry::finger);
    if (n.fingers == 0) {
      finish("ok", n.upto6() + "000000000000");
    } else {
      progress(n.upto6() + "000000000000");
      HikRecord condition = hik_finger_cond(static_cast<int32_t>(n.fingers));
      Config config(sdk_, login.id(), abi::kFingerConfig, condition, w_.mailbox_);
      if (!config.ok()) {
        finish(code_text());
      } else {
        HikRecord record = hik_finger();
        // Templates are read one user at a time, so memory holds those of a single user however
        // long the list is.
        for (const SyncEntry& e : entries) {
          if (e.finger != SyncEntry::State::to_send) continue;
          // A row without a template (empty, or too short to hold its
          // length) fails without being sent.
          for (const std::optional<HikTemplate>& t : read_templates(tr, e.uid)) {
            if (stop_.stop_requested()) return finish(kTerminated);
            bool written = false;
            if (t) {
              hik_set_finger(record, e.number, *t);
              w_.mailbox_.reset("addfinger");
              if (config.send(abi::kSendFinger, record)) {
                const Answer a = wait({.ends = {k1001}, .watch_text = true, .timeout = 8000ms});
                if (a.stopped) return finish(kTerminated);
                written = a.text == "1";
              }
            }
            // Counted per template, so a user with three rows adds three to the two counters
            // together, in line with n.fingers.
            ++(written ? n.fingers_written : n.fingers_failed);
            progress(n.all());
          }
        }
      }
    }
  } catch (const std::exception& failure) {
    // The client gets only the general database text, so the terminal's address and the actual
    // reason go to the log.
    services_.logs.tohikvisionlog("fullsync [" + job_.ip + "]: " + failure.what());
    return finish(kDbError);
  }
  finish("ok", n.all());
}

HikSdkWorker::HikSdkWorker(const std::filesystem::path& program_folder, Clocks clocks)
    : library_(program_folder), clocks_(std::move(clocks)) {}

void HikSdkWorker::run(const TerminalJob& job, const TerminalServices& services, const std::stop_token& stop) {
  // The task object lasts for this one call; whatever must survive to the next job is kept in the
  // worker.
  HikTask(*this, job, services, stop).run();
}

// Resets the load state, so the first idle call may try at once. A missing row, a value other than
// 1 or a database error leaves automatic loading off.
void HikSdkWorker::family_start(const TerminalServices&, const TerminalFields& fields) {
  auto_load_ = false;
  last_attempt_.reset();
  last_result_ = HikSdkLibrary::kNeverTried;
  try {
    StepConnection cbase(fields.databases, StepConnection::Database::cbase);
    Transaction tr(cbase.db(), Transaction::Access::read_only);
    Statement q(tr, kModuleSwitch);
    q.execute();
    auto_load_ = q.fetch() && q.get_int32(0) == 1;
  } catch (const std::exception&) {
    // Without the switch the library waits for an initlib task.
  }
}

void HikSdkWorker::family_idle(const TerminalServices& services, const TerminalFields&) {
  if (!auto_load_ || library_.loaded()) return;
  const auto now = clocks_.steady.now();
  // Attempts are spaced by kAutoLoadInterval, and the first needs no wait because last_attempt_ is
  // empty. The time is noted before the load, so a failed attempt also counts and a missing
  // library is not tried on every idle pass.
  if (last_attempt_ && now - *last_attempt_ < kAutoLoadInterval) return;
  last_attempt_ = now;
  last_result_ = library_.load(services.logs);
}

void HikSdkWorker::family_end(const TerminalServices&) { library_.unload(); }

}  // namespace orvalis
