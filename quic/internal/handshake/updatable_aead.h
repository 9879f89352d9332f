// 1-RTT packet protection with key updates (RFC 9001 section 6).
//
// One per connection, used only on the connection's loop thread. It starts
// key updates itself once the handshake is confirmed, follows updates that
// the peer starts (seen in the key-phase bit), keeps the previous receive key
// for 3 PTO for reordered packets, refuses an update that follows the
// previous one too soon, and counts packets that fail authentication against
// the suite's integrity limit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/interface.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/qlog/event.h"
#include "quic/qlogwriter/qlogwriter.h"

namespace quic::handshake {

// Packets of key phase 0 after which the first update starts.
inline constexpr uint64_t FirstKeyUpdateInterval = 100;

// The working interval after which later updates start (KeyUpdateInterval
// unless a test changed it); read atomically at each decision.
uint64_t keyUpdateInterval();
// Sets the working interval and returns the previous one (for tests).
uint64_t SetKeyUpdateInterval(uint64_t v);

class updatableAEAD final : public ShortHeaderSealer, public ShortHeaderOpener {
 public:
  // rttStats and qlogger (optional) must outlive this object.
  updatableAEAD(const utils::RTTStats& rttStats, qlogwriter::Recorder* qlogger, std::shared_ptr<utils::Logger> logger,
                protocol::Version v);
  // Without tracing.
  updatableAEAD(const utils::RTTStats& rttStats, std::shared_ptr<utils::Logger> logger, protocol::Version v)
      : updatableAEAD(rttStats, nullptr, std::move(logger), v) {}

  // The first 1-RTT receive and send secrets (each installed once).
  void SetReadKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret);
  void SetWriteKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret);

  // ShortHeaderSealer. Seal stops the process when pn is not above the last
  // packet number sealed under the current send key: two packets under one
  // key and nonce would break the AEAD.
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override;
  protocol::KeyPhaseBit KeyPhase() override;
  int Overhead() const override { return static_cast<int>(aeadOverhead); }
  std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override;

  // ShortHeaderOpener.
  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen wirePNLen) const override;
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override;
  utils::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, monotime::Time rcvTime,
                                         protocol::PacketNumber pn, protocol::KeyPhaseBit kp,
                                         std::span<const uint8_t> ad) override;

  // The largest 1-RTT packet number the peer acknowledged. Fails with
  // KEY_UPDATE_ERROR when the peer acknowledges a packet of the current
  // phase without having sent in it.
  [[nodiscard]] utils::Error SetLargestAcked(protocol::PacketNumber pn);
  // Allows key updates.
  void SetHandshakeConfirmed() { handshakeConfirmed = true; }

  // For tests: how many packets failed authentication so far.
  void setInvalidPacketCountForTesting(uint64_t n) { invalidPacketCount = n; }

 private:
  void setAEADParameters(const cipherSuite& suite);
  std::vector<uint8_t> getNextTrafficSecret(std::span<const uint8_t> secret) const;
  bool shouldInitiateKeyUpdate() const;
  void rollKeys();
  void startKeyDropTimer(monotime::Time now);
  void dropPreviousKey();
  void traceKeyUpdated(qlog::KeyUpdateTrigger trigger) const;
  void traceKeysDiscarded(protocol::KeyPhase phase) const;
  utils::Result<std::span<uint8_t>> openInternal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                 monotime::Time rcvTime, protocol::PacketNumber pn,
                                                 protocol::KeyPhaseBit kp, std::span<const uint8_t> ad);

  const cipherSuite* suite = nullptr;

  protocol::KeyPhase keyPhase = 0;
  protocol::PacketNumber largestAcked = protocol::InvalidPacketNumber;
  bool handshakeConfirmed = false;

  uint64_t invalidPacketLimit = 0;
  uint64_t invalidPacketCount = 0;

  // When the previous receive key is dropped; unset when none is scheduled.
  monotime::Time prevRcvAEADExpiry;
  std::optional<xorNonceAEAD> prevRcvAEAD;

  protocol::PacketNumber firstRcvdWithCurrentKey = protocol::InvalidPacketNumber;
  protocol::PacketNumber firstSentWithCurrentKey = protocol::InvalidPacketNumber;
  // Last packet number sealed under the current send key.
  protocol::PacketNumber lastSentWithCurrentKey = protocol::InvalidPacketNumber;
  protocol::PacketNumber highestRcvdPN = 0;
  uint64_t numRcvdWithCurrentKey = 0;
  uint64_t numSentWithCurrentKey = 0;

  std::optional<xorNonceAEAD> rcvAEAD;
  std::optional<xorNonceAEAD> sendAEAD;
  size_t aeadOverhead = xorNonceAEAD::Overhead();

  std::optional<xorNonceAEAD> nextRcvAEAD;
  std::optional<xorNonceAEAD> nextSendAEAD;
  std::vector<uint8_t> nextRcvTrafficSecret;
  std::vector<uint8_t> nextSendTrafficSecret;

  std::unique_ptr<headerProtector> headerDecrypter;
  std::unique_ptr<headerProtector> headerEncrypter;

  const utils::RTTStats* rttStats;
  qlogwriter::Recorder* qlogger;
  std::shared_ptr<utils::Logger> logger;
  protocol::Version version;

  std::array<uint8_t, 8> nonceBuf{};
};

}  // namespace quic::handshake
