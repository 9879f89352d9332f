// Drives a streams map with frames from the peer (arbitrary stream IDs,
// offsets, limits), application opens, accepts, reads and writes, and the
// event loop's pops, acknowledgements and losses. Checks: a frame is either
// handled or refused with a stream-related transport error (then the
// connection closes), completion always finds its stream, opened and
// accepted IDs come in order, and every frame buffer is released exactly
// once (LeakSanitizer and the pool's double-release check).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/require.h"
#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/streams_map.h"

using namespace quic;
using protocol::StreamID;

namespace {

const monotime::Time kNow = monotime::Time::FromNanos(3600'000'000'000);

class sender final : public streamSender {
 public:
  void onHasConnectionData() override {}
  void onHasStreamControlFrame(StreamID, std::shared_ptr<streamControlFrameGetter>) override {}
  void onHasStreamData(StreamID, std::shared_ptr<SendStream>) override {}
  void onStreamCompleted(StreamID id) override {
    // Completion is reported once per stream, so the stream is there.
    if (m != nullptr) Require(!m->DeleteStream(id));
  }
  streamsMap* m = nullptr;
};

bool IsExpectedError(const utils::Error& err) {
  if (err.Text() == "too many gaps in received data") return true;
  const auto* te = err.As<qerr::TransportError>();
  if (te == nullptr) return false;
  return te->ErrorCode == qerr::FlowControlError || te->ErrorCode == qerr::StreamLimitError ||
         te->ErrorCode == qerr::StreamStateError || te->ErrorCode == qerr::FinalSizeError;
}

StreamID ConsumeID(FuzzedDataProvider& in) {
  // Mostly small IDs of every kind, sometimes any ID at all.
  if (in.ConsumeIntegral<uint8_t>() < 240) return in.ConsumeIntegralInRange<StreamID>(0, 64);
  return in.ConsumeIntegralInRange<StreamID>(0, protocol::MaxStreamID);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const protocol::Perspective perspective = in.ConsumeBool() ? protocol::PerspectiveClient : protocol::PerspectiveServer;
  const auto maxBidi = in.ConsumeIntegralInRange<uint64_t>(0, 64);
  const auto maxUni = in.ConsumeIntegralInRange<uint64_t>(0, 64);

  auto rtt = std::make_shared<utils::RTTStats>();
  auto connFC = flowcontrol::NewConnectionFlowController(1 << 16, 1 << 20, nullptr, rtt, nullptr);
  (void)connFC->UpdateSendWindow(1 << 20);
  auto snd = std::make_shared<sender>();
  std::vector<wire::FramePtr> queued;
  std::vector<streamFrameResult> inFlight;
  std::vector<controlFrameResult> controlInFlight;
  {
    streamsMap m(
        snd, [&](wire::FramePtr f) { queued.push_back(std::move(f)); },
        [&](StreamID id) { return flowcontrol::NewStreamFlowController(id, connFC, 4096, 1 << 16, 4096, rtt, nullptr); },
        maxBidi, maxUni, perspective);
    snd->m = &m;
    std::vector<std::shared_ptr<Stream>> streams;  // opened and accepted, held by the application
    StreamID nextOpen = protocol::StreamIDOf(1, protocol::StreamTypeBidi, perspective);
    StreamID maxOpen = protocol::InvalidStreamID;  // the credit our MAX_STREAMS frames gave
    StreamID lastAccepted = protocol::InvalidStreamID;
    int reads = 0;
    bool closed = false;

    while (in.remaining_bytes() > 0 && !closed) {
      utils::Error err;
      switch (in.ConsumeIntegralInRange<int>(0, 13)) {
        case 0:
        case 1: {  // STREAM
          const StreamID id = ConsumeID(in);
          const auto offset = in.ConsumeIntegralInRange<protocol::ByteCount>(0, 8192);
          std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
          wire::StreamFrame* f = bytes.size() >= 128 ? wire::GetStreamFrame() : wire::NewStreamFrame();
          f->StreamID = id;
          f->Offset = offset;
          f->Data.assign(bytes.begin(), bytes.end());
          f->Fin = in.ConsumeBool();
          err = m.HandleStreamFrame(f, kNow);
          break;
        }
        case 2: {  // RESET_STREAM / RESET_STREAM_AT
          const StreamID id = ConsumeID(in);
          const auto finalSize = in.ConsumeIntegralInRange<protocol::ByteCount>(0, 8192);
          const auto reliable = in.ConsumeIntegralInRange<protocol::ByteCount>(0, finalSize);
          err = m.HandleResetStreamFrame(wire::ResetStreamFrame(id, in.ConsumeIntegral<uint8_t>(), finalSize, reliable),
                                         kNow);
          break;
        }
        case 3:
          err = m.HandleStopSendingFrame(wire::StopSendingFrame(ConsumeID(in), in.ConsumeIntegral<uint8_t>()));
          break;
        case 4:
          err = m.HandleMaxStreamDataFrame(
              wire::MaxStreamDataFrame(ConsumeID(in), in.ConsumeIntegralInRange<protocol::ByteCount>(0, 1 << 20)));
          break;
        case 5:
          err = m.HandleStreamDataBlockedFrame(wire::StreamDataBlockedFrame(ConsumeID(in), 0));
          break;
        case 6: {  // MAX_STREAMS (the parser bounds the count by 2^60)
          const bool uni = in.ConsumeBool();
          const auto num = in.ConsumeIntegralInRange<protocol::StreamNum>(0, in.ConsumeBool() ? 32 : protocol::MaxStreamCount);
          const protocol::StreamType t = uni ? protocol::StreamTypeUni : protocol::StreamTypeBidi;
          m.HandleMaxStreamsFrame(wire::MaxStreamsFrame(t, num));
          if (!uni) maxOpen = std::max(maxOpen, protocol::StreamIDOf(num, t, perspective));
          break;
        }
        case 7:  // open, only with credit (it would wait otherwise)
          if (nextOpen <= maxOpen) {
            auto r = m.OpenStreamSync(utils::Context::Background());
            Require(r && (*r)->StreamID() == nextOpen);
            nextOpen += 4;
            streams.push_back(*r);
          }
          break;
        case 8: {  // accept what is there
          utils::CancelContext c = utils::WithCancel(utils::Context::Background());
          c.Cancel();
          auto r = m.AcceptStream(c.Ctx);
          if (r) {
            const StreamID id = (*r)->StreamID();
            Require(protocol::InitiatedBy(id) != perspective && protocol::StreamTypeOf(id) == protocol::StreamTypeBidi);
            Require(lastAccepted == protocol::InvalidStreamID || id == lastAccepted + 4);
            lastAccepted = id;
            streams.push_back(*r);
          }
          break;
        }
        case 9:  // read a little, waiting at most briefly
          if (!streams.empty() && reads < 8) {
            ++reads;
            auto& s = streams[in.ConsumeIntegralInRange<size_t>(0, streams.size() - 1)];
            (void)s->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::milliseconds(1));
            uint8_t buf[512];
            (void)s->Read({buf, in.ConsumeIntegralInRange<size_t>(1, sizeof(buf))});
          }
          break;
        case 10:  // write a little (fits one frame: returns at once), or close
          if (!streams.empty()) {
            auto& s = streams[in.ConsumeIntegralInRange<size_t>(0, streams.size() - 1)];
            if (in.ConsumeBool()) {
              std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 200));
              (void)s->Write(bytes);
            } else {
              (void)s->Close();
            }
          }
          break;
        case 11:  // the framer polls the application's streams
          for (auto& s : streams) {
            streamFrameResult r = s->popStreamFrame(in.ConsumeIntegralInRange<protocol::ByteCount>(1, 1400),
                                                    protocol::Version1);
            if (r.Frame.WireFrame != nullptr) inFlight.push_back(r);
            controlFrameResult c = s->getControlFrame(kNow);
            if (c.Ok && c.Frame.Handler != nullptr) controlInFlight.push_back(c);
          }
          break;
        case 12:  // settle a STREAM frame
          if (!inFlight.empty()) {
            const size_t i = in.ConsumeIntegralInRange<size_t>(0, inFlight.size() - 1);
            streamFrameResult r = inFlight[i];
            inFlight.erase(inFlight.begin() + static_cast<std::ptrdiff_t>(i));
            if (in.ConsumeBool()) {
              r.Frame.Handler->OnAcked(r.Frame.WireFrame);
            } else {
              r.Frame.Handler->OnLost(r.Frame.WireFrame);
            }
          }
          break;
        case 13:  // settle a RESET_STREAM; the application may let go of a stream
          if (!controlInFlight.empty()) {
            controlFrameResult c = controlInFlight.back();
            controlInFlight.pop_back();
            if (in.ConsumeBool()) {
              c.Frame.Handler->OnAcked(c.Frame.WireFrame);
            } else {
              c.Frame.Handler->OnLost(c.Frame.WireFrame);
            }
          }
          if (!streams.empty() && in.ConsumeBool()) streams.erase(streams.begin());
          break;
      }
      if (err) {
        Require(IsExpectedError(err));
        closed = true;
      }
    }
    // The connection ends; its sent-packet records go before the map.
    m.CloseWithError(utils::NewError("connection closed"));
    inFlight.clear();
    controlInFlight.clear();
    snd->m = nullptr;
  }
  return 0;
}
