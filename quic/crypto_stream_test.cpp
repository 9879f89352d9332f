/*
 * Builds ClientHello messages byte by byte and checks how the crypto streams scan, cut, send and
 * receive them. On the sending side, clientHello makes a message, Write hands it to an
 * initialCryptoStream, and drain pops frames into a record of ranges and bytes to compare with the
 * original. On the receiving side, frames go into a stream or a cryptoStreamManager and are read
 * back by encryption level. Cutting depends on a process-wide environment variable, so the tests
 * that check the cuts share a fixture that clears it.
 */
#include "quic/crypto_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using protocol::ByteCount;

// A syntactically valid ClientHello with the given extensions.
struct extension {
  uint16_t type;
  std::vector<uint8_t> body;
};

// Appends v in network byte order: 300 becomes 0x01 0x2c. Bits above the low 16 are lost, so
// lengths must stay below 65536.
void put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Two nested lengths surround the name. For "x" the list is 00 00 01 78, so the body is 00 04 00
// 00 01 78. A nonzero nameType keeps the layout valid but leaves the scan without a host name.
std::vector<uint8_t> sniExtensionBody(const std::string& host, uint8_t nameType = 0) {
  std::vector<uint8_t> list;
  list.push_back(nameType);
  put16(list, host.size());
  list.insert(list.end(), host.begin(), host.end());
  std::vector<uint8_t> body;
  put16(body, list.size());
  body.insert(body.end(), list.begin(), list.end());
  return body;
}

// Without a session ID the first extension starts at offset 47, and each session ID byte moves it
// back by one. Tests use sessionIDLen to place a field at a chosen offset; it must fit in the
// single length byte.
std::vector<uint8_t> clientHello(const std::vector<extension>& exts, size_t sessionIDLen = 0) {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xaa);  // random
  body.push_back(static_cast<uint8_t>(sessionIDLen));
  body.insert(body.end(), sessionIDLen, 0x55);
  put16(body, 2);
  body.push_back(0x13);
  body.push_back(0x01);
  body.push_back(1);  // compression methods
  body.push_back(0);
  // Collected apart from body because the block's total length has to be written before its
  // contents.
  std::vector<uint8_t> extBlock;
  for (const extension& e : exts) {
    put16(extBlock, e.type);
    put16(extBlock, e.body.size());
    extBlock.insert(extBlock.end(), e.body.begin(), e.body.end());
  }
  put16(body, extBlock.size());
  body.insert(body.end(), extBlock.begin(), extBlock.end());
  // The handshake header is a type byte and a 24-bit length that leaves out these four bytes. With
  // no extensions and no session ID the body has 43 bytes, giving 01 00 00 2b.
  std::vector<uint8_t> msg = {0x01, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// Offsets of the frames popped, in order, with the bytes reassembled.
struct drained {
  std::vector<std::pair<ByteCount, ByteCount>> ranges;  // [start, end)
  std::vector<uint8_t> bytes;
};

// total must reach past the last byte the stream sends, since the copy into bytes is not
// bounds-checked. Bytes that no frame carried stay zero.
drained drain(cryptoStream& s, ByteCount maxLen, size_t total) {
  drained d;
  d.bytes.assign(total, 0);
  // The iteration cap ends the test even if a stream keeps reporting data without running out.
  for (int i = 0; i < 1000 && s.HasData(); ++i) {
    auto f = s.PopCryptoFrame(maxLen);
    if (f == nullptr) break;
    // maxLen limits the whole encoded frame, header included, so the payload is shorter than
    // maxLen.
    EXPECT_LE(f->Length(protocol::Version1), maxLen);
    d.ranges.emplace_back(f->Offset, f->Offset + static_cast<ByteCount>(f->Data.size()));
    std::copy(f->Data.begin(), f->Data.end(), d.bytes.begin() + f->Offset);
  }
  return d;
}

class ScramblingEnv : public ::testing::Test {
 protected:
  // The environment outlives a test, so a value left by SwitchValues would otherwise decide
  // whether later tests see cuts.
  void TearDown() override { ::unsetenv("PLEXORA_DISABLE_CLIENTHELLO_SCRAMBLING"); }
};

TEST_F(ScramblingEnv, SwitchValues) {
  struct {
    const char* value;
    bool scramble;
  } cases[] = {{nullptr, true}, {"1", false}, {"true", false}, {"0", true}, {"nonsense", true}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("PLEXORA_DISABLE_CLIENTHELLO_SCRAMBLING");
    } else {
      ::setenv("PLEXORA_DISABLE_CLIENTHELLO_SCRAMBLING", c.value, 1);
    }
    // A new stream is built for each case, after the variable has been changed.
    EXPECT_EQ(initialCryptoStream(true).Scrambling(), c.scramble) << (c.value ? c.value : "unset");
    EXPECT_FALSE(initialCryptoStream(false).Scrambling()) << "a server never cuts";
  }
}

