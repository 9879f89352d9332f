/*
 * Builds address tokens and reads them back. A token is encoded as a DER sequence of six fields,
 * which tokenProtector_ turns into the bytes handed out; decoding runs the same steps backwards.
 * Retry tokens carry the two connection IDs, other tokens the RTT, but both kinds encode all six
 * fields. The reader accepts just the minimal DER forms that the writer produces, so a change to
 * one side needs the same change to the other.
 */
#include "quic/internal/handshake/token_generator.h"

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/byte_reader.h"
#include "quic/internal/utils/check.h"

namespace quic::handshake {

namespace {

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagSequence = 0x30;

// Lengths below 128 take one byte. Longer ones take a byte with the top bit set and the count of
// length bytes, then the length, big-endian: 300 (0x012c) becomes 82 01 2c.
void appendLength(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t bytes[sizeof(size_t)];
  int k = 0;
  // Collects the bytes lowest first, so they are written out in reverse below.
  for (size_t v = n; v > 0; v >>= 8) bytes[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(bytes[--k]);
}

void appendElement(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> content) {
  out.push_back(tag);
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

void appendInteger(std::vector<uint8_t>& out, int64_t v) {
  // Two's complement, big-endian, in the fewest bytes that keep the sign.
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (56 - 8 * i));
  int start = 0;
  // A leading byte is dropped when it merely repeats the sign bit of the next one. 127 shrinks to
  // 7f, 128 stays 00 80 because a lone 80 would read as negative, and -1 becomes ff. Stopping at 7
  // leaves one byte for 0.
  while (start < 7 && ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) ||
                       (b[start] == 0xff && (b[start + 1] & 0x80) != 0))) {
    ++start;
  }
  appendElement(out, kTagInteger, std::span<const uint8_t>(b + start, static_cast<size_t>(8 - start)));
}

utils::Error structureError(const char* what) { return utils::Errorf("asn1: structure error: %s", what); }
utils::Error syntaxError(const char* what) { return utils::Errorf("asn1: syntax error: %s", what); }

// Reads one element with the given tag; DER lengths only (definite, minimal).
utils::Error readElement(utils::ByteReader& r, uint8_t wantTag, std::span<const uint8_t>& content) {
  uint8_t tag = 0;
  uint8_t first = 0;
  if (!r.ReadUint8(tag) || !r.ReadUint8(first)) return syntaxError("data truncated");
  if (tag != wantTag) return structureError("tags don't match");
  size_t length = first;
  // The top bit marks the long form, where the low seven bits count the length bytes that follow.
  if (first & 0x80) {
    const size_t numBytes = first & 0x7f;
    if (numBytes == 0) return syntaxError("indefinite length found (not DER)");
    if (numBytes > 4) return structureError("length too large");
    uint64_t v = 0;
    // 81 c8 gives 200. The check below refuses 81 05, since 5 fits the short form, and 82 00 c8,
    // since 200 >> 8 is 0 and so the first byte is a needless zero.
    if (!r.ReadUintN(numBytes, v)) return syntaxError("data truncated");
    // The long form only for lengths of 128 and more, without leading zeros.
    if (v < 0x80 || (v >> (8 * (numBytes - 1))) == 0) return structureError("non-minimal length");
    length = static_cast<size_t>(v);
  }
  if (!r.ReadBytes(length, content)) return syntaxError("data truncated");
  return {};
}

utils::Error readBoolean(utils::ByteReader& r, bool& out) {
  std::span<const uint8_t> c;
  if (utils::Error err = readElement(r, kTagBoolean, c)) return err;
  if (c.size() != 1 || (c[0] != 0x00 && c[0] != 0xff)) return syntaxError("invalid boolean");
  out = c[0] != 0;
  return {};
}

utils::Error readInteger(utils::ByteReader& r, int64_t& out) {
  std::span<const uint8_t> c;
  if (utils::Error err = readElement(r, kTagInteger, c)) return err;
  if (c.empty()) return syntaxError("empty integer");
  // The counterpart of the trimming in appendInteger: 00 7f is refused, while 00 80 is the proper
  // form of 128.
  if (c.size() > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xff && (c[1] & 0x80) != 0))) {
    return structureError("integer not minimally-encoded");
  }
  if (c.size() > 8) return structureError("integer too large");
  // Starting from all ones extends the sign of a negative value: the single byte fe becomes
  // 0xff...fe, which is -2.
  uint64_t v = (c[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : c) v = (v << 8) | b;
  out = static_cast<int64_t>(v);
  return {};
}

// Copies the content, so the result does not depend on the buffer being parsed.
utils::Error readOctetString(utils::ByteReader& r, std::vector<uint8_t>& out) {
  std::span<const uint8_t> c;
  if (utils::Error err = readElement(r, kTagOctetString, c)) return err;
  out.assign(c.begin(), c.end());
  return {};
}

