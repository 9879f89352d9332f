/*
 * Exercises the Transport from outside: datagrams are injected into a scripted socket, and the
 * tests look at which handler receives them, what is written back and which drop events reach the
 * recorder. The fixture builds a Transport that is not yet initialised, so a test can still set
 * options before start() or createServer() begins its threads. Because routing happens on the read
 * thread, checks follow sync(), which waits for that thread to catch up, or poll for the expected
 * effect. The last two tests do without the fixture: one compares error values, the other runs
 * over real UDP sockets.
 */
#include "quic/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/internal/qerr/errors.h"
#include "quic/qlog/event.h"
#include "quic/server.h"
#include "quic/socket_test_util.h"
#include "quic/transport_test_util.h"
#include "testing/recorder.h"

namespace quic {
namespace {

using testing::addr;
using testing::connID;
using testing::eventually;
using testing::recordingHandler;
using testing::scriptedRawConn;

const utils::NetAddr kPeer = addr("192.0.2.7:5555");

// Builds a datagram with the long-header bit clear and the fixed bit set, followed directly by the
// ID and 0xab padding. A size below 1 + ID length is raised to that minimum, so the ID is never
// cut off.
std::vector<uint8_t> shortHeader(const protocol::ConnectionID& id, size_t size) {
  std::vector<uint8_t> b{0x41};
  b.insert(b.end(), id.Bytes().begin(), id.Bytes().end());
  b.resize(std::max(size, b.size()), 0xab);
  return b;
}

// A fixed key lets a test recompute the token that the Transport must have put into its reset.
StatelessResetKey testKey() {
  StatelessResetKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7);
  return k;
}

// Owns one Transport together with its fake socket, event recorder and server connection factory.
// The socket and the recorder are held by shared pointers, so they can still be inspected after
// the Transport has closed.
class TransportTest : public ::testing::Test {
 protected:
  // The server connection constructor is a global, so the previous one is saved here and put back
  // in TearDown; otherwise later tests would create their connections through a destroyed factory.
  // The Transport is deliberately not initialised here, as options must be set before its first
  // use.
  void SetUp() override {
    savedConstructor_ = serverConnConstructor();
    serverConnConstructor() = factory.Func();
    tr = std::make_unique<Transport>();
    tr->Conn = conn;
    tr->Tracer = recorder;
  }
  // The order matters: Close comes first, then the fake connections end while the Transport they
  // point to still exists, and only then is it destroyed. The buffer leak check runs last, when
  // nothing should hold a packet buffer any more.
  void TearDown() override {
    if (tr) (void)tr->Close();
    factory.EndAll();
    tr.reset();
    serverConnConstructor() = savedConstructor_;
    leaks.Verify();
  }

  // Initialises without zero-length IDs, so with no length or generator set our connection IDs are
  // 4 bytes long. The IDs registered by the tests have that length because a short header carries
  // no length field.
  void start() { ASSERT_FALSE(tr->init(false)); }

  // Everything injected before has been routed once this returns: the read
  // thread handles datagrams in order, and this one goes to a handler of
  // its own.
  void sync() {
    // The entry is added on the first call and stays in the table afterwards. A test that depends
    // on the table becoming empty has to remove this ID itself.
    static const protocol::ConnectionID syncID = connID({0xee, 0xee, 0xee, 0xee});
    if (!tr->Get(syncID)) {
      ASSERT_TRUE(tr->Add(syncID, syncHandler));
    }
    // Counting from the current number of packets makes repeated calls work, since the handler
    // keeps the packets of earlier ones. This waits for the read thread only; output from another
    // thread needs WaitForWrites.
    const size_t before = syncHandler->Packets().size();
    conn->Inject(shortHeader(syncID, 30), kPeer);
    ASSERT_TRUE(eventually([&] { return syncHandler->Packets().size() > before; }));
  }

  // Counts the recorded drops with this trigger; an empty type accepts every packet type.
  size_t dropped(std::string_view trigger, std::string_view type = {}) {
    size_t n = 0;
    for (const qlog::PacketDropped* e : recorder->Events<qlog::PacketDropped>()) {
      if (e->Trigger.String() == trigger && (type.empty() || e->Header.PacketType.String() == type)) ++n;
    }
    return n;
  }

