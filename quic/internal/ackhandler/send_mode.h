// What kind of packet the connection may send next.
#pragma once

#include <cstdint>
#include <string>

namespace quic::ackhandler {

enum class SendMode : uint8_t {
  None = 0,           // nothing: amplification limit or too many tracked packets
  Ack = 1,            // only packets carrying an ACK: congestion limited
  PTOInitial = 2,     // a probe packet at the Initial level
  PTOHandshake = 3,   // a probe packet at the Handshake level
  PTOAppData = 4,     // a 1-RTT probe packet
  PacingLimited = 5,  // the window allows sending, the pacer not yet
  Any = 6,
};
inline constexpr SendMode SendNone = SendMode::None;
inline constexpr SendMode SendAck = SendMode::Ack;
inline constexpr SendMode SendPTOInitial = SendMode::PTOInitial;
inline constexpr SendMode SendPTOHandshake = SendMode::PTOHandshake;
inline constexpr SendMode SendPTOAppData = SendMode::PTOAppData;
inline constexpr SendMode SendPacingLimited = SendMode::PacingLimited;
inline constexpr SendMode SendAny = SendMode::Any;

std::string ToString(SendMode m);

}  // namespace quic::ackhandler
