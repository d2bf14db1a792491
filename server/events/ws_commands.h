#pragma once
// The command API of the WebSocket event server. Each JSON text a client
// sends is one request: it runs one command on a worker of a pool and gets at
// most one answer, on the connection it came from. Requests of one client may
// run side by side, so their answers go out in the order they finish; clients
// match them up by "reflect".
//
// An answer is one compact JSON object whose members come in a fixed order:
//   {"leadtime":3,"reflect":"r7","type":"answer","success":1,"atype":0,"answer":"ok"}
//   {"type":"answer","success":0,"error":1004}
// "leadtime" only when the request text names "leadtime" in quotes, "reflect"
// only when the request carries a non-empty string of that name. The text is
// built by hand to keep that order. Client text echoed in an answer is
// escaped with the caller's "escapeunicode" choice, which makes the answer
// pure ASCII.
//
// Silence is part of the protocol: a text that is not JSON, any command but
// "login" from a client that has not logged in, and an unknown command get no
// answer. A request that fails (a member read as text is not a JSON string)
// gets none either; its failure goes to the main log as a thread's would.
// A login that fails, in whatever way, closes the connection: one attempt per
// connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/json_api.h"
#include "controllers/confirmations.h"
#include "controllers/device_cache.h"
#include "core/fb.h"
#include "core/string_list.h"
#include "events/ws_clients.h"

namespace orvalis {

// Each running request holds a worker, and some wait on a controller for up
// to 2 s; sixteen keep a few slow ones from holding up the rest.
inline constexpr size_t kWsCommandWorkers = 16;

// Bounds of the requests waiting for a worker. Connections take turns: a
// worker takes the oldest request of the connection whose turn it is, so a
// client with one request does not wait behind another's many.
struct WsRequestLimits {
  size_t workers = kWsCommandWorkers;
  // Requests one connection may have waiting; one more closes it.
  size_t per_connection = 32;
  // Requests waiting in all; one more closes the connection with the most
  // waiting, the newcomer's own when none has more than it.
  size_t total = 256;
  // Requests of clients not logged in that run at once: logins, each with a
  // database connection of its own, and what such clients may send besides.
  size_t before_login = 4;
};

// Where the API writes its log lines: threads.log (the sink decides whether
// thread logging is on) and system.log.
struct WsCommandLogs {
  std::function<void(std::string_view)> ThreadLog{};
  std::function<void(std::string_view)> MainLog{};
};

// The atype of an answer whose value is the string "ok" or "welcome".
inline constexpr int kAtypePlain = 0;

// One request while its command runs.
class WsRequest {
 public:
  // `body` is `text` parsed.
  WsRequest(WsClients& clients, const MainDb& db, int32_t index, std::string text, nlohmann::json body);
  ~WsRequest();
  WsRequest(const WsRequest&) = delete;
  WsRequest& operator=(const WsRequest&) = delete;

  int32_t index() const { return index_; }
  WsClients& clients() { return clients_; }
  const nlohmann::json& body() const { return body_; }
  // True when `name` occurs anywhere in the request text (not only as a
  // member name); `quoted` asks for it between double quotes.
  bool mentions(std::string_view name, bool quoted = true) const;
  // The member as the client sent it: empty when absent; throws
  // std::runtime_error when it is not a JSON string.
  std::string text(std::string_view member) const;

  // What the caller's record said when the request began.
  bool logged_in() const { return logged_in_; }
  bool unicodeescape() const { return unicodeescape_; }
  uint8_t accesstype() const { return accesstype_; }
  // Text for the inside of a JSON string in this caller's answer.
  std::string escape(std::string_view text) const;

  // The request's own connection to the main database, made on first use and
  // released when the request ends; nullptr when none can be made.
  Attachment* main_db();

  // Reading the caller's controller list.
  enum class ListRead { ok, no_database, failed };
  // The caller's controller list into `dlist`: empty for an operator who is
  // not limited to one, and for one whose list is empty or who has no row.
  // A limited operator's list is read from FB_UZP on its first use in the
  // session and kept in the session's record; a failed read is tried again
  // next time.
  ListRead device_list(std::string& dlist);
  // Whether the caller may read and act on the controller `id`; not when its
  // list could not be read.
  bool may_use_device(std::string_view id);

  // Sends the success answer now: `value` is JSON text ("\"ok\"", an
  // object, a number).
  void answer(int atype, std::string_view value);
  void answer_ok() { answer(kAtypePlain, "\"ok\""); }
  // The failure answer with `code` goes out when the command returns.
  void fail(int code) { error_ = code; }
  // The caller's connection is closed, without an answer, when the command
  // returns.
  void close() { close_ = true; }

  std::optional<int> error() const { return error_; }
  bool closing() const { return close_; }
  bool answered() const { return answered_; }

 private:
  friend class WsCommandApi;
  std::string prefix() const;
  void send_failure();

  WsClients& clients_;
  const MainDb& db_;
  const int32_t index_;
  const std::string text_;
  const nlohmann::json body_;
  std::unique_ptr<Attachment> main_db_;
  bool db_tried_ = false;

  bool logged_in_ = false;
  bool unicodeescape_ = false;
  uint8_t accesstype_ = 0;
  std::string login_;
  std::optional<std::string> dlist_;
  std::optional<std::chrono::steady_clock::time_point> started_;  // "leadtime" asked for
  std::string reflect_;

