/*
 * Keeps the modems' connections by key and writes commands into them. A connection enters through
 * register_new, which gives it its tag, and identify then files it under its controller's id,
 * where write finds it. It leaves through disconnect, expire_silent, drop or a failed write. The
 * tag tells which connection an entry belongs to, so identify and disconnect do nothing for one
 * that register_new has not accepted. GsmClientsLock covers the map and the tag counter, while
 * each TcpPeer has its own lock for writing.
 */
#include "controllers/gsm_clients.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace orvalis {

TcpPeer::TcpPeer(int fd, std::string address, Time accepted_at)
    : fd_(fd), address_(std::move(address)), accepted_at_(accepted_at) {}

// One deadline covers all the waits for buffer space. False can come after part of the bytes have
// gone; GsmClients::write then closes the connection, so nothing more follows the cut-off piece.
bool TcpPeer::write(std::string_view bytes, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  std::lock_guard lock(write_lock_);
  const auto deadline = steady_clock::now() + limit;
  while (!bytes.empty()) {
    if (closed_) return false;
    // Non-blocking, so that the time limit holds however full the socket's
    // buffer is; MSG_NOSIGNAL keeps a peer that went away from raising SIGPIPE.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Rounded up because poll counts whole milliseconds: 0.4 ms left becomes 1, where rounding
    // down would give 0 and end the write early.
    const auto left = ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

// Takes no write lock, so it can cut short a write in progress. The flag is set before the
// shutdown, so a writer woken by it finds closed_ true.
void TcpPeer::close() noexcept {
  closed_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

uint32_t next_conn_tag(uint32_t& counter) {
  counter = counter >= 0x7FFFFFFE ? 1 : counter + 1;
  return counter;
}

bool GsmClients::register_new(const std::shared_ptr<TcpPeer>& con, SteadyTime now) {
  std::lock_guard lock(GsmClientsLock);
  if (clients_.contains(GSM_NEW_KEY)) return false;
  con->set_tag(next_conn_tag(ConnTagCounter));
  clients_.emplace(std::string(GSM_NEW_KEY), TGSMclient{con->address(), con, now, con->accepted_at()});
  return true;
}

void GsmClients::identify(std::string_view id, const std::shared_ptr<TcpPeer>& con, SteadyTime now) {
  const uint32_t tag = con->tag();
  if (tag == 0) return;
  std::lock_guard lock(GsmClientsLock);
  auto fresh = clients_.find(GSM_NEW_KEY);
  const bool fresh_is_con = fresh != clients_.end() && fresh->second.Con && fresh->second.Con->tag() == tag;
  if (auto it = clients_.find(id); it != clients_.end()) {
    if (!it->second.Con || it->second.Con->tag() != tag) it->second.Con = con;
    it->second.lasttime = now;
    // With the id equal to GSM_NEW_KEY both iterators name one entry, and the erase would lose
    // what was just renewed.
    if (fresh_is_con && id != GSM_NEW_KEY) clients_.erase(fresh);
    return;
  }
  if (fresh_is_con) {
    // Moved out before the erase destroys it; contime stays the time of the accept.
    TGSMclient entry = std::move(fresh->second);
    clients_.erase(fresh);
    entry.lasttime = now;
    clients_.emplace(std::string(id), std::move(entry));
    return;
  }
  // The connection was registered once (it has a tag) and is still open,
  // but its entry went: it is the controller's way in all the same.
  if (!con->connected()) return;
  clients_.emplace(std::string(id), TGSMclient{con->address(), con, now, con->accepted_at()});
}

size_t GsmClients::expire_silent(SteadyTime now, std::chrono::seconds limit) {
  std::vector<std::shared_ptr<TcpPeer>> silent;
  size_t dropped = 0;
  {
    std::lock_guard lock(GsmClientsLock);
    dropped = std::erase_if(clients_, [&](const auto& entry) {
      // With a limit of 60 s, 59 s of silence stays and exactly 60 s goes. A "NEW" entry expires
      // too, which frees the key for the next modem.
      if (now - entry.second.lasttime < limit) return false;
      if (entry.second.Con) silent.push_back(entry.second.Con);
      return true;
    });
  }
  // Closed outside the lock; a connection that two entries shared is closed
  // twice, which is harmless.
  for (const auto& con : silent) con->close();
  return dropped;
}

void GsmClients::disconnect(uint32_t tag) {
  if (tag == 0) return;
  std::lock_guard lock(GsmClientsLock);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->second.Con && it->second.Con->tag() == tag) {
      clients_.erase(it);
      return;
    }
  }
}

bool GsmClients::drop(std::string_view id) {
  std::lock_guard lock(GsmClientsLock);
  auto it = clients_.find(id);
  if (it == clients_.end()) return false;
  if (it->second.Con) it->second.Con->close();
  clients_.erase(it);
  return true;
}

GsmClients::WriteResult GsmClients::write(std::string_view id, std::string_view bytes,
                                          std::chrono::milliseconds limit) {
  std::shared_ptr<TcpPeer> con;
  {
    std::lock_guard lock(GsmClientsLock);
    auto it = clients_.find(id);
    if (it == clients_.end()) return WriteResult::NotRegistered;
    // The copied pointer keeps the connection alive once the lock is released, even if its entry
    // is erased meanwhile.
    con = it->second.Con;
  }
  if (con && con->write(bytes, limit)) return WriteResult::Written;
  if (con) con->close();
  std::lock_guard lock(GsmClientsLock);
  if (auto it = clients_.find(id); it != clients_.end() && it->second.Con == con) clients_.erase(it);
  return WriteResult::Failed;
}

bool GsmClients::contains(std::string_view key) const {
  std::lock_guard lock(GsmClientsLock);
  return clients_.find(key) != clients_.end();
}

std::vector<std::pair<std::string, TGSMclient>> GsmClients::snapshot() const {
  std::lock_guard lock(GsmClientsLock);
  return {clients_.begin(), clients_.end()};
}

}  // namespace orvalis
