// End-to-end tests of the connection engine: a client and a server Conn
// over a simulated link on simulated time (testing/conn_sim.h).
#include "quic/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <variant>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/qlog/event.h"
#include "quic/stateless_resetter.h"
#include "testing/conn_sim.h"
#include "testing/fixed_keys_crypto_setup.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;
using testing::connLoopAccess;
using testing::SimOptions;

// Byte i is seed + 7i + i/251, modulo 256. The first two terms alone would repeat after 256 bytes;
// the last one shifts later rounds. With seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1 = 1794,
// which wraps to 2. A chunk delivered at the wrong offset therefore shows up when the received
// bytes are compared.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

// Writes all of `data` to s and closes it, while running the pair; then
// reads from r until EOF. Returns what r read.
struct transfer {
  std::shared_ptr<Stream> stream;
  std::vector<uint8_t> data;
  // Offset in data of the next byte to hand over; it stays at or below data.size().
  size_t written = 0;
  // Keeps Close to a single call, since pump runs again after the last byte has been taken.
  bool closed = false;

  // Writes what the stream takes now; closes once everything is in.
  void pump() {
    // A stream may take a part of what it is offered. When it takes nothing, pump returns and
    // leaves the rest to its next call, after the simulation has moved on and credit may have come
    // back.
    while (written < data.size()) {
      const size_t n = testing::WriteSome(*stream, std::span<const uint8_t>(data).subspan(written));
      if (n == 0) return;
      written += n;
    }
    if (!closed) {
      // With empty data the loop above is skipped and the stream is closed at once, so the peer
      // still gets to see an end of stream.
      closed = true;
      (void)stream->Close();
    }
  }
};

// The receiving counterpart of transfer: it collects bytes until EOF or an error and keeps
// whichever ended it. The stream must be set before pump is called; callers that wait for an
// accepted stream check this first.
struct reader {
  std::shared_ptr<Stream> stream;
  std::vector<uint8_t> got;
  bool eof = false;
  utils::Error err;

  void pump() {
    // An ended reader stays as it is. The polling conditions go on calling pump after the end, and
    // this keeps them from reading again and changing the outcome.
    if (eof || err) return;
    std::vector<uint8_t> buf(4096);
    // Bounds one call to 1000 reads of at most 4096 bytes, about 4 MB, so that control returns to
    // the simulation even if data never runs out.
    for (int i = 0; i < 1000; ++i) {
      const IOResult r = testing::ReadAvailable(*stream, buf);
      // The bytes are taken before the error is looked at, because one read can return the last
      // data together with EOF.
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N));
      if (utils::Is(r.Err, utils::ErrEOF())) {
        eof = true;
        return;
      }
      if (r.Err) {
        err = r.Err;
        return;
      }
      // Nothing to read now and no error: the stream is still open, and a later pump goes on from
      // here.
      if (r.N == 0) return;
    }
  }
};

// The bidirectional stream the peer opened, once it is there.
// (A context that gives up at once would fail before looking.)
std::shared_ptr<Stream> tryAccept(Conn& c) {
  // Credit is there after the handshake; the deadline only bounds a failure,
  // and must not expire on a busy machine before the call is made.
  auto cc = utils::WithTimeout(utils::Context::Background(), 500ms);
  utils::Result<std::shared_ptr<Stream>> s = c.AcceptStream(cc.Ctx);
  // A failure is reported as null, not as a test failure, so a polling condition can simply ask
  // again on its next evaluation.
  return s ? *s : nullptr;
}

// Null means the stream could not be opened in time. Callers must check for it before they use the
// stream.
std::shared_ptr<Stream> open(Conn& c) {
  // Credit is there after the handshake; the deadline only bounds a failure,
  // and must not expire on a busy machine before the call is made.
  auto cc = utils::WithTimeout(utils::Context::Background(), 500ms);
  utils::Result<std::shared_ptr<Stream>> s = c.OpenStreamSync(cc.Ctx);
  return s ? *s : nullptr;
}

// Sends `up` from the client and `down` back from the server on one stream.
void exchange(ConnPair& pair, const std::vector<uint8_t>& up, const std::vector<uint8_t>& down,
              monotime::Duration limit) {
  // One bidirectional stream serves both directions: the client writes through send and reads the
  // reply through clientRead, which shares the same stream.
  transfer send{open(*pair.Client().conn), up};
  // A failed ASSERT leaves exchange but not the test that called it, so the lines after the call
  // still run in that test.
  ASSERT_NE(send.stream, nullptr);
  reader serverRead;
  transfer reply;
  reader clientRead{send.stream};
  // The condition does the work as well as the check: each evaluation moves all four pumps as far
  // as they can go, and between evaluations the simulation carries the packets.
  const bool done = pair.RunUntil(
      [&] {
        send.pump();
        // The server learns of the stream when its first data arrives, so accepting is repeated
        // until a stream is there.
        if (!serverRead.stream) serverRead.stream = tryAccept(*pair.Server().conn);
        if (serverRead.stream) {
          serverRead.pump();
          // The reply starts once the server has read everything up to EOF. The reply's stream
          // pointer doubles as the mark that it has started, so its data is set a single time.
          if (!reply.stream && serverRead.eof) {
            reply.stream = serverRead.stream;
            reply.data = down;
          }
        }
        if (reply.stream) reply.pump();
        clientRead.pump();
        // The client's EOF comes last in a good run, as the server closes its side after reading
        // all of `up`. An error on either reader ends the run early and is reported below, instead
        // of waiting for the limit.
        return clientRead.eof || clientRead.err || serverRead.err;
      },
      limit);
  ASSERT_TRUE(done) << "written " << send.written << " of " << up.size() << ", server read " << serverRead.got.size()
                    << ", client read " << clientRead.got.size();
  ASSERT_FALSE(serverRead.err) << serverRead.err.Text();
  ASSERT_FALSE(clientRead.err) << clientRead.err.Text();
  // The vectors are compared inside EXPECT_TRUE, so a mismatch prints two sizes. EXPECT_EQ would
  // print elements of the vectors instead.
  EXPECT_TRUE(serverRead.got == up) << "server read " << serverRead.got.size() << " of " << up.size();
  EXPECT_TRUE(clientRead.got == down) << "client read " << clientRead.got.size() << " of " << down.size();
}

template <class T>
size_t countEvents(const std::shared_ptr<testing::EventRecorder>& r) {
  return r->Events<T>().size();
}

TEST(Connection, HandshakeCompletes) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  // One round trip of 20 ms for the client's Initial and the server's
  // flight, then the client's Finished.
  EXPECT_LT(pair.Now() - pair.Start(), 100ms);
  // The client confirms on HANDSHAKE_DONE or the first acknowledged
  // 1-RTT packet.
  EXPECT_TRUE(pair.RunUntil([&] { return connLoopAccess::HandshakeConfirmed(*pair.Client().conn); }, 1s));
  const ConnectionState cs = pair.Client().conn->ConnectionState();
  EXPECT_EQ(cs.TLS.NegotiatedProtocol, "plexora-test");
  EXPECT_EQ(cs.Version, protocol::Version1);
  EXPECT_FALSE(cs.SupportsDatagrams);
  // A side counts as finished when its run has ended, so both connections must still be alive
  // after the handshake.
  EXPECT_FALSE(pair.Client().finished);
  EXPECT_FALSE(pair.Server().finished);
}

// The parameter switches segmentation offload, so the same transfer covers both ways of sending.
class StreamData : public ::testing::TestWithParam<bool> {};

TEST_P(StreamData, BothWays) {
  SimOptions o;
  o.GSO = GetParam();  // segmentation offload: batches of full-size packets
  ConnPair pair(o);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  exchange(pair, pattern(100'000, 1), pattern(50'000, 2), 30s);
  // The connection has to report the mode that was asked for. Without this check, a silent fall
  // back to single packets would let both cases pass over the same send path.
  EXPECT_TRUE(pair.Client().conn->ConnectionState().GSO == GetParam());
}

// Bool() yields false and true, which gives the test names Send/StreamData.BothWays/OneByOne and
// Send/StreamData.BothWays/GSO.
INSTANTIATE_TEST_SUITE_P(Send, StreamData, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "GSO" : "OneByOne"; });

// The largest 1-RTT packet with stream data a side sent (MTU probes carry
// none).
int64_t largestDataPacket(const testing::EventRecorder& r) {
  // A side that sent no stream data gives 0, which is below each lower bound used with this
  // function.
  int64_t m = 0;
  for (const qlog::PacketSent* ev : r.Events<qlog::PacketSent>()) {
    if (ev->Header.PacketType != qlog::PacketType1RTT) continue;
    for (const qlog::Frame& f : ev->Frames) {
      // The length compared is that of the whole packet, headers included, as this is what has to
      // fit the path.
      if (std::holds_alternative<qlog::StreamFrame>(f)) m = std::max(m, ev->Raw.Length);
    }
  }
  return m;
}

