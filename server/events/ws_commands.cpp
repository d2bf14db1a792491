/*
 * Runs JSON requests from event clients on a pool of workers and sends each reply back through
 * WsClients. Data passes from handle, which queues the text per connection, to work, which takes
 * requests in turn, and on to run, which parses the text and copies the caller's record into a
 * WsRequest before run_command calls the handler. The queues, the turn order and the counters
 * change together under mutex_, while parsing and handlers run outside it. The command table is
 * read without a lock, so it must be complete before requests arrive.
 */
#include "events/ws_commands.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "api/commands.h"
#include "core/helpers.h"
#include "core/service_thread.h"

namespace orvalis {

WsRequest::WsRequest(WsClients& clients, const MainDb& db, int32_t index, std::string text, nlohmann::json body)
    : clients_(clients), db_(db), index_(index), text_(std::move(text)), body_(std::move(body)) {}

WsRequest::~WsRequest() {
  if (main_db_ && db_.release) {
    // A destructor is noexcept by default, so an exception leaving release would end the process.
    try {
      db_.release(std::move(main_db_));
    } catch (...) {
      // Letting a connection go reports nothing to a request that is over.
    }
  }
}

bool WsRequest::mentions(std::string_view name, bool quoted) const {
  if (!quoted) return text_.find(name) != std::string::npos;
  return text_.find("\"" + std::string(name) + "\"") != std::string::npos;
}

std::string WsRequest::text(std::string_view member) const {
  const auto it = body_.find(member);
  if (it == body_.end()) return {};
  if (!it->is_string()) throw std::runtime_error("\"" + std::string(member) + "\" is not a string");
  return it->get<std::string>();
}

std::string WsRequest::escape(std::string_view text) const { return json_escape(text, unicodeescape_); }

Attachment* WsRequest::main_db() {
  if (!db_tried_) {
    // Marked before opening, so an attempt that fails or throws is not repeated within this
    // request.
    db_tried_ = true;
    if (db_.open) main_db_ = db_.open();
  }
  return main_db_.get();
}

WsRequest::ListRead WsRequest::device_list(std::string& dlist) {
  dlist.clear();
  if (!limited_access(accesstype_)) return ListRead::ok;
  // An unset dlist_ means not read yet; an empty string is a list already read, so a login without
  // a row is not queried again.
  if (!dlist_) {
    Attachment* db = main_db();
    if (db == nullptr) return ListRead::no_database;
    try {
      Transaction tr(*db);
      Statement q(tr, "SELECT u_dlist FROM fb_uzp WHERE UPPER(u_login)=UPPER(:login)");
      q.set("login", login_);
      q.execute();
      dlist_ = q.fetch() ? q.get_text(0) : std::string();
      tr.commit();
    } catch (const DbError&) {
      return ListRead::failed;
    }
    // The record is matched against login_ again, because it may have changed since this request
    // copied it; one login's list must not land in another's session.
    clients_.with_client(index_, [&](wsclient& c) {
      if (c.login == login_) c.dlist = dlist_;
    });
  }
  dlist = *dlist_;
  return ListRead::ok;
}

bool WsRequest::may_use_device(std::string_view id) {
  std::string dlist;
  return device_list(dlist) == ListRead::ok && dlist_allows(dlist, id);
}

std::string WsRequest::prefix() const {
  std::string out = "{";
  if (started_) {
    // The cast drops fractions: 3.7 ms since started_ is sent as 3.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clients_.clock().steady() - *started_);
    out += "\"leadtime\":" + std::to_string(spent.count()) + ",";
  }
  if (!reflect_.empty()) out += "\"reflect\":\"" + escape(reflect_) + "\",";
  out += "\"type\":\"answer\",";
  return out;
}

// `value` goes in unescaped, so the handler must escape any text inside it with escape().
void WsRequest::answer(int atype, std::string_view value) {
  answered_ = true;
  std::string text = prefix();
  text += "\"success\":1,\"atype\":" + std::to_string(atype) + ",\"answer\":";
  text += value;
  text += "}";
  clients_.wssendtext(index_, std::move(text));
}

// Needs error_ to be set; run_command checks that before calling.
void WsRequest::send_failure() {
  answered_ = true;
  clients_.wssendtext(index_, prefix() + "\"success\":0,\"error\":" + std::to_string(*error_) + "}");
}

WsCommandApi::WsCommandApi(WsClients& clients, MainDb db, WsCommandLogs logs, WsRequestLimits limits)
    : clients_(clients), db_(std::move(db)), logs_(std::move(logs)), limits_(limits) {
  ws_commands::add_session_commands(*this);
  // Threads start after the session commands are in the table. A limit of 0 still gives one
  // worker, as queued requests would otherwise never run.
  for (size_t n = 0; n < std::max<size_t>(limits_.workers, 1); ++n) workers_.emplace_back([this] { work(); });
}

WsCommandApi::~WsCommandApi() { stop(); }

void WsCommandApi::add_command(std::string name, Command command) {
  commands_[commands::ascii_lower(name)] = std::move(command);
}

void WsCommandApi::handle(int32_t index, std::string text) {
  bool logged_in = false;
  // The login state is fixed at queueing: a request sent while a login is still running counts as
  // before login even if it runs later.
  clients_.with_client(index, [&](const wsclient& c) { logged_in = !c.login.empty(); });
  std::optional<int32_t> refused;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    const auto mine = waiting_.find(index);
    const size_t queued = mine == waiting_.end() ? 0 : mine->second.size();
    if (queued >= limits_.per_connection) {
      refused = index;
    } else if (waiting_count_ >= limits_.total) {
      // Full: the heaviest sender gives way, unless that is the newcomer.
      const auto heaviest = std::max_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
        return a.second.size() < b.second.size();
      });
      // With 256 waiting in all, a newcomer with 3 queued displaces a connection with 20, leaving
      // 236 before its own is added. On a tie the newcomer is refused.
      refused = heaviest->second.size() > queued ? heaviest->first : index;
    }
    if (refused) forget_locked(*refused);
    // An empty optional differs from every index, so this branch also covers the case where nobody
    // was refused.
    if (refused != index) {
      std::deque<Waiting>& queue = waiting_[index];
      // A connection stands in turns_ exactly once while it has requests waiting, so it is added
      // only when its queue was empty.
      if (queue.empty()) turns_.push_back(index);
      queue.push_back({std::move(text), !logged_in});
      ++waiting_count_;
    }
  }
  if (refused) clients_.close_client(*refused);
  if (refused != index) work_.notify_one();
}

