/*
 * Protects 1-RTT packets and moves both directions to new keys together. Beside the current keys
 * it holds the next pair, derived in advance, and for a while the previous receive key; rollKeys
 * shifts this row by one phase. Two paths lead there: KeyPhase, when shouldInitiateKeyUpdate
 * agrees, and openInternal, when a packet opens under the next key. A sender calls KeyPhase for
 * the header bit and then Seal, since KeyPhase may change the send key. Open must handle a packet
 * before its ACK goes to SetLargestAcked, which relies on the count of received packets.
 */
#include "quic/internal/handshake/updatable_aead.h"

#include <algorithm>
#include <ctime>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"

namespace quic::handshake {

namespace {

std::atomic<uint64_t>& workingKeyUpdateInterval() {
  static std::atomic<uint64_t> v{protocol::KeyUpdateInterval};
  return v;
}

// A monotonic instant as local wall-clock time, for log lines.
std::string formatInstant(monotime::Time t) {
  const auto wall = monotime::ToTime(t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count() % 1000000;
  return utils::Sprintf("%s.%06lld", buf, static_cast<long long>(micros));
}

}  // namespace

uint64_t keyUpdateInterval() { return workingKeyUpdateInterval().load(std::memory_order_relaxed); }
uint64_t SetKeyUpdateInterval(uint64_t v) { return workingKeyUpdateInterval().exchange(v); }

updatableAEAD::updatableAEAD(const utils::RTTStats& rtt, qlogwriter::Recorder* q, std::shared_ptr<utils::Logger> l,
                             protocol::Version v)
    : rttStats(&rtt), qlogger(q), logger(std::move(l)), version(v) {}

// Runs after rollKeys, so keyPhase is already the new phase. Both directions are reported because
// both changed.
void updatableAEAD::traceKeyUpdated(qlog::KeyUpdateTrigger trigger) const {
  for (qlog::KeyType t : {qlog::KeyTypeClient1RTT, qlog::KeyTypeServer1RTT}) {
    qlogwriter::Record(qlogger, [&] {
      qlog::KeyUpdated ev;
      ev.Trigger = trigger;
      ev.KeyType = t;
      ev.KeyPhase = keyPhase;
      return ev;
    });
  }
}

void updatableAEAD::traceKeysDiscarded(protocol::KeyPhase phase) const {
  for (qlog::KeyType t : {qlog::KeyTypeClient1RTT, qlog::KeyTypeServer1RTT}) {
    qlogwriter::Record(qlogger, [&] {
      qlog::KeyDiscarded ev;
      ev.KeyType = t;
      ev.KeyPhase = phase;
      return ev;
    });
  }
}

void updatableAEAD::setAEADParameters(const cipherSuite& s) {
  nonceBuf.fill(0);
  aeadOverhead = xorNonceAEAD::Overhead();
  // Only the address is kept, so the cipherSuite must outlive this object; getNextTrafficSecret
  // and rollKeys read it later.
  suite = &s;
  switch (s.ID) {
    case TLS_AES_128_GCM_SHA256:
    case TLS_AES_256_GCM_SHA384:
      invalidPacketLimit = protocol::InvalidPacketLimitAES;
      break;
    case TLS_CHACHA20_POLY1305_SHA256:
      invalidPacketLimit = protocol::InvalidPacketLimitChaCha;
      break;
    default:
      utils::Fatalf("unknown cipher suite %d", s.ID);
  }
}

std::vector<uint8_t> updatableAEAD::getNextTrafficSecret(std::span<const uint8_t> secret) const {
  return hkdfExpandLabel(suite->Hash, secret, {}, keyUpdateLabel(version), HashSize(suite->Hash));
}

// The header key comes from this first secret and stays through key updates, as rollKeys does not
// touch it. setAEADParameters has to run before getNextTrafficSecret, which needs suite.
void updatableAEAD::SetReadKey(const cipherSuite& s, std::span<const uint8_t> trafficSecret) {
  rcvAEAD.emplace(createAEAD(s, trafficSecret, version));
  headerDecrypter = newHeaderProtector(s, trafficSecret, false, version);
  if (suite == nullptr) setAEADParameters(s);
  nextRcvTrafficSecret = getNextTrafficSecret(trafficSecret);
  nextRcvAEAD.emplace(createAEAD(s, nextRcvTrafficSecret, version));
}

void updatableAEAD::SetWriteKey(const cipherSuite& s, std::span<const uint8_t> trafficSecret) {
  sendAEAD.emplace(createAEAD(s, trafficSecret, version));
  headerEncrypter = newHeaderProtector(s, trafficSecret, false, version);
  if (suite == nullptr) setAEADParameters(s);
  nextSendTrafficSecret = getNextTrafficSecret(trafficSecret);
  nextSendAEAD.emplace(createAEAD(s, nextSendTrafficSecret, version));
}

// Counters and packet number marks describe one phase and start again here. highestRcvdPN and
// largestAcked carry on, since packet numbers continue across phases.
void updatableAEAD::rollKeys() {
  // There is room for one old receive key only, so one still waiting for its deadline goes now.
  // With keyPhase at 2, that is the key of phase 1.
  if (prevRcvAEAD) {
    PLEXORA_DEBUGF(*logger, "Dropping key phase %llu ahead of scheduled time. Drop time was: %s",
                   static_cast<unsigned long long>(keyPhase - 1), formatInstant(prevRcvAEADExpiry).c_str());
    traceKeysDiscarded(keyPhase - 1);
    prevRcvAEADExpiry = monotime::Time();
  }
  keyPhase++;
  firstRcvdWithCurrentKey = protocol::InvalidPacketNumber;
  firstSentWithCurrentKey = protocol::InvalidPacketNumber;
  lastSentWithCurrentKey = protocol::InvalidPacketNumber;
  numRcvdWithCurrentKey = 0;
  numSentWithCurrentKey = 0;
  // The order matters: each key must move out of its slot before the next one takes it. The old
  // send key is not kept, as nothing more is sealed in the old phase.
  prevRcvAEAD = std::move(rcvAEAD);
  rcvAEAD = std::move(nextRcvAEAD);
  sendAEAD = std::move(nextSendAEAD);

  nextRcvTrafficSecret = getNextTrafficSecret(nextRcvTrafficSecret);
  nextSendTrafficSecret = getNextTrafficSecret(nextSendTrafficSecret);
  nextRcvAEAD.emplace(createAEAD(*suite, nextRcvTrafficSecret, version));
  nextSendAEAD.emplace(createAEAD(*suite, nextSendTrafficSecret, version));
}

// Sets a deadline that openInternal compares with the arrival time of later packets. With a PTO of
// 100 ms, the old key lasts until 300 ms after now. Call it after rollKeys, which raises keyPhase
// and can clear the deadline.
void updatableAEAD::startKeyDropTimer(monotime::Time now) {
  const monotime::Duration d = 3 * rttStats->PTO(true);
  PLEXORA_DEBUGF(*logger, "Starting key drop timer to drop key phase %llu (in %s)",
                 static_cast<unsigned long long>(keyPhase - 1), utils::FormatDuration(d).c_str());
  prevRcvAEADExpiry = now.Add(d);
}

void updatableAEAD::dropPreviousKey() {
  PLEXORA_DEBUGF(*logger, "Dropping key phase %llu", static_cast<unsigned long long>(keyPhase - 1));
  prevRcvAEAD.reset();
  prevRcvAEADExpiry = monotime::Time();
  traceKeysDiscarded(keyPhase - 1);
}

protocol::PacketNumber updatableAEAD::DecodePacketNumber(protocol::PacketNumber wirePN,
                                                         protocol::PacketNumberLen wirePNLen) const {
  // With 1000 as the highest number, a one-byte 0xea becomes 1002 (0x3ea), the match nearest to
  // the expected 1001.
  return protocol::DecodePacketNumber(wirePNLen, highestRcvdPN, wirePN);
}

utils::Result<std::span<uint8_t>> updatableAEAD::Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                      monotime::Time rcvTime, protocol::PacketNumber pn,
                                                      protocol::KeyPhaseBit kp, std::span<const uint8_t> ad) {
  auto res = openInternal(dst, src, rcvTime, pn, kp, ad);
  if (!res) {
    // Only failed authentication counts towards the limit; ErrKeysDropped and key update errors
    // pass through unchanged.
    if (res.error() == ErrDecryptionFailed()) {
      invalidPacketCount++;
      // RFC 9001 section 6.6: at the integrity limit the connection ends.
      if (invalidPacketCount >= invalidPacketLimit) {
        return utils::Failure(qerr::NewTransportError(qerr::AEADLimitReached, ""));
      }
    }
    return res;
  }
  // Moves only for packets that opened, so a damaged one cannot shift the window used by
  // DecodePacketNumber. A late 10 after 12 leaves it at 12.
  highestRcvdPN = std::max(highestRcvdPN, pn);
  return res;
}

utils::Result<std::span<uint8_t>> updatableAEAD::openInternal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                              monotime::Time rcvTime, protocol::PacketNumber pn,
                                                              protocol::KeyPhaseBit kp,
                                                              std::span<const uint8_t> ad) {
  PLEXORA_CHECK(rcvAEAD.has_value(), "updatableAEAD: opening before the read key was installed");
  // A zero deadline beside a held key means our own update is still unconfirmed; the old key then
  // stays until the peer sends in the new phase.
  if (prevRcvAEAD && !prevRcvAEADExpiry.IsZero() && rcvTime.After(prevRcvAEADExpiry)) dropPreviousKey();
  putPacketNumberNonce(nonceBuf, pn);
  std::span<uint8_t> plaintext;
  // The bit gives only the parity of the phase: a match is taken as the current phase, a mismatch
  // as the previous or the next one.
  if (kp == protocol::Bit(keyPhase)) {
    if (!rcvAEAD->Open(dst, nonceBuf, src, ad, plaintext)) return utils::Failure(ErrDecryptionFailed());
    numRcvdWithCurrentKey++;
    // After an update by the peer this is already set, so the deadline is not pushed back by a
    // second start.
    if (firstRcvdWithCurrentKey == protocol::InvalidPacketNumber) {
      // The peer confirms an update that we started.
      if (keyPhase > 0) {
        PLEXORA_DEBUGF(*logger, "Peer confirmed key update to phase %llu", static_cast<unsigned long long>(keyPhase));
        startKeyDropTimer(rcvTime);
      }
      firstRcvdWithCurrentKey = pn;
    }
    return plaintext;
  }
  // A packet of the previous phase, reordered.
  if ((keyPhase > 0 && firstRcvdWithCurrentKey == protocol::InvalidPacketNumber) || pn < firstRcvdWithCurrentKey) {
    // If phase 1 began with packet 50, a phase 0 packet numbered 48 lands here, while 60 points to
    // another update. A key that is gone gets its own error, since nothing failed authentication.
    if (!prevRcvAEAD) return utils::Failure(ErrKeysDropped());
    if (!prevRcvAEAD->Open(dst, nonceBuf, src, ad, plaintext)) return utils::Failure(ErrDecryptionFailed());
    return plaintext;
  }
  // The peer started a key update.
  if (!nextRcvAEAD->Open(dst, nonceBuf, src, ad, plaintext)) return utils::Failure(ErrDecryptionFailed());
  // RFC 9001 section 6.5: an update must wait until a packet of the current
  // phase was sent (and so could be acknowledged).
  if (keyPhase > 0 && firstSentWithCurrentKey == protocol::InvalidPacketNumber) {
    // Checked after decryption, so only a packet that opens under the next key can end the
    // connection here.
    return utils::Failure(qerr::NewTransportError(qerr::KeyUpdateError, "keys updated too quickly"));
  }
  // Rolls the send key too, so our next packets carry the new bit and confirm the update.
  rollKeys();
  PLEXORA_DEBUGF(*logger, "Peer updated keys to %llu", static_cast<unsigned long long>(keyPhase));
  startKeyDropTimer(rcvTime);
  traceKeyUpdated(qlog::KeyUpdateRemote);
  firstRcvdWithCurrentKey = pn;
  return plaintext;
}

