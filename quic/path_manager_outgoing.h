// Validation of extra paths that a client probes over other local sockets
// (RFC 9000 section 8.2).
//
// Each path of the pathManagerOutgoing is a Transport (another local socket)
// through which the client can reach the server's current address. A path
// added with AddPath waits until ProbePath queues it; the connection asks
// NextPathToProbe before it packs and sends the returned PATH_CHALLENGE in a
// path probe packet through that path's Transport. A PATH_RESPONSE carrying
// one of the path's challenges validates it; a validated path becomes the
// switch target with SwitchToPath, and the connection asks ShouldSwitchPath
// every turn of its run loop and moves to the returned Transport. A lost
// probe is not repeated: ProbePath queues a path again.
//
// Each path has two signals for the threads that drive probing: probeSent,
// notified (single-slot, without blocking) each time a challenge is handed
// out, and validated, a one-shot latch set when the path is validated.
//
// Threads: every operation may be called from any thread; one mutex guards
// the manager for the whole of each operation, so getConnID, retireConnID,
// enablePath and the signals run under it. Callbacks subscribed to a path's
// validated latch run there too and must not call the manager.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quic/path_manager.h"
#include "quic/internal/utils/latch.h"
#include "quic/internal/utils/signal.h"

namespace quic {

class Transport;

// The next probe: a PATH_CHALLENGE with its peer connection ID, to send
// through tr to the connection's current peer address.
struct outgoingPathProbe {
  protocol::ConnectionID connID;
  ackhandler::Frame frame;
  std::shared_ptr<Transport> tr;
};

// The signals of one outgoing path; they outlive the path's removal.
struct pathOutgoingSignals {
  utils::Signal probeSent;
  utils::Latch validated;
};

// The frame handler of the outgoing PATH_CHALLENGE frames: their fate
// changes nothing.
class pathManagerOutgoingAckHandler final : public ackhandler::FrameHandler {
 public:
  void OnAcked(const std::shared_ptr<wire::Frame>&) override {}
  void OnLost(const std::shared_ptr<wire::Frame>&) override {}
  using ackhandler::FrameHandler::OnAcked;
  using ackhandler::FrameHandler::OnLost;
};

class pathManagerOutgoing {
 public:
  // getConnID as for pathManager; retireConnID gives a removed path's
  // connection ID up (may be unset). random: unset is the secure source.
  pathManagerOutgoing(pathManager::getConnIDFunc getConnID, pathManager::retireConnIDFunc retireConnID = {},
                      pathChallengeRandom random = {});
  pathManagerOutgoing(const pathManagerOutgoing&) = delete;
  pathManagerOutgoing& operator=(const pathManagerOutgoing&) = delete;

  // A new path over tr; enablePath (may be unset) runs each time a probe for
  // it is handed out. Null when id is invalidPathID or already known.
  std::shared_ptr<pathOutgoingSignals> AddPath(pathID id, std::shared_ptr<Transport> tr,
                                               std::function<void()> enablePath);
  // Queues a known path for one probe; false for an unknown one.
  bool ProbePath(pathID id);
  // Makes a validated path the switch target; false when it is unknown or
  // not validated.
  bool SwitchToPath(pathID id);
  // Forgets a path (and a pending switch to it) and gives its connection ID
  // up. Queued probes for it are skipped.
  void RemovePath(pathID id);

  // The probe of the first queued path that still exists, or none. Without a
  // connection ID for that path: none, and the path stays queued.
  [[nodiscard]] std::optional<outgoingPathProbe> NextPathToProbe();
  // Every PATH_RESPONSE a client receives: validates the path that sent the
  // challenge, once.
  void HandlePathResponseFrame(const wire::PathResponseFrame& f);
  // The Transport to move to, once per SwitchToPath; none otherwise.
  [[nodiscard]] std::optional<std::shared_ptr<Transport>> ShouldSwitchPath();

  // For tests.
  [[nodiscard]] bool IsValidated(pathID id) const;

 private:
  struct pathOutgoing {
    std::vector<std::array<uint8_t, 8>> pathChallenges;
    std::shared_ptr<Transport> tr;
    bool isValidated = false;
    std::shared_ptr<pathOutgoingSignals> signals;
    std::function<void()> enablePath;
  };

  mutable std::mutex mx_;
  pathManager::getConnIDFunc getConnID_;
  pathManager::retireConnIDFunc retireConnID_;
  pathChallengeRandom random_;
  std::deque<pathID> pathsToProbe_;
  std::map<pathID, pathOutgoing> paths_;
  std::optional<pathID> pathToSwitchTo_;
  pathManagerOutgoingAckHandler ackHandler_;
};

}  // namespace quic