  bufferLeakCheck leaks;
  testing::fakeConnFactory factory;
  std::shared_ptr<scriptedRawConn> conn = std::make_shared<scriptedRawConn>();
  std::shared_ptr<quic::testing::EventRecorder> recorder = std::make_shared<quic::testing::EventRecorder>();
  std::shared_ptr<recordingHandler> syncHandler = std::make_shared<recordingHandler>();
  std::unique_ptr<Transport> tr;
  handshake::TLSConfig tls;

 private:
  newConnFunc savedConstructor_;
};

TEST_F(TransportTest, RoutesLongAndShortHeadersByDestinationConnectionID) {
  start();
  auto h = std::make_shared<recordingHandler>();
  const auto id = connID({1, 2, 3, 4});
  ASSERT_TRUE(tr->Add(id, h));
  const auto longHdr = testing::longHeaderPacket(2, 1, id, connID({9}), 60);
  const auto shortHdr = shortHeader(id, 50);
  conn->Inject(longHdr, kPeer);
  conn->Inject(shortHdr, kPeer);
  sync();
  // Comparing the whole list checks that the bytes arrive unchanged and also that the two
  // datagrams keep their order.
  EXPECT_EQ(h->Packets(), (std::vector<std::vector<uint8_t>>{longHdr, shortHdr}));
}

TEST_F(TransportTest, DropsDatagramsThatAreNotRoutable) {
  ASSERT_TRUE(tr->createServer(&tls, nullptr, false));
  auto h = std::make_shared<recordingHandler>();
  const auto id = connID({1, 2, 3, 4});
  ASSERT_TRUE(tr->Add(id, h));
  // A registered ID behind a first byte without the long-header and fixed
  // bits: not QUIC.
  std::vector<uint8_t> notQUIC = shortHeader(id, 50);
  notQUIC[0] = 0x00;
  conn->Inject(notQUIC, kPeer);
  conn->Inject({}, kPeer);
  // A destination ID length of 21, in a datagram that would otherwise earn
  // version negotiation.
  std::vector<uint8_t> badLen = testing::longHeaderPacket(0, 0x1a2a3a4a, testing::connIDOfLen(20), connID({}), 1250);
  // Byte 0 holds the flags and bytes 1 to 4 the version, so byte 5 is the destination ID length.
  // QUIC version 1 allows at most 20.
  badLen[5] = 21;
  conn->Inject(badLen, kPeer);
  // A short header too short for our connection ID length.
  conn->Inject(std::vector<uint8_t>{0x40, 1, 2}, kPeer);
  sync();
  EXPECT_TRUE(h->Packets().empty());
  // The two parse errors are the ID length of 21 and the 3-byte short header, which would need 1 +
  // 4 bytes. The non-QUIC and the empty datagram do not count under this trigger.
  EXPECT_EQ(dropped("header_parse_error"), 2u);
  EXPECT_TRUE(conn->Writes().empty());
  EXPECT_EQ(factory.Count(), 0u);
}

TEST_F(TransportTest, LongHeaderOfUnknownIDGoesToTheServerWhileOneExists) {
  auto s = tr->createServer(&tls, nullptr, false);
  ASSERT_TRUE(s);
  // An unknown version earns version negotiation from the server.
  const auto probe = testing::longHeaderPacket(0, 0x1a2a3a4a, connID({1, 2, 3, 4, 5, 6, 7, 8}), connID({5}), 1200);
  conn->Inject(probe, kPeer);
  ASSERT_TRUE(conn->WaitForWrites(1));
  EXPECT_EQ(conn->Writes()[0].addr, kPeer);
  (*s)->Close();
  // The same probe is now dropped, so the write count stays at the one answer sent before the
  // server closed.
  conn->Inject(probe, kPeer);
  sync();
  EXPECT_EQ(conn->Writes().size(), 1u);
  EXPECT_EQ(dropped("unknown_connection_id"), 1u);
}

TEST_F(TransportTest, StatelessResetOnlyForShortHeadersAbove42BytesWithAKey) {
  tr->StatelessResetKey = testKey();
  start();
  const auto unknown = connID({7, 7, 7, 7});
  conn->Inject(shortHeader(unknown, 42), kPeer);
  conn->Inject(testing::longHeaderPacket(2, 1, unknown, connID({}), 60), kPeer);
  sync();
  EXPECT_TRUE(conn->Writes().empty());
  // The type filter leaves out the long-header packet, which is dropped too, and counts just the
  // 42-byte short header.
  EXPECT_EQ(dropped("unknown_connection_id", "1RTT"), 1u);

  packetInfo info;
  info.addr = utils::IPAddr::V4(127, 0, 0, 1);
  conn->Inject(shortHeader(unknown, 43), kPeer, info);
  ASSERT_TRUE(conn->WaitForWrites(1));
  const auto w = conn->Writes()[0];
  EXPECT_EQ(w.addr, kPeer);
  // The 43-byte datagram earns a 42-byte reset. A reset has to be shorter than its trigger, or two
  // endpoints without state could answer each other's resets forever.
  ASSERT_EQ(w.data.size(), 42u);
  // A reset must look like an ordinary short-header packet: long-header bit clear, fixed bit set.
  // Its last 16 bytes are the token derived from the key and the unknown ID.
  EXPECT_EQ(w.data[0] & 0xc0, 0x40);
  const auto token = statelessResetter(testKey()).GetStatelessResetToken(unknown);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), w.data.end() - 16));
  // The reset leaves from the address the datagram was sent to.
  const controlMessages oob = info.OOB();
  EXPECT_EQ(w.oob, std::vector<uint8_t>(oob.Bytes().begin(), oob.Bytes().end()));
}

