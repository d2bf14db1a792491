#include "controllers/udp_reader.h"

#include <sys/socket.h>

#include <array>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "controllers/intake.h"
#include "controllers/protocol/packet.h"

namespace orvalis {
namespace {

namespace net = boost::asio;
using net::ip::udp;

// Room for the datagrams that arrive while the main loop is busy with a long
// timer tick. SO_RCVBUFFORCE passes the system's cap when the service may;
// otherwise the kernel grants what it allows.
constexpr int kReceiveBuffer = 4 << 20;

void raise_receive_buffer(udp::socket& socket) {
  const int size = kReceiveBuffer;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

}  // namespace

// The socket and the buffer live here, shared with the pending receive, so a
// receive that completes after the reader has gone finds them still there.
// Everything but the creation is touched on the main loop only.
struct UdpReader::State {
  explicit State(net::io_context& io) : socket(io) {}
  udp::socket socket;
  std::array<uint8_t, 65536> buffer{};
  udp::endpoint peer;
  // Bumped by every open and close: a completion of an older generation
  // belongs to a socket that is gone and must not reach the reader.
  uint64_t generation = 0;
  UdpReader* owner = nullptr;
};

UdpReader::UdpReader(UdpReaderContext ctx, uint16_t port, std::string bind_address)
    : ctx_(std::move(ctx)),
      port_(port),
      bind_address_(std::move(bind_address)),
      state_(std::make_shared<State>(ctx_.main_loop.context())) {}

UdpReader::~UdpReader() { deactivate(); }

void UdpReader::activate() {
  if (active_) return;
  const bool ran = ctx_.main_loop.run_and_wait([this] {
    udp::socket& socket = state_->socket;
    socket.open(udp::v4());
    try {
      raise_receive_buffer(socket);
      socket.bind(udp::endpoint(net::ip::make_address_v4(bind_address_), port_));
    } catch (...) {
      boost::system::error_code ignored;
      socket.close(ignored);
      throw;
    }
    local_port_ = socket.local_endpoint().port();
    state_->owner = this;
    receive(state_, ++state_->generation);
  });
  if (!ran) throw std::runtime_error("the main loop is not running");
  active_ = true;
}

void UdpReader::deactivate() noexcept {
  if (!active_.exchange(false)) return;
  // Closed on the loop, where the socket lives. A loop that no longer runs
  // cannot race with this thread, so then it is closed here, and the queued
  // call, should the loop run again, finds the work done.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto close = [state = state_, closed] {
    if (closed->exchange(true)) return;
    ++state->generation;
    boost::system::error_code ignored;
    state->socket.close(ignored);
  };
  try {
    if (!ctx_.main_loop.run_and_wait(close)) close();
  } catch (...) {
  }
}

void UdpReader::receive(const std::shared_ptr<State>& state, uint64_t generation) {
  state->socket.async_receive_from(
      net::buffer(state->buffer), state->peer,
      [state, generation](const boost::system::error_code& ec, size_t size) {
        if (generation != state->generation || ec == net::error::operation_aborted) return;
        if (!ec) {
          state->owner->on_datagram(std::span<const uint8_t>(state->buffer.data(), size),
                                    state->peer.address().to_string());
        }
        receive(state, generation);
      });
}

void UdpReader::on_datagram(std::span<const uint8_t> bytes, const std::string& peer) noexcept {
  try {
    handle(bytes, peer);
  } catch (const std::exception& e) {
    ctx_.logs.MainLog(std::string("UDPServer ERROR - ") + e.what());
  } catch (...) {
    ctx_.logs.MainLog("UDPServer ERROR - unknown failure");
  }
}

void UdpReader::handle(std::span<const uint8_t> bytes, const std::string& peer) {
  if (!received_packet_accepted(bytes)) return;
  std::string hex = bytes_to_hex(bytes);

  // A GPRS controller that talks UDP is no longer reached over TCP. In an
  // enciphered datagram these characters are cipher text and match nothing.
  if (auto id = PacketView(hex).chars(11, 12)) ctx_.gsm_clients.drop(*id);

  Handshake h = cipher_handshake(PacketReceiver::Udp, std::move(hex), ctx_.cipher, ctx_.cache);
  switch (h.verdict) {
    case Handshake::Verdict::Drop: return;
    case Handshake::Verdict::AnswerOn:
    case Handshake::Verdict::AnswerOff: answer_cipher_key(*h.id, h.verdict); return;
    case Handshake::Verdict::Accept: break;
  }
  queue_if_event(ctx_.EventQueue, h.packet);
  const std::string address = map_sender(ctx_.IpTable, peer);
  ctx_.UdpLastTime = ctx_.now();
  ctx_.DvsPacketList.push_back(h.packet + "|" + address);
}

void UdpReader::answer_cipher_key(std::string_view id, Handshake::Verdict verdict) {
  {
    std::lock_guard lock(ctx_.SendLock);
    // Flipped: the key goes out plain while encryption is on, the switch-off
    // enciphered while it is off, so the controller can read either.
    ctx_.sender.send_to_dvs(id, handshake_answer_payload(verdict, ctx_.cipher.machinekey, ctx_.builtin_key_a),
                            false, ctx_.controller_port, true, false);
  }
  note_handshake_answer(ctx_.cache, id, verdict, ctx_.now());
}

}  // namespace orvalis
