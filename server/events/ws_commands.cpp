#include "events/ws_commands.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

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
    db_tried_ = true;
    if (db_.open) main_db_ = db_.open();
  }
  return main_db_.get();
}

std::string WsRequest::prefix() const {
  std::string out = "{";
  if (started_) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clients_.clock().steady() - *started_);
    out += "\"leadtime\":" + std::to_string(spent.count()) + ",";
  }
  if (!reflect_.empty()) out += "\"reflect\":\"" + escape(reflect_) + "\",";
  out += "\"type\":\"answer\",";
  return out;
}

void WsRequest::answer(int atype, std::string_view value) {
  answered_ = true;
  std::string text = prefix();
  text += "\"success\":1,\"atype\":" + std::to_string(atype) + ",\"answer\":";
  text += value;
  text += "}";
  clients_.wssendtext(index_, std::move(text));
}

void WsRequest::send_failure() {
  answered_ = true;
  clients_.wssendtext(index_, prefix() + "\"success\":0,\"error\":" + std::to_string(*error_) + "}");
}

WsCommandApi::WsCommandApi(WsClients& clients, MainDb db, WsCommandLogs logs, size_t workers)
    : clients_(clients), db_(std::move(db)), logs_(std::move(logs)), pool_(workers) {
  ws_commands::add_session_commands(*this);
}

WsCommandApi::~WsCommandApi() { stop(); }

void WsCommandApi::add_command(std::string name, Command command) {
  commands_[commands::ascii_lower(name)] = std::move(command);
}

void WsCommandApi::handle(int32_t index, std::string text) {
  std::lock_guard lock(pending_mutex_);
  if (stopped_) return;
  ++pending_;
  boost::asio::post(pool_, [this, index, text = std::move(text)] {
    run(index, text);
    {
      std::lock_guard done(pending_mutex_);
      --pending_;
    }
    idle_.notify_all();
  });
}

bool WsCommandApi::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending_mutex_);
  return idle_.wait_for(lock, limit, [this] { return pending_ == 0; });
}

void WsCommandApi::stop() {
  {
    std::lock_guard lock(pending_mutex_);
    stopped_ = true;
  }
  pool_.join();
}

void WsCommandApi::run(int32_t index, const std::string& text) {
  const pid_t tid = ::gettid();
  try {
    if (logs_.ThreadLog) logs_.ThreadLog("[TWebSocketThread][" + std::to_string(tid) + "]");
    nlohmann::json body = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.is_object()) return;
    WsRequest request(clients_, db_, index, text, std::move(body));
    const std::string command = commands::ascii_lower(request.text("command"));
    if (request.mentions("leadtime")) request.started_ = clients_.clock().steady();
    if (request.mentions("reflect")) {
      const auto it = request.body().find("reflect");
      if (it != request.body().end() && it->is_string()) request.reflect_ = it->get<std::string>();
    }
    const bool present = clients_.with_client(index, [&](const wsclient& c) {
      request.logged_in_ = !c.login.empty();
      request.unicodeescape_ = c.unicodeescape;
    });
    // A connection that has gone can be neither answered nor logged in.
    if (!present) return;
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
    failure = std::current_exception();
  }
  if (request.closing()) {
    clients_.close_client(request.index());
  } else if (!failure && request.error() && !request.answered()) {
    request.send_failure();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvalis
