// Crypto streams: the ordered handshake byte streams of the Initial,
// Handshake and 1-RTT levels, carried in CRYPTO frames.
//
// Received CRYPTO frames are reassembled and handed to the TLS engine in
// order; bytes the TLS engine writes are buffered and cut into CRYPTO frames
// for the packer (Initial, Handshake) or for the control-frame queue (1-RTT).
// A client's Initial stream sends its first ClientHello out of order: the
// second half of the server name and the start of the encrypted-client-hello
// extension go last, so that middleboxes matching on those bytes in the
// first packet see nothing to match.
//
// Used only by the connection's event loop; no locking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic/frame_sorter.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/wire/frames.h"

namespace quic {

inline constexpr uint16_t extTypeSNI = 0;
inline constexpr uint16_t extTypeECH = 0xfe0d;

// The crypto stream of one encryption level (Handshake and 1-RTT use it as
// it is).
class cryptoStream {
 public:
  cryptoStream() = default;
  virtual ~cryptoStream() = default;
  cryptoStream(const cryptoStream&) = delete;
  cryptoStream& operator=(const cryptoStream&) = delete;

  // Takes received data. Errors: CRYPTO_BUFFER_EXCEEDED beyond offset 16384;
  // PROTOCOL_VIOLATION for new data after the level was dropped; the
  // sorter's error.
  [[nodiscard]] utils::Error HandleCryptoFrame(const wire::CryptoFrame& frame);
  // The next in-order piece of received data; empty when none is ready.
  std::vector<uint8_t> GetCryptoData();
  // Whether received data waits to be read.
  bool HasMoreData() const { return queue_.HasMoreData(); }
  // The level was dropped: only retransmissions of old data may arrive.
  void Finish() { finished_ = true; }

  // Buffers data the TLS engine wrote at this level; returns an error only
  // for a malformed ClientHello (Initial stream of a client).
  [[nodiscard]] virtual utils::Error Write(std::span<const uint8_t> p);
  virtual bool HasData() const { return !writeBuf_.empty(); }
  // A CRYPTO frame of at most maxLen bytes, or null.
  virtual std::shared_ptr<wire::CryptoFrame> PopCryptoFrame(protocol::ByteCount maxLen);

 protected:
  // A frame with the first n bytes of writeBuf_ at writeOffset_.
  std::shared_ptr<wire::CryptoFrame> popFront(protocol::ByteCount maxLen);

  frameSorter queue_;
  protocol::ByteCount highestOffset_ = 0;
  bool finished_ = false;
  protocol::ByteCount writeOffset_ = 0;
  std::vector<uint8_t> writeBuf_;
};

std::unique_ptr<cryptoStream> newCryptoStream();

// Where the server name and the encrypted-client-hello extension sit in a
// ClientHello. Positions are -1 when absent.
struct clientHelloScan {
  int64_t sniPos = -1;
  int64_t sniLen = 0;
  int64_t echPos = -1;
  // utils::ErrUnexpectedEOF() while the message is incomplete.
  utils::Error err;
};
clientHelloScan findSNIAndECH(std::span<const uint8_t> data);

class initialCryptoStream final : public cryptoStream {
 public:
  // Cutting is on for a client unless PLEXORA_DISABLE_CLIENTHELLO_SCRAMBLING
  // is set to a true boolean.
  explicit initialCryptoStream(bool isClient);

  [[nodiscard]] utils::Error Write(std::span<const uint8_t> p) override;
  bool HasData() const override;
  std::shared_ptr<wire::CryptoFrame> PopCryptoFrame(protocol::ByteCount maxLen) override;

  bool Scrambling() const { return scramble_; }

 private:
  // [start, end) of the ClientHello sent last; start -1 is unset.
  struct clientHelloCut {
    protocol::ByteCount start = -1;
    protocol::ByteCount end = -1;
    bool set() const { return start >= 0; }
  };

  std::shared_ptr<wire::CryptoFrame> frameAt(protocol::ByteCount offset, protocol::ByteCount n);

  bool scramble_ = false;
  // 0 until the ClientHello is located, then its length; -1 once cutting ended.
  protocol::ByteCount end_ = 0;
  std::array<clientHelloCut, 2> cuts_{};
};

std::unique_ptr<initialCryptoStream> newInitialCryptoStream(bool isClient);

// Routes crypto data by encryption level.
class cryptoStreamManager {
 public:
  cryptoStreamManager(initialCryptoStream* initial, cryptoStream* handshake, cryptoStream* oneRTT)
      : initialStream_(initial), handshakeStream_(handshake), oneRTTStream_(oneRTT) {}

  // Errors of the stream, or "received CRYPTO frame with unexpected
  // encryption level: %s" for 0-RTT.
  [[nodiscard]] utils::Error HandleCryptoFrame(const wire::CryptoFrame& frame, protocol::EncryptionLevel level);
  // The next in-order piece of that level; empty when none is ready.
  std::vector<uint8_t> GetCryptoData(protocol::EncryptionLevel level);
  // Initial or Handshake only. PROTOCOL_VIOLATION when unread data is left.
  [[nodiscard]] utils::Error Drop(protocol::EncryptionLevel level);
  // A CRYPTO frame of at most maxSize bytes of 1-RTT data, or null.
  std::shared_ptr<wire::CryptoFrame> GetPostHandshakeData(protocol::ByteCount maxSize);

 private:
  cryptoStream* stream(protocol::EncryptionLevel level) const;

  initialCryptoStream* initialStream_;
  cryptoStream* handshakeStream_;
  cryptoStream* oneRTTStream_;
};

}  // namespace quic
