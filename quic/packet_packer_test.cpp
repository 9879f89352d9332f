/*
 * Builds packets with a packetPacker over fixed keys and reads them back with an unpacker that
 * holds the opposite side's keys, so most expectations are about what the peer would see and not
 * about the packer's own report. A test queues work in the sources that the fixture owns (crypto
 * streams, framer, ACKs, datagrams, lost frames), calls one packing method, then opens the buffer
 * and compares levels, frame order, padding and packet numbers. Small fakes stand in where a test
 * must steer the input: a pop that disagrees with its peek, a length that is misreported, ACKs
 * that never run out. make() rebuilds the whole set for a perspective and version and has to run
 * before work is queued, since it discards the earlier sources. The last test repeats the round
 * trip through newPacketPacker with the connection's real handlers.
 */
#include "quic/packet_packer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "quic/datagram_queue.h"
#include "quic/internal/ackhandler/path_packet_number_manager.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/packet_unpacker.h"
#include "quic/quicvarint/varint.h"
#include "testing/fixed_keys_crypto_setup.h"
#include "testing/hex.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ByteCount;
using protocol::ConnectionID;
using protocol::Encryption0RTT;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using protocol::EncryptionLevel;
using protocol::InvalidPathID;
using protocol::PathID;
using protocol::Perspective;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;
using protocol::Version;
using protocol::Version1;
using protocol::Version2;
using testing::FixedKeysCryptoSetup;
using testing::KeyState;

// Eight bytes long, which the size arithmetic below depends on: a 1-RTT header is 1 + 8 + the
// packet number length, so 11 bytes with a two-byte number.
const ConnectionID kDestConnID = protocol::ParseConnectionID(testing::FromHex("0102030405060708"));
// Four bytes long; it enters only the long-header sums, such as the 24-byte Initial header worked
// out further down.
const ConnectionID kSrcConnID = protocol::ParseConnectionID(testing::FromHex("a1a2a3a4"));
const monotime::Time kNow = monotime::Time::FromNanos(1'000'000'000'000);

// Relies on the four levels being numbered from 1 to 4, to match the arrays of four in fakeAcks. A
// level of 0 would wrap around to a huge index.
size_t levelIndex(EncryptionLevel l) { return static_cast<size_t>(l) - 1; }

// ACKs that are always there once set: every call returns a fresh copy, so
// that truncation in one packet does not leak into the next.
class fakeAcks final : public ackFrameSource {
 public:
  // The call is recorded before the lookup, so a request that finds no ACK is logged too.
  // onlyIfQueued is only noted and does not change the answer. The pointer refers to the level's
  // slot in `returned`, so the next call for that level overwrites it, which is the lifetime
  // ackFrameSource allows.
  wire::AckFrame* GetAckFrame(EncryptionLevel level, monotime::Time, bool onlyIfQueued, PathID pathID) override {
    calls.push_back({level, onlyIfQueued, pathID});
    const size_t i = levelIndex(level);
    if (!acks[i]) return nullptr;
    returned[i] = *acks[i];
    return &returned[i];
  }
  // Ranges are given as {smallest, largest} with the highest range first, for example {{10, 20},
  // {1, 5}}. The ACK stays in place until a test replaces it or clears `acks`.
  void Set(EncryptionLevel level, std::vector<wire::AckRange> ranges) {
    wire::AckFrame f;
    f.AckRanges = std::move(ranges);
    acks[levelIndex(level)] = f;
  }

  struct call {
    EncryptionLevel level;
    bool onlyIfQueued;
    PathID pathID;
  };
  std::vector<call> calls;
  std::array<std::optional<wire::AckFrame>, 4> acks;
  // Backing store for the pointers handed out. The packer may drop ranges from these copies while
  // the originals in `acks` stay complete.
  std::array<wire::AckFrame, 4> returned;
};

// The real per-path packet numbers; popSkew makes a pop disagree with the
// peek before it.
class testPacketNumbers final : public packetNumberManager {
 public:
  std::pair<PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(PathID pathID, EncryptionLevel level) override {
    return m.PeekPacketNumber(pathID, level);
  }
  // The skew changes only the number returned; the manager below still advances normally. With
  // popSkew 1 a peek gives 0 and the pop that follows gives 1. The pop is recorded so that tests
  // can prove that a failed attempt took no number, or see which path was charged.
  PacketNumber PopPacketNumber(PathID pathID, EncryptionLevel level) override {
    pops.push_back({pathID, level});
    return m.PopPacketNumber(pathID, level) + popSkew;
  }

  ackhandler::PathPacketNumberManager m;
  PacketNumber popSkew = 0;
  std::vector<std::pair<PathID, EncryptionLevel>> pops;
};

class fakeDatagrams final : public datagramFrameSource {
 public:
  std::shared_ptr<wire::DatagramFrame> Peek() override { return q.empty() ? nullptr : q.front(); }
  // Removing from an empty deque is undefined behaviour, so this must follow a Peek that returned
  // a frame.
  void Pop() override { q.pop_front(); }
  std::deque<std::shared_ptr<wire::DatagramFrame>> q;
};

class fakeConnFC final : public flowcontrol::ConnectionFlowController {
 public:
  bool AddBytesRead(ByteCount) override { return false; }
  void AddBytesSent(ByteCount) override {}
  ByteCount GetWindowUpdate(monotime::Time) override { return 0; }
  flowcontrol::NewlyBlocked IsNewlyBlocked() override { return {}; }
  utils::Error Reset() override { return {}; }
  // A window of 1048576 bytes, far above the largest stream used here (4000 bytes), so connection
  // flow control does not shape the packets.
  ByteCount SendWindowSize() const override { return 1 << 20; }
  bool UpdateSendWindow(ByteCount) override { return false; }
};

// A send stream with `remaining` bytes of 0x42; the frames it made are
// released when it goes, as a send stream does once they are acknowledged.
class fakeStream final : public streamFrameGetter {
 public:
  fakeStream(protocol::StreamID id, ByteCount remaining) : id_(id), remaining_(remaining) {}
  ~fakeStream() {
    // Gives back the pooled frames this stream handed out, once each. Results that still point to
    // them become invalid here, which is why the fixture keeps its streams until the next make().
    for (wire::StreamFrame* f : made_) f->PutBack();
  }
  // Cuts the next piece of the stream to fit maxBytes and reports whether more is left, so the
  // framer can ask again for the next packet. The offset moves by the length taken, which makes
  // successive frames contiguous.
  streamFrameResult popStreamFrame(ByteCount maxBytes, protocol::Version v) override {
    streamFrameResult r;
    wire::StreamFrame* f = wire::GetStreamFrame();
    f->StreamID = id_;
    f->Offset = offset_;
    f->DataLenPresent = true;
    // The stream ID and offset are filled in first because the limit is asked of the frame itself.
    // The smaller of that limit and the remaining bytes is taken, so a stream of 400 bytes with
    // ample room ends in one frame and HasMore is false.
    const ByteCount n = std::min(remaining_, f->MaxDataLen(maxBytes, v));
    f->Data.assign(static_cast<size_t>(n), 0x42);
    offset_ += n;
    remaining_ -= n;
    made_.push_back(f);
    r.Frame.WireFrame = f;
    r.HasMore = remaining_ > 0;
    return r;
  }

 private:
  protocol::StreamID id_;
  ByteCount remaining_;
  ByteCount offset_ = 0;
  std::vector<wire::StreamFrame*> made_;
};

// The real framer; lie adds to the length it reports.
class testFrameSource final : public frameSource {
 public:
  // fc is declared before f and is therefore constructed first; the framer gets a pointer to it,
  // so swapping the two members would hand it an object not yet built.
  testFrameSource() : f(&fc) {}
  // The frames are appended truthfully and only the returned length is changed, so a non-zero
  // `lie` makes the packer's plan differ from what it then writes.
  ByteCount Append(std::vector<ackhandler::Frame>& frames, std::vector<ackhandler::StreamFrame>& streamFrames,
                   ByteCount maxLen, monotime::Time now, protocol::Version v) override {
    return f.Append(frames, streamFrames, maxLen, now, v) + lie;
  }
  bool HasData() override { return f.HasData(); }

  fakeConnFC fc;
  framer f;
  ByteCount lie = 0;
};

// Gives a frame an owner whose address can be told apart from the retransmission queue's handlers,
// so a test can check that the packer passes a handler through untouched.
class countingHandler final : public ackhandler::FrameHandler {
 public:
  void OnAcked(const std::shared_ptr<wire::Frame>&) override { ++acked; }
  void OnLost(const std::shared_ptr<wire::Frame>&) override { ++lost; }
  int acked = 0;
  int lost = 0;
};

// One packet of a datagram as the peer reads it.
struct openedPacket {
  EncryptionLevel level{};
  PacketNumber pn = 0;
  // Size on the wire, tag included. openDatagram uses it to step to the next packet.
  size_t size = 0;
  ConnectionID destConnID;
  protocol::KeyPhaseBit kp = protocol::KeyPhaseUndefined;
  std::vector<wire::FrameType> types;  // in wire order, PADDING left out
  std::vector<wire::FramePtr> frames;  // every frame but ACK, STREAM and DATAGRAM
  std::optional<wire::AckFrame> ack;
  std::vector<std::pair<protocol::StreamID, size_t>> streams;  // id, data length
  std::vector<size_t> datagrams;                               // data lengths
  // Counts PADDING bytes wherever they stand: between frames, before the first and after the last.
  size_t padding = 0;