// Each row sets a link size and the range in which the largest data packet must end up. On a
// 1350-byte link the size must grow beyond 1280 but not past 1350; with discovery disabled it must
// stay at 1280 or below, although the link would carry 1452.
TEST(Connection, PathMTUDiscovery) {
  struct tc {
    const char* name;
    size_t linkMTU;
    bool disabled;
    int64_t atLeast, atMost;
  };
  for (const tc& c : std::vector<tc>{{"FullPath", 1452, false, 1400, 1452},
                                     {"SmallerPath", 1350, false, 1281, 1350},
                                     {"Disabled", 1452, true, 1200, 1280}}) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.MTU = c.linkMTU;
    o.ClientConfig.DisablePathMTUDiscovery = c.disabled;
    ConnPair pair(o);
    ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
    // A steady trickle: probes go out beside data (at most one every 5
    // RTTs), so the search advances while it runs.
    transfer send{open(*pair.Client().conn), pattern(600'000, 1)};
    ASSERT_NE(send.stream, nullptr);
    reader r;
    // 30 rounds of 100 ms simulated time, each allowing 20,000 bytes more: 30 * 20,000 is exactly
    // the 600,000 bytes to send. Writing everything at once would leave less time for the search
    // to advance beside the data.
    for (int round = 0; round < 30 && !r.eof; ++round) {
      // Total number of bytes that may be written by the end of this round: 20,000 in round 0 and
      // 600,000 in round 29.
      const size_t target = std::min(send.data.size(), static_cast<size_t>(round + 1) * 20'000);
      (void)pair.RunUntil(
          [&] {
            while (send.written < target) {
              const size_t n = testing::WriteSome(
                  *send.stream, std::span<const uint8_t>(send.data).subspan(send.written, target - send.written));
              // The stream takes no more for now; the next evaluation tries again, in this round
              // or a later one.
              if (n == 0) break;
              send.written += n;
            }
            if (send.written == send.data.size() && !send.closed) {
              // The writes go past transfer::pump, which would write everything at once, so
              // closing has to be done here too, and once.
              send.closed = true;
              (void)send.stream->Close();
            }
            if (!r.stream) r.stream = tryAccept(*pair.Server().conn);
            if (r.stream) r.pump();
            // Never satisfied, so that RunUntil spends the full 100 ms of the round.
            return false;
          },
          100ms);
    }
    // The last bytes, and data that was lost on the way, can still be under way when the rounds
    // are over.
    ASSERT_TRUE(pair.RunUntil(
        [&] {
          if (r.stream) r.pump();
          return r.eof;
        },
        10s));
    EXPECT_TRUE(r.got == send.data);
    // Probes larger than the path are lost; data goes out at the size found.
    const int64_t m = largestDataPacket(*pair.Client().recorder);
    // The lower bound shows that the search made progress or that the start size was kept; the
    // upper bound shows that no data was put into a packet larger than the row allows.
    EXPECT_GE(m, c.atLeast);
    EXPECT_LE(m, c.atMost);
  }
}

// One datagram carries a Handshake packet with the bytes of a valid stateless reset behind it. The
// client must drop it and stay usable, although the same reset in a datagram of its own would end
// the connection.
TEST(Connection, ResetTokenBehindALongHeaderPacketIsOnlyDropped) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  // Gives the client time to drop its Handshake keys and to move on from the connection ID used
  // during the handshake.
  pair.RunFor(500ms);
  protocol::ConnectionID active;
  for (const qlog::PacketSent* ev : pair.Client().recorder->Events<qlog::PacketSent>()) {
    // Later packets overwrite earlier ones, so the loop ends with the destination of the last
    // 1-RTT packet.
    if (ev->Header.PacketType == qlog::PacketType1RTT) active = ev->Header.DestConnectionID;
  }
  // Must be the key from which the simulated server derives its tokens. With another key the token
  // would not match, and this test would pass without having tried a real reset.
  statelessResetter resetter(std::optional<StatelessResetKey>(StatelessResetKey{1, 2, 3}));
  // An endpoint recognizes a reset by the tokens of its peer's connection IDs, so the token is
  // that of the ID the client sends to, not of the client's own ID.
  const protocol::StatelessResetToken token = resetter.GetStatelessResetToken(active);
  const protocol::ConnectionID clientID = pair.ClientConnID();
  // A Handshake packet (its keys are gone by now) for the client...
  wire::ExtendedHeader h;
  h.Type = protocol::PacketTypeHandshake;
  h.Version = protocol::Version1;
  h.DestConnectionID = clientID;
  h.SrcConnectionID = pair.ServerConnID();
  h.PacketNumberLen = 2;
  // Length counts the packet number and the payload, 2 + 30 = 32 bytes. This is where the parser
  // cuts the datagram, so the bytes behind it are seen as a second packet.
  h.Length = 2 + 30;
  std::vector<uint8_t> d;
  utils::ByteWriter w(d);
  ASSERT_FALSE(h.Append(w, protocol::Version1));
  d.resize(d.size() + 30, 0x33);
  // ... followed by what would be a stateless reset.
  std::vector<uint8_t> reset(protocol::MinStatelessResetSize, 0x5a);
  // The high bit is clear, so this looks like a short header packet, as a stateless reset must.
  reset[0] = 0x4b;
  // The same destination ID as in the first packet, so the second part cannot be turned away
  // merely for belonging to another connection.
  std::copy(clientID.Bytes().begin(), clientID.Bytes().end(), reset.begin() + 1);
  // A stateless reset carries its token in the last 16 bytes of the datagram.
  std::copy(token.begin(), token.end(), reset.end() - 16);
  d.insert(d.end(), reset.begin(), reset.end());
  // Direction 1 runs from server to client, direction 0 from client to server. Sent, Dropped and
  // the Drop callback count directions the same way.
  pair.Inject(1, d);
  pair.RunFor(100ms);
  EXPECT_FALSE(pair.Client().finished) << pair.Client().result.Text();
  // Not having finished is not enough: data must still flow both ways after the drop.
  exchange(pair, pattern(2000, 1), pattern(2000, 2), 5s);
}


// A NEW_TOKEN store for the client.
class memTokenStore final : public TokenStore {
 public:
  // Taking a token removes it from the store, so a token is used for one connection at most.
  std::optional<ClientToken> Pop(const std::string& key) override {
    auto it = tokens_.find(key);
    if (it == tokens_.end()) return std::nullopt;
    ClientToken t = it->second;
    tokens_.erase(it);
    return t;
  }
  void Put(const std::string& key, ClientToken token) override {
    // A later token for the same key replaces the earlier one; the store keeps one per key.
    tokens_[key] = std::move(token);
    ++puts;
  }
  // Counts calls of Put, replacements included, and is not lowered by Pop. Tests use it to see
  // that a NEW_TOKEN has arrived.
  int puts = 0;

 private:
  std::map<std::string, ClientToken> tokens_;
};

// The frame kinds of every 1-RTT packet a side sent, in order.
std::vector<std::vector<std::string>> sentFrames(const testing::EventRecorder& r) {
  std::vector<std::vector<std::string>> out;
  for (const qlog::PacketSent* ev : r.Events<qlog::PacketSent>()) {
    if (ev->Header.PacketType != qlog::PacketType1RTT) continue;
    // Frames of other kinds, such as STREAM or ACK, are left out. A packet that has nothing else
    // still adds an empty list, so the outer vector keeps one entry per 1-RTT packet.
    std::vector<std::string> kinds;
    for (const qlog::Frame& f : ev->Frames) {
      if (std::holds_alternative<qlog::CryptoFrame>(f)) kinds.push_back("crypto");
      if (std::holds_alternative<wire::NewTokenFrame>(f)) kinds.push_back("new_token");
      if (std::holds_alternative<wire::HandshakeDoneFrame>(f)) kinds.push_back("handshake_done");
      if (std::holds_alternative<wire::PingFrame>(f)) kinds.push_back("ping");
    }
    out.push_back(kinds);
  }
  return out;
}

// Drops the packet boundaries and with them the empty lists, leaving one entry per frame of the
// kinds sentFrames knows.
std::vector<std::string> flatten(const std::vector<std::vector<std::string>>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.insert(out.end(), x.begin(), x.end());
  return out;
}

TEST(Connection, HandshakeSideEffectsAndTraces) {
  SimOptions o;
  // The test keeps its own reference to the store, to look at it after the connection has used it.
  auto tokens = std::make_shared<memTokenStore>();
  o.ClientConfig.TokenStore = tokens;
  ConnPair pair(o);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  // The ticket, NEW_TOKEN and HANDSHAKE_DONE follow the completed handshake and need more time to
  // be sent and delivered.
  pair.RunFor(200ms);

  // The client speaks first, in its first turn.
  const auto clientSent = pair.Client().recorder->Events<qlog::PacketSent>();
  // Must hold before front() is called, as that is undefined on an empty vector.
  ASSERT_FALSE(clientSent.empty());
  EXPECT_EQ(clientSent.front()->Header.PacketType, qlog::PacketTypeInitial);

  // After completion the server sends the ticket's CRYPTO frames,
  // NEW_TOKEN and HANDSHAKE_DONE (in one packet, in the packer's order);
  // the client none of them.
  std::vector<std::string> server = flatten(sentFrames(*pair.Server().recorder));
  EXPECT_EQ(std::count(server.begin(), server.end(), "new_token"), 1);
  EXPECT_EQ(std::count(server.begin(), server.end(), "handshake_done"), 1);
  EXPECT_GE(std::count(server.begin(), server.end(), "crypto"), 1);
  for (const std::string& k : flatten(sentFrames(*pair.Client().recorder))) {
    // PING is allowed because the client's MTU probes carry it.
    EXPECT_TRUE(k == "ping") << "client sent " << k;
  }
  // One NEW_TOKEN frame from the server leads to exactly one entry put into the store.
  EXPECT_EQ(tokens->puts, 1);
  EXPECT_TRUE(connLoopAccess::HandshakeConfirmed(*pair.Client().conn));
  EXPECT_TRUE(connLoopAccess::HandshakeConfirmed(*pair.Server().conn));

  // Our parameters are traced as local, the peer's as remote.
  const auto params = pair.Server().recorder->Events<qlog::ParametersSet>();
  // A fatal check, because both elements are read by index below.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0]->Initiator, qlog::InitiatorLocal);
  EXPECT_EQ(params[1]->Initiator, qlog::InitiatorRemote);
  // The server knows this ID from the client's packets, which ties the second event to the peer's
  // parameters and not to a second copy of its own.
  EXPECT_EQ(params[1]->InitialSourceConnectionID, pair.ClientConnID());

  // The server's first flight coalesces Initial and Handshake: two events
  // with one datagram ID.
  const auto serverSent = pair.Server().recorder->Events<qlog::PacketSent>();
  ASSERT_GE(serverSent.size(), 2u);
  EXPECT_EQ(serverSent[0]->Header.PacketType, qlog::PacketTypeInitial);
  EXPECT_EQ(serverSent[1]->Header.PacketType, qlog::PacketTypeHandshake);
  // Two packets without an ID would compare equal too, so the ID must first be shown to be set.
  EXPECT_NE(serverSent[0]->DatagramID, 0u);
  EXPECT_EQ(serverSent[0]->DatagramID, serverSent[1]->DatagramID);
  EXPECT_EQ(pair.Server().recorder->Events<qlog::StartedConnection>().size(), 1u);
  EXPECT_EQ(pair.Client().recorder->Events<qlog::StartedConnection>().size(), 1u);
  ASSERT_EQ(pair.Client().recorder->Events<qlog::ALPNInformation>().size(), 1u);
  EXPECT_EQ(pair.Client().recorder->Events<qlog::ALPNInformation>()[0]->ChosenALPN, "plexora-test");
}

// Two connections share one store. The first runs until its server has supplied a token, and the
// second must spend that token on its first Initial.
TEST(Connection, NextConnectionUsesTheToken) {
  auto tokens = std::make_shared<memTokenStore>();
  {
    SimOptions o;
    o.ClientConfig.TokenStore = tokens;
    ConnPair pair(o);
    // Waits for the token and not for the handshake, since NEW_TOKEN arrives after the handshake
    // has completed.
    ASSERT_TRUE(pair.RunUntil([&] { return tokens->puts == 1; }, 5s));
  }
  SimOptions o;
  o.ClientConfig.TokenStore = tokens;
  ConnPair pair(o);
  // The store is examined right after completion, with no further run in between: this server
  // sends a NEW_TOKEN as well, and once delivered it would fill the store again.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  const auto sent = pair.Client().recorder->Events<qlog::PacketSent>();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front()->Header.PacketType, qlog::PacketTypeInitial);
  // The token went into the first Initial and left the store.
  EXPECT_FALSE(tokens->Pop("localhost").has_value());
}

TEST(Connection, EveryBufferGoesBack) {
  // The pool is shared by the whole process, so the test compares with the counts at its start and
  // does not expect zero.
  const PacketBufferPoolStats before = GetPacketBufferPoolStats();
  {
    ConnPair pair(SimOptions{});
    ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
    exchange(pair, pattern(20'000, 3), pattern(20'000, 4), 10s);
    connLoopAccess::CloseLocal(*pair.Client().conn, utils::MakeError<qerr::ApplicationError>(false, 0, ""));
    // Both sides must be done before the pair is destroyed at the end of the scope. The counts are
    // read after that, when buffers held by either connection must have gone back.
    ASSERT_TRUE(pair.RunUntil([&] { return pair.BothFinished(); }, 10s));
  }
  const PacketBufferPoolStats after = GetPacketBufferPoolStats();
  // A higher number means that a buffer is still held somewhere; a lower one, that one was
  // returned that had been taken before this test.
  EXPECT_EQ(after.outstanding, before.outstanding);
  EXPECT_EQ(after.largeOutstanding, before.largeOutstanding);
}

TEST(Connection, LossAndRetransmission) {
  SimOptions o;
  // Every 5th datagram in each direction is lost, the handshake's included.
  o.Drop = [](int, uint64_t index, std::span<const uint8_t>) { return index % 5 == 3; };
  ConnPair pair(o);
  // Lost handshake datagrams are sent again on timers, so this takes longer than over a link
  // without loss.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 10s));
  exchange(pair, pattern(150'000, 5), pattern(80'000, 6), 60s);
  // 150,000 bytes need more than 100 datagrams even at 1,452 bytes each, and a fifth of that is
  // above 20. The reply's 80,000 bytes need at least 56, of which about 11 are lost. The bounds of
  // 10 and 5 leave ample room.
  EXPECT_GT(pair.Dropped(0), 10u);
  EXPECT_GT(pair.Dropped(1), 5u);
  // The link dropped datagrams both ways, so both senders must have noticed losses. The complete
  // exchange above shows that the data was sent again.
  EXPECT_GT(pair.Client().recorder->Events<qlog::PacketLost>().size(), 0u);
  EXPECT_GT(pair.Server().recorder->Events<qlog::PacketLost>().size(), 0u);
  EXPECT_FALSE(pair.Client().finished);
}

// At 1,452 bytes a packet, 600,000 bytes are over 400 packets and 300,000 are over 200, so the
// transfer is long enough to use up a key in either direction.
TEST(Connection, LargeTransferWithKeyUpdates) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  // Well over the first key-update interval of 100 packets each way.
  exchange(pair, pattern(600'000, 7), pattern(300'000, 8), 60s);
  // Collects the names of the reasons for which a side changed keys, without duplicates.
  auto triggers = [](const testing::EventRecorder& r) {
    std::set<std::string> t;
    for (const qlog::KeyUpdated* ev : r.Events<qlog::KeyUpdated>()) {
      // Phase 0 belongs to the first 1-RTT keys; later phases are the ones that come from key
      // updates.
      if (ev->KeyPhase > 0) t.insert(std::string(ev->Trigger.String()));
    }
    return t;
  };
  const std::set<std::string> client = triggers(*pair.Client().recorder);
  const std::set<std::string> server = triggers(*pair.Server().recorder);
  // Both sides moved to a new key phase, one of them on its own (both may
  // have started at once).
  EXPECT_FALSE(client.empty());
  EXPECT_FALSE(server.empty());
  EXPECT_TRUE(client.count("local_update") != 0 || server.count("local_update") != 0);
  EXPECT_FALSE(pair.Client().finished);
  EXPECT_FALSE(pair.Server().finished);
}

