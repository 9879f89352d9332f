/*
 * Feeds handmade datagrams to a baseServer and checks which ones it admits, drops, answers or
 * hands out through accept. Fakes stand in for the socket, the registry and the connection
 * constructor, so a test can inspect replies, routing and constructor arguments directly. A test
 * sets the fixture's fields, calls start(), then uses feed() to deliver datagrams and sync() to
 * wait until the run loop has handled them. Replies leave on another thread, so tests that expect
 * one wait for the write as well. The ListenAddr tests at the end use real loopback sockets
 * instead.
 */
#include "quic/server.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quic/internal/handshake/retry.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/qlog/event.h"
#include "quic/socket_test_util.h"
#include "quic/transport_test_util.h"
#include "testing/recorder.h"

namespace quic {
namespace {

using protocol::Version;
using protocol::Version1;
using protocol::Version2;
using testing::addr;
using testing::clientInitial;
using testing::connID;
using testing::connIDOfLen;
using testing::eventually;
using testing::fakeServerConn;
using testing::longHeaderPacket;

const utils::NetAddr kClient = addr("192.0.2.1:6000");
// Eight bytes is the shortest destination ID accepted without a token. The source ID has another
// length and other bytes, so a reply that mixes the two up is noticed.
const protocol::ConnectionID kDCID = connIDOfLen(8, 0x10);
const protocol::ConnectionID kSCID = connIDOfLen(5, 0x50);

// A fixed key shared by the server and the tests' own TokenGenerator, so that tokens made in a
// test decode in the server. The bytes run 1, 4, 7 and so on.
handshake::TokenProtectorKey tokenKey() {
  handshake::TokenProtectorKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(3 * i + 1);
  return k;
}

// A Retry as sent: its parts.
struct retryPacket {
  uint8_t firstByte = 0;
  protocol::ConnectionID dest, src;
  std::vector<uint8_t> token;
  std::vector<uint8_t> tag;
  std::vector<uint8_t> body;  // everything before the tag
};

// Splits a Retry by walking its two length-prefixed IDs. Reads through at() throw on a packet that
// is cut short, and the test then fails.
retryPacket parseRetry(const std::vector<uint8_t>& b) {
  retryPacket r;
  size_t pos = 0;
  r.firstByte = b.at(pos++);
  // Skips the four version bytes, which the callers do not look at.
  pos += 4;
  const size_t dl = b.at(pos++);
  r.dest = protocol::ParseConnectionID(std::span(b).subspan(pos, dl));
  pos += dl;
  const size_t sl = b.at(pos++);
  r.src = protocol::ParseConnectionID(std::span(b).subspan(pos, sl));
  pos += sl;
  // The token has no length field: it is whatever lies between the source ID and the last 16
  // bytes, which are the tag.
  r.token.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.end() - 16);
  r.tag.assign(b.end() - 16, b.end());
  r.body.assign(b.begin(), b.end() - 16);
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  // Reads the fixture's fields once, so a test has to set its callbacks and switches before
  // calling this.
  void start() {
    serverOptions o;
    o.conn = conn;
    // The server keeps a plain pointer to the fixture's registry, which therefore has to outlive
    // it; TearDown drops the server first.
    o.tr = &reg;
    // IDs made by the server are four bytes long, which the tests use to tell them from the
    // client's.
    o.connIDGenerator = std::make_shared<protocol::DefaultConnectionIDGenerator>(4);
    o.statelessResetter = std::make_shared<statelessResetter>(std::nullopt);
    o.connContext = connContext;
    o.tlsConf = std::make_shared<const handshake::TLSConfig>();
    o.config = populateConfig(&config);
    o.tracer = recorder;
    o.tokenGeneratorKey = tokenKey();
    o.verifySourceAddress = verify;
    o.disableVersionNegotiation = disableVN;
    o.acceptEarlyConns = early;
    o.newConn = factory.Func();
    // The server gets this clock only if fixedWall was set before start(). The lambda reads the
    // field on each call, so a test can move the time afterwards.
    if (fixedWall) {
      o.wallClock = [this] { return *fixedWall; };
    }
    s = newServer(std::move(o));
  }
  // The order matters: close the server, let the fake connections finish, destroy the server, and
  // only then count buffers. Counting earlier would report packets that are still held as leaks.
  void TearDown() override {
    if (s) s->Close();
    factory.EndAll();
    s.reset();
    leaks.Verify();
  }