TEST(ClientHelloScan, FindsServerNameAndECH) {
  // An unrelated extension comes first, so the scan has to step over it by its length to find the
  // other two.
  std::vector<uint8_t> ch = clientHello({{10, {0, 2, 0, 29}}, {extTypeSNI, sniExtensionBody("example.com")}, {extTypeECH, std::vector<uint8_t>(40, 7)}});
  clientHelloScan s = findSNIAndECH(ch);
  ASSERT_FALSE(s.err) << s.err;
  ASSERT_GE(s.sniPos, 0);
  EXPECT_EQ(std::string(ch.begin() + s.sniPos, ch.begin() + s.sniPos + s.sniLen), "example.com");
  ASSERT_GE(s.echPos, 0);
  // echPos points at the extension's type field, whereas sniPos points at the host name itself,
  // past all its headers.
  EXPECT_EQ(ch[s.echPos], 0xfe);
  EXPECT_EQ(ch[s.echPos + 1], 0x0d);
}

TEST(ClientHelloScan, Errors) {
  struct {
    const char* name;
    std::vector<uint8_t> data;
    const char* err;  // nullptr: incomplete
  } cases[] = {
      {"not_a_client_hello", {2, 0, 0, 0}, "not a ClientHello"},
      {"two_sni", clientHello({{extTypeSNI, sniExtensionBody("a.example")}, {extTypeSNI, sniExtensionBody("b.example")}}),
       "multiple SNI extensions"},
      {"sni_without_host_name", clientHello({{extTypeSNI, sniExtensionBody("x", 7)}}), "SNI host_name not found"},
      {"two_ech", clientHello({{extTypeECH, {1}}, {extTypeECH, {2}}}), "multiple ECH extensions"},
      {"short", {1, 0, 0}, nullptr},
  };
  for (const auto& c : cases) {
    clientHelloScan s = findSNIAndECH(c.data);
    ASSERT_TRUE(s.err) << c.name;
    if (c.err == nullptr) {
      // Truncated input has its own error value, which lets a caller tell "wait for more bytes"
      // from a malformed message.
      EXPECT_TRUE(utils::Is(s.err, utils::ErrUnexpectedEOF())) << c.name;
    } else {
      EXPECT_EQ(s.err.Text(), c.err) << c.name;
    }
  }
  // Every strict prefix of a valid ClientHello is incomplete.
  std::vector<uint8_t> ch = clientHello({{extTypeSNI, sniExtensionBody("example.com")}, {extTypeECH, {9, 9}}});
  // Starts at n = 0, so empty input counts as incomplete too.
  for (size_t n = 0; n < ch.size(); ++n) {
    clientHelloScan s = findSNIAndECH(std::span<const uint8_t>(ch.data(), n));
    EXPECT_TRUE(utils::Is(s.err, utils::ErrUnexpectedEOF())) << n;
  }
}

TEST_F(ScramblingEnv, ServerNameGoesLast) {
  // An 11-byte host name starting at offset 200: [0,205), [211,end), [205,211).
  std::vector<uint8_t> ch = clientHello({{extTypeSNI, sniExtensionBody("example.com")}, {21, {0, 0, 0}}}, 144);
  // 4 header bytes, 35 up to the session ID, 144 of session ID, 6 for cipher and compression and 2
  // for the block length make 191. The extension header (4) and the SNI lengths and type (5) bring
  // the name to 200.
  ASSERT_EQ(findSNIAndECH(ch).sniPos, 200);
  initialCryptoStream s(true);
  ASSERT_FALSE(s.Write(ch));
  // The message has 218 bytes, so a limit of 2000 never splits a piece and each range is one whole
  // cut. The name is divided at 200 + 11 / 2 = 205.
  drained d = drain(s, 2000, ch.size());
  const ByteCount end = static_cast<ByteCount>(ch.size());
  EXPECT_EQ(d.ranges, (std::vector<std::pair<ByteCount, ByteCount>>{{0, 205}, {211, end}, {205, 211}}));
  EXPECT_EQ(d.bytes, ch);
  EXPECT_FALSE(s.Scrambling());
  // Later data of the level follows in order.
  const std::vector<uint8_t> more = {1, 2, 3};
  ASSERT_FALSE(s.Write(more));
  auto f = s.PopCryptoFrame(100);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Offset, end);
  EXPECT_EQ(f->Data, more);
}

