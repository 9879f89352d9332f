// Client dialing: how a client connection is made.
//
// DialAddr binds a fresh UDP socket, serves it with a single-use Transport
// (transport.h) that owns the socket, builds the client connection, runs its
// event loop on a thread of its own and returns once the handshake has
// completed. When the server answers with version negotiation, the dial
// builds a new connection on the same Transport and socket, with new
// connection IDs, a version both sides speak and the Initial packet numbers
// continued, so the caller sees one dial.
//
// Threads: DialAddr blocks its caller until the handshake completes or the
// dial fails; it may be called from any thread. The connection runs on the
// dial's thread (and its send-queue thread); the Transport's read and send
// threads run beside it.
//
// Lifetimes: the returned handle keeps the Transport alive for as long as the
// application holds the connection. The connection's thread holds both too:
// a connection the application lets go of without closing runs on until it
// ends by itself (idle timeout, the peer's close). When its event loop ends,
// the thread closes the single-use Transport, and so the socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "quic/config.h"
#include "quic/connection.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/send_conn.h"
#include "quic/transport.h"

namespace quic {

// Dials addr ("host:port"; the host may be a name or an IP address). The
// TLS configuration is copied; without a server name in it, the host part of
// addr becomes the name checked against the server's certificate (IP
// addresses included). conf may be null (all defaults). Errors: socket,
// resolution and configuration errors, a missing TLS configuration, and the
// connection's own failure before completion (handshake or idle timeout, a
// TLS alert as a crypto error 0x100 + alert, failed version negotiation);
// when ctx ends first, its cause. No socket stays open after a failure.
[[nodiscard]] utils::Result<std::shared_ptr<Conn>> DialAddr(const utils::Context& ctx, std::string_view addr,
                                                            const handshake::TLSConfig* tlsConf, const Config* conf);

// ---- The steps of a dial, for DialAddr and tests.

// A dial on t towards the resolved addr; host is the text that was dialed.
// Initialises t (zero-length connection IDs when it is single-use), checks
// and fills conf, copies tlsConf with its server name set, and dials.
[[nodiscard]] utils::Result<std::shared_ptr<Conn>> dial(const std::shared_ptr<Transport>& t, const utils::Context& ctx,
                                                        const utils::NetAddr& addr, std::string_view host,
                                                        const handshake::TLSConfig* tlsConf, const Config* conf,
                                                        bool use0RTT);

// Builds, registers and runs one client connection on t over sendConn, and
// waits for its handshake; dials again after version negotiation.
[[nodiscard]] utils::Result<std::shared_ptr<Conn>> doDial(
    const std::shared_ptr<Transport>& t, const utils::Context& ctx, std::shared_ptr<sendConn> conn,
    std::shared_ptr<const handshake::TLSConfig> tlsConf, std::shared_ptr<const Config> config,
    protocol::PacketNumber initialPacketNumber, bool hasNegotiatedVersion, bool use0RTT, protocol::Version version);

// Sets the server name of tlsConf unless it is set: the host part of host
// ("host:port", brackets removed; the whole of host when it does not split),
// or, when host is empty and addr is a UDP address, addr's IP address.
void setTLSConfigServerName(handshake::TLSConfig& tlsConf, const utils::NetAddr& addr, std::string_view host);

// The random destination connection ID of a client's first Initial: 8 to 20
// bytes (RFC 9000 section 7.2 asks for at least 8), all from the secure
// random source. Fails when the random source fails.
[[nodiscard]] utils::Result<protocol::ConnectionID> GenerateConnectionIDForInitial();
// The length that GenerateConnectionIDForInitial takes for its first random
// byte r: 8 + (r mod 13).
constexpr int connectionIDLenForInitial(uint8_t r) { return 8 + r % 13; }

// What doDial calls for the destination ID; tests may swap it.
using generateConnectionIDForInitialFunc = utils::Result<protocol::ConnectionID> (*)();
extern generateConnectionIDForInitialFunc generateConnectionIDForInitial;

}  // namespace quic