  // The receive time can be given, so tests of expiry can place datagrams in time without
  // sleeping.
  void feed(std::span<const uint8_t> b, monotime::Time rcv = monotime::Now(), utils::NetAddr from = kClient) {
    s->handlePacket(testing::makePacket(b, from, rcv));
  }
  // Everything fed before has been handled once this returns: the run loop
  // takes datagrams in order, and this Initial goes to a handler of its own.
  void sync() {
    static const protocol::ConnectionID syncID = connIDOfLen(8, 0xe0);
    // The handler is registered on the first call only; later calls in the same test reuse it.
    if (!reg.Get(syncID)) reg.Add(syncID, syncHandler);
    const size_t before = syncHandler->Packets().size();
    feed(clientInitial(Version1, syncID, kSCID));
    // Compares with the count taken before, so sync() can be called repeatedly. It covers the run
    // loop but not the reply thread, which may still be working on a queued reply.
    ASSERT_TRUE(eventually([&] { return syncHandler->Packets().size() > before; }));
  }
  // Counts the recorded drops with this trigger. An empty type matches drops of any packet type.
  size_t dropped(std::string_view trigger, std::string_view type = {}) {
    size_t n = 0;
    for (const qlog::PacketDropped* e : recorder->Events<qlog::PacketDropped>()) {
      if (e->Trigger.String() == trigger && (type.empty() || e->Header.PacketType.String() == type)) ++n;
    }
    return n;
  }
  std::shared_ptr<fakeServerConn> onlyConn() {
    // EXPECT is used because ASSERT cannot return from a function with a result. Callers get null
    // when no connection was built.
    EXPECT_EQ(factory.Count(), 1u);
    return factory.Count() == 0 ? nullptr : factory.Conns()[0];
  }

