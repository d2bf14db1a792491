#include "controllers/gprs_server.h"

#include <vector>

#include "controllers/intake.h"
#include "controllers/protocol/packet.h"
#include "controllers/protocol/stream.h"

namespace orvalis {

class GprsServer::Session final : public TcpSession {
 public:
  Session(const GprsServerContext& ctx, std::shared_ptr<TcpPeer> peer)
      : ctx_(ctx), peer_(std::move(peer)), stream_(ctx.cipher.machinekey) {}

  bool on_bytes(std::span<const uint8_t> bytes) override {
    packets_.clear();
    stream_.feed(bytes, packets_);
    for (std::string& packet : packets_) handle(std::move(packet));
    return true;
  }

  void on_close() override { ctx_.gsm_clients.disconnect(peer_->tag()); }

 private:
  void handle(std::string hex) {
    Handshake h = cipher_handshake(PacketReceiver::Gprs, std::move(hex), ctx_.cipher, ctx_.cache);
    switch (h.verdict) {
      case Handshake::Verdict::Drop: return;
      case Handshake::Verdict::AnswerOn:
      case Handshake::Verdict::AnswerOff: return answer(h);
      case Handshake::Verdict::Accept: break;
    }
    queue_if_event(ctx_.EventQueue, h.packet);
    if (auto id = PacketView(h.packet).chars(11, 12)) ctx_.gsm_clients.identify(*id, peer_, ctx_.steady());
    ctx_.DvsPacketList.push_back(h.packet + "|" + peer_->address());
  }

  // Written into this connection, whatever the registry holds: the key goes
  // plain, the switch-off enciphered. A failed write is let be; the read
  // notices a dead connection.
  void answer(const Handshake& h) {
    const bool encipher = h.verdict == Handshake::Verdict::AnswerOff;
    const std::string payload = handshake_answer_payload(h.verdict, ctx_.cipher.machinekey, ctx_.builtin_key_a);
    const auto bytes = hex_to_bytes(packet_text(payload, encipher, ctx_.cipher.machinekey));
    (void)peer_->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                       ctx_.write_limit);
    if (h.verdict == Handshake::Verdict::AnswerOn && h.id) {
      note_handshake_answer(ctx_.cache, *h.id, h.verdict, ctx_.now());
    }
  }

  const GprsServerContext& ctx_;
  const std::shared_ptr<TcpPeer> peer_;
  PacketStream stream_;
  std::vector<std::string> packets_;
};

GprsServer::GprsServer(GprsServerContext ctx, TcpServerOptions options)
    : TcpServiceServer(std::move(options), [this](const auto& peer) { return make_session(peer); }),
      ctx_(std::move(ctx)) {}

std::unique_ptr<TcpSession> GprsServer::make_session(const std::shared_ptr<TcpPeer>& peer) {
  // One connection at a time may wait to be identified; others are refused
  // until it is (or until its entry is dropped).
  if (!ctx_.ready() || !ctx_.gsm_clients.register_new(peer, ctx_.steady())) return nullptr;
  return std::make_unique<Session>(ctx_, peer);
}

GprsServer::~GprsServer() { server_.stop(); }

}  // namespace orvalis
