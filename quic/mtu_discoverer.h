// Path MTU discovery with PING-only probe packets (RFC 8899, RFC 9000
// section 14.3).
//
// The mtuFinder searches for the largest datagram size that reaches the
// peer, between a start size that is known to work and a ceiling that the
// peer's max_udp_payload_size allows. Each probe is a PING frame sent in a
// packet padded to the probe size; an acknowledged probe raises the current
// size, a lost one narrows the search. The search halves the interval
// between the current size and a failed size and ends once they are at most
// maxMTUDiff + 1 bytes apart. Up to maxLostMTUProbes failed sizes are
// remembered, the smallest ones.
//
// Every PING handed out carries a frame handler tied to the search it
// belongs to (its generation): a probe of an earlier search, acknowledged or
// lost after Reset, changes nothing. The handlers are owned by the finder and
// live as long as it does, so the finder must outlive the sent-packet
// handler's records of its probes (both live as long as the connection).
//
// Threads: used by the connection's event-loop thread only. The smoothed RTT
// is read from the connection's RTT statistics (atomic).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/qlogwriter/qlogwriter.h"

namespace quic {

// The search is done once the largest failed size is at most this many
// bytes plus one above the current size.
inline constexpr protocol::ByteCount maxMTUDiff = 20;
// At most one probe every this many smoothed RTTs.
inline constexpr int64_t mtuProbeDelay = 5;
// Failed sizes remembered.
inline constexpr int maxLostMTUProbes = 3;

// The next probe: its PING frame with the handler that reports its fate back
// to the finder, and the size of the packet to send it in.
struct mtuProbe {
  ackhandler::Frame Ping;
  protocol::ByteCount Size = 0;
};

class mtuDiscoverer {
 public:
  virtual ~mtuDiscoverer() = default;
  // The largest size known to work; the connection's maximum packet size.
  // It never decreases within one search.
  virtual protocol::ByteCount CurrentSize() const = 0;
  // The next probe; the caller sends it at once, in a packet of that size.
  // Only asked after ShouldSendProbe said yes.
  [[nodiscard]] virtual mtuProbe GetPing(monotime::Time now) = 0;
  // Starts a new search from `start` below the ceiling `max` (also starts
  // probing). Probes of the earlier search are ignored from now on.
  virtual void Reset(monotime::Time now, protocol::ByteCount start, protocol::ByteCount max) = 0;
  // Whether a probe is due: started, none in flight, the search not done
  // and mtuProbeDelay smoothed RTTs passed since the last probe (or start).
  virtual bool ShouldSendProbe(monotime::Time now) const = 0;
  // Starts probing; until then (or Reset) no probe is due.
  virtual void Start(monotime::Time now) = 0;
};

class mtuFinder;

// The handler of one search's probes: the finder and that search's
// generation. It also offers the finder's mtuDiscoverer operations.
class mtuFinderAckHandler final : public ackhandler::FrameHandler, public mtuDiscoverer {
 public:
  mtuFinderAckHandler(mtuFinder* finder, uint8_t generation) : finder_(finder), generation_(generation) {}

  void OnAcked(const std::shared_ptr<wire::Frame>& f) override;
  void OnLost(const std::shared_ptr<wire::Frame>& f) override;
  using ackhandler::FrameHandler::OnAcked;
  using ackhandler::FrameHandler::OnLost;

  protocol::ByteCount CurrentSize() const override;
  [[nodiscard]] mtuProbe GetPing(monotime::Time now) override;
  void Reset(monotime::Time now, protocol::ByteCount start, protocol::ByteCount max) override;
  bool ShouldSendProbe(monotime::Time now) const override;
  void Start(monotime::Time now) override;

  uint8_t Generation() const { return generation_; }

 private:
  mtuFinder* finder_;
  uint8_t generation_;
};

class mtuFinder final : public mtuDiscoverer {
 public:
  // `rttStats` must outlive the finder; `qlogger` may be null.
  mtuFinder(const utils::RTTStats* rttStats, protocol::ByteCount start, protocol::ByteCount max,
            qlogwriter::Recorder* qlogger);
  mtuFinder(const mtuFinder&) = delete;
  mtuFinder& operator=(const mtuFinder&) = delete;

  protocol::ByteCount CurrentSize() const override { return min_; }
  [[nodiscard]] mtuProbe GetPing(monotime::Time now) override;
  void Reset(monotime::Time now, protocol::ByteCount start, protocol::ByteCount max) override;
  bool ShouldSendProbe(monotime::Time now) const override;
  void Start(monotime::Time now) override { lastProbeTime_ = now; }

 private:
  friend class mtuFinderAckHandler;

  static constexpr protocol::ByteCount empty = -1;

  // The largest size still considered failed.
  protocol::ByteCount max() const;
  bool done() const { return max() - min_ <= maxMTUDiff + 1; }
  void onAcked(uint8_t generation);
  void onLost(uint8_t generation);

  monotime::Time lastProbeTime_;
  const utils::RTTStats* rttStats_;
  protocol::ByteCount inFlight_ = empty;
  protocol::ByteCount min_;
  // Ascending, empty slots at the end; lost_[0] is never empty.
  std::array<protocol::ByteCount, maxLostMTUProbes> lost_;
  bool lastProbeWasLost_ = false;
  uint8_t generation_ = 0;
  qlogwriter::Recorder* qlogger_;
  // One handler per generation, made when that generation sends its first
  // probe: a handler is never freed while a sent packet may point to it.
  std::array<std::unique_ptr<mtuFinderAckHandler>, 256> handlers_;
};

// A finder at `start` below the ceiling `max` that has not started probing.
std::unique_ptr<mtuDiscoverer> newMTUDiscoverer(const utils::RTTStats* rttStats, protocol::ByteCount start,
                                                protocol::ByteCount max, qlogwriter::Recorder* qlogger);

}  // namespace quic