  bufferLeakCheck leaks;
  std::shared_ptr<testing::scriptedRawConn> conn = std::make_shared<testing::scriptedRawConn>();
  testing::fakeRegistry reg;
  testing::fakeConnFactory factory;
  std::shared_ptr<quic::testing::EventRecorder> recorder = std::make_shared<quic::testing::EventRecorder>();
  std::shared_ptr<testing::recordingHandler> syncHandler = std::make_shared<testing::recordingHandler>();
  Config config;
  std::function<bool(const utils::NetAddr&)> verify;
  ConnContextFunc connContext;
  bool disableVN = false;
  bool early = false;
  std::optional<std::chrono::system_clock::time_point> fixedWall;
  std::shared_ptr<baseServer> s;
};

// Pins the minimum datagram size at its edge. Both Initials use the same IDs, so the second also
// shows that the dropped one left nothing behind.
TEST_F(ServerTest, AdmitsAnInitialOf1200BytesAndDropsOneOf1199) {
  start();
  feed(clientInitial(Version1, kDCID, kSCID, {}, 1199));
  sync();
  EXPECT_EQ(factory.Count(), 0u);
  EXPECT_EQ(dropped("unexpected_packet", "initial"), 1u);

  const auto initial = clientInitial(Version1, kDCID, kSCID, {}, 1200);
  feed(initial);
  sync();  // the Initial has been handled
  ASSERT_EQ(factory.Count(), 1u);
  auto c = onlyConn();
  const newConnArgs& a = c->args;
  EXPECT_EQ(a.clientDestConnID, kDCID);
  // Without a Retry the original destination ID and the one in this Initial are the same.
  EXPECT_EQ(a.origDestConnID, kDCID);
  EXPECT_EQ(a.destConnID, kSCID);
  EXPECT_EQ(a.srcConnID.Len(), 4u);
  EXPECT_FALSE(a.retrySrcConnID);
  EXPECT_FALSE(a.clientAddressValidated);
  EXPECT_EQ(a.rtt, monotime::Duration::zero());
  EXPECT_EQ(a.version, Version1);
  EXPECT_EQ(a.conn->RemoteAddr(), kClient);
  EXPECT_EQ(a.runner, &reg);
  // The connection is reachable under the ID the client chose and under the server's new one,
  // since the client switches to the latter after the first reply.
  EXPECT_EQ(reg.Get(kDCID), c);
  EXPECT_EQ(reg.Get(a.srcConnID), c);
  // The Initial that opened the connection is also the first packet it receives.
  EXPECT_EQ(c->Packets(), std::vector<std::vector<uint8_t>>{initial});
  EXPECT_TRUE(eventually([&] { return c->Running(); }));
  EXPECT_TRUE(conn->Writes().empty());
}

TEST_F(ServerTest, InitialWithoutTokenNeedsAnEightByteDestinationID) {
  start();
  // One byte below the limit is dropped and eight bytes are admitted; the two Initials differ in
  // nothing but this ID.
  feed(clientInitial(Version1, connIDOfLen(7), kSCID));
  sync();
  EXPECT_EQ(factory.Count(), 0u);
  EXPECT_EQ(dropped("unexpected_packet", "initial"), 1u);
  feed(clientInitial(Version1, connIDOfLen(8), kSCID));
  sync();
  EXPECT_EQ(factory.Count(), 1u);
}

TEST_F(ServerTest, SecondInitialGoesToTheExistingConnection) {
  start();
  feed(clientInitial(Version1, kDCID, kSCID));
  feed(clientInitial(Version1, kDCID, kSCID));
  sync();
  auto c = onlyConn();
  // Both Initials carry kDCID. The first registers it, so the second is routed to the same
  // connection instead of building another.
  EXPECT_EQ(c->Packets().size(), 2u);
}

TEST_F(ServerTest, UnknownVersionOf1200BytesGetsVersionNegotiation) {
  start();
  const auto dcid = connIDOfLen(12, 0x30);
  // Versions of the form 0x?a?a?a?a are reserved to provoke version negotiation, so this one stays
  // unknown. At 1199 bytes it gets no answer.
  feed(longHeaderPacket(0, 0x1a2a3a4a, dcid, kSCID, 1199));
  sync();
  EXPECT_TRUE(conn->Writes().empty());
  EXPECT_EQ(dropped("unexpected_packet"), 1u);

  packetInfo info;
  // Stands for the local address the datagram arrived on. The reply's control messages must match
  // it, so that the answer leaves from there.
  info.addr = utils::IPAddr::V4(127, 0, 0, 2);
  s->handlePacket(testing::makePacket(longHeaderPacket(0, 0x1a2a3a4a, dcid, kSCID, 1200), kClient, monotime::Now(),
                                      info));
  ASSERT_TRUE(conn->WaitForWrites(1));
  const auto w = conn->Writes()[0];
  EXPECT_EQ(w.addr, kClient);
  const controlMessages oob = info.OOB();
  EXPECT_EQ(w.oob, std::vector<uint8_t>(oob.Bytes().begin(), oob.Bytes().end()));
  auto vn = wire::ParseVersionNegotiationPacket(w.data);
  ASSERT_TRUE(vn) << vn.error().Text();
  // The IDs come back swapped: the client's source is the reply's destination.
  EXPECT_EQ(vn->dest, protocol::ArbitraryLenConnectionID(kSCID.Bytes()));
  EXPECT_EQ(vn->src, protocol::ArbitraryLenConnectionID(dcid.Bytes()));
  // Looks for both versions anywhere in the list, without fixing its order or length.
  EXPECT_NE(std::find(vn->versions.begin(), vn->versions.end(), Version1), vn->versions.end());
  EXPECT_NE(std::find(vn->versions.begin(), vn->versions.end(), Version2), vn->versions.end());
  ASSERT_EQ(recorder->Events<qlog::VersionNegotiationSent>().size(), 1u);
}

TEST_F(ServerTest, VersionNegotiationCanBeSwitchedOff) {
  disableVN = true;
  start();
  // With 1300 bytes the datagram is large enough to be answered, so its size cannot be the reason
  // for the silence.
  feed(longHeaderPacket(0, 0x1a2a3a4a, kDCID, kSCID, 1300));
  sync();
  EXPECT_TRUE(conn->Writes().empty());
  EXPECT_EQ(dropped("unexpected_version"), 1u);
}

TEST_F(ServerTest, DropsLongHeadersThatOpenNothing) {
  start();
  struct tc {
    const char* name;
    std::vector<uint8_t> datagram;
    const char* trigger;
    const char* type;
  };
  // The first argument of longHeaderPacket selects the packet type and the second the version,
  // where 0 marks version negotiation. Four bytes end before the version field is complete, as it
  // needs five. The cut header announces an eight-byte destination ID and supplies two bytes.
  const std::vector<tc> cases = {
      {"version negotiation", longHeaderPacket(0, 0, kDCID, kSCID, 1200), "unexpected_packet", "version_negotiation"},
      {"four bytes", {0xc0, 0, 0, 0}, "unexpected_packet", ""},
      {"0-RTT without early connections", longHeaderPacket(1, 1, kDCID, kSCID, 1200), "unexpected_packet", "0RTT"},
      {"handshake", longHeaderPacket(2, 1, kDCID, kSCID, 1200), "unexpected_packet", "handshake"},
      {"cut header", {0xc0, 0, 0, 0, 1, 8, 1, 2}, "header_parse_error", ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the single drop counted below belongs to this datagram.
    recorder->Clear();
    feed(c.datagram);
    sync();
    EXPECT_EQ(dropped(c.trigger, c.type), 1u);
  }
  EXPECT_EQ(factory.Count(), 0u);
  EXPECT_TRUE(conn->Writes().empty());
}

// Repeats a test for both versions, which differ in their Initial keys, Retry tag and packet type
// bits.
class ServerVersionTest : public ServerTest, public ::testing::WithParamInterface<Version> {};

TEST_P(ServerVersionTest, RetryWhenAskedAndTheEchoedTokenAdmitsTheClient) {
  const Version v = GetParam();
  std::vector<utils::NetAddr> asked;
  // Asks for validation of any address and records who was asked, so the test can count the
  // questions.
  verify = [&](const utils::NetAddr& a) {
    asked.push_back(a);
    return true;
  };
  start();
  feed(clientInitial(v, kDCID, kSCID));
  ASSERT_TRUE(conn->WaitForWrites(1));
  const auto w = conn->Writes()[0];
  EXPECT_EQ(w.addr, kClient);
  const retryPacket r = parseRetry(w.data);
  // Retry is type 3 in version 1, giving 0xc0 + 0x30 = 0xf0, and type 0 in version 2, giving 0xc0.
  EXPECT_EQ(r.firstByte, v == Version1 ? 0xf0 : 0xc0);
  EXPECT_EQ(r.dest, kSCID);
  EXPECT_EQ(r.src.Len(), 4u);
  // Recomputed with kDCID, which the Retry itself does not contain.
  const auto tag = handshake::GetRetryIntegrityTag(r.body, kDCID, v);
  EXPECT_EQ(r.tag, std::vector<uint8_t>(tag.begin(), tag.end()));
  EXPECT_EQ(factory.Count(), 0u);

  // The client echoes the token under the server's new (4-byte) ID.
  feed(clientInitial(v, r.src, kSCID, r.token));
  sync();  // the Initial has been handled
  ASSERT_EQ(factory.Count(), 1u);
  const newConnArgs& a = onlyConn()->args;
  // The second Initial no longer carries kDCID, so the server can only have taken it from the
  // token. The token also lets a destination ID of four bytes pass where eight would otherwise be
  // needed.
  EXPECT_EQ(a.origDestConnID, kDCID);
  ASSERT_TRUE(a.retrySrcConnID);
  EXPECT_EQ(*a.retrySrcConnID, r.src);
  EXPECT_EQ(a.clientDestConnID, r.src);
  EXPECT_TRUE(a.clientAddressValidated);
  EXPECT_EQ(a.version, v);
  // A validated client is not asked about again.
  EXPECT_EQ(asked.size(), 1u);
}

TEST_P(ServerVersionTest, RefusedClientGetsOneConnectionCloseWithTheServersInitialKeys) {
  const Version v = GetParam();
  // A callback that returns an error makes the server refuse the client before any connection is
  // built.
  config.GetConfigForClient = [](const ClientInfo&) -> utils::Result<std::shared_ptr<Config>> {
    return utils::Failure(utils::NewError("go away"));
  };
  start();
  feed(clientInitial(v, kDCID, kSCID));
  ASSERT_TRUE(conn->WaitForWrites(1));
  const auto w = conn->Writes()[0];
  // The keys come from the destination ID the client chose, so the client can read the refusal
  // without a handshake.
  const testing::openedInitial o = testing::openServerInitial(w.data, kDCID, v);
  ASSERT_FALSE(o.err) << o.err.Text();
  // The low bits 3 stand for a four-byte packet number. Initial is type 0 in version 1 and type 1
  // in version 2, which adds 0x10 and gives 0xd3.
  EXPECT_EQ(o.firstByte, v == Version1 ? 0xc3 : 0xd3);
  EXPECT_EQ(o.hdr.PacketNumber, 0);
  // Packet number 4, frame 4 and tag 16 bytes.
  EXPECT_EQ(o.hdr.Length, 24);
  EXPECT_EQ(o.hdr.DestConnectionID, kSCID);
  EXPECT_EQ(o.hdr.SrcConnectionID, kDCID);
  EXPECT_TRUE(o.hdr.Token.empty());
  // A transport CONNECTION_CLOSE: type 0x1c, code 2 for CONNECTION_REFUSED, no offending frame
  // type, and an empty reason.
  EXPECT_EQ(o.payload, (std::vector<uint8_t>{0x1c, 0x02, 0x00, 0x00}));
  EXPECT_EQ(factory.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, ServerVersionTest, ::testing::Values(Version1, Version2),
                         [](const auto& info) { return info.param == Version1 ? "v1" : "v2"; });

TEST_F(ServerTest, RetryTokenAgeIsBoundedByTwiceTheHandshakeIdleTimeout) {
  const handshake::TokenGenerator gen(tokenKey());
  struct tc {
    protocol::ConnectionID retrySrc;
    std::chrono::milliseconds age;
    bool admitted;
  };
  // With the default timeout the limit is ten seconds, and it is inclusive: 10000 ms passes and
  // 10001 ms does not. Each case has its own ID, as the second Initial would otherwise reach the
  // connection of the first.
  const std::vector<tc> cases = {{connIDOfLen(4, 0x70), std::chrono::milliseconds(10000), true},
                                 {connIDOfLen(4, 0x80), std::chrono::milliseconds(10001), false}};
  fixedWall = std::chrono::system_clock::now();
  start();
  for (const tc& c : cases) {
    SCOPED_TRACE(c.age.count());
    auto token = gen.NewRetryToken(kClient, kDCID, c.retrySrc);
    ASSERT_TRUE(token);
    // The token is decoded to learn the time it really carries. Setting the server's clock from
    // that value makes the age exact to the millisecond, however slowly the test runs.
    auto decoded = gen.DecodeToken(*token);
    ASSERT_TRUE(decoded && *decoded);
    *fixedWall = (*decoded)->SentTime + c.age;
    const size_t conns = factory.Count();
    const size_t writes = conn->Writes().size();
    // The Initial must be sent to the ID the token was made for, as a client does after a Retry.
    feed(clientInitial(Version1, c.retrySrc, kSCID, *token));
    sync();
    EXPECT_EQ(factory.Count(), conns + (c.admitted ? 1 : 0));
    if (c.admitted) continue;
    // INVALID_TOKEN, sealed with the Initial keys of the Initial's ID.
    ASSERT_TRUE(conn->WaitForWrites(writes + 1));
    // The writes counted before the feed give the index of the new reply.
    const testing::openedInitial o = testing::openServerInitial(conn->Writes()[writes].data, c.retrySrc, Version1);
    ASSERT_FALSE(o.err) << o.err.Text();
    // The same frame layout as a refusal, with code 0x0b for INVALID_TOKEN.
    EXPECT_EQ(o.payload, (std::vector<uint8_t>{0x1c, 0x0b, 0x00, 0x00}));
  }
}

TEST_F(ServerTest, NoInvalidTokenReplyToAnInitialThatDoesNotDecrypt) {
  // An hour ahead, so the token made below is already too old when the server sees it.
  fixedWall = std::chrono::system_clock::now() + std::chrono::hours(1);
  start();
  const handshake::TokenGenerator gen(tokenKey());
  auto token = gen.NewRetryToken(kClient, kDCID, connIDOfLen(4));
  ASSERT_TRUE(token);
  feed(clientInitial(Version1, connIDOfLen(4), kSCID, *token, 1200, true));
  sync();
  // The failed decryption is recorded by the reply thread, which sync() does not wait for, so the
  // event is polled.
  ASSERT_TRUE(eventually([&] { return dropped("payload_decrypt_error", "initial") == 1; }));
  EXPECT_TRUE(conn->Writes().empty());
  EXPECT_EQ(factory.Count(), 0u);
}

TEST_F(ServerTest, NewTokenCountsOnlyForItsOwnAddressAndAge) {
  // Asks for validation of any client, so only an accepted token avoids a Retry.
  verify = [](const utils::NetAddr&) { return true; };
  fixedWall = std::chrono::system_clock::now();
  const handshake::TokenGenerator gen(tokenKey());
  auto other = gen.NewToken(addr("192.0.2.99:6000"), std::chrono::milliseconds(30));
  // Both tokens are intact and carry 30 ms as the RTT; they differ only in the address they were
  // issued to.
  auto mine = gen.NewToken(kClient, std::chrono::milliseconds(30));
  ASSERT_TRUE(other && mine);
  start();
  // Another client's token is ignored: Retry.
  feed(clientInitial(Version1, kDCID, kSCID, *other));
  ASSERT_TRUE(conn->WaitForWrites(1));
  EXPECT_EQ(parseRetry(conn->Writes()[0].data).dest, kSCID);
  // Its own validates the address and brings the RTT.
  feed(clientInitial(Version1, kDCID, kSCID, *mine));
  sync();  // the Initial has been handled
  ASSERT_EQ(factory.Count(), 1u);
  EXPECT_TRUE(onlyConn()->args.clientAddressValidated);
  EXPECT_EQ(onlyConn()->args.rtt, std::chrono::milliseconds(30));
  // A token from an earlier connection proves the address but does not follow a Retry, so there is
  // no Retry source ID.
  EXPECT_FALSE(onlyConn()->args.retrySrcConnID);
  // Still the one Retry from the first Initial: the second was admitted without another.
  EXPECT_EQ(conn->Writes().size(), 1u);
}

TEST_F(ServerTest, ConnectionTakesTheConfigOfGetConfigForClient) {
  std::optional<ClientInfo> seen;
  config.GetConfigForClient = [&](const ClientInfo& info) -> utils::Result<std::shared_ptr<Config>> {
    seen = info;
    auto c = std::make_shared<Config>();
    // Only this field is set, so the check on the handshake timeout below shows that the server
    // fills in the rest.
    c->MaxIdleTimeout = std::chrono::seconds(7);
    return c;
  };
  start();
  feed(clientInitial(Version1, kDCID, kSCID));
  sync();  // the Initial has been handled
  ASSERT_EQ(factory.Count(), 1u);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->RemoteAddr, kClient);
  // The Initial carried no token, so the callback is told that the address is unproven.
  EXPECT_FALSE(seen->AddrVerified);
  EXPECT_EQ(onlyConn()->args.config->MaxIdleTimeout, std::chrono::seconds(7));
  // Filled: the other fields have their defaults.
  EXPECT_EQ(onlyConn()->args.config->HandshakeIdleTimeout, protocol::DefaultHandshakeIdleTimeout);
}

TEST_F(ServerTest, ConnContextErrorRefusesAndCancelsTheGivenContext) {
  std::optional<utils::Context> given;
  connContext = [&](const utils::Context& ctx, const ClientInfo&) -> utils::Result<utils::Context> {
    given = ctx;
    return utils::Failure(utils::NewError("not today"));
  };
  start();
  feed(clientInitial(Version1, kDCID, kSCID));
  // The refusal is sent after the callback has failed, so its arrival means that given can be
  // read.
  ASSERT_TRUE(conn->WaitForWrites(1));
  ASSERT_TRUE(given);
  // The context handed to the callback is cancelled with the callback's own error as the cause,
  // which releases anything the callback tied to it.
  EXPECT_EQ(given->Cause().Text(), "not today");
  const testing::openedInitial o = testing::openServerInitial(conn->Writes()[0].data, kDCID, Version1);
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.payload, (std::vector<uint8_t>{0x1c, 0x02, 0x00, 0x00}));
  EXPECT_EQ(factory.Count(), 0u);
}

TEST_F(ServerTest, ConnContextsEndTogether) {
  std::optional<utils::Context> given;
  utils::CancelContext appCtx = utils::WithCancel(utils::Context::Background());
  connContext = [&](const utils::Context& ctx, const ClientInfo&) -> utils::Result<utils::Context> {
    given = ctx;
    // Returns a context unrelated to the one received, so the link between the two has to come
    // from the server.
    return appCtx.Ctx;
  };
  start();
  feed(clientInitial(Version1, kDCID, kSCID));
  sync();  // the Initial has been handled
  ASSERT_EQ(factory.Count(), 1u);
  auto c = onlyConn();
  EXPECT_FALSE(c->Context().Err());
  // The connection's context is a child of the one returned...
  appCtx.Cancel(utils::NewError("app gone"));
  EXPECT_TRUE(c->Context().WaitUntil(monotime::Now() + std::chrono::seconds(5)));
  // ... and cancelling it reaches the one handed to the callback.
  EXPECT_TRUE(given->WaitUntil(monotime::Now() + std::chrono::seconds(5)));
  EXPECT_EQ(given->Cause().Text(), "app gone");
}

TEST_F(ServerTest, ClientIDTakenMeanwhileRefusesWithoutStartingTheConnection) {
  // Makes the fake registry refuse the new connection, as if its ID had been registered between
  // the lookup and the attempt to add it.
  reg.refuseAdd = true;
  start();
  feed(clientInitial(Version1, kDCID, kSCID));
  sync();
  auto c = onlyConn();
  // The connection was built before registration failed, so it is ended through closeUnstarted: it
  // never runs and gets no packet.
  const auto* te = c->Unstarted().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::ConnectionRefused);
  EXPECT_TRUE(c->Packets().empty());
  EXPECT_FALSE(c->Running());
  EXPECT_TRUE(conn->Writes().empty());
}