TEST(Connection, IdleTimeoutEndsBothSidesSilently) {
  // The link's callback reads this variable by reference, so setting it later cuts a running
  // connection off. It is declared before the pair and thus outlives it.
  bool cut = false;
  SimOptions o;
  o.Drop = [&cut](int, uint64_t, std::span<const uint8_t>) { return cut; };
  ConnPair pair(o);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  // Lets acknowledgements and the frames that follow the handshake settle. Packets in flight at
  // the cut would be sent again and blur the measured time.
  pair.RunFor(1s);
  cut = true;
  const monotime::Time cutAt = pair.Now();
  ASSERT_TRUE(pair.RunUntil([&] { return pair.BothFinished(); }, 60s));
  EXPECT_TRUE(utils::Is(pair.Client().result, qerr::ErrIdleTimeout())) << pair.Client().result.Text();
  EXPECT_TRUE(utils::Is(pair.Server().result, qerr::ErrIdleTimeout())) << pair.Server().result.Text();
  // 30 s after the last activity (nothing was in flight at the cut).
  EXPECT_GE(pair.Now() - cutAt, 29s);
  EXPECT_LE(pair.Now() - cutAt, 31s);
  // Immediate: the IDs leave the table at once, no closed handler.
  for (ConnPair::Side* s : {&pair.Client(), &pair.Server()}) {
    // No closed handler takes over the IDs: an idle timeout is not announced to the peer, so there
    // is no close packet to repeat.
    EXPECT_EQ(s->runner->ReplaceCalls(), 0);
    EXPECT_EQ(s->runner->Handlers(), 0u);
    EXPECT_EQ(s->runner->ResetTokens(), 0u);
    EXPECT_TRUE(s->conn->Context().Done().IsSet());
    // The context's cause has to be the same error the run returned, since that is what users
    // waiting on the context see.
    EXPECT_TRUE(utils::Is(s->conn->Context().Cause(), qerr::ErrIdleTimeout()));
  }
}

TEST(Connection, HandshakeIdleTimeout) {
  SimOptions o;
  // Cuts off what the client sends. The server never hears of it and so sends nothing back.
  o.Drop = [](int dir, uint64_t, std::span<const uint8_t>) { return dir == 0; };
  ConnPair pair(o);
  // Waits for the client alone, as the server has received nothing that would start its side of
  // the handshake.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.Client().finished; }, 30s));
  EXPECT_TRUE(utils::Is(pair.Client().result, qerr::ErrIdleTimeout())) << pair.Client().result.Text();
  // 5 s after creation: nothing was ever received.
  EXPECT_GE(pair.Now() - pair.Start(), 5s);
  EXPECT_LT(pair.Now() - pair.Start(), 5s + 100ms);
}

