/*
 * Drives a streams map from both ends: peer frames go in through the Handle calls, the
 * application's side goes through open, accept and delete, and the frames the map wants sent are
 * collected in a queue for inspection. A shared fixture builds the map for either perspective and
 * runs calls that may block on threads of their own, so that a test can check that they wait and
 * then release them. The expected IDs follow the QUIC numbering: the two low bits hold initiator
 * and direction, so streams of one kind are 4 apart. The later tests also hold real streams and
 * their sent frames, to check what closing, 0-RTT rejection and deletion do to them.
 */
#include "quic/streams_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "quic/stream_test_util.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;
using protocol::StreamID;
using testutil::Bytes;

// A fixed receive time, one hour after zero, so that the frame handlers see the same clock in each
// run.
monotime::Time Now0() { return monotime::Time::FromNanos(3600'000'000'000); }
const protocol::Version kV = protocol::Version1;

using StreamResult = utils::Result<std::shared_ptr<Stream>>;

// The callbacks given to the map capture the fixture itself, so the map reports into these
// members, and a change to them is seen by a map that already exists.
class StreamsMapTest : public ::testing::Test {
 protected:
  // The two limits bound what the peer may open. The map's own streams start with no credit and
  // need GrantBidi or transport parameters first. A second call in one test replaces the map but
  // keeps the queued frames.
  void Make(protocol::Perspective p, uint64_t maxBidi = 100, uint64_t maxUni = 100) {
    perspective = p;
    m = std::make_unique<streamsMap>(
        sender,
        [this](wire::FramePtr f) {
          // An opener that finds no credit queues its STREAMS_BLOCKED from its own thread while
          // the test thread may be reading, hence the lock.
          std::lock_guard<std::mutex> lock(mu);
          queued.push_back(std::move(f));
        },
        [this](StreamID id) { return fcs.Stream(id, 1 << 20, initialSendWindow); }, maxBidi, maxUni, p);
  }
  // The exchange leaves the queue empty, so each call returns just the frames queued since the
  // previous one.
  std::vector<wire::FramePtr> TakeQueued() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(queued, {});
  }
  // The returned error is true when set, so ASSERT_FALSE(Frame(...)) means that the map took the
  // frame.
  utils::Error Frame(StreamID id, protocol::ByteCount offset = 0, const char* data = "x", bool fin = false) {
    return m->HandleStreamFrame(testutil::MakeStreamFrame(id, offset, Bytes(data), fin), Now0());
  }
  // n is the total number of streams allowed since the start, not an increment: GrantBidi(1)
  // followed by GrantBidi(2) adds one stream.
  void GrantBidi(protocol::StreamNum n) { m->HandleMaxStreamsFrame(wire::MaxStreamsFrame(protocol::StreamTypeBidi, n)); }
  // The launch policy forces a real thread; a deferred call would never look blocked. The
  // destructor of such a future waits for the call to end, so a test has to release each opener by
  // credit, cancellation or closing.
  std::future<StreamResult> OpenAsync(const utils::Context& ctx = utils::Context::Background()) {
    return std::async(std::launch::async, [this, ctx] { return m->OpenStreamSync(ctx); });
  }
  std::future<StreamResult> AcceptAsync(const utils::Context& ctx = utils::Context::Background()) {
    return std::async(std::launch::async, [this, ctx] { return m->AcceptStream(ctx); });
  }
  // True only says that nothing arrived within 30 ms. The wait also gives the new thread time to
  // join the map's queue, which the tests on ordering rely on.
  template <class T>
  static bool StillBlocked(std::future<T>& f) {
    return f.wait_for(30ms) == std::future_status::timeout;
  }
  // A call that takes longer than ten seconds is recorded as a failure. The result is moved out of
  // the future, so this works once per future.
  template <class T>
  static T Get(std::future<T>& f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  std::shared_ptr<testutil::fakeStreamSender> sender = std::make_shared<testutil::fakeStreamSender>();
  testutil::flowControllers fcs;
  protocol::Perspective perspective = PerspectiveServer;
  // Read when a stream is created, so it has to be set before the stream it should affect is
  // opened.
  protocol::ByteCount initialSendWindow = 1 << 30;  // what the factory gives new streams
  std::unique_ptr<streamsMap> m;
  std::mutex mu;
  std::vector<wire::FramePtr> queued;
};

// For other errors the text gets a prefix that matches no expected message, and the failure output
// still shows the cause.
std::string MessageOf(const utils::Error& err) {
  const auto* te = err.As<qerr::TransportError>();
  return te != nullptr ? te->ErrorMessage : "not a transport error: " + err.Text();
}
// All bits set stands for "no transport error" and equals none of the codes the tests expect.
qerr::TransportErrorCode CodeOf(const utils::Error& err) {
  const auto* te = err.As<qerr::TransportError>();
  return te != nullptr ? te->ErrorCode : ~qerr::TransportErrorCode{0};
}

TEST_F(StreamsMapTest, PeerStreamLimit) {
  Make(PerspectiveClient, 100);
  // To a client the peer's bidirectional streams are 1, 5, 9 and so on, so the 100th is 1 + 99 * 4
  // = 397, and 401 is the first one over the limit.
  ASSERT_FALSE(Frame(397));
  utils::Error err = Frame(401);
  EXPECT_EQ(CodeOf(err), qerr::StreamLimitError);
  EXPECT_EQ(MessageOf(err), "peer tried to open stream 401 (current limit: 397)");
  // Unidirectional peer streams have their own limit.
  Make(PerspectiveClient, 100, 0);
  // Stream 3 is the first unidirectional stream of a server. With none allowed there is no highest
  // permitted ID, and the message shows -1.
  EXPECT_EQ(MessageOf(Frame(3)), "peer tried to open stream 3 (current limit: -1)");
}

TEST_F(StreamsMapTest, FirstFrameOpensAllLowerStreams) {
  Make(PerspectiveServer);
  // A frame for stream 8 implies that 0 and 4 exist too, even if their own frames are late or
  // lost. They are handed out in ID order.
  ASSERT_FALSE(Frame(8));
  for (StreamID want : {0, 4, 8}) {
    StreamResult r = m->AcceptStream(utils::Context::Background());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->StreamID(), want);
  }
  // All three streams are taken by now, so this acceptor has to wait until the frame for 12
  // creates the next one.
  auto f = AcceptAsync();
  EXPECT_TRUE(StillBlocked(f));
  ASSERT_FALSE(Frame(12));
  StreamResult r = Get(f);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->StreamID(), 12);
}

