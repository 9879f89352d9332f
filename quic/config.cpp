/*
 * Prepares a connection configuration in two steps: validateConfig limits values in place and
 * rejects unknown versions, and populateConfig makes a copy with defaults for what was left at
 * zero. The copy is not limited again, so oversized values have to pass through validateConfig
 * first. Zero survives the first step because the second reads it as "not set".
 */
#include "quic/config.h"

#include "quic/quicvarint/varint.h"

namespace quic {

// Changes the caller's object. Too large values are lowered silently; only an invalid version is
// an error. Null is valid and means all defaults.
utils::Error validateConfig(Config* config) {
  if (config == nullptr) return {};
  if (config->MaxIncomingStreams > protocol::MaxStreamCount) config->MaxIncomingStreams = protocol::MaxStreamCount;
  if (config->MaxIncomingUniStreams > protocol::MaxStreamCount) config->MaxIncomingUniStreams = protocol::MaxStreamCount;
  if (config->MaxStreamReceiveWindow > quicvarint::Max) config->MaxStreamReceiveWindow = quicvarint::Max;
  if (config->MaxConnectionReceiveWindow > quicvarint::Max) config->MaxConnectionReceiveWindow = quicvarint::Max;
  // Zero is left alone, since it stands for the default size; other values below the minimum are
  // raised to it.
  if (config->InitialPacketSize > 0 && config->InitialPacketSize < protocol::MinInitialPacketSize) {
    config->InitialPacketSize = protocol::MinInitialPacketSize;
  }
  if (config->InitialPacketSize > protocol::MaxPacketBufferSize) {
    config->InitialPacketSize = protocol::MaxPacketBufferSize;
  }
  for (protocol::Version v : config->Versions) {
    if (!protocol::IsValidVersion(v)) {
      return utils::Errorf("invalid QUIC version: %s", protocol::ToString(v).c_str());
    }
  }
  return {};
}

// Returns a new object, so config itself stays unchanged and may be null.
std::shared_ptr<const Config> populateConfig(const Config* config) {
  auto c = std::make_shared<Config>(config != nullptr ? *config : Config{});
  if (c->Versions.empty()) c->Versions.assign(protocol::SupportedVersions.begin(), protocol::SupportedVersions.end());
  if (c->HandshakeIdleTimeout == Duration::zero()) c->HandshakeIdleTimeout = protocol::DefaultHandshakeIdleTimeout;
  if (c->MaxIdleTimeout == Duration::zero()) c->MaxIdleTimeout = protocol::DefaultIdleTimeout;
  if (c->InitialStreamReceiveWindow == 0) c->InitialStreamReceiveWindow = protocol::DefaultInitialMaxStreamData;
  if (c->MaxStreamReceiveWindow == 0) c->MaxStreamReceiveWindow = protocol::DefaultMaxReceiveStreamFlowControlWindow;
  if (c->InitialConnectionReceiveWindow == 0) {
    c->InitialConnectionReceiveWindow = protocol::DefaultInitialMaxData;
  }
  if (c->MaxConnectionReceiveWindow == 0) {
    c->MaxConnectionReceiveWindow = protocol::DefaultMaxReceiveConnectionFlowControlWindow;
  }
  // Zero means the default and a negative value means no streams at all: -1 becomes 0 here. The
  // same holds for unidirectional streams below.
  if (c->MaxIncomingStreams == 0) {
    c->MaxIncomingStreams = protocol::DefaultMaxIncomingStreams;
  } else if (c->MaxIncomingStreams < 0) {
    c->MaxIncomingStreams = 0;
  }
  if (c->MaxIncomingUniStreams == 0) {
    c->MaxIncomingUniStreams = protocol::DefaultMaxIncomingUniStreams;
  } else if (c->MaxIncomingUniStreams < 0) {
    c->MaxIncomingUniStreams = 0;
  }
  if (c->InitialPacketSize == 0) c->InitialPacketSize = protocol::InitialPacketSize;
  if (c->MaxPaths == 0) c->MaxPaths = protocol::DefaultMaxPaths;
  return c;
}

}  // namespace quic
