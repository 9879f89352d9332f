/*
 * Buffers handshake bytes in both directions for one encryption level and routes them by level.
 * Received frames go through the offset checks into the sorter, and GetCryptoData takes them out
 * in order; written bytes collect in writeBuf_ and leave as frames stamped with writeOffset_. On a
 * client's Initial stream, Write rescans the buffer until the ClientHello is whole, then fixes
 * end_ and up to two cuts. PopCryptoFrame sends everything outside the cuts first, then the cuts,
 * and then falls back to plain in-order sending. The manager holds plain pointers to the three
 * streams, so they must outlive it.
 */
#include "quic/crypto_stream.h"

#include <algorithm>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/byte_reader.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"

namespace quic {

using protocol::ByteCount;

utils::Error cryptoStream::HandleCryptoFrame(const wire::CryptoFrame& frame) {
  const ByteCount end = frame.Offset + static_cast<ByteCount>(frame.Data.size());
  // The limit applies to the end of the frame, not its start, and an end exactly at the limit is
  // accepted. This runs before any state changes, so a rejected frame leaves highestOffset_ as it
  // was.
  if (end > protocol::MaxCryptoStreamOffset) {
    return qerr::NewTransportError(qerr::CryptoBufferExceeded,
                                   utils::Sprintf("received invalid offset %lld on crypto stream, maximum allowed %lld",
                                                  static_cast<long long>(end),
                                                  static_cast<long long>(protocol::MaxCryptoStreamOffset)));
  }
  // With highestOffset_ at 800, a late frame ending at 800 is ignored without reaching the sorter,
  // while one ending at 801 is a violation.
  if (finished_) {
    // A retransmission of data from before the level was dropped.
    if (end <= highestOffset_) return {};
    return qerr::NewTransportError(qerr::ProtocolViolation, "received crypto data after change of encryption level");
  }
  highestOffset_ = std::max(highestOffset_, end);
  if (frame.Data.empty()) return {};
  // The sorter keeps a view of the bytes; a copy owned by the done-callback
  // keeps them alive for as long as the sorter needs them.
  auto owned = std::make_shared<std::vector<uint8_t>>(frame.Data);
  // The view must be taken before owned is moved into the callback. Moving the shared_ptr does not
  // move the vector, so the span stays valid.
  std::span<const uint8_t> view(*owned);
  return queue_.Push(view, frame.Offset, [owned = std::move(owned)]() mutable { owned.reset(); });
}

std::vector<uint8_t> cryptoStream::GetCryptoData() {
  frameSorter::Popped p = queue_.Pop();
  // Copy before calling Done, because Done may release the buffer this piece points into.
  std::vector<uint8_t> data(p.Piece.Data.begin(), p.Piece.Data.end());
  p.Piece.Done();
  return data;
}

utils::Error cryptoStream::Write(std::span<const uint8_t> p) {
  writeBuf_.insert(writeBuf_.end(), p.begin(), p.end());
  return {};
}

std::shared_ptr<wire::CryptoFrame> cryptoStream::popFront(ByteCount maxLen) {
  auto f = std::make_shared<wire::CryptoFrame>(writeOffset_);
  // The frame is built first because MaxDataLen has to allow for its header. If maxLen leaves no
  // room for data, or nothing is buffered, the result is null and no state changes.
  const ByteCount n = std::min(f->MaxDataLen(maxLen), static_cast<ByteCount>(writeBuf_.size()));
  if (n <= 0) return nullptr;
  f->Data.assign(writeBuf_.begin(), writeBuf_.begin() + n);
  writeBuf_.erase(writeBuf_.begin(), writeBuf_.begin() + n);
  writeOffset_ += n;
  return f;
}

std::shared_ptr<wire::CryptoFrame> cryptoStream::PopCryptoFrame(ByteCount maxLen) { return popFront(maxLen); }

std::unique_ptr<cryptoStream> newCryptoStream() { return std::make_unique<cryptoStream>(); }

// ClientHello scanning (RFC 8446 section 4.1.2; RFC 6066 section 3 for the
// server name).
clientHelloScan findSNIAndECH(std::span<const uint8_t> data) {
  clientHelloScan out;
  auto incomplete = [&] {
    out.err = utils::ErrUnexpectedEOF();
    return out;
  };
  utils::ByteReader r(data);
  uint8_t msgType = 0;
  uint32_t msgLen = 0;
  if (data.size() < 4) return incomplete();
  (void)r.ReadUint8(msgType);
  if (msgType != 1) {
    out.err = utils::NewError("not a ClientHello");
    return out;
  }
  (void)r.ReadUint24(msgLen);
  // The message must fill data exactly: a length field of 300 needs 304 bytes, counting the 4-byte
  // header.
  if (size_t{msgLen} + 4 != data.size()) return incomplete();

  uint8_t sessionIDLen = 0;
  uint16_t suitesLen = 0;
  uint8_t compressionLen = 0;
  uint16_t extensionsLen = 0;
  if (!r.Skip(2 + 32) || !r.ReadUint8(sessionIDLen) || !r.Skip(sessionIDLen) || !r.ReadUint16(suitesLen) ||
      !r.Skip(suitesLen) || !r.ReadUint8(compressionLen) || !r.Skip(compressionLen) || !r.ReadUint16(extensionsLen)) {
    return incomplete();
  }
  std::span<const uint8_t> block;
  // Added to positions inside the extension block, this turns them into positions in the whole
  // message, which the caller uses as stream offsets.
  const size_t blockStart = r.Pos();
  if (!r.ReadBytes(extensionsLen, block)) return incomplete();

  utils::ByteReader ext(block);
  bool haveSNI = false;
  bool haveECH = false;
  while (ext.Len() >= 4) {
    const size_t extStart = blockStart + ext.Pos();
    uint16_t type = 0, len = 0;
    (void)ext.ReadUint16(type);
    (void)ext.ReadUint16(len);
    std::span<const uint8_t> body;
    if (!ext.ReadBytes(len, body)) return incomplete();
    const size_t bodyStart = extStart + 4;
    if (type == extTypeSNI) {
      if (haveSNI) {
        out.err = utils::NewError("multiple SNI extensions");
        return out;
      }
      utils::ByteReader sni(body);
      uint16_t listLen = 0;
      if (!sni.ReadUint16(listLen) || size_t{listLen} + 2 != body.size()) return incomplete();
      while (sni.Len() >= 3) {
        uint8_t nameType = 0;
        uint16_t nameLen = 0;
        (void)sni.ReadUint8(nameType);
        (void)sni.ReadUint16(nameLen);
        // The reader now stands on the first byte of the name. For an extension starting at 100,
        // the body starts at 104, and after the 2-byte list length, the type byte and the 2-byte
        // name length the name starts at 109.
        const size_t namePos = bodyStart + sni.Pos();
        if (!sni.Skip(nameLen)) return incomplete();
        if (nameType == 0) {
          out.sniPos = static_cast<int64_t>(namePos);
          out.sniLen = nameLen;
          haveSNI = true;
          break;
        }
      }
      if (!haveSNI) {
        out.err = utils::NewError("SNI host_name not found");
        return out;
      }
    } else if (type == extTypeECH) {
      if (haveECH) {
        out.err = utils::NewError("multiple ECH extensions");
        return out;
      }
      // Unlike sniPos, this marks the start of the extension header, so that the cut can split the
      // type field itself.
      out.echPos = static_cast<int64_t>(extStart);
      haveECH = true;
    }
    if (haveSNI && haveECH) break;
  }
  return out;
}

initialCryptoStream::initialCryptoStream(bool isClient)
    : scramble_(isClient && !utils::EnvSwitch("PLEXORA_DISABLE_CLIENTHELLO_SCRAMBLING")) {}

std::unique_ptr<initialCryptoStream> newInitialCryptoStream(bool isClient) {
  return std::make_unique<initialCryptoStream>(isClient);
}

utils::Error initialCryptoStream::Write(std::span<const uint8_t> p) {
  writeBuf_.insert(writeBuf_.end(), p.begin(), p.end());
  if (!scramble_ || end_ != 0) return {};
  // Nothing is sent before end_ is set, so writeBuf_ still starts at stream offset 0 and scan
  // positions are stream offsets too.
  clientHelloScan scan = findSNIAndECH(writeBuf_);
  if (utils::Is(scan.err, utils::ErrUnexpectedEOF())) return {};  // wait for the rest
  if (scan.err) return scan.err;
  if (scan.sniPos < 0 && scan.echPos < 0) {
    scramble_ = false;
    return {};
  }
  end_ = static_cast<ByteCount>(writeBuf_.size());
  cuts_ = {};
  // An empty cut (a zero-length host name) would never be sent and would
  // stall the stream: leave it unset.
  if (scan.sniPos >= 0 && scan.sniLen > 0) cuts_[0] = {scan.sniPos + scan.sniLen / 2, scan.sniPos + scan.sniLen};
  if (scan.echPos >= 0 && scan.echPos + 1 < end_) {
    // With echPos 200 the cut is [201, 217), so the first type byte goes out in place and the
    // second is held back. The end is clamped to the ClientHello.
    cuts_[1] = {scan.echPos + 1, std::min<ByteCount>(end_, scan.echPos + 17)};
  }
  if (!cuts_[0].set() && !cuts_[1].set()) {
    scramble_ = false;
    end_ = 0;
    return {};
  }
  // PopCryptoFrame takes the first cut beyond writeOffset_, so the cuts must be in stream order
  // whichever extension came first. Unset cuts go last.
  std::sort(cuts_.begin(), cuts_.end(), [](const clientHelloCut& a, const clientHelloCut& b) {
    if (a.set() != b.set()) return a.set();
    return a.start < b.start;
  });
  return {};
}

bool initialCryptoStream::HasData() const {
  // Nothing goes out before the whole ClientHello is known.
  if (scramble_ && writeOffset_ == 0 && end_ == 0) return false;
  // While cutting, no bytes are erased, so this stays true until the last cut has been sent.
  return !writeBuf_.empty();
}

std::shared_ptr<wire::CryptoFrame> initialCryptoStream::frameAt(ByteCount offset, ByteCount n) {
  auto f = std::make_shared<wire::CryptoFrame>(offset);
  f->Data.assign(writeBuf_.begin() + offset, writeBuf_.begin() + offset + n);
  return f;
}

std::shared_ptr<wire::CryptoFrame> initialCryptoStream::PopCryptoFrame(ByteCount maxLen) {
  if (!scramble_) return popFront(maxLen);
  if (end_ == 0) return nullptr;  // the ClientHello is not complete yet
  // While cutting, writeBuf_ holds the whole ClientHello from offset 0.
  const ByteCount maxData = wire::CryptoFrame(writeOffset_).MaxDataLen(maxLen);
  // Example with a 300-byte ClientHello, cuts [114, 120) and [201, 217), and ample room: the
  // frames cover 0-113, 120-200 and 217-299, then 114-119 and 201-216.
  if (writeOffset_ < end_) {
    const clientHelloCut* next = nullptr;
    for (const clientHelloCut& c : cuts_) {
      if (c.set() && c.start > writeOffset_) {
        next = &c;
        break;
      }
    }
    const ByteCount limit = next != nullptr ? next->start : end_;
    const ByteCount n = std::min(maxData, limit - writeOffset_);
    if (n <= 0) return nullptr;
    auto f = frameAt(writeOffset_, n);
    writeOffset_ += n;
    // Jump only once the cut is reached. A frame shortened by maxLen leaves writeOffset_ before
    // it, and the next call continues from there.
    if (next != nullptr && writeOffset_ == next->start) writeOffset_ = next->end;
    return f;
  }
  // Only the cuts are left, sent in order.
  for (size_t i = 0; i < cuts_.size(); ++i) {
    clientHelloCut& c = cuts_[i];
    if (!c.set()) continue;
    // A cut larger than the room available goes out in several frames, with c.start advancing each
    // time until the cut is unset.
    const ByteCount n = std::min(wire::CryptoFrame(c.start).MaxDataLen(maxLen), c.end - c.start);
    if (n <= 0) return nullptr;
    auto f = frameAt(c.start, n);
    c.start += n;
    if (c.start >= c.end) c = clientHelloCut{};
    bool more = false;
    // Starting at i is enough, since the loop has already passed over the earlier cuts as unset.
    for (size_t k = i; k < cuts_.size(); ++k) more = more || cuts_[k].set();
    if (!more) {
      // Cutting is over: later data of this level goes out in order.
      writeBuf_.erase(writeBuf_.begin(), writeBuf_.begin() + end_);
      end_ = -1;
      scramble_ = false;
    }
    return f;
  }
  utils::Fatal("initialCryptoStream: cutting without cuts");
}

cryptoStream* cryptoStreamManager::stream(protocol::EncryptionLevel level) const {
  switch (level) {
    case protocol::EncryptionInitial:
      return initialStream_;
    case protocol::EncryptionHandshake:
      return handshakeStream_;
    case protocol::Encryption1RTT:
      return oneRTTStream_;
    default:
      return nullptr;
  }
}

utils::Error cryptoStreamManager::HandleCryptoFrame(const wire::CryptoFrame& frame, protocol::EncryptionLevel level) {
  cryptoStream* s = stream(level);
  // An unknown level is a returned error here, whereas GetCryptoData and Drop treat it as fatal.
  if (s == nullptr) {
    return utils::Errorf("received CRYPTO frame with unexpected encryption level: %s", protocol::ToString(level));
  }
  return s->HandleCryptoFrame(frame);
}

std::vector<uint8_t> cryptoStreamManager::GetCryptoData(protocol::EncryptionLevel level) {
  cryptoStream* s = stream(level);
  if (s == nullptr) utils::Fatalf("received CRYPTO frame with unexpected encryption level: %s", protocol::ToString(level));
  return s->GetCryptoData();
}

utils::Error cryptoStreamManager::Drop(protocol::EncryptionLevel level) {
  cryptoStream* s = nullptr;
  if (level == protocol::EncryptionInitial) {
    s = initialStream_;
  } else if (level == protocol::EncryptionHandshake) {
    s = handshakeStream_;
  } else {
    utils::Fatalf("dropped unexpected encryption level: %s", protocol::ToString(level));
  }
  // Checked before Finish, so on error the stream is not marked finished.
  if (s->HasMoreData()) {
    return qerr::NewTransportError(qerr::ProtocolViolation,
                                   "encryption level changed, but crypto stream has more data to read");
  }
  s->Finish();
  return {};
}

std::shared_ptr<wire::CryptoFrame> cryptoStreamManager::GetPostHandshakeData(ByteCount maxSize) {
  // The result is also null when data is waiting but maxSize is too small to carry any of it; the
  // data then stays buffered for a later call.
  if (!oneRTTStream_->HasData()) return nullptr;
  return oneRTTStream_->PopCryptoFrame(maxSize);
}

}  // namespace quic