void WsCommandApi::close_connection(int32_t index) {
  {
    std::lock_guard lock(mutex_);
    forget_locked(index);
  }
  clients_.close_client(index);
}

void WsCommandApi::forget_locked(int32_t index) {
  const auto it = waiting_.find(index);
  if (it == waiting_.end()) return;
  waiting_count_ -= it->second.size();
  waiting_.erase(it);
  // The search must succeed, since each key of waiting_ is also in turns_; erasing end() would be
  // undefined.
  turns_.erase(std::find(turns_.begin(), turns_.end(), index));
  // With no request running, no worker would wake drain() after this removal.
  if (waiting_count_ == 0 && running_ == 0) idle_.notify_all();
}

std::optional<WsCommandApi::Taken> WsCommandApi::take_locked() {
  for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
    const int32_t index = *turn;
    std::deque<Waiting>& queue = waiting_.at(index);
    // Only the front of a queue is looked at, so a held-back request also holds those behind it,
    // while other connections go ahead. From turns 5, 7, 9 with 5 held, 7 is taken, and the order
    // becomes 5, 9, 7 if 7 has more waiting.
    if (queue.front().before_login && running_before_login_ >= limits_.before_login) continue;
    Taken taken{index, std::move(queue.front())};
    queue.pop_front();
    --waiting_count_;
    turns_.erase(turn);
    if (queue.empty()) {
      waiting_.erase(index);
    } else {
      turns_.push_back(index);
    }
    return taken;
  }
  return std::nullopt;
}

