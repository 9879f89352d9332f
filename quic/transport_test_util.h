// Fixtures for the transport and server tests: a socket that a test feeds
// datagrams into, packet handlers and server connections that record what
// reaches them, and client packets built as a real client would send them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/connection.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/latch.h"
#include "quic/internal/utils/wait.h"
#include "quic/internal/wire/header.h"
#include "quic/packet_buffer.h"
#include "quic/packet_handler.h"
#include "quic/packet_unpacker.h"
#include "quic/server.h"
#include "quic/sys_conn.h"
#include "quic/transport.h"
#include "quic/udp_conn.h"
#include "testing/test_certs.h"

namespace quic::testing {

// Polls cond every millisecond for at most `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // The condition is tried at least once, even with a zero limit, and the clock is read only after
  // it came back false. cond runs on the calling thread, so a slow one can stretch the wait past
  // `limit`.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Copies bytes into a buffer of the packet's own, so the caller's memory may change or go away
// afterwards. The datagram has to fit into that buffer's Cap().
inline receivedPacket makePacket(std::span<const uint8_t> bytes, const utils::NetAddr& remote,
                                 monotime::Time rcvTime = monotime::Now(), packetInfo info = {}) {
  receivedPacket p;
  p.buffer = PacketBufferRef::New();
  EXPECT_LE(bytes.size(), p.buffer->Cap());
  // An empty span may have a null data(), which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(p.buffer->Storage().data(), bytes.data(), bytes.size());
  p.buffer->SetLen(bytes.size());
  p.data = p.buffer->Data();
  p.remoteAddr = remote;
  p.rcvTime = rcvTime;
  p.info = info;
  return p;
}

// text has to be a valid address literal, since the parse result is dereferenced directly.
inline utils::NetAddr addr(const char* text) { return *utils::NetAddr::ParseUDP(text); }

inline protocol::ConnectionID connID(std::initializer_list<uint8_t> b) {
  return protocol::ParseConnectionID(std::vector<uint8_t>(b));
}
// The bytes count up from seed and wrap at 256: n = 4 with seed 1 gives 01 02 03 04, with seed
// 0xfe it gives fe ff 00 01. Different seeds therefore give different IDs of the same non-zero
// length.
inline protocol::ConnectionID connIDOfLen(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return protocol::ParseConnectionID(b);
}

// A socket that a test feeds datagrams into. ReadPacket blocks until a
// datagram is injected, the read deadline passes (at once for a deadline in
// the past) or the socket is closed; every write is recorded.
class scriptedRawConn final : public rawConn, public PacketConn {
 public:
  struct write {
    std::vector<uint8_t> data;
    utils::NetAddr addr;
    std::vector<uint8_t> oob;
  };

  explicit scriptedRawConn(utils::NetAddr local = addr("127.0.0.1:4433")) : local_(local) {}

  void Inject(std::span<const uint8_t> bytes, const utils::NetAddr& remote, packetInfo info = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    // The receive time is that of the injection, however long the datagram then waits in the
    // queue.
    queue_.push_back(makePacket(bytes, remote, monotime::Now(), info));
    // One condition variable serves both blocked readers and WaitForWrites, so everybody is woken
    // and checks for itself; waking a single thread could pick the wrong one.
    cv_.notify_all();
  }
  // The next read fails with err (not temporary: the Transport closes).
  void FailNextRead(utils::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    readErr_ = std::move(err);
    cv_.notify_all();
  }
  // Datagrams injected and not read yet.
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

  std::vector<write> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Waits (at most 5 s) for n writes in all.
  bool WaitForWrites(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count runs from the socket's creation and is never reset. To wait for one more write
    // after two earlier ones, pass 3.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return writes_.size() >= n; });
  }
  bool IsClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  bool HasReadDeadline() {
    std::lock_guard<std::mutex> lock(mu_);
    // The epoch value stands for "no deadline", as in ReadPacket. A deadline that has already
    // passed still counts as set.
    return deadline_ != std::chrono::system_clock::time_point{};
  }
  int closeCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return closeCalls_;
  }