TEST_F(ServerTest, AcceptQueueHoldsThirtyTwoConnections) {
  start();
  std::vector<protocol::ConnectionID> ids;
  // One connection more than the queue holds. The seeds run from 0 to 160 in steps of 5, so the
  // IDs differ from each other and from the one sync() uses.
  for (int i = 0; i < protocol::MaxAcceptQueueSize + 1; ++i) {
    ids.push_back(connIDOfLen(8, static_cast<uint8_t>(i * 5)));
    feed(clientInitial(Version1, ids.back(), kSCID));
  }
  ASSERT_TRUE(eventually([&] { return factory.Count() == ids.size(); }));
  auto conns = factory.Conns();
  for (auto& c : conns) {
    ASSERT_TRUE(eventually([&] { return c->Running(); }));
    c->HandshakeComplete().Set();
  }
  // Nothing accepts yet, so one connection finds the queue full. Which one depends on thread
  // timing, so only the number of refusals is checked.
  ASSERT_TRUE(eventually([&] {
    int refused = 0;
    for (auto& c : conns) refused += c->ClosedWith() == qerr::ConnectionRefused;
    return refused == 1;
  }));
  // A set, so a connection handed out twice would leave it short of the expected size.
  std::set<serverConn*> accepted;
  for (int i = 0; i < protocol::MaxAcceptQueueSize; ++i) {
    auto c = s->accept(utils::Context::Background());
    ASSERT_TRUE(c);
    EXPECT_FALSE(static_cast<fakeServerConn*>(c->get())->ClosedWith());
    accepted.insert(c->get());
  }
  EXPECT_EQ(accepted.size(), static_cast<size_t>(protocol::MaxAcceptQueueSize));
}

