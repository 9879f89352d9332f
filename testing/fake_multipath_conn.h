// A stand-in for a connection's side of the multipath contract, for tests of
// multipath controllers.
//
// FakeMultipathConn calls a controller the way a connection does once
// multipath is on: it discovers each optional capability when it needs it,
// switches multipath on (EnableMultipath, RegisterPath of path 0), attributes
// received datagrams, plans 1-RTT packets through SelectPath, reports packet
// events either to a controller that is a MultipathObserver or through the
// notifier/updater capabilities, and looks paths up. It has no packets, keys
// or timers; packet numbers are counted per fake. Choices that a real
// connection makes on its own (reinjection targets without a selector,
// duplicate paths from a lister) are reduced to "the first other listed
// path".
#pragma once

#include <optional>
#include <vector>

#include "quic/multipath_controller.h"

namespace quic::testing {

class FakeMultipathConn {
 public:
  // One packet the fake sent.
  struct SentPacket {
    protocol::PacketNumber PacketNumber = 0;
    PathInfo Path;
    protocol::ByteCount Size = 0;
    bool AckEliciting = true;
  };

  // `controller` must outlive the fake. `local` and `remote` are the
  // addresses of the connection's own socket (path 0).
  FakeMultipathConn(MultipathController* controller, utils::NetAddr local, utils::NetAddr remote);

  // Switches multipath on: EnableMultipath when offered, then RegisterPath
  // of path 0 when offered.
  void EnableMultipath();

  // The path of a datagram from `remote`; `local` is the arrival address
  // from the packet information (absent: the socket's local address).
  // InvalidPathID when the controller finds none.
  [[nodiscard]] protocol::PathID ReceiveDatagram(const utils::NetAddr& remote, const utils::NetAddr& local = {});

  // Plans and "sends" one 1-RTT packet: nullopt, and nothing sent, when the
  // controller gives no usable path. A sent packet is reported as sent.
  std::optional<SentPacket> SendPacket(protocol::ByteCount size, bool ackEliciting = true,
                                       const PathSelectionContext& ctx = {});
  // Reports an earlier packet acknowledged (with the path's RTT estimate) or
  // lost.
  void AckPacket(const SentPacket& p, monotime::Duration smoothedRTT = {}, monotime::Duration rttVar = {});
  void LosePacket(const SentPacket& p);

  // A received multipath frame: to the controller's handler, or ignored.
  void ReceiveAddAddress(const wire::AddAddressFrame& f);
  void ReceivePaths(const wire::PathsFrame& f);
  void ReceiveClosePath(const wire::ClosePathFrame& f);

  // PathInfoForID when offered, else a search of GetAvailablePaths.
  [[nodiscard]] std::optional<PathInfo> LookupPath(protocol::PathID id);
  // The reinjection target for a packet lost on `p.OriginalPathID`.
  [[nodiscard]] std::optional<protocol::PathID> ReinjectionTarget(const PacketReinjectionInfo& p);
  // The path for a duplicate of a packet sent on `sentOn`.
  [[nodiscard]] std::optional<protocol::PathID> DuplicateTarget(protocol::PathID sentOn);

  const std::vector<SentPacket>& Sent() const { return sent_; }

 private:
  PathEvent event(const SentPacket& p, monotime::Duration smoothedRTT, monotime::Duration rttVar) const;
  bool reportable(const SentPacket& p) const;

  MultipathController* c_;
  utils::NetAddr local_;
  utils::NetAddr remote_;
  bool enabled_ = false;
  protocol::PacketNumber nextPN_ = 0;
  std::vector<SentPacket> sent_;
};

}  // namespace quic::testing