TEST_F(TransportTest, NoStatelessResetWithoutKey) {
  start();
  // At 100 bytes the datagram is well above the size that earns a reset with a key, so the missing
  // key is what keeps the Transport silent.
  conn->Inject(shortHeader(connID({7, 7, 7, 7}), 100), kPeer);
  sync();
  EXPECT_TRUE(conn->Writes().empty());
  EXPECT_EQ(dropped("unknown_connection_id", "1RTT"), 1u);
}

TEST_F(TransportTest, RecognisesStatelessResetsByRegisteredToken) {
  start();
  auto h = std::make_shared<recordingHandler>();
  protocol::StatelessResetToken token{};
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(0x80 + i);
  tr->AddResetToken(token, h);

  // Takes the datagram by value and overwrites its last 16 bytes with the token; the input must
  // have at least 16 bytes.
  auto withTail = [&](std::vector<uint8_t> b) {
    std::copy(token.begin(), token.end(), b.end() - 16);
    return b;
  };
  // 16 bytes, and a long header ending in the token: no reset.
  conn->Inject(withTail(std::vector<uint8_t>(16, 0x40)), kPeer);
  conn->Inject(withTail(testing::longHeaderPacket(2, 1, connID({3, 3, 3, 3}), connID({}), 60)), kPeer);
  sync();
  EXPECT_TRUE(h->Destroyed().empty());

  // Here byte 0 stays 0x40 and the token fills bytes 1 to 16. Read as a short header, the
  // destination ID would be 80 81 82 83, which is not registered, so the token decides.
  conn->Inject(withTail(std::vector<uint8_t>(17, 0x40)), kPeer);
  ASSERT_TRUE(eventually([&] { return !h->Destroyed().empty(); }));
  EXPECT_NE(h->Destroyed()[0].As<qerr::StatelessResetError>(), nullptr);
  // Removing the token ends recognition.
  tr->RemoveResetToken(token);
  conn->Inject(withTail(std::vector<uint8_t>(30, 0x40)), kPeer);
  sync();
  EXPECT_EQ(h->Destroyed().size(), 1u);
}

TEST_F(TransportTest, HandlerTableOperations) {
  start();
  auto a = std::make_shared<recordingHandler>();
  auto b = std::make_shared<recordingHandler>();
  const auto x = connID({1, 1, 1, 1});
  const auto y = connID({2, 2, 2, 2});
  const auto z = connID({3, 3, 3, 3});
  EXPECT_TRUE(tr->Add(x, a));
  EXPECT_FALSE(tr->Add(x, b));
  EXPECT_EQ(tr->Get(x), a);
  // The client's ID is taken: nothing changes.
  EXPECT_FALSE(tr->AddWithConnID(x, y, b));
  EXPECT_EQ(tr->Get(y), nullptr);
  EXPECT_TRUE(tr->AddWithConnID(y, z, b));
  EXPECT_EQ(tr->Get(y), b);
  EXPECT_EQ(tr->Get(z), b);
  // Entries are independent even when they share a handler: removing y leaves z routed to b.
  tr->Remove(y);
  EXPECT_EQ(tr->Get(y), nullptr);
  EXPECT_EQ(tr->Get(z), b);
}