  utils::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the closed check, so that repeated calls show up in closeCalls() although
    // they return an error.
    ++closeCalls_;
    if (closed_) return utils::ErrNetClosed();
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  utils::NetAddr LocalAddr() const override { return local_; }
  // The order of the checks is the contract: closed beats an injected error, which beats a passed
  // deadline, which beats queued datagrams. A reader can thus be stopped by a past deadline while
  // datagrams are waiting, and these stay queued for a later read.
  readPacketResult ReadPacket() override {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (closed_) return {{}, utils::ErrNetClosed()};
      // The error is taken out as it is returned, so it fails one read only; the next call goes on
      // to the deadline and the queue.
      if (readErr_) return {{}, std::exchange(readErr_, {})};
      if (deadline_ != std::chrono::system_clock::time_point{} && std::chrono::system_clock::now() >= deadline_) {
        return {{}, ErrIOTimeout()};
      }
      if (!queue_.empty()) {
        receivedPacket p = std::move(queue_.front());
        queue_.pop_front();
        return {std::move(p), {}};
      }
      if (deadline_ != std::chrono::system_clock::time_point{}) {
        // Waking up proves nothing by itself: the loop runs all checks again, which covers
        // spurious wakeups, a moved deadline and a datagram that another reader took first.
        cv_.wait_until(lock, deadline_);
      } else {
        cv_.wait(lock);
      }
    }
  }
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = t;
    // A reader that is already asleep waits for the old deadline, or for none; it has to wake to
    // pick up the new one.
    cv_.notify_all();
    return {};
  }
  WriteResult WritePacket(std::span<const uint8_t> b, const utils::NetAddr& a, std::span<const uint8_t> oob,
                          uint16_t, protocol::ECN) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Data and control bytes are copied, because the spans are only borrowed from the caller for
    // the duration of the call.
    writes_.push_back(write{{b.begin(), b.end()}, a, {oob.begin(), oob.end()}});
    cv_.notify_all();
    return {b.size(), {}};
  }
  connCapabilities capabilities() const override { return {true, false, false}; }

  // The plain socket operations, unused by the Transport.
  ReadFromResult ReadFrom(std::span<uint8_t>) override { return {0, {}, utils::NewError("not readable")}; }
  // Goes through WritePacket, so these writes appear in Writes() and count for WaitForWrites as
  // well.
  WriteResult WriteTo(std::span<const uint8_t> p, const utils::NetAddr& a) override {
    return WritePacket(p, a, {}, 0, protocol::ECNUnsupported);
  }
  utils::Error SetDeadline(std::chrono::system_clock::time_point t) override { return SetReadDeadline(t); }
  utils::Error SetWriteDeadline(std::chrono::system_clock::time_point) override { return {}; }

 private:
  const utils::NetAddr local_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<receivedPacket> queue_;
  std::vector<write> writes_;
  std::chrono::system_clock::time_point deadline_{};
  utils::Error readErr_;
  bool closed_ = false;
  int closeCalls_ = 0;
};

// A packet handler that keeps a copy of every datagram it is handed.
class recordingHandler final : public packetHandler {
 public:
  std::vector<std::vector<uint8_t>> Packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
  }
  std::vector<utils::Error> Destroyed() {
    std::lock_guard<std::mutex> lock(mu_);
    return destroyed_;
  }

  // p ends with this call, so the bytes are copied out rather than kept as a view into its buffer.
  void handlePacket(receivedPacket p) override {
    std::lock_guard<std::mutex> lock(mu_);
    packets_.emplace_back(p.data.begin(), p.data.end());
  }
  void destroy(const utils::Error& err) override {
    std::lock_guard<std::mutex> lock(mu_);
    destroyed_.push_back(err);
  }
  void closeWithTransportError(qerr::TransportErrorCode) override {}

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<utils::Error> destroyed_;
};