TEST_F(StreamsMapTest, DeletingAnAcceptedStreamGrantsCredit) {
  Make(PerspectiveServer, 100);
  // 396 = 99 * 4 is the 100th stream of a client, so this one frame uses up the whole limit.
  ASSERT_FALSE(Frame(396));
  std::vector<std::shared_ptr<Stream>> accepted;
  // The streams must be accepted first: deleting one that the application has not yet received
  // grants no credit, as the next test shows.
  for (int i = 0; i < 100; ++i) accepted.push_back(*m->AcceptStream(utils::Context::Background()));
  EXPECT_EQ(CodeOf(Frame(400)), qerr::StreamLimitError);
  // Neither accepting streams nor refusing one makes the map send a frame.
  EXPECT_TRUE(TakeQueued().empty());
  ASSERT_FALSE(m->DeleteStream(40));
  std::vector<wire::FramePtr> q = TakeQueued();
  ASSERT_EQ(q.size(), 1u);
  const auto* ms = wire::FrameAs<wire::MaxStreamsFrame>(*q[0]);
  ASSERT_NE(ms, nullptr);
  EXPECT_EQ(ms->Type, protocol::StreamTypeBidi);
  // The limit is cumulative: 100 plus the one deleted stream. Its last ID is 100 * 4 = 400, so 400
  // passes now and 404 does not.
  EXPECT_EQ(ms->MaxStreamNum, 101);
  EXPECT_FALSE(Frame(400));
  EXPECT_EQ(CodeOf(Frame(404)), qerr::StreamLimitError);
}

