/*
 * Tests the tokens against an independent HMAC computation, then the layout of a built reset, the
 * sender, and the recognition of incoming resets. The sender runs against a fake connection that
 * records its writes, and recognition against a fake table that records the destroy call. Log
 * lines are captured in a vector so that tests can check what is logged and that full tokens stay
 * out of it. Buffer pool counts taken before, during and after a send show when the datagram's
 * buffer is released.
 */
#include "quic/stateless_resetter.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/text.h"
#include "testing/hex.h"

namespace quic {
namespace {

// The bytes run from 0xa0 to 0xbf and are all different, so a shortened or reordered key would
// change the tokens.
StatelessResetKey testKey() {
  StatelessResetKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xa0 + i);
  return k;
}

protocol::ConnectionID id(std::string_view hex) { return protocol::ParseConnectionID(testing::FromHex(hex)); }

// Uses the one-shot HMAC call, which shares no state with the resetter, so an error in reusing
// that state cannot show up in both results and cancel out.
protocol::StatelessResetToken referenceToken(const StatelessResetKey& key, const protocol::ConnectionID& c) {
  std::array<uint8_t, 32> digest{};
  const auto b = c.Bytes();
  EXPECT_EQ(gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), b.data(), b.size(), digest.data()), 0);
  protocol::StatelessResetToken t;
  std::copy_n(digest.begin(), t.size(), t.begin());
  return t;
}

// A plain function with a context pointer: ctx must be the vector of lines, and that vector has to
// outlive the logger it was given to.
void capture(void* ctx, std::string_view line) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(line); }

bool contains(const std::vector<std::string>& lines, std::string_view s) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

TEST(StatelessResetter, TokenIsFirstHalfOfHMACOverTheIDBytes) {
  statelessResetter r(testKey());
  // The zero-length ID too, and repeated calls on the one reused state.
  for (const char* hex : {"", "01", "deadbeef", "0102030405060708", "00112233445566778899aabbccddeeff00112233"}) {
    SCOPED_TRACE(hex);
    const auto c = id(hex);
    const auto want = referenceToken(testKey(), c);
    EXPECT_EQ(r.GetStatelessResetToken(c), want);
    // The second call would differ if the first had left its ID in the HMAC state, because the ID
    // would then be hashed twice.
    EXPECT_EQ(r.GetStatelessResetToken(c), want);
  }
  // One byte of difference, or a longer ID with the same prefix, changes it.
  EXPECT_NE(r.GetStatelessResetToken(id("deadbeef")), r.GetStatelessResetToken(id("deadbeee")));
  // Padding IDs with zeros to a fixed length before hashing would make these two tokens equal.
  EXPECT_NE(r.GetStatelessResetToken(id("deadbeef")), r.GetStatelessResetToken(id("deadbeef00")));
}

TEST(StatelessResetter, WithoutKeyEveryResetterHasItsOwnTokens) {
  statelessResetter a(std::nullopt), b(std::nullopt);
  const auto c = id("0102030405060708");
  EXPECT_EQ(a.GetStatelessResetToken(c), a.GetStatelessResetToken(c));
  EXPECT_NE(a.GetStatelessResetToken(c), b.GetStatelessResetToken(c));
  EXPECT_NE(a.GetStatelessResetToken(c), referenceToken(StatelessResetKey{}, c));
}

TEST(StatelessReset, BuiltResetHasShortHeaderFormAndEndsInToken) {
  protocol::StatelessResetToken token;
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i + 1);
  // Over 64 resets a random low bit stays the same throughout with a chance of only 2 in 2^64, so
  // seeing both values shows that the first byte is really drawn.
  bool sawBit0Set = false, sawBit0Clear = false;
  // The first byte is random apart from its two top bits.
  for (int i = 0; i < 64; ++i) {
    std::array<uint8_t, protocol::MinStatelessResetSize> out;
    // Stale bytes would be noticed: an untouched first byte of 0xff gives 0xc0 under the mask, not
    // 0x40.
    out.fill(0xff);
    buildStatelessReset(token, out);
    EXPECT_EQ(out[0] & 0xc0, 0x40);
    EXPECT_TRUE(std::equal(token.begin(), token.end(), out.end() - 16));
    (out[0] & 1 ? sawBit0Set : sawBit0Clear) = true;
  }
  EXPECT_TRUE(sawBit0Set && sawBit0Clear);
}