std::span<uint8_t> updatableAEAD::Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                       protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  PLEXORA_CHECK(sendAEAD.has_value(), "updatableAEAD: sealing before the write key was installed");
  PLEXORA_CHECK(pn > lastSentWithCurrentKey,
                "updatableAEAD: 1-RTT packet number not above the last one sealed under this key");
  lastSentWithCurrentKey = pn;
  if (firstSentWithCurrentKey == protocol::InvalidPacketNumber) firstSentWithCurrentKey = pn;
  numSentWithCurrentKey++;
  putPacketNumberNonce(nonceBuf, pn);
  return sendAEAD->Seal(dst, nonceBuf, src, ad);
}

utils::Error updatableAEAD::SetLargestAcked(protocol::PacketNumber pn) {
  // The peer should acknowledge packets of this phase only after updating itself. If our phase 1
  // starts at 200, an ACK for 205 with nothing received in phase 1 is an error, while one for 199
  // passes.
  if (firstSentWithCurrentKey != protocol::InvalidPacketNumber && pn >= firstSentWithCurrentKey &&
      numRcvdWithCurrentKey == 0) {
    return qerr::NewTransportError(
        qerr::KeyUpdateError,
        utils::Sprintf("received ACK for key phase %llu, but peer didn't update keys",
                       static_cast<unsigned long long>(keyPhase)));
  }
  largestAcked = pn;
  return {};
}