TEST_F(ScramblingEnv, CutsInSmallFramesCoverEveryByte) {
  std::vector<uint8_t> ch = clientHello({{extTypeSNI, sniExtensionBody("a-rather-long-host-name.example")},
                                         {21, std::vector<uint8_t>(300, 0)},
                                         {extTypeECH, std::vector<uint8_t>(64, 3)}});
  // At 8 bytes every piece needs several frames; at 1200 the limit exceeds the whole 459-byte
  // message.
  for (ByteCount maxLen : {ByteCount{8}, ByteCount{20}, ByteCount{100}, ByteCount{1200}}) {
    initialCryptoStream s(true);
    ASSERT_FALSE(s.Write(ch));
    drained d = drain(s, maxLen, ch.size());
    EXPECT_EQ(d.bytes, ch) << maxLen;
    EXPECT_FALSE(s.HasData());
    // The ECH cut (16 bytes after the extension's first byte) goes out last.
    const ByteCount ech = findSNIAndECH(ch).echPos;
    ASSERT_FALSE(d.ranges.empty());
    // Only the end is compared, because with a small maxLen the 16-byte cut spans several frames
    // and the last one starts somewhere inside it.
    EXPECT_EQ(d.ranges.back().second, ech + 17) << maxLen;
  }
}

TEST_F(ScramblingEnv, WaitsForTheWholeClientHello) {
  std::vector<uint8_t> ch = clientHello({{extTypeSNI, sniExtensionBody("example.com")}});
  initialCryptoStream s(true);
  // The message has 67 bytes, so the first 33 end inside the random field, before any extension.
  // The stream holds them back because it cannot place the cuts yet.
  const size_t half = ch.size() / 2;
  ASSERT_FALSE(s.Write(std::span<const uint8_t>(ch.data(), half)));
  EXPECT_FALSE(s.HasData());
  EXPECT_EQ(s.PopCryptoFrame(1200), nullptr);
  ASSERT_FALSE(s.Write(std::span<const uint8_t>(ch.data() + half, ch.size() - half)));
  EXPECT_TRUE(s.HasData());
  EXPECT_EQ(drain(s, 1200, ch.size()).bytes, ch);
}

TEST_F(ScramblingEnv, OnlyECHOrNeither) {
  std::vector<uint8_t> echOnly = clientHello({{extTypeECH, std::vector<uint8_t>(30, 1)}});
  initialCryptoStream a(true);
  ASSERT_FALSE(a.Write(echOnly));
  EXPECT_TRUE(a.HasData());
  drained d = drain(a, 1200, echOnly.size());
  EXPECT_EQ(d.bytes, echOnly);
  const ByteCount ech = findSNIAndECH(echOnly).echPos;
  // The extension starts at 47 here, so the held-back range is [48, 64), which splits the two type
  // bytes between frames.
  EXPECT_EQ(d.ranges.back(), (std::pair<ByteCount, ByteCount>{ech + 1, ech + 17}));

  std::vector<uint8_t> neither = clientHello({{10, {0, 2, 0, 29}}});
  initialCryptoStream b(true);
  ASSERT_FALSE(b.Write(neither));
  // With nothing to hide, cutting ends during Write, before any frame is popped.
  EXPECT_FALSE(b.Scrambling());
  d = drain(b, 1200, neither.size());
  EXPECT_EQ(d.ranges, (std::vector<std::pair<ByteCount, ByteCount>>{{0, static_cast<ByteCount>(neither.size())}}));
}