  // Returns the first frame of type T, or null. ACK, STREAM and DATAGRAM frames are kept in their
  // own fields and so are not found here. The pointer depends on the frame staying alive, which
  // holding the openedPacket ensures.
  template <class T>
  const T* find() const {
    for (const wire::FramePtr& f : frames) {
      if (const T* t = wire::FrameAs<T>(*f)) return t;
    }
    return nullptr;
  }
};

// Splits a decrypted payload into its frames and sorts them into the fields of op. It returns void
// because the ASSERT macros need that; a failed one ends only this function and leaves op partly
// filled, with the failure recorded for the running test.
void parseFrames(openedPacket& op, std::span<const uint8_t> payload, Version v) {
  wire::FrameParser parser(true, true, false);
  size_t off = 0;
  for (;;) {
    wire::ParsedType t = parser.ParseType(payload.subspan(off), op.level);
    if (t.err) {
      // The end of the payload is reported as an end-of-file error, which is the normal way out of
      // the loop. What was consumed by then is trailing padding; any other error is a real parse
      // failure.
      ASSERT_TRUE(utils::Is(t.err, utils::ErrEOF())) << t.err;
      op.padding += t.consumed;
      return;
    }
    // The parser skips padding in front of a type and counts it as consumed. For two PADDING bytes
    // followed by PING, 3 bytes are consumed and the type takes 1, so 2 are added.
    op.padding += t.consumed - quicvarint::Len(t.type);
    off += t.consumed;
    op.types.push_back(t.type);
    std::span<const uint8_t> rest = payload.subspan(off);
    if (wire::IsAckFrameType(t.type)) {
      auto r = parser.ParseAckFrame(t.type, rest, op.level, v);
      ASSERT_TRUE(r.has_value()) << r.error();
      // Copied by value, so the result does not depend on the parser, which goes out of scope with
      // this function.
      op.ack = *r->frame;
      off += r->consumed;
    } else if (wire::IsStreamFrameType(t.type)) {
      auto r = parser.ParseStreamFrame(t.type, rest, v);
      ASSERT_TRUE(r.has_value()) << r.error();
      // Only the stream ID and the data length are kept, so the pooled frame can be returned
      // straight away on the next line.
      op.streams.emplace_back(r->frame->StreamID, r->frame->Data.size());
      r->frame->PutBack();
      off += r->consumed;
    } else if (wire::IsDatagramFrameType(t.type)) {
      auto r = parser.ParseDatagramFrame(t.type, rest, v);
      ASSERT_TRUE(r.has_value()) << r.error();
      op.datagrams.push_back(r->frame->Data.size());
      off += r->consumed;
    } else {
      auto r = parser.ParseLessCommonFrame(t.type, rest, v);
      ASSERT_TRUE(r.has_value()) << r.error();
      op.frames.push_back(r->frame);
      off += r->consumed;
    }
  }
}

// Opens every packet of a datagram with the peer's keys.
std::vector<openedPacket> openDatagram(unpacker& u, std::span<const uint8_t> datagram, size_t connIDLen, Version v) {
  // The unpacker takes writable bytes, so it works on a copy and the packet buffer under test
  // keeps its sealed contents. A test can therefore open the same buffer again or inspect it
  // afterwards.
  std::vector<uint8_t> bytes(datagram.begin(), datagram.end());
  std::vector<openedPacket> out;
  size_t off = 0;
  while (off < bytes.size()) {
    std::span<uint8_t> rest = std::span<uint8_t>(bytes).subspan(off);
    openedPacket op;
    // A long-header packet states its own length, so several can be split off one after the other.
    // A short-header packet has no length field and takes all the bytes left, so it must be the
    // last in the datagram. Callers with several 1-RTT packets in one buffer have to cut them
    // apart first.
    if (wire::IsLongHeaderPacket(rest[0])) {
      wire::ParsePacketResult pr = wire::ParsePacket(rest);
      EXPECT_FALSE(pr.err) << pr.err;
      // Returns the packets opened so far; the test then also fails on the number of packets
      // instead of reading entries that do not exist.
      if (pr.err) return out;
      std::span<uint8_t> packet = rest.first(pr.packet.size());
      auto r = u.UnpackLongHeader(pr.hdr, packet);
      EXPECT_TRUE(r.has_value()) << r.error();
      if (!r) return out;
      op.level = r->encryptionLevel;
      op.pn = r->hdr.PacketNumber;
      op.destConnID = r->hdr.DestConnectionID;
      op.size = packet.size();
      parseFrames(op, r->data, v);
    } else {
      auto r = u.UnpackShortHeader(kNow, rest);
      EXPECT_TRUE(r.has_value()) << r.error();
      if (!r) return out;
      op.level = Encryption1RTT;
      op.pn = r->pn;
      op.kp = r->kp;
      // The short header carries neither the connection ID's length nor a parsed header in the
      // result, so the ID is read from the bytes directly: it starts after the first byte, and the
      // caller must know how long it is.
      op.destConnID = protocol::ParseConnectionID(rest.subspan(1, connIDLen));
      op.size = rest.size();
      parseFrames(op, r->data, v);
    }
    off += op.size;
    out.push_back(std::move(op));
  }
  return out;
}

// A packer over real keys, crypto streams, retransmission queue and framer,
// with fake ACK and datagram sources; and the peer's unpacker.
class PackerTest : public ::testing::Test {
 protected:
  // Replaces every collaborator and then the packer. Until the last statement the old packer still
  // points at objects already destroyed, so nothing may be packed in between. Work queued before
  // the call is lost, and stream frames in earlier results are released, so a test that needs
  // another perspective or version calls this first.
  void make(Perspective p, Version v = Version1) {
    perspective = p;
    version = v;
    cs = std::make_unique<FixedKeysCryptoSetup>(kDestConnID, p, v);
    // The peer takes the opposite perspective with the same connection ID and version, so that
    // what one side seals the other can open.
    peerCS = std::make_unique<FixedKeysCryptoSetup>(kDestConnID, protocol::Opposite(p), v);
    peer = std::make_unique<packetUnpacker>(*peerCS, static_cast<int>(kDestConnID.Len()));
    sealers = std::make_unique<cryptoSetupSealers>(*cs);
    initialStream = newInitialCryptoStream(false);
    handshakeStream = newCryptoStream();
    pns = std::make_unique<testPacketNumbers>();
    rq = std::make_unique<retransmissionQueue>();
    frames = std::make_unique<testFrameSource>();
    acks = std::make_unique<fakeAcks>();
    datagrams = std::make_unique<fakeDatagrams>();
    // Runs after the framer has been replaced. Dropping the streams returns their frames to the
    // pool, so earlier results that hold stream frames must no longer be read.
    streams.clear();
    // The callback reads the destConnID member on each call, so a change made by a test takes
    // effect with the next packet and needs no new packer.
    p_ = std::make_unique<packetPacker>(
        kSrcConnID, [this] { return destConnID; }, initialStream.get(), handshakeStream.get(), pns.get(), rq.get(),
        sealers.get(), frames.get(), acks.get(), datagrams.get(), p);
  }
  // Starts each test as a version 1 client. Tests that need a server, another version or a fresh
  // state per table row call make() again.
  void SetUp() override { make(PerspectiveClient); }

  // Every level's sealer from the fixed-key crypto set-up.
  struct cryptoSetupSealers final : sealingManager {
    explicit cryptoSetupSealers(FixedKeysCryptoSetup& c) : cs(c) {}
    utils::Result<handshake::LongHeaderSealer*> Get0RTTSealer() override { return cs.Get0RTTSealer(); }
    utils::Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override { return cs.Get1RTTSealer(); }
    utils::Result<handshake::LongHeaderSealer*> GetHandshakeSealer() override { return cs.GetHandshakeSealer(); }
    utils::Result<handshake::LongHeaderSealer*> GetInitialSealer() override { return cs.GetInitialSealer(); }
    // A reference to the fixture's current set-up. It goes stale when `cs` is replaced, so make()
    // rebuilds this adapter together with it.
    FixedKeysCryptoSetup& cs;
  };

