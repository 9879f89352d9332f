#include <mutex>
#include <vector>

#include "quic/internal/utils/byte_reader.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/wire/frames.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using quicvarint::Len;

namespace {

constexpr size_t kPoolBufferSize = static_cast<size_t>(protocol::MaxPacketBufferSize);
// Unpooled frames carry less than MinStreamFrameBufferSize bytes when
// received; their records are recycled too, with this much room reserved.
constexpr size_t kSmallBufferSize = static_cast<size_t>(protocol::MinStreamFrameBufferSize);
// Free records kept per list; beyond that, released records are freed.
constexpr size_t kMaxFree = 8192;

constexpr uint8_t kOffBit = 0x04;
constexpr uint8_t kLenBit = 0x02;
constexpr uint8_t kFinBit = 0x01;

}  // namespace

// The process-wide free lists: records with 1452-byte pool buffers, and
// records of unpooled frames. Frames are taken and returned from application
// threads and event loops alike, so both lists sit behind one mutex.
class streamFramePool {
 public:
  static streamFramePool& get() {
    // Never destroyed: frames may be put back during static destruction.
    static streamFramePool* p = new streamFramePool;
    return *p;
  }

  StreamFrame* take(bool pooled) {
    StreamFrame* f = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<StreamFrame*>& list = pooled ? pooled_ : spare_;
      if (!list.empty()) {
        f = list.back();
        list.pop_back();
      }
    }
    if (f == nullptr) {
      f = new StreamFrame();
      f->allocated_ = true;
      f->fromPool_ = pooled;
      f->Data.reserve(pooled ? kPoolBufferSize : kSmallBufferSize);
    }
    f->inPool_ = false;
    if (!pooled && f->Data.capacity() < kSmallBufferSize) f->Data.reserve(kSmallBufferSize);
    return f;
  }

  void put(StreamFrame* f) {
    PLEXORA_CHECK(!f->inPool_, "wire.PutStreamFrame called twice for one frame");
    if (f->fromPool_ && f->Data.capacity() != kPoolBufferSize) {
      utils::Fatal("wire.PutStreamFrame called with packet of wrong size!");
    }
    if (!f->allocated_) {
      // A caller-owned record: only a pool buffer it took over in a split
      // goes back, in a record of our own.
      if (!f->fromPool_) return;
      StreamFrame* holder = new StreamFrame();
      holder->allocated_ = true;
      holder->fromPool_ = true;
      holder->Data.swap(f->Data);
      f->fromPool_ = false;
      put(holder);
      return;
    }
    clear(*f);
    // An unpooled record whose buffer grew large is not worth keeping.
    const bool keep = f->fromPool_ || f->Data.capacity() <= kPoolBufferSize;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<StreamFrame*>& list = f->fromPool_ ? pooled_ : spare_;
      if (keep && list.size() < kMaxFree) {
        f->inPool_ = true;
        list.push_back(f);
        return;
      }
    }
    delete f;
  }

 private:
  streamFramePool() {
    pooled_.reserve(256);
    spare_.reserve(256);
  }
  static void clear(StreamFrame& f) {
    f.StreamID = 0;
    f.Offset = 0;
    f.Data.clear();
    f.Fin = false;
    f.DataLenPresent = false;
  }

  std::mutex mu_;
  std::vector<StreamFrame*> pooled_;
  std::vector<StreamFrame*> spare_;
};

StreamFrame* GetStreamFrame() { return streamFramePool::get().take(true); }
StreamFrame* NewStreamFrame() { return streamFramePool::get().take(false); }

void StreamFrame::PutBack() { streamFramePool::get().put(this); }

utils::Error StreamFrame::Append(utils::ByteWriter& b, protocol::Version) const {
  if (Data.empty() && !Fin) return utils::NewError("StreamFrame: attempting to write empty frame without FIN");
  uint8_t typ = FrameTypeStream;
  if (Fin) typ |= kFinBit;
  if (DataLenPresent) typ |= kLenBit;
  if (Offset != 0) typ |= kOffBit;
  b.WriteUint8(typ);
  quicvarint::Append(b, static_cast<uint64_t>(StreamID));
  if (Offset != 0) quicvarint::Append(b, static_cast<uint64_t>(Offset));
  if (DataLenPresent) quicvarint::Append(b, static_cast<uint64_t>(Data.size()));
  b.Write(Data);
  return {};
}

