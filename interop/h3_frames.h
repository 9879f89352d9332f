// Just enough HTTP/3 (RFC 9114) and QPACK (RFC 9204) for the
// interoperability tests to talk to HTTP/3 peers over our transport: the
// frames of a request stream, and field sections that use only QPACK's
// static table (no dynamic table, so no encoder or decoder stream is
// needed). Our side opens no control stream: the stack hands out no
// unidirectional streams, and the peers do not insist on one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quic::interop::h3 {

// Frame types (RFC 9114 section 7.2).
inline constexpr uint64_t FrameData = 0x00;
inline constexpr uint64_t FrameHeaders = 0x01;

// Error codes carried by CONNECTION_CLOSE (RFC 9114 section 8.1): they run
// from H3_NO_ERROR to H3_VERSION_FALLBACK.
inline constexpr uint64_t NoError = 0x100;
inline constexpr uint64_t LastErrorCode = 0x110;

struct Frame {
  uint64_t Type = 0;
  std::vector<uint8_t> Payload;
};

// Appends one frame: type, length, payload.
void AppendFrame(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> payload);

// The frames of a stream's bytes, in order; nothing when the bytes end
// inside a frame.
std::optional<std::vector<Frame>> ParseFrames(std::span<const uint8_t> data);

// The payloads of all DATA frames, joined.
std::vector<uint8_t> JoinData(const std::vector<Frame>& frames);

// QPACK field sections referring only to the static table.
// ":status: 200".
std::vector<uint8_t> ResponseOK();
// ":method: GET", ":scheme: https", ":authority: authority", ":path: path".
std::vector<uint8_t> GetRequest(std::string_view authority, std::string_view path);

// The ":status" value of a field section that names it through the static
// table (indexed, or a literal with the static name), or nothing.
std::optional<std::string> StatusOf(std::span<const uint8_t> fieldSection);

}  // namespace quic::interop::h3