  // Data for any level other than Initial goes to the Handshake stream. Different fill bytes let a
  // test prove that each level's data reached its own packet and was not mixed up.
  void writeCrypto(EncryptionLevel level, size_t n, uint8_t fill = 0x16) {
    const std::vector<uint8_t> data(n, fill);
    cryptoStream* s = level == EncryptionInitial ? static_cast<cryptoStream*>(initialStream.get())
                                                 : handshakeStream.get();
    ASSERT_FALSE(s->Write(data));
  }
  // The fixture keeps a share of the stream beside the framer's, so the pooled frames in a
  // returned packet stay readable after the stream has nothing more to send.
  void addStream(protocol::StreamID id, ByteCount n) {
    auto s = std::make_shared<fakeStream>(id, n);
    streams.push_back(s);
    frames->f.AddActiveStream(id, s);
  }
  // Only these levels have keys.
  void keysOnly(std::initializer_list<EncryptionLevel> levels) {
    // Drops all four levels before installing the listed ones, so the outcome does not depend on
    // earlier key changes. The missing levels are Dropped and not NotYetAvailable, a difference
    // that matters at the Initial level, where only dropped keys are skipped.
    for (EncryptionLevel l : {EncryptionInitial, EncryptionHandshake, Encryption0RTT, Encryption1RTT}) {
      cs->SetKeyState(l, KeyState::Dropped);
    }
    for (EncryptionLevel l : levels) cs->SetKeyState(l, KeyState::Installed);
  }
  std::vector<openedPacket> open(const packetBuffer& b, size_t connIDLen = kDestConnID.Len()) {
    return openDatagram(*peer, b.Data(), connIDLen, version);
  }
  // Peeking uses nothing up, so a test can look before and after a call to see whether a number
  // was taken.
  PacketNumber peek(EncryptionLevel level, PathID path = InvalidPathID) {
    return pns->PeekPacketNumber(path, level).first;
  }

  Perspective perspective = PerspectiveClient;
  Version version = Version1;
  ConnectionID destConnID = kDestConnID;
  std::unique_ptr<FixedKeysCryptoSetup> cs;
  std::unique_ptr<FixedKeysCryptoSetup> peerCS;
  std::unique_ptr<packetUnpacker> peer;
  std::unique_ptr<cryptoSetupSealers> sealers;
  std::unique_ptr<initialCryptoStream> initialStream;
  std::unique_ptr<cryptoStream> handshakeStream;
  std::unique_ptr<testPacketNumbers> pns;
  std::unique_ptr<retransmissionQueue> rq;
  std::unique_ptr<testFrameSource> frames;
  std::unique_ptr<fakeAcks> acks;
  std::unique_ptr<fakeDatagrams> datagrams;
  std::vector<std::shared_ptr<fakeStream>> streams;
  // Declared last and therefore destroyed first, while the collaborators it points to are still
  // alive.
  std::unique_ptr<packetPacker> p_;
};

// Runs its tests under QUIC versions 1 and 2, so a version mix-up between sealing and opening
// shows up as a packet that does not open.
class PackerVersionTest : public PackerTest, public ::testing::WithParamInterface<Version> {};
INSTANTIATE_TEST_SUITE_P(Versions, PackerVersionTest, ::testing::Values(Version1, Version2),
                         [](const ::testing::TestParamInfo<Version>& i) {
                           return i.param == Version1 ? std::string("v1") : std::string("v2");
                         });

// ---------------------------------------------------------------------------
// Round trips with real keys.

TEST_P(PackerVersionTest, CoalescedInitialHandshakeAnd1RTTOpenAtThePeer) {
  make(PerspectiveClient, GetParam());
  writeCrypto(EncryptionInitial, 300, 0x01);
  writeCrypto(EncryptionHandshake, 200, 0x02);
  // Acknowledges packets 0 to 2. Only the Initial level gets an ACK, so it can be checked that the
  // ACK comes first in that packet.
  acks->Set(EncryptionInitial, {{0, 2}});
  frames->f.QueueControlFrame(std::make_shared<wire::MaxDataFrame>(123456));
  // With this the datagram has 300 + 200 + 400 bytes of data to carry, which leaves space within
  // 1252 bytes for three headers and tags as well as visible padding.
  addStream(4, 400);

  auto r = p_->PackCoalescedPacket(false, 1252, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  const coalescedPacket& packet = **r;
  ASSERT_EQ(packet.longHdrPackets.size(), 2u);
  EXPECT_EQ(packet.longHdrPackets[0].EncryptionLevel(), EncryptionInitial);
  EXPECT_EQ(packet.longHdrPackets[1].EncryptionLevel(), EncryptionHandshake);
  ASSERT_TRUE(packet.shortHdrPacket.has_value());
  // A client pads the datagram that carries its Initial.
  EXPECT_EQ(packet.buffer->Len(), 1252u);
  // The reported lengths must account for the whole datagram, since the caller has no other way to
  // tell where one packet ends and the next begins.
  EXPECT_EQ(packet.longHdrPackets[0].length + packet.longHdrPackets[1].length + packet.shortHdrPacket->Length, 1252);

  std::vector<openedPacket> got = open(*packet.buffer);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].level, EncryptionInitial);
  ASSERT_TRUE(got[0].ack.has_value());
  EXPECT_EQ(got[0].ack->LargestAcked(), 2);
  EXPECT_EQ(got[0].types.front(), wire::FrameTypeAck);
  const auto* initialCrypto = got[0].find<wire::CryptoFrame>();
  ASSERT_NE(initialCrypto, nullptr);
  EXPECT_EQ(initialCrypto->Data, std::vector<uint8_t>(300, 0x01));
  // Padding sits inside the Initial packet, which comes first. Its amount therefore depends on the
  // planned sizes of the packets behind it, and those must be planned before the Initial is
  // sealed.
  EXPECT_GT(got[0].padding, 0u);
  EXPECT_EQ(got[1].level, EncryptionHandshake);
  const auto* handshakeCrypto = got[1].find<wire::CryptoFrame>();
  ASSERT_NE(handshakeCrypto, nullptr);
  EXPECT_EQ(handshakeCrypto->Data, std::vector<uint8_t>(200, 0x02));
  EXPECT_EQ(got[2].level, Encryption1RTT);
  EXPECT_EQ(got[2].destConnID, kDestConnID);
  ASSERT_NE(got[2].find<wire::MaxDataFrame>(), nullptr);
  EXPECT_EQ(got[2].find<wire::MaxDataFrame>()->MaximumData, 123456);
  ASSERT_EQ(got[2].streams.size(), 1u);
  EXPECT_EQ(got[2].streams[0], std::make_pair(protocol::StreamID{4}, size_t{400}));
  EXPECT_EQ(got[2].types.back(), wire::FrameTypeStream);  // the last frame, without length field

  // Each number was popped once, after sealing; the next ones follow.
  EXPECT_EQ(got[0].pn, 0);
  EXPECT_EQ(got[1].pn, 0);
  EXPECT_EQ(got[2].pn, packet.shortHdrPacket->PacketNumber);
  EXPECT_EQ(peek(EncryptionInitial), 1);
  EXPECT_EQ(peek(EncryptionHandshake), 1);
  // Only a greater number is required here, unlike the exact checks for the long-header levels, so
  // a gap in the 1-RTT numbers would be accepted.
  EXPECT_GT(peek(Encryption1RTT), packet.shortHdrPacket->PacketNumber);
  // CRYPTO frames carry their level's retransmission view.
  EXPECT_EQ(packet.longHdrPackets[0].frames[0].Handler, rq->AckHandler(EncryptionInitial));
  EXPECT_EQ(packet.longHdrPackets[1].frames[0].Handler, rq->AckHandler(EncryptionHandshake));
}

// Three packets are appended to one large buffer, as for a batched send. The ACK is offered anew
// for each of them, and 4000 bytes of stream data outlast three packets of 1200 bytes, so all
// three are full.
TEST_P(PackerVersionTest, BatchedShortHeaderPacketsOpenAtThePeer) {
  make(PerspectiveServer, GetParam());
  acks->Set(Encryption1RTT, {{10, 20}, {1, 5}});
  addStream(1, 4000);
  PacketBufferRef buf = PacketBufferRef::NewLarge();
  std::vector<shortHeaderPacket> sent;
  for (int i = 0; i < 3; ++i) {
    auto r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->Length, 1200);  // full packets of STREAM data
    ASSERT_NE(r->Ack, nullptr);
    EXPECT_EQ(r->StreamFrames.size(), 1u);
    // Copies the packet record, but the frame lists in it are views that the next packing call
    // invalidates. Only the packet number may be read from these copies later.
    sent.push_back(*r);
  }
  ASSERT_EQ(buf->Len(), 3600u);
  for (int i = 0; i < 3; ++i) {
    // Each 1200-byte slice is opened on its own. Given the whole buffer, the peer would take all
    // 3600 bytes as one short-header packet, and opening it would fail.
    std::vector<openedPacket> got =
        openDatagram(*peer, buf->Data().subspan(static_cast<size_t>(i) * 1200, 1200), kDestConnID.Len(), version);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pn, sent[static_cast<size_t>(i)].PacketNumber);
    EXPECT_EQ(got[0].kp, protocol::KeyPhaseZero);
    ASSERT_TRUE(got[0].ack.has_value());
    EXPECT_EQ(got[0].ack->AckRanges.size(), 2u);
    EXPECT_EQ(got[0].types.front(), wire::FrameTypeAck);
    ASSERT_EQ(got[0].streams.size(), 1u);
  }
}

// Without 1-RTT keys the stream data leaves in a 0-RTT packet. That is a long-header packet, so it
// is listed in longHdrPackets and shortHdrPacket stays empty. The client's Initial still brings
// the datagram to its full size.
TEST_P(PackerVersionTest, ClientSends0RTTBehindItsInitialWithout1RTTKeys) {
  make(PerspectiveClient, GetParam());
  keysOnly({EncryptionInitial, EncryptionHandshake, Encryption0RTT});
  writeCrypto(EncryptionInitial, 200);
  addStream(0, 100);
  auto r = p_->PackCoalescedPacket(false, 1280, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value() && r->has_value());
  const coalescedPacket& packet = **r;
  ASSERT_EQ(packet.longHdrPackets.size(), 2u);
  EXPECT_EQ(packet.longHdrPackets[1].EncryptionLevel(), Encryption0RTT);
  EXPECT_FALSE(packet.shortHdrPacket.has_value());
  EXPECT_EQ(packet.buffer->Len(), 1280u);
  std::vector<openedPacket> got = open(*packet.buffer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].level, Encryption0RTT);
  ASSERT_EQ(got[1].streams.size(), 1u);
  EXPECT_EQ(got[1].streams[0].second, 100u);
}

