/*
 * Decides what becomes of a received packet and provides the follow-up steps. cipher_handshake
 * turns the packet and the cipher setting into a verdict. For an answer, handshake_answer_payload
 * gives the text and note_handshake_answer records it; an accepted packet goes through
 * queue_if_event. No state is kept here between calls.
 */
#include "controllers/intake.h"

#include "controllers/protocol/commands.h"
#include "controllers/protocol/packet.h"

namespace orvalis {

Handshake cipher_handshake(PacketReceiver receiver, std::string hex, const CipherSetting& cipher,
                           const DeviceCache& cache) {
  using V = Handshake::Verdict;
  const bool plain = hex.starts_with("23");
  const bool udp = receiver == PacketReceiver::Udp;
  auto id_of = [](std::string_view text) -> std::optional<std::string> {
    if (auto id = PacketView(text).chars(11, 12)) return std::string(*id);
    return std::nullopt;
  };
  auto decipher_into = [&](Handshake& h) {
    auto deciphered = decipher_packet(hex, cipher.machinekey);
    if (!deciphered) return false;
    h.packet = std::move(*deciphered);
    return true;
  };

  // The verdict starts as Drop, so a return that sets none drops the packet, as when deciphering
  // fails.
  Handshake h;
  if (cipher.EncryptionOn) {
    if (plain) {
      h.id = id_of(hex);
      if (udp) {
        if (h.id && is_dvs_3c(*h.id)) {
          h.verdict = V::Accept;
          h.packet = std::move(hex);
          return h;
        }
        // Too short to name a controller: there is nobody to answer, and a
        // line per such datagram would let anyone fill the log.
        if (PacketView(hex).chars(7, 2) == "9B" || !h.id) return h;
      }
      h.verdict = V::AnswerOn;
      return h;
    }
    if (decipher_into(h)) h.verdict = V::Accept;
    return h;
  }
  if (plain) {
    h.verdict = V::Accept;
    h.packet = std::move(hex);
    return h;
  }
  if (!udp) {
    h.verdict = V::AnswerOff;
    // No id is set, since the text is still enciphered; the GPRS server then skips
    // note_handshake_answer.
    return h;
  }
  if (!decipher_into(h)) return h;
  const PacketView view(h.packet);
  h.id = id_of(h.packet);
  // The id can be read only from the deciphered text, so this check has to follow decipher_into.
  // An answered packet is not handed on, hence the cleared text.
  if (h.id && view.chars(7, 2) != "9B" && cache.contains(*h.id)) {
    h.verdict = V::AnswerOff;
    h.packet.clear();
    return h;
  }
  h.verdict = V::Accept;
  h.id.reset();
  return h;
}

std::string handshake_answer_payload(Handshake::Verdict verdict, const PacketKey& machinekey,
                                     std::string_view builtin_key_a) {
  // Any verdict but AnswerOn yields the switch-off, so callers pass only the two answer verdicts.
  return verdict == Handshake::Verdict::AnswerOn ? cipher_key_on_payload(machinekey, builtin_key_a)
                                                 : cipher_key_off_payload();
}

void note_handshake_answer(DeviceCache& cache, std::string_view id, Handshake::Verdict verdict,
                           std::chrono::system_clock::time_point now) {
  const char* error = verdict == Handshake::Verdict::AnswerOn ? "[CRP][ON]" : "[CRP][OFF]";
  cache.update(id, [&](TDvs& dvs) {
    dvs.lpack_lb3 = now;
    dvs.lasterror = error;
    dvs.lasterrortime = now;
  });
}

void queue_if_event(StringList& EventQueue, const std::string& packet) {
  if (PacketView(packet).chars(7, 2) == "00") EventQueue.push_back(packet);
}

}  // namespace orvalis