TEST_F(TransportTest, ClosedLocalConnectionRepeatsItsCloseAtPowersOfTwo) {
  start();
  const auto x = connID({1, 1, 1, 1});
  const auto y = connID({2, 2, 2, 2});
  ASSERT_TRUE(tr->Add(x, std::make_shared<recordingHandler>()));
  const std::vector<uint8_t> close{0x40, 0xcc, 0xcc};
  // x replaces a live handler while y had no entry, and both now lead to the closed connection.
  // The one-hour expiry keeps the entries alive for the whole test.
  tr->ReplaceWithClosed({x, y}, close, std::chrono::hours(1));
  std::vector<size_t> answered;
  for (size_t i = 1; i <= 9; ++i) {
    // Alternating the IDs shows that they share one packet counter. With a counter for each ID, y
    // would be answered at datagrams 1, 3 and 7 and x at 2, 4 and 8, instead of 1, 2, 4 and 8
    // overall.
    conn->Inject(shortHeader(i % 2 == 0 ? x : y, 30), kPeer);
    sync();
    // The resend goes through the send thread.
    if (i == 1 || i == 2 || i == 4 || i == 8) {
      ASSERT_TRUE(conn->WaitForWrites(answered.size() + 1)) << i;
    }
    if (conn->Writes().size() > answered.size()) answered.push_back(i);
  }
  EXPECT_EQ(answered, (std::vector<size_t>{1, 2, 4, 8}));
  for (const auto& w : conn->Writes()) {
    EXPECT_EQ(w.data, close);
    EXPECT_EQ(w.addr, kPeer);
  }
}

TEST_F(TransportTest, ClosedEntriesExpire) {
  start();
  const auto x = connID({1, 1, 1, 1});
  // The empty close packet means there is nothing to repeat, so the entry only absorbs late
  // packets until it expires.
  tr->ReplaceWithClosed({x}, {}, std::chrono::milliseconds(20));
  ASSERT_NE(tr->Get(x), nullptr);
  // A connection the peer closed answers nothing.
  conn->Inject(shortHeader(x, 30), kPeer);
  sync();
  EXPECT_TRUE(conn->Writes().empty());
  EXPECT_TRUE(eventually([&] { return tr->Get(x) == nullptr; }));
}

TEST_F(TransportTest, SecondServerAndServerAfterCloseFail) {
  ASSERT_TRUE(tr->createServer(&tls, nullptr, false));
  auto second = tr->createServer(&tls, nullptr, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), errListenerAlreadySet());
  EXPECT_EQ(second.error().Text(), "listener already set");
  EXPECT_FALSE(tr->Close());
  // A server had been created before, yet the error reported after Close is the close error, not
  // "listener already set".
  auto after = tr->Listen(&tls, nullptr);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "quic: transport closed");
  EXPECT_TRUE(utils::Is(after.error(), ErrTransportClosed()));
  EXPECT_TRUE(utils::Is(after.error(), utils::ErrNetClosed()));
}

TEST_F(TransportTest, ListenWithoutTLSConfigFails) {
  auto l = tr->Listen(nullptr, nullptr);
  ASSERT_FALSE(l);
  // Nothing was set up: the same Transport can still listen.
  EXPECT_TRUE(tr->Listen(&tls, nullptr));
}

TEST_F(TransportTest, CloseDestroysEveryEntryAndLeavesAUserSocketOpen) {
  start();
  auto a = std::make_shared<recordingHandler>();
  ASSERT_TRUE(tr->Add(connID({1, 1, 1, 1}), a));
  ASSERT_TRUE(tr->Add(connID({2, 2, 2, 2}), a));
  EXPECT_FALSE(tr->Close());
  // One handler under two IDs is destroyed twice, once for each entry, so a handler must tolerate
  // repeated destruction.
  ASSERT_EQ(a->Destroyed().size(), 2u);
  EXPECT_EQ(a->Destroyed()[0].Text(), "quic: transport closed");
  EXPECT_FALSE(conn->IsClosed());
  // The socket goes back to its owner; a read deadline left on it would make the owner's later
  // reads time out.
  EXPECT_FALSE(conn->HasReadDeadline());
  // A second Close changes nothing.
  EXPECT_FALSE(tr->Close());
  EXPECT_EQ(a->Destroyed().size(), 2u);
}

TEST_F(TransportTest, CloseOfAnUnusedTransportInitialisesIt) {
  EXPECT_FALSE(tr->Close());
  EXPECT_FALSE(conn->IsClosed());
  // The write still succeeds after Close, because the socket belongs to the caller and stays open.
  auto w = tr->WriteTo(std::vector<uint8_t>{1, 2, 3}, kPeer);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 3u);
}