// ---------------------------------------------------------------------------
// Coalescing, padding and sizes.

TEST_F(PackerTest, ZeroRTTOnlyForAClientThatSendsMoreThanAcks) {
  // wantPackets is the number of long-header packets. The Initial ACK accounts for one in each
  // row; the second, if there is one, is the 0-RTT packet with the stream data.
  struct tc {
    const char* name;
    Perspective p;
    bool onlyAck;
    size_t wantPackets;
  };
  for (const tc& c : {tc{"client", PerspectiveClient, false, 2}, tc{"client ACK-only", PerspectiveClient, true, 1},
                      tc{"server", PerspectiveServer, false, 1}}) {
    SCOPED_TRACE(c.name);
    make(c.p);
    keysOnly({EncryptionInitial, Encryption0RTT});
    // Ensures that each row has an Initial packet, so the rows without 0-RTT yield one packet
    // instead of an empty result.
    acks->Set(EncryptionInitial, {{0, 0}});
    addStream(0, 100);
    auto r = p_->PackCoalescedPacket(c.onlyAck, 1280, kNow, version, InvalidPathID);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->longHdrPackets.size(), c.wantPackets);
    EXPECT_FALSE((*r)->shortHdrPacket.has_value());
  }
}

// A client pads any datagram with an Initial packet, even one that only acknowledges. A server
// pads only when the Initial is ack-eliciting, so its lone ACK stays small and its CRYPTO frame
// brings the datagram to 1232 bytes.
TEST_F(PackerTest, InitialPaddingDependsOnPerspectiveAndFrames) {
  struct tc {
    const char* name;
    Perspective p;
    bool crypto;
    bool padded;
  };
  for (const tc& c : {tc{"client ACK only", PerspectiveClient, false, true},
                      tc{"server ACK only", PerspectiveServer, false, false},
                      tc{"server CRYPTO", PerspectiveServer, true, true}}) {
    SCOPED_TRACE(c.name);
    make(c.p);
    acks->Set(EncryptionInitial, {{0, 3}});
    if (c.crypto) writeCrypto(EncryptionInitial, 100);
    auto r = p_->PackCoalescedPacket(false, 1232, kNow, version, InvalidPathID);
    ASSERT_TRUE(r.has_value() && r->has_value());
    ASSERT_EQ((*r)->longHdrPackets.size(), 1u);
    if (c.padded) {
      EXPECT_EQ((*r)->buffer->Len(), 1232u);
    } else {
      // Unpadded, the packet is a 24-byte header, a short ACK frame and the 16-byte tag, well
      // below the bound.
      EXPECT_LT((*r)->buffer->Len(), 100u);
    }
    EXPECT_EQ(open(*(*r)->buffer).size(), 1u);
  }
}

// ACKs wait at three levels and CRYPTO data at two. In ACK-only mode the first level with an ACK
// gets the one packet, and neither the data nor the other ACKs go with it.
TEST_F(PackerTest, AckOnlyModeSendsOnlyTheFirstLevelsAck) {
  acks->Set(EncryptionInitial, {{0, 1}});
  acks->Set(EncryptionHandshake, {{0, 2}});
  acks->Set(Encryption1RTT, {{0, 3}});
  writeCrypto(EncryptionInitial, 100);
  writeCrypto(EncryptionHandshake, 100);
  auto r = p_->PackCoalescedPacket(true, 1232, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value() && r->has_value());
  ASSERT_EQ((*r)->longHdrPackets.size(), 1u);
  EXPECT_FALSE((*r)->shortHdrPacket.has_value());
  std::vector<openedPacket> got = open(*(*r)->buffer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].types, std::vector<wire::FrameType>{wire::FrameTypeAck});
  EXPECT_EQ((*r)->buffer->Len(), 1232u);  // still a client's Initial

  // Without Initial keys, the Handshake ACK goes alone.
  cs->SetKeyState(EncryptionInitial, KeyState::Dropped);
  r = p_->PackCoalescedPacket(true, 1232, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value() && r->has_value());
  ASSERT_EQ((*r)->longHdrPackets.size(), 1u);
  EXPECT_EQ((*r)->longHdrPackets[0].EncryptionLevel(), EncryptionHandshake);
  EXPECT_FALSE((*r)->shortHdrPacket.has_value());
  EXPECT_LT((*r)->buffer->Len(), 100u);
}

// Checks the limit from both sides. The Initial is built to an exact size by choosing the length
// of its CRYPTO data, and whether a Handshake packet follows then depends only on the room left
// behind it.
TEST_F(PackerTest, AnotherPacketIsCoalescedOnlyBelowTheLast128Bytes) {
  // Server Initial header: 1 + 4 + 1 + 8 + 1 + 4 + 1 (token length) + 2
  // (Length) + 2 (packet number) = 24 bytes; a CRYPTO frame of n bytes at
  // offset 0 takes n + 4; the tag 16. So n = size - 44.
  struct tc {
    ByteCount initialSize;
    size_t wantPackets;
  };
  // With 1125 bytes planned, 1252 - 1125 = 127 remain and the Handshake packet has to wait. With
  // 1123 bytes, 129 remain and it is added. In both cases the server's CRYPTO-bearing Initial is
  // padded so that the datagram ends at 1252.
  for (const tc& c : {tc{1125, 1}, tc{1123, 2}}) {
    SCOPED_TRACE(c.initialSize);
    make(PerspectiveServer);
    writeCrypto(EncryptionInitial, static_cast<size_t>(c.initialSize - 44));
    writeCrypto(EncryptionHandshake, 50);
    auto r = p_->PackCoalescedPacket(false, 1252, kNow, version, InvalidPathID);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->longHdrPackets.size(), c.wantPackets);
    EXPECT_EQ((*r)->buffer->Len(), 1252u);
    std::vector<openedPacket> got = open(*(*r)->buffer);
    ASSERT_EQ(got.size(), c.wantPackets);
    if (c.wantPackets == 1) {
      // With a single packet the padding is the whole remainder, 127 bytes. With two packets the
      // Handshake packet takes part of the room, so this sum would not hold.
      EXPECT_EQ(got[0].padding, static_cast<size_t>(1252 - c.initialSize));
    }
  }
}

// Header protection samples 16 bytes that start 4 bytes after the beginning of the packet number.
// A two-byte number and a one-byte PING make only 3, so one PADDING byte is needed before the
// 16-byte tag can supply the full sample.
TEST_F(PackerTest, ShortPayloadIsPaddedForTheHeaderProtectionSample) {
  frames->f.QueueControlFrame(std::make_shared<wire::PingFrame>());
  PacketBufferRef buf = PacketBufferRef::New();
  auto r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->PacketNumberLen, 2);
  // 1 + 8 (connection ID) + 2 (packet number) + 1 (PING) + 1 (PADDING) + 16.
  EXPECT_EQ(r->Length, 29);
  std::vector<openedPacket> got = open(*buf);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].types, std::vector<wire::FrameType>{wire::FrameTypePing});
  EXPECT_EQ(got[0].padding, 1u);
}

// ---------------------------------------------------------------------------
// Payload rules.

TEST_F(PackerTest, EveryTwentiethAckOnlyPacketCarriesAPing) {
  acks->Set(Encryption1RTT, {{0, 0}});
  // Packs one ACK-only packet and tells whether it carried something besides the ACK. The ACK is
  // not part of Frames, so an entry there can only be the added PING.
  auto ackOnly = [&] {
    auto r = p_->PackAckOnlyPacket(1200, kNow, version, InvalidPathID);
    EXPECT_TRUE(r.has_value());
    return r.has_value() && !r->Packet.Frames.empty();
  };
  // Two rounds show that the count starts over after a PING: 19 plain packets, then one with a
  // PING, twice in the same pattern.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 19; ++i) EXPECT_FALSE(ackOnly()) << round << " " << i;
    EXPECT_TRUE(ackOnly()) << round;
  }
  // Brings the count to 10. If the MAX_DATA packet that follows did not reset it, the PING would
  // come after 9 more plain packets and the loop over 19 would fail.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(ackOnly());
  // Any other frame starts the count again.
  frames->f.QueueControlFrame(std::make_shared<wire::MaxDataFrame>(1));
  PacketBufferRef buf = PacketBufferRef::New();
  ASSERT_TRUE(p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID).has_value());
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(ackOnly()) << i;
  auto r = p_->PackAckOnlyPacket(1200, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Packet.Frames.size(), 1u);
  EXPECT_EQ(r->Packet.Frames[0].WireFrame->Kind(), wire::FrameKind::Ping);
  // This PING has no handler at all, unlike the PING of a probe packet, which carries
  // emptyHandler().
  EXPECT_EQ(r->Packet.Frames[0].Handler, nullptr);
  EXPECT_EQ(open(*r->Buffer)[0].types, (std::vector<wire::FrameType>{wire::FrameTypeAck, wire::FrameTypePing}));
}

