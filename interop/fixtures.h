// Shared helpers of the interoperability tests: bounded contexts, a trace
// that keeps every connection's events, the test certificate as PEM files
// for a peer program, and reading a stream to its end.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "interop/peer_process.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/error.h"
#include "quic/qlog/event.h"
#include "quic/qlogwriter/qlogwriter.h"
#include "quic/stream.h"
#include "testing/recorder.h"
#include "testing/test_certs.h"
#include "testing/stream_io.h"

namespace quic::interop {

// A context that ends after d.
utils::Context Within(monotime::Duration d);

// One recorder per connection, in the order the connections were made.
// Thread-safe: connections ask for their trace from their own threads.
class ConnTraces {
 public:
  // For Config::Tracer.
  std::shared_ptr<qlogwriter::Trace> Add(const protocol::ConnectionID& odcid);
  size_t Size() const;
  // The recorder of the i-th connection (valid while this object lives).
  const testing::EventRecorder& At(size_t i) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<testing::EventRecorder>> recorders_;
};

// The distinct IDs of the streams whose STREAM frames the recorder saw
// received, among those for which keep(id) holds.
template <class Pred>
std::vector<protocol::StreamID> ReceivedStreamIDs(const testing::EventRecorder& rec, Pred keep) {
  std::vector<protocol::StreamID> ids;
  for (const qlog::PacketReceived* ev : rec.Events<qlog::PacketReceived>()) {
    for (const qlog::Frame& f : ev->Frames) {
      const auto* sf = std::get_if<qlog::StreamFrame>(&f);
      if (sf == nullptr || !keep(sf->StreamID)) continue;
      bool seen = false;
      for (protocol::StreamID id : ids) seen = seen || id == sf->StreamID;
      if (!seen) ids.push_back(sf->StreamID);
    }
  }
  return ids;
}

// Whether the recorder saw a key update of ours, and after it a 1-RTT
// packet of the peer in the new key phase: the peer went along with it.
bool PeerFollowedOurKeyUpdate(const testing::EventRecorder& rec);

// The certificate's chain and private key, written as PEM files into dir.
struct PEMFiles {
  std::string CertPath;
  std::string KeyPath;
};
PEMFiles WriteCertificate(const TempDir& dir, const testing::TestCertificate& cert);

// A self-signed certificate for localhost, 127.0.0.1 and ::1, made once.
const testing::TestCertificate& LoopbackCert();

using testing::ReadAll;

// Writes all of data to s (for at most 10 s) and, with fin, closes the
// sending direction.
[[nodiscard]] utils::Error WriteAll(Stream& s, std::span<const uint8_t> data, bool fin);

// A deterministic body of n bytes.
std::string PatternBody(size_t n, uint8_t seed);

}  // namespace quic::interop
