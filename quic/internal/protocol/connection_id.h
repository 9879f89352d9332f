// Connection IDs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/utils/error.h"

namespace quic::protocol {

// "invalid Connection ID length": a length byte above 20 on the wire.
const utils::Error& ErrInvalidConnectionIDLen();

// A connection ID of at most 20 bytes, held by value. Bytes beyond the length
// are zero, so equality compares length and array.
class ConnectionID {
 public:
  constexpr ConnectionID() = default;

  size_t Len() const { return l_; }
  std::span<const uint8_t> Bytes() const { return std::span<const uint8_t>(b_.data(), l_); }
  // "(empty)" for no bytes, else lower-case hex.
  std::string String() const;

  friend bool operator==(const ConnectionID& a, const ConnectionID& b) { return a.l_ == b.l_ && a.b_ == b.b_; }

 private:
  friend ConnectionID ParseConnectionID(std::span<const uint8_t> b);
  std::array<uint8_t, 20> b_{};
  uint8_t l_ = 0;
};

// A copy of b; more than 20 bytes is a broken invariant (callers check).
ConnectionID ParseConnectionID(std::span<const uint8_t> b);
// l random bytes from the secure source; l above 20 is a broken invariant.
utils::Result<ConnectionID> GenerateConnectionID(int l);

// A connection ID of any length (version negotiation, tracing).
class ArbitraryLenConnectionID {
 public:
  ArbitraryLenConnectionID() = default;
  explicit ArbitraryLenConnectionID(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  size_t Len() const { return b_.size(); }
  std::span<const uint8_t> Bytes() const { return b_; }
  std::string String() const;
  friend bool operator==(const ArbitraryLenConnectionID&, const ArbitraryLenConnectionID&) = default;

 private:
  std::vector<uint8_t> b_;
};

// Makes the connection IDs an endpoint issues.
class ConnectionIDGenerator {
 public:
  virtual ~ConnectionIDGenerator() = default;
  virtual int ConnectionIDLen() const = 0;
  virtual utils::Result<ConnectionID> GenerateConnectionID() = 0;
};

class DefaultConnectionIDGenerator final : public ConnectionIDGenerator {
 public:
  explicit DefaultConnectionIDGenerator(int connLen) : ConnLen(connLen) {}
  int ConnectionIDLen() const override { return ConnLen; }
  utils::Result<ConnectionID> GenerateConnectionID() override { return protocol::GenerateConnectionID(ConnLen); }
  int ConnLen;
};

}  // namespace quic::protocol

template <>
struct std::hash<quic::protocol::ConnectionID> {
  size_t operator()(const quic::protocol::ConnectionID& c) const noexcept {
    // FNV-1a over length and bytes.
    uint64_t h = 1469598103934665603ull ^ c.Len();
    for (uint8_t b : c.Bytes()) {
      h ^= b;
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};