// With multipath, an ACK may have more ranges than fit: it is cut to fill
// the packet, and the twentieth one still needs a byte for its PING.
TEST_F(PackerTest, PingFitsBesideAnAckThatFillsThePacket) {
  std::vector<wire::AckRange> ranges;
  // Builds ranges of two packet numbers with gaps of two: {99999, 100000}, {99995, 99996} and so
  // on. After the first, each range costs 2 bytes on the wire, one for the gap and one for the
  // length, so 1000 of them are far more than a packet holds.
  for (PacketNumber pn = 100000; ranges.size() < 1000; pn -= 4) ranges.push_back({pn - 1, pn});
  // Ranges go in steps of 2 bytes, so two neighbouring sizes cover both cases: an ACK that fills
  // the packet exactly and one that leaves a single byte over. The PING needs 1 byte, which is
  // missing in the first case.
  for (ByteCount maxSize : {1200, 1201}) {
    SCOPED_TRACE(maxSize);
    make(PerspectiveClient);
    acks->Set(Encryption1RTT, ranges);
    // Raised to the number of ranges so that the size of the packet, and not this limit, decides
    // where the ACK is cut.
    acks->acks[levelIndex(Encryption1RTT)]->MaxWrittenRanges = 1000;
    for (int i = 0; i < 20; ++i) {
      auto r = p_->PackAckOnlyPacket(maxSize, kNow, version, InvalidPathID);
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error();
      // A packet may fall 1 byte short, since a range of 2 bytes no longer fits there. The same
      // bound holds with the PING: it either takes the spare byte or costs one range, which ends 2
      // - 1 = 1 byte below full.
      EXPECT_GE(r->Packet.Length, maxSize - 1);
      EXPECT_LE(r->Packet.Length, maxSize);
      EXPECT_EQ(r->Packet.Frames.size(), i == 19 ? 1u : 0u);
      if (i == 19) {
        // Opening the packet proves that the cut ACK and the PING behind it still parse as whole
        // frames.
        EXPECT_EQ(open(*r->Buffer).size(), 1u);
      }
    }
  }
}

// An oversized datagram frame must not block the queue, so it is discarded when nothing else is in
// the packet. With an ACK present, the packet is worth sending without it and the frame stays
// queued.
TEST_F(PackerTest, DatagramTooLargeIsDroppedUnlessAnAckWaitsBesideIt) {
  auto big = std::make_shared<wire::DatagramFrame>(true, std::vector<uint8_t>(1300, 7));
  auto small = std::make_shared<wire::DatagramFrame>(true, std::vector<uint8_t>(100, 7));
  PacketBufferRef buf = PacketBufferRef::New();

  datagrams->q = {big, small};
  // The small frame would fit, but the call does not go on to it after dropping the big one; it
  // reports nothing to pack, and the small frame leaves with the next call.
  auto r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), errNothingToPack());
  EXPECT_EQ(datagrams->q.size(), 1u);  // dropped; the small one waits for the next packet

  r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->Frames.size(), 1u);
  EXPECT_EQ(r->Frames[0].Handler, nullptr);  // never sent again
  EXPECT_TRUE(datagrams->q.empty());

  // The same frame of 1300 bytes again, now with an ACK waiting. The packet goes out with the ACK
  // alone.
  datagrams->q = {big};
  acks->Set(Encryption1RTT, {{0, 4}});
  r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(r->Ack, nullptr);
  EXPECT_TRUE(r->Frames.empty());
  EXPECT_EQ(datagrams->q.size(), 1u);
}

// Covers the three ways a framer's frame gets its handler: a plain control frame receives the
// 1-RTT retransmission view, a frame queued with a handler keeps it, and PATH_CHALLENGE and
// PATH_RESPONSE stay without one, so they are not sent again after a loss.
TEST_F(PackerTest, FramerFramesWithoutHandlerGetTheRetransmissionView) {
  countingHandler own;
  frames->f.QueueControlFrame(std::make_shared<wire::MaxDataFrame>(1000));
  frames->f.queueControlFrame(std::make_shared<wire::MaxStreamsFrame>(protocol::StreamTypeBidi, 10), &own);
  frames->f.QueueControlFrame(std::make_shared<wire::PathChallengeFrame>());
  frames->f.QueueControlFrame(std::make_shared<wire::PathResponseFrame>());
  PacketBufferRef buf = PacketBufferRef::New();
  auto r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->Frames.size(), 4u);
  // A copy that outlives r->Frames, which the next packing call invalidates. It is needed to
  // report the loss and to compare the frame sent again.
  ackhandler::Frame maxData;
  // Matches by kind and not by position, because control frames are sent in random order.
  for (const ackhandler::Frame& f : r->Frames) {
    switch (f.WireFrame->Kind()) {
      case wire::FrameKind::MaxData:
        EXPECT_EQ(f.Handler, rq->AckHandler(Encryption1RTT));
        maxData = f;
        break;
      case wire::FrameKind::MaxStreams:
        EXPECT_EQ(f.Handler, &own);
        break;
      case wire::FrameKind::PathChallenge:
      case wire::FrameKind::PathResponse:
        EXPECT_EQ(f.Handler, nullptr);
        break;
      default:
        ADD_FAILURE() << "unexpected frame";
    }
  }

  // Lost, the MAX_DATA frame comes back at the 1-RTT level.
  ASSERT_NE(maxData.Handler, nullptr);
  // Reports the loss as the sent-packet handler would. The view stores the frame in the
  // retransmission queue, from where the next packet takes it.
  maxData.Handler->OnLost(maxData.WireFrame);
  EXPECT_TRUE(rq->HasData(Encryption1RTT));
  PacketBufferRef again = PacketBufferRef::New();
  r = p_->AppendPacket(*again, 1200, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->Frames.size(), 1u);
  // The same frame object is sent again, not a rebuilt one, and with the view as handler once
  // more, so a second loss would bring it back too.
  EXPECT_EQ(r->Frames[0].WireFrame, maxData.WireFrame);
  EXPECT_EQ(r->Frames[0].Handler, rq->AckHandler(Encryption1RTT));
  EXPECT_FALSE(rq->HasData(Encryption1RTT));
}

// The room is checked before each lost frame is taken, so what earlier frames used counts against
// later ones.
TEST_F(PackerTest, LostFramesAreTakenOnlyWhile128BytesRemain) {
  // 1 + 8 + 2 bytes of header, 16 of tag: maxSize 157 leaves 130 bytes.
  struct tc {
    ByteCount maxSize;
    size_t wantFrames;  // 0: nothing to pack
  };
  // Less the 27 bytes of header and tag, 130, 128 and 127 bytes remain. Each frame takes 4 bytes:
  // type, stream ID and a two-byte limit. From 130 the first leaves 126, too little for the
  // second. Exactly 128 still admits one, and 127 admits none, which leaves the packet empty.
  for (const tc& c : {tc{157, 1}, tc{155, 1}, tc{154, 0}}) {
    SCOPED_TRACE(c.maxSize);
    make(PerspectiveClient);
    ackhandler::FrameHandler* view = rq->AckHandler(Encryption1RTT);
    // Reports frames as lost directly to the view, which fills the retransmission queue without
    // any packet having been sent.
    view->OnLost(std::make_shared<wire::MaxStreamDataFrame>(4, 1000));
    view->OnLost(std::make_shared<wire::MaxStreamDataFrame>(8, 1000));
    PacketBufferRef buf = PacketBufferRef::New();
    auto r = p_->AppendPacket(*buf, c.maxSize, kNow, version, InvalidPathID);
    if (c.wantFrames == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), errNothingToPack());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->Frames.size(), c.wantFrames);
  }
}

// Planning only peeks at the number, so giving up an empty packet must leave the number, the pop
// record and the buffer as they were.
TEST_F(PackerTest, NothingToPackUsesNoPacketNumber) {
  const PacketNumber before = peek(Encryption1RTT);
  PacketBufferRef buf = PacketBufferRef::New();
  auto r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), errNothingToPack());
  EXPECT_EQ(r.error().Text(), "nothing to pack");
  EXPECT_EQ(buf->Len(), 0u);
  EXPECT_EQ(peek(Encryption1RTT), before);
  EXPECT_TRUE(pns->pops.empty());
  // The same situation is an error from AppendPacket but a successful, empty result here, so
  // callers have to test both layers of the return value.
  auto c = p_->PackCoalescedPacket(false, 1200, kNow, version, InvalidPathID);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->has_value());
  EXPECT_TRUE(pns->pops.empty());
}