// An Initial packet with a PING, sealed with the server's Initial keys for
// the client's first destination ID (Initial keys are no secret).
std::vector<uint8_t> serverInitialPing(ConnPair& pair, protocol::PacketNumber pn) {
  // QUIC derives Initial keys from the first destination ID the client chose, so the client
  // accepts this packet as one from its server.
  testing::FixedKeysCryptoSetup keys(pair.OriginalDestConnID(), protocol::PerspectiveServer, protocol::Version1);
  handshake::LongHeaderSealer* sealer = *keys.GetInitialSealer();
  wire::ExtendedHeader h;
  h.Type = protocol::PacketTypeInitial;
  h.Version = protocol::Version1;
  h.DestConnectionID = pair.ClientConnID();
  h.SrcConnectionID = pair.ServerConnID();
  h.PacketNumber = pn;
  h.PacketNumberLen = 2;
  const size_t payloadLen = 30;  // a PING and PADDING
  // Length covers the packet number, the payload and the tag: with a 16-byte tag, 2 + 30 + 16 =
  // 48.
  h.Length = static_cast<protocol::ByteCount>(2 + payloadLen + static_cast<size_t>(sealer->Overhead()));
  std::vector<uint8_t> b;
  utils::ByteWriter w(b);
  EXPECT_FALSE(h.Append(w, protocol::Version1));
  const size_t payloadOffset = b.size();
  b.push_back(0x01);
  // Zero bytes after the PING are PADDING frames. The extra room at the end takes the tag, because
  // the payload is sealed in place.
  b.resize(payloadOffset + payloadLen + static_cast<size_t>(sealer->Overhead()), 0);
  std::span<uint8_t> body = std::span<uint8_t>(b).subspan(payloadOffset);
  // The header bytes are authenticated as they stand before header protection, so sealing must
  // come before EncryptHeader.
  sealer->Seal(body, body.first(payloadLen), pn, std::span<const uint8_t>(b).first(payloadOffset));
  // The packet number is the last field of the header and is 2 bytes long here.
  const size_t pnOffset = payloadOffset - 2;
  // The sample starts 4 bytes after the start of the packet number whatever the number's real
  // length, which is 2 bytes into the sealed payload here. It is taken from ciphertext, so the
  // payload must be sealed by now.
  sealer->EncryptHeader(std::span<const uint8_t>(b).subspan(pnOffset + 4, 16), &b[0],
                        std::span<uint8_t>(b).subspan(pnOffset, 2));
  return b;
}

TEST(Connection, HandshakeTimeoutWhilePacketsKeepArriving) {
  SimOptions o;
  // The real server stays silent; a fake one sends a PING every 2 s in
  // Initial packets, which keep the handshake idle timeout away.
  o.Drop = [](int dir, uint64_t, std::span<const uint8_t>) { return dir == 1; };
  ConnPair pair(o);
  protocol::PacketNumber pn = 0;
  const bool ended = pair.RunUntil(
      [&] {
        // Checked before anything is injected, so no further packet is made for a client that has
        // already ended.
        if (pair.Client().finished) return true;
        const monotime::Duration elapsed = pair.Now() - pair.Start();
        // Packet pn is due pn * 2 s after the start: 0 at once, 1 after 2 s, 4 after 8 s. Each
        // packet uses a new number, as a repeated one would be dropped as a duplicate and would
        // not count as activity.
        if (elapsed >= monotime::Duration(pn * 2s)) pair.Inject(1, serverInitialPing(pair, pn++));
        return false;
      },
      30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(utils::Is(pair.Client().result, qerr::ErrHandshakeTimeout())) << pair.Client().result.Text();
  // Twice the handshake idle timeout after creation, and no close sent.
  EXPECT_GE(pair.Now() - pair.Start(), 10s);
  EXPECT_LT(pair.Now() - pair.Start(), 10s + 100ms);
  EXPECT_EQ(pair.Client().runner->ReplaceCalls(), 0);
  // Packets 0 to 4 were due by 8 s, so pn is at least 5. A lower value would mean that the client
  // ended before the packets had kept it alive for long.
  EXPECT_GT(pn, 4);
}

TEST(Connection, KeepAliveKeepsAnIdleConnectionOpen) {
  SimOptions o;
  // Longer than half of the 30 s idle timeout, so the interval comes from the timeout and not from
  // this value.
  o.ClientConfig.KeepAlivePeriod = 20s;
  ConnPair pair(o);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  pair.RunFor(1s);
  // Small PING packets: the keep-alives (MTU probes are PINGs too, but
  // large).
  auto keepAlives = [&] {
    std::vector<monotime::Duration> at;
    for (const qlog::PacketSent* ev : pair.Client().recorder->Events<qlog::PacketSent>()) {
      // The 64-byte limit separates the keep-alives from the MTU probes, which are far larger as
      // they test packet sizes.
      if (ev->Header.PacketType != qlog::PacketType1RTT || ev->Raw.Length > 64) continue;
      for (const qlog::Frame& f : ev->Frames) {
        if (std::holds_alternative<wire::PingFrame>(f)) at.push_back(monotime::Duration::zero());
      }
    }
    return at.size();
  };
  // PINGs sent up to here belong to the time before the measured 100 s and are subtracted below.
  const size_t before = keepAlives();
  // More than three idle timeouts long, so without keep-alives the connection would have ended
  // well within it.
  pair.RunFor(100s);
  EXPECT_FALSE(pair.Client().finished);
  EXPECT_FALSE(pair.Server().finished);
  // min(20 s, 30 s / 2): a PING every 15 s.
  const size_t n = keepAlives() - before;
  // 100 s / 15 s is 6.67. Six or seven PINGs fit, depending on where in an interval the
  // measurement starts.
  EXPECT_GE(n, 6u);
  EXPECT_LE(n, 7u);
}

TEST(Connection, NoKeepAliveWithoutAPeriod) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  pair.RunFor(1s);
  const size_t before = flatten(sentFrames(*pair.Client().recorder)).size();
  // No keep-alive means that both sides run into their idle timeout, which the 60 s leave room
  // for.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.BothFinished(); }, 60s));
  // The count covers PINGs, so an unchanged value shows that the client did nothing to prolong the
  // connection.
  EXPECT_EQ(flatten(sentFrames(*pair.Client().recorder)).size(), before);
}

struct closeCase {
  const char* name;
  bool clientCloses;
  // A function and not a value, so that each test makes its own error when it runs.
  std::function<utils::Error()> err;
  // What the closing side's run returns and what its peer's returns.
  std::function<void(const utils::Error&)> checkLocal;
  std::function<void(const utils::Error&)> checkPeer;
};

class ConnectionClose : public ::testing::TestWithParam<closeCase> {};