TEST_F(ServerTest, AcceptAfterCloseDrainsTheQueueThenFails) {
  start();
  feed(clientInitial(Version1, connIDOfLen(8, 1), kSCID));
  feed(clientInitial(Version1, connIDOfLen(8, 2), kSCID));
  feed(clientInitial(Version1, connIDOfLen(8, 3), kSCID));
  ASSERT_TRUE(eventually([&] { return factory.Count() == 3; }));
  auto conns = factory.Conns();
  conns[0]->HandshakeComplete().Set();
  conns[1]->HandshakeComplete().Set();
  ASSERT_TRUE(eventually([&] { return conns[2]->Running(); }));
  // Let both be queued before closing.
  auto first = s->accept(utils::Context::Background());
  ASSERT_TRUE(first);
  s->Close();
  // The third was still handshaking: refused.
  EXPECT_EQ(conns[2]->ClosedWith(), qerr::ConnectionRefused);
  // Close does not discard connections that are already queued; accept reports the closed server
  // only once the queue is empty.
  auto second = s->accept(utils::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_NE(second->get(), first->get());
  auto third = s->accept(utils::Context::Background());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), errServerClosed());
  EXPECT_EQ(third.error().Text(), "quic: server closed");
}

TEST_F(ServerTest, AcceptReturnsWhenItsContextEnds) {
  start();
  // No client was fed, so accept can return only because this context expires.
  utils::CancelContext cc = utils::WithTimeout(utils::Context::Background(), std::chrono::milliseconds(10));
  auto r = s->accept(cc.Ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), utils::ErrDeadlineExceeded());
}