// The ACK must stay first and the STREAM frame last, while the eight control frames between them
// are shuffled. Collecting the orders in a set shows whether they vary between packets.
TEST_F(PackerTest, ControlFramesGoInRandomOrderBetweenAckAndStreamFrames) {
  acks->Set(Encryption1RTT, {{0, 9}});
  std::set<std::vector<protocol::StreamID>> orders;
  for (int i = 0; i < 6; ++i) {
    for (protocol::StreamID id = 0; id < 8; ++id) {
      frames->f.QueueControlFrame(std::make_shared<wire::MaxStreamDataFrame>(id * 4, 1000));
    }
    addStream(100 + 4 * i, 50);
    PacketBufferRef buf = PacketBufferRef::New();
    auto r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<openedPacket> got = open(*buf);
    ASSERT_EQ(got.size(), 1u);
    // One ACK, eight MAX_STREAM_DATA frames and one STREAM frame.
    ASSERT_EQ(got[0].types.size(), 10u);
    EXPECT_EQ(got[0].types.front(), wire::FrameTypeAck);
    EXPECT_TRUE(wire::IsStreamFrameType(got[0].types.back()));
    std::vector<protocol::StreamID> order;
    // The cast cannot give null here: ACK and STREAM frames are not put in `frames`, so the rest
    // are the MAX_STREAM_DATA frames queued above.
    for (const wire::FramePtr& f : got[0].frames) order.push_back(wire::FrameAs<wire::MaxStreamDataFrame>(*f)->StreamID);
    orders.insert(order);
  }
  // Six shuffles of eight frames all equal: about 1 in 10^23.
  EXPECT_GT(orders.size(), 1u);
}

// ---------------------------------------------------------------------------
// Errors.

TEST_F(PackerTest, PacketNumberMismatchIsABug) {
  // From here on each pop gives one more than the peek before it, which the packer has to notice
  // after sealing.
  pns->popSkew = 1;
  frames->f.QueueControlFrame(std::make_shared<wire::PingFrame>());
  PacketBufferRef buf = PacketBufferRef::New();
  auto r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "packetPacker BUG: Peeked and Popped packet numbers do not match: expected 0, got 1");
  // The packet had already been written when the mismatch showed, so this proves that the buffer
  // is cut back to its earlier length.
  EXPECT_EQ(buf->Len(), 0u);

  // Repeats the check on the long-header path. Initial packets have a number space of their own,
  // so the expected number is 0 again although a 1-RTT number was popped above.
  writeCrypto(EncryptionInitial, 10);
  auto c = p_->PackCoalescedPacket(false, 1200, kNow, version, InvalidPathID);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "packetPacker BUG: Peeked and Popped packet numbers do not match: expected 0, got 1");
}

// MAX_DATA with the value 1 takes 2 bytes, the type and a one-byte integer. The framer reports 2 +
// 3 = 5, so the written payload falls short of the plan. The check comes before the pop, so no
// packet number is used and the buffer stays empty.
TEST_F(PackerTest, PayloadLengthDisagreeingWithThePlanIsABug) {
  frames->lie = 3;
  frames->f.QueueControlFrame(std::make_shared<wire::MaxDataFrame>(1));
  PacketBufferRef buf = PacketBufferRef::New();
  auto r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "PacketPacker BUG: payload size inconsistent (expected 5, got 2 bytes)");
  EXPECT_EQ(buf->Len(), 0u);
  EXPECT_TRUE(pns->pops.empty());
}

// The methods differ in how they treat a missing key. PackCoalescedPacket passes over levels it
// cannot use, except that an Initial key not yet available is an error; the two methods that build
// only 1-RTT packets have no other level to turn to and return the error.
TEST_F(PackerTest, KeyErrorsPerLevel) {
  // Initial: only a dropped key is skipped.
  cs->SetKeyState(EncryptionInitial, KeyState::NotYetAvailable);
  auto c = p_->PackCoalescedPacket(false, 1200, kNow, version, InvalidPathID);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), handshake::ErrKeysNotYetAvailable());

  // Handshake and 1-RTT: missing keys skip the level.
  keysOnly({EncryptionInitial});
  writeCrypto(EncryptionInitial, 10);
  // This data has no level to go to, as neither 0-RTT nor 1-RTT keys are installed. It must not
  // make the call fail.
  addStream(0, 10);
  cs->SetKeyState(EncryptionHandshake, KeyState::NotYetAvailable);
  c = p_->PackCoalescedPacket(false, 1200, kNow, version, InvalidPathID);
  ASSERT_TRUE(c.has_value() && c->has_value());
  // The Handshake key is not yet available and the 1-RTT key is dropped, so both reasons for a
  // missing key are passed over within one call.
  EXPECT_EQ((*c)->longHdrPackets.size(), 1u);

  // AppendPacket and PackAckOnlyPacket return any 1-RTT key error.
  PacketBufferRef buf = PacketBufferRef::New();
  auto r = p_->AppendPacket(*buf, 1200, kNow, version, InvalidPathID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), handshake::ErrKeysDropped());
  auto a = p_->PackAckOnlyPacket(1200, kNow, version, InvalidPathID);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), handshake::ErrKeysDropped());
}

// ---------------------------------------------------------------------------
// Probe packets.

TEST_F(PackerTest, EmptyHandshakeProbeCarriesAPingWhenAsked) {
  // With nothing waiting and no PING allowed the result is empty, but it is not an error.
  auto none = p_->PackPTOProbePacket(EncryptionHandshake, 1200, false, kNow, version, InvalidPathID);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto r = p_->PackPTOProbePacket(EncryptionHandshake, 1200, true, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r.has_value() ? "" : r.error().Text());
  ASSERT_EQ((*r)->longHdrPackets.size(), 1u);
  const longHeaderPacket& p = (*r)->longHdrPackets[0];
  ASSERT_EQ(p.frames.size(), 1u);
  EXPECT_EQ(p.frames[0].WireFrame->Kind(), wire::FrameKind::Ping);
  // The handler that does nothing on loss, so a lost probe PING is not queued again.
  EXPECT_EQ(p.frames[0].Handler, emptyHandler());
  std::vector<openedPacket> got = open(*(*r)->buffer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].types, std::vector<wire::FrameType>{wire::FrameTypePing});
  EXPECT_EQ(got[0].padding, 1u);  // packet number (2) + PING + 1 = 4
}

// Probes follow the same padding rule as other Initial packets: a client pads in both cases, a
// server only when the packet is ack-eliciting, which the PING is and an ACK alone is not.
TEST_F(PackerTest, InitialProbePadding) {
  struct tc {
    const char* name;
    Perspective p;
    bool onlyAck;
    bool padded;
  };
  for (const tc& c : {tc{"client PING", PerspectiveClient, false, true},
                      tc{"client ACK", PerspectiveClient, true, true},
                      tc{"server PING", PerspectiveServer, false, true},
                      tc{"server ACK", PerspectiveServer, true, false}}) {
    SCOPED_TRACE(c.name);
    make(c.p);
    if (c.onlyAck) acks->Set(EncryptionInitial, {{0, 0}});
    // The PING is requested only in rows without an ACK, so each probe holds exactly one of the
    // two.
    auto r = p_->PackPTOProbePacket(EncryptionInitial, 1300, !c.onlyAck, kNow, version, InvalidPathID);
    ASSERT_TRUE(r.has_value() && r->has_value());
    // Compares two truth values, so a packet that was padded without need fails just as one that
    // lacks its padding.
    EXPECT_EQ((*r)->buffer->Len() == 1300u, c.padded) << (*r)->buffer->Len();
    EXPECT_EQ(open(*(*r)->buffer).size(), 1u);
  }
}

// A 1-RTT probe belongs to the path the caller names: the packet reports that path, and its number
// comes from that path's number space.
TEST_F(PackerTest, OneRTTProbe) {
  auto none = p_->PackPTOProbePacket(Encryption1RTT, 1200, false, kNow, version, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto r = p_->PackPTOProbePacket(Encryption1RTT, 1200, true, kNow, version, 3);
  ASSERT_TRUE(r.has_value() && r->has_value());
  ASSERT_TRUE((*r)->IsOnlyShortHeaderPacket());
  const shortHeaderPacket& p = *(*r)->shortHdrPacket;
  EXPECT_EQ(p.PathID, PathID{3});
  ASSERT_EQ(p.Frames.size(), 1u);
  EXPECT_EQ(p.Frames[0].Handler, emptyHandler());
  EXPECT_EQ(pns->pops.back(), std::make_pair(PathID{3}, Encryption1RTT));

  // With stream data waiting, the permission to add a PING goes unused, because the data already
  // makes the probe ack-eliciting.
  addStream(0, 100);
  r = p_->PackPTOProbePacket(Encryption1RTT, 1200, true, kNow, version, InvalidPathID);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->shortHdrPacket->StreamFrames.size(), 1u);
  EXPECT_TRUE((*r)->shortHdrPacket->Frames.empty());
  EXPECT_EQ(open(*(*r)->buffer).size(), 1u);
}

// The probe is larger than the 1200 bytes used elsewhere and must hit the requested size exactly,
// since the size is what is being tested. The PING is the only frame; PADDING fills the rest. Its
// handler is how the result reaches the discoverer, so it has to be passed on unchanged.
TEST_F(PackerTest, MTUProbeHasExactlyItsSize) {
  countingHandler discoverer;
  const ackhandler::Frame ping{std::make_shared<wire::PingFrame>(), &discoverer};
  auto r = p_->PackMTUProbePacket(ping, 1400, version, InvalidPathID);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Buffer->Len(), 1400u);
  EXPECT_EQ(r->Packet.Length, 1400);
  EXPECT_TRUE(r->Packet.IsPathMTUProbePacket);
  ASSERT_EQ(r->Packet.Frames.size(), 1u);
  EXPECT_EQ(r->Packet.Frames[0].Handler, &discoverer);
  std::vector<openedPacket> got = open(*r->Buffer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].types, std::vector<wire::FrameType>{wire::FrameTypePing});
}