// A server connection whose handshake the test completes. Its event loop
// waits until the connection is closed or destroyed.
class fakeServerConn final : public serverConn {
 public:
  explicit fakeServerConn(newConnArgs a) : args(std::move(a)) {}

  // The context in here ties the methods together: run and closeUnstarted cancel it, while destroy
  // and closeWithTransportError wait for it to end.
  newConnArgs args;

  std::vector<std::vector<uint8_t>> Packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
  }
  std::optional<qerr::TransportErrorCode> ClosedWith() {
    std::lock_guard<std::mutex> lock(mu_);
    return closedWith_;
  }
  utils::Error Unstarted() {
    std::lock_guard<std::mutex> lock(mu_);
    return unstarted_;
  }
  bool Running() const { return running_.IsSet(); }
  // Ends the event loop as the connection itself would, and waits (at most
  // 5 s) until the loop has returned; the server starts the loop of every
  // connection it did not refuse unstarted.
  void End() {
    stop_.Set();
    // A connection that was refused unstarted never enters run, so finished_ would never be set
    // and waiting for it would use up the whole 5 s.
    if (!Unstarted()) (void)finished_.WaitUntil(monotime::Now() + std::chrono::seconds(5));
  }

  void handlePacket(receivedPacket p) override {
    std::lock_guard<std::mutex> lock(mu_);
    packets_.emplace_back(p.data.begin(), p.data.end());
  }
  // Blocks until the context has ended. stop_ must be set first, because run cancels the context
  // only after stop_ lets it go on; in the opposite order both sides would wait for each other.
  void destroy(const utils::Error&) override {
    stop_.Set();
    args.ctx.Wait();
  }
  void closeWithTransportError(qerr::TransportErrorCode code) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The first code is kept, so a later close does not hide the reason the connection ended
      // with. The mutex is released before the wait below, which leaves Packets() and ClosedWith()
      // usable from other threads meanwhile.
      if (!closedWith_) closedWith_ = code;
    }
    stop_.Set();
    args.ctx.Wait();
  }
  utils::Error run() override {
    running_.Set();
    stop_.Wait();
    // Cancelled before finished_ is set: once End has seen the loop finish, the context has been
    // cancelled too.
    args.ctxCancel(utils::NewError("connection ended"));
    finished_.Set();
    return {};
  }
  utils::Latch& HandshakeComplete() override { return handshakeComplete_; }
  utils::Latch& earlyConnReady() override { return earlyReady_; }
  const utils::Context& Context() const override { return args.ctx; }
  // Takes the place of run for a refused connection: it drops the packets gathered so far and
  // cancels the context itself, since no loop will do it. err must be a real error, because End
  // tells a refused connection by Unstarted() being set.
  void closeUnstarted(const utils::Error& err) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      unstarted_ = err;
      packets_.clear();
    }
    args.ctxCancel(err);
  }
  std::shared_ptr<quic::Conn> conn() const override { return nullptr; }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> packets_;
  std::optional<qerr::TransportErrorCode> closedWith_;
  utils::Error unstarted_;
  utils::Latch handshakeComplete_;
  utils::Latch earlyReady_;
  utils::Latch running_;
  utils::Latch stop_;
  utils::Latch finished_;
};

// Collects the connections a server makes.
class fakeConnFactory {
 public:
  // The returned function keeps a bare pointer to this factory, so the factory must outlive
  // whatever holds the function.
  newConnFunc Func() {
    return [this](newConnArgs a) {
      auto c = std::make_shared<fakeServerConn>(std::move(a));
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(c);
      return c;
    };
  }
  std::vector<std::shared_ptr<fakeServerConn>> Conns() {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
  }
  // Ends every connection's event loop.
  void EndAll() {
    // Conns() returns a copy, so mu_ is not held while End blocks, for up to 5 s per connection,
    // and Func can still add connections. One that is added after the copy was taken is not ended
    // here.
    for (auto& c : Conns()) c->End();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<fakeServerConn>> conns_;
};

// The parts of a Transport's table that the server uses, in a map.
class fakeRegistry final : public packetHandlerRegistry {
 public:
  // Makes AddWithConnID fail as if the ID were taken; Add does not look at it. It is read under
  // mu_ but is a plain public field, so set it before other threads use the registry.
  bool refuseAdd = false;

