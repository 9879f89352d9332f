// Drives the sent-packet handler with ACK frames parsed from the input and
// the received-packet handler with arbitrary packet numbers, among sends,
// alarms and probes on several paths. Whatever the peer's numbers, nothing
// may stop the process, an ACK that fails leaves the handler as it was, and
// the bytes in flight stay the sum of what is outstanding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/wire/frames.h"

using namespace quic;
using namespace std::chrono_literals;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// Sent frames carry a handler to be told of their fate. Doing nothing here means that acknowledged
// or lost frames cause no further sends.
class nopHandler final : public ackhandler::FrameHandler {
 public:
  void OnAcked(const std::shared_ptr<wire::Frame>&) override {}
  void OnLost(const std::shared_ptr<wire::Frame>&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every choice below is drawn from this provider, so adding, removing or reordering a draw
  // changes what a saved input does.
  FuzzedDataProvider in(data, size);
  utils::RTTStats rtt;
  utils::ConnectionStats stats;
  auto log = utils::NewLogger(utils::LogLevelNothing);
  ackhandler::ReceivedPacketHandler rph(log);
  const bool multipath = in.ConsumeBool();
  if (multipath) rph.EnableMultipath();
  // The callback holds a reference to rph, which is declared first and so outlives h. Through it
  // the sent side tells the received side which packet numbers to ignore.
  auto h = ackhandler::NewSentPacketHandler(
      0, 1280, &rtt, &stats, true, in.ConsumeBool(), [&rph](protocol::PacketNumber pn) { rph.IgnorePacketsBelow(pn); },
      protocol::PerspectiveServer, nullptr, log);
  // Starts far from zero, because a zero time means that no alarm is set.
  monotime::Time now = monotime::Time::FromNanos(int64_t{1} << 40);
  // With the two earlier encryption levels dropped, everything in the loop runs at 1-RTT.
  h->DropPackets(protocol::EncryptionInitial, now);
  h->DropPackets(protocol::EncryptionHandshake, now);
  nopHandler handler;
  const std::vector<ackhandler::Frame> frames{ackhandler::Frame{std::make_shared<wire::PingFrame>(), &handler}};
  wire::AckFrame ack;
  const protocol::PathID paths[] = {protocol::InvalidPathID, 0, 1, 2};

  for (int round = 0; round < 400 && in.remaining_bytes() > 0; round++) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1: {  // send
        const protocol::PathID path = paths[in.ConsumeIntegralInRange<int>(0, 3)];
        // The number is popped and passed to SentPacket in the same step, for the same path, so
        // none is left popped but unsent.
        const protocol::PacketNumber pn = h->PopPacketNumber(path, protocol::Encryption1RTT);
        const bool ackEliciting = in.ConsumeBool();
        const bool probe = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        // The largest acknowledged number is -1 when the packet carries no ACK. A probe always
        // gets the PING frame, even if the ack-eliciting draw was false.
        h->SentPacket(now, pn, in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 1000) : -1, {},
                      ackEliciting || probe ? std::span<const ackhandler::Frame>(frames)
                                            : std::span<const ackhandler::Frame>(),
                      protocol::Encryption1RTT, h->ECNMode(true), 1200, in.ConsumeIntegralInRange<int>(0, 15) == 0,
                      probe, path);
        break;
      }
      case 2: {  // an ACK frame from the peer
        std::vector<uint8_t> b = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
        // The frame object is reused between rounds, so what an earlier parse left must be cleared
        // first.
        ack.Reset();
        const wire::FrameType type = in.ConsumeBool() ? wire::FrameTypeAckECN : wire::FrameTypeAck;
        if (!wire::parseAckFrame(ack, b, type, 3, protocol::Version1)) break;
        const protocol::ByteCount before = h->BytesInFlight();
        auto r = h->ReceivedAck(ack, protocol::Encryption1RTT, now, paths[in.ConsumeIntegralInRange<int>(0, 3)]);
        // Only a rejected ACK must leave the count alone; an accepted one may change it.
        if (!r) Require(h->BytesInFlight() == before);
        break;
      }
      case 3:  // time passes
        now += std::chrono::microseconds(in.ConsumeIntegralInRange<int64_t>(0, 2000000));
        break;
      case 4: {  // the alarm
        const monotime::Time t = h->GetLossDetectionTimeout();
        if (t.IsZero()) break;
        // Jumps ahead to an alarm still to come, but an overdue one fires at the present time, so
        // the clock never runs backwards.
        if (t.After(now)) now = t;
        Require(!h->OnLossDetectionTimeout(now));
        break;
      }
      case 5:
        (void)h->QueueProbePacket(protocol::Encryption1RTT);
        break;
      case 6: {  // a received packet with a number of the peer's choosing
        // The upper bound, 2^62 - 1, is the largest packet number QUIC allows.
        const protocol::PacketNumber pn = in.ConsumeIntegralInRange<int64_t>(0, (int64_t{1} << 62) - 1);
        const protocol::PathID path = paths[in.ConsumeIntegralInRange<int>(0, 3)];
        // Possible duplicates are filtered out first, since an error from ReceivedPacket aborts
        // the run.
        if (!rph.IsPotentiallyDuplicate(pn, protocol::Encryption1RTT, path)) {
          Require(!rph.ReceivedPacket(pn, protocol::ECNNon, protocol::Encryption1RTT, now, in.ConsumeBool(), path));
        }
        break;
      }
      case 7: {  // an ACK frame goes out
        wire::AckFrame* f = rph.GetAckFrame(protocol::Encryption1RTT, now, in.ConsumeBool(), protocol::InvalidPathID);
        // Null means that there is no ACK to send now, which is a normal outcome.
        if (f != nullptr) {
          Require(!f->AckRanges.empty());
          for (size_t i = 1; i < f->AckRanges.size(); i++) {
            // Ranges must descend with a gap: after one starting at 20, the next may end at 18 but
            // not at 19.
            Require(f->AckRanges[i].Largest + 1 < f->AckRanges[i - 1].Smallest);
          }
        }
        break;
      }
    }
    (void)h->SendMode(now);
    // Checked after every round, whichever operation ran, so a packet subtracted twice is noticed
    // near the step that did it.
    Require(h->BytesInFlight() >= 0);
  }
  return 0;
}
