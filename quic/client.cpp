#include "quic/client.h"

#include <array>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "quic/internal/utils/latch.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/utils/wait.h"
#include "quic/server.h"
#include "quic/udp_conn.h"

namespace quic {

generateConnectionIDForInitialFunc generateConnectionIDForInitial = &GenerateConnectionIDForInitial;

namespace {

// What a connection's thread reports when its event loop has ended: either
// that it must be dialed again after version negotiation, or the error with
// which it ended. `posted` is set once, after the thread has let go of the
// connection and the Transport; the fields are written before.
struct dialReport {
  utils::Latch posted;
  bool recreate = false;
  protocol::PacketNumber nextPacketNumber = 0;
  protocol::Version nextVersion{};
  utils::Error err;
};

// The handle DialAddr gives out: the connection, with the Transport it
// points into kept alive.
struct dialedConn {
  dialedConn(std::shared_ptr<Transport> t, std::shared_ptr<Conn> c, std::shared_ptr<dialReport> r)
      : tr(std::move(t)), conn(std::move(c)), report(std::move(r)) {}
  dialedConn(const dialedConn&) = delete;
  dialedConn& operator=(const dialedConn&) = delete;
  ~dialedConn() {
    // Once the loop has ended, the thread has only the Transport's close
    // left to do; waiting for it keeps that thread from outliving the last
    // handle (and a test process from exiting under it).
    if (conn->Context().Done().IsSet()) report->posted.Wait();
  }

