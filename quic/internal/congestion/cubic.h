// The CUBIC window function (RFC 8312 / RFC 9438) in fixed-point time units
// of 1/1024 s, with a TCP-friendly (Reno-equivalent) lower bound.
//
// The sender selects Reno everywhere in this system; CUBIC stays available
// behind the sender's flag.
#pragma once

#include <cstdint>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

using monotime::Duration;
using monotime::Time;
using protocol::ByteCount;

inline constexpr int cubeScale = 40;
inline constexpr int64_t cubeCongestionWindowScale = 410;
inline constexpr ByteCount cubicMaxDatagramSize = 1280;
// 2^40 / 410 / 1280: turns a window distance in bytes into the cube of a
// time in 1/1024 s.
inline constexpr int64_t cubeFactor = (int64_t{1} << cubeScale) / cubeCongestionWindowScale / cubicMaxDatagramSize;
inline constexpr float cubicBeta = 0.7f;
inline constexpr float cubicBetaLastMax = 0.85f;
inline constexpr int defaultNumConnections = 1;

class Cubic {
 public:
  Cubic() { Reset(); }

  // Everything back to zero, except the number of emulated connections.
  void Reset();
  // The application did not fill the window: start a new epoch at the next
  // acknowledgement rather than jumping ahead on the curve.
  void OnApplicationLimited() { epoch = Time(); }
  ByteCount CongestionWindowAfterPacketLoss(ByteCount currentCongestionWindow);
  ByteCount CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount currentCongestionWindow, Duration delayMin,
                                     Time eventTime);

  float alpha() const;
  float beta() const;
  float betaLastMax() const;

  int numConnections = defaultNumConnections;
  Time epoch;
  ByteCount lastMaxCongestionWindow = 0;
  ByteCount ackedBytesCount = 0;
  ByteCount estimatedTCPcongestionWindow = 0;
  ByteCount originPointCongestionWindow = 0;
  uint32_t timeToOriginPoint = 0;  // 1/1024 s
  ByteCount lastTargetCongestionWindow = 0;
};

}  // namespace quic::congestion