TEST_F(TransportTest, FatalReadErrorClosesWithItsCause) {
  start();
  auto a = std::make_shared<recordingHandler>();
  ASSERT_TRUE(tr->Add(connID({1, 1, 1, 1}), a));
  conn->FailNextRead(utils::NewError("boom"));
  ASSERT_TRUE(eventually([&] { return !a->Destroyed().empty(); }));
  EXPECT_EQ(a->Destroyed()[0].Text(), "quic: transport closed: boom");
  // Read without waiting: the close error has to be stored before the handlers are destroyed, so
  // that it is visible once a handler has seen its destruction.
  EXPECT_EQ(tr->closeError().Text(), "quic: transport closed: boom");
}

TEST_F(TransportTest, TemporaryReadErrorsAreSkipped) {
  start();
  ASSERT_FALSE(conn->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::milliseconds(5)));
  // Sleeping past the 5 ms deadline gives the blocked read time to fail with a timeout. The
  // deadline is then cleared, and sync() succeeds only if the read thread survived.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(conn->SetReadDeadline({}));
  sync();
  EXPECT_FALSE(tr->closeError());
}

TEST_F(TransportTest, SingleUseTransportStopsReadingAfterItsServerAndLastEntryAreGone) {
  tr->setSingleUse();
  auto s = tr->createServer(&tls, nullptr, false);
  ASSERT_TRUE(s);
  const auto x = connID({1, 1, 1, 1});
  // This closed entry keeps the table non-empty for 500 ms after the server is gone, which leaves
  // time to observe that reading continues.
  tr->ReplaceWithClosed({x}, {}, std::chrono::milliseconds(500));
  (*s)->Close();
  EXPECT_EQ(tr->closeError(), errServerClosed());
  // An entry is left: still reading.
  sync();
  EXPECT_FALSE(conn->IsClosed());
  // The entry made by sync() never expires, so it is removed by hand. The socket can then close as
  // soon as the entry under x runs out.
  tr->Remove(connID({0xee, 0xee, 0xee, 0xee}));
  ASSERT_TRUE(eventually([&] { return conn->IsClosed(); }));
  // Once reading has ended, the owned socket is closed and Close reports
  // the second close of the socket.
  EXPECT_TRUE(tr->Close());
}

TEST(TransportErrors, TransportClosedTextAndComparisons) {
  const utils::Error plain = utils::MakeError<errTransportClosed>();
  const utils::Error withCause = utils::MakeError<errTransportClosed>(utils::NewError("read failed"));
  EXPECT_EQ(plain.Text(), "quic: transport closed");
  EXPECT_EQ(withCause.Text(), "quic: transport closed: read failed");
  // The cause plays no part in the comparison. The match is by error type, which is why an
  // ordinary error with the same text fails below.
  EXPECT_TRUE(utils::Is(withCause, plain));
  EXPECT_TRUE(utils::Is(plain, ErrTransportClosed()));
  EXPECT_TRUE(utils::Is(withCause, utils::ErrNetClosed()));
  EXPECT_FALSE(utils::Is(utils::NewError("quic: transport closed"), plain));
  EXPECT_EQ(errServerClosed().Text(), "quic: server closed");
  EXPECT_TRUE(utils::Is(errServerClosed(), utils::ErrNetClosed()));
}

// The Transport over a real socket of its caller's.
TEST(TransportSocket, CloseLeavesTheCallersSocketUsable) {
  auto sock = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(sock);
  {
    // The inner scope ends the Transport before the socket is read again; a read thread still
    // running could take the datagram meant for this test.
    Transport tr;
    tr.Conn = sock;
    ASSERT_FALSE(tr.init(false));
    EXPECT_FALSE(tr.Close());
  }
  auto peer = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(peer);
  const std::vector<uint8_t> msg{1, 2, 3};
  ASSERT_FALSE(peer->WriteTo(msg, sock->LocalAddr()).err);
  std::vector<uint8_t> buf(16);
  // Bounds the wait, so a lost datagram fails the test after 5 seconds instead of hanging it.
  ASSERT_FALSE(sock->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(5)));
  auto r = sock->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(sock->Close());
  EXPECT_FALSE(peer->Close());
}

}  // namespace
}  // namespace quic