TEST_P(ConnectionClose, BothWays) {
  const closeCase& c = GetParam();
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  pair.RunFor(500ms);
  ConnPair::Side& closer = c.clientCloses ? pair.Client() : pair.Server();
  ConnPair::Side& peer = c.clientCloses ? pair.Server() : pair.Client();
  // The direction in which the peer sends: 1 when the client closes, as the peer is then the
  // server, and 0 otherwise. 1 - peerDir is the closer's direction.
  const int peerDir = c.clientCloses ? 1 : 0;
  // After this call, the closer's run must end with the local view of the error, and the peer's
  // run with what CONNECTION_CLOSE brought across.
  connLoopAccess::CloseLocal(*closer.conn, c.err());
  ASSERT_TRUE(pair.RunUntil([&] { return pair.BothFinished(); }, 5s));
  c.checkLocal(closer.result);
  c.checkPeer(peer.result);
  // The closer keeps its CONNECTION_CLOSE for late packets; the peer sends
  // nothing back and goes silent.
  EXPECT_EQ(closer.runner->ReplaceCalls(), 1);
  // A stored datagram makes the handler that takes over answer late packets; an empty one makes it
  // stay silent.
  EXPECT_FALSE(closer.runner->LastCloseDatagram().empty());
  EXPECT_EQ(peer.runner->ReplaceCalls(), 1);
  EXPECT_TRUE(peer.runner->LastCloseDatagram().empty());
  // Counted after both runs have ended, so that the close packets themselves are not part of the
  // comparison.
  const uint64_t peerSent = pair.Sent(peerDir);
  // Late packets: the closer answers the 1st, 2nd, 4th and 8th, the peer
  // none.
  const uint64_t closerSent = pair.Sent(1 - peerDir);
  // The IDs each side was last addressed with (the handshake IDs are
  // retired by now).
  auto lastDest = [](const testing::EventRecorder& r) {
    // Keeps the destination of the last 1-RTT packet, and stays empty if there was none.
    protocol::ConnectionID id;
    for (const qlog::PacketSent* ev : r.Events<qlog::PacketSent>()) {
      if (ev->Header.PacketType == qlog::PacketType1RTT) id = ev->Header.DestConnectionID;
    }
    return id;
  };
  // A side's incoming ID is the destination its peer writes into packets, so the closer's ID is
  // read from the peer's events and the other way round.
  const protocol::ConnectionID closerID = lastDest(*peer.recorder);
  const protocol::ConnectionID peerID = lastDest(*closer.recorder);
  // The IDs outlive the connection in the table. Without them the late packets below would not
  // reach the handlers that took over.
  EXPECT_TRUE(closer.runner->Has(closerID));
  EXPECT_TRUE(peer.runner->Has(peerID));
  for (int i = 0; i < 8; ++i) {
    // Long enough to be a short header packet. Its content does not matter, as it is routed by the
    // ID copied in behind the first byte.
    std::vector<uint8_t> late(60, 0x41);
    std::copy(closerID.Bytes().begin(), closerID.Bytes().end(), late.begin() + 1);
    pair.Inject(1 - (1 - peerDir), late);  // towards the closer
    std::vector<uint8_t> late2(60, 0x41);
    std::copy(peerID.Bytes().begin(), peerID.Bytes().end(), late2.begin() + 1);
    pair.Inject(1 - peerDir, late2);  // towards the peer
  }
  pair.RunFor(100ms);
  // Eight late packets and replies to numbers 1, 2, 4 and 8 make 4 more datagrams. Spacing replies
  // out this way keeps two closed endpoints from answering each other without end.
  EXPECT_EQ(pair.Sent(1 - peerDir), closerSent + 4);
  // Also shows that injected datagrams do not count as sent, since eight of them were injected in
  // this same direction.
  EXPECT_EQ(pair.Sent(peerDir), peerSent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionClose,
    ::testing::Values(
        closeCase{"ClientApplicationClose", true,
                  [] { return utils::MakeError<qerr::ApplicationError>(false, 0x42, "bye"); },
                  [](const utils::Error& e) {
                    // As gives null when the error is of another type. The failed ASSERT then
                    // leaves this checker, before the pointer is used.
                    const auto* a = e.As<qerr::ApplicationError>();
                    ASSERT_NE(a, nullptr) << e.Text();
                    EXPECT_FALSE(a->Remote);
                  },
                  [](const utils::Error& e) {
                    const auto* a = e.As<qerr::ApplicationError>();
                    ASSERT_NE(a, nullptr) << e.Text();
                    // Remote tells the two views of one close apart: false at the side that
                    // closed, true at the side that was told.
                    EXPECT_TRUE(a->Remote);
                    EXPECT_EQ(a->ErrorCode, 0x42u);
                    EXPECT_EQ(a->ErrorMessage, "bye");
                  }},
        closeCase{"ServerTransportError", false,
                  [] { return qerr::NewTransportError(qerr::FlowControlError, "too much"); },
                  [](const utils::Error& e) { EXPECT_NE(e.As<qerr::TransportError>(), nullptr) << e.Text(); },
                  [](const utils::Error& e) {
                    const auto* t = e.As<qerr::TransportError>();
                    ASSERT_NE(t, nullptr) << e.Text();
                    EXPECT_TRUE(t->Remote);
                    EXPECT_EQ(t->ErrorCode, qerr::FlowControlError);
                    EXPECT_EQ(t->ErrorMessage, "too much");
                  }},
        closeCase{"OtherErrorBecomesInternalError", true, [] { return utils::NewError("disk on fire"); },
                  [](const utils::Error& e) {
                    const auto* t = e.As<qerr::TransportError>();
                    ASSERT_NE(t, nullptr) << e.Text();
                    // An error that is neither a transport nor an application error has no code of
                    // its own on the wire, so it is wrapped as INTERNAL_ERROR for both sides.
                    EXPECT_EQ(t->ErrorCode, qerr::InternalError);
                  },
                  [](const utils::Error& e) {
                    const auto* t = e.As<qerr::TransportError>();
                    ASSERT_NE(t, nullptr) << e.Text();
                    EXPECT_TRUE(t->Remote);
                    EXPECT_EQ(t->ErrorCode, qerr::InternalError);
                    // The text of the original error travels to the peer as the reason.
                    EXPECT_EQ(t->ErrorMessage, "disk on fire");
                  }},
        closeCase{"CloseWithoutError", false, [] { return utils::Error(); },
                  [](const utils::Error& e) { EXPECT_FALSE(e) << e.Text(); },
                  [](const utils::Error& e) {
                    // The wire has no form for a close without an error, so the peer sees
                    // application code 0, while the run of the closing side returns no error at
                    // all.
                    const auto* a = e.As<qerr::ApplicationError>();
                    ASSERT_NE(a, nullptr) << e.Text();
                    EXPECT_TRUE(a->Remote);
                    EXPECT_EQ(a->ErrorCode, 0u);
                  }}),
    [](const ::testing::TestParamInfo<closeCase>& i) { return std::string(i.param.name); });

TEST(Connection, CloseWithoutErrorReachesStreamsAsApplicationCodeZero) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  std::shared_ptr<Stream> s = open(*pair.Client().conn);
  ASSERT_NE(s, nullptr);
  connLoopAccess::CloseLocal(*pair.Client().conn, utils::Error());
  ASSERT_TRUE(pair.RunUntil([&] { return pair.Client().finished; }, 5s));
  // A write after the end must return an error at once. The error cannot be empty as the run's
  // result is, because the caller would then take the write for a success.
  const IOResult r = s->Write(pattern(10, 1));
  const auto* a = r.Err.As<qerr::ApplicationError>();
  ASSERT_NE(a, nullptr) << r.Err.Text();
  EXPECT_EQ(a->ErrorCode, 0u);
  EXPECT_FALSE(a->Remote);
}

TEST(Connection, FirstCloseReasonWins) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  // Both calls are made before the simulation runs again, so the second reason arrives while the
  // first still waits to be handled.
  connLoopAccess::CloseLocal(*pair.Client().conn, utils::MakeError<qerr::ApplicationError>(false, 1, "first"));
  connLoopAccess::DestroyImpl(*pair.Client().conn, utils::NewError("second"));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.BothFinished(); }, 5s));
  const auto* a = pair.Server().result.As<qerr::ApplicationError>();
  ASSERT_NE(a, nullptr) << pair.Server().result.Text();
  // Read at the server, so this also shows that the first reason is the one that was sent.
  EXPECT_EQ(a->ErrorMessage, "first");
}

TEST(Connection, ClientThatSentNothingSendsNoClose) {
  ConnPair pair(SimOptions{});
  // Called before the pair has run at all, so the client ends without having had a turn to send
  // its Initial.
  connLoopAccess::CloseLocal(*pair.Client().conn, utils::MakeError<qerr::ApplicationError>(false, 7, "never mind"));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.Client().finished; }, 5s));
  // The server does not know of this connection, so there is nobody to tell about the close.
  EXPECT_EQ(pair.Sent(0), 0u);
  EXPECT_FALSE(connLoopAccess::SentFirstPacket(*pair.Client().conn));
  EXPECT_EQ(pair.Client().runner->ReplaceCalls(), 0);
  // With no close packet to repeat, the IDs leave the table without a closed handler in their
  // place.
  EXPECT_EQ(pair.Client().runner->Handlers(), 0u);
}

TEST(Connection, Retry) {
  SimOptions o;
  o.Retry = true;
  // A client may follow one Retry per connection attempt; this adds another one for it to ignore.
  o.SecondRetry = true;
  ConnPair pair(o);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  // Initials after the Retry carry its token and go to its source ID.
  std::vector<const qlog::PacketSent*> initials;
  for (const qlog::PacketSent* ev : pair.Client().recorder->Events<qlog::PacketSent>()) {
    if (ev->Header.PacketType == qlog::PacketTypeInitial) initials.push_back(ev);
  }
  // One Initial from before the Retry and at least one from after it; both are read by index
  // below.
  ASSERT_GE(initials.size(), 2u);
  EXPECT_EQ(initials[0]->Header.DestConnectionID, pair.OriginalDestConnID());
  // The first Initial goes to the ID the client made up. The Retry supplies another ID, and the
  // client must address the next Initial to it.
  EXPECT_NE(initials[1]->Header.DestConnectionID, pair.OriginalDestConnID());
  // The second Retry was ignored without a trace of it.
  size_t retryEvents = 0;
  for (const qlog::PacketReceived* ev : pair.Client().recorder->Events<qlog::PacketReceived>()) {
    if (ev->Header.PacketType == qlog::PacketTypeRetry) ++retryEvents;
  }
  EXPECT_EQ(retryEvents, 1u);
  for (const qlog::PacketDropped* ev : pair.Client().recorder->Events<qlog::PacketDropped>()) {
    // Not even a drop is traced for the second Retry, so it must appear in neither of the two
    // event lists.
    EXPECT_NE(ev->Header.PacketType, qlog::PacketTypeRetry);
  }
  // A further handshake check: the connection must carry data with the ID that came from the
  // Retry.
  exchange(pair, pattern(5000, 1), pattern(5000, 2), 5s);
}

TEST(Connection, SpoofedRetryIsIgnored) {
  SimOptions o;
  o.Retry = true;
  o.RetryBadTag = true;
  ConnPair pair(o);
  // A fixed time and not a condition, because the handshake must not complete here.
  pair.RunFor(1s);
  EXPECT_FALSE(pair.HandshakeComplete());
  size_t initials = 0;
  for (const qlog::PacketSent* ev : pair.Client().recorder->Events<qlog::PacketSent>()) {
    if (ev->Header.PacketType != qlog::PacketTypeInitial) continue;
    ++initials;
    // Following the forged Retry would change the destination ID, so each Initial must still go to
    // the first one.
    EXPECT_EQ(ev->Header.DestConnectionID, pair.OriginalDestConnID());
  }
  // At least one repeat after the first Initial shows that the client went on trying and was not
  // stopped by the bad Retry.
  EXPECT_GE(initials, 2u);
  bool droppedAsSpoofed = false;
  for (const qlog::PacketDropped* ev : pair.Client().recorder->Events<qlog::PacketDropped>()) {
    // A Retry whose integrity tag does not verify is traced with the trigger for failed
    // decryption.
    droppedAsSpoofed = droppedAsSpoofed || ev->Trigger == qlog::PacketDropPayloadDecryptError;
  }
  EXPECT_TRUE(droppedAsSpoofed);
}

