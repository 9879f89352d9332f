// Unmarshals the input as the handshake form sent by a client and by a
// server, and as the session-ticket form. Failures must be errors (wrapped as
// TRANSPORT_PARAMETER_ERROR for the handshake form); whatever parses must
// marshal and parse back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/transport_parameters.h"

using namespace quic;

namespace {

void handshakeForm(std::span<const uint8_t> data, protocol::Perspective sentBy) {
  wire::TransportParameters p;
  if (utils::Error err = p.Unmarshal(data, sentBy)) {
    const auto* te = err.As<qerr::TransportError>();
    if (te == nullptr || te->ErrorCode != qerr::TransportParameterError || te->ErrorMessage.empty()) std::abort();
    if (!(p == wire::TransportParameters{})) std::abort();  // a failed parse keeps nothing
    return;
  }
  // A huge max_idle_timeout saturates and does not survive whole
  // milliseconds; compare from the first re-encoding on.
  wire::TransportParameters again;
  if (again.Unmarshal(p.Marshal(sentBy), sentBy)) std::abort();
  wire::TransportParameters third;
  if (third.Unmarshal(again.Marshal(sentBy), sentBy)) std::abort();
  if (!(again == third)) std::abort();
  (void)p.String();
}

void ticketForm(std::span<const uint8_t> data) {
  wire::TransportParameters p;
  if (p.UnmarshalFromSessionTicket(data)) return;
  std::vector<uint8_t> b;
  p.MarshalForSessionTicket(b);
  wire::TransportParameters again;
  if (again.UnmarshalFromSessionTicket(b)) std::abort();
  if (again.InitialMaxData != p.InitialMaxData || again.InitialMaxStreamDataBidiLocal != p.InitialMaxStreamDataBidiLocal ||
      again.InitialMaxStreamDataBidiRemote != p.InitialMaxStreamDataBidiRemote ||
      again.InitialMaxStreamDataUni != p.InitialMaxStreamDataUni || again.MaxBidiStreamNum != p.MaxBidiStreamNum ||
      again.MaxUniStreamNum != p.MaxUniStreamNum || again.ActiveConnectionIDLimit != p.ActiveConnectionIDLimit ||
      again.MaxDatagramFrameSize != p.MaxDatagramFrameSize || again.EnableMultipath != p.EnableMultipath ||
      again.EnableResetStreamAt != p.EnableResetStreamAt) {
    std::abort();
  }
  (void)p.ValidFor0RTT(again);
  (void)p.ValidForUpdate(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  handshakeForm(in, protocol::PerspectiveClient);
  handshakeForm(in, protocol::PerspectiveServer);
  ticketForm(in);
  return 0;
}
