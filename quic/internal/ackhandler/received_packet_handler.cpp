/*
 * Routes received packets to one of three trackers: Initial, Handshake, and one shared by 0-RTT
 * and 1-RTT. The first two exist from construction until DropPackets removes them, and the shared
 * one lives as long as the handler. Path arguments are unnamed and have no effect, so packets from
 * every path meet in the same tracker for their level.
 */
#include "quic/internal/ackhandler/received_packet_handler.h"

#include "quic/internal/utils/check.h"

namespace quic::ackhandler {

// Members are initialised in declaration order, so appDataPackets_ must be declared before
// logger_, or it would be given a pointer that has already been moved from.
ReceivedPacketHandler::ReceivedPacketHandler(std::shared_ptr<utils::Logger> logger)
    : appDataPackets_(logger), logger_(std::move(logger)) {
  initialPackets_.emplace();
  handshakePackets_.emplace();
}

utils::Error ReceivedPacketHandler::ReceivedPacket(PacketNumber pn, ECN ecn, EncryptionLevel level, Time rcvTime,
                                                   bool ackEliciting, PathID) {
  switch (level) {
    case protocol::EncryptionInitial:
      // A packet arriving after its space was dropped is ignored without an error.
      if (!initialPackets_) return utils::Error();
      return initialPackets_->ReceivedPacket(pn, ecn, ackEliciting);
    case protocol::EncryptionHandshake:
      if (!handshakePackets_) return utils::Error();
      return handshakePackets_->ReceivedPacket(pn, ecn, ackEliciting);
    case protocol::Encryption0RTT:
      // 0-RTT packets are numbered before the 1-RTT ones (RFC 9001, 5.6).
      if (lowest1RTTPacket_ != protocol::InvalidPacketNumber && pn > lowest1RTTPacket_) {
        return utils::Errorf("received packet number %lld on a 0-RTT packet after receiving %lld on a 1-RTT packet",
                             static_cast<long long>(pn), static_cast<long long>(lowest1RTTPacket_));
      }
      return appDataPackets_.ReceivedPacket(pn, ecn, rcvTime, ackEliciting);
    case protocol::Encryption1RTT:
      // Reordering can bring a smaller number later: 10 followed by 7 lowers the limit to 7.
      if (lowest1RTTPacket_ == protocol::InvalidPacketNumber || pn < lowest1RTTPacket_) lowest1RTTPacket_ = pn;
      return appDataPackets_.ReceivedPacket(pn, ecn, rcvTime, ackEliciting);
  }
  utils::Fatalf("received packet with unknown encryption level: %s", protocol::ToString(level));
}

void ReceivedPacketHandler::DropPackets(EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
      initialPackets_.reset();
      return;
    case protocol::EncryptionHandshake:
      handshakePackets_.reset();
      return;
    case protocol::Encryption0RTT:
      // Nothing to do: 0-RTT and 1-RTT share the tracker.
      return;
    // 1-RTT ends up here too, as its tracker cannot be dropped.
    default:
      utils::Fatalf("Cannot drop keys for encryption level %s", protocol::ToString(level));
  }
}

// The time and onlyIfQueued matter for 1-RTT alone. 0-RTT gets null because QUIC forbids ACK
// frames in 0-RTT packets, and those packets are acknowledged from the shared tracker at the 1-RTT
// level.
wire::AckFrame* ReceivedPacketHandler::GetAckFrame(EncryptionLevel level, Time now, bool onlyIfQueued, PathID) {
  switch (level) {
    case protocol::EncryptionInitial:
      return initialPackets_ ? initialPackets_->GetAckFrame() : nullptr;
    case protocol::EncryptionHandshake:
      return handshakePackets_ ? handshakePackets_->GetAckFrame() : nullptr;
    case protocol::Encryption1RTT:
      return appDataPackets_.GetAckFrame(now, onlyIfQueued);
    default:
      return nullptr;
  }
}

bool ReceivedPacketHandler::IsPotentiallyDuplicate(PacketNumber pn, EncryptionLevel level, PathID) const {
  switch (level) {
    case protocol::EncryptionInitial:
      // Stricter than ReceivedPacket and GetAckFrame, which tolerate a dropped space: callers must
      // not ask about one here.
      PLEXORA_CHECK(initialPackets_.has_value(), "unexpected encryption level");
      return initialPackets_->IsPotentiallyDuplicate(pn);
    case protocol::EncryptionHandshake:
      PLEXORA_CHECK(handshakePackets_.has_value(), "unexpected encryption level");
      return handshakePackets_->IsPotentiallyDuplicate(pn);
    case protocol::Encryption0RTT:
    case protocol::Encryption1RTT:
      return appDataPackets_.IsPotentiallyDuplicate(pn);
  }
  utils::Fatal("unexpected encryption level");
}

}  // namespace quic::ackhandler