TEST_F(ServerTest, EarlyConnectionsGetTheirQueuedZeroRTTPacketsAfterTheInitial) {
  early = true;
  start();
  // One receive time for all: a slow test machine must not expire the
  // queue.
  const monotime::Time t0 = monotime::Now();
  std::vector<std::vector<uint8_t>> zeroRTT;
  for (uint8_t i = 0; i < 3; ++i) {
    // Lengths of 100, 101 and 102 bytes make the packets distinct, so the comparison below also
    // checks their order.
    zeroRTT.push_back(longHeaderPacket(1, 1, kDCID, kSCID, 100 + i));
    feed(zeroRTT.back(), t0);
  }
  const auto initial = clientInitial(Version1, kDCID, kSCID);
  feed(initial, t0);
  sync();  // the Initial has been handled
  ASSERT_EQ(factory.Count(), 1u);
  auto c = onlyConn();
  // The Initial comes first although it arrived last: the connection needs it before it can use
  // early data.
  std::vector<std::vector<uint8_t>> want{initial};
  want.insert(want.end(), zeroRTT.begin(), zeroRTT.end());
  EXPECT_EQ(c->Packets(), want);
  // A 0-RTT packet after registration goes straight to the connection.
  const auto late = longHeaderPacket(1, 1, kDCID, kSCID, 120);
  feed(late, t0);
  sync();
  // The Initial, three queued packets and the late one.
  EXPECT_EQ(c->Packets().size(), 5u);
  // Accepted once early data may be used, before the handshake completes.
  c->earlyConnReady().Set();
  auto a = s->accept(utils::Context::Background());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get(), c.get());
}