  std::shared_ptr<Transport> tr;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<dialReport> report;
};

// Go's net.SplitHostPort, host part only: "host:port", "[v6]:port".
bool splitHost(std::string_view hostport, std::string& host) {
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') return false;
    host.assign(hostport.substr(1, end - 1));
    return true;
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  // More than one colon without brackets: an IPv6 address without a port.
  if (hostport.substr(0, colon).find(':') != std::string_view::npos) return false;
  host.assign(hostport.substr(0, colon));
  return true;
}

}  // namespace

utils::Result<protocol::ConnectionID> GenerateConnectionIDForInitial() {
  uint8_t r = 0;
  if (utils::Error err = utils::SecureRandom(std::span<uint8_t>(&r, 1))) return utils::Failure(err);
  return protocol::GenerateConnectionID(connectionIDLenForInitial(r));
}

void setTLSConfigServerName(handshake::TLSConfig& tlsConf, const utils::NetAddr& addr, std::string_view host) {
  if (!tlsConf.ServerName.empty()) return;
  if (!host.empty() || !addr.IsUDP()) {
    std::string h;
    tlsConf.ServerName = splitHost(host, h) ? h : std::string(host);
    return;
  }
  utils::IPAddr ip = addr.IP();
  // A zone names a local interface; it is no part of the server's name.
  if (ip.Is6() && !ip.Zone().empty()) {
    const std::array<uint8_t, 16> b = ip.As16();
    if (auto plain = utils::IPAddr::V6(b)) ip = *plain;
  }
  tlsConf.ServerName = ip.String();
}

utils::Result<std::shared_ptr<Conn>> DialAddr(const utils::Context& ctx, std::string_view addr,
                                              const handshake::TLSConfig* tlsConf, const Config* conf) {
  auto raddr = resolveUDPAddr(addr);
  if (!raddr) return utils::Failure(raddr.error());
  if (tlsConf == nullptr) return utils::Failure(utils::NewError("quic: tls.Config not set"));
  // The any-address of the server's family: an IPv4 socket cannot reach an
  // IPv6 server.
  const utils::IPAddr any = raddr->IP().Is6() ? *utils::IPAddr::Parse("::") : utils::IPAddr::V4(0, 0, 0, 0);
  auto sock = ListenUDP(utils::NetAddr::UDP(any, 0));
  if (!sock) return utils::Failure(sock.error());

  auto t = std::make_shared<Transport>();
  t->Conn = *sock;
  t->setSingleUse();
  auto c = dial(t, ctx, *raddr, addr, tlsConf, conf, false);
  if (!c) {
    (void)t->Close();  // closes the socket
    return utils::Failure(c.error());
  }
  return c;
}

utils::Result<std::shared_ptr<Conn>> dial(const std::shared_ptr<Transport>& t, const utils::Context& ctx,
                                          const utils::NetAddr& addr, std::string_view host,
                                          const handshake::TLSConfig* tlsConf, const Config* conf, bool use0RTT) {
  if (utils::Error err = t->init(t->isSingleUse())) return utils::Failure(err);
  if (tlsConf == nullptr) return utils::Failure(utils::NewError("quic: tls.Config not set"));
  Config checked = conf != nullptr ? *conf : Config{};
  if (utils::Error err = validateConfig(&checked)) return utils::Failure(err);
  std::shared_ptr<const Config> filled = populateConfig(&checked);

  auto tls = std::make_shared<handshake::TLSConfig>(*tlsConf);
  setTLSConfigServerName(*tls, addr, host);
  // No packet information: the system picks the local address.
  std::shared_ptr<sendConn> sc = newSendConn(t->rawConnection(), addr, packetInfo{}, utils::DefaultLoggerPtr());
  return doDial(t, ctx, std::move(sc), std::move(tls), filled, 0, false, use0RTT, filled->Versions.front());
}

utils::Result<std::shared_ptr<Conn>> doDial(const std::shared_ptr<Transport>& t, const utils::Context& ctx,
                                            std::shared_ptr<sendConn> conn,
                                            std::shared_ptr<const handshake::TLSConfig> tlsConf,
                                            std::shared_ptr<const Config> config,
                                            protocol::PacketNumber initialPacketNumber, bool hasNegotiatedVersion,
                                            bool use0RTT, protocol::Version version) {
  auto srcConnID = t->connIDGenerator()->GenerateConnectionID();
  if (!srcConnID) return utils::Failure(srcConnID.error());
  auto destConnID = generateConnectionIDForInitial();
  if (!destConnID) return utils::Failure(destConnID.error());

  std::shared_ptr<wrappedConn> w;
  utils::Error err = t->addDialedConn(*srcConnID, [&]() -> std::shared_ptr<packetHandler> {
    std::shared_ptr<qlogwriter::Trace> trace;
    if (config->Tracer) trace = config->Tracer(ctx, true, *destConnID);
    std::shared_ptr<utils::Logger> logger = utils::DefaultLogger().WithPrefix("client");
    logger->Infof(
        "Starting new connection to %s (%s -> %s), source connection ID %s, destination connection ID %s, version %s",
        tlsConf->ServerName.c_str(), conn->LocalAddr().String().c_str(), conn->RemoteAddr().String().c_str(),
        srcConnID->String().c_str(), destConnID->String().c_str(), protocol::ToString(version).c_str());
    w = newClientConnection(ctx, conn, t.get(), *destConnID, *srcConnID, t->connIDGenerator(), t->resetter(), config,
                            tlsConf, initialPacketNumber, use0RTT, hasNegotiatedVersion, std::move(trace),
                            std::move(logger), version);
    return w;
  });
  if (err) return utils::Failure(err);

  auto report = std::make_shared<dialReport>();
  std::thread([tr = t, w, report]() mutable {
    utils::Error runErr = w->conn()->run();
    if (const auto* rec = runErr.As<errCloseForRecreating>()) {
      report->recreate = true;
      report->nextPacketNumber = rec->nextPacketNumber;
      report->nextVersion = rec->nextVersion;
    } else {
      if (tr->isSingleUse()) (void)tr->Close();
      report->err = std::move(runErr);
    }
    // Let go before posting, so that whoever waits for the report holds the
    // last references and destroys the Transport on its own thread.
    w.reset();
    tr.reset();
    report->posted.Set();
  }).detach();

  const std::shared_ptr<Conn>& c = w->conn();
  switch (utils::WaitAny({c->HandshakeComplete(), report->posted, ctx})) {
    case 0: {
      auto handle = std::make_shared<dialedConn>(t, c, report);
      return std::shared_ptr<Conn>(handle, handle->conn.get());
    }
    case 1:
      if (report->recreate) {
        return doDial(t, ctx, std::move(conn), std::move(tlsConf), std::move(config), report->nextPacketNumber, true,
                      use0RTT, report->nextVersion);
      }
      if (report->err) return utils::Failure(report->err);
      return utils::Failure(utils::NewError("quic: connection closed before the handshake completed"));
    default:
      // destroy waits for the event loop to end.
      c->destroy({});
      report->posted.Wait();
      return utils::Failure(ctx.Cause());
  }
}

}  // namespace quic