// With a limit of 1 the credit for a second stream can only come from stream 0. The deletion is
// held back until the application has been given the stream, and only then does the limit rise to
// 2, which admits stream 4.
TEST_F(StreamsMapTest, StreamCompletedBeforeAcceptIsDeletedWhenHandedOut) {
  Make(PerspectiveServer, 1);
  ASSERT_FALSE(Frame(0));
  ASSERT_FALSE(m->DeleteStream(0));  // as if it had completed
  EXPECT_TRUE(TakeQueued().empty());  // no credit yet
  // The pending deletion is remembered, so a second one is an error although the stream is still
  // waiting to be accepted.
  utils::Error twice = m->DeleteStream(0);
  EXPECT_EQ(CodeOf(twice), qerr::StreamStateError);
  EXPECT_EQ(MessageOf(twice), "tried to delete incoming stream 0 multiple times");
  // Frames for it are ignored meanwhile.
  EXPECT_FALSE(Frame(0, 1, "y"));
  StreamResult r = m->AcceptStream(utils::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->StreamID(), 0);
  std::vector<wire::FramePtr> q = TakeQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(wire::FrameAs<wire::MaxStreamsFrame>(*q[0])->MaxStreamNum, 2);
  EXPECT_FALSE(Frame(4));
}

// Packets can be reordered or repeated, so frames for a finished stream are normal. The map must
// tell an ID that was used and deleted from one that was never opened, and report no error for the
// former.
TEST_F(StreamsMapTest, FramesForDeletedStreamsAreIgnored) {
  Make(PerspectiveServer);
  ASSERT_FALSE(Frame(0));
  ASSERT_TRUE(m->AcceptStream(utils::Context::Background()));
  ASSERT_FALSE(m->DeleteStream(0));
  EXPECT_FALSE(Frame(0, 5, "late"));
  EXPECT_FALSE(m->HandleResetStreamFrame(wire::ResetStreamFrame(0, 1, 10), Now0()));
  EXPECT_FALSE(m->HandleStopSendingFrame(wire::StopSendingFrame(0, 1)));
  EXPECT_FALSE(m->HandleMaxStreamDataFrame(wire::MaxStreamDataFrame(0, 100)));
  EXPECT_FALSE(m->HandleStreamDataBlockedFrame(wire::StreamDataBlockedFrame(0, 100)));
}