TEST_F(ServerTest, ZeroRTTQueueExpiresWhenALaterDatagramArrives) {
  early = true;
  start();
  const monotime::Time t0 = monotime::Now();
  feed(longHeaderPacket(1, 1, kDCID, kSCID, 100), t0);
  // After the expiry: appended first, then removed with its queue.
  feed(longHeaderPacket(1, 1, kDCID, kSCID, 100), t0 + std::chrono::milliseconds(150));
  sync();
  // Both packets count as dropped: the late one does not extend the life of the queue it joined.
  EXPECT_EQ(dropped("dos_prevention", "0RTT"), 2u);
  feed(clientInitial(Version1, kDCID, kSCID));
  sync();  // the Initial has been handled
  ASSERT_EQ(factory.Count(), 1u);
  // Only the Initial is delivered, so nothing of the expired queue is left for the new connection.
  EXPECT_EQ(onlyConn()->Packets().size(), 1u);
}

TEST(ListenAddr, FailsWithoutTLSConfigAndLeavesNoSocket) {
  // Borrows a free port from the system and releases it, so that the test knows a fixed address to
  // try.
  auto probe = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const utils::NetAddr a = probe->LocalAddr();
  ASSERT_FALSE(probe->Close());
  auto l = ListenAddr(a.String(), nullptr, nullptr);
  ASSERT_FALSE(l);
  // The port is free again.
  auto again = ListenUDP(a);
  // Binding the same address succeeds only if the failed ListenAddr closed its socket.
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE((*again)->Close());
}

TEST(ListenAddr, ResolvesNamesAndRefusesBadAddresses) {
  handshake::TLSConfig tls;
  auto l = ListenAddr("localhost:0", &tls, nullptr);
  ASSERT_TRUE(l) << l.error().Text();
  // The name may resolve to an IPv4 or an IPv6 address, so only loopback is required. Port 0 must
  // come back as the port really bound.
  EXPECT_TRUE(l->Addr().IP().IsLoopback());
  EXPECT_NE(l->Addr().Port(), 0);
  EXPECT_FALSE(l->Close());
  // A missing port, a port that is not a number, and one above 65535.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000"}) {
    EXPECT_FALSE(ListenAddr(bad, &tls, nullptr)) << bad;
  }
}

}  // namespace
}  // namespace quic