// The probe goes to an explicitly given connection ID and not to the one the callback supplies.
// That ID is 5 bytes long, so a second unpacker is needed: a short header does not state the
// length, and the fixture's peer expects 8.
TEST_F(PackerTest, PathProbeIs1200BytesToTheGivenConnectionID) {
  const ConnectionID other = protocol::ParseConnectionID(testing::FromHex("c1c2c3c4c5"));
  packetUnpacker otherPeer(*peerCS, static_cast<int>(other.Len()));
  const ackhandler::Frame challenge{std::make_shared<wire::PathChallengeFrame>(std::array<uint8_t, 8>{1, 2, 3}),
                                    nullptr};
  auto r = p_->PackPathProbePacket(other, std::span(&challenge, 1), version, InvalidPathID);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Buffer->Len(), 1200u);
  EXPECT_TRUE(r->Packet.IsPathProbePacket);
  EXPECT_EQ(r->Packet.DestConnID, other);
  std::vector<openedPacket> got = openDatagram(otherPeer, r->Buffer->Data(), other.Len(), version);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].destConnID, other);
  ASSERT_NE(got[0].find<wire::PathChallengeFrame>(), nullptr);
  EXPECT_EQ(got[0].find<wire::PathChallengeFrame>()->Data[2], 3);
}

// Failures of the probe methods are returned as errors and use no packet number.
TEST_F(PackerTest, ProbesWithoutRoomOrKeysFail) {
  // Each PATH_CHALLENGE takes 9 bytes, a type and 8 bytes of data. Together with 11 bytes of
  // header and 16 of tag that is 200 * 9 + 27 = 1827, the size named in the error.
  std::vector<ackhandler::Frame> many(200, {std::make_shared<wire::PathChallengeFrame>(), nullptr});
  auto r = p_->PackPathProbePacket(kDestConnID, many, version, InvalidPathID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "PacketPacker BUG: packet too large (1827 bytes, allowed 1200 bytes)");

  cs->SetKeyState(Encryption1RTT, KeyState::NotYetAvailable);
  const ackhandler::Frame ping{std::make_shared<wire::PingFrame>(), nullptr};
  auto m = p_->PackMTUProbePacket(ping, 1400, version, InvalidPathID);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), handshake::ErrKeysNotYetAvailable());
  cs->SetKeyState(EncryptionHandshake, KeyState::Dropped);
  // A dropped Handshake key is an error here, whereas PackCoalescedPacket would skip the level:
  // the probe was asked for at this level and cannot move to another.
  auto h = p_->PackPTOProbePacket(EncryptionHandshake, 1200, true, kNow, version, InvalidPathID);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), handshake::ErrKeysDropped());
  EXPECT_TRUE(pns->pops.empty());
}

// ---------------------------------------------------------------------------
// CONNECTION_CLOSE packets.

const wire::ConnectionCloseFrame* closeFrame(const openedPacket& p) { return p.find<wire::ConnectionCloseFrame>(); }

// Initial and Handshake packets must not reveal application details, so the code 0x42 and the
// reason are replaced at both levels. Once only 1-RTT keys are left, the original code and text
// are sent.
TEST_F(PackerTest, ApplicationCloseDuringTheHandshakeHidesTheApplicationError) {
  make(PerspectiveServer);
  keysOnly({EncryptionInitial, EncryptionHandshake});
  const qerr::ApplicationError e(false, 0x42, "app says no");
  auto r = p_->PackApplicationClose(e, 1200, version);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<openedPacket> got = open(*r->buffer);
  ASSERT_EQ(got.size(), 2u);
  for (const openedPacket& p : got) {
    EXPECT_EQ(p.types, std::vector<wire::FrameType>{wire::FrameTypeConnectionClose});
    ASSERT_NE(closeFrame(p), nullptr);
    EXPECT_FALSE(closeFrame(p)->IsApplicationError);
    EXPECT_EQ(closeFrame(p)->ErrorCode, qerr::ApplicationErrorErrorCode);
    EXPECT_EQ(closeFrame(p)->ReasonPhrase, "");
  }
  // A server's close is not ack-eliciting: no padding.
  EXPECT_LT(r->buffer->Len(), 200u);

  keysOnly({Encryption1RTT});
  r = p_->PackApplicationClose(e, 1200, version);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->IsOnlyShortHeaderPacket());
  got = open(*r->buffer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].types, std::vector<wire::FrameType>{wire::FrameTypeApplicationClose});
  EXPECT_TRUE(closeFrame(got[0])->IsApplicationError);
  EXPECT_EQ(closeFrame(got[0])->ErrorCode, 0x42u);
  EXPECT_EQ(closeFrame(got[0])->ReasonPhrase, "app says no");
}

// Checks both sides of the range rule: 0x12a lies within 0x100 to 0x1ff and loses its reason, 0x0a
// lies outside and keeps it. The error code and the frame type are sent unchanged in both cases.
TEST_F(PackerTest, CryptoErrorsCloseWithoutReason) {
  make(PerspectiveServer);
  keysOnly({Encryption1RTT});
  struct tc {
    uint64_t code;
    const char* wantReason;
  };
  for (const tc& c : {tc{0x12a, ""}, tc{0x0a, "bad frame"}}) {
    const qerr::TransportError e(false, 0x08, c.code, "bad frame");
    auto r = p_->PackConnectionClose(e, 1200, version);
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<openedPacket> got = open(*r->buffer);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(closeFrame(got[0]), nullptr);
    EXPECT_EQ(closeFrame(got[0])->ErrorCode, c.code);
    EXPECT_EQ(closeFrame(got[0])->FrameType, 0x08u);
    EXPECT_EQ(closeFrame(got[0])->ReasonPhrase, c.wantReason);
  }
}

// The peer may hold keys for only some levels, so the close is repeated at each level that has
// them, all in one datagram. Being a client's datagram with an Initial packet, it is padded to the
// full 1280 bytes, within the Initial.
TEST_F(PackerTest, ClientCloseAtEveryLevelFillsOneDatagram) {
  keysOnly({EncryptionInitial, EncryptionHandshake, Encryption1RTT});
  const qerr::TransportError e(false, 0, qerr::InternalError, "oops");
  auto r = p_->PackConnectionClose(e, 1280, version);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->buffer->Len(), 1280u);
  ASSERT_EQ(r->longHdrPackets.size(), 2u);
  EXPECT_EQ(r->longHdrPackets[0].EncryptionLevel(), EncryptionInitial);
  EXPECT_EQ(r->longHdrPackets[1].EncryptionLevel(), EncryptionHandshake);
  ASSERT_TRUE(r->shortHdrPacket.has_value());
  // A close names no path and so uses the default one.
  EXPECT_EQ(r->shortHdrPacket->PathID, InvalidPathID);
  std::vector<openedPacket> got = open(*r->buffer);
  ASSERT_EQ(got.size(), 3u);
  for (const openedPacket& p : got) EXPECT_EQ(closeFrame(p)->ReasonPhrase, "oops");
  EXPECT_GT(got[0].padding, 1000u);
}

// A close must go out whatever its reason: a phrase that does not fit the
// datagram is shortened, never a reason to fail.
TEST_F(PackerTest, LongReasonIsShortenedToFit) {
  std::string utf8;
  // The character takes two bytes, so the phrase is 6000 bytes long and a cut at an odd length
  // would split a character.
  for (int i = 0; i < 3000; ++i) utf8 += "\xc3\xa9";  // é
  struct tc {
    const char* name;
    Perspective p;
    std::vector<EncryptionLevel> keys;
    std::string reason;
    bool application;
  };
  // The lengths are chosen to exceed the datagram in different ways: 1300 is only just over 1252,
  // while 20000 is also above 16383, the largest value a two-byte Length field can hold. With
  // several levels the phrases have to share one datagram.
  const std::vector<tc> cases = {
      {"server 1-RTT", PerspectiveServer, {Encryption1RTT}, std::string(3000, 'r'), false},
      {"server 1-RTT application", PerspectiveServer, {Encryption1RTT}, std::string(3000, 'r'), true},
      {"client every level, beyond the Length field", PerspectiveClient,
       {EncryptionInitial, EncryptionHandshake, Encryption1RTT}, std::string(20000, 'r'), false},
      {"client before 1-RTT keys", PerspectiveClient, {EncryptionInitial, Encryption0RTT}, std::string(2000, 'r'),
       true},
      {"client Handshake only", PerspectiveClient, {EncryptionHandshake}, std::string(1300, 'r'), false},
      {"UTF-8", PerspectiveServer, {EncryptionHandshake, Encryption1RTT}, utf8, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.p);
    keysOnly({});
    // keysOnly takes a braced list and cannot accept the vector in the table, so it is used to
    // drop all keys and the wanted ones are installed one by one.
    for (EncryptionLevel l : c.keys) cs->SetKeyState(l, KeyState::Installed);
    utils::Result<coalescedPacket> r = c.application
                                           ? p_->PackApplicationClose(qerr::ApplicationError(false, 7, c.reason), 1252,
                                                                      version)
                                           : p_->PackConnectionClose(
                                                 qerr::TransportError(false, 0, qerr::ProtocolViolation, c.reason),
                                                 1252, version);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_LE(r->buffer->Len(), 1252u);
    EXPECT_GT(r->buffer->Len(), 1200u);  // the phrases take what room there is
    std::vector<openedPacket> got = open(*r->buffer);
    // No packet may be lost to the shortening: as many packets must open as the result lists.
    ASSERT_EQ(got.size(), r->longHdrPackets.size() + (r->shortHdrPacket ? 1 : 0));
    for (const openedPacket& p : got) {
      const std::string& reason = closeFrame(p)->ReasonPhrase;
      // An application close during the handshake carries no reason.
      if (closeFrame(p)->IsApplicationError != c.application) continue;
      EXPECT_FALSE(reason.empty());
      // The shortened phrase has to be the beginning of the original, with nothing added or
      // altered.
      EXPECT_EQ(c.reason.compare(0, reason.size(), reason), 0) << "not a prefix";
      if (c.reason == utf8) {
        EXPECT_EQ(reason.size() % 2, 0u) << "cut inside a character";
      }
    }
  }
}