TEST_F(StreamsMapTest, FramesOfTheWrongKind) {
  Make(PerspectiveClient);
  // Opens the client's streams 0 and 4, which makes 8 the first own bidirectional ID that does not
  // exist.
  GrantBidi(2);
  ASSERT_TRUE(m->OpenStreamSync(utils::Context::Background()));
  ASSERT_TRUE(m->OpenStreamSync(utils::Context::Background()));
  struct Case {
    const char* name;
    utils::Error err;
    qerr::TransportErrorCode code;
    const char* message;
  };
  // The calls run in this order while the array is built, all against the same map; the loop only
  // compares their results. For a client, 2 and 6 are its own unidirectional streams, on which it
  // only sends, and 3 is one of the peer's, on which it only receives.
  const Case cases[] = {
      {"RESET_STREAM for an own unidirectional stream",
       m->HandleResetStreamFrame(wire::ResetStreamFrame(2, 0, 0), Now0()), qerr::StreamStateError,
       "invalid frame for receive stream 2"},
      {"STREAM for an own unidirectional stream", Frame(6), qerr::StreamStateError,
       "invalid frame for receive stream 6"},
      {"STOP_SENDING for a peer unidirectional stream", m->HandleStopSendingFrame(wire::StopSendingFrame(3, 0)),
       qerr::StreamStateError, "invalid frame for send stream 3"},
      {"MAX_STREAM_DATA for an own stream never opened",
       m->HandleMaxStreamDataFrame(wire::MaxStreamDataFrame(8, 100)), qerr::StreamStateError,
       "peer attempted to open stream 8"},
      {"STREAM for an own stream never opened", Frame(8), qerr::StreamStateError, "peer attempted to open stream 8"},
      {"deleting an unknown own stream", m->DeleteStream(12), qerr::StreamStateError,
       "tried to delete unknown outgoing stream 12"},
      {"deleting an unknown peer stream", m->DeleteStream(5), qerr::StreamStateError,
       "tried to delete unknown incoming stream 5"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(CodeOf(tc.err), tc.code);
    EXPECT_EQ(MessageOf(tc.err), tc.message);
  }
  // The own streams that exist take their frames.
  EXPECT_FALSE(m->HandleMaxStreamDataFrame(wire::MaxStreamDataFrame(4, 100)));
  EXPECT_FALSE(Frame(4));
}

TEST_F(StreamsMapTest, OpenersWaitForCreditInOrder) {
  Make(PerspectiveClient);
  // A client starts with no credit, so the first opener waits and announces the limit that holds
  // it back, 0.
  auto a = OpenAsync();
  EXPECT_TRUE(StillBlocked(a));
  std::vector<wire::FramePtr> q = TakeQueued();
  ASSERT_EQ(q.size(), 1u);
  const auto* sb = wire::FrameAs<wire::StreamsBlockedFrame>(*q[0]);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->Type, protocol::StreamTypeBidi);
  EXPECT_EQ(sb->StreamLimit, 0);
  auto b = OpenAsync();
  EXPECT_TRUE(StillBlocked(b));
  EXPECT_TRUE(TakeQueued().empty());  // one STREAMS_BLOCKED per limit

  GrantBidi(1);
  StreamResult ra = Get(a);
  ASSERT_TRUE(ra);
  EXPECT_EQ((*ra)->StreamID(), 0);
  // One stream of credit releases the opener that came first and nobody else; b needs the limit to
  // reach 2.
  EXPECT_TRUE(StillBlocked(b));
  GrantBidi(2);
  StreamResult rb = Get(b);
  ASSERT_TRUE(rb);
  EXPECT_EQ((*rb)->StreamID(), 4);
  // With credit left, opening does not wait.
  GrantBidi(3);
  StreamResult rc = m->OpenStreamSync(utils::Context::Background());
  ASSERT_TRUE(rc);
  EXPECT_EQ((*rc)->StreamID(), 8);
}