TEST(StatelessReset, Candidate) {
  std::vector<uint8_t> tail(16);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(0x80 + i);
  protocol::StatelessResetToken token;
  std::copy(tail.begin(), tail.end(), token.begin());
  struct Case {
    const char* name;
    std::vector<uint8_t> head;
    bool isCandidate;
  };
  // Each datagram is the head followed by the 16-byte tail, so a head of 1 byte gives 17, the
  // shortest length accepted, and a head of 26 gives 42. The empty head leaves 16 bytes. Its first
  // byte would be 0x80 from the tail, which has the long-header bit set, so the loop replaces it
  // and only the length can cause the rejection.
  const Case cases[] = {
      {"17 bytes, short header", {0x40}, true},
      {"17 bytes, no fixed bit", {0x00}, true},
      {"42 bytes", std::vector<uint8_t>(26, 0x41), true},
      {"16 bytes", {}, false},
      {"long header", {0xc0}, false},
      {"long header, 42 bytes", std::vector<uint8_t>(26, 0xc1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> d = c.head;
    d.insert(d.end(), tail.begin(), tail.end());
    // A 16-byte datagram's first byte is part of the tail.
    if (c.head.empty()) d[0] = 0x40;
    const auto got = statelessResetCandidate(d);
    ASSERT_EQ(got.has_value(), c.isCandidate);
    if (got) {
      EXPECT_EQ(*got, token);
    }
  }
  EXPECT_FALSE(statelessResetCandidate({}).has_value());
}

// Stands in for the transport's socket and keeps the bytes, destination and control data of each
// write. The three vectors grow together, so one index describes one write.
class fakeResetConn final : public rawConn {
 public:
  utils::Error Close() override { return {}; }
  utils::NetAddr LocalAddr() const override { return {}; }
  readPacketResult ReadPacket() override { return {{}, utils::NewError("not readable")}; }
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point) override { return {}; }
  WriteResult WritePacket(std::span<const uint8_t> b, const utils::NetAddr& addr, std::span<const uint8_t> oob,
                          uint16_t gsoSize, protocol::ECN ecn) override {
    // The datagram's buffer must still be alive while the reset is written.
    EXPECT_EQ(GetPacketBufferPoolStats().outstanding, outstandingDuringWrite);
    EXPECT_EQ(gsoSize, 0);
    EXPECT_EQ(ecn, protocol::ECNUnsupported);
    written.emplace_back(b.begin(), b.end());
    to.push_back(addr);
    oobs.emplace_back(oob.begin(), oob.end());
    // The write has already been recorded at this point, so a test that sets err can still see
    // that it was attempted.
    return {err ? 0 : b.size(), err};
  }
  connCapabilities capabilities() const override { return {}; }

  std::vector<std::vector<uint8_t>> written;
  std::vector<utils::NetAddr> to;
  std::vector<std::vector<uint8_t>> oobs;
  utils::Error err;
  int64_t outstandingDuringWrite = 0;
};

struct SenderFixture {
  explicit SenderFixture(size_t connIDLen)
      : resetter(std::make_shared<statelessResetter>(testKey())),
        sender(resetter, connIDLen, conn, utils::NewLogger(utils::LogLevelDebug, "", capture, &lines)) {}

  // Sends a reset for data, received in a pooled buffer on `local`; returns
  // the buffers outstanding afterwards relative to before.
  int64_t send(const std::vector<uint8_t>& data) {
    const int64_t before = GetPacketBufferPoolStats().outstanding;
    receivedPacket p;
    p.buffer = PacketBufferRef::New();
    std::copy(data.begin(), data.end(), p.buffer->Storage().begin());
    p.buffer->SetLen(data.size());
    p.data = p.buffer->Data();
    p.remoteAddr = remote;
    p.info = local;
    // The packet's own buffer is the one extra. The fake connection compares this number while it
    // is writing, which catches a buffer given back too early.
    conn.outstandingDuringWrite = before + 1;
    sender.sendStatelessReset(std::move(p));
    // The moved packet is destroyed by the end of the call above, so a result of 0 means that its
    // buffer was returned and 1 that it was kept.
    return GetPacketBufferPoolStats().outstanding - before;
  }

  // The order of these members matters. The sender holds a reference to conn and its logger a
  // pointer to lines, so both are declared before it: they are constructed first and destroyed
  // last.
  std::vector<std::string> lines;
  std::shared_ptr<statelessResetter> resetter;
  fakeResetConn conn;
  statelessResetSender sender;
  utils::NetAddr remote = *utils::NetAddr::ParseUDP("192.0.2.7:4433");
  packetInfo local{utils::IPAddr::V4(198, 51, 100, 1), 3};
};

TEST(StatelessResetSender, ResetIs42BytesWithTheTokenOfTheTriggeringConnectionID) {
  for (size_t connIDLen : {0, 4, 8, 20}) {
    SCOPED_TRACE(connIDLen);
    SenderFixture f(connIDLen);
    // 43 bytes is one more than the reset itself. The ID bytes count up from 1 and the rest stay
    // 0x55, so for a length of 4 the datagram starts 43 01 02 03 04 55. Reading one byte too many
    // or too few would therefore give another token.
    std::vector<uint8_t> d(43, 0x55);
    d[0] = 0x43;
    for (size_t i = 0; i < connIDLen; ++i) d[1 + i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(f.send(d), 0);
    ASSERT_EQ(f.conn.written.size(), 1u);
    const auto& reset = f.conn.written[0];
    ASSERT_EQ(reset.size(), 42u);
    EXPECT_EQ(reset[0] & 0xc0, 0x40);
    const auto want = f.resetter->GetStatelessResetToken(
        protocol::ParseConnectionID(std::span<const uint8_t>(d).subspan(1, connIDLen)));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reset.end() - 16));
    EXPECT_EQ(f.conn.to[0], f.remote);
    // It leaves from the address the datagram was sent to.
    const controlMessages oob = f.local.OOB();
    ASSERT_FALSE(oob.empty());
    EXPECT_EQ(f.conn.oobs[0], std::vector<uint8_t>(oob.Bytes().begin(), oob.Bytes().end()));
    // The debug line names the peer and the ID but never shows the token.
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_TRUE(contains(f.lines, "Sending stateless reset to 192.0.2.7:4433 (connection ID: "));
    EXPECT_FALSE(contains(f.lines, utils::HexBytes(want)));
    EXPECT_TRUE(contains(f.lines, utils::SecretFingerprint(want)));
  }
}

