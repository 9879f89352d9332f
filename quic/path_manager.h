// Validation of the peer's new addresses on a server (connection migration,
// RFC 9000 section 9).
//
// The pathManager tracks the addresses from which the peer recently sent
// 1-RTT packets other than the connection's current peer address. It
// challenges each new address with a PATH_CHALLENGE, answers the peer's
// challenges with PATH_RESPONSE, marks an address validated when the
// response to its challenge arrives, and tells the connection to move to a
// validated address once a non-probing packet came from it. It only decides:
// the connection packs the returned frames into a path probe packet, sends it
// to the address and performs the switch.
//
// Addresses are compared with utils::NetAddr's operator== (the stack's one
// address comparison). Paths are numbered with pathID (from 0, never reused),
// which is also the key under which the connection-ID manager lends each
// path a connection ID of the peer.
//
// The frames handed out carry this manager's frame handler, which the
// sent-packet handler keeps by pointer: the manager must outlive the
// sent-packet handler's records (both live as long as the connection).
//
// Threads: the connection's event loop only; no lock. Takes `now` as an
// argument and reads no clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quic/conn_id_manager.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/internal/wire/frames.h"

namespace quic {

inline constexpr pathID invalidPathID = -1;

// A path whose latest packet is younger than this is never pushed out of the
// table for a new address.
inline constexpr monotime::Duration pathTimeout = std::chrono::seconds(5);

// Fills its argument with unpredictable bytes (the secure source by default).
using pathChallengeRandom = std::function<void(std::span<uint8_t>)>;
// The secure source; its failure is a broken invariant.
void pathChallengeSecureRandom(std::span<uint8_t> b);

// What a packet from a peer address asks of the connection.
struct pathManagerResult {
  // The peer connection ID to send the frames with; none when there is
  // nothing to send.
  std::optional<protocol::ConnectionID> connID;
  // At most two: a PATH_CHALLENGE for a new address, then a PATH_RESPONSE
  // echoing the packet's challenge. Sent together in one path probe packet.
  std::vector<ackhandler::Frame> frames;
  // Move the connection to this address (when the packet had the highest
  // packet number so far).
  bool shouldSwitch = false;
};

class pathManager;

// The pathManager as the frame handler of the PATH_CHALLENGE and
// PATH_RESPONSE frames it hands out.
class pathManagerAckHandler final : public ackhandler::FrameHandler {
 public:
  explicit pathManagerAckHandler(pathManager* m) : m_(m) {}
  // Nothing.
  void OnAcked(const std::shared_ptr<wire::Frame>& f) override;
  // A lost PATH_CHALLENGE forgets its path (the next packet from the address
  // starts over); a lost PATH_RESPONSE changes nothing.
  void OnLost(const std::shared_ptr<wire::Frame>& f) override;
  using ackhandler::FrameHandler::OnAcked;
  using ackhandler::FrameHandler::OnLost;

 private:
  pathManager* m_;
};

class pathManager {
 public:
  // A peer connection ID lent to a path, or none when no spare is left
  // (connIDManager::GetConnIDForPath).
  using getConnIDFunc = std::function<std::optional<protocol::ConnectionID>(pathID)>;
  // The path gives its connection ID up (connIDManager::RetireConnIDForPath).
  using retireConnIDFunc = std::function<void(pathID)>;

  // maxPaths: Config.MaxPaths; below 1 counts as protocol::DefaultMaxPaths.
  // random: the source of challenge bytes; unset is the secure source.
  pathManager(getConnIDFunc getConnID, retireConnIDFunc retireConnID, int maxPaths,
              std::shared_ptr<utils::Logger> logger, pathChallengeRandom random = {});
  pathManager(const pathManager&) = delete;
  pathManager& operator=(const pathManager&) = delete;

  // A 1-RTT packet from remoteAddr (not the current peer address) received
  // at t. pathChallenge: the packet's PATH_CHALLENGE, or null. isNonProbing:
  // it carried a frame other than PATH_CHALLENGE, PATH_RESPONSE,
  // NEW_CONNECTION_ID and PADDING.
  [[nodiscard]] pathManagerResult HandlePacket(const utils::NetAddr& remoteAddr, monotime::Time t,
                                               const wire::PathChallengeFrame* pathChallenge, bool isNonProbing);
  // Every PATH_RESPONSE received: validates the path it answers, if any.
  void HandlePathResponseFrame(const wire::PathResponseFrame& f);
  // The connection moves to addr: every path's connection ID is given up and
  // the table emptied; path IDs keep counting.
  void SwitchToPath(const utils::NetAddr& addr);

  // For tests: the tracked addresses, least recently active first.
  struct pathStatus {
    pathID id = invalidPathID;
    utils::NetAddr addr;
    bool validated = false;
    bool rcvdNonProbing = false;
  };
  [[nodiscard]] std::vector<pathStatus> Paths() const;

 private:
  friend class pathManagerAckHandler;

  struct path {
    pathID id = invalidPathID;
    utils::NetAddr addr;
    monotime::Time lastPacketTime;
    std::array<uint8_t, 8> pathChallenge{};
    bool validated = false;
    bool rcvdNonProbing = false;
  };

  void onChallengeLost(const wire::PathChallengeFrame& f);

  pathID nextPathID_ = 0;
  std::vector<path> paths_;  // least recently active first
  getConnIDFunc getConnID_;
  retireConnIDFunc retireConnID_;
  size_t maxPaths_;
  std::shared_ptr<utils::Logger> logger_;
  pathChallengeRandom random_;
  pathManagerAckHandler ackHandler_{this};
};

}  // namespace quic
