// The frame parser over a payload at one encryption level and a set of
// extension switches (both from the first byte): parse until an error or the
// end, write back what parsed, parse that again and compare. Every frame's
// Length must match the bytes it writes, and the rewrite must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quic/internal/wire/frame_parser.h"

using namespace quic;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Parses the frames of b and appends their wire form to out. Returns false
// when a frame parsed but cannot be written (an empty STREAM frame without
// FIN, which the parser accepts); out then holds the frames before it.
bool parseAndWrite(wire::FrameParser& p, std::span<const uint8_t> b, protocol::EncryptionLevel level,
                   std::vector<uint8_t>& out, bool mustParseAll) {
  utils::ByteWriter w(out);
  const protocol::Version v = protocol::Version1;
  while (true) {
    wire::ParsedType t = p.ParseType(b, level);
    if (t.err) {
      check(!mustParseAll || utils::Is(t.err, utils::ErrEOF()));
      return true;
    }
    check(t.consumed <= b.size());
    if (!p.IsKnownFrameType(t.type)) return true;  // left to an extension handler
    b = b.subspan(t.consumed);
    size_t consumed = 0;
    utils::Error err;
    auto emit = [&](const wire::Frame& f) {
      const size_t before = w.Len();
      err = f.Append(w, v);
      if (!err) check(static_cast<protocol::ByteCount>(w.Len() - before) == f.Length(v));
    };
    if (wire::IsStreamFrameType(t.type)) {
      auto r = p.ParseStreamFrame(t.type, b, v);
      check(r.has_value() || !mustParseAll);
      if (!r) return true;
      emit(*r->frame);
      consumed = r->consumed;
      r->frame->PutBack();
    } else if (wire::IsAckFrameType(t.type)) {
      auto r = p.ParseAckFrame(t.type, b, level, v);
      check(r.has_value() || !mustParseAll);
      if (!r) return true;
      emit(*r->frame);
      consumed = r->consumed;
    } else if (wire::IsDatagramFrameType(t.type)) {
      auto r = p.ParseDatagramFrame(t.type, b, v);
      check(r.has_value() || !mustParseAll);
      if (!r) return true;
      emit(*r->frame);
      consumed = r->consumed;
    } else {
      auto r = p.ParseLessCommonFrame(t.type, b, v);
      check(r.has_value() || !mustParseAll);
      if (!r) return true;
      emit(*r->frame);
      consumed = r->consumed;
    }
    if (err) return false;
    check(consumed <= b.size());
    b = b.subspan(consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const protocol::EncryptionLevel levels[] = {protocol::EncryptionInitial, protocol::EncryptionHandshake,
                                              protocol::Encryption0RTT, protocol::Encryption1RTT};
  const uint8_t ctl = data[0];
  const protocol::EncryptionLevel level = levels[ctl & 3];
  wire::FrameParser p((ctl & 0x04) != 0, (ctl & 0x08) != 0, (ctl & 0x10) != 0);
  if ((ctl & 0x20) != 0) p.EnableMultipath();
  if ((ctl & 0x40) != 0) p.AllowUnknownFrameTypes();
  // The exponent of our own ACKs, so that a rewritten delay reads back the same.
  p.SetAckDelayExponent(protocol::AckDelayExponent);

  std::vector<uint8_t> first;
  (void)parseAndWrite(p, std::span<const uint8_t>(data + 1, size - 1), level, first, false);
  std::vector<uint8_t> second;
  const bool complete = parseAndWrite(p, first, level, second, true);
  check(complete);
  check(second == first);
  return 0;
}