// The sender expects an 8-byte ID, but only 3 bytes follow the first one. The result of 0 from
// send shows that the early return releases the buffer too.
TEST(StatelessResetSender, UnreadableConnectionIDGivesNoResetAndAnErrorLine) {
  SenderFixture f(8);
  EXPECT_EQ(f.send({0x41, 1, 2, 3}), 0);
  EXPECT_TRUE(f.conn.written.empty());
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(contains(f.lines, "error parsing connection ID on packet from 192.0.2.7:4433: EOF")) << f.lines[0];
}

TEST(StatelessResetSender, WriteErrorIsLogged) {
  SenderFixture f(4);
  f.conn.err = utils::NewError("no route");
  EXPECT_EQ(f.send(std::vector<uint8_t>(50, 0x41)), 0);
  EXPECT_EQ(f.conn.written.size(), 1u);
  // The line announcing the reset is logged before the write, so the error line is not the only
  // one and the number of lines is not checked.
  EXPECT_TRUE(contains(f.lines, "Error sending Stateless Reset to 192.0.2.7:4433: no route"));
}

// The destroy callback holds a plain pointer to the table and runs on a detached thread, so a test
// that triggers it must wait for it before the table goes out of scope.
class fakeTokenTable final : public resetTokenTable {
 public:
  std::function<void(utils::Error)> resetTokenDestroyer(const protocol::StatelessResetToken& t) override {
    if (t != registered) return {};
    return [this](utils::Error err) {
      // Both results are set under one lock, so a waiter that sees destroyErr sees the matching
      // destroyThread as well.
      std::lock_guard<std::mutex> l(mx);
      destroyErr = std::move(err);
      destroyThread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool waitDestroyed() {
    std::unique_lock<std::mutex> l(mx);
    // The predicate covers a callback that ran before the wait began, when its notification would
    // otherwise be missed. After 10 seconds without one the result is false, so the test fails
    // instead of hanging.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return static_cast<bool>(destroyErr); });
  }

  protocol::StatelessResetToken registered{};
  std::mutex mx;
  std::condition_variable cv;
  utils::Error destroyErr;
  std::thread::id destroyThread;
};

TEST(StatelessResetRecognition, RegisteredTokenEndsItsConnectionFromAnotherThread) {
  fakeTokenTable table;
  for (size_t i = 0; i < table.registered.size(); ++i) table.registered[i] = static_cast<uint8_t>(0x30 + i);
  std::vector<std::string> lines;
  const auto logger = utils::NewLogger(utils::LogLevelDebug, "", capture, &lines);
  std::vector<uint8_t> d = {0x40};
  d.insert(d.end(), table.registered.begin(), table.registered.end());

  ASSERT_TRUE(maybeHandleStatelessReset(d, table, *logger));
  // Has to precede the checks below: they read the table's fields without the lock, which works
  // only once the callback has stored them.
  ASSERT_TRUE(table.waitDestroyed());
  EXPECT_NE(table.destroyErr.As<qerr::StatelessResetError>(), nullptr);
  EXPECT_NE(table.destroyThread, std::this_thread::get_id());
  // The line is logged on the calling thread before the destroying thread starts, so lines needs
  // no lock here.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines, "Received a stateless reset with token "));
  EXPECT_TRUE(contains(lines, utils::SecretFingerprint(table.registered)));
  EXPECT_FALSE(contains(lines, utils::HexBytes(table.registered)));
}

TEST(StatelessResetRecognition, NotAReset) {
  fakeTokenTable table;
  table.registered.fill(0x77);
  const auto logger = utils::NewLogger(utils::LogLevelNothing);
  // This is the registered token itself, and 0x77 has the long-header bit clear, so the 16-byte
  // case can be rejected only for its length.
  std::vector<uint8_t> tail(16, 0x77);
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
  };
  // Long enough and ending in the registered token, so only the header form rules it out.
  std::vector<uint8_t> longHeader = {0xc0};
  longHeader.insert(longHeader.end(), tail.begin(), tail.end());
  // Passes the length and header checks and reaches the table, which returns an empty function for
  // it.
  std::vector<uint8_t> otherToken(17, 0x78);
  otherToken[0] = 0x40;
  const Case cases[] = {{"16 bytes", tail}, {"long header", longHeader}, {"unregistered token", otherToken}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(maybeHandleStatelessReset(c.d, table, *logger));
  }
  // Can be read without the lock, since a false result means that no destroying thread was
  // started.
  EXPECT_FALSE(table.destroyErr);
}

}  // namespace
}  // namespace quic