bool updatableAEAD::shouldInitiateKeyUpdate() const {
  if (!handshakeConfirmed) return false;
  // RFC 9001 section 6.1: the next update waits until a packet of the
  // current phase was acknowledged.
  if (keyPhase > 0) {
    if (firstSentWithCurrentKey == protocol::InvalidPacketNumber) return false;
    // largestAcked can still stem from the previous phase: with the first packet of this one at
    // 200, an ACK for 199 is not enough.
    if (largestAcked == protocol::InvalidPacketNumber || largestAcked < firstSentWithCurrentKey) return false;
  }
  // One direction reaching the limit is enough: 100 sent and 60 received start the first update.
  // Below that, phase 0 still falls through to the general interval.
  if (keyPhase == 0 &&
      (numRcvdWithCurrentKey >= FirstKeyUpdateInterval || numSentWithCurrentKey >= FirstKeyUpdateInterval)) {
    return true;
  }
  const uint64_t interval = keyUpdateInterval();
  if (numRcvdWithCurrentKey >= interval) {
    PLEXORA_DEBUGF(*logger, "Received %llu packets with current key phase. Initiating key update to the next key phase: %llu",
                   static_cast<unsigned long long>(numRcvdWithCurrentKey),
                   static_cast<unsigned long long>(keyPhase + 1));
    return true;
  }
  if (numSentWithCurrentKey >= interval) {
    PLEXORA_DEBUGF(*logger, "Sent %llu packets with current key phase. Initiating key update to the next key phase: %llu",
                   static_cast<unsigned long long>(numSentWithCurrentKey),
                   static_cast<unsigned long long>(keyPhase + 1));
    return true;
  }
  return false;
}

// Not a plain getter, as it may roll the keys. The old receive key gets no deadline here; that
// waits until a packet of the new phase arrives.
protocol::KeyPhaseBit updatableAEAD::KeyPhase() {
  if (shouldInitiateKeyUpdate()) {
    rollKeys();
    traceKeyUpdated(qlog::KeyUpdateLocal);
  }
  return protocol::Bit(keyPhase);
}

void updatableAEAD::EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  headerEncrypter->EncryptHeader(sample, firstByte, pnBytes);
}

void updatableAEAD::DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  headerDecrypter->DecryptHeader(sample, firstByte, pnBytes);
}

}  // namespace quic::handshake