void WsCommandApi::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<Taken> next = take_locked();
    if (!next) {
      if (stopped_ && waiting_count_ == 0) return;
      // The loop looks again after each wake-up, so spurious ones do no harm.
      work_.wait(lock);
      continue;
    }
    const bool before_login = next->request.before_login;
    // Counted before the lock is released; otherwise drain() could see nothing waiting or running
    // while this request is in hand.
    ++running_;
    if (before_login) ++running_before_login_;
    lock.unlock();
    run(next->index, next->request.text);
    next.reset();
    lock.lock();
    --running_;
    if (before_login) {
      --running_before_login_;
      // A request held back for want of a place may go now.
      work_.notify_all();
    }
    if (waiting_count_ == 0 && running_ == 0) idle_.notify_all();
  }
}

bool WsCommandApi::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return waiting_count_ == 0 && running_ == 0; });
}

void WsCommandApi::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker cannot miss the notification between its check and its
    // wait. The joins happen without the lock, which workers need to finish.
    stopped_ = true;
  }
  work_.notify_all();
  for (std::jthread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void WsCommandApi::run(int32_t index, const std::string& text) {
  const pid_t tid = ::gettid();
  try {
    if (logs_.ThreadLog) logs_.ThreadLog("[TWebSocketThread][" + std::to_string(tid) + "]");
    nlohmann::json body;
    try {
      body = parse_json_request(text);
    } catch (const std::length_error&) {
      // Nested deeper than any request: no client of ours sends that.
      close_connection(index);
      return;
    }
    if (body.is_discarded() || !body.is_object()) return;
    WsRequest request(clients_, db_, index, text, std::move(body));
    const std::string command = commands::ascii_lower(request.text("command"));
    // Timing starts here, so neither the wait in the queue nor the parsing counts towards
    // "leadtime".
    if (request.mentions("leadtime")) request.started_ = clients_.clock().steady();
    if (request.mentions("reflect")) {
      const auto it = request.body().find("reflect");
      // Unlike text(), this ignores a value that is not a string instead of failing the request.
      if (it != request.body().end() && it->is_string()) request.reflect_ = it->get<std::string>();
    }
    bool open = false;
    clients_.with_client(index, [&](const wsclient& c) {
      open = c.Data && c.Data->open();
      request.logged_in_ = !c.login.empty();
      request.unicodeescape_ = c.unicodeescape;
      request.accesstype_ = c.accesstype;
      request.login_ = c.login;
      request.dlist_ = c.dlist;
    });
    // A connection that closes or has gone can be neither answered nor
    // logged in.
    if (!open) return;
    // Uses the login state just copied, not the one from queueing, so a login finished meanwhile
    // counts.
    if (command != "login" && !request.logged_in_) return;
    run_command(request, command);
  } catch (...) {
    if (logs_.MainLog) {
      try {
        logs_.MainLog("TRM ERROR: [TWebSocketThread][" + std::to_string(tid) + "] " +
                      failure_message(std::current_exception()));
      } catch (...) {
        // Nothing may escape a worker.
      }
    }
  }
}

void WsCommandApi::run_command(WsRequest& request, std::string_view command) {
  const auto it = commands_.find(std::string(command));
  if (it == commands_.end()) return;
  std::exception_ptr failure;
  try {
    it->second(request);
  } catch (...) {
    // Kept until the end so that a handler that asks for closing and then throws still gets its
    // connection closed; run then logs the failure.
    failure = std::current_exception();
  }
  if (request.closing()) {
    close_connection(request.index());
  } else if (!failure && request.error() && !request.answered()) {
    request.send_failure();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvalis
