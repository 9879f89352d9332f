// The server's view of the connection engine: the connection that
// newConnection builds, driven through the serverConn operations.
#include "quic/connection.h"
#include "quic/server.h"

namespace quic {

namespace {

// Registered under the connection's first IDs in place of the wrappedConn
// handle, to which it forwards the packet-handler operations.
class engineConn final : public serverConn {
 public:
  explicit engineConn(std::shared_ptr<wrappedConn> w) : w_(std::move(w)), c_(w_->conn()) {}

  void handlePacket(receivedPacket p) override { w_->handlePacket(std::move(p)); }
  void destroy(const utils::Error& err) override { w_->destroy(err); }
  void closeWithTransportError(qerr::TransportErrorCode code) override { w_->closeWithTransportError(code); }
  utils::Error run() override { return c_->run(); }
  utils::Latch& HandshakeComplete() override { return c_->HandshakeComplete(); }
  utils::Latch& earlyConnReady() override { return c_->earlyConnReady(); }
  const utils::Context& Context() const override { return c_->Context(); }
  void closeUnstarted(const utils::Error& err) override { c_->closeUnstarted(err); }
  std::shared_ptr<quic::Conn> conn() const override { return c_; }

 private:
  std::shared_ptr<wrappedConn> w_;
  std::shared_ptr<quic::Conn> c_;
};

std::shared_ptr<serverConn> newEngineConn(newConnArgs a) {
  std::shared_ptr<wrappedConn> w =
      newConnection(std::move(a.ctx), std::move(a.ctxCancel), std::move(a.conn), a.runner, a.origDestConnID,
                    a.retrySrcConnID, a.clientDestConnID, a.destConnID, a.srcConnID, std::move(a.connIDGenerator),
                    std::move(a.resetter), std::move(a.config), std::move(a.tlsConf), std::move(a.tokenGenerator),
                    a.clientAddressValidated, a.rtt, std::move(a.qlogTrace), std::move(a.logger), a.version);
  return std::make_shared<engineConn>(std::move(w));
}

}  // namespace

newConnFunc& serverConnConstructor() {
  static newConnFunc f = &newEngineConn;
  return f;
}

}  // namespace quic