protocol::ConnectionID connIDFromToken(const std::vector<uint8_t>& b) {
  // Only servers holding the token key seal tokens, and they never put a
  // longer ID into one.
  if (b.size() > static_cast<size_t>(protocol::MaxConnIDLen)) utils::Fatal("invalid conn id length");
  return protocol::ParseConnectionID(b);
}

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The first byte tells which form follows, raw IP bytes or text. For UDP the port is left out, so
// the same IP encodes alike from any port.
std::vector<uint8_t> encodeRemoteAddr(const utils::NetAddr& addr) {
  std::vector<uint8_t> out;
  if (addr.IsUDP()) {
    const std::span<const uint8_t> ip = addr.IP().Bytes();
    out.reserve(1 + ip.size());
    out.push_back(tokenPrefixIP);
    out.insert(out.end(), ip.begin(), ip.end());
  } else {
    const std::string text = addr.String();
    out.reserve(1 + text.size());
    out.push_back(tokenPrefixString);
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

// The order of the fields is the format: unmarshalToken reads them in the same sequence and has no
// names to go by.
std::vector<uint8_t> marshalToken(const token& t) {
  std::vector<uint8_t> body;
  const uint8_t b = t.IsRetryToken ? 0xff : 0x00;
  appendElement(body, kTagBoolean, std::span<const uint8_t>(&b, 1));
  appendElement(body, kTagOctetString, t.RemoteAddr);
  appendInteger(body, t.Timestamp);
  appendInteger(body, t.RTT);
  appendElement(body, kTagOctetString, t.OriginalDestConnectionID);
  appendElement(body, kTagOctetString, t.RetrySrcConnectionID);
  std::vector<uint8_t> out;
  // Leaves room for the outer tag and a length of up to five bytes (84 and four more), the longest
  // that readElement accepts.
  out.reserve(body.size() + 6);
  appendElement(out, kTagSequence, body);
  return out;
}

utils::Result<token> unmarshalToken(std::span<const uint8_t> der) {
  utils::ByteReader outer(der);
  std::span<const uint8_t> seq;
  if (utils::Error err = readElement(outer, kTagSequence, seq)) return utils::Failure(err);
  utils::ByteReader r(seq);
  token t;
  // The first error sticks: each later read is skipped once err is set, and that error is
  // returned.
  utils::Error err = readBoolean(r, t.IsRetryToken);
  if (!err) err = readOctetString(r, t.RemoteAddr);
  if (!err) err = readInteger(r, t.Timestamp);
  if (!err) err = readInteger(r, t.RTT);
  if (!err) err = readOctetString(r, t.OriginalDestConnectionID);
  if (!err) err = readOctetString(r, t.RetrySrcConnectionID);
  if (err) return utils::Failure(err);
  // Leftover bytes are refused in both places, inside the sequence here and after it below.
  if (!r.Empty()) return utils::Failure(syntaxError("trailing data in sequence"));
  if (!outer.Empty()) return utils::Failure(utils::Errorf("rest when unpacking token: %zu", outer.Len()));
  return t;
}

utils::Result<std::vector<uint8_t>> TokenGenerator::NewRetryToken(const utils::NetAddr& remoteAddr,
                                                                  const protocol::ConnectionID& origDestConnID,
                                                                  const protocol::ConnectionID& retrySrcConnID) const {
  token t;
  t.IsRetryToken = true;
  t.RemoteAddr = encodeRemoteAddr(remoteAddr);
  t.Timestamp = unixNanos(std::chrono::system_clock::now());
  // Has no meaning in a Retry token; DecodeToken does not pass it on.
  t.RTT = 0;
  t.OriginalDestConnectionID.assign(origDestConnID.Bytes().begin(), origDestConnID.Bytes().end());
  t.RetrySrcConnectionID.assign(retrySrcConnID.Bytes().begin(), retrySrcConnID.Bytes().end());
  return tokenProtector_.NewToken(marshalToken(t));
}

// Leaves both connection IDs empty, and they are encoded as zero-length octet strings.
utils::Result<std::vector<uint8_t>> TokenGenerator::NewToken(const utils::NetAddr& remoteAddr,
                                                             monotime::Duration rtt) const {
  token t;
  t.IsRetryToken = false;
  t.RemoteAddr = encodeRemoteAddr(remoteAddr);
  t.Timestamp = unixNanos(std::chrono::system_clock::now());
  // Kept in whole microseconds, unlike the timestamp, which is in nanoseconds; DecodeToken must
  // use the same units.
  t.RTT = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
  return tokenProtector_.NewToken(marshalToken(t));
}

utils::Result<std::optional<Token>> TokenGenerator::DecodeToken(std::span<const uint8_t> encrypted) const {
  // No token is not a failure: the result is a success holding an empty optional, which callers
  // must tell apart from an error.
  if (encrypted.empty()) return std::optional<Token>();
  auto data = tokenProtector_.DecodeToken(encrypted);
  if (!data) return utils::Failure(data.error());
  auto t = unmarshalToken(*data);
  if (!t) return utils::Failure(t.error());
  Token out;
  out.IsRetryToken = t->IsRetryToken;
  // The clock's own tick may be coarser than a nanosecond, so the conversion has to be explicit.
  out.SentTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t->Timestamp)));
  out.encodedRemoteAddr = std::move(t->RemoteAddr);
  // Fills just the fields that belong to this kind of token; the others keep their defaults.
  if (t->IsRetryToken) {
    out.OriginalDestConnectionID = connIDFromToken(t->OriginalDestConnectionID);
    out.RetrySrcConnectionID = connIDFromToken(t->RetrySrcConnectionID);
  } else {
    out.RTT = std::chrono::microseconds(t->RTT);
  }
  return std::optional<Token>(std::move(out));
}

}  // namespace quic::handshake