  // An ID that is already present keeps its old handler, and the result is false.
  bool Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) override {
    std::lock_guard<std::mutex> lock(mu_);
    return handlers_.emplace(id, std::move(h)).second;
  }
  void AddResetToken(const protocol::StatelessResetToken&, std::shared_ptr<packetHandler>) override {}
  void Remove(const protocol::ConnectionID& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_.erase(id);
  }
  void RemoveResetToken(const protocol::StatelessResetToken&) override {}
  void ReplaceWithClosed(std::vector<protocol::ConnectionID>, std::vector<uint8_t>, monotime::Duration) override {}
  std::shared_ptr<packetHandler> Get(const protocol::ConnectionID& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(id);
    return it == handlers_.end() ? nullptr : it->second;
  }
  bool AddWithConnID(const protocol::ConnectionID& a, const protocol::ConnectionID& b,
                     std::shared_ptr<packetHandler> h) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a is checked for a clash; an entry under b is replaced. On refusal neither ID is
    // entered.
    if (refuseAdd || handlers_.contains(a)) return false;
    handlers_[a] = h;
    handlers_[b] = std::move(h);
    return true;
  }
  // Counts IDs, not handlers: one AddWithConnID with two new, different IDs adds 2.
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return handlers_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<protocol::ConnectionID, std::shared_ptr<packetHandler>> handlers_;
};

// A client Initial of exactly `size` bytes (PING and PADDING), sealed with
// the client's Initial keys of dcid. corrupt flips the last byte (of the
// AEAD tag) after sealing.
inline std::vector<uint8_t> clientInitial(protocol::Version v, const protocol::ConnectionID& dcid,
                                          const protocol::ConnectionID& scid, std::vector<uint8_t> token = {},
                                          size_t size = 1200, bool corrupt = false) {
  handshake::InitialAEAD aead = handshake::NewInitialAEAD(dcid, protocol::PerspectiveClient, v);
  const auto overhead = static_cast<size_t>(aead.sealer->Overhead());
  wire::ExtendedHeader hdr;
  hdr.Type = protocol::PacketTypeInitial;
  hdr.Version = v;
  hdr.DestConnectionID = dcid;
  hdr.SrcConnectionID = scid;
  hdr.Token = std::move(token);
  hdr.PacketNumberLen = protocol::PacketNumberLen4;
  hdr.PacketNumber = 0;
  const auto hdrLen = static_cast<size_t>(hdr.GetLength(v));
  EXPECT_GT(size, hdrLen + overhead + 1);
  // Worked back from the wanted total. With a 30-byte header and a 16-byte tag, size 1200 leaves
  // 1200 - 30 - 16 = 1154 plaintext bytes, and the Length field becomes 4 + 1154 + 16 = 1174, as
  // it covers the packet number and the tag too.
  const size_t plain = size - hdrLen - overhead;
  hdr.Length = static_cast<protocol::ByteCount>(protocol::PacketNumberLen4 + plain + overhead);
  std::vector<uint8_t> out;
  utils::ByteWriter w(out);
  EXPECT_FALSE(hdr.Append(w, v));
  const size_t payloadOffset = out.size();
  out.push_back(0x01);  // PING
  // The zeros after the PING byte are PADDING frames; the last `overhead` bytes only make room for
  // the tag that Seal writes.
  out.resize(payloadOffset + plain + overhead, 0);
  std::span<uint8_t> packet(out);
  std::span<uint8_t> body = packet.subspan(payloadOffset);
  // Encrypts in place, with the still unprotected header as associated data. This has to come
  // before EncryptHeader, which changes header bytes and takes its sample from the ciphertext.
  aead.sealer->Seal(body, body.first(plain), 0, packet.first(payloadOffset));
  const size_t pnOffset = payloadOffset - 4;
  // The sample starts 4 bytes after the start of the packet number, whatever that number's length.
  // With a 4-byte number this is exactly the first payload byte.
  aead.sealer->EncryptHeader(packet.subspan(pnOffset + 4, 16), &packet[0], packet.subspan(pnOffset, 4));
  // The header protection sample lies at the front of the payload, so the header can still be
  // unprotected and it is the AEAD check that fails.
  if (corrupt) out.back() ^= 0xff;
  return out;
}