  std::optional<int> error_;
  bool close_ = false;
  bool answered_ = false;
};

class WsCommandApi {
 public:
  using Command = std::function<void(WsRequest&)>;

  // The session commands are in the table from the start. `db` opens the
  // main database for a request (the service's make_db1 / release).
  WsCommandApi(WsClients& clients, MainDb db, WsCommandLogs logs, WsRequestLimits limits = {});
  ~WsCommandApi();
  WsCommandApi(const WsCommandApi&) = delete;
  WsCommandApi& operator=(const WsCommandApi&) = delete;

  // Adds a command, or replaces the one of that name (lower case). Only
  // before the first request arrives.
  void add_command(std::string name, Command command);

  // Queues one request of the connection `index` within the bounds;
  // returns at once. Ignored after stop().
  void handle(int32_t index, std::string text);
  // Waits until no request is queued or running; false when `limit` passed
  // first.
  bool drain(std::chrono::milliseconds limit);
  // Refuses further requests and waits for the queued ones to finish.
  void stop();

  // The body of one request, on the calling thread.
  void run(int32_t index, const std::string& text);

 private:
  struct Waiting {
    std::string text;
    bool before_login = false;
  };
  struct Taken {
    int32_t index = 0;
    Waiting request;
  };

  void run_command(WsRequest& request, std::string_view command);
  // Closes the connection, and its waiting requests go.
  void close_connection(int32_t index);
  void work();
  // The next request whose turn it is and that may run now.
  std::optional<Taken> take_locked();
  // Drops what `index` has waiting.
  void forget_locked(int32_t index);

  WsClients& clients_;
  const MainDb db_;
  const WsCommandLogs logs_;
  const WsRequestLimits limits_;
  std::unordered_map<std::string, Command> commands_;

  mutable std::mutex mutex_;  // guards the members up to workers_
  std::condition_variable work_;  // a request may run, or the API stops
  std::condition_variable idle_;  // nothing waits or runs
  std::unordered_map<int32_t, std::deque<Waiting>> waiting_;
  std::deque<int32_t> turns_;  // connections with requests waiting, whose turn first
  size_t waiting_count_ = 0;
  size_t running_ = 0;
  size_t running_before_login_ = 0;
  bool stopped_ = false;

  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// The session commands (ws_session_commands.cpp). "login" is the one
// command that runs for a client that has not logged in.
namespace ws_commands {
void login(WsRequest& request);
void getmyinfo(WsRequest& request);
void setfilter(WsRequest& request);
void heartbeaton(WsRequest& request);
void heartbeatoff(WsRequest& request);
void heartbeatset(WsRequest& request);
void waitconfirm(WsRequest& request);
void cancelconfirm(WsRequest& request);

void add_session_commands(WsCommandApi& api);

// The passage commands (ws_passage_commands.cpp). "confirm": param1 device
// id, param2 decision, param3 confirmation id; answers "ok" whether or not
// the id matched, 1006 when one of them is empty. Each passage command
// answers 1008 for a controller outside the caller's list.
void confirm(WsRequest& request, PassageConfirmations& passages);
// "usekeybyid": param1 device id, param2 direction 1 or 2, param3 key
// number; presents the key at the controller and answers its verdict: "ok",
// 1018 refused, 1016 no verdict in time, 1014 another use pending there.
void usekeybyid(WsRequest& request, PassageConfirmations& passages, const DeviceCache& cache);
// "setdevicemode": param1 device id, param2 mode 0, 1 or 2; sends the mode
// and answers the controller's cached status (before the change) as a number.
void setdevicemode(WsRequest& request, PassageConfirmations& passages, const DeviceCache& cache);
// Where a virtual pass goes: the events queue and the dispatcher's packet
// list, stamped by the local clock.
struct VirtualPassQueues {
  StringList& EventQueue;
  StringList& DvsPacketList;
  LocalClock clock = {};
};
// "setvirtualpass": param1 device id (12 characters), param2 direction 1 or
// 2, param3 key number, param4 optional mode word; queues the event of a
// pass at that controller as if the controller had sent it.
void setvirtualpass(WsRequest& request, const DeviceCache& cache, const VirtualPassQueues& queues);
// The event frame of a virtual pass: 64 upper-case hex characters.
std::string virtual_pass_event(std::string_view device_id, const LocalClock& clock, uint64_t key,
                               uint8_t direction, int64_t last_event_index);
// Without `cache` only "confirm"; without `queues` no "setvirtualpass".
void add_passage_commands(WsCommandApi& api, PassageConfirmations& passages, const DeviceCache* cache,
                          const VirtualPassQueues* queues = nullptr);

// The directory commands (ws_directory_commands.cpp): read-only queries of
// the controllers, users, keys, access schemes, photos and the database's
// connection data.
struct DirectorySources {
  const DeviceCache& cache;
  // Connections to the second database (GBASE), where the photos are.
  MainDb second_db{};
  std::function<std::string()> FirebirdVersion{};
  std::string DBPath{};
  uint16_t DBPort = 0;
  std::function<std::string()> DBPassword{};
  LocalClock clock = {};
};
// Each answers 1008 for a controller outside the caller's list, as for one
// that is not cached.
void add_directory_commands(WsCommandApi& api, const DirectorySources& sources);
}  // namespace ws_commands

}  // namespace orvalis