// Credit that serves only part of the queue leaves the others blocked at a new limit, and the peer
// has to hear of that one as well.
TEST_F(StreamsMapTest, TooLittleNewCreditIsAnnounced) {
  Make(PerspectiveClient);
  std::vector<std::future<StreamResult>> openers;
  for (int i = 0; i < 3; ++i) {
    openers.push_back(OpenAsync());
    EXPECT_TRUE(StillBlocked(openers.back()));  // keeps the queue order
  }
  (void)TakeQueued();
  // The announcement for limit 0 has been drained, so the frame found below must come from this
  // grant: one opener served, two still waiting at limit 1.
  GrantBidi(1);
  StreamResult first = Get(openers[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->StreamID(), 0);
  EXPECT_TRUE(StillBlocked(openers[1]));
  std::vector<wire::FramePtr> q = TakeQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(wire::FrameAs<wire::StreamsBlockedFrame>(*q[0])->StreamLimit, 1);
  // Two more streams at once release both remaining openers, and the IDs still follow the order of
  // the queue.
  GrantBidi(3);
  EXPECT_EQ((*Get(openers[1]))->StreamID(), 4);
  EXPECT_EQ((*Get(openers[2]))->StreamID(), 8);
}

TEST_F(StreamsMapTest, CancelledOpenerLeavesTheQueue) {
  Make(PerspectiveClient);
  utils::CancelContext first = utils::WithCancel(utils::Context::Background());
  auto a = OpenAsync(first.Ctx);
  EXPECT_TRUE(StillBlocked(a));
  auto b = OpenAsync();
  EXPECT_TRUE(StillBlocked(b));
  first.Cancel();
  StreamResult ra = Get(a);
  ASSERT_FALSE(ra);
  EXPECT_TRUE(utils::Is(ra.error(), utils::ErrContextCanceled()));
  // Stream 0 goes to b, which shows that the cancelled opener used up neither an ID nor the
  // credit.
  GrantBidi(1);
  StreamResult rb = Get(b);
  ASSERT_TRUE(rb);
  EXPECT_EQ((*rb)->StreamID(), 0);
  // A context cancelled before the call fails at once.
  utils::CancelContext done = utils::WithCancel(utils::Context::Background());
  // Without credit or peer streams both calls would block, so their return shows that the context
  // is checked before waiting.
  done.Cancel();
  EXPECT_FALSE(m->OpenStreamSync(done.Ctx));
  EXPECT_FALSE(m->AcceptStream(done.Ctx));
}

TEST_F(StreamsMapTest, CloseWithErrorEndsEverything) {
  Make(PerspectiveClient);
  GrantBidi(1);
  std::shared_ptr<Stream> own = *m->OpenStreamSync(utils::Context::Background());
  ASSERT_FALSE(Frame(1));
  std::shared_ptr<Stream> peer = *m->AcceptStream(utils::Context::Background());
  auto opener = OpenAsync();
  auto acceptor1 = AcceptAsync();
  // Two acceptors, since closing has to release every waiter and not just one. The second is not
  // checked for blocking; it may reach the map before or after the close and gets the same error.
  auto acceptor2 = AcceptAsync();
  EXPECT_TRUE(StillBlocked(opener));
  EXPECT_TRUE(StillBlocked(acceptor1));
  const utils::Error closed = utils::NewError("connection closed");
  m->CloseWithError(closed);
  EXPECT_TRUE(utils::Is(Get(opener).error(), closed));
  EXPECT_TRUE(utils::Is(Get(acceptor1).error(), closed));
  EXPECT_TRUE(utils::Is(Get(acceptor2).error(), closed));
  EXPECT_TRUE(utils::Is(m->OpenStreamSync(utils::Context::Background()).error(), closed));
  uint8_t buf[4];
  // Streams of both origins fail with the same error, although the application still holds
  // references to them.
  for (const auto& s : {own, peer}) {
    EXPECT_TRUE(utils::Is(s->Read(buf).Err, closed));
    EXPECT_TRUE(utils::Is(s->Write(Bytes("x")).Err, closed));
  }
}

TEST_F(StreamsMapTest, TransportParametersSetLimitsAndWindows) {
  initialSendWindow = 0;  // what the connection's factory gives before the peer's parameters
  Make(PerspectiveClient);
  GrantBidi(1);  // remembered from an earlier connection, say
  std::shared_ptr<Stream> early = *m->OpenStreamSync(utils::Context::Background());
  // The stream takes all 13 bytes although its window is 0; only sending is held back, so no frame
  // comes out yet.
  ASSERT_EQ(early->Write(Bytes("0123456789abc")).N, 13u);
  EXPECT_EQ(early->popStreamFrame(1200, kV).Frame.WireFrame, nullptr);
  auto opener = OpenAsync();
  EXPECT_TRUE(StillBlocked(opener));
  wire::TransportParameters p;
  p.MaxBidiStreamNum = 2;
  // "Remote" is seen from the peer that sent the parameters: a stream opened by this client is
  // remote to it.
  p.InitialMaxStreamDataBidiRemote = 10;
  m->HandleTransportParameters(p);
  EXPECT_EQ((*Get(opener))->StreamID(), 4);
  // The open stream got the peer's window.
  streamFrameResult r = early->popStreamFrame(1200, kV);
  ASSERT_NE(r.Frame.WireFrame, nullptr);
  // The window lets 10 of the 13 bytes out. The remaining 3 are what the blocked frame tells the
  // peer about.
  EXPECT_EQ(r.Frame.WireFrame->Data.size(), 10u);
  EXPECT_NE(r.Blocked, nullptr);
  r.Frame.Handler->OnAcked(r.Frame.WireFrame);
}

TEST_F(StreamsMapTest, ResetFor0RTT) {
  Make(PerspectiveClient);
  GrantBidi(1);
  std::shared_ptr<Stream> s = *m->OpenStreamSync(utils::Context::Background());
  ASSERT_EQ(s->Write(Bytes("early")).N, 5u);
  // Leaves a frame in flight across the reset, to be reported lost at the end.
  streamFrameResult inFlight = s->popStreamFrame(1200, kV);
  m->ResetFor0RTT();
  EXPECT_TRUE(utils::Is(m->OpenStreamSync(utils::Context::Background()).error(), Err0RTTRejected()));
  EXPECT_TRUE(utils::Is(m->AcceptStream(utils::Context::Background()).error(), Err0RTTRejected()));
  EXPECT_EQ(Err0RTTRejected().Text(), "0-RTT rejected");
  uint8_t buf[4];
  EXPECT_TRUE(utils::Is(s->Read(buf).Err, Err0RTTRejected()));
  // The fresh maps start without the old streams or their credit.
  EXPECT_EQ(MessageOf(m->HandleMaxStreamDataFrame(wire::MaxStreamDataFrame(0, 100))),
            "peer attempted to open stream 0");
  // Dropping the test's reference first means that it no longer keeps the stream alive when the
  // loss is reported.
  s.reset();
  // The old frame's record may still be settled.
  inFlight.Frame.Handler->OnLost(inFlight.Frame.WireFrame);
}

// The streams map keeps a deleted stream's send half while its frames are
// in flight, so that their late acknowledgements find it.
TEST_F(StreamsMapTest, DeletedStreamWithFramesInFlight) {
  Make(PerspectiveClient);
  // Deletes the stream from within the completion callback, so an acknowledgement can remove the
  // very stream it belongs to.
  sender->onCompleted = [this](StreamID id) { ASSERT_FALSE(m->DeleteStream(id)); };
  GrantBidi(1);
  std::shared_ptr<Stream> s = *m->OpenStreamSync(utils::Context::Background());
  ASSERT_EQ(s->Write(Bytes("payload")).N, 7u);
  streamFrameResult data = s->popStreamFrame(1200, kV);
  ASSERT_NE(data.Frame.WireFrame, nullptr);
  // The peer stops the sending side and ends its own: both halves finish
  // while the STREAM frame is still in flight.
  ASSERT_FALSE(m->HandleStopSendingFrame(wire::StopSendingFrame(0, 3)));
  // Closing reports an error here because the peer has already stopped the sending side.
  ASSERT_TRUE(s->Close());
  ASSERT_FALSE(Frame(0, 0, "", true));
  uint8_t buf[4];
  // Reading the end of the stream finishes the receiving half. The sending half still waits for
  // its RESET_STREAM to be acknowledged.
  ASSERT_TRUE(utils::Is(s->Read(buf).Err, utils::ErrEOF()));
  controlFrameResult rst = s->getControlFrame(Now0());
  ASSERT_TRUE(rst.Ok);
  std::weak_ptr<Stream> weak = s;
  // From here on the test holds only a weak reference, which can expire only if the map lets the
  // stream go as well.
  s.reset();
  rst.Frame.Handler->OnAcked(rst.Frame.WireFrame);  // completes the stream: deleted
  EXPECT_EQ(sender->Completed(), std::vector<StreamID>{0});
  EXPECT_TRUE(weak.expired());
  // Would be a use after free if the send half had gone with the stream.
  data.Frame.Handler->OnAcked(data.Frame.WireFrame);
  // The next deletion sweeps the settled half away.
  GrantBidi(2);
  std::shared_ptr<Stream> s2 = *m->OpenStreamSync(utils::Context::Background());
  // This stream closes normally, so the frame popped next carries its FIN, and acknowledging that
  // completes stream 4.
  ASSERT_FALSE(s2->Close());
  streamFrameResult fin = s2->popStreamFrame(1200, kV);
  ASSERT_FALSE(Frame(4, 0, "", true));
  ASSERT_TRUE(utils::Is(s2->Read(buf).Err, utils::ErrEOF()));
  fin.Frame.Handler->OnAcked(fin.Frame.WireFrame);
  EXPECT_EQ(sender->Completed(), (std::vector<StreamID>{0, 4}));
}

}  // namespace
}  // namespace quic
