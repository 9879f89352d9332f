// A cursor over received bytes. Reads never go past the end: each read
// reports whether the bytes were there and consumes nothing when they were
// not, so the caller chooses the error text ("EOF", "unexpected EOF", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quic::utils {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> b) : b_(b) {}

  // Bytes not yet read.
  size_t Len() const { return b_.size() - pos_; }
  bool Empty() const { return pos_ == b_.size(); }
  // Bytes read so far.
  size_t Pos() const { return pos_; }
  std::span<const uint8_t> Rest() const { return b_.subspan(pos_); }
  std::span<const uint8_t> All() const { return b_; }

  [[nodiscard]] bool PeekUint8(uint8_t& out) const {
    if (Empty()) return false;
    out = b_[pos_];
    return true;
  }
  [[nodiscard]] bool ReadUint8(uint8_t& out) {
    if (Empty()) return false;
    out = b_[pos_++];
    return true;
  }
  [[nodiscard]] bool ReadUint16(uint16_t& out) { return readBE(2, out); }
  [[nodiscard]] bool ReadUint24(uint32_t& out) { return readBE(3, out); }
  [[nodiscard]] bool ReadUint32(uint32_t& out) { return readBE(4, out); }
  [[nodiscard]] bool ReadUint64(uint64_t& out) { return readBE(8, out); }
  // Big-endian unsigned integer of n (1 to 8) bytes.
  [[nodiscard]] bool ReadUintN(size_t n, uint64_t& out) { return readBE(n, out); }

  // A view of the next n bytes (no copy).
  [[nodiscard]] bool ReadBytes(size_t n, std::span<const uint8_t>& out) {
    if (n > Len()) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool Skip(size_t n) {
    if (n > Len()) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T>
  bool readBE(size_t n, T& out) {
    if (n > Len()) return false;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | b_[pos_ + i]);
    pos_ += n;
    out = v;
    return true;
  }

  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace quic::utils