// A long-header packet of the given type bits (Initial 0 ... for version
// 1) with a payload of zeros, `size` bytes in all. Not protected: the server
// never opens these.
inline std::vector<uint8_t> longHeaderPacket(uint8_t typeBits, uint32_t version, const protocol::ConnectionID& dcid,
                                             const protocol::ConnectionID& scid, size_t size) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(0xc0 | (typeBits << 4)));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(version >> (8 * i)));
  out.push_back(static_cast<uint8_t>(dcid.Len()));
  out.insert(out.end(), dcid.Bytes().begin(), dcid.Bytes().end());
  out.push_back(static_cast<uint8_t>(scid.Len()));
  out.insert(out.end(), scid.Bytes().begin(), scid.Bytes().end());
  const size_t lengthPos = out.size();
  // Placeholder for a two-byte varint length, filled in below once the final size is known.
  out.push_back(0x40);
  out.push_back(0);
  // At least 20 bytes follow the length field, so a smaller `size` yields a longer packet than
  // asked for.
  out.resize(std::max(size, out.size() + 20), 0);
  const size_t rest = out.size() - lengthPos - 2;
  // The prefix 0x40 marks a two-byte varint, which holds values up to 16383. With two 8-byte IDs
  // the length sits at offset 23; for size 1200, rest is 1200 - 25 = 1175 = 0x497, written as 44
  // 97.
  out[lengthPos] = static_cast<uint8_t>(0x40 | (rest >> 8));
  out[lengthPos + 1] = static_cast<uint8_t>(rest);
  return out;
}

// An Initial reply from the server opened with the client's keys for dcid:
// its header and plaintext payload.
struct openedInitial {
  wire::ExtendedHeader hdr;
  uint8_t firstByte = 0;  // header protection removed
  std::vector<uint8_t> payload;
  utils::Error err;
};

// The datagram is taken by value because header protection and payload are removed in place. dcid
// is the ID the keys were derived from, that is the one in the client's Initial, not the
// destination ID of the reply.
inline openedInitial openServerInitial(std::vector<uint8_t> datagram, const protocol::ConnectionID& dcid,
                                       protocol::Version v) {
  openedInitial out;
  wire::ParsePacketResult parsed = wire::ParsePacket(datagram);
  if (parsed.err) {
    out.err = parsed.err;
    return out;
  }
  handshake::InitialAEAD aead = handshake::NewInitialAEAD(dcid, protocol::PerspectiveClient, v);
  // Limited to the first packet; others may be coalesced behind it in the same datagram, and the
  // AEAD must not see their bytes.
  std::span<uint8_t> packet(datagram.data(), parsed.packet.size());
  wire::ExtendedHeaderResult ext = unpackLongHeader(*aead.opener, parsed.hdr, packet);
  if (ext.err) {
    out.err = ext.err;
    return out;
  }
  // Read only now, since unpackLongHeader has to remove the header protection first.
  out.firstByte = packet[0];
  const auto hl = static_cast<size_t>(ext.hdr.ParsedLen());
  std::span<uint8_t> body = packet.subspan(hl);
  auto opened = aead.opener->Open(body, body, ext.hdr.PacketNumber, packet.first(hl));
  if (!opened) {
    out.err = opened.error();
    return out;
  }
  out.hdr = ext.hdr;
  // The plaintext lies inside the local datagram, so it is copied out before that goes away.
  out.payload.assign(opened->begin(), opened->end());
  return out;
}

