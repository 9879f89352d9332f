#include "quic/qlog/frame.h"

#include <type_traits>

#include "quic/qlog/encoding.h"

namespace quic::qlog {

void EncodeFrame(Encoder& enc, const Frame& f) {
  enc.BeginObject();
  std::visit(
      [&enc](const auto& fr) {
        using T = std::decay_t<decltype(fr)>;
        if constexpr (std::is_same_v<T, StreamFrame>) {
          StringField(enc, "frame_type", "stream");
          IntField(enc, "stream_id", fr.StreamID);
          IntField(enc, "offset", fr.Offset);
          IntField(enc, "length", fr.Length);
          if (fr.Fin) BoolField(enc, "fin", true);
        } else if constexpr (std::is_same_v<T, CryptoFrame>) {
          StringField(enc, "frame_type", "crypto");
          IntField(enc, "offset", fr.Offset);
          IntField(enc, "length", fr.Length);
        } else if constexpr (std::is_same_v<T, DatagramFrame>) {
          StringField(enc, "frame_type", "datagram");
          IntField(enc, "length", fr.Length);
        }
      },
      f);
  enc.EndObject();
}

}  // namespace quic::qlog