ByteCount StreamFrame::Length(protocol::Version) const {
  size_t l = 1 + Len(static_cast<uint64_t>(StreamID));
  if (Offset != 0) l += Len(static_cast<uint64_t>(Offset));
  if (DataLenPresent) l += Len(static_cast<uint64_t>(Data.size()));
  return static_cast<ByteCount>(l + Data.size());
}

ByteCount StreamFrame::MaxDataLen(ByteCount maxSize, protocol::Version) const {
  ByteCount header = 1 + static_cast<ByteCount>(Len(static_cast<uint64_t>(StreamID)));
  if (Offset != 0) header += static_cast<ByteCount>(Len(static_cast<uint64_t>(Offset)));
  if (DataLenPresent) header++;
  if (maxSize < header) return 0;
  ByteCount room = maxSize - header;
  // From 64 bytes on the length field takes 2 bytes.
  if (DataLenPresent && room >= 64) room--;
  return room;
}

StreamFrame::Split StreamFrame::MaybeSplitOffFrame(ByteCount maxSize, protocol::Version v) {
  if (Length(v) <= maxSize) return {nullptr, false};
  const ByteCount n = MaxDataLen(maxSize, v);
  if (n == 0) return {nullptr, true};
  const auto cut = static_cast<size_t>(n);
  PLEXORA_CHECK(cut < Data.size(), "StreamFrame: split point beyond the data");
  PLEXORA_CHECK(Data.size() - cut <= kPoolBufferSize, "StreamFrame: split remainder does not fit a pool buffer");
  StreamFrame* front = GetStreamFrame();
  front->StreamID = StreamID;
  front->Offset = Offset;
  front->DataLenPresent = DataLenPresent;
  front->Fin = false;
  // The rest goes into the pool buffer; then the buffers (and the flags that
  // tell whose they are) change hands, so the front part keeps the original
  // buffer without a copy.
  front->Data.assign(Data.begin() + static_cast<std::ptrdiff_t>(cut), Data.end());
  Data.resize(cut);
  Data.swap(front->Data);
  std::swap(fromPool_, front->fromPool_);
  Offset += n;
  return {front, true};
}

utils::Result<Parsed<StreamFrame*>> ParseStreamFrame(std::span<const uint8_t> b, FrameType typ, protocol::Version) {
  utils::ByteReader r(b);
  uint64_t id = 0, offset = 0;
  if (!quicvarint::Read(r, id)) return utils::Failure(utils::ErrEOF());
  if ((typ & kOffBit) != 0 && !quicvarint::Read(r, offset)) return utils::Failure(utils::ErrEOF());
  std::span<const uint8_t> data;
  if ((typ & kLenBit) != 0) {
    uint64_t n = 0;
    if (!quicvarint::Read(r, n) || n > r.Len()) return utils::Failure(utils::ErrEOF());
    (void)r.ReadBytes(static_cast<size_t>(n), data);
  } else {
    data = r.Rest();
    (void)r.Skip(data.size());
  }
  // Checked before a frame is taken, so no frame needs to go back on error.
  if (data.size() > kPoolBufferSize) return utils::Failure(utils::ErrEOF());
  if (offset + data.size() >= (uint64_t{1} << 62)) {
    return utils::Failure(utils::NewError("stream data overflows maximum offset"));
  }
  StreamFrame* f = data.size() >= kSmallBufferSize ? GetStreamFrame() : NewStreamFrame();
  f->StreamID = static_cast<protocol::StreamID>(id);
  f->Offset = static_cast<ByteCount>(offset);
  f->Data.assign(data.begin(), data.end());
  f->Fin = (typ & kFinBit) != 0;
  f->DataLenPresent = (typ & kLenBit) != 0;
  return Parsed<StreamFrame*>{f, r.Pos()};
}

}  // namespace quic::wire
