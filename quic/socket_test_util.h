// Sockets for the socket-layer and send-queue tests: a UDP socket whose
// reads, writes and options a test can replace, and loopback helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quic/packet_buffer.h"
#include "quic/packet_conn.h"
#include "quic/sys_conn.h"
#include "quic/udp_conn.h"

namespace quic {

// A bound loopback (or any-address) socket; fails the test on error.
inline std::shared_ptr<UDPConn> listenUDPForTest(const std::string& addr) {
  auto a = utils::NetAddr::ParseUDP(addr);
  EXPECT_TRUE(a.has_value()) << addr;
  if (!a) return nullptr;
  auto c = ListenUDP(*a);
  EXPECT_TRUE(c.has_value()) << addr << ": " << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

// The address a peer reaches a socket at: its port on the loopback address
// of its family (127.0.0.1 for sockets bound to 0.0.0.0 or ::).
inline utils::NetAddr loopbackAddrOf(const UDPConn& c, bool ipv6 = false) {
  const utils::NetAddr local = c.LocalAddr();
  if (!local.IP().IsUnspecified()) return local;
  return utils::NetAddr::UDP(ipv6 ? *utils::IPAddr::Parse("::1") : utils::IPAddr::V4(127, 0, 0, 1), local.Port());
}

// A UDP socket that forwards to a real one (when given) unless a test sets
// a hook; without a real socket every operation needs its hook or fails.
class scriptedUDPSocket : public OOBCapablePacketConn, public writeBufferSetter {
 public:
  explicit scriptedUDPSocket(std::shared_ptr<UDPConn> real, utils::NetAddr local = {})
      : real_(std::move(real)), local_(real_ ? real_->LocalAddr() : local) {}

  std::function<WriteResult(std::span<const uint8_t> p, std::span<const uint8_t> oob, const utils::NetAddr& addr)>
      onWrite;
  std::function<ReadMsgResult(std::span<uint8_t> p, std::span<uint8_t> oob)> onRead;
  std::function<utils::Error(int bytes)> onSetReadBuffer;
  std::function<utils::Error(int bytes)> onSetWriteBuffer;
  std::function<utils::Error(const std::function<void(int)>& f)> onControl;
  std::atomic<int> writes{0};

  UDPConn& Real() const { return *real_; }

  utils::Error Close() override { return real_ ? real_->Close() : utils::Error(); }
  utils::NetAddr LocalAddr() const override { return local_; }
  ReadFromResult ReadFrom(std::span<uint8_t> p) override {
    ReadMsgResult r = ReadMsgUDP(p, {});
    return {r.n, r.addr, r.err};
  }
  WriteResult WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) override {
    return WriteMsgUDP(p, {}, addr);
  }
  utils::Error SetDeadline(std::chrono::system_clock::time_point t) override { return real_->SetDeadline(t); }
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) override {
    return real_ ? real_->SetReadDeadline(t) : utils::Error();
  }
  utils::Error SetWriteDeadline(std::chrono::system_clock::time_point t) override {
    return real_->SetWriteDeadline(t);
  }
  utils::Error SetReadBuffer(int bytes) override {
    if (onSetReadBuffer) return onSetReadBuffer(bytes);
    return real_ ? real_->SetReadBuffer(bytes) : utils::NewError("no socket");
  }
  utils::Error SetWriteBuffer(int bytes) override {
    if (onSetWriteBuffer) return onSetWriteBuffer(bytes);
    return real_ ? real_->SetWriteBuffer(bytes) : utils::NewError("no socket");
  }
  utils::Error Control(const std::function<void(int fd)>& f) override {
    if (onControl) return onControl(f);
    return real_ ? real_->Control(f) : utils::NewError("no descriptor");
  }
  ReadMsgResult ReadMsgUDP(std::span<uint8_t> p, std::span<uint8_t> oob) override {
    if (onRead) return onRead(p, oob);
    if (!real_) return {0, 0, 0, {}, utils::NewError("no socket")};
    return real_->ReadMsgUDP(p, oob);
  }
  WriteResult WriteMsgUDP(std::span<const uint8_t> p, std::span<const uint8_t> oob,
                          const utils::NetAddr& addr) override {
    ++writes;
    if (onWrite) return onWrite(p, oob, addr);
    if (!real_) return {0, utils::NewError("no socket")};
    return real_->WriteMsgUDP(p, oob, addr);
  }

 private:
  std::shared_ptr<UDPConn> real_;
  utils::NetAddr local_;
};

// The same, reading batches through the real socket and counting the calls.
class scriptedBatchUDPSocket final : public scriptedUDPSocket, public batchConn {
 public:
  using scriptedUDPSocket::scriptedUDPSocket;
  std::atomic<int> batchReads{0};

  ReadBatchResult ReadBatch(std::span<batchMessage> msgs, int flags) override {
    ++batchReads;
    return Real().ReadBatch(msgs, flags);
  }
};

// A rawConn that records what is written through it.
class recordingRawConn : public rawConn {
 public:
  struct write {
    std::vector<uint8_t> data;
    utils::NetAddr addr;
    std::vector<uint8_t> oob;
    uint16_t gsoSize;
    protocol::ECN ecn;
  };

  explicit recordingRawConn(utils::NetAddr local, connCapabilities cap = {true, false, true})
      : local_(local), cap_(cap) {}

  utils::Error writeErr;  // returned by every write
  std::atomic<int> closed{0};

  std::vector<write> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

  utils::Error Close() override {
    ++closed;
    return {};
  }
  utils::NetAddr LocalAddr() const override { return local_; }
  readPacketResult ReadPacket() override { return {{}, utils::NewError("not readable")}; }
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point) override { return {}; }
  WriteResult WritePacket(std::span<const uint8_t> b, const utils::NetAddr& addr,
                          std::span<const uint8_t> packetInfoOOB, uint16_t gsoSize, protocol::ECN ecn) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.push_back(write{{b.begin(), b.end()}, addr, {packetInfoOOB.begin(), packetInfoOOB.end()}, gsoSize, ecn});
    return {writeErr ? 0 : b.size(), writeErr};
  }
  connCapabilities capabilities() const override { return cap_; }

 private:
  const utils::NetAddr local_;
  const connCapabilities cap_;
  mutable std::mutex mu_;
  std::vector<write> writes_;
};

// Checks that every pooled buffer taken during a test came back.
class bufferLeakCheck {
 public:
  bufferLeakCheck() : before_(GetPacketBufferPoolStats()) {}
  void Verify() const {
    const PacketBufferPoolStats now = GetPacketBufferPoolStats();
    EXPECT_EQ(now.outstanding, before_.outstanding) << "1452-byte buffers not returned";
    EXPECT_EQ(now.largeOutstanding, before_.largeOutstanding) << "20480-byte buffers not returned";
  }

 private:
  PacketBufferPoolStats before_;
};

}  // namespace quic