// With no keys there is nothing to seal, yet the call succeeds and still returns a real buffer.
// Callers must therefore look at the length before sending, and the buffer has to be released like
// any other.
TEST_F(PackerTest, CloseWithoutKeysIsAnEmptyDatagram) {
  keysOnly({});
  auto r = p_->PackConnectionClose(qerr::TransportError(false, 0, qerr::NoError, ""), 1200, version);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->buffer);
  EXPECT_EQ(r->buffer->Len(), 0u);
  EXPECT_TRUE(r->longHdrPackets.empty());
  EXPECT_FALSE(r->shortHdrPacket.has_value());
}

// ---------------------------------------------------------------------------
// Buffers.

TEST_F(PackerTest, EveryBufferGoesBackToThePoolExactlyOnce) {
  // Other holders may exist when the test starts, so buffers are counted relative to this value.
  const int64_t base = GetPacketBufferPoolStats().outstanding;
  auto held = [&] { return GetPacketBufferPoolStats().outstanding - base; };
  const ackhandler::Frame ping{std::make_shared<wire::PingFrame>(), nullptr};
  const ackhandler::Frame challenge{std::make_shared<wire::PathChallengeFrame>(), nullptr};
  // At 1827 bytes the probe exceeds its limit of 1200, so the method has to fail and let go of its
  // buffer.
  std::vector<ackhandler::Frame> tooMany(200, challenge);

  struct step {
    const char* name;
    std::function<bool()> pack;  // true when the result holds a buffer
  };
  // The steps share one fixture and run in this order. Each cleans up what would disturb the next,
  // and the last two rely on the keys having been dropped before them. Inside a step the result is
  // still alive, so a returned buffer counts as one held; it is released when the step returns.
  const std::vector<step> steps = {
      {"coalesced",
       [&] {
         writeCrypto(EncryptionInitial, 100);
         auto r = p_->PackCoalescedPacket(false, 1200, kNow, version, InvalidPathID);
         return r.has_value() && r->has_value() && held() == 1;
       }},
      {"coalesced, nothing to send",
       [&] {
         auto r = p_->PackCoalescedPacket(false, 1200, kNow, version, InvalidPathID);
         return r.has_value() && !r->has_value();
       }},
      {"coalesced, packet-number mismatch",
       [&] {
         writeCrypto(EncryptionInitial, 100);
         pns->popSkew = 5;
         auto r = p_->PackCoalescedPacket(false, 1200, kNow, version, InvalidPathID);
         // Reset before returning, as the later steps need pops that agree with their peeks.
         pns->popSkew = 0;
         return !r.has_value();
       }},
      {"ACK-only, nothing to pack",
       [&] {
         auto r = p_->PackAckOnlyPacket(1200, kNow, version, InvalidPathID);
         return !r.has_value();
       }},
      {"ACK-only",
       [&] {
         acks->Set(Encryption1RTT, {{0, 0}});
         auto r = p_->PackAckOnlyPacket(1200, kNow, version, InvalidPathID);
         // Cleared so that the ACK, which would otherwise be offered again, does not end up in the
         // probe of the next step.
         acks->acks = {};
         return r.has_value() && held() == 1;
       }},
      {"PTO probe",
       [&] {
         auto r = p_->PackPTOProbePacket(Encryption1RTT, 1200, true, kNow, version, InvalidPathID);
         return r.has_value() && r->has_value() && held() == 1;
       }},
      {"MTU probe", [&] { return p_->PackMTUProbePacket(ping, 1400, version, InvalidPathID).has_value(); }},
      {"path probe too large",
       [&] { return !p_->PackPathProbePacket(kDestConnID, tooMany, version, InvalidPathID).has_value(); }},
      {"close",
       [&] {
         auto r = p_->PackConnectionClose(qerr::TransportError(false, 0, 0, "x"), 1200, version);
         return r.has_value() && held() == 1;
       }},
      {"close without keys",
       [&] {
         // The keys stay dropped from here on, which the two steps after this one need for their
         // failures.
         keysOnly({});
         auto r = p_->PackConnectionClose(qerr::TransportError(false, 0, 0, "x"), 1200, version);
         return r.has_value() && held() == 1;
       }},
      {"MTU probe without keys", [&] { return !p_->PackMTUProbePacket(ping, 1400, version, InvalidPathID); }},
      {"path probe without keys",
       [&] { return !p_->PackPathProbePacket(kDestConnID, std::span(&challenge, 1), version, InvalidPathID); }},
  };
  for (const step& s : steps) {
    EXPECT_TRUE(s.pack()) << s.name;
    // A positive count would mean a buffer was kept, a negative one that it was returned twice.
    // This runs after the step's result has been destroyed.
    EXPECT_EQ(held(), 0) << s.name;
  }
}

// The packer over the connection's real collaborators.
TEST(PacketPacker, OverTheConnectionsCollaborators) {
  utils::RTTStats rtt;
  utils::ConnectionStats stats;
  auto logger = utils::NewLogger(utils::LogLevelNothing);
  auto sph = ackhandler::NewSentPacketHandler(0, 1280, &rtt, &stats, true, false, nullptr, PerspectiveClient, nullptr,
                                              logger);
  ackhandler::ReceivedPacketHandler rph(logger);
  FixedKeysCryptoSetup cs(kDestConnID, PerspectiveClient, Version1);
  FixedKeysCryptoSetup peerCS(kDestConnID, PerspectiveServer, Version1);
  packetUnpacker peer(peerCS, static_cast<int>(kDestConnID.Len()));
  auto initial = newInitialCryptoStream(false);
  auto handshake = newCryptoStream();
  retransmissionQueue rq;
  testFrameSource frames;
  datagramQueue dq([] {}, logger);
  // Declared after its collaborators, so it is destroyed before them, as newPacketPacker requires.
  std::unique_ptr<packetPacker> p =
      newPacketPacker(kSrcConnID, [] { return kDestConnID; }, *initial, *handshake, *sph, rq, cs, frames, rph, &dq,
                      PerspectiveClient);

  // Receiving packet 0 gives the real handler something to acknowledge, so the Initial packet
  // below carries an ACK beside its CRYPTO data.
  ASSERT_FALSE(rph.ReceivedPacket(0, protocol::ECNNon, EncryptionInitial, kNow, true, InvalidPathID));
  ASSERT_FALSE(initial->Write(std::vector<uint8_t>(50, 1)));
  auto c = p->PackCoalescedPacket(false, 1200, kNow, Version1, InvalidPathID);
  ASSERT_TRUE(c.has_value() && c->has_value());
  ASSERT_EQ((*c)->longHdrPackets.size(), 1u);
  ASSERT_NE((*c)->longHdrPackets[0].ack, nullptr);
  std::vector<openedPacket> got = openDatagram(peer, (*c)->buffer->Data(), kDestConnID.Len(), Version1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].ack.has_value());
  EXPECT_EQ(got[0].ack->LargestAcked(), 0);

  // Packets 0 to 2 arrive at the 1-RTT level. No stream, control or datagram frames are queued, so
  // the ACK for them is all that the next packet can contain.
  for (PacketNumber pn = 0; pn < 3; ++pn) {
    ASSERT_FALSE(rph.ReceivedPacket(pn, protocol::ECNNon, Encryption1RTT, kNow, true, InvalidPathID));
  }
  PacketBufferRef buf = PacketBufferRef::New();
  auto r = p->AppendPacket(*buf, 1200, kNow, Version1, InvalidPathID);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_NE(r->Ack, nullptr);
  EXPECT_EQ(r->Ack->LargestAcked(), 2);
  // The sent-packet handler must have moved on by exactly one, which shows that the packer popped
  // from this handler and did so once.
  EXPECT_EQ(sph->PeekPacketNumber(InvalidPathID, Encryption1RTT).first, r->PacketNumber + 1);
  got = openDatagram(peer, buf->Data(), kDestConnID.Len(), Version1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pn, r->PacketNumber);
}

}  // namespace
}  // namespace quic