// ---- Real connections over loopback UDP.

inline constexpr const char* kTestALPN = "braidtrail";

inline utils::Context within(monotime::Duration d) { return utils::WithTimeout(utils::Context::Background(), d).Ctx; }

// A client connection on a Transport of its own, dialled the way the
// client's dialer does it.
struct loopbackClient {
  std::unique_ptr<Transport> tr = std::make_unique<Transport>();
  std::shared_ptr<wrappedConn> w;
  std::thread loop;

  // Returns once the handshake is complete, the connection has failed or 10 s have passed. Call it
  // at most once per object: assigning to `loop` while it still holds a running thread terminates
  // the program.
  utils::Error dial(const utils::NetAddr& server, const handshake::TLSConfig& tls) {
    auto sock = ListenUDP(*utils::NetAddr::ParseUDP("127.0.0.1:0"));
    if (!sock) return sock.error();
    tr->Conn = *sock;
    tr->setSingleUse();
    if (utils::Error err = tr->init(true)) return err;
    auto logger = utils::DefaultLogger().WithPrefix("client");
    auto sc = newSendConn(tr->rawConnection(), server, packetInfo{}, logger);
    auto dest = protocol::GenerateConnectionID(8);
    auto src = tr->connIDGenerator()->GenerateConnectionID();
    if (!dest || !src) return utils::NewError("no connection ID");
    auto conf = populateConfig(nullptr);
    auto tlsConf = std::make_shared<const handshake::TLSConfig>(tls);
    // w is set inside the callback, so it stays null if addDialedConn fails without calling it;
    // the destructor checks for that.
    utils::Error err = tr->addDialedConn(*src, [&] {
      w = newClientConnection(utils::Context::Background(), sc, tr.get(), *dest, *src, tr->connIDGenerator(),
                              tr->resetter(), conf, tlsConf, 0, false, false, nullptr, logger, protocol::Version1);
      return w;
    });
    if (err) return err;
    // The event loop has to run before the wait below, as it drives the handshake. The thread
    // holds its own reference to the connection.
    loop = std::thread([c = w->conn()] { (void)c->run(); });
    const std::shared_ptr<Conn>& c = w->conn();
    // The result is the index of the latch or context that fired: 0 for the handshake, 1 for the
    // end of the connection, and anything else for the timeout.
    switch (utils::WaitAny({c->HandshakeComplete(), c->Context()}, monotime::Now() + std::chrono::seconds(10))) {
      case 0:
        return {};
      case 1:
        return c->Context().Cause();
      default:
        return utils::NewError("no handshake within 10 s");
    }
  }
  // The order matters: closing the connection makes run return, only then can the join finish, and
  // the Transport goes last because the loop uses it until then.
  ~loopbackClient() {
    if (w) (void)w->conn()->CloseWithError(0, "");
    if (loop.joinable()) loop.join();
    if (tr) (void)tr->Close();
  }
};

inline handshake::TLSConfig serverTLS() {
  handshake::TLSConfig t;
  t.Certificates = {testing::LocalhostCert().Cert};
  // Must share a protocol with clientTLS, or the handshake fails in ALPN negotiation.
  t.NextProtos = {kTestALPN};
  return t;
}

inline handshake::TLSConfig clientTLS() {
  handshake::TLSConfig t;
  // The pool comes from the same LocalhostCert() whose certificate serverTLS presents, so the
  // client can verify the chain without the system's roots.
  t.RootCAs = testing::LocalhostCert().Pool;
  t.ServerName = "localhost";
  t.NextProtos = {kTestALPN};
  return t;
}

}  // namespace quic::testing