TEST(Connection, VersionNegotiationRecreatesTheConnection) {
  SimOptions o;
  o.ClientConfig.Versions = {protocol::Version1, protocol::Version2};
  // The server does not speak the version the client starts with, so it answers with Version
  // Negotiation.
  o.ServerVersions = {protocol::Version2};
  ConnPair first(o);
  ASSERT_TRUE(first.RunUntil([&] { return first.Client().finished; }, 5s));
  // Points into the result held by `first`, which therefore has to stay alive while the second
  // connection is set up and checked.
  const auto* rec = first.Client().result.As<errCloseForRecreating>();
  ASSERT_NE(rec, nullptr) << first.Client().result.Text();
  EXPECT_EQ(rec->nextVersion, protocol::Version2);
  // Nothing but the first Initial: recreation sends no CONNECTION_CLOSE.
  EXPECT_EQ(first.Sent(0), 1u);
  EXPECT_EQ(first.Client().runner->ReplaceCalls(), 0);

  // Does by hand what the owner of the connection does on this error: the same options with the
  // negotiated version and the next packet number.
  SimOptions second = o;
  second.Version = protocol::Version2;
  second.ServerVersion = protocol::Version2;
  second.HasNegotiatedVersion = true;
  // Packet numbers go on where the first attempt stopped and do not start again at the same value.
  second.InitialPacketNumber = rec->nextPacketNumber;
  ConnPair pair(second);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  const auto sent = pair.Client().recorder->Events<qlog::PacketSent>();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front()->Header.PacketNumber, rec->nextPacketNumber);
  EXPECT_EQ(sent.front()->Header.Version, protocol::Version2);
  EXPECT_EQ(pair.Client().conn->ConnectionState().Version, protocol::Version2);
}

TEST(Connection, VersionNegotiationWithoutCommonVersion) {
  SimOptions o;
  o.ClientConfig.Versions = {protocol::Version1};
  o.ServerVersions = {protocol::Version2};
  ConnPair pair(o);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.Client().finished; }, 5s));
  const auto* vn = pair.Client().result.As<qerr::VersionNegotiationError>();
  ASSERT_NE(vn, nullptr) << pair.Client().result.Text();
  // rfind with position 0 returns 0 exactly when the text starts with this prefix. The offered
  // versions after the bracket are left unchecked.
  EXPECT_EQ(pair.Client().result.Text().rfind("no compatible QUIC version found (we support [v1], server offered [", 0),
            0u)
      << pair.Client().result.Text();
  EXPECT_EQ(pair.Sent(0), 1u);
}

TEST(Connection, VersionNegotiationListingOurVersionIsIgnored) {
  ConnPair pair(SimOptions{});
  // The client's own version is in the list. QUIC requires it to discard such a packet, as a
  // server that speaks the version has no reason to negotiate.
  const std::vector<protocol::Version> offered = {protocol::Version2, protocol::Version1};
  // Addressed as a real reply would be, with the client's ID as destination and the ID the client
  // first sent to as source. It can thus be refused only for the versions it lists.
  pair.Inject(1, wire::ComposeVersionNegotiation(protocol::ArbitraryLenConnectionID(pair.ClientConnID().Bytes()),
                                                 protocol::ArbitraryLenConnectionID(pair.OriginalDestConnID().Bytes()),
                                                 offered));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
}

TEST(Connection, StatelessResetEndsTheConnectionSilently) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  pair.RunFor(500ms);
  // The token of the server ID the client now sends to.
  protocol::ConnectionID active;
  for (const qlog::PacketSent* ev : pair.Client().recorder->Events<qlog::PacketSent>()) {
    if (ev->Header.PacketType == qlog::PacketType1RTT) active = ev->Header.DestConnectionID;
  }
  // Stays empty if the client sent no 1-RTT packet, and the token below would then belong to no
  // connection ID in use.
  ASSERT_GT(active.Len(), 0u);
  statelessResetter resetter(std::optional<StatelessResetKey>(StatelessResetKey{1, 2, 3}));
  const protocol::StatelessResetToken token = resetter.GetStatelessResetToken(active);
  std::vector<uint8_t> reset(protocol::MinStatelessResetSize, 0x5a);
  reset[0] = 0x4b;
  // Routed to the client by its connection ID.
  const protocol::ConnectionID clientID = pair.ClientConnID();
  std::copy(clientID.Bytes().begin(), clientID.Bytes().end(), reset.begin() + 1);
  std::copy(token.begin(), token.end(), reset.end() - 16);
  const uint64_t sentBefore = pair.Sent(0);
  pair.Inject(1, reset);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.Client().finished; }, 1s));
  EXPECT_NE(pair.Client().result.As<qerr::StatelessResetError>(), nullptr) << pair.Client().result.Text();
  // A reset means that the peer has lost its state, so a close packet would reach nobody who could
  // use it.
  EXPECT_EQ(pair.Sent(0), sentBefore);
  EXPECT_EQ(pair.Client().runner->ReplaceCalls(), 0);
  EXPECT_EQ(pair.Client().runner->Handlers(), 0u);
}

TEST(Connection, PacketsBeforeTheirKeysAreQueuedUpTo32) {
  const PacketBufferPoolStats before = GetPacketBufferPoolStats();
  {
    ConnPair pair(SimOptions{});
    const protocol::ConnectionID serverID = pair.ServerConnID();
    // One more than the queue holds, so that exactly one packet is turned away.
    for (int i = 0; i < 33; ++i) {
      std::vector<uint8_t> d(60, static_cast<uint8_t>(i));
      // Looks like a short header packet, which needs 1-RTT keys; the server has none before the
      // handshake.
      d[0] = 0x40;
      std::copy(serverID.Bytes().begin(), serverID.Bytes().end(), d.begin() + 1);
      pair.Inject(0, d);
    }
    ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
    // Queued again each time new keys arrived that were not theirs.
    const auto buffered = pair.Server().recorder->Events<qlog::PacketBuffered>();
    // Each time the queue is tried with keys that do not fit, its 32 packets are queued and traced
    // again, so the count is a multiple of 32. The number of rounds is left open.
    EXPECT_EQ(buffered.size() % 32, 0u);
    EXPECT_GE(buffered.size(), 32u);
    size_t dos = 0;
    size_t undecryptable = 0;
    for (const qlog::PacketDropped* ev : pair.Server().recorder->Events<qlog::PacketDropped>()) {
      if (ev->Trigger == qlog::PacketDropDOSPrevention) ++dos;
      if (ev->Trigger == qlog::PacketDropPayloadDecryptError) ++undecryptable;
    }
    // The packet over the limit is dropped at once and not kept in place of an older one.
    EXPECT_EQ(dos, 1u);
    // Once the keys arrived, the queued packets were tried again.
    EXPECT_EQ(undecryptable, 32u);
    // The queue must be empty in the end, or its packets would hold on to their buffers.
    EXPECT_EQ(connLoopAccess::UndecryptablePackets(*pair.Server().conn), 0u);
  }
  EXPECT_EQ(GetPacketBufferPoolStats().outstanding, before.outstanding);
}


// ---- Frame dispatch, on a connection after its handshake.

std::vector<uint8_t> frames(std::initializer_list<const wire::Frame*> fs, size_t padding = 0) {
  std::vector<uint8_t> b;
  utils::ByteWriter w(b);
  // The frames are written back to back in the order given. An error from Append fails the test
  // but does not stop the loop.
  for (const wire::Frame* f : fs) EXPECT_FALSE(f->Append(w, protocol::Version1));
  // A zero byte is a PADDING frame, so this adds as many frames as bytes.
  b.insert(b.end(), padding, 0);
  return b;
}

class consumingHandler final : public ExtensionFrameHandler {
 public:
  explicit consumingHandler(size_t n) : n_(n) {}
  Result HandleFrame(const ExtensionFrameContext& ctx) override {
    // The type arrives as a decoded number. The cases below send 0x40 0x77, which is 0x77 written
    // as a two-byte variable-length integer.
    seen = ctx.FrameType;
    // Claims n bytes, but at most one more than there are. With 3 bytes left, n = 9 gives min(9,
    // 4) = 4, the smallest claim that is too large. n = 3 leaves what follows to be parsed as the
    // next frame, and n = 0 claims nothing, which is an error as well.
    return {std::min(n_, ctx.Data.size() + (n_ > ctx.Data.size() ? 1 : 0)), {}};
  }
  uint64_t seen = 0;

 private:
  size_t n_;
};

struct frameCase {
  const char* name;
  // The side that receives the frames; several of them are legal in one direction only.
  bool atServer;
  // Changes the options before the connections are made; may be null.
  std::function<void(SimOptions&)> configure;
  // Runs after the handshake and gets the receiving connection, so a payload can depend on its
  // state, such as the packet numbers it has sent.
  std::function<std::vector<uint8_t>(ConnPair&, Conn&)> payload;
  // This flag and the next are compared in cases without an error only.
  bool ackEliciting;
  bool nonProbing;
  // Empty: no error; else the error's text.
  std::string err;
};

class FrameDispatch : public ::testing::TestWithParam<frameCase> {};

