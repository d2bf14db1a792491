#pragma once
// One asynchronous step of a blocking client on its own io_context, run to
// its end or to a time limit, for the clients that talk to outside servers
// one request at a time (the broker's STOMP connection, the SMPP centre).

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>

namespace orvalis {

// The caller restarts `io` first and then looks at its own stop flag, so
// that an io.stop() from another thread is never lost to the restart.
// `start` begins the step with a completion handler taking an error_code
// (and whatever else the operation passes). Nothing when the time ran out
// or io.stop() was called meanwhile: `cancel` has then cancelled what was
// pending and the cancelled handler has run, so nothing still refers to the
// caller's frame. Otherwise the step's own result.
template <typename Start, typename Cancel>
std::optional<boost::system::error_code> run_deadline_step(boost::asio::io_context& io, Start&& start,
                                                           std::chrono::milliseconds timeout, Cancel&& cancel) {
  bool done = false;
  boost::system::error_code ec;
  start([&done, &ec](boost::system::error_code e, auto&&...) {
    done = true;
    ec = e;
  });
  io.run_for(timeout);
  if (done) return ec;
  cancel();
  io.restart();
  io.run();
  return std::nullopt;
}

}  // namespace orvalis
