// An appending writer, either growing a std::vector or filling a fixed
// buffer (a pooled packet buffer). Writing past a fixed buffer's end is a
// broken invariant, never a silent overflow: callers size their writes from
// the Length of what they write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "quic/internal/utils/check.h"

namespace quic::utils {

class ByteWriter {
 public:
  // Appends to v (keeping what it holds).
  explicit ByteWriter(std::vector<uint8_t>& v) : vec_(&v) {}
  // Writes into `fixed`, after its first `used` bytes.
  explicit ByteWriter(std::span<uint8_t> fixed, size_t used = 0) : fixed_(fixed), len_(used) {
    PLEXORA_CHECK(used <= fixed.size(), "ByteWriter: start beyond the buffer");
  }

  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  // Bytes written in total (including a fixed buffer's first `used` bytes).
  size_t Len() const { return vec_ ? vec_->size() : len_; }
  // Room left; effectively unbounded for a vector.
  size_t Available() const { return vec_ ? SIZE_MAX / 2 : fixed_.size() - len_; }
  // Everything written so far.
  std::span<uint8_t> Bytes() { return vec_ ? std::span<uint8_t>(*vec_) : fixed_.first(len_); }
  std::span<const uint8_t> Bytes() const {
    return vec_ ? std::span<const uint8_t>(*vec_) : std::span<const uint8_t>(fixed_.first(len_));
  }

  // n writable bytes at the end, counted as written.
  uint8_t* Extend(size_t n) {
    if (vec_) {
      size_t old = vec_->size();
      vec_->resize(old + n);
      return vec_->data() + old;
    }
    PLEXORA_CHECK(n <= fixed_.size() - len_, "ByteWriter: write beyond the end of a fixed buffer");
    uint8_t* p = fixed_.data() + len_;
    len_ += n;
    return p;
  }

  // Drops everything after the first n bytes.
  void Truncate(size_t n) {
    PLEXORA_CHECK(n <= Len(), "ByteWriter: truncate beyond the end");
    if (vec_) {
      vec_->resize(n);
    } else {
      len_ = n;
    }
  }

  void WriteUint8(uint8_t v) { *Extend(1) = v; }
  void WriteUint16(uint16_t v) { writeBE(v, 2); }
  void WriteUint24(uint32_t v) { writeBE(v, 3); }
  void WriteUint32(uint32_t v) { writeBE(v, 4); }
  void WriteUint64(uint64_t v) { writeBE(v, 8); }
  void WriteUintN(uint64_t v, size_t n) { writeBE(v, n); }
  void Write(std::span<const uint8_t> b) {
    if (b.empty()) return;
    std::memcpy(Extend(b.size()), b.data(), b.size());
  }
  void WriteZeros(size_t n) {
    if (n == 0) return;
    std::memset(Extend(n), 0, n);
  }

 private:
  void writeBE(uint64_t v, size_t n) {
    uint8_t* p = Extend(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }

  std::vector<uint8_t>* vec_ = nullptr;
  std::span<uint8_t> fixed_;
  size_t len_ = 0;
};

}  // namespace quic::utils