TEST(CryptoStream, MalformedClientHelloFailsTheWrite) {
  initialCryptoStream s(true);
  // The hello is complete, so the scan's error comes out of Write itself rather than a later pop.
  utils::Error err = s.Write(clientHello({{extTypeSNI, sniExtensionBody("a")}, {extTypeSNI, sniExtensionBody("b")}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "multiple SNI extensions");
}

TEST(CryptoStream, ReceiveLimitsAndDroppedLevels) {
  cryptoStream s;
  // The limit applies to the end of a frame: 16380 + 4 = 16384 is accepted, one byte more is not.
  EXPECT_FALSE(s.HandleCryptoFrame(wire::CryptoFrame(16384 - 4, {1, 2, 3, 4})));
  utils::Error err = s.HandleCryptoFrame(wire::CryptoFrame(16384 - 4, {1, 2, 3, 4, 5}));
  const auto* te = err.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::CryptoBufferExceeded);
  EXPECT_EQ(te->ErrorMessage, "received invalid offset 16385 on crypto stream, maximum allowed 16384");

  initialCryptoStream initial(false);
  cryptoStream handshake, oneRTT;
  cryptoStreamManager m(&initial, &handshake, &oneRTT);
  ASSERT_FALSE(m.HandleCryptoFrame(wire::CryptoFrame(0, {1, 2, 3}), protocol::EncryptionHandshake));
  // Drop fails while received bytes are unread; once GetCryptoData has taken them, the same call
  // succeeds.
  EXPECT_TRUE(m.Drop(protocol::EncryptionHandshake)) << "unread data";
  EXPECT_EQ(m.GetCryptoData(protocol::EncryptionHandshake), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(m.GetCryptoData(protocol::EncryptionHandshake).empty());
  ASSERT_FALSE(m.Drop(protocol::EncryptionHandshake));
  // Three bytes were received before the drop. A retransmission ending at 3 is tolerated, but the
  // next frame ends at 4 and would add new data.
  EXPECT_FALSE(m.HandleCryptoFrame(wire::CryptoFrame(1, {2, 3}), protocol::EncryptionHandshake)) << "old data";
  err = m.HandleCryptoFrame(wire::CryptoFrame(2, {3, 4}), protocol::EncryptionHandshake);
  ASSERT_NE(err.As<qerr::TransportError>(), nullptr);
  EXPECT_EQ(err.As<qerr::TransportError>()->ErrorMessage, "received crypto data after change of encryption level");
  err = m.HandleCryptoFrame(wire::CryptoFrame(0, {1}), protocol::Encryption0RTT);
  EXPECT_EQ(err.Text(), "received CRYPTO frame with unexpected encryption level: 0-RTT");
}

TEST(CryptoStream, OutOfOrderReceiveAndPostHandshakeFrames) {
  initialCryptoStream initial(false);
  cryptoStream handshake, oneRTT;
  cryptoStreamManager m(&initial, &handshake, &oneRTT);
  // Bytes 3 and 4 arrive first and stay unreadable until the gap before them is filled.
  ASSERT_FALSE(m.HandleCryptoFrame(wire::CryptoFrame(3, {4, 5}), protocol::EncryptionInitial));
  EXPECT_TRUE(m.GetCryptoData(protocol::EncryptionInitial).empty());
  ASSERT_FALSE(m.HandleCryptoFrame(wire::CryptoFrame(0, {1, 2, 3}), protocol::EncryptionInitial));
  std::vector<uint8_t> all;
  // Data may come back in several pieces, so the test joins them and does not depend on where they
  // split.
  for (int i = 0; i < 4; ++i) {
    auto piece = m.GetCryptoData(protocol::EncryptionInitial);
    all.insert(all.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(all, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  EXPECT_EQ(m.GetPostHandshakeData(1000), nullptr);
  std::vector<uint8_t> ticket(2500, 9);
  // The manager works on the caller's streams, so data written directly to oneRTT comes out
  // through GetPostHandshakeData.
  ASSERT_FALSE(oneRTT.Write(ticket));
  ByteCount offset = 0;
  for (int i = 0; i < 10; ++i) {
    auto f = m.GetPostHandshakeData(1000);
    if (f == nullptr) break;
    EXPECT_LE(f->Length(protocol::Version1), 1000);
    // Each frame must start where the previous one ended, so the final sum of 2500 proves there
    // was no gap or overlap.
    EXPECT_EQ(f->Offset, offset);
    offset += static_cast<ByteCount>(f->Data.size());
  }
  EXPECT_EQ(offset, 2500);
}

TEST(CryptoStreamDeathTest, UnexpectedLevelsStop) {
  initialCryptoStream initial(false);
  cryptoStream handshake, oneRTT;
  cryptoStreamManager m(&initial, &handshake, &oneRTT);
  // A frame at a wrong level is an error value, but reading or dropping one ends the process.
  // EXPECT_DEATH runs each statement in a child process, so m is still usable for the second
  // check.
  EXPECT_DEATH(m.GetCryptoData(protocol::Encryption0RTT), "received CRYPTO frame with unexpected encryption level: 0-RTT");
  EXPECT_DEATH((void)m.Drop(protocol::Encryption1RTT), "dropped unexpected encryption level: 1-RTT");
}

}  // namespace
}  // namespace quic
