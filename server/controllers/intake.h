#pragma once
// What the link's packet receivers (the UDP reader and the GPRS server) share:
// the cipher handshake that keeps each controller's cipher in line with the
// service's setting, and the hand-over of accepted packets. Each receiver
// sends the handshake's answers its own way: the UDP reader through the
// sender, the GPRS server straight into the modem's connection.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/device_cache.h"
#include "controllers/sender.h"
#include "core/string_list.h"

namespace orvalis {

enum class PacketReceiver { Udp, Gprs };

struct Handshake {
  enum class Verdict {
    Accept,     // hand the packet on
    Drop,       // drop it silently
    AnswerOn,   // answer with the cipher key (CMD_CIPHER_KEY on), drop it
    AnswerOff,  // answer with the cipher switch-off, drop it
  };
  Verdict verdict = Verdict::Drop;
  // Accept: the packet's hex text, deciphered when it came enciphered.
  std::string packet;
  // The answers: the device id the packet names, when it is long enough to
  // name one (an enciphered packet answered unread names none).
  std::optional<std::string> id;
};

// The handshake for one received packet (hex text of its bytes, a marker
// first). The two receivers differ: with encryption on, the UDP reader takes
// plain packets of the older family as they are and answers no plain 9B nor
// a packet too short to name its sender, where the GPRS server answers every
// plain packet on its connection; with encryption off, the UDP reader reads
// an enciphered packet and takes it from a controller it does not know (or
// its own 9B), where the GPRS server answers every enciphered one unread.
Handshake cipher_handshake(PacketReceiver receiver, std::string hex, const CipherSetting& cipher,
                           const DeviceCache& cache);

// The payload of the answer a verdict asks for.
std::string handshake_answer_payload(Handshake::Verdict verdict, const PacketKey& machinekey,
                                     std::string_view builtin_key_a);

// Notes on a cached controller that it was answered: its last packet time,
// and "[CRP][ON]" or "[CRP][OFF]" as its last error. Nothing for an id not
// cached.
void note_handshake_answer(DeviceCache& cache, std::string_view id, Handshake::Verdict verdict,
                           std::chrono::system_clock::time_point now);

// An accepted new-event packet (command 00) also goes to the events queue,
// as it is.
void queue_if_event(StringList& EventQueue, const std::string& packet);

}  // namespace orvalis
