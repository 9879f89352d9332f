/*
 * Maps each send mode to a fixed text. The switch has no default, so a value outside the
 * enumeration, possible through a cast, reaches the last line and is printed as a number.
 */
#include "quic/internal/ackhandler/send_mode.h"

#include "quic/internal/utils/text.h"

namespace quic::ackhandler {

std::string ToString(SendMode m) {
  switch (m) {
    case SendNone:
      return "none";
    case SendAck:
      return "ack";
    case SendPTOInitial:
      return "pto (Initial)";
    case SendPTOHandshake:
      return "pto (Handshake)";
    case SendPTOAppData:
      return "pto (Application Data)";
    case SendPacingLimited:
      return "pacing limited";
    case SendAny:
      return "any";
  }
  return utils::Sprintf("invalid send mode: %d", static_cast<int>(m));
}

}  // namespace quic::ackhandler