TEST_P(FrameDispatch, Cases) {
  const frameCase& c = GetParam();
  SimOptions o;
  // An empty std::function throws when called, so cases without special options must skip it.
  if (c.configure) c.configure(o);
  ConnPair pair(o);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  pair.RunFor(200ms);
  Conn& conn = *(c.atServer ? pair.Server() : pair.Client()).conn;
  const std::vector<uint8_t> payload = c.payload(pair, conn);
  // The payload goes straight to the frame parser, without a packet around it or encryption, so a
  // case can try frames that a correct peer would not send.
  const connLoopAccess::Frames r = connLoopAccess::HandleFrames(conn, payload, protocol::Encryption1RTT);
  if (c.err.empty()) {
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.isAckEliciting, c.ackEliciting);
    EXPECT_EQ(r.isNonProbing, c.nonProbing);
  } else {
    EXPECT_EQ(r.err.Text(), c.err);
  }
}

const wire::AckFrame* ackOfLargestSent(Conn& conn) {
  // Static, so that the returned pointer stays valid for frames(). Each call overwrites the frame,
  // and two results cannot be used side by side.
  static wire::AckFrame ack;
  const ackhandler::packetNumberSpace* space =
      connLoopAccess::SentPacketHandler(conn).AppDataSpace(protocol::InvalidPathID);
  // The acknowledged number must be one that was really sent, since acknowledging an unsent packet
  // is a protocol violation.
  const protocol::PacketNumber pn = space != nullptr ? space->largestSent : 0;
  ack.Reset();
  ack.AckRanges = {wire::AckRange{pn, pn}};
  return &ack;
}

// Written without a length field, as type 0x30, so the data runs to the end of the payload and no
// frame can follow. With the type byte, 16,382 bytes of data make a frame of 16,383, which is
// still accepted below; one byte more is refused.
std::vector<uint8_t> datagramFrame(size_t n) {
  wire::DatagramFrame f(false, std::vector<uint8_t>(n, 0xdd));
  return frames({&f});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameDispatch,
    ::testing::Values(
        frameCase{"AckAndPaddingIsNotAckEliciting", false, nullptr,
                  [](ConnPair&, Conn& c) { return frames({ackOfLargestSent(c)}, 20); }, false, true, ""},
        frameCase{"PathChallengeAndPaddingIsProbing", true, nullptr,
                  [](ConnPair&, Conn&) {
                    // PATH_CHALLENGE and PADDING are both probing frames, so the packet as a whole
                    // counts as probing. A single other frame would change that.
                    wire::PathChallengeFrame f({1, 2, 3, 4, 5, 6, 7, 8});
                    return frames({&f}, 100);
                  },
                  true, false, ""},
        frameCase{"PingIsAckElicitingAndNonProbing", true, nullptr,
                  [](ConnPair&, Conn&) {
                    wire::PingFrame f;
                    return frames({&f});
                  },
                  true, true, ""},
        frameCase{"DatagramWithoutSupport", true, nullptr, [](ConnPair&, Conn&) { return datagramFrame(10); }, false,
                  false, "FRAME_ENCODING_ERROR (local) (frame type: 0x30): unknown frame type"},
        frameCase{"DatagramOfMaximumSize", true, [](SimOptions& o) { o.ServerConfig.EnableDatagrams = true; },
                  [](ConnPair&, Conn&) { return datagramFrame(16382); }, true, true, ""},
        frameCase{"DatagramTooLarge", true, [](SimOptions& o) { o.ServerConfig.EnableDatagrams = true; },
                  [](ConnPair&, Conn&) { return datagramFrame(16383); }, false, false,
                  "PROTOCOL_VIOLATION (local): DATAGRAM frame too large"},
        frameCase{"ExtensionFrameConsumingNothing", true,
                  [](SimOptions& o) { o.ServerConfig.ExtensionFrameHandler = std::make_shared<consumingHandler>(0); },
                  [](ConnPair&, Conn&) { return std::vector<uint8_t>{0x40, 0x77, 1, 2, 3}; }, false, false,
                  "FRAME_ENCODING_ERROR (local) (frame type: 0x77): invalid custom frame length"},
        frameCase{"ExtensionFrameConsumingItsBytes", true,
                  [](SimOptions& o) { o.ServerConfig.ExtensionFrameHandler = std::make_shared<consumingHandler>(3); },
                  [](ConnPair&, Conn&) { return std::vector<uint8_t>{0x40, 0x77, 1, 2, 3, 0x01}; }, true, true, ""},
        frameCase{"ExtensionFrameConsumingTooMuch", true,
                  [](SimOptions& o) { o.ServerConfig.ExtensionFrameHandler = std::make_shared<consumingHandler>(9); },
                  [](ConnPair&, Conn&) { return std::vector<uint8_t>{0x40, 0x77, 1, 2, 3}; }, false, false,
                  "FRAME_ENCODING_ERROR (local) (frame type: 0x77): invalid custom frame length"},
        frameCase{"HandshakeDoneAtTheServer", true, nullptr,
                  [](ConnPair&, Conn&) {
                    // HANDSHAKE_DONE is sent by servers alone, so a server that receives it ends
                    // the connection.
                    wire::HandshakeDoneFrame f;
                    return frames({&f});
                  },
                  false, false, "PROTOCOL_VIOLATION (local): received a HANDSHAKE_DONE frame"},
        frameCase{"SecondHandshakeDoneAtTheClient", false, nullptr,
                  [](ConnPair&, Conn&) {
                    // The client has already had one during the setup. A repeat is legal, as the
                    // frame may be sent again after a loss, and must change nothing.
                    wire::HandshakeDoneFrame f;
                    return frames({&f});
                  },
                  true, true, ""},
        frameCase{"NewTokenAtTheServer", true, nullptr,
                  [](ConnPair&, Conn&) {
                    wire::NewTokenFrame f({1, 2, 3});
                    return frames({&f});
                  },
                  false, false, "PROTOCOL_VIOLATION (local): received NEW_TOKEN frame from the client"},
        frameCase{"UnexpectedPathResponse", false, nullptr,
                  [](ConnPair&, Conn&) {
                    // No PATH_CHALLENGE is waiting for an answer, so there is nothing these 8
                    // bytes could match.
                    wire::PathResponseFrame f({1, 2, 3, 4, 5, 6, 7, 8});
                    return frames({&f});
                  },
                  false, false, "PROTOCOL_VIOLATION (local): unexpected PATH_RESPONSE frame"},
        frameCase{"PeerTransportClose", false, nullptr,
                  [](ConnPair&, Conn&) {
                    // A close from the peer leaves the frame handler as an error marked remote,
                    // which then ends the connection like a local one.
                    wire::ConnectionCloseFrame f(false, qerr::StreamLimitError, 0x08, "limits");
                    return frames({&f});
                  },
                  false, false, "STREAM_LIMIT_ERROR (remote) (frame type: 0x8): limits"},
        frameCase{"PeerApplicationClose", true, nullptr,
                  [](ConnPair&, Conn&) {
                    // An application close has no field for a frame type, so the 0 is not sent and
                    // does not appear in the expected text.
                    wire::ConnectionCloseFrame f(true, 0x99, 0, "app");
                    return frames({&f});
                  },
                  false, false, qerr::ApplicationError(true, 0x99, "app").Text()}),
    [](const ::testing::TestParamInfo<frameCase>& i) { return std::string(i.param.name); });

// ---- Receive queue and batches, on connections that do not run.

std::vector<uint8_t> otherVersionDatagram(uint8_t i) {
  // A long header of an unknown version: parsed and dropped.
  std::vector<uint8_t> d = {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 0, 0};
  // The bytes above are the part of a long header that is the same in each QUIC version: the
  // flags, the version and two IDs of length zero. The filler makes the datagrams differ from each
  // other.
  d.resize(50, i);
  return d;
}

// Packs bytes the way the receive path hands them over: data is a view into the buffer, which the
// packet holds a reference to. The bytes must fit the buffer's storage.
receivedPacket datagram(std::span<const uint8_t> bytes) {
  receivedPacket p;
  p.buffer = PacketBufferRef::New();
  std::copy(bytes.begin(), bytes.end(), p.buffer->Storage().begin());
  p.buffer->SetLen(bytes.size());
  // Taken after SetLen, so that the view covers the bytes just copied.
  p.data = p.buffer->Data();
  p.rcvTime = monotime::Now();
  return p;
}

TEST(ConnectionReceive, QueueHoldsAtMost256AndAnUnstartedCloseLetsGo) {
  const PacketBufferPoolStats before = GetPacketBufferPoolStats();
  {
    ConnPair pair(SimOptions{});
    Conn& c = *pair.Server().conn;
    // The connection does not run, so nothing leaves the queue. Of the 257 datagrams, the last
    // finds 256 waiting and is dropped.
    for (int i = 0; i < 257; ++i) c.handlePacket(datagram(otherVersionDatagram(static_cast<uint8_t>(i))));
    EXPECT_EQ(connLoopAccess::QueuedDatagrams(c), 256u);
    size_t dos = 0;
    for (const qlog::PacketDropped* ev : pair.Server().recorder->Events<qlog::PacketDropped>()) {
      if (ev->Trigger == qlog::PacketDropDOSPrevention) ++dos;
    }
    EXPECT_EQ(dos, 1u);
    const utils::Error refused = qerr::NewTransportError(qerr::ConnectionRefused, "");
    // Ends a connection whose run was never started. No loop will come to empty the queue, so this
    // call has to do it and has to set the context's cause itself.
    c.closeUnstarted(refused);
    EXPECT_EQ(connLoopAccess::QueuedDatagrams(c), 0u);
    EXPECT_TRUE(c.Context().Done().IsSet());
    EXPECT_TRUE(utils::Is(c.Context().Cause(), refused));
    // Refused from now on.
    c.handlePacket(datagram(otherVersionDatagram(1)));
    EXPECT_EQ(connLoopAccess::QueuedDatagrams(c), 0u);
  }
  // Covers the queued datagrams, the one that was dropped and the one refused after the close.
  EXPECT_EQ(GetPacketBufferPoolStats().outstanding, before.outstanding);
}

