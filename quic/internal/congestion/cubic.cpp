#include "quic/internal/congestion/cubic.h"

#include <algorithm>
#include <cmath>

namespace quic::congestion {

void Cubic::Reset() {
  epoch = Time();
  lastMaxCongestionWindow = 0;
  ackedBytesCount = 0;
  estimatedTCPcongestionWindow = 0;
  originPointCongestionWindow = 0;
  timeToOriginPoint = 0;
  lastTargetCongestionWindow = 0;
}

float Cubic::beta() const {
  // The multiplicative decrease of n emulated connections.
  const float n = static_cast<float>(numConnections);
  return (n - 1 + cubicBeta) / n;
}

float Cubic::betaLastMax() const {
  const float n = static_cast<float>(numConnections);
  return (n - 1 + cubicBetaLastMax) / n;
}

float Cubic::alpha() const {
  // The additive increase that makes the TCP-friendly window grow like Reno
  // with the same decrease (RFC 8312, section 4.2).
  const float b = beta();
  const float n = static_cast<float>(numConnections);
  return 3 * n * n * (1 - b) / (1 + b);
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount currentCongestionWindow) {
  // Fast convergence (RFC 8312, section 4.6): a loss below the last maximum
  // releases bandwidth to newer flows.
  if (currentCongestionWindow + cubicMaxDatagramSize < lastMaxCongestionWindow) {
    lastMaxCongestionWindow = static_cast<ByteCount>(betaLastMax() * static_cast<float>(currentCongestionWindow));
  } else {
    lastMaxCongestionWindow = currentCongestionWindow;
  }
  epoch = Time();
  return static_cast<ByteCount>(static_cast<float>(currentCongestionWindow) * beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount currentCongestionWindow, Duration delayMin,
                                          Time eventTime) {
  ackedBytesCount += ackedBytes;
  if (epoch.IsZero()) {
    epoch = eventTime;
    ackedBytesCount = ackedBytes;
    estimatedTCPcongestionWindow = currentCongestionWindow;
    if (lastMaxCongestionWindow <= currentCongestionWindow) {
      timeToOriginPoint = 0;
      originPointCongestionWindow = currentCongestionWindow;
    } else {
      timeToOriginPoint = static_cast<uint32_t>(
          std::cbrt(static_cast<double>(cubeFactor) * static_cast<double>(lastMaxCongestionWindow - currentCongestionWindow)));
      originPointCongestionWindow = lastMaxCongestionWindow;
    }
  }

  // Elapsed time in 1/1024 s; delayMin puts the target one RTT ahead.
  const int64_t elapsedUs = (eventTime + delayMin - epoch).count() / 1000;
  const int64_t elapsedTime = elapsedUs * 1024 / 1000000;
  int64_t offset = static_cast<int64_t>(timeToOriginPoint) - elapsedTime;
  if (offset < 0) offset = -offset;
  // Far from the origin the cube leaves 64 bits; the window is bounded by
  // the acknowledged bytes below anyway, so saturate.
  const __int128 delta128 = (static_cast<__int128>(cubeCongestionWindowScale) * offset * offset * offset *
                             cubicMaxDatagramSize) >> cubeScale;
  const ByteCount delta = delta128 > protocol::MaxByteCount ? protocol::MaxByteCount : static_cast<ByteCount>(delta128);
  ByteCount target = elapsedTime > static_cast<int64_t>(timeToOriginPoint)
                         ? std::min(originPointCongestionWindow + delta, protocol::MaxByteCount)
                         : originPointCongestionWindow - delta;
  // At most half the acknowledged bytes per acknowledgement.
  target = std::min(target, currentCongestionWindow + ackedBytesCount / 2);

  // The TCP-friendly estimate grows by alpha datagrams per window acknowledged.
  estimatedTCPcongestionWindow += static_cast<ByteCount>(static_cast<float>(ackedBytesCount) * alpha() *
                                                         static_cast<float>(cubicMaxDatagramSize) /
                                                         static_cast<float>(estimatedTCPcongestionWindow));
  ackedBytesCount = 0;
  lastTargetCongestionWindow = target;
  return std::max(target, estimatedTCPcongestionWindow);
}

}  // namespace quic::congestion