TEST(ConnectionReceive, OneBatchHandles32Datagrams) {
  ConnPair pair(SimOptions{});
  Conn& c = *pair.Server().conn;
  // Queuing sets the bit that wakes the loop, and TryTake below clears it as the loop would. A bit
  // found after the batch was therefore set again by HandlePackets.
  for (int i = 0; i < 40; ++i) c.handlePacket(datagram(otherVersionDatagram(static_cast<uint8_t>(i))));
  (void)connLoopAccess::TryTake(c, connLoopAccess::bitReceivedPacket());
  const connLoopAccess::Processed r = connLoopAccess::HandlePackets(c);
  EXPECT_FALSE(r.err);
  // Dropped datagrams do not count as processed, and all of these have an unknown version.
  EXPECT_FALSE(r.wasProcessed);
  // 40 queued less a batch of 32. The limit lets a busy connection get to its other work between
  // batches.
  EXPECT_EQ(connLoopAccess::QueuedDatagrams(c), 8u);
  // The rest wait for the next turn, which the loop is woken for.
  EXPECT_TRUE(connLoopAccess::Pending(c, connLoopAccess::bitReceivedPacket()));
  size_t unexpected = 0;
  for (const qlog::PacketDropped* ev : pair.Server().recorder->Events<qlog::PacketDropped>()) {
    if (ev->Trigger == qlog::PacketDropUnsupportedVersion) ++unexpected;
  }
  EXPECT_EQ(unexpected, 32u);
}

TEST(ConnectionReceive, ZeroRTTAtTheClientIsDroppedUndecrypted) {
  ConnPair pair(SimOptions{});
  Conn& c = *pair.Client().conn;
  // A 0-RTT long header (type 1) for the client's ID.
  std::vector<uint8_t> d = {0xd0, 0, 0, 0, 1, 4, 0xc0, 0xc1, 0xc2, 0xc3, 0, 0x40, 0x20};
  // The header is 13 bytes: the flags, version 1, a 4-byte destination ID, an empty source ID and
  // the length 0x40 0x20, which is 32. The packet ends at byte 45 and so lies wholly within the
  // 50, which keeps it from being dropped as truncated.
  d.resize(50, 0);
  c.handlePacket(datagram(d));
  EXPECT_FALSE(connLoopAccess::HandlePackets(c).err);
  size_t unexpected = 0;
  for (const qlog::PacketDropped* ev : pair.Client().recorder->Events<qlog::PacketDropped>()) {
    // The type is checked too, so that a drop for the same reason with another packet type does
    // not count. Clients do not receive 0-RTT packets.
    if (ev->Trigger == qlog::PacketDropUnexpectedPacket && ev->Header.PacketType == qlog::PacketType0RTT) ++unexpected;
  }
  EXPECT_EQ(unexpected, 1u);
}

// ---- Transport parameters.

wire::TransportParameters peerParams(const protocol::ConnectionID& initialSrc) {
  wire::TransportParameters p;
  // The receiver compares this with the source ID it expects from the handshake packets, so a
  // caller has to pass the right one unless the mismatch is what it tests.
  p.InitialSourceConnectionID = initialSrc;
  p.InitialMaxData = 1 << 20;
  p.MaxUDPPayloadSize = 1452;
  p.ActiveConnectionIDLimit = 4;
  return p;
}

TEST(ConnectionTransportParameters, ClientChecksTheHandshakeConnectionIDs) {
  struct tc {
    const char* name;
    // Changes parameters that lack the original destination ID but are otherwise valid for the
    // client.
    std::function<void(wire::TransportParameters&, ConnPair&)> edit;
    std::string err;
  };
  const std::vector<tc> cases = {
      {"InitialSourceMismatch",
       [](wire::TransportParameters& p, ConnPair& pair) {
         // The original destination is filled in correctly here, so the source ID is the one thing
         // wrong and the error cannot come from another check.
         p.InitialSourceConnectionID = pair.ServerConnID();
         p.OriginalDestinationConnectionID = pair.OriginalDestConnID();
       },
       "TRANSPORT_PARAMETER_ERROR (local): expected initial_source_connection_id to equal d0d1d2d3d4d5d6d7, is "
       "5051525354555657"},
      {"OriginalDestinationMismatch",
       [](wire::TransportParameters& p, ConnPair&) {
         p.OriginalDestinationConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4});
       },
       "TRANSPORT_PARAMETER_ERROR (local): expected original_destination_connection_id to equal d0d1d2d3d4d5d6d7, "
       "is 01020304"},
      {"RetrySourceWithoutRetry",
       [](wire::TransportParameters& p, ConnPair& pair) {
         // Both IDs from the handshake are right. The Retry ID alone is at fault, since the
         // connection never saw a Retry.
         p.OriginalDestinationConnectionID = pair.OriginalDestConnID();
         p.RetrySourceConnectionID = pair.ServerConnID();
       },
       "TRANSPORT_PARAMETER_ERROR (local): received retry_source_connection_id, although no Retry was performed"},
      {"Valid", [](wire::TransportParameters& p,
                   ConnPair& pair) { p.OriginalDestinationConnectionID = pair.OriginalDestConnID(); },
       ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    ConnPair pair(SimOptions{});
    // Before the server's first packet the client expects its own choice.
    wire::TransportParameters p = peerParams(pair.OriginalDestConnID());
    // Each case gets a new pair and edits its own copy of the parameters, so an error in one case
    // cannot carry over to the next.
    c.edit(p, pair);
    const utils::Error err = connLoopAccess::HandleTransportParameters(*pair.Client().conn, p);
    EXPECT_EQ(err ? err.Text() : "", c.err);
  }
}

TEST(ConnectionTransportParameters, IdleTimeoutAndKeepAliveInterval) {
  struct tc {
    monotime::Duration ours, peers, keepAlive;
    monotime::Duration idle, interval;
  };
  // Idle is the smaller of the two timeouts, where 0 from the peer means that it sets none. The
  // interval is min(keepAlive, idle / 2), or 0 when keep-alive is off. Row two: min(30, 10) = 10 s
  // and min(20, 5) = 5 s. Row four: min(8, 10) = 8 s and min(2, 4) = 2 s, where the configured
  // period is the smaller one.
  for (const tc& c : std::vector<tc>{{30s, 0s, 0s, 30s, 0s},
                                     {30s, 10s, 20s, 10s, 5s},
                                     {30s, 60s, 20s, 30s, 15s},
                                     {8s, 10s, 2s, 8s, 2s}}) {
    SimOptions o;
    o.ServerConfig.MaxIdleTimeout = c.ours;
    o.ServerConfig.KeepAlivePeriod = c.keepAlive;
    ConnPair pair(o);
    // The server is the receiver here, so the expected source ID is the client's.
    wire::TransportParameters p = peerParams(pair.ClientConnID());
    p.MaxIdleTimeout = c.peers;
    Conn& server = *pair.Server().conn;
    ASSERT_FALSE(connLoopAccess::HandleTransportParameters(server, p));
    EXPECT_EQ(connLoopAccess::IdleTimeout(server), c.idle);
    EXPECT_EQ(connLoopAccess::KeepAliveInterval(server), c.interval);
    // The server applies them at once and is ready for early data.
    EXPECT_TRUE(server.earlyConnReady().IsSet());
  }
}

TEST(ConnectionTransportParameters, StateReportsNoSupportBeforeTheParameters) {
  ConnPair pair(SimOptions{});
  // Taken before the pair has run. What the peer supports is not known yet, and must be reported
  // as unsupported.
  const ConnectionState before = pair.Client().conn->ConnectionState();
  EXPECT_FALSE(before.SupportsDatagrams);
  EXPECT_FALSE(before.SupportsMultipath);
  EXPECT_FALSE(before.SupportsStreamResetPartialDelivery);
  wire::TransportParameters p = peerParams(pair.ClientConnID());
  // A size above zero is how a peer announces that it accepts DATAGRAM frames.
  p.MaxDatagramFrameSize = 1200;
  p.EnableResetStreamAt = true;
  ASSERT_FALSE(connLoopAccess::HandleTransportParameters(*pair.Server().conn, p));
  const ConnectionState after = pair.Server().conn->ConnectionState();
  EXPECT_TRUE(after.SupportsDatagrams);
  EXPECT_TRUE(after.SupportsStreamResetPartialDelivery);
  // The parameters said nothing about multipath, so it must not turn true along with the others.
  EXPECT_FALSE(after.SupportsMultipath);
}

TEST(ConnectionTransportParameters, ServerWithoutTokenStartsWithRTTZero) {
  ConnPair pair(SimOptions{});
  // Neither side has run, so these are starting values and not measurements. The server has no
  // token to take an RTT from and starts at zero, while the client starts from 100 ms.
  EXPECT_EQ(connLoopAccess::RTTStats(*pair.Server().conn).SmoothedRTT(), 0s);
  EXPECT_EQ(connLoopAccess::RTTStats(*pair.Server().conn).LatestRTT(), 0s);
  EXPECT_EQ(connLoopAccess::RTTStats(*pair.Client().conn).SmoothedRTT(), 100ms);
}

}  // namespace
}  // namespace quic
